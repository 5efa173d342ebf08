// The built agent run as a user runs it, on a scratch root (NORVS_ROOT), bounded in time.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/EndpointPeer.h"
#include "support/EndpointProductInstall.h"
#include "support/LiveProcessSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

namespace afs = std::filesystem;

class AgentProgramTest : public ::testing::Test {
protected:
    afs::path underRoot(const std::string& macPath) const {
        return dir.path() / afs::path(macPath).relative_path();
    }
    afs::path bundle() const { return underRoot("/Applications/norvs_hva.app"); }
    afs::path mainSettings() const { return bundle() / "hvconnector.ini"; }
    // The start's module download goes to a repository folder that is not there and fails at
    // once: the default update server is not found here either, but its name lookup is tried
    // again for five seconds.
    std::string updaterSettings() const {
        return "[Updater]\nURL=file://" + (dir.path() / "no-repository/").string() + "\n";
    }
    afs::path logsFolder() const {
        return underRoot("/Library/Application Support/Norv/norvs_hva/Logs");
    }

    // Runs the agent without options; a run that does not end within 120 s is killed, so a hang
    // fails the test instead of stalling the suite. The sanitized agent's start alone takes 4 s
    // of an idle core and over 20 s on a loaded machine, so the bound is generous.
    test_support::CommandRun run() const {
        return test_support::runCommand("NORVS_ROOT='" + dir.path().string() +
                                        "' timeout -s KILL 120 " + test_support::agentExecutable() +
                                        " 2>/dev/null");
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

    // The endpoint product with its connector socket in `productRun`, and the agent's pkgid.
    void installEndpointProduct(const std::string& productRun) const {
        test_support::installEndpointProduct(dir.path(), productRun);
        test_support::writeAgentPkgid(bundle() / "Contents/Resources", dir.path() / "run");
    }

    // A complete installation (the product, whose connector daemon answers the agent's
    // start-up and then stays; the library; the main settings `settings`) and the agent
    // started on it as the system starts it, once it waits for its termination: sending
    // SIGTERM earlier would end it by the signal's default action. -1 after a failed
    // assertion.
    pid_t startInstalledAgent(const std::string& settings) {
        std::string answers;
        for (int i = 0; i < 40; ++i) {
            answers += R"(, {"answer": {}})";
        }
        connector = std::make_unique<test_support::EndpointPeer>(
            test_support::EndpointPeer::ConnectorRole{},
            R"({"connections": [[{"answer": {"result": "OK"}, "expect": "hv_agent_login_request"})" +
                answers + R"(, {"hold_ms": 20000}]]})");
        installEndpointProduct(afs::path(connector->socketPath()).parent_path().string());
        afs::create_directories(bundle() / "Contents/MacOS");
        afs::copy_file(test_support::wardhookLibrary(),
                       bundle() / "Contents/MacOS/libwardhook.dylib");
        test_support::writeFile(mainSettings(), settings + updaterSettings());

        const std::string rootVariable = "NORVS_ROOT=" + dir.path().string();
        // The crypto library's process-wide state is still held when the sanitizer's leak
        // check runs at exit; these runs are about the agent's own behaviour.
        const std::string sanitizerOptions = "ASAN_OPTIONS=detect_leaks=0";
        const std::string program = test_support::agentExecutable();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        char* envp[] = {const_cast<char*>(rootVariable.c_str()),
                        const_cast<char*>(sanitizerOptions.c_str()), nullptr};
        pid_t child = -1;
        EXPECT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp), 0);
        if (child <= 0) {
            return -1;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
        while (!catchesSigterm(child) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(catchesSigterm(child)) << logText();
        return child;
    }

    // The socket the agent listens on for the product's processes.
    afs::path agentSocket() const { return dir.path() / "run/hv.sock"; }

    // SIGTERM, then the exit status; -1 when the agent did not exit by itself.
    static int terminateAgent(pid_t child) {
        ::kill(child, SIGTERM);
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    // Whether the log holds `text` within ten seconds.
    bool logShowsWithin10s(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (logText().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Whether the process has a handler for SIGTERM (the SigCgt mask of /proc/<pid>/status).
    static bool catchesSigterm(pid_t pid) {
        const std::string status =
            test_support::readFile("/proc/" + std::to_string(pid) + "/status");
        const auto at = status.find("SigCgt:");
        if (at == std::string::npos) {
            return false;
        }
        const auto mask = std::stoull(status.substr(at + 7), nullptr, 16);
        return (mask & (1ull << (SIGTERM - 1))) != 0;
    }

    test_support::TempDir dir;
    std::unique_ptr<test_support::EndpointPeer> connector;  // of startInstalledAgent
};

// One suite per run: a start of the sanitized agent takes seconds.
class AgentProgramWithoutSettings : public AgentProgramTest {};
class AgentProgramWithoutProduct : public AgentProgramTest {};
class AgentProgramWithoutLibrary : public AgentProgramTest {};
class AgentProgramRunning : public AgentProgramTest {};
class AgentProgramServingAProductProcess : public AgentProgramTest {};

TEST_F(AgentProgramWithoutSettings, EndsWithThePathOfTheSettingsFile) {
    afs::create_directories(underRoot("/var/log"));
    test_support::writeFile(underRoot("/var/log/norvs_hva.log"), "from an older agent\n");

    const auto result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Exception was thrown. can't open the config file: " +
                              mainSettings().string() + "\n");
    EXPECT_FALSE(afs::exists(underRoot("/var/log/norvs_hva.log")));
}

TEST_F(AgentProgramWithoutProduct, EndsWithTheRunLoopError) {
    afs::create_directories(bundle());
    test_support::writeFile(mainSettings(), "[Agent]\nLogToFile=1\n" + updaterSettings());

    const auto result = run();
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::string log = logText();
    EXPECT_NE(log.find("RUN_LOOP_MISSING_DEAMON (3)"), std::string::npos) << log;
    EXPECT_NE(log.find("Exception was thrown. "), std::string::npos) << log;
}

// An installed endpoint product (a signed connector daemon and its pkgid): the agent gets as far
// as loading the event-collection library, which this scratch installation lacks. Nothing
// listens on the product's socket: the agent's connection only runs from the end of the
// assembly on, so a stand-in peer would not be reached before the library step.
TEST_F(AgentProgramWithoutLibrary, EndsWhenTheLibraryCannotStart) {
    installEndpointProduct((dir.path() / "product-run").string());
    test_support::writeFile(mainSettings(), "[Agent]\nLogToFile=1\n" + updaterSettings());

    const auto result = run();
    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::string log = logText();
    // The connection to the product was made (no run-loop error) and the assembly ended at the
    // library, which is looked for in the bundle's executable folder.
    EXPECT_EQ(log.find("RUN_LOOP_MISSING_DEAMON"), std::string::npos) << log;
    const std::string library = (bundle() / "Contents/MacOS/libwardhook.dylib").string();
    const auto thrown = log.find("Exception was thrown. ");
    ASSERT_NE(thrown, std::string::npos) << log;
    const std::string line = log.substr(thrown, log.find('\n', thrown) - thrown);
    EXPECT_NE(line.find(library), std::string::npos) << line;
}

// A complete installation: the agent starts, waits, and ends with exit code 0 on SIGTERM.
TEST_F(AgentProgramRunning, EndsCleanlyOnSigterm) {
    const pid_t agent = startInstalledAgent("[Agent]\nLogToFile=1\n");
    ASSERT_GT(agent, 0);
    EXPECT_EQ(terminateAgent(agent), 0) << logText();
    EXPECT_EQ(logText().find("Exception was thrown"), std::string::npos);
}

// A process of the product that connects to the agent's socket is named to the parser, whose
// packets of that process are left out from then on.
TEST_F(AgentProgramServingAProductProcess, NamesTheConnectedProcessToTheParser) {
    const pid_t agent = startInstalledAgent("[Agent]\nLogToFile=1\nLoggingLevel=0\n");
    ASSERT_GT(agent, 0);
    {
        // An empty event batch, which the parser takes as one packet of no event.
        test_support::EndpointPeer client(test_support::EndpointPeer::ClientRole{},
                                          agentSocket().string(), R"({"steps": [
            {"send": "report_event", "fields": {"packet": ""}, "token": 3},
            {"expect": "report_event_ack", "token": 3}]})");
        EXPECT_EQ(client.finish(), 0) << test_support::readFile(client.recordPath());
        EXPECT_TRUE(logShowsWithin10s("RawPacketsParser: packets of process " +
                                      std::to_string(client.pid()) +
                                      " are left out from now on (slot 1)"))
            << logText();
    }
    EXPECT_EQ(terminateAgent(agent), 0) << logText();
}

}  // namespace
