#pragma once
// Whether a rule action (killing the process a rule fired for) may run against a process:
// when its image is untrusted by the cloud reputation, or when the process falls under one of
// the configured exceptions to reputation. Both answers are logged in detail, because they
// tell an administrator why an action did or did not run. Immutable after construction; the
// cache it reads serialises itself.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ConfigurationManager;
class IModuleInfoCache;
class IReporting;
class ProcessInfo;

class ModuleReputationProperties {
public:
    enum class MatchKind : std::int32_t { Exact = 0, Prefix = 1 };

    struct Settings {
        // Original file names (PE version resource), compared case-insensitively.
        std::vector<std::wstring> exceptions;
        std::vector<std::wstring> signerNames;
        // A process signed below this ModuleSignType has an exception.
        std::optional<std::int32_t> signatureType;
        std::vector<Path> linuxPaths;
        std::vector<std::pair<MatchKind, std::wstring>> macOsSignatureIds;
        std::int32_t trustLevel = 8;
    };

    // Reads the Reputation* keys of section "Server" for the server, else of "Agent". The lists
    // are '|'-separated; empty pieces are dropped, so an unset list holds nothing (an empty
    // prefix would otherwise match every signature identifier).
    static Settings loadSettings(const ConfigurationManager& config);

    // `reporting` and `cache` are borrowed.
    ModuleReputationProperties(IReporting* reporting, IModuleInfoCache* cache, Settings&& settings);

    // False when the cache holds no cloud data for the image.
    bool isUntrusted(const ProcessInfo& process, std::int32_t rule,
                     bool treatMissingAsUntrusted) const;
    // The same for another module of the process (described as "module " in messages unless it
    // matches the image).
    bool isUntrusted(const ProcessInfo& process, std::int32_t rule,
                     const UniqueModuleIdentifier& id, bool treatMissingAsUntrusted) const;
    bool hasReputationException(const ProcessInfo& process, std::int32_t rule) const;

    const Settings& settings() const { return settings_; }

private:
    IReporting* reporting_;
    IModuleInfoCache* cache_;
    Settings settings_;
};
