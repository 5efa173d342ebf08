#pragma once
// Peers of the update transport's bound tests, on 127.0.0.1 with a free port, in a thread of
// the test: a server that answers every request with scripted bytes, in pieces and with
// pauses, then with a filler sent again and again until the client goes (a head or a body
// without end, a trickle); and the connections that count what the transport's receives took
// and can hand it the bytes a few at a time.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/LoopbackHttpsServer.h"
#include "update/transport/CSslProtocol.h"
#include "update/transport/CTcpProtocol.h"

namespace update_transport_test {

class ScriptedHttpPeer {
public:
    struct Script {
        std::string reply{};                       // sent once a request's head has come
        std::size_t piece = 0;                     // bytes of the reply a send, 0: all at once
        std::chrono::milliseconds pause{0};        // before each piece of the reply but the first
        std::string filler{};                      // then sent again and again, whole
        std::chrono::milliseconds fillerPause{0};  // before each send of the filler
        bool silent = false;                       // read the request, then send nothing at all
    };

    explicit ScriptedHttpPeer(Script script)
        : script_(std::move(script)), listener_(transport_test::boundLoopbackSocket(port_, 8)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHttpPeer() {
        stop_ = true;
        thread_.join();
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
    ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    // Waits for the socket's event in slices, so that the peer stops with its test.
    bool waitFor(int fd, short events) const {
        pollfd entry{fd, events, 0};
        while (!stop_) {
            const int ready = poll(&entry, 1, 20);
            if (ready > 0) {
                return (entry.revents & events) != 0;
            }
        }
        return false;
    }
    bool pause(std::chrono::milliseconds length) const {
        const auto end = std::chrono::steady_clock::now() + length;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !stop_;
    }
    // The bytes in pieces, pausing before each but the first.
    bool sendAll(int fd, const std::string& bytes, std::size_t piece,
                 std::chrono::milliseconds between) const {
        piece = piece == 0 ? bytes.size() : piece;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            if (at > 0 && between.count() > 0 && !pause(between)) {
                return false;
            }
            const std::string part = bytes.substr(at, piece);
            for (std::size_t done = 0; done < part.size();) {
                if (!waitFor(fd, POLLOUT)) {
                    return false;
                }
                const ssize_t sent =
                    ::send(fd, part.data() + done, part.size() - done, MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    return false;
                }
                done += sent > 0 ? static_cast<std::size_t>(sent) : 0;
            }
        }
        return true;
    }
    // The request's head; false when the client went first.
    bool readRequest(int fd) const {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!waitFor(fd, POLLIN)) {
                return false;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return false;
            }
            head.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    void answer(int fd) const {
        while (readRequest(fd)) {
            if (script_.silent) {
                continue;
            }
            if (!sendAll(fd, script_.reply, script_.piece, script_.pause)) {
                return;
            }
            while (!script_.filler.empty()) {
                if ((script_.fillerPause.count() > 0 && !pause(script_.fillerPause)) ||
                    !sendAll(fd, script_.filler, 0, {})) {
                    return;
                }
            }
        }
    }
    void serve() {
        while (listener_ >= 0 && waitFor(listener_, POLLIN)) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            ++connections_;
            // Never blocked in a send: a client that stops reading must not hold the peer.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            answer(fd);
            close(fd);
        }
    }

    Script script_;
    std::uint16_t port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A connection that counts what the transport's receives took and hands it at most `cap`
// bytes a receive (0: what it asks for).
template <typename Connection>
class CountingConnection : public Connection {
public:
    std::int64_t Receive(void* buffer, std::size_t size, std::uint32_t timeoutSeconds) override {
        ++receives;
        const std::int64_t got =
            Connection::Receive(buffer, cap == 0 ? size : std::min(size, cap), timeoutSeconds);
        if (got > 0) {
            bytes += static_cast<std::uint64_t>(got);
        }
        return got;
    }

    std::size_t cap = 0;
    std::uint64_t receives = 0;
    std::uint64_t bytes = 0;
};

using CountingTcp = CountingConnection<CTcpProtocol>;
using CountingSsl = CountingConnection<CSslProtocol>;

}  // namespace update_transport_test
