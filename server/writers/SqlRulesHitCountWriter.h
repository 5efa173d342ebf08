#pragma once
// The hit counts of detection rules and exclusions that agents report, summed in memory per id
// and added to the stored counters on `complete`: rules.hitCount, and for an exclusion
// exclusions.hitCount when it is enabled and exclusions.disabledHitCount when it is not. Counts
// may be negative (an alarm that the event writer takes back passes -1).
//
// `complete` runs the three update passes in one transaction on one connection, retried as a
// whole: a retry after a lost connection never adds a sum that an earlier, rolled back attempt
// seemed to have added, and one that still fails puts the sums back (added to what arrived
// meanwhile) for the next `complete`. The destructor completes, so buffered sums are stored
// when the writer ends. The mutex is held only while the sums are taken or put back.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "server/writers/ISqlDelayedWriter.h"

class IReporting;
class ISqlStatementsHandler;

namespace dbc {
class Connection;
class IConnectionManager;
}  // namespace dbc

namespace sql_common {

using HitCounts = std::unordered_map<std::int32_t, std::int64_t>;

// The most ids one UPDATE_MANY statement takes.
inline constexpr std::size_t kBatchUpdateSize = 255;

// Adds every sum of `counts` to `column` of the rows of `table` whose `idColumn` is its id and
// that meet `condition`: one UPDATE_MANY per batch of at most 255 ids, each
// " WHEN id = <id> THEN <column> + <sum>". Nothing runs for no ids. The statements run as they
// are, without retries of their own: the caller runs them inside its transaction and retries
// that. SQL errors propagate.
void executeBatchUpdateStatements(const HitCounts& counts, std::string_view table,
                                  std::string_view column, std::string_view idColumn,
                                  std::string_view condition,
                                  const ISqlStatementsHandler* statements,
                                  dbc::Connection* connection);

}  // namespace sql_common

class ISqlRulesHitCountWriter : public ISqlDelayedWriter {
public:
    virtual void addRuleHits(std::int32_t ruleId, std::int64_t count) = 0;
    virtual void addExclusionHits(std::int32_t exclusionId, std::int64_t count) = 0;
};

class SqlRulesHitCountWriter final : public ISqlRulesHitCountWriter {
public:
    SqlRulesHitCountWriter(IReporting* reporting, const ISqlStatementsHandler* statements,
                           dbc::IConnectionManager* connections);
    // Completes first.
    ~SqlRulesHitCountWriter() override;

    void complete() override;
    void addRuleHits(std::int32_t ruleId, std::int64_t count) override;
    void addExclusionHits(std::int32_t exclusionId, std::int64_t count) override;

private:
    void save(const sql_common::HitCounts& counts, std::string_view table,
              std::string_view idColumn, std::string_view column, std::string_view condition,
              dbc::Connection* connection);
    void restore(const sql_common::HitCounts& rules, const sql_common::HitCounts& exclusions);

    IReporting* reporting_;
    const ISqlStatementsHandler* statements_;
    dbc::IConnectionManager* connections_;
    std::mutex mutex_;
    sql_common::HitCounts ruleHits_;
    sql_common::HitCounts exclusionHits_;
};
