#pragma once
// JSON readers and writers of the changed rules and exclusions: the server's download
// format, which the agent also uses for its local store.
//
// Readers look members up by name (their order is free, others are ignored) and throw
// JsonParserError for a missing required member or a member of the wrong type; an absent or
// null optional member reads as none. Numbers may be any JSON number and are narrowed to 32
// bits. Writers write every member, absent optionals as null, in the download's member order.
// The rule's auxValue has no JSON form.

#include <string>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "server/ruledata/ChangedRules.h"

namespace da::changed_rules_json_detail {

inline std::shared_ptr<JsonValue> presentMember(const JsonObject& object, const char* name) {
    auto member = object.find(name);
    if (member == nullptr || member->isNull()) {
        return nullptr;
    }
    return member;
}

inline void writeKey(ISerializer& serializer, const char* name) {
    serializer.key(name, std::char_traits<char>::length(name));
}

inline void writeOptionalText(ISerializer& serializer, const std::optional<std::string>& text) {
    if (text) {
        serializer.value(std::string_view(*text));
    } else {
        serializer.raw("null");
    }
}

inline void writeBool(ISerializer& serializer, bool value) {
    serializer.raw(value ? "true" : "false");
}

}  // namespace da::changed_rules_json_detail

namespace da {

inline ChangedRule deserializeRule(const JsonValue& value) {
    using namespace changed_rules_json_detail;
    const JsonObject& object = *value.asObject();
    ChangedRule rule;
    rule.id = object.get("id")->asInt();
    rule.familyId = object.get("familyId")->asInt();
    if (auto body = presentMember(object, "body")) {
        rule.body = body->asString();
    }
    rule.enabled = object.get("enabled")->asBool();
    if (auto actions = presentMember(object, "usersActions")) {
        // Any JSON number narrowed to the 32 bits of the set, as the other numbers are.
        rule.usersActions = static_cast<std::uint32_t>(actions->asInt());
    }
    if (auto task = presentMember(object, "diagnosticTask")) {
        rule.diagnosticTask = readDiagnosticTaskData(*task);
    }
    return rule;
}

inline void serializeRule(ISerializer& serializer, const ChangedRule& rule) {
    using namespace changed_rules_json_detail;
    serializer.beginObject();
    writeKey(serializer, "id");
    serializer.value(rule.id);
    writeKey(serializer, "familyId");
    serializer.value(rule.familyId);
    writeKey(serializer, "body");
    writeOptionalText(serializer, rule.body);
    writeKey(serializer, "enabled");
    writeBool(serializer, rule.enabled);
    writeKey(serializer, "usersActions");
    if (rule.usersActions) {
        serializer.raw(std::to_string(*rule.usersActions));
    } else {
        serializer.raw("null");
    }
    writeKey(serializer, "diagnosticTask");
    if (rule.diagnosticTask) {
        serializer << *rule.diagnosticTask;
    } else {
        serializer.raw("null");
    }
    serializer.endObject();
}

inline ChangedExclusion deserializeExclusion(const JsonValue& value) {
    using namespace changed_rules_json_detail;
    const JsonObject& object = *value.asObject();
    ChangedExclusion exclusion;
    exclusion.id = object.get("id")->asInt();
    if (auto body = presentMember(object, "body")) {
        exclusion.body = body->asString();
    }
    exclusion.enabled = object.get("enabled")->asBool();
    const JsonArray& familyIds = *object.get("ruleFamilyIds")->asArray();
    exclusion.ruleFamilyIds.reserve(familyIds.size());
    for (const auto& familyId : familyIds) {
        exclusion.ruleFamilyIds.push_back(familyId->asInt());
    }
    return exclusion;
}

inline void serializeExclusion(ISerializer& serializer, const ChangedExclusion& exclusion) {
    using namespace changed_rules_json_detail;
    serializer.beginObject();
    writeKey(serializer, "id");
    serializer.value(exclusion.id);
    writeKey(serializer, "body");
    writeOptionalText(serializer, exclusion.body);
    writeKey(serializer, "enabled");
    writeBool(serializer, exclusion.enabled);
    writeKey(serializer, "ruleFamilyIds");
    serializer.beginArray();
    for (int familyId : exclusion.ruleFamilyIds) {
        serializer.nextElement();
        serializer.value(familyId);
    }
    serializer.endArray();
    serializer.endObject();
}

}  // namespace da
