#include "ETWMonitorCommon/modinfo/cloud/CloudHttpTransport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudQuery.h"
#include "ETWMonitorCommon/transport/HttpMessage.h"
#include "ETWMonitorCommon/transport/HttpReplyReader.h"
#include "ETWMonitorCommon/transport/SocketWrappers.h"
#include "ETWMonitorCommon/transport/TlsSetup.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::uint16_t kCloudDefaultProxyPort = 3128;

// Written by the client at start-up, read by every exchange.
const ConfigurationManager* cloudTransportConfiguration = nullptr;
IReporting* cloudTransportSink = nullptr;
std::optional<asio::ssl::context> cloudSharedTlsContext;

// Decimal digits after an optional sign; a leading "-" gives the negated value modulo 2^32.
// None for an empty text, any other character or a value of more than 32 bits.
std::optional<std::uint32_t> parseCloudContentLength(const std::string& text) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        at = 1;
    }
    if (at == text.size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        if (value > 0xFFFFFFFFu) {
            return std::nullopt;
        }
    }
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

void logCloudExchangeFailure(const CloudHttpExchange& exchange, int code,
                             const error_code* socketError) {
    if (cloudTransportSink == nullptr) {
        return;
    }
    constexpr const char* kFormat =
        "Error while receiving Nimbra data. Direct host: \"{}\", Direct port: {}, Proxy host: "
        "\"{}\", Proxy port: {}. Error code: {}";
    if (socketError != nullptr) {
        logFormatted(cloudTransportSink, *socketError, ReportingLevelError, kFormat, exchange.host,
                     exchange.port, exchange.proxy.address, exchange.proxy.port, code);
    } else {
        logFormatted(cloudTransportSink, ReportingLevelError, kFormat, exchange.host, exchange.port,
                     exchange.proxy.address, exchange.proxy.port, code);
    }
}

// Reads and parses the reply's head: its status and Content-Length; the body starts at the
// reader's headEnd. Each read asks for at most `step` bytes more, so that no more than `step` - 1
// bytes past the head are read. A failed read is kReceiveFailed with its error in
// `socketError`.
int receiveCloudReplyHead(utils::HttpReplyReader& reader, std::size_t step,
                          std::uint32_t* contentLength, error_code* socketError) {
    http::Response message;
    switch (reader.readHead(message, step, socketError)) {
        case utils::HttpReplyReader::Head::Complete:
            break;
        case utils::HttpReplyReader::Head::ReadFailed:
            return cloud_transport::kReceiveFailed;
        case utils::HttpReplyReader::Head::Malformed:
        case utils::HttpReplyReader::Head::Ended:
            return cloud_transport::kBadReply;
    }
    if (message.statusCode() != 200) {
        return cloud_transport::kBadStatus;
    }
    const auto length = parseCloudContentLength(message.header("Content-Length"));
    if (!length) {
        return cloud_transport::kBadReply;
    }
    *contentLength = *length;
    return cloud_transport::kCopied;
}

int runCloudExchange(std::uint32_t requestOptions, CloudHttpExchange& exchange,
                     std::uint64_t timeoutMicroseconds) {
    if (exchange.port == 0) {
        exchange.port = kCloudDefaultProxyPort;
    }
    if (exchange.port < 0 || exchange.port > 0xFFFF) {
        logCloudExchangeFailure(exchange, cloud_transport::kConnectFailed, nullptr);
        return cloud_transport::kConnectFailed;
    }
    const auto port = static_cast<std::uint16_t>(exchange.port);
    std::unique_ptr<utils::ISocketWrapper> socket;
    if (cloudUseSsl()) {
        auto tls = std::make_unique<utils::SslSocket>(exchange.host, port, cloudTlsContext(),
                                                      timeoutMicroseconds);
        // On this stream only: a check set on the shared context would be replaced by the
        // next exchange while this one may still be verifying its peer.
        const utils::Rfc2818Wrapper verifier(cloudTransportSink, exchange.host);
        tls->stream().set_verify_mode(asio::ssl::verify_peer);
        tls->stream().set_verify_callback(
            [verifier](bool preverified, asio::ssl::verify_context& context) {
                return verifier(preverified, context.native_handle());
            });
        socket = std::move(tls);
    } else {
        socket = std::make_unique<utils::Socket>(exchange.host, port, timeoutMicroseconds);
    }
    if (exchange.proxy.enabled) {
        socket->setProxy(exchange.proxy);
    }
    if (const error_code error = socket->connect()) {
        logCloudExchangeFailure(exchange, cloud_transport::kConnectFailed, &error);
        return cloud_transport::kConnectFailed;
    }

    HttpRequestSettings settings;
    settings.host = exchange.host;
    settings.port = port;
    settings.proxy = exchange.proxy;
    settings.path = "/";
    settings.contentLength = static_cast<std::uint32_t>(exchange.bodyLength);
    settings.body = reinterpret_cast<const char*>(exchange.body);
    std::uint32_t options =
        requestOptions | HttpRequestOptions::Close | HttpRequestOptions::ContentLength;
    // Through a tunnel the request reaches the server itself: it gets neither the proxy's
    // form nor the proxy's credentials.
    if (socket->isConnectedThroughProxy() && !socket->isSecure()) {
        options |= HttpRequestOptions::ViaProxy | HttpRequestOptions::SchemeHttp;
        if (!exchange.proxy.user.empty()) {
            options |= HttpRequestOptions::ProxyAuthorization;
        }
    }
    if (const error_code error = socket->write(prepareHttpRequest(settings, options))) {
        logCloudExchangeFailure(exchange, cloud_transport::kSendFailed, &error);
        return cloud_transport::kSendFailed;
    }

    // The reply is read only as far as the buffer can take it: a peer must not make every
    // query thread hold what it cares to send.
    // The server ends its reply by closing; a TLS peer that closes without the close
    // notification cannot shorten the body unnoticed, Content-Length is checked after.
    utils::HttpReplyReader reader(*socket, std::chrono::microseconds(timeoutMicroseconds));
    const std::size_t capacity =
        exchange.replyCapacity < 0 ? 0 : static_cast<std::size_t>(exchange.replyCapacity);
    std::uint32_t contentLength = 0;
    error_code readError;
    if (const int code = receiveCloudReplyHead(reader, capacity + 1, &contentLength, &readError)) {
        logCloudExchangeFailure(exchange, code,
                                code == cloud_transport::kReceiveFailed ? &readError : nullptr);
        return code;
    }
    if (exchange.replyCapacity < 0 || contentLength > capacity) {
        logCloudExchangeFailure(exchange, cloud_transport::kBodyMismatch, nullptr);
        return cloud_transport::kBodyMismatch;
    }
    // The byte past the capacity tells a body longer than announced from one that fills the
    // buffer exactly.
    const std::size_t headEnd = reader.headEnd();
    if (const error_code error = reader.readUpTo(
            std::min(headEnd + capacity + 1, utils::ISocketWrapper::kMaxResponseBytes))) {
        logCloudExchangeFailure(exchange, cloud_transport::kReceiveFailed, &error);
        return cloud_transport::kReceiveFailed;
    }
    const std::string& text = reader.text();
    const std::size_t bodySize = text.size() - headEnd;
    if (contentLength != bodySize && cloudTransportSink != nullptr) {
        logFormatted(cloudTransportSink, ReportingLevelDebug,
                     "CloudUtils: Body sizes mismatch. Content-length: {}, body size in buffer: {}",
                     contentLength, bodySize);
    }
    if (contentLength > bodySize) {
        logCloudExchangeFailure(exchange, cloud_transport::kBodyMismatch, nullptr);
        return cloud_transport::kBodyMismatch;
    }
    if (contentLength != 0) {
        std::memcpy(exchange.reply, text.data() + headEnd, contentLength);
    }
    exchange.replyCapacity = static_cast<std::int32_t>(contentLength);
    return cloud_transport::kCopied;
}

}  // namespace

void setCloudTransportEnvironment(const ConfigurationManager* configuration,
                                  IReporting* reporting) {
    cloudTransportConfiguration = configuration;
    cloudTransportSink = reporting;
}

IReporting* cloudTransportReporting() {
    return cloudTransportSink;
}

asio::ssl::context& cloudTlsContext() {
    if (!cloudSharedTlsContext) {
        cloudSharedTlsContext.emplace(asio::ssl::context::tls_client);
    }
    return *cloudSharedTlsContext;
}

void releaseCloudTransportState() {
    cloudTransportConfiguration = nullptr;
    cloudTransportSink = nullptr;
    cloudSharedTlsContext.reset();
}

void resetCloudProcessState() {
    releaseCloudTransportState();
    resetCloudQuerySettings();
}

int exchangeCloudHttpMessage(std::uint32_t requestOptions, CloudHttpExchange& exchange,
                             std::uint64_t timeoutMicroseconds) {
    try {
        return runCloudExchange(requestOptions, exchange, timeoutMicroseconds);
    } catch (const boost::system::system_error& e) {
        const error_code error = e.code();
        logCloudExchangeFailure(exchange, cloud_transport::kConnectFailed, &error);
        return cloud_transport::kConnectFailed;
    }
}

int cloudHttpTransport(const char* host, std::int32_t port, const std::uint8_t* request,
                       std::uint64_t requestLength, std::uint8_t* reply, std::int32_t replyCapacity,
                       std::uint64_t* received, std::uint32_t timeoutSeconds) {
    CloudHttpExchange exchange;
    if (cloudTransportConfiguration != nullptr) {
        exchange.proxy =
            readServiceProxyConfig(kServicesProxyService, *cloudTransportConfiguration);
    }
    exchange.host = host != nullptr ? host : "";
    exchange.port = port;
    exchange.body = request;
    exchange.bodyLength = requestLength;
    exchange.reply = reply;
    exchange.replyCapacity = replyCapacity;
    const int code = exchangeCloudHttpMessage(HttpRequestOptions::MethodPost, exchange,
                                              std::uint64_t{timeoutSeconds} * 1'000'000);
    if (received != nullptr) {
        *received = static_cast<std::uint64_t>(exchange.replyCapacity);
    }
    return code == cloud_transport::kCopied ? 0 : cloud_query::kExchangeFailed;
}
