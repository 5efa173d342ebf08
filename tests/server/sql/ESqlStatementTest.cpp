/*
 * Holds the numbers of ESqlStatement still and checks the functions that turn a statement into its
 * name and back. A table pins chosen names to literal numbers, a walk over 0 to 912 takes each
 * value through its name and back, and further tests feed the lookups what they must refuse. The
 * lookups differ in how they fail: findSqlStatement answers MISC for a name it does not know,
 * while the stored-statement and frontend lookups throw. A statement added, moved or removed
 * therefore has to be matched by the numbers written here.
 */
#include "server/sql/ESqlStatement.h"

#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// The numbers that statement files, statistics and peers rely on; a row that moved would
// silently rename a statement.
struct PinnedStatement {
    const char* name;
    ESqlStatement id;
    // Written as a literal and never derived from the enumerator, or a shift of the list would go
    // unnoticed.
    std::int32_t value;
};

const PinnedStatement kPinnedStatements[] = {
    {"MISC", ESqlStatement::MISC, 0},
    {"PREPARE_STATEMENT", ESqlStatement::PREPARE_STATEMENT, 2},
    {"UTC_TIMESTAMP", ESqlStatement::UTC_TIMESTAMP, 3},
    {"MAX_EXECUTION_TIME_HINT", ESqlStatement::MAX_EXECUTION_TIME_HINT, 21},
    {"ROLLBACK", ESqlStatement::ROLLBACK, 25},
    {"INSERT_GENERIC_ALARM_GET_ID", ESqlStatement::INSERT_GENERIC_ALARM_GET_ID, 82},
    {"BULK_INSERT", ESqlStatement::BULK_INSERT, 107},
    {"TRUNCATE_TABLE", ESqlStatement::TRUNCATE_TABLE, 356},
    {"GET_CONFIG_VALUE", ESqlStatement::GET_CONFIG_VALUE, 422},
    {"UPSERT_ALARMS_TIMELINE", ESqlStatement::UPSERT_ALARMS_TIMELINE, 615},
    {"CREATE_CHECK_ANCESTORS_FUNCTION", ESqlStatement::CREATE_CHECK_ANCESTORS_FUNCTION, 835},
    {"DROP_FUNCTION", ESqlStatement::DROP_FUNCTION, 836},
    {"machines", ESqlStatement::machines, 848},
    {"notifications", ESqlStatement::notifications, 912},
};

TEST(ESqlStatement, PinnedNamesKeepTheirNumbers) {
    for (const auto& pinned : kPinnedStatements) {
        EXPECT_EQ(static_cast<std::int32_t>(pinned.id), pinned.value) << pinned.name;
        EXPECT_EQ(sqlStatementName(pinned.id), pinned.name);
    }
    // A file token's statement is found two after its directory token's.
    EXPECT_EQ(static_cast<int>(ESqlStatement::GET_MODULE_FILE_BY_NAME),
              static_cast<int>(ESqlStatement::GET_MODULE_DIRECTORY_BY_NAME) + 2);
    // The distance of two is a rule of its own: an entry inserted between the two would break the
    // step from directory to file even if both names stayed valid.
    EXPECT_EQ(static_cast<int>(ESqlStatement::INSERT_MODULE_FILE),
              static_cast<int>(ESqlStatement::INSERT_MODULE_DIRECTORY) + 2);
}

TEST(ESqlStatement, EveryNameMapsBack) {
    std::set<std::string> names;
    // 912 is the number of `notifications`, the last entry. An added statement is not covered
    // until this bound is raised.
    for (std::int32_t value = 0; value <= 912; ++value) {
        const auto id = static_cast<ESqlStatement>(value);
        const std::string name(sqlStatementName(id));
        ASSERT_FALSE(name.empty()) << value;
        // insert reports false in `second` when the name is already there, so two numbers sharing
        // a name fail here.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(findSqlStatement(name), id) << name;
        // The stored statements and the frontend queries are separate ranges, each with its own
        // lookup, so the stricter functions are tried only on values they accept.
        if (value >= kFirstStoredSqlStatement && value <= kLastStoredSqlStatement) {
            EXPECT_EQ(sqlStatementFromName(name), id) << name;
        }
        if (value >= kFirstFrontendQuery) {
            EXPECT_EQ(frontendQueryName(id), name);
            EXPECT_EQ(frontendQueryFromSectionName(name), id) << name;
        }
    }
    // Outside the list there is no name to read.
    for (const std::int32_t outside : {-1, 913, 100000}) {
        EXPECT_THROW(sqlStatementName(static_cast<ESqlStatement>(outside)), std::out_of_range)
            << outside;
    }
}

TEST(ESqlStatement, LookupsKeepToTheirRanges) {
    EXPECT_EQ(sqlStatementFromName("UTC_TIMESTAMP"), ESqlStatement::UTC_TIMESTAMP);
    EXPECT_EQ(frontendQueryFromSectionName("notifications"), ESqlStatement::notifications);
    EXPECT_EQ(frontendQueryName(ESqlStatement::machines), "machines");
    // Names are matched with their case. MISC is both the answer for an unknown name and a
    // statement itself, so a caller cannot tell the two apart by the result.
    EXPECT_EQ(findSqlStatement("utc_timestamp"), ESqlStatement::MISC);
    EXPECT_EQ(findSqlStatement(""), ESqlStatement::MISC);
    EXPECT_EQ(findSqlStatement("PREPARE_STATEMENT"), ESqlStatement::PREPARE_STATEMENT);

    // -1 and 913 lie outside the whole list; 0 and 847 have names but come before `machines` at
    // 848, the first frontend query.
    for (const std::int32_t value : {-1, 0, 847, 913}) {
        // Written out instead of EXPECT_THROW so that the message can be compared too. The failure
        // line is reached only when nothing was thrown.
        try {
            frontendQueryName(static_cast<ESqlStatement>(value));
            ADD_FAILURE() << "named " << value;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(),
                         "Passed ESqlStatement value is outside of the Frontend query enum scope");
        }
    }
    // Real statements from below the frontend range are refused just like a wrong first letter or
    // an empty name.
    for (const char* name : {"MISC", "UTC_TIMESTAMP", "DROP_FUNCTION", "Notifications", ""}) {
        try {
            frontendQueryFromSectionName(name);
            ADD_FAILURE() << "accepted \"" << name << '"';
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(),
                         "Unknown config section name to map a frontend query ESqlStatement value");
        }
    }
}

TEST(ESqlStatement, FromNameRefusesWhatNamesNoStoredStatement) {
    // PREPARE_STATEMENT and `machines` are real names that findSqlStatement knows, but they lie
    // outside the stored range. The name with a space at its end shows that the text is not
    // trimmed.
    for (const char* name :
         {"MISC", "RULE_MATCHING_TASK", "PREPARE_STATEMENT", "machines", "notifications",
          "utc_timestamp", "UTC_TIMESTAMP ", "", "CURRENT_RULES_VERSION"}) {
        try {
            sqlStatementFromName(name);
            ADD_FAILURE() << "accepted \"" << name << '"';
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Unknown sql statement name to map an ESqlStatement value");
        }
    }
}

}  // namespace
