#pragma once
// Runs checks against the real resolver with a hosts file of the test's own: a child process
// that sees the given text as /etc/hosts through a private mount namespace, so that a name can
// resolve to IPv6 and then IPv4 without touching the machine's own file or the network. The
// checks report what did not hold as text, since the child's test assertions would be lost.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "support/PythonOracle.h"

namespace legacy_test {

// What `checks` returned in the child (empty when everything held), or nothing when this
// machine gives no private mount namespace (not root, or no such namespaces).
inline std::optional<std::string> withPrivateHosts(const std::string& hosts,
                                                   const std::function<std::string()>& checks) {
    constexpr int kNoNamespace = 77;
    test_support::TempDir dir;
    const std::string file = (dir.path() / "hosts").string();
    test_support::writeFile(file, hosts);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            _exit(kNoNamespace);
        }
        const std::string report = checks();
        const bool written =
            write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        _exit(written ? 0 : 1);
    }
    close(out[1]);
    if (child == -1) {
        close(out[0]);
        return "fork failed";
    }
    std::string report;
    char chunk[512];
    pollfd ready{out[0], POLLIN, 0};
    for (;;) {
        if (poll(&ready, 1, 30000) != 1) {
            kill(child, SIGKILL);  // hung: bounded like every test
            break;
        }
        const ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        report.append(chunk, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return "the resolver checks did not finish: " + report;
    }
    if (WEXITSTATUS(status) == kNoNamespace) {
        return std::nullopt;
    }
    return WEXITSTATUS(status) == 0 ? report : "the resolver checks failed: " + report;
}

// A hosts file that names one host with IPv6 first, then IPv4.
inline constexpr const char* kDualHost = "norvs-dual-stack";
inline constexpr const char* kDualHostsFile = "::1 norvs-dual-stack\n127.0.0.1 norvs-dual-stack\n";

}  // namespace legacy_test
