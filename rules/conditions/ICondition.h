#pragma once
// A node of a rule's condition tree. Nodes never point at each other: every node lives in
// the engine's condition list and is known by its index there, so logical nodes hold the
// indices of their operands, equal sub-trees are stored once and a cloned list keeps every
// tree intact.
//
// Results are three-valued: a provider that does not describe the event, or a property
// without a value, gives Fail rather than False; NOT keeps Fail. A comparator writes into
// itself while it evaluates and rebinds its provider, so a node and its provider serve one
// thread at a time; `clone` gives another evaluator its own nodes over its own providers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "rules/conditions/SqlTranslation.h"
#include "rules/engine/IConditionEvaluationCtx.h"
#include "rules/engine/OperationType.h"

namespace rules {

class IPropertiesProvider;

enum class EvaluationResult : std::uint8_t {
    False = 0,
    True = 1,
    Fail = 2,
    Uninit = 3,
};

// "False", "True", "Fail", "Uninit", and "Unknown" for any other byte.
const wchar_t* evaluationResultName(EvaluationResult result);

constexpr EvaluationOutcome makeOutcome(EvaluationResult result, bool cacheable) {
    return static_cast<EvaluationOutcome>(static_cast<unsigned>(result) |
                                          (cacheable ? 0x100U : 0U));
}
constexpr EvaluationResult outcomeResult(EvaluationOutcome outcome) {
    return static_cast<EvaluationResult>(outcome & 0xFFU);
}
constexpr bool outcomeCacheable(EvaluationOutcome outcome) {
    return (outcome >> 8) != 0;
}

class ICondition;
// The engine's condition list; a condition id is an index into it.
using ConditionList = std::vector<std::unique_ptr<ICondition>>;

// A comparison of one string property with a literal, as its comparator makes it, so that many
// of them can be decided from one read of the property: the comparator binds `provider` to the
// context, reads the property as a wide text (Fail when either fails, False for isset), and
// compares it as written with `pattern`, which the builder has lower-cased where the property's
// type is (`is` and `ends` ignore trailing NULs of the value). Valid while the condition lives.
struct LiteralTest {
    IPropertiesProvider* provider = nullptr;
    std::uint32_t propertyId = 0;
    std::uint8_t propertyType = 0;  // an EPropertyType: one of the two plain string types
    std::int32_t op = 0;            // a comparators::ComparatorIds
    std::wstring_view pattern;
    bool cacheable = true;
};

class ICondition {
public:
    virtual ~ICondition() = default;

    // A leaf is rebound to `provider` (the caller's copy of the leaf's own provider);
    // logical nodes ignore it and copy their operand ids.
    virtual std::unique_ptr<ICondition> clone(IPropertiesProvider* provider) const = 0;
    // The provider a leaf reads; null for logical nodes.
    virtual IPropertiesProvider* provider() const { return nullptr; }
    virtual EvaluationOutcome evaluate(IConditionEvaluationCtx& context, std::uint32_t ownId) = 0;
    // The current property value as text, when the leaf's provider describes the current
    // event and the property has a value.
    virtual std::optional<std::wstring> valueText() const = 0;
    virtual std::wstring describe(const std::optional<std::wstring>& valueText) const = 0;
    // Same dynamic type and same content.
    virtual bool equals(const ICondition& other) const = 0;
    // The hash of the dynamic type: equal nodes hash equally.
    virtual std::size_t hash() const = 0;
    // A hash of the dynamic type and the content, for indexing a pool of nodes: nodes that
    // `equals` calls equal (either way round) give equal values. The type's hash unless a
    // node knows better.
    virtual std::size_t contentHash() const { return hash(); }
    virtual bool isPropertyComparison() const = 0;
    // What the node tests when it is a comparison of a plain string property with a literal;
    // none for every other node.
    virtual std::optional<LiteralTest> literalTest() const { return std::nullopt; }
    // True when the node's result on a positioned process is a function of that process's
    // command line and owner's user name alone (see IPropertiesProvider).
    virtual bool readsOwnProcessTextsOnly() const { return false; }
    // Nodes without an SQL form throw UnsupportedRuleSyntax, as do the nodes below them.
    virtual ConditionSqlStatements convertToSqlStatements(
        const ConditionList& conditions, EOperationType operation,
        const ISqlTranslationContext* context) const;
    // Appends whole lines, each indented by 2 * depth + 2 spaces.
    virtual void explain(const ConditionList& conditions, std::uint32_t depth,
                         std::wstring& out) const = 0;
};

// The direct base of every concrete node: the hash of its class.
template <class Derived>
class ConditionBaseCRT : public ICondition {
public:
    std::size_t hash() const override { return typeid(Derived).hash_code(); }
};

}  // namespace rules
