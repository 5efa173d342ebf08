#include "legacy/http/HttpClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/CTransport.h"
#include "legacy/OsAddress.h"
#include "legacy/http/CParamStructHelper.h"
#include "legacy/http/HttpExchange.h"
#include "legacy/http/HttpMessage.h"
#include "libwardhook/tutils/Charsets.h"

namespace {

enum HttpHandleState {
    kHandleSendingLength = 1,
    kHandleSendingChunked = 2,
    kHandleRequestSent = 3,
    kHandleReadingBody = 4,
    kHandleBodyComplete = 5,
    kHandleFailed = 6,
};

constexpr std::size_t kResolvedHostMax = 255;
constexpr std::uint32_t kResolveStreamSockets = 0x100;
constexpr std::size_t kPeerTextSize = 46;

}  // namespace

struct _HTTP_HANDLE {
    std::unique_ptr<CTransportSSL> transport;
    // The head of a streamed POST, for the length it announced.
    std::unique_ptr<http::CHTTPRequest> uploadHead;
    std::unique_ptr<http::CHTTPResponse> response;
    int state = kHandleFailed;
    std::uint64_t sent = 0;
    HttpBodyState body;
};

namespace {

int failHandle(_HTTP_HANDLE& handle, int code) {
    handle.state = kHandleFailed;
    return code;
}

// Runs `open` for the target, or, with its each-address flag, once per resolved address with
// the numeric address as the host, until one succeeds (the last code otherwise).
template <typename Open>
int forEachAddress(const _HTTP_TARGET_A& target, Open open) {
    if (target.eachAddress == 0) {
        return open(target);
    }
    if (target.host == nullptr || *target.host == '\0' || !HttpIsSafeHeadText(target.host)) {
        return legacy_transport::kInvalidArgument;
    }
    const std::string name = std::string(target.host).substr(0, kResolvedHostMax);
    std::unique_ptr<OsAddress, void (*)(OsAddress*)> addresses(
        OsResolveAddress(name.c_str(), static_cast<int>(target.port), kResolveStreamSockets),
        OsAddressFree);
    if (!addresses) {
        return legacy_transport::kHostNotResolvable;
    }
    int code = legacy_transport::kNoAddressAccepted;
    for (OsAddress* address = addresses.get(); address != nullptr;
         address = OsAddressNext(address)) {
        char text[kPeerTextSize] = {};
        if (OsAddressToString(address, text, sizeof text, nullptr) == nullptr) {
            continue;
        }
        _HTTP_TARGET_A numeric = target;
        numeric.host = text;
        code = open(numeric);
        if (code == legacy_transport::kSuccess) {
            break;
        }
    }
    return code;
}

// Opens the handle's request: a GET or a whole POST up to the response head, or a streamed
// upload up to its head sent.
int openHandle(_HTTP_HANDLE& handle, int mode, const _HTTP_TARGET_A& target,
               const _HTTP_CREDENTIALS_A* credentials, const _HTTP_REQUEST_A& request,
               const char* extraHeaders, std::int32_t timeoutSeconds, const void* tlsParameters,
               _HTTP_RESPONSE_INFO* info) {
    handle = _HTTP_HANDLE();
    HttpOpening opening;
    if (mode != 1 || request.body != nullptr || request.contentLength == 0) {
        const int code =
            HttpBeginRequest(mode, target, credentials, request, HttpExchangeForm::Head, nullptr,
                             extraHeaders, timeoutSeconds, tlsParameters, info, opening);
        if (code != legacy_transport::kSuccess) {
            return code;
        }
        handle.transport = std::move(opening.transport);
        handle.response = std::move(opening.response);
        handle.state = kHandleReadingBody;
        return legacy_transport::kSuccess;
    }
    // The empty POST settles connection, proxy, redirects and credentials before the body
    // goes out, since a streamed body cannot be sent twice.
    const _HTTP_REQUEST_A probe{0, nullptr, nullptr, nullptr};
    int code = HttpBeginRequest(1, target, credentials, probe, HttpExchangeForm::Probe, nullptr,
                                nullptr, timeoutSeconds, tlsParameters, info, opening);
    if (code != legacy_transport::kSuccess) {
        return code;
    }
    auto upload = std::make_unique<http::CHTTPRequest>();
    upload->method = "POST";
    upload->scheme = opening.secure ? 1 : 0;
    upload->host = opening.host;
    upload->port = opening.port;
    upload->path = opening.path;
    if (opening.viaProxy && !opening.secure) {
        upload->absoluteHost = opening.host;
        upload->proxyConnection = "Keep-Alive";
        upload->proxyAuthorization = opening.proxyAuthorization;
    }
    if (request.contentLength == legacy_transport::kUnknownLength) {
        upload->transferEncoding = "chunked";
    } else {
        upload->contentLength = request.contentLength;
    }
    upload->connection = "Keep-Alive";
    upload->contentType = request.contentType != nullptr ? request.contentType : "";
    upload->authorization = opening.authorization;
    upload->extra = extraHeaders != nullptr ? extraHeaders : "";
    code = HttpWriteRequestHead(opening.transport.get(), *upload, 1);
    if (code != legacy_transport::kSuccess) {
        return code;
    }
    handle.transport = std::move(opening.transport);
    handle.uploadHead = std::move(upload);
    handle.state = request.contentLength == legacy_transport::kUnknownLength ? kHandleSendingChunked
                                                                             : kHandleSendingLength;
    return legacy_transport::kSuccess;
}

int sendChunked(_HTTP_HANDLE& handle, const void* data, std::size_t length) {
    CTransportSSL& transport = *handle.transport;
    if (data == nullptr || length == 0) {
        static constexpr char kLastChunk[] = "0\r\n\r\n";
        int code = HttpSendResultCode(transport.Write(kLastChunk, sizeof kLastChunk - 1));
        if (code == legacy_transport::kSuccess) {
            code = HttpSendResultCode(transport.Flush());
        }
        if (code != legacy_transport::kSuccess) {
            return failHandle(handle, code);
        }
        handle.state = kHandleRequestSent;
        return legacy_transport::kSuccess;
    }
    char size[24];
    const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", length);
    int code = HttpSendResultCode(transport.Write(size, static_cast<std::size_t>(sizeLength)));
    if (code == legacy_transport::kSuccess) {
        code = HttpSendResultCode(transport.Write(data, length));
    }
    if (code == legacy_transport::kSuccess) {
        code = HttpSendResultCode(transport.Write("\r\n", 2));
    }
    return code == legacy_transport::kSuccess ? legacy_transport::kSuccess
                                              : failHandle(handle, code);
}

int sendWithLength(_HTTP_HANDLE& handle, const void* data, std::size_t length) {
    if (!handle.uploadHead || (data == nullptr && length != 0)) {
        return failHandle(handle, legacy_transport::kInvalidArgument);
    }
    const std::uint64_t announced = handle.uploadHead->contentLength;
    if (announced - handle.sent < length) {
        return failHandle(handle, legacy_transport::kMoreThanContentLength);
    }
    CTransportSSL& transport = *handle.transport;
    if (length != 0) {
        if (const int code = HttpSendResultCode(transport.Write(data, length));
            code != legacy_transport::kSuccess) {
            return failHandle(handle, code);
        }
        handle.sent += length;
    }
    if (handle.sent == announced) {
        if (const int code = HttpSendResultCode(transport.Flush());
            code != legacy_transport::kSuccess) {
            return failHandle(handle, code);
        }
        handle.state = kHandleRequestSent;
    }
    return legacy_transport::kSuccess;
}

// A wide text as the locale's narrow text; absent stays absent, one that does not convert is
// empty.
struct NarrowedText {
    std::optional<std::string> text;
    const char* get() const { return text ? text->c_str() : nullptr; }
};

NarrowedText narrowed(const wchar_t* text) {
    if (text == nullptr) {
        return {};
    }
    const std::int64_t needed = tutils::MakeAnsiStringFromUnicode(text, nullptr, 0);
    if (needed <= 0) {
        return {std::string()};
    }
    std::string narrow(static_cast<std::size_t>(needed) + 1, '\0');
    if (tutils::MakeAnsiStringFromUnicode(text, narrow.data(), narrow.size()) < 0) {
        return {std::string()};
    }
    narrow.resize(std::strlen(narrow.c_str()));
    return {std::move(narrow)};
}

// The narrow forms of the wide records, with the texts they point to.
struct NarrowedTarget {
    explicit NarrowedTarget(const _HTTP_TARGET_W& wide)
        : host(narrowed(wide.host)),
          path(narrowed(wide.path)),
          proxyHost(narrowed(wide.proxyHost)),
          target{host.get(),     wide.port,   path.get(),       proxyHost.get(),
                 wide.proxyPort, wide.secure, wide.eachAddress, wide.directFallback} {}
    NarrowedText host;
    NarrowedText path;
    NarrowedText proxyHost;
    _HTTP_TARGET_A target;
};

struct NarrowedCredentials {
    explicit NarrowedCredentials(const _HTTP_CREDENTIALS_W& wide)
        : user(narrowed(wide.user)),
          password(narrowed(wide.password)),
          proxyUser(narrowed(wide.proxyUser)),
          proxyPassword(narrowed(wide.proxyPassword)),
          credentials{user.get(), password.get(), proxyUser.get(), proxyPassword.get()} {}
    NarrowedText user;
    NarrowedText password;
    NarrowedText proxyUser;
    NarrowedText proxyPassword;
    _HTTP_CREDENTIALS_A credentials;
};

template <typename T>
T* optionalPointer(std::optional<T>& value) {
    return value ? &*value : nullptr;
}

}  // namespace

int TransportConnect(int mode, const _HTTP_TARGET_A* target, const _HTTP_CREDENTIALS_A* credentials,
                     const _HTTP_REQUEST_A* request, _HTTP_HANDLE** handle,
                     const char* extraHeaders, std::int32_t timeoutSeconds, std::uint64_t,
                     const void* tlsParameters, _HTTP_RESPONSE_INFO* info) {
    const _HTTP_REQUEST_A asked = request != nullptr ? *request : _HTTP_REQUEST_A{};
    if (handle == nullptr || (mode == 1 && asked.body != nullptr &&
                              asked.contentLength == legacy_transport::kUnknownLength)) {
        return legacy_transport::kInvalidArgument;
    }
    *handle = nullptr;
    if ((mode != 0 && mode != 1) || target == nullptr ||
        (mode == 1 && asked.query != nullptr && *asked.query != '\0')) {
        return legacy_transport::kInvalidArgument;
    }
    try {
        std::unique_ptr<_HTTP_HANDLE> made(new (std::nothrow) _HTTP_HANDLE());
        if (!made) {
            return legacy_transport::kOutOfMemory;
        }
        const int code = forEachAddress(*target, [&](const _HTTP_TARGET_A& tried) {
            return openHandle(*made, mode, tried, credentials, asked, extraHeaders, timeoutSeconds,
                              tlsParameters, info);
        });
        if (code != legacy_transport::kSuccess) {
            return code;
        }
        *handle = made.release();
        return legacy_transport::kSuccess;
    } catch (const std::bad_alloc&) {
        return legacy_transport::kOutOfMemory;
    }
}

int TransportConnectW(int mode, const _HTTP_TARGET_W* target,
                      const _HTTP_CREDENTIALS_W* credentials, const _HTTP_REQUEST_W* request,
                      _HTTP_HANDLE** handle, const wchar_t* extraHeaders,
                      std::int32_t timeoutSeconds, std::uint64_t reserved,
                      const void* tlsParameters, _HTTP_RESPONSE_INFO* info) {
    try {
        std::optional<NarrowedTarget> narrowTarget;
        if (target != nullptr) {
            narrowTarget.emplace(*target);
        }
        std::optional<NarrowedCredentials> narrowCredentials;
        if (credentials != nullptr) {
            narrowCredentials.emplace(*credentials);
        }
        const NarrowedText query = narrowed(request != nullptr ? request->query : nullptr);
        const NarrowedText contentType =
            narrowed(request != nullptr ? request->contentType : nullptr);
        std::optional<_HTTP_REQUEST_A> narrowRequest;
        if (request != nullptr) {
            narrowRequest = _HTTP_REQUEST_A{request->contentLength, request->body, query.get(),
                                            contentType.get()};
        }
        const NarrowedText extra = narrowed(extraHeaders);
        return TransportConnect(mode, narrowTarget ? &narrowTarget->target : nullptr,
                                narrowCredentials ? &narrowCredentials->credentials : nullptr,
                                optionalPointer(narrowRequest), handle, extra.get(), timeoutSeconds,
                                reserved, tlsParameters, info);
    } catch (const std::bad_alloc&) {
        return legacy_transport::kOutOfMemory;
    }
}

int TransportSend(_HTTP_HANDLE* handle, const void* data, std::size_t length) {
    if (handle == nullptr) {
        return legacy_transport::kInvalidArgument;
    }
    if ((handle->state != kHandleSendingLength && handle->state != kHandleSendingChunked) ||
        !handle->transport || !handle->transport->IsConnected()) {
        return failHandle(*handle, legacy_transport::kInvalidArgument);
    }
    return handle->state == kHandleSendingChunked ? sendChunked(*handle, data, length)
                                                  : sendWithLength(*handle, data, length);
}

int TransportReceive(_HTTP_HANDLE* handle, void* buffer, std::size_t size, std::size_t* received,
                     std::uint8_t wait, _HTTP_RESPONSE_INFO* info) {
    if (received != nullptr) {
        *received = 0;
    }
    if (handle == nullptr) {
        return legacy_transport::kInvalidArgument;
    }
    if (!handle->transport || !handle->transport->IsConnected() || buffer == nullptr || size == 0) {
        return failHandle(*handle, legacy_transport::kInvalidArgument);
    }
    try {
        if (handle->state == kHandleRequestSent) {
            if (!handle->response) {
                handle->response.reset(HttpNewResponse());
                if (!handle->response) {
                    return failHandle(*handle, legacy_transport::kOutOfMemory);
                }
            }
            const int code = HttpReadResponseHead(handle->transport.get(), handle->response.get(),
                                                  wait, &handle->body.partialLine);
            if (code == legacy_transport::kEndOfData || code == legacy_transport::kNoDataYet) {
                return code;
            }
            if (code != legacy_transport::kSuccess) {
                return failHandle(*handle, code);
            }
            const int mapped = HttpStatusToResult(handle->response->status);
            HttpFillResponseInfo(info, mapped, handle->response.get());
            if (mapped != legacy_transport::kSuccess) {
                return failHandle(*handle, mapped);
            }
            handle->state = kHandleReadingBody;
            handle->body = HttpBodyState();
        }
        if (handle->state != kHandleReadingBody) {
            return failHandle(*handle, legacy_transport::kInvalidArgument);
        }
        const int code = HttpReadBody(handle->transport.get(), handle->response.get(), handle->body,
                                      buffer, size, received, wait);
        if (code == legacy_transport::kEndOfData) {
            handle->state = kHandleBodyComplete;
            HttpCloseUnlessPersistent(handle->response.get(), handle->transport.get());
        } else if (code != legacy_transport::kSuccess && code != legacy_transport::kNoDataYet) {
            failHandle(*handle, code);
        }
        return code;
    } catch (const std::bad_alloc&) {
        return failHandle(*handle, legacy_transport::kOutOfMemory);
    }
}

int TransportClose(_HTTP_HANDLE* handle) {
    if (handle == nullptr) {
        return legacy_transport::kInvalidArgument;
    }
    delete handle;
    return legacy_transport::kSuccess;
}

int TransportRequest(int mode, const _HTTP_TARGET_A* target, const _HTTP_CREDENTIALS_A* credentials,
                     _HTTP_EXCHANGE_A* exchange, const char* extraHeaders,
                     std::int32_t timeoutSeconds, std::uint64_t, const void* tlsParameters,
                     _HTTP_RESPONSE_INFO* info) {
    if (target == nullptr || exchange == nullptr) {
        return legacy_transport::kInvalidArgument;
    }
    const _HTTP_REQUEST_A request{exchange->contentLength, exchange->body, exchange->query,
                                  exchange->contentType};
    if (mode == 0 && request.body != nullptr && request.contentLength != 0) {
        return legacy_transport::kInvalidArgument;
    }
    HttpExchangeContext context;
    context.buffer = exchange->responseBuffer;
    context.capacity = exchange->responseCapacity;
    context.keepErrorBodies = exchange->keepErrorBodies != 0;
    int code = legacy_transport::kSuccess;
    try {
        code = forEachAddress(*target, [&](const _HTTP_TARGET_A& tried) {
            context.stored = 0;
            HttpOpening opening;
            return HttpBeginRequest(mode, tried, credentials, request, HttpExchangeForm::OneShot,
                                    &context, extraHeaders, timeoutSeconds, tlsParameters, info,
                                    opening);
        });
    } catch (const std::bad_alloc&) {
        code = legacy_transport::kOutOfMemory;
    }
    if (code == legacy_transport::kSuccess || context.keepErrorBodies) {
        exchange->responseCapacity = context.stored;
    }
    return code;
}

int TransportRequestW(int mode, const _HTTP_TARGET_W* target,
                      const _HTTP_CREDENTIALS_W* credentials, _HTTP_EXCHANGE_W* exchange,
                      const wchar_t* extraHeaders, std::int32_t timeoutSeconds,
                      std::uint64_t reserved, const void* tlsParameters,
                      _HTTP_RESPONSE_INFO* info) {
    if (target == nullptr || exchange == nullptr) {
        return legacy_transport::kInvalidArgument;
    }
    try {
        const NarrowedTarget narrowTarget(*target);
        std::optional<NarrowedCredentials> narrowCredentials;
        if (credentials != nullptr) {
            narrowCredentials.emplace(*credentials);
        }
        const NarrowedText query = narrowed(exchange->query);
        const NarrowedText contentType = narrowed(exchange->contentType);
        const NarrowedText extra = narrowed(extraHeaders);
        _HTTP_EXCHANGE_A narrow{exchange->contentLength,
                                exchange->body,
                                query.get(),
                                contentType.get(),
                                exchange->responseCapacity,
                                exchange->responseBuffer,
                                exchange->keepErrorBodies};
        const int code =
            TransportRequest(mode, &narrowTarget.target,
                             narrowCredentials ? &narrowCredentials->credentials : nullptr, &narrow,
                             extra.get(), timeoutSeconds, reserved, tlsParameters, info);
        exchange->responseCapacity = narrow.responseCapacity;
        return code;
    } catch (const std::bad_alloc&) {
        return legacy_transport::kOutOfMemory;
    }
}

namespace {

// The response record behind an accessor: 0, or the accessor's failure.
int readableResponse(const _HTTP_HANDLE* handle) {
    if (handle == nullptr) {
        return legacy_transport::kInvalidArgument;
    }
    if (handle->state != kHandleReadingBody && handle->state != kHandleBodyComplete) {
        return legacy_transport::kNotYetAvailable;
    }
    return handle->response ? legacy_transport::kSuccess : legacy_transport::kNoResponseRecord;
}

// The response's Content-Type: 0, or the accessor's failure.
int contentTypeOf(const _HTTP_HANDLE* handle, const char*& value) {
    if (const int code = readableResponse(handle); code != legacy_transport::kSuccess) {
        return code;
    }
    value = http::HttpBufferText(handle->response->contentType);
    return value != nullptr ? legacy_transport::kSuccess : legacy_transport::kNoContentType;
}

// A copy of `value` in units of `Char` that the caller frees, when `text` is given. No narrow
// character becomes more than one unit per byte. 0, or 20000.
template <typename Char, typename Convert>
int copyForCaller(const char* value, Char** text, Convert convert) {
    if (text == nullptr) {
        return legacy_transport::kSuccess;
    }
    const std::size_t units = std::strlen(value) + 1;
    *text = static_cast<Char*>(std::calloc(units, sizeof(Char)));
    if (*text == nullptr) {
        return legacy_transport::kOutOfMemory;
    }
    convert(value, *text, units);
    return legacy_transport::kSuccess;
}

void copyNarrow(const char* value, char* text, std::size_t units) {
    std::memcpy(text, value, units);
}

// Numeric address texts are ASCII.
void widenAscii(const char* value, wchar_t* text, std::size_t units) {
    for (std::size_t i = 0; i < units; ++i) {
        text[i] = static_cast<wchar_t>(static_cast<unsigned char>(value[i]));
    }
}

void widenToUtf16(const char* value, char16_t* text, std::size_t units) {
    tutils::MakeUnicodeStringFromAnsi(value, text, units);
}

// The peer's numeric text into `buffer`: 0, or the accessor's failure.
int peerAddress(_HTTP_HANDLE* handle, char (&buffer)[kPeerTextSize], std::uint16_t* port,
                int* family) {
    if (handle == nullptr || !handle->transport) {
        return legacy_transport::kInvalidArgument;
    }
    return handle->transport->GetPeerAddress(buffer, sizeof buffer, port, family)
               ? legacy_transport::kSuccess
               : legacy_transport::kNotYetAvailable;
}

}  // namespace

int TransportGetContentLength(_HTTP_HANDLE* handle, std::uint64_t* length) {
    if (const int code = readableResponse(handle); code != legacy_transport::kSuccess) {
        return code;
    }
    if (length != nullptr) {
        *length = handle->response->contentLength;
    }
    return legacy_transport::kSuccess;
}

int TransportGetContentType(_HTTP_HANDLE* handle, char** text) {
    const char* value = nullptr;
    const int code = contentTypeOf(handle, value);
    return code != legacy_transport::kSuccess ? code : copyForCaller(value, text, copyNarrow);
}

int TransportGetContentTypeW(_HTTP_HANDLE* handle, char16_t** text) {
    const char* value = nullptr;
    const int code = contentTypeOf(handle, value);
    return code != legacy_transport::kSuccess ? code : copyForCaller(value, text, widenToUtf16);
}

int TransportGetPeerAddress(_HTTP_HANDLE* handle, char** text, std::uint16_t* port, int* family) {
    char buffer[kPeerTextSize] = {};
    const int code = peerAddress(handle, buffer, port, family);
    return code != legacy_transport::kSuccess ? code : copyForCaller(buffer, text, copyNarrow);
}

int TransportGetPeerAddressW(_HTTP_HANDLE* handle, wchar_t** text, std::uint16_t* port,
                             int* family) {
    char buffer[kPeerTextSize] = {};
    const int code = peerAddress(handle, buffer, port, family);
    return code != legacy_transport::kSuccess ? code : copyForCaller(buffer, text, widenAscii);
}

_HTTP_TARGET_A* TransportParseUrl(const char* url, const char* proxyHost, std::uint32_t proxyPort,
                                  std::uint8_t eachAddress, std::uint8_t directFallback) {
    if (url == nullptr) {
        return nullptr;
    }
    const std::string_view text(url);
    bool secure = false;
    std::size_t prefix = 0;
    if (text.rfind("http://", 0) == 0) {
        prefix = 7;
    } else if (text.rfind("https://", 0) == 0) {
        secure = true;
        prefix = 8;
    } else {
        return nullptr;
    }
    try {
        std::string host;
        std::string path;
        std::optional<std::string_view> portText;
        if (!HttpSplitUrl(text.substr(prefix), host, portText, path)) {
            return nullptr;
        }
        std::uint64_t port = secure ? 443 : 80;
        if (portText && !portText->empty() && portText->front() >= '0' &&
            portText->front() <= '9') {
            port = 0;
            for (const char c : *portText) {
                if (c < '0' || c > '9') {
                    break;
                }
                port = port * 10 + static_cast<std::uint64_t>(c - '0');
                if (port > 0xFFFFFFFFu) {
                    return nullptr;
                }
            }
        }
        _HTTP_TARGET_A fixed{};
        fixed.port = static_cast<std::uint32_t>(port);
        fixed.proxyPort = proxyPort;
        fixed.secure = secure ? 1 : 0;
        fixed.eachAddress = eachAddress;
        fixed.directFallback = directFallback;
        CParamStructHelper<_HTTP_TARGET_A> block(fixed);
        block.AddText(&_HTTP_TARGET_A::host, host.c_str());
        block.AddText(&_HTTP_TARGET_A::path, path.c_str());
        block.AddText(&_HTTP_TARGET_A::proxyHost, proxyHost);
        return block.DetachRecord();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
