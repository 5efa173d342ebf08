#pragma once
// Opening one HTTP request for the client's entry points (HttpClient.h): the connection
// (direct, or through an HTTP proxy with an optional fallback to a direct one), a CONNECT
// tunnel for https through a proxy, the request head and body, the response head, one Basic
// answer to a 401 and one to a 407, X-Bypass-Cache retries and redirects.
//
// Where this deliberately differs from answering every challenge and following every
// redirect:
// - Redirects are followed at most legacy_transport::kMaxRedirects times within one open; the next
// one ends it
//   with 20012 (its body drained).
// - The server's credentials answer a 401 only while scheme, host and port are the original
//   target's; after a redirect elsewhere a 401 ends with 20015. The proxy's credentials, and
//   the Proxy-Authorization they give, go only to the configured proxy, never to an origin
//   reached directly.
// - A Location, host, path or query with control characters (or, outside the query, spaces)
//   is refused: 20022 for a Location, 20005 for the target.
// - A redirect through the proxy keeps the open connection only for what it can carry: a
//   plain one any http origin, a tunnel its own origin. Otherwise a new connection (and, for
//   https, a new CONNECT) serves the next pass.
// - A body drained before the connection is used again (an error's, a redirect's, a
//   challenge's, one asked for again) that does not end as framed closes the connection.
//
// Results are codes of legacy/TransportCodes.h. Nothing is synchronised; one open belongs to
// one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/http/HttpClient.h"
#include "legacy/http/HttpMessage.h"

class CTransportSSL;

// How far one exchange goes once the final head has been read and mapped to 0.
enum class HttpExchangeForm {
    // The body into the context's buffer, up to its capacity (TransportRequest).
    OneShot,
    // The body left on the connection (TransportConnect, and the CONNECT request).
    Head,
    // The body read and discarded (the empty POST ahead of a streamed upload).
    Probe,
};

// Per exchange: the record to fill and, for the one-shot form, the caller's buffer.
struct HttpExchangeContext {
    http::CHTTPResponse* response = nullptr;
    void* buffer = nullptr;
    std::uint64_t capacity = 0;
    // Body bytes stored in the buffer by the last exchange that read one.
    std::uint64_t stored = 0;
    bool keepErrorBodies = false;
};

// What an open hands over on success: the connection with the response head read (and, in
// head form, the body still on it), the credentials reached and where the request went after
// redirects.
struct HttpOpening {
    std::unique_ptr<CTransportSSL> transport;
    std::unique_ptr<http::CHTTPResponse> response;
    std::string authorization;
    std::string proxyAuthorization;
    bool secure = false;
    std::string host;
    std::uint32_t port = 0;
    // The path with its query.
    std::string path;
    // The connection goes through the proxy (not a direct fallback).
    bool viaProxy = false;
};

// Opens the request: mode 0 "GET", 1 "POST" (with a query 20005), any other 20005.
// `context` (null: none) carries the one-shot buffer; its response record is the open's own.
int HttpBeginRequest(int mode, const _HTTP_TARGET_A& target, const _HTTP_CREDENTIALS_A* credentials,
                     const _HTTP_REQUEST_A& request, HttpExchangeForm form,
                     HttpExchangeContext* context, const char* extraHeaders,
                     std::int32_t timeoutSeconds, const void* tlsParameters,
                     _HTTP_RESPONSE_INFO* info, HttpOpening& opening);

// Sets the transport's mode for the head's scheme (opening a tunnel first for https through a
// proxy on a new connection) and runs the exchange. Writes the Authorization and, outside a
// tunnel, the Proxy-Authorization value it ends with back into `head`.
int HttpDispatchRequest(CTransportSSL& transport, const _HTTP_CREDENTIALS_A& credentials,
                        http::CHTTPRequest& head, const void* body, std::uint64_t bodyLength,
                        HttpExchangeContext& context, HttpExchangeForm form, int attempts,
                        bool newConnection, _HTTP_RESPONSE_INFO* info);

// CONNECT to the head's absolute host and port through the proxy, answering a 407 once with
// the proxy credentials; the Proxy-Authorization reached goes into `head`.
int HttpOpenTunnel(CTransportSSL& transport, const _HTTP_CREDENTIALS_A& credentials,
                   http::CHTTPRequest& head);

// What re-opens a tunnel when the connection closed between two passes of an exchange inside
// it: the proxy-form head and the credentials of HttpOpenTunnel.
struct HttpTunnel {
    http::CHTTPRequest* head;
    const _HTTP_CREDENTIALS_A* credentials;
};

// The send, read and retry loop. `attempts` -1 is unlimited and 0 returns 0 at once without
// sending. `tunnel` is given inside a tunnel. The Authorization and Proxy-Authorization values
// in use at the end go back into `head`.
int HttpExchange(CTransportSSL& transport, const _HTTP_CREDENTIALS_A& credentials,
                 http::CHTTPRequest& head, const void* body, std::uint64_t bodyLength,
                 HttpExchangeContext& context, HttpExchangeForm form, int attempts,
                 const HttpTunnel* tunnel, _HTTP_RESPONSE_INFO* info);

// "Basic " and the base64 of user:password into the head's Authorization (or, for the proxy,
// Proxy-Authorization) value, when one of the challenges offers Basic; otherwise 20015 (proxy:
// 20004).
int HttpBuildBasicCredentials(const char* user, const char* password, bool forProxy,
                              const http::CHTTPBufferArray& challenges, http::CHTTPRequest& head);

// Percent-encodes space and "/" of a query, as "%20" and "%2F".
std::string HttpEncodeQuery(const char* query);

// Splits what follows the "scheme://" of a URL: the authority up to the first "/" and the path
// from there ("/" when there is none). A host in brackets (IPv6) loses them and may be followed
// by ":" and a port; otherwise the port follows the first ":". `port` is empty without one.
// False for a bracket left open.
bool HttpSplitUrl(std::string_view rest, std::string& host, std::optional<std::string_view>& port,
                  std::string& path);

// No control character and no space: what may go into a request line or a Host header.
bool HttpIsSafeHeadText(std::string_view text);
