// The process-tree reads of DataAccess against a real MariaDB with the project's schema, over
// one fixture forest: 1 -> 2 -> 100..124, each 1xx -> 2xx; 3 -> 300..311, each two children
// 400..423, each one child 500..523; 9 (parent -1) -> 10; and 7 <-> 8, whose stored parents
// form a cycle.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "localisation/Language.h"
#include "server/ProcessLookupRecords.h"
#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/records/ProcessRecords.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using server_test::runStatement;

constexpr const char* kTreesDatabase = test_support::MariaDbServer::kSchemaDatabase;

// (id, parent) of every fixture process; the parent as SQL.
std::vector<std::pair<long long, std::string>> fixtureForest() {
    std::vector<std::pair<long long, std::string>> rows = {{1, "0"},  {2, "1"}, {3, "0"}, {9, "-1"},
                                                           {10, "9"}, {7, "8"}, {8, "7"}};
    for (int i = 0; i < 25; ++i) {
        rows.emplace_back(100 + i, "2");
        rows.emplace_back(200 + i, std::to_string(100 + i));
    }
    for (int i = 0; i < 12; ++i) {
        rows.emplace_back(300 + i, "3");
    }
    for (int i = 0; i < 24; ++i) {
        rows.emplace_back(400 + i, std::to_string(300 + i / 2));
        rows.emplace_back(500 + i, std::to_string(400 + i));
    }
    return rows;
}

std::set<long long> keysOf(const da::ProcessTreeNodes& nodes) {
    std::set<long long> keys;
    for (const auto& entry : nodes.nodes) {
        keys.insert(entry.first);
    }
    return keys;
}

std::set<long long> range(long long first, long long last) {
    std::set<long long> ids;
    for (long long id = first; id <= last; ++id) {
        ids.insert(id);
    }
    return ids;
}

std::set<long long> joined(std::set<long long> a, const std::set<long long>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

class ProcessTreesOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kTreesDatabase, "");
        if (!server_) {
            return;
        }
        std::string values;
        for (const auto& [id, parent] : fixtureForest()) {
            values += fmt::format("{}({}, 5, {}, 1, 1, {}, '2024-03-04 05:06:07', {}, 4)",
                                  values.empty() ? "" : ",", id, parent, id + 1000,
                                  id == 2 ? "NULL" : "1");
        }
        server_->run(
            "INSERT INTO computer_groups (groupId, name, isGroup) VALUES (5, 'mac', 0);"
            "INSERT INTO modules (moduleId, sha1) VALUES "
            "(1, 0xa9993e364706816aba3e25717850c26c9cd0d89d);"
            "INSERT INTO modules_file VALUES (1, 'tool');"
            "INSERT INTO modules_directory VALUES (1, 'usr/bin/');"
            "INSERT INTO processes_command_lines (cmdLineId, cmdLineData) VALUES (1, 'tool -v');"
            "INSERT INTO command_line_hashes VALUES (1, 1234);"
            "INSERT INTO processes (processId, clientId, parentId, moduleId, fileId, pid, "
            "startTime, integrityLevel, depth) VALUES " +
                values +
                ";"
                "UPDATE processes SET imageDirId = 1, cmdLineId = 1;"
                "UPDATE processes SET endTime = '2024-03-04 06:00:00' WHERE processId = 100;"
                // Three alarms on process 2: global, not global, and global of a silent rule.
                "INSERT INTO alarms (alarmId, eventId, process, groupId, alarmUuid, score, "
                "isGlobal, ruleId, threatName) VALUES "
                "(1, 11, 2, 5, 0x0102030405060708090a0b0c0d0e0f10, 75, 1, 41, 'first'),"
                "(2, 12, 2, 5, NULL, 30, 0, 41, 'second'),"
                "(3, 13, 2, 5, NULL, 50, 1, 42, 'third');"
                "INSERT INTO rules (ruleId, familyId, ruleGuid, isSilent) VALUES "
                "(41, 4, 0x41000000000000000000000000000000, 0), "
                "(42, 4, 0x42000000000000000000000000000000, 1);"
                "INSERT INTO rule_descriptions (ruleGuid, language, kind, text) VALUES "
                "(0x41000000000000000000000000000000, 0, 4, 'Family'), "
                "(0x41000000000000000000000000000000, 1, 4, 'Familie'), "
                "(0x42000000000000000000000000000000, 0, 4, 'Family');",
            kTreesDatabase);
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kTreesDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(ProcessTreesOnMariaDb, LevelsBoundTheAncestorsAndDescendantsRead) {
    struct Case {
        long long id;
        int ancestors;
        int descendants;
        std::set<long long> nodes;
    };
    const Case cases[] = {
        {2, 0, 0, {2}},
        {2, 1, 0, {1, 2}},
        {2, 5, 0, {1, 2}},
        {2, -1, 0, {}},
        {2, 0, 1, joined({2}, range(100, 124))},
        {200, 9, 0, {1, 2, 100, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} up {} down {}", c.id, c.ancestors, c.descendants));
        da::ProcessTreeNodes nodes;
        nodes.nodes[77].id = 77;
        nodes.childrenByParent[77] = {1};
        ASSERT_TRUE(
            access_->getProcessTreeNodes(&nodes, c.id, c.ancestors, c.descendants, 0, boost::none));
        EXPECT_EQ(keysOf(nodes), c.nodes);
    }

    da::ProcessTreeNodes nodes;
    ASSERT_TRUE(access_->getProcessTreeNodes(&nodes, 2, 5, 1, 0, boost::none));
    // The root's parent 0 gets no entry; every node below has its parent's.
    EXPECT_EQ(nodes.childrenByParent.count(0), 0U);
    ASSERT_EQ(nodes.childrenByParent.count(1), 1U);
    EXPECT_EQ(nodes.childrenByParent.at(1), std::vector<std::int64_t>{2});
    std::vector<std::int64_t> children = nodes.childrenByParent.at(2);
    std::sort(children.begin(), children.end());
    const std::set<long long> expected = range(100, 124);
    EXPECT_EQ(children, std::vector<std::int64_t>(expected.begin(), expected.end()));

    const da::ProcessTreeNodeInfo& child = nodes.nodes.at(100);
    EXPECT_EQ(child.parentId, 2);
    EXPECT_EQ(child.pid, 1100);
    EXPECT_TRUE(child.terminated);
    EXPECT_FALSE(nodes.nodes.at(101).terminated);
    EXPECT_EQ(child.name, "tool");
    EXPECT_TRUE(child.moduleHash.sha1().isValid());
    EXPECT_EQ(child.integrityLevel, 1U);
    EXPECT_FALSE(nodes.nodes.at(2).integrityLevel);
    EXPECT_EQ(child.depth, 4);
    // A node without a stored uuid carries the one its row derives, as the identifier read.
    const auto identifier = access_->getProcessKyrUuidById(100);
    ASSERT_TRUE(identifier);
    EXPECT_EQ(child.processUuid, identifier->processUuid);
}

TEST_F(ProcessTreesOnMariaDb, APerLevelLimitTakesTheFirstChildrenAndTheNextLevelFollowsThem) {
    da::ProcessTreeNodes nodes;
    ASSERT_TRUE(access_->getProcessTreeNodes(&nodes, 2, 0, 2, 0, 10));
    EXPECT_EQ(keysOf(nodes), joined(joined({2}, range(100, 109)), range(200, 209)));
}

TEST_F(ProcessTreesOnMariaDb, TheTotalCapLimitsEachLevelToWhatRemains) {
    da::ProcessTreeNodes nodes;
    nodes.childrenByParent[3] = {42};
    // 12 children, then 18 of the 24 grandchildren; the cap of 30 then stops the walk.
    ASSERT_TRUE(access_->getProcessTreeForKyr(&nodes, 3, 0, 5, 30));
    EXPECT_EQ(keysOf(nodes), joined(joined({3}, range(300, 311)), range(400, 417)));
    EXPECT_EQ(nodes.childrenByParent.at(3), std::vector<std::int64_t>{42}) << "left as it was";
    ASSERT_TRUE(access_->getProcessTreeForKyr(&nodes, 3, 0, 5, 12));
    EXPECT_EQ(keysOf(nodes), joined({3}, range(300, 311)));
}

TEST_F(ProcessTreesOnMariaDb, ACycleInTheStoredParentsEnds) {
    da::ProcessTreeNodes nodes;
    // 8 is an ancestor and, again, a child of 7: it is stored once.
    ASSERT_TRUE(access_->getProcessTreeNodes(&nodes, 7, 10, 10, 0, boost::none));
    EXPECT_EQ(keysOf(nodes), (std::set<long long>{7, 8}));
    EXPECT_EQ(nodes.childrenByParent.at(7), std::vector<std::int64_t>{8});
    EXPECT_EQ(nodes.childrenByParent.at(8), std::vector<std::int64_t>{7});

    std::vector<da::DetectionProcessTelemetryInfo> ancestry;
    std::vector<da::DetectionProcessTelemetryInfo> children;
    EXPECT_TRUE(access_->getProcessTreeForTelemetry(&ancestry, &children, 7));
    EXPECT_EQ(ancestry.size(), 2U);
    EXPECT_EQ(children.size(), 1U);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U);

    // A root whose parent is -1 is no one's child.
    ASSERT_TRUE(access_->getProcessTreeNodes(&nodes, 10, 3, 0, 0, boost::none));
    EXPECT_EQ(keysOf(nodes), (std::set<long long>{9, 10}));
    EXPECT_EQ(nodes.childrenByParent.count(-1), 0U);
    EXPECT_EQ(nodes.childrenByParent.at(9), std::vector<std::int64_t>{10});
}

TEST_F(ProcessTreesOnMariaDb, AlarmsAreCountedAndReadThroughTheirFilters) {
    da::ProcessTreeNodes nodes;
    ASSERT_TRUE(access_->getProcessTreeNodes(&nodes, 2, 0, 0, 5, boost::none));
    const da::ProcessTreeNodeInfo& node = nodes.nodes.at(2);
    EXPECT_EQ(node.alarmsCount, 1U) << "only the global, not silent one";
    ASSERT_EQ(node.alarms.size(), 1U);
    EXPECT_EQ(node.alarms[0].id, 1);
    EXPECT_EQ(node.alarms[0].ruleFamilyName, "Family");
    EXPECT_EQ(node.alarms[0].threatName, "first");
    EXPECT_EQ(node.alarms[0].severityScore, 75);
    EXPECT_EQ(node.alarms[0].severity, 3);
    EXPECT_EQ(node.alarms[0].uuid.data[15], 0x10);
    ASSERT_TRUE(access_->getProcessTreeNodes(&nodes, 2, 0, 0, 0, boost::none));
    EXPECT_EQ(nodes.nodes.at(2).alarmsCount, 1U);
    EXPECT_TRUE(nodes.nodes.at(2).alarms.empty()) << "maxAlarms 0 reads none";

    access_->setLanguage(static_cast<Language>(1));
    da::ProcessTreeNodeInfo info;
    ASSERT_TRUE(access_->getProcessTreeNodeInfo(&info, 2, true, 3, 1));
    EXPECT_EQ(info.alarmsCount, 2U) << "global or not, not silent";
    ASSERT_EQ(info.alarms.size(), 1U) << "cut to maxAlarms, by event";
    EXPECT_EQ(info.alarms[0].ruleFamilyName, "Familie");
    EXPECT_EQ(info.parentId, 1);
    ASSERT_EQ(info.children.size(), 3U);
    EXPECT_EQ(info.children[0].id, 100);
    EXPECT_TRUE(info.children[0].terminated);

    da::ProcessTreeNodeInfo untouched;
    untouched.id = 5;
    ASSERT_TRUE(access_->getProcessTreeNodeInfo(&untouched, 9999, false, 3, 1));
    EXPECT_EQ(untouched.id, 5);
}

TEST_F(ProcessTreesOnMariaDb, TelemetryWalksUpToTheRootAndAppends) {
    std::vector<da::DetectionProcessTelemetryInfo> ancestry(1);
    std::vector<da::DetectionProcessTelemetryInfo> children;
    ASSERT_TRUE(access_->getProcessTreeForTelemetry(&ancestry, &children, 100));
    ASSERT_EQ(ancestry.size(), 4U) << "the caller's, then 100, 2 and 1";
    EXPECT_EQ(ancestry[1].path, "usr/bin/tool");
    EXPECT_EQ(ancestry[1].cmdLine, "tool -v");
    EXPECT_EQ(ancestry[1].cmdLineHash, 1234U);
    ASSERT_EQ(children.size(), 1U);

    std::vector<da::DetectionProcessTelemetryInfo> none;
    std::vector<da::DetectionProcessTelemetryInfo> roots;
    EXPECT_FALSE(access_->getProcessTreeForTelemetry(&none, &roots, 0));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(roots.size(), 2U) << "the processes whose parent is 0";
}

TEST_F(ProcessTreesOnMariaDb, ChildIdsAndParentInfo) {
    const auto ids = access_->getProcessChildProcesses(300);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<long long>{400, 401}));
    const auto noChildren = access_->getProcessChildProcesses(500);
    ASSERT_TRUE(noChildren);
    EXPECT_TRUE(noChildren->empty());

    da::ProcessTreeParentInfo parent;
    ASSERT_TRUE(access_->getProcessTreeParentInfo(&parent, 401));
    EXPECT_EQ(parent.parentId, 300);
    EXPECT_EQ(parent.pid, 1401);
    EXPECT_EQ(parent.name, "tool");
    parent.id = 6;
    ASSERT_TRUE(access_->getProcessTreeParentInfo(&parent, 9999));
    EXPECT_EQ(parent.id, 6);
}

}  // namespace
