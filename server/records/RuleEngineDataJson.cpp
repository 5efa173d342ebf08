/*
 * Writes the change lists of rules, exclusions, module safe flags and module tags as JSON. The
 * four list writers share one envelope template and differ only in the element function they hand
 * to it. An element function opens and closes its own object, while the envelope separates the
 * elements, so the same element writers also work on their own.
 */
#include "server/records/RuleEngineDataJson.h"

#include "server/records/RecordJson.h"
#include "server/ruledata/ChangedRulesJson.h"

namespace da {

namespace {

// The version is written even when there are no changes, so a reader of an empty list still gets
// "lastVersion". The element writer is called after nextElement and must write exactly one
// complete value.
template <class T, class WriteElement>
void writeChangeList(ISerializer& serializer, const ChangedRuleEngineData<T>& data,
                     WriteElement writeElement) {
    serializer.beginObject();
    record_json::writeMember(serializer, "lastVersion", data.version);
    serializer << ISerializer::key("changed");
    serializer.beginArray();
    for (const auto& element : data.changes) {
        serializer.nextElement();
        writeElement(serializer, element);
    }
    serializer.endArray();
    serializer.endObject();
}

// Adds members to an object that the caller has already opened and leaves it open. That lets the
// form with targets append "targets" after the same leading members instead of nesting them.
void writeSafeFlagMembers(ISerializer& serializer, const SafeFlagInfo& info) {
    info.identifier.toJson(serializer);
    record_json::writeMember(serializer, "safe", info.safe);
}

}  // namespace

void serializeSafeFlagInfo(ISerializer& serializer, const SafeFlagInfo& info) {
    serializer.beginObject();
    writeSafeFlagMembers(serializer, info);
    serializer.endObject();
}

void serializeSafeFlagInfoWithTargets(ISerializer& serializer,
                                      const SafeFlagInfoWithTargets& info) {
    serializer.beginObject();
    writeSafeFlagMembers(serializer, info);
    record_json::writeMember(serializer, "targets", info.targets);
    serializer.endObject();
}

// The JSON names differ from the fields here: name goes out as "tag" and extra as "localized".
void serializeModuleTagChange(ISerializer& serializer, const ModuleTagChange& change) {
    serializer.beginObject();
    record_json::writeMember(serializer, "tag", change.name);
    record_json::writeMember(serializer, "removed", change.removed);
    record_json::writeMember(serializer, "localized", change.extra);
    serializer.endObject();
}

void serializeChangedModuleTags(ISerializer& serializer, const ChangedModuleTags& tags) {
    serializer.beginObject();
    tags.identifier.toJson(serializer);
    serializer << ISerializer::key("changedTags");
    serializer.beginArray();
    for (const auto& change : tags.tags) {
        serializer.nextElement();
        serializeModuleTagChange(serializer, change);
    }
    serializer.endArray();
    serializer.endObject();
}

// The element writer's type is deduced from the function's address, so the name passed must stay
// free of overloads; this holds for the three list writers below as well.
void serializeChangedRules(ISerializer& serializer,
                           const ChangedRuleEngineData<ChangedRule>& data) {
    writeChangeList(serializer, data, &serializeRule);
}

void serializeChangedExclusions(ISerializer& serializer,
                                const ChangedRuleEngineData<ChangedExclusion>& data) {
    writeChangeList(serializer, data, &serializeExclusion);
}

void serializeChangedSafeFlags(ISerializer& serializer,
                               const ChangedRuleEngineData<SafeFlagInfoWithTargets>& data) {
    writeChangeList(serializer, data, &serializeSafeFlagInfoWithTargets);
}

void serializeChangedModulesTags(ISerializer& serializer,
                                 const ChangedRuleEngineData<ChangedModuleTags>& data) {
    writeChangeList(serializer, data, &serializeChangedModuleTags);
}

}  // namespace da
