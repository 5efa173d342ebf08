// The records' defaults, their equality (what each leaves out) and the background tasks'
// dispatch.

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <boost/uuid/string_generator.hpp>

#include "server/records/BackgroundTaskRecords.h"
#include "server/records/ModuleFamilyRecords.h"
#include "server/records/ProcessRecords.h"
#include "server/records/RuleRecords.h"
#include "server/records/StatisticsRecords.h"
#include "support/CalendarTime.h"

namespace {

TEST(RecordDefaults, FreshRecordsHoldTheirDocumentedValues) {
    const da::Rule rule;
    EXPECT_EQ(rule.severity, 2);
    EXPECT_EQ(rule.severityScore, 55);
    EXPECT_EQ(rule.status, 3);
    EXPECT_EQ(rule.osNameId, 3);
    EXPECT_EQ(rule.accessGroupId, -1);
    EXPECT_TRUE(rule.markerUuid.is_nil());
    EXPECT_EQ(rule.extendedIncidentRuleDefinition.which(), 0);
    EXPECT_FALSE(rule.usersActions);

    const da::ModuleGroupStatistics statistics;
    EXPECT_EQ(statistics.moduleId, -1);
    EXPECT_EQ(statistics.groupId, -1);
    EXPECT_EQ(statistics.signType, ModuleSignType::Unknown);
    EXPECT_TRUE(statistics.targets.empty());

    const da::RuleMatchingTaskInfo matching;
    EXPECT_EQ(matching.id, -1);
    EXPECT_EQ(matching.type, da::BackgroundTaskType::RuleMatching);
    EXPECT_EQ(matching.progress, 0u);
    EXPECT_EQ(matching.maxAlarms, 100u);
    const da::SearchTaskInfo search;
    EXPECT_EQ(search.id, -1);
    EXPECT_EQ(search.type, da::BackgroundTaskType::Search);
    EXPECT_FALSE(search.fromDate);
    EXPECT_FALSE(search.toDate);
    EXPECT_EQ(da::TestTaskInfo().type, da::BackgroundTaskType::Test);
    EXPECT_EQ(da::ResolveExclusionsTaskInfo().type, da::BackgroundTaskType::ResolveExclusions);
}

class VisitRecorder : public da::BackgroundTaskVisitor {
public:
    void visit(const da::TestTaskInfo& task) override { record("test", task); }
    void visit(const da::RuleMatchingTaskInfo& task) override { record("rule matching", task); }
    void visit(const da::SearchTaskInfo& task) override { record("search", task); }
    void visit(const da::ResolveExclusionsTaskInfo& task) override {
        record("resolve exclusions", task);
    }

    std::vector<std::string> visits;
    const da::BackgroundTaskInfo* last = nullptr;

private:
    void record(const char* kind, const da::BackgroundTaskInfo& task) {
        visits.emplace_back(kind);
        last = &task;
    }
};

TEST(BackgroundTasks, AcceptReachesTheVisitOfItsKind) {
    auto resolve = std::make_unique<da::ResolveExclusionsTaskInfo>();
    resolve->ruleFamilies = {1, 2};
    resolve->targets = {3};
    std::vector<std::unique_ptr<da::BackgroundTaskInfo>> tasks;
    tasks.push_back(std::make_unique<da::TestTaskInfo>());
    tasks.push_back(std::make_unique<da::RuleMatchingTaskInfo>());
    tasks.push_back(std::make_unique<da::SearchTaskInfo>());
    tasks.push_back(std::move(resolve));
    const char* expected[] = {"test", "rule matching", "search", "resolve exclusions"};
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        VisitRecorder recorder;
        tasks[i]->accept(recorder);
        EXPECT_EQ(recorder.visits, std::vector<std::string>{expected[i]});
        EXPECT_EQ(recorder.last, tasks[i].get());
    }
    // Destroyed through the base (the sanitizer sees a leak of the set or vector otherwise).
    tasks.clear();
}

TEST(RecordEquality, WhatEachRecordLeavesOut) {
    const auto uuid = boost::uuids::string_generator()("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

    da::Rule rule;
    rule.name = "r";
    rule.timestamp = test_support::makeTm(2024, 1, 1, 0, 0, 0);
    da::Rule other = rule;
    other.tags = {{"t", "T"}};
    other.markerUuid = uuid;
    other.accessGroupId = 4;
    other.extendedIncidentRuleDefinition = hvr::threshold::ThresholdRuleDefinition();
    other.timestamp.tm_wday = 3;
    EXPECT_EQ(rule, other) << "tags, marker, access group id and definition are left out";
    other.endMute = rule.timestamp;
    EXPECT_NE(rule, other);
    other = rule;
    other.usersActions = 0;
    EXPECT_NE(rule, other);

    da::Module module;
    module.status = 1;
    da::Module sameWritten = module;
    sameWritten.cloudTimestamp = test_support::makeTm(2024, 1, 1, 0, 0, 0);
    sameWritten.cloudHvReputation = 5;
    sameWritten.contextText = "x";
    EXPECT_EQ(module, sameWritten) << "what the module writer does not write";
    sameWritten.status = 2;
    EXPECT_NE(module, sameWritten);
    sameWritten = module;
    sameWritten.lastNearMissReport = test_support::makeTm(2024, 1, 1, 0, 0, 0);
    EXPECT_NE(module, sameWritten);

    da::Exclusion exclusion;
    exclusion.id = 3;
    da::Exclusion stored = exclusion;
    stored.extraUuid1 = uuid;
    stored.extraNumber2 = 9;
    EXPECT_EQ(exclusion, stored);
    stored.definition.simpleDefinition.conditions[2].signType = 80;
    EXPECT_NE(exclusion, stored);

    da::ProcessBasicInfo process;
    da::ProcessBasicInfo hashed = process;
    hashed.moduleHash = UniqueModuleIdentifier();
    EXPECT_EQ(process, hashed);
    hashed.computerUuid = uuid;
    EXPECT_NE(process, hashed);

    da::RuleBasicInfo summary;
    da::RuleBasicInfo withGuid = summary;
    withGuid.ruleGuid = uuid;
    EXPECT_EQ(summary, withGuid);

    da::RuleMatchingTaskInfo task;
    da::RuleMatchingTaskInfo sameTask = task;
    sameTask.storedRules = {1};
    sameTask.objectPosition1 = 5;
    EXPECT_EQ(task, sameTask);
    sameTask.rules = {1};
    EXPECT_NE(task, sameTask);

    da::Process full;
    da::Process later = full;
    later.end = test_support::makeTm(2024, 1, 1, 0, 0, 1);
    EXPECT_NE(full, later);
    later = full;
    later.parent.status = 1;
    EXPECT_NE(full, later);
}

TEST(RecordEquality, ProcessTreeNodes) {
    da::ProcessTreeNode child;
    child.id = 12;
    child.name = "ls";
    da::ProcessTreeAlarmInfo alarm;
    alarm.id = 5;
    da::ProcessTreeNodeInfo node;
    node.id = 11;
    node.moduleHash = UniqueModuleIdentifier();
    node.children = {child};
    node.alarms = {alarm};
    node.alarmsCount = 1;

    da::ProcessTreeNodeInfo same = node;
    same.startTime = utils::toTimePoint(1'700'000'000'000'000);
    same.processUuid = boost::uuids::string_generator()("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(node, same) << "the start time and the process UUID are left out";

    const struct {
        const char* change;
        std::function<void(da::ProcessTreeNodeInfo&)> apply;
    } changes[] = {
        {"the module's hashes",
         [](auto& n) {
             std::array<std::uint8_t, 20> sha1{};
             sha1[0] = 1;
             n.moduleHash =
                 UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1)), Sha256Hash());
         }},
        {"the integrity level", [](auto& n) { n.integrityLevel = 0; }},
        {"the parent", [](auto& n) { n.parentId = 3; }},
        {"the depth", [](auto& n) { n.depth = -1; }},
        {"a child", [](auto& n) { n.children[0].terminated = true; }},
        {"another child first",
         [](auto& n) { n.children.insert(n.children.begin(), da::ProcessTreeNode{}); }},
        {"an alarm", [](auto& n) { n.alarms[0].severityScore = 90; }},
        {"the alarm count", [](auto& n) { n.alarmsCount = 2; }},
    };
    for (const auto& c : changes) {
        da::ProcessTreeNodeInfo changed = node;
        c.apply(changed);
        EXPECT_NE(node, changed) << c.change;
    }

    da::ProcessTreeParentInfo parent;
    parent.id = 11;
    da::ProcessTreeParentInfo otherParent = parent;
    otherParent.parentId = 1;
    EXPECT_NE(parent, otherParent);
}

TEST(ExclusionConditions, HasConditions) {
    da::ExclusionConditions conditions;
    EXPECT_FALSE(conditions.hasConditions());
    conditions.users = {"root"};
    EXPECT_TRUE(conditions.hasConditions());
    conditions = {};
    conditions.signType = 80;
    EXPECT_TRUE(conditions.hasConditions());
    conditions = {};
    conditions.signTypeOperator = ">=";
    EXPECT_TRUE(conditions.hasConditions());
}

}  // namespace
