#pragma once
// What the agent knows about each executable module, by its identifier: the metadata record
// and its cloud reputation. Records handed out are never changed afterwards (a change
// swaps in a new record), so callers may keep and read them without a lock. Only the
// operations the agent's components call so far are declared.

#include <cstdint>
#include <memory>

#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class IModuleInfoCache {
public:
    virtual ~IModuleInfoCache() = default;
    // Empty when nothing is known of the module.
    virtual std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier& id) = 0;
    // True when the module has no cloud data, or data older than four hours at `steadyNow`
    // (steady clock, nanoseconds).
    virtual bool isCloudDataStale(const UniqueModuleIdentifier& id, std::int64_t steadyNow) = 0;
};

// Metadata that is final, so that nobody need ask the endpoint product for it again: the
// signature type is set and is None or comes with a signer name, or the flags mark a Mach-O
// or ELF file.
bool hasSufficientModuleMetadata(const ModuleMetadata& metadata);
// False when the cache has no record of the module.
bool hasSufficientModuleMetadata(IModuleInfoCache* cache, const UniqueModuleIdentifier& id);
