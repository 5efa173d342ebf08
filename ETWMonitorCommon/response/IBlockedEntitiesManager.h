#pragma once
// The console policy's list of blocked executables, as the components that feed it and
// consult it see it. The policy application hands over each applied policy's list; the
// manager keeps the latest one and pushes it to the endpoint product on its own schedule.
// While a manager is enabled, the console owns the endpoint product's blacklist and the
// server's own hash bans are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class IEndpointClient;

namespace riri {

// One item of the policy's "hashes_setup_list", as the policy gave it: nothing is checked yet.
struct BlockedEntitiesPolicyEntry {
    std::optional<std::string> sha1;          // "sha1_hash", 40 hex digits expected
    std::optional<std::string> sha256;        // "sha256_hash", 64 hex digits expected
    std::optional<std::int64_t> blockStatus;  // "block_status_enum", as the policy gave it
};

// Absent when the policy carries no block list.
using BlockedEntitiesPolicy = std::optional<std::vector<BlockedEntitiesPolicyEntry>>;

class IBlockedEntitiesManager {
public:
    virtual ~IBlockedEntitiesManager() = default;
    // Takes the policy's list; called on the policy application's thread. Always true.
    virtual bool applyPolicy(const BlockedEntitiesPolicy& policy) = 0;
    virtual bool isEnabled() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The client that kills the processes of blocked executables (borrowed; it outlives the
    // manager's start to stop). The start-up hands over the kill adapter, which kills through
    // the event-collection library, once the library is loaded and before start.
    virtual void setKillClient(IEndpointClient* killClient) = 0;
};

}  // namespace riri
