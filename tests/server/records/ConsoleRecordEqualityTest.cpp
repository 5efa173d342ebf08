// What the console records' equality compares: one changed member at a time must make two
// records differ (the members a table walk could skip among them), and what it must leave out
// must not.

#include <functional>
#include <unordered_set>

#include <gtest/gtest.h>

#include "server/records/AlarmRecords.h"
#include "server/records/IncidentRecords.h"
#include "support/CalendarTime.h"

namespace {

// One change to a record and the verdict expected after it. The change is a function on the
// mutable copy, so a case can reach nested members and optionals.
template <class Record>
struct EqualityCase {
    const char* change;
    std::function<void(Record&)> apply;
    bool stillEqual;
};

// Runs each case on its own copy of the base, so changes never add up and a failure names the
// single change responsible.
template <class Record>
void expectEqualityCases(const Record& base, const std::vector<EqualityCase<Record>>& cases) {
    for (const auto& equalityCase : cases) {
        Record changed = base;
        equalityCase.apply(changed);
        // Equality is tried in both directions, since a comparison that treats its two sides
        // differently could pass one of them.
        EXPECT_EQ(changed == base, equalityCase.stillEqual) << equalityCase.change;
        EXPECT_EQ(base == changed, equalityCase.stillEqual) << equalityCase.change;
    }
}

TEST(ConsoleRecordEquality, AlarmComparesEveryStoredField) {
    da::Alarm base;
    base.creationTime = test_support::makeTm(2024, 3, 1, 12, 0, 5);
    // The optional time and the one tag must be present in the base, because cases below write
    // through moduleFirstSeenLocally and tags[0] without checking.
    base.moduleFirstSeenLocally = test_support::makeTm(2024, 3, 1, 12, 0, 5);
    base.tags = {{"vip", std::nullopt}};
    expectEqualityCases<da::Alarm>(
        base,
        {
            {"nothing", [](da::Alarm&) {}, true},
            {"the weekday the C library derives", [](da::Alarm& a) { a.creationTime.tm_wday = 3; },
             true},
            {"the severity pair", [](da::Alarm& a) { a.severityScore = 90; }, false},
            {"the module's hashes, written only as two members",
             [](da::Alarm& a) {
                 std::array<std::uint8_t, 20> sha1{};
                 sha1[0] = 1;
                 a.moduleHash =
                     UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1)), Sha256Hash());
             },
             false},
            {"the child module's hashes",
             [](da::Alarm& a) {
                 // A SHA-1 that is set but all zero must differ from one never set, although the
                 // writer gives null for both.
                 a.childModuleHash =
                     UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>()), Sha256Hash());
             },
             false},
            {"a tag's translation", [](da::Alarm& a) { a.tags[0].localizedName = "VIP"; }, false},
            {"an optional time's second",
             [](da::Alarm& a) { a.moduleFirstSeenLocally->tm_sec = 6; }, false},
            {"the executed actions", [](da::Alarm& a) { a.executedRuleActions = 0; }, false},
            {"the last member", [](da::Alarm& a) { a.riskScoreIncreaseForParentProcess = 0; },
             false},
            {"the event", [](da::Alarm& a) { a.event.operation = 3; }, false},
            {"the user", [](da::Alarm& a) { a.userInfo.realName = "Jo"; }, false},
        });
}

// The last update and the two optional times have no member in the incident's JSON, and two
// incidents that differ just there count as equal. The creation time is compared, but not its
// weekday.
TEST(ConsoleRecordEquality, IncidentLeavesOutItsUnwrittenTimes) {
    da::Incident base;
    base.creationTime = test_support::makeTm(2024, 5, 6, 7, 8, 9);
    base.tags = {{"a", std::nullopt}};
    expectEqualityCases<da::Incident>(
        base,
        {
            {"the last update", [](da::Incident& i) { i.lastUpdateTime.tm_year = 124; }, true},
            {"the first unwritten optional time",
             [](da::Incident& i) { i.optionalTimeA = std::tm{}; }, true},
            {"the second unwritten optional time",
             [](da::Incident& i) { i.optionalTimeB = std::tm{}; }, true},
            {"the creation time's weekday", [](da::Incident& i) { i.creationTime.tm_wday = 1; },
             true},
            {"the creation time's minute", [](da::Incident& i) { i.creationTime.tm_min = 9; },
             false},
            {"a present status reason",
             [](da::Incident& i) { i.statusReason = incidents::IncidentStatusReason{}; }, false},
            {"the author's name", [](da::Incident& i) { i.author.name = "x"; }, false},
            {"a tag",
             [](da::Incident& i) {
                 // The list grows from one tag to two while the first stays the same, so comparing
                 // only the shared front part would miss it.
                 i.tags.push_back({"b", std::nullopt});
             },
             false},
            {"the chatbot flag", [](da::Incident& i) { i.supportsAiChatbot = true; }, false},
        });
}

TEST(ConsoleRecordEquality, GraphNodesCompareTheirNestedNodes) {
    da::IncidentGraphNode base;
    // Two resizes build a default node at depth two, which the first case then labels. Equality
    // has to descend through both lists to see the change.
    base.associatedNodes.resize(1);
    base.associatedNodes[0].associatedNodes.resize(1);
    expectEqualityCases<da::IncidentGraphNode>(
        base,
        {
            {"a node two levels down",
             [](da::IncidentGraphNode& n) { n.associatedNodes[0].associatedNodes[0].label = "x"; },
             false},
            {"an absent against a false group flag",
             [](da::IncidentGraphNode& n) { n.object.isGroup = false; }, false},
        });

    da::IncidentRelatedObject object{1, DatabaseObjectType::Process,
                                     test_support::makeTm(2024, 1, 2, 3, 4, 5), false};
    da::IncidentRelatedObject sameDay = object;
    // In std::tm, 2 January is day 1 of the year, counted from 0, so 40 contradicts the date.
    // Equality must still hold, as the day of the year is not compared.
    sameDay.timestamp.tm_yday = 40;
    EXPECT_EQ(object, sameDay);

    // As the keys of the data layer's sets of graph objects.
    std::unordered_set<da::IncidentGraphObjectRef> objects = {
        {1, DatabaseObjectType::Process, false},
        {1, DatabaseObjectType::Process, std::nullopt},
        {1, DatabaseObjectType::Module, false}};
    // The three keys differ in type or in the group flag, with an absent flag distinct from false.
    // Hash and equality must agree on this for the lookups below to hold.
    EXPECT_EQ(objects.size(), 3u);
    EXPECT_FALSE(objects.insert({1, DatabaseObjectType::Process, false}).second);
    EXPECT_TRUE(objects.count({1, DatabaseObjectType::Process, std::nullopt}));
    EXPECT_FALSE(objects.count({1, DatabaseObjectType::Process, true}));
}

}  // namespace
