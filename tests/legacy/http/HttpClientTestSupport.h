#pragma once
// Helpers of the legacy HTTP client's tests: the suite's loopback peers, targets, handles that
// close themselves and body reads to the end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/http/HttpClient.h"
#include "support/LegacyHttpPeer.h"

namespace http_test {

inline constexpr std::int32_t kClientTimeoutSeconds = 5;

using Handle = std::unique_ptr<_HTTP_HANDLE, int (*)(_HTTP_HANDLE*)>;

inline Handle adopt(_HTTP_HANDLE* handle) {
    return Handle(handle, TransportClose);
}

inline _HTTP_TARGET_A directTarget(const char* host, std::uint32_t port, const char* path) {
    return _HTTP_TARGET_A{host, port, path, nullptr, 0, 0, 0, 0};
}

// What the proxy asks for on paths under /proxy-auth/.
inline constexpr char kProxyUser[] = "puser";
inline constexpr char kProxyPassword[] = "ppass";

// The scripted peer (tests/data/legacy/http_peer.py) and the forwarding proxy (http_proxy.py),
// started once per suite; each test starts with nothing left of the one before.
class PeersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new test_support::LegacyHttpPeer("http_peer.py");
        proxy_ = new test_support::LegacyHttpPeer("http_proxy.py", {kProxyUser, kProxyPassword});
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete proxy_;
        peer_ = nullptr;
        proxy_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(peer_->port(), 0u) << "the HTTP peer did not start";
        ASSERT_NE(proxy_->port(), 0u) << "the HTTP proxy did not start";
        peer_->takeLines(0);
        proxy_->takeLines(0);
    }

    // The peer, directly.
    static _HTTP_TARGET_A target(const char* path) {
        return directTarget("127.0.0.1", peer_->port(), path);
    }

    inline static test_support::LegacyHttpPeer* peer_ = nullptr;
    inline static test_support::LegacyHttpPeer* proxy_ = nullptr;
};

// A GET on a new handle: the code, and the handle when it opened.
inline int get(const _HTTP_TARGET_A& target, Handle& handle,
               const _HTTP_CREDENTIALS_A* credentials = nullptr, const char* query = nullptr,
               _HTTP_RESPONSE_INFO* info = nullptr) {
    const _HTTP_REQUEST_A request{0, nullptr, query, nullptr};
    _HTTP_HANDLE* opened = nullptr;
    const int code = TransportConnect(0, &target, credentials, &request, &opened, nullptr,
                                      kClientTimeoutSeconds, 0, nullptr, info);
    handle = adopt(opened);
    return code;
}

struct BodyRead {
    std::string body;
    // The code that ended the reads (20020 at the end of the body).
    int code = 0;
    // The size of each piece received.
    std::vector<std::size_t> pieces;
    // How many non-waiting reads found nothing.
    int pending = 0;
};

// Reads pieces of at most `pieceSize` until a read gives something other than data; reads
// that do not wait are repeated while nothing has come, for at most five seconds.
inline BodyRead readBody(_HTTP_HANDLE* handle, std::size_t pieceSize, bool wait = true) {
    BodyRead read;
    std::vector<char> buffer(pieceSize);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::size_t received = 0;
        read.code = TransportReceive(handle, buffer.data(), buffer.size(), &received, wait ? 1 : 0,
                                     nullptr);
        if (read.code == legacy_transport::kNoDataYet &&
            std::chrono::steady_clock::now() < deadline) {
            ++read.pending;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (read.code != legacy_transport::kSuccess) {
            return read;
        }
        read.pieces.push_back(received);
        read.body.append(buffer.data(), received);
    }
}

// Whether the handle's connection is still open (its peer still known).
inline bool stillConnected(_HTTP_HANDLE* handle) {
    return TransportGetPeerAddress(handle, nullptr, nullptr, nullptr) == legacy_transport::kSuccess;
}

}  // namespace http_test
