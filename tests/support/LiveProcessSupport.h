#pragma once
// Live processes for tests of the process queries: a child started with known
// arguments and working directory and killed (with everything it started) when the test
// ends, and the output of a command such as ps, the outside view of the same processes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A shell command's standard output and exit code (-1 when it did not exit normally).
struct CommandRun {
    int exitCode;
    std::string out;
};

// Runs `command` through the shell; throws only when it cannot be started.
inline CommandRun runCommand(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run: " + command);
    }
    std::string out;
    std::array<char, 4096> chunk{};
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        out.append(chunk.data(), n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Standard output of a shell command; throws when it cannot run or fails, so a test
// cannot pass on a reference that did not run.
inline std::string commandOutput(const std::string& command) {
    CommandRun run = runCommand(command);
    if (run.exitCode != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return std::move(run.out);
}

// The text up to its first line feed.
inline std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A child process in a process group of its own, so that ending it also ends what it
// started.
class SpawnedProcess {
public:
    explicit SpawnedProcess(const std::vector<std::string>& argv,
                            const std::optional<std::string>& cwd = std::nullopt) {
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_t actions;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        ::posix_spawn_file_actions_init(&actions);
        if (cwd) {
            ::posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
        }
        const int error =
            ::posix_spawn(&pid_, argv.front().c_str(), &actions, &attributes, args.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            throw std::runtime_error("cannot start " + argv.front());
        }
        waitForArguments();
    }
    ~SpawnedProcess() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    // posix_spawn returns once the kernel has released the parent in execve, which is
    // before the new image's argument area is published; /proc shows empty arguments
    // until then. Wait (bounded) so that tests read the child's real arguments.
    void waitForArguments() const {
        const std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
        for (int attempt = 0; attempt < 2000; ++attempt) {
            if (std::FILE* file = std::fopen(path.c_str(), "r")) {
                const int first = std::fgetc(file);
                std::fclose(file);
                if (first != EOF) {
                    return;
                }
            }
            ::usleep(1000);
        }
    }

    pid_t pid_ = 0;
};

}  // namespace test_support
