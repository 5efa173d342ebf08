/*
 * Compares and serializes the rule, exclusion, user and alarm records. A writer opens an object,
 * passes its members to writeMember and returns the serializer so that calls can be chained.
 * Nested records come back here through writeValue, whose last branch calls operator<<: an
 * exclusion leads to its definition, then to the simple definition and its three condition sets.
 * The equality operators spelled out by hand exist where a record holds a std::tm or leaves fields
 * out, and they must be extended by hand when a field is added.
 */
#include "server/records/RuleRecords.h"

#include <algorithm>

#include <fmt/format.h>

#include "server/records/RecordJson.h"

namespace da {

using record_json::writeMember;

// The casts select the severity pair's own equality; comparing a and b directly would call this
// operator again without end. The mute end goes through the optional overload, so a muted rule
// differs from one without a mute end, and two rules without one agree.
bool operator==(const Rule& a, const Rule& b) {
    return static_cast<const SeverityPair&>(a) == static_cast<const SeverityPair&>(b) &&
           a.id == b.id && a.ruleFamilyId == b.ruleFamilyId && a.guid == b.guid &&
           a.name == b.name && a.message == b.message && a.category == b.category &&
           a.enabled == b.enabled && a.status == b.status && a.author == b.author &&
           a.valid == b.valid && sameCalendarTime(a.timestamp, b.timestamp) &&
           a.description == b.description && a.maliciousCauses == b.maliciousCauses &&
           a.benignCauses == b.benignCauses && a.recommendedActions == b.recommendedActions &&
           a.osNameId == b.osNameId && a.mitreFields == b.mitreFields && a.actions == b.actions &&
           a.usersActions == b.usersActions && a.accessGroupName == b.accessGroupName &&
           a.hitCount == b.hitCount && a.changedBy == b.changedBy && a.changeType == b.changeType &&
           sameCalendarTime(a.endMute, b.endMute) && a.xml == b.xml;
}

// Exclusions and wizard templates compare their summaries with this operator, so what it leaves
// out has no effect on their equality either.
bool operator==(const RuleBasicInfo& a, const RuleBasicInfo& b) {
    return static_cast<const SeverityPair&>(a) == static_cast<const SeverityPair&>(b) &&
           a.ruleId == b.ruleId && a.ruleFamilyId == b.ruleFamilyId && a.name == b.name &&
           a.author == b.author && a.category == b.category && a.status == b.status;
}

// Pointers to the lists let one any_of check them without copying. Only presence counts, not
// content: a list holding a single empty string is a condition, a signType of 0 is one because the
// optional is set, and so is an operator without a signType.
bool ExclusionConditions::hasConditions() const {
    const std::vector<std::string>* lists[] = {&fileNames,  &filePaths,    &cmdLines, &signers,
                                               &sha1Hashes, &sha256Hashes, &users};
    return std::any_of(std::begin(lists), std::end(lists),
                       [](const auto* list) { return !list->empty(); }) ||
           signType.has_value() || !signTypeOperator.empty();
}

// The vectors compare element by element in order, so family ids {1, 2} and {2, 1} make two
// exclusions unequal.
bool operator==(const Exclusion& a, const Exclusion& b) {
    return a.id == b.id && a.guid == b.guid && a.author == b.author &&
           sameCalendarTime(a.timestamp, b.timestamp) && a.enabled == b.enabled &&
           a.state == b.state && a.definition == b.definition &&
           a.ruleFamilyIds == b.ruleFamilyIds && a.rulesSummary == b.rulesSummary;
}

// The targets count here, so two templates with the same definition but different targets are
// unequal.
bool operator==(const ExclusionTemplateForWizard& a, const ExclusionTemplateForWizard& b) {
    return a.id == b.id && a.author == b.author && sameCalendarTime(a.timestamp, b.timestamp) &&
           a.enabled == b.enabled && a.state == b.state && a.definition == b.definition &&
           a.rulesSummary == b.rulesSummary && a.targets == b.targets;
}

ISerializer& operator<<(ISerializer& serializer, const Rule& record) {
    serializer.beginObject();
// Turns each row of the table into one writeMember call on the open object. The row's value is an
// expression over `record`, so the parameter of this function must keep that name. The variadic
// part keeps an expression whole when it contains commas outside parentheses. The order of the
// rows is the order of the JSON members.
#define NORVS_RULE_MEMBER(name, ...) writeMember(serializer, name, __VA_ARGS__);
#include "server/records/RuleRecords.def"
    serializer.endObject();
    return serializer;
}

// The two inherited severity members are written by name, like the record's own, so they stay in
// the same flat object.
ISerializer& operator<<(ISerializer& serializer, const RuleBasicInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "ruleId", record.ruleId);
    writeMember(serializer, "ruleFamilyId", record.ruleFamilyId);
    writeMember(serializer, "severity", record.severity);
    writeMember(serializer, "severityScore", record.severityScore);
    writeMember(serializer, "name", record.name);
    writeMember(serializer, "author", record.author);
    writeMember(serializer, "category", record.category);
    writeMember(serializer, "status", record.status);
    serializer.endObject();
    return serializer;
}

// An empty list is still written, as an empty array, and an unset signType as null, so the member
// list is the same for a set without conditions.
ISerializer& operator<<(ISerializer& serializer, const ExclusionConditions& record) {
    serializer.beginObject();
    writeMember(serializer, "fileNames", record.fileNames);
    writeMember(serializer, "filePaths", record.filePaths);
    writeMember(serializer, "cmdLines", record.cmdLines);
    writeMember(serializer, "signers", record.signers);
    writeMember(serializer, "sha1Hashes", record.sha1Hashes);
    writeMember(serializer, "sha256Hashes", record.sha256Hashes);
    writeMember(serializer, "users", record.users);
    writeMember(serializer, "signType", record.signType);
    writeMember(serializer, "signTypeOperator", record.signTypeOperator);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const ExclusionSimpleDefinition& record) {
    serializer.beginObject();
    // The sets become members named by their position, not an array: index 0 goes under "0" and
    // index 2 under "2". Empty sets are written as well, which keeps the positions fixed.
    for (std::size_t index = 0; index < record.conditions.size(); ++index) {
        const std::string name = fmt::format("{}", index);
        // writeMember takes the name's length from a character array's type, so a name built at
        // run time goes through key with its size, followed by writeValue.
        serializer.key(name.data(), name.size());
        record_json::writeValue(serializer, record.conditions[index]);
    }
    writeMember(serializer, "operations", record.operations);
    writeMember(serializer, "referToElfFile", record.referToElfFile);
    serializer.endObject();
    return serializer;
}

// Both forms are written whatever isAdvanced says, so a reader must use that flag to pick between
// "advancedDefinition" and "simpleDefinition".
ISerializer& operator<<(ISerializer& serializer, const ExclusionDefinition& record) {
    serializer.beginObject();
    writeMember(serializer, "name", record.name);
    writeMember(serializer, "comment", record.comment);
    writeMember(serializer, "category", record.category);
    writeMember(serializer, "isAdvanced", record.isAdvanced);
    writeMember(serializer, "advancedDefinition", record.advancedDefinition);
    writeMember(serializer, "simpleDefinition", record.simpleDefinition);
    writeMember(serializer, "actions", record.actions);
    serializer.endObject();
    return serializer;
}

// A timestamp left at its default has year field 0 and is therefore written as null. The family
// ids come out as an array of numbers, and the summaries as an array of objects from the
// RuleBasicInfo writer.
ISerializer& operator<<(ISerializer& serializer, const Exclusion& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "guid", record.guid);
    writeMember(serializer, "author", record.author);
    writeMember(serializer, "timestamp", record.timestamp);
    writeMember(serializer, "enabled", record.enabled);
    writeMember(serializer, "state", record.state);
    writeMember(serializer, "definition", record.definition);
    writeMember(serializer, "ruleFamilyIds", record.ruleFamilyIds);
    writeMember(serializer, "rulesSummary", record.rulesSummary);
    serializer.endObject();
    return serializer;
}

// Unlike an exclusion's object, this one has no "guid" or "ruleFamilyIds", and it ends with the
// targets.
ISerializer& operator<<(ISerializer& serializer, const ExclusionTemplateForWizard& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "author", record.author);
    writeMember(serializer, "timestamp", record.timestamp);
    writeMember(serializer, "enabled", record.enabled);
    writeMember(serializer, "state", record.state);
    writeMember(serializer, "definition", record.definition);
    writeMember(serializer, "rulesSummary", record.rulesSummary);
    writeMember(serializer, "targets", record.targets);
    serializer.endObject();
    return serializer;
}

// The last four members are optional: an absent one is null, while one that holds an empty string
// is written as an empty quoted string, so the two cases stay distinct.
ISerializer& operator<<(ISerializer& serializer, const ExtendedUserInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "userId", record.userId);
    writeMember(serializer, "userSsid", record.userSsid);
    writeMember(serializer, "userName", record.userName);
    writeMember(serializer, "description", record.description);
    writeMember(serializer, "realName", record.realName);
    writeMember(serializer, "jobPosition", record.jobPosition);
    writeMember(serializer, "orgPosition", record.orgPosition);
    serializer.endObject();
    return serializer;
}

ISerializer& operator<<(ISerializer& serializer, const AlarmTypeInfo& record) {
    serializer.beginObject();
    writeMember(serializer, "severity", record.severity);
    writeMember(serializer, "severityScore", record.severityScore);
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "userType", record.userType);
    writeMember(serializer, "alarmDescription", record.alarmDescription);
    writeMember(serializer, "mitreFields", record.mitreFields);
    serializer.endObject();
    return serializer;
}

// The type goes out as the enumeration's number, not its name: a Dll reference has "type" 12.
// Changing an enumerator's value therefore changes this JSON.
ISerializer& operator<<(ISerializer& serializer, const ObjectReference& record) {
    serializer.beginObject();
    writeMember(serializer, "id", record.id);
    writeMember(serializer, "type", record.type);
    writeMember(serializer, "name", record.name);
    serializer.endObject();
    return serializer;
}

}  // namespace da
