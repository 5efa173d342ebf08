#pragma once
// The proxy settings every outgoing HTTP connection reads (`readServiceProxyConfig`), and the
// request-head builder of the server connection (`prepareHttpRequest`): a settings record and
// a set of option bits become the request line, the header lines (in ascending byte order of
// their names), the empty line and, when asked, the body.
//
// Nothing here reports errors: missing settings take their defaults. Proxy passwords are never
// logged. Pure functions of their arguments and the configuration; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/transport/HttpMessage.h"

class ConfigurationManager;

struct ServiceProxyConfig {
    std::string address;
    // 3128 when the configuration enables a proxy without a port; 0 in an unfilled record.
    std::uint16_t port = 0;
    bool enabled = false;
    std::string user;
    std::string password;
    // A connection that cannot reach the proxy may go direct.
    bool useDirectConnectionIfServerNotAvailable = false;
};

// The value of "Proxy"/"ConfigurationType".
enum class ProxyConfigurationType : std::int32_t { Unknown = 0, Global = 1, PerService = 2 };

// Exact, case-sensitive names; any other text is Unknown.
ProxyConfigurationType proxyConfigurationTypeFromName(std::string_view name);
const char* proxyConfigurationTypeName(ProxyConfigurationType type);

// Which per-service proxy a caller uses when the configuration type is PerService.
inline constexpr std::int32_t kReplicationProxyService = 0;
inline constexpr std::int32_t kServicesProxyService = 1;

// The agent reads the key set its "ConfigurationType" chooses (global unless PerService; then
// the plain keys for service 1, the replication keys for service 0 and nothing for any other
// service); a server or common process always reads the plain keys. Only an enabled record is
// filled beyond `enabled`.
ServiceProxyConfig readServiceProxyConfig(std::int32_t service, const ConfigurationManager& config);

struct HttpRequestSettings {
    std::string host;
    std::uint16_t port = 0;
    // Only the user and password are read here.
    ServiceProxyConfig proxy;
    std::uint32_t contentLength = 0;
    // When given, exactly contentLength bytes follow the head.
    const char* body = nullptr;
    // Origin form, already escaped by the caller.
    std::string path;
    // A bearer token or ready base64 basic credentials, as the options say.
    std::string credential;
    // "name=value" each.
    std::vector<std::string> cookies;
    std::map<std::string, std::string> customHeaders;
};

// Option bits of prepareHttpRequest.
namespace HttpRequestOptions {
inline constexpr std::uint32_t ViaProxy = 0x1;
inline constexpr std::uint32_t KeepAlive = 0x2;
inline constexpr std::uint32_t Close = 0x4;
inline constexpr std::uint32_t Cookies = 0x8;
inline constexpr std::uint32_t Http11 = 0x10;
inline constexpr std::uint32_t SchemeHttp = 0x20;
inline constexpr std::uint32_t SchemeHttps = 0x40;
inline constexpr std::uint32_t MethodConnect = 0x80;
inline constexpr std::uint32_t MethodGet = 0x100;
inline constexpr std::uint32_t MethodPost = 0x200;
inline constexpr std::uint32_t MethodPut = 0x400;
inline constexpr std::uint32_t ProxyAuthorization = 0x800;
inline constexpr std::uint32_t BearerAuthorization = 0x1000;
inline constexpr std::uint32_t ContentLength = 0x2000;
inline constexpr std::uint32_t OriginFormTarget = 0x4000;
inline constexpr std::uint32_t MethodDelete = 0x8000;
inline constexpr std::uint32_t ContentTypeJson = 0x10000;
inline constexpr std::uint32_t ContentTypeForm = 0x20000;
inline constexpr std::uint32_t AcceptJson = 0x40000;
inline constexpr std::uint32_t BasicAuthorization = 0x100000;
inline constexpr std::uint32_t HostWithoutPort = 0x200000;
inline constexpr std::uint32_t AcceptDeflate = 0x400000;
inline constexpr std::uint32_t CustomHeaders = 0x800000;
inline constexpr std::uint32_t MethodOther = 0x1000000;
}  // namespace HttpRequestOptions

// The request text. CONNECT and GET heads carry no Connection, Accept or Content-Length
// header and no body, whatever the other bits say.
std::string prepareHttpRequest(const HttpRequestSettings& settings, std::uint32_t options);

// Adds the header, or replaces the value of the header with exactly that name.
void setHeader(http::RequestHead& head, const std::string& name, const std::string& value);
// Adds one "Cookie" line with the cookies joined by "; " (never replaces one); nothing for none.
void addCookieHeader(std::multimap<std::string, std::string>& headers,
                     const std::vector<std::string>& cookies);
// "application/json" for kind 1, the empty text otherwise.
const char* contentTypeName(std::int32_t kind);
