#pragma once
// The blocking HTTPS client connection of the control channel: one TCP connection to one host
// and port, optionally tunnelled through an HTTP proxy with CONNECT, secured with TLS (server
// name set to the host) and with the server's certificate always verified (host name as in
// TlsSetup.h).
//
// It owns one I/O context that runs on the calling thread only while an operation lasts: the
// owner starts an asynchronous operation on stream(), arms a deadline and calls core().run().
// A deadline that passes shuts the socket down and closes it, which fails the pending
// operation. One thread at a time; only postSocketShutdown may be called from another thread.
// This header carries boost.asio: include it only where the connection is used.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "ETWMonitorCommon/transport/ConnectionSettings.h"
#include "ETWMonitorCommon/transport/HttpMessage.h"

class IReporting;

enum HttpConnectionError : int {
    kHttpEmptyServerAddressOrPort = 10,
    kHttpInvalidCertificatePath = 11,
    kHttpEmptyProxyAddressOrPort = 12,
    kHttpInvalidHttpStatus = 20,
    kHttpMissingContentLength = 21,
};
// "<product> Connection".
const boost::system::error_category& httpConnectionErrCategory();
boost::system::error_code makeHttpConnectionErrorCode(int code);

class HttpConnectionCore {
public:
    static constexpr std::chrono::microseconds kDefaultDeadline{120'000'000};
    static constexpr std::chrono::microseconds kShutdownDeadline{500'000};

    HttpConnectionCore(IReporting* reporting, std::string host, std::uint16_t port);
    ~HttpConnectionCore();
    HttpConnectionCore(const HttpConnectionCore&) = delete;
    HttpConnectionCore& operator=(const HttpConnectionCore&) = delete;

    // The proxy first when one is set (then directly, when it fails and fallback is allowed).
    boost::system::error_code connect();
    boost::system::error_code write(std::string_view text);
    // The longest body kept of a reply, and of a proxy's answer to CONNECT (which is only ever
    // looked at for its status).
    static constexpr std::size_t kMaxReplyBody = 1024 * 1024;
    static constexpr std::size_t kMaxConnectAnswerBody = 4 * 1024;

    // One response into response(); in head mode it ends at the header block of a 2xx. A
    // stream that ends first completes a response whose body runs to its end; otherwise the
    // read's own error is returned. A body longer than `maxBody` fails with EMSGSIZE, or, with
    // `cutLongBody`, ends the read at once with the body cut there.
    boost::system::error_code readResponse(bool headMode, std::size_t maxBody = kMaxReplyBody,
                                           bool cutLongBody = false);
    // The same two steps over the TLS layer of the connection.
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;
    boost::system::error_code write(TlsStream& stream, std::string_view text);
    boost::system::error_code readResponse(TlsStream& stream, bool headMode,
                                           std::size_t maxBody = kMaxReplyBody);

    void armDeadline(std::optional<std::chrono::microseconds> duration = std::nullopt);
    void cancelDeadline();
    void armShutdownDeadline(std::optional<std::chrono::microseconds> duration = std::nullopt);
    void cancelShutdownDeadline();
    // Runs the I/O context on this thread until no work is left.
    void run();
    void post(std::function<void()> task);

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    bool connectedThroughProxy() const { return connectedThroughProxy_; }
    void setProxy(const ServiceProxyConfig& proxy) { proxy_ = proxy; }
    const std::optional<ServiceProxyConfig>& proxy() const { return proxy_; }
    http::BufferedMessage<http::Response>& response() { return response_; }
    IReporting* reporting() const { return reporting_; }
    boost::asio::io_context& context() { return context_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    void closeSocket();

private:
    template <class Stream>
    boost::system::error_code writeTo(Stream& stream, std::string_view text);
    template <class Stream>
    boost::system::error_code readResponseFrom(Stream& stream, bool headMode, std::size_t maxBody,
                                               bool cutLongBody);
    boost::system::error_code connectTo(const std::string& host, std::uint16_t port);
    void armTimer(boost::asio::steady_timer& timer, bool& armed,
                  std::chrono::microseconds duration);
    static void cancelTimer(boost::asio::steady_timer& timer, bool& armed);
    // Ends the operation in progress with `outcome`.
    void finish(boost::system::error_code& result, const boost::system::error_code& outcome);

    http::BufferedMessage<http::Response> response_;
    IReporting* reporting_;
    std::string host_;
    std::uint16_t port_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer deadline_;
    bool deadlineArmed_ = false;
    boost::asio::steady_timer shutdownDeadline_;
    bool shutdownDeadlineArmed_ = false;
    std::optional<ServiceProxyConfig> proxy_;
    bool connectedThroughProxy_ = false;
};

class HttpsClientConnection {
public:
    using Stream = HttpConnectionCore::TlsStream;

    // Trusts the system roots.
    HttpsClientConnection(IReporting* reporting, std::string host, std::uint16_t port);
    // Trusts the system roots and the CA certificates in the folder.
    HttpsClientConnection(IReporting* reporting, std::string host, std::uint16_t port,
                          const std::wstring& certificatePath);
    // Trusts what the caller's context trusts; the context must outlive the connection.
    HttpsClientConnection(IReporting* reporting, std::string host, std::uint16_t port,
                          boost::asio::ssl::context& context);
    // Runs what is still queued (a posted shutdown), then closes.
    ~HttpsClientConnection();
    HttpsClientConnection(const HttpsClientConnection&) = delete;
    HttpsClientConnection& operator=(const HttpsClientConnection&) = delete;

    // Disabled settings change nothing. Enabled ones are kept even without an address or
    // port, which gives code 12 (thrown as a system error by the one-argument form).
    void setProxyConfiguration(const ServiceProxyConfig& proxy, boost::system::error_code& error);
    void setProxyConfiguration(const ServiceProxyConfig& proxy);
    // Connect, CONNECT tunnel when through a proxy (a status other than 200 is EBADMSG), TLS
    // handshake.
    void connect(boost::system::error_code& error);
    void connect();

    Stream& stream() { return stream_; }
    HttpConnectionCore& core() { return core_; }
    http::BufferedMessage<http::Response>& response() { return response_; }

    void postSocketShutdown();
    void shutdown();
    void setSecurityLevel(int level);

private:
    HttpsClientConnection(IReporting* reporting, std::string host, std::uint16_t port,
                          boost::asio::ssl::context* context, const std::wstring* certificatePath);
    void startShutdown();

    http::BufferedMessage<http::Response> response_;
    HttpConnectionCore core_;
    std::wstring certificatePath_;
    boost::asio::ssl::context ownContext_;
    Stream stream_;
};
