// The console users' operations and the translation resources of DataAccess against a real
// MariaDB with the project's schema: what the upserts report, what reaches the tables (read by
// an observer session) and how the web-console users are classed. The translations' bulk load
// runs through LOAD DATA LOCAL INFILE from the test's own bulk directory. The stored processes
// that the comments' source file looks up are marked through the event writer's own statement.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/CommentRecords.h"
#include "server/ConsoleUserRecords.h"
#include "server/TranslationResource.h"
#include "server/WebConsoleUserEx.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/RecordConventions.h"
#include "server/records/StatisticsRecords.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnection.h"
#include "support/FakeEnvironment.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/MockTranslationUpdater.h"
#include "support/ProcessTestSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

using server_test::firstRowOf;
using server_test::runStatement;
using ::testing::_;

// Each test calls DataAccess, which takes its sessions from ConsoleConnections, and then reads the
// tables through a separate observer session, so an expectation covers what other sessions can see
// and not just what a method returned. The server and its schema are started once for the suite,
// while the rows, the configuration, the connections and the DataAccess object are made anew for
// each test. Several tests also fill an output list beforehand, because some readers append to the
// caller's list and others replace it.
constexpr const char* kConsoleDatabase = test_support::MariaDbServer::kSchemaDatabase;

// Fresh sessions with the test's bulk directory open to LOAD DATA LOCAL INFILE, counted.
class ConsoleConnections : public dbc::IConnectionManager {
public:
    explicit ConsoleConnections(dbc::mariadb::ConnectionOptions options)
        : options_(std::move(options)) {}
    // Nothing is pooled: every call opens a new session and ignores its argument, so temporary
    // tables and session settings do not carry over from one call to the next. The count rises
    // before the connection is made, so a failed attempt is counted too.
    std::shared_ptr<dbc::Connection> getConnection(int) override {
        ++taken;
        return std::make_shared<dbc::mariadb::MariaDbConnection>(options_);
    }
    const std::string& getHost() const override { return host_; }

    // Only the difference across a call is meaningful, since earlier calls in the same test have
    // already raised the count.
    std::atomic<int> taken{0};

private:
    dbc::mariadb::ConnectionOptions options_;
    // getHost returns a reference, so the name has to live as long as this object.
    std::string host_ = "localhost";
};

// Either hash may be empty: that part is absent.
UniqueModuleIdentifier moduleOf(const std::string& sha1, const std::string& sha256) {
    // The two texts are parsed separately and one hash is taken from each, so a test can pair the
    // SHA-1 of one image with the SHA-256 of another, as the process lookup cases do.
    return UniqueModuleIdentifier(
        UniqueModuleIdentifier::fromHexText(sha1.data(), sha1.size()).sha1(),
        UniqueModuleIdentifier::fromHexText(sha256.data(), sha256.size()).sha256());
}

// Two images, each with a SHA-1 of 40 hex digits and a SHA-256 of 64. The same text goes into
// moduleOf and, after 0x, into the INSERT statements, so the stored and the looked-up hashes
// agree.
const std::string kImageSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kImageSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kOtherSha1 = "84983e441c3bd26ebaae4aa1f95129e5e54670f1";
const std::string kOtherSha256 = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

// The length is measured without the terminating zero, which gives 36 for the dashed uuid texts
// used here.
da::UserUuid consoleUser(const char* text) {
    return da::UserUuid(utils::uuidFromString(text, std::char_traits<char>::length(text)));
}

class DataAccessConsoleOnMariaDb : public test_support::MariaDbSuite {
protected:
    // Runs once for the whole suite, so rows outlive the test that wrote them; that is why SetUp
    // empties the tables.
    static void SetUpTestSuite() { startMariaDbWithSchema(kConsoleDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // The observer and access_ stay null without a server, so a test body must not run then;
        // GoogleTest leaves it out once SetUp has skipped or failed fatally.
        if (!server_) {
            return;
        }
        // This state belongs to the class and not to one object, so it is cleared before the new
        // instance is built.
        DataAccess::resetProcessStateForTesting();
        observer_ = server_->connect(kConsoleDatabase);
        // DELETE does not set AUTO_INCREMENT counters back, so ids keep growing from test to test.
        // The comment tests therefore read their ids from the table instead of expecting 1. A test
        // that writes to a further table has to add it here.
        for (const char* table :
             {"zoa_users", "setting_sections", "user_settings", "user_presets",
              "translation_resources", "comments", "search_pages", "action_history", "processes",
              "modules", "process_module_marks"}) {
            runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        // The same path goes into the server's configuration and into the connection options
        // below: bulk files are written to the one and LOAD DATA LOCAL INFILE may read from the
        // other, so the two must stay equal.
        const std::string bulkDirectory = (scratch_.path() / "bulk").string();
        // The access rights entry for kConfiguredUser is what the web-console test depends on:
        // that user is classed 2 with this configuration and 0 without one.
        test_support::writeFile(
            scratch_.path() / "main.ini",
            fmt::format("[Server]\nTemporaryBulksDirectory={}\n[ClientAccessRights]\n"
                        "{}=00000000-0000-0000-0000-000000000001:3\n",
                        bulkDirectory, kConfiguredUser));
        test_support::writeFile(scratch_.path() / "policy.ini", "");
        configuration_ = std::make_unique<ConfigurationManager>(
            nullptr, ApplicationKind::Server, (scratch_.path() / "main.ini").string(),
            (scratch_.path() / "policy.ini").string(), &environment_);
        auto options = server_->options(kConsoleDatabase);
        options.localInfileDirectory = bulkDirectory;
        connections_ = std::make_unique<ConsoleConnections>(options);
        access_ = std::make_unique<DataAccess>(&reporting_, connections_.get(),
                                               configuration_.get(), &handler_, &updater_, 10);
    }

    // Leaves no state behind for whichever suite runs next in the same process.
    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Gives only the first column of the first row. A query over several rows has to fold them
    // into one text with GROUP_CONCAT, and needs an ORDER BY inside it for that text to be fixed.
    std::string observed(const std::string& query) { return firstRowOf(*observer_, query).at(0); }

    // What the event writer runs when a rule marks a module of a stored process.
    void markModule(long long processId, const UniqueModuleIdentifier& module, bool suspicious) {
        const auto statement = observer_->prepareStatement(
            handler_.getStatement(ESqlStatement::SET_MODULE_IS_SUSPICIOUS));
        // Parameters count from 0: the flag, the process id, then the module's hashes from 2 on.
        statement->setBoolean(0, suspicious);
        statement->setInt64(1, processId);
        std::uint32_t index = 2;
        setModuleIdentifierParameters(statement, module, index);
        statement->executeUpdate();
    }

    static constexpr const char* kConfiguredUser = "5a5a5a5a-0000-4000-8000-00000000000c";
    // Reads the statements from the source tree, so markModule and DataAccess run the same SQL
    // texts.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    test_support::TempDir scratch_;
    FakeEnvironment environment_;
    std::unique_ptr<ConfigurationManager> configuration_;
    ::testing::StrictMock<MockTranslationUpdater> updater_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<ConsoleConnections> connections_;
    // Declared last and so destroyed first: it holds plain pointers to the connections, the
    // configuration, the updater, the handler and the reporting above, which must outlive it.
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessConsoleOnMariaDb, PresetUpsertCountsAndDeletes) {
    const da::UserUuid user = consoleUser("11111111-2222-3333-4444-555555555555");
    // The upsert reports 1 for a new row, 0 for an unchanged one and 2 for a changed one: all
    // three are a stored preset.
    EXPECT_TRUE(access_->updatePreset(user, "grid", {"mine", "a"}));
    // Saving the same data again changes no row. A result taken from "more than zero rows
    // affected" would wrongly be false here.
    EXPECT_TRUE(access_->updatePreset(user, "grid", {"mine", "a"}));
    EXPECT_TRUE(access_->updatePreset(user, "grid", {"mine", "b"}));
    EXPECT_TRUE(access_->updatePreset(user, "grid", {"other", "c"}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(name, '=', data ORDER BY name) FROM user_presets"),
              "mine=b,other=c");

    // The entry put in first shows that the rows are appended, in name order, and that the
    // caller's own entries stay.
    std::vector<da::Preset> presets = {{"kept", "x"}};
    EXPECT_TRUE(access_->selectPresets(user, "grid", &presets));
    EXPECT_EQ(presets, (std::vector<da::Preset>{{"kept", "x"}, {"mine", "b"}, {"other", "c"}}));

    // A preset is identified by user, section and name. The data plays no part: the stored row
    // holds "b", and it is deleted although "ignored" is passed. The repeated call then finds
    // nothing, and a name under another section does not match.
    EXPECT_TRUE(access_->deletePreset(user, "grid", {"mine", "ignored"}));
    EXPECT_FALSE(access_->deletePreset(user, "grid", {"mine", "b"}));
    EXPECT_FALSE(access_->deletePreset(user, "other section", {"other", "c"}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(name) FROM user_presets"), "other");

    std::vector<da::UserPreset> all = {{user, "earlier", "e", "e"}};
    EXPECT_TRUE(access_->getUsersPresets(&all));
    EXPECT_EQ(all, (std::vector<da::UserPreset>{{user, "earlier", "e", "e"},
                                                {user, "grid", "other", "c"}}));
}

TEST_F(DataAccessConsoleOnMariaDb, ANilUserIsStoredAsNullAndFoundAgain) {
    const da::UserUuid nil;
    // A unique key lets any number of NULLs in, so an upsert that relied on the key alone would
    // add a second row for the nil user. The counts below, one row with one NULL, show that the
    // second write found the first.
    EXPECT_TRUE(access_->setUserSettings(nil, "columns", "v1"));
    EXPECT_TRUE(access_->setUserSettings(nil, "columns", "v2"));
    EXPECT_TRUE(access_->updatePreset(nil, "grid", {"p", "1"}));
    EXPECT_TRUE(access_->updatePreset(nil, "grid", {"p", "2"}));
    EXPECT_TRUE(access_->setZoaUserDetails(nil, "nobody", boost::none, boost::none));
    EXPECT_EQ(observed("SELECT CONCAT(COUNT(*), ':', SUM(userUuid IS NULL)) FROM user_settings"),
              "1:1");
    EXPECT_EQ(observed("SELECT CONCAT(COUNT(*), ':', SUM(userUuid IS NULL), ':', MAX(data)) "
                       "FROM user_presets"),
              "1:1:2");
    EXPECT_EQ(observed("SELECT CONCAT(COUNT(*), ':', SUM(userUuid IS NULL)) FROM zoa_users"),
              "1:1");

    std::string value = "untouched";
    // In SQL a comparison with = NULL matches no row, so this read succeeds only if the lookup
    // treats two NULLs as equal. The check for another uuid further down shows that NULL does not
    // match everyone.
    EXPECT_TRUE(access_->getUserSettings(nil, "columns", &value));
    EXPECT_EQ(value, "v2");
    std::string name;
    EXPECT_TRUE(access_->getZoaUsername(nil, &name));
    EXPECT_EQ(name, "nobody");
    EXPECT_TRUE(access_->checkIfZoaUsernameExists(nil));
    EXPECT_FALSE(
        access_->checkIfZoaUsernameExists(consoleUser("11111111-2222-3333-4444-555555555555")));

    // The management server's names bind every uuid as its bytes, the nil one included; its
    // 16 zero bytes are the nil user, whose row keeps its NULL.
    EXPECT_TRUE(access_->updateBrannockUserNames({{boost::uuids::uuid{}, "from server"}}));
    // GROUP_CONCAT leaves out a row whose joined value is NULL, so without COALESCE the nil user's
    // row would vanish from the text instead of failing the comparison visibly.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(COALESCE(HEX(userUuid), 'NULL'), '=', name ORDER BY "
                       "name) FROM zoa_users"),
              "NULL=from server");
}

TEST_F(DataAccessConsoleOnMariaDb, ReadingASectionCreatesItAndLeavesTheValue) {
    const da::UserUuid user = consoleUser("11111111-2222-3333-4444-555555555555");
    std::string value = "untouched";
    // True means that the read ran, not that a setting was found. The value is written only when
    // there is one, so a caller can put its default in beforehand. The section's name is stored
    // even by this read.
    EXPECT_TRUE(access_->getUserSettings(user, "never written", &value));
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(name) FROM setting_sections"), "never written");

    EXPECT_TRUE(access_->setUserSettings(user, "never written", "now"));
    std::vector<da::UserSetting> settings = {{user, "earlier", "e"}};
    EXPECT_TRUE(access_->getUsersSettings(&settings));
    EXPECT_EQ(settings, (std::vector<da::UserSetting>{{user, "earlier", "e"},
                                                      {user, "never written", "now"}}));
}

TEST_F(DataAccessConsoleOnMariaDb, UserDetailsAndNames) {
    const da::UserUuid user = consoleUser("11111111-2222-3333-4444-555555555555");
    const da::NodeUuid node(utils::uuidFromString("99999999-8888-7777-6666-555555555555", 36));
    EXPECT_TRUE(access_->setZoaUserDetails(user, "alice", node, true));
    EXPECT_EQ(observed("SELECT CONCAT(name, ':', HEX(nodeUuid), ':', flag) FROM zoa_users"),
              "alice:99999999888877776666555555555555:1");
    // The second call replaces the details of the same user: none for the node overwrites the
    // stored node with NULL instead of keeping it.
    EXPECT_TRUE(access_->setZoaUserDetails(user, "alice b", boost::none, false));
    EXPECT_EQ(observed("SELECT CONCAT(name, ':', nodeUuid IS NULL, ':', flag) FROM zoa_users"),
              "alice b:1:0");

    da::UserUuid found;
    EXPECT_TRUE(access_->getZoaUserUuid("alice b", &found));
    EXPECT_EQ(found, user);
    // Set back to nil so that the next check can tell a failed lookup that writes nothing from one
    // that leaves an old result.
    found = da::UserUuid();
    EXPECT_FALSE(access_->getZoaUserUuid("alice", &found));
    EXPECT_EQ(found, da::UserUuid());

    // An empty update is a success, not an error. The one after it finds its row by uuid, so the
    // name stored before does not matter.
    EXPECT_TRUE(access_->updateBrannockUserNames({}));
    EXPECT_TRUE(access_->updateBrannockUserNames({{user.value(), "renamed"}}));
    std::string name;
    EXPECT_TRUE(access_->getZoaUsername(user, &name));
    EXPECT_EQ(name, "renamed");
}

TEST_F(DataAccessConsoleOnMariaDb, WebConsoleUsersAreClassedAndReplaceTheList) {
    struct UserCase {
        const char* uuid;
        std::int32_t withConfiguration;
        std::int32_t withoutConfiguration;
    };
    // The ending 102 has the same last byte as the first case yet gets 0 instead of 1, so
    // comparing only the last byte would fail. The nil and the all-f uuid get 2 with or without a
    // configuration; only kConfiguredUser depends on it.
    const std::vector<UserCase> cases = {
        {"00000000-0000-0000-7002-000000000002", 1, 1},
        {"00000000-0000-0000-7002-000000000005", 2, 2},
        {"00000000-0000-0000-7002-0000000000ff", 2, 2},
        {"00000000-0000-0000-7002-000000000102", 0, 0},
        {"00000000-0000-0000-0000-000000000000", 2, 2},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", 2, 2},
        {kConfiguredUser, 2, 0},
        {"11111111-2222-3333-4444-555555555555", 0, 0},
    };
    // The list is compared by index, so it must come back in this order. With eight cases the
    // names "user 0" to "user 7" sort as they were inserted; from eleven cases on, "user 10" would
    // sort before "user 2" as text.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(access_->setZoaUserDetails(
            consoleUser(cases[i].uuid), fmt::format("user {}", i), boost::none, boost::none));
    }
    for (const bool configured : {true, false}) {
        // Keeps what the first round left in the process-wide state out of the second, where the
        // configured user has to drop from 2 to 0.
        DataAccess::resetProcessStateForTesting();
        DataAccess access(&reporting_, connections_.get(),
                          configured ? configuration_.get() : nullptr, &handler_, nullptr, 10);
        // This reader replaces the list, unlike the preset and setting readers: the size check
        // below fails if the stale entry stays.
        std::vector<da::WebConsoleUserEx> users = {{boost::uuids::uuid{}, "stale", 0}};
        ASSERT_TRUE(access.getWebConsoleUsers(&users));
        ASSERT_EQ(users.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(fmt::format("{} {}", cases[i].uuid, configured));
            EXPECT_EQ(users[i].uuid, consoleUser(cases[i].uuid).value());
            EXPECT_EQ(users[i].name, fmt::format("user {}", i));
            EXPECT_EQ(users[i].userSystemClass,
                      configured ? cases[i].withConfiguration : cases[i].withoutConfiguration);
        }
    }
}

TEST_F(DataAccessConsoleOnMariaDb, TranslationsAreLoadedAndMerged) {
    // The last text holds a tab, a comma, quotes, a line break and a backslash, which can act as
    // separators or escapes in a bulk file. They must reach the table as plain characters.
    ASSERT_TRUE(access_->updateTranslations({{7, 0, "Seven"},
                                             {7, 5, "七"},
                                             {-3, 4, "мінус три"},
                                             {9, 3, "tab\there, \"quoted\", line\nbreak\\"}}));
    // Comparing HEX checks the stored UTF-8 bytes themselves, so a wrong character set on one
    // session cannot be hidden by a matching error on the other. For example, the one character of
    // 7/5 is the three bytes E4B883.
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(resourceId, '/', language, '=', HEX(text) ORDER BY "
                       "resourceId, language) FROM translation_resources"),
              fmt::format("-3/4={},7/0={},7/5={},9/3={}", "D0BCD196D0BDD183D18120D182D180D0B8",
                          "536576656E", "E4B883",
                          "74616209686572652C202271756F746564222C206C696E650A627265616B5C"));
    // A later load replaces the texts it holds and keeps the others; an empty one still runs
    // and leaves an empty staging table behind.
    ASSERT_TRUE(access_->updateTranslations({{7, 0, "Seven!"}}));
    ASSERT_TRUE(access_->updateTranslations({}));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(resourceId, '/', language, '=', text ORDER BY "
                       "resourceId, language) FROM translation_resources WHERE resourceId = 7"),
              "7/0=Seven!,7/5=七");
    EXPECT_EQ(observed("SELECT COUNT(*) FROM translation_resources_new"), "0");

    // Each resource is listed once, although 7 has texts in two languages, and the ids follow the
    // 100 already there.
    std::vector<std::int64_t> ids = {100};
    EXPECT_TRUE(access_->getPresentTranslationResources(&ids));
    EXPECT_EQ(ids, (std::vector<std::int64_t>{100, -3, 7, 9}));
}

TEST_F(DataAccessConsoleOnMariaDb, ANewLanguageIsOneTheDatabaseLacks) {
    // Languages stored so far against the four with built-in texts.
    const std::vector<std::pair<std::vector<std::uint8_t>, bool>> cases = {
        {{}, true},
        {{0}, true},
        {{0, 3, 4}, true},
        {{0, 3, 4, 5}, false},
        {{0, 1, 3, 4, 5}, false}};
    // The answer stays true until languages 0, 3, 4 and 5 are all stored. An extra one, such as 1
    // in the last case, makes no difference.
    for (const auto& [languages, added] : cases) {
        runStatement(*observer_, "DELETE FROM translation_resources");
        for (const std::uint8_t language : languages) {
            // Two resources per language keep rows and languages apart: {0, 3, 4} gives six rows
            // but only three languages, so counting rows instead of distinct languages would give
            // the wrong answer.
            runStatement(*observer_,
                         fmt::format("INSERT INTO translation_resources VALUES (1, {}, 't'), "
                                     "(2, {}, 't')",
                                     language, language));
        }
        EXPECT_EQ(access_->wasNewLanguageAdded(), added) << languages.size();
    }
}

TEST_F(DataAccessConsoleOnMariaDb, TheUpdaterStoresOneResourceOnItsOwnConnection) {
    // The mock hands its texts to the store callback before it returns, so the rows are in the
    // table by the time ensureTranslatorResource is done. The strict mock fails the test on any
    // other call to the updater.
    EXPECT_CALL(updater_, ensureResource(41, _)).WillOnce([](std::int64_t, const auto& store) {
        store({{41, 0, "Forty-one"}, {41, 5, "四十一"}});
    });
    access_->ensureTranslatorResource(41);
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(language, '=', text ORDER BY language) FROM "
                       "translation_resources WHERE resourceId = 41"),
              "0=Forty-one,5=四十一");

    // Without an updater nothing is asked and no connection taken.
    const int taken = connections_->taken;
    DataAccess withoutUpdater(&reporting_, connections_.get(), nullptr, &handler_, nullptr, 10);
    withoutUpdater.ensureTranslatorResource(41);
    EXPECT_EQ(connections_->taken, taken);
}

TEST_F(DataAccessConsoleOnMariaDb, CommentsAreAuditedAndReadByTheirIds) {
    const da::UserUuid author = consoleUser("11111111-2222-3333-4444-555555555555");
    ASSERT_TRUE(access_->setZoaUserDetails(author, "alice", boost::none, boost::none));
    audit_log::NullAuditContext context;
    ASSERT_TRUE(access_->addComment(77, DatabaseObjectType::Alarm, author, "first", &context));
    ASSERT_TRUE(
        access_->addComment(77, DatabaseObjectType::Alarm, da::UserUuid(), "anonymous", &context));
    ASSERT_TRUE(access_->addComment(78, DatabaseObjectType::Alarm, author, "elsewhere", &context));
    // The second id is taken as the first plus one, which holds because the three comments are
    // added one after another with no other writer.
    const std::vector<int> ids = {std::stoi(observed("SELECT MIN(commentId) FROM comments")),
                                  std::stoi(observed("SELECT MIN(commentId) + 1 FROM comments")),
                                  std::stoi(observed("SELECT MAX(commentId) FROM comments"))};
    ASSERT_TRUE(access_->updateComment(ids[0], "first, edited", 77, DatabaseObjectType::Alarm,
                                       author, &context));

    std::vector<da::Comment> comments;
    // All three ids are passed, but the third comment belongs to object 78, so the object filters
    // the result as well as the ids and two comments come back.
    ASSERT_TRUE(access_->getComments(77, DatabaseObjectType::Alarm, &comments, ids));
    ASSERT_EQ(comments.size(), 2u);
    EXPECT_EQ(comments[0].commentId, ids[0]);
    EXPECT_EQ(comments[0].commentValue, "first, edited");
    EXPECT_EQ(comments[0].authorName, "alice");
    EXPECT_EQ(comments[0].authorUuid, author.value());
    // tm_year counts from 1900, so 124 is 2024. The time comes from the clock, so only a lower
    // bound can be checked.
    EXPECT_GE(comments[0].creationTime.tm_year, 124);
    EXPECT_EQ(comments[1].commentValue, "anonymous");
    EXPECT_EQ(comments[1].authorName, "");
    EXPECT_EQ(comments[1].authorUuid, boost::uuids::uuid{});
    // No ids select nothing, and the list stays as it was.
    ASSERT_TRUE(access_->getComments(77, DatabaseObjectType::Alarm, &comments, {}));
    EXPECT_EQ(comments.size(), 2u);

    // The user passed here is the one written to the audit trail. The deleted comment has no
    // author, so the call does not depend on the two being the same; isCommentOwner answers that
    // question separately.
    ASSERT_TRUE(access_->deleteComment(ids[1], 77, DatabaseObjectType::Alarm, author, &context));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(value ORDER BY commentId) FROM comments"),
              "first, edited,elsewhere");
    // One audit row per change, in call order: 110 for the three additions, 111 for the edit, 112
    // for the deletion. The comment id is shown relative to the first one, as the counter's start
    // is not fixed. The nil user appears here as 16 zero bytes and not as NULL.
    EXPECT_EQ(
        observed("SELECT GROUP_CONCAT(objectId, '/', secondaryId - " + std::to_string(ids[0]) +
                 ", '/', objectType, '/', operation, '/', result, '/', COALESCE(HEX(userUuid), "
                 "'NULL') ORDER BY id) FROM action_history"),
        "77/0/1/110/0/11111111222233334444555555555555,"
        "77/1/1/110/0/00000000000000000000000000000000,"
        "78/2/1/110/0/11111111222233334444555555555555,"
        "77/0/1/111/0/11111111222233334444555555555555,"
        "77/1/1/112/0/11111111222233334444555555555555");
}

TEST_F(DataAccessConsoleOnMariaDb, CommentOwnerAndObject) {
    const da::UserUuid author = consoleUser("11111111-2222-3333-4444-555555555555");
    audit_log::NullAuditContext context;
    ASSERT_TRUE(access_->addComment(5, DatabaseObjectType::Rule, author, "owned", &context));
    ASSERT_TRUE(
        access_->addComment(6, DatabaseObjectType::Incident, da::UserUuid(), "nobody's", &context));
    const int owned = std::stoi(observed("SELECT MIN(commentId) FROM comments"));
    const int anonymous = owned + 1;
    EXPECT_TRUE(access_->isCommentOwner(owned, author));
    EXPECT_FALSE(access_->isCommentOwner(owned, da::UserUuid()));
    // A NULL author reads as the nil user.
    EXPECT_TRUE(access_->isCommentOwner(anonymous, da::UserUuid()));
    EXPECT_FALSE(access_->isCommentOwner(anonymous, author));
    // A comment that does not exist has no owner, not even the nil user, so a missing row is not
    // mistaken for a NULL author.
    EXPECT_FALSE(access_->isCommentOwner(anonymous + 1, da::UserUuid()));

    GenericObjectReference reference;
    EXPECT_TRUE(access_->getCommentObject(anonymous, reference));
    EXPECT_EQ(reference, (GenericObjectReference{6, DatabaseObjectType::Incident}));
    // On failure the reference is overwritten with -1 and type 255, so the caller cannot go on
    // using the object found by the call before.
    EXPECT_FALSE(access_->getCommentObject(anonymous + 1, reference));
    EXPECT_EQ(reference, (GenericObjectReference{-1, static_cast<DatabaseObjectType>(255)}));
}

TEST_F(DataAccessConsoleOnMariaDb, SearchPagesPerTypeInTheirOrder) {
    const auto web = static_cast<da::ExternalSearchType>(2);
    ASSERT_TRUE(access_->setExternalSearchPage(web, 5, "later", "https://b.example/?q={}"));
    // Added second but expected first: pages are sorted by their signed order value, not by
    // insertion. The page of type 3 must not show up in this list at all.
    ASSERT_TRUE(access_->setExternalSearchPage(web, -1, "first", "https://a.example/"));
    ASSERT_TRUE(access_->setExternalSearchPage(static_cast<da::ExternalSearchType>(3), 0, "other",
                                               "https://c.example/"));
    std::vector<da::SearchPageInfo> pages = {{0, 0, "kept", ""}};
    ASSERT_TRUE(access_->getExternalSearchPages(web, &pages));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].label, "kept");
    EXPECT_EQ(pages[1].order, -1);
    EXPECT_EQ(pages[1].label, "first");
    EXPECT_EQ(pages[1].link, "https://a.example/");
    EXPECT_EQ(pages[2].order, 5);
    // Deletion goes by the page's id alone, and the repeated call returns false because the row is
    // gone.
    EXPECT_TRUE(access_->deleteExternalSearchPage(pages[1].searchPageId));
    EXPECT_FALSE(access_->deleteExternalSearchPage(pages[1].searchPageId));
    EXPECT_EQ(observed("SELECT GROUP_CONCAT(label ORDER BY label) FROM search_pages"),
              "later,other");
}

// A stored process is the one of that computer with the record's pid, start second and image,
// where the image matches on either hash but not against a SHA-1 of its own.
TEST_F(DataAccessConsoleOnMariaDb, AStoredProcessIsFoundByTheAgentsRecord) {
    runStatement(*observer_, fmt::format("INSERT INTO modules (moduleId, sha1, sha256) VALUES "
                                         "(1, 0x{}, 0x{}), (2, 0x{}, NULL), (3, NULL, 0x{})",
                                         kImageSha1, kImageSha256, kOtherSha1, kOtherSha256));
    // 2024-01-02 03:04:05 UTC; process 12 is the same pid on another computer, 13 another image.
    runStatement(*observer_,
                 "INSERT INTO processes (processId, clientId, moduleId, pid, startTime) VALUES "
                 "(11, 5, 1, 400, '2024-01-02 03:04:05'), (12, 6, 1, 400, '2024-01-02 03:04:05'), "
                 "(13, 5, 2, 401, '2024-01-02 03:04:05'), (14, 5, 3, 402, '2024-01-02 03:04:05')");
    // The agent's record counts microseconds, while the stored start has whole seconds. The time
    // is cut down and not rounded: start + 999999 still finds process 11, and start + 1000000 is
    // the next second and finds none.
    constexpr std::int64_t start = 1704164645LL * 1000000;
    // A lookup without a match gives -1. A hash missing on the stored side is no contradiction:
    // pid 401 is found by its SHA-1 although the record also has a SHA-256, and pid 402 by its
    // SHA-256 although the record brings a SHA-1. Where both sides have a SHA-1 and they differ,
    // an equal SHA-256 does not help.
    const struct {
        const char* what;
        std::uint32_t pid;
        int client;
        UniqueModuleIdentifier image;
        std::int64_t startTime;
        long long expected;
    } cases[] = {
        {"both hashes", 400, 5, moduleOf(kImageSha1, kImageSha256), start, 11},
        {"the other computer", 400, 6, moduleOf(kImageSha1, kImageSha256), start, 12},
        {"SHA-1 only", 400, 5, moduleOf(kImageSha1, ""), start, 11},
        {"SHA-256 only", 400, 5, moduleOf("", kImageSha256), start, 11},
        {"later in the same second", 400, 5, moduleOf(kImageSha1, ""), start + 999999, 11},
        {"the next second", 400, 5, moduleOf(kImageSha1, ""), start + 1000000, -1},
        {"a SHA-256 whose SHA-1 differs", 400, 5, moduleOf(kOtherSha1, kImageSha256), start, -1},
        {"no such computer", 400, 7, moduleOf(kImageSha1, ""), start, -1},
        {"another pid", 401, 5, moduleOf(kImageSha1, ""), start, -1},
        {"an image stored with its SHA-1 only", 401, 5, moduleOf(kOtherSha1, kImageSha256), start,
         13},
        {"an image stored with its SHA-256 only", 402, 5, moduleOf(kImageSha1, kOtherSha256), start,
         14},
        {"an image without hashes", 400, 5, UniqueModuleIdentifier(), start, -1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        // The path plays no part in the match: the stored rows were inserted without one.
        const auto process = test_support::makeProcess(testCase.pid, L"/bin/tool",
                                                       testCase.startTime, testCase.image);
        EXPECT_EQ(access_->getProcessId(*process, testCase.client), testCase.expected);
    }
}

TEST_F(DataAccessConsoleOnMariaDb, TheSuspiciousModulesAreThoseMarkedInTheProcess) {
    runStatement(*observer_, fmt::format("INSERT INTO modules (moduleId, sha1, sha256) VALUES "
                                         "(1, 0x{}, 0x{}), (2, 0x{}, NULL), (3, NULL, 0x{})",
                                         kImageSha1, kImageSha256, kOtherSha1, kOtherSha256));
    // Marked by either of its hashes, twice, in another process, and marked and then cleared.
    markModule(20, moduleOf("", kOtherSha256), true);
    markModule(20, moduleOf(kImageSha1, ""), true);
    markModule(20, moduleOf(kImageSha1, kImageSha256), true);
    markModule(21, moduleOf(kOtherSha1, ""), true);
    markModule(20, moduleOf(kOtherSha1, ""), true);
    markModule(20, moduleOf(kOtherSha1, ""), false);
    // Six calls leave four rows: modules 3, 1 and 2 for process 20 and module 2 for process 21.
    // Marking module 1 again adds no row, and clearing module 2 keeps its row with the flag off.
    EXPECT_EQ(observed("SELECT COUNT(*) FROM process_module_marks"), "4");

    // Module 1 comes back with both hashes although it was first marked by its SHA-1 alone, so the
    // identifiers are read from the modules table. Module 3 was marked first but is listed second,
    // and the cleared module 2 is left out.
    EXPECT_EQ(access_->getSuspiciousModulesForProcess(20),
              (std::vector<UniqueModuleIdentifier>{moduleOf(kImageSha1, kImageSha256),
                                                   moduleOf("", kOtherSha256)}));
    EXPECT_EQ(access_->getSuspiciousModulesForProcess(21),
              (std::vector<UniqueModuleIdentifier>{moduleOf(kOtherSha1, "")}));
    // A process without marks gives an empty list, not an error.
    EXPECT_TRUE(access_->getSuspiciousModulesForProcess(22).empty());
}

}  // namespace
