#pragma once
// The console policy turned into the agent's settings.
//
// parseConsolePolicy reads a policy document (the console's own, wrapped one, or the
// configuration engine's merged values) into the model; applyConsolePolicy writes the model
// into the policy settings unit (never the main settings), the keychain, the policy folder of
// the certificate-authority store, the endpoint product's additional hash flags, the sink's
// log level and the blocked-entities manager. A member the policy leaves out is removed from
// the policy unit, so the main settings or the default apply again.
//
// Logged values: every applied setting is logged with its value, except the certificate
// container and anything that is a password or key, which are logged as "<redacted>".
//
// Thread safety: applyConsolePolicy runs on its caller's thread (the machine-state manager
// calls it under its mutex); the additional-hashes request runs later on the shared pool,
// because a request to the product sent from the IPC loop thread would never see its reply.

#include <cstdint>
#include <optional>
#include <string>

#include "ETWMonitorCommon/Utility/ThreadPool.h"
#include "endpoint/policy/AgentPolicy.h"

class ConfigurationManager;
class CredentialsStore;
class IEndpointClient;
class IReporting;

namespace riri {
class IBlockedEntitiesManager;
}

namespace ce_policy {

using PolicyThreadPool = ThreadPool<int, TaggedThreadPoolTask<int>, SimpleTasksQueue>;

// Unset for an empty text, a text that is not JSON, a wrapped document without
// "policy"/"data"/"hv"/"agent", and a merged one with neither "agent" nor "Settings".
// Never lets a JsonParserError out.
std::optional<AgentPolicy> parseConsolePolicy(const std::string& text, bool wrapped);

// True when every step succeeded; a failing step does not stop the later ones. Exceptions of
// the keychain and of certificate data that is not base64 leave at once. `blockedEntities`
// may be null.
bool applyConsolePolicy(const AgentPolicy& policy, IReporting& reporting,
                        ConfigurationManager& configuration, IEndpointClient& endpointClient,
                        PolicyThreadPool& threadPool, CredentialsStore& credentials,
                        riri::IBlockedEntitiesManager* blockedEntities);

// Whether detections are evaluated on the agent: not Agent.EvaluateDetectionsOnServer (default
// true), so false when nothing is configured.
bool evaluateDetectionsLocally(const ConfigurationManager& configuration);

// The additional hash flags the product computes: SHA-256 always, MD5 on request.
inline constexpr std::uint32_t kAdditionalHashSha256 = 0x1;
inline constexpr std::uint32_t kAdditionalHashMd5 = 0x2;

}  // namespace ce_policy
