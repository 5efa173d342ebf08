// The built agent run as a user runs it, on a scratch root (NORVS_ROOT), bounded in time.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

namespace afs = std::filesystem;

struct ProgramRun {
    int exitCode;
    std::string out;
};

class AgentProgramTest : public ::testing::Test {
protected:
    afs::path underRoot(const std::string& macPath) const {
        return dir.path() / afs::path(macPath).relative_path();
    }
    afs::path bundle() const { return underRoot("/Applications/norvs_hva.app"); }
    afs::path mainSettings() const { return bundle() / "hvconnector.ini"; }
    afs::path logsFolder() const {
        return underRoot("/Library/Application Support/Norv/norvs_hva/Logs");
    }

    // Runs the agent without options; a run that does not end within 30 s is killed (exit
    // code 124), so a hang fails the test instead of stalling the suite.
    ProgramRun run() const {
        const std::string command = "NORVS_ROOT='" + dir.path().string() + "' timeout -s KILL 30 " +
                                    test_support::agentExecutable() + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::string out;
        std::array<char, 4096> chunk{};
        size_t n;
        while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
            out.append(chunk.data(), n);
        }
        const int status = pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    // Every daily log file of the run, one after the other.
    std::string logText() const {
        std::string text;
        std::error_code error;
        for (const auto& entry : afs::directory_iterator(logsFolder(), error)) {
            text += test_support::readFile(entry.path());
        }
        return text;
    }

    test_support::TempDir dir;
};

TEST_F(AgentProgramTest, WithoutMainSettingsFileEndsWithItsPath) {
    afs::create_directories(underRoot("/var/log"));
    test_support::writeFile(underRoot("/var/log/norvs_hva.log"), "from an older agent\n");

    const auto result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              "Exception was thrown. can't open the config file: " + mainSettings().string() + "\n");
    EXPECT_FALSE(afs::exists(underRoot("/var/log/norvs_hva.log")));
}

TEST_F(AgentProgramTest, WithoutEndpointProductEndsWithTheRunLoopError) {
    afs::create_directories(bundle());
    test_support::writeFile(mainSettings(), "[Agent]\nLogToFile=1\n");

    const auto result = run();
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::string log = logText();
    EXPECT_NE(log.find("RUN_LOOP_MISSING_DEAMON (3)"), std::string::npos) << log;
    EXPECT_NE(log.find("Exception was thrown. "), std::string::npos) << log;
}

}  // namespace
