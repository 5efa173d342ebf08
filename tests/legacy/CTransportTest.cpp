// The buffered socket transport against tests/data/legacy/transport_peer.py on 127.0.0.1.

#include "legacy/CTransport.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "legacy/OsSocket.h"
#include "legacy/PrivateHosts.h"
#include "legacy/TransportCodes.h"
#include "support/LoopbackChild.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

constexpr std::int32_t kTransportTimeoutSeconds = 5;

// One peer for the suite.
class CTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new test_support::LoopbackChild(
            {test_support::kPython, test_support::dataPath("legacy/transport_peer.py")});
        const std::string line = peer_->readLine();
        ASSERT_FALSE(line.empty()) << "the transport peer did not start";
        port_ = static_cast<std::uint32_t>(std::stoul(line));
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    // Connects to the peer and picks its mode with the first line.
    static void open(CTransport& transport, const std::string& mode,
                     std::int32_t timeoutSeconds = kTransportTimeoutSeconds) {
        ASSERT_EQ(transport.Connect("127.0.0.1", port_, 0, timeoutSeconds), 0);
        const std::string line = mode + "\n";
        ASSERT_EQ(transport.Send(line.data(), line.size()), static_cast<std::int64_t>(line.size()));
    }

    static std::string readLine(CTransport& transport) {
        char* line = transport.ReadLine();
        std::string text = line != nullptr ? line : "<null>";
        std::free(line);
        return text;
    }

    // Calls `step` until it gives something other than "nothing yet", for at most 5 s.
    static int untilNotPending(const std::function<int()>& step) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int code = step();
        while (code == legacy_transport::kNoDataYet &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            code = step();
        }
        return code;
    }

    inline static test_support::LoopbackChild* peer_ = nullptr;
    inline static std::uint32_t port_ = 0;
};

TEST_F(CTransportTest, ConnectsToTheFirstAddressThatAccepts) {
    // The peer listens on IPv4 only; the name's IPv6 address comes first and refuses.
    const std::uint32_t port = port_;
    const auto report = legacy_test::withPrivateHosts(legacy_test::kDualHostsFile, [port] {
        OsAddress* addresses = OsResolveAddress(legacy_test::kDualHost, 1, 0x100);
        const bool ipv6First = OsSocketAddressFamily(addresses) == 2 &&
                               OsSocketAddressFamily(OsAddressNext(addresses)) == 1;
        OsAddressFree(addresses);
        if (!ipv6First) {
            return std::string("resolver order");
        }
        CTransport transport;
        std::string failures;
        if (const int code = transport.Connect(legacy_test::kDualHost, port, 0, 5); code != 0) {
            return "connect gave " + std::to_string(code);
        }
        char text[64];
        std::uint16_t peerPort = 0;
        int family = 0;
        if (!transport.GetPeerAddress(text, sizeof text, &peerPort, &family) ||
            std::string(text) != "127.0.0.1" || family != 1 || peerPort != port) {
            failures += "peer " + std::string(text) + " family " + std::to_string(family) + "\n";
        }
        transport.Write("echo\nhi\n", 8);
        transport.Flush();
        char* line = transport.ReadLine();
        if (line == nullptr || std::string(line) != "hi\n") {
            failures += "no echo\n";
        }
        std::free(line);
        return failures;
    });
    if (!report || *report == "resolver order") {
        GTEST_SKIP() << "no name here that resolves to IPv6 and then IPv4";
    }
    EXPECT_EQ(*report, "");
}

TEST_F(CTransportTest, ConnectFailuresHaveTheirCodes) {
    CTransport transport;
    EXPECT_EQ(transport.GetHost(), nullptr);
    // A name with a space never reaches a name server.
    EXPECT_EQ(transport.Connect("no such host", port_, 0, 1), legacy_transport::kHostNotResolvable);
    EXPECT_STREQ(transport.GetHost(), "no such host");
    EXPECT_FALSE(transport.IsConnected());

    // A port nobody listens on: every address refuses.
    OsAddress* spare = OsResolveAddress("127.0.0.1", 0, 0x100 | 8);
    const int socket = OsSocketCreateForAddress(spare);
    ASSERT_EQ(OsSocketBind(socket, spare), 0);
    OsAddress* bound = OsSocketLocalAddress(socket);
    std::uint16_t closedPort = 0;
    OsAddressIPv4(bound, &closedPort);
    EXPECT_EQ(transport.Connect("127.0.0.1", closedPort, 0, 1),
              legacy_transport::kNoAddressAccepted);
    EXPECT_FALSE(transport.IsConnected());
    OsAddressFree(bound);
    OsAddressFree(spare);
    OsClose(socket);

    // A proxy given as the connect host is where the connection goes; the host is kept.
    EXPECT_EQ(transport.Connect("origin.example", port_, 0, 1, "127.0.0.1"), 0);
    EXPECT_STREQ(transport.GetHost(), "origin.example");
    EXPECT_TRUE(transport.IsConnected());
}

TEST_F(CTransportTest, WritesWholeBlocksAndKeepsTheRestUntilFlush) {
    CTransport transport;
    open(transport, "count");
    const std::string data(5000, 'w');
    EXPECT_EQ(transport.Write(data.data(), data.size()), 5000);

    // One block of 4096 arrives, and nothing after it.
    std::string total;
    while (total != "total=4096\n") {
        total = readLine(transport);
        ASSERT_EQ(total.rfind("total=", 0), 0u) << total;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char byte = 0;
    std::size_t received = 1;
    EXPECT_EQ(transport.ReceiveNoWait(&byte, 1, &received), legacy_transport::kNoDataYet);
    EXPECT_EQ(received, 0u);

    EXPECT_EQ(transport.Flush(), 904);
    while (total != "total=5000\n") {
        total = readLine(transport);
        ASSERT_EQ(total.rfind("total=", 0), 0u) << total;
    }
    EXPECT_EQ(transport.Flush(), 0);
    EXPECT_EQ(transport.Write(nullptr, 3), 0);
}

TEST_F(CTransportTest, ReadLineNoWaitCarriesAPartialLineAcrossCalls) {
    CTransport transport;
    open(transport, "status");
    EXPECT_EQ(transport.ReadLineNoWait(nullptr), legacy_transport::kInvalidArgument);

    std::string place;
    const int first = untilNotPending([&] {
        const int code = transport.ReadLineNoWait(&place);
        return code == legacy_transport::kNoDataYet && place.size() == 10 ? -1 : code;
    });
    EXPECT_EQ(first, -1);
    EXPECT_EQ(place, "HTTP/1.1 2");

    ASSERT_EQ(transport.Send("go\n", 3), 3);
    EXPECT_EQ(untilNotPending([&] { return transport.ReadLineNoWait(&place); }), 0);
    EXPECT_EQ(place, "HTTP/1.1 200 OK\r\n");
}

TEST_F(CTransportTest, PeerCloseDisconnectsAndReconnectComesBack) {
    CTransport transport;
    open(transport, "close");
    char buffer[16];
    std::size_t received = 9;
    EXPECT_EQ(transport.ReceiveNoWait(buffer, sizeof buffer, &received),
              legacy_transport::kNoDataYet);
    EXPECT_TRUE(transport.IsConnected());

    ASSERT_EQ(transport.Send("now\n", 4), 4);
    EXPECT_EQ(
        untilNotPending([&] { return transport.ReceiveNoWait(buffer, sizeof buffer, &received); }),
        legacy_transport::kEndOfData);
    EXPECT_EQ(received, 0u);
    EXPECT_FALSE(transport.IsConnected());
    EXPECT_EQ(transport.Send("x", 1), -1);

    ASSERT_EQ(transport.Reconnect(), 0);
    EXPECT_TRUE(transport.IsConnected());
    EXPECT_EQ(transport.Reconnect(), 0);
    ASSERT_EQ(transport.Send("echo\nhello\n", 11), 11);
    EXPECT_EQ(readLine(transport), "hello\n");
}

TEST_F(CTransportTest, ReceiveThatTimesOutDisconnects) {
    CTransport transport;
    open(transport, "echo", 1);
    char buffer[16];
    std::size_t received = 9;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(transport.Receive(buffer, sizeof buffer, &received),
              legacy_transport::kReceiveFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(received, 0u);
    EXPECT_FALSE(transport.IsConnected());
    EXPECT_EQ(readLine(transport), "<null>");
}

TEST_F(CTransportTest, TlsModeRefusesEveryTransfer) {
    CTransportSSL transport;
    open(transport, "echo");
    EXPECT_EQ(transport.SetMode(CTransportSSL::kModeTls), legacy_transport::kTlsNotAvailable);
    EXPECT_EQ(transport.SetMode(CTransportSSL::kModeTls), 0);  // already
    char buffer[8];
    std::size_t received = 9;
    EXPECT_EQ(transport.Receive(buffer, sizeof buffer, &received),
              legacy_transport::kTlsNotAvailable);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(transport.ReceiveEx(buffer, sizeof buffer, &received, 0),
              legacy_transport::kTlsNotAvailable);
    EXPECT_EQ(transport.Send("lost\n", 5), 0);
    EXPECT_TRUE(transport.IsConnected());

    // Back to plain: the connection works as before, and nothing was sent in TLS mode.
    EXPECT_EQ(transport.SetMode(CTransportSSL::kModePlain), 0);
    ASSERT_EQ(transport.Send("kept\n", 5), 5);
    EXPECT_EQ(readLine(transport), "kept\n");
    EXPECT_EQ(transport.ReceiveEx(buffer, sizeof buffer, &received, 0),
              legacy_transport::kNoDataYet);

    // Switched while disconnected: no refusal until the next connect, which connects.
    transport.Disconnect();
    EXPECT_EQ(transport.SetMode(CTransportSSL::kModeTls), 0);
    EXPECT_EQ(transport.Connect("127.0.0.1", port_, 0, kTransportTimeoutSeconds),
              legacy_transport::kTlsNotAvailable);
    EXPECT_TRUE(transport.IsConnected());
    EXPECT_EQ(transport.Reconnect(), 0);
    transport.Disconnect();
    EXPECT_EQ(transport.Reconnect(), legacy_transport::kTlsNotAvailable);
    EXPECT_TRUE(transport.IsConnected());
}

}  // namespace
