// What a server can make the update transport spend: the size of a reply's head, what a
// download keeps (a body past its limit, a gzip body that inflates past it) and the time of a
// transfer (a trickled head or body, a silent server). The bytes and receives are counted at
// the connection, the transport's own seam; the bodies come from the loopback server of the
// transport tests and from a scripted peer in the test's thread.

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libwardhook/tutils/CBuffer.h"
#include "platform/Security/Security_control.h"
#include "support/HeapInUse.h"
#include "support/LoopbackHttpsServer.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/transport/CHttpTransport.h"
#include "update/transport/ScriptedHttpPeer.h"
#include "update/transport/UpdateTransportTestSupport.h"

namespace {

using update_transport_test::CallbackLog;
using update_transport_test::CountingSsl;
using update_transport_test::CountingTcp;
using update_transport_test::ScopedTransferLimits;
using update_transport_test::ScriptedHttpPeer;
using update_transport_test::transportSettings;
namespace fs = std::filesystem;

constexpr std::size_t kHeadBound = 80 * 1024;
// What one receive of a head may take beyond the head itself.
constexpr std::size_t kReceiveBlock = 16 * 1024;

// A 200 reply's head of exactly `size` bytes with the framing lines given, filled with header
// lines of at most 4,000 bytes.
std::string headOfSize(std::size_t size, const std::string& framing) {
    std::string head = "HTTP/1.1 200 OK\r\n" + framing;
    std::size_t left = size - head.size() - 2;
    while (left > 0) {
        // "X-Fill: " and "\r\n" take 10 bytes; the last line needs them too.
        std::size_t line = std::min<std::size_t>(left, 4000);
        if (left - line > 0 && left - line < 10) {
            line = left - 10;
        }
        head += "X-Fill: " + std::string(line - 10, 'f') + "\r\n";
        left -= line;
    }
    return head + "\r\n";
}

// Bytes that differ at every offset, so that a body from the wrong place shows.
std::string countingText(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += std::to_string(i) + ",";
    }
    return text.substr(0, size);
}

std::string chunked(const std::string& body, std::size_t chunk) {
    std::string framed;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string part = body.substr(at, chunk);
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        framed += size + part + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

// A transport over a counting connection, with the settings of the transport tests.
template <typename Connection>
struct CountedTransport {
    explicit CountedTransport(bool tls = false) : transport(&connection, tls) {}

    std::uint32_t download(const std::string& host, std::string& body) {
        CBuffer output;
        const std::uint32_t result =
            transport.DownloadToBuffer(host.c_str(), "/updates/", "upd.ver", &output, "", "",
                                       &settings, &reply, 0, 1, true, true, "stable", "");
        body.assign(reinterpret_cast<const char*>(output.GetData()), output.GetLength());
        return result;
    }

    CallbackLog log;
    UPDATER_SETTINGS settings = transportSettings(&log);
    HttpReplyInfo reply{};
    Connection connection;
    CHttpTransport transport;
};

// A head as long as the bound is read whole and leaves what came after it to the body, also
// when a receive brings a few bytes at a time or the head ends exactly where a receive's
// buffer does; one byte more and the reply is one that cannot be read. The head is read in
// blocks: a handful of receives, where one a byte took 81,920.
TEST(UpdateHttpReplyHead, AHeadMayHoldEightyKibibytesAndLeavesTheRestToTheBody) {
    const std::string body = countingText(100 * 1000);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* name;
        std::string reply;
        std::size_t cap;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"at the bound", headOfSize(kHeadBound, length) + body, 0, 0},
        {"at the bound, 7 bytes a receive", headOfSize(kHeadBound, length) + body, 7, 0},
        {"past the bound", headOfSize(kHeadBound + 1, length) + body, 0, 0x2102},
        {"past the bound, 7 bytes a receive", headOfSize(kHeadBound + 1, length) + body, 7, 0x2102},
        {"ending where the first receive does, then chunks",
         headOfSize(kReceiveBlock, "Transfer-Encoding: chunked\r\n") + chunked(body, 3000), 0, 0},
        {"ending where the first receive does, then chunks, 5 bytes a receive",
         headOfSize(kReceiveBlock, "Transfer-Encoding: chunked\r\n") + chunked(body, 3000), 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer({.reply = c.reply});
        CountedTransport<CountingTcp> client;
        client.connection.cap = c.cap;
        std::string received;
        EXPECT_EQ(client.download(peer.host(), received), c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(received == body) << received.size();
        } else {
            EXPECT_FALSE(client.connection.IsConnected());
            EXPECT_LE(client.connection.bytes, kHeadBound + kReceiveBlock);
        }
        if (c.cap == 0) {
            EXPECT_LT(client.connection.receives, 64U);
        }
        EXPECT_EQ(peer.connections(), 1);
    }
}

// A head that never ends fails at the bound, read once: header lines without end, a line
// without end (cut into lines of 4,095 bytes), a chunked body's trailer without end, and a
// proxy's answer to CONNECT without end, which is read a byte at a time, since the bytes after
// it would be the server's.
TEST(UpdateHttpReplyHead, AHeadWithoutEndFailsAtTheBound) {
    const std::string filler = "X-Filler: " + std::string(100, 'a') + "\r\n";
    struct Case {
        const char* name;
        ScriptedHttpPeer::Script script;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"header lines", {.reply = "HTTP/1.1 200 OK\r\n", .filler = filler}, 0x2102},
        {"one line",
         {.reply = "HTTP/1.1 200 OK\r\nX-Filler: ", .filler = std::string(1000, 'a')},
         0x2102},
        {"a trailer",
         {.reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
          .filler = filler},
         0x2105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer(c.script);
        CountedTransport<CountingTcp> client;
        std::string received;
        EXPECT_EQ(client.download(peer.host(), received), c.expected);
        EXPECT_LE(client.connection.bytes, kHeadBound + 2 * kReceiveBlock);
        EXPECT_GE(client.connection.bytes, kHeadBound);
        EXPECT_EQ(peer.connections(), 1);
    }

    SCOPED_TRACE("a proxy's answer");
    ScriptedHttpPeer proxy({.reply = "HTTP/1.1 200 Connection established\r\n", .filler = filler});
    CountedTransport<CountingSsl> client(true);
    client.settings.useProxy = 1;
    std::strcpy(client.settings.proxyHost, "127.0.0.1");
    client.settings.proxyPort = proxy.port();
    std::string received;
    EXPECT_EQ(client.download("update.test:443", received), 0x2102U);
    // The byte that passed the bound, and not one more.
    EXPECT_EQ(client.connection.bytes, kHeadBound + 1);
    EXPECT_EQ(client.connection.receives, kHeadBound + 1);
}

// Every wait of a transfer ends by its deadline, and the transfer is not tried again: a head
// or a body trickled a byte at a time, a server that never answers, one that never answers
// the TLS handshake.
TEST(UpdateHttpDeadline, ATransferEndsAtItsDeadline) {
    const ScopedTransferLimits limits({1 << 20, std::chrono::seconds(1), std::chrono::hours(1)});
    const std::chrono::milliseconds trickle(100);
    struct Case {
        const char* name;
        ScriptedHttpPeer::Script script;
        bool tls;
    };
    const Case cases[] = {
        {"a trickled head",
         {.reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
          .piece = 1,
          .pause = trickle},
         false},
        {"a trickled body",
         {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n",
          .filler = "x",
          .fillerPause = trickle},
         false},
        {"a silent server", {.silent = true}, false},
        {"a server silent in its TLS handshake", {.silent = true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer(c.script);
        std::string received;
        const auto start = std::chrono::steady_clock::now();
        std::uint32_t result = 0;
        if (c.tls) {
            CountedTransport<CountingSsl> client(true);
            result = client.download(peer.host(), received);
        } else {
            CountedTransport<CountingTcp> client;
            result = client.download(peer.host(), received);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, 0x2105U);
        EXPECT_GE(took, std::chrono::milliseconds(950));
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        EXPECT_EQ(peer.connections(), 1);
    }
}

// The served file of the size-limit tests: bytes that differ at every offset.
constexpr std::size_t kServedSize = 5000;
// Zeros that gzip makes about a thousand times smaller.
constexpr std::size_t kZerosSize = 16 << 20;

class UpdateHttpSizeLimit : public transport_test::LoopbackServerSuite {
protected:
    static void SetUpTestSuite() {
        LoopbackServerSuite::SetUpTestSuite();
        server_->serveFile("updates/upd.ver", countingText(kServedSize));
        server_->serveFile("updates/zeros.ver", std::string(kZerosSize, '\0'));
    }

    enum class Into { File, Buffer };

    // The download's result, and in `kept` what the destination held after it ("<none>"
    // when no file was made).
    std::uint32_t download(Into into, const char* name, std::uint64_t limit, std::int64_t expected,
                           std::string& kept, const std::string& resume = "") {
        const std::string host = "127.0.0.1:" + std::to_string(server_->port());
        const std::string destination = (dir_.path() / "out" / "upd.ver").string();
        fs::remove_all(dir_.path() / "out");
        std::uint32_t result = 0;
        if (into == Into::File) {
            result = transport_.DownloadFile(host.c_str(), "/updates/", name, destination.c_str(),
                                             "", "", &settings_, &reply_, 0, 1, true, true,
                                             "stable", resume.c_str(), expected, limit);
            kept = fs::exists(destination) ? test_support::readFile(destination) : "<none>";
        } else {
            CBuffer output;
            result = transport_.DownloadToBuffer(host.c_str(), "/updates/", name, &output, "", "",
                                                 &settings_, &reply_, 0, 1, true, true, "stable",
                                                 resume.c_str(), expected, limit);
            kept.assign(reinterpret_cast<const char*>(output.GetData()), output.GetLength());
        }
        return result;
    }

    test_support::TempDir dir_;
    CallbackLog log_;
    UPDATER_SETTINGS settings_ = transportSettings(&log_);
    HttpReplyInfo reply_{};
    CTcpProtocol tcp_;
    CHttpTransport transport_{&tcp_, false};
};

// A download keeps its limit's bytes and no more, whatever the server states or sends; the
// length the version file states for a file is its limit too. A stated length past the limit
// refuses the file before the destination is made.
TEST_F(UpdateHttpSizeLimit, ADownloadKeepsNoMoreThanItsLimit) {
    const std::string served = countingText(kServedSize);
    const std::string folder = "{\"folder\": \"served\"";
    const std::string untilClose = "{\"raw\": \"HTTP/1.1 200 OK\\r\\n\\r\\n" + served + "\"}";
    struct Case {
        const char* name;
        std::string plan;
        std::uint64_t limit;
        std::int64_t expected;
        std::uint32_t result;
        bool destinationMade;
    };
    const Case cases[] = {
        {"a stated length at the limit", folder + "}", kServedSize, -1, 0, true},
        {"a stated length past the limit", folder + "}", kServedSize - 1, -1, 0x1101, false},
        {"chunks at the limit", folder + ", \"chunked\": 512}", kServedSize, -1, 0, true},
        {"chunks past the limit", folder + ", \"chunked\": 512}", kServedSize - 1, -1, 0x1101,
         true},
        {"gzip at the limit", folder + ", \"gzip\": true}", kServedSize, -1, 0, true},
        {"gzip past the limit", folder + ", \"gzip\": true}", kServedSize - 1, -1, 0x1101, true},
        {"gzip past the expected length", folder + ", \"gzip\": true}", kHttpNoSizeLimit,
         kServedSize - 1, 0x1101, true},
        {"a body until the server closes, past the limit", untilClose, kServedSize - 1, -1, 0x1101,
         true},
    };
    for (const Case& c : cases) {
        for (const Into into : {Into::File, Into::Buffer}) {
            SCOPED_TRACE(std::string(c.name) + (into == Into::File ? ", a file" : ", a buffer"));
            server_->plan(c.plan);
            std::string kept;
            EXPECT_EQ(download(into, "upd.ver", c.limit, c.expected, kept), c.result);
            if (c.result == 0) {
                EXPECT_TRUE(kept == served);
            } else if (into == Into::File && !c.destinationMade) {
                EXPECT_EQ(kept, "<none>");
            } else {
                EXPECT_LE(kept.size(), kServedSize - 1);
                EXPECT_TRUE(served.starts_with(kept));
            }
        }
    }

    // A partial file counts with the body that continues it.
    const std::string partial = (dir_.path() / "partial").string();
    test_support::writeFile(partial, served.substr(0, 1000));
    for (const auto& [limit, result] :
         {std::pair<std::uint64_t, std::uint32_t>{kServedSize, 0}, {kServedSize - 1, 0x1101}}) {
        SCOPED_TRACE(limit);
        server_->plan(folder + "}");
        std::string kept;
        EXPECT_EQ(download(Into::File, "upd.ver", limit, -1, kept, partial), result);
        EXPECT_EQ(reply_.status, 206U);
        EXPECT_EQ(kept, result == 0 ? served : "<none>");
    }
}

// 16 MiB of zeros come as 16 KB of gzip: the inflate stops at the limit, and the heap never
// holds much more than the limit, into a buffer or through a file's blocks.
TEST_F(UpdateHttpSizeLimit, AGzipBodyInflatesNoFurtherThanTheLimit) {
    constexpr std::uint64_t kLimit = 1 << 20;
    for (const Into into : {Into::Buffer, Into::File}) {
        SCOPED_TRACE(into == Into::File ? "a file" : "a buffer");
        server_->plan("{\"folder\": \"served\", \"gzip\": true}");
        std::string kept;
        test_support::HeapPeakSampler heap;
        EXPECT_EQ(download(into, "zeros.ver", kLimit, -1, kept), 0x1101U);
        const std::size_t peak = heap.stop();
        EXPECT_EQ(reply_.contentEncoding, kHttpEncodingGzip);
        EXPECT_LT(reply_.received, 64U * 1024);
        EXPECT_LE(kept.size(), kLimit);
        EXPECT_LT(peak, 3 * kLimit) << peak;
    }
    // Within the limit it inflates as before.
    server_->plan("{\"folder\": \"served\", \"gzip\": true}");
    std::string kept;
    EXPECT_EQ(download(Into::Buffer, "zeros.ver", kZerosSize, -1, kept), 0U);
    EXPECT_TRUE(kept == std::string(kZerosSize, '\0'));
}

}  // namespace
