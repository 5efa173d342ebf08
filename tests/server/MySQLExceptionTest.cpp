#include "server/MySQLException.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/sql/SqlErrorTestSupport.h"

using dbc::my_sql::MySQLException;

TEST(MySQLException, ErrorCodeSetsHoldExactlyTheirNumbers) {
    struct Case {
        const MySQLException::ErrorCodeSet& set;
        std::vector<std::size_t> members;
    };
    const Case cases[] = {
        {MySQLException::IsConnectionError(),
         {2002, 2003, 2006, 2013, 1040, 1053, 2005, 2000, 2012, 2026, 4031}},
        {MySQLException::IsConnectionImmediateError(), {1044, 1045, 1862}},
        {MySQLException::IsDiskFullError(), {1021, 1114, 3675}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.set.count(), c.members.size());
        for (const std::size_t code : c.members) {
            EXPECT_TRUE(MySQLException::contains(c.set, static_cast<std::int64_t>(code))) << code;
        }
        for (const std::int64_t outside : {-1LL, 0LL, 4032LL, 4033LL, 1LL << 40}) {
            EXPECT_FALSE(MySQLException::contains(c.set, outside)) << outside;
        }
    }
    // An access-denied error is immediate but not a plain connection error.
    EXPECT_FALSE(MySQLException::contains(MySQLException::IsConnectionError(), 1045));
}

TEST(MySQLException, MakeErrorCodeTableRefusesNumbersOutsideTheSet) {
    MySQLException::ErrorCodeTable table = MySQLException::IsConnectionErrorTable;
    EXPECT_EQ(MySQLException::makeErrorCodeTable(table), MySQLException::IsConnectionError());
    for (const int bad : {4032, -1}) {
        table[3] = bad;
        try {
            MySQLException::makeErrorCodeTable(table);
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "bitset set argument out of range");
        }
    }
}

TEST(MySQLException, PredicatesFollowTheErrorNumber) {
    struct Case {
        int code;
        std::vector<const char*> holding;
    };
    const Case cases[] = {
        {1213, {"lock", "deadlock"}},
        {1205, {"lock"}},
        {1045, {"connection+immediate", "immediate"}},
        {1862, {"connection+immediate", "immediate"}},
        {2013, {"connection", "connection+immediate"}},
        {4031, {"connection", "connection+immediate"}},
        {1114, {"diskFull", "tableFull"}},
        {3675, {"diskFull"}},
        {1317, {"interrupted"}},
        {1406, {"tooLong"}},
        {1062, {"duplicate"}},
        {3024, {"timeout"}},
        {1812, {"tablespace"}},
        {5000, {}},
        {0, {}},
        {-1, {}},
    };
    for (const auto& c : cases) {
        const MySQLException error("message", "HY000", c.code, "SELECT 1");
        EXPECT_EQ(server_test::holdingPredicates(error),
                  std::vector<std::string>(c.holding.begin(), c.holding.end()))
            << c.code;
    }
}

TEST(MySQLException, CarriesWhatTheServerSaid) {
    const MySQLException full("Table 't' is full", "HY000", 1114, "INSERT INTO t VALUES (1)");
    EXPECT_STREQ(full.what(), "Table 't' is full");
    EXPECT_EQ(full.getSqlState(), "HY000");
    EXPECT_EQ(full.getErrorCode(), 1114);
    EXPECT_EQ(full.getFailingStatement(), "INSERT INTO t VALUES (1)");
    const MySQLException bare("no connection");
    EXPECT_EQ(bare.getErrorCode(), 0);
    EXPECT_TRUE(bare.getSqlState().empty());
    EXPECT_TRUE(bare.getFailingStatement().empty());
}
