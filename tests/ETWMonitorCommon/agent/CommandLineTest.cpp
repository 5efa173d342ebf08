/*
 * Tests the agent's command line in two ways: the built executable is run through a shell for its
 * exit code and output, and agent::handleCommandLine is called in the test process with an argv
 * and two streams of the test's own. The direct calls show what runAgent throws away, the text on
 * standard error, and let the program path be chosen freely. The last suite starts the executable
 * inside a scratch folder and compares what lies there afterwards with what was put there before.
 */
#include "ETWMonitorCommon/agent/CommandLine.h"
#include "support/LiveProcessSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

#include <sys/wait.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the built executable, so the test sees exactly what a user sees.
test_support::CommandRun runAgent(const std::string& args) {
    // The caller's text stands before the redirection of standard error, so it may carry a
    // redirection of standard output itself, as "--version > /dev/full" does.
    return test_support::runCommand(test_support::agentExecutable() + " " + args + " 2>/dev/null");
}

TEST(CommandLine, VersionPrintsProgramPathAsTyped) {
    for (const char* flag : {"--version", "-v"}) {
        const auto run = runAgent(flag);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, test_support::agentExecutable() + " (norvs_hva) 3.0.5767.0\n");
    }
    // The line starts with argv[0] exactly as given, so a relative path stays relative, while the
    // name in brackets doesn't depend on it.
    const char* argv[] = {"./relative/norvs_hva", "-v"};
    std::ostringstream out, err;
    agent::handleCommandLine(2, argv, out, err);
    EXPECT_EQ(out.str(), "./relative/norvs_hva (norvs_hva) 3.0.5767.0\n");
}

TEST(CommandLine, FailedWriteOfTheAnswerIsAnError) {
    // Writes to /dev/full fail with "no space left". A short answer may sit in the stream's buffer
    // until it is flushed, so the failure is seen only if the stream is flushed and checked before
    // the exit code is chosen.
    EXPECT_EQ(runAgent("--version > /dev/full").exitCode, 1);
}

TEST(CommandLine, HelpWinsOverVersion) {
    const auto run = runAgent("-v -h");
    EXPECT_EQ(run.exitCode, 0);
    // A search by rfind from position 0 can match only at the very start: it gives 0 for the right
    // first line and npos for anything else.
    EXPECT_EQ(run.out.rfind("Norv Tarvik Rozereded:\n", 0), 0u) << run.out;
    for (const char* text :
         {"-h [ --help ]", "produce help message", "-v [ --version ]", "display version",
          "--dump_probes [=path(=.)]", "dump HIPS probes to specified location",
          "-c [ --config ] path", "apply config from file"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(run.out.find("(norvs_hva)"), std::string::npos);

    // An informational option answers even beside an option that only ends the program.
    const auto version = runAgent("--config x -v");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_NE(version.out.find("(norvs_hva) 3.0.5767.0"), std::string::npos);
}

TEST(CommandLine, OtherOptionsPrintNothingOnStandardOutput) {
    // A row is a whole argv, program name included, and the outcome expected for it. The last
    // argument names the row in a failure message.
    struct Case {
        std::vector<const char*> argv;
        bool runAgent;
        int exitCode;
    };
    const Case cases[] = {
        {{"a", "--config", "/tmp/x.ini"}, false, 0},
        {{"a", "--dump_probes"}, false, 0},
        {{"a", "-c", "x", "--dump_probes=/tmp"}, false, 0},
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
        // Standard error has text exactly when the exit code is not 0: the two rows ending in 2
        // must explain themselves, the other four must stay silent.
        EXPECT_EQ(err.str().empty(), c.exitCode == 0) << c.argv.back();
    }
}

// The built agent given "config" or "dump_probes" ends at once with nothing on either output,
// before even the start-up's first step: the previous log file is still there, no data
// folder was made and no probe folder was written where it was run. (A suite of its own: each
// start of the sanitized agent takes seconds.)
TEST(CommandLineEndingOptions, ConfigAndDumpProbesEndAtOnceWithoutStartingAnything) {
    for (const char* args : {"--config x.ini", "--dump_probes", "--dump_probes=probes"}) {
        test_support::TempDir root;
        std::filesystem::create_directories(root.path() / "var/log");
        test_support::writeFile(root.path() / "var/log/norvs_hva.log", "from an older run\n");
        const std::string errors = (root.path() / "var/errors").string();
        const auto started = std::chrono::steady_clock::now();
        // The cd makes the relative "probes" path land in the scratch folder. A hanging agent is
        // killed after 30 seconds and then fails the exit code check instead of blocking the
        // tests.
        const auto run = test_support::runCommand(
            "cd '" + root.path().string() + "' && NORVS_ROOT='" + root.path().string() +
            "' timeout -s KILL 30 " + test_support::agentExecutable() + " " + args + " 2>'" +
            errors + "'");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.exitCode, 0) << args;
        EXPECT_EQ(run.out, "") << args;
        EXPECT_EQ(test_support::readFile(errors), "") << args;
        EXPECT_LT(took, std::chrono::seconds(10)) << args;
        // The file with the error output lies inside the tree that is listed next, so it has to go
        // first.
        std::filesystem::remove(errors);
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
            entries.push_back(std::filesystem::relative(entry.path(), root.path()).string());
        }
        // Directory iteration has no fixed order; sorting makes the comparison stable.
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"var", "var/log", "var/log/norvs_hva.log"}))
            << args;
    }
}

}  // namespace
