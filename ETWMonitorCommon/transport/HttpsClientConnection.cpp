#include "ETWMonitorCommon/transport/HttpsClientConnection.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/transport/SocketWrappers.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "certificates/TrustedCertificateStore.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kClientWritePiece = 65536;

class HttpConnectionErrCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override {
        static const std::string text = fmt::format("{} Connection", build_info::productName());
        return text.c_str();
    }
    std::string message(int code) const override {
        switch (code) {
            case kHttpEmptyServerAddressOrPort:
                return "Empty server address or missing port";
            case kHttpInvalidCertificatePath:
                return "Invalid certificate path";
            case kHttpEmptyProxyAddressOrPort:
                return "Empty proxy address or missing proxy port";
            case kHttpInvalidHttpStatus:
                return "Invalid http status returned by the server";
            case kHttpMissingContentLength:
                return "Http header is missing Content-Length";
            default:
                return "";
        }
    }
};

error_code genericClientError(boost::system::errc::errc_t value) {
    return boost::system::errc::make_error_code(value);
}

}  // namespace

const boost::system::error_category& httpConnectionErrCategory() {
    static const HttpConnectionErrCategory category;
    return category;
}

error_code makeHttpConnectionErrorCode(int code) {
    return error_code(code, httpConnectionErrCategory());
}

HttpConnectionCore::HttpConnectionCore(IReporting* reporting, std::string host, std::uint16_t port)
    : reporting_(reporting != nullptr ? reporting : dummyReporting()),
      host_(std::move(host)),
      port_(port),
      resolver_(context_),
      socket_(context_),
      deadline_(context_),
      shutdownDeadline_(context_) {}

HttpConnectionCore::~HttpConnectionCore() {
    cancelDeadline();
    cancelShutdownDeadline();
    closeSocket();
}

void HttpConnectionCore::closeSocket() {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// A timer that passes closes the socket, which fails whatever operation is pending on it.
void HttpConnectionCore::armTimer(asio::steady_timer& timer, bool& armed,
                                  std::chrono::microseconds duration) {
    cancelTimer(timer, armed);
    timer.expires_after(duration);
    armed = true;
    timer.async_wait([this, &armed](const error_code& error) {
        if (!error) {
            armed = false;
            closeSocket();
        }
    });
}

void HttpConnectionCore::cancelTimer(asio::steady_timer& timer, bool& armed) {
    if (armed) {
        timer.cancel();
        armed = false;
    }
}

void HttpConnectionCore::armDeadline(std::optional<std::chrono::microseconds> duration) {
    armTimer(deadline_, deadlineArmed_, duration.value_or(kDefaultDeadline));
}

void HttpConnectionCore::cancelDeadline() {
    cancelTimer(deadline_, deadlineArmed_);
}

void HttpConnectionCore::armShutdownDeadline(std::optional<std::chrono::microseconds> duration) {
    armTimer(shutdownDeadline_, shutdownDeadlineArmed_, duration.value_or(kShutdownDeadline));
}

void HttpConnectionCore::cancelShutdownDeadline() {
    cancelTimer(shutdownDeadline_, shutdownDeadlineArmed_);
}

void HttpConnectionCore::run() {
    context_.restart();
    context_.run();
}

void HttpConnectionCore::post(std::function<void()> task) {
    asio::post(context_, std::move(task));
}

void HttpConnectionCore::finish(error_code& result, const error_code& outcome) {
    result = outcome;
    cancelDeadline();
}

error_code HttpConnectionCore::connectTo(const std::string& host, std::uint16_t port) {
    error_code result;
    armDeadline();
    resolver_.async_resolve(
        host, std::to_string(port),
        [this, &result](const error_code& error,
                        const asio::ip::tcp::resolver::results_type& endpoints) {
            if (error) {
                finish(result, error);
                return;
            }
            asio::async_connect(
                socket_, endpoints,
                [this, &result](const error_code& e, const asio::ip::tcp::endpoint&) {
                    finish(result, e);
                });
        });
    run();
    return result;
}

error_code HttpConnectionCore::connect() {
    if (proxy_) {
        const error_code error = connectTo(proxy_->address, proxy_->port);
        connectedThroughProxy_ = !error;
        if (!error || !proxy_->useDirectConnectionIfServerNotAvailable) {
            return error;
        }
    }
    return connectTo(host_, port_);
}

error_code HttpConnectionCore::write(std::string_view text) {
    return writeTo(socket_, text);
}

error_code HttpConnectionCore::write(TlsStream& stream, std::string_view text) {
    return writeTo(stream, text);
}

error_code HttpConnectionCore::readResponse(bool headMode, std::size_t maxBody, bool cutLongBody) {
    return readResponseFrom(socket_, headMode, maxBody, cutLongBody);
}

error_code HttpConnectionCore::readResponse(TlsStream& stream, bool headMode, std::size_t maxBody) {
    return readResponseFrom(stream, headMode, maxBody, false);
}

template <class Stream>
error_code HttpConnectionCore::writeTo(Stream& stream, std::string_view text) {
    error_code result;
    std::size_t offset = 0;
    armDeadline();
    std::function<void()> next;
    next = [&]() {
        if (offset >= text.size()) {
            cancelDeadline();
            return;
        }
        const std::size_t piece = std::min(kClientWritePiece, text.size() - offset);
        asio::async_write(stream, asio::buffer(text.data() + offset, piece),
                          [&](const error_code& error, std::size_t written) {
                              offset += written;
                              if (error) {
                                  finish(result, error);
                                  return;
                              }
                              next();
                          });
    };
    next();
    run();
    return result;
}

template <class Stream>
error_code HttpConnectionCore::readResponseFrom(Stream& stream, bool headMode, std::size_t maxBody,
                                                bool cutLongBody) {
    response_.clear();
    response_.rewind();
    response_.setBodyLimit(maxBody);
    error_code result = genericClientError(boost::system::errc::no_message_available);
    auto chunk = std::make_shared<std::array<char, 4096>>();
    armDeadline();
    std::function<void()> next;
    next = [&]() {
        stream.async_read_some(asio::buffer(*chunk), [&](const error_code& error, std::size_t n) {
            try {
                std::size_t fed = 0;
                while (fed < n) {
                    fed += response_.feed(chunk->data() + fed, n - fed);
                    if (response_.bodyOverLimit()) {
                        finish(result, cutLongBody
                                           ? error_code()
                                           : genericClientError(boost::system::errc::message_size));
                        return;
                    }
                    const auto status = response_.statusCode();
                    if (response_.complete() || (headMode && response_.headersComplete() &&
                                                 status >= 200 && status <= 299)) {
                        finish(result, {});
                        return;
                    }
                }
            } catch (const http::Error&) {
                finish(result, genericClientError(boost::system::errc::bad_message));
                return;
            }
            if (error) {
                // A peer that closes (with or without a TLS close notification) ends a body
                // that runs to the end of the stream.
                if ((error == asio::error::eof || error == asio::ssl::error::stream_truncated) &&
                    response_.headersComplete()) {
                    try {
                        response_.feed(nullptr, 0);
                    } catch (const http::Error&) {
                    }
                    if (response_.complete()) {
                        finish(result, {});
                        return;
                    }
                }
                finish(result, error);
                return;
            }
            next();
        });
    };
    next();
    run();
    return result;
}

HttpsClientConnection::HttpsClientConnection(IReporting* reporting, std::string host,
                                             std::uint16_t port, asio::ssl::context* context,
                                             const std::wstring* certificatePath)
    : core_(reporting, std::move(host), port),
      certificatePath_(certificatePath != nullptr ? *certificatePath : std::wstring()),
      ownContext_(asio::ssl::context::tls_client),
      stream_(core_.socket(), context != nullptr ? *context : ownContext_) {
    // Every form verifies the server; the caller's context decides only what is trusted.
    stream_.set_verify_mode(asio::ssl::verify_peer);
    const utils::Rfc2818Wrapper verifier(core_.reporting(), core_.host());
    stream_.set_verify_callback([verifier](bool preverified, asio::ssl::verify_context& ctx) {
        return verifier(preverified, ctx.native_handle());
    });
    if (context == nullptr) {
        TrustedCertificateStore store(utils::wideToUtf8(certificatePath_), core_.reporting());
        store.attachTo(ownContext_.native_handle());
    }
    if (!utils::setServerNameIndication(stream_.native_handle(), core_.host())) {
        logFormatted(core_.reporting(), ReportingLevelError, "Failed to set SNI in https client");
    }
}

HttpsClientConnection::HttpsClientConnection(IReporting* reporting, std::string host,
                                             std::uint16_t port)
    : HttpsClientConnection(reporting, std::move(host), port, nullptr, nullptr) {}

HttpsClientConnection::HttpsClientConnection(IReporting* reporting, std::string host,
                                             std::uint16_t port,
                                             const std::wstring& certificatePath)
    : HttpsClientConnection(reporting, std::move(host), port, nullptr, &certificatePath) {}

HttpsClientConnection::HttpsClientConnection(IReporting* reporting, std::string host,
                                             std::uint16_t port, asio::ssl::context& context)
    : HttpsClientConnection(reporting, std::move(host), port, &context, nullptr) {}

HttpsClientConnection::~HttpsClientConnection() {
    core_.run();
}

void HttpsClientConnection::setProxyConfiguration(const ServiceProxyConfig& proxy,
                                                  error_code& error) {
    error = {};
    if (!proxy.enabled) {
        return;
    }
    ServiceProxyConfig copy = proxy;
    copy.enabled = true;
    core_.setProxy(copy);
    if (proxy.address.empty() || proxy.port == 0) {
        error = makeHttpConnectionErrorCode(kHttpEmptyProxyAddressOrPort);
    }
}

void HttpsClientConnection::setProxyConfiguration(const ServiceProxyConfig& proxy) {
    error_code error;
    setProxyConfiguration(proxy, error);
    if (error) {
        throw boost::system::system_error(error, "setProxyConfiguration");
    }
}

void HttpsClientConnection::connect(error_code& error) {
    error = core_.connect();
    if (error) {
        return;
    }
    if (core_.connectedThroughProxy()) {
        const ServiceProxyConfig& proxy = *core_.proxy();
        http::RequestHead head;
        head.setMethod(http::MethodCode::Connect);
        head.setTarget(fmt::format("{}:{}", core_.host(), core_.port()));
        head.setMajorVersion(1);
        head.setMinorVersion(1);
        head.headers["Host"] = fmt::format("{}:{}", core_.host(), core_.port());
        const std::string account = fmt::format("{}:{}", proxy.user, proxy.password);
        head.headers["Proxy-Authorization"] =
            fmt::format("{} {}", "Basic", base64::encode(account.data(), account.size(), true));
        if ((error = core_.write(head.toString()))) {
            return;
        }
        if ((error = core_.readResponse(true, HttpConnectionCore::kMaxConnectAnswerBody, true))) {
            return;
        }
        if (core_.response().statusCode() != 200) {
            error = genericClientError(boost::system::errc::bad_message);
            return;
        }
    }
    core_.armDeadline();
    stream_.async_handshake(asio::ssl::stream_base::client, [&](const error_code& result) {
        error = result;
        core_.cancelDeadline();
    });
    core_.run();
}

void HttpsClientConnection::connect() {
    error_code error;
    connect(error);
    if (error) {
        throw boost::system::system_error(error, "connect");
    }
}

void HttpsClientConnection::startShutdown() {
    error_code ignored;
    core_.socket().cancel(ignored);
    core_.armShutdownDeadline();
    stream_.async_shutdown([this](const error_code&) {
        core_.cancelShutdownDeadline();
        core_.closeSocket();
        core_.cancelDeadline();
    });
}

void HttpsClientConnection::postSocketShutdown() {
    core_.post([this]() { startShutdown(); });
}

void HttpsClientConnection::shutdown() {
    startShutdown();
    core_.run();
}

void HttpsClientConnection::setSecurityLevel(int level) {
    applySslSecurityLevel(ownContext_.native_handle(), level, core_.reporting());
}
