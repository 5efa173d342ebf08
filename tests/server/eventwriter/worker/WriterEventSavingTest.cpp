// Event saving on recording connections: the id block and when the records keep it, the rows of
// the data file, the order of the additional-data savers, the registry-value selection and its
// multi-row statements, the daily counts and the users of user-activity events.

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/eventwriter/IFileDirCache.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlEventSideRecords.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/SqlBulkLoader.h"

namespace {

using writer_worker_test::SharedRecordingPool;
using writer_worker_test::WorkerEnvironment;
using Bindings = test_support::RecordingConnection::Bindings;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kSavingTime = 1'700'000'000'000'000;

// The additional-data savers note their calls; `failIn` makes one of them throw.
class SavingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::dailyEvents;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::eventsThreshold;
    using SqlWriterWorker::processStatistics;
    using SqlWriterWorker::registryValues;
    using SqlWriterWorker::resolvePathTokens;
    using SqlWriterWorker::saveEvents;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::userEventData;
    using SqlWriterWorker::writeEventRows;

    std::vector<std::string> calls;
    std::string failIn;

    void saveEventsUserData() override {
        note("saveEventsUserData");
        SqlWriterWorker::saveEventsUserData();
    }
#define NORVS_RECORDING_SAVER(name) \
    void name() override {          \
        note(#name);                \
    }
    NORVS_RECORDING_SAVER(saveFileRenameEventsData)
    NORVS_RECORDING_SAVER(saveAdditionalModuleEventsData)
    NORVS_RECORDING_SAVER(bulkUploadDnsEventsData)
    NORVS_RECORDING_SAVER(saveAmsiTriggerEventsData)
    NORVS_RECORDING_SAVER(saveVolumeShadowCopyDeleteEventsData)
    NORVS_RECORDING_SAVER(saveWmiPersistenceEvents)
    NORVS_RECORDING_SAVER(saveWmiExecutionEvents)
    NORVS_RECORDING_SAVER(bulkSaveWmiQueryEvents)
    NORVS_RECORDING_SAVER(saveTcpIpProtocolIdentifiedEvents)
    NORVS_RECORDING_SAVER(saveWinServicesActivityEvents)
    NORVS_RECORDING_SAVER(saveWinScheduledTaskEvents)
    NORVS_RECORDING_SAVER(saveBitsJobAddFileEvents)
    NORVS_RECORDING_SAVER(saveUSBMountEventsData)
#undef NORVS_RECORDING_SAVER

private:
    void note(const std::string& name) {
        calls.push_back(name);
        if (name == failIn) {
            throw std::runtime_error("saver failed");
        }
    }
};

class WriterEventSaving : public ::testing::Test {
protected:
    explicit WriterEventSaving(const std::string& settings = "") : env_(settings) {}

    void SetUp() override {
        worker_ = std::make_unique<SavingWorker>(
            &env_.reporting, &pool_, nullptr, env_.computer, nullptr, env_.configuration.get(),
            SqlSyncWriter::kDefaultMode, statements_, nullptr, nullptr, nullptr, &cache_,
            env_.dataAccess.get(), env_.processCache, &env_.cacheStats, nullptr, nullptr, nullptr,
            boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    }

    SqlEventRecord& addRecord(std::uint8_t operationCode, std::int64_t time = kSavingTime,
                              std::shared_ptr<ProcessReference> process = nullptr,
                              std::shared_ptr<ProcessReference> second = nullptr) {
        const FileRenameEvent event(nullptr, utils::toTimePoint(time));
        worker_->eventsThreshold.latest = std::max(worker_->eventsThreshold.latest, time);
        return worker_->eventRecords.emplace_back(
            event, operationCode, textTarget(1, 3, L"/Users/jo/", L"a.txt", 9),
            process ? process : emptyProcessReference(), second ? second : emptyProcessReference());
    }

    std::size_t countOf(ESqlStatement id) const {
        std::size_t count = 0;
        for (const auto& statement : pool_.connection->log->statements) {
            count += statement.id == id ? 1 : 0;
        }
        for (const auto& prepared : pool_.connection->log->prepared) {
            count += prepared->statement.id == id ? prepared->runs.size() : 0;
        }
        return count;
    }

    // The data-file rows of the records still without an id, split into fields.
    std::vector<std::vector<std::string>> dataFileRows(std::int64_t firstId) {
        std::vector<SqlEventRecord*> records;
        for (SqlEventRecord& record : worker_->eventRecords) {
            record.takenId = firstId + static_cast<std::int64_t>(records.size());
            records.push_back(&record);
        }
        const auto serializer = createBulkSerializer(EDbmsType::MySql);
        const auto folder = env_.folder.path() / "rows";
        std::filesystem::create_directories(folder);
        serializer->open(folder.string());
        worker_->writeEventRows(serializer.get(), records, &files_, &directories_);
        EXPECT_TRUE(serializer->close());
        std::ifstream in(serializer->path(), std::ios::binary);
        std::vector<std::vector<std::string>> rows;
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::stringstream split(line);
            for (std::string field; std::getline(split, field, '\t');) {
                fields.push_back(field);
            }
            rows.push_back(fields);
        }
        return rows;
    }

    WorkerEnvironment env_;
    const ISqlStatementsHandler* statements_ = &env_.statements;
    SharedRecordingPool pool_;
    writer_worker_test::MapFileDirCache cache_;
    std::unique_ptr<SavingWorker> worker_;
    FileDirStatistics files_;
    FileDirStatistics directories_;
};

TEST_F(WriterEventSaving, IdsAreTakenInQueueOrderAndKeptOnceLoaded) {
    addRecord(1);
    addRecord(2).filteredOut = true;
    addRecord(3);
    addRecord(4);
    worker_->saveEvents();
    EXPECT_EQ(worker_->eventRecords[0].id, 10'000'000'001);
    EXPECT_EQ(worker_->eventRecords[1].id, -1);
    EXPECT_EQ(worker_->eventRecords[2].id, 10'000'000'002);
    EXPECT_EQ(worker_->eventRecords[3].id, 10'000'000'003);
    EXPECT_EQ(sql_writer_ids::takeEventIds(), 10'000'000'004);
    EXPECT_EQ(countOf(ESqlStatement::INSERT_EVENTS), 1u);
    // Tokens: update, insert and update again, then the date, for directories and files.
    EXPECT_EQ(countOf(ESqlStatement::UPDATE_TEMP_DIRECTORIES), 2u);
    EXPECT_EQ(countOf(ESqlStatement::UPDATE_FILES_DATE), 1u);

    // Stored records are skipped by the next flush.
    worker_->saveEvents();
    EXPECT_EQ(countOf(ESqlStatement::INSERT_EVENTS), 1u);
}

TEST_F(WriterEventSaving, AFailedLoadLeavesTheRecordsWithoutIdsAndWritesNoAdditionalData) {
    addRecord(1);
    addRecord(3);
    pool_.connection->log->failOn = "INSERT INTO events (";
    EXPECT_THROW(worker_->saveEvents(), dbc::SQLException);
    EXPECT_EQ(worker_->eventRecords[0].id, -1);
    EXPECT_EQ(worker_->eventRecords[1].id, -1);
    EXPECT_TRUE(worker_->calls.empty());
    EXPECT_TRUE(worker_->processStatistics.empty());

    // The next flush loads them under the ids the failed one wrote, which a load whose answer
    // was lost may have stored already.
    pool_.connection->log->failOn.clear();
    worker_->saveEvents();
    EXPECT_EQ(worker_->eventRecords[0].id, 10'000'000'001);
    EXPECT_EQ(worker_->eventRecords[1].id, 10'000'000'002);
    EXPECT_EQ(worker_->calls.size(), 14u);
}

TEST_F(WriterEventSaving, AllFilteredTakesNoIdButCountsTheDay) {
    addRecord(1).filteredOut = true;
    addRecord(1, kSavingTime + 5).filteredOut = true;
    worker_->saveEvents();
    EXPECT_EQ(countOf(ESqlStatement::INSERT_EVENTS), 0u);
    EXPECT_TRUE(worker_->calls.empty());
    EXPECT_EQ(sql_writer_ids::takeEventIds(), 10'000'000'001);
    const auto daily = pool_.runsOf(ESqlStatement::UPDATE_DAILY_EVENTS);
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_EQ(daily[0].at(0).value, "42");
    EXPECT_EQ(daily[0].at(1).value, "2023-11-14 00:00:00");
    EXPECT_EQ(daily[0].at(2).value, "2");
    EXPECT_EQ(daily[0].at(3).value, "0");
    EXPECT_TRUE(worker_->dailyEvents.days.empty());
}

TEST_F(WriterEventSaving, AnEmptyBatchWritesNothing) {
    worker_->saveEvents();
    EXPECT_TRUE(pool_.connection->log->statements.empty());
    EXPECT_TRUE(pool_.connection->log->prepared.empty());
}

TEST_F(WriterEventSaving, DailyCountsStayWhenTheUpdateFails) {
    addRecord(1);
    addRecord(1, kSavingTime + 86'400'000'000);
    pool_.connection->log->failOn = "daily_events";
    EXPECT_THROW(worker_->saveEvents(), dbc::SQLException);
    ASSERT_EQ(worker_->dailyEvents.days.size(), 2u);
    pool_.connection->log->failOn.clear();
    // The flush after the failed one counts no record a second time.
    worker_->saveEvents();
    const auto daily = pool_.runsOf(ESqlStatement::UPDATE_DAILY_EVENTS);
    ASSERT_EQ(daily.size(), 2u);
    EXPECT_EQ(daily[0].at(2).value, "1");
    EXPECT_EQ(daily[1].at(2).value, "1");
    EXPECT_TRUE(worker_->dailyEvents.days.empty());
}

TEST_F(WriterEventSaving, RowsNameCachedTokensAndStoredProcessesOnly) {
    const auto stored = std::make_shared<ExistingProcessReference>(700, 0, 0, nullptr, nullptr);
    const auto unstored = std::make_shared<ExistingProcessReference>(-1, 0, 0, nullptr, nullptr);
    cache_.directories[L"/Users/jo/"] = 55;
    addRecord(1, kSavingTime, unstored, stored);
    const auto rows = dataFileRows(10'000'000'001);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 14u);
    EXPECT_EQ(rows[0][0], "10000000001");
    EXPECT_EQ(rows[0][1], "2023-11-14 22:13:20.000");
    EXPECT_EQ(rows[0][2], "1");
    EXPECT_EQ(rows[0][3], "3");
    // The cached directory as its id, the file name as text.
    EXPECT_EQ((std::vector<std::string>(rows[0].begin() + 4, rows[0].begin() + 10)),
              (std::vector<std::string>{"\\N", "55", "0", "a.txt", "\\N", "\\N"}));
    EXPECT_EQ(rows[0][10], "1");
    EXPECT_EQ(rows[0][11], "9");
    EXPECT_EQ(rows[0][12], "\\N");
    EXPECT_EQ(rows[0][13], "700");
    EXPECT_EQ(directories_.fromCache, 1);
    EXPECT_EQ(files_.fromCache, 0);
    EXPECT_EQ(files_.total, 1);
    EXPECT_EQ(directories_.total, 1);
}

TEST_F(WriterEventSaving, SubprocessesCountForTheProcessThatStartedThem) {
    const auto first = std::make_shared<ExistingProcessReference>(1, 0, 0, nullptr, nullptr);
    const auto second = std::make_shared<ExistingProcessReference>(2, 0, 0, nullptr, nullptr);
    addRecord(203, kSavingTime, first, second);
    addRecord(6, kSavingTime, first);
    worker_->saveEvents();
    ASSERT_EQ(worker_->processStatistics.count(second), 1u);
    EXPECT_EQ(
        worker_->processStatistics[second]->getCount(telemetry::EventsStatistic::kSubprocesses),
        1u);
    EXPECT_EQ(
        worker_->processStatistics[first]->getCount(telemetry::EventsStatistic::kSubprocesses), 1u);
}

TEST_F(WriterEventSaving, AdditionalDataRunsInItsOrderAndStopsAtAFailingSaver) {
    addRecord(1);
    worker_->saveEvents();
    EXPECT_EQ(
        worker_->calls,
        (std::vector<std::string>{
            "saveFileRenameEventsData", "saveAdditionalModuleEventsData", "bulkUploadDnsEventsData",
            "saveEventsUserData", "saveAmsiTriggerEventsData",
            "saveVolumeShadowCopyDeleteEventsData", "saveWmiPersistenceEvents",
            "saveWmiExecutionEvents", "bulkSaveWmiQueryEvents", "saveTcpIpProtocolIdentifiedEvents",
            "saveWinServicesActivityEvents", "saveWinScheduledTaskEvents",
            "saveBitsJobAddFileEvents", "saveUSBMountEventsData"}));

    worker_->calls.clear();
    worker_->failIn = "saveWmiPersistenceEvents";
    addRecord(2);
    worker_->registryValues.push_back({.eventIndex = 1, .value = {.data = std::int64_t{5}}});
    worker_->eventRecords[1].keptForAlarm = true;
    EXPECT_THROW(worker_->saveEvents(), std::runtime_error);
    EXPECT_EQ(worker_->calls.back(), "saveWmiPersistenceEvents");
    EXPECT_EQ(worker_->calls.size(), 7u);
    EXPECT_EQ(countOf(ESqlStatement::INSERT_REGISTRY_INTEGER_ENTRIES), 0u);
}

TEST_F(WriterEventSaving, AdditionalDataThatFailedIsWrittenByTheNextFlushOnce) {
    addRecord(1).keptForAlarm = true;
    UserEventData data;
    data.targetUser = std::make_shared<ExistingUserReference>(3, L"jo", L"");
    data.doneBy = emptyUserReference();
    data.group = emptyUserGroupReference();
    worker_->userEventData.push_back(UserEventDataRecord{0, data});
    worker_->registryValues.push_back({.eventIndex = 0, .value = {.data = std::int64_t{5}}});
    pool_.connection->log->failOn = "registry_values_temporary_table";
    EXPECT_THROW(worker_->saveEvents(), dbc::SQLException);
    pool_.connection->log->failOn.clear();
    worker_->saveEvents();

    std::size_t userDataLoads = 0;
    for (const std::string& text : pool_.connection->log->texts()) {
        userDataLoads += text.find("events_user_data") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(userDataLoads, 1u);
    EXPECT_EQ(countOf(ESqlStatement::INSERT_EVENTS), 1u);
    EXPECT_EQ(countOf(ESqlStatement::INSERT_REGISTRY_INTEGER_ENTRIES), 1u);
    EXPECT_EQ(pool_.runsOf(ESqlStatement::INSERT_VALUES).at(0).at(0).value, "10000000001");
}

TEST_F(WriterEventSaving, UsersOfAFailedAttemptForgetTheirIds) {
    auto target = std::make_shared<NewUserReference>(42, L"S-1-5-21-1", 0, L"jo", L"", false);
    auto known = std::make_shared<NewUserReference>(42, L"S-1-5-21-2", 0, L"al", L"", false);
    known->id = 9;
    auto group = std::make_shared<NewUserGroupReference>(42, L"S-1-5-32-544", 1, L"admins");
    addRecord(1);
    UserEventData data;
    data.targetUser = target;
    data.doneBy = known;
    data.group = group;
    worker_->userEventData.push_back(UserEventDataRecord{0, data});
    pool_.connection->log->lastInsertId = 31;
    pool_.connection->log->affectedRows = 1;
    pool_.connection->log->failOn = "INSERT IGNORE INTO user_groups";
    EXPECT_THROW(worker_->saveEvents(), dbc::SQLException);
    EXPECT_EQ(target->id, -1);
    EXPECT_EQ(known->id, 9);
    EXPECT_EQ(group->id, -1);
}

TEST_F(WriterEventSaving, TokenResolutionCountsMatchedAndInsertedRows) {
    pool_.connection->log->affectedRows = 4;
    FileDirStatistics statistics;
    worker_->resolvePathTokens("events_temp", ESqlStatement::UPDATE_TEMP_FILES,
                               ESqlStatement::INSERT_FILES, ESqlStatement::UPDATE_FILES_DATE,
                               &statistics, pool_.connection->createStatement().get());
    EXPECT_EQ(statistics.fromDb, 4);
    EXPECT_EQ(statistics.inserted, 4);
    std::vector<ESqlStatement> order;
    for (const auto& statement : pool_.connection->log->statements) {
        order.push_back(statement.id);
        EXPECT_NE(statement.text.find("events_temp"), std::string::npos) << statement.text;
    }
    EXPECT_EQ(order, (std::vector<ESqlStatement>{
                         ESqlStatement::UPDATE_TEMP_FILES, ESqlStatement::INSERT_FILES,
                         ESqlStatement::UPDATE_TEMP_FILES, ESqlStatement::UPDATE_FILES_DATE}));
}

class WriterEventSavingOnSqlServer : public WriterEventSaving {
protected:
    WriterEventSavingOnSqlServer() { statements_ = &sqlServer_; }
    const SqlStatementsHandler sqlServer_{EDbmsType::MsSql, test_support::sourcePath("server/sql")};
};

TEST_F(WriterEventSavingOnSqlServer, RunsNoDateStatement) {
    worker_->resolvePathTokens("events_temp", ESqlStatement::UPDATE_TEMP_DIRECTORIES,
                               ESqlStatement::INSERT_DIRECTORIES,
                               ESqlStatement::UPDATE_DIRECTORIES_DATE, &directories_,
                               pool_.connection->createStatement().get());
    EXPECT_EQ(pool_.connection->log->statements.size(), 3u);
    EXPECT_EQ(countOf(ESqlStatement::UPDATE_DIRECTORIES_DATE), 0u);
}

// Registry values of an alarm-kept, an ordinary and a filtered-out event, one each.
struct RegistrySelectionCase {
    const char* setting;
    std::vector<std::int64_t> storedEventIds;
};

class WriterRegistrySelection : public WriterEventSaving,
                                public ::testing::WithParamInterface<RegistrySelectionCase> {
protected:
    WriterRegistrySelection()
        : WriterEventSaving(std::string("StoreRegistryValues=") + GetParam().setting + "\n") {}
};

TEST_P(WriterRegistrySelection, KeepsTheValuesTheSettingNames) {
    addRecord(1).keptForAlarm = true;
    addRecord(1);
    addRecord(1).filteredOut = true;
    for (std::uint64_t i = 0; i < 3; ++i) {
        RegistryValueRecord& record = worker_->registryValues.emplace_back();
        record.eventIndex = i;
        record.value.data = static_cast<std::int64_t>(i);
    }
    worker_->saveEvents();
    std::vector<std::int64_t> stored;
    for (const Bindings& run : pool_.runsOf(ESqlStatement::INSERT_VALUES)) {
        for (std::size_t row = 0; row < run.size() / 5; ++row) {
            stored.push_back(std::stoll(run.at(static_cast<int>(row * 5)).value));
        }
    }
    EXPECT_EQ(stored, GetParam().storedEventIds);
    EXPECT_EQ(countOf(ESqlStatement::INSERT_REGISTRY_INTEGER_ENTRIES),
              GetParam().storedEventIds.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Settings, WriterRegistrySelection,
                         ::testing::Values(RegistrySelectionCase{"NONE", {}},
                                           RegistrySelectionCase{"ALARMS", {10'000'000'001}},
                                           RegistrySelectionCase{"ALL",
                                                                 {10'000'000'001, 10'000'000'002}},
                                           RegistrySelectionCase{"unknown", {10'000'000'001}}));

class WriterRegistryValues : public WriterEventSaving {
protected:
    WriterRegistryValues() : WriterEventSaving("StoreRegistryValues=ALL\n") {}
};

TEST_F(WriterRegistryValues, ChunksOfAThousandBoundRowsWithTextsCut) {
    for (std::uint64_t i = 0; i < 2500; ++i) {
        addRecord(1);
        RegistryValue value;
        if (i == 0) {
            value.data = std::wstring(300, L'x');
        } else if (i == 1) {
            value.data = std::vector<std::uint8_t>{0x00, 0x27, 0x5C};
        } else {
            value.data = static_cast<std::int64_t>(i);
        }
        worker_->registryValues.push_back(RegistryValueRecord{i, value});
    }
    worker_->saveEvents();
    std::vector<std::size_t> chunks;
    for (const auto& prepared : pool_.connection->log->prepared) {
        if (prepared->statement.id != ESqlStatement::INSERT_VALUES) {
            continue;
        }
        // Values are bound, never part of the text.
        EXPECT_EQ(prepared->statement.text.find('x'), std::string::npos);
        for (const Bindings& run : prepared->runs) {
            chunks.push_back(run.size() / 5);
        }
    }
    EXPECT_EQ(chunks, (std::vector<std::size_t>{1000, 1000, 500}));
    const auto runs = pool_.runsOf(ESqlStatement::INSERT_VALUES);
    EXPECT_EQ(runs[0].at(3).value, std::string(255, 'x'));
    EXPECT_EQ(runs[0].at(9).value, "00275C");
    EXPECT_EQ(runs[0].at(12).value, "2");
    EXPECT_EQ(countOf(ESqlStatement::INSERT_REGISTRY_STRING_VALUES), 1u);
}

}  // namespace
