#include "ETWMonitorCommon/transport/SocketWrappers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "ETWMonitorCommon/transport/HttpMessage.h"
#include "ETWMonitorCommon/transport/HttpReplyReader.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace utils {

namespace {

// The largest piece handed to the transport in one go.
constexpr std::size_t kSocketWritePiece = 65536;
// The most one `readSome` asks for, a TLS record's worth: no more room is made for a reply
// than one read may fill.
constexpr std::size_t kSocketReadPiece = 16384;

error_code genericError(int value) {
    return error_code(value, boost::system::generic_category());
}

}  // namespace

ISocketWrapper::ISocketWrapper(std::string host, std::uint16_t port,
                               std::uint64_t timeoutMicroseconds)
    : timeout_(timeoutMicroseconds != 0 ? timeoutMicroseconds : kDefaultTimeoutMicroseconds),
      host_(std::move(host)),
      port_(port) {}

ISocketWrapper::~ISocketWrapper() = default;

ISocketWrapper::Clock::time_point ISocketWrapper::deadlineAfter(
    std::chrono::microseconds timeout) const {
    return Clock::now() + timeout;
}

ISocketWrapper::Clock::time_point ISocketWrapper::deadline() const {
    return deadlineAfter(std::chrono::microseconds(timeout_));
}

error_code ISocketWrapper::runWithDeadline(const bool& done, const error_code& result,
                                           Clock::time_point deadline) {
    while (!done) {
        const auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        // Waits of at most a second notice both a passed deadline and a stopped loop.
        const auto wait = std::min<Clock::duration>(deadline - now, std::chrono::seconds(1));
        if (eventLoop_.run_one_for(wait) == 0 && eventLoop_.stopped()) {
            break;
        }
    }
    if (done) {
        return result;
    }
    error_code ignored;
    tcpLayer().cancel(ignored);
    eventLoop_.restart();
    eventLoop_.run();
    return genericError(ECANCELED);
}

error_code ISocketWrapper::resolveAndConnect(const std::string& host, std::uint16_t port) {
    eventLoop_.restart();
    asio::ip::tcp::resolver resolver(eventLoop_);
    error_code error;
    const auto endpoints = resolver.resolve(host, std::to_string(port), error);
    if (error) {
        return error;
    }
    bool done = false;
    error_code result;
    asio::async_connect(tcpLayer(), endpoints,
                        [&](const error_code& e, const asio::ip::tcp::endpoint&) {
                            result = e;
                            done = true;
                        });
    return runWithDeadline(done, result, deadline());
}

error_code ISocketWrapper::connectTcp() {
    if (proxy_ && proxy_->enabled) {
        const error_code error = resolveAndConnect(proxy_->address, proxy_->port);
        if (!error || !proxy_->useDirectConnectionIfServerNotAvailable) {
            connectedThroughProxy_ = true;
            return error;
        }
    }
    connectedThroughProxy_ = false;
    return resolveAndConnect(host_, port_);
}

template <class Stream>
error_code ISocketWrapper::writeOn(Stream& stream, std::string_view text) {
    eventLoop_.restart();
    bool done = false;
    error_code result;
    const auto end = deadline();
    std::size_t offset = 0;
    // One piece at a time, so that no single transfer exceeds kSocketWritePiece.
    while (offset < text.size()) {
        done = false;
        const std::size_t piece = std::min(kSocketWritePiece, text.size() - offset);
        asio::async_write(stream, asio::buffer(text.data() + offset, piece),
                          [&](const error_code& e, std::size_t) {
                              result = e;
                              done = true;
                          });
        const error_code error = runWithDeadline(done, result, end);
        if (error) {
            return error;
        }
        offset += piece;
    }
    return {};
}

template <class Stream>
error_code ISocketWrapper::readUntilOn(Stream& stream, std::string& buffer,
                                       std::string_view delimiter, Clock::time_point deadline,
                                       std::size_t limit) {
    if (buffer.find(delimiter) != std::string::npos) {
        return {};
    }
    eventLoop_.restart();
    bool done = false;
    error_code result;
    asio::async_read_until(stream, asio::dynamic_buffer(buffer, limit), std::string(delimiter),
                           [&](const error_code& e, std::size_t) {
                               result = e;
                               done = true;
                           });
    const error_code error = runWithDeadline(done, result, deadline);
    if (error == asio::error::not_found) {
        return genericError(EMSGSIZE);
    }
    return error;
}

template <class StartRead>
error_code ISocketWrapper::readIntoTail(std::string& buffer, std::size_t room,
                                        Clock::time_point deadline, StartRead&& startRead) {
    eventLoop_.restart();
    bool done = false;
    error_code result;
    const std::size_t start = buffer.size();
    buffer.resize(start + room);
    std::size_t received = 0;
    startRead(asio::buffer(buffer.data() + start, room), [&](const error_code& e, std::size_t n) {
        result = e;
        received = n;
        done = true;
    });
    const error_code error = runWithDeadline(done, result, deadline);
    buffer.resize(start + received);
    return error;
}

template <class Stream>
error_code ISocketWrapper::readMoreOn(Stream& stream, std::string& buffer, std::size_t count,
                                      Clock::time_point deadline) {
    if (count == 0) {
        return {};
    }
    return readIntoTail(buffer, count, deadline, [&stream](const auto& room, auto&& handler) {
        asio::async_read(stream, room, std::forward<decltype(handler)>(handler));
    });
}

template <class Stream>
error_code ISocketWrapper::readToEndOn(Stream& stream, std::string& buffer,
                                       Clock::time_point deadline, std::size_t limit) {
    if (buffer.size() >= limit) {
        return genericError(EMSGSIZE);
    }
    eventLoop_.restart();
    bool done = false;
    error_code result;
    asio::async_read(stream, asio::dynamic_buffer(buffer, limit), asio::transfer_all(),
                     [&](const error_code& e, std::size_t) {
                         result = e;
                         done = true;
                     });
    const error_code error = runWithDeadline(done, result, deadline);
    return !error && buffer.size() >= limit ? genericError(EMSGSIZE) : error;
}

template <class Stream>
error_code ISocketWrapper::readSomeOn(Stream& stream, std::string& buffer,
                                      Clock::time_point deadline, std::size_t limit) {
    if (buffer.size() >= limit) {
        return {};
    }
    return readIntoTail(buffer, std::min(limit - buffer.size(), kSocketReadPiece), deadline,
                        [&stream](const auto& room, auto&& handler) {
                            stream.async_read_some(room, std::forward<decltype(handler)>(handler));
                        });
}

template <class Stream>
error_code ISocketWrapper::readResponseOn(Stream& stream, std::string& response) {
    const auto end = deadline();
    if (error_code error = readUntilOn(stream, response, "\r\n\r\n", end, kMaxResponseBytes)) {
        return error;
    }
    const std::size_t headLength = response.find("\r\n\r\n") + 4;
    http::Response parsed;
    try {
        parsed.feed(response.data(), headLength);
    } catch (const http::Error&) {
        return genericError(EBADMSG);
    }
    if (!parsed.headersComplete()) {
        return genericError(EBADMSG);
    }
    const std::string& lengthText = parsed.header("Content-Length");
    if (lengthText.empty()) {
        return {};
    }
    char* stop = nullptr;
    errno = 0;
    const unsigned long long contentLength = std::strtoull(lengthText.c_str(), &stop, 10);
    if (errno != 0 || stop == lengthText.c_str() || *stop != '\0' || lengthText[0] == '-') {
        return genericError(EBADMSG);
    }
    if (contentLength > kMaxResponseBytes - headLength) {
        return genericError(EMSGSIZE);
    }
    const std::size_t total = headLength + static_cast<std::size_t>(contentLength);
    if (response.size() >= total) {
        // What came after the declared body belongs to no reply of this request.
        response.resize(total);
        return {};
    }
    if (error_code error = readMoreOn(stream, response, total - response.size(), end)) {
        return error;
    }
    return response.size() == total ? error_code() : genericError(EBADMSG);
}

template <class Layer>
error_code StreamSocketWrapper<Layer>::read(std::string& response) {
    return readResponseOn(layer_, response);
}

template <class Layer>
error_code StreamSocketWrapper<Layer>::write(std::string_view text) {
    return writeOn(layer_, text);
}

template <class Layer>
error_code StreamSocketWrapper<Layer>::readUntil(std::string& buffer, std::string_view delimiter,
                                                 std::chrono::microseconds timeout,
                                                 std::size_t limit) {
    return readUntilOn(layer_, buffer, delimiter, deadlineAfter(timeout), limit);
}

template <class Layer>
error_code StreamSocketWrapper<Layer>::readMore(std::string& buffer, std::size_t count,
                                                std::chrono::microseconds timeout) {
    return readMoreOn(layer_, buffer, count, deadlineAfter(timeout));
}

template <class Layer>
error_code StreamSocketWrapper<Layer>::readToEnd(std::string& buffer,
                                                 std::chrono::microseconds timeout,
                                                 std::size_t limit) {
    return readToEndOn(layer_, buffer, deadlineAfter(timeout), limit);
}

template <class Layer>
error_code StreamSocketWrapper<Layer>::readSome(std::string& buffer,
                                                std::chrono::microseconds timeout,
                                                std::size_t limit) {
    return readSomeOn(layer_, buffer, deadlineAfter(timeout), limit);
}

template class StreamSocketWrapper<asio::ip::tcp::socket>;
template class StreamSocketWrapper<asio::ssl::stream<asio::ip::tcp::socket>>;

Socket::Socket(std::string host, std::uint16_t port, std::uint64_t timeoutMicroseconds)
    : StreamSocketWrapper(std::move(host), port, timeoutMicroseconds) {}

Socket::~Socket() {
    error_code ignored;
    layer_.close(ignored);
}

error_code Socket::connect() {
    return connectTcp();
}

SslSocket::SslSocket(std::string host, std::uint16_t port, asio::ssl::context& context,
                     std::uint64_t timeoutMicroseconds)
    : StreamSocketWrapper(std::move(host), port, timeoutMicroseconds, context) {}

SslSocket::~SslSocket() {
    if (secured_ && layer_.next_layer().is_open()) {
        // A peer that neither answers the close notification nor closes must not hold the
        // owner: the wait is bounded.
        eventLoop_.restart();
        bool done = false;
        error_code result;
        layer_.async_shutdown([&](const error_code& e) {
            result = e;
            done = true;
        });
        runWithDeadline(done, result, deadlineAfter(kShutdownTimeout));
    }
    error_code ignored;
    layer_.next_layer().close(ignored);
}

error_code SslSocket::openTunnel() {
    HttpRequestSettings settings;
    settings.host = host_;
    settings.port = port_;
    settings.proxy = *proxy_;
    const std::string request = prepareHttpRequest(
        settings, HttpRequestOptions::MethodConnect | HttpRequestOptions::ProxyAuthorization |
                      HttpRequestOptions::Http11);
    if (error_code error = writeOn(layer_.next_layer(), request)) {
        return error;
    }
    // Of the proxy's answer only the head is read: a 2xx answer to CONNECT has no body
    // whatever it announces (RFC 9110, 9.3.6), and the request went to the proxy in the clear,
    // so anyone on the path to it can write the answer. What came with the head in the same
    // read is dropped; a TLS server sends nothing before the client's hello.
    HttpReplyReader reader(
        [this](std::string& text, std::chrono::microseconds timeout, std::size_t limit) {
            return readSomeOn(layer_.next_layer(), text, deadlineAfter(timeout), limit);
        },
        std::chrono::microseconds(timeout_));
    http::Response answer;
    error_code error;
    switch (reader.readHead(answer, kMaxReplyHeadBytes, &error)) {
        case HttpReplyReader::Head::Complete:
            return answer.statusCode() == 200 ? error_code() : genericError(EBADMSG);
        case HttpReplyReader::Head::Ended:
            return asio::error::eof;
        case HttpReplyReader::Head::ReadFailed:
            return error;
        case HttpReplyReader::Head::Malformed:
            break;
    }
    return genericError(EBADMSG);
}

error_code SslSocket::connect() {
    if (error_code error = connectTcp()) {
        return error;
    }
    if (proxy_ && proxy_->enabled && connectedThroughProxy_) {
        if (error_code error = openTunnel()) {
            return error;
        }
    }
    if (!setServerNameIndication(layer_.native_handle(), host_)) {
        return error_code(EINVAL, boost::system::system_category());
    }
    eventLoop_.restart();
    bool handshaken = false;
    bool timedOut = false;
    error_code result;
    asio::steady_timer timer(eventLoop_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::microseconds(timeout_)));
    timer.async_wait([&](const error_code& e) {
        if (e || handshaken) {
            return;
        }
        // The shut-down socket ends the handshake's pending read with the handshake's own
        // error, and the peer sees the connection end now, not at the next connect.
        timedOut = true;
        error_code refused;
        tcpLayer().shutdown(asio::ip::tcp::socket::shutdown_both, refused);
        if (refused) {
            // A socket that cannot be shut down may leave the read pending: closing now
            // ends it, so the loop below cannot wait for ever.
            tcpLayer().close(refused);
        }
    });
    layer_.async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
        result = e;
        handshaken = true;
        timer.cancel();
    });
    eventLoop_.run();
    if (timedOut) {
        // Closed only now: closing with the read pending would end it as cancelled.
        error_code ignored;
        tcpLayer().close(ignored);
        if (!result) {
            result = asio::error::timed_out;
        }
    }
    secured_ = !result;
    return result;
}

bool setServerNameIndication(SSL* ssl, const std::string& host) {
    if (isIpAddressLiteral(host)) {
        return true;
    }
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

}  // namespace utils
