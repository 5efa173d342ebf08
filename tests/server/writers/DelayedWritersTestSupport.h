#pragma once
// Steps shared by the delayed writers' tests: a connection manager over the real pool that
// records the statements its connections run and can break one of them (the session killed by
// the server, or an SQL error that no retry cures) just before it runs, or kill its session
// right after the server ran it (the reply lost), and a module statistics entry made of plain
// fields.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/MySQLException.h"
#include "server/sql/Connection.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/writers/SqlModulesStatisticsWriter.h"

namespace delayed_test {

class FaultyConnections final : public dbc::IConnectionManager {
public:
    // LoseReply: the statement runs, then its session is killed and the caller sees the
    // connection lost, as when the reply to a statement the server applied never arrives (for a
    // prepared statement, the first execution after it was prepared).
    enum class Fault { None, KillSession, RefuseStatement, LoseReply };

    // `killer` ends the sessions that a KillSession fault names; it is borrowed.
    FaultyConnections(dbc::IConnectionManager& pool, dbc::Connection& killer)
        : state_(std::make_shared<State>(pool, killer)) {}

    // The next statement whose text contains `marker` meets `fault`, once; replaces what was
    // armed before.
    void arm(Fault fault, std::string marker) {
        std::lock_guard lock(state_->mutex);
        state_->armed.clear();
        state_->armed.emplace_back(fault, std::move(marker));
    }
    // Arms one more fault beside those armed; each meets the first statement it matches.
    void armAlso(Fault fault, std::string marker) {
        std::lock_guard lock(state_->mutex);
        state_->armed.emplace_back(fault, std::move(marker));
    }
    // The texts of every statement run or prepared so far, in order.
    std::vector<std::string> texts() const {
        std::lock_guard lock(state_->mutex);
        return state_->texts;
    }
    // How many of them contain `part`.
    std::size_t countOf(const std::string& part) const {
        std::size_t count = 0;
        for (const std::string& text : texts()) {
            count += text.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    int connectionsTaken() const {
        std::lock_guard lock(state_->mutex);
        return state_->taken;
    }

    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        auto inner = state_->pool.getConnection(attempts);
        {
            std::lock_guard lock(state_->mutex);
            ++state_->taken;
        }
        return std::make_shared<Connection>(std::move(inner), state_);
    }
    const std::string& getHost() const override { return state_->pool.getHost(); }

private:
    struct State {
        State(dbc::IConnectionManager& pool, dbc::Connection& killer)
            : pool(pool), killer(killer) {}
        dbc::IConnectionManager& pool;
        dbc::Connection& killer;
        mutable std::mutex mutex;
        std::vector<std::string> texts;
        std::vector<std::pair<Fault, std::string>> armed;
        int taken = 0;

        // Records the statement and breaks it when it is an armed one; LoseReply is left to
        // `after`.
        Fault before(dbc::Connection& session, const SqlStatement& statement) {
            Fault hit = Fault::None;
            {
                std::lock_guard lock(mutex);
                texts.push_back(statement.text);
                for (auto entry = armed.begin(); entry != armed.end(); ++entry) {
                    if (statement.text.find(entry->second) != std::string::npos) {
                        hit = entry->first;
                        armed.erase(entry);
                        break;
                    }
                }
            }
            if (hit == Fault::RefuseStatement) {
                throw dbc::my_sql::MySQLException("refused by the test: " + statement.text);
            }
            if (hit == Fault::KillSession) {
                kill(session);
            }
            return hit;
        }
        void after(dbc::Connection& session, Fault hit) {
            if (hit == Fault::LoseReply) {
                kill(session);
                throw dbc::my_sql::MySQLException("Lost connection to server during query", "HY000",
                                                  2013, "");
            }
        }
        void kill(dbc::Connection& session) {
            const std::string id = server_test::firstRowOf(session, "SELECT CONNECTION_ID()").at(0);
            server_test::runStatement(killer, "KILL " + id);
            server_test::waitForSessions(killer, "ID = " + id, 0);
        }
    };

    class Statement final : public dbc::Statement {
    public:
        Statement(std::unique_ptr<dbc::Statement> inner, dbc::Connection& session,
                  std::shared_ptr<State> state)
            : inner_(std::move(inner)), session_(session), state_(std::move(state)) {}
        bool execute(const SqlStatement& statement) override {
            const Fault hit = state_->before(session_, statement);
            const bool result = inner_->execute(statement);
            state_->after(session_, hit);
            return result;
        }
        long long executeUpdate(const SqlStatement& statement) override {
            const Fault hit = state_->before(session_, statement);
            const long long result = inner_->executeUpdate(statement);
            state_->after(session_, hit);
            return result;
        }
        std::unique_ptr<dbc::ResultSet> executeQuery(const SqlStatement& statement) override {
            const Fault hit = state_->before(session_, statement);
            auto result = inner_->executeQuery(statement);
            state_->after(session_, hit);
            return result;
        }

    private:
        std::unique_ptr<dbc::Statement> inner_;
        dbc::Connection& session_;
        std::shared_ptr<State> state_;
    };

    // A prepared statement armed with LoseReply: its first execution loses its reply.
    class LosingPreparedStatement final : public dbc::PreparedStatement {
    public:
        LosingPreparedStatement(std::unique_ptr<dbc::PreparedStatement> inner,
                                dbc::Connection& session, std::shared_ptr<State> state)
            : inner_(std::move(inner)), session_(session), state_(std::move(state)) {}
        void setDateTime(int index, const std::tm& value, bool dateOnly) override {
            inner_->setDateTime(index, value, dateOnly);
        }
        void setBoolean(int index, bool value) override { inner_->setBoolean(index, value); }
        void setInt64(int index, long long value) override { inner_->setInt64(index, value); }
        void setUInt64(int index, unsigned long long value) override {
            inner_->setUInt64(index, value);
        }
        void setBytes(int index, const void* data, std::size_t size) override {
            inner_->setBytes(index, data, size);
        }
        void setUInt(int index, unsigned int value) override { inner_->setUInt(index, value); }
        void setInt(int index, int value) override { inner_->setInt(index, value); }
        void setNull(int index) override { inner_->setNull(index); }
        void setNullBinary(int index) override { inner_->setNullBinary(index); }
        void setString(int index, std::string_view value) override {
            inner_->setString(index, value);
        }
        void setWString(int index, std::wstring_view value) override {
            inner_->setWString(index, value);
        }
        long long executeUpdate() override {
            const long long result = inner_->executeUpdate();
            loseOnce();
            return result;
        }
        std::unique_ptr<dbc::ResultSet> executeQuery() override {
            auto result = inner_->executeQuery();
            loseOnce();
            return result;
        }
        std::unique_ptr<dbc::ResultSet> executeProcedure() override {
            auto result = inner_->executeProcedure();
            loseOnce();
            return result;
        }

    private:
        void loseOnce() {
            state_->after(session_, std::exchange(armed_, false) ? Fault::LoseReply : Fault::None);
        }

        std::unique_ptr<dbc::PreparedStatement> inner_;
        dbc::Connection& session_;
        std::shared_ptr<State> state_;
        bool armed_ = true;
    };

    class Connection final : public dbc::Connection {
    public:
        Connection(std::shared_ptr<dbc::Connection> inner, std::shared_ptr<State> state)
            : inner_(std::move(inner)), state_(std::move(state)) {}
        void reconnect() override { inner_->reconnect(); }
        std::unique_ptr<dbc::PreparedStatement> prepareStatement(
            const SqlStatement& statement) override {
            const Fault hit = state_->before(*inner_, statement);
            auto prepared = inner_->prepareStatement(statement);
            if (hit != Fault::LoseReply) {
                return prepared;
            }
            return std::make_unique<LosingPreparedStatement>(std::move(prepared), *inner_, state_);
        }
        std::shared_ptr<dbc::PreparedStatement> prepareSharedStatement(
            const SqlStatement& statement) override {
            state_->before(*inner_, statement);
            return inner_->prepareSharedStatement(statement);
        }
        std::unique_ptr<dbc::Statement> createStatement() override {
            return std::make_unique<Statement>(inner_->createStatement(), *inner_, state_);
        }
        bool bulkLoad(const std::string& table, const std::string& path,
                      const std::string& columns) override {
            return inner_->bulkLoad(table, path, columns);
        }
        std::string quoteString(const std::string& value, char quote) override {
            return inner_->quoteString(value, quote);
        }
        bool getLastInsertId(int* id) override { return inner_->getLastInsertId(id); }
        bool getLastInsertId(long long* id) override { return inner_->getLastInsertId(id); }
        void transactionStarted() override { inner_->transactionStarted(); }
        void transactionFinished(bool committed) override {
            inner_->transactionFinished(committed);
        }

    private:
        std::shared_ptr<dbc::Connection> inner_;
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_;
};

// One module statistics entry as plain fields.
struct ModuleEntry final : IModuleStatistics {
    std::int64_t module = 0;
    std::int32_t scope = 0;
    ModuleUsage use;
    ModuleStatisticsCounters counts{};
    std::int32_t seen = 0;
    std::int32_t executed = 0;

    std::int64_t moduleId() const override { return module; }
    std::int32_t scopeId() const override { return scope; }
    const ModuleUsage& usage() const override { return use; }
    const ModuleStatisticsCounters& counters() const override { return counts; }
    std::int32_t seenCount() const override { return seen; }
    std::int32_t executedCount() const override { return executed; }
};

}  // namespace delayed_test
