#pragma once
// Starts support/endpoint_peer.py in its legacy-daemon role: it publishes its socket in a
// shared-memory segment under ftok(keyPath(), 50), serves the script's connections and stays
// until the helper goes. The helper removes the segment whatever became of the peer (a peer
// that gave up root cannot). See the script for its steps.

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "endpoint/framework/LegacyDaemon.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace test_support {

class LegacyDaemonPeer {
public:
    explicit LegacyDaemonPeer(const std::string& script) {
        writeFile(keyPath(), "key");
        writeFile(dir_.path() / "script.json", script);
        writeFile(recordPath(), "");
        const std::string peer = supportPath("endpoint_peer.py");
        const std::string key = keyPath();
        const std::string socket = socketPath();
        const std::string scriptPath = (dir_.path() / "script.json").string();
        const std::string record = recordPath();
        child_ = fork();
        if (child_ == 0) {
            execl(kPython, kPython, peer.c_str(), "--legacy-daemon", key.c_str(), socket.c_str(),
                  scriptPath.c_str(), record.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (!waitRecorded("\"ready\": true", 10)) {
            stop();
            throw std::runtime_error("the legacy daemon peer did not start");
        }
    }
    ~LegacyDaemonPeer() { stop(); }
    LegacyDaemonPeer(const LegacyDaemonPeer&) = delete;
    LegacyDaemonPeer& operator=(const LegacyDaemonPeer&) = delete;

    std::string keyPath() const { return (dir_.path() / "daemon.key").string(); }
    std::string socketPath() const { return (dir_.path() / "daemon.sock").string(); }
    std::string recordPath() const { return (dir_.path() / "record.jsonl").string(); }
    key_t key() const { return ftok(keyPath().c_str(), 50); }
    pid_t pid() const { return child_; }

    // Ends the peer and removes its segment; later calls do nothing.
    void stop() {
        if (child_ > 0) {
            kill(child_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(child_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(child_, SIGKILL);
                    waitpid(child_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            child_ = -1;
        }
        const int id = shmget(key(), 0, 0);
        if (id != -1) {
            shmctl(id, IPC_RMID, nullptr);
        }
    }

    // True once the script ran to its end (whether or not a step failed).
    bool waitDone(int seconds = 10) { return waitRecorded("\"done\": true", seconds); }

    // Every recorded line, parsed.
    std::vector<std::shared_ptr<JsonValue>> records() const {
        std::vector<std::shared_ptr<JsonValue>> parsed;
        for (const std::string& line : splitLines(readFile(recordPath()))) {
            parsed.push_back(parseJsonText(line, true));
        }
        return parsed;
    }
    // The requests the daemon read, in order.
    std::vector<std::shared_ptr<JsonValue>> requests() const {
        std::vector<std::shared_ptr<JsonValue>> in;
        for (auto& record : records()) {
            const auto direction = record->asObject()->find("dir");
            if (direction && direction->asString() == "in") {
                in.push_back(record);
            }
        }
        return in;
    }
    // Errors the peer recorded, joined; empty when none.
    std::string errors() const {
        std::string joined;
        for (auto& record : records()) {
            if (const auto error = record->asObject()->find("error")) {
                joined += error->asString() + "; ";
            }
        }
        return joined;
    }

    // Whether `ipcs -m` lists a segment under the key.
    static bool segmentListed(key_t key) {
        const std::string wanted = fmt::format("0x{:08x}", static_cast<std::uint32_t>(key));
        std::unique_ptr<FILE, int (*)(FILE*)> listing(popen("ipcs -m", "r"), pclose);
        if (!listing) {
            throw std::runtime_error("ipcs did not run");
        }
        std::string text;
        char chunk[4096];
        for (std::size_t got; (got = fread(chunk, 1, sizeof chunk, listing.get())) > 0;) {
            text.append(chunk, got);
        }
        return text.find(wanted) != std::string::npos;
    }

private:
    // False when the peer ended or `seconds` passed before it recorded the marker.
    bool waitRecorded(const std::string& marker, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (readFile(recordPath()).find(marker) != std::string::npos) {
                return true;
            }
            if (child_ > 0 && waitpid(child_, nullptr, WNOHANG) == child_) {
                child_ = -1;
                return readFile(recordPath()).find(marker) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    TempDir dir_;
    pid_t child_ = -1;
};

// The base of tests that use the rendezvous: each case starts it afresh (the key and the
// cached block are process-wide) and leaves no key path behind. Cases skip unless root runs
// them, since only a block that root owns is trusted.
class LegacyRendezvousFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the daemon's block is trusted only when root owns it";
        }
        resetLegacyDaemonRendezvous();
    }
    void TearDown() override {
        setLegacyDaemonKeyPath(std::nullopt);
        resetLegacyDaemonRendezvous();
    }
};

}  // namespace test_support
