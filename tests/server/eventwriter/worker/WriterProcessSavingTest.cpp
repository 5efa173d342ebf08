// The flush steps that add to stored processes, on a recording connection: what each binds,
// what it leaves out (processes and modules without a row), the one statement that clears a
// batch's wrong ends, and the stored event a compromise mark is tied to.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/ProcessSavingTestSupport.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace {

using process_saving_test::ProcessSavingWorker;
using process_saving_test::storedProcess;
using process_saving_test::unstoredProcess;

using writer_state_test::moduleWithId;
using writer_worker_test::SharedRecordingPool;
using writer_worker_test::WorkerEnvironment;
using Bindings = test_support::RecordingConnection::Bindings;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kProcessSavingTime = 1'700'000'000'000'000;

// Drives one save step of the writer at a time on a connection that records statements instead of
// running them. Each test fills a pending container of the worker by hand, calls the matching save
// method, and compares the recorded texts, bindings or transaction notices with exact
// expectations. A reference with id -1 stands for a process or module without a row and is mixed
// in to show that it is left out. Each test ends by checking that the container it filled is
// empty, so a second flush would not write the same data again.
class WriterProcessSaving : public ::testing::Test {
protected:
    void SetUp() override {
        worker_ = writer_worker_test::makeDatabaseWorker<ProcessSavingWorker>(env_, &pool_,
                                                                              &env_.statements);
    }

    // One inner list per execution, holding its bound values as text. A statement that never ran
    // gives an empty list, so comparing with a full expected list also shows that nothing more was
    // run.
    std::vector<std::vector<std::string>> runs(ESqlStatement id) const {
        std::vector<std::vector<std::string>> out;
        for (const Bindings& run : pool_.runsOf(id)) {
            out.push_back(writer_worker_test::boundValues(run));
        }
        return out;
    }
    // The plain statements run, in order, without those that open and end transactions.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const SqlStatement& statement : pool_.connection->log->statements) {
            // Only these two ids are skipped. Another plain statement still shows up, which is
            // what lets a test use an empty result as proof that nothing else was sent.
            if (statement.id != ESqlStatement::START_TRANSACTION &&
                statement.id != ESqlStatement::COMMIT) {
                out.push_back(statement.text);
            }
        }
        return out;
    }
    // A record of the batch with row id `id`.
    std::int64_t addRecord(std::int64_t id, bool filteredOut = false) {
        // Returns the position in the batch, not the row id. Marks and access records refer to
        // their record by this position.
        return worker_->addRecord(id, filteredOut, kProcessSavingTime);
    }
    void answer(ESqlStatement id,
                std::vector<std::vector<test_support::TableResultSet::Row>> rows) {
        // Answers are found by statement text, so the text has to come from the same handler the
        // worker was built with. Each outer entry is the result of one run, and an empty entry is
        // a run that finds no row. A second call for the same statement replaces the earlier
        // answers.
        pool_.connection->log->preparedAnswers[env_.statements.getStatement(id).text] =
            std::move(rows);
    }

    WorkerEnvironment env_;
    SharedRecordingPool pool_;
    // Declared last and therefore destroyed first, while the environment and the pool it holds
    // pointers to still exist.
    std::unique_ptr<ProcessSavingWorker> worker_;
};

TEST_F(WriterProcessSaving, TenWrongEndsAreClearedInOneStatement) {
    // Compared as a set, so the test does not depend on the order in which the statement lists the
    // ids.
    std::set<std::string> expected;
    for (std::int64_t id = 101; id <= 110; ++id) {
        worker_->processEndsToClear.insert(storedProcess(id));
        expected.insert(std::to_string(id));
    }
    worker_->processEndsToClear.insert(std::make_shared<ExistingProcessReference>(
        -1, 0, 1, nullptr, nullptr));  // never stored: not listed
    worker_->saveProcessEnds();

    const std::vector<std::string> run = texts();
    ASSERT_EQ(run.size(), 1u);
    const std::string& text = run[0];
    const std::size_t open = text.find("IN (");
    ASSERT_NE(open, std::string::npos) << text;
    // Skips the four characters of "IN (" and stops before the bracket. For "IN (101,102)" open is
    // 0 and the bracket is at 11, so 11 - 0 - 4 = 7 characters are taken: "101,102".
    const std::string list = text.substr(open + 4, text.find(')', open) - open - 4);
    std::set<std::string> listed;
    for (std::size_t start = 0; start <= list.size();) {
        // After the last comma find gives npos, which min turns into the list's size, so the last
        // id is still taken. For "101,102" the commas are 3 and then 7, start becomes 8 and the
        // loop ends. A trailing comma or an empty list would add an empty text and fail the
        // comparison.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        listed.insert(list.substr(start, comma - start));
        start = comma + 1;
    }
    EXPECT_EQ(listed, expected) << list;
    EXPECT_TRUE(worker_->processEndsToClear.empty());
}

TEST_F(WriterProcessSaving, EndsOfStoredProcessesAreWrittenInOneTransaction) {
    using Key = ProcessSavingWorker::RunningProcessKey;
    using Ended = ProcessSavingWorker::EndedProcess;
    const utils::TimePoint end = utils::toTimePoint(kProcessSavingTime);
    worker_->runningProcesses.emplace(Key{1, std::nullopt}, Ended{storedProcess(11), end, 1, true});
    worker_->runningProcesses.emplace(Key{2, std::nullopt}, Ended{storedProcess(12), end, 0, true});
    worker_->runningProcesses.emplace(Key{3, std::nullopt}, Ended{storedProcess(13), end, 2, true});
    // Neither a process the batch did not store nor one without a row gets an end.
    worker_->runningProcesses.emplace(Key{4, std::nullopt},
                                      Ended{storedProcess(14), end, 1, false});
    worker_->runningProcesses.emplace(Key{5, std::nullopt}, Ended{unstoredProcess(), end, 1, true});
    worker_->saveProcessEnds();

    EXPECT_TRUE(texts().empty()) << "nothing to clear";
    // The third value of each entry is bound as 0 or 1: the 2 of process 13 is expected as "1".
    // The order of the runs is compared as well and follows the keys 1, 2 and 3.
    EXPECT_EQ(runs(ESqlStatement::UPDATE_PROCESS_END),
              (std::vector<std::vector<std::string>>{{"2023-11-14 22:13:20", "1", "11"},
                                                     {"2023-11-14 22:13:20", "0", "12"},
                                                     {"2023-11-14 22:13:20", "1", "13"}}));
    // One pair of notices for three updates; a transaction for each update would repeat the pair.
    EXPECT_EQ(pool_.connection->log->notices, (std::vector<std::string>{"started", "committed"}));
    EXPECT_TRUE(worker_->runningProcesses.empty());
}

TEST_F(WriterProcessSaving, ScriptsAndFlagsOfStoredProcesses) {
    const auto shell = storedProcess(21);
    const auto source = storedProcess(22);
    const auto unstored = unstoredProcess();
    worker_->pendingScripts[shell] = {source, L"echo \u00e9t\u00e9"};
    worker_->pendingScripts[source] = {nullptr, L"ls"};
    // The second process has a row here, but the script belongs to the one used as the key, and
    // without a row for that one there is nothing to update.
    worker_->pendingScripts[unstored] = {shell, L"rm"};
    // Both flags are bound as one combined number, expected below as 3. The process is put into
    // the set of changed ones by hand in the next line, because that set decides what
    // saveProcessesFlags writes.
    shell->addFlags(ProcessReference::kRanScript | ProcessReference::kCompromised);
    worker_->processesWithChangedFlags = {shell, unstored};
    worker_->saveScripts();
    worker_->saveProcessesFlags();

    // A multiset leaves the order of the updates open but would still notice a script that is
    // written twice.
    std::multiset<std::vector<std::string>> scripts;
    for (const auto& run : runs(ESqlStatement::UPDATE_SCRIPT)) {
        scripts.insert(run);
    }
    // Without a second process the script binds -1.
    EXPECT_EQ(scripts, (std::multiset<std::vector<std::string>>{{"21", "22", "echo \u00e9t\u00e9"},
                                                                {"22", "-1", "ls"}}));
    EXPECT_EQ(runs(ESqlStatement::UPDATE_PROCESS_FLAGS),
              (std::vector<std::vector<std::string>>{{"3", "21"}}));
    EXPECT_TRUE(worker_->pendingScripts.empty());
    EXPECT_TRUE(worker_->processesWithChangedFlags.empty());
}

TEST_F(WriterProcessSaving, CompromiseMarksNameTheirRuleAndStoredEvent) {
    const auto process = test_support::makeProcess(7, L"/bin/sh", kProcessSavingTime);
    // Builds a fresh rule and event for each mark, since the mark owns its event and the rule is
    // moved into it. The position is that of the mark's record in the batch, or -1 if it has none.
    const auto mark = [&](std::int64_t position, std::shared_ptr<ProcessReference> reference) {
        TriggeredRule rule;
        rule.ruleId = 31;
        worker_->compromisedMarks.push_back(ProcessSavingWorker::CompromisedMark{
            position, std::move(reference),
            std::make_unique<MarkAsCompromisedEvent>(
                process, utils::toTimePoint(kProcessSavingTime), std::move(rule))});
    };
    // The mark only knows position 0; the 9001 bound later is the row id of the record at that
    // position.
    mark(addRecord(9001), storedProcess(41));
    // The record was not stored: no event.
    mark(addRecord(-1, true), storedProcess(42));
    // A process without a row gets no mark, and nothing is looked up for it. (The lookup by
    // partition of a mark without a record is run against the database in
    // ProcessSavingOnMariaDbTest.)
    mark(-1, unstoredProcess());
    worker_->saveCompromisedProcesses();

    EXPECT_TRUE(texts().empty());
    // The process ids come from the references, 41 and 42, not from the process inside the event.
    // A record without a row binds 0 as its event, unlike the -1 that a script binds for a missing
    // second process.
    EXPECT_EQ(runs(ESqlStatement::MARK_PROCESS_AS_COMPROMISED),
              (std::vector<std::vector<std::string>>{{"41", "9001", "31"}, {"42", "0", "31"}}));
    EXPECT_TRUE(worker_->compromisedMarks.empty());
}

TEST_F(WriterProcessSaving, StatisticsWriteOnlyTheSevenCountersOfStoredProcesses) {
    using Statistic = telemetry::EventsStatistic;
    // Counters that are not listed keep the initial values of StatisticsInfo. The case of process
    // 52 relies on these being zero.
    const auto counted = [](std::initializer_list<std::pair<unsigned, std::uint64_t>> counts) {
        telemetry::StatisticsInfo info;
        for (const auto& [index, count] : counts) {
            info.counts[index] = count;
        }
        return std::make_unique<Statistic>(info);
    };
    // The values 1 to 7 are all different and given in binding order, so two swapped columns would
    // show. The 99 of the total must not appear in the bindings.
    worker_->processStatistics[storedProcess(51)] = counted({{Statistic::kConnections, 1},
                                                             {Statistic::kTrafficSize, 2},
                                                             {Statistic::kTrafficInterval, 3},
                                                             {1, 4},
                                                             {2, 5},
                                                             {18, 6},
                                                             {Statistic::kSubprocesses, 7},
                                                             {Statistic::kTotal, 99}});
    // Every listed counter zero: nothing, whatever the others say.
    worker_->processStatistics[storedProcess(52)] =
        counted({{Statistic::kTotal, 40}, {Statistic::kExecutions, 3}});
    // Has a counter that would be written, so the missing row is the only reason to leave it out.
    worker_->processStatistics[std::make_shared<ExistingProcessReference>(
        -1, 0, 1, nullptr, nullptr)] = counted({{1, 1}});
    worker_->saveProcessStatistics();

    EXPECT_EQ(runs(ESqlStatement::UPDATE_PROCESS_STATISTICS),
              (std::vector<std::vector<std::string>>{{"51", "1", "2", "3", "4", "5", "6", "7"}}));
    EXPECT_EQ(pool_.connection->log->notices, (std::vector<std::string>{"started", "committed"}));
    EXPECT_TRUE(worker_->processStatistics.empty());
}

TEST_F(WriterProcessSaving, ModuleDropsLinkTheirProcessOnlyToAFoundDrop) {
    const auto dropper = storedProcess(61);
    worker_->moduleDrops.push_back({moduleWithId(71), moduleWithId(81), dropper});
    worker_->moduleDrops.push_back({moduleWithId(72), moduleWithId(81), dropper});
    // Both modules have rows, so the drop itself is still inserted and checked; only the link to
    // the process is left out.
    worker_->moduleDrops.push_back({moduleWithId(73), moduleWithId(81), unstoredProcess()});
    // Modules without a row, or a dropper without an image, store nothing.
    worker_->moduleDrops.push_back({moduleWithId(-1), moduleWithId(81), dropper});
    worker_->moduleDrops.push_back({moduleWithId(74), nullptr, dropper});
    // The first check finds the drop's row, the second finds none.
    answer(ESqlStatement::CHECK_RECORD_EXISTS_IN_MODULE_ORIGIN_EXECUTABLES,
           {{{"901"}}, {}, {{"903"}}});
    // Every accepted drop is inserted and then looked up with the same values, and each lookup
    // takes the next prepared answer. Drop 71 finds row 901 and is linked to process 61. Drop 72
    // finds none, so there is nothing to link. Drop 73 finds 903, but its process has no row.
    worker_->saveModuleDrops();

    const std::vector<std::vector<std::string>> drops = {
        {"71", "42", "81"}, {"72", "42", "81"}, {"73", "42", "81"}};
    EXPECT_EQ(runs(ESqlStatement::INSERT_MODULE_ORIGIN_EXECUTABLE), drops);
    EXPECT_EQ(runs(ESqlStatement::CHECK_RECORD_EXISTS_IN_MODULE_ORIGIN_EXECUTABLES), drops);
    EXPECT_EQ(runs(ESqlStatement::INSERT_MODULE_ORIGIN_EXECUTABLE_PROCESS),
              (std::vector<std::vector<std::string>>{{"901", "61"}}));
    EXPECT_TRUE(worker_->moduleDrops.empty());
}

TEST_F(WriterProcessSaving, AccessOfFilteredRecordsStillLoadsWithItsColumnList) {
    // The batch holds nothing but this filtered record, so the load statement below cannot be owed
    // to another one.
    worker_->processAccessRecords.push_back({addRecord(9100, true), kProcessSavingTime, 0x1410});
    worker_->saveProcessAccess();
    ASSERT_EQ(texts().size(), 1u);
    // Table and column list are searched for separately, so the clauses between them may change.
    // The column list itself has to match exactly, without spaces.
    EXPECT_NE(texts()[0].find("INTO TABLE events_process_access"), std::string::npos);
    EXPECT_NE(texts()[0].find("(eventId,timestamp,access)"), std::string::npos) << texts()[0];
    EXPECT_TRUE(worker_->processAccessRecords.empty());
}

TEST_F(WriterProcessSaving, SuspiciousModulesBindTheirHashesPerProcess) {
    const UniqueModuleIdentifier both(test_support::sha1Of(1), test_support::sha256Of(2));
    const UniqueModuleIdentifier sha1Only(test_support::sha1Of(3), {});
    worker_->suspiciousModules[storedProcess(91)] = {both};
    worker_->suspiciousModules[std::make_shared<ExistingProcessReference>(-1, 0, 1, nullptr,
                                                                          nullptr)] = {sha1Only};
    worker_->saveProcessSuspiciousModules();
    const std::string sha1 = writer_worker_test::sha1HexOf(1);
    // The SHA-1 is bound twice, after the SHA-256, because the statement has two places for it.
    // The single run also shows that the module of the process without a row was left out.
    EXPECT_EQ(
        runs(ESqlStatement::SET_MODULE_IS_SUSPICIOUS),
        (std::vector<std::vector<std::string>>{
            {"true", "91", writer_worker_test::hashHexOf(test_support::sha256Of(2)), sha1, sha1}}));
    EXPECT_TRUE(worker_->suspiciousModules.empty());
}

}  // namespace
