// A 64 MiB body over loopback through the update engine's HTTP transport (CHttpTransport over
// CTcpProtocol), as it comes (Content-Length) and gzip-encoded, into a reused buffer and into a
// file; beside it, in the same binary, a plain recv loop over the same bytes from the same
// server, and zlib's one-call decoders over the same encoded bodies (uncompress of the zlib
// form, inflate of the gzip form). The transport moves 4096-byte blocks with a poll before each
// receive and inflates each block into a 4096-byte output block, so the difference to the
// plain read is the block size and the poll, and to the one-call decoders the many small
// inflate calls. The server thread shares the machine: throughput is over wall time.
//
// Measured on the shared build machine (15 cores, load about 9 from other builds; bench
// preset, medians of 5 runs; the body compresses about twofold, to 31.9 MB):
//   UpdateHttpDownloadToBuffer/gzip:0   134 ms   478 MiB/s   UpdateHttpPlainRecv     86 ms
//   UpdateHttpDownloadToFile            327 ms   196 MiB/s   (stdio writes into /tmp)
//   UpdateHttpDownloadToBuffer/gzip:1   911 ms    70 MiB/s   of decoded bytes
//   UpdateHttpZlibUncompress            658 ms    97 MiB/s   UpdateHttpInflateGzipOneCall 653 ms
// The 4096-byte blocks are all of the distance as they come and half of it gzip-encoded: with
// 64 KiB receive and output blocks the same runs took 54 ms and 786 ms.
//
// UpdateHttpReplyHead reads a reply whose head is 80 KiB (the head's bound) or 1 MiB of short
// header lines. The head was read one receive a byte; it is read in 16 KiB blocks now, and a
// head past the bound is refused (0x2102) once the bound is read. Medians of 5 runs, the
// code before and after alternated (bench preset, load about 3.5 on 15 cores):
//   UpdateHttpReplyHead/80     79.5 ms before (77.5-79.7)    0.27 ms after (0.25-0.31)
//   UpdateHttpReplyHead/1024   1,065 ms, read whole (1,044-1,079)   0.31 ms, refused (0.28-0.32)
// Inflating each received block in pieces of 512 bytes, so that the size limit is checked
// between them, left the gzip row where it was: 299 ms after against 307 ms before (medians of
// 3 alternated runs; the plain rows 49.7 against 56.1 ms and 157 against 156 ms).

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "LoopbackReplyServer.h"
#include "libwardhook/tutils/CBuffer.h"
#include "update/engine/UpdaterSettings.h"
#include "update/transport/CHttpTransport.h"
#include "update/transport/CTcpProtocol.h"

namespace {

constexpr std::size_t kUpdateBenchBodySize = 64 * 1024 * 1024;

// Text lines of counters and pseudo-random hexadecimal words: it compresses about twofold,
// so that inflating does real work.
std::string updateBenchContent() {
    std::string content;
    content.reserve(kUpdateBenchBodySize + 64);
    std::uint32_t state = 147;
    char line[64];
    for (std::uint32_t i = 0; content.size() < kUpdateBenchBodySize; ++i) {
        state = state * 1664525U + 1013904223U;
        const int length =
            std::snprintf(line, sizeof line, "%u=%08X;%u\n", i, state, (state >> 20) & 0xFF);
        content.append(line, static_cast<std::size_t>(length));
    }
    content.resize(kUpdateBenchBodySize);
    return content;
}

std::string zlibEncode(const std::string& content, int windowBits) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string encoded(deflateBound(&stream, content.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(encoded.data());
    stream.avail_out = static_cast<uInt>(encoded.size());
    deflate(&stream, Z_FINISH);
    encoded.resize(stream.total_out);
    deflateEnd(&stream);
    return encoded;
}

// A reply without a body whose head is `size` bytes of short header lines.
std::string updateBenchHeadReply(std::size_t size) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    char line[32];
    for (std::uint32_t i = 0; head.size() + 17 + 9 <= size; ++i) {
        std::snprintf(line, sizeof line, "X-F: %010u\r\n", i);
        head += line;
    }
    // One last line fills the head to its size with the empty line after it.
    return head + "X-P: " + std::string(size - head.size() - 9, 'p') + "\r\n\r\n";
}

// The plain reply to "/plain/" requests, the gzip-encoded one to "/gzip/" requests, replies
// with long heads to "/head80/" (80 KiB, the head's bound) and "/head1024/" (1 MiB).
class UpdateBenchServer {
public:
    UpdateBenchServer()
        : content_(updateBenchContent()),
          gzip_(zlibEncode(content_, 31)),
          zlib_(zlibEncode(content_, 15)),
          plainReply_("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_.size()) +
                      "\r\n\r\n" + content_),
          gzipReply_("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                     std::to_string(gzip_.size()) + "\r\n\r\n" + gzip_),
          headReply80_(updateBenchHeadReply(80 * 1024)),
          headReply1024_(updateBenchHeadReply(1024 * 1024)),
          server_([this](const std::string& head) -> const std::string& {
              if (head.find(" /head80/") != std::string::npos) {
                  return headReply80_;
              }
              if (head.find(" /head1024/") != std::string::npos) {
                  return headReply1024_;
              }
              return head.find(" /gzip/") != std::string::npos ? gzipReply_ : plainReply_;
          }) {}

    std::uint16_t port() const { return server_.port(); }
    const std::string& gzipBody() const { return gzip_; }
    const std::string& zlibBody() const { return zlib_; }
    std::size_t plainReplySize() const { return plainReply_.size(); }

private:
    std::string content_;
    std::string gzip_;
    std::string zlib_;
    std::string plainReply_;
    std::string gzipReply_;
    std::string headReply80_;
    std::string headReply1024_;
    bench_support::LoopbackReplyServer server_;
};

UpdateBenchServer& updateBenchServer() {
    static UpdateBenchServer server;
    return server;
}

const char* updateBenchPrefix(bool gzip) {
    return gzip ? "/gzip/" : "/plain/";
}

// Arg 0: the body as it comes; 1: gzip-encoded.
void UpdateHttpDownloadToBuffer(benchmark::State& state) {
    UpdateBenchServer& server = updateBenchServer();
    const bool gzip = state.range(0) != 0;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    UPDATER_SETTINGS settings{};
    CTcpProtocol tcp;
    CHttpTransport transport(&tcp, false);
    CBuffer output;
    output.Reserve(kUpdateBenchBodySize);
    for (auto _ : state) {
        output.Empty();
        HttpReplyInfo reply{};
        const std::uint32_t result =
            transport.DownloadToBuffer(host.c_str(), updateBenchPrefix(gzip), "body.bin", &output,
                                       "", "", &settings, &reply, 0, 0, false, true, "bench", "");
        if (result != 0 || output.GetLength() != kUpdateBenchBodySize) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kUpdateBenchBodySize));
}
BENCHMARK(UpdateHttpDownloadToBuffer)
    ->ArgName("gzip")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void UpdateHttpDownloadToFile(benchmark::State& state) {
    UpdateBenchServer& server = updateBenchServer();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string destination =
        (std::filesystem::temp_directory_path() / "norvs-update-bench.bin").string();
    UPDATER_SETTINGS settings{};
    CTcpProtocol tcp;
    CHttpTransport transport(&tcp, false);
    for (auto _ : state) {
        HttpReplyInfo reply{};
        if (transport.DownloadFile(host.c_str(), "/plain/", "body.bin", destination.c_str(), "", "",
                                   &settings, &reply, 0, 0, false, true, "bench", "") != 0) {
            state.SkipWithError("download failed");
            break;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kUpdateBenchBodySize));
}
BENCHMARK(UpdateHttpDownloadToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the head's KiB. A head past the bound (80 KiB) is refused once the bound is read.
void UpdateHttpReplyHead(benchmark::State& state) {
    UpdateBenchServer& server = updateBenchServer();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string prefix = "/head" + std::to_string(state.range(0)) + "/";
    UPDATER_SETTINGS settings{};
    CTcpProtocol tcp;
    CHttpTransport transport(&tcp, false);
    CBuffer output;
    std::uint32_t result = 0;
    for (auto _ : state) {
        output.Empty();
        HttpReplyInfo reply{};
        result = transport.DownloadToBuffer(host.c_str(), prefix.c_str(), "body.bin", &output, "",
                                            "", &settings, &reply, 0, 0, false, true, "bench", "");
        transport.Disconnect();
    }
    state.counters["result"] = result;
}
BENCHMARK(UpdateHttpReplyHead)->Arg(80)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void UpdateHttpPlainRecv(benchmark::State& state) {
    UpdateBenchServer& server = updateBenchServer();
    std::vector<char> buffer(4096);
    const std::string request = "GET /plain/body.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        const std::int64_t total = bench_support::recvWholeReply(server.port(), request, buffer);
        if (total < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        if (static_cast<std::size_t>(total) != server.plainReplySize()) {
            state.SkipWithError("body incomplete");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kUpdateBenchBodySize));
}
BENCHMARK(UpdateHttpPlainRecv)->Unit(benchmark::kMillisecond)->UseRealTime();

void UpdateHttpZlibUncompress(benchmark::State& state) {
    UpdateBenchServer& server = updateBenchServer();
    const std::string& body = server.zlibBody();
    std::vector<Bytef> out(kUpdateBenchBodySize);
    for (auto _ : state) {
        uLongf length = static_cast<uLongf>(out.size());
        if (uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(body.data()),
                       static_cast<uLong>(body.size())) != Z_OK ||
            length != kUpdateBenchBodySize) {
            state.SkipWithError("uncompress failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kUpdateBenchBodySize));
    state.counters["encoded_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(UpdateHttpZlibUncompress)->Unit(benchmark::kMillisecond)->UseRealTime();

void UpdateHttpInflateGzipOneCall(benchmark::State& state) {
    UpdateBenchServer& server = updateBenchServer();
    const std::string& body = server.gzipBody();
    std::vector<Bytef> out(kUpdateBenchBodySize);
    for (auto _ : state) {
        z_stream stream{};
        inflateInit2(&stream, 31);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        stream.avail_in = static_cast<uInt>(body.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&stream, Z_FINISH);
        const uLong total = stream.total_out;
        inflateEnd(&stream);
        if (status != Z_STREAM_END || total != kUpdateBenchBodySize) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kUpdateBenchBodySize));
    state.counters["encoded_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(UpdateHttpInflateGzipOneCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
