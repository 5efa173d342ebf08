#pragma once
// Collects the pieces that the filters of one set add to the reader's events query (joins,
// WHERE conditions with their binders, a row window) and turns them into one prepared
// statement: createEventsStatement for the rows, createEventsCountStatement for their number.
//
// A builder serves one statement on one thread and is then destroyed; it borrows the
// connection and the statement handler. Values are bound in the order their markers stand in
// the statement text: the binders of joins first, then those of the conditions, each group in
// the order added (kind order).
//
// Temporary tables that a filter fills for the query (a group's ids) are handed to the builder
// and end with the statement it returns: they are emptied when the caller releases it, so that
// the next query on the connection starts from an empty table.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/reader/EventFilter.h"

class TemporaryTable;

class EventFilterBuilder {
public:
    // Binds its values at `index`, advancing it once per value.
    using ParameterBinder = std::function<void(dbc::PreparedStatement*, int& index)>;

    // Applies every filter of the set, in set order.
    EventFilterBuilder(const da::EventFilterSet& filters, dbc::Connection* connection,
                       const ISqlStatementsHandler* statementsHandler);
    ~EventFilterBuilder();
    EventFilterBuilder(const EventFilterBuilder&) = delete;
    EventFilterBuilder& operator=(const EventFilterBuilder&) = delete;

    // Adds the join once per key (a later text under the same key is dropped); true when it
    // was added.
    bool addJoin(std::string_view key, std::string_view join);
    // "WHERE (condition) " for the first, "AND (condition) " for each further one; an empty
    // binder binds nothing.
    void addCondition(std::string_view condition, ParameterBinder binder);
    // Binders of the markers that the caller's last added join holds.
    void addParameters(std::vector<ParameterBinder> binders);
    // The dialect's row window; replaces an earlier one. `direction` is "ASC", "DESC" or empty.
    void setLimit(std::uint64_t offset, std::uint64_t count, std::string_view direction);
    // Keeps a filled temporary table until the statement built from this builder ends.
    void keepTemporaryTable(std::unique_ptr<TemporaryTable> table);
    // Runs every binder with one index that starts at 0.
    void bindParameters(dbc::PreparedStatement* statement) const;

    dbc::Connection* connection() const { return connection_; }
    const ISqlStatementsHandler* statementsHandler() const { return statementsHandler_; }
    std::string joinsText() const { return joinsText_.value_or(std::string()); }
    std::string conditionsText() const { return conditionsText_.value_or(std::string()); }
    const std::string& limitClause() const { return limitClause_; }
    const std::string& orderDirection() const { return orderDirection_; }
    // Moves the kept tables out (to the statement that outlives the builder).
    std::vector<std::unique_ptr<TemporaryTable>> takeTemporaryTables();

private:
    dbc::Connection* connection_;
    const ISqlStatementsHandler* statementsHandler_;
    std::optional<std::string> joinsText_;
    std::optional<std::string> conditionsText_;
    std::string limitClause_;
    std::string orderDirection_;
    std::vector<ParameterBinder> joinBinders_;
    std::vector<ParameterBinder> conditionBinders_;
    std::unordered_set<std::string> joinKeys_;
    std::vector<std::unique_ptr<TemporaryTable>> temporaryTables_;
};

// The events query of the set, its values bound. `maxExecutionTime` is in microseconds; the
// statement gets it in milliseconds. SQL errors of the filters, the preparing and the binding
// leave here.
std::unique_ptr<dbc::PreparedStatement> createEventsStatement(
    const da::EventFilterSet& filters, std::string_view hint, dbc::Connection* connection,
    const ISqlStatementsHandler* statementsHandler, std::int64_t maxExecutionTime);

// The count of the set's events (a row window is not applied). A set of one filter first asks
// that filter for a count statement of its own.
std::unique_ptr<dbc::PreparedStatement> createEventsCountStatement(
    const da::EventFilterSet& filters, std::string_view hint, dbc::Connection* connection,
    const ISqlStatementsHandler* statementsHandler, std::int64_t maxExecutionTime);
