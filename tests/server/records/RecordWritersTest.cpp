// The data-access records' JSON writers: every record's members in their fixed order as
// python3's JSON reader sees them (against the tables the writers are made from, or the key
// lists of the records' own definitions), and the values as nlohmann-json reads them.

#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>
#include <nlohmann/json.hpp>

#include "server/records/BackgroundTaskRecords.h"
#include "server/records/MachineRecords.h"
#include "server/records/ModuleFamilyRecords.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RecordsTestSupport.h"
#include "server/records/RuleRecords.h"
#include "server/records/StatisticsRecords.h"
#include "support/CalendarTime.h"

namespace {

using nlohmann::json;
using records_test::compactJson;
using records_test::compactJsonOf;
using Keys = std::vector<std::string>;

// clang-format off
const Keys kMachineKeys = {
#define NORVS_MACHINE_MEMBER(name, ...) name,
#include "server/records/MachineRecords.def"
};
// The .def is included again with a different macro defined, so each include picks one table out
// of the same source. The short list is right only if the rows for NORVS_MACHINE_MEMBER, defined
// for the include above, add nothing here.
const Keys kShortMachineKeys = {
#define NORVS_MACHINE_SHORT_MEMBER(name, ...) name,
#include "server/records/MachineRecords.def"
};
// Three lists come from ModuleRecords.def, one for each level at which a module is written. They
// overlap without being nested: the metadata list has names that the full module list lacks, which
// the order test pins.
const Keys kModuleMetadataKeys = {
#define NORVS_MODULE_METADATA_MEMBER(name, ...) name,
#include "server/records/ModuleRecords.def"
};
const Keys kModuleCachedKeys = {
#define NORVS_MODULE_CACHED_MEMBER(name, ...) name,
#include "server/records/ModuleRecords.def"
};
const Keys kModuleKeys = {
#define NORVS_MODULE_MEMBER(name, ...) name,
#include "server/records/ModuleRecords.def"
};
// The basic list describes the object written for a process's parent, while the next two describe
// the full and the short form of the process itself.
const Keys kProcessBasicKeys = {
#define NORVS_PROCESS_BASIC_MEMBER(name, ...) name,
#include "server/records/ProcessRecords.def"
};
const Keys kProcessKeys = {
#define NORVS_PROCESS_MEMBER(name, ...) name,
#include "server/records/ProcessRecords.def"
};
const Keys kShortProcessKeys = {
#define NORVS_PROCESS_SHORT_MEMBER(name, ...) name,
#include "server/records/ProcessRecords.def"
};
// Since these names come from the table itself, a row added to or dropped from the .def changes
// this list too. The fixed counts in the order test are what make such a change show up.
const Keys kRuleKeys = {
#define NORVS_RULE_MEMBER(name, ...) name,
#include "server/records/RuleRecords.def"
};
// clang-format on

const Keys kTaskKeys = {"id", "type", "name", "state", "creatorName", "created", "progress"};

// Takes the first list by value, so the shared kTaskKeys is copied before it grows and stays as it
// is for the next caller. The order matters: a task's common members come before those of its own
// kind.
Keys concat(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One value serves the machine, process, rule and exclusion samples, and the value tests expect it
// back as this same lower-case text. It is parsed during static initialisation, so a malformed
// string would throw before any test runs.
const boost::uuids::uuid kUuid =
    boost::uuids::string_generator()("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// Builds an identifier with a SHA-1 but a default SHA-256, which the writers give as null. The
// braces zero the other nineteen bytes, so 0xAB is expected as "AB" followed by 38 zeros, in upper
// case.
UniqueModuleIdentifier sha1Only(std::uint8_t first) {
    std::array<std::uint8_t, 20> bytes{};
    bytes[0] = first;
    return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(bytes)), Sha256Hash());
}

// Fills some members and leaves others, such as lastConnected and osArchitecture, at their
// defaults, so that MachineValues can check set and unset members in one document.
da::Machine sampleMachine() {
    da::Machine machine;
    machine.id = 4;
    machine.uuid = kUuid;
    machine.name = "mac-4";
    machine.osFamily = 1;
    machine.lastEvents = test_support::makeTm(2024, 3, 1, 12, 0, 5);
    // Five billion is above 4,294,967,295, so a writer that narrowed the count to 32 bits would
    // fail the value test.
    machine.eventsReceived = 5'000'000'000;
    // One tag has a localized name and one has none; the second must still appear in the array
    // form, with a null localizedName.
    machine.tags = {{"vip", "VIP"}, {"lab", std::nullopt}};
    machine.isolated = da::Machine::IsolationType{2};
    // Fits an unsigned 32-bit number but not a signed one: written through a signed int it would
    // come out as -294,967,296.
    machine.fileHashType = 4'000'000'000u;
    return machine;
}

// Serves all three module levels: the full record, its metadata part and the cached data. The
// member blocked is deliberately not set here, as ModuleFamilyValues expects null for it.
da::Module sampleModule() {
    da::Module module;
    module.id = 77;
    module.name = "tool";
    module.names = {"a", "b"};
    module.moduleHash = sha1Only(0xAB);
    // The MD5 is present but all zero, which is a different state from an unset one; the writer is
    // expected to give null for it all the same.
    module.md5 = da::Md5Bytes{};
    module.cloudTimestamp = test_support::makeTm(2024, 1, 2, 3, 4, 5);
    module.cloudHvReputation = 9;
    module.cloudData = cloudutils::CloudData(3, 2, cloudutils::CloudDetectionStatus{1}, 100);
    module.processSignType = 80;
    module.whitelistType = hv::AndvarWhitelistType::Certificate;
    module.status = 2;
    module.cleaned = true;
    module.flags.safe = true;
    // Lies between the largest signed 64-bit value, about 9.22e18, and the largest unsigned one,
    // about 18.45e18, so it survives only if it is written as unsigned.
    module.executableDrops = 18'000'000'000'000'000'000u;
    return module;
}

// The parent gets an id and a name but no UUID, so the nested object has to show null where the
// process itself shows kUuid. The start time is the last second of a leap day.
da::Process sampleProcess() {
    da::Process process;
    process.processId = 10;
    process.moduleName = "zsh";
    // Both the full and the short writer have to turn this empty level into null, not into a
    // number.
    process.integrityLevel = std::nullopt;
    process.computerName = "mac-4";
    process.start = test_support::makeTm(2024, 2, 29, 23, 59, 59);
    process.parent.processId = 9;
    process.parent.moduleName = "login";
    process.loadedModules = {"/usr/lib/dyld"};
    process.processUuid = kUuid;
    return process;
}

da::Rule sampleRule() {
    da::Rule rule;
    // The cast assigns only the SeverityPair base of the rule and leaves its other members alone.
    // Level and score are set together from one score: 90 is expected back as severity 3 with
    // severityScore 90.
    static_cast<da::SeverityPair&>(rule) = da::makeSeverity(90);
    rule.id = 31;
    rule.ruleFamilyId = 30;
    rule.guid = kUuid;
    rule.name = "Credential dumping";
    rule.tags = {{"t1", std::nullopt}, {"t2", "T2"}};
    rule.mitreFields = {{"T1003", "OS Credential Dumping"}};
    rule.markerUuid = kUuid;
    // Zero is a real value here and must be written as 0, whereas a default rule, where the member
    // is unset, gives null.
    rule.usersActions = 0;
    rule.endMute = test_support::makeTm(2025, 1, 1, 0, 0, 0);
    // The kind of definition held here is written as a number: 2 for this threshold definition, 1
    // for a sequence definition and 0 for a default rule.
    rule.extendedIncidentRuleDefinition = hvr::threshold::ThresholdRuleDefinition();
    return rule;
}

da::Exclusion sampleExclusion() {
    da::Exclusion exclusion;
    exclusion.id = 8;
    exclusion.guid = kUuid;
    exclusion.definition.name = "build tools";
    // The numbers are in descending order on purpose of the check: the test expects [27, 13], so a
    // writer or container that sorted them would be caught.
    exclusion.definition.simpleDefinition.operations = {rules::EOperationType(27),
                                                        rules::EOperationType(13)};
    exclusion.ruleFamilyIds = {30};
    da::RuleBasicInfo summary;
    // A score of 50 is expected to give severity 2 in the summary, the same level as a default
    // rule's 55, while 90 gives 3.
    static_cast<da::SeverityPair&>(summary) = da::makeSeverity(50);
    summary.ruleId = 31;
    summary.ruleFamilyId = 30;
    exclusion.rulesSummary = {summary};
    return exclusion;
}

// Serializes each record, lets Python list the top-level names and compares them with the expected
// list. Python is needed because nlohmann::json keeps an object's members sorted by name, so it
// can't show the order in which they were written. Machine and rule appear both filled and
// default, which proves that unset members are still written instead of being left out.
TEST(RecordWriters, MembersComeInTheirFixedOrder) {
    da::RuleMatchingTaskInfo ruleMatching;
    ruleMatching.rules = {3, 4};
    da::SearchTaskInfo search;
    search.fromDate = test_support::makeTm(2024, 1, 1, 0, 0, 0);
    const da::Module module = sampleModule();
    da::ModuleCachedData cached;
    cached.metadata = module;
    da::ModuleOrigins origins;
    // The lists get one element each because the element writers are checked too: originEmails[0]
    // and originExecutables[0] are serialized as documents of their own below.
    origins.originEmails.push_back({"a@b", "c@d", "hello", {}});
    origins.originExecutables.push_back({sha1Only(1), 5, std::nullopt});
    da::ActionEntry entry{"/tmp/x", {{da::ProcessBasicInfo{}, da::ActionParameters{1, {"w"}}}}, 3};
    da::ProcessTreeAlarmInfo treeAlarm;
    da::ExclusionTemplateForWizard wizard;
    wizard.targets.push_back(da::Target{});
    da::AlarmTriggeringEvent event;
    event.arguments = {std::string("text"), ProcessLink{"zsh(4)", 10}};

    // Each row holds a label for the failure message, the finished text and the expected names.
    // The text is made while the array is initialised, so changing a sample afterwards has no
    // effect on it. Where a record has more than one form, the row picks the writer, either by
    // casting the module to its ModuleMetadata base or by passing a function to compactJsonOf.
    const struct {
        const char* record;
        std::string text;
        Keys keys;
    } documents[] = {
        {"machine", compactJson(sampleMachine()), kMachineKeys},
        {"machine without anything", compactJson(da::Machine{}), kMachineKeys},
        {"short machine", compactJsonOf(da::writeMachineShort, sampleMachine()), kShortMachineKeys},
        {"network adapter",
         compactJson(da::NetworkAdapter{"aa", {{"10.0.0.1", "255.0.0.0"}}, {}}),
         {"macaddress", "ipv4Addresses", "ipv6Addresses"}},
        {"computers by received events",
         compactJson(da::ComputersByReceivedEvents{}),
         {"count", "eventsRate", "eventsReceivedLowerThreshold", "eventsReceivedUpperThreshold",
          "eventsStoredLowerThreshold", "eventsStoredUpperThreshold"}},
        {"computer list item", compactJson(da::ComputerListItem{}), {"id", "name", "endpoint"}},
        {"target",
         compactJson(da::Target{}),
         {"id", "parentId", "uuid", "name", "fqdn", "isTreeGroup", "status"}},
        {"module metadata", compactJson(static_cast<const da::ModuleMetadata&>(module)),
         kModuleMetadataKeys},
        {"module cached data", compactJson(cached), kModuleCachedKeys},
        {"module", compactJson(module), kModuleKeys},
        {"module origins",
         compactJson(origins),
         {"originUrls", "originEmails", "originExecutables", "droppedExecutables"}},
        {"origin executable",
         compactJson(origins.originExecutables[0]),
         {"sha1", "sha256", "moduleId", "name"}},
        {"origin email",
         compactJson(origins.originEmails[0]),
         {"sender", "receiver", "subject", "received"}},
        {"modules by popularity",
         compactJson(da::ModulesByPopularity{}),
         {"networkPopularity", "nimbraPopularity", "count"}},
        {"module group statistics",
         compactJson(da::ModuleGroupStatistics{}),
         {"moduleId", "groupId", "signType", "fileName", "signer", "sha1Hash", "sha256Hash",
          "targets", "filesystemEvents", "tcpEvents", "registryEvents", "httpEvents", "dnsEvents"}},
        {"mount point path", compactJson(da::MountPointPath{}), {"mountPoint", "path"}},
        {"ban hash",
         compactJson(da::BanHashInfo{}),
         {"id", "sha1", "sha256", "blocked", "shouldClean"}},
        {"process basics", compactJson(sampleProcess().parent), kProcessBasicKeys},
        {"process", compactJson(sampleProcess()), kProcessKeys},
        {"short process", compactJsonOf(da::writeProcessShort, sampleProcess()), kShortProcessKeys},
        {"action entry", compactJson(entry), {"value", "processesAndQuantities", "firstEventId"}},
        {"actions",
         compactJson(da::Actions{}),
         {"fileModifications", "fileReads", "regKeysModifications", "networkConnections",
          "urlConnections", "droppedExecutables", "dnsResolutions"}},
        {"process tree alarm",
         compactJson(treeAlarm),
         {"id", "uuid", "userType", "threatType", "severity", "severityScore", "ruleFamilyName",
          "threatName", "blockedUrl", "description"}},
        {"mitre field count", compactJson(da::MitreFieldCount{}), {"mitreId", "name", "count"}},
        {"rule", compactJson(sampleRule()), kRuleKeys},
        {"default rule", compactJson(da::Rule{}), kRuleKeys},
        {"rule summary",
         compactJson(da::RuleBasicInfo{}),
         {"ruleId", "ruleFamilyId", "severity", "severityScore", "name", "author", "category",
          "status"}},
        {"exclusion",
         compactJson(sampleExclusion()),
         {"id", "guid", "author", "timestamp", "enabled", "state", "definition", "ruleFamilyIds",
          "rulesSummary"}},
        {"exclusion definition",
         compactJson(da::ExclusionDefinition{}),
         {"name", "comment", "category", "isAdvanced", "advancedDefinition", "simpleDefinition",
          "actions"}},
        {"simple definition",
         compactJson(da::ExclusionSimpleDefinition{}),
         {"0", "1", "2", "operations", "referToElfFile"}},
        {"condition set",
         compactJson(da::ExclusionConditions{}),
         {"fileNames", "filePaths", "cmdLines", "signers", "sha1Hashes", "sha256Hashes", "users",
          "signType", "signTypeOperator"}},
        {"exclusion template",
         compactJson(wizard),
         {"id", "author", "timestamp", "enabled", "state", "definition", "rulesSummary",
          "targets"}},
        {"user",
         compactJson(da::ExtendedUserInfo{}),
         {"userId", "userSsid", "userName", "description", "realName", "jobPosition",
          "orgPosition"}},
        {"alarm type",
         compactJson(da::AlarmTypeInfo{}),
         {"severity", "severityScore", "id", "userType", "alarmDescription", "mitreFields"}},
        {"object reference", compactJson(da::ObjectReference{}), {"id", "type", "name"}},
        {"rule-matching task", compactJson(ruleMatching),
         concat(kTaskKeys,
                {"fromDate", "toDate", "groupId", "groupName", "maxAlarms", "globalAlarms",
                 "ignoreExclusions", "rules", "alarmsRaised", "totalAlarms", "currentObjectId"})},
        {"search task", compactJson(search),
         concat(kTaskKeys, {"fromDate", "toDate", "groupId", "query", "itemsFound", "flags"})},
        {"test task", compactJson(da::TestTaskInfo{}), kTaskKeys},
        {"purge stats", compactJson(da::PurgeStats{}), {"start", "stop", "message", "status"}},
        {"daily events",
         compactJson(da::DailyEventsStats{}),
         {"date", "eventsStored", "eventsReceived"}},
        {"measurement series",
         compactJson(da::MeasurementSeries{"cpu", {da::Measurement{}}}),
         {"key", "values"}},
        {"value with range", compactJson(da::ValueWithRange{}), {"min", "max", "value"}},
        {"named data", compactJson(da::NamedData{}), {"name", "data"}},
        {"error",
         compactJson(da::ErrorInfo{}),
         {"timestamp", "computerId", "computerName", "errorMessage"}},
        {"search page",
         compactJson(da::SearchPageInfo{}),
         {"searchPageId", "order", "label", "link"}},
        {"comment",
         compactJson(da::Comment{}),
         {"commentId", "commentValue", "authorName", "creationTime", "lastEditTime", "authorUuid"}},
        {"event type counts",
         compactJson(da::EventTypeCounts{}),
         {"numOfFilesystemEvents", "numOfRegistryEvents", "numOfTcpEvents", "numOfHttpEvents",
          "numOfDnsEvents", "numOfCodeInjectionEvents", "numOfOpenProcessEvents",
          "numOfUserActivityEvents", "numOfAmsiEvents", "numOfWmiEvents", "numOfDllLoadEvents",
          "numOfModuleDropEvents", "numOfDriverEvents", "numOfSystemApiCallEvents",
          "numOfBehavioralEvent"}},
        {"alarm triggering event",
         compactJson(event),
         {"id", "timestamp", "processId", "systemProcessId", "processName", "process", "operation",
          "arguments"}},
    };
    // The texts are gathered first so that one Python process reads them all, one document per
    // line. A raw line break inside a document would therefore split it and upset the count
    // checked below.
    std::vector<std::string> texts;
    for (const auto& document : documents) {
        texts.push_back(document.text);
    }
    const auto names = records_test::memberNamesByPython(texts);
    // This has to be an ASSERT: the loop indexes documents by the size of names, so going on with
    // surplus output lines would read past the array.
    ASSERT_EQ(names.size(), std::size(documents));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Comparing whole vectors catches a wrong order, a missing name and also a repeated one,
        // since Python is told to keep the pairs as a list. A document that isn't valid JSON
        // arrives as the single name "<invalid>" and fails here with its text printed.
        EXPECT_EQ(names[i], documents[i].keys) << documents[i].record << ": " << documents[i].text;
    }
    // The tables' own landmarks: the counts the records are known by, the machine's UUID in
    // thirteenth place, the members only one module level writes.
    EXPECT_EQ(kMachineKeys.size(), 29u);
    // The bare counts are not redundant: the lists above are generated from the .def tables, so a
    // row lost there would vanish from both sides of the comparison in the loop.
    EXPECT_EQ(kProcessKeys.size(), 29u);
    EXPECT_EQ(kRuleKeys.size(), 31u);
    EXPECT_EQ(kModuleKeys.size(), 39u);
    // The end of the range is exclusive, so this takes indexes 11, 12 and 13; "uuid" at index 12
    // is the thirteenth name.
    EXPECT_EQ(Keys(kMachineKeys.begin() + 11, kMachineKeys.begin() + 14),
              (Keys{"groupName", "uuid", "eventsReceived"}));
    // Indexes 19 and 20, the twentieth and twenty-first names: the joined text of the tags comes
    // directly before their array form.
    EXPECT_EQ(Keys(kRuleKeys.begin() + 19, kRuleKeys.begin() + 21), (Keys{"tags", "tagsArray"}));
    // Collects the names in table order, so the comparison below fixes their order as well as
    // which ones they are.
    Keys metadataOnly;
    for (const auto& key : kModuleMetadataKeys) {
        if (std::find(kModuleKeys.begin(), kModuleKeys.end(), key) == kModuleKeys.end()) {
            metadataOnly.push_back(key);
        }
    }
    EXPECT_EQ(metadataOnly, (Keys{"cloudTimestamp", "cloudHvReputation", "cloudHvPopularity"}));
    EXPECT_EQ(kModuleKeys.back(), "status");
}

// Looks at values only, since member order is lost once nlohmann has parsed the text. The parsed
// documents are const, and operator[] on a const json requires the member to exist; a name that is
// absent breaks that precondition instead of yielding null.
TEST(RecordWriters, MachineValues) {
    const json machine = json::parse(compactJson(sampleMachine()));
    EXPECT_EQ(machine["uuid"], "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(machine["lastEvents"], "2024-03-01T12:00:05Z");
    EXPECT_TRUE(machine["lastConnected"].is_null());
    EXPECT_EQ(machine["eventsReceived"], 5'000'000'000);
    EXPECT_EQ(machine["fileHashType"], 4'000'000'000u);
    EXPECT_EQ(machine["isolated"], 2);
    // The sample doesn't set this member, so -1 is the default of the record; unlike
    // lastConnected, it is written as a number and not as null.
    EXPECT_EQ(machine["osArchitecture"], -1);
    // The two names are joined by four literal characters, an ampersand, a hash, a 1 and a
    // semicolon. JSON gives them no special meaning, so the parsed string still contains them.
    EXPECT_EQ(machine["tags"], "vip&#1;lab");
    EXPECT_EQ(machine["tagsArray"], json::parse(R"([{"name": "vip", "localizedName": "VIP"},
                              {"name": "lab", "localizedName": null}])"));

    const json bare = json::parse(compactJson(da::Machine{}));
    // An unset machine UUID is null, while the guid of a default rule is written out as zeros; the
    // two must not be unified.
    EXPECT_TRUE(bare["uuid"].is_null());
    EXPECT_EQ(bare["tags"], "");
    EXPECT_EQ(bare["tagsArray"], json::array());
    EXPECT_EQ(bare["removed"], false);

    // Empty address lists must stay as empty arrays, neither null nor left out.
    EXPECT_EQ(json::parse(compactJson(da::NetworkAdapter{"aa:bb", {}, {}})),
              json::parse(R"({"macaddress": "aa:bb", "ipv4Addresses": [], "ipv6Addresses": []})"));
    EXPECT_EQ(
        json::parse(compactJson(da::NetworkAdapter{"aa", {{"10.0.0.1", "255.0.0.0"}}, {{"::1"}}})),
        json::parse(R"({"macaddress": "aa",
                              "ipv4Addresses": [{"address": "10.0.0.1", "subnetMask": "255.0.0.0"}],
                              "ipv6Addresses": [{"address": "::1"}]})"));
    // The braces fill the members by position, so reordering the fields of Target would shift
    // these values: 5 is the id, 1 the parentId, and the trailing 0 the status.
    EXPECT_EQ(
        json::parse(compactJson(da::Target{5, 1, std::nullopt, "mac", "mac.local", false, 0})),
        json::parse(R"({"id": 5, "parentId": 1, "uuid": null, "name": "mac",
                              "fqdn": "mac.local", "isTreeGroup": false, "status": 0})"));
}

// Follows one sample through the full and the metadata form, then checks where the family writes
// null and where it writes an empty or default value.
TEST(RecordWriters, ModuleFamilyValues) {
    const da::Module module = sampleModule();
    const json full = json::parse(compactJson(module));
    EXPECT_TRUE(full["md5"].is_null()) << "an MD5 of sixteen zero bytes";
    EXPECT_EQ(
        full["moduleHash"],
        json::parse(R"({"sha1": "AB00000000000000000000000000000000000000", "sha256": null})"));
    // The constructor takes age, reputation, status and volume in that order, so CloudData(3, 2,
    // 1, 100) pairs up with these members one by one.
    EXPECT_EQ(full["cloudData"],
              json::parse(R"({"age": 3, "reputation": 2, "status": 1, "volume": 100})"));
    EXPECT_EQ(full["flags"], json::parse(R"({"fakeHash": false, "system": false, "safe": true})"));
    EXPECT_TRUE(full["blocked"].is_null());
    EXPECT_EQ(full["cleaned"], true);
    EXPECT_EQ(full["whitelistType"], 3);
    EXPECT_EQ(full["executableDrops"], 18'000'000'000'000'000'000u);
    EXPECT_EQ(full["names"], json::parse(R"(["a", "b"])"));

    // Read from the metadata form because the full module document doesn't have the three cloud
    // members checked here.
    const json metadata = json::parse(compactJson(static_cast<const da::ModuleMetadata&>(module)));
    EXPECT_EQ(metadata["cloudTimestamp"], "2024-01-02T03:04:05Z");
    EXPECT_EQ(metadata["cloudHvReputation"], 9);
    EXPECT_TRUE(metadata["cloudHvPopularity"].is_null());

    da::ModuleCachedData cached;
    cached.metadata = module;
    EXPECT_TRUE(json::parse(compactJson(cached))["blocked"].is_null());
    // The member has three states: unset gives null, as just checked, and an explicit false must
    // come out as false, not be mistaken for unset.
    cached.blocked = false;
    EXPECT_EQ(json::parse(compactJson(cached))["blocked"], false);

    // The hashes of the statistics record default to empty strings, whereas the origin executable
    // below gives null for its absent SHA-256.
    EXPECT_EQ(json::parse(compactJson(da::ModuleGroupStatistics{})),
              json::parse(R"({"moduleId": -1, "groupId": -1, "signType": 50, "fileName": "",
                              "signer": "", "sha1Hash": "", "sha256Hash": "", "targets": [],
                              "filesystemEvents": 0, "tcpEvents": 0, "registryEvents": 0,
                              "httpEvents": 0, "dnsEvents": 0})"));
    EXPECT_EQ(json::parse(compactJson(da::OriginExecutable{sha1Only(1), 5, std::nullopt})),
              json::parse(R"({"sha1": "0100000000000000000000000000000000000000", "sha256": null,
                              "moduleId": 5, "name": null})"));
}

TEST(RecordWriters, ProcessValues) {
    const json process = json::parse(compactJson(sampleProcess()));
    EXPECT_TRUE(process["parent"].is_object());
    EXPECT_EQ(process["parent"]["moduleName"], "login");
    EXPECT_TRUE(process["parent"]["processUuid"].is_null());
    EXPECT_TRUE(process["integrityLevel"].is_null());
    EXPECT_EQ(process["start"], "2024-02-29T23:59:59Z");
    EXPECT_TRUE(process["end"].is_null());
    EXPECT_EQ(process["processUuid"], "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_TRUE(json::parse(compactJsonOf(da::writeProcessShort, sampleProcess()))["integrityLevel"]
                    .is_null());

    da::ProcessBasicInfo first;
    first.processId = 1;
    first.integrityLevel = 8192;
    da::ProcessBasicInfo second;
    second.processId = 2;
    // Each element of processesAndQuantities is written as a two-element array: the process at
    // index 0 and its action parameters at index 1. So [0][1] is the counter 2 with parameter "w",
    // and [1][1] the counter 1 with an empty list.
    const json entry = json::parse(
        compactJson(da::ActionEntry{"/tmp/x", {{first, {2, {"w"}}}, {second, {1, {}}}}, 17}));
    ASSERT_EQ(entry["processesAndQuantities"].size(), 2u);
    EXPECT_EQ(entry["processesAndQuantities"][0][0]["processId"], 1);
    EXPECT_EQ(entry["processesAndQuantities"][0][0]["integrityLevel"], 8192);
    EXPECT_EQ(entry["processesAndQuantities"][0][1],
              json::parse(R"({"counter": 2, "parameters": ["w"]})"));
    EXPECT_EQ(entry["processesAndQuantities"][1][1],
              json::parse(R"({"counter": 1, "parameters": []})"));

    const json actions = json::parse(compactJson(da::Actions{}));
    // Goes over whatever members are present, so an empty object would pass without a single
    // check; the order test is what guarantees that the seven lists are there.
    for (const auto& [name, list] : actions.items()) {
        EXPECT_EQ(list, json::array()) << name;
    }
    JsonSerializer mitre(true, "");
    // The writer is called directly because compactJsonOf could not deduce its Record type from a
    // braced list. The result is a bare array, and the name of each field is kept next to its id.
    da::writeMitreFields(mitre,
                         {{"T1003", "OS Credential Dumping"}, {"TA0006", "Credential Access"}});
    EXPECT_EQ(json::parse(mitre.str()),
              json::parse(R"([{"id": "T1003", "name": "OS Credential Dumping"},
                              {"id": "TA0006", "name": "Credential Access"}])"));
}

// Sets a default rule against the filled sample, so that defaults, nulls and explicit zeros can be
// told apart, then goes through the exclusion, user and object reference values.
TEST(RecordWriters, RuleAndExclusionValues) {
    const json fresh = json::parse(compactJson(da::Rule{}));
    // A new rule does not start at zero: its default is level 2 with a score of 55.
    EXPECT_EQ(fresh["severity"], 2);
    EXPECT_EQ(fresh["severityScore"], 55);
    EXPECT_EQ(fresh["status"], 3);
    EXPECT_EQ(fresh["osNameId"], 3);
    EXPECT_TRUE(fresh["usersActions"].is_null());
    EXPECT_TRUE(fresh["endMute"].is_null());
    EXPECT_TRUE(fresh["timestamp"].is_null());
    EXPECT_EQ(fresh["extendedIncidentRuleDefinition"], 0);
    EXPECT_EQ(fresh["isInternal"], true);
    EXPECT_EQ(fresh["guid"], "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(fresh["tags"], "");
    EXPECT_EQ(fresh["tagsArray"], json::array());

    const json rule = json::parse(compactJson(sampleRule()));
    EXPECT_EQ(rule["severity"], 3);
    EXPECT_EQ(rule["severityScore"], 90);
    EXPECT_EQ(rule["usersActions"], 0);
    EXPECT_EQ(rule["extendedIncidentRuleDefinition"], 2);
    // sampleRule sets no member of this name, yet a default rule gives true and the sample false,
    // so the value depends on something else the sample fills in.
    EXPECT_EQ(rule["isInternal"], false);
    EXPECT_EQ(rule["tags"], "t1&#1;t2");
    EXPECT_EQ(rule["mitreFields"],
              json::parse(R"([{"id": "T1003", "name": "OS Credential Dumping"}])"));
    da::Rule sequence;
    sequence.extendedIncidentRuleDefinition = hvr::sequence::SequenceRuleDefinition();
    EXPECT_EQ(json::parse(compactJson(sequence))["extendedIncidentRuleDefinition"], 1);

    const json exclusion = json::parse(compactJson(sampleExclusion()));
    // A reference into the exclusion document, valid only while that document lives.
    const json& simple = exclusion["definition"]["simpleDefinition"];
    EXPECT_EQ(simple["operations"], json::parse("[27, 13]"));
    // The three condition sets are members named "0", "1" and "2" of an object, not array
    // elements, so they are looked up with strings. The sample leaves all three empty, and they
    // must still be written in full.
    for (const char* index : {"0", "1", "2"}) {
        EXPECT_EQ(simple[index], json::parse(R"({"fileNames": [], "filePaths": [], "cmdLines": [],
                                                "signers": [], "sha1Hashes": [], "sha256Hashes": [],
                                                "users": [], "signType": null,
                                                "signTypeOperator": ""})"))
            << index;
    }
    EXPECT_EQ(exclusion["rulesSummary"][0]["severity"], 2);
    EXPECT_EQ(exclusion["ruleFamilyIds"], json::parse("[30]"));

    // Filled by position: the two empty values after "jo" are description and realName, and "dev"
    // is the jobPosition.
    da::ExtendedUserInfo user{3, "S-1", "jo", std::nullopt, std::nullopt, "dev", std::nullopt};
    const json userJson = json::parse(compactJson(user));
    EXPECT_TRUE(userJson["realName"].is_null());
    EXPECT_EQ(userJson["jobPosition"], "dev");
    EXPECT_EQ(json::parse(
                  compactJson(da::ObjectReference{9, DatabaseObjectType::Exclusion, "x"}))["type"],
              6);
}

// Starts from default tasks to pin their ids, type numbers and limits, then covers dates, nulls
// and the different kinds of event argument.
TEST(RecordWriters, TaskAndStatisticsValues) {
    const json matching = json::parse(compactJson(da::RuleMatchingTaskInfo{}));
    EXPECT_EQ(matching["id"], -1);
    EXPECT_EQ(matching["type"], 1);
    EXPECT_EQ(matching["maxAlarms"], 100);
    EXPECT_EQ(matching["progress"], 0);
    EXPECT_TRUE(matching["fromDate"].is_null()) << "a zero-filled date";
    EXPECT_EQ(matching["rules"], json::array());

    da::SearchTaskInfo search;
    // The largest 16-bit value; passed through a signed 16-bit type it would come out as -1.
    search.flags = 65535;
    const json searchJson = json::parse(compactJson(search));
    EXPECT_EQ(searchJson["type"], 2);
    EXPECT_TRUE(searchJson["fromDate"].is_null());
    EXPECT_TRUE(searchJson["toDate"].is_null());
    EXPECT_EQ(searchJson["flags"], 65535);
    // Only the second serialization sees this date, as searchJson was parsed earlier. The
    // single-digit parts must be padded to two digits.
    search.toDate = test_support::makeTm(2024, 5, 6, 7, 8, 9);
    EXPECT_EQ(json::parse(compactJson(search))["toDate"], "2024-05-06T07:08:09Z");

    EXPECT_EQ(json::parse(compactJson(
                  da::Measurement{std::nullopt, test_support::makeTm(2024, 1, 1, 0, 0, 0)})),
              json::parse(R"({"value": null, "timestamp": "2024-01-01T00:00:00Z"})"));
    EXPECT_EQ(json::parse(compactJson(da::Comment{}))["authorUuid"],
              "00000000-0000-0000-0000-000000000000");

    da::AlarmTriggeringEvent event;
    EXPECT_EQ(json::parse(compactJson(event))["arguments"], json::array());
    // Mixes the three kinds of argument in one list: a string becomes a plain JSON string with its
    // trailing space kept, and the links become objects with a label. In the module link, 0x5 is
    // binary 101, and accordingly two of the three origin flags are expected true and the email
    // one false.
    event.arguments = {std::string("opened "), ProcessLink{"zsh(4)", 10},
                       ModuleLink(77, 0x5, std::string("/bin/ls"))};
    // The raw string needs its own delimiter: the label "zsh(4)" contains a closing parenthesis
    // followed by a quote, which would end a literal without one.
    EXPECT_EQ(json::parse(compactJson(event))["arguments"],
              json::parse(R"js(["opened ", {"label": "zsh(4)", "processId": 10},
                              {"label": "/bin/ls", "moduleId": 77, "hasUrlOrigin": true,
                               "hasEmailOrigin": false, "hasRdpclipOrigin": true}])js"));
}

}  // namespace
