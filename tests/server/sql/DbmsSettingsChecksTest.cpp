// The database server settings checks: the rules of each setting through a fake that answers
// the project's own statements, and one run on a real MariaDB.

#include "server/sql/DbmsSettingsChecks.h"
#include "server/sql/DbmsSettingsTestValues.h"

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

// Read by gtest (through argument-dependent lookup) when a comparison of warnings fails.
void PrintTo(const DbmsSettingWarning& warning, std::ostream* out) {
    *out << fmt::format("{{{}, {}, {}, {}}}", warning.kind, warning.flag, warning.messageId,
                        warning.settingName);
}

namespace {

using Values = std::map<std::string, std::string>;

// Both handlers are built on the first call and live until the program ends, so a returned
// reference can be kept and the statement files are not loaded again for each test. A dialect
// other than MySql gets the SQL Server handler.
const SqlStatementsHandler& projectStatements(EDbmsType dbms) {
    static const SqlStatementsHandler mySql(EDbmsType::MySql,
                                            test_support::sourcePath("server/sql"));
    static const SqlStatementsHandler msSql(EDbmsType::MsSql,
                                            test_support::sourcePath("server/sql"));
    return dbms == EDbmsType::MySql ? mySql : msSql;
}

// The project's statements under any dialect number.
class DialectStatements final : public ISqlStatementsHandler {
public:
    explicit DialectStatements(EDbmsType dbms) : dbms_(dbms) {}
    // The texts come from the MySQL handler whatever number was passed in, so getDbmsType alone
    // tells the checks which dialect they face.
    const SqlStatement& getStatement(ESqlStatement id) const override {
        return projectStatements(EDbmsType::MySql).getStatement(id);
    }
    EDbmsType getDbmsType() const override { return dbms_; }

private:
    EDbmsType dbms_;
};

// Bound to a map inside a function, which is built when first asked for, so this reference does
// not depend on the initialization order of other files. The map holds 13 settings, both redo log
// names among them, while a full run reads 12 because the version picks one of the two.
const Values& kGoodMySql = server_test::goodMySqlSettings();

// What one run of the checks left behind, copied out of the fake connection and the recording
// reporting, which end with runChecks.
struct ChecksRun {
    // The return value of verifyDbmsSettings: false when a setting gave no row, still true when
    // settings were read and warned about.
    bool complete = false;
    std::vector<DbmsSettingWarning> warnings;
    // The message of each warning, in the order of `warnings`, so that a test can compare plain
    // numbers.
    std::vector<int> messageIds;
    // The settings read, in order.
    std::vector<std::string> settings;
    std::vector<std::string> errors;
};

// Runs the checks on a fake server that holds `values` (a setting left out gives no row) and
// answers `version` (none: no version row).
ChecksRun runChecks(EDbmsType dbms, const Values& values,
                    const std::optional<std::string>& version = "8.0.29") {
    test_support::RecordingConnection connection;
    const ISqlStatementsHandler& handler = projectStatements(dbms);
    const std::string versionQuery = handler.getStatement(ESqlStatement::GET_DBMS_VERSION).text;
    // The entry is made even without a version: the query then has an answer of zero rows, which
    // is the "no version row" case.
    connection.log->answers[versionQuery] = {};
    if (version) {
        connection.log->answers[versionQuery].push_back({*version});
    }
    for (const auto& [name, value] : values) {
        // The fake looks an answer up by the whole statement text, so the key must be the
        // statement with the name already filled in.
        const std::string text = formatStatement(&handler, ESqlStatement::GET_VARIABLE, name).text;
        // SQL Server gives the recovery model alone, MySQL the name and the value.
        connection.log->answers[text] = {dbms == EDbmsType::MySql
                                             ? test_support::TableResultSet::Row{name, value}
                                             : test_support::TableResultSet::Row{value}};
    }
    // Turns a recorded query back into its setting's name. It is built from the full good list and
    // not from `values`, so a setting that a test took out is still reported by name when the
    // checks ask for it.
    const std::map<std::string, std::string> nameOfQuery = [&] {
        std::map<std::string, std::string> names;
        for (const auto& [name, value] : kGoodMySql) {
            names[formatStatement(&handler, ESqlStatement::GET_VARIABLE, name).text] = name;
        }
        // The good list is for MySQL, so the one SQL Server setting is added by hand.
        names[formatStatement(&handler, ESqlStatement::GET_VARIABLE, "Recovery").text] = "Recovery";
        return names;
    }();
    RecordingReporting reporting;
    ChecksRun run;
    run.complete = verifyDbmsSettings(&reporting, &connection, &handler, run.warnings);
    for (const DbmsSettingWarning& warning : run.warnings) {
        run.messageIds.push_back(warning.messageId);
    }
    for (const std::string& text : connection.log->texts()) {
        // The version query is left out, because it is no setting. A text that matches no known
        // setting is kept as it is, so an unexpected statement shows up in the comparison instead
        // of vanishing.
        if (text != versionQuery) {
            run.settings.push_back(nameOfQuery.count(text) ? nameOfQuery.at(text) : text);
        }
    }
    run.errors = reporting.messagesAt(ReportingLevelError);
    return run;
}

// Lays the changes over a copy, which leaves the shared good values untouched. It can replace or
// add a setting but not remove one; a test that needs a missing row erases it from the result.
Values goodWith(const Values& changes) {
    Values values = kGoodMySql;
    for (const auto& [name, value] : changes) {
        values[name] = value;
    }
    return values;
}

// One row of the rule table: the changes to the good values, the version the server reports, and
// the messages expected in the order of the checks.
struct RuleCase {
    Values changes;
    std::string version;
    std::vector<int> messageIds;
};

// Limits are tried on both sides. With a buffer pool of 10000 the log file size passes from 3500
// to 6000 (35 to 60 percent) and the redo log capacity from 7000 to 12000 (70 to 120 percent).
// Such a small pool fails its own minimum of 1000000000 too, hence the 14 in those rows. ON and
// OFF are compared with their case: "on" for event_scheduler and "off" for general_log both warn.
TEST(DbmsSettingsChecks, MySqlRulesWarnWithTheirMessages) {
    const std::vector<RuleCase> cases{
        {{}, "8.0.29", {}},
        {{}, "8.0.30", {}},
        {{{"innodb_flush_log_at_trx_commit", "0"}}, "8.0.29", {}},
        {{{"innodb_flush_log_at_trx_commit", "1"}}, "8.0.29", {17}},
        {{{"innodb_flush_log_at_trx_commit", "3"}}, "8.0.29", {17}},
        {{{"innodb_buffer_pool_size", "1000000000"}, {"innodb_log_file_size", "500000000"}},
         "8.0.29",
         {}},
        // The size read is the share's base even when it fails its own rule.
        {{{"innodb_buffer_pool_size", "999999999"}, {"innodb_log_file_size", "500000000"}},
         "8.0.29",
         {14}},
        {{{"innodb_buffer_pool_size", "10000"}, {"innodb_log_file_size", "3499"}},
         "8.0.29",
         {14, 18}},
        {{{"innodb_buffer_pool_size", "10000"}, {"innodb_log_file_size", "3500"}}, "8.0.29", {14}},
        {{{"innodb_buffer_pool_size", "10000"}, {"innodb_log_file_size", "6000"}}, "8.0.29", {14}},
        {{{"innodb_buffer_pool_size", "10000"}, {"innodb_log_file_size", "6001"}},
         "8.0.29",
         {14, 18}},
        {{{"innodb_buffer_pool_size", "10000"}, {"innodb_redo_log_capacity", "6999"}},
         "8.0.30",
         {14, 19}},
        {{{"innodb_buffer_pool_size", "10000"}, {"innodb_redo_log_capacity", "7000"}},
         "8.0.30",
         {14}},
        {{{"innodb_buffer_pool_size", "10000"}, {"innodb_redo_log_capacity", "12000"}},
         "8.0.30",
         {14}},
        {{{"innodb_buffer_pool_size", "10000"}, {"innodb_redo_log_capacity", "12001"}},
         "8.0.30",
         {14, 19}},
        {{{"open_files_limit", "29999"}}, "8.0.29", {23}},
        {{{"thread_stack", "262143"}}, "8.0.29", {25}},
        {{{"event_scheduler", "on"}}, "8.0.29", {15}},
        {{{"local_infile", "OFF"}}, "8.0.29", {20}},
        {{{"general_log", "off"}}, "8.0.29", {16}},
        {{{"slow_query_log", "ON"}}, "8.0.29", {24}},
        {{{"log_bin", "ON"}}, "8.0.29", {21}},
        {{{"wait_timeout", "899"}}, "8.0.29", {26}},
        {{{"wait_timeout", "901"}}, "8.0.29", {26}},
        {{{"max_connections", "299"}}, "8.0.29", {22}},
        {{{"innodb_flush_log_at_trx_commit", "1"}, {"max_connections", "1"}, {"log_bin", "ON"}},
         "8.0.29",
         {17, 21, 22}},
    };
    for (const RuleCase& row : cases) {
        const ChecksRun run = runChecks(EDbmsType::MySql, goodWith(row.changes), row.version);
        // A warning does not end the list, so each row, even one with three warnings, has to
        // finish with true.
        EXPECT_TRUE(run.complete);
        // Only for the failure text: it names the row of the table that went wrong.
        std::string changes;
        for (const auto& [name, value] : row.changes) {
            changes += fmt::format(" {}={}", name, value);
        }
        EXPECT_EQ(run.messageIds, row.messageIds) << row.version << changes;
        EXPECT_TRUE(run.errors.empty());
    }
}

TEST(DbmsSettingsChecks, WarningsCarryTheKindFlagAndNameOfTheirCheck) {
    const ChecksRun run =
        runChecks(EDbmsType::MySql, goodWith({{"innodb_flush_log_at_trx_commit", "1"},
                                              {"general_log", "ON"},
                                              {"wait_timeout", "1"}}));
    // The warnings stand in the order in which the settings are checked. The fields are kind,
    // flag, message and setting name.
    EXPECT_EQ(run.warnings, (std::vector<DbmsSettingWarning>{
                                {1, false, 17, "innodb_flush_log_at_trx_commit"},
                                {2, true, 16, "general_log"},
                                {0, false, 26, "wait_timeout"},
                            }));
    // Eleven settings common to both version ranges plus one redo log setting. Three warnings have
    // not shortened the list.
    EXPECT_EQ(run.settings.size(), 12U);
}

// The version is compared number by number: 10.11.6 counts as newer than 8.0.30, though as text it
// would sort before it. The change falls between 8.0.29 and 8.0.30, and a server that gives no
// version row is treated like an old one.
TEST(DbmsSettingsChecks, ServerVersionChoosesTheRedoLogSetting) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"8.0.30", "innodb_redo_log_capacity"},
        {"8.1.0", "innodb_redo_log_capacity"},
        {"9.0.0", "innodb_redo_log_capacity"},
        {"8.0.35-0ubuntu0.22.04.1", "innodb_redo_log_capacity"},
        {"10.11.6-MariaDB-0+deb12u1", "innodb_redo_log_capacity"},
        {"8.0.29", "innodb_log_file_size"},
        {"5.7.44-log", "innodb_log_file_size"},
        {std::nullopt, "innodb_log_file_size"},
    };
    for (const auto& [version, setting] : cases) {
        const ChecksRun run = runChecks(EDbmsType::MySql, kGoodMySql, version);
        // Calling back() on an empty vector is undefined, so the test stops here if nothing was
        // read.
        ASSERT_FALSE(run.settings.empty());
        // The redo log setting is the last one read, after the settings that do not depend on the
        // version.
        EXPECT_EQ(run.settings.back(), setting) << version.value_or("(no row)");
    }
}

// Each piece gives its leading digits, so "35-0ubuntu0" counts as 35. Empty pieces are skipped,
// which makes "..8..1." read as 8 and 1, and numbers that are missing become 0.
TEST(DbmsSettingsChecks, ParsesTheLeadingNumbersOfTheVersionText) {
    EXPECT_EQ(parseDbmsVersion("8.0.35-0ubuntu0.22.04.1"), (DbmsVersion{8, 0, 35}));
    EXPECT_EQ(parseDbmsVersion("5.7.44-log"), (DbmsVersion{5, 7, 44}));
    EXPECT_EQ(parseDbmsVersion("8"), (DbmsVersion{8, 0, 0}));
    EXPECT_EQ(parseDbmsVersion("..8..1."), (DbmsVersion{8, 1, 0}));
    EXPECT_EQ(parseDbmsVersion(""), (DbmsVersion{0, 0, 0}));
    EXPECT_EQ(parseDbmsVersion("15-2-7", "-"), (DbmsVersion{15, 2, 7}));
    // The first piece is "MariaDB 10", which does not start with a digit, so there is no number to
    // take.
    EXPECT_THROW(parseDbmsVersion("MariaDB 10.11"), std::invalid_argument);
    // 65535 is the largest value of 16 bits, and 65536 is refused instead of wrapping round to 0.
    // The next line does the same with a number too long for the wider integer types as well.
    EXPECT_THROW(parseDbmsVersion("8.65536.0"), std::out_of_range);
    EXPECT_THROW(parseDbmsVersion("8.0.123456789012345678901234"), std::out_of_range);
    // The fourth piece is never read.
    EXPECT_EQ(parseDbmsVersion("1.2.3.x"), (DbmsVersion{1, 2, 3}));
}

TEST(DbmsSettingsChecks, ASettingWithoutARowStopsTheList) {
    Values values = goodWith({{"innodb_flush_log_at_trx_commit", "1"}});
    // goodWith cannot remove a setting, so the row is taken out here. The fake then has no answer
    // for thread_stack.
    values.erase("thread_stack");
    const ChecksRun run = runChecks(EDbmsType::MySql, values);
    EXPECT_FALSE(run.complete);
    // The warning found before the missing row is kept, so a caller may get warnings together with
    // a result of false.
    EXPECT_EQ(run.messageIds, (std::vector<int>{17}));
    // The setting without a row is the last one asked for; event_scheduler and those after it are
    // never queried.
    EXPECT_EQ(run.settings,
              (std::vector<std::string>{"innodb_flush_log_at_trx_commit", "innodb_buffer_pool_size",
                                        "open_files_limit", "thread_stack"}));
    EXPECT_EQ(run.errors, (std::vector<std::string>{"Unable to get setting of 'thread_stack'"}));
}

// Unlike the ON and OFF values of MySQL, the recovery model is compared without regard to case. It
// is the only setting read for SQL Server.
TEST(DbmsSettingsChecks, SqlServerRecoveryModelIsSimpleInAnyCase) {
    for (const char* model : {"SIMPLE", "Simple", "simple"}) {
        const ChecksRun run = runChecks(EDbmsType::MsSql, {{"Recovery", model}});
        EXPECT_TRUE(run.complete);
        EXPECT_TRUE(run.warnings.empty()) << model;
        EXPECT_EQ(run.settings, (std::vector<std::string>{"Recovery"}));
    }
    const ChecksRun full = runChecks(EDbmsType::MsSql, {{"Recovery", "FULL"}});
    EXPECT_EQ(full.warnings, (std::vector<DbmsSettingWarning>{{2, true, 12, "Recovery"}}));
    const ChecksRun none = runChecks(EDbmsType::MsSql, {});
    EXPECT_FALSE(none.complete);
    EXPECT_EQ(none.errors, (std::vector<std::string>{"Unable to get setting of 'Recovery'"}));
}

TEST(DbmsSettingsChecks, OtherDialectsQueryNothingAndSqlErrorsPassThrough) {
    test_support::RecordingConnection connection;
    // A dialect number that the checks have no list for. The run counts as complete, and not even
    // the version is queried.
    const DialectStatements unknown(static_cast<EDbmsType>(2));
    std::vector<DbmsSettingWarning> warnings;
    EXPECT_TRUE(verifyDbmsSettings(nullptr, &connection, &unknown, warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(connection.log->statements.empty());

    // From here on the fake fails a statement that contains this text. The exception has to reach
    // the caller; with a null reporting there is nowhere else for it to go.
    connection.log->failOn = "VARIABLES";
    EXPECT_THROW(
        verifyDbmsSettings(nullptr, &connection, &projectStatements(EDbmsType::MySql), warnings),
        dbc::my_sql::MySQLException);
    // The fake is still set to fail, so a result of true shows that no settings query was sent for
    // this dialect.
    EXPECT_TRUE(runSettingChecks(nullptr, &connection, &unknown, {}, warnings));
}

// MariaDB reports a version above 8 and has no innodb_redo_log_capacity, so the list always
// stops there; the settings before it are judged on the server's own values.
class DbmsSettingsChecksOnMariaDb : public test_support::MariaDbSuite {
protected:
    // Three of these values break a rule on purpose: the flush setting 1 (message 17),
    // local_infile OFF (20) and 299 connections (22). The others are set to pass, whatever the
    // server's defaults are.
    static void SetUpTestSuite() {
        startMariaDb(
            "SET GLOBAL innodb_flush_log_at_trx_commit = 1; SET GLOBAL event_scheduler = ON;"
            "SET GLOBAL local_infile = OFF; SET GLOBAL general_log = OFF;"
            "SET GLOBAL slow_query_log = OFF; SET GLOBAL wait_timeout = 900;"
            "SET GLOBAL max_connections = 299;");
    }
};

TEST_F(DbmsSettingsChecksOnMariaDb, StopsAtTheRedoLogCapacityWithTheWarningsBeforeIt) {
    // Fixed by the server's start-up (a 16 MB buffer pool, no binary log) or read as the
    // server's own client reports them.
    const auto valueOf = [](const std::string& name) {
        // Read through the server's own client and not through the connection under test, so the
        // expected list does not rest on the code being tested.
        return std::stoull(server_->run(fmt::format("SELECT @@GLOBAL.{}", name)).at(0).at(0));
    };
    // 17 comes from the flush setting and 14 from the buffer pool: 16 MB is far below 1000000000.
    // The order matters, because the whole vector is compared.
    std::vector<int> expected{17, 14};
    // This limit and the thread stack can differ from one machine to another, so their warnings
    // are expected only when the server's value is below the rule's minimum.
    if (valueOf("open_files_limit") < 30000) {
        expected.push_back(23);
    }
    if (valueOf("thread_stack") < 262144) {
        expected.push_back(25);
    }
    // These two are checked after the thread stack, so they are added only once the optional
    // entries are in place.
    expected.insert(expected.end(), {20, 22});

    const auto connection = server_->connect();
    RecordingReporting reporting;
    std::vector<DbmsSettingWarning> warnings;
    // The result is false because the capacity query gives no row, yet all the warnings found
    // before it are delivered.
    EXPECT_FALSE(verifyDbmsSettings(&reporting, connection.get(),
                                    &projectStatements(EDbmsType::MySql), warnings));
    std::vector<int> messageIds;
    for (const DbmsSettingWarning& warning : warnings) {
        messageIds.push_back(warning.messageId);
    }
    EXPECT_EQ(messageIds, expected);
    EXPECT_EQ(reporting.messagesAt(ReportingLevelError),
              (std::vector<std::string>{"Unable to get setting of 'innodb_redo_log_capacity'"}));
}

}  // namespace
