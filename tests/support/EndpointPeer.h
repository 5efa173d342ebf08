#pragma once
// Starts support/endpoint_peer.py, the stand-in endpoint product, on a socket in a folder of
// its own, and reads back what it recorded. See the script for its steps.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace test_support {

class EndpointPeer {
public:
    // `script` is the peer's JSON script; returns once the peer listens.
    explicit EndpointPeer(const std::string& script) { launch({}, socketPath(), script); }

    // The product-client role: the peer connects to the agent's socket at `agentSocket` (see
    // the script's "--client" steps); returns once the script is read.
    struct ClientRole {};
    EndpointPeer(ClientRole, const std::string& agentSocket, const std::string& script) {
        launch({"--client"}, agentSocket, script);
    }

    // The connector-daemon role: listens on socketPath() and answers requests by their pairs
    // (see the script's "--connector" steps).
    struct ConnectorRole {};
    EndpointPeer(ConnectorRole, const std::string& script) {
        launch({"--connector"}, socketPath(), script);
    }

    // The nconnd role: the product's connector daemon for a whole run of the agent, answering
    // whatever it asks (see the script's "--nconnd" plan) until stop().
    struct NconndRole {};
    EndpointPeer(NconndRole, const std::string& plan) { launch({"--nconnd"}, socketPath(), plan); }

    ~EndpointPeer() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (output_ != -1) {
            close(output_);
        }
    }
    EndpointPeer(const EndpointPeer&) = delete;
    EndpointPeer& operator=(const EndpointPeer&) = delete;

    std::string socketPath() const { return (dir_.path() / "peer.sock").string(); }
    // The peer's process, as the other end of its connections sees it (also once it ended).
    pid_t pid() const { return pid_; }
    std::string recordPath() const { return (dir_.path() / "record.jsonl").string(); }

    // The exit status once the script has run (1: a step failed, see the record); a peer
    // still running after `seconds` is killed and gives -1.
    int finish(int seconds = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (waitpid(child_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child_, SIGKILL);
                waitpid(child_, nullptr, 0);
                child_ = -1;
                return -1;
            }
            usleep(5000);
        }
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // SIGTERM, then finish(): for a role that serves until it is told to end.
    int stop(int seconds = 10) {
        if (child_ > 0) {
            kill(child_, SIGTERM);
        }
        return finish(seconds);
    }

    // True once the peer printed `line` (a "print" step); false when it ended or printed
    // nothing for ten seconds.
    bool waitForLine(const std::string& line) {
        for (;;) {
            const std::string got = readLine();
            if (got == line) {
                return true;
            }
            if (got.empty()) {
                return false;
            }
        }
    }

    // The recorded lines, one JSON object each.
    std::vector<std::string> records() const { return splitLines(readFile(recordPath())); }

    // The value of a string or number member of one recorded line (no nesting, no escapes
    // beyond what the peer writes).
    static std::string member(const std::string& line, const std::string& name) {
        const std::string key = "\"" + name + "\": ";
        const std::size_t at = line.find(key);
        if (at == std::string::npos) {
            return {};
        }
        std::size_t start = at + key.size();
        if (line[start] == '"') {
            const std::size_t end = line.find('"', start + 1);
            return line.substr(start + 1, end - start - 1);
        }
        const std::size_t end = line.find_first_of(",}", start);
        return line.substr(start, end - start);
    }

private:
    void launch(const std::vector<std::string>& role, const std::string& socket,
                const std::string& script) {
        writeFile(dir_.path() / "script.json", script);
        writeFile(dir_.path() / "record.jsonl", "");
        std::vector<std::string> arguments{kPython, supportPath("endpoint_peer.py")};
        arguments.insert(arguments.end(), role.begin(), role.end());
        for (const std::string& argument :
             {socket, (dir_.path() / "script.json").string(), recordPath(), ipcPythonDir()}) {
            arguments.push_back(argument);
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        child_ = fork();
        pid_ = child_;
        if (child_ == 0) {
            dup2(output[1], 1);
            execv(kPython, argv.data());
            _exit(127);
        }
        close(output[1]);
        output_ = output[0];
        if (readLine() != "ready") {
            throw std::runtime_error("the endpoint peer did not start");
        }
    }

    std::string readLine() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char byte = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{output_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                continue;
            }
            if (read(output_, &byte, 1) != 1 || byte == '\n') {
                break;
            }
            line += byte;
        }
        return line;
    }

    TempDir dir_;
    pid_t child_ = -1;  // -1 once waited for
    pid_t pid_ = -1;
    int output_ = -1;
};

}  // namespace test_support
