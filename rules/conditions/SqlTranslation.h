#pragma once
// What the rule-to-SQL translation is written against: the refusal it throws, the JOIN and
// condition fragments a condition returns, how a provider says a property is read in SQL,
// and the context of one translation that the server supplies.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/SqlConditionSet.h"

class ISqlStatementsHandler;

namespace rules {

// A rule, condition or property that has no SQL form. The conversion of the rule stops.
class UnsupportedRuleSyntax : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum JoinType : int {
    LeftJoin = 0,
    InnerJoin = 1,
};

// The whole text of one JOIN clause.
struct JoinStatement {
    std::string text;
    friend bool operator==(const JoinStatement&, const JoinStatement&) = default;
};

class JoinStatementBuilder {
public:
    JoinStatementBuilder(std::string table, JoinType kind);
    JoinStatementBuilder& as(std::string alias);
    JoinStatementBuilder& on(std::string_view column, std::string_view expression);
    JoinStatement build() const;

private:
    std::string text_;
    std::string alias_;
    SqlConditionSet conditions_;
};

// The SQL of one condition node: the JOINs it needs and conditions that must all hold.
struct ConditionSqlStatements {
    std::vector<JoinStatement> joins;
    std::vector<std::string> conditions;
};

void appendUniqueJoin(std::vector<JoinStatement>& joins, const JoinStatement& join);
void appendUniqueJoins(std::vector<JoinStatement>& joins, const ConditionSqlStatements& statements);

enum class SqlConditionTarget : std::int32_t {
    Process = 0,
    ParentProcess = 1,
    Operation = 2,
};

class ISqlTranslationContext;

// How a provider reads one property in SQL. The alternative's index is what the property
// types dispatch on, so the order of the alternatives is fixed.
struct SqlStringColumn {
    std::string column;
    std::string valuePattern;
};
struct SqlLowerCaseStringColumn {
    std::string column;
    std::string valuePattern;
};
struct SqlNumberColumn {
    std::string column;
};
struct SqlPathColumns {
    std::string knownPathIdColumn;
    std::string pathColumn;
    std::string fileNameColumn;  // empty when the path is stored whole
};
struct SqlIpV4Column {
    std::string column;
};
struct SqlIpV6Column {
    std::string column;
};
struct SqlBooleanExpression {
    std::string expression;
};
struct SqlAlwaysTrue {};
struct SqlAlwaysFalse {};
struct SqlHashColumn {
    std::string column;
};

struct SQLPropertyAccessStatement {
    using Access = std::variant<SqlStringColumn, SqlLowerCaseStringColumn, SqlNumberColumn,
                                SqlPathColumns, SqlIpV4Column, SqlIpV6Column, SqlBooleanExpression,
                                SqlAlwaysTrue, SqlAlwaysFalse, SqlHashColumn>;

    SQLPropertyAccessStatement(Access access, const ISqlTranslationContext* context)
        : access(std::move(access)), context(context) {}
    SQLPropertyAccessStatement(SQLPropertyAccessStatement&&) noexcept = default;
    SQLPropertyAccessStatement& operator=(SQLPropertyAccessStatement&&) noexcept = default;
    SQLPropertyAccessStatement(const SQLPropertyAccessStatement&) = delete;
    SQLPropertyAccessStatement& operator=(const SQLPropertyAccessStatement&) = delete;

    Access access;
    const ISqlTranslationContext* context = nullptr;
};

// One rule-to-SQL translation, as the server that asked for it sees it.
class ISqlTranslationContext {
public:
    virtual ~ISqlTranslationContext() = default;
    virtual const ISqlStatementsHandler& statementsHandler() const = 0;
    // The deepest ancestor a rule may test.
    virtual std::uint32_t maxProcessDepth() const = 0;
    // Goes into the names of the ancestor-check functions.
    virtual std::string_view functionNameTag() const = 0;
    virtual void beginRule() = 0;
    virtual void setConditionTarget(SqlConditionTarget target) = 0;
    virtual SqlConditionTarget conditionTarget() const = 0;
    // The text as one string literal of the database's dialect; every character that could
    // end or alter the literal is escaped, so rule values never become SQL.
    virtual std::string quoteString(std::string_view text, char quote) const = 0;
    virtual std::string caseSensitiveCollation() const = 0;
    // Expands the statement macros for the database in use: the function call
    // ("#FUNCTION.CALL{name}(...)") and the text length ("#STRLEN(...)"). Placeholders such
    // as "{0}" are left for the caller.
    virtual std::string prepareStatement(std::string_view text) const = 0;
    // The computer group the rules are converted for, and the SQL expression of the group a
    // stored row belongs to; the safe flags of modules are tested against both.
    virtual int getGroupId() const = 0;
    virtual std::string getGroupExpression() const = 0;
};

}  // namespace rules
