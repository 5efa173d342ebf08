#pragma once
// The data-access factory of the notification handler's tests: a new DataAccess over a pool
// for every call, the pool being the suite's real one or whatever a test puts in its place.

#include <memory>

#include "server/IDataAccess.h"
#include "server/dataaccess/DataAccess.h"
#include "server/sql/IConnectionManager.h"

class IReporting;
class ISqlStatementsHandler;

namespace server_test {

class SuiteDataAccessFactory : public da::IDataAccessFactory {
public:
    SuiteDataAccessFactory(IReporting* reporting, dbc::IConnectionManager* pool,
                           const ISqlStatementsHandler* statements)
        : pool(pool), reporting_(reporting), statements_(statements) {}

    dbc::IConnectionManager* pool;

protected:
    std::shared_ptr<da::IDataAccess> create(int /*kind*/) override {
        return std::make_shared<DataAccess>(reporting_, pool, nullptr, statements_, nullptr, 10);
    }

private:
    IReporting* reporting_;
    const ISqlStatementsHandler* statements_;
};

}  // namespace server_test
