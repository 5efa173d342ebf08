#pragma once
// A dbc connection that runs nothing: it records every statement run on it, in order, so that
// a test can compare the SQL a component sends, or feed it to a real database afterwards.
// A statement whose text contains `failOn` throws dbc::SQLException instead.

#include <memory>
#include <string>
#include <vector>

#include "server/sql/Connection.h"
#include "support/MySqlLiteral.h"

namespace test_support {

class RecordingConnection : public dbc::Connection {
public:
    struct Log {
        std::vector<SqlStatement> statements;
        std::string failOn;
        // Texts only, in the order run.
        std::vector<std::string> texts() const {
            std::vector<std::string> out;
            for (const auto& statement : statements) {
                out.push_back(statement.text);
            }
            return out;
        }
    };

    std::shared_ptr<Log> log = std::make_shared<Log>();

    std::unique_ptr<dbc::Statement> createStatement() override {
        return std::make_unique<RecordingStatement>(log);
    }
    std::string quoteString(const std::string& value, char quote) override {
        return mySqlStringLiteral(value, quote);
    }

private:
    class RecordingStatement : public dbc::Statement {
    public:
        explicit RecordingStatement(std::shared_ptr<Log> log) : log_(std::move(log)) {}
        bool execute(const SqlStatement& statement) override {
            if (!log_->failOn.empty() && statement.text.find(log_->failOn) != std::string::npos) {
                throw dbc::SQLException("refused by the test: " + statement.text);
            }
            log_->statements.push_back(statement);
            return true;
        }

    private:
        std::shared_ptr<Log> log_;
    };
};

}  // namespace test_support
