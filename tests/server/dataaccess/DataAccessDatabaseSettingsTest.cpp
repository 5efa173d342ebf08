// DataAccess::checkDbSettings over a recording connection that answers the settings queries:
// the one Error message that lists improper settings, and the cases that log nothing of it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/dataaccess/DataAccess.h"
#include "server/sql/DbmsSettingsTestValues.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/StatementFunctions.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

// Hands out recording connections that all answer from one table and record into one log.
class AnsweringConnectionManager : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int) override {
        ++handedOut;
        auto connection = std::make_shared<test_support::RecordingConnection>();
        connection->log = log;
        return connection;
    }
    const std::string& getHost() const override { return host; }

    std::string host = "localhost";
    std::shared_ptr<test_support::RecordingConnection::Log> log =
        std::make_shared<test_support::RecordingConnection::Log>();
    int handedOut = 0;
};

class DataAccessDatabaseSettings : public ::testing::Test {
protected:
    // A MySQL server whose settings all pass, but for `changes` (an empty value: no row).
    void serverWith(const std::map<std::string, std::string>& changes) {
        std::map<std::string, std::string> values = server_test::goodMySqlSettings();
        for (const auto& [name, value] : changes) {
            values[name] = value;
        }
        auto& answers = connections_.log->answers;
        answers[handler_.getStatement(ESqlStatement::GET_DBMS_VERSION).text] = {{"8.0.29"}};
        for (const auto& [name, value] : values) {
            const std::string text =
                formatStatement(&handler_, ESqlStatement::GET_VARIABLE, name).text;
            answers[text] = {};
            if (!value.empty()) {
                answers[text].push_back({name, value});
            }
        }
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    AnsweringConnectionManager connections_;
    RecordingReporting reporting_;
    DataAccess access_{&reporting_, &connections_, nullptr, &handler_, nullptr, 10};
};

TEST_F(DataAccessDatabaseSettings, ImproperSettingsAreListedInOneErrorMessage) {
    serverWith({{"innodb_flush_log_at_trx_commit", "1"},
                {"general_log", "ON"},
                {"max_connections", "299"}});
    EXPECT_TRUE(access_.checkDbSettings(0));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              (std::vector<std::string>{
                  "Found improper settings of database, which may cause degradation of database "
                  "performance:\r\n- innodb_flush_log_at_trx_commit should be set to 0\r\n- "
                  "general-log is ON. This log can increase the disk space used by the database. "
                  "Ensure that you have enough disk space for this log or set general-log to "
                  "0\r\n- max_connections should be greater than or equal to 300"}));
}

TEST_F(DataAccessDatabaseSettings, NothingIsListedWhenSkippedProperOrUnreadable) {
    serverWith({{"max_connections", "299"}});
    // Skipped: the connection is taken, nothing is read.
    EXPECT_TRUE(access_.checkDbSettings(1));
    EXPECT_EQ(connections_.handedOut, 1);
    EXPECT_TRUE(connections_.log->texts().empty());
    EXPECT_TRUE(reporting_.lines.empty());

    // A setting that gives no row ends the checks with their own error only.
    serverWith({{"max_connections", "299"}, {"innodb_redo_log_capacity", ""}});
    connections_.log->answers[handler_.getStatement(ESqlStatement::GET_DBMS_VERSION).text] = {
        {"8.0.30"}};
    EXPECT_TRUE(access_.checkDbSettings(0));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              (std::vector<std::string>{"Unable to get setting of 'innodb_redo_log_capacity'"}));

    serverWith({});
    reporting_.lines.clear();
    EXPECT_TRUE(access_.checkDbSettings(0));
    EXPECT_TRUE(reporting_.messagesAt(ReportingLevelError).empty());
}

}  // namespace
