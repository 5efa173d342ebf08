/*
 * Compares the database server's settings with expected values and collects a warning for each one
 * that fails its rule. verifyDbmsSettings picks the list of checks by dialect, and
 * runSettingChecks queries and judges them one at a time in list order. That order matters for
 * MySQL, where one rule stores the buffer pool size and a later one measures the log size against
 * it. A false result means that a setting could not be read, not that its value was unsuitable.
 */
#include "server/sql/DbmsSettingsChecks.h"

#include <boost/algorithm/string/predicate.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"

namespace {

std::unique_ptr<dbc::ResultSet> runSettingQuery(dbc::Connection* connection,
                                                const SqlStatement& statement) {
    // The statement object may go before its rows: the rows are the caller's.
    return connection->createStatement()->executeQuery(statement);
}

// No row gives version 0.0.0, which counts as older than 8.0.30 and so selects the
// innodb_log_file_size check. A version text that cannot be parsed throws instead.
DbmsVersion readDbmsVersion(dbc::Connection* connection, const ISqlStatementsHandler* handler) {
    const std::unique_ptr<dbc::ResultSet> rows =
        runSettingQuery(connection, handler->getStatement(ESqlStatement::GET_DBMS_VERSION));
    if (rows == nullptr || !rows->next()) {
        return {0, 0, 0};
    }
    return parseDbmsVersion(rows->getString(0));
}

// Before 8.0.30 MySQL sizes its redo log by innodb_log_file_size; from then on by
// innodb_redo_log_capacity.
bool usesRedoLogCapacity(const DbmsVersion& version) {
    // 8.0.29 gives false; 8.0.30 passes by its third number, 8.4.0 by its second and 9.0.0 by its
    // first.
    return version[0] > 8 || (version[0] == 8 && (version[1] > 0 || version[2] >= 30));
}

bool verifyMySqlSettings(IReporting* reporting, dbc::Connection* connection,
                         const ISqlStatementsHandler* handler,
                         std::vector<DbmsSettingWarning>& warnings, const DbmsVersion& version) {
    constexpr int kValueColumn = 1;
    // Read by the buffer-pool check, which always runs before the log-size check can.
    const auto bufferPoolSize = std::make_shared<std::uint64_t>(0);
    // The returned rule keeps the pointer and not a copy of the text, so `expected` must outlive
    // the checks, as a string literal does. The comparison is case-sensitive: "on" does not equal
    // "ON".
    const auto textEquals = [](const char* expected) {
        return
            [expected](dbc::ResultSet& rows) { return rows.getString(kValueColumn) == expected; };
    };
    const auto atLeast = [](std::uint64_t minimum) {
        return [minimum](dbc::ResultSet& rows) { return rows.getUInt64(kValueColumn) >= minimum; };
    };
    // Both ends included; the shares are computed in whole numbers, truncating.
    const auto withinShare = [bufferPoolSize](std::uint64_t lowerTimes, std::uint64_t lowerPer,
                                              std::uint64_t upperTimes, std::uint64_t upperPer) {
        // The copy captured here is of the shared pointer, not of the number. The size is
        // therefore looked up when the rule runs; while the list is being built it is still 0.
        return [=](dbc::ResultSet& rows) {
            const std::uint64_t value = rows.getUInt64(kValueColumn);
            // Multiplying before dividing matters in whole numbers: 70 / 100 on its own would be
            // 0.
            return *bufferPoolSize * lowerTimes / lowerPer <= value &&
                   value <= *bufferPoolSize * upperTimes / upperPer;
        };
    };
    constexpr ESqlStatement kRead = ESqlStatement::GET_VARIABLE;
    // The buffer pool entry has to stay ahead of the log size entry appended below, which would
    // otherwise compare with 0. In the first rule the mask drops the bit worth 2, so the values 0
    // and 2 pass and 1 fails.
    std::vector<DbmsSettingCheck> checks{
        {1, false, kRead, "innodb_flush_log_at_trx_commit",
         [](dbc::ResultSet& rows) { return (rows.getUInt(kValueColumn) & ~2U) == 0; }, 17},
        {1, false, kRead, "innodb_buffer_pool_size",
         [bufferPoolSize](dbc::ResultSet& rows) {
             *bufferPoolSize = rows.getUInt64(kValueColumn);
             // The size is stored before it is judged, so the log size rule has it even when this
             // one fails. The limit is a decimal number: a pool of 1 GiB, 1073741824 bytes,
             // passes.
             return *bufferPoolSize >= 1000000000ULL;
         },
         14},
        {1, false, kRead, "open_files_limit", atLeast(30000), 23},
        {1, false, kRead, "thread_stack", atLeast(262144), 25},
        {0, false, kRead, "event_scheduler", textEquals("ON"), 15},
        {0, false, kRead, "local_infile", textEquals("ON"), 20},
        {2, true, kRead, "general_log", textEquals("OFF"), 16},
        {2, true, kRead, "slow_query_log", textEquals("OFF"), 24},
        {2, true, kRead, "log_bin", textEquals("OFF"), 21},
        {0, false, kRead, "wait_timeout",
         [](dbc::ResultSet& rows) { return rows.getInt(kValueColumn) == 900; }, 26},
        {0, false, kRead, "max_connections",
         [](dbc::ResultSet& rows) {
             return static_cast<std::uint32_t>(rows.getInt(kValueColumn)) >= 300U;
         },
         22},
    };
    // For a pool of 1000000000 bytes the redo log capacity must lie between 700000000 and
    // 1200000000, and the older log file size between 350000000 and 600000000.
    if (usesRedoLogCapacity(version)) {
        checks.push_back(
            {1, false, kRead, "innodb_redo_log_capacity", withinShare(70, 100, 12, 10), 19});
    } else {
        checks.push_back(
            {1, false, kRead, "innodb_log_file_size", withinShare(35, 100, 60, 100), 18});
    }
    return runSettingChecks(reporting, connection, handler, checks, warnings);
}

bool verifyMicrosoftSQLSettings(IReporting* reporting, dbc::Connection* connection,
                                const ISqlStatementsHandler* handler,
                                std::vector<DbmsSettingWarning>& warnings) {
    // This rule reads column 0, where the MySQL rules read column 1, and ignores letter case, so
    // "SIMPLE" passes.
    const std::vector<DbmsSettingCheck> checks{
        {2, true, ESqlStatement::GET_VARIABLE, "Recovery",
         [](dbc::ResultSet& rows) { return boost::iequals(rows.getString(0), "Simple"); }, 12},
    };
    return runSettingChecks(reporting, connection, handler, checks, warnings);
}

}  // namespace

bool verifyDbmsSettings(IReporting* reporting, dbc::Connection* connection,
                        const ISqlStatementsHandler* handler,
                        std::vector<DbmsSettingWarning>& warnings) {
    switch (handler->getDbmsType()) {
        case EDbmsType::MySql:
            return verifyMySqlSettings(reporting, connection, handler, warnings,
                                       readDbmsVersion(connection, handler));
        case EDbmsType::MsSql:
            return verifyMicrosoftSQLSettings(reporting, connection, handler, warnings);
    }
    // Reached only for a dialect that neither case names: nothing is queried and no warning is
    // added.
    return true;
}

bool runSettingChecks(IReporting* reporting, dbc::Connection* connection,
                      const ISqlStatementsHandler* handler,
                      const std::vector<DbmsSettingCheck>& checks,
                      std::vector<DbmsSettingWarning>& warnings) {
    IReporting* const log = reporting != nullptr ? reporting : dummyReporting();
    for (const DbmsSettingCheck& check : checks) {
        const std::unique_ptr<dbc::ResultSet> rows = runSettingQuery(
            connection, formatStatement(handler, check.statement, check.settingName));
        if (rows == nullptr || !rows->next()) {
            logFormatted(log, ReportingLevelError, "Unable to get setting of '{}'",
                         check.settingName);
            // The remaining checks are skipped, while warnings from earlier ones stay in
            // `warnings`.
            return false;
        }
        // next() has just made the first row current, and the rule judges that row alone.
        if (!check.rule(*rows)) {
            warnings.push_back({check.kind, check.flag, check.messageId, check.settingName});
        }
    }
    return true;
}

// Takes up to three numbers and leaves those not given at 0. With "." as separator, "8.0.36-log"
// gives 8, 0, 36, since text after a piece's digits is ignored. Empty pieces use up no place:
// "8..1" gives 8, 1, 0.
DbmsVersion parseDbmsVersion(std::string_view text, std::string_view separator) {
    DbmsVersion version{0, 0, 0};
    std::size_t filled = 0;
    std::size_t start = 0;
    while (filled < version.size() && start <= text.size()) {
        // Searching for an empty separator would succeed at `start` every time and the loop would
        // never advance, so the whole text is then taken as one piece.
        const std::size_t end =
            separator.empty() ? std::string_view::npos : text.find(separator, start);
        const std::string_view piece = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) {
            std::size_t digits = 0;
            while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') {
                ++digits;
            }
            // A piece must begin with a digit, so "8.x" throws. Pieces after the third number are
            // not looked at.
            if (digits == 0) {
                throw std::invalid_argument("Invalid database server version: " +
                                            std::string(text));
            }
            const std::string_view number = piece.substr(0, digits);
            const std::size_t significant = std::min(number.find_first_not_of('0'), number.size());
            // The length is tested first, without leading zeros, so std::stoul never meets a
            // number too long for it.
            if (number.size() - significant > 5 || std::stoul(std::string(number)) > 65535UL) {
                throw std::out_of_range("Database server version number out of range: " +
                                        std::string(text));
            }
            version[filled++] = static_cast<std::uint16_t>(std::stoul(std::string(number)));
        }
        if (end == std::string_view::npos) {
            break;
        }
        // After a trailing separator `start` equals the text's size, where substr still gives an
        // empty piece and does not throw; the next pass then ends the loop.
        start = end + separator.size();
    }
    return version;
}
