#pragma once
// JSON readers of the rules-data download's change lists: the list itself
// {"lastVersion": n, "changed": [...]} and the module safe-flag and module-tag elements (the
// rule and exclusion elements are read by ChangedRulesJson.h).
//
// Like those readers, these throw JsonParserError for a missing required member or a member
// of the wrong type; an absent or null optional member reads as none. A list with one bad
// element fails as a whole. The writers are the server's (server/records).

#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/ruledata/ChangedRulesJson.h"
#include "server/ruledata/RuleEngineDataChanges.h"

namespace da {

// "sha1" and "sha256" must both be present (null: that hash is absent); "safe" is required.
inline SafeFlagInfo deserializeSafeFlagInfo(const JsonValue& value) {
    const JsonObject& object = *value.asObject();
    SafeFlagInfo info;
    info.identifier = UniqueModuleIdentifier::fromJson(object);
    info.safe = object.get("safe")->asBool();
    return info;
}

// "tag" and "removed" are required; "localized" is the optional display text.
inline ModuleTagChange deserializeModuleTagChange(const JsonValue& value) {
    const JsonObject& tag = *value.asObject();
    ModuleTagChange change;
    change.name = tag.get("tag")->asString();
    change.removed = tag.get("removed")->asBool();
    if (auto localized = changed_rules_json_detail::presentMember(tag, "localized")) {
        change.extra = localized->asString();
    }
    return change;
}

// The module's "sha1" and "sha256" as for safe flags and "changedTags", an array of changes.
inline ChangedModuleTags deserializeChangedModuleTags(const JsonValue& value) {
    const JsonObject& object = *value.asObject();
    ChangedModuleTags changed;
    changed.identifier = UniqueModuleIdentifier::fromJson(object);
    const JsonArray& tags = *object.get("changedTags")->asArray();
    changed.tags.reserve(tags.size());
    for (const auto& element : tags) {
        changed.tags.push_back(deserializeModuleTagChange(*element));
    }
    return changed;
}

// `readElement` is one of the element readers (deserializeRule, deserializeExclusion,
// deserializeSafeFlagInfo, deserializeChangedModuleTags).
template <typename T>
ChangedRuleEngineData<T> deserializeChangedRuleEngineData(const JsonValue& value,
                                                          T (*readElement)(const JsonValue&)) {
    const JsonObject& object = *value.asObject();
    ChangedRuleEngineData<T> data;
    data.version = object.get("lastVersion")->asInt();
    const JsonArray& changed = *object.get("changed")->asArray();
    data.changes.reserve(changed.size());
    for (const auto& element : changed) {
        data.changes.push_back(readElement(*element));
    }
    return data;
}

}  // namespace da
