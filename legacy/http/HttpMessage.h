#pragma once
// The wire side of the legacy HTTP client: the text of a request head, a response head read
// line by line into a record, the mapping of a status to the client's result codes, the body
// in its three framings (Content-Length, chunked, until the peer closes) and whether the
// connection may stay open. Everything goes through the buffered socket (legacy/CTransport.h).
//
// Where the reading differs from what a plain reading of the headers would give:
// - Header names are matched as prefixes of the line, case-insensitively, first row of the
//   table first; "X-Bypass-Cache" needs no colon. Lines that match no row are ignored.
// - Versions and the status read as C integers (decimal, "0x" hexadecimal, leading-0 octal);
//   Content-Length reads as decimal only, and one that is not a decimal number is 20007.
// - Interim 100 heads are skipped; other 1xx heads are final and map to 20011.
// - An HTTP/1.0 (or older) response never keeps its connection, whatever it says.
//
// Results are codes of legacy/TransportCodes.h; nothing throws except std::bad_alloc from
// the text helpers, which the entry points turn into 20000. Nothing is synchronised.

#include <cstddef>
#include <cstdint>
#include <string>

#include "legacy/CArray.h"
#include "legacy/http/HttpClient.h"
#include "libwardhook/tutils/CBuffer.h"

class CTransport;
class CTransportSSL;

namespace http {

// One header value.
class CHTTPBuffer : public CBuffer {};

using CHTTPBufferArray = CArray<CHTTPBuffer, const CHTTPBuffer&>;

// A request head; an empty text is not sent.
struct CHTTPRequest {
    std::string method;
    // 1 https, 0 http, -1 none: the prefix of an absolute URI.
    std::int32_t scheme = -1;
    // When set, the request line carries scheme, this host and the port (the proxy form).
    std::string absoluteHost;
    // Written in the absolute URI and the Host header.
    std::uint32_t port = 0;
    std::string path;
    std::string query;
    // The Host header's host, before the port.
    std::string host;
    std::string contentType;
    // legacy_transport::kUnknownLength: no Content-Length header.
    std::uint64_t contentLength = legacy_transport::kUnknownLength;
    std::string transferEncoding;
    std::string connection;
    std::string proxyConnection;
    // Whole values, scheme word included; sent only when they hold a space.
    std::string authorization;
    std::string proxyAuthorization;
    // Header lines appended verbatim.
    std::string extra;
};

// A response head as far as it has been read. Text values are NUL-terminated in their buffers
// (empty buffers when absent).
class CHTTPResponse {
public:
    CHTTPResponse() = default;
    CHTTPResponse(const CHTTPResponse&) = delete;
    CHTTPResponse& operator=(const CHTTPResponse&) = delete;

    // Back to the state of a new record.
    void Clear();

    std::int32_t status = 0;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    CBuffer contentType;
    // -1 none seen, 0 identity, 1 chunked.
    std::int32_t transferEncoding = -1;
    // -1 none seen, 0 Keep-Alive, 1 Close.
    std::int32_t connection = -1;
    std::int32_t proxyConnection = -1;
    std::uint64_t contentLength = legacy_transport::kUnknownLength;
    // Every Proxy-Authenticate and WWW-Authenticate value, in order.
    CHTTPBufferArray proxyChallenges;
    CHTTPBufferArray serverChallenges;
    CBuffer location;
    CBuffer etag;
    CBuffer lastModified;
    std::int32_t retryAfter = 0;
    std::uint8_t headComplete = 0;
    std::uint8_t bypassCache = 0;
    // Lines read of this response's heads, those of interim 100 heads included.
    std::uint32_t headLines = 0;
};

// The text of a buffer that holds one, or null for an empty one.
const char* HttpBufferText(const CBuffer& buffer);

}  // namespace http

// A new, cleared record, or null when memory runs out.
http::CHTTPResponse* HttpNewResponse();

// The text of the head: false (and nothing in `text`) when it lacks a method or a host, or a
// path unless it is a CONNECT. An IPv6 host is written in brackets.
bool HttpFormatRequestHead(const http::CHTTPRequest& head, std::string& text);

// The code of a write or flush result of the transport: 0 for a count, 20031 for the distinct
// failure -2, 20006 for any other failure.
int HttpSendResultCode(std::int64_t result);

// Writes the head into the transport's write buffer, reconnecting a closed transport first;
// `flush` non-zero sends what is buffered. 20006 for a head refused, a failed reconnect or a
// failed send, 20031 for a send that reported -2.
int HttpWriteRequestHead(CTransport* transport, const http::CHTTPRequest& head, std::uint8_t flush);

// Reads one complete head, skipping interim 100 heads. With `wait` the record is cleared first
// and each line waits up to the time-out (a failed read is 20019). Without it a line that has
// not fully arrived goes into *partialLine (required) and 20021 is returned; the next call
// continues it and the record keeps what was parsed. A waiting call after a non-waiting one
// that stopped inside the head continues it the same way. A malformed status line is 20007
// and disconnects; so does a Content-Length that is not a decimal number or that differs
// from an earlier one (a body the two would frame differently), a line of kHttpLineLimit
// bytes without its end, and a response of more than kHttpHeadLineLimit head lines.
int HttpReadResponseHead(CTransportSSL* transport, http::CHTTPResponse* response, std::uint8_t wait,
                         std::string* partialLine);
// The longest line of a head or chunk framing, and the most lines of one response's heads.
inline constexpr std::size_t kHttpLineLimit = 16384;
inline constexpr std::uint32_t kHttpHeadLineLimit = 256;

// The status's result code: 0 for 200, 203-206; the table in the source for the rest.
int HttpStatusToResult(std::int32_t status);

// Where a body read stands: bytes delivered from the body or the current chunk, the chunk's
// size (legacy_transport::kUnknownLength until its size line is read) and a line read only in part.
struct HttpBodyState {
    std::uint64_t consumed = 0;
    std::uint64_t chunkSize = legacy_transport::kUnknownLength;
    std::string partialLine;
};

// The next piece of the body: 0 with bytes in *received, 20020 at its end (at once for 204,
// 304 and 1xx), 20021 when `wait` is 0 and nothing is there, 20019 when the peer closed inside
// a body of known length or a chunk, 20007 for a bad chunk size or chunk end or a framing line
// of kHttpLineLimit bytes, 20010 when a receive failed.
int HttpReadBody(CTransportSSL* transport, const http::CHTTPResponse* response,
                 HttpBodyState& state, void* buffer, std::size_t size, std::size_t* received,
                 std::uint8_t wait);

// Disconnects unless the response lets the connection persist (HTTP/1.1 or later without
// "Close" in Connection or Proxy-Connection).
void HttpCloseUnlessPersistent(const http::CHTTPResponse* response, CTransport* transport);

// Writes the status, for 20033 the Retry-After seconds, and the ETag and Last-Modified values
// that the response had into `info`; nothing when either is null. False when memory ran out
// for a text (what fitted is written).
bool HttpFillResponseInfo(_HTTP_RESPONSE_INFO* info, int code, const http::CHTTPResponse* response);
