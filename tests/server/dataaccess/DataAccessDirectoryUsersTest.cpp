// What DataAccess sends for the directory users over a recording connection: the sids go into
// the temporary table in inserts of at most 1000 rows, each sid quoted by the connection, and
// the last-updated mark follows in one statement even for no sids.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/dataaccess/DataAccess.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/MockReporting.h"
#include "support/RecordingConnection.h"
#include "support/TestPaths.h"

namespace {

// Lends one recording connection to every request.
class OneRecordingConnection : public dbc::IConnectionManager {
public:
    // Every call returns the same object and the int is ignored, so one log holds all that a
    // DataAccess sends, in order, however often it asks for a connection.
    std::shared_ptr<dbc::Connection> getConnection(int) override { return connection; }
    const std::string& getHost() const override { return host; }

    std::shared_ptr<test_support::RecordingConnection> connection =
        std::make_shared<test_support::RecordingConnection>();
    std::string host = "localhost";
};

TEST(DataAccessDirectoryUsers, SidsGoInBatchesOfAThousandQuotedByTheConnection) {
    const SqlStatementsHandler handler{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting;
    OneRecordingConnection connections;
    DataAccess access(&reporting, &connections, nullptr, &handler, nullptr, 10);
    std::vector<std::string> sids;
    // 2500 is no multiple of 1000, so a partly filled last insert is covered too. Index 1700 puts
    // the sid with the apostrophe in the second insert, not the first.
    for (int i = 0; i < 2500; ++i) {
        sids.push_back(i == 1700 ? "S-1-o'brien" : fmt::format("S-{}", i));
    }
    ASSERT_TRUE(access.setUsersLastUpdated(sids));

    std::vector<std::size_t> rowsPerInsert;
    bool quoted = false;
    for (const std::string& text : connections.connection->log->texts()) {
        if (text.rfind("INSERT INTO temp_sids VALUES ", 0) == 0) {
            // Each row opens one parenthesis, and neither the prefix nor a sid contains any, so
            // the count of '(' is the number of rows.
            rowsPerInsert.push_back(
                static_cast<std::size_t>(std::count(text.begin(), text.end(), '(')));
            // Only one of the inserts holds this sid, so a match is kept across the later ones.
            quoted = quoted || text.find("('S-1-o\\'brien')") != std::string::npos;
        }
    }
    EXPECT_EQ(rowsPerInsert, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_TRUE(quoted);
    // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
    // prepared.
    ASSERT_FALSE(connections.connection->log->prepared.empty());
    EXPECT_EQ(connections.connection->log->prepared.back()->statement.id,
              ESqlStatement::TOUCH_USERS);
    EXPECT_NE(connections.connection->log->prepared.back()->statement.text.find("temp_sids"),
              std::string::npos);

    // A fresh connection starts with an empty log; the inserts recorded above would fail the loop
    // below.
    OneRecordingConnection none;
    DataAccess empty(&reporting, &none, nullptr, &handler, nullptr, 10);
    ASSERT_TRUE(empty.setUsersLastUpdated({}));
    for (const std::string& text : none.connection->log->texts()) {
        EXPECT_EQ(text.find("INSERT INTO"), std::string::npos) << text;
    }
    ASSERT_EQ(none.connection->log->prepared.size(), 1U);
    EXPECT_EQ(none.connection->log->prepared[0]->statement.id, ESqlStatement::TOUCH_USERS);
}

}  // namespace
