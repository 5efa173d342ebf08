#include "server/reader/EventFilterBuilder.h"

#include <limits>

#include "server/ISqlStatementsHandler.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatement.h"
#include "server/sql/TemporaryTable.h"

namespace da {

std::unique_ptr<dbc::PreparedStatement> EventFilter::createCountStatement(
    dbc::Connection*, const ISqlStatementsHandler*) const {
    return nullptr;
}

std::uint32_t EventFilterSet::maxEventCount() const {
    std::uint32_t largest = 0;
    for (const auto& filter : filters_) {
        largest = std::max(largest, static_cast<std::uint32_t>(filter->maxEventCount()));
    }
    return largest;
}

std::size_t EventFilterSet::eventReservation() const {
    return std::min<std::size_t>(maxEventCount(), kMaxReservedEvents);
}

}  // namespace da

namespace {

// The events statement together with the temporary tables its query reads: the tables are
// emptied once the statement (and so its results) is released.
class StatementWithTables : public dbc::PreparedStatement {
public:
    StatementWithTables(std::unique_ptr<dbc::PreparedStatement> statement,
                        std::vector<std::unique_ptr<TemporaryTable>> tables)
        : tables_(std::move(tables)), statement_(std::move(statement)) {}

    void setDateTime(int index, const std::tm& value, bool dateOnly) override {
        statement_->setDateTime(index, value, dateOnly);
    }
    void setBoolean(int index, bool value) override { statement_->setBoolean(index, value); }
    void setInt64(int index, long long value) override { statement_->setInt64(index, value); }
    void setUInt64(int index, unsigned long long value) override {
        statement_->setUInt64(index, value);
    }
    void setBytes(int index, const void* data, std::size_t size) override {
        statement_->setBytes(index, data, size);
    }
    void setUInt(int index, unsigned int value) override { statement_->setUInt(index, value); }
    void setInt(int index, int value) override { statement_->setInt(index, value); }
    void setNull(int index) override { statement_->setNull(index); }
    void setNullBinary(int index) override { statement_->setNullBinary(index); }
    void setString(int index, std::string_view value) override {
        statement_->setString(index, value);
    }
    void setWString(int index, std::wstring_view value) override {
        statement_->setWString(index, value);
    }
    long long executeUpdate() override { return statement_->executeUpdate(); }
    std::unique_ptr<dbc::ResultSet> executeQuery() override { return statement_->executeQuery(); }
    std::unique_ptr<dbc::ResultSet> executeProcedure() override {
        return statement_->executeProcedure();
    }

private:
    // Declared first: the statement ends before the tables are emptied.
    std::vector<std::unique_ptr<TemporaryTable>> tables_;
    std::unique_ptr<dbc::PreparedStatement> statement_;
};

// The server takes its execution-time hint in milliseconds.
std::int64_t reducedExecutionTime(std::int64_t maxExecutionTime) {
    return maxExecutionTime / 1000;
}

std::unique_ptr<dbc::PreparedStatement> prepareAndBind(EventFilterBuilder& builder,
                                                       const SqlStatement& query) {
    auto statement = builder.connection()->prepareStatement(query);
    builder.bindParameters(statement.get());
    auto tables = builder.takeTemporaryTables();
    if (tables.empty()) {
        return statement;
    }
    return std::make_unique<StatementWithTables>(std::move(statement), std::move(tables));
}

}  // namespace

EventFilterBuilder::EventFilterBuilder(const da::EventFilterSet& filters,
                                       dbc::Connection* connection,
                                       const ISqlStatementsHandler* statementsHandler)
    : connection_(connection), statementsHandler_(statementsHandler) {
    for (const auto& filter : filters) {
        filter->apply(this);
    }
}

EventFilterBuilder::~EventFilterBuilder() = default;

bool EventFilterBuilder::addJoin(std::string_view key, std::string_view join) {
    if (!joinKeys_.emplace(key).second) {
        return false;
    }
    if (!joinsText_) {
        joinsText_.emplace();
    }
    joinsText_->append(join);
    joinsText_->push_back(' ');
    return true;
}

void EventFilterBuilder::addCondition(std::string_view condition, ParameterBinder binder) {
    const bool first = !conditionsText_;
    if (first) {
        conditionsText_.emplace();
    }
    conditionsText_->append(first ? "WHERE (" : "AND (");
    conditionsText_->append(condition);
    conditionsText_->append(") ");
    if (binder) {
        conditionBinders_.push_back(std::move(binder));
    }
}

void EventFilterBuilder::addParameters(std::vector<ParameterBinder> binders) {
    for (auto& binder : binders) {
        joinBinders_.push_back(std::move(binder));
    }
}

void EventFilterBuilder::setLimit(std::uint64_t offset, std::uint64_t count,
                                  std::string_view direction) {
    limitClause_ = formatStatement(statementsHandler_, ESqlStatement::LIMIT, offset, count).text;
    orderDirection_ = direction;
}

void EventFilterBuilder::keepTemporaryTable(std::unique_ptr<TemporaryTable> table) {
    temporaryTables_.push_back(std::move(table));
}

void EventFilterBuilder::bindParameters(dbc::PreparedStatement* statement) const {
    int index = 0;
    for (const auto& binder : joinBinders_) {
        binder(statement, index);
    }
    for (const auto& binder : conditionBinders_) {
        binder(statement, index);
    }
}

std::vector<std::unique_ptr<TemporaryTable>> EventFilterBuilder::takeTemporaryTables() {
    return std::move(temporaryTables_);
}

std::unique_ptr<dbc::PreparedStatement> createEventsStatement(
    const da::EventFilterSet& filters, std::string_view hint, dbc::Connection* connection,
    const ISqlStatementsHandler* statementsHandler, std::int64_t maxExecutionTime) {
    EventFilterBuilder builder(filters, connection, statementsHandler);
    const std::int64_t limit = reducedExecutionTime(maxExecutionTime);
    const std::string joins = builder.joinsText();
    const std::string conditions = builder.conditionsText();
    const SqlStatement query =
        builder.limitClause().empty()
            ? formatStatement(statementsHandler, ESqlStatement::SELECT_EVENTS_BASIC_INFO, limit,
                              hint, joins, conditions)
            : formatStatement(statementsHandler, ESqlStatement::SELECT_EVENTS_BASIC_INFO_WITH_LIMIT,
                              limit, hint, joins, conditions, builder.orderDirection(),
                              builder.limitClause());
    return prepareAndBind(builder, query);
}

std::unique_ptr<dbc::PreparedStatement> createEventsCountStatement(
    const da::EventFilterSet& filters, std::string_view hint, dbc::Connection* connection,
    const ISqlStatementsHandler* statementsHandler, std::int64_t maxExecutionTime) {
    if (filters.size() == 1) {
        if (auto own = filters.front()->createCountStatement(connection, statementsHandler)) {
            return own;
        }
    }
    EventFilterBuilder builder(filters, connection, statementsHandler);
    const SqlStatement query =
        formatStatement(statementsHandler, ESqlStatement::SELECT_EVENTS_COUNT,
                        reducedExecutionTime(maxExecutionTime), hint, builder.joinsText(),
                        builder.conditionsText());
    return prepareAndBind(builder, query);
}
