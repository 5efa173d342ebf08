// A 10 MB response body through the legacy HTTP client's TransportReceive, beside a plain
// recv loop over the same kind of loopback connection to the same server in this binary. The
// difference is the client's cost per piece: the transport's poll before each receive and the
// framing's bookkeeping; connecting and the request head are in both. The argument is the
// size of the caller's buffer; throughput is over wall time, since the work is shared with the
// server thread.
//
// Measured on the shared 8-core build machine (bench preset, medians of 5 runs, noisy): with
// 4 KiB pieces about 720 MiB/s through TransportReceive against 910 MiB/s of plain recv, with
// 64 KiB pieces 1.9 to 2.9 GiB/s against 2.9 to 3.2 GiB/s.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "legacy/http/HttpClient.h"

namespace {

constexpr std::size_t kLegacyHttpBodySize = 10 * 1024 * 1024;

// Answers every connection with one 200 response of kLegacyHttpBodySize bytes, then closes it.
class LegacyHttpBodyServer {
public:
    LegacyHttpBodyServer() {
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
        response_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLegacyHttpBodySize) +
                    "\r\n\r\n";
        response_.append(kLegacyHttpBodySize, 'b');
        thread_ = std::thread([this] { serve(); });
    }
    ~LegacyHttpBodyServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        close(listener_);
    }
    LegacyHttpBodyServer(const LegacyHttpBodyServer&) = delete;
    LegacyHttpBodyServer& operator=(const LegacyHttpBodyServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t responseSize() const { return response_.size(); }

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
            // The request head: read until its empty line.
            std::string head;
            char chunk[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(connection, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    break;
                }
                head.append(chunk, static_cast<std::size_t>(got));
            }
            std::size_t sent = 0;
            while (sent < response_.size()) {
                const ssize_t put = send(connection, response_.data() + sent,
                                         response_.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(put);
            }
            close(connection);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string response_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

LegacyHttpBodyServer& legacyHttpServer() {
    static LegacyHttpBodyServer server;
    return server;
}

void LegacyHttpTransportReceive(benchmark::State& state) {
    LegacyHttpBodyServer& server = legacyHttpServer();
    std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
    const _HTTP_TARGET_A target{"127.0.0.1", server.port(), "/body", nullptr, 0, 0, 0, 0};
    const _HTTP_REQUEST_A request{0, nullptr, nullptr, nullptr};
    for (auto _ : state) {
        _HTTP_HANDLE* handle = nullptr;
        if (TransportConnect(0, &target, nullptr, &request, &handle, nullptr, 10, 0, nullptr,
                             nullptr) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        std::size_t total = 0;
        std::size_t received = 0;
        int code = 0;
        while ((code = TransportReceive(handle, buffer.data(), buffer.size(), &received, 1,
                                        nullptr)) == 0) {
            total += received;
        }
        TransportClose(handle);
        if (code != legacy_transport::kEndOfData || total != kLegacyHttpBodySize) {
            state.SkipWithError("body incomplete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kLegacyHttpBodySize));
}
BENCHMARK(LegacyHttpTransportReceive)
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void LegacyHttpPlainRecv(benchmark::State& state) {
    LegacyHttpBodyServer& server = legacyHttpServer();
    std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
    const std::string request = "GET /body HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        const int connection = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server.port());
        if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            send(connection, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            close(connection);
            state.SkipWithError("connect failed");
            break;
        }
        std::size_t total = 0;
        for (ssize_t got = 0; (got = recv(connection, buffer.data(), buffer.size(), 0)) > 0;) {
            total += static_cast<std::size_t>(got);
        }
        close(connection);
        if (total != server.responseSize()) {
            state.SkipWithError("body incomplete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kLegacyHttpBodySize));
}
BENCHMARK(LegacyHttpPlainRecv)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
