/*
 * Sums hit counts per id in two maps and adds them to the database when complete runs. The add
 * methods touch just the maps under the mutex, while complete moves both maps into locals and does
 * its SQL on those, so hits can keep arriving during a store. Each save turns one map into batched
 * UPDATE statements for one column. If the transaction fails, restore merges the locals back into
 * the maps before the error is logged.
 */
#include "server/writers/SqlRulesHitCountWriter.h"

#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlRetry.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/TemporaryTable.h"
#include "server/writers/DelayedWriterSupport.h"

namespace {

// An id missing from the target starts at 0, so this serves both new ids and ids that gained hits
// meanwhile: 5 held and 3 added give 8.
void addHits(sql_common::HitCounts& into, const sql_common::HitCounts& from) {
    for (const auto& [id, count] : from) {
        into[id] += count;
    }
}

}  // namespace

namespace sql_common {

// The database does the addition, so no stored value is read first. 600 ids run as three
// statements of 255, 255 and 90 ids; their order is that of the hash map and carries no meaning.
void executeBatchUpdateStatements(const HitCounts& counts, std::string_view table,
                                  std::string_view column, std::string_view idColumn,
                                  std::string_view condition,
                                  const ISqlStatementsHandler* statements,
                                  dbc::Connection* connection) {
    fmt::memory_buffer branches;
    fmt::memory_buffer ids;
    std::size_t inBatch = 0;
    // Sends what both buffers hold and resets them along with the counter, so the next batch
    // starts clean and without a leading comma.
    const auto run = [&] {
        const SqlStatement statement =
            formatStatement(statements, ESqlStatement::UPDATE_MANY, table, column,
                            fmt::to_string(branches), idColumn, fmt::to_string(ids), condition);
        connection->createStatement()->executeUpdate(statement);
        branches.clear();
        ids.clear();
        inBatch = 0;
    };
    for (const auto& [id, sum] : counts) {
        // With idColumn ruleId and column hitCount, id 7 with sum 3 gives " WHEN ruleId = 7 THEN
        // hitCount + 3", and 7 joins the id list. A negative sum gives "hitCount + -1".
        fmt::format_to(std::back_inserter(branches), " WHEN {} = {} THEN {} + {}", idColumn, id,
                       column, sum);
        if (inBatch != 0) {
            ids.push_back(',');
        }
        fmt::format_to(std::back_inserter(ids), "{}", id);
        if (++inBatch == kBatchUpdateSize) {
            run();
        }
    }
    // Sends the last, partly filled batch. After exactly 255 ids the loop has already run it and
    // inBatch is 0, so no statement goes out with an empty id list.
    if (inBatch != 0) {
        run();
    }
}

}  // namespace sql_common

SqlRulesHitCountWriter::SqlRulesHitCountWriter(IReporting* reporting,
                                               const ISqlStatementsHandler* statements,
                                               dbc::IConnectionManager* connections)
    : reporting_(reporting != nullptr ? reporting : dummyReporting()),
      statements_(statements),
      connections_(connections) {}

SqlRulesHitCountWriter::~SqlRulesHitCountWriter() {
    complete();
}

void SqlRulesHitCountWriter::addRuleHits(std::int32_t ruleId, std::int64_t count) {
    std::lock_guard lock(mutex_);
    ruleHits_[ruleId] += count;
}

void SqlRulesHitCountWriter::addExclusionHits(std::int32_t exclusionId, std::int64_t count) {
    std::lock_guard lock(mutex_);
    exclusionHits_[exclusionId] += count;
}

// Adds instead of assigning, because the mutex was free during the store and new hits may already
// be in the maps.
void SqlRulesHitCountWriter::restore(const sql_common::HitCounts& rules,
                                     const sql_common::HitCounts& exclusions) {
    std::lock_guard lock(mutex_);
    addHits(ruleHits_, rules);
    addHits(exclusionHits_, exclusions);
}

void SqlRulesHitCountWriter::save(const sql_common::HitCounts& counts, std::string_view table,
                                  std::string_view idColumn, std::string_view column,
                                  std::string_view condition, dbc::Connection* connection) {
    sql_common::executeBatchUpdateStatements(counts, table, column, idColumn, condition,
                                             statements_, connection);
}

void SqlRulesHitCountWriter::complete() {
    sql_common::HitCounts rules;
    sql_common::HitCounts exclusions;
    try {
        // The connection comes before the sums are taken: if getting it throws, the maps are still
        // untouched and nothing has to be restored.
        const std::shared_ptr<dbc::Connection> connection =
            connections_->getConnection(delayed_writer::kConnectionAttempts);
        {
            std::lock_guard lock(mutex_);
            // Both maps are emptied under one lock. From here the locals hold the sole copy of
            // these sums, so every failure below has to pass through restore.
            rules = std::exchange(ruleHits_, {});
            exclusions = std::exchange(exclusionHits_, {});
        }
        if (rules.empty() && exclusions.empty()) {
            return;
        }
        try {
            // The updates add to the stored sums: a transaction committed twice counts twice.
            retrySqlTransactionOnce(
                reporting_, statements_, [&] { return connection.get(); },
                [&](dbc::Connection* session) {
                    // The maps are just read here, so a second run of this function sends the same
                    // sums again. Rules have no state to filter on, hence the condition that
                    // always holds.
                    save(rules, "rules", "ruleId", "hitCount", "1 = 1", session);
                    // The same sums go out twice under opposite conditions, so the database picks
                    // the column by the state of the row: 4 hits go to hitCount if the exclusion
                    // is enabled, else to disabledHitCount.
                    save(exclusions, "exclusions", "exclusionId", "hitCount", "enabled = 1",
                         session);
                    save(exclusions, "exclusions", "exclusionId", "disabledHitCount", "enabled = 0",
                         session);
                },
                [&] { connection->reconnect(); }, [] {}, delayed_writer::kMaxFailures);
        } catch (...) {
            // Catches any type of exception so that the sums return to the maps in each case, then
            // passes it on to the handlers below, which log it.
            restore(rules, exclusions);
            throw;
        }
    } catch (const dbc::SQLException& error) {
        reportSqlException(reporting_, error);
    } catch (const std::exception& error) {
        logFormatted(reporting_, ReportingLevelError,
                     "UpdateRulesHitCount: Unknown error occurred when trying to update "
                     "rules/exclusions hit count: {}",
                     error.what());
    }
}
