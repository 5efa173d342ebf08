#include "ETWMonitorCommon/telemetry/crash/CrashReportTransport.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ssl.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/transport/ConnectionSettings.h"
#include "ETWMonitorCommon/transport/HttpMessage.h"
#include "ETWMonitorCommon/transport/HttpReplyReader.h"
#include "ETWMonitorCommon/transport/SocketWrappers.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"
#include "certificates/TrustedCertificateStore.h"

namespace crash {

namespace {

namespace asio = boost::asio;

constexpr int kCrashConnectFailed = 20002;
constexpr int kCrashSendFailed = 20006;
constexpr int kCrashBadReply = 20007;
// The service's replies are a few lines; anything longer is not one of them. It bounds the
// bytes of a reply past its head as they come, framing included, so also the body.
constexpr std::size_t kCrashReplyLimit = 64 * 1024;

// What a TransportHandle stands for here.
struct CrashReportConnection {
    std::unique_ptr<utils::ISocketWrapper> socket;
    std::chrono::microseconds timeout{0};
    bool received = false;
    std::string body;
    std::size_t delivered = 0;
};

CrashReportConnection* connectionOf(TransportHandle* handle) {
    return reinterpret_cast<CrashReportConnection*>(handle);
}

// Whether the body is framed as its Transfer-Encoding says: none, or "chunked" alone, which the
// parser decodes. The parser takes "chunked" only when spaces alone follow it, and frames any
// other coding ("chunked" and a tab, "chunked;x=1", "gzip, chunked") by the end of the
// connection, which would hand the coding's bytes on as the body.
bool framedAsAnnounced(const http::Response& reply) {
    std::size_t codings = 0;
    for (const auto& [name, value] : reply.headers()) {
        if (!http::equalIgnoreCase(name, "Transfer-Encoding")) {
            continue;
        }
        std::string_view coding = value;
        const auto first = coding.find_first_not_of(" \t");
        coding = first == std::string_view::npos
                     ? std::string_view()
                     : coding.substr(first, coding.find_last_not_of(" \t") - first + 1);
        if (++codings > 1 || !http::equalIgnoreCase(coding, "chunked")) {
            return false;
        }
    }
    return codings == 0 || reply.flags().test(http::MessageFlag::Chunked);
}

// The reply's body as the parser frames it: by its Content-Length, by its chunks, or by the
// end of the connection, which over TLS must be the peer's close notification.
bool readCrashReply(CrashReportConnection& connection) {
    utils::HttpReplyReader reader(*connection.socket, connection.timeout);
    http::BufferedMessage<http::Response> reply;
    boost::system::error_code ignored;
    // Past the head at most the limit and one byte are read, whatever the head announces.
    if (reader.readHead(reply, kCrashReplyLimit + 1, &ignored) !=
            utils::HttpReplyReader::Head::Complete ||
        reply.statusCode() != 200 || !framedAsAnnounced(reply)) {
        return false;
    }
    if (const auto announced = reply.announcedLength();
        announced && *announced > kCrashReplyLimit) {
        return false;
    }
    reply.setBodyLimit(kCrashReplyLimit);
    const std::size_t limit = reader.headEnd() + kCrashReplyLimit + 1;
    std::size_t fed = reader.headEnd();
    while (!reply.complete()) {
        const std::string& text = reader.text();
        if (fed < text.size()) {
            std::size_t used = 0;
            try {
                used = reply.feed(text.data() + fed, text.size() - fed);
            } catch (const http::Error&) {
                return false;
            }
            if (used == 0 || reply.bodyOverLimit()) {
                return false;
            }
            fed += used;
            continue;
        }
        if (reader.ended()) {
            // Anyone on the path can end a TLS stream at a record boundary: a body that runs to
            // the end is whole only when the peer said it ended.
            if (reader.cutShort()) {
                return false;
            }
            try {
                reply.feed(nullptr, 0);
            } catch (const http::Error&) {
                return false;
            }
            break;
        }
        if (text.size() >= limit || reader.readSome(limit)) {
            return false;
        }
    }
    if (!reply.complete()) {
        return false;
    }
    connection.body = reply.body();
    return true;
}

}  // namespace

CrashReportEndpoint readCrashReportEndpoint(const ConfigurationManager& configuration) {
    CrashReportEndpoint endpoint;
    endpoint.host = configuration.findProperty(L"Common.CrashReportHost").value_or(endpoint.host);
    endpoint.testingHost =
        configuration.findProperty(L"Common.CrashReportTestingHost").value_or(endpoint.testingHost);
    const std::int32_t port = configuration.getInt(L"Common.CrashReportPort", endpoint.port);
    if (port > 0 && port <= std::numeric_limits<std::uint16_t>::max()) {
        endpoint.port = static_cast<std::uint16_t>(port);
    }
    endpoint.tls = !boost::algorithm::iequals(
        configuration.findProperty(L"Common.CrashReportScheme").value_or("https"), "http");
    return endpoint;
}

CrashReportTransport::CrashReportTransport(IReporting* reporting, bool tls,
                                           const ConfigurationManager* configuration,
                                           std::shared_ptr<asio::ssl::context> context)
    : reporting_(reporting), tls_(tls), context_(std::move(context)) {
    if (!tls_) {
        return;
    }
    if (!context_) {
        context_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        TrustedCertificateStore roots("", reporting_);
        roots.attachTo(context_->native_handle());
    }
    // The agent's client certificate is for its own server only, so of the server
    // connection's set-up only the security level applies here.
    if (configuration != nullptr) {
        configureSslSecurityLevel(context_->native_handle(), *configuration);
    }
}

CrashReportTransport::~CrashReportTransport() = default;

int CrashReportTransport::TransportConnect(int method, const TransportConnectionSettings& settings,
                                           const TransportBodyDescription& body,
                                           TransportHandle** handle, const char*, int timeout,
                                           std::uint64_t, std::uint64_t, int) {
    if (handle == nullptr) {
        return legacy_transport::kNullHandle;
    }
    *handle = nullptr;
    // Forms announce their length; a chunked body is not something the service reads.
    if (method != legacy_transport::kMethodPost || settings.host == nullptr ||
        settings.path == nullptr || body.contentLength < 0 ||
        body.contentLength > std::numeric_limits<std::uint32_t>::max()) {
        return kCrashConnectFailed;
    }
    auto connection = std::make_unique<CrashReportConnection>();
    const std::uint64_t timeoutMicroseconds =
        timeout > 0 ? static_cast<std::uint64_t>(timeout) * 1'000'000 : 0;
    connection->timeout = std::chrono::microseconds(
        timeoutMicroseconds != 0 ? timeoutMicroseconds
                                 : utils::ISocketWrapper::kDefaultTimeoutMicroseconds);
    if (tls_) {
        auto socket = std::make_unique<utils::SslSocket>(settings.host, settings.port, *context_,
                                                         timeoutMicroseconds);
        const utils::Rfc2818Wrapper verifier(reporting_, settings.host);
        socket->stream().set_verify_mode(asio::ssl::verify_peer);
        socket->stream().set_verify_callback(
            [verifier](bool preverified, asio::ssl::verify_context& context) {
                return verifier(preverified, context.native_handle());
            });
        connection->socket = std::move(socket);
    } else {
        connection->socket =
            std::make_unique<utils::Socket>(settings.host, settings.port, timeoutMicroseconds);
    }
    ServiceProxyConfig proxy;
    if (settings.proxyAddress != nullptr && settings.proxyAddress[0] != '\0') {
        proxy.address = settings.proxyAddress;
        proxy.port = settings.proxyPort;
        proxy.enabled = true;
        proxy.user = settings.proxyUser != nullptr ? settings.proxyUser : "";
        proxy.password = settings.proxyPassword != nullptr ? settings.proxyPassword : "";
        proxy.useDirectConnectionIfServerNotAvailable = settings.directIfProxyUnavailable != 0;
        connection->socket->setProxy(proxy);
    }
    utils::ISocketWrapper& socket = *connection->socket;
    *handle = reinterpret_cast<TransportHandle*>(connection.release());
    try {
        if (socket.connect()) {
            return kCrashConnectFailed;
        }
    } catch (const boost::system::system_error&) {
        return kCrashConnectFailed;
    }

    HttpRequestSettings request;
    request.host = settings.host;
    request.port = settings.port;
    request.proxy = proxy;
    request.path = settings.path;
    request.contentLength = static_cast<std::uint32_t>(body.contentLength);
    if (body.contentType != nullptr) {
        request.customHeaders["Content-Type"] = body.contentType;
    }
    std::uint32_t options = HttpRequestOptions::MethodPost | HttpRequestOptions::Http11 |
                            HttpRequestOptions::Close | HttpRequestOptions::ContentLength |
                            HttpRequestOptions::CustomHeaders;
    // Through a tunnel the request reaches the service itself, without the proxy's form or
    // the proxy's credentials.
    if (socket.isConnectedThroughProxy() && !socket.isSecure()) {
        options |= HttpRequestOptions::ViaProxy | HttpRequestOptions::SchemeHttp;
        if (!proxy.user.empty()) {
            options |= HttpRequestOptions::ProxyAuthorization;
        }
    }
    return socket.write(prepareHttpRequest(request, options)) ? kCrashSendFailed : 0;
}

int CrashReportTransport::TransportSend(TransportHandle* handle, const void* data,
                                        std::size_t length) {
    CrashReportConnection* connection = connectionOf(handle);
    if (connection == nullptr) {
        return legacy_transport::kNullHandle;
    }
    if (length == 0) {
        return 0;
    }
    const std::string_view bytes(static_cast<const char*>(data), length);
    return connection->socket->write(bytes) ? kCrashSendFailed : 0;
}

int CrashReportTransport::TransportReceive(TransportHandle* handle, void* buffer,
                                           std::size_t capacity, std::size_t* count, int, void*) {
    CrashReportConnection* connection = connectionOf(handle);
    if (count != nullptr) {
        *count = 0;
    }
    if (connection == nullptr || count == nullptr || (buffer == nullptr && capacity != 0)) {
        return legacy_transport::kNullHandle;
    }
    if (!connection->received) {
        connection->received = true;
        if (!readCrashReply(*connection)) {
            logFormatted(reporting_ != nullptr ? reporting_ : dummyReporting(), ReportingLevelDebug,
                         "CrashReportTransport: no valid reply from {}:{}",
                         connection->socket->host(), connection->socket->port());
            connection->body.clear();
            return kCrashBadReply;
        }
    }
    const std::size_t left = connection->body.size() - connection->delivered;
    if (left == 0) {
        return legacy_transport::kEndOfData;
    }
    *count = std::min(left, capacity);
    std::memcpy(buffer, connection->body.data() + connection->delivered, *count);
    connection->delivered += *count;
    return 0;
}

int CrashReportTransport::TransportGetContentLength(TransportHandle* handle, std::int64_t* length) {
    const CrashReportConnection* connection = connectionOf(handle);
    if (connection == nullptr) {
        return legacy_transport::kNullHandle;
    }
    // The reply is read whole by the first receive; before that nothing is known of it.
    if (!connection->received) {
        return legacy_transport::kNotYetAvailable;
    }
    if (length != nullptr) {
        *length = static_cast<std::int64_t>(connection->body.size());
    }
    return 0;
}

int CrashReportTransport::TransportClose(TransportHandle* handle) {
    if (handle == nullptr) {
        return legacy_transport::kNullHandle;
    }
    delete connectionOf(handle);
    return 0;
}

}  // namespace crash
