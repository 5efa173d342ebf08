// Event saving on a real MariaDB with the project's schema: a flush that fails at the load and
// its successor store every event once and no side row without its event; the statements a
// batch costs do not grow with its size; the daily totals; the users of user-activity events;
// registry texts, renamed paths and transfer-job titles that could break a literal, stored byte
// for byte, and file names that could break one matched again; a flush failing among the
// additional-data savers and its successor store every side row once; the set-wise side data read
// back by the stored-event reader.

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/DnsReplyValue.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "server/MySQLException.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlEventSideRecords.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/reader/EventContainer.h"
#include "server/reader/EventFilters.h"
#include "server/reader/SqlReader.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "server/writers/DelayedWritersTestSupport.h"
#include "server/writers/SqlClientsStatusWriter.h"
#include "server/writers/SqlDelayedWriters.h"
#include "support/MariaDbSuite.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kSavingDatabase = test_support::MariaDbServer::kSchemaDatabase;
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kSavedTime = 1'700'000'000'000'000;
using Rows = std::vector<std::vector<std::string>>;

// Texts that break a quoted literal, one the UTF-8 conversion refuses (a lone surrogate).
std::vector<std::wstring> hostileTexts() {
    return {L"it's",
            L"C:\\path\\",
            std::wstring(L"a\0b", 3),
            L"\\'; DROP TABLE x; --",
            L"\U0001F600 ok",
            std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x"};
}

std::string hexOf(const std::wstring& text) {
    std::string hex;
    for (const unsigned char c : utils::wideToUtf8(text)) {
        hex += fmt::format("{:02X}", c);
    }
    return hex;
}

class DbSavingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::addDnsReply;
    using SqlWriterWorker::additionalModuleEvents;
    using SqlWriterWorker::amsiScriptRecords;
    using SqlWriterWorker::bitsJobFiles;
    using SqlWriterWorker::clearBatch;
    using SqlWriterWorker::dnsReplies;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::eventsThreshold;
    using SqlWriterWorker::fileRenames;
    using SqlWriterWorker::identifiedProtocols;
    using SqlWriterWorker::modulesStatistics;
    using SqlWriterWorker::registryValues;
    using SqlWriterWorker::saveEvents;
    using SqlWriterWorker::saveModuleStatistics;
    using SqlWriterWorker::scheduledTasks;
    using SqlWriterWorker::servicesActivity;
    using SqlWriterWorker::shadowCopyDeletions;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::usbMounts;
    using SqlWriterWorker::userEventData;
    using SqlWriterWorker::wmiExecutions;
    using SqlWriterWorker::wmiPersistence;
    using SqlWriterWorker::wmiQueries;
};

// Hands out one session at a time: a request while one is out fails as a server at its
// connection limit refuses it.
class OneSessionPool final : public dbc::IConnectionManager {
public:
    explicit OneSessionPool(dbc::IConnectionManager& pool) : pool_(pool) {}
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        if (!out_.expired()) {
            ++refused;
            throw dbc::my_sql::MySQLException("Too many connections", "08004", 1040, "");
        }
        std::shared_ptr<dbc::Connection> connection = pool_.getConnection(attempts);
        out_ = connection;
        return connection;
    }
    const std::string& getHost() const override { return pool_.getHost(); }

    int refused = 0;

private:
    dbc::IConnectionManager& pool_;
    std::weak_ptr<dbc::Connection> out_;
};

class EventSavingOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kSavingDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        rows(test_support::deleteRowsScript({"events",
                                             "directories",
                                             "files",
                                             "directory_last_use",
                                             "file_last_use",
                                             "daily_events",
                                             "registry_values",
                                             "registry_string_values",
                                             "registry_binary_values",
                                             "events_user_data",
                                             "file_rename_events",
                                             "amsi_script_fragments",
                                             "amsi_texts",
                                             "shadow_copy_delete_events",
                                             "wmi_execution_events",
                                             "wmi_strings",
                                             "wmi_string_hashes",
                                             "wmi_texts",
                                             "wmi_query_events",
                                             "module_events",
                                             "modules",
                                             "dns_replies",
                                             "events_dns_replies",
                                             "bits_job_events",
                                             "process_owners",
                                             "service_events",
                                             "usb_devices",
                                             "usb_interfaces",
                                             "usb_event_interfaces",
                                             "protocols",
                                             "protocol_events",
                                             "scheduled_task_events",
                                             "wmi_persistence_events",
                                             "modules_statistics",
                                             "writer_commit_markers"}));
        const auto bulks = env_.folder.path() / "bulks";
        std::filesystem::create_directories(bulks);
        pool_ = server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kSavingDatabase,
                                                  bulks.string());
        killer_ = pool_->getConnection(10);
        faulty_ = std::make_unique<delayed_test::FaultyConnections>(*pool_, *killer_);
        worker_ = writer_worker_test::makeDatabaseWorker<DbSavingWorker>(env_, faulty_.get(),
                                                                         &statements_);
    }

    // To the batch of `worker`, the fixture's own when null.
    SqlEventRecord& addFileEvent(std::int64_t time, const std::wstring& directory,
                                 const std::wstring& file, DbSavingWorker* worker = nullptr) {
        const FileRenameEvent event(nullptr, utils::toTimePoint(time));
        return (worker != nullptr ? worker : worker_.get())
            ->eventRecords.emplace_back(event, 1, textTarget(1, 3, directory, file, 9), process_,
                                        emptyProcessReference());
    }

    // An event whose additional data a test queues; returns its position.
    std::uint64_t addEvent(std::uint8_t operationCode = 1, bool filteredOut = false) {
        const FileRenameEvent event(nullptr, utils::toTimePoint(kSavedTime));
        worker_->eventRecords
            .emplace_back(event, operationCode, textTarget(1, 3, L"/a/", L"b", 0), process_,
                          emptyProcessReference())
            .filteredOut = filteredOut;
        return worker_->eventRecords.size() - 1;
    }

    void addBitsJob(std::uint64_t index, std::shared_ptr<UserReference> owner, std::wstring title,
                    RecordTarget remote) {
        worker_->bitsJobFiles.push_back(BitsJobAddFileEventRecord{
            index, std::move(owner), std::move(title), 3, std::move(remote)});
    }

    // Every stored event with its kind-specific data, as the stored-event reader reads them.
    EventContainer readBack() {
        const auto connection = pool_->getConnection(10);
        SqlReader reader(&env_.reporting, nullptr, connection.get(), &statements_, nullptr);
        EventContainer container(64);
        auto read = reader.executeEventsQuery(da::EventFilterSet(), "");
        while (reader.readEventRow(read.get(), container) != SqlReader::kNoMoreRows) {
        }
        reader.collectEventsAdditionalData(container);
        return container;
    }

    // The entry of the event at `index` of the batch.
    EventEntry& entryOf(EventContainer& container, std::uint64_t index) {
        for (auto& entry : container.events) {
            if (entry.event->databaseEventId == worker_->eventRecords[index].id) {
                return entry;
            }
        }
        throw std::runtime_error("event not read back");
    }

    template <typename Event>
    Event& eventOf(EventContainer& container, std::uint64_t index) {
        return dynamic_cast<Event&>(*entryOf(container, index).event);
    }

    // What the server counted of each kind of statement since the last call.
    std::map<std::string, long long> statementCounts() {
        std::map<std::string, long long> counts;
        for (const auto& row : rows("SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_insert', "
                                    "'Com_insert_select', 'Com_update', 'Com_update_multi', "
                                    "'Com_load', 'Com_create_table', 'Com_delete', "
                                    "'Com_replace', 'Com_replace_select');")) {
            counts[row[0]] = std::stoll(row[1]);
        }
        return counts;
    }

    Rows rows(const std::string& query) const { return server_->run(query, kSavingDatabase); }

    writer_worker_test::WorkerEnvironment env_{"StoreRegistryValues=ALL\n"};
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::shared_ptr<dbc::Connection> killer_;
    std::unique_ptr<delayed_test::FaultyConnections> faulty_;
    std::unique_ptr<DbSavingWorker> worker_;
    std::shared_ptr<ProcessReference> process_ =
        std::make_shared<ExistingProcessReference>(700, 0, 0, nullptr, nullptr);
};

TEST_F(EventSavingOnMariaDb, AFlushFailingAtTheLoadAndItsSuccessorStoreEachEventOnce) {
    addFileEvent(kSavedTime, L"/Users/jo/", L"a.txt");
    addFileEvent(kSavedTime + 1'000'000, L"/Users/jo/", L"b.txt");
    RegistryValue value;
    value.data = std::wstring(L"on");
    worker_->registryValues.push_back(RegistryValueRecord{1, value});
    UserEventData data;
    data.targetUser = std::make_shared<NewUserReference>(42, L"S-1-5-21-7", 0, L"jo", L"", false);
    data.doneBy = emptyUserReference();
    data.group = emptyUserGroupReference();
    worker_->userEventData.push_back(UserEventDataRecord{0, data});

    faulty_->arm(delayed_test::FaultyConnections::Fault::RefuseStatement,
                 "INSERT INTO events (eventId");
    EXPECT_THROW(worker_->saveEvents(), dbc::SQLException);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM events;"), (Rows{{"0"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM events_user_data;"), (Rows{{"0"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM registry_values;"), (Rows{{"0"}}));

    worker_->saveEvents();
    const std::string first = std::to_string(worker_->eventRecords[0].id);
    const std::string second = std::to_string(worker_->eventRecords[1].id);
    EXPECT_EQ(rows("SELECT e.eventId, e.timestamp, e.client, e.opcode, e.process, "
                   "e.targetProcess, e.smallValue, e.kindByte, e.mountpoint, d.dirName, "
                   "f.fileName FROM events e JOIN directories d ON d.dirId = e.dirId "
                   "JOIN files f ON f.fileId = e.fileId ORDER BY e.eventId;"),
              (Rows{{first, "2023-11-14 22:13:20", "42", "1", "700", "NULL", "9", "1", "3",
                     "/Users/jo/", "a.txt"},
                    {second, "2023-11-14 22:13:21", "42", "1", "700", "NULL", "9", "1", "3",
                     "/Users/jo/", "b.txt"}}));
    // One token row per distinct text, and its last-use day.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM directories;"), (Rows{{"1"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM directory_last_use;"), (Rows{{"1"}}));
    EXPECT_EQ(rows("SELECT eventId, doneByUserId, userGroupId, logonType FROM events_user_data;"),
              (Rows{{first, "NULL", "NULL", "NULL"}}));
    EXPECT_EQ(rows("SELECT eventId, textData FROM registry_values;"), (Rows{{second, "on"}}));
    // The refused attempt had made the token rows already: this one finds them.
    EXPECT_THAT(env_.reporting.messages(),
                ::testing::Contains("FileDir statistics: fromCache/fromDb/inserted/total; "
                                    "Events - files: 0/2/0/2; Events - dirs: 0/2/0/2"));
}

// New file names and the names' days of last use are stored on a session of their own beside
// the rest of the step: the new names while the events are loaded, the days of the stored and
// the new names while the events are moved. A statement of any of them refused fails the flush
// (with none of its events stored when it was the new names' load), a session lost there or a
// reply lost starts it over; each way the batch ends stored once, each name once with its day.
TEST_F(EventSavingOnMariaDb, AFlushFailingWhileTheNamesAreStoredOrDatedStoresEachEventOnce) {
    using Fault = delayed_test::FaultyConnections::Fault;
    struct Case {
        Fault fault;
        const char* marker;
        std::wstring name;
    };
    const std::string stored = "INSERT INTO file_last_use (fileId, lastUse) SELECT DISTINCT";
    const std::string byRange = "FROM files f WHERE f.fileId BETWEEN";
    const std::string newNames = "INTO TABLE files CHARACTER SET";
    const std::vector<Case> faults = {{Fault::RefuseStatement, stored.c_str(), L"refused"},
                                      {Fault::KillSession, stored.c_str(), L"lost"},
                                      {Fault::LoseReply, stored.c_str(), L"unanswered"},
                                      {Fault::RefuseStatement, byRange.c_str(), L"new-refused"},
                                      {Fault::KillSession, byRange.c_str(), L"new-lost"},
                                      {Fault::LoseReply, byRange.c_str(), L"new-unanswered"},
                                      {Fault::RefuseStatement, newNames.c_str(), L"load-refused"},
                                      {Fault::KillSession, newNames.c_str(), L"load-lost"},
                                      {Fault::LoseReply, newNames.c_str(), L"load-unanswered"}};
    // A stored name in every batch, so that the stored names' days are written each time.
    rows("INSERT INTO files (fileName) VALUES ('kept.txt');");
    Rows expected;
    for (const auto& [fault, marker, name] : faults) {
        SCOPED_TRACE(utils::wideToUtf8(name));
        worker_->clearBatch();
        addFileEvent(kSavedTime, L"/Users/jo/", name + L".txt");
        addFileEvent(kSavedTime + 1'000'000, L"/Users/jo/", name + L"-2.txt");
        addFileEvent(kSavedTime + 2'000'000, L"/Users/jo/", L"kept.txt");
        const std::size_t met = faulty_->countOf(marker);
        faulty_->arm(fault, marker);
        const Rows before = rows("SELECT COUNT(*) FROM events;");
        if (fault == Fault::RefuseStatement) {
            EXPECT_THROW(worker_->saveEvents(), dbc::SQLException);
            // The days are stored while the events are: those may be there already, and the
            // next flush must then leave them as they are.
            if (marker == newNames) {
                EXPECT_EQ(rows("SELECT COUNT(*) FROM events;"), before);
            }
        }
        worker_->saveEvents();
        EXPECT_GT(faulty_->countOf(marker), met) << "the fault was met";
        for (const SqlEventRecord& record : worker_->eventRecords) {
            expected.push_back(
                {std::to_string(record.id), utils::wideToUtf8(record.target.secondText), "1"});
        }
    }
    EXPECT_EQ(rows("SELECT e.eventId, f.fileName, (SELECT COUNT(*) FROM file_last_use u "
                   "WHERE u.fileId = f.fileId AND u.lastUse = UTC_DATE()) FROM events e "
                   "JOIN files f ON f.fileId = e.fileId ORDER BY e.eventId;"),
              expected);
    EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT fileName) FROM files;"), (Rows{{"19", "19"}}));
}

// The new names' days go to a second session when there is one; without it they follow the
// events on the flush's own.
TEST_F(EventSavingOnMariaDb, NewNamesAreDatedOnTheFlushSessionWhenNoSecondOneIsToBeHad) {
    OneSessionPool one(*pool_);
    const auto worker =
        writer_worker_test::makeDatabaseWorker<DbSavingWorker>(env_, &one, &statements_);
    for (const wchar_t* name : {L"alone.txt", L"alone-2.txt"}) {
        addFileEvent(kSavedTime, L"/Users/jo/", name, worker.get());
    }
    worker->saveEvents();
    EXPECT_EQ(one.refused, 1) << "the second session was asked for once";
    EXPECT_EQ(rows("SELECT f.fileName, u.lastUse = UTC_DATE() FROM events e JOIN files f "
                   "ON f.fileId = e.fileId JOIN file_last_use u ON u.fileId = f.fileId "
                   "ORDER BY e.eventId;"),
              (Rows{{"alone.txt", "1"}, {"alone-2.txt", "1"}}));
}

// The server stored the rows, but the reply never came: the attempt after it, in the same
// flush or in the next one when the retry failed too, must store the batch once under the ids
// the lost attempt gave it.
TEST_F(EventSavingOnMariaDb, ALoadWhoseReplyWasLostIsStoredOnce) {
    using Fault = delayed_test::FaultyConnections::Fault;
    for (const bool retryFails : {false, true}) {
        SCOPED_TRACE(retryFails ? "the retry fails" : "the retry succeeds");
        rows("DELETE FROM events;");
        worker_->clearBatch();
        addFileEvent(kSavedTime, L"/lost/", L"a");
        addFileEvent(kSavedTime + 1'000'000, L"/lost/", L"b");
        faulty_->arm(Fault::LoseReply, "INSERT INTO events (eventId");
        if (retryFails) {
            faulty_->armAlso(Fault::RefuseStatement, "INSERT INTO events (eventId");
            EXPECT_THROW(worker_->saveEvents(), dbc::SQLException);
            EXPECT_EQ(worker_->eventRecords[0].id, -1);
        } else {
            EXPECT_NO_THROW(worker_->saveEvents());
        }
        EXPECT_NO_THROW(worker_->saveEvents());
        EXPECT_EQ(rows("SELECT eventId FROM events ORDER BY eventId;"),
                  (Rows{{std::to_string(worker_->eventRecords[0].id)},
                        {std::to_string(worker_->eventRecords[1].id)}}));
    }
}

// The module statistics add to stored sums: a flush whose reply was lost after the server
// applied them, or that failed before, stores each counter once and keeps every entry until
// it is stored.
TEST_F(EventSavingOnMariaDb, ModuleStatisticsWhoseReplyWasLostAreStoredOnce) {
    using Fault = delayed_test::FaultyConnections::Fault;
    const struct {
        Fault fault;
        const char* statement;
    } cases[] = {{Fault::LoseReply, "COMMIT"},
                 {Fault::LoseReply, "INSERT INTO modules_statistics"},
                 {Fault::KillSession, "COMMIT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        rows("DELETE FROM modules_statistics;");
        const auto module = writer_state_test::moduleWithId(7);
        for (int start = 0; start < 3; ++start) {
            worker_->modulesStatistics.recordModuleUse(module, utils::toTimePoint(kSavedTime),
                                                       process_, true);
        }
        faulty_->arm(c.fault, c.statement);
        EXPECT_NO_THROW(worker_->saveModuleStatistics());
        EXPECT_EQ(worker_->modulesStatistics.statisticsCount(), 0u);
        EXPECT_EQ(rows("SELECT moduleId, scopeId, executions, seenCount, executedCount "
                       "FROM modules_statistics;"),
                  (Rows{{"7", "42", "3", "1", "1"}}));
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM writer_commit_markers;"), (Rows{{"0"}}));
}

// A path the conversion to UTF-8 refuses must not fail the load, or every later flush would
// fail on it too: it is stored with U+FFFD in its place, and said once.
TEST_F(EventSavingOnMariaDb, AnEventPathThatIsNotUnicodeIsStoredWithReplacementCharacters) {
    const std::wstring lone(1, static_cast<wchar_t>(0xD800));
    for (int flush = 0; flush < 2; ++flush) {
        worker_->clearBatch();
        addFileEvent(kSavedTime, L"/bad" + lone + L"/", L"f" + lone);
        EXPECT_NO_THROW(worker_->saveEvents());
    }
    EXPECT_EQ(rows("SELECT HEX(d.dirName), HEX(f.fileName) FROM events e "
                   "JOIN directories d ON d.dirId = e.dirId JOIN files f ON f.fileId = e.fileId;"),
              (Rows{{hexOf(L"/bad\uFFFD/"), hexOf(L"f\uFFFD")},
                    {hexOf(L"/bad\uFFFD/"), hexOf(L"f\uFFFD")}}));
    const std::vector<std::string> messages = env_.reporting.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& message) {
                                return message.find("not valid Unicode") != std::string::npos;
                            }),
              1);
}

TEST_F(EventSavingOnMariaDb, TheStatementsOfABatchDoNotGrowWithItsSize) {
    // Each batch names stored and new files.
    rows("INSERT INTO files (fileName) VALUES ('f0.txt');");
    std::vector<std::map<std::string, long long>> deltas;
    for (const int count : {10, 1000}) {
        worker_->clearBatch();
        for (int i = 0; i < count; ++i) {
            addFileEvent(kSavedTime + i, fmt::format(L"/data/{}/", count),
                         fmt::format(L"f{}.txt", i));
        }
        const auto before = statementCounts();
        worker_->saveEvents();
        auto after = statementCounts();
        for (auto& [name, value] : after) {
            value -= before.at(name);
        }
        deltas.push_back(after);
    }
    EXPECT_EQ(deltas[0], deltas[1]);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM events;"), (Rows{{"1010"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files;"), (Rows{{"1000"}}));
}

// A batch of thousands of records indexes its folders and its file names on two threads at
// once: each event still names its own folder and file, each text takes one row (a stored one
// keeping its own), and the statistics count the records as one index does.
TEST_F(EventSavingOnMariaDb, ALargeBatchNamesEachEventsOwnFolderAndFile) {
    rows("INSERT INTO files (fileName) VALUES ('f7.txt');");
    constexpr int kCount = 6000;
    const auto directory = [](int i) { return fmt::format(L"/data/{}/", i % 50); };
    const auto file = [](int i) { return fmt::format(L"f{}.txt", i % 2500); };
    for (int i = 0; i < kCount; ++i) {
        addFileEvent(kSavedTime + i, directory(i), file(i));
    }
    worker_->saveEvents();

    Rows expected;
    for (int i = 0; i < kCount; ++i) {
        expected.push_back({std::to_string(worker_->eventRecords[static_cast<std::size_t>(i)].id),
                            utils::wideToUtf8(directory(i)), utils::wideToUtf8(file(i))});
    }
    std::sort(expected.begin(), expected.end(), [](const auto& left, const auto& right) {
        return std::stoll(left[0]) < std::stoll(right[0]);
    });
    EXPECT_EQ(rows("SELECT e.eventId, d.dirName, f.fileName FROM events e JOIN directories d ON "
                   "d.dirId = e.dirId JOIN files f ON f.fileId = e.fileId ORDER BY e.eventId;"),
              expected);
    EXPECT_EQ(rows("SELECT COUNT(*), MIN(fileId) FROM files WHERE fileName = 'f7.txt';"),
              (Rows{{"1", rows("SELECT MIN(fileId) FROM files;")[0][0]}}));
    EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM files), (SELECT COUNT(*) FROM directories);"),
              (Rows{{"2500", "50"}}));
    // The stored name's records were matched, the others' texts inserted.
    EXPECT_THAT(env_.reporting.messages(),
                ::testing::Contains("FileDir statistics: fromCache/fromDb/inserted/total; "
                                    "Events - files: 0/3/2499/6000; Events - dirs: 0/0/50/6000"));
}

// The writer sends each exact text once; texts the server's collation holds equal (case,
// trailing spaces) and a text stored under another case still end as one token row, the text
// of the first event that names it, and every event of them under its id.
TEST_F(EventSavingOnMariaDb, TextsTheCollationHoldsEqualShareOneTokenRow) {
    rows("INSERT INTO files (fileName) VALUES ('Known.TXT');");
    addFileEvent(kSavedTime + 3'000'000, L"/Users/Jo/", L"new.txt");
    addFileEvent(kSavedTime, L"/users/jo/", L"NEW.txt");
    addFileEvent(kSavedTime + 1'000'000, L"/USERS/JO/ ", L"known.txt");
    addFileEvent(kSavedTime + 2'000'000, L"/Users/Jo/", L"other.txt");
    addFileEvent(kSavedTime + 4'000'000, L"/users/jo/", L"new.txt");
    worker_->saveEvents();
    EXPECT_EQ(rows("SELECT dirName FROM directories;"), (Rows{{"/Users/Jo/"}}));
    EXPECT_EQ(rows("SELECT fileName FROM files ORDER BY fileId;"),
              (Rows{{"Known.TXT"}, {"new.txt"}, {"other.txt"}}));
    EXPECT_EQ(rows("SELECT d.dirName, f.fileName FROM events e JOIN directories d ON "
                   "d.dirId = e.dirId JOIN files f ON f.fileId = e.fileId ORDER BY e.eventId;"),
              (Rows{{"/Users/Jo/", "new.txt"},
                    {"/Users/Jo/", "new.txt"},
                    {"/Users/Jo/", "Known.TXT"},
                    {"/Users/Jo/", "other.txt"},
                    {"/Users/Jo/", "new.txt"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM directory_last_use;"), (Rows{{"1"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM file_last_use;"), (Rows{{"3"}}));
}

// A name that two writers stored at once has two rows: the events name the first, whether
// the match ran as an update of the temporary rows (one session) or as a read (two).
TEST_F(EventSavingOnMariaDb, ANameStoredTwiceIsNamedByItsFirstRow) {
    OneSessionPool one(*pool_);
    const auto alone =
        writer_worker_test::makeDatabaseWorker<DbSavingWorker>(env_, &one, &statements_);
    for (DbSavingWorker* worker : {worker_.get(), alone.get()}) {
        SCOPED_TRACE(worker == alone.get() ? "one session" : "two sessions");
        rows("DELETE FROM files; DELETE FROM events;");
        rows("INSERT INTO files (fileName) VALUES ('twice.txt'), ('Twice.TXT');");
        worker->clearBatch();
        for (const wchar_t* name : {L"twice.txt", L"fresh.txt"}) {
            addFileEvent(kSavedTime, L"/a/", name, worker);
        }
        worker->saveEvents();
        EXPECT_EQ(rows("SELECT f.fileName FROM events e JOIN files f ON f.fileId = e.fileId "
                       "ORDER BY e.eventId;"),
                  (Rows{{"twice.txt"}, {"fresh.txt"}}));
    }
}

// A daily total whose reply was lost after the server added it is added once by the attempt
// after it, and so is the other day of the batch.
TEST_F(EventSavingOnMariaDb, DailyTotalsWhoseReplyWasLostAreAddedOnce) {
    addFileEvent(kSavedTime, L"/a/", L"b");
    addFileEvent(kSavedTime + 86'400'000'000, L"/a/", L"b");
    faulty_->arm(delayed_test::FaultyConnections::Fault::LoseReply, "INSERT INTO daily_events");
    EXPECT_NO_THROW(worker_->saveEvents());
    EXPECT_EQ(rows("SELECT day, totalCount, keptCount FROM daily_events ORDER BY day;"),
              (Rows{{"2023-11-14", "1", "1"}, {"2023-11-15", "1", "1"}}));
}

TEST_F(EventSavingOnMariaDb, RecordsOfTwoUtcDaysUpdateTwoDailyTotals) {
    addFileEvent(kSavedTime, L"/a/", L"b");
    addFileEvent(kSavedTime + 7'200'000'000, L"/a/", L"b").filteredOut = true;
    addFileEvent(kSavedTime + 7'300'000'000, L"/a/", L"b");
    worker_->saveEvents();
    EXPECT_EQ(rows("SELECT ownerId, day, totalCount, keptCount FROM daily_events ORDER BY day;"),
              (Rows{{"42", "2023-11-14", "1", "1"}, {"42", "2023-11-15", "2", "1"}}));
}

TEST_F(EventSavingOnMariaDb, AFilteredBatchStillReportsItsLatestTimeAndItsDay) {
    rows("DELETE FROM clients; INSERT INTO clients (groupId) VALUES (42);");
    const auto delayed = SqlDelayedWritersFactory(&env_.reporting, &statements_,
                                                  env_.configuration.get(), pool_.get(), nullptr)
                             .build();
    worker_ = writer_worker_test::makeDatabaseWorker<DbSavingWorker>(env_, faulty_.get(),
                                                                     &statements_, delayed.get());
    for (const std::int64_t offset : {0LL, 3'000'000LL}) {
        addFileEvent(kSavedTime + offset, L"/a/", L"b").filteredOut = true;
        worker_->eventsThreshold.latest =
            std::max(worker_->eventsThreshold.latest, kSavedTime + offset);
    }
    worker_->saveEvents();
    delayed->clientsStatusWriter()->complete();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM events;"), (Rows{{"0"}}));
    EXPECT_EQ(rows("SELECT lastEventTime FROM clients WHERE groupId = 42;"),
              (Rows{{"2023-11-14 22:13:23"}}));
    // The client's own day, and the server's total that the status writer keeps (owner 0).
    EXPECT_EQ(rows("SELECT ownerId, day, totalCount, keptCount FROM daily_events ORDER BY 1;"),
              (Rows{{"0", "2023-11-14", "2", "0"}, {"42", "2023-11-14", "2", "0"}}));
    // The worker borrows the delayed writers.
    worker_.reset();
}

TEST_F(EventSavingOnMariaDb, UserDataCutsItsTextsAndLeavesAbsentValuesNull) {
    addFileEvent(kSavedTime, L"/a/", L"b");
    addFileEvent(kSavedTime, L"/a/", L"c").filteredOut = true;
    const auto target = std::make_shared<NewUserReference>(42, L"S-1-5-21-9", 0, L"jo", L"", false);
    const auto actor = std::make_shared<NewUserReference>(42, L"S-1-5-21-8", 0, L"al", L"", false);
    const auto group = std::make_shared<NewUserGroupReference>(42, L"S-1-5-32-544", 1, L"admins");
    UserEventData logon;
    logon.targetUser = target;
    logon.doneBy = actor;
    logon.group = group;
    logon.logonType = 10;
    logon.authenticationPackage = std::wstring(300, L'k');
    logon.elevatedToken = 1;
    worker_->userEventData.push_back(UserEventDataRecord{0, logon});
    // The filtered-out event's users get their rows, the event no user data.
    UserEventData filtered;
    filtered.targetUser =
        std::make_shared<NewUserReference>(42, L"S-1-5-21-6", 0, L"ed", L"", false);
    filtered.doneBy = emptyUserReference();
    filtered.group = emptyUserGroupReference();
    worker_->userEventData.push_back(UserEventDataRecord{1, filtered});
    worker_->saveEvents();
    ASSERT_NE(target->id, -1);
    ASSERT_NE(group->id, -1);
    EXPECT_NE(filtered.targetUser->id, -1);
    EXPECT_EQ(
        rows("SELECT eventId, targetUserId, doneByUserId, userGroupId, logonType, "
             "CHAR_LENGTH(authPackageName), logonProcessName, elevatedToken "
             "FROM events_user_data;"),
        (Rows{{std::to_string(worker_->eventRecords[0].id), std::to_string(target->id),
               std::to_string(actor->id), std::to_string(group->id), "10", "256", "NULL", "1"}}));
}

TEST_F(EventSavingOnMariaDb, HostileRegistryTextsAreStoredByteForByte) {
    const std::vector<std::wstring> texts = hostileTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        addFileEvent(kSavedTime, L"/a/", L"b");
        RegistryValue value;
        value.data = texts[i];
        worker_->registryValues.push_back(RegistryValueRecord{i, value});
    }
    worker_->saveEvents();
    Rows expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expected.push_back({std::to_string(worker_->eventRecords[i].id), hexOf(texts[i])});
    }
    EXPECT_EQ(rows("SELECT eventId, HEX(textData) FROM registry_values ORDER BY eventId;"),
              expected);
}

TEST_F(EventSavingOnMariaDb, AFlushFailingAmongTheSaversAndItsSuccessorStoreEachRowOnce) {
    const std::uint64_t script = addEvent();
    worker_->amsiScriptRecords.emplace_back(
        script, AmsiTriggerEvent(nullptr, utils::toTimePoint(kSavedTime), L"shell", L"",
                                 std::wstring(kScriptContentPieceLength, L'a') + L"tail",
                                 UniqueModuleIdentifier{}));
    VolumeShadowCopyDeleteRecord shadow;
    shadow.eventIndex = addEvent();
    shadow.providerName = L"provider";
    worker_->shadowCopyDeletions.push_back(shadow);
    worker_->wmiExecutions.push_back(WmiExecutionRecord{addEvent(), L"Win32_Process", L"Create",
                                                        L"cmd /c echo", true, L"host", process_});
    worker_->servicesActivity.push_back(WinServicesActivityRecord{addEvent(), L"svc", 1, 16, 2});
    const std::uint64_t renamed = addEvent();
    worker_->fileRenames.push_back(FileRenameRecord{renamed, textTarget(0, 2, L"/new/", L"c", 0)});
    USBMountRecord mount;
    mount.eventIndex = addEvent();
    mount.deviceName = L"disk";
    mount.className = L"USB";
    mount.vendorAndProduct = 0x0000'1234'0000'ABCDull;
    mount.interfaces = {{L"if0", L"p0"}, {L"if1", L"p1"}};
    worker_->usbMounts.push_back(mount);

    faulty_->arm(delayed_test::FaultyConnections::Fault::RefuseStatement,
                 "INSERT INTO usb_event_interfaces");
    EXPECT_THROW(worker_->saveEvents(), dbc::SQLException);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM usb_devices;"), (Rows{{"1"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM usb_event_interfaces;"), (Rows{{"0"}}));
    worker_->saveEvents();

    const auto id = [&](std::uint64_t index) {
        return std::to_string(worker_->eventRecords[index].id);
    };
    EXPECT_EQ(rows("SELECT eventId, fragment, CHAR_LENGTH(content), applicationName, scriptName "
                   "FROM amsi_script_fragments ORDER BY fragment;"),
              (Rows{{id(script), "0", "16000", "shell", "NULL"},
                    {id(script), "1", "4", "shell", "NULL"}}));
    EXPECT_EQ(rows("SELECT eventId, shadowId, providerName FROM shadow_copy_delete_events;"),
              (Rows{{id(1), "NULL", "provider"}}));
    EXPECT_EQ(rows("SELECT w.eventId, c.text, m.text, w.isLocal, h.text, w.clientProcessId, "
                   "w.commandLine FROM wmi_execution_events w "
                   "JOIN wmi_strings c ON c.stringId = w.classNameId "
                   "JOIN wmi_strings m ON m.stringId = w.methodNameId "
                   "JOIN wmi_strings h ON h.stringId = w.clientMachineId;"),
              (Rows{{id(2), "Win32_Process", "Create", "1", "host", "700", "cmd /c echo"}}));
    EXPECT_EQ(rows("SELECT eventId, serviceName, serviceType, serviceStartType FROM "
                   "service_events;"),
              (Rows{{id(3), "svc", "16", "2"}}));
    EXPECT_EQ(rows("SELECT r.eventId, r.mountpoint, d.dirName, f.fileName FROM file_rename_events "
                   "r JOIN directories d ON d.dirId = r.dirId JOIN files f ON f.fileId = "
                   "r.fileId;"),
              (Rows{{id(renamed), "2", "/new/", "c"}}));
    EXPECT_EQ(rows("SELECT eventId, vendorId, productId FROM usb_devices;"),
              (Rows{{id(5), "4660", "43981"}}));
    EXPECT_EQ(rows("SELECT m.position, i.name, i.path FROM usb_event_interfaces m "
                   "JOIN usb_interfaces i ON i.interfaceId = m.interfaceId ORDER BY m.position;"),
              (Rows{{"0", "if0", "p0"}, {"1", "if1", "p1"}}));
}

TEST_F(EventSavingOnMariaDb, ProtocolsTasksWmiPersistenceAndScriptNamesAreStored) {
    // Two events name one new protocol: it gets one row and both events its id. The other
    // protocol is stored already and keeps its id.
    rows("INSERT INTO protocols (protocolId, name) VALUES (40, 'SSH');");
    const std::uint64_t tls = addEvent();
    const std::uint64_t ssh = addEvent();
    const std::uint64_t tlsAgain = addEvent();
    worker_->identifiedProtocols.push_back(ProtocolIdentifiedRecord{tls, L"TLS", true, true});
    worker_->identifiedProtocols.push_back(ProtocolIdentifiedRecord{ssh, L"SSH", false, false});
    worker_->identifiedProtocols.push_back(ProtocolIdentifiedRecord{tlsAgain, L"TLS", true, false});
    WinScheduledTaskRecord task;
    task.eventIndex = addEvent();
    task.taskName = L"backup";
    task.taskLocation = L"/Library/LaunchDaemons/";
    task.isEnabled = 1;
    task.boundary = kSavedTime;
    task.arguments = L"--all";
    worker_->scheduledTasks.push_back(task);
    const std::uint64_t persistence = addEvent();
    worker_->wmiPersistence.push_back(WmiPersistenceRecord{
        persistence, nullptr, L"filter", L"SELECT * FROM __InstanceModificationEvent", L"consumer",
        L"cmd /c run"});
    const std::uint64_t script = addEvent();
    worker_->amsiScriptRecords.emplace_back(
        script, AmsiTriggerEvent(nullptr, utils::toTimePoint(kSavedTime), L"shell", L"deploy.sh",
                                 L"echo", UniqueModuleIdentifier{}));
    worker_->saveEvents();

    const auto id = [&](std::uint64_t index) {
        return std::to_string(worker_->eventRecords[index].id);
    };
    EXPECT_EQ(rows("SELECT e.eventId, p.name, e.inbound FROM protocol_events e "
                   "JOIN protocols p ON p.protocolId = e.protocolId ORDER BY e.eventId;"),
              (Rows{{id(tls), "TLS", "1"}, {id(ssh), "SSH", "NULL"}, {id(tlsAgain), "TLS", "0"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM protocols;"), (Rows{{"2"}}));
    EXPECT_EQ(rows("SELECT protocolId FROM protocol_events WHERE eventId = " + id(ssh) + ";"),
              (Rows{{"40"}}));
    EXPECT_EQ(rows("SELECT eventId, taskName, taskLocation, enabled, boundary, arguments, "
                   "workingDirectory, comHandler FROM scheduled_task_events;"),
              (Rows{{id(task.eventIndex), "backup", "/Library/LaunchDaemons/", "1",
                     "2023-11-14 22:13:20", "--all", "NULL", "NULL"}}));
    EXPECT_EQ(rows("SELECT w.eventId, w.userId, f.text, w.query, c.text, w.handler "
                   "FROM wmi_persistence_events w "
                   "JOIN wmi_strings f ON f.stringId = w.eventFilterNameId "
                   "JOIN wmi_strings c ON c.stringId = w.eventConsumerNameId;"),
              (Rows{{id(persistence), "NULL", "filter", "SELECT * FROM __InstanceModificationEvent",
                     "consumer", "cmd /c run"}}));
    EXPECT_EQ(rows("SELECT eventId, applicationName, scriptName, content FROM "
                   "amsi_script_fragments;"),
              (Rows{{id(script), "shell", "deploy.sh", "echo"}}));
}

TEST_F(EventSavingOnMariaDb, HostileRenamePathsAreStoredByteForByte) {
    const std::vector<std::wstring> texts = hostileTexts();
    for (const std::wstring& text : texts) {
        worker_->fileRenames.push_back(
            FileRenameRecord{addEvent(), textTarget(0, 0, L"/" + text + L"/", text, 0)});
    }
    worker_->saveEvents();
    Rows expected;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expected.push_back({std::to_string(worker_->eventRecords[i].id),
                            hexOf(L"/" + texts[i] + L"/"), hexOf(texts[i])});
    }
    // A text the conversion to UTF-8 refuses (the lone surrogate) arrives empty, as everywhere
    // else, and names no token row.
    EXPECT_EQ(rows("SELECT r.eventId, COALESCE(HEX(d.dirName), ''), COALESCE(HEX(f.fileName), '') "
                   "FROM file_rename_events r LEFT JOIN directories d ON d.dirId = r.dirId "
                   "LEFT JOIN files f ON f.fileId = r.fileId ORDER BY r.eventId;"),
              expected);
}

TEST_F(EventSavingOnMariaDb, SetWiseSideDataReadsBackThroughTheStoredEventReader) {
    rows("INSERT INTO modules (moduleId) VALUES (501);");
    const std::uint64_t load = addEvent(51);
    worker_->additionalModuleEvents.push_back(AdditionalModuleEventRecord{
        load, std::make_shared<ExistingModuleReference>(501, UniqueModuleIdentifier{})});
    const std::uint64_t dns = addEvent(54);
    in_addr v4{};
    v4.s_addr = htonl(0x5DB8D822);
    worker_->addDnsReply(dns, DnsReplyValue(IpV4DnsReply{v4}), 0);
    worker_->addDnsReply(dns, DnsReplyValue(TxtDnsReply{5, L"Alias.example.com"}), 1);
    worker_->addDnsReply(dns, DnsReplyValue(TxtDnsReply{16, std::wstring(5000, L't')}), 2);
    // Another resolution with one of the answers: stored once. One differing in case alone is
    // an answer of its own.
    const std::uint64_t again = addEvent(54);
    worker_->addDnsReply(again, DnsReplyValue(TxtDnsReply{5, L"alias.example.com"}), 0);
    worker_->addDnsReply(again, DnsReplyValue(TxtDnsReply{5, L"Alias.example.com"}), 1);
    const std::uint64_t query = addEvent(66);
    const auto client = std::make_shared<ExistingProcessReference>(13, 0, 0, nullptr, nullptr);
    worker_->wmiQueries.push_back(
        WmiQueryEventRecord{query, L"SELECT * FROM Win32_Process", true, L"host.example", client});
    // A method call naming the same machine takes the same name row.
    const std::uint64_t call = addEvent(65);
    worker_->wmiExecutions.push_back(WmiExecutionRecord{call, L"Win32_Process", L"Create", L"cmd",
                                                        false, L"host.example", process_});
    const std::uint64_t local = addEvent(66);
    worker_->wmiQueries.push_back(
        WmiQueryEventRecord{local, std::wstring(1000, L'q'), false, L"", emptyProcessReference()});
    const std::uint64_t transfer = addEvent(86);
    addBitsJob(transfer,
               std::make_shared<NewUserReference>(42, L"S-1-5-21-7", 1, L"jo", L"jo@corp", false),
               L"Job1", textTarget(0, 2, L"/srv/share/", L"payload.bin", 0));
    worker_->saveEvents();

    EventContainer container = readBack();
    EXPECT_EQ(eventOf<DllLoadEvent>(container, load).moduleId, 501);
    const auto& replies = eventOf<DnsResolveEvent>(container, dns).replies;
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(std::get<IpV4DnsReply>(replies[0]).address.s_addr, v4.s_addr);
    EXPECT_EQ(std::get<TxtDnsReply>(replies[1]).name, L"Alias.example.com");
    EXPECT_EQ(std::get<TxtDnsReply>(replies[2]).name, std::wstring(4000, L't'));
    const auto& repeated = eventOf<DnsResolveEvent>(container, again).replies;
    ASSERT_EQ(repeated.size(), 2u);
    EXPECT_EQ(std::get<TxtDnsReply>(repeated[0]).name, L"alias.example.com");
    EXPECT_EQ(std::get<TxtDnsReply>(repeated[1]).name, L"Alias.example.com");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM dns_replies;"), (Rows{{"4"}}));

    const auto& wmi = eventOf<WmiQueryEvent>(container, query);
    EXPECT_EQ(wmi.query, L"SELECT * FROM Win32_Process");
    EXPECT_TRUE(wmi.isLocal);
    EXPECT_EQ(wmi.clientMachineFqdn, L"host.example");
    EXPECT_EQ(entryOf(container, query).relatedProcessId, 13);
    EXPECT_EQ(eventOf<WmiQueryEvent>(container, local).query, std::wstring(768, L'q'));
    EXPECT_EQ(entryOf(container, local).relatedProcessId, -1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM wmi_strings WHERE text = 'host.example';"), (Rows{{"1"}}));

    const auto& job = eventOf<BitsJobAddFileEvent>(container, transfer);
    EXPECT_EQ(job.jobOwner.sid, L"S-1-5-21-7");
    EXPECT_EQ(job.jobOwner.userName, L"jo");
    EXPECT_EQ(job.jobTitle, L"Job1");
    EXPECT_EQ(job.fileCount, 3u);
    EXPECT_EQ(rows("SELECT d.dirName, f.fileName, b.remoteMountpoint FROM bits_job_events b "
                   "JOIN directories d ON d.dirId = b.remoteDirId "
                   "JOIN files f ON f.fileId = b.remoteFileId;"),
              (Rows{{"/srv/share/", "payload.bin", "2"}}));
    EXPECT_TRUE(worker_->dnsReplies.empty());
    EXPECT_TRUE(worker_->wmiQueries.empty());
}

TEST_F(EventSavingOnMariaDb, SideDataOfFilteredOutEventsStoresNothing) {
    rows("INSERT INTO modules (moduleId) VALUES (501);");
    const std::uint64_t filtered = addEvent(54, true);
    worker_->addDnsReply(filtered, DnsReplyValue(TxtDnsReply{5, L"a.example"}), 0);
    worker_->wmiQueries.push_back(
        WmiQueryEventRecord{filtered, L"SELECT 1", true, L"host", emptyProcessReference()});
    worker_->additionalModuleEvents.push_back(AdditionalModuleEventRecord{
        filtered, std::make_shared<ExistingModuleReference>(501, UniqueModuleIdentifier{})});
    addBitsJob(filtered, emptyUserReference(), L"t", textTarget(0, 2, L"/x/", L"y", 0));
    // A stored event without a module row names none.
    const std::uint64_t stored = addEvent(51);
    worker_->additionalModuleEvents.push_back(AdditionalModuleEventRecord{
        stored,
        std::make_shared<NewModuleReference>(UniqueModuleIdentifier{}, false, false, nullptr)});
    worker_->saveEvents();
    for (const char* table : {"dns_replies", "events_dns_replies", "wmi_query_events",
                              "wmi_strings", "module_events", "bits_job_events"}) {
        EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM {};", table)), (Rows{{"0"}})) << table;
    }
    EXPECT_TRUE(worker_->additionalModuleEvents.empty());
    EXPECT_TRUE(worker_->bitsJobFiles.empty());
}

TEST_F(EventSavingOnMariaDb, HostileTransferJobTitlesAreStoredByteForByte) {
    const std::vector<std::wstring> texts = hostileTexts();
    const auto owner = std::make_shared<NewUserReference>(42, L"S-1-5-21-7", 1, L"jo", L"", false);
    for (const std::wstring& text : texts) {
        addBitsJob(addEvent(86), owner, text, textTarget(0, 2, L"/" + text + L"/", text, 0));
    }
    // A title longer than its column keeps its first 256 characters.
    addBitsJob(addEvent(86), emptyUserReference(), std::wstring(300, L'j'),
               textTarget(0, 2, L"/a/", L"b", 0));
    worker_->saveEvents();
    Rows expected;
    const std::string ownerId = std::to_string(owner->id);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expected.push_back({std::to_string(worker_->eventRecords[i].id), ownerId, hexOf(texts[i]),
                            hexOf(L"/" + texts[i] + L"/"), hexOf(texts[i])});
    }
    expected.push_back({std::to_string(worker_->eventRecords[texts.size()].id), "NULL",
                        hexOf(std::wstring(256, L'j')), hexOf(L"/a/"), hexOf(L"b")});
    EXPECT_EQ(rows("SELECT b.eventId, b.ownerId, HEX(b.jobTitle), COALESCE(HEX(d.dirName), ''), "
                   "COALESCE(HEX(f.fileName), '') FROM bits_job_events b "
                   "LEFT JOIN directories d ON d.dirId = b.remoteDirId "
                   "LEFT JOIN files f ON f.fileId = b.remoteFileId ORDER BY b.eventId;"),
              expected);
}

// Each loading saver is one retried call: a session lost after some of its statements
// committed starts it over on a new session, which must find what the lost one stored.
TEST_F(EventSavingOnMariaDb, ASaverStartedOverAfterALostSessionStoresEachRowOnce) {
    const auto owner = std::make_shared<NewUserReference>(42, L"S-1-5-21-7", 1, L"jo", L"", false);
    const std::vector<std::string> markers = {
        "INSERT INTO events_dns_replies", "INSERT INTO wmi_string_hashes",
        "INSERT INTO wmi_query_events", "INSERT INTO bits_job_events"};
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const std::string& marker = markers[i];
        worker_->clearBatch();
        const std::uint64_t dns = addEvent(54);
        worker_->addDnsReply(dns, DnsReplyValue(TxtDnsReply{5, L"alias.example"}), 0);
        // A name of its own each time, so that the lost session's rows are all there is.
        worker_->wmiQueries.push_back(WmiQueryEventRecord{addEvent(66), L"SELECT 1", false,
                                                          fmt::format(L"far{}.example", i),
                                                          emptyProcessReference()});
        addBitsJob(addEvent(86), owner, L"job", textTarget(0, 2, L"/srv/", L"f", 0));
        const std::size_t before = faulty_->countOf(marker);
        faulty_->arm(delayed_test::FaultyConnections::Fault::KillSession, marker);
        worker_->saveEvents();
        EXPECT_EQ(faulty_->countOf(marker) - before, 2u) << marker;
    }
    EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT replyId) FROM events_dns_replies;"),
              (Rows{{"4", "1"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM dns_replies;"), (Rows{{"1"}}));
    EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT clientMachineId) FROM wmi_query_events;"),
              (Rows{{"4", "4"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM wmi_strings;"), (Rows{{"4"}}));
    EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT ownerId) FROM bits_job_events;"),
              (Rows{{"4", "1"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM process_owners;"), (Rows{{"1"}}));
}

// The loaded texts pass through the data file, whose fields end at tabs and lines.
TEST_F(EventSavingOnMariaDb, HostileLoadedTextsAreStoredByteForByte) {
    std::vector<std::wstring> texts = hostileTexts();
    texts.push_back(L"tab\there\nline\\N");
    texts.push_back(L"\\N");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::uint64_t dns = addEvent(54);
        worker_->addDnsReply(dns, DnsReplyValue(TxtDnsReply{16, texts[i]}), 0);
        worker_->wmiQueries.push_back(WmiQueryEventRecord{
            addEvent(66), texts[i], false, L"m" + texts[i], emptyProcessReference()});
    }
    worker_->saveEvents();
    Rows replies;
    Rows queries;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        replies.push_back({std::to_string(worker_->eventRecords[2 * i].id), hexOf(texts[i])});
        queries.push_back({std::to_string(worker_->eventRecords[2 * i + 1].id), hexOf(texts[i]),
                           hexOf(L"m" + texts[i])});
    }
    EXPECT_EQ(rows("SELECT e.eventId, HEX(r.replyText) FROM events_dns_replies e "
                   "JOIN dns_replies r ON r.replyId = e.replyId ORDER BY e.eventId;"),
              replies);
    // The name the conversion refuses arrives empty, which names no machine.
    EXPECT_EQ(rows("SELECT w.eventId, HEX(w.query), COALESCE(HEX(s.text), '') "
                   "FROM wmi_query_events w LEFT JOIN wmi_strings s "
                   "ON s.stringId = w.clientMachineId ORDER BY w.eventId;"),
              queries);
}

// A folder or file name longer than its column is stored cut to it, once: a later flush that
// names it again finds that row.
TEST_F(EventSavingOnMariaDb, ANameLongerThanItsColumnIsStoredCutAndFoundAgain) {
    const std::wstring folder = L"/" + std::wstring(400, L'd') + L"/";
    const std::wstring file = std::wstring(300, L'f');
    for (int flush = 0; flush < 2; ++flush) {
        worker_->clearBatch();
        addFileEvent(kSavedTime + flush, folder, file);
        addFileEvent(kSavedTime + flush, L"/short/", L"f" + std::to_wstring(flush));
        worker_->saveEvents();
    }
    EXPECT_EQ(rows("SELECT CHAR_LENGTH(d.dirName), CHAR_LENGTH(f.fileName), COUNT(*) FROM events "
                   "e JOIN directories d ON d.dirId = e.dirId JOIN files f ON f.fileId = e.fileId "
                   "GROUP BY d.dirId, f.fileId ORDER BY 1 DESC, 2 DESC;"),
              (Rows{{"330", "260", "2"}, {"7", "2", "1"}, {"7", "2", "1"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM files;"), (Rows{{"3"}}));
}

// The names a first flush stored are matched by the next, whether their texts go within the
// match's statement or, past half of what the server takes in one, through a loaded table: each
// name that could break a literal or a JSON text stays one row, byte for byte, cut to its
// column, and names the events of both flushes.
TEST_F(EventSavingOnMariaDb, HostileFileNamesAreMatchedAgainAsTextsOrLoaded) {
    std::vector<std::wstring> hostile = hostileTexts();
    hostile.push_back(L"tab\tline\nquote\" {0} ]\x1f");
    hostile.push_back(std::wstring(300, L'\\'));
    const auto stored = [](const std::wstring& name) {
        std::wstring cut = name.substr(0, 260);
        std::replace(cut.begin(), cut.end(), static_cast<wchar_t>(0xD800), L'\uFFFD');
        return hexOf(cut);
    };
    constexpr int kPlainNames = 5000;
    // The server's limit as it was, whatever the test ends in.
    const std::string oldLimit = rows("SELECT @@GLOBAL.max_allowed_packet;").at(0).at(0);
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } restore{[&] { rows(fmt::format("SET GLOBAL max_allowed_packet = {};", oldLimit)); }};
    std::map<std::string, long long> loads;
    for (const char* limit : {"DEFAULT", "65536"}) {
        SCOPED_TRACE(limit);
        rows(fmt::format("SET GLOBAL max_allowed_packet = {};", limit));
        rows("DELETE FROM files; DELETE FROM events; DELETE FROM file_last_use;");
        // The limit is read once a worker.
        const auto worker = writer_worker_test::makeDatabaseWorker<DbSavingWorker>(
            env_, faulty_.get(), &statements_);
        const auto before = statementCounts();
        for (int flush = 0; flush < 2; ++flush) {
            worker->clearBatch();
            for (const std::wstring& name : hostile) {
                addFileEvent(kSavedTime + flush, L"/h/", name, worker.get());
            }
            for (int i = 0; i < kPlainNames; ++i) {
                addFileEvent(kSavedTime + flush, L"/p/", fmt::format(L"plain{}.txt", i),
                             worker.get());
            }
            worker->saveEvents();
        }
        loads[limit] = statementCounts().at("Com_load") - before.at("Com_load");
        Rows expected;
        for (const std::wstring& name : hostile) {
            expected.push_back({stored(name), "2"});
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rows("SELECT HEX(f.fileName), COUNT(*) FROM events e JOIN files f ON f.fileId = "
                       "e.fileId JOIN directories d ON d.dirId = e.dirId WHERE d.dirName = '/h/' "
                       "GROUP BY f.fileId ORDER BY 1;"),
                  expected);
        EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT fileName) FROM files;"),
                  (Rows{{std::to_string(hostile.size() + kPlainNames),
                         std::to_string(hostile.size() + kPlainNames)}}));
        EXPECT_EQ(rows("SELECT COUNT(*) FROM events WHERE fileId IS NULL;"), (Rows{{"0"}}));
    }
    // Past the limit each half of the names was loaded, in each flush.
    EXPECT_EQ(loads["65536"] - loads["DEFAULT"], 4);
}

}  // namespace
