#pragma once
// Where each member of the console policy lives in the agent's settings: the one table that
// both the policy application (which writes the policy unit) and the configuration export
// (which reads the settings back in the policy's shape) go by, so that the two never disagree
// on a section or key name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "endpoint/policy/AgentPolicy.h"

namespace ce_policy {

enum class SettingKind : std::uint8_t { Text, Integer, Flag, List };

// A member's value as the table hands it over; monostate for an unset member.
using SettingValue = std::variant<std::monostate, std::string, std::int64_t, bool, TextList>;

// No credential: the setting's value is all there is.
inline constexpr std::uint32_t kNoCredential = 0xFFFFFFFF;

struct PolicySetting {
    const char* member;  // the member's path below "agent", joined with "."
    const wchar_t* section;
    const wchar_t* key;
    SettingKind kind;
    SettingValue (*value)(const AgentPolicy& policy);
};

namespace detail {
template <class T>
SettingValue settingValue(const std::optional<T>& value) {
    if (!value) {
        return std::monostate{};
    }
    return *value;
}
}  // namespace detail

// The plain settings, in the order the application writes them. The certificate (Agent,
// AgentCertificateForServerConnection, credential kind 10), the proxies and the certificate
// authorities have rules of their own.
inline constexpr std::array<PolicySetting, 17> kPolicySettings{{
    {"connection.IpAddressOrHostname", L"Agent", L"ServerAddress", SettingKind::Text,
     [](const AgentPolicy& p) {
         return p.connection ? detail::settingValue(p.connection->IpAddressOrHostname)
                             : SettingValue{};
     }},
    {"connection.Port", L"Agent", L"ServerDataPort", SettingKind::Integer,
     [](const AgentPolicy& p) {
         return p.connection ? detail::settingValue(p.connection->Port) : SettingValue{};
     }},
    {"performance.send_events_to_server_interval", L"Offline", L"SerializeTimeout",
     SettingKind::Integer,
     [](const AgentPolicy& p) {
         return p.performance ? detail::settingValue(p.performance->send_events_to_server_interval)
                              : SettingValue{};
     }},
    {"logging.trace_log_verbosity", L"Agent", L"LoggingLevel", SettingKind::Integer,
     [](const AgentPolicy& p) {
         return p.logging ? detail::settingValue(p.logging->trace_log_verbosity) : SettingValue{};
     }},
    {"filters", L"Agent", L"LocalEventFilter", SettingKind::Text,
     [](const AgentPolicy& p) { return detail::settingValue(p.filters); }},
    {"evaluate_detections_on_server", L"Agent", L"EvaluateDetectionsOnServer", SettingKind::Flag,
     [](const AgentPolicy& p) { return detail::settingValue(p.evaluate_detections_on_server); }},
    {"reputation_exceptions.reputation_exceptions_list", L"Agent", L"ReputationExceptions",
     SettingKind::List,
     [](const AgentPolicy& p) {
         return p.reputation_exceptions
                    ? detail::settingValue(p.reputation_exceptions->reputation_exceptions_list)
                    : SettingValue{};
     }},
    {"reputation_exceptions.reputation_exceptions_linux_list", L"Agent",
     L"ReputationExceptionsLinux", SettingKind::List,
     [](const AgentPolicy& p) {
         return p.reputation_exceptions
                    ? detail::settingValue(
                          p.reputation_exceptions->reputation_exceptions_linux_list)
                    : SettingValue{};
     }},
    {"reputation_exceptions.reputation_exceptions_macOS_list", L"Agent",
     L"ReputationExceptionsMacOS", SettingKind::List,
     [](const AgentPolicy& p) {
         return p.reputation_exceptions
                    ? detail::settingValue(
                          p.reputation_exceptions->reputation_exceptions_macOS_list)
                    : SettingValue{};
     }},
    {"reputation_exceptions.reputation_exceptions_prefixes_macOS_list", L"Agent",
     L"ReputationExceptionsPrefixesMacOS", SettingKind::List,
     [](const AgentPolicy& p) {
         return p.reputation_exceptions
                    ? detail::settingValue(
                          p.reputation_exceptions->reputation_exceptions_prefixes_macOS_list)
                    : SettingValue{};
     }},
    {"reputation_exceptions.reputation_signer_name_list", L"Agent",
     L"ReputationExceptionsSignerName", SettingKind::List,
     [](const AgentPolicy& p) {
         return p.reputation_exceptions
                    ? detail::settingValue(p.reputation_exceptions->reputation_signer_name_list)
                    : SettingValue{};
     }},
    {"reputation_exceptions.reputation_trust_level_enum", L"Agent", L"ReputationTrustLevel",
     SettingKind::Integer,
     [](const AgentPolicy& p) {
         return p.reputation_exceptions
                    ? detail::settingValue(p.reputation_exceptions->reputation_trust_level_enum)
                    : SettingValue{};
     }},
    {"reputation_exceptions.reputation_sign_type_enum", L"Agent",
     L"ReputationExceptionsSignatureTypeEnum", SettingKind::Integer,
     [](const AgentPolicy& p) {
         return p.reputation_exceptions
                    ? detail::settingValue(p.reputation_exceptions->reputation_sign_type_enum)
                    : SettingValue{};
     }},
    {"dlls_processing.monitored_dlls_list", L"Agent", L"MonitoredDlls", SettingKind::List,
     [](const AgentPolicy& p) {
         return p.dlls_processing ? detail::settingValue(p.dlls_processing->monitored_dlls_list)
                                  : SettingValue{};
     }},
    // The auto-update pair is applied last and only when the policy carries AutoUpdates;
    // the maximum version only when it also carries Groups.HVAgent.
    {"Updater.AutoUpdates.Enabled", L"Agent", L"EnableAutoUpdates", SettingKind::Flag,
     [](const AgentPolicy& p) {
         return p.Updater && p.Updater->AutoUpdates
                    ? detail::settingValue(p.Updater->AutoUpdates->Enabled)
                    : SettingValue{};
     }},
    {"Updater.AutoUpdates.Groups.HVAgent.MaximumVersion", L"Agent", L"UpdateUpToVersion",
     SettingKind::Text,
     [](const AgentPolicy& p) {
         return p.Updater && p.Updater->AutoUpdates && p.Updater->AutoUpdates->Groups &&
                        p.Updater->AutoUpdates->Groups->HVAgent
                    ? detail::settingValue(p.Updater->AutoUpdates->Groups->HVAgent->MaximumVersion)
                    : SettingValue{};
     }},
    {"cloud.certificate.blob", L"Agent", L"AgentCertificateForServerConnection", SettingKind::Text,
     [](const AgentPolicy& p) {
         return p.cloud && p.cloud->certificate ? detail::settingValue(p.cloud->certificate->blob)
                                                : SettingValue{};
     }},
}};

// The setting of a member of the table; the table must hold it (a wrong name is a program
// error and throws std::out_of_range).
const PolicySetting& policySetting(std::string_view member);

// One named proxy of "proxy_configuration": its member, the proxy kind of its keys in section
// Proxy (utils::proxySettingsKeys), which is also the kind of its stored credentials.
struct ProxySetting {
    const char* member;
    int kind;
    const std::optional<ProxyPolicy>& (*proxy)(const ProxyConfigurationPolicy& configuration);
};

// In the order the application writes them (the export writes global, norv_services,
// replication too).
inline constexpr std::array<ProxySetting, 3> kProxySettings{{
    {"global", 6,
     [](const ProxyConfigurationPolicy& c) -> const std::optional<ProxyPolicy>& {
         return c.global;
     }},
    {"norv_services", 5,
     [](const ProxyConfigurationPolicy& c) -> const std::optional<ProxyPolicy>& {
         return c.norv_services;
     }},
    {"replication", 7,
     [](const ProxyConfigurationPolicy& c) -> const std::optional<ProxyPolicy>& {
         return c.replication;
     }},
}};

inline constexpr const wchar_t* kProxySection = L"Proxy";
inline constexpr const wchar_t* kProxyConfigurationTypeKey = L"ConfigurationType";
inline constexpr std::uint32_t kAgentCertificateCredential = 10;

}  // namespace ce_policy
