#pragma once
// A pool over a real MariaDB pool whose connections make the query results of one statement
// throw a lock wait time-out after the first row, as often as asked: for reads that a retry
// must not append twice.

#include <memory>
#include <string>
#include <utility>

#include "server/MySQLException.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "support/ForwardingConnection.h"

namespace server_test {

// The real pool's connections, whose query results of one statement throw a lock wait
// time-out after the first row, as often as asked: a retried read that had appended that row.
class RowFaultConnection : public test_support::ForwardingConnection {
public:
    RowFaultConnection(std::shared_ptr<dbc::Connection> real, ESqlStatement failing,
                       std::shared_ptr<int> failuresLeft)
        : ForwardingConnection(std::move(real)),
          failing_(failing),
          failuresLeft_(std::move(failuresLeft)) {}

    std::unique_ptr<dbc::PreparedStatement> prepareStatement(
        const SqlStatement& statement) override {
        auto prepared = real().prepareStatement(statement);
        if (statement.id != failing_) {
            return prepared;
        }
        return std::make_unique<FaultStatement>(std::move(prepared), failuresLeft_);
    }

private:
    class FaultRows : public test_support::ForwardingResultSet {
    public:
        FaultRows(std::unique_ptr<dbc::ResultSet> real, std::shared_ptr<int> failuresLeft)
            : ForwardingResultSet(std::move(real)), failuresLeft_(std::move(failuresLeft)) {}
        bool next() override {
            if (++rows_ == 2 && *failuresLeft_ > 0) {
                --*failuresLeft_;
                throw dbc::my_sql::MySQLException("Lock wait timeout exceeded", "HY000", 1205, "");
            }
            return real().next();
        }

    private:
        std::shared_ptr<int> failuresLeft_;
        int rows_ = 0;
    };

    class FaultStatement : public test_support::ForwardingPreparedStatement {
    public:
        FaultStatement(std::unique_ptr<dbc::PreparedStatement> real,
                       std::shared_ptr<int> failuresLeft)
            : ForwardingPreparedStatement(std::move(real)),
              failuresLeft_(std::move(failuresLeft)) {}
        std::unique_ptr<dbc::ResultSet> executeQuery() override {
            return std::make_unique<FaultRows>(real().executeQuery(), failuresLeft_);
        }

    private:
        std::shared_ptr<int> failuresLeft_;
    };

    ESqlStatement failing_;
    std::shared_ptr<int> failuresLeft_;
};

class RowFaultPool : public dbc::IConnectionManager {
public:
    RowFaultPool(dbc::IConnectionManager* real, ESqlStatement failing)
        : real_(real), failing_(failing) {}
    std::shared_ptr<dbc::Connection> getConnection(int attempts) override {
        return std::make_shared<RowFaultConnection>(real_->getConnection(attempts), failing_,
                                                    failuresLeft);
    }
    const std::string& getHost() const override { return real_->getHost(); }

    std::shared_ptr<int> failuresLeft = std::make_shared<int>(1);

private:
    dbc::IConnectionManager* real_;
    ESqlStatement failing_;
};

}  // namespace server_test
