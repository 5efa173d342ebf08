#pragma once
// The HTTP exchange of the cloud query library: one POST of the request bytes to path "/"
// of a reputation server, plain or over TLS (by `cloudUseSsl`), directly or through the
// configured proxy, and the copy of the reply body into the library's buffer.
//
// Every call has its own socket, request and response, so calls may run on many threads at
// once. Each TLS connection checks its peer against its own host name, set on that stream
// and never on the shared context, so that exchanges with different servers cannot change
// each other's check. The process-wide configuration, log sink and TLS context are written
// by the client at start-up, before any query, and only read here.
//
// An exchange reads a reply's head (at most 80 KiB) and then no more than the reply buffer's
// capacity and one byte, whatever the peer sends or announces; a Content-Length beyond the
// capacity fails as soon as the head is read. All reads of one reply share its time-out.

#include <cstdint>
#include <string>

#include "ETWMonitorCommon/transport/ConnectionSettings.h"

class ConfigurationManager;
class IReporting;

namespace boost::asio::ssl {
class context;
}

namespace cloud_transport {
// Results of one exchange, for the log; the library sees 0 or 5000.
inline constexpr int kCopied = 0;
// The body does not fit the reply buffer, or fewer body bytes came than announced.
inline constexpr int kBodyMismatch = 1;
inline constexpr int kConnectFailed = 3;
inline constexpr int kReceiveFailed = 4;
inline constexpr int kSendFailed = 5;
// Malformed HTTP, or a missing, empty or non-numeric Content-Length.
inline constexpr int kBadReply = 6;
inline constexpr int kBadStatus = 8;
}  // namespace cloud_transport

// What one exchange sends and where its reply goes.
struct CloudHttpExchange {
    std::string host;
    // 0 stands for 3128.
    std::int32_t port = 0;
    ServiceProxyConfig proxy;
    const std::uint8_t* body = nullptr;
    std::uint64_t bodyLength = 0;
    std::uint8_t* reply = nullptr;
    // In: the buffer's size. Out after success: the length of the copied body.
    std::int32_t replyCapacity = 0;
};

// The configuration whose proxy settings every exchange reads, and the sink of its log;
// either may be null (no proxy, silent failures). Both must outlive the queries.
void setCloudTransportEnvironment(const ConfigurationManager* configuration, IReporting* reporting);
IReporting* cloudTransportReporting();
// The shared TLS client context, built on first use. The owner configures what it trusts
// before the first query.
boost::asio::ssl::context& cloudTlsContext();
// Forgets configuration and sink and destroys the TLS context (a later cloudTlsContext builds
// a fresh one); the query library's settings stay. What destroying a client does. No query
// may be running.
void releaseCloudTransportState();
// releaseCloudTransportState, and the query library's settings as at process start.
void resetCloudProcessState();

// 0 when the reply body was placed in the buffer, 5000 for every failure. `received`
// (may be null) gets the body length after success and the unchanged capacity after a
// failure.
int cloudHttpTransport(const char* host, std::int32_t port, const std::uint8_t* request,
                       std::uint64_t requestLength, std::uint8_t* reply, std::int32_t replyCapacity,
                       std::uint64_t* received, std::uint32_t timeoutSeconds);
// One exchange with `requestOptions` (HttpRequestOptions method bits); a code of
// cloud_transport, logged at error level when it is not 0.
int exchangeCloudHttpMessage(std::uint32_t requestOptions, CloudHttpExchange& exchange,
                             std::uint64_t timeoutMicroseconds);
