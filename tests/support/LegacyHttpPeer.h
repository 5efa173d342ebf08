#pragma once
// The loopback peers of the legacy HTTP client's tests (tests/data/legacy/http_peer.py, the
// scripted origin, and http_proxy.py, the forwarding proxy): started once per suite, they print
// every request they read as a line of hexadecimal fields, which the tests read back as
// records. Tests check what the peer received, not what the client says it sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <strings.h>

#include "support/LoopbackChild.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace test_support {

inline std::string bytesOfHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// One request as the peer read it: its head up to the empty line and its body as it came.
struct HttpPeerRequest {
    int connection = 0;
    std::string head;
    std::string body;

    std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
    // The value of the first header line of that name (any case), or "<absent>".
    std::string header(std::string_view name) const {
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, end - at - 2);
            const std::size_t colon = line.find(':');
            if (colon == name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0) {
                const std::size_t value = line.find_first_not_of(' ', colon + 1);
                return value == std::string::npos ? std::string() : line.substr(value);
            }
            at = end;
        }
        return "<absent>";
    }
};

class LegacyHttpPeer {
public:
    // A script of tests/data/legacy and its arguments.
    explicit LegacyHttpPeer(const std::string& script, std::vector<std::string> arguments = {})
        : child_(command(script, std::move(arguments))) {
        const std::string line = child_.readLine();
        port_ = line.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(line));
    }

    // 0 when the peer did not start.
    std::uint32_t port() const { return port_; }

    // Every line the peer printed until it has been quiet for `quietMilliseconds`. What a
    // request made the peer print is there by the time its response came back.
    std::vector<std::string> takeLines(int quietMilliseconds = 100) {
        std::vector<std::string> lines;
        for (std::string line = child_.readLine(quietMilliseconds); !line.empty();
             line = child_.readLine(quietMilliseconds)) {
            lines.push_back(line);
        }
        return lines;
    }

    // The requests among the lines printed so far (other lines are dropped).
    std::vector<HttpPeerRequest> takeRequests() {
        std::vector<HttpPeerRequest> requests;
        for (const std::string& line : takeLines()) {
            if (line.rfind("REQ ", 0) != 0) {
                continue;
            }
            const std::size_t first = line.find(' ', 4);
            const std::size_t second = line.find(' ', first + 1);
            HttpPeerRequest request;
            request.connection = std::stoi(line.substr(4, first - 4));
            request.head = bytesOfHex(line.substr(first + 1, second - first - 1));
            if (second != std::string::npos) {
                request.body = bytesOfHex(line.substr(second + 1));
            }
            requests.push_back(std::move(request));
        }
        return requests;
    }

    // Waits up to five seconds for a line that starts with `prefix`; the lines before it are
    // dropped. Empty when none came.
    std::string waitForLine(std::string_view prefix) {
        for (int i = 0; i < 50; ++i) {
            const std::string line = child_.readLine(100);
            if (line.rfind(prefix, 0) == 0) {
                return line;
            }
        }
        return std::string();
    }

private:
    static std::vector<std::string> command(const std::string& script,
                                            std::vector<std::string> arguments) {
        std::vector<std::string> all{kPython, dataPath("legacy/" + script)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    LoopbackChild child_;
    std::uint32_t port_ = 0;
};

}  // namespace test_support
