#include "legacy/http/HttpMessage.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "legacy/CTransport.h"

namespace {

// Status codes to result codes, as ranges tried in order; a status from 500 up that no row
// holds is 20017.
struct HttpStatusRow {
    std::int32_t low;
    std::int32_t high;
    int code;
};

constexpr HttpStatusRow kHttpStatusRows[] = {
    {INT_MIN, 199, legacy_transport::kStatusUnexpected},
    {200, 200, legacy_transport::kSuccess},
    {201, 201, legacy_transport::kStatusRedirect},
    {202, 202, legacy_transport::kStatusClientError},
    {203, 206, legacy_transport::kSuccess},
    {207, 299, legacy_transport::kStatusClientError},
    {300, 300, legacy_transport::kStatusUnexpected},
    {301, 302, legacy_transport::kStatusRedirect},
    {303, 303, legacy_transport::kStatusUnexpected},
    {304, 304, legacy_transport::kStatusNotModified},
    {305, 305, legacy_transport::kStatusUseProxy},
    {306, 306, legacy_transport::kStatusUnexpected},
    {307, 308, legacy_transport::kStatusRedirect},
    {309, 399, legacy_transport::kStatusUnexpected},
    {400, 400, legacy_transport::kStatusClientError},
    {401, 401, legacy_transport::kServerAuthenticationRequired},
    {402, 402, legacy_transport::kStatusClientError},
    {403, 403, legacy_transport::kStatusForbidden},
    {404, 404, legacy_transport::kStatusUnexpected},
    {405, 405, legacy_transport::kStatusMethodNotAllowed},
    {406, 406, legacy_transport::kStatusClientError},
    {407, 407, legacy_transport::kProxyAuthenticationRequired},
    {408, 409, legacy_transport::kStatusClientError},
    {410, 410, legacy_transport::kStatusUnexpected},
    {411, 499, legacy_transport::kStatusClientError},
    {502, 502, legacy_transport::kStatusBadGateway},
    {503, 503, legacy_transport::kStatusServiceUnavailable},
    {511, 511, legacy_transport::kStatusNetworkAuthenticationRequired},
};
constexpr int kHttpOtherServerStatus = legacy_transport::kStatusServerError;

// What a line of a response head does, by the name it starts with.
enum class HttpHeadAction {
    StatusLine,
    Ignore,
    ContentLength,
    Connection,
    TransferEncoding,
    Location,
    ETag,
    ContentType,
    ProxyConnection,
    ProxyChallenge,
    ServerChallenge,
    HeadEnd,
    BypassCache,
    RetryAfter,
    LastModified,
};

struct HttpHeadRow {
    std::string_view name;
    HttpHeadAction action;
};

// Compared case-insensitively with the start of each line, first row first: the order matters
// where one name starts another line's text ("Content-Location:" never reaches "Location:").
constexpr HttpHeadRow kHttpHeadRows[] = {
    {"HTTP/", HttpHeadAction::StatusLine},
    {"HOST:", HttpHeadAction::Ignore},
    {"Content-Length:", HttpHeadAction::ContentLength},
    {"Content-Range:", HttpHeadAction::Ignore},
    {"Connection:", HttpHeadAction::Connection},
    {"Content-Encoding:", HttpHeadAction::Ignore},
    {"Transfer-Encoding:", HttpHeadAction::TransferEncoding},
    {"Accept-Encoding:", HttpHeadAction::Ignore},
    {"Location:", HttpHeadAction::Location},
    {"Content-Location:", HttpHeadAction::Ignore},
    {"ETag:", HttpHeadAction::ETag},
    {"If-Match:", HttpHeadAction::Ignore},
    {"If-None-Match:", HttpHeadAction::Ignore},
    {"If-Range:", HttpHeadAction::Ignore},
    {"X-TALV-Mode:", HttpHeadAction::Ignore},
    {"User-Agent:", HttpHeadAction::Ignore},
    {"Range:", HttpHeadAction::Ignore},
    {"Content-Type:", HttpHeadAction::ContentType},
    {"DataLen:", HttpHeadAction::Ignore},
    {"Referer:", HttpHeadAction::Ignore},
    {"Proxy-Connection:", HttpHeadAction::ProxyConnection},
    {"Proxy-Authenticate:", HttpHeadAction::ProxyChallenge},
    {"WWW-Authenticate:", HttpHeadAction::ServerChallenge},
    {"\r\n", HttpHeadAction::HeadEnd},
    {"X-Bypass-Cache", HttpHeadAction::BypassCache},
    {"Retry-After:", HttpHeadAction::RetryAfter},
    {"Last-Modified:", HttpHeadAction::LastModified},
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The value after the name: without leading blanks and tabs and without the line's end.
std::string headValue(std::string_view line, std::size_t nameLength) {
    std::string_view value = line.substr(nameLength);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
        value.remove_suffix(1);
    }
    return std::string(value);
}

// A whole text into the buffer, NUL-terminated; false when memory runs out.
bool setBufferText(CBuffer& buffer, const std::string& text) {
    buffer.Empty();
    return buffer.AddToBuffer(text.c_str(), text.size() + 1) >= 0;
}

// A C integer (decimal, "0x" hexadecimal, leading-0 octal, optional sign) at the start of the
// text; false when it has no digits or leaves the 32-bit range.
bool readCInteger(const char*& text, std::int32_t& value) {
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text, &end, 0);
    if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        return false;
    }
    value = static_cast<std::int32_t>(number);
    text = end;
    return true;
}

// "1.1 200 OK": the major version, a ".", the minor version, then a non-empty rest that
// starts with the status.
bool readStatusLine(const std::string& value, http::CHTTPResponse& response) {
    const char* at = value.c_str();
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t status = 0;
    if (!readCInteger(at, major) || *at != '.') {
        return false;
    }
    ++at;
    if (!readCInteger(at, minor) || *at == '\0' || !readCInteger(at, status)) {
        return false;
    }
    response.major = major;
    response.minor = minor;
    response.status = status;
    return true;
}

// Decimal digits only (blanks around them allowed): a length read with C's base rules would
// take "010" for 8 and frame the body wrongly.
bool readDecimalLength(const std::string& value, std::uint64_t& length) {
    std::string_view digits(value);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
        digits.remove_suffix(1);
    }
    if (digits.empty()) {
        return false;
    }
    std::uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (legacy_transport::kUnknownLength - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    length = number;
    return true;
}

// "Keep-Alive" 0, "Close" 1, anything else -1.
std::int32_t connectionValue(const std::string& value) {
    if (startsWithNoCase(value, "Keep-Alive")) {
        return 0;
    }
    return startsWithNoCase(value, "Close") ? 1 : -1;
}

bool appendChallenge(http::CHTTPBufferArray& challenges, const std::string& value) {
    http::CHTTPBuffer held;
    if (!setBufferText(held, value)) {
        return false;
    }
    const std::int64_t index = challenges.GetSize();
    if (!challenges.SetSize(index + 1, -1)) {
        return false;
    }
    challenges[index] = held;
    return true;
}

// Applies one line to the record: 0, 20007 for a malformed status line or length, 20000.
int applyHeadLine(const std::string& line, http::CHTTPResponse& response) {
    const HttpHeadRow* row = nullptr;
    for (const HttpHeadRow& candidate : kHttpHeadRows) {
        if (startsWithNoCase(line, candidate.name)) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) {
        return legacy_transport::kSuccess;
    }
    const std::string value = headValue(line, row->name.size());
    bool stored = true;
    switch (row->action) {
        case HttpHeadAction::StatusLine:
            return readStatusLine(value, response) ? legacy_transport::kSuccess
                                                   : legacy_transport::kMalformedResponse;
        case HttpHeadAction::Ignore:
            break;
        case HttpHeadAction::ContentLength: {
            // Two different lengths: a proxy on the way may frame the body by the other one,
            // and what follows it would be read as the next response.
            std::uint64_t length = 0;
            if (!readDecimalLength(value, length) ||
                (response.contentLength != legacy_transport::kUnknownLength &&
                 response.contentLength != length)) {
                return legacy_transport::kMalformedResponse;
            }
            response.contentLength = length;
            return legacy_transport::kSuccess;
        }
        case HttpHeadAction::Connection:
            if (response.connection == -1) {
                response.connection = connectionValue(value);
            }
            break;
        case HttpHeadAction::ProxyConnection:
            if (response.proxyConnection == -1) {
                response.proxyConnection = connectionValue(value);
            }
            break;
        case HttpHeadAction::TransferEncoding:
            if (response.transferEncoding == -1) {
                if (startsWithNoCase(value, "identity")) {
                    response.transferEncoding = 0;
                } else if (startsWithNoCase(value, "chunked")) {
                    response.transferEncoding = 1;
                }
            }
            break;
        case HttpHeadAction::Location:
            stored = setBufferText(response.location, value);
            break;
        case HttpHeadAction::ETag:
            stored = setBufferText(response.etag, value);
            break;
        case HttpHeadAction::ContentType:
            stored = setBufferText(response.contentType, value);
            break;
        case HttpHeadAction::LastModified:
            stored = setBufferText(response.lastModified, value);
            break;
        case HttpHeadAction::ProxyChallenge:
            stored = appendChallenge(response.proxyChallenges, value);
            break;
        case HttpHeadAction::ServerChallenge:
            stored = appendChallenge(response.serverChallenges, value);
            break;
        case HttpHeadAction::HeadEnd:
            response.headComplete = 1;
            break;
        case HttpHeadAction::BypassCache:
            response.bypassCache = 1;
            break;
        case HttpHeadAction::RetryAfter: {
            // A date has no leading digits and counts as 0.
            const long long seconds = std::strtoll(value.c_str(), nullptr, 10);
            response.retryAfter =
                static_cast<std::int32_t>(std::clamp<long long>(seconds, INT_MIN, INT_MAX));
            break;
        }
    }
    return stored ? legacy_transport::kSuccess : legacy_transport::kOutOfMemory;
}

// One line with its end. Waiting: a line begun by an earlier non-waiting read is continued;
// 20010 when a receive fails. Not waiting: 20021 with the part read kept in *partialLine, or
// 20010 when the connection failed.
int readHttpLine(CTransportSSL& transport, std::string* partialLine, bool wait, std::string& line) {
    if (wait) {
        std::string begun;
        if (partialLine != nullptr) {
            begun.swap(*partialLine);
        }
        const std::size_t left = kHttpLineLimit - std::min(begun.size(), kHttpLineLimit);
        if (const int code = transport.ReadLineBounded(line, left);
            code != legacy_transport::kSuccess) {
            return code;
        }
        line.insert(0, begun);
        return legacy_transport::kSuccess;
    }
    const int code = transport.ReadLineNoWait(partialLine, kHttpLineLimit);
    if (code != legacy_transport::kSuccess) {
        return code;
    }
    line.clear();
    line.swap(*partialLine);
    return legacy_transport::kSuccess;
}

bool hasNoBody(std::int32_t status) {
    return status == 204 || status == 304 || (status >= 100 && status <= 199);
}

// A chunk-size line: hexadecimal digits of at most 32 bits, anything after them (extensions)
// ignored.
bool readChunkSize(const std::string& line, std::uint64_t& size) {
    std::uint64_t number = 0;
    std::size_t digits = 0;
    for (const char c : line) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            break;
        }
        number = number * 16 + static_cast<std::uint64_t>(digit);
        if (number > 0xFFFFFFFFu) {
            return false;
        }
        ++digits;
    }
    size = number;
    return digits > 0;
}

std::string withoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}

// Receives at most `want` bytes into the body; the peer closing is 20019 here.
int receiveBodyPart(CTransportSSL& transport, HttpBodyState& state, void* buffer, std::size_t want,
                    std::size_t* received, bool wait) {
    std::size_t count = 0;
    const int code = transport.ReceiveEx(buffer, want, &count, wait ? 1 : 0);
    if (code == legacy_transport::kEndOfData) {
        return legacy_transport::kClosedBeforeComplete;
    }
    if (code != legacy_transport::kSuccess) {
        return code;
    }
    state.consumed += count;
    *received = count;
    return legacy_transport::kSuccess;
}

int readChunkedBody(CTransportSSL& transport, HttpBodyState& state, void* buffer, std::size_t size,
                    std::size_t* received, bool wait) {
    std::string line;
    for (;;) {
        if (state.chunkSize == legacy_transport::kUnknownLength) {
            if (const int code = readHttpLine(transport, &state.partialLine, wait, line);
                code != legacy_transport::kSuccess) {
                return code;
            }
            std::uint64_t chunkSize = 0;
            if (!readChunkSize(withoutLineEnd(line), chunkSize)) {
                return legacy_transport::kMalformedResponse;
            }
            state.chunkSize = chunkSize;
            state.consumed = 0;
        }
        if (state.consumed < state.chunkSize) {
            const std::uint64_t left = state.chunkSize - state.consumed;
            return receiveBodyPart(transport, state, buffer,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(size, left)),
                                   received, wait);
        }
        if (const int code = readHttpLine(transport, &state.partialLine, wait, line);
            code != legacy_transport::kSuccess) {
            return code;
        }
        if (state.chunkSize != 0) {
            if (line != "\r\n") {
                return legacy_transport::kMalformedResponse;
            }
            state.chunkSize = legacy_transport::kUnknownLength;
            continue;
        }
        // After the last chunk: trailer lines up to the empty one.
        if (withoutLineEnd(line).empty()) {
            return legacy_transport::kEndOfData;
        }
    }
}

// The text of a host as it goes into a URI or a Host header: an IPv6 address in brackets.
std::string uriHost(const std::string& host) {
    if (host.find(':') != std::string::npos && host.front() != '[') {
        return "[" + host + "]";
    }
    return host;
}

}  // namespace

namespace http {

void CHTTPResponse::Clear() {
    status = 0;
    major = 0;
    minor = 0;
    contentType.Empty();
    transferEncoding = -1;
    connection = -1;
    proxyConnection = -1;
    contentLength = legacy_transport::kUnknownLength;
    proxyChallenges.RemoveAll();
    serverChallenges.RemoveAll();
    location.Empty();
    etag.Empty();
    lastModified.Empty();
    retryAfter = 0;
    headComplete = 0;
    bypassCache = 0;
    headLines = 0;
}

const char* HttpBufferText(const CBuffer& buffer) {
    return buffer.GetLength() != 0 ? reinterpret_cast<const char*>(buffer.GetData()) : nullptr;
}

}  // namespace http

http::CHTTPResponse* HttpNewResponse() {
    return new (std::nothrow) http::CHTTPResponse();
}

bool HttpFormatRequestHead(const http::CHTTPRequest& head, std::string& text) {
    text.clear();
    if (head.method.empty() || head.host.empty() ||
        (head.path.empty() && strcasecmp(head.method.c_str(), "CONNECT") != 0)) {
        return false;
    }
    const std::string port = std::to_string(head.port);
    std::string out = head.method + " ";
    if (!head.absoluteHost.empty()) {
        if (head.scheme == 1) {
            out += "https://";
        } else if (head.scheme == 0) {
            out += "http://";
        }
        out += uriHost(head.absoluteHost) + ":" + port;
    }
    out += head.path;
    if (!head.query.empty()) {
        out += "?" + head.query;
    }
    out += " HTTP/1.1\r\n";
    out += "Host: " + uriHost(head.host) + ":" + port + "\r\n";
    const auto header = [&out](const char* name, const std::string& value) {
        if (!value.empty()) {
            out += std::string(name) + ": " + value + "\r\n";
        }
    };
    header("Content-Type", head.contentType);
    if (head.contentLength != legacy_transport::kUnknownLength) {
        header("Content-Length", std::to_string(head.contentLength));
    }
    header("Transfer-Encoding", head.transferEncoding);
    header("Connection", head.connection);
    header("Proxy-Connection", head.proxyConnection);
    // A value without a space has no scheme word and is no credential.
    if (head.authorization.find(' ') != std::string::npos) {
        header("Authorization", head.authorization);
    }
    if (head.proxyAuthorization.find(' ') != std::string::npos) {
        header("Proxy-Authorization", head.proxyAuthorization);
    }
    out += head.extra;
    out += "\r\n";
    text = std::move(out);
    return true;
}

int HttpWriteRequestHead(CTransport* transport, const http::CHTTPRequest& head,
                         std::uint8_t flush) {
    std::string text;
    if (transport == nullptr || !HttpFormatRequestHead(head, text) ||
        transport->Reconnect() != legacy_transport::kSuccess) {
        return legacy_transport::kRequestNotSent;
    }
    if (const int code = HttpSendResultCode(transport->Write(text.data(), text.size()));
        code != legacy_transport::kSuccess) {
        return code;
    }
    return flush != 0 ? HttpSendResultCode(transport->Flush()) : legacy_transport::kSuccess;
}

int HttpSendResultCode(std::int64_t result) {
    if (result == -2) {
        return legacy_transport::kSendFailedDistinct;
    }
    return result < 0 ? legacy_transport::kRequestNotSent : legacy_transport::kSuccess;
}

int HttpReadResponseHead(CTransportSSL* transport, http::CHTTPResponse* response, std::uint8_t wait,
                         std::string* partialLine) {
    if (transport == nullptr || response == nullptr || (wait == 0 && partialLine == nullptr)) {
        return legacy_transport::kInvalidArgument;
    }
    // A new head starts on a cleared record; one that a non-waiting read left half-way is
    // continued, by either kind of read.
    const bool inHead =
        !response->headComplete &&
        (response->status != 0 || (partialLine != nullptr && !partialLine->empty()));
    if (response->headComplete || (wait != 0 && !inHead)) {
        response->Clear();
    }
    std::string line;
    for (;;) {
        const int read = readHttpLine(*transport, partialLine, wait != 0, line);
        if (read == legacy_transport::kNoDataYet) {
            return legacy_transport::kNoDataYet;
        }
        // A server that sends a line or a head without end would hold the client for ever.
        if (read == legacy_transport::kMalformedResponse ||
            (read == legacy_transport::kSuccess && ++response->headLines > kHttpHeadLineLimit)) {
            transport->Disconnect();
            return legacy_transport::kMalformedResponse;
        }
        if (read != legacy_transport::kSuccess) {
            return legacy_transport::kClosedBeforeComplete;
        }
        const int applied = applyHeadLine(line, *response);
        if (applied == legacy_transport::kMalformedResponse) {
            transport->Disconnect();
        }
        if (applied != legacy_transport::kSuccess) {
            return applied;
        }
        if (response->headComplete) {
            if (response->status != 100) {
                return legacy_transport::kSuccess;
            }
            const std::uint32_t linesSoFar = response->headLines;
            response->Clear();
            response->headLines = linesSoFar;
        }
    }
}

int HttpStatusToResult(std::int32_t status) {
    for (const HttpStatusRow& row : kHttpStatusRows) {
        if (status >= row.low && status <= row.high) {
            return row.code;
        }
    }
    return kHttpOtherServerStatus;
}

int HttpReadBody(CTransportSSL* transport, const http::CHTTPResponse* response,
                 HttpBodyState& state, void* buffer, std::size_t size, std::size_t* received,
                 std::uint8_t wait) {
    std::size_t ignored = 0;
    std::size_t& count = received != nullptr ? *received : ignored;
    count = 0;
    if (transport == nullptr || response == nullptr || buffer == nullptr || size == 0) {
        return legacy_transport::kInvalidArgument;
    }
    if (hasNoBody(response->status)) {
        return legacy_transport::kEndOfData;
    }
    if (response->transferEncoding == 1) {
        return readChunkedBody(*transport, state, buffer, size, &count, wait != 0);
    }
    const std::uint64_t length = response->contentLength;
    if (length == legacy_transport::kUnknownLength) {
        // Without a length the body runs until the peer closes.
        std::size_t got = 0;
        const int code = transport->ReceiveEx(buffer, size, &got, wait);
        if (code == legacy_transport::kSuccess) {
            state.consumed += got;
            count = got;
        }
        return code;
    }
    if (state.consumed >= length) {
        return legacy_transport::kEndOfData;
    }
    const std::uint64_t left = length - state.consumed;
    return receiveBodyPart(*transport, state, buffer,
                           static_cast<std::size_t>(std::min<std::uint64_t>(size, left)), &count,
                           wait != 0);
}

void HttpCloseUnlessPersistent(const http::CHTTPResponse* response, CTransport* transport) {
    if (response == nullptr || transport == nullptr) {
        return;
    }
    const bool oldVersion = response->major <= 0 || (response->major == 1 && response->minor <= 0);
    if (oldVersion || response->connection == 1 || response->proxyConnection == 1) {
        transport->Disconnect();
    }
}

bool HttpFillResponseInfo(_HTTP_RESPONSE_INFO* info, int code,
                          const http::CHTTPResponse* response) {
    if (info == nullptr || response == nullptr) {
        return true;
    }
    info->status = static_cast<std::uint32_t>(response->status);
    if (code == legacy_transport::kStatusServiceUnavailable) {
        info->retryAfter = static_cast<std::uint32_t>(response->retryAfter);
    }
    bool copied = true;
    const auto replace = [&copied](char*& field, const CBuffer& value) {
        const char* text = http::HttpBufferText(value);
        if (text == nullptr) {
            return;
        }
        char* copy = strdup(text);
        if (copy == nullptr) {
            copied = false;
            return;
        }
        std::free(field);
        field = copy;
    };
    replace(info->etag, response->etag);
    replace(info->lastModified, response->lastModified);
    return copied;
}
