#pragma once
// How crash-report forms reach the service: the legacy client's request calls over the
// transport's blocking sockets, TLS (verified against the system roots, or against the
// context the owner gives) or plain TCP, directly or through the configured proxy (a CONNECT
// tunnel for TLS). Only what a form needs: one POST per connection with a known body length,
// then the reply body. Results are the legacy client's codes (0, or 20000-20028).
//
// Each TransportConnect makes its own connection and handle; a handle belongs to one thread.
// The object itself may be shared by threads that use handles of their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "legacy/LegacyTransport.h"

namespace boost::asio::ssl {
class context;
}
class ConfigurationManager;
class IReporting;

namespace crash {

inline constexpr char kCrashReportPath[] = "/query/chsquery.php";
inline constexpr char kDefaultCrashReportHost[] = "crashreport.norv.example";
inline constexpr char kDefaultCrashReportTestingHost[] = "crashreport-test.norv.example";

// Where the service is. Dumps hold a root process's memory: they go over TLS on 443 unless
// "Common.CrashReportScheme" says "http" (any case); the port is "Common.CrashReportPort",
// the hosts "Common.CrashReportHost" and "Common.CrashReportTestingHost".
struct CrashReportEndpoint {
    std::string host = kDefaultCrashReportHost;
    std::string testingHost = kDefaultCrashReportTestingHost;
    std::uint16_t port = 443;
    bool tls = true;
};
CrashReportEndpoint readCrashReportEndpoint(const ConfigurationManager& configuration);

class CrashReportTransport final : public ILegacyTransport {
public:
    // With TLS and no `context`, one that trusts the system roots is made here. Either way the
    // context gets the TLS security level of `configuration` (Common.OpenSslSecurityLevel), as
    // the server connection's does; a null configuration leaves OpenSSL's default. `context`
    // must not be changed while connections use it.
    CrashReportTransport(IReporting* reporting, bool tls, const ConfigurationManager* configuration,
                         std::shared_ptr<boost::asio::ssl::context> context = nullptr);
    ~CrashReportTransport() override;

    // `timeout` in seconds bounds every step (connect, each write, the reply); 0 the
    // sockets' default.
    int TransportConnect(int method, const TransportConnectionSettings& settings,
                         const TransportBodyDescription& body, TransportHandle** handle,
                         const char* extraHeaders, int timeout, std::uint64_t value1,
                         std::uint64_t value2, int reserved2) override;
    int TransportSend(TransportHandle* handle, const void* data, std::size_t length) override;
    // The first call reads the whole reply; a status other than 200, a malformed head (one
    // with a line not ended by CR LF included) or a body of more than 64 KiB is a failure
    // (20007), and so is a body cut short: over TLS, one that runs to the end of the
    // connection must end with the close notification. After the last body byte: kEndOfData
    // with a count of 0.
    int TransportReceive(TransportHandle* handle, void* buffer, std::size_t capacity,
                         std::size_t* count, int mode, void* reserved) override;
    // The length of the reply body, known once the first receive has read it (20026 before).
    int TransportGetContentLength(TransportHandle* handle, std::int64_t* length) override;
    int TransportClose(TransportHandle* handle) override;

private:
    IReporting* reporting_;
    bool tls_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace crash
