#pragma once
// The loopback HTTPS and plain-HTTP server and CONNECT proxy of
// tests/data/tls/loopback_https_server.py, run for one test suite on 127.0.0.1 with a free port
// and stopped at its end. Its replies are scripted (raw bytes, bodies, drops) or served from a
// folder of files with http.server's own rules.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LoopbackChild.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace transport_test {

using test_support::LoopbackChild;

class LoopbackHttpsServer {
public:
    // `certificates`: the folder of the certificate names a plan gives (the TLS fixtures).
    explicit LoopbackHttpsServer(const std::string& certificates = test_support::tlsFixturesDir())
        : child_({test_support::kPython, test_support::dataPath("tls/loopback_https_server.py"),
                  dir_.path().string(), certificates}) {
        const std::string line = child_.readLine();
        if (line.empty()) {
            throw std::runtime_error("the loopback server did not start");
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line));
    }

    std::uint16_t port() const { return port_; }
    // The plan of the next connections, as JSON (see the script); forgets earlier requests.
    void plan(const std::string& json) {
        test_support::writeFile(dir_.path() / "reply.json", json);
        std::error_code ignored;
        std::filesystem::remove(dir_.path() / "requests.jsonl", ignored);
        std::filesystem::remove(dir_.path() / "proxy_sent.txt", ignored);
    }
    // Puts a file into the served folder, which a plan names as {"folder": "served"}; the
    // path is relative to that folder. The modification time, when given, is what the server
    // reports as Last-Modified.
    void serveFile(const std::string& relative, const std::string& content,
                   std::optional<std::filesystem::file_time_type> modified = std::nullopt) {
        const std::filesystem::path path = dir_.path() / "served" / relative;
        std::filesystem::create_directories(path.parent_path());
        test_support::writeFile(path, content);
        if (modified) {
            std::filesystem::last_write_time(path, *modified);
        }
    }
    // One JSON line per request received since the last plan.
    std::vector<std::string> requests() const {
        return test_support::splitLines(test_support::readFile(dir_.path() / "requests.jsonl"));
    }
    // Per ended connection of a "proxy_raw" plan, the bytes of the answer it took.
    std::vector<std::uint64_t> proxySentCounts() const {
        return test_support::readCounts(dir_.path() / "proxy_sent.txt");
    }

private:
    test_support::TempDir dir_;
    LoopbackChild child_;
    std::uint16_t port_ = 0;
};

// A fixture whose cases share one loopback server, started before the suite's first case and
// stopped after its last.
class LoopbackServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new LoopbackHttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static inline LoopbackHttpsServer* server_ = nullptr;
};

// A TCP socket bound to a free port on 127.0.0.1, listening when `backlog` is above 0; its
// port in `port`. -1 when that fails.
inline int boundLoopbackSocket(std::uint16_t& port, int backlog = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline std::uint16_t closedLoopbackPort() {
    std::uint16_t port = 0;
    const int fd = boundLoopbackSocket(port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

}  // namespace transport_test
