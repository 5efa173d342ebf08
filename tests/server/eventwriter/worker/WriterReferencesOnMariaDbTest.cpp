// What the writer's worker resolves events into, on a real MariaDB with the project's schema:
// path tokens, modules, process owners and user groups with their cache counters, and the
// saves that insert or find their rows.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/eventwriter/worker/ModuleReferences.h"
#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/eventwriter/worker/WriterWorkerTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/TestPaths.h"

namespace {

using test_support::sha1Of;
using test_support::sha256Of;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kReferencesDatabase = test_support::MariaDbServer::kSchemaDatabase;
constexpr int kReferencesClient = 42;

// The worker with its resolution operations in reach.
class ReferenceWorker : public SqlWriterWorker {
public:
    using SqlWriterWorker::directoryTokens;
    using SqlWriterWorker::fileTokens;
    using SqlWriterWorker::getModuleByHash;
    using SqlWriterWorker::getOrCreateModule;
    using SqlWriterWorker::getPathReference;
    using SqlWriterWorker::getPathToken;
    using SqlWriterWorker::getUserGroupReference;
    using SqlWriterWorker::getUserReference;
    using SqlWriterWorker::newModules;
    using SqlWriterWorker::newProcessOwners;
    using SqlWriterWorker::SqlWriterWorker;
};

template <typename Hash>
std::string hexOfHash(const Hash& hash) {
    std::string text;
    for (std::size_t i = 0; i < hash.buffer().size(); ++i) {
        text += fmt::format("{:02X}", static_cast<unsigned>(hash.buffer().data()[i]));
    }
    return text;
}

class WriterReferencesOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kReferencesDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        rows(test_support::deleteRowsScript(
            {"modules_directory", "modules_file", "modules", "process_owners", "user_groups"}));
        pool_ = server_test::makeLocalMariaDbPool(&env_.reporting, *server_, kReferencesDatabase);
        worker_ = writer_worker_test::makeDatabaseWorker<ReferenceWorker>(env_, pool_.get(),
                                                                          &statements_);
        connection_ = pool_->getConnection(10);
    }

    Rows rows(const std::string& query) const { return server_->run(query, kReferencesDatabase); }

    writer_worker_test::WorkerEnvironment env_;
    const SqlStatementsHandler statements_{EDbmsType::MySql,
                                           test_support::sourcePath("server/sql")};
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<ReferenceWorker> worker_;
    std::shared_ptr<dbc::Connection> connection_;
};

TEST_F(WriterReferencesOnMariaDb, PathTokensAreQueriedOncePerTextAndInsertedOnceBySave) {
    rows("INSERT INTO modules_directory (mdId, mdName) VALUES (7, 'usr/bin/');");
    const Path tool(64, L"usr/bin/tool");

    const PathReference first = worker_->getPathReference(tool);
    EXPECT_EQ(first.knownPathId, 64u);
    EXPECT_EQ(first.directory->getId(), 7);
    EXPECT_EQ(first.file->getId(), -1);
    EXPECT_EQ(env_.cacheStats.pathTokenMisses, 2u);
    EXPECT_EQ(env_.cacheStats.pathTokenHits, 0u);

    // The same path again: the same two objects and no query.
    const PathReference again = worker_->getPathReference(tool);
    EXPECT_EQ(again.directory, first.directory);
    EXPECT_EQ(again.file, first.file);
    EXPECT_EQ(env_.cacheStats.pathTokenMisses, 2u);
    EXPECT_EQ(env_.cacheStats.pathTokenHits, 2u);

    // No separator: the empty directory text is a token like any other.
    const PathReference bare = worker_->getPathReference(Path(64, L"tool"));
    EXPECT_EQ(bare.file, first.file);
    EXPECT_EQ(bare.directory->getId(), -1);
    EXPECT_EQ(worker_->directoryTokens.count(std::wstring_view()), 1u);

    // Saving twice inserts once; after forgetId the row is found again.
    first.file->save(connection_.get(), &statements_);
    const int fileId = first.file->getId();
    EXPECT_GT(fileId, 0);
    first.file->save(connection_.get(), &statements_);
    first.directory->save(connection_.get(), &statements_);
    EXPECT_EQ(first.directory->getId(), 7);
    first.file->forgetId();
    EXPECT_EQ(first.file->getId(), -1);
    first.file->save(connection_.get(), &statements_);
    EXPECT_EQ(first.file->getId(), fileId);
    EXPECT_EQ(rows("SELECT mfId, mfName FROM modules_file;"),
              (Rows{{std::to_string(fileId), "tool"}}));
}

TEST_F(WriterReferencesOnMariaDb, AnInsertChangingNoRowFallsBackToTheLookup) {
    const auto token = worker_->getPathToken(&worker_->fileTokens, L"late.dylib", true);
    ASSERT_EQ(token->getId(), -1);
    // Another writer stores the text after the lookup.
    rows("INSERT INTO modules_file (mfId, mfName) VALUES (31, 'late.dylib');");
    token->save(connection_.get(), &statements_);
    EXPECT_EQ(token->getId(), 31);

    // A directory whose unique key another row holds, but whose own text no row has: neither
    // the insert nor the lookup gives an id, and the error names the text.
    const std::string prefix(330, 'd');
    rows(fmt::format("INSERT INTO modules_directory (mdId, mdName) VALUES (5, '{}x');", prefix));
    const std::wstring clash = utils::utf8ToWide(prefix + "y");
    NewPathTokenReference orphan(clash, false);
    try {
        orphan.save(connection_.get(), &statements_);
        ADD_FAILURE() << "saved without an id";
    } catch (const SqlWriterError& error) {
        EXPECT_THAT(error.what(), testing::HasSubstr("Could not insert nor select a path token: '" +
                                                     prefix + "y'"));
    }
    EXPECT_EQ(orphan.getId(), -1);
}

TEST_F(WriterReferencesOnMariaDb, TextsBeyondTheColumnLimitsAreRefusedBeforeCaching) {
    struct LimitCase {
        bool isFile;
        std::size_t length;
        bool accepted;
    };
    for (const LimitCase& limit : {LimitCase{true, 260, true}, LimitCase{true, 261, false},
                                   LimitCase{false, 330, true}, LimitCase{false, 331, false}}) {
        SCOPED_TRACE(fmt::format("{} of {}", limit.isFile ? "file" : "directory", limit.length));
        PathTokenCache* cache = limit.isFile ? &worker_->fileTokens : &worker_->directoryTokens;
        const std::size_t cached = cache->size();
        const std::uint32_t misses = env_.cacheStats.pathTokenMisses;
        const std::wstring text(limit.length, L'a');
        if (limit.accepted) {
            const auto token = worker_->getPathToken(cache, text, limit.isFile);
            token->save(connection_.get(), &statements_);
            EXPECT_GT(token->getId(), 0);
            EXPECT_EQ(cache->size(), cached + 1);
            continue;
        }
        try {
            worker_->getPathToken(cache, text, limit.isFile);
            ADD_FAILURE() << "accepted";
        } catch (const SqlWriterError& error) {
            EXPECT_THAT(error.what(),
                        testing::HasSubstr(fmt::format(
                            "Exceeded db column length for {} token: '{}'",
                            limit.isFile ? "file" : "directory", std::string(limit.length, 'a'))));
        }
        EXPECT_EQ(cache->size(), cached);
        EXPECT_EQ(env_.cacheStats.pathTokenMisses, misses);
    }
}

TEST_F(WriterReferencesOnMariaDb, ModulesResolveByEitherHashAndUnknownOnesAreCreated) {
    const UniqueModuleIdentifier both(sha1Of(1), sha256Of(2));
    const UniqueModuleIdentifier sha1Only(sha1Of(1), Sha256Hash());
    const UniqueModuleIdentifier sha256Only(Sha1Hash(), sha256Of(2));
    const UniqueModuleIdentifier otherSha256(Sha1Hash(), sha256Of(9));
    rows(fmt::format(
        "INSERT INTO modules (moduleId, sha1, sha256) VALUES (11, 0x{}, 0x{}), "
        "(12, NULL, 0x{});",
        hexOfHash(both.sha1()), hexOfHash(both.sha256()), hexOfHash(otherSha256.sha256())));

    // Found by its SHA-1 alone, the row's both hashes file it, so its SHA-256 alone is a hit.
    const auto bySha1 = worker_->getModuleByHash(sha1Only);
    ASSERT_NE(bySha1, nullptr);
    EXPECT_EQ(bySha1->getId(), 11);
    EXPECT_EQ(bySha1->identifier(), both);
    EXPECT_EQ(worker_->getModuleByHash(sha256Only), bySha1);
    EXPECT_EQ(env_.cacheStats.sha1Misses, 1u);
    EXPECT_EQ(env_.cacheStats.sha1Hits, 1u);

    // A row without a SHA-1 is found by its SHA-256 alone; a stored row takes no data.
    const auto bySha256 = worker_->getModuleByHash(otherSha256);
    ASSERT_NE(bySha256, nullptr);
    EXPECT_EQ(bySha256->getId(), 12);
    EXPECT_FALSE(bySha256->setMetadata(ModuleMetadata(otherSha256)));
    EXPECT_FALSE(bySha256->setCloudData(utils::toTimePoint(1), cloudutils::CloudData()));

    // Unknown: not remembered by the lookup, created once by getOrCreateModule.
    const UniqueModuleIdentifier unknown(sha1Of(50), Sha256Hash());
    EXPECT_EQ(worker_->getModuleByHash(unknown), nullptr);
    EXPECT_EQ(worker_->getModuleByHash(unknown), nullptr);
    EXPECT_EQ(env_.cacheStats.sha1Misses, 4u);
    bool created = false;
    const auto fresh = worker_->getOrCreateModule(unknown, true, false, nullptr, &created);
    EXPECT_TRUE(created);
    EXPECT_EQ(fresh->getId(), -1);
    const auto* freshModule = dynamic_cast<const NewModuleReference*>(fresh.get());
    ASSERT_NE(freshModule, nullptr);
    EXPECT_TRUE(freshModule->fakeHashFlag);
    EXPECT_FALSE(freshModule->systemFlag);
    EXPECT_EQ(worker_->getOrCreateModule(unknown, false, false, nullptr, &created), fresh);
    EXPECT_FALSE(created);
    EXPECT_EQ(worker_->newModules, (std::vector<std::shared_ptr<ModuleReference>>{fresh}));
}

TEST_F(WriterReferencesOnMariaDb, OwnersResolvePerClientAndSaveTheirChanges) {
    rows(
        fmt::format("INSERT INTO process_owners (ownerId, clientId, sid, sidNameUse, username, "
                    "upn) VALUES (3, {}, 'S-1-5-21-9', 1, 'old', 'old@corp');",
                    kReferencesClient));
    const UserInfo stored{L"new", L"", L"S-1-5-21-9", 1};
    const auto owner = worker_->getUserReference(stored);
    EXPECT_EQ(owner->id, 3);
    EXPECT_FALSE(worker_->newProcessOwners);
    // The event that found the row offers nothing: no update.
    owner->save(connection_.get(), &statements_);
    EXPECT_EQ(rows("SELECT username, upn FROM process_owners WHERE ownerId = 3;"),
              (Rows{{"old", "old@corp"}}));
    // The next event's name (its empty UPN changes nothing) is written at the next save, cut.
    const std::wstring longName = L"new" + std::wstring(297, L'n');
    EXPECT_EQ(worker_->getUserReference(UserInfo{longName, L"", L"S-1-5-21-9", 1}), owner);
    EXPECT_EQ(env_.cacheStats.userHits, 1u);
    owner->save(connection_.get(), &statements_);
    EXPECT_EQ(rows("SELECT CHAR_LENGTH(username), upn FROM process_owners WHERE ownerId = 3;"),
              (Rows{{"256", "old@corp"}}));

    // A domain account is stored once for all clients; a name of 300 characters and a UPN of
    // 1100 are cut as the update cuts them, so the insert does not fail under strict mode.
    const UserInfo domain{std::wstring(300, L'u'), std::wstring(1100, L'p'), L"S-1-5-21-1", 3};
    const auto shared = worker_->getUserReference(domain);
    EXPECT_EQ(shared->id, -1);
    EXPECT_TRUE(worker_->newProcessOwners);
    shared->save(connection_.get(), &statements_);
    const int sharedId = shared->id;
    EXPECT_GT(sharedId, 0);
    shared->save(connection_.get(), &statements_);
    // After a failed transaction the owner is saved again and finds its row.
    shared->forgetId();
    shared->save(connection_.get(), &statements_);
    EXPECT_EQ(shared->id, sharedId);
    EXPECT_EQ(rows(fmt::format("SELECT clientId, sid, sidNameUse, CHAR_LENGTH(username), "
                               "CHAR_LENGTH(upn) FROM process_owners WHERE ownerId = {};",
                               sharedId)),
              (Rows{{"-1", "S-1-5-21-1", "3", "256", "1024"}}));

    // Without a SID and of kind 0 an owner is found by its name; of another kind by its
    // (empty) SID: two owners.
    const auto byName = worker_->getUserReference(UserInfo{L"ghost", L"", L"", 0});
    const auto bySid = worker_->getUserReference(UserInfo{L"ghost", L"", L"", 2});
    EXPECT_NE(byName, bySid);
    byName->save(connection_.get(), &statements_);
    bySid->save(connection_.get(), &statements_);
    EXPECT_NE(byName->id, bySid->id);
    EXPECT_EQ(env_.cacheStats.userMisses, 4u);
    // A new worker finds both.
    auto next = std::make_unique<ReferenceWorker>(
        &env_.reporting, pool_.get(), nullptr, env_.computer, nullptr, env_.configuration.get(),
        SqlSyncWriter::kDefaultMode, &statements_, nullptr, nullptr, nullptr, nullptr,
        env_.dataAccess.get(), env_.processCache, &env_.cacheStats, nullptr, nullptr, nullptr,
        boost::none, SqlSyncWriter::StartTime{}, std::function<void()>{},
        std::function<void(const std::unordered_set<int>&)>{},
        std::chrono::microseconds(86'400'000'000), writer_worker_test::noSleep());
    EXPECT_EQ(next->getUserReference(UserInfo{L"ghost", L"", L"", 0})->id, byName->id);
    EXPECT_EQ(next->getUserReference(UserInfo{L"x", L"", L"", 2})->id, bySid->id);
    EXPECT_EQ(next->getUserReference(domain)->id, sharedId);
    EXPECT_FALSE(next->newProcessOwners);
}

TEST_F(WriterReferencesOnMariaDb, UserGroupsResolvePerClientKeyAndSaveOnce) {
    rows(
        fmt::format("INSERT INTO user_groups (groupId, scopeId, sid, name, sidNameUse) VALUES "
                    "(8, {}, 'S-1-5-32-544', 'Administrators', 4);",
                    kReferencesClient));
    const auto admins = worker_->getUserGroupReference(L"S-1-5-32-544", L"Administrators", 4);
    EXPECT_EQ(admins->id, 8);
    // The same SID as a domain group is another row (client key -1).
    const auto domain = worker_->getUserGroupReference(L"S-1-5-32-544", L"Admins", 3);
    EXPECT_NE(domain, admins);
    EXPECT_EQ(domain->id, -1);
    // The first resolution stays, whatever later events say.
    EXPECT_EQ(worker_->getUserGroupReference(L"S-1-5-32-544", L"Renamed", 4), admins);

    domain->save(connection_.get(), &statements_);
    const int domainId = domain->id;
    EXPECT_GT(domainId, 0);
    domain->forgetId();
    domain->save(connection_.get(), &statements_);
    EXPECT_EQ(domain->id, domainId) << "the insert changed no row and the lookup found it";
    EXPECT_EQ(rows(fmt::format("SELECT scopeId, sid, name, sidNameUse FROM user_groups WHERE "
                               "groupId = {};",
                               domainId)),
              (Rows{{"-1", "S-1-5-32-544", "Admins", "3"}}));

    // An empty SID is sent as NULL and stored empty; it is found again by the next worker's
    // lookup.
    const auto anonymous = worker_->getUserGroupReference(L"", L"nobody", 2);
    anonymous->save(connection_.get(), &statements_);
    EXPECT_GT(anonymous->id, 0);
    NewUserGroupReference again(kReferencesClient, L"", 2, L"other");
    again.save(connection_.get(), &statements_);
    EXPECT_EQ(again.id, anonymous->id);
    EXPECT_EQ(emptyUserGroupReference()->id, -1);
    EXPECT_EQ(emptyUserGroupReference(), emptyUserGroupReference());
    EXPECT_EQ(emptyUserReference()->id, -1);
}

}  // namespace
