// The module reads, lookups, hash bans and cloud data of DataAccess against a real MariaDB with
// the project's schema. The stored digests are python3 hashlib's of short texts, so that the
// hashes the data layer binds and reads back are checked against an outside source.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/storage/server/ModuleInfoStorageServer.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "server/MySQLException.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/dataaccess/RevisionCounters.h"
#include "server/groups/GroupsCache.h"
#include "server/modules/ModuleRecords.h"
#include "server/records/ModuleFamilyRecords.h"
#include "server/records/ModuleHashMap.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

// Runs module reads, lookups, hash bans and metadata writes through a real database and compares
// them with rows written by SQL and digests computed by Python. The base fixture empties the
// tables before a case and gives it an observer connection for seeding, apart from the pool that
// serves the data access under test. Retry cases swap in a pool that fails one statement, and the
// ban cases extend the fixture with readers for audit records and log lines. The final case needs
// no database: it records what would be sent in SQL Server's dialect.
constexpr const char* kModulesDatabase = test_support::MariaDbServer::kSchemaDatabase;

// SHA-1, SHA-256 and MD5 of each input line, in lower-case hex, one line each.
constexpr const char* kModuleDigestOracle = R"(
import hashlib, sys
for line in sys.stdin:
    data = line.rstrip('\n').encode()
    print(hashlib.sha1(data).hexdigest(), hashlib.sha256(data).hexdigest(),
          hashlib.md5(data).hexdigest())
)";

// Lower-case hex without a prefix: 40, 64 and 32 digits.
struct ModuleDigests {
    std::string sha1;
    std::string sha256;
    std::string md5;
};

// The texts go to Python one per line and the digests come back in the same order, so a text must
// not contain a line break, which would shift the results against their inputs.
std::vector<ModuleDigests> digestsOf(const std::vector<std::string>& texts) {
    std::string input;
    for (const std::string& text : texts) {
        input += text + "\n";
    }
    std::vector<ModuleDigests> digests;
    for (const std::string& line : test_support::runPython(kModuleDigestOracle, input)) {
        // The offsets follow the line's layout: SHA-1 fills 0 to 39, a blank, SHA-256 fills 41 to
        // 104, a blank, and MD5 starts at 106.
        digests.push_back({line.substr(0, 40), line.substr(41, 64), line.substr(106, 32)});
    }
    return digests;
}

// Expects exactly 2 * N hex digits, such as 40 for the 20 bytes of a SHA-1.
template <std::size_t N>
StaticBufferHash<N> moduleHashBytes(const std::string& hex) {
    const std::string bytes = utils::fromHex(hex.data(), hex.size());
    std::array<std::uint8_t, N> buffer{};
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return StaticBufferHash<N>(buffer);
}

// An empty string leaves that hash default-constructed, which means "not known". Cases use this to
// ask for a module by one of its hashes alone.
UniqueModuleIdentifier moduleIdentifier(const std::string& sha1, const std::string& sha256) {
    return UniqueModuleIdentifier(
        sha1.empty() ? Sha1Hash() : Sha1Hash(moduleHashBytes<20>(sha1)),
        sha256.empty() ? Sha256Hash() : Sha256Hash(moduleHashBytes<32>(sha256)));
}

// Uses the same form as hexdigest(), so stored and expected digests can be compared as text.
std::string lowerHex(const std::uint8_t* bytes, std::size_t size) {
    return utils::toHex(bytes, size, true, '\0');
}

// Lets a component that asks a factory for its data access work on the fixture's database. Each
// request runs the function again, and the number passed to create() is ignored.
class ModuleAccessFactory : public da::IDataAccessFactory {
public:
    explicit ModuleAccessFactory(std::function<std::shared_ptr<da::IDataAccess>()> make)
        : make_(std::move(make)) {}

protected:
    std::shared_ptr<da::IDataAccess> create(int) override { return make_(); }

private:
    std::function<std::shared_ptr<da::IDataAccess>()> make_;
};

// Lock wait time-outs on one statement: an error the retry loop runs the operation again for.
using ModuleFaultPool = server_test::StatementFaultPool;

class ModulesOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() {
        startMariaDbWithSchema(kModulesDatabase, "");
        // Python is run once per suite, and not at all when no server could be started.
        if (server_) {
            digests_ = digestsOf({"alpha", "beta", "gamma", "delta"});
        }
    }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // Without a server there is nothing to connect to, so the connection, the pool and the
        // data access stay null.
        if (!server_) {
            return;
        }
        // Static state of DataAccess outlives its objects. It is cleared before the case sets its
        // own retry wait below, and again in TearDown so that later suites in the same process
        // start without this suite's settings.
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kModulesDatabase);
        for (const char* table :
             {"modules", "modules_file", "modules_metadata", "modules_statistics", "processes",
              "process_loaded_modules", "modules_directory", "banned_hashes", "action_history",
              "module_origin_urls", "module_origin_emails", "module_drops", "module_file_origins",
              "module_events", "computer_groups", "module_dynamic_detections",
              "module_filtering_rules", "module_filtering_rule_stats"}) {
            sql(fmt::format("DELETE FROM {}", table));
        }
        // The configuration and the pool receive the same path: the data access writes its bulk
        // files there, and the pool's connections are allowed to load from there.
        const std::string bulkDirectory = (scratch_.path() / "bulk").string();
        configuration_ =
            std::make_unique<bulk_test::BulkConfiguration>(scratch_.path(), bulkDirectory);
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kModulesDatabase,
                                                  bulkDirectory);
        // Retries follow each other without a pause, so the cases that provoke lock errors do not
        // slow the run down.
        SqlRetryWait wait;
        wait.wait = [](std::int64_t) { return false; };
        DataAccess::setRetryWaitForTesting(wait);
        access_ = makeAccess();
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Returns a further data access over the same pool, for the threads of the concurrent case and
    // for the factory. The cast is needed because the configuration hands out a const pointer
    // where the constructor takes a non-const one.
    std::unique_ptr<DataAccess> makeAccess() {
        return std::make_unique<DataAccess>(
            &reporting_, pool_.get(), const_cast<ConfigurationManager*>(configuration_->get()),
            &handler_, nullptr, 10);
    }

    // Runs on the observer's connection, outside the pool, so seeding is not touched by errors
    // planted in a wrapping pool.
    void sql(const std::string& text) { server_test::runStatement(*observer_, text); }
    // Values come back as text, and a NULL column reads as the string "NULL".
    std::vector<test_support::MariaDbServer::Row> rows(const std::string& query) {
        return server_->run(query, kModulesDatabase);
    }

    // Module `id` named `name` with the digests of `digest`; `sha1` and `sha256` may replace
    // the hashes by SQL of their own.
    void addModule(long long id, const std::string& name, const ModuleDigests& digest,
                   const std::string& sha1 = {}, const std::string& sha256 = {},
                   const std::string& md5 = {}) {
        // The file name row shares the module's id, which is why cases that add further names
        // start at 10. IGNORE keeps a name row already stored under that id instead of failing.
        sql(fmt::format("INSERT IGNORE INTO modules_file (mfId, mfName) VALUES ({0}, '{1}')", id,
                        name));
        // The replacements are inserted as raw SQL, so the word NULL gives a real NULL; an empty
        // argument means the digest's own value.
        sql(
            fmt::format("INSERT INTO modules (moduleId, sha1, sha256, md5, mfId) VALUES ({}, {}, "
                        "{}, {}, {})",
                        id, sha1.empty() ? "0x" + digest.sha1 : sha1,
                        sha256.empty() ? "0x" + digest.sha256 : sha256,
                        md5.empty() ? "0x" + digest.md5 : md5, id));
    }

    UniqueModuleIdentifier idOf(const ModuleDigests& digest) const {
        return moduleIdentifier(digest.sha1, digest.sha256);
    }

    // Entries 0 to 3 belong to alpha, beta, gamma and delta. Several cases store the first ones
    // and use entry 3 as a hash that the database does not hold.
    inline static std::vector<ModuleDigests> digests_;
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    test_support::TempDir scratch_;
    std::unique_ptr<bulk_test::BulkConfiguration> configuration_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    // Declared last, so it is destroyed first: it works through raw pointers to the members above.
    std::unique_ptr<DataAccess> access_;
};

// One module row whose every nullable column is NULL, then single columns changed from it: the
// readers' NULL tests and their byte-length and flag rules.
TEST_F(ModulesOnMariaDb, ModuleRowColumnsReadByTheirRules) {
    const ModuleDigests& d = digests_[0];
    addModule(1, "tool", d, {}, {}, "NULL");
    da::Module bare;
    // These three fields are filled in beforehand to show that a NULL column clears an older value
    // instead of leaving it in place.
    bare.cloudTimestamp = std::tm{};
    bare.fileSize = 9;
    bare.companyName = "earlier";
    ASSERT_TRUE(access_->getModule(&bare, 1, 1));
    EXPECT_EQ(bare.id, 1);
    EXPECT_EQ(bare.name, "tool");
    EXPECT_EQ(lowerHex(bare.moduleHash.sha1().buffer().data(), 20), d.sha1);
    EXPECT_EQ(lowerHex(bare.moduleHash.sha256().buffer().data(), 32), d.sha256);
    EXPECT_FALSE(bare.md5);
    EXPECT_FALSE(bare.fileSize);
    EXPECT_FALSE(bare.companyName);
    EXPECT_FALSE(bare.cloudTimestamp) << "a NULL cloud time is no time";
    EXPECT_FALSE(bare.cloudData.age);
    EXPECT_FALSE(bare.cloudData.status);
    EXPECT_FALSE(bare.blocked);
    EXPECT_FALSE(bare.firstSeen);
    EXPECT_FALSE(bare.whitelistType);
    EXPECT_FALSE(bare.omrinScore);
    EXPECT_EQ(bare.machinesCount, 0U);
    EXPECT_TRUE(bare.names.empty());

    // `change` may hold several statements separated by "; ", applied in turn to the bare row;
    // `check` then sees the module as read afterwards.
    struct Case {
        const char* label;
        std::string change;
        std::function<void(const da::Module&)> check;
    };
    const std::vector<Case> cases = {
        {"cloud time 2015-01-01 00:00:00",
         "INSERT INTO modules_metadata (moduleId, cloudTimestamp) VALUES (1, '2015-01-01 "
         "00:00:00')",
         [](const da::Module& m) { EXPECT_FALSE(m.cloudTimestamp); }},
        {"cloud time 2015-01-01 00:00:01",
         "INSERT INTO modules_metadata (moduleId, cloudTimestamp) VALUES (1, '2015-01-01 "
         "00:00:01')",
         [](const da::Module& m) {
             // One second earlier the time reads as none, so the limit is exact: midnight of
             // 2015-01-01 counts as unset and the second after it as a time.
             ASSERT_TRUE(m.cloudTimestamp);
             EXPECT_EQ(m.cloudTimestamp->tm_sec, 1);
             // tm_year counts from 1900, so 115 is 2015.
             EXPECT_EQ(m.cloudTimestamp->tm_year, 115);
         }},
        // The stored columns are BINARY and pad what is shorter: the length rules are about
        // columns of varying length.
        {"31-byte SHA-256",
         fmt::format("ALTER TABLE modules MODIFY sha256 VARBINARY(32) NULL; "
                     "UPDATE modules SET sha256 = 0x{} WHERE moduleId = 1",
                     d.sha256.substr(0, 62)),
         [](const da::Module& m) {
             // The 62 digits make 31 bytes. The short value is dropped rather than padded, and the
             // SHA-1 beside it is unaffected.
             EXPECT_TRUE(m.moduleHash.sha1().isValid());
             EXPECT_FALSE(m.moduleHash.sha256().isValid());
         }},
        {"15-byte MD5",
         "ALTER TABLE modules MODIFY md5 VARBINARY(17) NULL; UPDATE modules SET md5 = 0x" +
             d.md5.substr(0, 30) + " WHERE moduleId = 1",
         [](const da::Module& m) { EXPECT_FALSE(m.md5); }},
        {"17-byte MD5",
         "ALTER TABLE modules MODIFY md5 VARBINARY(17) NULL; UPDATE modules SET md5 = 0x" + d.md5 +
             "00 WHERE moduleId = 1",
         [](const da::Module& m) { EXPECT_FALSE(m.md5); }},
        {"16-byte MD5", "UPDATE modules SET md5 = 0x" + d.md5 + " WHERE moduleId = 1",
         [&](const da::Module& m) {
             ASSERT_TRUE(m.md5);
             EXPECT_EQ(lowerHex(m.md5->data(), 16), d.md5);
         }},
        {"flags 6", "UPDATE modules SET flags = 6 WHERE moduleId = 1",
         [](const da::Module& m) {
             // 6 is 2 + 4: the safe mark is 2 and the fake-hash mark is 4, so the system mark
             // stays off.
             EXPECT_TRUE(m.flags.safe);
             EXPECT_TRUE(m.flags.fakeHash);
             EXPECT_FALSE(m.flags.system);
         }},
        {"blocked 0",
         "INSERT INTO banned_hashes (sha1, blocked, version) VALUES (0x" + d.sha1 + ", 0, 1)",
         [](const da::Module& m) { EXPECT_EQ(m.blocked, false); }},
        {"cloud data and statistics",
         "INSERT INTO modules_metadata (moduleId, cloudAge, cloudRating, cloudStatus, cloudVolume, "
         "cloudReputation, whitelistType, signType) VALUES (1, 3, 7, 128, 1000, 1, 2, 80); "
         "INSERT INTO modules_statistics (moduleId, scopeId, firstTime, trafficSize, executions, "
         "seenCount) VALUES (1, 1, '2024-05-06 07:08:09', 70, 5, 2)",
         [](const da::Module& m) {
             EXPECT_EQ(m.cloudData.age, 3U);
             // The names cross over here: the column cloudRating fills cloudData.reputation, while
             // the column cloudReputation fills cloudHvReputation. The values 7 and 1 differ so
             // that a mix-up shows.
             EXPECT_EQ(m.cloudData.reputation, 7U);
             EXPECT_EQ(m.cloudData.status, cloudutils::CloudDetectionStatus{128});
             EXPECT_EQ(m.cloudData.volume, 1000U);
             EXPECT_EQ(m.cloudHvReputation, 1);
             EXPECT_EQ(m.whitelistType, hv::AndvarWhitelistType::Nimbra);
             EXPECT_EQ(m.processSignType, 80);
             ASSERT_TRUE(m.firstSeen);
             EXPECT_EQ(m.firstSeen->tm_hour, 7);
             EXPECT_EQ(m.outboundSize, 70U);
             EXPECT_EQ(m.executionsCount, 5U);
             EXPECT_EQ(m.machinesCount, 2U);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case begins from the bare row. Rows a former case added are removed first, then
        // the module's own columns are put back.
        sql("DELETE FROM modules_metadata");
        sql("DELETE FROM banned_hashes");
        sql("DELETE FROM modules_statistics");
        // This has to come before the ALTER: the columns can shrink to 32 and 16 bytes only once
        // the 17-byte MD5 is gone and the SHA-256 has its full length again.
        sql(fmt::format("UPDATE modules SET sha256 = 0x{}, md5 = NULL, flags = 0", d.sha256));
        // The emptying of tables in SetUp does not undo a changed column type. A case that widens
        // a column therefore needs another case after it in the list, whose start restores the
        // schema for the tests that follow.
        sql("ALTER TABLE modules MODIFY sha256 BINARY(32) NULL, MODIFY md5 BINARY(16) NULL");
        // Cuts the text at "; " and runs the pieces one by one. For the last piece find() gives
        // npos, substr() takes the rest, and start moves to the end of the text. A value inside a
        // statement must not contain "; ".
        for (std::size_t start = 0; start < c.change.size();) {
            const std::size_t end = c.change.find("; ", start);
            sql(c.change.substr(start, end - start));
            start = end == std::string::npos ? c.change.size() : end + 2;
        }
        da::Module module;
        ASSERT_TRUE(access_->getModule(&module, 1, 1));
        c.check(module);
        // Asking by SHA-1 alone has to give the same module as asking by id, in every case of the
        // table.
        da::Module byHash;
        ASSERT_TRUE(access_->getModule(&byHash, moduleIdentifier(d.sha1, ""), 1));
        EXPECT_TRUE(byHash == module);
    }
    // A lookup that finds nothing returns false and leaves the caller's module as it was, whether
    // it asks by id or by hash.
    da::Module untouched;
    untouched.id = 77;
    EXPECT_FALSE(access_->getModule(&untouched, 404, 1));
    EXPECT_FALSE(access_->getModule(&untouched, idOf(digests_[3]), 1));
    EXPECT_EQ(untouched.id, 77);
}

TEST_F(ModulesOnMariaDb, NamesAreSortedOnceEach) {
    addModule(1, "tool", digests_[0]);
    sql("INSERT INTO modules_file (mfId, mfName) VALUES (10, 'b'), (11, 'a')");
    // The names are those under which processes ran the module. Name 'b' is used twice and listed
    // once; 'tool', the module's own file name, is absent because no process refers to it.
    sql("INSERT INTO processes (processId, moduleId, fileId) VALUES (1, 1, 10), (2, 1, 11), "
        "(3, 1, 10)");
    da::Module module;
    ASSERT_TRUE(access_->getModule(&module, 1, 1));
    EXPECT_EQ(module.names, (std::vector<std::string>{"a", "b"}));
}

// Ten thousand hashes go to the database as one bulk data file; the modules come back once
// each, whichever of their hashes the caller knew.
TEST_F(ModulesOnMariaDb, CachedDataOfTenThousandHashesThroughTheBulkTable) {
    // The sequence table supplies 1 to 10000. The database hashes the decimal text of the number,
    // the same text that Python receives below, so both sides arrive at equal digests. Odd numbers
    // get flag 2, the safe mark.
    sql("INSERT INTO modules (moduleId, sha1, sha256, flags) SELECT seq, UNHEX(SHA1(seq)), "
        "UNHEX(SHA2(seq, 256)), IF(seq % 2, 2, 0) FROM seq_1_to_10000");
    std::string input;
    for (int i = 1; i <= 10000; ++i) {
        input += std::to_string(i) + "\n";
    }
    std::vector<UniqueModuleIdentifier> ids;
    int index = 0;
    for (const std::string& line : test_support::runPython(kModuleDigestOracle, input)) {
        // Every fifth caller knows only the SHA-1, every third only the SHA-256.
        ++index;
        const std::string sha1 = index % 3 == 0 && index % 5 != 0 ? "" : line.substr(0, 40);
        const std::string sha256 = index % 5 == 0 ? "" : line.substr(41, 64);
        ids.push_back(moduleIdentifier(sha1, sha256));
    }
    ASSERT_EQ(ids.size(), 10000U);
    // The three elements put in beforehand are replaced, not counted: exactly 10000 must come
    // back.
    std::vector<da::ModuleCachedData> out(3);
    ASSERT_TRUE(access_->getModuleCachedData(&out, ids));
    ASSERT_EQ(out.size(), 10000U);
    // A set of ids tells 10000 different modules apart from 10000 rows with repeats.
    std::set<std::int64_t> seen;
    for (const da::ModuleCachedData& row : out) {
        seen.insert(row.metadata.id);
        EXPECT_EQ(row.safe, row.metadata.id % 2 == 1) << row.metadata.id;
    }
    EXPECT_EQ(seen.size(), 10000U);

    ModuleHashMap<GenericObjectInfo> named;
    ASSERT_TRUE(access_->getModulesIdsAndNamesByHash(ids, &named));
    EXPECT_EQ(named.size(), 10000U);
    // Known by its SHA-256 alone, found by the row's two hashes.
    const auto first = named.find(ids[2]);
    ASSERT_NE(first, named.end());
    // ids[2] was built from the third line, the text "3", and the module with that number was
    // hashed from the same text.
    EXPECT_EQ(first->second.id, 3);
    EXPECT_TRUE(first->first.sha1().isValid()) << "completed with the stored SHA-1";
}

TEST_F(ModulesOnMariaDb, AnEmptyHashListRunsNothing) {
    // No data file can be written without its directory: an empty list must not try.
    DataAccess access(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    // The two elements survive. An empty request leaves the output alone, whereas a request with
    // hashes replaces it.
    std::vector<da::ModuleCachedData> out(2);
    EXPECT_TRUE(access.getModuleCachedData(&out, {}));
    EXPECT_EQ(out.size(), 2U);
    bool called = false;
    // The callback returns false, so a true result together with the untouched mark shows that the
    // empty list ends before the callback.
    EXPECT_TRUE(access.getModulesByHashCore({}, [&](dbc::Connection*, std::string_view) {
        called = true;
        return false;
    }));
    EXPECT_FALSE(called);
    ModuleHashMap<GenericObjectInfo> named;
    EXPECT_TRUE(access.getModulesIdsAndNamesByHash({}, &named));
    EXPECT_TRUE(named.empty());
    // The callback sees the table's own name.
    std::string table;
    EXPECT_TRUE(access_->getModulesByHashCore({idOf(digests_[0])},
                                              [&](dbc::Connection*, std::string_view name) {
                                                  table = name;
                                                  return true;
                                              }));
    EXPECT_EQ(table, "temp_modules_to_find");
}

TEST_F(ModulesOnMariaDb, MetadataAndStatisticsConditions) {
    const ModuleDigests& a = digests_[0];
    const ModuleDigests& b = digests_[1];
    addModule(1, "one", a);
    addModule(2, "two", b);
    sql("INSERT INTO modules_metadata (moduleId, text1, cloudTimestamp) VALUES (1, 'Maker', "
        "'2024-01-01 00:00:00')");
    sql("INSERT INTO computer_groups (groupId, name, groupUuid, isGroup) VALUES (7, 'pc', "
        "0x0102030405060708090A0B0C0D0E0F10, 0)");
    sql("INSERT INTO modules_statistics (moduleId, scopeId, firstTime, lastUse) VALUES "
        "(1, 1, '2024-02-02 00:00:00', NULL), (2, 7, '2024-03-03 00:00:00', "
        "'2024-03-04 05:06:07')");
    sql("INSERT INTO processes (processId, moduleId, fileId) VALUES (1, 2, 2)");

    da::ModuleMetadata metadata;
    // The name given beforehand has to disappear: no process ran module 1, and its stored file
    // name does not count as a name here.
    metadata.names = {"kept?"};
    ASSERT_TRUE(access_->getModuleMetadata(moduleIdentifier(a.sha1, ""), &metadata));
    EXPECT_EQ(metadata.id, 1);
    EXPECT_EQ(metadata.companyName, "Maker");
    EXPECT_TRUE(metadata.names.empty());
    EXPECT_TRUE(metadata.cloudTimestamp);
    EXPECT_FALSE(access_->getModuleMetadata(idOf(digests_[3]), &metadata));

    // A SHA-1 of twenty zero bytes is no SHA-1: the SHA-256 finds module 2, on its computer.
    boost::uuids::uuid device{};
    // Bytes 1 to 16 spell the groupUuid of computer 7 inserted above.
    for (std::uint8_t i = 0; i < 16; ++i) {
        device.data[i] = static_cast<std::uint8_t>(i + 1);
    }
    // The first two questions are equal and must give one row. The third names a device, which
    // selects that computer's statistics instead of the whole network's.
    const std::vector<da::ModuleAndDevices> asked = {
        {moduleIdentifier(a.sha1, ""), {}},
        {moduleIdentifier(a.sha1, ""), {}},
        {moduleIdentifier(std::string(40, '0'), b.sha256), {device}},
    };
    std::vector<da::ModuleCachedData> out(1);
    ASSERT_TRUE(access_->getModuleCachedDataWithStatistics(&out, asked));
    // Two rows, not three: the repeated question is merged and the element already in the vector
    // is replaced.
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0].metadata.id, 1);
    // tm_mon counts from 0, so 1 is February, the firstTime stored under scope 1.
    EXPECT_EQ(out[0].metadata.contextTime->tm_mon, 1) << "the whole network's first time";
    EXPECT_TRUE(out[0].metadata.names.empty());
    EXPECT_EQ(out[1].metadata.id, 2);
    // With a device the time is the last use on that computer, 05:06:07; its first time would give
    // hour 0.
    EXPECT_EQ(out[1].metadata.contextTime->tm_hour, 5);
    EXPECT_EQ(out[1].metadata.names, (std::vector<std::string>{"two"}));

    std::vector<da::ModuleCachedData> untouched(1);
    // One question has two all-zero hashes and the other is default-constructed. Neither can be
    // looked up, so the call succeeds and leaves the output alone.
    EXPECT_TRUE(access_->getModuleCachedDataWithStatistics(
        &untouched, {{moduleIdentifier(std::string(40, '0'), std::string(64, '0')), {}}, {}}));
    EXPECT_EQ(untouched.size(), 1U);
}

TEST_F(ModulesOnMariaDb, TopStatisticsAndOrigins) {
    addModule(1, "one", digests_[0]);
    addModule(2, "two", digests_[1]);
    addModule(3, "three", digests_[2]);
    sql("UPDATE modules SET flags = 4 WHERE moduleId = 3");
    // The third row belongs to module 2 as well, but to scope 7. Its 999 events must not appear,
    // since the top list reads scope 1, where module 2 has 200.
    sql("INSERT INTO modules_statistics (moduleId, scopeId, firstTime, trafficSize, fileEvents, "
        "exeDrops, dnsEvents, events) VALUES (1, 1, '2024-01-01', 10, 11, 12, 13, 100), "
        "(2, 1, '2024-01-01', 20, 0, 0, 0, 200), (2, 7, '2024-01-01', 1, 1, 1, 1, 999)");
    da::ModuleStatisticsList top(1);
    ASSERT_TRUE(access_->getTopModulesStatistics(5, &top));
    // One element was there before and two are appended. Module 3 has no statistics row and is
    // left out.
    ASSERT_EQ(top.size(), 3U);
    // Index 0 is the caller's own element; the busiest module follows at 1 and the quieter one at
    // 2.
    EXPECT_EQ(top[1].second.counts[telemetry::EventsStatistic::kTotal], 200U);
    EXPECT_EQ(top[2].second.counts[telemetry::EventsStatistic::kTrafficSize], 10U);
    // The plain indexes belong to the columns seeded above: 1 to fileEvents, 18 to exeDrops and 5
    // to dnsEvents. The distinct values 11, 12 and 13 would reveal swapped columns.
    EXPECT_EQ(top[2].second.counts[1], 11U);
    EXPECT_EQ(top[2].second.counts[18], 12U);
    EXPECT_EQ(top[2].second.counts[5], 13U);
    EXPECT_EQ(lowerHex(top[2].first.sha1().buffer().data(), 20), digests_[0].sha1);

    // The cache resolves a group to its computers: 51 lies inside group 50, while client 99 is
    // outside and its rows must not show.
    auto cache = createGroupsCache();
    const auto group = cache->addNode(NodeInfo{L"group", {}}, true, 50, 0, {});
    const auto pc = cache->addNode(NodeInfo{L"pc", {}}, false, 51, 0, {});
    cache->setParent(group, pc);
    sql("INSERT INTO module_origin_urls (moduleId, clientId, url) VALUES (1, 51, 'https://b'), "
        "(1, 51, 'https://a'), (1, 99, 'https://elsewhere')");
    sql("INSERT INTO module_origin_emails VALUES (1, 51, 'from@x', 'to@y', 'Hi', "
        "'2024-06-07 08:09:10')");
    // A row reads as dropper, dropped module and client. Modules 2 and 3 dropped module 1 on
    // client 51, and module 1 dropped module 2 there; its drop of module 3 was on client 99 and
    // does not count.
    sql("INSERT INTO module_drops VALUES (2, 1, 51), (3, 1, 51), (1, 2, 51), (1, 3, 99)");
    da::ModuleOrigins origins;
    origins.originUrls = {"earlier"};
    ASSERT_TRUE(access_->getModuleOrigins(1, group, &origins));
    EXPECT_EQ(origins.originUrls, (std::vector<std::string>{"earlier", "https://a", "https://b"}));
    ASSERT_EQ(origins.originEmails.size(), 1U);
    EXPECT_EQ(origins.originEmails[0].subject, "Hi");
    EXPECT_EQ(origins.originEmails[0].received.tm_min, 9);
    ASSERT_EQ(origins.originExecutables.size(), 2U);
    EXPECT_EQ(origins.originExecutables[0].moduleId, 2);
    EXPECT_TRUE(origins.originExecutables[0].moduleHash.sha1().isValid());
    EXPECT_EQ(origins.originExecutables[1].moduleId, 3);
    // Module 3 carries flag 4, the fake-hash mark, so its hash is withheld while its id and name
    // are still reported.
    EXPECT_FALSE(origins.originExecutables[1].moduleHash.isValid()) << "a fake hash";
    EXPECT_EQ(origins.originExecutables[1].name, "three");
    ASSERT_EQ(origins.droppedExecutables.size(), 1U);
    EXPECT_EQ(origins.droppedExecutables[0].moduleId, 2);
}

// The origins are four queries appending to the caller's lists; when the third fails and the
// whole read runs again, what the first attempt appended must not stay twice.
TEST_F(ModulesOnMariaDb, ARetriedOriginsReadDoesNotAppendTwice) {
    addModule(1, "one", digests_[0]);
    addModule(2, "two", digests_[1]);
    auto cache = createGroupsCache();
    const auto pc = cache->addNode(NodeInfo{L"pc", {}}, false, 51, 0, {});
    sql("INSERT INTO module_origin_urls (moduleId, clientId, url) VALUES (1, 51, 'https://a')");
    sql("INSERT INTO module_origin_emails VALUES (1, 51, 'from@x', 'to@y', 'Hi', "
        "'2024-06-07 08:09:10')");
    sql("INSERT INTO module_drops VALUES (2, 1, 51)");
    // The third query fails once. By then the URLs and the e-mails of the first attempt have been
    // read, so these are the lists that could come out double.
    ModuleFaultPool faults(pool_.get(), ESqlStatement::GET_MODULE_ORIGIN_EXECUTABLES_FOR_CLIENTS,
                           1);
    DataAccess access(&reporting_, &faults, nullptr, &handler_, nullptr, 10);
    da::ModuleOrigins origins;
    origins.originUrls = {"from the caller"};
    ASSERT_TRUE(access.getModuleOrigins(1, pc, &origins));
    // Shows that the error did occur and that the success below comes from a second attempt.
    EXPECT_EQ(faults.failuresLeft, 0);
    EXPECT_EQ(origins.originUrls, (std::vector<std::string>{"from the caller", "https://a"}));
    EXPECT_EQ(origins.originEmails.size(), 1U);
    EXPECT_EQ(origins.originExecutables.size(), 1U);

    // The same for the top modules' statistics, whose one statement fails before any row.
    sql("INSERT INTO modules_statistics (moduleId, scopeId, firstTime, events) VALUES "
        "(1, 1, '2024-01-01', 5)");
    // Two errors in a row: the read must get through on its third attempt.
    ModuleFaultPool topFaults(pool_.get(),
                              ESqlStatement::GET_TOP_MODULES_STATISTICS_FOR_ALL_CLIENTS, 2);
    DataAccess topAccess(&reporting_, &topFaults, nullptr, &handler_, nullptr, 10);
    da::ModuleStatisticsList top;
    ASSERT_TRUE(topAccess.getTopModulesStatistics(3, &top));
    EXPECT_EQ(top.size(), 1U);
}

TEST_F(ModulesOnMariaDb, LookupsBetweenIdsHashesAndUuids) {
    const ModuleDigests& a = digests_[0];
    addModule(42, "tool", a);
    addModule(43, "other", digests_[1], "NULL");
    std::int64_t id = -1;
    // The number inside the uuid selects the module; the 7 beside it does not hinder the lookup.
    EXPECT_TRUE(access_->getModuleIdByUuid(utils::uuidFromNumber(42, 7), &id));
    EXPECT_EQ(id, 42);
    id = -1;
    EXPECT_FALSE(access_->getModuleIdByUuid(utils::uuidFromNumber(44, 0), &id));
    // A failed lookup sets the id to 0 instead of leaving the -1 from before, so callers cannot
    // rely on an old value surviving.
    EXPECT_EQ(id, 0);

    EXPECT_TRUE(access_->getModuleIdByHash(moduleIdentifier("", a.sha256), &id));
    EXPECT_EQ(id, 42);
    EXPECT_FALSE(access_->getModuleIdByHash(idOf(digests_[3]), &id));
    EXPECT_EQ(id, 0);

    UniqueModuleIdentifier hash;
    ASSERT_TRUE(access_->getModuleHash(43, &hash));
    // Module 43 was stored with a NULL SHA-1; the hash is still found and returned, with that half
    // invalid.
    EXPECT_FALSE(hash.sha1().isValid());
    EXPECT_EQ(lowerHex(hash.sha256().buffer().data(), 32), digests_[1].sha256);
    EXPECT_FALSE(access_->getModuleHash(404, &hash));

    // One of two identifiers stored: the other stays with id 0 and no name.
    ModuleHashMap<GenericObjectInfo> named;
    ASSERT_TRUE(access_->getModulesIdsAndNamesByHash({idOf(a), idOf(digests_[3])}, &named));
    ASSERT_EQ(named.size(), 2U);
    EXPECT_EQ(named.find(idOf(a))->second,
              (GenericObjectInfo{42, DatabaseObjectType::Module, "tool"}));
    EXPECT_EQ(named.find(idOf(digests_[3]))->second, GenericObjectInfo{});

    // Process 5 leads to module 42 and event 9 to module 43. The two differ, so an id left over
    // from the previous lookup cannot pass for a new result.
    sql("INSERT INTO processes (processId, moduleId, clientId) VALUES (5, 42, 1)");
    sql("INSERT INTO module_events (eventId, moduleId) VALUES (9, 43)");
    sql("INSERT INTO modules_statistics (moduleId, scopeId, firstTime) VALUES (42, 3, NOW())");
    EXPECT_TRUE(access_->getProcessModule(&id, 5));
    EXPECT_EQ(id, 42);
    EXPECT_FALSE(access_->getProcessModule(&id, 6));
    EXPECT_TRUE(access_->getModuleIdByDllId(9, &id));
    EXPECT_EQ(id, 43);
    EXPECT_TRUE(access_->isModuleInGroup(42, 3));
    EXPECT_FALSE(access_->isModuleInGroup(42, 4));

    struct OriginCase {
        const char* stored;
        std::optional<int> expected;
    };
    // A missing row, a NULL and a negative value all mean that no origin is known. Zero is a valid
    // origin and must not be mistaken for that.
    for (const OriginCase& c :
         {OriginCase{nullptr, std::nullopt}, OriginCase{"NULL", std::nullopt},
          OriginCase{"-1", std::nullopt}, OriginCase{"0", 0}, OriginCase{"3", 3}}) {
        SCOPED_TRACE(c.stored ? c.stored : "no row");
        sql("DELETE FROM module_file_origins");
        // The null pointer stands for "insert nothing", as distinct from the string "NULL", which
        // stores a row with a NULL column.
        if (c.stored != nullptr) {
            sql(fmt::format("INSERT INTO module_file_origins VALUES (42, 8, {})", c.stored));
        }
        EXPECT_EQ(access_->getModuleFileOrigin(idOf(a), 8), c.expected);
    }
}

TEST_F(ModulesOnMariaDb, PopularityBinsOfAScope) {
    for (long long id = 1; id <= 4; ++id) {
        addModule(id, "m" + std::to_string(id), digests_[static_cast<std::size_t>(id - 1)]);
    }
    // Under scope 9 the modules were seen 1, 15, 0 and 9 times. The row for scope 8, with a count
    // of 100, must not move module 4 to another bin.
    sql("INSERT INTO modules_statistics (moduleId, scopeId, firstTime, seenCount) VALUES "
        "(1, 9, NOW(), 1), (2, 9, NOW(), 15), (3, 9, NOW(), 0), (4, 9, NOW(), 9), "
        "(4, 8, NOW(), 100)");
    sql("INSERT INTO modules_metadata (moduleId, cloudPopularity) VALUES (2, 3)");
    const auto bins = [](const std::vector<da::ModulesByPopularity>& found) {
        std::vector<std::string> texts;
        for (const da::ModulesByPopularity& bin : found) {
            texts.push_back(
                fmt::format("{} {} {}", bin.networkPopularity, bin.nimbraPopularity, bin.count));
        }
        return texts;
    };
    std::vector<da::ModulesByPopularity> found(1);
    ASSERT_TRUE(access_->getModulesByPopularity(9, &found));
    // "0 0 0" is the default element already in the vector. Module 3, seen 0 times, falls in bin
    // 0, modules 1 and 4 with 1 and 9 share bin 1, and module 2 with 15 reaches bin 2. Without a
    // cloudPopularity the second number is 0.
    EXPECT_EQ(bins(found), (std::vector<std::string>{"0 0 0", "0 0 1", "1 0 2", "2 3 1"}));
    // The table is emptied after each call: a second call counts the same.
    found.clear();
    ASSERT_TRUE(access_->getModulesByPopularity(9, &found));
    EXPECT_EQ(bins(found), (std::vector<std::string>{"0 0 1", "1 0 2", "2 3 1"}));
}

TEST_F(ModulesOnMariaDb, LocationsByClientAndLoadedLibraries) {
    addModule(1, "tool", digests_[0]);
    addModule(2, "libz.dylib", digests_[1]);
    // The image's mount point column holds its known-path id, as the event writer stores it.
    sql("INSERT INTO modules_directory VALUES (1, 'usr/bin/'), (2, 'opt/bin/'), (3, 'usr/lib/')");
    // Client 1 ran the module from two directories, client 2 without a recorded place and client 3
    // from one directory.
    sql("INSERT INTO processes (processId, clientId, moduleId, fileId, imageMountPoint, "
        "imageDirId, startTime) VALUES (10, 1, 1, 1, 64, 1, '2024-01-02 03:04:05'), "
        "(11, 1, 1, 1, 64, 2, NULL), (12, 2, 1, 1, NULL, NULL, NULL), (13, 3, 1, 1, 64, 1, NULL)");
    da::ModuleLocationsByClient locations;
    // Client 2 ran this module, so its old entry has to give way. Client 9 did not, and its entry
    // must survive the call.
    locations[2] = {{9, "stale"}};
    locations[9] = {{9, "other module"}};
    ASSERT_TRUE(access_->getModuleLocationsByClient(1, &locations));
    using Locations = std::vector<std::pair<std::uint32_t, std::string>>;
    // The mount point stays a separate number and the text is directory plus file name. The
    // locations are sorted by path, so the one from process 11 comes first.
    EXPECT_EQ(locations.at(1), (Locations{{64, "opt/bin/tool"}, {64, "usr/bin/tool"}}));
    EXPECT_EQ(locations.at(2), Locations{}) << "seen there, with no location";
    EXPECT_EQ(locations.at(3), (Locations{{64, "usr/bin/tool"}}));
    EXPECT_EQ(locations.at(9), (Locations{{9, "other module"}}));

    // Process 10 loaded module 2 from directory 3, which gives the path "usr/lib/" followed by the
    // file name.
    sql("INSERT INTO process_loaded_modules VALUES (10, 2, 3, 2)");
    const std::vector<da::ModuleCachedData> libraries = access_->getLoadedLibrariesForProcess(10);
    ASSERT_EQ(libraries.size(), 1U);
    EXPECT_EQ(libraries[0].metadata.id, 2);
    EXPECT_EQ(libraries[0].metadata.contextText, "usr/lib/libz.dylib");
    // The time is the start of the loading process, 03:04:05.
    EXPECT_EQ(libraries[0].metadata.contextTime->tm_sec, 5);
    EXPECT_EQ(libraries[0].metadata.names, (std::vector<std::string>{"libz.dylib"}));
    EXPECT_TRUE(access_->getLoadedLibrariesForProcess(11).empty());
}

// Bans and the safe flag, with the banned version they stamp and the audit records they store.
class HashBansOnMariaDb : public ModulesOnMariaDb {
protected:
    // The store's Debug lines about modules it could not store metadata of.
    std::size_t notStoredLines() const {
        std::size_t count = 0;
        for (const std::string& line : reporting_.messagesAt(ReportingLevelDebug)) {
            count += line.find("didn't update metadata") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // (objectId, secondaryId, objectType, operation, result) of every audit record.
    std::vector<test_support::MariaDbServer::Row> auditRows() {
        return rows(
            "SELECT objectId, secondaryId, objectType, operation, result FROM action_history "
            "ORDER BY id;");
    }
    audit_log::NullAuditContext context_;
};

TEST_F(HashBansOnMariaDb, ABanTakesTheNextVersionAndIsAudited) {
    const ModuleDigests& a = digests_[0];
    addModule(31, "tool", a);
    // Another hash already holds version 7, so the next version handed out is 8.
    sql("INSERT INTO banned_hashes (sha1, blocked, version) VALUES (0x" + digests_[1].sha1 +
        ", 1, 7)");
    EXPECT_EQ(access_->getCurrentBannedVersion(), 7);
    // The `true` asks for cleaning too: the row gets shouldClean 1, and a second audit record,
    // operation 32, follows the ban's 31. The 5 is stored as secondaryId.
    ASSERT_TRUE(access_->blockHash(moduleIdentifier(a.sha1, ""), true, &context_, 5));
    EXPECT_EQ(rows("SELECT version, blocked, shouldClean FROM banned_hashes WHERE sha1 = 0x" +
                   a.sha1 + ";"),
              (std::vector<test_support::MariaDbServer::Row>{{"8", "1", "1"}}));
    EXPECT_EQ(access_->getCurrentBannedVersion(), 8);
    // The caller names 5, below the current 8, and gets 8 back.
    EXPECT_EQ(da::cachedBannedVersion(access_.get(), 5), 8) << "never lowered";
    EXPECT_EQ(auditRows(), (std::vector<test_support::MariaDbServer::Row>{
                               {"31", "5", "0", "31", "0"}, {"31", "5", "0", "32", "0"}}));

    // The unban knows only the SHA-256, while bans are stored under the SHA-1, so the module's row
    // has to supply the other hash.
    ASSERT_TRUE(access_->unblockHash(moduleIdentifier("", a.sha256), &context_));
    ASSERT_TRUE(access_->cleanHash(idOf(a), &context_));
    // Unbanning took version 9 and cleaning version 10: each change raises the number, even on the
    // same row. Cleaning leaves blocked at 0.
    EXPECT_EQ(rows("SELECT version, blocked, shouldClean FROM banned_hashes WHERE sha1 = 0x" +
                   a.sha1 + ";"),
              (std::vector<test_support::MariaDbServer::Row>{{"10", "0", "1"}}));
    const auto audit = auditRows();
    ASSERT_EQ(audit.size(), 4U);
    // Without a secondary id the record holds -1. Operation 30 is the unban and 32 the cleaning.
    EXPECT_EQ(audit[2], (test_support::MariaDbServer::Row{"31", "-1", "0", "30", "0"}));
    EXPECT_EQ(audit[3], (test_support::MariaDbServer::Row{"31", "-1", "0", "32", "0"}));

    std::vector<da::BanHashInfo> feed;
    // Starting from version 7 lists what changed after it: the hash stamped 7 is left out and the
    // one now at 10 is included.
    ASSERT_TRUE(access_->getBlockedModulesStatus(7, 10, &feed));
    ASSERT_EQ(feed.size(), 1U);
    EXPECT_EQ(feed[0].sha1, a.sha1);

    // Here the caller names 11, ahead of the stored 10. The version moves past it to 12, and the
    // data access reports the same number afterwards.
    EXPECT_EQ(da::cachedBannedVersion(access_.get(), 11), 12);
    EXPECT_EQ(access_->getCurrentBannedVersion(), 12);
}

TEST_F(HashBansOnMariaDb, AnUnknownModuleIsNotBanned) {
    ASSERT_FALSE(access_->blockHash(idOf(digests_[2]), false, &context_, boost::none));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              (std::vector<std::string>{"Module hash not in module table!"}));
    // The refusal must leave neither a ban row nor an audit record, since a ban for a hash without
    // a module would have nothing to refer to.
    EXPECT_TRUE(rows("SELECT id FROM banned_hashes;").empty()) << "rolled back";
    EXPECT_TRUE(auditRows().empty());
    EXPECT_FALSE(access_->cleanHash(idOf(digests_[2]), &context_));
    // Cleaning an unknown module is refused the same way and logs a second error.
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 2U);
}

// Two threads ban ten modules each. Reading the highest version and writing the next one must not
// interleave, or two bans would carry the same number.
TEST_F(HashBansOnMariaDb, ConcurrentBansStampDistinctVersions) {
    constexpr int kBansPerThread = 10;
    // The lambda is called on the spot so that the finished list can be const; both threads read
    // it at the same time.
    const std::vector<ModuleDigests> digests = [] {
        std::vector<std::string> texts;
        for (int i = 0; i < 2 * kBansPerThread; ++i) {
            texts.push_back("module " + std::to_string(i));
        }
        return digestsOf(texts);
    }();
    for (std::size_t i = 0; i < digests.size(); ++i) {
        addModule(static_cast<long long>(100 + i), "m" + std::to_string(i), digests[i]);
    }
    // The threads count failures instead of asserting, and the total is checked after both have
    // been joined.
    std::atomic<int> failures{0};
    // Both threads start from the stored version at once.
    const auto ban = [&](std::size_t first) {
        // Each thread has a DataAccess of its own, but both draw from the same pool and write the
        // same table.
        const auto access = makeAccess();
        for (std::size_t i = first; i < first + kBansPerThread; ++i) {
            if (!access->blockHash(idOf(digests[i]), false, &context_, boost::none)) {
                ++failures;
            }
        }
    };
    std::thread one(ban, 0);
    std::thread two(ban, kBansPerThread);
    one.join();
    two.join();
    EXPECT_EQ(failures.load(), 0);
    // Twenty distinct versions from 1 to 20 mean that no number was used twice and none was
    // skipped.
    EXPECT_EQ(
        rows("SELECT COUNT(DISTINCT version), MIN(version), MAX(version) FROM banned_hashes;"),
        (std::vector<test_support::MariaDbServer::Row>{{"20", "1", "20"}}));
}

TEST_F(HashBansOnMariaDb, TheSafeFlagOnlyAndItsRecord) {
    addModule(5, "tool", digests_[0]);
    // 7 sets the lowest three flag bits, so a change to the wrong one would be visible.
    sql("UPDATE modules SET flags = 7 WHERE moduleId = 5");
    // Flags other than the safe mark are refused in this call, and the refusal leaves no audit
    // record.
    EXPECT_FALSE(access_->setModuleFlag(5, EModuleFlags::FakeHash, true, &context_));
    EXPECT_TRUE(auditRows().empty());
    ASSERT_TRUE(access_->setModuleFlag(5, EModuleFlags::Safe, false, &context_));
    // Clearing the safe mark takes 2 from 7 and leaves the other two bits alone; setting it again
    // gives 7.
    EXPECT_EQ(rows("SELECT flags FROM modules;"),
              (std::vector<test_support::MariaDbServer::Row>{{"5"}}));
    ASSERT_TRUE(access_->setModuleFlag(5, EModuleFlags::Safe, true, &context_));
    EXPECT_EQ(rows("SELECT flags FROM modules;"),
              (std::vector<test_support::MariaDbServer::Row>{{"7"}}));
    // The records tell the directions apart: 20 for clearing the mark and 21 for setting it.
    EXPECT_EQ(auditRows(), (std::vector<test_support::MariaDbServer::Row>{
                               {"5", "-1", "0", "20", "0"}, {"5", "-1", "0", "21", "0"}}));
}

TEST_F(HashBansOnMariaDb, CloudDataSandboxStateAndDetections) {
    addModule(1, "tool", digests_[0]);
    addModule(2, "other", digests_[1]);
    sql("INSERT INTO modules_metadata (moduleId, cloudTimestamp) VALUES (2, UTC_TIMESTAMP())");
    // The hash put in beforehand belongs to no stored module and must be gone afterwards, so the
    // set is replaced. Module 1 has no cloud time and is stale; module 2 was stamped just now and
    // is not.
    std::unordered_set<UniqueModuleIdentifier> stale{idOf(digests_[3])};
    access_->getModulesWithStaleNimbraInfo(&stale);
    EXPECT_EQ(stale, (std::unordered_set<UniqueModuleIdentifier>{idOf(digests_[0])}));

    da::CloudInfo info{moduleIdentifier("", digests_[0].sha256), {}, {}};
    // A tm_year of 124 is 2024, and the month left at 0 is January, which gives 2024-01-03.
    info.receivedOn.tm_year = 124;
    info.receivedOn.tm_mday = 3;
    info.cloudData.age = 4;
    // The call succeeds although it changes nothing, so a true result does not prove that a row
    // was written.
    ASSERT_TRUE(access_->updateCloudInfo(info, false));
    EXPECT_TRUE(rows("SELECT moduleId FROM modules_metadata WHERE moduleId = 1;").empty())
        << "no row is made without insert-if-missing";
    ASSERT_TRUE(access_->updateCloudInfo(info, true));
    // Cloud values that were not set are stored as NULL and not as 0.
    EXPECT_EQ(rows("SELECT cloudTimestamp, cloudAge, cloudRating, cloudVolume FROM "
                   "modules_metadata WHERE moduleId = 1;"),
              (std::vector<test_support::MariaDbServer::Row>{
                  {"2024-01-03 00:00:00", "4", "NULL", "NULL"}}));

    ASSERT_TRUE(access_->setModuleSandvexNorvState(1, ModuleSandvexNorvState::Failed));
    // Module 3 does not exist in the modules table, yet its state is stored: the metadata row is
    // made on demand.
    ASSERT_TRUE(access_->setModuleSandvexNorvState(3, ModuleSandvexNorvState::Submitted));
    ASSERT_TRUE(access_->setModuleSandvexNorvSentOn(1, bulk_test::utcTime(2024, 2, 3, 4, 5, 6)));
    // Failed is stored as 2 and Submitted as 1. The time of sending is written by a call of its
    // own and stays NULL for module 3.
    EXPECT_EQ(rows("SELECT moduleId, sandvexState, sandvexSentOn FROM modules_metadata WHERE "
                   "sandvexState IS NOT NULL ORDER BY moduleId;"),
              (std::vector<test_support::MariaDbServer::Row>{{"1", "2", "2024-02-03 04:05:06"},
                                                             {"3", "1", "NULL"}}));
    // Clearing resets the state and the time of sending together.
    ASSERT_TRUE(access_->clearModuleSandvexNorvState(1));
    EXPECT_EQ(rows("SELECT sandvexState, sandvexSentOn FROM modules_metadata WHERE moduleId = 1;"),
              (std::vector<test_support::MariaDbServer::Row>{{"NULL", "NULL"}}));

    // A record without flag word: its flag, library and executable marks are NULL, and a
    // caller that does not ask whether it stored gets true all the same.
    ASSERT_TRUE(access_->updateModuleMetadata(ModuleMetadata(idOf(digests_[0])), nullptr));
    EXPECT_EQ(rows("SELECT moduleFlags, isDll, isExe FROM modules_metadata WHERE moduleId = 1;"),
              (std::vector<test_support::MariaDbServer::Row>{{"NULL", "NULL", "NULL"}}));

    zoa::DynamicThreatDetectionInfo detection;
    detection.moduleHash = idOf(digests_[0]);
    detection.code = 12;
    detection.time = bulk_test::utcTime(2024, 5, 6);
    detection.firstValue = -3;
    ASSERT_TRUE(access_->addDynamicThreatDetectionInfo(detection));
    // The second report has the same module and code, so it must update the stored row: the table
    // still holds one, now with both values.
    detection.secondValue = 8;
    ASSERT_TRUE(access_->addDynamicThreatDetectionInfo(detection));
    EXPECT_EQ(rows("SELECT code, time, secondTime, firstValue, secondValue FROM "
                   "module_dynamic_detections;"),
              (std::vector<test_support::MariaDbServer::Row>{
                  {"12", "2024-05-06 00:00:00", "NULL", "-3", "8"}}));
}

TEST_F(HashBansOnMariaDb, AFilteringRuleWithItsDetailAndShares) {
    addModule(1, "tool", digests_[0], {}, "NULL");
    // Rule 0 has blank detail columns and rule 3 has filled ones. The first detail number is 2^32
    // + 5, too large for 32 bits.
    sql("INSERT INTO module_filtering_rules (moduleId, ruleId, text1, text2, value, detailFirst, "
        "detailSecond, detailUuid, detailText1, detailText2, detailValue, detailFlag) VALUES "
        "(1, 0, 'own', 'row', 4, 0, 0, NULL, '', '', 0, 0), "
        "(1, 3, 'rule', 'three', 9, 4294967301, -2, 0x0102030405060708090A0B0C0D0E0F10, 'd1', "
        "'d2', 7, 1)");
    // After module and rule come five counts and then the total they are measured against, 200 for
    // rule 3 and 0 for rule 0.
    sql("INSERT INTO module_filtering_rule_stats VALUES (1, 3, 1, 2, 3, 50, 199, 200), "
        "(1, 0, 1, 1, 1, 1, 1, 0)");
    da::ModuleFilteringRule own;
    own.moduleId = 1;
    own.sha256 = "kept";
    // Filled with nines to show that a total of 0 writes zeros instead of skipping the field.
    own.percentages = {9, 9, 9, 9, 9};
    ASSERT_TRUE(access_->getModuleFilteringRule(&own));
    EXPECT_EQ(own.text1, "own");
    EXPECT_EQ(own.value, 4);
    EXPECT_EQ(own.sha1, digests_[0].sha1);
    EXPECT_EQ(own.sha256, "kept") << "no SHA-256 stored";
    // A stored detail whose columns are all blank counts as no detail.
    EXPECT_TRUE(own.details.empty());
    EXPECT_EQ(own.percentages, (std::array<std::uint64_t, 5>{0, 0, 0, 0, 0})) << "a total of 0";

    da::ModuleFilteringRule rule;
    rule.moduleId = 1;
    rule.ruleId = 3;
    ASSERT_TRUE(access_->getModuleFilteringRule(&rule));
    EXPECT_EQ(rule.text2, "three");
    ASSERT_EQ(rule.details.size(), 1U);
    EXPECT_EQ(rule.details[0].first, 5) << "the low 32 bits";
    EXPECT_EQ(rule.details[0].second, -2);
    EXPECT_TRUE(rule.details[0].uuid);
    EXPECT_EQ(rule.details[0].text1, "d1");
    EXPECT_EQ(rule.details[0].text2, "d2");
    EXPECT_EQ(rule.details[0].value, 7);
    EXPECT_TRUE(rule.details[0].flag);
    // Whole percentages, rounded down: of 200, the count 1 gives 0.5 and so 0, 2 gives 1, 3 gives
    // 1.5 and so 1, 50 gives 25, and 199 gives 99.5 and so 99.
    EXPECT_EQ(rule.percentages, (std::array<std::uint64_t, 5>{0, 1, 1, 25, 99}));

    da::ModuleFilteringRule missing;
    missing.moduleId = 1;
    missing.ruleId = 4;
    missing.text1 = "untouched";
    // A rule that does not exist returns false and leaves the caller's text as it was.
    EXPECT_FALSE(access_->getModuleFilteringRule(&missing));
    EXPECT_EQ(missing.text1, "untouched");
}

// The server's module information store over the real data access: what it stores of a
// module's cloud answer and metadata, it reads back.
TEST_F(HashBansOnMariaDb, TheServerModuleStoreReadsBackWhatItStores) {
    const ModuleDigests& a = digests_[0];
    addModule(1, "tool", a);
    // The store fetches its data access through the factory, so it works with objects of its own
    // over the fixture's pool.
    ModuleAccessFactory factory([this] { return std::shared_ptr<da::IDataAccess>(makeAccess()); });
    ModuleInfoStorageServer store(&reporting_, &factory);

    const UniqueModuleIdentifier id = idOf(a);
    ModuleMetadata metadata(id);
    metadata.moduleFlags = ModuleFileFlags::make(1, false, false);
    metadata.fileSize = 4096;
    metadata.processSignerName = L"Signer";
    metadata.processSignType = ModuleSignType::Valid;
    // These nested fields end up in plain columns: the company name in text1 and the emulation
    // status in detailsNumber.
    PEMetadata pe;
    pe.emulationStatus = 3;
    pe.fileVersionInfo.companyName = L"Maker";
    metadata.moduleTypeMetaData = pe;
    store.storeMetadata(id, metadata);
    EXPECT_EQ(notStoredLines(), 0U);
    // The row is checked by SQL first, so a mistake that writing and reading share could not
    // cancel itself out.
    EXPECT_EQ(rows("SELECT fileSize, text1, detailsNumber, isDll, isExe FROM modules JOIN "
                   "modules_metadata USING (moduleId);"),
              (std::vector<test_support::MariaDbServer::Row>{{"4096", "Maker", "3", "0", "1"}}));
    // The same report again still counts as stored.
    store.storeMetadata(id, metadata);
    EXPECT_EQ(notStoredLines(), 0U);

    const TimedCloudData cloud{cloudutils::CloudData(5, 2, cloudutils::CloudDetectionStatus{1}, 10),
                               bulk_test::utcTime(2024, 7, 8, 9, 10, 11), 0};
    store.storeNimbra(id, cloud, true);
    // A single load has to bring back both parts, the metadata and the cloud answer, although they
    // were stored by separate calls.
    const std::optional<ModuleInfo> loaded = store.load(id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->metadata.fileSize, 4096U);
    EXPECT_EQ(loaded->metadata.processSignType, ModuleSignType::Valid);
    EXPECT_TRUE(loaded->metadata.moduleTypeMetaData == ModuleMetadata::ModuleTypeMetaData(pe));
    ASSERT_TRUE(loaded->cloud);
    EXPECT_EQ(loaded->cloud->data, cloud.data);
    EXPECT_EQ(loaded->cloud->time, cloud.time);
    // The unknown hash is left out of the result instead of yielding an empty entry.
    EXPECT_EQ(store.loadMultiple({id, idOf(digests_[3])}).size(), 1U);

    // Storing for an unknown module throws nothing; the refusal shows solely as the Debug line
    // counted here.
    store.storeMetadata(idOf(digests_[3]), ModuleMetadata(idOf(digests_[3])));
    EXPECT_EQ(notStoredLines(), 1U) << "a module the database does not hold";
}

// SQL Server names a temporary table with a "#" of its own: the hashes are loaded into that
// table and the statements read it, on the connection's own bulk load.
TEST(ModulesOnSqlServer, TheHashesTableIsNamedAsTheDialectWritesIt) {
    test_support::TempDir scratch;
    // A small statement file replaces the project's own, so the expected texts follow from what is
    // written here. The macro puts "#" before the table name, and the cached-data statement takes
    // the hash query as its inner SELECT.
    test_support::writeFile(scratch.path() / "sql_statements.json", R"json({
  "macros": {"TEMP_TABLE": {"MicrosoftSQL": "#{}"}},
  "statements": {
    "CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS": {"MicrosoftSQL": "IF OBJECT_ID('tempdb..{0}') IS NULL CREATE TABLE {0} ({1})"
}
, "TRUNCATE_TABLE" : {"MicrosoftSQL" : "TRUNCATE TABLE {}"},
                     "GET_MODULES_BY_HASHES" : {"MicrosoftSQL" : "SELECT moduleId FROM {0}"},
                                               "GET_MODULE_CACHED_DATA" : {
    "MicrosoftSQL" : "SELECT * FROM ({0}) k"
}
}
})json");
    const bulk_test::BulkConfiguration configuration(scratch.path(),
                                                     (scratch.path() / "bulk").string());
    const SqlStatementsHandler statements(EDbmsType::MsSql, scratch.path().string());
    // Nothing is executed against a database: the connections log what they are told, and the
    // checks below read that log.
    test_support::RecordingConnections connections;
    RecordingReporting reporting;
    DataAccess access(&reporting, &connections,
                      const_cast<ConfigurationManager*>(configuration.get()), &statements, nullptr,
                      10);
    // The element put in beforehand must be gone: the recorded query returns no rows, which still
    // counts as success.
    std::vector<da::ModuleCachedData> out(1);
    ASSERT_TRUE(access.getModuleCachedData(
        &out, {moduleIdentifier("a9993e364706816aba3e25717850c26c9cd0d89d", "")}));
    EXPECT_TRUE(out.empty());
    ASSERT_FALSE(connections.log->notices.empty());
    // Compares the beginning alone, because the path of the data file follows and differs from run
    // to run.
    EXPECT_EQ(connections.log->notices[0].rfind("bulk load #temp_modules_to_find from ", 0), 0U)
        << connections.log->notices[0];
    // A single prepared statement shows that the hashes travel by bulk load and not as bound
    // parameters. Its text carries the same "#" name as the load, so both work on one table.
    ASSERT_EQ(connections.log->prepared.size(), 1U);
    EXPECT_EQ(connections.log->prepared[0]->statement.text,
              "SELECT * FROM (SELECT moduleId FROM #temp_modules_to_find) k");
}

}  // namespace
