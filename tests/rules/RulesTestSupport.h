/*
 * Supplies in-memory doubles for the interfaces that rule conditions, the expression parser and
 * SQL translation depend on. A parser finds providers through VectorParserSite and stores
 * conditions there; those conditions then run against a FakeEvaluationContext and read their
 * values from a MockPropertiesProvider bound to it. On the SQL side, FakeSqlTranslationContext
 * hands out statement texts from FakeStatementsHandler, and FakeSqlTranslator wraps the access a
 * test supplies. Many settings are public fields that are read at call time, so a test can change
 * them between calls.
 */
#pragma once
// Stand-ins that rules tests share: an evaluation context whose answers a test sets, a
// property provider whose properties and values a test lists, and a translation context
// speaking the MySQL string dialect.

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "rules/conditions/ICondition.h"
#include "rules/conditions/SqlTranslation.h"
#include "rules/engine/IConditionEvaluationCtx.h"
#include "rules/engine/IExpressionParserSite.h"
#include "rules/engine/IPropertiesProvider.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/providers/ProviderSqlTranslator.h"
#include "server/ISqlStatementsHandler.h"
#include "server/sql/SqlStatement.h"
#include "support/MySqlLiteral.h"

namespace rules_test {

// Answers what its fields say. Conditions evaluate through `conditionResults` (a missing
// index gives `missingConditionResult`); every index asked is recorded in `evaluated`.
class FakeEvaluationContext : public rules::IConditionEvaluationCtx {
public:
    // Not owned: the event must outlive its use through this context.
    const BaseEvent* event = nullptr;
    rules::EOperationType operation = rules::NoOperation;
    bool namedOperation = true;
    std::shared_ptr<ProcessInfo> process;
    std::uint32_t processLevel = 0;
    std::uint32_t processDistance = 0;
    bool processScope = false;
    bool shortCircuit = true;
    std::shared_ptr<INode> computer;
    std::map<std::uint32_t, rules::EvaluationOutcome> conditionResults;
    rules::EvaluationOutcome missingConditionResult = 0;
    std::vector<std::uint32_t> evaluated;
    std::uint64_t stages = 0;

    // Records the index before the lookup, so an index without a result shows up in `evaluated`
    // too, and repeats are kept in call order.
    rules::EvaluationOutcome evaluateCondition(IConditionEvaluationCtx&,
                                               std::uint32_t index) override {
        evaluated.push_back(index);
        const auto found = conditionResults.find(index);
        return found == conditionResults.end() ? missingConditionResult : found->second;
    }
    // Process conditions share the result map and the record with plain ones, so a test can't tell
    // from `evaluated` which of the two calls was made.
    rules::EvaluationOutcome evaluateProcessCondition(IConditionEvaluationCtx& outer,
                                                      std::uint32_t index) override {
        return evaluateCondition(outer, index);
    }
    bool allowsShortCircuit() const override { return shortCircuit; }
    // Accepts the record itself at distance 0, whereas setParentProcess starts at its parent with
    // distance 1.
    bool setProcess(const std::shared_ptr<ProcessInfo>* record) override {
        return position(record, false);
    }
    bool setParentProcess(const std::shared_ptr<ProcessInfo>* record) override {
        return position(record, true);
    }
    // Walks up the positioned process's chain.
    std::pair<bool, std::uint32_t> nextAncestor(bool) override {
        // No process was positioned, so the distance is reported as 0 whatever the field holds.
        if (!process) {
            return {false, 0};
        }
        // Without a parent, the position and the distance stay as they were. Starting from
        // setProcess on a process with one ancestor, the first call gives {true, 1} and the second
        // {false, 1}.
        auto parent = process->parent();
        if (!parent) {
            return {false, processDistance};
        }
        process = std::move(parent);
        processScope = true;
        ++processDistance;
        return {true, processDistance};
    }
    bool setupTargetProcessOperation(const std::shared_ptr<ProcessInfo>* record) override {
        return position(record, false);
    }
    const BaseEvent* getEvent() const override { return event; }
    rules::EOperationType getOperationType() const override { return operation; }
    bool isNamedOperation() const override { return namedOperation; }
    const std::shared_ptr<INode>& getComputer() const override { return computer; }
    const ProcessInfo* getProcess() const override { return process.get(); }
    std::uint32_t getProcessLevel() const override { return processLevel; }
    std::uint32_t getProcessDistance() const override { return processDistance; }
    bool isProcessScope() const override { return processScope; }
    std::wstring describeCondition(std::uint32_t index,
                                   const std::optional<std::wstring>& actual) const override {
        // Index 3 with the actual value "x" reads "condition 3 = x"; without a value it ends after
        // the number.
        return L"condition " + std::to_wstring(index) + (actual ? L" = " + *actual : L"");
    }
    std::pair<std::uint64_t, bool> markStages(std::uint64_t added,
                                              const std::shared_ptr<ProcessInfo>*) override {
        // Fresh means that at least one added bit was not yet set. With stages at 1, adding 3
        // gives {3, true}; adding 1 after that gives {3, false}.
        const bool fresh = (stages | added) != stages;
        stages |= added;
        return {stages, fresh};
    }

private:
    // A null pointer and an empty shared_ptr are both refused before the state changes. A record
    // without a parent is different: with `parent` set, the process becomes null, the scope flag
    // and distance 1 are still stored, and the result is false.
    bool position(const std::shared_ptr<ProcessInfo>* record, bool parent) {
        if (record == nullptr || !*record) {
            return false;
        }
        process = parent ? (*record)->parent() : *record;
        processScope = true;
        processDistance = parent ? 1 : 0;
        return process != nullptr;
    }
};

// A provider of the listed properties. Values are read from the maps by property id (an id
// without a value has none); binding answers `bindAnswer`, or `onBind` when set.
class MockPropertiesProvider : public rules::IPropertiesProvider {
public:
    // A property's id is its index in the constructor's list, and the value maps below use that id
    // as their key.
    struct Property {
        std::wstring name;
        rules::EPropertyType type;
    };

    MockPropertiesProvider(std::wstring name, std::vector<Property> properties)
        : name_(std::move(name)), properties_(std::move(properties)) {}

    bool bindAnswer = true;
    // When set, this replaces `bindAnswer` and receives the context, so a test can refuse some
    // contexts or look at them.
    std::function<bool(rules::IConditionEvaluationCtx&)> onBind;
    int bindCount = 0;
    std::vector<std::uint8_t> operations;
    std::map<std::uint32_t, std::wstring> strings;
    std::map<std::uint32_t, std::int64_t> integers;
    std::map<std::uint32_t, std::uint64_t> unsignedIntegers;
    std::map<std::uint32_t, bool> booleans;
    // Type-2 values: the text as written and the lower-cased text, either may be absent.
    std::map<std::uint32_t, std::pair<std::optional<std::wstring>, std::optional<std::wstring>>>
        dualStrings;
    // Type-6 values: the known-path id and the remainder.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::wstring>> paths;
    std::map<std::uint32_t, std::vector<std::uint8_t>> hashes;
    std::map<std::uint32_t, std::uint32_t> ipv4Addresses;  // network byte order
    std::map<std::uint32_t, in6_addr> ipv6Addresses;
    std::map<std::uint32_t, rules::TimePoint> times;
    std::map<std::uint32_t, std::set<std::wstring>> stringSets;
    std::map<std::uint32_t, std::set<std::uint32_t>> ipv4Sets;
    std::map<std::uint32_t, std::set<in6_addr, rules::In6AddrLess>> ipv6Sets;
    std::map<std::uint32_t, std::set<std::uint32_t>> dnsTypeSets;
    std::map<std::uint32_t, boost::uuids::uuid> uuids;
    std::map<std::uint32_t, rules::RuleActionTypes> restrictions;
    // Properties are cacheable unless their id is listed here.
    std::set<std::uint32_t> uncacheable;
    // Without it the provider has no translator and refuses as the interface does.
    std::function<std::unique_ptr<rules::IRulesPropertiesProvidersSQLTranslator>(
        const rules::ISqlTranslationContext*)>
        translator;

    // The copy takes the values and counters as they stand; later edits to this provider's maps
    // don't reach it.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<MockPropertiesProvider>(*this);
    }
    bool findProperty(std::wstring_view name, std::uint32_t& id) const override {
        // Folds only the ASCII letters A to Z, independent of the locale: "SIZE" and "size" match,
        // while letters beyond ASCII must be equal as written.
        const auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; };
        // The first match wins, and `id` stays untouched when no name matches.
        for (std::uint32_t i = 0; i < properties_.size(); ++i) {
            const std::wstring& candidate = properties_[i].name;
            if (std::ranges::equal(candidate, name, {}, fold, fold)) {
                id = i;
                return true;
            }
        }
        return false;
    }
    rules::EPropertyType getPropertyType(std::uint32_t id, std::uint32_t) const override {
        // Throws std::out_of_range for an id that isn't listed, whereas getPropertyName answers
        // null.
        return properties_.at(id).type;
    }
    const wchar_t* getPropertyName(std::uint32_t id) const override {
        return id < properties_.size() ? properties_[id].name.c_str() : nullptr;
    }
    std::uint32_t getPropertiesCount() const override {
        return static_cast<std::uint32_t>(properties_.size());
    }
    std::wstring_view getName() const override { return name_; }
    std::span<const std::uint8_t> getSupportedOperations() const override { return operations; }
    std::uint32_t getPropertyRestrictions(std::uint32_t id) const override {
        const auto found = restrictions.find(id);
        // No entry means that no action is restricted for the property.
        return found == restrictions.end() ? 0 : found->second;
    }
    bool isCacheable(std::uint32_t id) const override { return !uncacheable.contains(id); }
    std::unique_ptr<rules::IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const rules::ISqlTranslationContext* context) const override {
        return translator ? translator(context) : IPropertiesProvider::createSQLTranslator(context);
    }

    // Both string types read `strings`.
    bool getProperty(std::uint32_t id, std::wstring_view& value) override {
        // The result is a view into the map's string, so it is valid only while that entry is
        // neither changed nor erased.
        return read(strings, id, value);
    }
    // The caller's variable type selects the overload and with it the map: an id with a value only
    // in `integers` has none when asked for as unsigned.
    bool getProperty(std::uint32_t id, std::int64_t& value) override {
        return read(integers, id, value);
    }
    bool getProperty(std::uint32_t id, std::uint64_t& value) override {
        return read(unsignedIntegers, id, value);
    }
    bool getProperty(std::uint32_t id, bool& value) override { return read(booleans, id, value); }
    bool getProperty(std::uint32_t id, rules::DualStringView& value) override {
        const auto found = dualStrings.find(id);
        // An entry whose two texts are both absent still counts as a value and gives true.
        if (!isContextSet() || found == dualStrings.end()) {
            return false;
        }
        value = rules::DualStringView(found->second.first, found->second.second);
        return true;
    }

    bool getProperty(std::uint32_t id, ::PathView& value) override {
        const auto found = paths.find(id);
        if (!isContextSet() || found == paths.end()) {
            return false;
        }
        value = ::PathView(found->second.first, found->second.second);
        return true;
    }
    bool getProperty(std::uint32_t id, std::span<const std::uint8_t>& value) override {
        return read(hashes, id, value);
    }
    // Plain 32-bit values are the IPv4 addresses, returned in the byte order in which the test
    // stored them.
    bool getProperty(std::uint32_t id, std::uint32_t& value) override {
        return read(ipv4Addresses, id, value);
    }
    bool getProperty(std::uint32_t id, in6_addr& value) override {
        return read(ipv6Addresses, id, value);
    }
    bool getProperty(std::uint32_t id, rules::TimePoint& value) override {
        return read(times, id, value);
    }
    bool getProperty(std::uint32_t id, rules::SetView<std::wstring>& value) override {
        return readSet(stringSets, id, value);
    }
    // The IPv4 and DNS type sets share a view type; the property's type picks the map.
    bool getProperty(std::uint32_t id, rules::SetView<std::uint32_t>& value) override {
        // The property list is read first, so an unlisted id throws here, even without a context,
        // instead of giving false.
        return readSet(
            properties_.at(id).type == rules::PT_DnsResponseTypeSet ? dnsTypeSets : ipv4Sets, id,
            value);
    }
    bool getProperty(std::uint32_t id, rules::In6AddrSetView& value) override {
        return readSet(ipv6Sets, id, value);
    }
    bool getProperty(std::uint32_t id, boost::uuids::uuid& value) override {
        return read(uuids, id, value);
    }

protected:
    // Refused binds count too, since the counter rises before the answer is known.
    bool setContextImpl(rules::IConditionEvaluationCtx& context) override {
        ++bindCount;
        return onBind ? onBind(context) : bindAnswer;
    }

private:
    // Values exist only while a context is set, so a read before binding fails even if the map has
    // the id. `value` is left alone on failure.
    template <typename Map, typename Value>
    bool read(const Map& values, std::uint32_t id, Value& value) const {
        if (!isContextSet()) {
            return false;
        }
        const auto found = values.find(id);
        if (found == values.end()) {
            return false;
        }
        value = found->second;
        return true;
    }

    // An empty set counts as a value: the result is true with an empty view. Only a missing id or
    // a missing context gives false.
    template <typename Map, typename View>
    bool readSet(const Map& values, std::uint32_t id, View& value) const {
        const auto found = values.find(id);
        if (!isContextSet() || found == values.end()) {
            return false;
        }
        value = View(found->second.begin(), found->second.end());
        return true;
    }

    std::wstring name_;
    std::vector<Property> properties_;
};

// The statements that the server's statement file gives MySQL, loaded once.
const std::map<ESqlStatement, SqlStatement>& projectMySqlStatements();

// Starts with the MySQL texts of the server's statement file; a test may replace any of them.
// An id the file has no text for throws, so that a test that reaches one fails at once (the
// real handler would hand out empty text).
class FakeStatementsHandler : public ISqlStatementsHandler {
public:
    // Copies the shared map, so replacing a text here doesn't affect other handlers.
    FakeStatementsHandler() : statements(projectMySqlStatements()) {}
    std::map<ESqlStatement, SqlStatement> statements;

    const SqlStatement& getStatement(ESqlStatement id) const override { return statements.at(id); }
    // Changes only the reported type; the texts stay those in `statements`.
    EDbmsType dbms = EDbmsType::MySql;
    EDbmsType getDbmsType() const override { return dbms; }
};

// MySQL's string literal: the quote, the backslash and NUL escaped with a backslash.
class FakeSqlTranslationContext : public rules::ISqlTranslationContext {
public:
    // Each context has its own handler, so a test replaces a text through `handler.statements`
    // without touching other contexts.
    FakeStatementsHandler handler;
    std::uint32_t depth = 8;
    rules::SqlConditionTarget target = rules::SqlConditionTarget::Operation;
    int rulesBegun = 0;

    const ISqlStatementsHandler& statementsHandler() const override { return handler; }
    std::uint32_t maxProcessDepth() const override { return depth; }
    std::string_view functionNameTag() const override { return "test"; }
    void beginRule() override { ++rulesBegun; }
    void setConditionTarget(rules::SqlConditionTarget value) override { target = value; }
    rules::SqlConditionTarget conditionTarget() const override { return target; }
    std::string quoteString(std::string_view text, char quote) const override {
        return test_support::mySqlStringLiteral(text, quote);
    }
    std::string caseSensitiveCollation() const override { return "utf8mb4_bin"; }
    int groupId = 7;
    std::string groupExpression = "events.client";
    int getGroupId() const override { return groupId; }
    std::string getGroupExpression() const override { return groupExpression; }
    // With `expandMacros` the function-call macro becomes a call in the schema "norvs", so a
    // test sees that the text went through here; otherwise macros stay as written.
    bool expandMacros = false;
    std::string prepareStatement(std::string_view text) const override {
        std::string out(text);
        if (expandMacros) {
            // The two replacements work as a pair: "#FUNCTION.CALL{f}(1)" first becomes
            // "norvs.f}(1)", and the second step drops the closing brace to give "norvs.f(1)".
            boost::algorithm::replace_all(out, "#FUNCTION.CALL{", "norvs.");
            boost::algorithm::replace_all(out, "}(", "(");
        }
        return out;
    }
};

// A parsing site over a plain condition list: providers by ASCII-folded name, and equal
// nodes stored once.
class VectorParserSite : public rules::IExpressionParserSite {
public:
    // Not owned: each provider must stay alive while the site can look it up. The first matching
    // name wins.
    std::vector<rules::IPropertiesProvider*> providers;
    rules::ConditionList conditions;

    rules::IPropertiesProvider* findProvider(std::wstring_view name) override {
        const auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; };
        for (rules::IPropertiesProvider* provider : providers) {
            if (std::ranges::equal(provider->getName(), name, {}, fold, fold)) {
                return provider;
            }
        }
        return nullptr;
    }
    // Takes ownership only when the node is new. On a match `condition` keeps its node and the id
    // of the stored equal is returned; otherwise it is moved away and left null. Ids are list
    // positions, and this method only appends, so they stay valid.
    std::uint32_t addCondition(std::unique_ptr<rules::ICondition>& condition) override {
        for (std::uint32_t id = 0; id < conditions.size(); ++id) {
            // The hash comparison comes first to spare calls of equals, which then settles nodes
            // whose hashes collide.
            if (conditions[id]->hash() == condition->hash() && conditions[id]->equals(*condition)) {
                return id;
            }
        }
        conditions.push_back(std::move(condition));
        return static_cast<std::uint32_t>(conditions.size() - 1);
    }
};

// Reaches every property through the access statement `access` makes, with `joins`.
class FakeSqlTranslator : public rules::IRulesPropertiesProvidersSQLTranslator {
public:
    using AccessFactory = std::function<rules::SQLPropertyAccessStatement::Access(std::uint32_t)>;

    FakeSqlTranslator(const rules::ISqlTranslationContext* context, AccessFactory access,
                      std::vector<rules::JoinStatement> joins)
        : IRulesPropertiesProvidersSQLTranslator(context),
          access_(std::move(access)),
          joins_(std::move(joins)) {}

    // The same joins answer every property and operation, since both arguments are ignored.
    std::vector<rules::JoinStatement> getPropertyTableJoinStatement(
        std::uint32_t, rules::EOperationType) override {
        return joins_;
    }
    // Asks the factory for the property's access, wraps it together with the translation context
    // and passes it to the callback, whose text is the result. The factory must be set, since
    // calling an empty std::function throws.
    std::string getPropertyConditionStatement(std::uint32_t propertyId,
                                              const ConditionCallback& callback,
                                              rules::EOperationType) override {
        return callback(rules::SQLPropertyAccessStatement(access_(propertyId), context()));
    }

private:
    AccessFactory access_;
    std::vector<rules::JoinStatement> joins_;
};

}  // namespace rules_test
