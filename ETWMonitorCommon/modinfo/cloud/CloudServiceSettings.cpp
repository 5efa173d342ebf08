#include "ETWMonitorCommon/modinfo/cloud/CloudServiceSettings.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/IReporting.h"

namespace {

void logMissingCloudSetting(IReporting* reporting, const char* key, const char* what) {
    if (reporting != nullptr) {
        logFormatted(reporting, ReportingLevelError,
                     "CloudUtils: NimbraConnection.{} is not set to {}; Nimbra queries that need "
                     "it will fail",
                     key, what);
    }
}

// The bytes of a setting of exactly `bytes` bytes in hexadecimal; empty when absent or
// malformed (logged).
std::string readCloudHexSetting(const ConfigurationManager& config, IReporting* reporting,
                                const wchar_t* path, const char* key, std::size_t bytes,
                                const char* what) {
    const std::optional<std::string> text = config.findProperty(path);
    if (text && text->size() == 2 * bytes) {
        try {
            return utils::fromHex(text->data(), text->size());
        } catch (const std::runtime_error&) {
        }
    }
    logMissingCloudSetting(reporting, key, what);
    return {};
}

std::string readCloudServerName(const ConfigurationManager& config, IReporting* reporting,
                                const wchar_t* path, const char* key) {
    std::string name = config.findProperty(path).value_or("");
    if (name.empty()) {
        logMissingCloudSetting(reporting, key, "a host name");
    }
    return name;
}

}  // namespace

std::optional<std::array<std::uint8_t, cloud_query::kIdentityBytes>> loadCloudServiceSettings(
    const ConfigurationManager& config, IReporting* reporting) {
    setCloudServiceNames(
        readCloudServerName(config, reporting, L"NimbraConnection.DefaultServerName",
                            "DefaultServerName"),
        readCloudServerName(config, reporting, L"NimbraConnection.AlternateServerName",
                            "AlternateServerName"));
    setCloudServiceKey(readCloudHexSetting(config, reporting, L"NimbraConnection.ServicePublicKey",
                                           "ServicePublicKey", cloud_query::kServiceKeyBytes,
                                           "64 hexadecimal digits"));
    const std::string identity =
        readCloudHexSetting(config, reporting, L"NimbraConnection.ClientIdentity", "ClientIdentity",
                            cloud_query::kIdentityBytes, "40 hexadecimal digits");
    if (identity.empty()) {
        return std::nullopt;
    }
    std::array<std::uint8_t, cloud_query::kIdentityBytes> bytes{};
    std::memcpy(bytes.data(), identity.data(), bytes.size());
    return bytes;
}
