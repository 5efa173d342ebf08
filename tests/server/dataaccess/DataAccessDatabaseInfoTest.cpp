// DataAccess's database-information, settings and audit-store operations over recording
// connections that answer from tables: the server answers MariaDB cannot give (other versions,
// tablespace texts, bin-log settings, a remote host), the setting names it refuses, how the
// audit records are cut into statements or, on SQL Server, written into a bulk data file, and
// what a retried reader leaves in the caller's list.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/TelemetryRecords.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/ruledata/RuleEngineDataChanges.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/BulkTestSupport.h"
#include "server/sql/DataFileKeepingConnections.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/StatementFunctions.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TableResultSet.h"
#include "support/TestPaths.h"

namespace {

using test_support::RecordingConnection;
using test_support::TableResultSet;

// Prepared queries answer rows by their text too; the first `failingReads` result sets end
// with a lock wait time-out after their last row instead of ending.
struct PreparedAnswers {
    // Keyed by the statement's full text. An entry with an empty list still counts as an answer,
    // one of no rows, while a missing entry leaves the statement to the recording connection.
    std::map<std::string, std::vector<TableResultSet::Row>> rows;
    // Counts down across all connections that share this object, so a retry on a fresh connection
    // still sees what the failed attempt used up.
    int failingReads = 0;
};

// Fails after the last row rather than before the first, so the reader under test has already
// taken in a full set of rows when its attempt breaks off. Rows kept from that attempt would then
// show up twice after the retry.
class RowsThenLockTimeout : public TableResultSet {
public:
    // The rows are passed to the base as a copy and not moved, because columnsOf reads the same
    // vector and the order in which the two arguments are evaluated is not fixed.
    RowsThenLockTimeout(std::vector<Row> rows, bool fail)
        : TableResultSet(columnsOf(rows), rows), fail_(fail) {}
    bool next() override {
        if (TableResultSet::next()) {
            return true;
        }
        // The flag is cleared before the throw, so the error comes once per result set and a
        // further call reports a plain end.
        if (fail_) {
            fail_ = false;
            // 1205 is MySQL's error code for a lock wait time-out, a passing error after which the
            // same statement can be tried again.
            throw dbc::my_sql::MySQLException("Lock wait timeout exceeded", "HY000", 1205, "");
        }
        return false;
    }

private:
    static std::vector<std::string> columnsOf(const std::vector<Row>& rows) {
        std::vector<std::string> columns;
        // Names are made up from the width of the first row: three values give c0, c1 and c2. The
        // emptiness check has to stand before rows[0], and no rows means no columns.
        for (std::size_t i = 0; !rows.empty() && i < rows[0].size(); ++i) {
            columns.push_back("c" + std::to_string(i));
        }
        return columns;
    }
    bool fail_;
};

// Ignores the values bound to it: two runs of one text get the same rows whatever their parameters
// were, so a test cannot tell from the answer what was bound.
class AnsweringPrepared : public dbc::PreparedStatement {
public:
    AnsweringPrepared(std::shared_ptr<PreparedAnswers> answers, std::string text)
        : answers_(std::move(answers)), text_(std::move(text)) {}
    void setDateTime(int, const std::tm&, bool) override {}
    void setBoolean(int, bool) override {}
    void setInt64(int, long long) override {}
    void setUInt64(int, unsigned long long) override {}
    void setBytes(int, const void*, std::size_t) override {}
    void setUInt(int, unsigned int) override {}
    void setInt(int, int) override {}
    void setNull(int) override {}
    void setNullBinary(int) override {}
    void setString(int, std::string_view) override {}
    void setWString(int, std::wstring_view) override {}
    long long executeUpdate() override { return 0; }
    std::unique_ptr<dbc::ResultSet> executeQuery() override {
        const auto found = answers_->rows.find(text_);
        // AnsweringConnection makes this statement only for a text that has an entry, so null
        // comes back only if the entry was removed after the statement was prepared.
        if (found == answers_->rows.end()) {
            return nullptr;
        }
        // Decided before the count goes down: with failingReads at 1 the first query fails and
        // leaves 0, and the second one ends normally. The count never drops below zero here.
        const bool fail = answers_->failingReads > 0;
        answers_->failingReads -= fail ? 1 : 0;
        // The result set gets its own copy of the rows, so a retried query starts again from the
        // first row.
        return std::make_unique<RowsThenLockTimeout>(found->second, fail);
    }
    std::unique_ptr<dbc::ResultSet> executeProcedure() override { return executeQuery(); }

private:
    std::shared_ptr<PreparedAnswers> answers_;
    std::string text_;
};

// Chooses per statement text between the table of prepared answers and the recorder it derives
// from. A statement answered from the table is not passed on to the recorder, so this class adds
// no log entry for it.
class AnsweringConnection : public RecordingConnection {
public:
    std::unique_ptr<dbc::PreparedStatement> prepareStatement(
        const SqlStatement& statement) override {
        if (prepared->rows.count(statement.text) == 0) {
            return RecordingConnection::prepareStatement(statement);
        }
        return std::make_unique<AnsweringPrepared>(prepared, statement.text);
    }
    std::shared_ptr<dbc::PreparedStatement> prepareSharedStatement(
        const SqlStatement& statement) override {
        // Goes through the override above, so shared statements get the same answers as owned
        // ones.
        return prepareStatement(statement);
    }
    // A table of its own to start with; InfoAnsweringConnections puts the common one in its place
    // before handing the connection out.
    std::shared_ptr<PreparedAnswers> prepared = std::make_shared<PreparedAnswers>();
};

// Every connection answers from one table and records into one log.
class InfoAnsweringConnections : public dbc::IConnectionManager {
public:
    // Makes a new connection per call and ignores the argument. Log and answers are shared
    // pointers, so they outlive the single connection and a test can read them after the operation
    // has let it go.
    std::shared_ptr<dbc::Connection> getConnection(int) override {
        auto connection = std::make_shared<AnsweringConnection>();
        connection->log = log;
        connection->prepared = prepared;
        return connection;
    }
    const std::string& getHost() const override { return host; }

    // DataAccess is told through this name whether the server is on the same machine; a test
    // changes it to play a remote one.
    std::string host = "localhost";
    std::shared_ptr<RecordingConnection::Log> log = std::make_shared<RecordingConnection::Log>();
    std::shared_ptr<PreparedAnswers> prepared = std::make_shared<PreparedAnswers>();
};

// Runs DataAccess with the MySQL statement texts against the answering connections. The retry wait
// it sets is static state of DataAccess and not of access_, which is why TearDown has to reset it
// for the tests that follow.
class DataAccessDatabaseInfo : public ::testing::Test {
protected:
    void SetUp() override {
        SqlRetryWait wait;
        wait.backoffSeed = 1;
        // Returns at once instead of sleeping, so a test that goes through a retry takes no real
        // time.
        wait.wait = [](std::int64_t) { return false; };
        DataAccess::setRetryWaitForTesting(wait);
    }
    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    std::string textOf(ESqlStatement id) const { return handler_.getStatement(id).text; }
    // The server's answer to one setting; none (no row) for an absent value.
    void setting(const std::string& name, const std::optional<std::string>& value) {
        // The setting's name is part of the formatted text, so each name has its own entry and
        // several settings can be answered side by side.
        auto& rows =
            connections_.log
                ->answers[formatStatement(&handler_, ESqlStatement::GET_VARIABLE, name).text];
        // Without this a second call for the same name would add a row behind the old one, and an
        // absent value would still find the earlier answer.
        rows.clear();
        if (value) {
            rows.push_back({name, *value});
        }
    }

    // Declared ahead of access_, like the connections and the reporting, because access_ is given
    // their addresses: they must be built before it and destroyed after it.
    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    InfoAnsweringConnections connections_;
    RecordingReporting reporting_;
    DataAccess access_{&reporting_, &connections_, nullptr, &handler_, nullptr, 10};
};

// Sizes are in bytes: 12M is 12 * 1048576 = 12582912, and 1G adds 1073741824 to make 1086324736. A
// file without a readable size adds nothing, so 512K beside two such files still gives 524288; the
// answer is marked as missing only when no file has a size.
TEST_F(DataAccessDatabaseInfo, TheTemporaryTablespaceSizeIsTheSumOfItsFiles) {
    const struct {
        std::optional<std::string> description;
        da::DbSizeAnswer expected;
    } cases[] = {
        {"ibtmp1:12M:autoextend", {true, 12582912}},
        {"ibtmp1:12M:autoextend;ibtmp2:1G", {true, 1086324736}},
        // A lower-case unit is no unit.
        {"ibtmp1:12m:autoextend", {true, 12}},
        {"ibtmp1:512K;ibtmp2:x;ibtmp3", {true, 524288}},
        {"ibtmp1", {false, 0}},
        {std::nullopt, {false, 0}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.description.value_or("no row"));
        auto& rows =
            connections_.log->answers[textOf(ESqlStatement::GET_INNODB_TEMP_DATA_FILE_PATH)];
        rows.clear();
        if (testCase.description) {
            rows.push_back({*testCase.description});
        }
        EXPECT_EQ(access_.getDbTemporarySize(), testCase.expected);
    }
}

// Seconds are rounded up to days: 2592000 / 86400 is exactly 30, 1 second counts as 1 day and
// 86401 as 2. Seconds that are zero or absent give way to the setting in days, and zero in both
// means no expiry. Without any log_bin row no expiry is reported, even though both settings have
// values.
TEST_F(DataAccessDatabaseInfo, BinLogExpiryIsCountedInWholeDays) {
    const struct {
        std::optional<std::string> logBin;
        std::optional<std::string> expirySeconds;
        std::optional<std::string> expiryDays;
        bool enabled;
        std::optional<std::int32_t> days;
    } cases[] = {
        {"ON", "2592000", "3", true, 30},
        {"ON", "1", std::nullopt, true, 1},
        {"ON", "0", "7", true, 7},
        {"ON", std::nullopt, "7", true, 7},
        // Only the upper-case answer means on; the expiry is read all the same.
        {"on", "86401", std::nullopt, false, 2},
        {"OFF", "0", "0", false, std::nullopt},
        {std::nullopt, "86400", "7", false, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.logBin.value_or("no log_bin"));
        setting("log_bin", testCase.logBin);
        setting("binlog_expire_logs_seconds", testCase.expirySeconds);
        setting("expire_logs_days", testCase.expiryDays);
        // Fresh for each case, so an expiry found in one cannot pass for the answer of the next.
        da::BinLogInfo info;
        EXPECT_EQ(access_.getBinLogInfo(&info), testCase.enabled);
        // The number of days counts only when its flag is set, so both are folded into one
        // optional for the comparison.
        EXPECT_EQ(info.hasExpiryDays ? std::optional<std::int32_t>(info.expiryDays) : std::nullopt,
                  testCase.days);
    }
}

// From 8.0.30 on the answer is the capacity setting, 104857600; before that it is file size times
// number of files, 50331648 * 2 = 100663296. All three settings are answered in each case, so the
// version alone decides. The 5.7.44-log case covers a version with a suffix.
TEST_F(DataAccessDatabaseInfo, TheRedoLogSettingFollowsTheServerVersion) {
    setting("innodb_redo_log_capacity", "104857600");
    setting("innodb_log_file_size", "50331648");
    setting("innodb_log_files_in_group", "2");
    const struct {
        const char* version;
        std::int64_t bytes;
    } cases[] = {
        {"8.0.29", 100663296}, {"5.7.44-log", 100663296}, {"8.0.30", 104857600},
        {"8.1.0", 104857600},  {"9.0.0", 104857600},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.version);
        connections_.log->answers[textOf(ESqlStatement::GET_DBMS_VERSION)] = {{testCase.version}};
        EXPECT_EQ(access_.getRedoLogSize(), testCase.bytes);
    }
    // A file count that is not a number makes the product unknown, which is reported as 0. The
    // version has to be an old one here, since newer ones do not use this setting.
    setting("innodb_log_files_in_group", "two");
    connections_.log->answers[textOf(ESqlStatement::GET_DBMS_VERSION)] = {{"8.0.12"}};
    EXPECT_EQ(access_.getRedoLogSize(), 0);
}

// Folder and file lookups make sense only on the server's own machine. For another host they
// return false before any statement is sent, leave the output strings alone and never call the
// file callback.
TEST_F(DataAccessDatabaseInfo, ARemoteServersFoldersAreNotLookedFor) {
    connections_.host = "192.0.2.10";
    std::string temporary = "untouched";
    std::string data = "untouched";
    EXPECT_FALSE(access_.getDbTemporaryDirectory(&temporary, &data));
    EXPECT_EQ(temporary, "untouched");
    int files = 0;
    EXPECT_FALSE(access_.getDbFiles([&](const da::DbFile&) { ++files; }));
    EXPECT_EQ(files, 0);
    EXPECT_TRUE(connections_.log->statements.empty());
    EXPECT_FALSE(access_.canGetDbDataSize());

    // The size comes from the server instead.
    connections_.prepared->rows[textOf(ESqlStatement::GET_DB_DATA_SIZE)] = {{"123456"}};
    // This answer lies in the prepared table, not among the log's answers, because the size is
    // read through a prepared statement.
    EXPECT_EQ(access_.getDbDataSize(), 123456);
}

TEST_F(DataAccessDatabaseInfo, OnlyPlainSettingNamesReachTheServer) {
    // The server has an answer ready for the plain name, so the refusals below come from the names
    // and not from a missing row.
    setting("local_infile", "ON");
    std::string value = "untouched";
    for (const char* name : {"local_infile' OR '1' = '1", "", "9lives", "log bin", "a;b", "ä"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(access_.getDbSetting(name, &value));
    }
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(connections_.log->statements.empty());
    // One error message for each of the six refused names; a refusal is reported as well as
    // returned.
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError).size(), 6U);
    EXPECT_TRUE(access_.getDbSetting("local_infile", &value));
    EXPECT_EQ(value, "ON");
    setting("_x9", "1");
    // A leading underscore is accepted, and so is a digit after the first character, unlike the
    // leading digit of 9lives.
    EXPECT_TRUE(access_.getDbSetting("_x9", &value));
}

TEST_F(DataAccessDatabaseInfo, AuditRecordsGoInInsertsOfAThousand) {
    std::vector<ah::ActionHistoryRecord> records;
    for (int i = 0; i < 2500; ++i) {
        // This constructor takes no secondary id, and only the first record has a name. The quote
        // in it shows how text is escaped in the insert.
        records.emplace_back(i, 5, ah::ActionHistoryOperation::MarkedSafe, 0, std::nullopt,
                             i == 0 ? std::optional<std::wstring>(L"it's") : std::nullopt);
    }
    // Handed to the store directly, so the inserts land in this connection's log and the log of
    // connections_ stays empty for the check at the end.
    RecordingConnection connection;
    EXPECT_TRUE(access_.storeAuditRecords(records, &connection, 1));
    const std::vector<std::string> texts = connection.log->texts();
    ASSERT_EQ(texts.size(), 3U);
    std::vector<std::size_t> tuples;
    for (const std::string& text : texts) {
        std::size_t count = 0;
        // Each record's tuple holds one UTC_TIMESTAMP(), so counting the calls counts the records
        // in a statement: 2500 records give 1000, 1000 and 500.
        for (std::size_t at = text.find("UTC_TIMESTAMP()"); at != std::string::npos;
             at = text.find("UTC_TIMESTAMP()", at + 1)) {
            ++count;
        }
        tuples.push_back(count);
    }
    EXPECT_EQ(tuples, (std::vector<std::size_t>{1000, 1000, 500}));
    // The first record in full: the absent secondary id is written as -1, the absent user as 16
    // zero bytes, and the 1 after the name is the origin passed to the store.
    EXPECT_NE(texts[0].find("(0, -1, 5, 21, 0x00000000000000000000000000000000, 0, 'it\\'s', 1, "),
              std::string::npos)
        << texts[0].substr(0, 300);

    connection.log->statements.clear();
    // Nothing to store counts as success and sends no statement, since an insert without tuples
    // would not be valid SQL.
    EXPECT_TRUE(access_.storeAuditRecords({}, &connection, 0));
    EXPECT_TRUE(connection.log->statements.empty());

    // An audited call without a context is refused before it takes a connection.
    EXPECT_THROW(
        access_.retrySqlCallWithAudit(
            [](dbc::Connection*, std::vector<ah::ActionHistoryRecord>*) { return true; }, nullptr),
        std::invalid_argument);
    EXPECT_TRUE(connections_.log->statements.empty());
}

TEST_F(DataAccessDatabaseInfo, ARetriedReaderLeavesOneAttemptsRows) {
    connections_.prepared->rows[textOf(ESqlStatement::GET_PARTITIONED_EVENT_TABLES)] = {
        {"events", "2"}, {"processes", "0"}};
    connections_.prepared->failingReads = 1;
    // The caller's list is not empty beforehand, so undoing a failed attempt must remove only the
    // rows that attempt added. Clearing the list would lose "kept", and leaving it alone would
    // give events and processes twice.
    da::PartitionedEventTables tables{{"kept", 1}};
    EXPECT_TRUE(access_.getPartitionedEventTables(&tables));
    EXPECT_EQ(tables, (da::PartitionedEventTables{{"kept", 1}, {"events", 2}, {"processes", 0}}));
    // Zero shows that the failing result set was really read and the rows came from a second
    // attempt.
    EXPECT_EQ(connections_.prepared->failingReads, 0);

    // A module whose first row has no target is listed once, with the target of its next row.
    const std::string sha1(20, 'a');
    // Both rows carry the same SHA-1 and are merged into one change. The null target of the first
    // adds nothing, so the targets are just 4, and the retry must not add a second 4 or a second
    // change.
    connections_.prepared->rows[textOf(ESqlStatement::GET_MODULES_SAFE_FLAG_INFO)] = {
        {sha1, std::nullopt, "2", "5", std::nullopt}, {sha1, std::nullopt, "2", "6", "4"}};
    connections_.prepared->failingReads = 1;
    da::ChangedRuleEngineData<da::SafeFlagInfoWithTargets> flags;
    EXPECT_TRUE(access_.getModulesSafeFlagInfo(0, &flags));
    ASSERT_EQ(flags.changes.size(), 1U);
    EXPECT_EQ(flags.version, 5);
    EXPECT_TRUE(flags.changes[0].safe);
    EXPECT_EQ(flags.changes[0].targets, (std::vector<std::int32_t>{4}));

    // A result built inside the operation is cut back as well.
    const std::string sha256(32, 'b');
    // One module known by its SHA-1 alone and one by its SHA-256 alone. Two results, not four,
    // show that the rows of the failed attempt were dropped.
    connections_.prepared->rows[textOf(ESqlStatement::GET_PROCESS_SUSPICIOUS_LOADED_MODULES)] = {
        {sha1, std::nullopt}, {std::nullopt, sha256}};
    connections_.prepared->failingReads = 1;
    const std::vector<UniqueModuleIdentifier> modules = access_.getSuspiciousModulesForProcess(3);
    ASSERT_EQ(modules.size(), 2U);
    EXPECT_EQ(modules[0].sha1Bytes().second, 20U);
    EXPECT_EQ(modules[1].sha256Bytes().second, 32U);
    EXPECT_EQ(connections_.prepared->failingReads, 0);
}

// SQL Server's statement table: the project's texts of the audit store, beside this test's
// texts of the temporary table, which the project's file gives for MySQL alone.
class SqlServerAuditStatements final : public ISqlStatementsHandler {
public:
    // The file is written while the argument of shared_ is evaluated, so it exists by the time
    // that handler loads the folder.
    explicit SqlServerAuditStatements(const std::filesystem::path& folder)
        : shared_(EDbmsType::MsSql, writeShared(folder)) {}

    const SqlStatement& getStatement(ESqlStatement id) const override {
        // Only these two texts come from the project. Any other id is looked up in the small file
        // written below, so an operation that needs a further statement needs an entry there.
        if (id == ESqlStatement::ACTION_HISTORY_TEMPTABLE_COLUMNS ||
            id == ESqlStatement::STORE_ACTION_HISTORY_FROM_TEMPTABLE) {
            return project_.getStatement(id);
        }
        return shared_.getStatement(id);
    }
    EDbmsType getDbmsType() const override { return EDbmsType::MsSql; }

private:
    static std::string writeShared(const std::filesystem::path& folder) {
        // The TEMP_TABLE macro puts # before a name, which makes it a session's temporary table on
        // SQL Server: action_history_temp becomes #action_history_temp.
        test_support::writeFile(folder / "sql_statements.json", R"json({
  "macros": {"TEMP_TABLE": {"MicrosoftSQL": "#{}"}},
  "statements": {
    "CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS": {"MicrosoftSQL": "IF OBJECT_ID('tempdb..{0}') IS NULL CREATE TABLE {0} ({1})"},
    "TRUNCATE_TABLE": {"MicrosoftSQL": "TRUNCATE TABLE {}"},
    "START_TRANSACTION": {"MicrosoftSQL": "BEGIN TRANSACTION"},
    "COMMIT": {"MicrosoftSQL": "COMMIT"},
    "ROLLBACK": {"MicrosoftSQL": "ROLLBACK"}
  }
})json");
        return folder.string();
    }

    const SqlStatementsHandler project_{EDbmsType::MsSql, test_support::sourcePath("server/sql")};
    const SqlStatementsHandler shared_;
};

// Sets DataAccess up for SQL Server, with a configuration where the MySQL fixture passes null. The
// member order matters: the scratch folder comes first because configuration and statements are
// built from its path, and access_ comes last because it points to the others.
class AuditRecordsOnSqlServer : public ::testing::Test {
protected:
    // The statements of the plain connection, by id, each with the staging table's name.
    std::vector<ESqlStatement> statementIds() const {
        std::vector<ESqlStatement> ids;
        for (const SqlStatement& statement : connections_.log->statements) {
            EXPECT_NE(statement.text.find("#action_history_temp"), std::string::npos)
                << statement.text;
            ids.push_back(statement.id);
        }
        return ids;
    }

    test_support::TempDir scratch_;
    const bulk_test::BulkConfiguration configuration_{scratch_.path(),
                                                      (scratch_.path() / "bulk").string()};
    const SqlServerAuditStatements statements_{scratch_.path()};
    bulk_test::DataFileKeepingConnections connections_;
    RecordingReporting reporting_;
    // The cast is needed because DataAccess takes a pointer to a non-const configuration.
    DataAccess access_{
        &reporting_,  &connections_, const_cast<ConfigurationManager*>(configuration_.get()),
        &statements_, nullptr,       10};
};

TEST_F(AuditRecordsOnSqlServer, RecordsGoThroughOneDataFileAndOneCopy) {
    boost::uuids::uuid user{};
    for (std::uint8_t i = 0; i < 16; ++i) {
        // Bytes 0 to 15 in order, so a swapped or shifted byte of the user would be visible in the
        // data file.
        user.data[i] = i;
    }
    // The first object id has eight different bytes to show the byte order. The first record fills
    // each field; the second leaves out secondary id, user and name, to show what is written in
    // their place.
    const std::vector<ah::ActionHistoryRecord> records = {
        {0x0102030405060708, 9, 13, ah::ActionHistoryOperation::CommentAdded, 0, user,
         std::wstring(L"it's")},
        {7, 1, ah::ActionHistoryOperation::AlarmResolved, ah::kActionHistoryFailed, std::nullopt,
         std::nullopt}};
    connections_.log->affectedRows = 2;
    const std::shared_ptr<dbc::Connection> connection = connections_.getConnection(1);
    EXPECT_TRUE(access_.storeAuditRecords(records, connection.get(), 1));

    // The table is loaded without a column list, so its columns must come in the file's order.
    const std::string& columns =
        statements_.getStatement(ESqlStatement::ACTION_HISTORY_TEMPTABLE_COLUMNS).text;
    std::vector<std::string> names;
    // Takes the first word after each comma, the column's name, and skips its type. After the last
    // column there is no comma, so the position moves past the end and the loop stops. A type with
    // a comma inside its brackets would be split too.
    for (std::size_t at = 0; at < columns.size();) {
        const std::size_t begin = columns.find_first_not_of(' ', at);
        names.push_back(columns.substr(begin, columns.find(' ', begin) - begin));
        at = std::min(columns.find(',', begin), columns.size()) + 1;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"objectId", "secondaryId", "objectType", "operation",
                                               "result", "userUuid", "name", "origin"}));
    // The rows must be copied before the table is emptied, and the table must exist before the
    // load.
    EXPECT_EQ(statementIds(),
              (std::vector<ESqlStatement>{ESqlStatement::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS,
                                          ESqlStatement::STORE_ACTION_HISTORY_FROM_TEMPTABLE,
                                          ESqlStatement::TRUNCATE_TABLE}));
    EXPECT_NE(connections_.log->statements[0].text.find("(" + columns + ")"), std::string::npos);
    ASSERT_EQ(connections_.log->notices.size(), 1U);
    // Only the beginning is compared, because the path of the data file follows it.
    EXPECT_EQ(connections_.log->notices[0].rfind("bulk load #action_history_temp from ", 0), 0U)
        << connections_.log->notices[0];

    // Per record, in the native bulk format: the ids in 8 little-endian bytes, the codes in one
    // each, the user as 16 bytes behind their 2-byte length (zeros without one), the name as
    // UTF-16 behind its byte count (0xFFFF without one), the origin in one byte.
    ASSERT_EQ(connections_.files().size(), 1U);
    // Lengths are little-endian as well: 1000 is 16 bytes of user and 0800 is 8 bytes for the four
    // characters of the name, whose quote is not escaped here. The second record shows the
    // substitutes: a secondary id of -1 as eight FF bytes, a zero user and FFFF for no name.
    EXPECT_EQ(bulk_test::hexOf(connections_.files()[0]),
              "0807060504030201"
              "0900000000000000"
              "0D6E00"
              "1000000102030405060708090A0B0C0D0E0F"
              "08006900740027007300"
              "01"
              "0700000000000000"
              "FFFFFFFFFFFFFFFF"
              "010B02"
              "100000000000000000000000000000000000"
              "FFFF"
              "01");

    // The store holds when the copy inserted any row, even fewer than were loaded; a copy
    // that inserted none is a failed store.
    for (const auto& [affected, stored] :
         std::vector<std::pair<int, bool>>{{2, true}, {1, true}, {0, false}}) {
        connections_.log->statements.clear();
        connections_.log->affectedRows = affected;
        EXPECT_EQ(access_.storeAuditRecords(records, connection.get(), 1), stored)
            << affected << " of 2 rows copied";
    }
    // A load that did not happen fails as an SQL error, and nothing is copied.
    connections_.log->statements.clear();
    // With the count back at 2 a copy would succeed, so the exception can come only from the
    // refused load.
    connections_.log->affectedRows = 2;
    connections_.dataFiles->refuseLoads = true;
    EXPECT_THROW(access_.storeAuditRecords(records, connection.get(), 1), dbc::SQLException);
    // The table is emptied even after a failed load. It lives as long as the session, so rows left
    // in it would be copied by the next store on the same connection.
    EXPECT_EQ(statementIds(),
              (std::vector<ESqlStatement>{ESqlStatement::CREATE_TEMPORARY_TABLE_IF_NOT_EXISTS,
                                          ESqlStatement::TRUNCATE_TABLE}));
}

TEST_F(AuditRecordsOnSqlServer, TheAuditedStoreCommitsOnlyWhatTheCopyStored) {
    // Counts how often the context is told of stored records, which must happen for a commit and
    // not for a rollback.
    class CountingContext : public audit_log::NullAuditContextExternal {
    public:
        void onAuditRecordsStored() override { ++stored; }
        int stored = 0;
    } context;
    std::vector<ah::ActionHistoryRecord> records = {
        {3, 5, ah::ActionHistoryOperation::Enabled, 0, std::nullopt, std::wstring(300, L'x')}};
    connections_.log->affectedRows = 1;
    // Unlike the overload used above, this one takes its connection from the manager and runs its
    // own transaction. On success it also empties the caller's list.
    EXPECT_TRUE(access_.storeAuditRecords(&records, &context));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(context.stored, 1);
    ASSERT_EQ(connections_.log->notices.size(), 3U);
    EXPECT_EQ(connections_.log->notices[0], "started");
    EXPECT_EQ(connections_.log->notices[2], "committed");
    // The name keeps its first 256 characters; the row carries the context's origin.
    ASSERT_EQ(connections_.files().size(), 1U);
    const std::string& file = connections_.files()[0];
    // In order: two ids and three one-byte codes (19), the user with its length (18), the name's
    // length (2), 256 characters of two bytes (512) and the origin (1). The offsets 37, 39 and 551
    // below are the running sums.
    ASSERT_EQ(file.size(), 19U + 18U + 2U + 512U + 1U);
    // Little-endian 0x0200, which is 512: the length counts bytes, not characters.
    EXPECT_EQ(bulk_test::hexOf(file.substr(37, 2)), "0002");
    std::string name;
    for (int i = 0; i < 256; ++i) {
        // The length is given because a string built from the bare literal would end at its zero
        // byte and lose half of each UTF-16 character.
        name += std::string("x\0", 2);
    }
    EXPECT_EQ(file.substr(39, 512), name);
    EXPECT_EQ(bulk_test::hexOf(file.substr(551)), "01");

    // Nothing copied: the store fails, and its transaction rolls back without telling.
    connections_.log->notices.clear();
    connections_.log->affectedRows = 0;
    records = {{4, 5, ah::ActionHistoryOperation::Disabled, 0, std::nullopt, std::nullopt}};
    EXPECT_FALSE(access_.storeAuditRecords(&records, &context));
    // Still 1 from the first store, so the failed one did not notify the context.
    EXPECT_EQ(context.stored, 1);
    ASSERT_FALSE(connections_.log->notices.empty());
    EXPECT_EQ(connections_.log->notices.back(), "rolled back");
}

}  // namespace
