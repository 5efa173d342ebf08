#pragma once
// The legacy base library's HTTP/1.1 client, as procedural entry points. A caller describes
// where to go (`_HTTP_TARGET_A`), whom to be (`_HTTP_CREDENTIALS_A`, Basic only) and what to
// send (`_HTTP_REQUEST_A`), and gets a request handle through which it streams a POST body
// and reads the response body in pieces; `TransportRequest` does a whole exchange into the
// caller's buffer. Connections go directly or through an HTTP proxy (an https target is
// tunnelled with CONNECT), a 401 or 407 is answered once, X-Bypass-Cache is retried up to ten
// times and redirects are followed up to ten times within one open.
//
// There is no TLS engine behind the client: an https target ends with 20027 once the TCP
// connection (and, through a proxy, the CONNECT exchange) is made.
//
// Every entry point returns 0 or a code of legacy/TransportCodes.h and never throws. Texts are
// NUL-terminated; a NULL text is an absent value. Host, path and query may hold no control
// characters (nor, host and path, spaces): such a target is refused with 20005, and a
// redirect to such a place with 20022. The server's credentials are given only to the
// scheme, host and port of the original target, the proxy's only to the configured proxy.
//
// A handle belongs to one thread at a time; different handles are independent. Every wait
// (connecting, each send, each receive) is bounded by the handle's time-out.

#include <cstddef>
#include <cstdint>

#include "legacy/TransportCodes.h"

namespace legacy_transport {
// A content length that is not known (a chunked body) or was not announced.
inline constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};
// How many redirects one open follows before it gives up with 20012.
inline constexpr int kMaxRedirects = 10;
// How many responses carrying X-Bypass-Cache one exchange takes before 20024.
inline constexpr int kBypassCacheBudget = 10;
}  // namespace legacy_transport

// Where the request goes. `host` is a name or a numeric address (IPv6 without brackets);
// `path` gets a leading "/" when it lacks one, NULL is "/". A NULL or empty `proxyHost` is a
// direct connection. `eachAddress`: resolve the host first and try the whole request once per
// address. `directFallback`: connect directly when the proxy cannot be resolved or reached.
struct _HTTP_TARGET_A {
    const char* host;
    std::uint32_t port;
    const char* path;
    const char* proxyHost;
    std::uint32_t proxyPort;
    std::uint8_t secure;
    std::uint8_t eachAddress;
    std::uint8_t directFallback;
};

// A NULL user does not answer 401 (proxy user: 407); a NULL password is empty.
struct _HTTP_CREDENTIALS_A {
    const char* user;
    const char* password;
    const char* proxyUser;
    const char* proxyPassword;
};

// `contentLength` kUnknownLength sends a POST body chunked. `body` is the whole POST body,
// or NULL when it is streamed with TransportSend. `query` (GET only) goes after "?", with
// space and "/" percent-encoded.
struct _HTTP_REQUEST_A {
    std::uint64_t contentLength;
    const void* body;
    const char* query;
    const char* contentType;
};

// A one-shot exchange: the request fields, then the response buffer. `responseCapacity` is the
// buffer's size on the way in and the count of body bytes stored on the way out.
// `keepErrorBodies`: a response mapped to an error still has its body stored.
struct _HTTP_EXCHANGE_A {
    std::uint64_t contentLength;
    const void* body;
    const char* query;
    const char* contentType;
    std::uint64_t responseCapacity;
    void* responseBuffer;
    std::uint8_t keepErrorBodies;
};

// The wide forms: the same fields with 32-bit wide texts, converted to the locale's narrow set
// before use (a text that does not convert is sent as empty).
struct _HTTP_TARGET_W {
    const wchar_t* host;
    std::uint32_t port;
    const wchar_t* path;
    const wchar_t* proxyHost;
    std::uint32_t proxyPort;
    std::uint8_t secure;
    std::uint8_t eachAddress;
    std::uint8_t directFallback;
};

struct _HTTP_CREDENTIALS_W {
    const wchar_t* user;
    const wchar_t* password;
    const wchar_t* proxyUser;
    const wchar_t* proxyPassword;
};

struct _HTTP_REQUEST_W {
    std::uint64_t contentLength;
    const void* body;
    const wchar_t* query;
    const wchar_t* contentType;
};

struct _HTTP_EXCHANGE_W {
    std::uint64_t contentLength;
    const void* body;
    const wchar_t* query;
    const wchar_t* contentType;
    std::uint64_t responseCapacity;
    void* responseBuffer;
    std::uint8_t keepErrorBodies;
};

// What the last response head said. The record owns its two texts (free() them): a new value
// frees the one it replaces, so a caller starts the record zeroed. `retryAfter` is written
// only for a 503; fields without a value are left as they were.
struct _HTTP_RESPONSE_INFO {
    std::uint32_t retryAfter;
    std::uint32_t status;
    char* etag;
    char* lastModified;
};

// One request and its response on one connection; made by TransportConnect, freed only by
// TransportClose.
struct _HTTP_HANDLE;

// Opens a request: mode 0 GET, 1 POST. For a POST with a body (or a length of 0) the whole
// request is sent; with no body and a length, the head is sent and the body is streamed with
// TransportSend. Returns after the response head (GET, whole POST) or once the body may be
// sent. `extraHeaders` is appended verbatim (each line ending with CR LF). `reserved` is
// ignored; `tlsParameters` is NULL or 16 bytes kept by the transport. 0 with the handle in
// *handle, or a code and NULL.
int TransportConnect(int mode, const _HTTP_TARGET_A* target, const _HTTP_CREDENTIALS_A* credentials,
                     const _HTTP_REQUEST_A* request, _HTTP_HANDLE** handle,
                     const char* extraHeaders, std::int32_t timeoutSeconds, std::uint64_t reserved,
                     const void* tlsParameters, _HTTP_RESPONSE_INFO* info);
int TransportConnectW(int mode, const _HTTP_TARGET_W* target,
                      const _HTTP_CREDENTIALS_W* credentials, const _HTTP_REQUEST_W* request,
                      _HTTP_HANDLE** handle, const wchar_t* extraHeaders,
                      std::int32_t timeoutSeconds, std::uint64_t reserved,
                      const void* tlsParameters, _HTTP_RESPONSE_INFO* info);

// The next part of a streamed POST body. With a known length, more than announced is 20025
// and the last byte flushes; chunked, a call with no data ends the body.
int TransportSend(_HTTP_HANDLE* handle, const void* data, std::size_t length);

// Reads the response head (once) and the next piece of the body: 0 with data, 20020 at the
// end of the body, 20021 when `wait` is 0 and nothing has come yet, or an error code.
int TransportReceive(_HTTP_HANDLE* handle, void* buffer, std::size_t size, std::size_t* received,
                     std::uint8_t wait, _HTTP_RESPONSE_INFO* info);

// Closes the connection and frees the handle; 20005 for NULL.
int TransportClose(_HTTP_HANDLE* handle);

// A whole exchange: the POST body must be in the exchange, the response body goes into its
// buffer, the connection is closed before returning.
int TransportRequest(int mode, const _HTTP_TARGET_A* target, const _HTTP_CREDENTIALS_A* credentials,
                     _HTTP_EXCHANGE_A* exchange, const char* extraHeaders,
                     std::int32_t timeoutSeconds, std::uint64_t reserved, const void* tlsParameters,
                     _HTTP_RESPONSE_INFO* info);
int TransportRequestW(int mode, const _HTTP_TARGET_W* target,
                      const _HTTP_CREDENTIALS_W* credentials, _HTTP_EXCHANGE_W* exchange,
                      const wchar_t* extraHeaders, std::int32_t timeoutSeconds,
                      std::uint64_t reserved, const void* tlsParameters, _HTTP_RESPONSE_INFO* info);

// The response's Content-Length (kUnknownLength when absent). 20026 before the head was read.
int TransportGetContentLength(_HTTP_HANDLE* handle, std::uint64_t* length);
// A copy of the response's Content-Type that the caller frees (NULL `text` only checks);
// 20029 when there was none.
int TransportGetContentType(_HTTP_HANDLE* handle, char** text);
int TransportGetContentTypeW(_HTTP_HANDLE* handle, char16_t** text);
// A copy of the numeric text of the connected address that the caller frees, its port and
// family (1 IPv4, 2 IPv6, 3 Unix domain); any output may be NULL. 20026 when unknown.
int TransportGetPeerAddress(_HTTP_HANDLE* handle, char** text, std::uint16_t* port, int* family);
int TransportGetPeerAddressW(_HTTP_HANDLE* handle, wchar_t** text, std::uint16_t* port,
                             int* family);

// A target from "http://" or "https://" URL text (case-sensitive), in one block that the
// caller frees with free(). An IPv6 host is written in brackets and kept without them; the
// port defaults to 80 or 443; the path (with its query) defaults to "/". NULL for a NULL URL,
// another scheme, a bracket left open or no memory.
_HTTP_TARGET_A* TransportParseUrl(const char* url, const char* proxyHost, std::uint32_t proxyPort,
                                  std::uint8_t eachAddress, std::uint8_t directFallback);
