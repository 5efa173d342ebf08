#include "legacy/http/HttpExchange.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "legacy/CTransport.h"
#include "libwardhook/tutils/CloudBase64.h"

namespace {

constexpr std::size_t kDrainBlock = 4096;
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::size_t kBasicFirstBuffer = 1024;

bool startsWithNoCaseText(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Reads and drops the rest of the body: 20020 when it ended as it should. Bodies dropped are
// error pages and challenges, never files: one longer than kDrainLimit is not read on (a
// server could send it without end) and its connection is closed instead, 20007.
int drainBody(CTransportSSL& transport, const http::CHTTPResponse& response) {
    HttpBodyState state;
    char block[kDrainBlock];
    std::size_t drained = 0;
    for (;;) {
        std::size_t received = 0;
        const int code =
            HttpReadBody(&transport, &response, state, block, sizeof block, &received, 1);
        if (code != legacy_transport::kSuccess) {
            return code;
        }
        drained += received;
        if (drained > kDrainLimit) {
            transport.Disconnect();
            return legacy_transport::kMalformedResponse;
        }
    }
}

// Drains the body as drainBody does and keeps the connection only when the drain reached the
// body's end and the response lets it persist: bytes of a body read in part (a chunk that
// cannot be framed, a time-out) would be read as the next response on it.
int drainOrClose(CTransportSSL& transport, const http::CHTTPResponse& response) {
    const int drained = drainBody(transport, response);
    if (drained == legacy_transport::kEndOfData) {
        HttpCloseUnlessPersistent(&response, &transport);
    } else {
        transport.Disconnect();
    }
    return drained;
}

// The head, the body behind it in the same write buffer, then one flush.
int sendRequest(CTransportSSL& transport, const http::CHTTPRequest& head, const void* body,
                std::uint64_t bodyLength) {
    if (const int code = HttpWriteRequestHead(&transport, head, 0);
        code != legacy_transport::kSuccess) {
        return code;
    }
    if (body != nullptr && bodyLength != 0) {
        if (const int code =
                HttpSendResultCode(transport.Write(body, static_cast<std::size_t>(bodyLength)));
            code != legacy_transport::kSuccess) {
            return code;
        }
    }
    return HttpSendResultCode(transport.Flush());
}

// The one-shot form: the body into the context's buffer. 0 when it ended or filled the buffer.
int readBodyIntoBuffer(CTransportSSL& transport, const http::CHTTPResponse& response,
                       HttpExchangeContext& context) {
    context.stored = 0;
    if (context.buffer == nullptr || context.capacity == 0) {
        return legacy_transport::kInvalidArgument;
    }
    auto* bytes = static_cast<unsigned char*>(context.buffer);
    HttpBodyState state;
    std::uint64_t stored = 0;
    int code = legacy_transport::kSuccess;
    while (stored < context.capacity) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(context.capacity - stored, SIZE_MAX));
        std::size_t received = 0;
        code = HttpReadBody(&transport, &response, state, bytes + stored, want, &received, 1);
        if (code != legacy_transport::kSuccess) {
            break;
        }
        stored += received;
    }
    if (code == legacy_transport::kSuccess || code == legacy_transport::kEndOfData) {
        context.stored = stored;
    }
    if (code == legacy_transport::kEndOfData) {
        HttpCloseUnlessPersistent(&response, &transport);
    } else {
        // The buffer filled, or the read broke off, before the body ended: what is left would
        // be read as the next response on this connection. A kept error body's failure does
        // not reach the result (its status does), so the close is what protects a redirect.
        transport.Disconnect();
    }
    return code == legacy_transport::kEndOfData ? legacy_transport::kSuccess : code;
}

// An unsigned port as a C integer (decimal, "0x" hexadecimal, leading-0 octal), all of it.
bool readRedirectPort(std::string_view text, std::uint32_t& port) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return false;
    }
    const std::string digits(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(digits.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE || value > 65535) {
        return false;
    }
    port = static_cast<std::uint32_t>(value);
    return true;
}

// Where the request goes in the next pass.
struct HttpPlace {
    bool secure;
    std::string host;
    std::uint32_t port;
    std::string path;
};

// The place a redirect names, taken into `place`: 0, 20005 without a Location, 20022 for one
// that is not http(s), has no host or holds what may not go into a head, 20007 for a port that
// does not parse.
int followLocation(const http::CHTTPResponse& response, HttpPlace& place) {
    const char* location = http::HttpBufferText(response.location);
    if (location == nullptr || *location == '\0') {
        return legacy_transport::kInvalidArgument;
    }
    std::string text(location);
    if (text.front() == '/') {
        if (!HttpIsSafeHeadText(text)) {
            return legacy_transport::kRedirectUnusable;
        }
        place.path = std::move(text);
        return legacy_transport::kSuccess;
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    HttpPlace next{};
    std::size_t prefix = 0;
    if (startsWithNoCaseText(text, "http://")) {
        prefix = 7;
    } else if (startsWithNoCaseText(text, "https://")) {
        next.secure = true;
        prefix = 8;
    } else {
        return legacy_transport::kRedirectUnusable;
    }
    std::optional<std::string_view> port;
    if (!HttpSplitUrl(std::string_view(text).substr(prefix), next.host, port, next.path)) {
        return legacy_transport::kRedirectUnusable;
    }
    next.port = next.secure ? 443 : 80;
    if (port && !readRedirectPort(*port, next.port)) {
        return legacy_transport::kMalformedResponse;
    }
    if (next.host.empty() || !HttpIsSafeHeadText(next.host) || !HttpIsSafeHeadText(next.path)) {
        return legacy_transport::kRedirectUnusable;
    }
    place = std::move(next);
    return legacy_transport::kSuccess;
}

// Whether a connection to the proxy that served `served` can carry a request for `next`: a
// plain one takes requests for any origin (each names its own), a tunnel only those of the
// origin it was opened to.
bool proxyConnectionCarries(const HttpPlace& served, const HttpPlace& next) {
    if (served.secure != next.secure) {
        return false;
    }
    return !next.secure ||
           (served.port == next.port && strcasecmp(served.host.c_str(), next.host.c_str()) == 0);
}

bool sameOrigin(const HttpPlace& place, const _HTTP_TARGET_A& target) {
    return place.secure == (target.secure != 0) && place.port == target.port &&
           target.host != nullptr && strcasecmp(place.host.c_str(), target.host) == 0;
}

}  // namespace

std::string HttpEncodeQuery(const char* query) {
    std::string encoded;
    for (const char* at = query; at != nullptr && *at != '\0'; ++at) {
        if (*at == ' ') {
            encoded += "%20";
        } else if (*at == '/') {
            encoded += "%2F";
        } else {
            encoded += *at;
        }
    }
    return encoded;
}

bool HttpSplitUrl(std::string_view rest, std::string& host, std::optional<std::string_view>& port,
                  std::string& path) {
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    port.reset();
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() == ':') {
            port = after.substr(1);
        }
        return true;
    }
    const std::size_t colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
    }
    return true;
}

bool HttpIsSafeHeadText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

int HttpBuildBasicCredentials(const char* user, const char* password, bool forProxy,
                              const http::CHTTPBufferArray& challenges, http::CHTTPRequest& head) {
    const int refused = forProxy ? legacy_transport::kProxyAuthenticationRequired
                                 : legacy_transport::kServerAuthenticationRequired;
    bool basic = false;
    for (std::int64_t i = 0; i < challenges.GetSize() && !basic; ++i) {
        const char* challenge = http::HttpBufferText(challenges[i]);
        basic = challenge != nullptr && strncasecmp(challenge, "BASIC", 5) == 0;
    }
    if (!basic) {
        return refused;
    }
    const std::string plain =
        std::string(user != nullptr ? user : "") + ":" + (password != nullptr ? password : "");
    char first[kBasicFirstBuffer];
    std::size_t needed = 0;
    std::string encoded;
    if (cloudBase64Encode(plain.data(), plain.size(), first, sizeof first, &needed)) {
        encoded = first;
    } else {
        if (needed == 0) {
            return refused;
        }
        std::unique_ptr<char[]> larger(new (std::nothrow) char[needed]);
        if (!larger) {
            return legacy_transport::kOutOfMemory;
        }
        if (!cloudBase64Encode(plain.data(), plain.size(), larger.get(), needed, &needed)) {
            return refused;
        }
        encoded = larger.get();
    }
    (forProxy ? head.proxyAuthorization : head.authorization) = "Basic " + encoded;
    return legacy_transport::kSuccess;
}

int HttpExchange(CTransportSSL& transport, const _HTTP_CREDENTIALS_A& credentials,
                 http::CHTTPRequest& head, const void* body, std::uint64_t bodyLength,
                 HttpExchangeContext& context, HttpExchangeForm form, int attempts,
                 const HttpTunnel* tunnel, _HTTP_RESPONSE_INFO* info) {
    http::CHTTPResponse* response = context.response;
    if (response == nullptr) {
        return legacy_transport::kInvalidArgument;
    }
    const bool get = strcasecmp(head.method.c_str(), "GET") == 0;
    if ((get && body != nullptr && bodyLength != 0) ||
        (strcasecmp(head.method.c_str(), "POST") == 0 && !head.query.empty())) {
        return legacy_transport::kInvalidArgument;
    }
    http::CHTTPRequest sent = head;
    if (get) {
        sent.contentLength = legacy_transport::kUnknownLength;
    }
    int bypassBudget = legacy_transport::kBypassCacheBudget;
    bool proxyAnswered = false;
    bool serverAnswered = false;
    int result = legacy_transport::kSuccess;
    for (int pass = 0; attempts < 0 || pass < attempts; ++pass) {
        result = sendRequest(transport, sent, body, bodyLength);
        if (result == legacy_transport::kSuccess) {
            result = HttpReadResponseHead(&transport, response, 1, nullptr);
        }
        if (result != legacy_transport::kSuccess) {
            break;
        }
        const int mapped = HttpStatusToResult(response->status);
        HttpFillResponseInfo(info, mapped, response);

        const bool proxyChallenge = mapped == legacy_transport::kProxyAuthenticationRequired &&
                                    credentials.proxyUser != nullptr;
        const bool serverChallenge = mapped == legacy_transport::kServerAuthenticationRequired &&
                                     credentials.user != nullptr;
        if (proxyChallenge || serverChallenge) {
            bool& answered = proxyChallenge ? proxyAnswered : serverAnswered;
            if (answered) {
                result = mapped;
                break;
            }
            if (result = drainOrClose(transport, *response);
                result != legacy_transport::kEndOfData) {
                break;
            }
            if (tunnel != nullptr && !transport.IsConnected()) {
                if (result = HttpOpenTunnel(transport, *tunnel->credentials, *tunnel->head);
                    result != legacy_transport::kSuccess) {
                    break;
                }
            }
            result =
                proxyChallenge
                    ? HttpBuildBasicCredentials(credentials.proxyUser, credentials.proxyPassword,
                                                true, response->proxyChallenges, sent)
                    : HttpBuildBasicCredentials(credentials.user, credentials.password, false,
                                                response->serverChallenges, sent);
            if (result != legacy_transport::kSuccess) {
                break;
            }
            answered = true;
            continue;
        }
        if (mapped != legacy_transport::kSuccess && !context.keepErrorBodies) {
            // Drained so that a persistent connection stays usable.
            drainOrClose(transport, *response);
            result = mapped;
            break;
        }
        if (form == HttpExchangeForm::Probe || response->bypassCache != 0) {
            const int drained = drainOrClose(transport, *response);
            result = mapped != legacy_transport::kSuccess      ? mapped
                     : drained == legacy_transport::kEndOfData ? legacy_transport::kSuccess
                                                               : drained;
        } else if (form == HttpExchangeForm::Head) {
            result = mapped;
            break;
        } else {
            const int read = readBodyIntoBuffer(transport, *response, context);
            result = mapped != legacy_transport::kSuccess ? mapped : read;
        }
        if (response->bypassCache == 0) {
            break;
        }
        if (--bypassBudget == 0) {
            result = legacy_transport::kBypassCacheRetriesExhausted;
            break;
        }
    }
    head.authorization = sent.authorization;
    head.proxyAuthorization = sent.proxyAuthorization;
    return result;
}

int HttpOpenTunnel(CTransportSSL& transport, const _HTTP_CREDENTIALS_A& credentials,
                   http::CHTTPRequest& head) {
    const std::uint32_t previousMode = transport.GetMode();
    transport.SetMode(CTransportSSL::kModePlain);
    std::unique_ptr<http::CHTTPResponse> response(HttpNewResponse());
    if (!response) {
        transport.SetMode(previousMode);
        return legacy_transport::kOutOfMemory;
    }
    http::CHTTPRequest connect;
    connect.method = "CONNECT";
    connect.absoluteHost = head.absoluteHost;
    connect.port = head.port;
    connect.host = head.host;
    connect.contentLength = 0;
    connect.proxyConnection = head.proxyConnection;
    connect.proxyAuthorization = head.proxyAuthorization;
    HttpExchangeContext context;
    context.response = response.get();
    const _HTTP_CREDENTIALS_A proxyOnly{nullptr, nullptr, credentials.proxyUser,
                                        credentials.proxyPassword};
    const int code = HttpExchange(transport, proxyOnly, connect, nullptr, 0, context,
                                  HttpExchangeForm::Head, -1, nullptr, nullptr);
    head.proxyAuthorization = connect.proxyAuthorization;
    const int restored = transport.SetMode(previousMode);
    return code != legacy_transport::kSuccess ? code : restored;
}

int HttpDispatchRequest(CTransportSSL& transport, const _HTTP_CREDENTIALS_A& credentials,
                        http::CHTTPRequest& head, const void* body, std::uint64_t bodyLength,
                        HttpExchangeContext& context, HttpExchangeForm form, int attempts,
                        bool newConnection, _HTTP_RESPONSE_INFO* info) {
    const bool secure = head.scheme != 0;
    const bool tunnelled = secure && !head.absoluteHost.empty();
    if (!secure) {
        transport.SetMode(CTransportSSL::kModePlain);
        return HttpExchange(transport, credentials, head, body, bodyLength, context, form, attempts,
                            nullptr, info);
    }
    if (tunnelled && newConnection) {
        if (const int code = HttpOpenTunnel(transport, credentials, head);
            code != legacy_transport::kSuccess) {
            return code;
        }
    }
    // With no TLS engine, a connected transport refuses this with 20027.
    if (transport.GetMode() != CTransportSSL::kModeTls) {
        if (const int code = transport.SetMode(CTransportSSL::kModeTls);
            code != legacy_transport::kSuccess) {
            return code;
        }
    }
    if (!tunnelled) {
        return HttpExchange(transport, credentials, head, body, bodyLength, context, form, attempts,
                            nullptr, info);
    }
    // Inside the tunnel the origin gets the origin form and nothing meant for the proxy.
    http::CHTTPRequest inner = head;
    inner.absoluteHost.clear();
    inner.proxyConnection.clear();
    inner.proxyAuthorization.clear();
    const _HTTP_CREDENTIALS_A originOnly{credentials.user, credentials.password, nullptr, nullptr};
    const HttpTunnel tunnel{&head, &credentials};
    const int code = HttpExchange(transport, originOnly, inner, body, bodyLength, context, form,
                                  attempts, &tunnel, info);
    head.authorization = inner.authorization;
    return code;
}

int HttpBeginRequest(int mode, const _HTTP_TARGET_A& target, const _HTTP_CREDENTIALS_A* credentials,
                     const _HTTP_REQUEST_A& request, HttpExchangeForm form,
                     HttpExchangeContext* context, const char* extraHeaders,
                     std::int32_t timeoutSeconds, const void* tlsParameters,
                     _HTTP_RESPONSE_INFO* info, HttpOpening& opening) {
    const bool post = mode == 1;
    // A POST sends its whole body from the request: one announced but not given, or given
    // without a length, cannot be sent.
    if ((mode != 0 && !post) ||
        (post && ((request.query != nullptr && *request.query != '\0') ||
                  (request.body == nullptr && request.contentLength != 0) ||
                  (request.body != nullptr &&
                   request.contentLength == legacy_transport::kUnknownLength)))) {
        return legacy_transport::kInvalidArgument;
    }
    std::unique_ptr<CTransportSSL> transport(new (std::nothrow) CTransportSSL());
    std::unique_ptr<http::CHTTPResponse> response(HttpNewResponse());
    if (!transport || !response) {
        return legacy_transport::kOutOfMemory;
    }
    if (tlsParameters != nullptr) {
        transport->SetTlsParameters(tlsParameters);
    }
    HttpPlace place{target.secure != 0, target.host != nullptr ? target.host : "", target.port,
                    target.path != nullptr ? target.path : ""};
    if (place.path.empty() || place.path.front() != '/') {
        place.path.insert(0, "/");
    }
    if (request.query != nullptr) {
        place.path += "?" + HttpEncodeQuery(request.query);
    }
    if (!HttpIsSafeHeadText(place.host) || !HttpIsSafeHeadText(place.path)) {
        return legacy_transport::kInvalidArgument;
    }
    const std::string proxyHost = target.proxyHost != nullptr ? target.proxyHost : "";
    HttpExchangeContext ownContext;
    HttpExchangeContext& exchange = context != nullptr ? *context : ownContext;
    exchange.response = response.get();

    std::string authorization;
    std::string proxyAuthorization;
    bool viaProxy = false;
    // Where the open connection to the proxy led in the last pass.
    HttpPlace proxied{};
    int code = legacy_transport::kSuccess;
    for (int redirects = 0;; ++redirects) {
        response->Clear();
        if (place.host.empty() || place.path.empty()) {
            code = redirects == 0 ? legacy_transport::kInvalidArgument
                                  : legacy_transport::kMalformedResponse;
            break;
        }
        viaProxy = false;
        bool newConnection = true;
        if (!proxyHost.empty()) {
            if (transport->IsConnected() && proxyConnectionCarries(proxied, place)) {
                viaProxy = true;
                newConnection = false;
            } else {
                transport->Disconnect();
                code = transport->Connect(place.host.c_str(), target.proxyPort, 0, timeoutSeconds,
                                          proxyHost.c_str());
                code = code == legacy_transport::kHostNotResolvable
                           ? legacy_transport::kProxyNotResolvable
                       : code == legacy_transport::kNoAddressAccepted
                           ? legacy_transport::kProxyNotReachable
                           : code;
                viaProxy = code == legacy_transport::kSuccess;
                if (!viaProxy && !((code == legacy_transport::kProxyNotResolvable ||
                                    code == legacy_transport::kProxyNotReachable) &&
                                   target.directFallback != 0)) {
                    break;
                }
            }
        }
        if (!viaProxy) {
            code = transport->Connect(place.host.c_str(), place.port, 0, timeoutSeconds);
            if (code != legacy_transport::kSuccess) {
                break;
            }
        }

        http::CHTTPRequest head;
        head.method = post ? "POST" : "GET";
        head.scheme = place.secure ? 1 : 0;
        head.path = place.path;
        head.host = place.host;
        head.port = place.port;
        head.contentType = request.contentType != nullptr ? request.contentType : "";
        head.contentLength = request.contentLength;
        head.connection = "Keep-Alive";
        head.extra = extraHeaders != nullptr ? extraHeaders : "";
        if (viaProxy) {
            head.absoluteHost = place.host;
            head.proxyConnection = "Keep-Alive";
            head.proxyAuthorization = proxyAuthorization;
        }
        // The server's credentials stay with the original target, the proxy's with the proxy.
        _HTTP_CREDENTIALS_A passCredentials{};
        if (credentials != nullptr) {
            if (sameOrigin(place, target)) {
                passCredentials.user = credentials->user;
                passCredentials.password = credentials->password;
            }
            if (viaProxy) {
                passCredentials.proxyUser = credentials->proxyUser;
                passCredentials.proxyPassword = credentials->proxyPassword;
            }
        }
        code = HttpDispatchRequest(*transport, passCredentials, head, request.body,
                                   request.contentLength, exchange, form, -1, newConnection, info);
        authorization = head.authorization;
        if (viaProxy) {
            proxyAuthorization = head.proxyAuthorization;
            proxied = place;
        }
        if (code != legacy_transport::kStatusRedirect ||
            redirects == legacy_transport::kMaxRedirects) {
            break;
        }
        if (code = followLocation(*response, place); code != legacy_transport::kSuccess) {
            break;
        }
        authorization.clear();
        if (!viaProxy) {
            transport->Disconnect();
        }
    }
    if (code != legacy_transport::kSuccess) {
        transport->Disconnect();
        return code;
    }
    opening.transport = std::move(transport);
    opening.response = std::move(response);
    opening.authorization = std::move(authorization);
    opening.proxyAuthorization = std::move(proxyAuthorization);
    opening.secure = place.secure;
    opening.host = std::move(place.host);
    opening.port = place.port;
    opening.path = std::move(place.path);
    opening.viaProxy = viaProxy;
    return legacy_transport::kSuccess;
}
