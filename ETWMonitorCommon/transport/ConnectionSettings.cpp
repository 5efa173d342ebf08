#include "ETWMonitorCommon/transport/ConnectionSettings.h"

#include <fmt/format.h>
#include <boost/algorithm/string/join.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ProxySettingsKeys.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "certificates/CredentialsStore.h"

namespace {

constexpr std::uint16_t kDefaultHttpProxyPort = 3128;

// Used when the process has no keychain to read: the settings' own keys are then the only
// place the proxy account can be.
class NoCredentialsStore final : public CredentialsStore {
public:
    bool getCredentials(CredentialKind, std::string*, std::string*, ApplicationKind) override {
        return false;
    }
    bool storeCredentials(CredentialKind, const std::optional<std::string>&,
                          const std::optional<std::string>&, ApplicationKind) override {
        return false;
    }
    bool removeCredentials(CredentialKind) override { return false; }
};

// The proxy account of one credential kind: the keychain item first, the settings' keys after.
// The values are secrets: nothing here may log them. Connection settings never fail, so a
// keychain fault leaves the settings' account (or none).
void readProxyCredentials(CredentialKind kind, ApplicationKind applicationKind,
                          const ConfigurationManager& config, std::string& user,
                          std::string& password) {
    try {
        const std::shared_ptr<CredentialsStore> store = getCredentialsStore();
        readCredentials(*store, &config, applicationKind, kind, &user, &password);
        return;
    } catch (const std::exception&) {
    }
    user.clear();
    password.clear();
    NoCredentialsStore settingsOnly;
    readCredentials(settingsOnly, &config, applicationKind, kind, &user, &password);
}

http::MethodCode requestMethodFromOptions(std::uint32_t options) {
    using namespace HttpRequestOptions;
    if ((options & MethodConnect) != 0) {
        return http::MethodCode::Connect;
    }
    if ((options & MethodGet) != 0) {
        return http::MethodCode::Get;
    }
    if ((options & MethodPost) != 0) {
        return http::MethodCode::Post;
    }
    if ((options & MethodPut) != 0) {
        return http::MethodCode::Put;
    }
    if ((options & MethodDelete) != 0) {
        return http::MethodCode::Delete;
    }
    return http::MethodCode::Post;
}

}  // namespace

ProxyConfigurationType proxyConfigurationTypeFromName(std::string_view name) {
    if (name == "Global") {
        return ProxyConfigurationType::Global;
    }
    if (name == "PerService") {
        return ProxyConfigurationType::PerService;
    }
    return ProxyConfigurationType::Unknown;
}

const char* proxyConfigurationTypeName(ProxyConfigurationType type) {
    switch (type) {
        case ProxyConfigurationType::Global:
            return "Global";
        case ProxyConfigurationType::PerService:
            return "PerService";
        default:
            return "Unknown";
    }
}

ServiceProxyConfig readServiceProxyConfig(std::int32_t service,
                                          const ConfigurationManager& config) {
    ServiceProxyConfig proxy;
    CredentialKind kind = credential_kind::kProxyNorvServices;
    if (config.getApplicationKind() == ApplicationKind::Agent) {
        const auto type = proxyConfigurationTypeFromName(
            utils::wideToUtf8(config.getString(L"Proxy.ConfigurationType", L"")));
        if (type != ProxyConfigurationType::PerService) {
            kind = credential_kind::kProxyGlobal;
        } else if (service == kServicesProxyService) {
            kind = credential_kind::kProxyNorvServices;
        } else if (service == kReplicationProxyService) {
            kind = credential_kind::kProxyReplication;
        } else {
            return proxy;
        }
    }
    const auto keys = utils::proxySettingsKeys(kind);
    const std::wstring section = keys.section;
    proxy.enabled = config.getBool(section, keys.enabledKey, false);
    if (!proxy.enabled) {
        return proxy;
    }
    readProxyCredentials(kind, config.getApplicationKind(), config, proxy.user, proxy.password);
    proxy.address = utils::wideToUtf8(config.getString(section + L"." + keys.addressKey, L""));
    // A port that does not fit 16 bits is no port: the default stands.
    proxy.port =
        config.getValue<std::uint16_t>(section + L"." + keys.portKey, kDefaultHttpProxyPort);
    proxy.useDirectConnectionIfServerNotAvailable =
        config.getBool(section, keys.useDirectConnectionIfNotAvailableKey, false);
    return proxy;
}

std::string prepareHttpRequest(const HttpRequestSettings& settings, std::uint32_t options) {
    using namespace HttpRequestOptions;
    http::RequestHead head;
    head.setMajorVersion(1);
    head.setMinorVersion((options & Http11) != 0 ? 1 : 0);
    head.setMethod(requestMethodFromOptions(options));

    const char* scheme = (options & SchemeHttp) != 0    ? "http://"
                         : (options & SchemeHttps) != 0 ? "https://"
                                                        : "";
    if ((options & MethodConnect) != 0) {
        head.setTarget(fmt::format("{}{}:{}", scheme, settings.host, settings.port));
    } else if ((options & ViaProxy) != 0 && (options & OriginFormTarget) == 0) {
        head.setTarget(
            fmt::format("{}{}:{}{}", scheme, settings.host, settings.port, settings.path));
    } else {
        head.setTarget(settings.path);
    }

    auto& headers = head.headers;
    headers["Host"] = (options & HostWithoutPort) != 0
                          ? settings.host
                          : fmt::format("{}:{}", settings.host, settings.port);
    if ((options & ProxyAuthorization) != 0) {
        const std::string account =
            fmt::format("{}:{}", settings.proxy.user, settings.proxy.password);
        headers["Proxy-Authorization"] =
            fmt::format("{} {}", "Basic", base64::encode(account.data(), account.size(), true));
    }
    if ((options & BasicAuthorization) != 0) {
        headers["Authorization"] = fmt::format("{} {}", "Basic", settings.credential);
    } else if ((options & BearerAuthorization) != 0) {
        headers["Authorization"] = fmt::format("{} {}", "Bearer", settings.credential);
    }
    if ((options & Cookies) != 0 && !settings.cookies.empty()) {
        headers["Cookie"] = boost::algorithm::join(settings.cookies, "; ");
    }
    if ((options & CustomHeaders) != 0) {
        // Never over a header set above; the headers below replace a custom one.
        for (const auto& [name, value] : settings.customHeaders) {
            headers.emplace(name, value);
        }
    }
    if ((options & AcceptDeflate) != 0) {
        headers["Accept-Encoding"] = "deflate";
    }
    if ((options & ContentTypeForm) != 0) {
        headers["Content-Type"] = "application/x-www-form-urlencoded";
    } else if ((options & ContentTypeJson) != 0) {
        headers["Content-Type"] = "application/json";
    }
    if ((options & (MethodConnect | MethodGet)) != 0) {
        return head.toString();
    }

    const char* connection = (options & Close) != 0       ? "Close"
                             : (options & KeepAlive) != 0 ? "Keep-Alive"
                                                          : nullptr;
    if (connection != nullptr) {
        headers["Connection"] = connection;
        if ((options & ViaProxy) != 0) {
            headers["Proxy-Connection"] = connection;
        }
    }
    if ((options & AcceptJson) != 0) {
        headers["Accept"] = "application/json";
    }
    if ((options & ContentLength) == 0) {
        return head.toString();
    }
    headers["Content-Length"] = std::to_string(settings.contentLength);
    std::string request = head.toString();
    if (settings.body != nullptr) {
        request.append(settings.body, settings.contentLength);
    }
    return request;
}

void setHeader(http::RequestHead& head, const std::string& name, const std::string& value) {
    head.headers[name] = value;
}

void addCookieHeader(std::multimap<std::string, std::string>& headers,
                     const std::vector<std::string>& cookies) {
    if (!cookies.empty()) {
        headers.emplace("Cookie", boost::algorithm::join(cookies, "; "));
    }
}

const char* contentTypeName(std::int32_t kind) {
    return kind == 1 ? "application/json" : "";
}
