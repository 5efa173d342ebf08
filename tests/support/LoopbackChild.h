#pragma once
// A child process (a loopback server written in python, mostly) whose standard output the
// test reads line by line, killed at the end.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// A child process whose standard output the test reads, killed at the end.
class LoopbackChild {
public:
    explicit LoopbackChild(const std::vector<std::string>& arguments) {
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test that crashes never reaches the destructor; the server must not outlive
            // it, or it keeps the output pipe open and ctest waits out its whole timeout.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(127);
            }
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~LoopbackChild() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    LoopbackChild(const LoopbackChild&) = delete;
    LoopbackChild& operator=(const LoopbackChild&) = delete;

    // The next line of output without its end; empty when none came within the time.
    std::string readLine(int timeoutMilliseconds = 20000) {
        std::string line;
        pollfd ready{out_, POLLIN, 0};
        char c = 0;
        while (poll(&ready, 1, timeoutMilliseconds) == 1 && read(out_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace test_support
