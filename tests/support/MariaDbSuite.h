#pragma once
// A test suite whose cases share one throwaway MariaDB (MariaDbServer.h): the suite's
// SetUpTestSuite starts it with the suite's schema, and it stops after the last case. When it
// cannot start, every case fails with the reason.

#include <exception>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/MariaDbServer.h"

namespace test_support {

class MariaDbSuite : public ::testing::Test {
protected:
    // `schema` runs in the first session, with no current database.
    static void startMariaDb(const std::string& schema) {
        try {
            server_ = std::make_unique<MariaDbServer>();
            server_->run(schema);
        } catch (const std::exception& error) {
            server_.reset();
            startError_ = error.what();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (!server_) {
            FAIL() << "MariaDB did not start: " << startError_;
        }
    }

    inline static std::unique_ptr<MariaDbServer> server_;
    inline static std::string startError_;
};

}  // namespace test_support
