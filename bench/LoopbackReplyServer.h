#pragma once
// The loopback peer of the HTTP download benchmarks: a thread on 127.0.0.1 with a free port
// that answers every connection with one reply, chosen by the request's head, and closes it;
// and the plain recv loop the benchmarks set beside their clients.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench_support {

class LoopbackReplyServer {
public:
    // `choose` gets the request's head (through its empty line) and names the reply's bytes,
    // which must outlive the server.
    explicit LoopbackReplyServer(std::function<const std::string&(const std::string&)> choose)
        : choose_(std::move(choose)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackReplyServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        close(listener_);
    }
    LoopbackReplyServer(const LoopbackReplyServer&) = delete;
    LoopbackReplyServer& operator=(const LoopbackReplyServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1) {
                continue;
            }
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                continue;
            }
            std::string head;
            char piece[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(connection, piece, sizeof piece, 0);
                if (got <= 0) {
                    break;
                }
                head.append(piece, static_cast<std::size_t>(got));
            }
            const std::string& reply = choose_(head);
            std::size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t put =
                    send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(put);
            }
            close(connection);
        }
    }

    std::function<const std::string&(const std::string&)> choose_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connects, sends the request and receives until the server closes, `bufferSize` bytes at a
// time: the count of bytes received (the reply's head included), or -1 when the connection
// or the request failed.
inline std::int64_t recvWholeReply(std::uint16_t port, const std::string& request,
                                   std::vector<char>& buffer) {
    const int connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(connection, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        close(connection);
        return -1;
    }
    std::int64_t total = 0;
    for (ssize_t got = 0; (got = recv(connection, buffer.data(), buffer.size(), 0)) > 0;) {
        total += got;
    }
    close(connection);
    return total;
}

}  // namespace bench_support
