// The per-computer module statistics: how sightings, uses and votes become the entries the store
// writes, and the save on a real MariaDB: the computer's rows, the counts of first sightings and
// first executions read back, and each entry added to the global writer under the root group
// and, when the computer sits elsewhere, under its own group.

#include "server/eventwriter/worker/ComputerSqlModulesStatisticsWriter.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/reader/EventFilterTestSupport.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MariaDbSuite.h"
#include "support/MockGroupsManager.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

using bulk_test::utcTime;
using reader_test::GroupTestNode;
using writer_state_test::moduleWithId;
using writer_state_test::TestProcess;

// Root 1 > group 20 > computer 300, and computer 301 directly under the root.
struct StatisticsTree {
    // The order of these members matters: each initializer adds its node to a parent that must
    // already exist.
    std::shared_ptr<GroupTestNode> root = std::make_shared<GroupTestNode>(1, true);
    std::shared_ptr<GroupTestNode> group = root->add(std::make_shared<GroupTestNode>(20, true));
    std::shared_ptr<GroupTestNode> computer =
        group->add(std::make_shared<GroupTestNode>(300, false));
    std::shared_ptr<GroupTestNode> rootComputer =
        root->add(std::make_shared<GroupTestNode>(301, false));
    testing::NiceMock<MockGroupsManager> groups;

    // This is a default action, which a test can replace with a later ON_CALL, as the one for a
    // tree without a root does.
    StatisticsTree() { ON_CALL(groups, getRoot()).WillByDefault(testing::Return(root)); }
};

// The entries as the store sees them, by module id.
std::map<std::int64_t, ModuleUsage> usagesOf(const ISqlModulesStatisticsWriter& writer) {
    // Meant for the writer of computer 300 before a save. The seen and executed counts are still
    // zero then, because whether a sighting is the first can be told only from the computer's
    // stored rows.
    std::map<std::int64_t, ModuleUsage> usages;
    writer.forEachStatistics([&](const IModuleStatistics& entry) {
        EXPECT_EQ(entry.scopeId(), 300);
        EXPECT_EQ(entry.seenCount(), 0);
        EXPECT_EQ(entry.executedCount(), 0);
        usages[entry.moduleId()] = entry.usage();
    });
    return usages;
}

TEST(ComputerSqlModulesStatisticsWriter, SightingsUsesAndVotesMakeTheEntries) {
    StatisticsTree tree;
    // The null arguments will do because this test records and reads entries but does not call
    // save.
    ComputerSqlModulesStatisticsWriter writer(nullptr, nullptr, nullptr, tree.computer,
                                              &tree.groups, nullptr);
    const auto referenced = moduleWithId(1);
    const auto used = moduleWithId(2);
    const auto stored = std::make_shared<TestProcess>(nullptr, 77);
    const auto pending = std::make_shared<TestProcess>(nullptr);
    const utils::TimePoint ten = utcTime(2024, 5, 1, 10);
    const utils::TimePoint nine = utcTime(2024, 5, 1, 9);
    const utils::TimePoint eleven = utcTime(2024, 5, 1, 11);

    // The references arrive as 10, 9 and 11 o'clock to show that the earliest one wins regardless
    // of order: `firstTime` becomes 9.
    writer.recordModuleReferenced(referenced, ten);
    writer.recordModuleReferenced(referenced, nine);
    writer.recordModuleReferenced(referenced, eleven);
    // A sighting sets `latestTime`, and the earlier one at 9 does not move it back from 10. The
    // reference at 11 does not count towards it, so the result stays 10.
    writer.recordModuleSeen(referenced, ten);
    writer.recordModuleSeen(referenced, nine);
    // The later call wins even with the lower vote and an equal time, so 70 is kept.
    writer.setSignatureVote(referenced, 80, eleven);
    writer.setSignatureVote(referenced, 70, eleven);

    // The earliest use names the process, which has no row yet; a later one moves the last use.
    writer.recordModuleUse(used, ten, stored, true);
    // Being earlier, this use takes over `firstUse` together with the process, although that
    // process has no id to store.
    writer.recordModuleUse(used, nine, pending, true);
    // Moves `lastUse` to 11. With false as its last argument it is not counted as a start.
    writer.recordModuleUse(used, eleven, stored, false);

    EXPECT_EQ(writer.statisticsCount(), 2u);
    auto usages = usagesOf(writer);
    const ModuleUsage& first = usages[1];
    EXPECT_EQ(first.firstTime, nine);
    EXPECT_EQ(first.latestTime, ten);
    EXPECT_EQ(first.signatureVote, 70);
    EXPECT_FALSE(first.hasUse);
    EXPECT_FALSE(first.useProcess);

    const ModuleUsage& second = usages[2];
    // The first recorded use gave the new entry its `firstTime` of 10. The use at 9 lowered
    // `firstUse` but not this value.
    EXPECT_EQ(second.firstTime, ten);
    EXPECT_TRUE(second.hasUse);
    EXPECT_EQ(second.firstUse, nine);
    EXPECT_EQ(second.lastUse, eleven);
    EXPECT_FALSE(second.useProcess) << "a process without a row id is stored as NULL";
    EXPECT_FALSE(second.latestTime);

    // Once the process has its row, the entry names it.
    const auto uploaded = std::make_shared<TestProcess>(nullptr, 78);
    // 8 o'clock is before the 9 recorded so far, so this use replaces the process without a row as
    // the first user, and its id 78 is reported.
    writer.recordModuleUse(used, utcTime(2024, 5, 1, 8), uploaded, false);
    EXPECT_EQ(usagesOf(writer)[2].useProcess, 78);

    // Two counted starts; the module without any event statistics reports ten zeros.
    writer.forEachStatistics([&](const IModuleStatistics& entry) {
        // Value-initialized, so the counters start at zero. Module 2 had four uses, and the two
        // recorded with true, at 10 and 9, make the 2 at index 5.
        ModuleStatisticsCounters expected{};
        if (entry.moduleId() == 2) {
            expected[5] = 2;
        }
        EXPECT_EQ(entry.counters(), expected) << "module " << entry.moduleId();
    });
    // The count set on the module's event statistics shows up at index 0 of its own entry, while
    // module 2 keeps 0 there.
    writer.moduleStatistic(referenced).setCount(telemetry::EventsStatistic::kConnections, 4);
    writer.forEachStatistics([&](const IModuleStatistics& entry) {
        EXPECT_EQ(entry.counters()[0], entry.moduleId() == 1 ? 4u : 0u);
    });
}

constexpr const char* kStatisticsDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Joins real computer writers to one real global writer, so a test can follow a save into the
// computer's rows and into the entries the global writer holds until complete().
class ComputerModuleStatisticsOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kStatisticsDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // The lines below dereference `server_`, and the base SetUp can return without having one.
        if (!server_) {
            return;
        }
        const std::string bulkDirectory = (scratch_.path() / "bulk").string();
        configuration_ =
            std::make_unique<bulk_test::BulkConfiguration>(scratch_.path(), bulkDirectory);
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kStatisticsDatabase,
                                                  bulkDirectory);
        // Shared by all the writers that writerFor makes in a test, so the entries of several
        // computers add up in it.
        global_ = std::make_unique<GlobalSqlModulesStatisticsWriterImpl>(
            &reporting_, &statements_, configuration_->get(), pool_.get(), 0);
        // The database outlives the single test. Rows left for computer 300 would turn its first
        // sightings into repeated ones, and the counts would stay at 0.
        server_->run("DELETE FROM modules_statistics;", kStatisticsDatabase);
    }

    // The writer keeps pointers to members of the fixture, so it must not outlive the test.
    std::unique_ptr<ComputerSqlModulesStatisticsWriter> writerFor(std::shared_ptr<INode> computer) {
        return std::make_unique<ComputerSqlModulesStatisticsWriter>(
            &reporting_, &statements_, configuration_->get(), std::move(computer), &tree_.groups,
            global_.get());
    }

    // What the global writer holds: "scope module seen executed", in key order.
    std::vector<std::string> globalEntries() const {
        std::vector<std::string> entries;
        global_->forEachStatistics([&](const IModuleStatistics& entry) {
            entries.push_back(fmt::format("{} {} {} {}", entry.scopeId(), entry.moduleId(),
                                          entry.seenCount(), entry.executedCount()));
        });
        return entries;
    }

    std::vector<std::vector<std::string>> rows(const std::string& query) const {
        return server_->run(query, kStatisticsDatabase);
    }

    test_support::TempDir scratch_;
    RecordingReporting reporting_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<bulk_test::BulkConfiguration> configuration_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    StatisticsTree tree_;
    // Declared last and so destroyed first, before the pool, statements and reporting it was
    // given.
    std::unique_ptr<GlobalSqlModulesStatisticsWriterImpl> global_;
};

TEST_F(ComputerModuleStatisticsOnMariaDb, SaveCountsFirstSightingsAndExecutionsPerGroup) {
    const auto connection = pool_->getConnection(10);
    const auto seenOnly = moduleWithId(11);
    const auto executed = moduleWithId(12);
    const auto process = std::make_shared<TestProcess>(nullptr, 77);
    const auto pending = std::make_shared<TestProcess>(nullptr);

    // First batch of computer 300: both modules are new to it, one was executed.
    auto writer = writerFor(tree_.computer);
    writer->recordModuleReferenced(seenOnly, utcTime(2024, 5, 1, 9));
    writer->recordModuleUse(executed, utcTime(2024, 5, 1, 10), process, true);
    writer->save(connection.get());
    // A save empties the writer, so the next batch starts from nothing and cannot add the same
    // sightings again.
    EXPECT_EQ(writer->statisticsCount(), 0u);
    // "20 12 1 1" reads: in group 20, module 12 was seen on one computer and executed on one. Each
    // module appears twice, under root 1 and under the computer's own group.
    EXPECT_EQ(globalEntries(),
              (std::vector<std::string>{"1 11 1 0", "1 12 1 1", "20 11 1 0", "20 12 1 1"}));

    // Second batch: nothing is new except the first execution of the module seen before, by a
    // process still without a row.
    writer->recordModuleReferenced(executed, utcTime(2024, 5, 2, 9));
    // The false keeps this use out of the start counter, but it is still the module's first
    // execution on the computer.
    writer->recordModuleUse(seenOnly, utcTime(2024, 5, 2, 10), pending, false);
    writer->save(connection.get());
    // Module 11 gains its execution, from "1 11 1 0" to "1 11 1 1". The seen counts stay at 1
    // because computer 300 already has rows for both modules.
    EXPECT_EQ(globalEntries(),
              (std::vector<std::string>{"1 11 1 1", "1 12 1 1", "20 11 1 1", "20 12 1 1"}));
    // Module 11 keeps its `firstTime` from the first batch and takes `firstUse` from the second.
    // Its `executions` is 0 and `executedCount` 1: the former adds up counted starts, the latter
    // marks that the computer has executed the module.
    EXPECT_EQ(rows("SELECT moduleId, firstTime, firstUse, useProcess, executions, seenCount, "
                   "executedCount FROM modules_statistics WHERE scopeId = 300 ORDER BY moduleId;"),
              (std::vector<std::vector<std::string>>{
                  {"11", "2024-05-01 09:00:00", "2024-05-02 10:00:00", "NULL", "0", "1", "1"},
                  {"12", "2024-05-01 10:00:00", "2024-05-01 10:00:00", "77", "1", "1", "1"}}));

    // A computer directly under the root adds its entries once.
    auto rootWriter = writerFor(tree_.rootComputer);
    rootWriter->recordModuleReferenced(seenOnly, utcTime(2024, 5, 3, 9));
    rootWriter->save(connection.get());
    // The second computer raises the root's seen count for module 11 from 1 to 2. Adding the entry
    // both for the root and for the computer's group, which is the same node here, would have made
    // it 3.
    EXPECT_EQ(globalEntries(),
              (std::vector<std::string>{"1 11 2 1", "1 12 1 1", "20 11 1 1", "20 12 1 1"}));

    // The groups' rows count the computers.
    global_->complete();
    // The condition on the scope leaves out the rows of computers 300 and 301, which their own
    // saves wrote.
    EXPECT_EQ(rows("SELECT scopeId, moduleId, seenCount, executedCount FROM modules_statistics "
                   "WHERE scopeId < 300 ORDER BY scopeId, moduleId;"),
              (std::vector<std::vector<std::string>>{{"1", "11", "2", "1"},
                                                     {"1", "12", "1", "1"},
                                                     {"20", "11", "1", "1"},
                                                     {"20", "12", "1", "1"}}));

    // Nothing held: nothing stored, nothing added.
    rootWriter->save(connection.get());
    // complete() had already emptied the global writer, so a count of 0 shows that the empty save
    // added nothing.
    EXPECT_EQ(global_->statisticsCount(), 0u);
}

TEST_F(ComputerModuleStatisticsOnMariaDb, ATreeWithoutRootCountsUnderTheComputersGroupOnly) {
    // Replaces the default set by StatisticsTree. The nodes stay linked, so computer 300 still has
    // group 20 as its parent.
    ON_CALL(tree_.groups, getRoot()).WillByDefault(testing::Return(nullptr));
    const auto connection = pool_->getConnection(10);
    auto writer = writerFor(tree_.computer);
    writer->recordModuleReferenced(moduleWithId(11), utcTime(2024, 5, 1, 9));
    writer->save(connection.get());
    // The entry under scope 1 is missing, and the one under group 20 is counted as usual.
    EXPECT_EQ(globalEntries(), (std::vector<std::string>{"20 11 1 0"}));
    // The computer's own row does not depend on the root and is stored all the same.
    EXPECT_EQ(rows("SELECT moduleId FROM modules_statistics WHERE scopeId = 300;"),
              (std::vector<std::vector<std::string>>{{"11"}}));
}

}  // namespace
