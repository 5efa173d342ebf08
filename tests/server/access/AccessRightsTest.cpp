#include "server/access/AccessRights.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>

#include "server/access/AccessTestSupport.h"
#include "support/PythonOracle.h"

namespace {

using access_test::uuidOfText;
using zoa::AccessRight;
using zoa::AccessType;

// The permission objects these tests use, as the management server names them.
const std::map<std::string, std::string> kObjectUuids = {
    {"Unmanaged group", "0ca0614c-f6d2-4948-b79c-597f9d8e4549"},
    {"Groups & Computers", "00000000-0000-0000-7004-000000000000"},
    {"Halvik User", "00000000-0000-0000-7004-000000000043"},
    {"Halvik Administrator", "00000000-0000-0000-7004-000000000044"},
    {"Client Trigger* (inherited from Client Task)", "00000000-0000-0000-7004-000000000042"},
    {"Client Tasks/Shutdown computer", "00000000-0000-0000-7004-000000002035"},
    {"Client Trigger/Shutdown computer* (inherited from Client Tasks/Shutdown computer)",
     "00000000-0000-0000-7004-000000004035"},
    {"Client Tasks/On-Demand Scan", "00000000-0000-0000-7004-000000002002"},
    {"Client Trigger/On-Demand Scan* (inherited from Client Tasks/On-Demand Scan)",
     "00000000-0000-0000-7004-000000004002"},
    {"Client Tasks/Sysvane Log Request", "00000000-0000-0000-7004-000000002008"},
    {"Client Trigger/Sysvane Log Request* (inherited from Client Tasks/Sysvane Log Request)",
     "00000000-0000-0000-7004-000000004008"},
    {"Client Task/Run command", "00000000-0000-0000-7004-000000002009"},
    {"Client Trigger/Run command* (inherited from Client Tasks/Run command)",
     "00000000-0000-0000-7004-000000004009"},
    {"Client Task/Isolate computer from network", "00000000-0000-0000-7004-000000002043"},
    {"Client Trigger/Isolate computer from network* (inherited from Client Task/Isolate computer "
     "from network)",
     "00000000-0000-0000-7004-000000004043"},
    {"Client Task/End computer isolation from network", "00000000-0000-0000-7004-000000002044"},
    {"Client Trigger/End computer isolation from network* (inherited from Client Task/End "
     "computer isolation from network)",
     "00000000-0000-0000-7004-000000004044"},
    {"Client Task/Submit file to SDX", "00000000-0000-0000-7004-000000002039"},
    {"Client Task/Log out user", "00000000-0000-0000-7004-000000002049"},
    {"Server Tasks & Triggers* (inherited from Server Tasks & Triggers)",
     "00000000-0000-0000-7004-000000000041"},
    {"Change Server Settings", "00000000-0000-0000-7022-000000000001"},
    {"Edit Notes", "00000000-0000-0000-7022-000000000002"},
    {"Edit Tags", "00000000-0000-0000-7022-000000000003"},
    {"Block Module", "00000000-0000-0000-7022-000000000006"},
    {"Clean Module", "00000000-0000-0000-7022-000000000007"},
    {"Kill Process", "00000000-0000-0000-7022-000000000008"},
    {"Resolve Detection", "00000000-0000-0000-7022-000000000010"},
    {"Change Detection Priority", "00000000-0000-0000-7022-000000000011"},
    {"Incident Management", "00000000-0000-0000-7022-000000000004"},
    {"Module/Mark as Safe/Unsafe", "00000000-0000-0000-7022-000000000013"},
    {"Module/Mark as Inspected", "00000000-0000-0000-7022-000000000014"},
    {"Scripts/Mark as Safe/Unsafe", "00000000-0000-0000-7022-000000000016"},
    {"Create & Manage Rules", "00000000-0000-0000-7022-000000000018"},
    {"Enable/Disable Rules", "00000000-0000-0000-7022-000000000019"},
    {"Import (R)/Export(W) Rules", "00000000-0000-0000-7022-000000000020"},
    {"Create & Manage Exclusion", "00000000-0000-0000-7022-000000000022"},
    {"Enable/Disable Exclusions", "00000000-0000-0000-7022-000000000023"},
    {"Import (R)/Export(W) Exclusions", "00000000-0000-0000-7022-000000000024"},
    {"Create & Manage Tasks", "00000000-0000-0000-7022-000000000026"},
    {"Pause/Resume Tasks", "00000000-0000-0000-7022-000000000027"},
    {"Download Executable File", "00000000-0000-0000-7022-000000000028"},
    {"Download Scripts", "00000000-0000-0000-7022-000000000029"},
    {"Download Management* (internal)", "ffffffff-ffff-ffff-7022-000000000000"},
    {"Access to Norv Tarvik Server", "00000000-0000-0000-7022-000000000030"},
    {"Create & Edit Incidents", "00000000-0000-0000-7022-000000000031"},
    {"Add Objects to Incidents", "00000000-0000-0000-7022-000000000032"},
    {"Assign Incidents", "00000000-0000-0000-7022-000000000033"},
    {"Change Incident Status", "00000000-0000-0000-7022-000000000034"},
    {"Questions", "00000000-0000-0000-7022-000000000036"},
    {"Resolve Questions/Notifications", "00000000-0000-0000-7022-000000000037"},
    {"Download Data", "00000000-0000-0000-7022-000000000038"},
    {"Audit Log", "00000000-0000-0000-7022-000000000039"},
    {"Remote Shell Access", "00000000-0000-0000-7022-000000000040"},
    {"Database Migration* (internal)", "ffffffff-ffff-ffff-7022-000000000001"},
};

// Not a permission object of the model.
constexpr const char* kForeignUuid = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

boost::uuids::uuid uuidOf(const std::string& name) {
    const auto found = kObjectUuids.find(name);
    return found == kObjectUuids.end() ? uuidOfText(name) : uuidOfText(found->second);
}

AccessRight right(const std::string& name, AccessType type) {
    return AccessRight{uuidOf(name), type};
}

// "uuid:Type" as the tests compare rights.
std::vector<std::string> rightTexts(const std::vector<AccessRight>& rights) {
    std::vector<std::string> texts;
    for (const AccessRight& r : rights) {
        texts.push_back(
            fmt::format("{}:{}", boost::uuids::to_string(r.uuid), zoa::accessTypeName(r.type)));
    }
    return texts;
}

using RightNames = std::vector<std::pair<std::string, std::string>>;

// Python's view of sets of rights, one python run for all: each object's canonical UUID text,
// ordered by the UUID's bytes and then by the rank of the type, the first of two equivalent
// rights kept.
std::vector<std::vector<std::string>> pythonRightSets(const std::vector<RightNames>& sets) {
    std::string input;
    for (const RightNames& rights : sets) {
        for (const auto& [name, type] : rights) {
            const auto found = kObjectUuids.find(name);
            input +=
                fmt::format("{} {}\n", found == kObjectUuids.end() ? name : found->second, type);
        }
        input += "--\n";
    }
    const std::vector<std::string> lines = test_support::runPython(R"(import sys, uuid
rank = {"Write": 2, "Use": 1}
kept = {}
for line in sys.stdin:
    if line.strip() == "--":
        for key in sorted(kept):
            print(kept[key])
        print("--")
        kept = {}
        continue
    text, kind = line.split()
    u = uuid.UUID(text)
    kept.setdefault((u.bytes, rank.get(kind, 0)), f"{u}:{'' if kind == 'None' else kind}")
)",
                                                                   input);
    std::vector<std::vector<std::string>> results(1);
    for (const std::string& line : lines) {
        if (line == "--") {
            results.emplace_back();
        } else {
            results.back().push_back(line);
        }
    }
    results.pop_back();
    EXPECT_EQ(results.size(), sets.size());
    results.resize(sets.size());
    return results;
}

TEST(AccessType, NamesAndParsing) {
    const std::vector<std::pair<AccessType, const char*>> names = {
        {AccessType::None, ""},
        {AccessType::Read, "Read"},
        {AccessType::Write, "Write"},
        {AccessType::ReadOwn, "ReadOwn"},
        {AccessType::WriteOwn, "WriteOwn"},
        {AccessType::Use, "Use"},
    };
    for (const auto& [type, name] : names) {
        EXPECT_EQ(zoa::accessTypeName(type), name);
    }
    // Outside the table there is no name to read.
    for (const int outside : {-1, 6, 1000}) {
        EXPECT_THROW(zoa::accessTypeName(static_cast<AccessType>(outside)), std::out_of_range)
            << outside;
        EXPECT_THROW(zoa::toString(AccessRight{{}, static_cast<AccessType>(outside)}),
                     std::out_of_range);
    }

    const std::vector<std::pair<const char*, AccessType>> accepted = {
        {"write", AccessType::Write},     {"READ", AccessType::Read},
        {"readown", AccessType::ReadOwn}, {"WriteOwn", AccessType::WriteOwn},
        {"uSe", AccessType::Use},
    };
    for (const auto& [text, type] : accepted) {
        EXPECT_EQ(zoa::parseAccessType(text), type) << text;
    }
    for (const char* refused : {"", "Readown ", " Read", "None", "Reads", "Wri"}) {
        try {
            zoa::parseAccessType(refused);
            ADD_FAILURE() << "accepted '" << refused << "'";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), fmt::format("Wrong access type '{}'", refused));
        }
    }
}

TEST(AccessRights, NamesTextsAndUuidLists) {
    for (const auto& [name, uuid] : kObjectUuids) {
        EXPECT_EQ(zoa::permissionObjectName(uuidOfText(uuid)), name) << uuid;
    }
    const std::string foreign = test_support::runPython(
        fmt::format("import uuid\nprint(uuid.UUID('{}'), end='')\n", kForeignUuid));
    EXPECT_EQ(zoa::permissionObjectName(uuidOfText(kForeignUuid)), foreign);

    const AccessRight auditRead = right("Audit Log", AccessType::Read);
    const AccessRight foreignWrite{uuidOfText(kForeignUuid), AccessType::Write};
    EXPECT_EQ(zoa::toString(auditRead), "Audit Log:Read");
    EXPECT_EQ(fmt::format("[{}]", auditRead), "[Audit Log:Read]");
    EXPECT_EQ(zoa::toString(std::vector<AccessRight>{}), "");
    EXPECT_EQ(
        zoa::toString(std::vector<AccessRight>{auditRead, foreignWrite, {}}),
        fmt::format("Audit Log:Read, {}:Write, 00000000-0000-0000-0000-000000000000:", foreign));

    const boost::uuids::uuid a = uuidOf("Audit Log"), b = uuidOf("Halvik User"),
                             c = uuidOfText(kForeignUuid);
    const std::string ta = boost::uuids::to_string(a), tb = boost::uuids::to_string(b),
                      tc = foreign;
    using Refs = std::vector<std::reference_wrapper<const boost::uuids::uuid>>;
    struct Case {
        Refs uuids;
        unsigned limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{a, b, c}, 1, ta + ", " + tb + "..."},
        {{a, b, c}, 5, ta + ", " + tb + ", " + tc},
        {{a, b, c}, 3, ta + ", " + tb + ", " + tc},
        // The mark follows the UUID that passed the limit, even when it was the last.
        {{a, b, c}, 2, ta + ", " + tb + ", " + tc + "..."},
        {{a}, 0, ta + "..."},
        {{}, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zoa::formatUuidList(c.uuids, c.limit), c.expected) << c.limit;
    }
}

TEST(AccessRights, OrderEquivalenceAndNormalization) {
    const boost::uuids::uuid x = uuidOf("Halvik User"), y = uuidOf("Audit Log");
    ASSERT_TRUE(x < y);
    // Read, ReadOwn, WriteOwn and none are of one rank: a set keeps the first of them.
    std::set<AccessRight> set{{x, AccessType::Read},     {x, AccessType::ReadOwn},
                              {x, AccessType::WriteOwn}, {x, AccessType::Use},
                              {x, AccessType::Write},    {y, AccessType::None}};
    EXPECT_EQ(rightTexts({set.begin(), set.end()}), pythonRightSets({{{"Halvik User", "Read"},
                                                                      {"Halvik User", "ReadOwn"},
                                                                      {"Halvik User", "WriteOwn"},
                                                                      {"Halvik User", "Use"},
                                                                      {"Halvik User", "Write"},
                                                                      {"Audit Log", "None"}}})
                                                        .front());
    EXPECT_FALSE((AccessRight{x, AccessType::Read} == AccessRight{x, AccessType::ReadOwn}));

    struct Case {
        std::vector<AccessRight> rights;
        std::vector<AccessRight> normalized;
    };
    const std::vector<Case> cases = {
        {{{x, AccessType::Read},
          {y, AccessType::Use},
          {x, AccessType::Use},
          {x, AccessType::ReadOwn}},
         {{x, AccessType::Use}, {y, AccessType::Use}}},
        {{{y, AccessType::Use},
          {x, AccessType::Read},
          {y, AccessType::Write},
          {y, AccessType::ReadOwn}},
         {{x, AccessType::Read}, {y, AccessType::Write}}},
        {{{y, AccessType::WriteOwn}}, {{y, AccessType::WriteOwn}}},
        {{}, {}},
    };
    for (Case c : cases) {
        zoa::normalizeAccessRights(c.rights);
        EXPECT_EQ(c.rights, c.normalized) << zoa::toString(c.rights);
    }
}

TEST(AccessRights, MissingRightsCompareRanksOnTheSameObject) {
    const boost::uuids::uuid x = uuidOf("Edit Notes"), y = uuidOf("Edit Tags");
    struct Case {
        std::vector<AccessRight> granted;
        std::vector<AccessRight> required;
        std::vector<AccessRight> missing;
    };
    const std::vector<Case> cases = {
        {{{x, AccessType::Read}}, {{x, AccessType::WriteOwn}}, {}},
        {{{x, AccessType::Use}}, {{x, AccessType::Write}}, {{x, AccessType::Write}}},
        {{{x, AccessType::Write}}, {{x, AccessType::Use}, {x, AccessType::Read}}, {}},
        {{{y, AccessType::Write}},
         {{x, AccessType::Read}, {y, AccessType::Use}, {x, AccessType::None}},
         {{x, AccessType::Read}, {x, AccessType::None}}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zoa::missingAccessRights(c.granted, c.required), c.missing)
            << zoa::toString(c.granted) << " / " << zoa::toString(c.required);
    }
}

TEST(AccessRights, TranslationBySelector) {
    using Names = RightNames;
    struct Case {
        std::int32_t selector;
        std::vector<AccessRight> input;
        Names expected;
    };
    const Names userWriteGrants = {
        {"Edit Notes", "Write"},
        {"Edit Tags", "Write"},
        {"Download Executable File", "Use"},
        {"Download Scripts", "Use"},
        {"Download Management* (internal)", "Use"},
        {"Resolve Detection", "Write"},
        {"Change Detection Priority", "Write"},
        {"Incident Management", "Write"},
        {"Module/Mark as Safe/Unsafe", "Write"},
        {"Module/Mark as Inspected", "Write"},
        {"Scripts/Mark as Safe/Unsafe", "Write"},
        {"Enable/Disable Rules", "Write"},
        {"Import (R)/Export(W) Rules", "Read"},
        {"Enable/Disable Exclusions", "Write"},
        {"Import (R)/Export(W) Exclusions", "Read"},
        {"Create & Manage Tasks", "Write"},
        {"Pause/Resume Tasks", "Write"},
        {"Resolve Questions/Notifications", "Write"},
        {"Create & Edit Incidents", "Write"},
        {"Add Objects to Incidents", "Write"},
        {"Assign Incidents", "Write"},
        {"Change Incident Status", "Write"},
    };
    Names administrator = {{"Halvik Administrator", "Write"},
                           {"Access to Norv Tarvik Server", "Read"}};
    administrator.insert(administrator.end(), userWriteGrants.begin(), userWriteGrants.end());
    administrator.insert(administrator.end(),
                         {
                             {"Change Server Settings", "Write"},
                             {"Block Module", "Write"},
                             {"Clean Module", "Write"},
                             {"Kill Process", "Use"},
                             {"Create & Manage Rules", "Write"},
                             {"Import (R)/Export(W) Rules", "Write"},
                             {"Create & Manage Exclusion", "Write"},
                             {"Import (R)/Export(W) Exclusions", "Write"},
                             {"Groups & Computers", "Use"},
                             {"Client Tasks/Sysvane Log Request", "Write"},
                             {"Client Tasks/On-Demand Scan", "Write"},
                             {"Client Tasks/Shutdown computer", "Write"},
                             {"Client Task/Isolate computer from network", "Write"},
                             {"Client Task/End computer isolation from network", "Write"},
                             {"Remote Shell Access", "Use"},
                             {"Client Task/Submit file to SDX", "Use"},
                             {"Client Task/Log out user", "Write"},
                             {"Audit Log", "Read"},
                         });
    Names userWrite = {{"Halvik User", "Write"}, {"Access to Norv Tarvik Server", "Read"}};
    userWrite.insert(userWrite.end(), userWriteGrants.begin(), userWriteGrants.end());

    const std::vector<Case> cases = {
        {0,
         {right("Halvik User", AccessType::Read)},
         {{"Halvik User", "Read"}, {"Access to Norv Tarvik Server", "Read"}}},
        // Roles match their type exactly.
        {0, {right("Halvik User", AccessType::Use)}, {{"Halvik User", "Use"}}},
        {2,
         {right("Client Task/Run command", AccessType::Write)},
         {{"Client Task/Run command", "Write"}, {"Remote Shell Access", "Write"}}},
        {0,
         {right("Client Task/Run command", AccessType::Write)},
         {{"Client Task/Run command", "Write"}}},
        {1,
         {right("Create & Manage Exclusion", AccessType::Write)},
         {{"Create & Manage Exclusion", "Write"},
          {"Resolve Questions/Notifications", "Write"},
          {"Audit Log", "Read"}}},
        // A permission group adds its parts with the group right's type; as no role rule
        // matches the group, that step keeps the group right itself.
        {7,
         {right("Incident Management", AccessType::Use), right(kForeignUuid, AccessType::ReadOwn)},
         {{"Incident Management", "Use"},
          {"Create & Edit Incidents", "Use"},
          {"Add Objects to Incidents", "Use"},
          {"Assign Incidents", "Use"},
          {"Change Incident Status", "Use"},
          {kForeignUuid, "ReadOwn"}}},
        {0,
         {right("00000000-0000-0000-7022-000000000005", AccessType::Read)},
         {{"00000000-0000-0000-7022-000000000005", "Read"},
          {"Block Module", "Read"},
          {"Clean Module", "Read"},
          {"Kill Process", "Read"},
          {"Remote Shell Access", "Read"}}},
        {0,
         {right("Download Data", AccessType::Use)},
         {{"Download Data", "Use"},
          {"Download Executable File", "Use"},
          {"Download Scripts", "Use"},
          {"Download Management* (internal)", "Use"}}},
        {0, {right("Halvik User", AccessType::Write)}, userWrite},
        {0, {right("Halvik Administrator", AccessType::Write)}, administrator},
        {0, {}, {}},
    };
    std::vector<RightNames> expectedSets;
    for (const Case& c : cases) {
        expectedSets.push_back(c.expected);
    }
    const auto expected = pythonRightSets(expectedSets);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(rightTexts(zoa::translateAccessRights(c.selector, c.input)), expected[i])
            << c.selector << ": " << zoa::toString(c.input);
    }
}

TEST(AccessRights, ExpandPermissionObject) {
    struct Case {
        std::string object;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"Incident Management",
         {"Create & Edit Incidents", "Add Objects to Incidents", "Assign Incidents",
          "Change Incident Status"}},
        {"Download Scripts", {"Download Scripts", "Download Management* (internal)"}},
        {"Download Executable File",
         {"Download Executable File", "Download Management* (internal)"}},
        {"Client Trigger* (inherited from Client Task)",
         {"Client Trigger/Shutdown computer* (inherited from Client Tasks/Shutdown computer)",
          "Client Trigger/On-Demand Scan* (inherited from Client Tasks/On-Demand Scan)",
          "Client Trigger/Sysvane Log Request* (inherited from Client Tasks/Sysvane Log Request)",
          "Client Trigger/Isolate computer from network* (inherited from Client Task/Isolate "
          "computer from network)",
          "Client Trigger/End computer isolation from network* (inherited from Client Task/End "
          "computer isolation from network)"}},
        {"Questions", {"Resolve Questions/Notifications"}},
        {"Halvik Administrator", {"Halvik Administrator"}},
        {kForeignUuid, {kForeignUuid}},
    };
    std::vector<RightNames> expectedSets;
    for (const Case& c : cases) {
        RightNames& names = expectedSets.emplace_back();
        for (const std::string& name : c.expected) {
            names.emplace_back(name, "None");
        }
    }
    const auto expected = pythonRightSets(expectedSets);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<AccessRight> expanded;
        for (const boost::uuids::uuid& uuid :
             zoa::expandPermissionObject(uuidOf(cases[i].object))) {
            expanded.push_back({uuid, AccessType::None});
        }
        EXPECT_EQ(rightTexts(expanded), expected[i]) << cases[i].object;
    }
}

TEST(AccessRights, ProductAccessBuiltInsAndInheritedObjects) {
    const AccessRight user = right("Halvik User", AccessType::Read);
    const AccessRight administrator = right("Halvik Administrator", AccessType::None);
    const AccessRight server = right("Access to Norv Tarvik Server", AccessType::Read);
    const AccessRight firstFunction = right("Change Server Settings", AccessType::Read);
    const AccessRight lastFunction = right("Download Scripts", AccessType::Read);
    const AccessRight functionBase =
        right("00000000-0000-0000-7022-000000000000", AccessType::Write);
    const AccessRight pastFunctions =
        right("00000000-0000-0000-7022-00000000002a", AccessType::Write);
    struct Case {
        std::int32_t kind;
        std::vector<AccessRight> rights;
        bool access;
    };
    const std::vector<Case> cases = {
        {0, {user}, true},
        {0, {server, firstFunction}, false},
        {0, {administrator}, true},
        {1, {firstFunction}, true},
        {1, {lastFunction}, true},
        {1, {functionBase}, false},
        {1, {pastFunctions}, false},
        {1, {server}, false},
        {1, {user}, true},
        {2, {server}, true},
        {3, {server}, true},
        {2, {firstFunction}, false},
        {3, {administrator}, true},
        {4, {user, server}, false},
        {-1, {user}, false},
        {0, {}, false},
        {1, {}, false},
        {2, {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zoa::hasProductAccess(c.kind, c.rights), c.access)
            << c.kind << ": " << zoa::toString(c.rights);
    }

    for (const auto& [text, builtIn] : std::vector<std::pair<const char*, bool>>{
             {"00000000-0000-0000-7022-000000000039", true},
             {"00000000-0000-0000-7004-000000000043", true},
             {"00000000-0000-0000-7001-000000000001", false},
             {"00000000-0000-0000-7021-000000000000", false},
             {"ffffffff-ffff-ffff-7022-000000000000", false},
             {"00000000-0000-0001-7022-000000000039", false},
             {"0ca0614c-f6d2-4948-b79c-597f9d8e4549", false},
         }) {
        EXPECT_EQ(zoa::isBuiltInPermissionObject(uuidOfText(text)), builtIn) << text;
    }

    std::vector<AccessRight> rights = {
        right("Client Trigger* (inherited from Client Task)", AccessType::Write),
        right("Audit Log", AccessType::Read),
        right("Client Trigger/Run command* (inherited from Client Tasks/Run command)",
              AccessType::Use),
        right("Client Task/Run command", AccessType::Use),
        right("Server Tasks & Triggers* (inherited from Server Tasks & Triggers)",
              AccessType::Read),
        right("Client Trigger/Shutdown computer* (inherited from Client Tasks/Shutdown computer)",
              AccessType::Read),
        right("Halvik User", AccessType::Read),
    };
    zoa::removeInheritedAccessRights(rights);
    EXPECT_EQ(rights, (std::vector<AccessRight>{right("Audit Log", AccessType::Read),
                                                right("Client Task/Run command", AccessType::Use),
                                                right("Halvik User", AccessType::Read)}));
}

}  // namespace
