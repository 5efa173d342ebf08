#include "server/sql/mariadb/MariaDbConnection.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/MySQLException.h"
#include "server/sql/mariadb/MariaDbLocalInfile.h"
#include "server/sql/mariadb/MariaDbResultSet.h"

namespace dbc::mariadb {

namespace {

std::atomic<StatementRunObserver> statementRunObserver{nullptr};

void tellStatementRan(ESqlStatement id) {
    if (const StatementRunObserver observer = statementRunObserver.load()) {
        observer(id);
    }
}

// Strict: a value that its column cannot hold fails the statement (1406 and the like) in
// every engine, MEMORY and temporary tables included, instead of being cut or zeroed.
constexpr const char* kSessionSettings = "SET time_zone = '+00:00', sql_mode = 'TRADITIONAL'";

// Drops every further result of the session's last statement (a procedure's status, the
// later sets of rows of a procedure), so the session is ready for the next statement.
void dropMoreResults(MYSQL* mysql, const std::string& statement) {
    while (mysql_more_results(mysql)) {
        const int status = mysql_next_result(mysql);
        if (status > 0) {
            throwSessionError(mysql, statement);
        }
        if (status < 0) {
            break;
        }
        if (MYSQL_RES* result = mysql_store_result(mysql)) {
            mysql_free_result(result);
        } else if (mysql_field_count(mysql) != 0) {
            throwSessionError(mysql, statement);
        }
    }
}

void dropMoreStatementResults(MYSQL_STMT* stmt, const std::string& statement) {
    while (mysql_stmt_more_results(stmt)) {
        const int status = mysql_stmt_next_result(stmt);
        if (status > 0) {
            throwStatementError(stmt, statement);
        }
        if (status < 0) {
            break;
        }
        if (mysql_stmt_field_count(stmt) != 0) {
            if (mysql_stmt_store_result(stmt) != 0) {
                throwStatementError(stmt, statement);
            }
            mysql_stmt_free_result(stmt);
        }
    }
}

class MariaDbStatement final : public dbc::Statement {
public:
    explicit MariaDbStatement(MariaDbConnection* connection) : connection_(connection) {}

    bool execute(const SqlStatement& statement) override {
        return run(statement).result != nullptr;
    }

    long long executeUpdate(const SqlStatement& statement) override {
        return run(statement).affectedRows;
    }

    std::unique_ptr<dbc::ResultSet> executeQuery(const SqlStatement& statement) override {
        Outcome outcome = run(statement);
        if (outcome.result == nullptr) {
            return nullptr;
        }
        return makeTextResultSet(outcome.result.release(), statement.text);
    }

private:
    struct FreeResult {
        void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
    };
    struct Outcome {
        std::unique_ptr<MYSQL_RES, FreeResult> result;
        long long affectedRows = 0;
    };

    // Runs the text and keeps its first set of rows; the rest is dropped.
    Outcome run(const SqlStatement& statement) {
        Outcome outcome = runText(statement);
        tellStatementRan(statement.id);
        return outcome;
    }

    Outcome runText(const SqlStatement& statement) {
        MYSQL* mysql = connection_->handle();
        if (mysql_real_query(mysql, statement.text.data(), statement.text.size()) != 0) {
            throwSessionError(mysql, statement.text);
        }
        Outcome outcome;
        outcome.result.reset(mysql_store_result(mysql));
        if (outcome.result == nullptr && mysql_field_count(mysql) != 0) {
            throwSessionError(mysql, statement.text);
        }
        outcome.affectedRows = static_cast<long long>(mysql_affected_rows(mysql));
        dropMoreResults(mysql, statement.text);
        return outcome;
    }

    MariaDbConnection* connection_;
};

// One parameter as bound: its value kept here until the statement runs.
struct Parameter {
    bool bound = false;
    enum_field_types type = MYSQL_TYPE_NULL;
    bool isUnsigned = false;
    my_bool isNull = 0;
    long long integer = 0;
    MYSQL_TIME time{};
    std::string bytes;
    unsigned long length = 0;
};

class MariaDbPreparedStatement final : public dbc::PreparedStatement {
public:
    MariaDbPreparedStatement(std::shared_ptr<StatementHandle> handle, ESqlStatement id,
                             std::string text)
        : handle_(std::move(handle)),
          id_(id),
          text_(std::move(text)),
          parameters_(mysql_stmt_param_count(handle_->stmt)) {}

    void setDateTime(int index, const std::tm& value, bool dateOnly) override {
        const int year = value.tm_year + 1900;
        if (year < 0 || year > 9999 || value.tm_mon < 0 || value.tm_mon > 11 || value.tm_mday < 1 ||
            value.tm_mday > 31 || value.tm_hour < 0 || value.tm_hour > 23 || value.tm_min < 0 ||
            value.tm_min > 59 || value.tm_sec < 0 || value.tm_sec > 60) {
            throwClientError(
                fmt::format("Parameter {}: {:04}-{:02}-{:02} {:02}:{:02}:{:02} is no calendar "
                            "time that the database holds",
                            index, year, value.tm_mon + 1, value.tm_mday, value.tm_hour,
                            value.tm_min, value.tm_sec),
                0, text_);
        }
        Parameter& parameter = slot(index);
        parameter.type = dateOnly ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
        parameter.time = MYSQL_TIME{};
        parameter.time.year = static_cast<unsigned int>(year);
        parameter.time.month = static_cast<unsigned int>(value.tm_mon + 1);
        parameter.time.day = static_cast<unsigned int>(value.tm_mday);
        if (!dateOnly) {
            parameter.time.hour = static_cast<unsigned int>(value.tm_hour);
            parameter.time.minute = static_cast<unsigned int>(value.tm_min);
            parameter.time.second = static_cast<unsigned int>(std::min(value.tm_sec, 59));
        }
        parameter.time.time_type = dateOnly ? MYSQL_TIMESTAMP_DATE : MYSQL_TIMESTAMP_DATETIME;
    }

    void setBoolean(int index, bool value) override { setInteger(index, value ? 1 : 0, false); }
    void setInt64(int index, long long value) override { setInteger(index, value, false); }
    void setUInt64(int index, unsigned long long value) override {
        setInteger(index, static_cast<long long>(value), true);
    }
    void setBytes(int index, const void* data, std::size_t size) override {
        setText(index, MYSQL_TYPE_BLOB,
                std::string_view(static_cast<const char*>(data), data != nullptr ? size : 0));
    }
    void setUInt(int index, unsigned int value) override { setInteger(index, value, true); }
    void setInt(int index, int value) override { setInteger(index, value, false); }
    void setNull(int index) override { slot(index).type = MYSQL_TYPE_NULL; }
    void setNullBinary(int index) override {
        Parameter& parameter = slot(index);
        parameter.type = MYSQL_TYPE_BLOB;
        parameter.isNull = 1;
    }
    void setString(int index, std::string_view value) override {
        setText(index, MYSQL_TYPE_STRING, value);
    }
    void setWString(int index, std::wstring_view value) override {
        setText(index, MYSQL_TYPE_STRING, utils::wideToUtf8(value));
    }

    long long executeUpdate() override {
        run();
        // Rows that an update gives back (DELETE ... RETURNING) are read, counted and dropped.
        const bool gaveRows = mysql_stmt_field_count(handle_->stmt) != 0;
        if (gaveRows && mysql_stmt_store_result(handle_->stmt) != 0) {
            throwStatementError(handle_->stmt, text_);
        }
        const auto affected = static_cast<long long>(mysql_stmt_affected_rows(handle_->stmt));
        if (gaveRows) {
            mysql_stmt_free_result(handle_->stmt);
        }
        dropMoreStatementResults(handle_->stmt, text_);
        return affected;
    }

    std::unique_ptr<dbc::ResultSet> executeQuery() override {
        run();
        if (mysql_stmt_field_count(handle_->stmt) == 0) {
            dropMoreStatementResults(handle_->stmt, text_);
            return nullptr;
        }
        if (mysql_stmt_store_result(handle_->stmt) != 0) {
            throwStatementError(handle_->stmt, text_);
        }
        std::unique_ptr<dbc::ResultSet> rows = makeStatementResultSet(handle_, text_);
        if (!mysql_stmt_more_results(handle_->stmt)) {
            return rows;
        }
        // A procedure call: its status follows the rows, and the session takes no other
        // statement before that is read, which drops the stored rows; so they are copied first.
        std::unique_ptr<dbc::ResultSet> copy = copyRows(*rows);
        rows.reset();
        mysql_stmt_free_result(handle_->stmt);
        dropMoreStatementResults(handle_->stmt, text_);
        return copy;
    }

    std::unique_ptr<dbc::ResultSet> executeProcedure() override { return executeQuery(); }

private:
    Parameter& slot(int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= parameters_.size()) {
            throwClientError(fmt::format("Invalid parameter number {}: the statement has {}", index,
                                         parameters_.size()),
                             kInvalidParameterNumber, text_);
        }
        Parameter& parameter = parameters_[static_cast<std::size_t>(index)];
        parameter.bound = true;
        parameter.isNull = 0;
        parameter.isUnsigned = false;
        return parameter;
    }

    void setInteger(int index, long long value, bool isUnsigned) {
        Parameter& parameter = slot(index);
        parameter.type = MYSQL_TYPE_LONGLONG;
        parameter.integer = value;
        parameter.isUnsigned = isUnsigned;
    }

    void setText(int index, enum_field_types type, std::string_view value) {
        Parameter& parameter = slot(index);
        parameter.type = type;
        parameter.bytes.assign(value.data(), value.size());
        parameter.length = static_cast<unsigned long>(value.size());
    }

    void run() {
        std::vector<MYSQL_BIND> binds(parameters_.size());
        for (std::size_t i = 0; i < parameters_.size(); ++i) {
            Parameter& parameter = parameters_[i];
            if (!parameter.bound) {
                throwClientError(
                    fmt::format("No data supplied for parameter {} in prepared statement", i),
                    kParamsNotBoundError, text_);
            }
            MYSQL_BIND& bind = binds[i];
            bind.buffer_type = parameter.type;
            bind.is_null = &parameter.isNull;
            bind.is_unsigned = parameter.isUnsigned ? 1 : 0;
            switch (parameter.type) {
                case MYSQL_TYPE_LONGLONG:
                    bind.buffer = &parameter.integer;
                    break;
                case MYSQL_TYPE_DATE:
                case MYSQL_TYPE_DATETIME:
                    bind.buffer = &parameter.time;
                    bind.buffer_length = sizeof(parameter.time);
                    break;
                case MYSQL_TYPE_STRING:
                case MYSQL_TYPE_BLOB:
                    bind.buffer = parameter.bytes.data();
                    bind.buffer_length = parameter.length;
                    bind.length = &parameter.length;
                    break;
                default:
                    break;
            }
        }
        ++handle_->executions;
        if (!binds.empty() && mysql_stmt_bind_param(handle_->stmt, binds.data()) != 0) {
            throwStatementError(handle_->stmt, text_);
        }
        if (mysql_stmt_execute(handle_->stmt) != 0) {
            throwStatementError(handle_->stmt, text_);
        }
        tellStatementRan(id_);
    }

    std::shared_ptr<StatementHandle> handle_;
    ESqlStatement id_;
    std::string text_;
    std::vector<Parameter> parameters_;
};

}  // namespace

void setStatementRunObserver(StatementRunObserver observer) {
    statementRunObserver.store(observer);
}

MariaDbConnection::MariaDbConnection(ConnectionOptions options) : options_(std::move(options)) {
    open();
}

MariaDbConnection::~MariaDbConnection() {
    close();
}

void MariaDbConnection::open() {
    // Not thread-safe inside the library, and mysql_init would otherwise run it on first use
    // from whichever threads open their first connections at once.
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });

    MYSQL* mysql = mysql_init(nullptr);
    if (mysql == nullptr) {
        throwClientError("Out of memory opening a database session", 2008, {});
    }
    const unsigned int timeout = static_cast<unsigned int>(options_.connectTimeout.count());
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Every session, a reconnected one too, starts with these settings.
    const std::string sessionSettings =
        options_.groupConcatMaxLen == 0 ? std::string(kSessionSettings)
                                        : fmt::format("{}, group_concat_max_len = {}",
                                                      kSessionSettings, options_.groupConcatMaxLen);
    mysql_options(mysql, MYSQL_INIT_COMMAND, sessionSettings.c_str());
    if (options_.tls != ConnectionOptions::Tls::Off) {
        const my_bool enforce = 1;
        const my_bool verify = options_.tls == ConnectionOptions::Tls::Verified ? 1 : 0;
        mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce);
        mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    if (!options_.pluginDir.empty()) {
        mysql_options(mysql, MYSQL_PLUGIN_DIR, options_.pluginDir.c_str());
    }
    restrictLocalInfile(mysql, &options_.localInfileDirectory);
    const bool viaSocket = !options_.unixSocket.empty();
    auto orNull = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
    // Affected rows count changed rows: CLIENT_FOUND_ROWS stays off.
    if (mysql_real_connect(
            mysql, viaSocket ? "localhost" : orNull(options_.host), orNull(options_.user),
            options_.password.c_str(), orNull(options_.database), viaSocket ? 0 : options_.port,
            viaSocket ? options_.unixSocket.c_str() : nullptr, CLIENT_MULTI_RESULTS) == nullptr) {
        my_sql::MySQLException error(mysql_error(mysql), mysql_sqlstate(mysql),
                                     static_cast<std::int32_t>(mysql_errno(mysql)), {});
        mysql_close(mysql);
        throw error;
    }
    mysql_ = mysql;
}

void MariaDbConnection::close() {
    if (mysql_ != nullptr) {
        mysql_close(mysql_);
        mysql_ = nullptr;
    }
}

st_mysql* MariaDbConnection::handle() {
    if (mysql_ == nullptr) {
        throwClientError("The database session is closed: reconnecting failed", kServerGoneError,
                         {});
    }
    return mysql_;
}

bool MariaDbConnection::ping() {
    return mysql_ != nullptr && mysql_ping(mysql_) == 0;
}

void MariaDbConnection::reconnect() {
    close();
    open();
}

std::unique_ptr<dbc::PreparedStatement> MariaDbConnection::prepareStatement(
    const SqlStatement& statement) {
    MYSQL* mysql = handle();
    MYSQL_STMT* stmt = mysql_stmt_init(mysql);
    if (stmt == nullptr) {
        throwSessionError(mysql, statement.text);
    }
    auto handle = std::make_shared<StatementHandle>(stmt);
    if (mysql_stmt_prepare(stmt, statement.text.data(), statement.text.size()) != 0) {
        throwStatementError(stmt, statement.text);
    }
    return std::make_unique<MariaDbPreparedStatement>(std::move(handle), statement.id,
                                                      statement.text);
}

std::shared_ptr<dbc::PreparedStatement> MariaDbConnection::prepareSharedStatement(
    const SqlStatement& statement) {
    return prepareStatement(statement);
}

std::unique_ptr<dbc::Statement> MariaDbConnection::createStatement() {
    return std::make_unique<MariaDbStatement>(this);
}

bool MariaDbConnection::bulkLoad(const std::string& table, const std::string& /*path*/,
                                 const std::string& /*columns*/) {
    throw my_sql::MySQLException(
        fmt::format("Bulk load into '{}': a MySQL connection loads bulk files through the "
                    "BULK_INSERT statement, not through the connection",
                    table),
        "0A000", 0, {});
}

std::string MariaDbConnection::quoteString(const std::string& value, char quote) {
    if (quote != '\'' && quote != '"') {
        throwClientError(fmt::format("No string literal is quoted with '{}'", quote), 0, {});
    }
    MYSQL* mysql = handle();
    unsigned int status = 0;
    mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_STATUS, &status);
    if ((status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0) {
        throwClientError(
            "Refusing to quote a string literal while the session's sql_mode has "
            "NO_BACKSLASH_ESCAPES",
            0, {});
    }
    std::string quoted(value.size() * 2 + 3, '\0');
    quoted[0] = quote;
    const unsigned long length =
        mysql_real_escape_string(mysql, quoted.data() + 1, value.data(), value.size());
    if (length == static_cast<unsigned long>(-1)) {
        throwSessionError(mysql, {});
    }
    quoted[length + 1] = quote;
    quoted.resize(length + 2);
    return quoted;
}

bool MariaDbConnection::getLastInsertId(long long* id) {
    const SqlStatement query{ESqlStatement{}, "SELECT LAST_INSERT_ID()"};
    const std::unique_ptr<dbc::ResultSet> rows = createStatement()->executeQuery(query);
    if (rows == nullptr || !rows->next() || rows->isNull(0)) {
        return false;
    }
    const unsigned long long value = rows->getUInt64(0);
    if (value == 0 || value > static_cast<unsigned long long>(LLONG_MAX)) {
        return false;
    }
    *id = static_cast<long long>(value);
    return true;
}

bool MariaDbConnection::getLastInsertId(int* id) {
    long long value = 0;
    if (!getLastInsertId(&value) || value > INT_MAX) {
        return false;
    }
    *id = static_cast<int>(value);
    return true;
}

}  // namespace dbc::mariadb
