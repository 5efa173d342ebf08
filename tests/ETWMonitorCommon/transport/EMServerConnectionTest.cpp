/*
 * Drives EMServerConnection through TLS exchanges with a loopback HTTPS server and checks what was
 * sent, what came back and which error was left. A test first gives the server a JSON plan, which
 * sets the raw reply, the certificate, a delay or whether the socket stays open, and only then
 * connects. Many tests go through exchange(), which initialises a connection, writes the body,
 * sends, reads the reply and copies the outcome. Others build the connection themselves, mostly to
 * compare the request as the server recorded it. The server is shared by the whole suite, so a
 * test must not count on the plan an earlier one left.
 */
#include "ETWMonitorCommon/transport/EMServerConnection.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/UrlEscaping.h"
#include "ETWMonitorCommon/transport/HttpReply.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/TransportTestSupport.h"
#include "support/MockReporting.h"

namespace {

using boost::system::error_code;

// Outcome of one exchange, kept apart from the connection, which is gone by the time the test
// looks at it. `received` can be true only if `sent` is.
struct ServerExchange {
    bool sent = false;
    bool received = false;
    error_code error;
    HttpReply reply;
};

class ServerConnectionTest : public ::testing::Test {
protected:
    // Runs before the first fixture object exists, which is why the server is held in a static
    // pointer. Starting it once spares each test the start-up.
    static void SetUpTestSuite() { server_ = new transport_test::LoopbackHttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static ServerEndpointConfig endpoint(const std::string& host,
                                         std::int64_t timeout = 2'000'000) {
        return ServerEndpointConfig{host, server_->port(), test_support::tlsFixturesDir() + "/ca",
                                    1, timeout};
    }

    // PUT "/upload" with `body`, then the reply.
    ServerExchange exchange(ServerEndpointConfig target, bool requireContentLength = true,
                            const ConfigurationManager* config = nullptr) {
        ServerExchange result;
        EMServerConnection connection(&reporting_, std::move(target), config, 0);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded
        // here and the run goes on.
        EXPECT_TRUE(connection.initialize());
        *connection.getRequestStream() << "body";
        // Sends what was written to the request stream, so the body has to be there before this
        // call.
        result.sent = connection.send("PUT", L"/upload");
        // The read is skipped after a failed send, so that lastError() still gives the reason the
        // send failed.
        result.received =
            result.sent && connection.exchangeHttpMessage(result.reply, requireContentLength);
        result.error = connection.lastError();
        return result;
    }

    static transport_test::LoopbackHttpsServer* server_;
    // gtest makes a new fixture object for each test, so the recorded lines are those of the
    // running test alone.
    RecordingReporting reporting_;
};

transport_test::LoopbackHttpsServer* ServerConnectionTest::server_ = nullptr;

// Wraps a raw reply in the server's JSON plan. Only CR and LF are escaped, so `raw` must not
// contain quotes, backslashes or other control characters. `extra` is pasted in as JSON text and
// has to bring its own leading comma, as in `, "delay": 0.4`.
std::string planWithReply(const std::string& raw, const std::string& extra = "") {
    std::string escaped;
    for (char c : raw) {
        escaped += c == '\r'   ? std::string("\\r")
                   : c == '\n' ? std::string("\\n")
                               : std::string(1, c);
    }
    return "{\"raw\": \"" + escaped + "\"" + extra + "}";
}

// What the reply rules accept, and what they refuse with which code.
TEST_F(ServerConnectionTest, ReplyRules) {
    const error_code none;
    const error_code badStatus = makeServerConnectionErrorCode(kInvalidHttpStatus);
    const error_code noLength = makeServerConnectionErrorCode(kMissingContentLength);
    // `status` and `body` are what the reply object should hold afterwards; a default `error`
    // stands for an accepted reply, except in the row that is closed mid-body.
    struct Case {
        const char* name;
        std::string raw;
        error_code error;
        int status;
        std::string body;
    };
    // The head is read strictly. A status line without a reason or with the version HTTP/2 is
    // refused, and "Content-Length:2" without the blank counts as no length at all. A chunked
    // reply is refused for the same reason, as these exchanges require a length. Bytes after the
    // announced length are left out of the body.
    const Case cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", none, 200, "hello"},
        {"other status", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", none, 404, "no"},
        {"missing reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", badStatus, 0, ""},
        {"HTTP/2", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", badStatus, 0, ""},
        {"lower-case length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi", none, 200, "hi"},
        {"no blank after colon", "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nhi", noLength, 200,
         ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         noLength, 200, ""},
        {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiEXTRA", none, 200,
         "hi"},
        {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", error_code(), 200,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->plan(planWithReply(c.raw));
        const ServerExchange result = exchange(endpoint("localhost"));
        ASSERT_TRUE(result.sent) << result.error.message();
        // Which error a connection closed mid-body gives is left open, so it is only checked that
        // there is one. The general checks below would read the row's default error as success.
        if (std::string(c.name) == "closed mid-body") {
            EXPECT_FALSE(result.received);
            EXPECT_TRUE(result.error);
            continue;
        }
        EXPECT_EQ(result.received, !c.error);
        EXPECT_EQ(result.error, c.error) << result.error.message();
        // A refused status line leaves 500 in the reply, whatever the line said. A missing length
        // is noticed later, when the status has been read, so there the 200 stays.
        EXPECT_EQ(result.reply.status(), c.error == badStatus ? 500 : c.status);
        if (!c.error) {
            EXPECT_EQ(result.reply.contentAsString(), c.body);
        }
    }
}

// A reply head just under the limit, of many short lines, is read in about the time its bytes
// take: each line costs the same, wherever it stands.
TEST_F(ServerConnectionTest, LongReplyHeadIsReadInLinearTime) {
    // One header stands before the long run of lines and two after it, so that a loss at either
    // end would show in the count below.
    std::string head = "HTTP/1.1 200 OK\r\nX-First: 1\r\n";
    constexpr std::size_t kLines = 900000;
    // Each line is a single LF, so the lines are as many as the bytes. None of them forms the CRLF
    // CRLF that ends a head; that comes only after Content-Length.
    head.append(kLines, '\n');  // empty lines, no headers
    head += "X-Last: 2\r\nContent-Length: 2\r\n\r\nhi";
    server_->plan(planWithReply(head));
    // Taken after the plan is made, so escaping the large reply does not count towards the
    // measured time.
    const auto started = std::chrono::steady_clock::now();
    // The timeout of 60 seconds lies well above the 20 allowed below, so a read of 30 seconds,
    // say, fails on the time check and not as a timeout.
    const ServerExchange result = exchange(endpoint("localhost", 60'000'000));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.received) << result.error.message();
    EXPECT_EQ(result.reply.headers().size(), 3U);
    EXPECT_EQ(result.reply.contentAsString(), "hi");
    // Erasing each line from the front moved about 400 GB: minutes, far beyond this bound.
    EXPECT_LT(took, std::chrono::seconds(20));
}

// A status line followed at once by the empty line has no header block: the read waits for
// one until the step deadline (at least a second, even for a shorter timeout).
TEST_F(ServerConnectionTest, ReplyWithoutHeadersTimesOut) {
    // With the socket kept open, the wait can end only at the deadline and not at the end of the
    // stream.
    server_->plan(planWithReply("HTTP/1.1 200 OK\r\n\r\n", ", \"stay_open\": true"));
    const auto start = std::chrono::steady_clock::now();
    const ServerExchange result = exchange(endpoint("localhost", 300'000));
    EXPECT_FALSE(result.received);
    EXPECT_EQ(result.error, boost::system::errc::operation_canceled);
    // Stopping after the requested 0.3 seconds would fail this bound, while a wait of one second
    // passes it with 100 ms to spare.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(ServerConnectionTest, SilentServerGivesTheTimeOutError) {
    server_->plan("{\"silent\": true}");
    const ServerExchange result = exchange(endpoint("localhost", 1'000'000));
    // The silence concerns the reply only: handshake and request go through, so the timeout
    // belongs to the reading step.
    EXPECT_TRUE(result.sent);
    EXPECT_FALSE(result.received);
    EXPECT_EQ(result.error, boost::system::errc::operation_canceled);
    ASSERT_FALSE(reporting_.lines.empty());
    // The report names the server as host and port in quotes. The port is known only once the
    // server runs, so the text is built here.
    EXPECT_NE(reporting_.lines.back().second.find("Error while sending request to server at "
                                                  "\"localhost:" +
                                                  std::to_string(server_->port()) + "\""),
              std::string::npos)
        << reporting_.lines.back().second;
}

// A sub-second timeout still leaves each reply step a whole second, and a timeout of 0 stands
// for the default rather than for next to nothing.
TEST_F(ServerConnectionTest, ShortAndZeroTimeoutsStillWaitForASlowReply) {
    for (const std::int64_t timeout : {std::int64_t(200'000), std::int64_t(0)}) {
        // The delay of 0.4 seconds is twice the first timeout, so in that pass the reply is
        // received only because a step waits for at least a second.
        server_->plan(
            planWithReply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", ", \"delay\": 0.4"));
        const ServerExchange result = exchange(endpoint("localhost", timeout));
        EXPECT_TRUE(result.received) << timeout << ": " << result.error.message();
    }
}

// Without a required length the body runs to the deadline; what arrived is the reply.
TEST_F(ServerConnectionTest, BodyWithoutLengthRunsToTheDeadline) {
    server_->plan(
        planWithReply("HTTP/1.1 200 OK\r\nX-A: b\r\n\r\npartial", ", \"stay_open\": true"));
    // `false` lifts the demand for a length. The deadline then ends the body instead of failing
    // the exchange, unlike in the test where the headers themselves never arrive.
    const ServerExchange result = exchange(endpoint("localhost", 1'000'000), false);
    EXPECT_TRUE(result.received);
    EXPECT_EQ(result.reply.contentAsString(), "partial");
}

TEST_F(ServerConnectionTest, RequestHeadAsTheServerReceivedIt) {
    server_->plan(planWithReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EMServerConnection connection(&reporting_, endpoint("localhost"), nullptr, 0);
    ASSERT_TRUE(connection.initialize());
    // Token and extra header have to be set before the send, which writes the head.
    connection.setBearerToken("token");
    connection.addHeader("X-Once", "1");
    // Holds characters that would end or split a path segment if they went out as they are: slash,
    // question mark, hash, CR, LF and a blank. The last letter is outside ASCII and goes out as
    // its two UTF-8 bytes, %C3%A9.
    const std::wstring identity = L"host/a?b#c\r\nX: y \u00e9";
    // EncodedPath marks the path as escaped already, so the slash arrives as %2F and not as %252F.
    // The method "patch" goes out as POST, as the recorded request below shows.
    ASSERT_TRUE(connection.sendJson(
        "patch", EncodedPath{"/EVENTS/V2/" + utils::escapeUrlPathSegment(identity)}, "{}"));
    HttpReply reply;
    ASSERT_TRUE(connection.exchangeHttpMessage(reply, true));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1U);
    const std::string port = std::to_string(server_->port());
    // Compared as a whole, so a header too many fails the test as well as one that is missing.
    // Content-Length is 2 for the body "{}".
    EXPECT_EQ(requests[0],
              "{\"method\": \"POST\", \"target\": "
              "\"/EVENTS/V2/host%2Fa%3Fb%23c%0D%0AX%3A%20y%20%C3%A9\", \"headers\": "
              "[[\"Authorization\", \"Bearer token\"], [\"Content-Length\", \"2\"], "
              "[\"Host\", \"localhost:" +
                  port +
                  "\"], [\"X-Once\", \"1\"]], \"body\": \"{}\", "
                  "\"server_name\": \"localhost\", \"proxy\": false}");
}

TEST_F(ServerConnectionTest, ControlBytesInAPathCannotBreakTheRequestLine) {
    server_->plan(planWithReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EMServerConnection connection(&reporting_, endpoint("localhost"), nullptr, 0);
    ASSERT_TRUE(connection.initialize());
    // A plain wide string, unlike EncodedPath, is escaped on its way out. Blanks, CR and LF are
    // replaced, while `/`, `:`, `?` and `=` keep their place in the target.
    ASSERT_TRUE(connection.sendJson("GET", L"/a b\r\nX-Injected: 1?q=\n ", ""));
    HttpReply reply;
    ASSERT_TRUE(connection.exchangeHttpMessage(reply, true));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_NE(requests[0].find("\"target\": \"/a%20b%0D%0AX-Injected:%201?q=%0A%20\""),
              std::string::npos)
        << requests[0];
    // In the record a header name is followed by a quote and a comma, as in ["X-Once", "1"]. The
    // same name inside the target is followed by a colon, so it does not match here.
    EXPECT_EQ(requests[0].find("X-Injected\", "), std::string::npos);
}

TEST_F(ServerConnectionTest, ConnectFailureKeepsTheBody) {
    EMServerConnection connection(
        &reporting_,
        ServerEndpointConfig{"127.0.0.1", transport_test::closedLoopbackPort(),
                             test_support::tlsFixturesDir() + "/ca", 1, 1'000'000},
        nullptr, 0);
    // initialize() succeeds although nothing listens on the port, as connecting is left to send(),
    // where the refusal then shows.
    ASSERT_TRUE(connection.initialize());
    *connection.getRequestStream() << "kept";
    EXPECT_FALSE(connection.send("PUT", L"/x"));
    EXPECT_EQ(connection.lastError(), boost::system::errc::connection_refused);
    // The unsent body is still there for a later attempt.
    auto stream = connection.getRequestStream();
    EXPECT_TRUE(stream->good());
}

// GET carries no Content-Length; a blank in the query cannot end the request target.
TEST_F(ServerConnectionTest, GetHeadAndBody) {
    server_->plan(planWithReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EMServerConnection connection(&reporting_, endpoint("localhost"), nullptr, 0);
    ASSERT_TRUE(connection.initialize());
    // The method is given in lower case and has to reach the server as GET.
    ASSERT_TRUE(connection.send("get", L"/r?x=a b"));
    HttpReply reply;
    ASSERT_TRUE(connection.exchangeHttpMessage(reply, true));
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_NE(requests[0].find("\"method\": \"GET\", \"target\": \"/r?x=a%20b\""),
              std::string::npos)
        << requests[0];
    // Searches the whole record, headers included; the one place the name could come from is the
    // request head.
    EXPECT_EQ(requests[0].find("Content-Length"), std::string::npos);
}

TEST_F(ServerConnectionTest, ImproperEndpointsAreRefusedAtInitialisation) {
    // Only the host is empty here, and only the certificate path in the second connection, so each
    // refusal can be put down to one field. The checks come from initialize(), before anything is
    // sent.
    EMServerConnection noHost(&reporting_, ServerEndpointConfig{"", 443, "ca", 1, 1}, nullptr, 0);
    EXPECT_FALSE(noHost.initialize());
    EXPECT_EQ(noHost.lastError(), makeServerConnectionErrorCode(kEmptyServerAddressOrPort));
    EMServerConnection noStore(&reporting_, ServerEndpointConfig{"h", 443, "", 1, 1}, nullptr, 0);
    EXPECT_FALSE(noStore.initialize());
    EXPECT_EQ(noStore.lastError(), makeServerConnectionErrorCode(kInvalidCertificatePath));
    EXPECT_EQ(noStore.lastError().message(), "Invalid certificate path");
    EXPECT_STREQ(noStore.lastError().category().name(), "Norv Tarvik Server Connection");
}

// Real handshakes against the openssl-made certificates.
TEST_F(ServerConnectionTest, ServerCertificateIsVerified) {
    struct Case {
        const char* certificate;
        const char* host;
        bool accepted;
    };
    const Case cases[] = {
        {"san-dns", "localhost", true},     {"ip-san", "127.0.0.1", true},
        {"cn-ip", "127.0.0.1", true},       {"cn-only", "localhost", true},
        {"cn-and-san", "localhost", false}, {"wrong-host", "localhost", false},
        {"untrusted", "localhost", false},  {"san-dns", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " for " + c.host);
        // The plan sets nothing but the certificate. The handshake is part of send(), so `sent`
        // alone shows whether the certificate was accepted.
        server_->plan(std::string("{\"cert\": \"") + c.certificate + "\"}");
        const ServerExchange result = exchange(endpoint(c.host));
        EXPECT_EQ(result.sent, c.accepted) << result.error.message();
    }
}

TEST_F(ServerConnectionTest, Sha1IntermediateNeedsTheAllowance) {
    transport_test::TestConfiguration configuration;
    // Both values stand for level 1 and differ in the allowance for SHA-1: the first refuses the
    // chain, the second accepts it with a warning.
    for (const char* level : {"1", "Level1WithSha1"}) {
        SCOPED_TRACE(level);
        auto config =
            configuration.make(ApplicationKind::Agent, {{"Common.OpenSslSecurityLevel", level}});
        config->setReporting(&reporting_);
        // The recorder serves both passes, so lines from the first must not count as warnings of
        // the second.
        reporting_.lines.clear();
        server_->plan("{\"cert\": \"sha1-leaf\"}");
        const ServerExchange result = exchange(endpoint("localhost"), true, config.get());
        const bool allowed = std::string(level) != "1";
        EXPECT_EQ(result.sent, allowed) << result.error.message();
        bool warned = false;
        // Only the beginning of the message is compared, because the thumbprint after it depends
        // on the certificate.
        for (const auto& line : reporting_.messages()) {
            warned = warned || line.starts_with(
                                   "Warning use of of weak Signature Algorithm in "
                                   "Certificate: 'Norvs SHA-1 Intermediate' with "
                                   "thumbprint ");
        }
        // The warning goes together with the acceptance: a refused chain gives none, and an
        // accepted one must not pass silently.
        EXPECT_EQ(warned, allowed) << testing::PrintToString(reporting_.messages());
    }
}

// The agent's proxy settings send the request through a CONNECT tunnel; a proxy that cannot
// be reached is passed by only when the settings allow it.
TEST_F(ServerConnectionTest, ProxyFromTheConfiguration) {
    transport_test::TestConfiguration configuration;
    const std::string serverPort = std::to_string(server_->port());
    const std::string closedPort = std::to_string(transport_test::closedLoopbackPort());
    struct Case {
        std::string proxyPort;
        const char* direct;
        bool sent;
        bool tunnelled;
    };
    // The test server plays the proxy as well. With its own port as the proxy port it sees CONNECT
    // first and then the PUT inside the tunnel; with a closed port it sees the PUT alone or
    // nothing, depending on `direct`.
    const Case cases[] = {
        {serverPort, "0", true, true},
        {closedPort, "1", true, false},
        {closedPort, "0", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxyPort + " direct " + c.direct);
        // Uses the Global keys because that is the set an agent reads when no configuration type
        // is given.
        auto config =
            configuration.make(ApplicationKind::Agent,
                               {{"Proxy.GlobalEnabled", "1"},
                                {"Proxy.GlobalAddress", "127.0.0.1"},
                                {"Proxy.GlobalPort", c.proxyPort},
                                {"Proxy.GlobalUseDirectConnectionIfServerNotAvailable", c.direct}});
        server_->plan(planWithReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        const ServerExchange result = exchange(endpoint("localhost"), true, config.get());
        EXPECT_EQ(result.received, c.sent) << result.error.message();
        // The error of the unreachable proxy comes through as it is. No request reached the server
        // in this case, so there is nothing further to compare.
        if (!c.sent) {
            EXPECT_EQ(result.error, boost::system::errc::connection_refused);
            continue;
        }
        const auto requests = server_->requests();
        ASSERT_EQ(requests.size(), c.tunnelled ? 2U : 1U);
        if (c.tunnelled) {
            EXPECT_TRUE(requests[0].starts_with(R"({"method": "CONNECT", "target": "localhost:)" +
                                                serverPort + "\""))
                << requests[0];
        }
        // The PUT is the last request either way, whether it came through the tunnel or directly.
        EXPECT_NE(requests.back().find(R"("method": "PUT", "target": "/upload")"),
                  std::string::npos);
    }
}

// A peer that never answers the close notification holds the owner for a bounded time only.
TEST_F(ServerConnectionTest, DestructionDoesNotWaitForASilentPeer) {
    server_->plan(
        planWithReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ", \"stay_open\": true"));
    // Held by pointer so that reset() can run the destructor at a chosen moment and be timed.
    auto connection =
        std::make_unique<EMServerConnection>(&reporting_, endpoint("localhost"), nullptr, 0);
    ASSERT_TRUE(connection->initialize());
    ASSERT_TRUE(connection->sendJson("PUT", L"/x", "{}"));
    HttpReply reply;
    ASSERT_TRUE(connection->exchangeHttpMessage(reply, true));
    // The exchange is complete by now, so the time measured is that of closing and destroying the
    // connection alone.
    const auto start = std::chrono::steady_clock::now();
    connection.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
