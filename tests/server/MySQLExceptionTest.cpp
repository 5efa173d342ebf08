#include "server/MySQLException.h"

#include <vector>

#include <gtest/gtest.h>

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
