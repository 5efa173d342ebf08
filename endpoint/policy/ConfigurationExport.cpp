#include "endpoint/policy/ConfigurationExport.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/ProxySettingsKeys.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/transport/ConnectionSettings.h"
#include "certificates/CaStorePaths.h"
#include "certificates/CredentialsStore.h"
#include "certificates/DirectoryStoreProvider.h"
#include "endpoint/policy/ConsolePolicyApplication.h"
#include "endpoint/policy/PolicySettings.h"

namespace ce_policy {

namespace {

constexpr std::int32_t kDefaultProxyPort = 3128;

void writeKey(ISerializer& out, const char* name) {
    out.key(name, std::strlen(name));
}

void writeText(ISerializer& out, const char* name, std::string_view text) {
    writeKey(out, name);
    out.value(text);
}

void writeRaw(ISerializer& out, const char* name, std::string_view text) {
    writeKey(out, name);
    out.raw(text);
}

void writeRawBool(ISerializer& out, const char* name, bool value) {
    writeRaw(out, name, value ? "true" : "false");
}

// Reads one setting of the policy table through the normal lookup.
class ExportedSettings {
public:
    explicit ExportedSettings(const ConfigurationManager& configuration)
        : configuration_(configuration) {}

    std::optional<std::string> text(const wchar_t* section, const wchar_t* key) const {
        const auto value = configuration_.getOptionalString(path(section, key));
        return value ? std::optional<std::string>(utils::wideToUtf8(*value)) : std::nullopt;
    }
    std::optional<std::string> text(const char* member) const {
        const PolicySetting& row = policySetting(member);
        return text(row.section, row.key);
    }
    std::optional<std::wstring> wideText(const char* member) const {
        const PolicySetting& row = policySetting(member);
        return configuration_.getOptionalString(path(row.section, row.key));
    }
    // A source that does not hold a number of the kind is passed over, so a value that no
    // source holds gives each default back.
    std::optional<std::int64_t> integer(const wchar_t* section, const wchar_t* key) const {
        const std::int64_t low = configuration_.getInt64(section, key, 0);
        if (low != configuration_.getInt64(section, key, 1)) {
            return std::nullopt;
        }
        return low;
    }
    std::optional<std::int64_t> integer(const char* member) const {
        const PolicySetting& row = policySetting(member);
        return integer(row.section, row.key);
    }
    std::optional<bool> flag(const char* member) const {
        const PolicySetting& row = policySetting(member);
        const bool whenFalse = configuration_.getBool(row.section, row.key, false);
        if (whenFalse != configuration_.getBool(row.section, row.key, true)) {
            return std::nullopt;
        }
        return whenFalse;
    }
    const ConfigurationManager& configuration() const { return configuration_; }

private:
    static std::wstring path(const wchar_t* section, const wchar_t* key) {
        return std::wstring(section) + L"." + key;
    }
    const ConfigurationManager& configuration_;
};

void writeSettings(ISerializer& out, const ExportedSettings& settings) {
    writeKey(out, "Settings");
    out.beginObject();
    if (const auto enabled = settings.flag("Updater.AutoUpdates.Enabled")) {
        writeKey(out, "Updater");
        out.beginObject();
        writeKey(out, "AutoUpdates");
        out.beginObject();
        writeRawBool(out, "Enabled", *enabled);
        if (const auto version =
                settings.text("Updater.AutoUpdates.Groups.HVAgent.MaximumVersion")) {
            writeKey(out, "Groups");
            out.beginObject();
            writeKey(out, "HVAgent");
            out.beginObject();
            writeText(out, "MaximumVersion", *version);
            out.endObject();
            out.endObject();
        }
        out.endObject();
        out.endObject();
    }
    out.endObject();
}

struct ExportedProxy {
    bool enabled = false;
    std::string address;
    std::int32_t port = kDefaultProxyPort;
    bool directFallback = false;
    std::string user;
    std::string password;

    bool present() const {
        return enabled || !address.empty() || !user.empty() || !password.empty();
    }
};

ExportedProxy readProxy(const ExportedSettings& settings, CredentialsStore& credentials,
                        const ProxySetting& row) {
    const ConfigurationManager& configuration = settings.configuration();
    ExportedProxy proxy;
    const utils::ProxySettingsKeys keys = utils::proxySettingsKeys(row.kind);
    proxy.enabled = configuration.getBool(keys.section, keys.enabledKey, false);
    proxy.address = settings.text(keys.section, keys.addressKey).value_or("");
    proxy.port = configuration.getInt(keys.section, keys.portKey, kDefaultProxyPort);
    proxy.directFallback =
        configuration.getBool(keys.section, keys.useDirectConnectionIfNotAvailableKey, false);
    readCredentials(credentials, &configuration, static_cast<std::uint32_t>(row.kind), &proxy.user,
                    &proxy.password);
    return proxy;
}

void writeProxies(ISerializer& out, IReporting& reporting, const ExportedSettings& settings,
                  CredentialsStore& credentials) {
    std::vector<std::pair<const char*, ExportedProxy>> proxies;
    for (const ProxySetting& row : kProxySettings) {
        proxies.emplace_back(row.member, readProxy(settings, credentials, row));
    }
    bool anyPresent = false;
    for (const auto& [member, proxy] : proxies) {
        anyPresent |= proxy.present();
    }
    if (!anyPresent) {
        return;
    }
    writeKey(out, "proxy_configuration");
    out.beginObject();
    if (const auto type = settings.text(kProxySection, kProxyConfigurationTypeKey)) {
        writeRaw(out, "type",
                 std::to_string(static_cast<std::int32_t>(proxyConfigurationTypeFromName(*type))));
    }
    for (const auto& [member, proxy] : proxies) {
        if (!proxy.present()) {
            continue;
        }
        writeKey(out, member);
        out.beginObject();
        if (proxy.enabled) {
            writeRaw(out, "enabled", "true");
        }
        if (!proxy.address.empty()) {
            writeKey(out, "connection");
            out.beginObject();
            writeText(out, "host", proxy.address);
            // A port beyond 16 bits is left out rather than cut to another one.
            if (proxy.port >= 0 && proxy.port <= std::numeric_limits<std::uint16_t>::max()) {
                writeRaw(out, "port", std::to_string(proxy.port));
            } else {
                logFormatted(
                    &reporting, ReportingLevelError,
                    "Configuration export: proxy {} port {} is not a port number, left out", member,
                    proxy.port);
            }
            out.endObject();
        }
        if (!proxy.user.empty() || !proxy.password.empty()) {
            writeKey(out, "credentials");
            out.beginObject();
            if (!proxy.user.empty()) {
                writeText(out, "name", proxy.user);
            }
            if (!proxy.password.empty()) {
                writeText(out, "password", proxy.password);
            }
            out.endObject();
        }
        writeRawBool(out, "direct_connection_fallback", proxy.directFallback);
        out.endObject();
    }
    out.endObject();
}

void writeAuthorities(ISerializer& out, IReporting& reporting, const ConfigurationManager& config) {
    writeKey(out, "ca");
    out.beginArray();
    if (const auto folder = getAgentCaStorePath(config, false)) {
        DirectoryStoreProvider store(*folder);
        if (store.open(&reporting)) {
            for (const auto& certificate : store.readCertificates(&reporting)) {
                out.nextElement();
                out.beginObject();
                writeText(out, "caData", certificate.data);
                writeText(out, "caName", certificate.name);
                out.endObject();
            }
        }
    }
    out.endArray();
}

void writeReputationExceptions(ISerializer& out, const ExportedSettings& settings) {
    static constexpr const char* kLists[] = {
        "reputation_exceptions.reputation_exceptions_list",
        "reputation_exceptions.reputation_exceptions_linux_list",
        "reputation_exceptions.reputation_exceptions_macOS_list",
        "reputation_exceptions.reputation_exceptions_prefixes_macOS_list",
        "reputation_exceptions.reputation_signer_name_list",
    };
    static constexpr const char* kIntegers[] = {
        "reputation_exceptions.reputation_trust_level_enum",
        "reputation_exceptions.reputation_sign_type_enum",
    };
    std::vector<std::optional<std::wstring>> lists;
    bool anySet = false;
    for (const char* member : kLists) {
        lists.push_back(settings.wideText(member));
        anySet |= lists.back().has_value();
    }
    std::vector<std::optional<std::int64_t>> integers;
    for (const char* member : kIntegers) {
        integers.push_back(settings.integer(member));
        anySet |= integers.back().has_value();
    }
    if (!anySet) {
        return;
    }
    const auto memberName = [](const char* member) { return std::strchr(member, '.') + 1; };
    writeKey(out, "reputation_exceptions");
    out.beginObject();
    for (std::size_t i = 0; i < std::size(kLists); ++i) {
        writeListSetting(lists[i], memberName(kLists[i]), out);
    }
    for (std::size_t i = 0; i < std::size(kIntegers); ++i) {
        if (integers[i]) {
            writeRaw(out, memberName(kIntegers[i]), std::to_string(*integers[i]));
        }
    }
    out.endObject();
}

void writeAgent(ISerializer& out, IReporting& reporting, const ExportedSettings& settings,
                CredentialsStore& credentials) {
    const ConfigurationManager& configuration = settings.configuration();
    const ApplicationKind kind = configuration.getApplicationKind();
    writeKey(out, "agent");
    out.beginObject();

    // The keychain only, without the settings fallback that the other kinds have.
    std::string lockKey;
    if (credentials.getCredentials(credential_kind::kAgentPassword, nullptr, &lockKey, kind) &&
        !lockKey.empty()) {
        writeKey(out, "setup");
        out.beginObject();
        writeText(out, "lock_password_public_key", lockKey);
        out.endObject();
    }

    const std::string address = settings.text("connection.IpAddressOrHostname").value_or("");
    const std::int64_t port = settings.integer("connection.Port").value_or(0);
    if (!address.empty() || port != 0) {
        writeKey(out, "connection");
        out.beginObject();
        if (!address.empty()) {
            writeText(out, "IpAddressOrHostname", address);
        }
        if (port != 0) {
            writeText(out, "Port", std::to_string(port));
        }
        out.endObject();
    }

    if (const auto blob = settings.text("cloud.certificate.blob")) {
        std::string password;
        credentials.getCredentials(kAgentCertificateCredential, nullptr, &password, kind);
        writeKey(out, "cloud");
        out.beginObject();
        writeKey(out, "certificate");
        out.beginObject();
        writeText(out, "blob", *blob);
        writeText(out, "password", password);
        out.endObject();
        out.endObject();
    }

    writeProxies(out, reporting, settings, credentials);

    if (const auto interval = settings.text("performance.send_events_to_server_interval")) {
        writeKey(out, "performance");
        out.beginObject();
        writeText(out, "send_events_to_server_interval", *interval);
        out.endObject();
    }

    const auto hashes = static_cast<std::uint32_t>(configuration.getCountAdditionalHashes());
    if ((hashes & (kAdditionalHashSha256 | kAdditionalHashMd5)) != 0) {
        writeKey(out, "additional_hashes");
        out.beginObject();
        writeRaw(out, "calculate_sha2_256", std::to_string(hashes & kAdditionalHashSha256));
        writeRaw(out, "calculate_md5", std::to_string((hashes & kAdditionalHashMd5) >> 1));
        out.endObject();
    }

    if (const auto level = settings.text("logging.trace_log_verbosity")) {
        writeKey(out, "logging");
        out.beginObject();
        writeText(out, "trace_log_verbosity", *level);
        out.endObject();
    }
    if (const auto filters = settings.text("filters")) {
        writeText(out, "filters", *filters);
    }
    if (const auto evaluate = settings.text("evaluate_detections_on_server")) {
        writeText(out, "evaluate_detections_on_server", *evaluate);
    }

    writeAuthorities(out, reporting, configuration);
    writeReputationExceptions(out, settings);

    if (const auto dlls = settings.wideText("dlls_processing.monitored_dlls_list")) {
        writeKey(out, "dlls_processing");
        out.beginObject();
        writeListSetting(dlls, "monitored_dlls_list", out);
        out.endObject();
    }
    out.endObject();
}

}  // namespace

void writeListSetting(const std::optional<std::wstring>& value, const char* name,
                      ISerializer& serializer) {
    if (!value) {
        return;
    }
    writeKey(serializer, name);
    serializer.beginArray();
    for (const auto& piece : utils::splitString(*value, L'|')) {
        serializer.nextElement();
        serializer.value(utils::wideToUtf8(piece));
    }
    serializer.endArray();
}

std::string exportConfiguration(IReporting& reporting, const ConfigurationManager* configuration,
                                CredentialsStore& credentials) {
    JsonSerializer out(false, "");
    out.beginObject();
    writeKey(out, "configuration");
    out.beginObject();
    writeText(out, "format", "1");
    writeText(out, "path", "hv");
    writeKey(out, "data");
    out.beginObject();
    if (configuration != nullptr) {
        const ExportedSettings settings(*configuration);
        writeSettings(out, settings);
        writeAgent(out, reporting, settings, credentials);
    }
    out.endObject();
    writeText(out, "version_major", std::to_string(build_info::versionMajor()));
    writeText(out, "version_minor", std::to_string(build_info::versionMinor()));
    writeText(out, "version_build", "0");
    out.endObject();
    out.endObject();
    const std::string document = out.str();
    return base64::encode(document.data(), document.size(), true);
}

}  // namespace ce_policy
