#pragma once
// Change lists of the rules-data download that the module stores apply: each list carries the
// version it brings the store to, so that the next download asks only for what came after.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace da {

template <typename T>
struct ChangedRuleEngineData {
    std::int32_t version = 0;
    std::vector<T> changes;
};

struct SafeFlagInfo {
    UniqueModuleIdentifier identifier;
    bool safe = false;
};

struct ChangedModuleTags {
    struct TagChange {
        // UTF-8.
        std::string name;
        bool removed = false;
        std::optional<std::string> extra;
    };

    UniqueModuleIdentifier identifier;
    std::vector<TagChange> tags;
};

}  // namespace da
