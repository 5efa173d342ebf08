#pragma once
// The server's rule record, the rule summaries that exclusions carry, the exclusion records
// with their definitions and condition sets, the extended user record, the presentation of a
// rule's alarms and a reference to a database object. Plain values, each with its JSON writer.
// (The compact rule and exclusion forms that agents download are the change lists of
// server/ruledata.)

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/MachineData.h"
#include "rules/engine/ExtendedIncidentRules.h"
#include "rules/engine/OperationType.h"
#include "rules/engine/RuleLanguage.h"
#include "server/records/MachineRecords.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RecordConventions.h"

class ISerializer;

namespace da {

// One revision of a rule. Its JSON members are RuleRecords.def's.
struct Rule : SeverityPair {
    Rule() : SeverityPair(severityOfLevel(2)) {}

    std::int32_t id = 0;
    // Shared by every revision of the rule: the id of its first one.
    std::int32_t ruleFamilyId = 0;
    boost::uuids::uuid guid{};
    std::string name;
    std::string message;
    std::string category;
    bool enabled = false;
    // A revision written from this record carries rule flag 0x10.
    bool ruleFlag10 = false;
    // Read back as 0 for the current revision, 1 for a replaced one, 2 for a removed rule.
    std::int32_t status = 3;
    std::string author;
    bool valid = false;
    std::tm timestamp{};
    // Nil for the server's own rules.
    boost::uuids::uuid markerUuid{};
    std::string description;
    std::string maliciousCauses;
    std::string benignCauses;
    std::string recommendedActions;
    machine_data::OsFamily osNameId = 3;
    std::vector<MitreField> mitreFields;
    std::vector<LocalizedName> tags;
    rules::RuleActionTypes actions = 0;
    // The actions users chose in place of the rule's own.
    std::optional<rules::RuleActionTypes> usersActions;
    // Not written.
    std::int32_t accessGroupId = -1;
    std::string accessGroupName;
    std::int64_t hitCount = 0;
    std::string changedBy;
    std::int32_t changeType = 0;
    std::optional<std::tm> endMute;
    std::string xml;
    // Not written.
    std::vector<boost::uuids::uuid> referencedRuleGuids;
    hvr::ExtendedIncidentDefinition extendedIncidentRuleDefinition;

    // Leaves out the marker UUID, the rule flag, the tags, the access group id, the referenced
    // rules and the extended definition; times by their calendar fields.
    friend bool operator==(const Rule& a, const Rule& b);
};

// A rule summary. JSON "ruleId", "ruleFamilyId", "severity", "severityScore", "name",
// "author", "category", "status"; the GUID is neither written nor compared.
struct RuleBasicInfo : SeverityPair {
    std::int32_t ruleId = 0;
    boost::uuids::uuid ruleGuid{};
    std::int32_t ruleFamilyId = 0;
    std::string name;
    std::string author;
    std::string category;
    std::int32_t status = 0;

    friend bool operator==(const RuleBasicInfo& a, const RuleBasicInfo& b);
};

// What the rules engine loads of one stored rule revision.
struct RuleInfoForRulesEngine {
    // The rule's family id, under which the engine keeps the rule across revisions.
    std::int32_t identifier = 0;
    std::string body;
    std::optional<rules::RuleActionTypes> usersActions;

    friend bool operator==(const RuleInfoForRulesEngine&, const RuleInfoForRulesEngine&) = default;
};

// One set of conditions of a simple exclusion.
struct ExclusionConditions {
    std::vector<std::string> fileNames;
    std::vector<std::string> filePaths;
    std::vector<std::string> cmdLines;
    std::vector<std::string> signers;
    std::vector<std::string> sha1Hashes;
    std::vector<std::string> sha256Hashes;
    std::vector<std::string> users;
    // A module signature type.
    std::optional<std::int32_t> signType;
    std::string signTypeOperator;

    // Whether any list holds something, the signature type is set or its operator is given.
    bool hasConditions() const;

    friend bool operator==(const ExclusionConditions&, const ExclusionConditions&) = default;
};

// JSON: the three condition sets under "0", "1" and "2", then "operations" (the operation
// codes as numbers) and "referToElfFile".
struct ExclusionSimpleDefinition {
    std::array<ExclusionConditions, 3> conditions;
    std::vector<rules::EOperationType> operations;
    bool referToElfFile = false;

    friend bool operator==(const ExclusionSimpleDefinition&,
                           const ExclusionSimpleDefinition&) = default;
};

struct ExclusionDefinition {
    std::string name;
    std::string comment;
    std::string category;
    bool isAdvanced = false;
    // The advanced form's text.
    std::string advancedDefinition;
    ExclusionSimpleDefinition simpleDefinition;
    std::vector<std::string> actions;

    friend bool operator==(const ExclusionDefinition&, const ExclusionDefinition&) = default;
};

// An exclusion as the server stores it. JSON "id", "guid", "author", "timestamp", "enabled",
// "state", "definition", "ruleFamilyIds", "rulesSummary"; the extra stored values are neither
// written nor compared.
struct Exclusion {
    std::int32_t id = 0;
    std::string author;
    std::tm timestamp{};
    bool enabled = false;
    // Nil when it has none.
    boost::uuids::uuid guid{};
    // 1 marks a deleted exclusion.
    std::int32_t state = 0;
    boost::uuids::uuid extraUuid1{};
    boost::uuids::uuid extraUuid2{};
    std::int32_t extraNumber1 = 0;
    ExclusionDefinition definition;
    std::vector<std::int32_t> ruleFamilyIds;
    std::vector<RuleBasicInfo> rulesSummary;
    std::int32_t extraNumber2 = 0;

    friend bool operator==(const Exclusion& a, const Exclusion& b);
};

// An exclusion with its body text, as the exclusions of a rule are read.
struct ExclusionWithBody {
    Exclusion exclusion;
    std::string body;
};

// An exclusion proposed from selected alarms.
struct ExclusionTemplateForWizard {
    std::int32_t id = 0;
    std::string author;
    std::tm timestamp{};
    bool enabled = false;
    std::int32_t state = 0;
    ExclusionDefinition definition;
    std::vector<RuleBasicInfo> rulesSummary;
    std::vector<Target> targets;

    friend bool operator==(const ExclusionTemplateForWizard& a,
                           const ExclusionTemplateForWizard& b);
};

// A directory user.
struct ExtendedUserInfo {
    std::int32_t userId = 0;
    std::string userSsid;
    std::string userName;
    std::optional<std::string> description;
    std::optional<std::string> realName;
    std::optional<std::string> jobPosition;
    std::optional<std::string> orgPosition;

    friend bool operator==(const ExtendedUserInfo&, const ExtendedUserInfo&) = default;
};

// How an alarm of a rule is presented.
struct AlarmTypeInfo : SeverityPair {
    std::int32_t id = 0;
    std::int32_t userType = 0;
    std::string alarmDescription;
    std::vector<MitreField> mitreFields;

    // It has no equality: the severity pair's would compare only the pair.
    friend bool operator==(const AlarmTypeInfo&, const AlarmTypeInfo&) = delete;
};

// A database object by id and kind.
struct ObjectReference {
    std::int64_t id = 0;
    DatabaseObjectType type{};
    std::string name;

    friend bool operator==(const ObjectReference&, const ObjectReference&) = default;
};

ISerializer& operator<<(ISerializer& serializer, const Rule& record);
ISerializer& operator<<(ISerializer& serializer, const RuleBasicInfo& record);
ISerializer& operator<<(ISerializer& serializer, const ExclusionConditions& record);
ISerializer& operator<<(ISerializer& serializer, const ExclusionSimpleDefinition& record);
ISerializer& operator<<(ISerializer& serializer, const ExclusionDefinition& record);
ISerializer& operator<<(ISerializer& serializer, const Exclusion& record);
ISerializer& operator<<(ISerializer& serializer, const ExclusionTemplateForWizard& record);
ISerializer& operator<<(ISerializer& serializer, const ExtendedUserInfo& record);
ISerializer& operator<<(ISerializer& serializer, const AlarmTypeInfo& record);
ISerializer& operator<<(ISerializer& serializer, const ObjectReference& record);

// What an automatic exclusion needs of a rule: its id, its name and the kind of object that
// its detections are about (27, 13 or 28 when the detections count only one kind, else 50).
struct RuleInfoForAutoexclusion {
    std::int32_t id = 0;
    std::string name;
    std::uint8_t kind = 0;
};

// The status row of one rule; value1 to value3 and flag are the status statements' own.
struct RuleStatusAndFlags : SeverityPair {
    std::int32_t id = 0;
    boost::uuids::uuid guid{};
    std::int32_t value1 = 0;
    std::int32_t value2 = 0;
    std::int32_t value3 = 0;
    bool flag = false;

    friend bool operator==(const RuleStatusAndFlags&, const RuleStatusAndFlags&) = default;
};

}  // namespace da
