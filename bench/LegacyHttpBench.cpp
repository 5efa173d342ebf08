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

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "LoopbackReplyServer.h"
#include "legacy/http/HttpClient.h"

namespace {

constexpr std::size_t kLegacyHttpBodySize = 10 * 1024 * 1024;

// One 200 response of kLegacyHttpBodySize bytes to every connection.
class LegacyHttpBodyServer {
public:
    LegacyHttpBodyServer()
        : response_("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLegacyHttpBodySize) +
                    "\r\n\r\n" + std::string(kLegacyHttpBodySize, 'b')),
          server_([this](const std::string&) -> const std::string& { return response_; }) {}

    std::uint16_t port() const { return server_.port(); }
    std::size_t responseSize() const { return response_.size(); }

private:
    std::string response_;
    bench_support::LoopbackReplyServer server_;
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
        const std::int64_t total = bench_support::recvWholeReply(server.port(), request, buffer);
        if (total < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        if (static_cast<std::size_t>(total) != server.responseSize()) {
            state.SkipWithError("body incomplete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kLegacyHttpBodySize));
}
BENCHMARK(LegacyHttpPlainRecv)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
