#pragma once
// dbc objects that pass every call on to real ones (a pooled MariaDB connection, its statements
// and result sets), for tests that change one call and keep the rest real: a fault on one
// statement, a result set that fails part way. Override the call to change; the real object
// is `real()`. RecordingConnections hands out recording connections (RecordingConnection.h)
// that all write one log.

#include <cstddef>
#include <ctime>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/optional.hpp>

#include "server/sql/Connection.h"
#include "server/sql/IConnectionManager.h"
#include "support/RecordingConnection.h"

namespace test_support {

class ForwardingResultSet : public dbc::ResultSet {
public:
    explicit ForwardingResultSet(std::unique_ptr<dbc::ResultSet> real) : real_(std::move(real)) {}

    bool isNull(int column) override { return real_->isNull(column); }
    std::unique_ptr<std::istream> getBinaryStream(int column) override {
        return real_->getBinaryStream(column);
    }
    void getBytes(int column, void* buffer, std::size_t size) override {
        real_->getBytes(column, buffer, size);
    }
    bool getBoolean(int column) override { return real_->getBoolean(column); }
    int getInt(int column) override { return real_->getInt(column); }
    unsigned int getUInt(int column) override { return real_->getUInt(column); }
    long long getInt64(int column) override { return real_->getInt64(column); }
    unsigned long long getUInt64(int column) override { return real_->getUInt64(column); }
    float getFloat(int column) override { return real_->getFloat(column); }
    std::string getString(int column) override { return real_->getString(column); }
    std::wstring getWString(int column) override { return real_->getWString(column); }
    std::string getColumnName(int column) override { return real_->getColumnName(column); }
    int getColumnType(int column) override { return real_->getColumnType(column); }
    int getColumnCount() override { return real_->getColumnCount(); }
    std::tm getDateTime(int column) override { return real_->getDateTime(column); }
    bool next() override { return real_->next(); }
    boost::optional<std::size_t> getRowCount() override { return real_->getRowCount(); }

protected:
    dbc::ResultSet& real() { return *real_; }

private:
    std::unique_ptr<dbc::ResultSet> real_;
};

class ForwardingPreparedStatement : public dbc::PreparedStatement {
public:
    explicit ForwardingPreparedStatement(std::unique_ptr<dbc::PreparedStatement> real)
        : real_(std::move(real)) {}

    void setDateTime(int index, const std::tm& value, bool dateOnly) override {
        real_->setDateTime(index, value, dateOnly);
    }
    void setBoolean(int index, bool value) override { real_->setBoolean(index, value); }
    void setInt64(int index, long long value) override { real_->setInt64(index, value); }
    void setUInt64(int index, unsigned long long value) override { real_->setUInt64(index, value); }
    void setBytes(int index, const void* data, std::size_t size) override {
        real_->setBytes(index, data, size);
    }
    void setUInt(int index, unsigned int value) override { real_->setUInt(index, value); }
    void setInt(int index, int value) override { real_->setInt(index, value); }
    void setNull(int index) override { real_->setNull(index); }
    void setNullBinary(int index) override { real_->setNullBinary(index); }
    void setString(int index, std::string_view value) override { real_->setString(index, value); }
    void setWString(int index, std::wstring_view value) override {
        real_->setWString(index, value);
    }
    long long executeUpdate() override { return real_->executeUpdate(); }
    std::unique_ptr<dbc::ResultSet> executeQuery() override { return real_->executeQuery(); }
    std::unique_ptr<dbc::ResultSet> executeProcedure() override {
        return real_->executeProcedure();
    }

protected:
    dbc::PreparedStatement& real() { return *real_; }

private:
    std::unique_ptr<dbc::PreparedStatement> real_;
};

class ForwardingConnection : public dbc::Connection {
public:
    explicit ForwardingConnection(std::shared_ptr<dbc::Connection> real) : real_(std::move(real)) {}

    void reconnect() override { real_->reconnect(); }
    std::unique_ptr<dbc::PreparedStatement> prepareStatement(
        const SqlStatement& statement) override {
        return real_->prepareStatement(statement);
    }
    // Through prepareStatement, so that an override of it sees both forms.
    std::shared_ptr<dbc::PreparedStatement> prepareSharedStatement(
        const SqlStatement& statement) override {
        return prepareStatement(statement);
    }
    std::unique_ptr<dbc::Statement> createStatement() override { return real_->createStatement(); }
    bool bulkLoad(const std::string& table, const std::string& path,
                  const std::string& columns) override {
        return real_->bulkLoad(table, path, columns);
    }
    std::string quoteString(const std::string& value, char quote) override {
        return real_->quoteString(value, quote);
    }
    bool getLastInsertId(int* id) override { return real_->getLastInsertId(id); }
    bool getLastInsertId(long long* id) override { return real_->getLastInsertId(id); }
    void transactionStarted() override { real_->transactionStarted(); }
    void transactionFinished(bool committed) override { real_->transactionFinished(committed); }

protected:
    dbc::Connection& real() { return *real_; }

private:
    std::shared_ptr<dbc::Connection> real_;
};

class RecordingConnections : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int) override {
        auto connection = std::make_shared<RecordingConnection>();
        connection->log = log;
        return connection;
    }
    const std::string& getHost() const override { return host; }

    std::string host = "db.example";
    std::shared_ptr<RecordingConnection::Log> log = std::make_shared<RecordingConnection::Log>();
};

}  // namespace test_support
