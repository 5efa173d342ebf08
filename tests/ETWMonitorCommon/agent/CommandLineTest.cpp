#include "ETWMonitorCommon/agent/CommandLine.h"
#include "support/LiveProcessSupport.h"
#include "support/TestPaths.h"

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs the built executable, so the test sees exactly what a user sees.
test_support::CommandRun runAgent(const std::string& args) {
    return test_support::runCommand(test_support::agentExecutable() + " " + args + " 2>/dev/null");
}

TEST(CommandLine, VersionPrintsProgramPathAsTyped) {
    for (const char* flag : {"--version", "-v"}) {
        const auto run = runAgent(flag);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, test_support::agentExecutable() + " (norvs_hva) 3.0.5767.0\n");
    }
    const char* argv[] = {"./relative/norvs_hva", "-v"};
    std::ostringstream out, err;
    agent::handleCommandLine(2, argv, out, err);
    EXPECT_EQ(out.str(), "./relative/norvs_hva (norvs_hva) 3.0.5767.0\n");
}

TEST(CommandLine, FailedWriteOfTheAnswerIsAnError) {
    EXPECT_EQ(runAgent("--version > /dev/full").exitCode, 1);
}

TEST(CommandLine, HelpWinsOverVersion) {
    const auto run = runAgent("-v -h");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("Norv Tarvik Rozereded:\n", 0), 0u) << run.out;
    for (const char* text :
         {"-h [ --help ]", "produce help message", "-v [ --version ]", "display version",
          "--dump_probes [=path(=.)]", "dump HIPS probes to specified location",
          "-c [ --config ] path", "apply config from file"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(run.out.find("(norvs_hva)"), std::string::npos);

    // An informational option answers even beside an option this build does not carry out.
    const auto version = runAgent("--config x -v");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_NE(version.out.find("(norvs_hva) 3.0.5767.0"), std::string::npos);
}

TEST(CommandLine, OtherOptionsPrintNothingOnStandardOutput) {
    struct Case {
        std::vector<const char*> argv;
        bool runAgent;
        int exitCode;
    };
    const Case cases[] = {
        {{"a", "--config", "/tmp/x.ini"}, false, 1},
        {{"a", "--dump_probes"}, false, 1},
        {{"a", "-c", "x", "--dump_probes=/tmp"}, false, 1},
        {{"a"}, true, 0},
        {{"a", "--no-such-option"}, false, 2},
        {{"a", "--config"}, false, 2},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const auto outcome =
            agent::handleCommandLine(static_cast<int>(c.argv.size()), c.argv.data(), out, err);
        EXPECT_EQ(outcome.runAgent, c.runAgent) << c.argv.back();
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.argv.back();
        EXPECT_EQ(out.str(), "") << c.argv.back();
        EXPECT_EQ(err.str().empty(), c.exitCode == 0) << c.argv.back();
        if (c.exitCode == 1) {
            EXPECT_NE(err.str().find("is not supported by this build; nothing was done"),
                      std::string::npos);
        }
    }
}

}  // namespace
