#pragma once
// A dbc connection that runs nothing: it records every plain statement run on it, in order,
// and every prepared statement with the values bound to it at each run, so that a test can
// compare the SQL a component sends, or feed it to a real database afterwards. A statement
// whose text contains `failOn` throws an SQL error (error number 0) instead of running.
// Queries, plain or prepared, give no rows (an empty result set pointer) unless `answers`
// holds rows for their exact text, or, for prepared ones, `preparedAnswers` holds a list of
// rows per run; updates answer `affectedRows`.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/MySQLException.h"
#include "server/sql/Connection.h"
#include "support/MySqlLiteral.h"
#include "support/TableResultSet.h"

namespace test_support {

class RecordingConnection : public dbc::Connection {
public:
    // One value as its setter received it: the setter's name and the value as text (bytes in
    // upper-case hex, wide text as UTF-8, calendar times as "YYYY-MM-DD hh:mm:ss", or the day
    // alone when bound date only; empty for NULL).
    struct Binding {
        std::string setter;
        std::string value;
        friend bool operator==(const Binding&, const Binding&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Binding& binding) {
            return out << binding.setter << "(" << binding.value << ")";
        }
    };
    using Bindings = std::map<int, Binding>;

    struct Prepared {
        SqlStatement statement;
        Bindings bindings;
        // The bindings at each run, in order.
        std::vector<Bindings> runs;
    };

    struct Log {
        std::vector<SqlStatement> statements;
        std::vector<std::shared_ptr<Prepared>> prepared;
        // "started", "committed", "rolled back" and "reconnected", in order.
        std::vector<std::string> notices;
        std::string failOn;
        long long affectedRows = 0;
        // What getLastInsertId answers; 0 for none.
        long long lastInsertId = 0;
        // The rows of a query with exactly this text (columns c0, c1, ...); an empty list
        // gives a result set without rows.
        std::map<std::string, std::vector<TableResultSet::Row>> answers;
        // The rows of the queries and procedure calls of prepared statements with exactly this
        // text, one list per run in the order run; the last list answers every later run.
        std::map<std::string, std::vector<std::vector<TableResultSet::Row>>> preparedAnswers;
        std::map<std::string, std::size_t> preparedAnswered;
        // Texts of the plain statements only, in the order run.
        std::vector<std::string> texts() const {
            std::vector<std::string> out;
            for (const auto& statement : statements) {
                out.push_back(statement.text);
            }
            return out;
        }
        void refuse(const SqlStatement& statement) const {
            if (!failOn.empty() && statement.text.find(failOn) != std::string::npos) {
                throw dbc::my_sql::MySQLException("refused by the test: " + statement.text);
            }
        }
    };

    std::shared_ptr<Log> log = std::make_shared<Log>();

    void reconnect() override { log->notices.push_back("reconnected"); }
    std::unique_ptr<dbc::PreparedStatement> prepareStatement(
        const SqlStatement& statement) override {
        auto prepared = std::make_shared<Prepared>();
        prepared->statement = statement;
        log->prepared.push_back(prepared);
        return std::make_unique<RecordingPreparedStatement>(log, std::move(prepared));
    }
    std::shared_ptr<dbc::PreparedStatement> prepareSharedStatement(
        const SqlStatement& statement) override {
        return prepareStatement(statement);
    }
    std::unique_ptr<dbc::Statement> createStatement() override {
        return std::make_unique<RecordingStatement>(log);
    }
    bool bulkLoad(const std::string& table, const std::string& path,
                  const std::string& columns) override {
        log->notices.push_back(fmt::format("bulk load {} from {} ({})", table, path, columns));
        return true;
    }
    std::string quoteString(const std::string& value, char quote) override {
        return mySqlStringLiteral(value, quote);
    }
    bool getLastInsertId(int* id) override {
        if (log->lastInsertId <= 0 || log->lastInsertId > INT32_MAX) {
            return false;
        }
        *id = static_cast<int>(log->lastInsertId);
        return true;
    }
    bool getLastInsertId(long long* id) override {
        if (log->lastInsertId <= 0) {
            return false;
        }
        *id = log->lastInsertId;
        return true;
    }
    void transactionStarted() override { log->notices.push_back("started"); }
    void transactionFinished(bool committed) override {
        log->notices.push_back(committed ? "committed" : "rolled back");
    }

private:
    // The rows the log holds for the query's text, or no result set.
    static std::unique_ptr<dbc::ResultSet> answerOf(const Log& log, const std::string& text) {
        const auto answer = log.answers.find(text);
        if (answer == log.answers.end()) {
            return nullptr;
        }
        std::vector<std::string> columns;
        for (std::size_t i = 0; !answer->second.empty() && i < answer->second[0].size(); ++i) {
            columns.push_back("c" + std::to_string(i));
        }
        return std::make_unique<TableResultSet>(std::move(columns), answer->second);
    }

    class RecordingStatement : public dbc::Statement {
    public:
        explicit RecordingStatement(std::shared_ptr<Log> log) : log_(std::move(log)) {}
        bool execute(const SqlStatement& statement) override {
            record(statement);
            return true;
        }
        long long executeUpdate(const SqlStatement& statement) override {
            record(statement);
            return log_->affectedRows;
        }
        std::unique_ptr<dbc::ResultSet> executeQuery(const SqlStatement& statement) override {
            record(statement);
            return answerOf(*log_, statement.text);
        }

    private:
        void record(const SqlStatement& statement) {
            log_->refuse(statement);
            log_->statements.push_back(statement);
        }
        std::shared_ptr<Log> log_;
    };

    class RecordingPreparedStatement : public dbc::PreparedStatement {
    public:
        RecordingPreparedStatement(std::shared_ptr<Log> log, std::shared_ptr<Prepared> prepared)
            : log_(std::move(log)), prepared_(std::move(prepared)) {}

        void setDateTime(int index, const std::tm& value, bool dateOnly) override {
            const std::string day = fmt::format("{:04}-{:02}-{:02}", value.tm_year + 1900,
                                                value.tm_mon + 1, value.tm_mday);
            bind(index, "setDateTime",
                 dateOnly ? day
                          : fmt::format("{} {:02}:{:02}:{:02}", day, value.tm_hour, value.tm_min,
                                        value.tm_sec));
        }
        void setBoolean(int index, bool value) override {
            bind(index, "setBoolean", value ? "true" : "false");
        }
        void setInt64(int index, long long value) override {
            bind(index, "setInt64", std::to_string(value));
        }
        void setUInt64(int index, unsigned long long value) override {
            bind(index, "setUInt64", std::to_string(value));
        }
        void setBytes(int index, const void* data, std::size_t size) override {
            std::string hex;
            for (std::size_t i = 0; i < size; ++i) {
                hex += fmt::format("{:02X}", static_cast<const std::uint8_t*>(data)[i]);
            }
            bind(index, "setBytes", hex);
        }
        void setUInt(int index, unsigned int value) override {
            bind(index, "setUInt", std::to_string(value));
        }
        void setInt(int index, int value) override { bind(index, "setInt", std::to_string(value)); }
        void setNull(int index) override { bind(index, "setNull", {}); }
        void setNullBinary(int index) override { bind(index, "setNullBinary", {}); }
        void setString(int index, std::string_view value) override {
            bind(index, "setString", std::string(value));
        }
        void setWString(int index, std::wstring_view value) override {
            bind(index, "setWString", utils::wideToUtf8(value));
        }
        long long executeUpdate() override {
            run();
            return log_->affectedRows;
        }
        std::unique_ptr<dbc::ResultSet> executeQuery() override {
            run();
            return answer();
        }
        std::unique_ptr<dbc::ResultSet> executeProcedure() override {
            run();
            return answer();
        }

    private:
        void bind(int index, std::string setter, std::string value) {
            prepared_->bindings[index] = Binding{std::move(setter), std::move(value)};
        }
        void run() {
            log_->refuse(prepared_->statement);
            prepared_->runs.push_back(prepared_->bindings);
        }
        std::unique_ptr<dbc::ResultSet> answer() {
            const std::string& text = prepared_->statement.text;
            const auto answers = log_->preparedAnswers.find(text);
            if (answers == log_->preparedAnswers.end() || answers->second.empty()) {
                return answerOf(*log_, text);
            }
            std::size_t& answered = log_->preparedAnswered[text];
            const auto& rows = answers->second[std::min(answered, answers->second.size() - 1)];
            ++answered;
            std::vector<std::string> columns;
            for (std::size_t i = 0; !rows.empty() && i < rows[0].size(); ++i) {
                columns.push_back("c" + std::to_string(i));
            }
            return std::make_unique<TableResultSet>(std::move(columns), rows);
        }

        std::shared_ptr<Log> log_;
        std::shared_ptr<Prepared> prepared_;
    };
};

}  // namespace test_support
