#pragma once
// Change lists of the rules-data download that the module stores apply: each list carries the
// version it brings the store to, so that the next download asks only for what came after.
// Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace da {

// In JSON {"lastVersion": version, "changed": [changes...]}.
template <typename T>
struct ChangedRuleEngineData {
    std::int32_t version = 0;
    std::vector<T> changes;
};

// In JSON the module's "sha1" and "sha256", then "safe".
struct SafeFlagInfo {
    UniqueModuleIdentifier identifier;
    bool safe = false;

    friend bool operator==(const SafeFlagInfo&, const SafeFlagInfo&) = default;
};

// The server's form: the ids of the targets (computers and groups) the flag applies to, in
// JSON as "targets" after "safe". The agent's reader does not read them.
struct SafeFlagInfoWithTargets : SafeFlagInfo {
    std::vector<std::int32_t> targets;

    friend bool operator==(const SafeFlagInfoWithTargets&,
                           const SafeFlagInfoWithTargets&) = default;
};

// One tag put on or taken off a module; in JSON {"tag": name, "removed", "localized": extra}.
struct ModuleTagChange {
    // UTF-8.
    std::string name;
    bool removed = false;
    // The tag's display name in the server's language.
    std::optional<std::string> extra;

    friend bool operator==(const ModuleTagChange&, const ModuleTagChange&) = default;
};

// In JSON the module's "sha1" and "sha256", then "changedTags".
struct ChangedModuleTags {
    UniqueModuleIdentifier identifier;
    std::vector<ModuleTagChange> tags;

    friend bool operator==(const ChangedModuleTags&, const ChangedModuleTags&) = default;
};

}  // namespace da
