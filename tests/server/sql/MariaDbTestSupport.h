#pragma once
// Small steps of tests that run SQL on a real MariaDB through the data layer's connection:
// plain statements and first rows as text, the SQL error a step throws, and a bounded wait for
// a session state the server shows.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/MySQLException.h"
#include "server/sql/Connection.h"

namespace server_test {

inline SqlStatement statementOf(std::string text) {
    return SqlStatement{ESqlStatement{}, std::move(text)};
}

// The first row of a plain query, each column as text ("NULL" for NULL); empty without rows.
inline std::vector<std::string> firstRowOf(dbc::Connection& connection, const std::string& query) {
    const auto rows = connection.createStatement()->executeQuery(statementOf(query));
    std::vector<std::string> values;
    if (rows == nullptr || !rows->next()) {
        return values;
    }
    for (int i = 0; i < rows->getColumnCount(); ++i) {
        values.push_back(rows->isNull(i) ? "NULL" : rows->getString(i));
    }
    return values;
}

inline void runStatement(dbc::Connection& connection, const std::string& text) {
    connection.createStatement()->execute(statementOf(text));
}

// objectId:secondaryId:operation:result of every stored audit record, in the order stored.
inline std::string auditHistoryOf(dbc::Connection& connection) {
    return firstRowOf(connection,
                      "SELECT COALESCE(GROUP_CONCAT(objectId, ':', secondaryId, ':', operation, "
                      "':', result ORDER BY id), '') FROM action_history")
        .at(0);
}

// The SQL error that `work` throws; fails the test when it throws none.
inline dbc::my_sql::MySQLException errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const dbc::my_sql::MySQLException& error) {
        return error;
    }
    ADD_FAILURE() << "no SQL error";
    return dbc::my_sql::MySQLException("none");
}

// Waits, bounded, until `condition` (an SQL condition over information_schema.processlist)
// selects `expected` sessions or more (or none at all, for `expected` 0).
inline bool waitForSessions(dbc::Connection& observer, const std::string& condition,
                            int expected = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const int count = std::stoi(
            firstRowOf(observer,
                       "SELECT COUNT(*) FROM information_schema.processlist WHERE " + condition)
                .at(0));
        if (expected == 0 ? count == 0 : count >= expected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace server_test
