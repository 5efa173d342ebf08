#include "endpoint/policy/ConsolePolicyApplication.h"

#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonAccess.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/Utility/ProxySettingsKeys.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/response/IBlockedEntitiesManager.h"
#include "ETWMonitorCommon/transport/ConnectionSettings.h"
#include "certificates/CaStorePaths.h"
#include "certificates/CredentialsStore.h"
#include "certificates/DirectoryStoreProvider.h"
#include "endpoint/IEndpointClient.h"
#include "endpoint/policy/AgentPolicyReaders.h"
#include "endpoint/policy/PolicySettings.h"

namespace ce_policy {

namespace {

constexpr const char* kRedacted = "<redacted>";

std::shared_ptr<JsonValue> memberOf(const std::shared_ptr<JsonValue>& value, const char* name) {
    if (!value || !value->isObject()) {
        return nullptr;
    }
    return value->asObject()->find(name);
}

std::optional<AgentPolicy> parseMergedPolicy(const std::shared_ptr<JsonValue>& root) {
    AgentPolicy policy;
    const auto agent = memberOf(root, "agent");
    if (agent) {
        readPlainAgentPolicy(agent, policy);
    }
    const auto settings = memberOf(root, "Settings");
    if (!settings) {
        return agent ? std::optional<AgentPolicy>(std::move(policy)) : std::nullopt;
    }
    const auto updater = memberOf(settings, "Updater");
    if (!updater) {
        return policy;
    }
    const auto autoUpdates = memberOf(updater, "AutoUpdates");
    if (!autoUpdates) {
        policy.Updater = UpdaterPolicy{};
        return policy;
    }
    AutoUpdatesPolicy updates;
    readPlainFlag(*autoUpdates, "Enabled", updates.Enabled);
    if (const auto groups = memberOf(autoUpdates, "Groups")) {
        AutoUpdateGroupsPolicy& read = updates.Groups.emplace();
        if (const auto hvAgent = memberOf(groups, "HVAgent")) {
            readPlainString(*hvAgent, "MaximumVersion", read.HVAgent.emplace().MaximumVersion);
        }
    }
    policy.Updater = UpdaterPolicy{std::move(updates)};
    return policy;
}

// Numbers outside the known types are written as "Unknown" rather than cut to 32 bits.
const char* proxyTypeName(std::int64_t type) {
    if (type < 0 || type > static_cast<std::int64_t>(ProxyConfigurationType::PerService)) {
        return proxyConfigurationTypeName(ProxyConfigurationType::Unknown);
    }
    return proxyConfigurationTypeName(static_cast<ProxyConfigurationType>(type));
}

std::string randomAuthorityName() {
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> digits;
    return fmt::format("ca{:08x}", digits(device));
}

riri::BlockedEntitiesPolicy toManagerPolicy(const std::optional<BlockedEntitiesPolicy>& blocked) {
    if (!blocked || !blocked->hashes_setup_list) {
        return std::nullopt;
    }
    std::vector<riri::BlockedEntitiesPolicyEntry> entries;
    entries.reserve(blocked->hashes_setup_list->size());
    for (const auto& hash : *blocked->hashes_setup_list) {
        riri::BlockedEntitiesPolicyEntry entry;
        entry.sha1 = hash.sha1_hash;
        entry.sha256 = hash.sha256_hash;
        // Handed over as read: the manager refuses, and logs, a value outside its states.
        entry.blockStatus = hash.block_status_enum;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

// One policy application's collaborators and the appliers of single values.
class ApplyPolicyHelper {
public:
    ApplyPolicyHelper(IReporting& reporting, ConfigurationManager& configuration,
                      IEndpointClient& endpointClient, PolicyThreadPool& threadPool,
                      CredentialsStore& credentials)
        : reporting_(reporting),
          configuration_(configuration),
          endpointClient_(endpointClient),
          threadPool_(threadPool),
          credentials_(credentials) {}

    // A secret value is stored as it is but logged as "<redacted>".
    template <class T>
    bool applySetting(const std::optional<T>& value, const wchar_t* section, const wchar_t* key,
                      bool secret = false) {
        if (!value) {
            configuration_.removePolicyValue(section, key);
            return true;
        }
        const std::wstring path = std::wstring(section) + L"." + key;
        bool stored = false;
        std::string shown;
        if constexpr (std::is_same_v<T, std::string>) {
            stored = configuration_.setPolicyValue(path, utils::utf8ToWide(*value));
            shown = *value;
        } else if constexpr (std::is_same_v<T, bool>) {
            stored = configuration_.setPolicyValue(path, *value);
            shown = *value ? "true" : "false";
        } else {
            stored = configuration_.setPolicyValue(path, std::int64_t{*value});
            shown = std::to_string(*value);
        }
        if (!stored) {
            reporting_.reportIfEnabled(
                ReportingLevelError,
                fmt::format("Failed receiving ({}.{}) from Brannock", utils::wideToUtf8(section),
                            utils::wideToUtf8(key)));
            return false;
        }
        reporting_.reportIfEnabled(
            ReportingLevelInfo,
            fmt::format("Received ({}.{}:{}) from Brannock", utils::wideToUtf8(section),
                        utils::wideToUtf8(key), secret ? kRedacted : shown));
        return true;
    }

    // A port that does not fit 16 bits is refused, not cut to one the console never meant;
    // the setting keeps what it held.
    bool applyPort(const std::optional<std::int64_t>& port, const wchar_t* section,
                   const wchar_t* key) {
        if (port && (*port < 0 || *port > std::numeric_limits<std::uint16_t>::max())) {
            reporting_.reportIfEnabled(
                ReportingLevelError,
                fmt::format("Refused ({}.{}:{}) from Brannock: not a port number",
                            utils::wideToUtf8(section), utils::wideToUtf8(key), *port));
            return false;
        }
        return applySetting(port, section, key);
    }

    bool applyList(const std::optional<TextList>& list, const wchar_t* key) {
        std::optional<std::string> joined;
        if (list) {
            joined = fmt::format("{}", fmt::join(*list, "|"));
        }
        return applySetting(joined, L"Agent", key);
    }

    // A row of the settings table, by its kind.
    bool applyRow(const PolicySetting& row, const AgentPolicy& policy) {
        const SettingValue value = row.value(policy);
        switch (row.kind) {
            case SettingKind::Text:
                return applySetting(optionalOf<std::string>(value), row.section, row.key);
            case SettingKind::Integer:
                return applySetting(optionalOf<std::int64_t>(value), row.section, row.key);
            case SettingKind::Flag:
                return applySetting(optionalOf<bool>(value), row.section, row.key);
            case SettingKind::List:
                return applyList(optionalOf<TextList>(value), row.key);
        }
        return false;
    }

    bool applyPolicy(const std::optional<CloudPolicy>& cloud) {
        if (!cloud || !cloud->certificate) {
            return true;
        }
        const CertificatePolicy& certificate = *cloud->certificate;
        const PolicySetting& row = policySetting("cloud.certificate.blob");
        std::optional<std::string> value;
        if (certificate.blob) {
            value = "base64:" + *certificate.blob;
        }
        if (!applySetting(value, row.section, row.key, true)) {
            return false;
        }
        return credentials_.storeCredentials(kAgentCertificateCredential, std::nullopt,
                                             certificate.password.value_or(std::string()),
                                             configuration_.getApplicationKind());
    }

    bool applyPolicy(const std::optional<std::vector<CertificateAuthorityPolicy>>& authorities) {
        const auto folder = getAgentCaStorePath(configuration_, true);
        if (!folder) {
            reporting_.reportIfEnabled(ReportingLevelError,
                                       "CA storage directory not found, received configuration "
                                       "policy for certificate authority will not be applied");
            return false;
        }
        DirectoryStoreProvider store(*folder);
        if (!store.removePolicyCertificates()) {
            reporting_.reportIfEnabled(
                ReportingLevelDebug,
                "Something went wrong while cleaning up certificate authority from policy");
            return false;
        }
        if (!authorities) {
            return true;
        }
        bool allWritten = true;
        for (const auto& authority : *authorities) {
            if (!authority.caData) {
                continue;
            }
            const std::string name = authority.caName ? *authority.caName : randomAuthorityName();
            const std::string data =
                base64::decode(authority.caData->data(), authority.caData->size());
            const std::error_code error = store.storeCertificate(name, data);
            if (!error) {
                reporting_.reportIfEnabled(
                    ReportingLevelInfo,
                    fmt::format("Received new certificate authority ({}) from Norv Bastion", name));
                continue;
            }
            allWritten = false;
            const std::string message =
                fmt::format("Failed creating certificate authority file: '{}'", name);
            const std::string text = error.message();
            reporting_.reportIfEnabled(
                ReportingLevelError,
                text.empty() ? fmt::format("{}. Error code: {}", message, error.value())
                             : fmt::format("{}. {} ({})", message, text, error.value()));
        }
        return allWritten;
    }

    bool applyPolicy(const std::optional<AdditionalHashesPolicy>& hashes) {
        const bool md5 = hashes && hashes->calculate_md5 && *hashes->calculate_md5;
        const std::uint32_t flags =
            md5 ? (kAdditionalHashSha256 | kAdditionalHashMd5) : kAdditionalHashSha256;
        auto [task, result] = PolicyThreadPool::makeTask(
            threadPool_.defaultTag(), [&reporting = reporting_, &configuration = configuration_,
                                       &endpointClient = endpointClient_, flags] {
                sendAdditionalHashes(reporting, configuration, endpointClient, flags);
                return 0;
            });
        // Nobody waits for the result: the product's answer may take seconds.
        threadPool_.addTask(TaskPlacement::Tail, std::move(task));
        return true;
    }

    // The sink follows the level that is in force after the change, from whichever source.
    bool applyLogging(const AgentPolicy& policy) {
        const bool applied = applyRow(policySetting("logging.trace_log_verbosity"), policy);
        const int level = configuration_.getInt(L"Agent", L"LoggingLevel", -1);
        if (level >= ReportingLevelDebug && level <= ReportingLevelPersistent) {
            reporting_.setLevel(level);
        }
        return applied;
    }

    bool applyProxy(const std::optional<ProxyPolicy>& proxy, const ProxySetting& row) {
        const std::optional<ProxyConnectionPolicy> connection =
            proxy ? proxy->connection : std::nullopt;
        const utils::ProxySettingsKeys keys = utils::proxySettingsKeys(row.kind);
        bool applied = true;
        applied &=
            applySetting(proxy ? proxy->enabled : std::nullopt, keys.section, keys.enabledKey);
        applied &= applySetting(proxy ? proxy->direct_connection_fallback : std::nullopt,
                                keys.section, keys.useDirectConnectionIfNotAvailableKey);
        applied &= applySetting(connection ? connection->host : std::nullopt, keys.section,
                                keys.addressKey);
        applied &=
            applyPort(connection ? connection->port : std::nullopt, keys.section, keys.portKey);
        if (proxy && proxy->credentials && proxy->credentials->name &&
            proxy->credentials->password) {
            applied &= credentials_.storeCredentials(
                static_cast<std::uint32_t>(row.kind), proxy->credentials->name,
                proxy->credentials->password, configuration_.getApplicationKind());
        }
        return applied;
    }

    bool applyPolicy(const std::optional<ProxyConfigurationPolicy>& configuration) {
        bool applied = true;
        for (const ProxySetting& row : kProxySettings) {
            applied &= applyProxy(configuration ? row.proxy(*configuration) : std::nullopt, row);
        }
        const std::wstring typePath =
            std::wstring(kProxySection) + L"." + kProxyConfigurationTypeKey;
        if (configuration && configuration->type) {
            applied &= configuration_.setPolicyValue(
                typePath, utils::utf8ToWide(proxyTypeName(*configuration->type)));
        } else {
            configuration_.removePolicyValue(kProxySection, kProxyConfigurationTypeKey);
        }
        return applied;
    }

    bool applyPolicy(const std::optional<UpdaterPolicy>& updater, const AgentPolicy& policy) {
        if (!updater || !updater->AutoUpdates) {
            return true;
        }
        bool applied = applyRow(policySetting("Updater.AutoUpdates.Enabled"), policy);
        const auto& groups = updater->AutoUpdates->Groups;
        if (groups && groups->HVAgent) {
            applied &= applyRow(policySetting("Updater.AutoUpdates.Groups.HVAgent.MaximumVersion"),
                                policy);
        }
        return applied;
    }

private:
    template <class T>
    static std::optional<T> optionalOf(const SettingValue& value) {
        if (const T* held = std::get_if<T>(&value)) {
            return *held;
        }
        return std::nullopt;
    }

    static void sendAdditionalHashes(IReporting& reporting, ConfigurationManager& configuration,
                                     IEndpointClient& endpointClient, std::uint32_t flags) {
        try {
            const auto previous =
                static_cast<std::uint32_t>(configuration.getCountAdditionalHashes());
            endpointClient.setAdditionalConfigFlags(flags);
            configuration.setCountAdditionalHashes(static_cast<int>(flags));
            // Metadata cached without a hash that is now asked for would never get it.
            if ((flags & ~previous) != 0) {
                endpointClient.invalidateMetadataCache();
            }
            std::vector<const char*> names;
            if ((flags & kAdditionalHashMd5) != 0) {
                names.push_back("MD5");
            }
            if ((flags & kAdditionalHashSha256) != 0) {
                names.push_back("SHA2_256");
            }
            reporting.reportIfEnabled(
                ReportingLevelInfo,
                fmt::format("Enabled additional hashes for: {}", fmt::join(names, ", ")));
        } catch (const std::runtime_error& error) {
            reporting.reportIfEnabled(
                ReportingLevelError,
                fmt::format(
                    "{}. {}",
                    "Failed to enable additional hashes or clean metadata cache in endpoint",
                    error.what()));
        }
    }

    IReporting& reporting_;
    ConfigurationManager& configuration_;
    IEndpointClient& endpointClient_;
    PolicyThreadPool& threadPool_;
    CredentialsStore& credentials_;
};

const PolicySetting& policySetting(std::string_view member) {
    for (const PolicySetting& row : kPolicySettings) {
        if (member == row.member) {
            return row;
        }
    }
    throw std::out_of_range(fmt::format("No policy setting for {}", member));
}

std::optional<AgentPolicy> parseConsolePolicy(const std::string& text, bool wrapped) {
    if (text.empty()) {
        return std::nullopt;
    }
    try {
        const auto root = parseJsonText(text, true);
        if (!wrapped) {
            return parseMergedPolicy(root);
        }
        const auto agent = memberOf(findJsonPath(root, "policy/data/hv"), "agent");
        if (!agent) {
            return std::nullopt;
        }
        AgentPolicy policy;
        readWrappedAgentPolicy(agent, policy);
        return policy;
    } catch (const JsonParserError&) {
        return std::nullopt;
    }
}

bool applyConsolePolicy(const AgentPolicy& policy, IReporting& reporting,
                        ConfigurationManager& configuration, IEndpointClient& endpointClient,
                        PolicyThreadPool& threadPool, CredentialsStore& credentials,
                        riri::IBlockedEntitiesManager* blockedEntities) {
    ApplyPolicyHelper helper(reporting, configuration, endpointClient, threadPool, credentials);
    bool applied = true;
    applied &= helper.applyRow(policySetting("connection.IpAddressOrHostname"), policy);
    const PolicySetting& portRow = policySetting("connection.Port");
    applied &= helper.applyPort(policy.connection ? policy.connection->Port : std::nullopt,
                                portRow.section, portRow.key);
    applied &= helper.applyPolicy(policy.cloud);
    applied &= helper.applyPolicy(policy.ca);
    applied &= helper.applyRow(policySetting("performance.send_events_to_server_interval"), policy);
    applied &= helper.applyPolicy(policy.additional_hashes);
    applied &= helper.applyLogging(policy);
    applied &= helper.applyPolicy(policy.proxy_configuration);
    applied &= helper.applyRow(policySetting("filters"), policy);
    applied &= helper.applyRow(policySetting("evaluate_detections_on_server"), policy);
    for (const char* member : {"reputation_exceptions.reputation_exceptions_list",
                               "reputation_exceptions.reputation_exceptions_linux_list",
                               "reputation_exceptions.reputation_exceptions_macOS_list",
                               "reputation_exceptions.reputation_exceptions_prefixes_macOS_list",
                               "reputation_exceptions.reputation_signer_name_list",
                               "reputation_exceptions.reputation_trust_level_enum",
                               "reputation_exceptions.reputation_sign_type_enum",
                               "dlls_processing.monitored_dlls_list"}) {
        applied &= helper.applyRow(policySetting(member), policy);
    }
    if (blockedEntities != nullptr) {
        applied &= blockedEntities->applyPolicy(toManagerPolicy(policy.blocked_entities));
    }
    applied &= helper.applyPolicy(policy.Updater, policy);
    return applied;
}

bool evaluateDetectionsLocally(const ConfigurationManager& configuration) {
    return !configuration.getBool(L"Agent", L"EvaluateDetectionsOnServer", true);
}

}  // namespace ce_policy
