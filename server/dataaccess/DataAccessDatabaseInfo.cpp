// The data-access operations that describe the database server itself: its name and version,
// where it runs and keeps its files, and how much space the database takes.

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include "ETWMonitorCommon/Utility/FileUtils.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/ISqlStatementsHandler.h"
#include "server/MySQLException.h"
#include "server/TelemetryRecords.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

// MySQL's error when bin logging is off: there are no bin logs to count.
constexpr int kBinLoggingOffError = 1381;
// 64 bits wide on purpose: it lifts the rounding sum in getBinLogInfo out of 32 bits, where a
// large number of seconds would overflow.
constexpr std::int64_t kSecondsPerDay = 86400;

// Column 0 of the first row of a plain query, empty without a row.
std::string firstTextOfPlainQuery(dbc::Connection* connection, const SqlStatement& statement) {
    const std::unique_ptr<dbc::ResultSet> rows =
        connection->createStatement()->executeQuery(statement);
    if (resultSetAtEnd(rows)) {
        return {};
    }
    return rows->getString(0);
}

// The leading decimal digits of `text`; none when it has none or the number does not fit.
template <typename Number>
std::optional<Number> leadingNumber(std::string_view text) {
    // std::from_chars skips no blanks and takes no plus sign, and it stops at the first character
    // that is not part of the number: "30 days" gives 30, while " 30" and an empty text give none.
    // A minus sign is accepted for signed types alone.
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

// The sum of the file sizes of a temporary tablespace description ("name:12M:autoextend;..."):
// each size is its leading digits, times the unit that follows them (K, M or G; anything else,
// a lower-case letter too, leaves bytes). A size without digits counts nothing.
std::int64_t temporaryTablespaceBytes(const std::string& description) {
    std::int64_t total = 0;
    std::size_t start = 0;
    // `<=` lets the piece after a trailing semicolon, or an empty description, pass once as an
    // empty text. It has no colon and adds nothing; `start` then lies beyond the size and the loop
    // ends.
    while (start <= description.size()) {
        std::size_t end = description.find(';', start);
        if (end == std::string::npos) {
            end = description.size();
        }
        const std::string_view file(description.data() + start, end - start);
        const std::size_t firstColon = file.find(':');
        if (firstColon != std::string_view::npos) {
            // The size is the text between the first and the second colon: "ibtmp1:12M:autoextend"
            // leaves "12M". Without a second colon, find gives npos and the rest is taken whole.
            std::string_view size = file.substr(firstColon + 1);
            size = size.substr(0, size.find(':'));
            std::size_t digits = 0;
            long number = 0;
            // std::stol throws invalid_argument without a number and out_of_range for one too
            // large. Both derive from std::logic_error, so such a file is left out and the others
            // still count.
            try {
                number = std::stol(std::string(size), &digits);
            } catch (const std::logic_error&) {
                digits = 0;
            }
            if (digits != 0) {
                std::int64_t bytes = number;
                // `digits` is the index just behind the number: for "12M" it is 2, the unit is 'M'
                // and the result 12 * 1048576 = 12582912 bytes. When the number fills the whole
                // text there is no such character, and '\0' selects plain bytes.
                switch (digits < size.size() ? size[digits] : '\0') {
                    case 'K':
                        bytes *= 1024;
                        break;
                    case 'M':
                        bytes *= 1024 * 1024;
                        break;
                    case 'G':
                        bytes *= 1024 * 1024 * 1024;
                        break;
                    default:
                        break;
                }
                total += bytes;
            }
        }
        start = end + 1;
    }
    return total;
}

// The canonical form of a directory the server named, or its text when this machine cannot
// resolve it (the path of another machine's server).
std::string canonicalDirectory(std::string text) {
    // Without its trailing separator, so that the parent of the folder is its parent and not
    // the folder itself.
    while (text.size() > 1 && text.back() == '/') {
        // "/var/lib/mysql/" becomes "/var/lib/mysql". A text of one character is kept, so the root
        // "/" does not turn into an empty path.
        text.pop_back();
    }
    // The form with an error code does not throw, so a path that does not exist here falls back to
    // the text, already without its trailing separators.
    boost::system::error_code error;
    const boost::filesystem::path canonical = boost::filesystem::canonical(text, error);
    return error ? text : canonical.string();
}

// Every regular file directly in `directory`, to `callback`; nothing for a directory that
// cannot be opened.
void listDatabaseFiles(const boost::filesystem::path& directory,
                       const std::function<void(const da::DbFile&)>& callback) {
    boost::system::error_code error;
    // Neither the opening nor the step to the next entry throws; both report through `error`. A
    // failing step ends the listing early, after the files already handed to the callback.
    boost::filesystem::directory_iterator entry(directory, error);
    for (; !error && entry != boost::filesystem::directory_iterator(); entry.increment(error)) {
        // Errors of a single entry have a variable of their own, so that one unreadable entry is
        // passed over without ending the loop.
        boost::system::error_code statusError;
        if (!boost::filesystem::is_regular_file(entry->status(statusError)) || statusError) {
            continue;
        }
        // A file whose size cannot be read is still reported, with the largest 64-bit value as its
        // size. A callback that adds sizes up has to look for that value first.
        boost::system::error_code sizeError;
        const std::uintmax_t size = boost::filesystem::file_size(entry->path(), sizeError);
        callback(da::DbFile{entry->path().filename().string(),
                            sizeError ? ~std::uint64_t{0} : static_cast<std::uint64_t>(size)});
    }
}

}  // namespace

// Runs directly on a connection and not through retrySqlCall, so it makes one attempt and an SQL
// exception reaches the caller. An empty text means that there was no row.
std::string DataAccess::getDatabaseName() {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    return firstTextOfPlainQuery(connection.get(),
                                 statementsHandler->getStatement(ESqlStatement::GET_DATABASE_NAME));
}

// `full` selects between two statements. getRedoLogSize parses the short form, so that one must
// stay readable for sql_common::parseVersion.
std::string DataAccess::getDbmsVersion(bool full) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    return firstTextOfPlainQuery(connection.get(), statementsHandler->getStatement(
                                                       full ? ESqlStatement::GET_DBMS_FULL_VERSION
                                                            : ESqlStatement::GET_DBMS_VERSION));
}

// The name becomes part of the statement's text, so it is quoted by the connection, which knows
// the rules of its database. Whether a row comes back is the whole answer; its content is not
// read.
bool DataAccess::doesDatabaseExist(const std::string& name) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const std::unique_ptr<dbc::ResultSet> rows = connection->createStatement()->executeQuery(
        formatStatement(statementsHandler, ESqlStatement::DOES_DATABASE_EXIST,
                        connection->quoteString(name, '\'')));
    return !resultSetAtEnd(rows);
}

// Adds up the four parts. A part that cannot be determined contributes 0 instead of failing the
// sum, so the total can be too low without a sign of it.
std::int64_t DataAccess::getDatabaseTotalSize() {
    std::int64_t total = getDbDataSize();
    if (const auto [readable, bytes] = getDbTemporarySize(); readable) {
        total += bytes;
    }
    total += getRedoLogSize();
    total += getBinLogsSize();
    return total;
}

std::int64_t DataAccess::getDbDataSize() {
    std::string temporaryDirectory;
    std::string dataDirectory;
    // For a MySQL server on this machine the data folder itself is measured. In all other cases,
    // and when the folder cannot be read, the statement below supplies the size. `dataDirectory`
    // is filled just when the first call returned true, so that call must come first.
    if (getDbTemporaryDirectory(&temporaryDirectory, &dataDirectory) &&
        getDbmsType() == EDbmsType::MySql) {
        try {
            return static_cast<std::int64_t>(utils::directorySize(dataDirectory));
        } catch (const boost::filesystem::filesystem_error& error) {
            // Readable to the server but not to us: the server's own count is the next best.
            logFormatted(log(), ReportingLevelDebug, "Database data folder not readable: {}",
                         error.what());
        }
    }
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const std::shared_ptr<dbc::PreparedStatement> statement = connection->prepareSharedStatement(
        statementsHandler->getStatement(ESqlStatement::GET_DB_DATA_SIZE));
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    return resultSetAtEnd(rows) ? 0 : rows->getInt64(0);
}

// Tells beforehand whether a size can be expected: MsSql at any place, another database just on
// this machine.
bool DataAccess::canGetDbDataSize() {
    return getDbmsType() == EDbmsType::MsSql || isDatabaseLocal();
}

// The first member of the answer tells whether the size is known. MsSql is asked for a number,
// while for MySQL the size is computed from the text that describes the temporary files.
da::DbSizeAnswer DataAccess::getDbTemporarySize() {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const std::unique_ptr<dbc::Statement> statement = connection->createStatement();
    if (getDbmsType() == EDbmsType::MsSql) {
        const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
            statementsHandler->getStatement(ESqlStatement::GET_DATABASE_TMP_SIZE));
        // The test for a row must come first, as NULL can be asked of an existing row alone. No
        // row and NULL both mean unknown, while a real 0 is returned as known.
        if (resultSetAtEnd(rows) || rows->isNull(0)) {
            return {false, 0};
        }
        return {true, rows->getInt64(0)};
    }
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery(
        statementsHandler->getStatement(ESqlStatement::GET_INNODB_TEMP_DATA_FILE_PATH));
    if (resultSetAtEnd(rows)) {
        return {false, 0};
    }
    const std::int64_t bytes = temporaryTablespaceBytes(rows->getString(0));
    // Here 0 bytes counts as unknown: it is also what a description without any readable size
    // gives.
    return {bytes != 0, bytes};
}

// For MySQL the size is computed from settings, not measured from files; a setting that is missing
// or not a number gives 0.
std::int64_t DataAccess::getRedoLogSize() {
    if (getDbmsType() == EDbmsType::MsSql) {
        return 0;
    }
    const auto [major, minor, patch] = sql_common::parseVersion(getDbmsVersion(false));
    std::string value;
    // From 8.0.30 on, MySQL states the redo log as one capacity. 8.0.29 fails this test and goes
    // on to the older pair of settings; 8.0.30, 8.1.0 and 9.0.0 pass it.
    if (major > 8 || (major == 8 && (minor > 0 || patch >= 30))) {
        if (!getDbSetting("innodb_redo_log_capacity", &value)) {
            return 0;
        }
        return static_cast<std::int64_t>(leadingNumber<std::uint64_t>(value).value_or(0));
    }
    if (!getDbSetting("innodb_log_file_size", &value)) {
        return 0;
    }
    // Converted before the next call, because getDbSetting reuses `value` for the number of files.
    const std::optional<std::uint64_t> fileSize = leadingNumber<std::uint64_t>(value);
    if (!fileSize || !getDbSetting("innodb_log_files_in_group", &value)) {
        return 0;
    }
    const std::optional<std::uint32_t> files = leadingNumber<std::uint32_t>(value);
    // The log is a group of files of equal size: 50331648 bytes in 2 files give 100663296. The
    // product is formed in 64 bits.
    return files ? static_cast<std::int64_t>(*fileSize * *files) : 0;
}

std::int64_t DataAccess::getBinLogsSize() {
    std::int64_t total = 0;
    // The two databases' statements have different columns: the size is column 0 for MsSql and
    // column 1 otherwise.
    const int column = getDbmsType() == EDbmsType::MsSql ? 0 : 1;
    retrySqlCall([&](dbc::Connection* connection) {
        // Started again by every attempt, so that a retried one does not count twice.
        total = 0;
        try {
            const std::shared_ptr<dbc::PreparedStatement> statement =
                connection->prepareSharedStatement(
                    statementsHandler->getStatement(ESqlStatement::GET_DB_LOGS_SIZE));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                total += rows->getInt64(column);
            }
        } catch (const dbc::my_sql::MySQLException& error) {
            // Caught inside the attempt, so that switched-off logging ends as a success with 0
            // bytes and is not repeated. Other errors go on to retrySqlCall.
            if (error.getErrorCode() != kBinLoggingOffError) {
                throw;
            }
        }
        return true;
    });
    return total;
}

// The result tells whether the log is switched on, or for MsSql whether it grows; false also
// stands for a setting that could not be read. The expiry is reported separately in `info`, even
// when logging is off.
bool DataAccess::getBinLogInfo(da::BinLogInfo* info) {
    std::string value;
    if (getDbmsType() == EDbmsType::MsSql) {
        if (!getDbSetting("Recovery", &value)) {
            return false;
        }
        info->hasExpiryDays = false;
        info->expiryDays = 0;
        // The transaction log grows in the full and bulk-logged recovery models.
        return !boost::algorithm::iequals(value, "Simple");
    }
    if (!getDbSetting("log_bin", &value)) {
        return false;
    }
    const bool enabled = value == "ON";
    std::string expiry;
    // The setting in seconds takes precedence. When it is missing, unreadable or 0, the older one
    // in days is asked. If neither gives a number other than 0, `info` stays as the caller passed
    // it.
    if (getDbSetting("binlog_expire_logs_seconds", &expiry)) {
        if (const auto seconds = leadingNumber<std::int32_t>(expiry); seconds && *seconds != 0) {
            info->hasExpiryDays = true;
            // Rounded up to whole days: 86400 seconds give 1, 90000 give (90000 + 86399) / 86400 =
            // 2, and a single second still gives 1 and not 0.
            info->expiryDays =
                static_cast<std::int32_t>((*seconds + kSecondsPerDay - 1) / kSecondsPerDay);
            return enabled;
        }
    }
    if (getDbSetting("expire_logs_days", &expiry)) {
        if (const auto days = leadingNumber<std::int32_t>(expiry); days && *days != 0) {
            info->hasExpiryDays = true;
            info->expiryDays = *days;
        }
    }
    return enabled;
}

// The entry point for callers that want no SQL exception from the lookup: an error there is logged
// and becomes false, like a missing answer. The outputs count just when the result is true.
bool DataAccess::getDbTemporaryDirectory(std::string* temporaryDirectory,
                                         std::string* dataDirectory) {
    // The folders of a server on another machine mean nothing here.
    if (!isDatabaseLocal()) {
        return false;
    }
    try {
        if (getTmpDataDirPath(temporaryDirectory, dataDirectory)) {
            return true;
        }
        logFormatted(log(), ReportingLevelDebug,
                     "Failed to fetch path of database temporary directory!");
    } catch (const dbc::SQLException& error) {
        reportSqlException(log(), error);
    }
    return false;
}

// The lookup behind getDbTemporaryDirectory, which catches the SQL exceptions this one lets
// through. It does not test for itself whether the server runs on this machine.
bool DataAccess::getTmpDataDirPath(std::string* temporaryDirectory, std::string* dataDirectory) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        statementsHandler->getStatement(ESqlStatement::GET_TMP_DATA_DIR_PATH));
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    if (resultSetAtEnd(rows)) {
        return false;
    }
    const std::string temporary = rows->getString(0);
    const std::string data = rows->getString(1);
    // Both folders or none: the outputs are written after this test, so a false result leaves them
    // as they were.
    if (temporary.empty() || data.empty()) {
        return false;
    }
    *temporaryDirectory = canonicalDirectory(temporary);
    *dataDirectory = canonicalDirectory(data);
    return true;
}

std::string DataAccess::getDatabaseHost() {
    return connectionManager->getHost();
}

// Decided from the host name the connection manager holds, converted to wide text for the check;
// no query is needed.
bool DataAccess::isDatabaseLocal() {
    return utils::isLocalHost(utils::utf8ToWide(getDatabaseHost()));
}

// Hands the files to `callback` while the folders are being read. False means that the folders
// could not be determined. A folder that cannot be opened just yields no files, and the result is
// still true.
bool DataAccess::getDbFiles(const std::function<void(const da::DbFile&)>& callback) {
    std::string temporaryDirectory;
    std::string dataDirectory;
    if (!getDbTemporaryDirectory(&temporaryDirectory, &dataDirectory)) {
        return false;
    }
    const boost::filesystem::path data(dataDirectory);
    // For the data folder "/var/lib/mysql" this lists the files in "/var/lib". It relies on
    // canonicalDirectory having removed a trailing separator: the parent of "/var/lib/mysql/"
    // would be the data folder itself.
    listDatabaseFiles(data.parent_path(), callback);
    // For MySQL the data folder's own files follow. Neither listing goes into subfolders, so files
    // kept deeper are not reported.
    if (getDbmsType() == EDbmsType::MySql) {
        listDatabaseFiles(data, callback);
    }
    return true;
}
