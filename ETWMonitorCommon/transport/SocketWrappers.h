#pragma once
// Small blocking client sockets with deadlines: connect (directly or through an HTTP proxy,
// tunnelled with CONNECT for TLS), write a text, read one HTTP response. `utils::Socket` is
// plain TCP, `utils::SslSocket` TLS over TCP.
//
// Every operation restarts the wrapper's own event loop and drives it on the calling thread
// until the operation ends or its deadline (now + the timeout) passes; then the socket's
// pending operations are cancelled and the result is ECANCELED. The TLS handshake runs
// against a timer of its own instead: when it expires first, the TCP socket is shut down and
// closed at once and the connect fails with the handshake's error. A wrapper never starts a
// thread and belongs to one thread. Failures are error codes, never exceptions.
//
// This header carries boost.asio: include it only where the sockets are used.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "ETWMonitorCommon/transport/ConnectionSettings.h"

namespace utils {

class ISocketWrapper {
public:
    using Clock = std::chrono::steady_clock;
    // What a timeout of 0 stands for.
    static constexpr std::uint64_t kDefaultTimeoutMicroseconds = 10'000'000;
    // The largest response (head and body) that `read` accepts.
    static constexpr std::size_t kMaxResponseBytes = 64 * 1024 * 1024;

    virtual ~ISocketWrapper();
    ISocketWrapper(const ISocketWrapper&) = delete;
    ISocketWrapper& operator=(const ISocketWrapper&) = delete;

    virtual boost::system::error_code connect() = 0;
    virtual bool isSecure() const = 0;
    // One HTTP response: the head, and as many body bytes as its Content-Length says.
    virtual boost::system::error_code read(std::string& response) = 0;
    virtual boost::system::error_code write(std::string_view text) = 0;

    // Reads of the caller's own reply parsing, each under its own `timeout`. `readUntil`
    // appends until `buffer` contains `delimiter` (EMSGSIZE once it would exceed `limit`
    // bytes); `readMore` appends exactly `count` bytes; `readToEnd` appends until the peer
    // closes, the timeout passes or `limit` is reached, and returns how it ended; `readSome`
    // appends what one read brings, never taking `buffer` past `limit` bytes (nothing when it
    // holds them already), and returns how it ended.
    virtual boost::system::error_code readUntil(std::string& buffer, std::string_view delimiter,
                                                std::chrono::microseconds timeout,
                                                std::size_t limit) = 0;
    virtual boost::system::error_code readMore(std::string& buffer, std::size_t count,
                                               std::chrono::microseconds timeout) = 0;
    virtual boost::system::error_code readToEnd(std::string& buffer,
                                                std::chrono::microseconds timeout,
                                                std::size_t limit) = 0;
    virtual boost::system::error_code readSome(std::string& buffer,
                                               std::chrono::microseconds timeout,
                                               std::size_t limit) = 0;

    // Used by later connects.
    void setProxy(const ServiceProxyConfig& proxy) { proxy_ = proxy; }
    bool isConnectedThroughProxy() const { return proxy_.has_value() && connectedThroughProxy_; }

    boost::asio::io_context& eventLoop() { return eventLoop_; }
    virtual boost::asio::ip::tcp::socket& tcpLayer() = 0;
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::uint64_t timeout() const { return timeout_; }

protected:
    ISocketWrapper(std::string host, std::uint16_t port, std::uint64_t timeoutMicroseconds);

    Clock::time_point deadlineAfter(std::chrono::microseconds timeout) const;
    Clock::time_point deadline() const;
    // Drives the loop until `done`, or cancels the socket's operations at the deadline.
    boost::system::error_code runWithDeadline(const bool& done,
                                              const boost::system::error_code& result,
                                              Clock::time_point deadline);
    // TCP connect to the proxy or directly, by the proxy settings.
    boost::system::error_code connectTcp();
    boost::system::error_code resolveAndConnect(const std::string& host, std::uint16_t port);

    template <class Stream>
    boost::system::error_code writeOn(Stream& stream, std::string_view text);
    template <class Stream>
    boost::system::error_code readResponseOn(Stream& stream, std::string& response);
    template <class Stream>
    boost::system::error_code readUntilOn(Stream& stream, std::string& buffer,
                                          std::string_view delimiter, Clock::time_point deadline,
                                          std::size_t limit);
    // Runs one read, which `startRead` starts into `room` bytes appended to `buffer`; the
    // buffer keeps only what arrived.
    template <class StartRead>
    boost::system::error_code readIntoTail(std::string& buffer, std::size_t room,
                                           Clock::time_point deadline, StartRead&& startRead);
    template <class Stream>
    boost::system::error_code readMoreOn(Stream& stream, std::string& buffer, std::size_t count,
                                         Clock::time_point deadline);
    template <class Stream>
    boost::system::error_code readToEndOn(Stream& stream, std::string& buffer,
                                          Clock::time_point deadline, std::size_t limit);
    template <class Stream>
    boost::system::error_code readSomeOn(Stream& stream, std::string& buffer,
                                         Clock::time_point deadline, std::size_t limit);

    std::uint64_t timeout_;
    boost::asio::io_context eventLoop_;
    std::string host_;
    std::uint16_t port_;
    std::optional<ServiceProxyConfig> proxy_;
    bool connectedThroughProxy_ = false;
};

// The reads and writes of a wrapper, on its data layer: the TCP socket itself or the TLS
// stream over it.
template <class Layer>
class StreamSocketWrapper : public ISocketWrapper {
public:
    boost::system::error_code read(std::string& response) override;
    boost::system::error_code write(std::string_view text) override;
    boost::system::error_code readUntil(std::string& buffer, std::string_view delimiter,
                                        std::chrono::microseconds timeout,
                                        std::size_t limit) override;
    boost::system::error_code readMore(std::string& buffer, std::size_t count,
                                       std::chrono::microseconds timeout) override;
    boost::system::error_code readToEnd(std::string& buffer, std::chrono::microseconds timeout,
                                        std::size_t limit) override;
    boost::system::error_code readSome(std::string& buffer, std::chrono::microseconds timeout,
                                       std::size_t limit) override;

protected:
    // A timeout of 0 stands for kDefaultTimeoutMicroseconds.
    template <class... LayerArguments>
    StreamSocketWrapper(std::string host, std::uint16_t port, std::uint64_t timeoutMicroseconds,
                        LayerArguments&... layerArguments)
        : ISocketWrapper(std::move(host), port, timeoutMicroseconds),
          layer_(eventLoop_, layerArguments...) {}

    Layer layer_;
};

class Socket final : public StreamSocketWrapper<boost::asio::ip::tcp::socket> {
public:
    Socket(std::string host, std::uint16_t port, std::uint64_t timeoutMicroseconds);
    ~Socket() override;

    boost::system::error_code connect() override;
    bool isSecure() const override { return false; }
    boost::asio::ip::tcp::socket& tcpLayer() override { return layer_; }
};

class SslSocket final
    : public StreamSocketWrapper<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    // How long the close notification may take when the socket is destroyed.
    static constexpr std::chrono::milliseconds kShutdownTimeout{500};

    // The context stays the owner's and must outlive the socket.
    SslSocket(std::string host, std::uint16_t port, boost::asio::ssl::context& context,
              std::uint64_t timeoutMicroseconds);
    // Sends the close notification and waits for the peer's answer at most kShutdownTimeout.
    ~SslSocket() override;

    // TCP connect, the proxy tunnel when connected through a proxy, the TLS handshake (with
    // the host as server name unless it is an address literal) within the timeout, in whole
    // milliseconds; a handshake that outlasts it leaves the socket closed. Of the proxy's
    // answer only the head is read, at most kMaxReplyHeadBytes: 200 opens the tunnel, another
    // status or a malformed head is EBADMSG, a proxy that closes before its head ends eof.
    boost::system::error_code connect() override;
    bool isSecure() const override { return true; }
    boost::asio::ip::tcp::socket& tcpLayer() override { return layer_.next_layer(); }
    Stream& stream() { return layer_; }

private:
    boost::system::error_code openTunnel();

    // Whether a close notification is due.
    bool secured_ = false;
};

// True when the host is an address literal (nothing to set) or the TLS library took it as the
// server name.
bool setServerNameIndication(SSL* ssl, const std::string& host);

}  // namespace utils
