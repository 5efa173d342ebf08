#pragma once
// What the rule-to-SQL tests share: a condition node whose SQL the test fixes (and which notes
// the target and operation it was converted under), a rule source over a list of such nodes,
// and a data layer whose one connection records every statement while gmock answers the
// final SELECT.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "rules/RulesTestSupport.h"
#include "rules/sql/RuleSqlConversion.h"
#include "rules/sql/RuleSqlPlan.h"
#include "server/sql/BasicEventInfo.h"
#include "server/sql/ESqlStatement.h"
#include "support/MockDataAccess.h"
#include "support/RecordingConnection.h"

namespace rules_test {

class SqlTextCondition final : public rules::ConditionBaseCRT<SqlTextCondition> {
public:
    struct Seen {
        rules::SqlConditionTarget target;
        rules::EOperationType operation;
    };

    explicit SqlTextCondition(std::vector<std::string> texts, std::vector<std::string> joins = {},
                              bool refuse = false)
        : texts_(std::move(texts)), joins_(std::move(joins)), refuse_(refuse) {}

    std::unique_ptr<rules::ICondition> clone(rules::IPropertiesProvider*) const override {
        return std::make_unique<SqlTextCondition>(texts_, joins_, refuse_);
    }
    rules::EvaluationOutcome evaluate(rules::IConditionEvaluationCtx&, std::uint32_t) override {
        return rules::makeOutcome(rules::EvaluationResult::True, true);
    }
    std::optional<std::wstring> valueText() const override { return std::nullopt; }
    std::wstring describe(const std::optional<std::wstring>&) const override { return L"sql"; }
    bool equals(const rules::ICondition& other) const override { return &other == this; }
    bool isPropertyComparison() const override { return true; }
    rules::ConditionSqlStatements convertToSqlStatements(
        const rules::ConditionList&, rules::EOperationType operation,
        const rules::ISqlTranslationContext* context) const override {
        seen.push_back(Seen{context->conditionTarget(), operation});
        if (refuse_) {
            throw rules::UnsupportedRuleSyntax("no SQL form");
        }
        rules::ConditionSqlStatements statements;
        for (const std::string& join : joins_) {
            statements.joins.push_back(rules::JoinStatement{join});
        }
        statements.conditions = texts_;
        return statements;
    }
    void explain(const rules::ConditionList&, std::uint32_t, std::wstring&) const override {}

    mutable std::vector<Seen> seen;

private:
    std::vector<std::string> texts_;
    std::vector<std::string> joins_;
    bool refuse_;
};

// A condition list the sources of one test index into.
struct SqlConditionPool {
    rules::ConditionList list;

    // Appends a node and returns its index.
    std::uint32_t add(std::vector<std::string> texts, std::vector<std::string> joins = {}) {
        list.push_back(std::make_unique<SqlTextCondition>(std::move(texts), std::move(joins)));
        return static_cast<std::uint32_t>(list.size() - 1);
    }
    const SqlTextCondition& at(std::uint32_t index) const {
        return static_cast<const SqlTextCondition&>(*list.at(index));
    }
    rules::RuleSqlSource source(std::uint32_t id = 1) const { return {id, &list}; }
};

// One recording connection behind a gmock data layer. The final SELECT is recorded into the
// same log, so `log->texts()` is the whole chain in the order it ran.
struct RecordingDataLayer {
    std::shared_ptr<test_support::RecordingConnection> connection =
        std::make_shared<test_support::RecordingConnection>();
    ::testing::NiceMock<MockDataAccess> access;
    std::vector<sql_common::BasicEventInfo> answer;
    std::vector<const dbc::Connection*> selectConnections;

    RecordingDataLayer() {
        using ::testing::_;
        ON_CALL(access, getConnection()).WillByDefault(::testing::Return(connection));
        ON_CALL(access, getEventsMatchingQuery(_, _, _))
            .WillByDefault([this](dbc::Connection& on, std::string_view query,
                                  std::vector<sql_common::BasicEventInfo>* out) {
                selectConnections.push_back(&on);
                connection->log->statements.push_back(
                    SqlStatement{ESqlStatement::MISC, std::string(query)});
                out->insert(out->end(), answer.begin(), answer.end());
                return true;
            });
    }
    const test_support::RecordingConnection::Log& log() const { return *connection->log; }
};

}  // namespace rules_test
