// The flush's module steps on a real MariaDB with the project's schema: new modules inserted or
// found by the procedure, the signature vote over stored votes, origins, file origins and
// module paths, a module insert and a path step whose session is killed once, two writers
// inserting one module at once, and the procedure's parameters as the binding table names them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/ModuleInsertParameters.h"
#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/SqlTransaction.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "server/writers/DelayedWritersTestSupport.h"
#include "support/MariaDbSuite.h"
#include "support/MockModuleInfo.h"
#include "support/TestPaths.h"

namespace {

using test_support::sha1Of;
using test_support::sha256Of;
using writer_worker_test::hashHexOf;
using Rows = std::vector<std::vector<std::string>>;
using ::testing::_;

// The tests of this suite share one database with the project's tables, which is why SetUp empties
// the tables they use.
constexpr const char* kModuleSavingDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Opens the single module steps, and the queues they read, to the tests. Each step can then be run
// alone and its rows checked before the next one.
class StoringWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::directoryTokens;
    using SqlWriterWorker::emailOrigins;
    using SqlWriterWorker::fileTokens;
    using SqlWriterWorker::getOrCreateModule;
    using SqlWriterWorker::getPathToken;
    using SqlWriterWorker::insertNewModule;
    using SqlWriterWorker::moduleFileOrigins;
    using SqlWriterWorker::moduleFileOriginTypes;
    using SqlWriterWorker::modulePaths;
    using SqlWriterWorker::newModules;
    using SqlWriterWorker::originUrls;
    using SqlWriterWorker::saveModuleFileOrigins;
    using SqlWriterWorker::saveModuleOrigins;
    using SqlWriterWorker::saveModulePaths;
    using SqlWriterWorker::saveModules;
    using SqlWriterWorker::signatureVoting;
    using SqlWriterWorker::SqlWriterWorker;
};

// Workers write through pool_, or through a wrapper around it, and the tests read the result back
// with rows(), which asks the server directly. Faults put on a worker's connections therefore do
// not touch the checks.
class WriterModuleSavingOnMariaDb : public test_support::MariaDbSuite {
protected:
    // Runs once for the suite: the server and the schema are set up a single time, and the tests
    // differ only in the rows they put in.
    static void SetUpTestSuite() { startMariaDbWithSchema(kModuleSavingDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // A return from the base SetUp does not end this one, so the missing server has to be
        // noticed here, before *server_ is used below.
        if (!server_) {
            return;
        }
        // Emptied before each test rather than after it, so rows left by a test that stopped
        // halfway cannot spoil the counts of the next one.
        rows(test_support::deleteRowsScript({"modules", "modules_metadata", "modules_file",
                                             "modules_directory", "module_origin_urls",
                                             "module_origin_emails", "module_drops", "module_paths",
                                             "module_file_origins", "modules_statistics"}));
        // Stands in for the cache without keeping anything: each call applies the change to a
        // fresh record of that id and returns the result. The result of the change itself is
        // ignored.
        ON_CALL(cache_, updateModuleMetadata(_, _))
            .WillByDefault(
                [](const UniqueModuleIdentifier& id, std::function<bool(ModuleMetadata*)> change) {
                    ModuleMetadata record(id);
                    change(&record);
                    return std::make_shared<const ModuleMetadata>(record);
                });
        pool_ = server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kModuleSavingDatabase);
        worker_ = makeWorker(pool_.get(), env_.computer);
    }

    // The pool and the computer are parameters because the tests need further writers: a second
    // one on the same tables, one on faulty connections, and one that reports for another
    // computer.
    std::unique_ptr<StoringWorker> makeWorker(dbc::IConnectionManager* pool,
                                              std::shared_ptr<INode> computer) {
        return std::make_unique<StoringWorker>(
            &env_.reporting, pool, nullptr, std::move(computer), &cache_, env_.configuration.get(),
            SqlSyncWriter::kModuleWork, &statements_, nullptr, nullptr, nullptr, nullptr,
            env_.dataAccess.get(), env_.processCache, &env_.cacheStats, nullptr, nullptr, nullptr,
            boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
            std::function<void(const std::unordered_set<int>&)>{},
            std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    }

    // A module new to `worker`, saved; its row id.
    std::shared_ptr<ModuleReference> savedModule(StoringWorker& worker, std::uint8_t n,
                                                 const wchar_t* fileName = nullptr) {
        // Without a file name the module gets a null token. The type is spelled out because both
        // branches of the conditional have to agree on it.
        const auto file = fileName != nullptr
                              ? worker.getPathToken(&worker.fileTokens, fileName, true)
                              : std::shared_ptr<PathTokenReference>();
        // The module is known by its SHA-1 only, and a different n gives a different module. The
        // tables are empty at the start of a test, so the first look-up finds nothing and the
        // module is queued as new.
        auto module = worker.getOrCreateModule(UniqueModuleIdentifier(sha1Of(n), Sha256Hash()),
                                               false, true, file);
        // Only the save gives the module its row id, so callers can use getId() on what is
        // returned.
        worker.saveModules();
        return module;
    }

    Rows rows(const std::string& query) const { return server_->run(query, kModuleSavingDatabase); }

    // worker_ holds pointers to the members above it. Being declared last it is destroyed first,
    // so this order has to stay.
    writer_worker_test::WorkerEnvironment env_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    ::testing::NiceMock<MockModuleInfoCache> cache_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<StoringWorker> worker_;
};

TEST_F(WriterModuleSavingOnMariaDb, TheProcedureMatchesTheBindingTable) {
    const Rows parameters =
        rows(fmt::format("SELECT ORDINAL_POSITION, DATA_TYPE FROM information_schema.PARAMETERS "
                         "WHERE SPECIFIC_SCHEMA = '{}' AND SPECIFIC_NAME = 'insert_module' "
                         "ORDER BY ORDINAL_POSITION;",
                         kModuleSavingDatabase));
    // An assertion, because the loop below indexes the rows with the table's positions and would
    // read past the end if the procedure had fewer parameters.
    ASSERT_EQ(parameters.size(), kModuleInsertParameters.size());
    for (const ModuleInsertParameter& parameter : kModuleInsertParameters) {
        // The table counts from 0 and the database from 1: the entry with index 0 has to be the
        // parameter at ordinal position 1. A parameter moved in the procedure but not in the table
        // shows up as a wrong type or position.
        EXPECT_EQ(
            parameters[parameter.index],
            (std::vector<std::string>{std::to_string(parameter.index + 1), parameter.sqlType}))
            << parameter.name;
    }
    const std::string text = statements_.getStatement(ESqlStatement::PROC_INSERT_MODULE).text;
    // Each parameter needs its own placeholder in the call. One too few or too many would make the
    // binding by position fail.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '?')),
              kModuleInsertParameters.size());
}

TEST_F(WriterModuleSavingOnMariaDb, ModulesAreInsertedOnceAndFoundByTheNextWriter) {
    // A module that is not stored yet comes back as a NewModuleReference, and only that type takes
    // metadata. Were the module found in the database, the cast would give null.
    auto module = std::dynamic_pointer_cast<NewModuleReference>(
        worker_->getOrCreateModule(UniqueModuleIdentifier(sha1Of(1), Sha256Hash()), false, true,
                                   worker_->getPathToken(&worker_->fileTokens, L"a.dylib", true)));
    // The reference was created with the SHA-1 alone; the SHA-256 comes in with the metadata. The
    // row checked below has both.
    ModuleMetadata metadata(UniqueModuleIdentifier(sha1Of(1), sha256Of(2)));
    metadata.processSignType = ModuleSignType::Valid;
    metadata.processSignerName = L"Signer";
    metadata.fileSize = 77;
    // The metadata has to be set before the save, as that one call writes both the module's row
    // and its metadata row.
    module->setMetadata(metadata);
    worker_->saveModules();
    const std::string id = std::to_string(module->getId());
    ASSERT_GT(module->getId(), 0);
    EXPECT_EQ(rows("SELECT HEX(m.sha1), HEX(m.sha256), m.flags, f.mfName, m.fileSize FROM "
                   "modules m JOIN modules_file f ON f.mfId = m.mfId;"),
              (Rows{{hashHexOf(sha1Of(1)), hashHexOf(sha256Of(2)), "1", "a.dylib", "77"}}));
    // Valid is stored as 80. No cloud data was set, and the row then has the 2015 timestamp and no
    // age.
    EXPECT_EQ(rows("SELECT moduleId, signerName, signType, cloudTimestamp, cloudAge FROM "
                   "modules_metadata;"),
              (Rows{{id, "Signer", "80", "2015-01-01 00:00:00", "NULL"}}));

    // Another writer that met the module before the row existed finds it: its flags win.
    auto late = makeWorker(pool_.get(), env_.computer);
    const auto again = late->getOrCreateModule(UniqueModuleIdentifier(sha1Of(1), Sha256Hash()),
                                               true, false, nullptr);
    ASSERT_EQ(again->getId(), module->getId());
    // Built by hand, because getOrCreateModule would now find the stored row. This is the state of
    // a writer that looked before the row existed and still has the insert ahead of it.
    auto stale = std::make_shared<NewModuleReference>(
        UniqueModuleIdentifier(sha1Of(1), Sha256Hash()), false, true, nullptr);
    late->newModules.push_back(stale);
    late->saveModules();
    EXPECT_EQ(stale->getId(), module->getId());
    // Still a single row, but its flags went from 1 to 4: the late insert ended at the existing
    // row instead of adding another.
    EXPECT_EQ(rows("SELECT COUNT(*), MAX(flags) FROM modules;"), (Rows{{"1", "4"}}));
}

// Two writers look a new module up before either has inserted it: both find none and both
// insert. The sessions run at READ COMMITTED, as many servers are set, so their look-ups lock
// nothing; a third session's gap lock holds both inserts until both writers have looked.
TEST_F(WriterModuleSavingOnMariaDb, TwoWritersInsertingOneModuleAtOnceShareItsRow) {
    // The level is set for the whole server, so the destructor puts it back however the test ends.
    // Otherwise the tests after this one would run under it.
    struct Isolation {
        explicit Isolation(test_support::MariaDbServer& server) : server(server) {
            server.run("SET GLOBAL TRANSACTION ISOLATION LEVEL READ COMMITTED;");
        }
        ~Isolation() { server.run("SET GLOBAL TRANSACTION ISOLATION LEVEL REPEATABLE READ;"); }
        test_support::MariaDbServer& server;
    } isolation(*server_);
    // Sessions opened from now on take the level.
    const auto pool =
        server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kModuleSavingDatabase);
    // The observer needs a session of its own, since the holder's is inside a transaction and the
    // writers' are about to block.
    const auto observer = pool->getConnection(10);
    // A module may be known by either hash alone, and each hash is searched by its own condition.
    // The lock has to cover the gap that this very insert goes into, so each case names its own.
    const struct {
        UniqueModuleIdentifier identifier;
        std::string gap;
    } cases[] = {
        {UniqueModuleIdentifier(sha1Of(3), Sha256Hash()),
         fmt::format("sha1 = 0x{}", hashHexOf(sha1Of(3)))},
        {UniqueModuleIdentifier(Sha1Hash(), sha256Of(4)),
         fmt::format("sha256 = 0x{}", hashHexOf(sha256Of(4)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        const auto holder = pool->getConnection(10);
        // At READ COMMITTED a locking read of a missing row takes no gap lock, and nothing would
        // hold the inserts back. The level has to be raised before the transaction starts, as it
        // applies to the next one.
        server_test::runStatement(*holder,
                                  "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        auto gapLock = std::make_unique<SqlTransaction>(&statements_, holder.get());
        // The row does not exist, so FOR UPDATE locks the gap where it would go. Inserts into that
        // gap wait, while plain reads pass.
        server_test::runStatement(*holder,
                                  "SELECT moduleId FROM modules WHERE " + c.gap + " FOR UPDATE");

        std::vector<std::unique_ptr<StoringWorker>> writers;
        // Sized up front: each thread writes only its own element, so the two need no lock and the
        // vector does not move while they run.
        std::vector<std::shared_ptr<ModuleReference>> modules(2);
        std::vector<std::thread> threads;
        // Both workers are made before the first thread starts, as a later push_back could move
        // the vector while a thread reads it.
        for (std::size_t i = 0; i < 2; ++i) {
            writers.push_back(makeWorker(pool.get(), env_.computer));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference, which holds because the threads are joined within this pass.
            threads.emplace_back([&, i] {
                modules[i] = writers[i]->getOrCreateModule(c.identifier, false, true, nullptr);
                writers[i]->saveModules();
            });
        }
        // Until both inserts wait on the gap lock, or long enough for them to have come to it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Ends as soon as two transactions wait for a lock, and after three seconds at the latest.
        // Releasing the gap earlier could let one writer finish before the other has looked, and
        // the two inserts would no longer meet.
        while (std::chrono::steady_clock::now() < deadline &&
               server_test::firstRowOf(*observer,
                                       "SELECT COUNT(*) FROM information_schema.INNODB_TRX "
                                       "WHERE trx_state = 'LOCK WAIT'")
                       .at(0) != "2") {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Releases the gap, so both waiting inserts go ahead at nearly the same moment.
        gapLock->commit();
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Neither writer failed, and the one that came second took over the id of the first one's
        // row.
        EXPECT_EQ(modules[0]->getId(), modules[1]->getId());
        EXPECT_EQ(rows("SELECT COUNT(*) FROM modules;"), (Rows{{"1"}}));
        // The next case also expects a single row, so this one's has to go first.
        rows("DELETE FROM modules; DELETE FROM modules_metadata;");
    }
}

TEST_F(WriterModuleSavingOnMariaDb, TheVoteCountsTheComputersStoredVotes) {
    // Module 5 has two votes of 80, the number Valid is stored as, against one of 70. Its NULL row
    // is no vote against: counted as one, it would make two against two. Module 6 has one vote of
    // each.
    rows(
        "INSERT INTO modules_statistics (moduleId, scopeId, firstTime, signatureVote) VALUES "
        "(5, 1, '2024-01-01', 80), (5, 2, '2024-01-01', 70), (5, 3, '2024-01-01', 80), "
        "(5, 4, '2024-01-01', NULL), (6, 1, '2024-01-01', 80), (6, 2, '2024-01-01', 70);");
    EXPECT_TRUE(worker_->signatureVoting(5, ModuleSignType::Valid));
    EXPECT_FALSE(worker_->signatureVoting(5, ModuleSignType::None));
    // A tie rejects both; no votes accept anything.
    EXPECT_FALSE(worker_->signatureVoting(6, ModuleSignType::Valid));
    EXPECT_FALSE(worker_->signatureVoting(6, ModuleSignType::None));
    // Module 7 has no rows at all, so there is nothing to outvote the type.
    EXPECT_TRUE(worker_->signatureVoting(7, ModuleSignType::Adhoc));
}

TEST_F(WriterModuleSavingOnMariaDb, OriginsAndFileOriginsAreStored) {
    const auto module = savedModule(*worker_, 1);
    const auto parent = savedModule(*worker_, 2);
    const std::string id = std::to_string(module->getId());
    const std::string parentId = std::to_string(parent->getId());

    // A URL once per client, an e-mail as often as reported, an executable once.
    const auto other =
        makeWorker(pool_.get(), std::make_shared<Node>(NodeInfo{}, false, 43, 0, NodeInfo::Uuid{}));
    // Three reports from two computers: 42 reports twice, 43 once. The second round of the same
    // worker must add nothing, so each table ends with two rows.
    for (StoringWorker* worker : {worker_.get(), worker_.get(), other.get()}) {
        worker->originUrls.push_back(ModuleOriginUrl{module, L"https://a/x"});
        // The second member is the module that dropped the first. It is stored as the dropping
        // module, and the URL's module as the dropped one.
        worker->moduleFileOrigins.push_back(ModuleFileOriginRecord{module, parent});
        worker->saveModuleOrigins();
        EXPECT_TRUE(worker->originUrls.empty());
    }
    ModuleEmailOrigin mail{module, L"from@x", L"to@y", L"Hi", std::nullopt};
    worker_->emailOrigins.push_back(mail);
    // The second mail differs from the first only in its time. Both are kept, and NULL sorts first
    // in ascending order, which fixes the order of the rows below.
    mail.received = 1'700'000'000'000'000;
    worker_->emailOrigins.push_back(mail);
    worker_->saveModuleOrigins();
    EXPECT_EQ(rows("SELECT moduleId, clientId, url FROM module_origin_urls ORDER BY clientId;"),
              (Rows{{id, "42", "https://a/x"}, {id, "43", "https://a/x"}}));
    EXPECT_EQ(
        rows("SELECT sender, receiver, subject, received FROM module_origin_emails "
             "ORDER BY received;"),
        (Rows{{"from@x", "to@y", "Hi", "NULL"}, {"from@x", "to@y", "Hi", "2023-11-14 22:13:20"}}));
    EXPECT_EQ(rows("SELECT droppingModuleId, droppedModuleId, clientId FROM module_drops "
                   "ORDER BY clientId;"),
              (Rows{{parentId, id, "42"}, {parentId, id, "43"}}));

    worker_->moduleFileOriginTypes.emplace(module, 0);
    // Run twice on purpose: the origin of a module on one computer has a single row, and a
    // repeated save must leave it at that.
    worker_->saveModuleFileOrigins();
    worker_->saveModuleFileOrigins();
    EXPECT_EQ(rows("SELECT moduleId, clientId, fileOrigin FROM module_file_origins;"),
              (Rows{{id, "42", "0"}}));
}

TEST_F(WriterModuleSavingOnMariaDb, PathsAreStoredOnceAndSetTheMainFile) {
    const auto module = savedModule(*worker_, 1);
    const std::string id = std::to_string(module->getId());
    // The path is a known-folder number, here 64, together with a directory and a file token. The
    // row holds just these three ids and no path text.
    const PathReference path{64,
                             worker_->getPathToken(&worker_->directoryTokens, L"usr/lib/", false),
                             worker_->getPathToken(&worker_->fileTokens, L"libx.dylib", true)};
    // The last member marks this file as the module's main one. The module was saved without a
    // file name, so the mfId checked below can only come from this step.
    worker_->modulePaths.insert({module, path, true});
    worker_->saveModulePaths();
    const std::string fileId = std::to_string(path.file->getId());
    EXPECT_EQ(rows("SELECT moduleId, knownPathId, mdId, mfId FROM module_paths;"),
              (Rows{{id, "64", std::to_string(path.directory->getId()), fileId}}));
    EXPECT_EQ(rows("SELECT mfId FROM modules;"), (Rows{{fileId}}));

    // The stored path is not inserted again, but the main file is set anyway.
    rows("UPDATE modules SET mfId = 999;");
    // Nothing new is queued. The 999 gives way to the file's id, so the entry was still there for
    // the second save.
    worker_->saveModulePaths();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM module_paths;"), (Rows{{"1"}}));
    EXPECT_EQ(rows("SELECT mfId FROM modules;"), (Rows{{fileId}}));
}

TEST_F(WriterModuleSavingOnMariaDb, APathStepKilledOnceStoresItsTokensOnce) {
    // Killing a session takes a second one, so the killer has its own connection beside those the
    // worker uses.
    const auto killer = pool_->getConnection(10);
    delayed_test::FaultyConnections faults(*pool_, *killer);
    auto worker = makeWorker(&faults, env_.computer);
    // Saved before the fault is armed, so the kill hits the path step and not the module's insert.
    const auto module = savedModule(*worker, 1);
    const PathReference path{0, worker->getPathToken(&worker->directoryTokens, L"opt/", false),
                             worker->getPathToken(&worker->fileTokens, L"tool", true)};
    worker->modulePaths.insert({module, path, false});
    // The session dies at the first statement that contains this text, and the step has to start
    // over on another connection.
    faults.arm(delayed_test::FaultyConnections::Fault::KillSession, "INTO module_paths");
    worker->saveModulePaths();
    // One killed attempt and one repeat.
    EXPECT_EQ(faults.countOf("INTO module_paths"), 2u);
    // A killed session loses what it had not committed, and the repeat must make up for it
    // exactly: no row would mean a lost token, two a token stored twice.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM modules_directory WHERE mdName = 'opt/';"), (Rows{{"1"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM modules_file WHERE mfName = 'tool';"), (Rows{{"1"}}));
    // The ids the tokens hold in memory have to be those of the rows that lasted, not of rows lost
    // with the first attempt.
    EXPECT_EQ(
        rows(fmt::format("SELECT mdId, mfId FROM module_paths;")),
        (Rows{{std::to_string(path.directory->getId()), std::to_string(path.file->getId())}}));
}

TEST_F(WriterModuleSavingOnMariaDb, AModuleInsertKilledOnceStoresItsFileTokenAndRowOnce) {
    const auto killer = pool_->getConnection(10);
    delayed_test::FaultyConnections faults(*pool_, *killer);
    auto worker = makeWorker(&faults, env_.computer);
    // Armed before the module is saved, the other way round than in the path test, because here
    // the insert of the module itself is to be hit.
    faults.arm(delayed_test::FaultyConnections::Fault::KillSession, "CALL insert_module");
    const auto module = savedModule(*worker, 1, L"killed.dylib");
    EXPECT_EQ(faults.countOf("CALL insert_module"), 2u);
    // The join gives a row only if the module's mfId leads to a stored file name. An id left over
    // from the killed attempt would yield no row at all.
    EXPECT_EQ(rows("SELECT m.moduleId, f.mfName FROM modules m JOIN modules_file f ON "
                   "f.mfId = m.mfId;"),
              (Rows{{std::to_string(module->getId()), "killed.dylib"}}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM modules_file;"), (Rows{{"1"}}));
}

}  // namespace
