#pragma once
// The console's policy for the agent as one plain value: nested structures in which every
// member is optional. Unset means the document did not give the member, or gave it in a
// form the readers (AgentPolicyReaders.h) do not accept; the application
// (ConsolePolicyApplication.h) decides what an unset member means.
//
// Members carry the JSON names of the policy, case included, and are declared in the
// document's order. Integers that select a choice (`type`, `trace_log_verbosity`, the
// `..._enum` members) are kept exactly as read, without any range check. Everything is a
// value: copies share nothing. No behaviour beyond construction, copying and destruction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ce_policy {

struct ConnectionPolicy {
    std::optional<std::string> IpAddressOrHostname;
    std::optional<std::int64_t> Port;
};

struct CertificatePolicy {
    std::optional<std::string> password;  // a secret: never listed or logged
    std::optional<std::string> blob;      // the certificate container, base64
};

struct CloudPolicy {
    std::optional<CertificatePolicy> certificate;
};

struct CertificateAuthorityPolicy {
    std::optional<std::string> caData;  // the authority's certificate, base64
    std::optional<std::string> caName;
};

struct PerformancePolicy {
    std::optional<std::int64_t> send_events_to_server_interval;
};

struct AdditionalHashesPolicy {
    std::optional<bool> calculate_md5;
};

struct LoggingPolicy {
    std::optional<std::int64_t> trace_log_verbosity;
};

struct ProxyConnectionPolicy {
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
};

struct ProxyCredentialsPolicy {
    std::optional<std::string> name;
    std::optional<std::string> password;  // a secret: never listed or logged
};

struct ProxyPolicy {
    std::optional<ProxyConnectionPolicy> connection;
    std::optional<ProxyCredentialsPolicy> credentials;
    std::optional<bool> direct_connection_fallback;
    std::optional<bool> enabled;
};

struct ProxyConfigurationPolicy {
    std::optional<std::int64_t> type;
    std::optional<ProxyPolicy> global;
    std::optional<ProxyPolicy> replication;
    std::optional<ProxyPolicy> norv_services;
};

struct SetupPolicy {
    std::optional<std::string> lock_password_public_key;
};

using TextList = std::vector<std::string>;

struct ReputationExceptionsPolicy {
    std::optional<TextList> reputation_exceptions_list;
    std::optional<TextList> reputation_exceptions_linux_list;
    std::optional<TextList> reputation_exceptions_macOS_list;
    std::optional<TextList> reputation_exceptions_prefixes_macOS_list;
    std::optional<std::int64_t> reputation_trust_level_enum;
    std::optional<TextList> reputation_signer_name_list;
    std::optional<std::int64_t> reputation_sign_type_enum;
};

struct DllsProcessingPolicy {
    std::optional<TextList> monitored_dlls_list;
};

struct HashSetupPolicy {
    std::optional<std::string> sha1_hash;
    std::optional<std::string> sha256_hash;
    std::optional<std::int64_t> block_status_enum;
};

struct BlockedEntitiesPolicy {
    std::optional<std::vector<HashSetupPolicy>> hashes_setup_list;
};

struct AutoUpdateGroupPolicy {
    std::optional<std::string> MaximumVersion;
};

struct AutoUpdateGroupsPolicy {
    std::optional<AutoUpdateGroupPolicy> HVAgent;
};

struct AutoUpdatesPolicy {
    std::optional<bool> Enabled;
    std::optional<AutoUpdateGroupsPolicy> Groups;
};

struct UpdaterPolicy {
    std::optional<AutoUpdatesPolicy> AutoUpdates;
};

struct AgentPolicy {
    std::optional<ConnectionPolicy> connection;
    std::optional<CloudPolicy> cloud;
    std::optional<std::vector<CertificateAuthorityPolicy>> ca;
    std::optional<PerformancePolicy> performance;
    std::optional<AdditionalHashesPolicy> additional_hashes;
    std::optional<LoggingPolicy> logging;
    std::optional<ProxyConfigurationPolicy> proxy_configuration;
    std::optional<std::string> filters;
    std::optional<bool> evaluate_detections_on_server;
    std::optional<SetupPolicy> setup;
    std::optional<ReputationExceptionsPolicy> reputation_exceptions;
    std::optional<DllsProcessingPolicy> dlls_processing;
    std::optional<BlockedEntitiesPolicy> blocked_entities;
    // Not part of the "agent" object: the application reads it from the merged document.
    // Automatic updates are off until a policy turns them on.
    std::optional<UpdaterPolicy> Updater = UpdaterPolicy{AutoUpdatesPolicy{false, std::nullopt}};
};

}  // namespace ce_policy
