#pragma once
// A test suite whose cases share one throwaway MariaDB (MariaDbServer.h): the suite's
// SetUpTestSuite starts it with the suite's schema, and it stops after the last case. When it
// cannot start, every case fails with the reason.
//
// Suites over the project's own schema start with startMariaDbWithSchema, once per suite, and
// empty the tables they use at the start of each case. A suite that only needs a database with
// the schema names it MariaDbServer::kSchemaDatabase: its server starts from a copy of the
// build's loaded schema instead of loading it (two seconds).

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/MariaDbServer.h"

namespace test_support {

class MariaDbSuite : public ::testing::Test {
protected:
    // `schema` runs in the first session, with no current database.
    static void startMariaDb(const std::string& schema) {
        start([&] {
            server_ = std::make_unique<MariaDbServer>();
            server_->run(schema);
        });
    }
    // Creates `database` with the project's schema files applied, then runs `tables` (the
    // suite's own, may be empty) in it.
    static void startMariaDbWithSchema(const std::string& database, const std::string& tables) {
        start([&] {
            server_ = MariaDbServer::withSchema(database);
            if (!tables.empty()) {
                server_->run(tables, database);
            }
        });
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (!server_) {
            FAIL() << "MariaDB did not start: " << startError_;
        }
    }

    inline static std::unique_ptr<MariaDbServer> server_;
    inline static std::string startError_;

private:
    static void start(const std::function<void()>& startAndPrepare) {
        try {
            startAndPrepare();
        } catch (const std::exception& error) {
            server_.reset();
            startError_ = error.what();
        }
    }
};

}  // namespace test_support
