// Translated rules run through the real data access on a throwaway MariaDB with the project's
// schema: the rule's statements pin one pooled connection of DataAccess, make their temporary
// tables and ancestor functions there, and read the matching events through the data access's
// query on that same connection. A chain that lost its connection between steps would find no
// tables and match nothing.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/sql/RuleSqlPlan.h"
#include "rules/sql/RuleSqlStatements.h"
#include "rules/sql/RuleSqlTestSupport.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DataAccessMariaDbSupport.h"
#include "server/sql/BasicEventInfo.h"
#include "server/sql/MariaDbTestSupport.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/mariadb/MariaDbConnectionManager.h"
#include "support/MariaDbSuite.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace rules {
namespace {

class RuleSqlOnDataAccessMariaDb : public test_support::MariaDbSuite {
protected:
    static void SetUpTestSuite() { startMariaDbWithSchema("norvs", ""); }

    void SetUp() override {
        MariaDbSuite::SetUp();
        if (!server_) {
            return;
        }
        observer_ = server_->connect("norvs");
        server_test::startDataAccessCase(*observer_, {"events", "processes"});
        // Client 1: 1 -> 2 -> 3, 2 -> 4 -> 5 -> 6; client 2: 1 -> 7. Processes 3, 6 and 7 run
        // the same program, 2 is their shell, 4 and 5 an interpreter.
        server_test::runStatement(*observer_,
                                  "INSERT INTO processes (processId, clientId, parentId) VALUES "
                                  "(1, 1, NULL), (2, 1, 1), (3, 1, 2), (4, 1, 2), (5, 1, 4), "
                                  "(6, 1, 5), (7, 2, 1)");
        server_test::runStatement(
            *observer_,
            "INSERT INTO events (eventId, process, opcode, timestamp, client) VALUES "
            "(10, 3, 25, '2024-01-01 10:00:00', 1), (11, 3, 21, '2024-01-01 10:00:01', 1), "
            "(12, 4, 25, '2024-01-01 10:00:02', 1), (13, 6, 25, '2024-01-01 10:00:03', 1), "
            "(14, 7, 25, '2024-01-01 10:00:04', 2), (15, 6, 1, '2024-01-01 10:00:05', 1), "
            "(16, 3, 25, '2024-01-01 10:00:06', 1)");
        pool_ = server_test::makeLocalMariaDbPool(&reporting_, *server_, "norvs");
        access_ =
            std::make_unique<DataAccess>(&reporting_, pool_.get(), nullptr, &handler_, nullptr, 10);
    }

    void TearDown() override { DataAccess::resetProcessStateForTesting(); }

    RuleSqlSource programWritingFiles() {
        RuleSqlSource rule = pool.source();
        rule.processCondition =
            pool.list[pool.add({"event_processes.processId IN (3, 6, 7)"})].get();
        rule.operations.emplace(WriteFile, pool.list[pool.add({})].get());
        return rule;
    }

    // The event ids the rule's statements find, sorted; each run appends its own.
    std::vector<long long> matchedEvents(const RuleSqlSource& rule,
                                         const std::vector<RuleSqlSource>& exclusions = {},
                                         int runs = 1) {
        RuleSqlConversion conversion;
        convertRuleToSql(conversion, rule, exclusions, context, nullptr, false);
        auto statements = buildRuleSqlStatements(conversion, context);
        EXPECT_TRUE(statements);
        std::vector<sql_common::BasicEventInfo> results;
        for (int run = 0; statements && run < runs; ++run) {
            EXPECT_TRUE(statements->execute(access_.get(), &results));
        }
        std::vector<long long> ids;
        for (const auto& event : results) {
            ids.push_back(event.eventId);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    const SqlStatementsHandler handler_{EDbmsType::MySql, test_support::sourcePath("server/sql")};
    RecordingReporting reporting_;
    std::unique_ptr<dbc::mariadb::MariaDbConnection> observer_;
    std::unique_ptr<dbc::mariadb::MariaDbConnectionManager> pool_;
    std::unique_ptr<DataAccess> access_;
    rules_test::SqlConditionPool pool;
    rules_test::FakeSqlTranslationContext context;
};

using MatchedEventIds = std::vector<long long>;

TEST_F(RuleSqlOnDataAccessMariaDb, ARuleWithAParentConditionFindsItsEvents) {
    RuleSqlSource rule = programWritingFiles();
    rule.conditionRefs.push_back(
        ConditionRef{pool.add({"parent_event_processes.processId = 2"}), 1, 0});
    EXPECT_EQ(matchedEvents(rule), (MatchedEventIds{10, 16}));
}

// The exclusion's ancestor check runs a function that the chain made on its pinned connection;
// run twice, the second run remakes its tables there and finds the same events again.
TEST_F(RuleSqlOnDataAccessMariaDb, AnExclusionWithAnAncestorCheckRunTwice) {
    RuleSqlSource exclusion = pool.source(2);
    exclusion.conditionRefs.push_back(
        ConditionRef{pool.add({"event_processes.processId IN (4, 5)"}), -1, 0});
    EXPECT_EQ(matchedEvents(programWritingFiles(), {exclusion}, 2),
              (MatchedEventIds{10, 10, 14, 14, 16, 16}));
}

}  // namespace
}  // namespace rules
