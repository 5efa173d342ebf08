/*
 * Answers many literal text tests with one pass over each property value instead of one search per
 * condition. The constructor compiles the condition trees it can handle into flat nodes, gives
 * each distinct property a pattern automaton, and separates roots that need a found literal from
 * the others. evaluate() reads every property once and stamps the leaves whose literal was found
 * with the current epoch. outcome(), possiblyTrue() and plainFalseRoots() work from those stamps,
 * so they describe the latest evaluate(). An index without roots holds no data, and none of these
 * four may be called on it.
 */
#include "rules/engine/LiteralIndex.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "rules/conditions/LogicalConditions.h"
#include "rules/conditions/PropertyTypes.h"
#include "rules/engine/IPropertiesProvider.h"

namespace rules {

namespace {

// Marks "none" in several tables: no pattern, no node, no root. Zero could not do so, being a
// valid index in each of them.
constexpr std::uint32_t kNoLiteralState = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Every occurrence of a set of wide patterns in a text, in one pass: a trie of the patterns
// with failure links, each state knowing the pattern that ends there and the nearest state
// down its failure chain where another ends.
class WidePatternSet {
public:
    // Non-empty patterns, distinct; their ids are the order they were added in.
    std::uint32_t add(std::wstring_view pattern) {
        // States are created only where the pattern leaves the existing trie: after "she" (states
        // 1 to 3), "he" adds states 4 and 5, while "shy" would add a single state below state 2.
        std::uint32_t state = 0;
        for (const wchar_t c : pattern) {
            const std::uint64_t key = edgeKey(state, c);
            const auto found = next_.find(key);
            if (found != next_.end()) {
                state = found->second;
                continue;
            }
            const auto created = static_cast<std::uint32_t>(states_.size());
            states_.push_back({});
            children_.emplace_back();
            next_.emplace(key, created);
            children_[state].push_back({c, created});
            state = created;
        }
        const auto id = static_cast<std::uint32_t>(lengths_.size());
        // Replaces whatever id stood here, so a pattern added twice would lose its first id, and
        // an empty one would turn the root into a match.
        states_[state].pattern = id;
        lengths_.push_back(static_cast<std::uint32_t>(pattern.size()));
        return id;
    }

    // Runs once, after the last add() and before the first scan(). It ends by dropping children_,
    // which add() writes to, so no pattern can be added afterwards.
    void build() {
        rootAscii_.fill(0);
        std::vector<std::uint32_t> queue;
        for (const auto& [c, child] : children_[0]) {
            if (static_cast<std::uint32_t>(c) < rootAscii_.size()) {
                rootAscii_[static_cast<std::uint32_t>(c)] = child;
            }
            // These states keep the default failure link 0: below a single character there is
            // nothing shorter to fall back to but the root.
            queue.push_back(child);
        }
        // Breadth first: a state's failure link is shallower than the state.
        for (std::size_t at = 0; at < queue.size(); ++at) {
            const std::uint32_t state = queue[at];
            for (const auto& [c, child] : children_[state]) {
                // Starts at the parent's failure link, not at the parent, or the child would be
                // linked to itself. With "she" and "he", the state of "sh" is linked to that of
                // "h", and through it the state of "she" to that of "he".
                std::uint32_t fail = states_[state].fail;
                std::uint32_t target = 0;
                while (true) {
                    const auto found = next_.find(edgeKey(fail, c));
                    if (found != next_.end()) {
                        target = found->second;
                        break;
                    }
                    if (fail == 0) {
                        break;
                    }
                    fail = states_[fail].fail;
                }
                states_[child].fail = target;
                // The target is shallower than the child, so its own nextOutput is already final.
                // Pointing straight at the nearest state with a pattern spares scan() the links
                // where nothing ends.
                states_[child].nextOutput = states_[target].pattern != kNoLiteralState
                                                ? target
                                                : states_[target].nextOutput;
                queue.push_back(child);
            }
        }
        children_.clear();
        children_.shrink_to_fit();
    }

    std::uint32_t length(std::uint32_t pattern) const { return lengths_[pattern]; }

    // found(pattern, end): `end` is the position after the occurrence's last character.
    template <class Found>
    void scan(std::wstring_view text, Found&& found) const {
        // At each position the patterns ending there are reported longest first, overlapping ones
        // included: the text "she" yields "she" and then "he", both with end 3. Characters are
        // compared by their codes, so text and patterns must already agree in letter case to
        // match.
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            state = step(state, text[i]);
            std::uint32_t output =
                states_[state].pattern != kNoLiteralState ? state : states_[state].nextOutput;
            while (output != kNoLiteralState) {
                found(states_[output].pattern, i + 1);
                output = states_[output].nextOutput;
            }
        }
    }

private:
    struct State {
        std::uint32_t fail = 0;
        std::uint32_t pattern = kNoLiteralState;
        // Leaves out the state's own pattern, which scan() reports before it follows this chain.
        std::uint32_t nextOutput = kNoLiteralState;
    };

    static std::uint64_t edgeKey(std::uint32_t state, wchar_t c) {
        // State in the high half, character code in the low half, so no two edges share a key:
        // state 2 with 'A' (65) gives 0x0000000200000041.
        return (std::uint64_t{state} << 32) | static_cast<std::uint32_t>(c);
    }

    // The loop ends because every failure link leads to a shallower state and the root returns in
    // each case.
    std::uint32_t step(std::uint32_t state, wchar_t c) const {
        while (true) {
            if (state == 0) {
                const auto code = static_cast<std::uint32_t>(c);
                if (code < rootAscii_.size()) {
                    // Zero stands for "no child" here without ambiguity, since no edge leads back
                    // to the root; an unknown character simply leaves the scan at the root.
                    return rootAscii_[code];
                }
                const auto found = next_.find(edgeKey(0, c));
                return found != next_.end() ? found->second : 0;
            }
            const auto found = next_.find(edgeKey(state, c));
            if (found != next_.end()) {
                return found->second;
            }
            state = states_[state].fail;
        }
    }

    std::vector<State> states_{State{}};
    boost::unordered_flat_map<std::uint64_t, std::uint32_t> next_;
    // Most texts are ASCII, and most steps are taken from the root.
    std::array<std::uint32_t, 128> rootAscii_{};
    std::vector<std::uint32_t> lengths_;
    // Lists the edges by parent for the breadth-first walk of build(), which next_ cannot offer;
    // the first entry belongs to the root.
    std::vector<std::vector<std::pair<wchar_t, std::uint32_t>>> children_{{}};
};

// The trees are flattened into vectors that refer to each other by index rather than by pointer,
// so vectors growing during compilation leave stored references valid.
struct LiteralIndex::Impl {
    enum class NodeKind : std::uint8_t { Leaf, And, Or, Not, True };
    // A leaf's `first` is its leaf id; AND and OR hold their operands' nodes at
    // operands[first, first + count); NOT its operand's node in `first`.
    struct Node {
        NodeKind kind;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        bool positive = false;        // True only when a leaf of it found its literal
        std::uint32_t condition = 0;  // its index in the pool
    };
    struct Leaf {
        std::uint32_t field;
        comparators::ComparatorIds op;
        std::wstring pattern;
        bool cacheable;
    };
    // Unbound means the provider does not describe the event, NoValue that it does but has nothing
    // for this property. They stay apart because "isset" gives Fail for the first and False for
    // the second.
    enum class FieldState : std::uint8_t { Unbound, NoValue, Value };
    struct Field {
        IPropertiesProvider* provider;
        std::uint32_t propertyId;
        EPropertyType type;
        WidePatternSet patterns;
        // By pattern id, the leaves looking for it.
        std::vector<std::vector<std::uint32_t>> leavesOf;
        boost::unordered_flat_map<std::wstring, std::uint32_t> patternIds;
        FieldState state = FieldState::Unbound;
        std::size_t length = 0;
        // The length without trailing NULs, which "is" and "ends" compare with. "isempty" uses the
        // full length, so a value of one NUL is not empty for it, yet "is" with an empty pattern
        // holds.
        std::size_t trimmedLength = 0;
        // The roots that are one positive, cacheable leaf of this field, as bits by condition.
        std::vector<std::uint64_t> plainRoots;
    };

    std::vector<Node> nodes;
    std::vector<std::uint32_t> operands;
    std::vector<Leaf> leaves;
    std::vector<Field> fields;
    // By condition index: its node, kNoLiteralState when it is not indexed (or not compiled yet).
    std::vector<std::uint32_t> nodeOf;
    std::vector<std::uint8_t> refused;  // by condition index: it holds something not indexed
    std::vector<std::uint32_t> roots;
    std::vector<std::uint8_t> isRoot;  // by condition index
    // For the positive roots, by leaf: the roots it stands in.
    std::vector<std::vector<std::uint32_t>> rootsOfLeaf;
    std::vector<std::uint32_t> alwaysPossible;

    bool shortCircuit = true;
    // A stamp counts only when it equals this number, so stale entries in leafFound and rootListed
    // need no clearing between evaluations. Zero is kept for "never stamped".
    std::uint32_t epoch = 0;
    std::vector<std::uint32_t> leafFound;  // by leaf: the epoch its literal was last found in
    std::vector<std::uint32_t> rootListed;
    std::vector<std::uint32_t> foundLeaves;
    std::vector<std::uint32_t> possible;
    // By leaf: the root it is alone, kNoLiteralState when none; and whether any root is.
    std::vector<std::uint32_t> plainRootOfLeaf;
    bool anyPlainRoot = false;
    // plainFalseRoots' words, and the epoch they were made for (0: never).
    std::vector<std::uint64_t> plainFalse;
    std::uint32_t plainFalseEpoch = 0;

    // Tests on the same provider, property and type share one field, and with it one read and one
    // scan per evaluation. The provider is borrowed and must stay alive as long as the index is
    // evaluated.
    std::uint32_t fieldOf(const LiteralTest& test) {
        const auto type = static_cast<EPropertyType>(test.propertyType);
        for (std::uint32_t f = 0; f < fields.size(); ++f) {
            if (fields[f].provider == test.provider && fields[f].propertyId == test.propertyId &&
                fields[f].type == type) {
                return f;
            }
        }
        fields.push_back(
            Field{test.provider, test.propertyId, type, {}, {}, {}, FieldState::Unbound, 0, 0, {}});
        return static_cast<std::uint32_t>(fields.size() - 1);
    }

    // Takes the raw number of the test, so a comparator outside this list makes the condition, and
    // every tree above it, fall outside the index.
    static bool indexableOperator(std::int32_t op) {
        switch (op) {
            case comparators::is:
            case comparators::starts:
            case comparators::contains:
            case comparators::ends:
            case comparators::isempty:
            case comparators::isset:
                return true;
            default:
                return false;
        }
    }

    // The operators decided by the scan; "isset" and "isempty" are answered from the field's state
    // and length instead.
    static bool literalOperator(comparators::ComparatorIds op) {
        return op == comparators::is || op == comparators::starts || op == comparators::contains ||
               op == comparators::ends;
    }

    // The node of condition `index`, compiled once however many trees share it; kNoLiteralState
    // when the condition or a node below it is not indexed.
    std::uint32_t compile(const ConditionList& conditions, std::uint32_t index) {
        if (index >= conditions.size() || conditions[index] == nullptr) {
            return kNoLiteralState;
        }
        if (nodeOf.size() < conditions.size()) {
            nodeOf.resize(conditions.size(), kNoLiteralState);
            refused.resize(conditions.size(), 0);
        }
        // A refusal needs its own flag because kNoLiteralState in nodeOf also means "not visited
        // yet"; without it a refused subtree would be walked again for each tree that shares it.
        if (nodeOf[index] != kNoLiteralState || refused[index] != 0) {
            return nodeOf[index];
        }
        const ICondition& condition = *conditions[index];
        Node node{NodeKind::True};
        if (const std::optional<LiteralTest> test = condition.literalTest()) {
            if (test->provider == nullptr || !indexableOperator(test->op)) {
                refused[index] = 1;
                return kNoLiteralState;
            }
            const auto op = static_cast<comparators::ComparatorIds>(test->op);
            const auto leaf = static_cast<std::uint32_t>(leaves.size());
            // Has to come before the reference into `fields` below is taken, since it may append a
            // field and move the others.
            const std::uint32_t field = fieldOf(*test);
            leaves.push_back(Leaf{field, op, std::wstring(test->pattern), test->cacheable});
            if (literalOperator(op) && !test->pattern.empty()) {
                Field& into = fields[field];
                // The new id is the current size of leavesOf, which grows together with the
                // pattern set, so it equals the id add() returns. Equal patterns share one id,
                // which also keeps the patterns distinct as add() requires.
                const auto [at, added] = into.patternIds.try_emplace(
                    std::wstring(test->pattern), static_cast<std::uint32_t>(into.leavesOf.size()));
                if (added) {
                    into.patterns.add(test->pattern);
                    into.leavesOf.emplace_back();
                }
                into.leavesOf[at->second].push_back(leaf);
            }
            // A leaf with an empty pattern is not positive: "starts" with the empty text is True
            // without the scan finding anything, so its root must not wait for a found literal.
            node = Node{NodeKind::Leaf, leaf, 0, literalOperator(op) && !test->pattern.empty()};
        } else if (const auto* negation = dynamic_cast<const LogicalNot*>(&condition)) {
            const std::uint32_t operand = compile(conditions, negation->operand());
            if (operand == kNoLiteralState) {
                refused[index] = 1;
                return kNoLiteralState;
            }
            // Never positive, whatever the operand is, because a negation can be True precisely
            // when the literal is absent.
            node = Node{NodeKind::Not, operand, 0, false};
        } else if (dynamic_cast<const True*>(&condition) != nullptr) {
            node = Node{NodeKind::True, 0, 0, false};
        } else {
            const auto* conjunction = dynamic_cast<const LogicalAnd*>(&condition);
            const auto* disjunction = dynamic_cast<const LogicalOr*>(&condition);
            const std::vector<std::uint32_t>* list =
                conjunction != nullptr   ? &conjunction->operands()
                : disjunction != nullptr ? &disjunction->operands()
                                         : nullptr;
            if (list == nullptr) {
                refused[index] = 1;
                return kNoLiteralState;
            }
            // Collected locally because compiling a nested AND or OR appends to `operands` as
            // well; writing there directly would mix the children's entries into this node's
            // range.
            std::vector<std::uint32_t> compiled;
            // A node without operands has no leaf that could bring it up, so it must not count as
            // positive. One operand that is not positive is enough to make the whole node so, even
            // under AND.
            bool positive = !list->empty();
            for (const std::uint32_t operand : *list) {
                const std::uint32_t child = compile(conditions, operand);
                if (child == kNoLiteralState) {
                    refused[index] = 1;
                    return kNoLiteralState;
                }
                compiled.push_back(child);
                positive = positive && nodes[child].positive;
            }
            node = Node{conjunction != nullptr ? NodeKind::And : NodeKind::Or,
                        static_cast<std::uint32_t>(operands.size()),
                        static_cast<std::uint32_t>(compiled.size()), positive};
            operands.insert(operands.end(), compiled.begin(), compiled.end());
        }
        node.condition = index;
        // Taken only now, after the operands have appended their own nodes.
        nodeOf[index] = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back(node);
        return nodeOf[index];
    }

    // A leaf reached through several branches of one tree is listed once for each; the constructor
    // drops the repeats.
    void leavesBelow(std::uint32_t node, std::vector<std::uint32_t>& out) const {
        const Node& at = nodes[node];
        switch (at.kind) {
            case NodeKind::Leaf:
                out.push_back(at.first);
                break;
            case NodeKind::Not:
                leavesBelow(at.first, out);
                break;
            case NodeKind::And:
            case NodeKind::Or:
                for (std::uint32_t i = 0; i < at.count; ++i) {
                    leavesBelow(operands[at.first + i], out);
                }
                break;
            case NodeKind::True:
                break;
        }
    }

    void readField(IConditionEvaluationCtx& context, Field& field) {
        // Set before binding, so that a failed setContext does not leave the state of the previous
        // event in place.
        field.state = FieldState::Unbound;
        if (!field.provider->setContext(context)) {
            return;
        }
        // The view is not kept: only the state, the lengths and the leaf stamps outlast this call,
        // so outcome() later needs nothing from the provider.
        std::wstring_view value;
        const bool read = field.type == PT_CaseSensitiveString
                              ? field.provider->typed<PT_CaseSensitiveString>().getProperty(
                                    field.propertyId, value)
                              : field.provider->typed<PT_CaseInsensitiveString>().getProperty(
                                    field.propertyId, value);
        if (!read) {
            field.state = FieldState::NoValue;
            return;
        }
        field.state = FieldState::Value;
        field.length = value.size();
        field.trimmedLength = withoutTrailingNuls(value).size();
        // With only "isset", "isempty" or empty patterns on this property, the state and lengths
        // above already decide every leaf.
        if (field.leavesOf.empty()) {
            return;
        }
        field.patterns.scan(value, [&](std::uint32_t pattern, std::size_t end) {
            // For the value "cmd.exe" plus one NUL, the trimmed length is 7. The pattern "exe" is
            // found with end 7 and start 4, so "contains" and "ends" hold while "starts" and "is"
            // do not; "cmd.exe" has start 0 and end 7 and satisfies all four.
            const std::size_t start = end - field.patterns.length(pattern);
            for (const std::uint32_t leaf : field.leavesOf[pattern]) {
                bool holds = false;
                switch (leaves[leaf].op) {
                    case comparators::contains:
                        holds = true;
                        break;
                    case comparators::starts:
                        holds = start == 0;
                        break;
                    case comparators::is:
                        holds = start == 0 && end == field.trimmedLength;
                        break;
                    case comparators::ends:
                        holds = end == field.trimmedLength;
                        break;
                    default:
                        break;
                }
                // A literal may occur many times in one value; the stamp puts its leaf into
                // foundLeaves just once.
                if (holds && leafFound[leaf] != epoch) {
                    leafFound[leaf] = epoch;
                    foundLeaves.push_back(leaf);
                }
            }
        });
    }

    EvaluationOutcome leafOutcome(std::uint32_t id) const {
        const Leaf& leaf = leaves[id];
        const Field& field = fields[leaf.field];
        // Remains Fail when the provider could not be bound. With a provider bound but no value,
        // only "isset" has an answer, False, and every other operator fails.
        EvaluationResult result = EvaluationResult::Fail;
        if (field.state == FieldState::NoValue) {
            result =
                leaf.op == comparators::isset ? EvaluationResult::False : EvaluationResult::Fail;
        } else if (field.state == FieldState::Value) {
            bool holds = false;
            if (leaf.op == comparators::isset) {
                holds = true;
            } else if (leaf.op == comparators::isempty) {
                holds = field.length == 0;
            } else if (leaf.pattern.empty()) {
                // Every text starts and ends with the empty text, but contains it nowhere.
                holds = leaf.op == comparators::starts || leaf.op == comparators::ends ||
                        (leaf.op == comparators::is && field.trimmedLength == 0);
            } else {
                // Any stamp from an earlier evaluation differs from the epoch and reads as not
                // found.
                holds = leafFound[id] == epoch;
            }
            result = holds ? EvaluationResult::True : EvaluationResult::False;
        }
        return makeOutcome(result, leaf.cacheable);
    }

    // An operand as the context gives it to its logical node: from the memo when it holds the
    // operand, else evaluated and kept there when cacheable.
    EvaluationOutcome operandOutcome(std::uint32_t id, OperandMemo* memo) const {
        const std::uint32_t condition = nodes[id].condition;
        if (memo != nullptr) {
            if (const std::optional<EvaluationResult> held = memo->find(condition)) {
                // Marked cacheable because only cacheable results are stored below.
                return makeOutcome(*held, true);
            }
        }
        // Results that are not cacheable are returned without being stored, so a node shared by
        // several trees is worked out again for each of them.
        const EvaluationOutcome outcome = nodeOutcome(id, memo);
        if (memo != nullptr && outcomeCacheable(outcome)) {
            memo->store(condition, outcomeResult(outcome));
        }
        return outcome;
    }

    // As the logical nodes evaluate themselves over their operands' results.
    EvaluationOutcome nodeOutcome(std::uint32_t id, OperandMemo* memo) const {
        const Node& node = nodes[id];
        switch (node.kind) {
            case NodeKind::Leaf:
                return leafOutcome(node.first);
            case NodeKind::True:
                return makeOutcome(EvaluationResult::True, true);
            case NodeKind::Not:
                return negatedOutcome(operandOutcome(node.first, memo));
            case NodeKind::And:
            case NodeKind::Or:
                break;
        }
        // The first argument is the result that decides the node: a single False settles an AND, a
        // single True an OR. Operands are worked out only when the callback asks for them, so
        // whether later ones are visited depends on shortCircuit.
        return combinedOutcome(
            node.kind == NodeKind::And ? EvaluationResult::False : EvaluationResult::True,
            shortCircuit, node.count,
            [&](std::size_t i) { return operandOutcome(operands[node.first + i], memo); });
    }
};

// Defined here, where Impl is a complete type, as std::unique_ptr needs for destroying it. A
// default-constructed or moved-from index has no Impl and reports empty().
LiteralIndex::LiteralIndex() = default;
LiteralIndex::LiteralIndex(LiteralIndex&&) noexcept = default;
LiteralIndex& LiteralIndex::operator=(LiteralIndex&&) noexcept = default;
LiteralIndex::~LiteralIndex() = default;

// Works in a fixed order: compile all roots, map leaves to roots, collect the plain roots, and
// only then build the automata, which accept no patterns afterwards.
LiteralIndex::LiteralIndex(const ConditionList& conditions, const std::vector<std::uint32_t>& roots)
    : impl_(std::make_unique<Impl>()) {
    Impl& index = *impl_;
    index.isRoot.assign(conditions.size(), 0);
    for (const std::uint32_t root : roots) {
        // compile() must be tested first: it refuses a root beyond the condition list, which would
        // otherwise be used as an index into isRoot. The second test drops a root named twice.
        if (index.compile(conditions, root) == kNoLiteralState || index.isRoot[root] != 0) {
            continue;
        }
        index.isRoot[root] = 1;
        index.roots.push_back(root);
    }
    index.rootsOfLeaf.resize(index.leaves.size());
    std::vector<std::uint32_t> below;
    for (const std::uint32_t root : index.roots) {
        const std::uint32_t node = index.nodeOf[root];
        // Such a root can be True with no literal found, for instance a negation or an "isset", so
        // it is offered as possible after every evaluation.
        if (!index.nodes[node].positive) {
            index.alwaysPossible.push_back(root);
            continue;
        }
        below.clear();
        index.leavesBelow(node, below);
        for (const std::uint32_t leaf : below) {
            std::vector<std::uint32_t>& list = index.rootsOfLeaf[leaf];
            // Comparing with the last entry is enough to avoid duplicates, because all leaves of
            // one root are handled before the next root begins.
            if (list.empty() || list.back() != root) {
                list.push_back(root);
            }
        }
    }
    // A root that is one leaf looking for a literal is False wherever its property has a value
    // and the literal was not found: a process's first event records thousands of those.
    index.plainRootOfLeaf.assign(index.leaves.size(), kNoLiteralState);
    // Rounds up to whole 64-bit words: 130 conditions need 3. Root 70 then sits in word 1 at bit
    // 6.
    const std::size_t words = (conditions.size() + 63) / 64;
    for (const std::uint32_t root : index.roots) {
        const Impl::Node& node = index.nodes[index.nodeOf[root]];
        // A leaf that is not cacheable is left out because its result may not be kept for the
        // process. Leaves without a literal are left out because a missing stamp says nothing
        // about them.
        if (node.kind != Impl::NodeKind::Leaf || !node.positive ||
            !index.leaves[node.first].cacheable) {
            continue;
        }
        std::vector<std::uint64_t>& bits = index.fields[index.leaves[node.first].field].plainRoots;
        bits.resize(words, 0);
        bits[root / 64] |= std::uint64_t{1} << (root % 64);
        // One entry per leaf suffices: compile() makes one leaf per condition, so two different
        // roots cannot be the same leaf.
        index.plainRootOfLeaf[node.first] = root;
        index.anyPlainRoot = true;
    }
    for (Impl::Field& field : index.fields) {
        field.patterns.build();
    }
    index.leafFound.assign(index.leaves.size(), 0);
    index.rootListed.assign(conditions.size(), 0);
    // Comes last, since `index` refers into the object released here. Callers then see empty() and
    // can skip the index altogether.
    if (index.roots.empty()) {
        impl_.reset();
    }
}

bool LiteralIndex::empty() const {
    return impl_ == nullptr;
}

// Also answers false for an empty index and for a number beyond the condition list, so it can be
// asked about any condition before outcome() is.
bool LiteralIndex::indexes(std::uint32_t root) const {
    return impl_ != nullptr && root < impl_->isRoot.size() && impl_->isRoot[root] != 0;
}

// Binds and reads every field's provider, also for leaves that no outcome() will ask for later. It
// overwrites the results of the previous evaluation, including the lists handed out by reference.
void LiteralIndex::evaluate(IConditionEvaluationCtx& context) {
    Impl& index = *impl_;
    // The first evaluation gets epoch 1, which none of the zero-initialised stamps matches.
    if (++index.epoch == 0) {
        // After 2^32 evaluations the stamps start over.
        std::fill(index.leafFound.begin(), index.leafFound.end(), 0);
        std::fill(index.rootListed.begin(), index.rootListed.end(), 0);
        index.plainFalseEpoch = 0;
        index.epoch = 1;
    }
    index.shortCircuit = context.allowsShortCircuit();
    index.foundLeaves.clear();
    // All fields are read before any root is looked at, because one root may combine leaves of
    // several properties.
    for (Impl::Field& field : index.fields) {
        index.readField(context, field);
    }
    index.possible.clear();
    // Only positive roots are reached this way. A root with several found leaves is added once,
    // thanks to rootListed; its place in the list follows the order of the finds, not the
    // condition index.
    for (const std::uint32_t leaf : index.foundLeaves) {
        for (const std::uint32_t root : index.rootsOfLeaf[leaf]) {
            if (index.rootListed[root] != index.epoch) {
                index.rootListed[root] = index.epoch;
                index.possible.push_back(root);
            }
        }
    }
    // No duplicates can arise here, as the constructor puts each root either into this list or
    // under its leaves, never both.
    index.possible.insert(index.possible.end(), index.alwaysPossible.begin(),
                          index.alwaysPossible.end());
}

// Needs a root that indexes() accepts and a preceding evaluate(). The memo is consulted and filled
// for the operands only; looking up or storing the root's own result is left to the caller.
EvaluationOutcome LiteralIndex::outcome(std::uint32_t root, OperandMemo* memo) const {
    return impl_->nodeOutcome(impl_->nodeOf[root], memo);
}

// Lists candidates, not results: an AND of two literals appears once either is found, and
// outcome() may still give False. A root missing here is certainly not True, but may be False or
// Fail.
const std::vector<std::uint32_t>& LiteralIndex::possiblyTrue() const {
    return impl_->possible;
}

// Gives a bitmap by condition index, made on the first call after each evaluate() and reused until
// the next. It may be shorter than the condition list or empty; absent bits claim nothing.
// Although const, it writes through impl_, so concurrent calls on one index conflict.
const std::vector<std::uint64_t>& LiteralIndex::plainFalseRoots() const {
    Impl& index = *impl_;
    if (index.plainFalseEpoch == index.epoch) {
        return index.plainFalse;
    }
    index.plainFalseEpoch = index.epoch;
    index.plainFalse.clear();
    if (!index.anyPlainRoot) {
        return index.plainFalse;
    }
    for (const Impl::Field& field : index.fields) {
        // Without a value these leaves give Fail rather than False, so their roots must not be
        // reported as False.
        if (field.state != Impl::FieldState::Value || field.plainRoots.empty()) {
            continue;
        }
        // All non-empty plainRoots have the same number of words, so this grows the result at most
        // once per evaluation.
        if (index.plainFalse.size() < field.plainRoots.size()) {
            index.plainFalse.resize(field.plainRoots.size(), 0);
        }
        for (std::size_t word = 0; word < field.plainRoots.size(); ++word) {
            index.plainFalse[word] |= field.plainRoots[word];
        }
    }
    // Starts from "all False" and takes out the roots whose literal was found. If roots 3 and 70
    // are plain and only the literal of 70 occurs, bit 6 of word 1 is cleared and bit 3 of word 0
    // stays set.
    for (const std::uint32_t leaf : index.foundLeaves) {
        const std::uint32_t root = index.plainRootOfLeaf[leaf];
        if (root != kNoLiteralState && root / 64 < index.plainFalse.size()) {
            index.plainFalse[root / 64] &= ~(std::uint64_t{1} << (root % 64));
        }
    }
    return index.plainFalse;
}

}  // namespace rules
