// The set-wise savers of additional event data on a recording connection: bound multi-row
// INSERTs into their temporary tables, the cut and cached path parts, protocol ids looked up
// once per worker, transfer jobs with their owners, and the side records of filtered-out events
// pruned or left out of their loads.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/FileEvents.h"
#include "server/eventwriter/IFileDirCache.h"
#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlEventSideRecords.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"

namespace {

using writer_worker_test::SharedRecordingPool;
using writer_worker_test::WorkerEnvironment;
using Bindings = test_support::RecordingConnection::Bindings;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kRenameTime = 1'700'000'000'000'000;

class SetSavingWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::additionalModuleEvents;
    using SqlWriterWorker::bitsJobFiles;
    using SqlWriterWorker::dnsReplies;
    using SqlWriterWorker::eventRecords;
    using SqlWriterWorker::fileRenames;
    using SqlWriterWorker::identifiedProtocols;
    using SqlWriterWorker::insertEventsAdditionalData;
    using SqlWriterWorker::protocolIds;
    using SqlWriterWorker::SqlWriterWorker;
    using SqlWriterWorker::wmiQueries;
};

class WriterEventSetSavers : public ::testing::Test {
protected:
    void SetUp() override {
        worker_ = std::make_unique<SetSavingWorker>(
            &env_.reporting, &pool_, nullptr, env_.computer, nullptr, env_.configuration.get(),
            SqlSyncWriter::kDefaultMode, &env_.statements, nullptr, nullptr, nullptr, &cache_,
            env_.dataAccess.get(), env_.processCache, &env_.cacheStats, nullptr, nullptr, nullptr,
            boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    }

    // A stored event (id 500 + position).
    std::uint64_t addStoredRecord(bool filteredOut = false) {
        const FileRenameEvent event(nullptr, utils::toTimePoint(kRenameTime));
        SqlEventRecord& record = worker_->eventRecords.emplace_back(
            event, 1, RecordTarget{}, emptyProcessReference(), emptyProcessReference());
        const std::uint64_t index = worker_->eventRecords.size() - 1;
        record.filteredOut = filteredOut;
        record.id = filteredOut ? -1 : 500 + static_cast<std::int64_t>(index);
        return index;
    }

    void addRename(std::uint64_t index, std::wstring directory, std::wstring file) {
        worker_->fileRenames.push_back(
            FileRenameRecord{index, textTarget(0, 4, directory, file, 0)});
    }

    void addProtocol(std::uint64_t index, const std::wstring& name, bool known, bool inbound) {
        worker_->identifiedProtocols.push_back(
            ProtocolIdentifiedRecord{index, name, known, inbound});
    }

    // Rows of each INSERT_VALUES run into the table named `table`.
    std::vector<std::vector<Bindings>> rowsInto(const std::string& table, std::size_t columns) {
        std::vector<std::vector<Bindings>> statements;
        for (const auto& prepared : pool_.connection->log->prepared) {
            if (prepared->statement.id != ESqlStatement::INSERT_VALUES ||
                prepared->statement.text.find(table) == std::string::npos) {
                continue;
            }
            for (const Bindings& run : prepared->runs) {
                std::vector<Bindings> rows(run.size() / columns);
                for (const auto& [index, binding] : run) {
                    rows[static_cast<std::size_t>(index) / columns][index % columns] = binding;
                }
                statements.push_back(rows);
            }
        }
        return statements;
    }

    std::size_t countOf(ESqlStatement id) const {
        std::size_t count = 0;
        for (const auto& statement : pool_.connection->log->statements) {
            count += statement.id == id ? 1 : 0;
        }
        return count + pool_.runsOf(id).size();
    }

    WorkerEnvironment env_;
    SharedRecordingPool pool_;
    writer_worker_test::MapFileDirCache cache_;
    std::unique_ptr<SetSavingWorker> worker_;
};

TEST_F(WriterEventSetSavers, RenamesGoInBoundChunksOfAThousand) {
    for (int i = 0; i < 1001; ++i) {
        addRename(addStoredRecord(), L"/Users/o'neil/", L"a\\b.txt");
    }
    worker_->insertEventsAdditionalData();
    const auto chunks = rowsInto("events_file_rename_temp", 9);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 1000u);
    EXPECT_EQ(chunks[1].size(), 1u);
    const Bindings& last = chunks[1][0];
    EXPECT_EQ(last.at(0).value, "1500");
    EXPECT_EQ(last.at(1).value, "2023-11-14 22:13:20");
    EXPECT_EQ(last.at(2).value, "4");
    // The texts are parameters, byte for byte; the statement text holds none of them.
    EXPECT_EQ(last.at(3).value, "/Users/o'neil/");
    EXPECT_EQ(last.at(6).value, "a\\b.txt");
    for (const auto& prepared : pool_.connection->log->prepared) {
        EXPECT_EQ(prepared->statement.text.find("neil"), std::string::npos);
    }
    EXPECT_EQ(countOf(ESqlStatement::UPDATE_TEMP_DIRECTORIES), 2u);
    EXPECT_EQ(countOf(ESqlStatement::UPDATE_TEMP_FILES), 2u);
    EXPECT_EQ(countOf(ESqlStatement::INSERT_EVENTS_FILE_RENAME), 1u);
    EXPECT_TRUE(worker_->fileRenames.empty());
}

TEST_F(WriterEventSetSavers, ALongDirectoryIsLookedUpAndWrittenCut) {
    const std::wstring directory(400, L'd');
    const std::wstring cached(400, L'c');
    cache_.directories[cached.substr(0, 330)] = 77;
    addRename(addStoredRecord(), directory, L"f");
    addRename(addStoredRecord(), cached, L"f");
    worker_->insertEventsAdditionalData();
    ASSERT_EQ(cache_.looked.size(), 2u);
    EXPECT_EQ(cache_.looked[0], directory.substr(0, 330));
    const auto rows = rowsInto("events_file_rename_temp", 9).at(0);
    EXPECT_EQ(rows[0].at(3).value, std::string(330, 'd'));
    EXPECT_EQ(rows[0].at(4).setter, "setNull");
    EXPECT_EQ(rows[1].at(3).setter, "setNull");
    EXPECT_EQ(rows[1].at(4).value, "77");
    EXPECT_EQ(rows[1].at(5).value, "0");
}

TEST_F(WriterEventSetSavers, AProtocolIsInsertedOnceAndItsMissingFlagIsNull) {
    pool_.connection->log->affectedRows = 1;
    pool_.connection->log->lastInsertId = 8;
    addProtocol(addStoredRecord(), L"TLS", false, false);
    addProtocol(addStoredRecord(), L"TLS", true, true);
    addProtocol(addStoredRecord(), L"TLS", true, false);
    worker_->insertEventsAdditionalData();
    EXPECT_EQ(pool_.runsOf(ESqlStatement::INSERT_PROTOCOL).size(), 1u);
    const auto rows = rowsInto("events_protocol_temp", 4).at(0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at(2).value, "8");
    EXPECT_EQ(rows[0].at(3).setter, "setNull");
    EXPECT_EQ(rows[1].at(3).value, "1");
    EXPECT_EQ(rows[2].at(3).value, "0");
    EXPECT_EQ(countOf(ESqlStatement::INSERT_PROTOCOL_EVENTS), 1u);
    // The ids outlive the batch.
    addProtocol(addStoredRecord(), L"TLS", false, false);
    worker_->insertEventsAdditionalData();
    EXPECT_EQ(pool_.runsOf(ESqlStatement::INSERT_PROTOCOL).size(), 1u);
}

TEST_F(WriterEventSetSavers, AnExistingProtocolIsFoundOrTheSaverEnds) {
    addProtocol(addStoredRecord(), L"SMB", true, false);
    pool_.connection->log
        ->answers[env_.statements.getStatement(ESqlStatement::GET_PROTOCOL).text] = {{"12"}};
    worker_->insertEventsAdditionalData();
    EXPECT_EQ(worker_->protocolIds.at(L"SMB"), 12);

    pool_.connection->log->answers.clear();
    addProtocol(addStoredRecord(), L"QUIC", true, false);
    try {
        worker_->insertEventsAdditionalData();
        FAIL() << "no error";
    } catch (const SqlWriterError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Can't find protocol: 'QUIC' at ", 0), 0u)
            << error.what();
    }
    EXPECT_EQ(countOf(ESqlStatement::GET_PROTOCOL), 2u);
    EXPECT_EQ(worker_->identifiedProtocols.size(), 1u);
}

TEST_F(WriterEventSetSavers, AnInsertedProtocolWithoutIdEndsTheSaver) {
    pool_.connection->log->affectedRows = 1;
    addProtocol(addStoredRecord(), L"SSH", true, false);
    EXPECT_THROW(worker_->insertEventsAdditionalData(), SqlWriterError);
    EXPECT_TRUE(worker_->protocolIds.empty());
}

TEST_F(WriterEventSetSavers, SideRecordsOfFilteredOutEventsWriteNothing) {
    const std::uint64_t filtered = addStoredRecord(true);
    addRename(filtered, L"/a/", L"b");
    addProtocol(filtered, L"TLS", true, true);
    worker_->insertEventsAdditionalData();
    EXPECT_TRUE(pool_.connection->log->prepared.empty());
    EXPECT_TRUE(pool_.connection->log->statements.empty());
    EXPECT_TRUE(worker_->fileRenames.empty());
    EXPECT_TRUE(worker_->identifiedProtocols.empty());
}

TEST_F(WriterEventSetSavers, TransferJobsSaveTheirOwnersOnceAndBindEveryValue) {
    const auto owner = std::make_shared<ExistingUserReference>(31, L"jo", L"");
    owner->setName(L"joe");
    cache_.files[L"f.bin"] = 88;
    worker_->bitsJobFiles.push_back(BitsJobAddFileEventRecord{
        addStoredRecord(), owner, L"it's", 2, textTarget(0, 2, L"/srv/", L"f.bin", 0)});
    worker_->bitsJobFiles.push_back(BitsJobAddFileEventRecord{
        addStoredRecord(), owner, std::wstring(300, L't'), 1, textTarget(0, 0, L"/x/", L"y", 0)});
    worker_->bitsJobFiles.push_back(BitsJobAddFileEventRecord{
        addStoredRecord(), emptyUserReference(), L"", 1, textTarget(0, 0, L"/x/", L"y", 0)});
    worker_->insertEventsAdditionalData();
    EXPECT_EQ(pool_.runsOf(ESqlStatement::UPDATE_PO_NAME_AND_UPN).size(), 1u);
    const auto rows = rowsInto("events_bits_job_add_file_temp", 12).at(0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at(0).value, "500");
    EXPECT_EQ(rows[0].at(2).value, "31");
    EXPECT_EQ(rows[0].at(3).value, "it's");
    EXPECT_EQ(rows[0].at(4).value, "2");
    EXPECT_EQ(rows[0].at(5).value, "2");
    EXPECT_EQ(rows[0].at(6).value, "/srv/");
    EXPECT_EQ(rows[0].at(9).setter, "setNull");
    EXPECT_EQ(rows[0].at(10).value, "88");
    EXPECT_EQ(rows[1].at(3).value, std::string(256, 't'));
    EXPECT_EQ(rows[2].at(2).setter, "setNull");
    for (const auto& prepared : pool_.connection->log->prepared) {
        EXPECT_EQ(prepared->statement.text.find("it's"), std::string::npos);
    }
    EXPECT_EQ(countOf(ESqlStatement::UPDATE_TEMP_DIRECTORIES), 2u);
    EXPECT_EQ(countOf(ESqlStatement::INSERT_BITS_JOB_ADD_FILE_EVENTS), 1u);
    EXPECT_TRUE(worker_->bitsJobFiles.empty());
}

// Filtered out: the pruning savers run nothing, the loading ones their whole frame over an
// empty file, so that the statements a batch costs stay the same.
TEST_F(WriterEventSetSavers, FilteredOutSideRecordsLoadEmptyFilesOrNothing) {
    const std::uint64_t filtered = addStoredRecord(true);
    worker_->additionalModuleEvents.push_back(AdditionalModuleEventRecord{
        filtered, std::make_shared<ExistingModuleReference>(7, UniqueModuleIdentifier{})});
    worker_->bitsJobFiles.push_back(BitsJobAddFileEventRecord{
        filtered, emptyUserReference(), L"t", 1, textTarget(0, 0, L"/x/", L"y", 0)});
    worker_->dnsReplies.push_back(DnsReplyEventRecord{filtered, L"a.example", 5, 0});
    worker_->wmiQueries.push_back(
        WmiQueryEventRecord{filtered, L"SELECT 1", true, L"host", emptyProcessReference()});
    worker_->insertEventsAdditionalData();
    std::vector<ESqlStatement> ran;
    for (const auto& statement : pool_.connection->log->statements) {
        ran.push_back(statement.id);
    }
    using S = ESqlStatement;
    EXPECT_EQ(ran, (std::vector<S>{S::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS, S::BULK_INSERT,
                                   S::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS, S::BULK_INSERT,
                                   S::INSERT_DNS_REPLIES_FROM_TEMP,
                                   S::INSERT_EVENTS_DNS_REPLY_FROM_TEMP, S::DROP_TEMPORARY_TABLE,
                                   S::TRUNCATE_TABLE, S::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS,
                                   S::BULK_INSERT, S::FETCH_MISSING_WMI_STRING_IDS_TO_TEMP_TABLE,
                                   S::FETCH_MISSING_WMI_CLIENT_MACHINES_STRING_IDS_TO_TEMP_TABLE,
                                   S::INSERT_MISSING_WMI_STRINGS_FROM_TEMP_TABLE,
                                   S::INSERT_MISSING_WMI_CLIENT_MACHINES_STRINGS_FROM_TEMP_TABLE,
                                   S::FETCH_MISSING_WMI_STRING_IDS_TO_TEMP_TABLE,
                                   S::FETCH_MISSING_WMI_CLIENT_MACHINES_STRING_IDS_TO_TEMP_TABLE,
                                   S::INSERT_WMI_QUERY_EVENTS_FROM_TEMP_TABLE, S::TRUNCATE_TABLE}));
    EXPECT_TRUE(pool_.connection->log->prepared.empty());
    EXPECT_TRUE(worker_->additionalModuleEvents.empty());
    EXPECT_TRUE(worker_->bitsJobFiles.empty());
    EXPECT_TRUE(worker_->dnsReplies.empty());
    EXPECT_TRUE(worker_->wmiQueries.empty());
}

}  // namespace
