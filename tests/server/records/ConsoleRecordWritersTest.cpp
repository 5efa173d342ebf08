// The console's alarm, incident and process-tree records: their members in the fixed order as
// python3's JSON reader sees them (against lists written out here from the records' published
// forms, not read from the tables the writers are made from), nested objects where they belong,
// and the values as nlohmann-json reads them.

#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>
#include <nlohmann/json.hpp>

#include "server/records/AlarmRecords.h"
#include "server/records/IncidentRecords.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RecordsTestSupport.h"
#include "support/CalendarTime.h"

namespace {

using nlohmann::json;
using records_test::compactJson;
using records_test::compactJsonOf;
using Keys = std::vector<std::string>;

// A fixed value that is not nil, so a test can tell a UUID that was written from one left at its
// default.
const boost::uuids::uuid kConsoleUuid =
    boost::uuids::string_generator()("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
// The text expected for UUID members nobody has set: they are written as the nil UUID, not as
// null.
constexpr const char* kNilUuidText = "00000000-0000-0000-0000-000000000000";

// The full alarm's 128 members in their published order.
const Keys kGoldenAlarmKeys = {"uuid",
                               "id",
                               "type",
                               "userType",
                               "count",
                               "priority",
                               "severity",
                               "severityScore",
                               "creationTime",
                               "triggerTime",
                               "taskId",
                               "taskName",
                               "resolved",
                               "resolutionType",
                               "moduleNbReputation",
                               "moduleNbPopularity",
                               "moduleNbAge",
                               "omrinScore",
                               "ruleId",
                               "ruleUuid",
                               "ruleName",
                               "ruleStatus",
                               "moduleId",
                               "moduleName",
                               "moduleSeenOn",
                               "moduleFirstSeenLocally",
                               "moduleLastExecutedLocally",
                               "moduleStatus",
                               "isInspected",
                               "processId",
                               "processModuleId",
                               "processUuid",
                               "systemProcessId",
                               "processName",
                               "processCommandLine",
                               "processIntegrityLevel",
                               "processPath",
                               "userInfo",
                               "processUser",
                               "computerId",
                               "computerUuid",
                               "computerName",
                               "computerParentGroupName",
                               "computerLastConnected",
                               "computerLastEvent",
                               "supportsNetworkIsolation",
                               "computerAgentVersion",
                               "computerOsFamily",
                               "computerOs",
                               "computerStatus",
                               "isComputerIsolated",
                               "computerStatusScore",
                               "threatType",
                               "threatTypeStr",
                               "threatName",
                               "moduleSha1",
                               "moduleSha256",
                               "threatUri",
                               "parentProcessId",
                               "parentProcessPath",
                               "childId",
                               "childSystemProcessId",
                               "childName",
                               "childPath",
                               "childUser",
                               "childCommandLine",
                               "childModuleId",
                               "childModuleName",
                               "childModuleSha1",
                               "childModuleSha256",
                               "processNote",
                               "moduleNote",
                               "alarmNote",
                               "childModuleProcessSignerName",
                               "childModuleProcessSignType",
                               "childModuleFileDescription",
                               "childModuleCloudHvReputation",
                               "childModuleCloudHvPopularity",
                               "blocked",
                               "trigger",
                               "handled",
                               "actionDeferred",
                               "description",
                               "maliciousCauses",
                               "benignCauses",
                               "recommendedActions",
                               "category",
                               "event",
                               "moduleSigner",
                               "moduleSignatureType",
                               "isModulePe",
                               "isModuleMacho",
                               "isModuleElf",
                               "fileDescription",
                               "historicalCloudHvReputation",
                               "historicalCloudHvPopularity",
                               "ipProtocolNumber",
                               "firewallFlags",
                               "srcIp",
                               "srcPort",
                               "dstIp",
                               "dstPort",
                               "blockedUrl",
                               "referer",
                               "srcMac",
                               "dstMac",
                               "arpMac",
                               "alarmHistory",
                               "alarmDescription",
                               "scannerId",
                               "isGlobal",
                               "isSilent",
                               "mitreFields",
                               "blockedHash",
                               "executedRuleActions",
                               "signatureTypeOnAlarm",
                               "signerNameOnAlarm",
                               "tags",
                               "tagsArray",
                               "resolveTaskId",
                               "changedBy",
                               "isPrimary",
                               "primaryId",
                               "occurrenceCount",
                               "resolvedOccurrences",
                               "isModuleInPerformanceExcludedDirectory",
                               "riskScoreIncreaseForProcess",
                               "riskScoreIncreaseForParentProcess"};

// The order matters, because the lists are compared position by position. The short form is
// checked against this same list with tagsArray taken out, so a new member added here is expected
// in both forms.
const Keys kGoldenIncidentKeys = {"id",
                                  "name",
                                  "description",
                                  "recommendedActions",
                                  "status",
                                  "severity",
                                  "investigatedByNorv",
                                  "author",
                                  "assignee",
                                  "modulesCount",
                                  "computersCount",
                                  "alarmsCount",
                                  "processesCount",
                                  "tags",
                                  "tagsArray",
                                  "accessGroup",
                                  "accessGroupPath",
                                  "creationTime",
                                  "supportsAiChatbot",
                                  "statusReason"};

// The members shared by the three tree node forms. The longer forms must start with these nine and
// append their own, and the entries of a children array must have exactly these.
const Keys kGoldenTreeNodeKeys = {"id",
                                  "pid",
                                  "status",
                                  "terminated",
                                  "name",
                                  "sha1",
                                  "sha256",
                                  "subprocessesCount",
                                  "integrityLevel"};

// The first list is taken by value, so the golden constant stays as it is. The extra keys go to
// the end, which makes the test demand that a derived record's members follow those of its base.
Keys withKeys(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The key must be in the list: for a missing one find returns end(), which erase must not be
// given. The list is a copy, so the golden constant is not touched.
Keys withoutKey(Keys keys, const std::string& key) {
    keys.erase(std::find(keys.begin(), keys.end(), key));
    return keys;
}

// Builds a digest of N bytes that are zero except the first. Its hex text is easy to predict: two
// digits for the first byte, then 2 * (N - 1) zeros. With a first byte other than 0 it also stays
// clear of the all-zero digest, which is written as null.
template <std::size_t N>
StaticBufferHash<N> digestStartingWith(std::uint8_t first) {
    std::array<std::uint8_t, N> bytes{};
    bytes[0] = first;
    return StaticBufferHash<N>(bytes);
}

// An alarm with a value in just some of its members. The others keep their defaults on purpose,
// because AlarmValues also checks what an unset member looks like beside the set ones, such as
// moduleLastExecutedLocally. Changing a value here means changing the expectation there.
da::Alarm sampleAlarm() {
    da::Alarm alarm;
    // The severity and its score live in a base class, so the cast assigns that part alone and
    // leaves the alarm's own members untouched. A score of 75 is expected to come with severity 3.
    static_cast<da::SeverityPair&>(alarm) = da::makeSeverity(75);
    alarm.uuid = kConsoleUuid;
    alarm.id = 12;
    alarm.creationTime = test_support::makeTm(2024, 3, 1, 12, 0, 5);
    alarm.moduleNbReputation = 7;
    alarm.moduleNbAge = 30;
    alarm.moduleFirstSeenLocally = test_support::makeTm(2023, 12, 31, 23, 59, 59);
    // A SHA-1 that is set but all zero, beside a real SHA-256.
    alarm.moduleHash = UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>()),
                                              Sha256Hash(digestStartingWith<32>(0xCD)));
    // The reverse of the module's hashes above: here the SHA-1 is real and the SHA-256 is unset,
    // so each kind of digest is seen both as text and as null.
    alarm.childModuleHash =
        UniqueModuleIdentifier(Sha1Hash(digestStartingWith<20>(0xAB)), Sha256Hash());
    alarm.computerOsFamily = 1;
    alarm.ipProtocolNumber = 6;
    // 65535 is the largest 16-bit port number and must not come out negative.
    alarm.srcPort = 65535;
    // Larger than a signed 32-bit integer can hold (2147483647) but within an unsigned one, so a
    // writer that went through int would show a negative number.
    alarm.dstPort = 4'000'000'000u;
    alarm.description = "credential dump";
    alarm.moduleSignatureType = 80;
    alarm.mitreFields = {{"T1003", "OS Credential Dumping"}};
    // One tag has a translation and one has none, which covers both forms of localizedName in a
    // single array.
    alarm.tags = {{"vip", "VIP"}, {"lab", std::nullopt}};
    // Set to false and not left empty, since a present false and an absent value have to be
    // written differently.
    alarm.blockedHash = false;
    alarm.riskScoreIncreaseForProcess = 40;
    alarm.userInfo.userName = "jo";
    alarm.event.id = 99;
    return alarm;
}

// The author and the status reason are left unset, so IncidentForms can check the nil UUID with an
// empty name and the null reason against this same record.
da::Incident sampleIncident() {
    da::Incident incident;
    incident.id = 5;
    incident.name = "lateral movement";
    incident.status = incidents::IncidentStatus{2};
    incident.severity = incidents::IncidentSeverity{3};
    incident.assignee = {utils::uuidtags::TypedUuid<utils::uuidtags::UserTag>(kConsoleUuid), "jo"};
    // More than 32 bits can hold (4294967295), so a count narrowed on its way to the text would
    // show.
    incident.alarmsCount = 5'000'000'000u;
    incident.tags = {{"a", std::nullopt}, {"b", "B"}};
    incident.creationTime = test_support::makeTm(2024, 5, 6, 7, 8, 9);
    return incident;
}

// Derives the process number from the id, so id 5 gets pid 50 and a writer that mixed up the two
// members would be noticed. The integrity level stays unset.
da::ProcessTreeNode treeNode(std::int64_t id, const std::string& name) {
    da::ProcessTreeNode node;
    node.id = id;
    node.pid = static_cast<std::int32_t>(id * 10);
    node.name = name;
    node.moduleHash = UniqueModuleIdentifier(Sha1Hash(digestStartingWith<20>(0x01)), Sha256Hash());
    return node;
}

da::ProcessTreeNodeInfo sampleTreeNodeInfo() {
    da::ProcessTreeNodeInfo info;
    // Assigns only the node part of the larger record. The members that belong to the derived type
    // are set one by one below.
    static_cast<da::ProcessTreeNode&>(info) = treeNode(3, "zsh");
    info.integrityLevel = 8192;
    info.parentId = 2;
    info.depth = 1;
    // The children are plain nodes without parent, depth or lists of their own, so the tree is one
    // level deep here.
    info.children = {treeNode(4, "ls"), treeNode(5, "cat")};
    da::ProcessTreeAlarmInfo alarm;
    alarm.id = 12;
    info.alarms = {alarm};
    // Deliberately unequal to the single alarm in the list: the count is a member in its own right
    // and must be written as it stands, not taken from the list's size.
    info.alarmsCount = 3;
    return info;
}

// Builds three nested nodes from the inside out. Each node is copied into its parent's list, so it
// has to be complete before that: a label given to the deepest node after the middle one took its
// copy would not reach the graph. The three levels also carry the three states of the group flag,
// which are absent, false and true.
da::IncidentGraph nestedGraph() {
    da::IncidentGraphNode deepest;
    deepest.object = {4, DatabaseObjectType::Process, std::nullopt};
    deepest.label = "deepest";
    da::IncidentGraphNode middle;
    middle.object = {3, DatabaseObjectType::Module, false};
    middle.label = "middle";
    middle.associatedNodes = {deepest};
    da::IncidentGraphNode top;
    top.object = {2, DatabaseObjectType::Computer, true};
    top.label = "top";
    top.sourceNode = true;
    // Above the largest signed 64-bit integer, about 9.22e18, and below the unsigned limit, about
    // 18.44e18. It comes back intact only if it is written as unsigned.
    top.riskScore = 18'000'000'000'000'000'000u;
    top.associatedNodes = {middle};
    // The target has the same id and type as the middle node but no group flag, which shows that
    // an edge writes its own reference and does not look the node up.
    da::IncidentGraphEdge quiet{{2, DatabaseObjectType::Computer, true},
                                {3, DatabaseObjectType::Module, std::nullopt},
                                10,
                                20,
                                {}};
    // The second edge differs from the first only in its detections, so the pair shows an empty
    // and a filled list under otherwise equal members.
    da::IncidentGraphEdge loud = quiet;
    loud.detections = {{7, 85}, {8, 20}};
    return da::IncidentGraph{{top}, {quiet, loud}};
}

// Renders the record forms first and checks them together afterwards. The alarm appears twice,
// filled and default, against the same list: unset members must still be written, as null or an
// empty value, and not left out.
TEST(ConsoleRecordWriters, MembersComeInTheirPublishedOrder) {
    const da::Incident incident = sampleIncident();
    const da::IncidentGraph graph = nestedGraph();
    // A row owns its rendered text and its expected names, so a failure can show the record's
    // title together with the whole document.
    const struct {
        const char* record;
        std::string text;
        Keys keys;
    } documents[] = {
        {"alarm", compactJson(sampleAlarm()), kGoldenAlarmKeys},
        {"default alarm", compactJson(da::Alarm{}), kGoldenAlarmKeys},
        {"alarm related objects",
         compactJson(da::AlarmRelatedObjectsInfo{}),
         {"alarmId", "computerId", "computerName", "computerStatus", "computerOsFamily",
          "supportsNetworkIsolation", "maliciousProcess", "current", "parent", "event"}},
        {"alarm related process",
         compactJson(da::AlarmRelatedProcess{}),
         {"processId", "systemProcessId", "processName", "moduleId", "moduleName", "moduleStatus",
          "moduleSha1", "moduleSha256", "moduleNbReputation", "moduleSignatureType"}},
        {"resolved and unresolved",
         compactJson(da::ResolvedUnresolvedAlarms{}),
         {"resolvedAlarms", "unresolvedAlarms", "computersCount"}},
        {"daily objects", compactJson(da::DailyObjects{}), {"count", "day"}},
        {"daily series", compactJson(da::DailyObjectsSeries{}), {"key", "values"}},
        {"incident", compactJson(incident), kGoldenIncidentKeys},
        {"short incident", compactJsonOf(da::writeIncidentShort, incident),
         withoutKey(kGoldenIncidentKeys, "tagsArray")},
        {"user reference", compactJson(incident.assignee), {"uuid", "name"}},
        {"console user", compactJson(da::WebConsoleUserEx{}), {"uuid", "name", "userSystemClass"}},
        {"graph", compactJson(graph), {"nodes", "edges"}},
        {"graph node",
         compactJson(graph.nodes[0]),
         {"object", "riskScore", "highestSeverityScore", "label", "sourceNode", "associatedNodes"}},
        {"graph object", compactJson(graph.nodes[0].object), {"id", "type", "isGroup"}},
        {"graph edge",
         compactJson(graph.edges[1]),
         {"source", "target", "highestSeverityScore", "riskScore", "detections"}},
        {"graph detection", compactJson(graph.edges[1].detections[0]), {"id", "severityScore"}},
        {"stored edge",
         compactJson(da::IncidentGraphPublicEdge{}),
         {"uuid", "incidentUuid", "detectionUuids", "fromNodeUuid", "toNodeUuid"}},
        {"incident object",
         compactJson(da::IncidentRelatedObject{}),
         {"objectId", "objectType", "timestamp", "isOrigin"}},
        {"count by author", compactJson(da::IncidentCountByAuthor{}), {"name", "count", "uuid"}},
        {"announcement", compactJson(da::Announcement{}), {"userUuid", "publicId"}},
        {"tree node", compactJson(treeNode(1, "launchd")), kGoldenTreeNodeKeys},
        {"tree node with parent", compactJson(da::ProcessTreeParentInfo{}),
         withKeys(kGoldenTreeNodeKeys, {"parentId"})},
        {"full tree node", compactJson(sampleTreeNodeInfo()),
         withKeys(kGoldenTreeNodeKeys, {"parentId", "depth", "children", "alarms", "alarmsCount"})},
    };
    // The texts go to the reader in one call, in table order, and the names are matched to their
    // rows by index alone.
    std::vector<std::string> texts;
    for (const auto& document : documents) {
        texts.push_back(document.text);
    }
    // The order has to be read from the text by another parser, because the default nlohmann
    // object type sorts its members by name and would hide a member that moved.
    const auto names = records_test::memberNamesByPython(texts);
    // A fatal check, since the loop below indexes both sequences with the same counter and would
    // run past the table if more lists came back than were sent.
    ASSERT_EQ(names.size(), std::size(documents));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Whole lists are compared, so a missing, additional, renamed or moved member fails alike.
        EXPECT_EQ(names[i], documents[i].keys) << documents[i].record << ": " << documents[i].text;
    }
}

// Two alarms are read side by side: a default one for what unset members look like, and the sample
// for values that have to survive the trip through text.
TEST(ConsoleRecordWriters, AlarmValues) {
    const json fresh = json::parse(compactJson(da::Alarm{}));
    EXPECT_TRUE(fresh["moduleNbReputation"].is_null());
    EXPECT_TRUE(fresh["moduleNbPopularity"].is_null());
    // Unlike the reputation and popularity above, an unset age is a number and not null. Readers
    // of the JSON cannot tell it from a stored value.
    EXPECT_TRUE(fresh["moduleNbAge"].is_number_integer());
    EXPECT_TRUE(fresh["moduleSha1"].is_null());
    EXPECT_TRUE(fresh["moduleSha256"].is_null());
    // A creation time nobody has set is written as null, not as some date made from an empty
    // std::tm.
    EXPECT_TRUE(fresh["creationTime"].is_null());
    EXPECT_TRUE(fresh["blockedHash"].is_null());
    // The one default here that is a number other than zero. The equality test relies on it too,
    // when it sets the member to 0 to make a difference.
    EXPECT_EQ(fresh["executedRuleActions"], 1);
    EXPECT_EQ(fresh["uuid"], kNilUuidText);
    // Without tags both forms are still there: the joined text is an empty string and the array
    // has no entries. Neither becomes null.
    EXPECT_EQ(fresh["tags"], "");
    EXPECT_EQ(fresh["tagsArray"], json::array());
    EXPECT_EQ(fresh["mitreFields"], json::array());
    EXPECT_TRUE(fresh["userInfo"].is_object());
    EXPECT_TRUE(fresh["event"].is_object());

    const da::Alarm sample = sampleAlarm();
    const json alarm = json::parse(compactJson(sample));
    // The sample sets none of the three notes, so both alarms must give an empty string and not
    // null.
    for (const char* note : {"processNote", "moduleNote", "alarmNote"}) {
        EXPECT_EQ(fresh[note], "") << note;
        EXPECT_EQ(alarm[note], "") << note;
    }
    EXPECT_EQ(alarm["severity"], 3);
    EXPECT_EQ(alarm["severityScore"], 75);
    // makeTm takes the full year and a month counted from 1, and the fields appear in the text as
    // given, with a Z and no time zone shift.
    EXPECT_EQ(alarm["creationTime"], "2024-03-01T12:00:05Z");
    EXPECT_EQ(alarm["moduleFirstSeenLocally"], "2023-12-31T23:59:59Z");
    EXPECT_TRUE(alarm["moduleLastExecutedLocally"].is_null());
    EXPECT_EQ(alarm["moduleNbReputation"], 7);
    EXPECT_EQ(alarm["moduleNbAge"], 30);
    EXPECT_TRUE(alarm["moduleSha1"].is_null()) << "twenty zero bytes";
    // The first byte 0xCD gives two uppercase digits, and the other 31 bytes give 62 zeros. For
    // the SHA-1 below it is 19 bytes and 38 zeros.
    EXPECT_EQ(alarm["moduleSha256"], "CD" + std::string(62, '0'));
    EXPECT_EQ(alarm["childModuleSha1"], "AB" + std::string(38, '0'));
    EXPECT_TRUE(alarm["childModuleSha256"].is_null());
    EXPECT_EQ(alarm["srcPort"], 65535);
    EXPECT_EQ(alarm["dstPort"], 4'000'000'000u);
    EXPECT_EQ(alarm["ipProtocolNumber"], 6);
    EXPECT_EQ(alarm["computerOsFamily"], 1);
    EXPECT_EQ(alarm["moduleSignatureType"], 80);
    // A signature type that was never set is null, while the module's own type just above is a
    // plain number.
    EXPECT_TRUE(alarm["childModuleProcessSignType"].is_null());
    EXPECT_EQ(alarm["riskScoreIncreaseForProcess"], 40);
    // The joined form uses the tags' names, not their translations, and separates them with the
    // four characters &#1; as literal text. It is no JSON escape, as it is still there after
    // parsing. The translations appear only in tagsArray.
    EXPECT_EQ(alarm["tags"], "vip&#1;lab");
    EXPECT_EQ(alarm["tagsArray"], json::parse(R"([{"name": "vip", "localizedName": "VIP"},
                                                  {"name": "lab", "localizedName": null}])"));
    EXPECT_EQ(alarm["mitreFields"],
              json::parse(R"([{"id": "T1003", "name": "OS Credential Dumping"}])"));
    EXPECT_EQ(alarm["userInfo"]["userName"], "jo");
    EXPECT_EQ(alarm["event"]["id"], 99);

    // The three states an optional flag can have. Testing false apart from the empty state
    // matters, because a writer that checked the value and not its presence would turn false into
    // null.
    const struct {
        std::optional<bool> blockedHash;
        json expected;
    } blockedCases[] = {{true, true}, {false, false}, {std::nullopt, nullptr}};
    for (const auto& blockedCase : blockedCases) {
        da::Alarm blocked = sample;
        blocked.blockedHash = blockedCase.blockedHash;
        EXPECT_EQ(json::parse(compactJson(blocked))["blockedHash"], blockedCase.expected);
    }
}

TEST(ConsoleRecordWriters, AlarmSurroundingsAndCounts) {
    da::AlarmRelatedObjectsInfo info;
    info.alarmId = 12;
    info.computerOsFamily = 1;
    info.supportsNetworkIsolation = true;
    // The path is a wide string with one character that takes two bytes in UTF-8 and one that
    // takes three, so a writer that cut wide characters down to bytes would fail on both.
    info.maliciousProcess = L"/Applications/Caf\u00e9 \u6f22.app";
    info.current.processId = 10;
    info.current.moduleHash =
        UniqueModuleIdentifier(Sha1Hash(digestStartingWith<20>(0x0F)), Sha256Hash());
    info.current.moduleSignatureType = 70;
    info.parent.processId = 9;
    info.parent.moduleNbReputation = 4;
    const json related = json::parse(compactJson(info));
    // U+00E9 becomes C3 A9 and U+6F22 becomes E6 BC A2. A hex escape in a C++ literal runs on for
    // as long as hex digits follow. Here a space and a dot end it, so take care when the text
    // behind an escape changes.
    EXPECT_EQ(related["maliciousProcess"], "/Applications/Caf\xc3\xa9 \xe6\xbc\xa2.app");
    EXPECT_EQ(related["supportsNetworkIsolation"], true);
    // The whole object is compared, so members left at their defaults count as well. The byte 0x0F
    // has to keep its leading zero, or the digest would be one digit short.
    EXPECT_EQ(related["current"], json::parse(R"({"processId": 10, "systemProcessId": 0,
        "processName": "", "moduleId": 0, "moduleName": "", "moduleStatus": 0,
        "moduleSha1": "0F00000000000000000000000000000000000000", "moduleSha256": null,
        "moduleNbReputation": null, "moduleSignatureType": 70})"));
    // Current and parent have the same type and got different process numbers, so swapping them in
    // the writer would be seen here.
    EXPECT_EQ(related["parent"]["processId"], 9);
    EXPECT_EQ(related["parent"]["moduleNbReputation"], 4);
    EXPECT_TRUE(related["parent"]["moduleSha1"].is_null());
    EXPECT_TRUE(related["event"].is_object());

    // Three different numbers, so that two counts written under each other's names could not pass.
    EXPECT_EQ(json::parse(compactJson(da::ResolvedUnresolvedAlarms{3, 4, 5})),
              json::parse(R"({"resolvedAlarms": 3, "unresolvedAlarms": 4, "computersCount": 5})"));
    EXPECT_EQ(json::parse(compactJson(da::DailyObjectsSeries{"alarms", {}})),
              json::parse(R"({"key": "alarms", "values": []})"));
    // The first count needs more than 32 bits. The day is text that is passed through as it is,
    // which is why "x" is accepted and written like a real date.
    EXPECT_EQ(
        json::parse(compactJson(
            da::DailyObjectsSeries{"alarms", {{9'000'000'000, "2024-03-01"}, {0, "x"}}})),
        json::parse(R"({"key": "alarms", "values": [{"count": 9000000000, "day": "2024-03-01"},
                                                          {"count": 0, "day": "x"}]})"));
}

TEST(ConsoleRecordWriters, IncidentForms) {
    const da::Incident incident = sampleIncident();
    // The same incident goes through both writers, so a difference between the two documents can
    // only come from the writers.
    const json full = json::parse(compactJson(incident));
    const json brief = json::parse(compactJsonOf(da::writeIncidentShort, incident));
    EXPECT_EQ(full["author"], json::parse(R"({"uuid": "00000000-0000-0000-0000-000000000000",
                                              "name": ""})"));
    EXPECT_EQ(full["assignee"],
              json::parse(R"({"uuid": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "name": "jo"})"));
    // Status and severity are enumerations and are written as their numbers, without names or
    // quotes.
    EXPECT_EQ(full["status"], 2);
    EXPECT_EQ(full["severity"], 3);
    EXPECT_EQ(full["alarmsCount"], 5'000'000'000u);
    EXPECT_EQ(full["creationTime"], "2024-05-06T07:08:09Z");
    EXPECT_TRUE(full["statusReason"].is_null());
    EXPECT_EQ(full["tags"], "a&#1;b");
    EXPECT_EQ(full["tagsArray"], json::parse(R"([{"name": "a", "localizedName": null},
                                                 {"name": "b", "localizedName": "B"}])"));
    // The short form is the full one without its tag array.
    json expectedBrief = full;
    // Taking the array out of the parsed full form gives the exact expectation for the short one,
    // values included. This comparison ignores the order of members, which the first test checks.
    expectedBrief.erase("tagsArray");
    EXPECT_EQ(brief, expectedBrief);

    da::Incident reasoned = incident;
    // With a reason present its number is written in place of the null seen above.
    reasoned.statusReason = incidents::IncidentStatusReason{4};
    EXPECT_EQ(json::parse(compactJson(reasoned))["statusReason"], 4);

    EXPECT_EQ(json::parse(compactJson(da::WebConsoleUserEx{kConsoleUuid, "jo", 2})),
              json::parse(R"({"uuid": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "name": "jo",
                              "userSystemClass": 2})"));
    // The detection list holds a nil UUID beside a real one. It must be written in its place,
    // since the list is not filtered. The three references left at their defaults are written as
    // nil UUIDs too.
    EXPECT_EQ(
        json::parse(compactJson(da::IncidentGraphPublicEdge{kConsoleUuid, {}, {kConsoleUuid, {}}, {}, {}})),
        json::parse(R"({"uuid": "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "incidentUuid": "00000000-0000-0000-0000-000000000000",
                              "detectionUuids": ["6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                                 "00000000-0000-0000-0000-000000000000"],
                              "fromNodeUuid": "00000000-0000-0000-0000-000000000000",
                              "toNodeUuid": "00000000-0000-0000-0000-000000000000"})"));
    // The object type is written as its number, 13 for Incident, so reordering the enumeration
    // would change the published form and fail here.
    EXPECT_EQ(
        json::parse(compactJson(da::IncidentRelatedObject{
            8, DatabaseObjectType::Incident, test_support::makeTm(2024, 1, 2, 3, 4, 5), true})),
        json::parse(R"({"objectId": 8, "objectType": 13,
                              "timestamp": "2024-01-02T03:04:05Z", "isOrigin": true})"));
}

// Python supplies the member names of the nested objects, keyed by their path in the document, and
// nlohmann-json supplies the values. The first shows where the nodes are, the second what is in
// them.
TEST(ConsoleRecordWriters, IncidentGraphNestsNodesAndEdges) {
    const std::string text = compactJson(nestedGraph());
    const auto objects = records_test::objectMemberNamesByPython(text);
    const Keys nodeKeys = {"object", "riskScore",  "highestSeverityScore",
                           "label",  "sourceNode", "associatedNodes"};
    // Three levels: each node inside its parent's array, and nothing deeper.
    for (const char* path : {"/nodes/0", "/nodes/0/associatedNodes/0",
                             "/nodes/0/associatedNodes/0/associatedNodes/0"}) {
        // Stops the test when a path is missing, with the document in the message, before at()
        // would throw. The constant lookups further down also need these paths to exist, because
        // operator[] on a constant json does not check for a missing key.
        ASSERT_TRUE(objects.count(path)) << path << " in " << text;
        EXPECT_EQ(objects.at(path), nodeKeys) << path;
    }
    // The nested nodes must not show up a second time beside the top one, nor a further node
    // beside the deepest.
    EXPECT_FALSE(objects.count("/nodes/1"));
    EXPECT_FALSE(objects.count("/nodes/0/associatedNodes/1"));

    const json graph = json::parse(text);
    const json& deepest = graph["nodes"][0]["associatedNodes"][0]["associatedNodes"][0];
    EXPECT_EQ(deepest["label"], "deepest");
    // The innermost node still has its list, empty, so a reader can descend without testing
    // whether the member is there.
    EXPECT_EQ(deepest["associatedNodes"], json::array());
    // The number 4 stands here twice for different things, the id and the type Process. The absent
    // group flag is null, while the two levels above give false and true.
    EXPECT_EQ(deepest["object"], json::parse(R"({"id": 4, "type": 4, "isGroup": null})"));
    EXPECT_EQ(graph["nodes"][0]["object"]["isGroup"], true);
    EXPECT_EQ(graph["nodes"][0]["associatedNodes"][0]["object"]["isGroup"], false);
    // Compared as an unsigned integer, the value must match to the last digit.
    EXPECT_EQ(graph["nodes"][0]["riskScore"], 18'000'000'000'000'000'000u);
    EXPECT_EQ(graph["edges"][0]["detections"], json::array());
    EXPECT_EQ(graph["edges"][1]["detections"],
              json::parse(R"([{"id": 7, "severityScore": 85}, {"id": 8, "severityScore": 20}])"));
    // Module is written as type 0, an ordinary value that must not be taken for an unset one. The
    // flag is null here, although the node with the same id says false.
    EXPECT_EQ(graph["edges"][1]["target"], json::parse(R"({"id": 3, "type": 0, "isGroup": null})"));
}

// The parent has members that its children lack. A child written with the parent's member table
// would show parentId or depth in the lists of names compared here.
TEST(ConsoleRecordWriters, ProcessTreeChildrenCarryOnlyNodeMembers) {
    const std::string text = compactJson(sampleTreeNodeInfo());
    const auto objects = records_test::objectMemberNamesByPython(text);
    for (const char* path : {"/children/0", "/children/1"}) {
        ASSERT_TRUE(objects.count(path)) << path << " in " << text;
        EXPECT_EQ(objects.at(path), kGoldenTreeNodeKeys) << path;
    }
    const json info = json::parse(text);
    EXPECT_EQ(info["children"][1]["name"], "cat");
    // The second child has id 5, and the helper gives it ten times that as its pid.
    EXPECT_EQ(info["children"][1]["pid"], 50);
    EXPECT_EQ(info["sha1"], "01" + std::string(38, '0'));
    EXPECT_TRUE(info["sha256"].is_null());
    EXPECT_EQ(info["integrityLevel"], 8192);
    // The level set on the parent must not carry over to a child that has none.
    EXPECT_TRUE(info["children"][0]["integrityLevel"].is_null());
    EXPECT_EQ(info["alarms"][0]["id"], 12);
    // Three, although the alarms array has one entry: the stored count is written, not the length
    // of the list.
    EXPECT_EQ(info["alarmsCount"], 3);
    EXPECT_EQ(info["terminated"], false);

    // A node without children or alarms. Both lists must be empty arrays and not null, and the
    // count of 2 must stay although no alarm is listed.
    da::ProcessTreeNodeInfo lonely;
    lonely.alarmsCount = 2;
    const json alone = json::parse(compactJson(lonely));
    EXPECT_EQ(alone["children"], json::array());
    EXPECT_EQ(alone["alarms"], json::array());
    EXPECT_EQ(alone["alarmsCount"], 2);
    EXPECT_TRUE(alone["sha1"].is_null());

    da::ProcessTreeParentInfo withParent;
    // Fills the base part only, so the parent's id can be set before or after it. The node's
    // members and the added one must then stand side by side in one flat object.
    static_cast<da::ProcessTreeNode&>(withParent) = treeNode(6, "sh");
    withParent.parentId = 5;
    const json parentJson = json::parse(compactJson(withParent));
    EXPECT_EQ(parentJson["parentId"], 5);
    EXPECT_EQ(parentJson["name"], "sh");
}

}  // namespace
