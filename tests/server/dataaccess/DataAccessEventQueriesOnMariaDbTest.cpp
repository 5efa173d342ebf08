// Event queries against a real MariaDB with the project's schema: rule queries read back as
// matched events, the creation event of a process, the events of a process tree gathered in a
// temporary table that its holder reads on the table's own connection, and collected script
// fragments. The joining of fragment rows runs on the recording connection.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/records/EventQueryRecords.h"
#include "server/sql/BasicEventInfo.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/OperationCode.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/TemporaryTable.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/ForwardingConnection.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* kEventQueriesDatabase = test_support::MariaDbServer::kSchemaDatabase;

// The server and its schema are started once for the suite, so rows outlive a test. SetUp
// therefore empties the tables and puts the same five processes and six events back before each
// test, which lets the tests name event ids 10 to 15 outright.
class DataAccessEventQueriesOnMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema(kEventQueriesDatabase, ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        // What follows dereferences server_, so it must not run when the base set-up left it null.
        if (!server_) {
            return;
        }
        // The reset is static: this state belongs to the process, not to an instance, and would
        // reach the next test's DataAccess. TearDown resets it again for whatever runs after this
        // suite.
        DataAccess::resetProcessStateForTesting();
        // The observer's session lies outside the pool, so seeding and checking take no connection
        // away from the code under test.
        observer_ = server_->connect(kEventQueriesDatabase);
        for (const char* table : {"events", "processes", "amsi_script_fragments", "files",
                                  "directories", "file_last_use", "directory_last_use"}) {
            server_test::runStatement(*observer_, fmt::format("DELETE FROM {}", table));
        }
        // Process 1 of computer 4 started 2 and 5; 2 started 3. Process 6 is another tree.
        server_test::runStatement(*observer_,
                                  "INSERT INTO processes (processId, clientId, parentId) VALUES "
                                  "(1, 4, NULL), (2, 4, 1), (3, 4, 2), (5, 4, 1), (6, 4, NULL)");
        // Events 10 to 14 belong to the tree of process 1 and 15 to process 6. Event 11 is the one
        // event with opcode 7, and it has the same process as event 10, so a lookup by opcode can
        // tell the two apart.
        server_test::runStatement(
            *observer_,
            "INSERT INTO events (eventId, timestamp, client, opcode, process) VALUES "
            "(10, '2024-03-01 10:00:00', 4, 1, 1), (11, '2024-03-01 10:00:01', 4, 7, 1), "
            "(12, '2024-03-01 10:00:02', 4, 1, 2), (13, '2024-03-01 10:00:03', 4, 1, 3), "
            "(14, '2024-03-01 10:00:04', 4, 1, 5), (15, '2024-03-01 10:00:05', 4, 1, 6)");
        // The pool has to exist before the DataAccess, which is handed a plain pointer to it.
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, kEventQueriesDatabase);
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    // Members are destroyed in reverse order of declaration. access_ holds plain pointers to the
    // handler, the reporting and the pool, so it must stay declared after them.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
};

TEST_F(DataAccessEventQueriesOnMariaDb, RuleQueriesGiveTheirEventsAndTimeZeroForNoTime) {
    // The vector starts with one blank element to show that matches are appended: two rows make a
    // size of 3, and the first match is at index 1.
    std::vector<sql_common::BasicEventInfo> events(1);
    ASSERT_TRUE(access_->getEventsMatchingQuery(
        "SELECT eventId, process, opcode, timestamp, client FROM events WHERE eventId IN (11, 13) "
        "ORDER BY eventId",
        &events));
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[1].eventId, 11);
    EXPECT_EQ(events[1].process, 1);
    EXPECT_EQ(events[1].opcode, 7);
    EXPECT_EQ(events[1].client, 4);
    // 1709287201 is 2024-03-01 10:00:01 UTC, the stored time of event 11. A reading in local time
    // would be off by the zone's offset.
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(events[1].timestamp.time_since_epoch())
            .count(),
        1709287201);
    EXPECT_EQ(events[2].eventId, 13);

    // On a given connection, as the rule statements run it; a time that is none is time 0.
    const auto connection = access_->getConnection();
    std::vector<sql_common::BasicEventInfo> untimed;
    // NULL takes the fourth column, where the first query has its timestamp, so the row keeps its
    // shape and the time alone is absent.
    ASSERT_TRUE(access_->getEventsMatchingQuery(
        *connection, "SELECT eventId, process, opcode, NULL, client FROM events WHERE eventId = 10",
        &untimed));
    ASSERT_EQ(untimed.size(), 1U);
    EXPECT_EQ(untimed[0].timestamp.time_since_epoch().count(), 0);
}

// The arguments are the process, the client, the range of event ids to look in and the opcode.
// Process 1 with opcode 7 gives event 11 and not 10, which has opcode 1.
TEST_F(DataAccessEventQueriesOnMariaDb, TheCreationEventOfAProcess) {
    long long eventId = -1;
    ASSERT_TRUE(
        access_->getProcessCreationEvent(1, 4, 10, 20, static_cast<EOperationCode>(7), eventId));
    EXPECT_EQ(eventId, 11);
    ASSERT_TRUE(
        access_->getProcessCreationEvent(2, 4, 0, 20, static_cast<EOperationCode>(1), eventId));
    EXPECT_EQ(eventId, 12);
    eventId = -1;
    // Two ways to miss event 12: client 5 has no such process, and a range starting at 13 begins
    // just past it.
    EXPECT_FALSE(
        access_->getProcessCreationEvent(2, 5, 0, 20, static_cast<EOperationCode>(1), eventId));
    EXPECT_FALSE(
        access_->getProcessCreationEvent(2, 4, 13, 20, static_cast<EOperationCode>(1), eventId));
    // A miss leaves the output as it was, so the -1 set before the two calls is still there.
    EXPECT_EQ(eventId, -1);
}

// MariaDB shows a temporary table to the session that created it and to no other. The returned
// holder must therefore keep that session to itself for as long as the table is read.
TEST_F(DataAccessEventQueriesOnMariaDb, AProcessTreesEventsStayOnTheTablesConnection) {
    std::unique_ptr<TemporaryTable> table = access_->getEventsFromProcessTreeAsTempTable(4, 1);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->sharedConnection(), nullptr);
    // Other operations take and give back pooled connections meanwhile.
    EXPECT_FALSE(access_->hasAmsiFragments(1));
    // GROUP_CONCAT folds the table into one ordered string. Event 13 is in it through process 3, a
    // grandchild of 1, while 15 is absent because process 6 is no descendant.
    const auto rows = table->connection()->createStatement()->executeQuery(server_test::statementOf(
        fmt::format("SELECT GROUP_CONCAT(eventId ORDER BY eventId) FROM {}", table->name())));
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->getString(0), "10,11,12,13,14");

    // The weak pointer does not keep the connection alive. Once the holder is gone it must have
    // expired, which proves that nobody else still owns the connection.
    const std::weak_ptr<dbc::Connection> held = table->sharedConnection();
    table.reset();
    EXPECT_TRUE(held.expired());
    // Client 5 has no processes, yet a table comes back rather than null. The call dereferences
    // the result directly and relies on that.
    EXPECT_EQ(access_->getEventsFromProcessTreeAsTempTable(5, 1)->name(), "tmp_process_tree");
    // An SQL error that is reported but not passed on would leave the checks above untouched, so
    // the log is searched for one as well.
    for (const auto& line : reporting_.messages()) {
        EXPECT_EQ(line.find("Sql error"), std::string::npos) << line;
    }
}

TEST_F(DataAccessEventQueriesOnMariaDb, CollectedScriptFragments) {
    // The fragments of event 12 go in with number 1 before number 0, so "ab" can come out only if
    // they are ordered by fragment number. Events 10, 12 and 15 belong to processes 1, 2 and 6,
    // which leaves process 3 without any.
    server_test::runStatement(*observer_,
                              "INSERT INTO amsi_script_fragments (eventId, fragment, content) "
                              "VALUES (12, 1, 'b'), (12, 0, 'a'), (10, 0, 'x'), (15, 0, 'y')");
    EXPECT_TRUE(access_->hasAmsiFragments(1));
    EXPECT_TRUE(access_->hasAmsiFragments(2));
    EXPECT_FALSE(access_->hasAmsiFragments(3));
    EXPECT_EQ(access_->getAmsiCollectedFragments(2), (da::ScriptFragments{{12, "ab"}}));
    EXPECT_EQ(access_->getAmsiCollectedFragments(1), (da::ScriptFragments{{10, "x"}}));
    EXPECT_TRUE(access_->getAmsiCollectedFragments(3).empty());
}

TEST_F(DataAccessEventQueriesOnMariaDb, TheMostPopularFilesAndDirectoriesOfTheLatestEvents) {
    // The fixture's events are removed so that the five events below are the whole input of the
    // counts.
    server_test::runStatement(*observer_, "DELETE FROM events");
    server_test::runStatement(*observer_,
                              "INSERT INTO files (fileId, fileName) VALUES (1, 'a.txt'), "
                              "(2, 'b.txt'), (3, 'c.txt')");
    server_test::runStatement(*observer_,
                              "INSERT INTO directories (dirId, dirName) VALUES "
                              "(1, 'Users/a/'), (2, 'tmp/')");
    // Events 2 and 4 carry the same pair of directory 2 and file 2. The expected counts are of
    // distinct pairs: b.txt is in three events but two pairs, and tmp/ likewise has three events
    // and the pairs with files 2 and 3.
    server_test::runStatement(
        *observer_,
        "INSERT INTO events (eventId, timestamp, client, opcode, dirId, fileId) VALUES "
        "(1, UTC_TIMESTAMP(), 4, 1, 1, 2), (2, UTC_TIMESTAMP(), 4, 1, 2, 2), "
        "(3, UTC_TIMESTAMP(), 4, 1, 2, 3), (4, UTC_TIMESTAMP(), 4, 1, 2, 2), "
        "(5, UTC_TIMESTAMP(), 4, 1, NULL, 1)");
    // The stale entry must vanish: this read replaces the lists, where getEventsMatchingQuery
    // appends to its own.
    std::vector<da::FileInfo> files{{L"stale", 9}};
    std::vector<da::DirectoryInfo> directories;
    ASSERT_TRUE(access_->getMostPopularFilesAndDirectories(2, &files, &directories));
    // a.txt and c.txt both count 1 and compete for the second of two places; a.txt gets it.
    EXPECT_EQ(files, (std::vector<da::FileInfo>{{L"b.txt", 2}, {L"a.txt", 1}}));
    EXPECT_EQ(directories, (std::vector<da::DirectoryInfo>{{L"tmp/", 2}, {L"Users/a/", 1}}));
    // File 3 did not make the list and so has no row here. MIN over the comparison is 1 only when
    // each stamped row carries today's UTC date.
    EXPECT_EQ(server_test::firstRowOf(*observer_,
                                      "SELECT GROUP_CONCAT(fileId ORDER BY fileId), "
                                      "MIN(lastUse = UTC_DATE()) FROM file_last_use"),
              (std::vector<std::string>{"1,2", "1"}));
    EXPECT_EQ(server_test::firstRowOf(*observer_,
                                      "SELECT GROUP_CONCAT(dirId ORDER BY dirId) FROM "
                                      "directory_last_use")
                  .at(0),
              "1,2");

    // No rows asked for: none read and nothing stamped.
    server_test::runStatement(*observer_, "DELETE FROM file_last_use");
    ASSERT_TRUE(access_->getMostPopularFilesAndDirectories(0, &files, &directories));
    // Both lists still held two entries from the call before, so their being empty shows that a
    // limit of 0 clears them too.
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(directories.empty());
    EXPECT_EQ(server_test::firstRowOf(*observer_, "SELECT COUNT(*) FROM file_last_use").at(0), "0");
}

TEST_F(DataAccessEventQueriesOnMariaDb, EventIdsGoIntoATableOnItsOwnConnection) {
    std::vector<long long> ids;
    for (long long id = 1; id <= 2499; ++id) {
        ids.push_back(id);
    }
    // A negative id must go through like any other. With it there are 2500 ids, and their sum is
    // 2499 * 2500 / 2 - 7 = 3123743, which a lost or doubled row would change.
    ids.push_back(-7);
    const std::unique_ptr<TemporaryTable> table =
        access_->createEventIdsTempTable(ids, "temp_events_ids", "id");
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->sharedConnection(), nullptr);
    // The query has to run on the table's own connection; the observer's session would not find
    // the table.
    EXPECT_EQ(server_test::firstRowOf(*table->sharedConnection(),
                                      fmt::format("SELECT COUNT(*), MIN(id), MAX(id), SUM(id) "
                                                  "FROM {}",
                                                  table->name())),
              (std::vector<std::string>{"2500", "-7", "2499", "3123743"}));

    // No ids: a table all the same, empty.
    const std::unique_ptr<TemporaryTable> empty =
        access_->createEventIdsTempTable({}, "temp_no_ids", "eventId");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(server_test::firstRowOf(*empty->sharedConnection(),
                                      fmt::format("SELECT COUNT(*) FROM {}", empty->name())),
              (std::vector<std::string>{"0"}));

    // Names go into the statements' text: only plain identifiers.
    for (const auto& [name, column] :
         {std::pair{"events; DROP TABLE files", "id"}, std::pair{"temp_ids", "id BIGINT, x"},
          std::pair{"9ids", "id"}, std::pair{"", "id"}}) {
        // Clearing the log for each pair lets the check below count exactly one error per refused
        // name. The pairs try a second statement, a column with a type and another name, a leading
        // digit and an empty name.
        reporting_.lines.clear();
        EXPECT_EQ(access_->createEventIdsTempTable({1}, name, column), nullptr) << name;
        EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 1U) << name;
    }
}

// A connection that records statement texts shows how the ids are split, which the contents of a
// finished table cannot.
TEST(EventIdsTableOnRecording, IdsAreInsertedInThousands) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    test_support::RecordingConnections connections;
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    std::vector<long long> ids(2500, 5);
    // Index 1000 is the first id past a full batch, so -3 marks where the second insert begins.
    ids[1000] = -3;
    ASSERT_NE(access.createEventIdsTempTable(ids, "temp_events_ids", "id"), nullptr);
    std::vector<std::size_t> batches;
    for (const std::string& text : connections.log->texts()) {
        if (text.rfind("INSERT INTO", 0) == 0) {
            // Each row opens one parenthesis and the statement has no other, so the count of '('
            // is the number of rows. The last character must be ')', which rules out a trailing
            // comma.
            batches.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '(')));
            EXPECT_EQ(text.back(), ')');
        }
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000, 500}));
    // Finding -3 right after VALUES in the second insert shows that no id is skipped or repeated
    // at the border between batches.
    EXPECT_NE(connections.log->texts().at(2).find("VALUES (-3),(5)"), std::string::npos);
}

TEST(PopularFilesOnSqlServer, NothingIsStampedAsUsed) {
    test_support::TempDir scratch;
    // The statement texts are short markers that are easy to recognise in the log. The two BUMP
    // statements are defined although they must not run, so their absence from the log cannot come
    // from a missing definition.
    test_support::writeFile(scratch.path() / "sql_statements.json", R"json({
  "macros": {"TEMP_TABLE": {"MicrosoftSQL": "#{}"}},
  "statements": {
    "CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS": {"MicrosoftSQL": "CREATE TABLE {} ({})"},
    "TRUNCATE_TABLE": {"MicrosoftSQL": "TRUNCATE TABLE {}"},
    "UPDATE_LAST_EVENTS_FILE_DIRECTORY_IDS": {"MicrosoftSQL": "FILL {} {}"},
    "GET_MOST_POPULAR_FILES": {"MicrosoftSQL": "FILES {} {}"},
    "GET_MOST_POPULAR_DIRECTORIES": {"MicrosoftSQL": "DIRECTORIES {} {}"},
    "BUMP_MOST_POPULAR_FILES_LAST_USE_DATE": {"MicrosoftSQL": "BUMP FILES {}"},
    "BUMP_MOST_POPULAR_DIRECTORIES_LAST_USE_DATE": {"MicrosoftSQL": "BUMP DIRECTORIES {}"}
  }
})json");
    const SqlStatementsHandler statements(EDbmsType::MsSql, scratch.path().string());
    test_support::RecordingConnections connections;
    // Answers are looked up by the full statement text, so they are found only if the macro put #
    // before the table name and the limit 5 was filled in.
    connections.log->answers["FILES #tmp_event_file_directory_ids 5"] = {{"a.txt", "1"}};
    connections.log->answers["DIRECTORIES #tmp_event_file_directory_ids 5"] = {{"tmp/", "2"}};
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    std::vector<da::FileInfo> files;
    std::vector<da::DirectoryInfo> directories;
    ASSERT_TRUE(access.getMostPopularFilesAndDirectories(5, &files, &directories));
    EXPECT_EQ(files, (std::vector<da::FileInfo>{{L"a.txt", 1}}));
    EXPECT_EQ(directories, (std::vector<da::DirectoryInfo>{{L"tmp/", 2}}));
    // Comparing the whole log also fixes the order: the table is filled before it is read,
    // truncated after both reads, and no BUMP appears in between.
    EXPECT_EQ(
        connections.log->texts(),
        (std::vector<std::string>{
            "CREATE TABLE #tmp_event_file_directory_ids (fileId BIGINT, dirId BIGINT)",
            "FILL #tmp_event_file_directory_ids 1000000", "FILES #tmp_event_file_directory_ids 5",
            "DIRECTORIES #tmp_event_file_directory_ids 5",
            "TRUNCATE TABLE #tmp_event_file_directory_ids"}));
}

TEST(ScriptFragmentRows, ConsecutiveRowsOfOneIdAreJoined) {
    const SqlStatementsHandler statements(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    test_support::RecordingConnections connections;
    // The answer is keyed by the text the handler gives for this statement. Its rows go 7, 7, 9,
    // 7, so that one id returns after another has come between.
    connections.log->preparedAnswers
        [statements.getStatement(ESqlStatement::PROCESS_GET_AMSI_COLLECTED_SCRIPT).text] = {
        {{"7", "one "}, {"7", "two"}, {"9", "three"}, {"7", "four"}}};
    DataAccess access(nullptr, &connections, nullptr, &statements, nullptr, 10);
    // Joining looks at the row before and no further. The late 7 makes an entry of its own, so
    // whole scripts depend on the query delivering an event's fragments next to each other.
    EXPECT_EQ(access.getAmsiCollectedFragments(3),
              (da::ScriptFragments{{7, "one two"}, {9, "three"}, {7, "four"}}));
    // The process id travels as the first bound parameter of the first run, not as part of the
    // statement's text.
    EXPECT_EQ(connections.log->prepared.at(0)->runs.at(0).at(0).value, "3");
}

}  // namespace
