#include "rules/engine/RuleEvaluator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"
#include "rules/conditions/LogicalConditions.h"
#include "rules/engine/ExplainableEvaluationCtx.h"
#include "server/groups/INode.h"

namespace rules {

namespace {

constexpr std::uint64_t kDefaultMaxProcessesInCache = 200;
constexpr RuleActionTypes kRiskScoreActions =
    action::IncreaseRiskScore | action::IncreaseParentRiskScore;
// Any of them makes every block of the rule a block with cleaning.
constexpr RuleActionTypes kCleanActions =
    action::CleanAndBlockProcessExecutable | action::CleanAndBlockParentProcessExecutable |
    action::CleanAndBlockModule | action::CleanAndBlockProcessSuspiciousModules;
static_assert(kCleanActions == 0x900050);
// A rule without conditions never matches.
constexpr std::uint8_t kNoConditionsResult = 3;
constexpr std::uint8_t kResultTrue = 1;
constexpr std::uint8_t kResultUndetermined = 2;

std::uint8_t resultOf(EvaluationOutcome outcome) {
    return static_cast<std::uint8_t>(outcome & 0xFF);
}

class GetAlarmUuid final : public ConstVisitor {
public:
    std::optional<boost::uuids::uuid> uuid;

    bool visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* e) override {
        return take(e->TriggeredAlarmContext::alarmUuid);
    }
    bool visitMalwareAlarmEvent(const MalwareAlarmEvent* e) override { return take(e->alarmUuid); }
    bool visitExploitDetectedAlarmEvent(const ExploitDetectedAlarmEvent* e) override {
        return take(e->alarmUuid);
    }
    bool visitFirewallDetectionAlarmEvent(const FirewallDetectionAlarmEvent* e) override {
        return take(e->alarmUuid);
    }
    bool visitBlockedAddressAlarmEvent(const BlockedAddressAlarmEvent* e) override {
        return take(e->alarmUuid);
    }
    bool visitCryptoBlockerDetectionAlarmEvent(const CryptoBlockerDetectionAlarmEvent* e) override {
        return take(e->alarmUuid);
    }

private:
    bool take(const boost::uuids::uuid& value) {
        uuid = value;
        return true;
    }
};

// An injection compromises the process injected into; anything else the event's own.
class ExtractCompromisedProcess final : public ConstVisitor {
public:
    std::shared_ptr<ProcessInfo> process;

    bool visitCodeInjectionEvent(const CodeInjectionEvent* e) override {
        process = e->targetProcess;
        return true;
    }
    bool visitEvent(const BaseEvent* e) override {
        process = e->process;
        return true;
    }
};

TriggeredRule triggeredRule(const TriggeredRuleInfo& info, const TriggeredRuleContext& context) {
    TriggeredRule rule;
    static_cast<TriggeredRuleInfo&>(rule) = info;
    static_cast<TriggeredRuleContext&>(rule) = context;
    return rule;
}

bool hasParent(const std::shared_ptr<ProcessInfo>& process) {
    return process && process->parent();
}

}  // namespace

std::unique_ptr<EvaluationCtx> makeEvaluationContext(IReporting* reporting,
                                                     ConfigurationManager* configuration,
                                                     ConditionList* conditions,
                                                     const std::shared_ptr<INode>& computer) {
    const std::uint64_t maxProcesses =
        configuration == nullptr
            ? kDefaultMaxProcessesInCache
            : configuration->getUnsigned64(L"Common", L"MaxProcessesInRuleEngineCache",
                                           kDefaultMaxProcessesInCache);
    return std::make_unique<EvaluationCtx>(reporting, maxProcesses, conditions, computer);
}

std::optional<boost::uuids::uuid> getDetectionUuid(const BaseEvent& event) {
    GetAlarmUuid visitor;
    event.accept(visitor);
    return visitor.uuid;
}

std::array<std::uint8_t, 20> aggregateHash(const std::vector<hvr::AggregationKind>& kinds,
                                           const std::shared_ptr<INode>& computer,
                                           const std::shared_ptr<ProcessInfo>& process) {
    sha1_context sha;
    sha1_init(&sha);
    const auto addStartKey = [&sha](const std::shared_ptr<ProcessInfo>& record) {
        if (!record) {
            return;
        }
        std::array<std::uint8_t, 8> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(record->startKey >> (8 * i));
        }
        sha1_update(&sha, bytes.data(), bytes.size());
    };
    if (!kinds.empty()) {
        // Without a node the matches of all computers group together: nothing is hashed for it.
        if (computer) {
            const boost::uuids::uuid& uuid = computer->getNodeInfo().uuid.value();
            sha1_update(&sha, uuid.data, uuid.size());
        }
        for (const hvr::AggregationKind kind : kinds) {
            if (kind == hvr::AggregationKind::Process) {
                addStartKey(process);
            } else if (kind == hvr::AggregationKind::ParentProcess && process) {
                addStartKey(process->parent());
            }
        }
    }
    sha1_final(&sha);
    std::array<std::uint8_t, 20> digest{};
    std::memcpy(digest.data(), sha1_digest(&sha), digest.size());
    return digest;
}

// What one evaluation of a rule or exclusion keeps between its stages.
struct RuleEvaluator::Evaluation {
    IConditionEvaluationCtx& ctx;
    StageMarks marks;
    const std::shared_ptr<ProcessInfo>* matched = nullptr;
    const std::shared_ptr<ProcessInfo>* operationProcess = nullptr;

    void mark(std::uint64_t stages, const std::shared_ptr<ProcessInfo>* process) {
        const auto [progress, isNew] = ctx.markStages(stages, process);
        marks = {progress, isNew};
        matched = process;
    }
};

RuleEvaluator::RuleEvaluator(EvaluatorSetup&& setup) : setup_(std::move(setup)) {
    touchedProviders_.reserve(setup_.providers.size());
    for (const auto& [name, provider] : setup_.providers) {
        provider->listTouchesIn(&touchedProviders_);
        // One copied while touched is reset after the first event, as the others.
        if (provider->isContextTouched()) {
            touchedProviders_.push_back(provider.get());
        }
    }
    prepare();
}

RuleEvaluator::~RuleEvaluator() {
    // The context points into the condition pool.
    setup_.context.reset();
}

void RuleEvaluator::orderRiskScoreFirst() {
    const auto raises = [](const RuleEntry& entry) {
        return (entry.rule->actions() & kRiskScoreActions) != 0;
    };
    // The classic two-ended swap: the order among the other rules follows from it, and
    // reports of detections depend on that order.
    auto first = setup_.rules.begin();
    auto last = setup_.rules.end();
    while (true) {
        while (first != last && raises(*first)) {
            ++first;
        }
        if (first == last) {
            break;
        }
        --last;
        while (first != last && !raises(*last)) {
            --last;
        }
        if (first == last) {
            break;
        }
        std::iter_swap(first, last);
        ++first;
    }
}

namespace {

// The operation an operation stage looks its conditions up by: a start is evaluated as the
// creation, and every unnamed operation shares the last slot.
std::size_t selectionSlot(EOperationType operation) {
    const EOperationType looked = operation == ProcessStarted ? CreateProcess : operation;
    return looked < kNamedOperationCount ? looked : kNamedOperationCount;
}

}  // namespace

void RuleEvaluator::prepare() {
    if (!rulesOrdered_) {
        orderRiskScoreFirst();
        rulesOrdered_ = true;
        selectionBuilt_ = false;
    }
    if (!selectionBuilt_) {
        buildSelection();
    }
}

// Every list is made with the rules, not when an event of its operation first comes: the rules
// host makes its evaluator aside and swaps it in, so that no event waits for them.
void RuleEvaluator::buildSelection() {
    selection_.clear();
    selection_.resize(kNamedOperationCount + 1);
    slotsBuilt_.assign(kNamedOperationCount + 1, 0);
    selectionBuilt_ = true;
    buildSettleGroups();
    if (!preselection_) {
        listRules(0);
        return;
    }
    for (std::size_t slot = 0; slot <= kNamedOperationCount; ++slot) {
        if (slotsBuilt_[slot] == 0) {
            listRules(slot);
        }
    }
}

void RuleEvaluator::buildSettleGroups() {
    settleGroups_.clear();
    settleOf_.clear();
    processIndex_ = LiteralIndex();
    parentIndex_ = LiteralIndex();
    if (setup_.context != nullptr) {
        setup_.context->stages().forgetSettled();
    }
    if (!preselection_ || !indexed_ || setup_.conditions == nullptr) {
        return;
    }
    settleOf_.assign(setup_.rules.size(), -1);
    // A rule that shares its id with another shares its progress too: a match of the other may
    // clear it in the middle of a walk that passed its group over. Such rules (the detections
    // of one sequence) do not settle.
    boost::unordered_flat_set<std::int32_t> ids;
    boost::unordered_flat_set<std::int32_t> sharedIds;
    for (const RuleEntry& entry : setup_.rules) {
        if (!ids.insert(entry.rule->id()).second) {
            sharedIds.insert(entry.rule->id());
        }
    }
    std::map<std::tuple<std::uint8_t, std::uint32_t, bool, std::int32_t>, std::uint32_t> groupOf;
    std::vector<std::uint32_t> processConditions;
    std::vector<std::uint32_t> parentConditions;
    for (std::size_t i = 0; i < setup_.rules.size(); ++i) {
        const Rule& rule = *setup_.rules[i].rule;
        const bool quiet = !rule.isExplained() && !rule.diagnostic().has_value();
        if (!rule.appliesToOs(setup_.os) || !quiet || (rule.stageMask() & 1U) == 0 ||
            !rule.operationConditions(CreateProcess).empty()) {
            continue;
        }
        if (rule.hasProcessCondition()) {
            processConditions.push_back(static_cast<std::uint32_t>(rule.processCondition()));
        } else if (!rule.ancestorConditions().empty() &&
                   rule.ancestorConditions().front().condition >= 0 &&
                   rule.ancestorConditions().front().distance == 1) {
            parentConditions.push_back(
                static_cast<std::uint32_t>(rule.ancestorConditions().front().condition));
        }
        if ((rule.actions() & (action::DropEvent | action::StoreEvent)) != 0 ||
            sharedIds.contains(rule.id())) {
            continue;
        }
        std::optional<Gate> gate;
        if (rule.hasProcessCondition() && !rule.hasAncestorConditions()) {
            gate = Gate{Gate::Process, static_cast<std::uint32_t>(rule.processCondition())};
        } else if (!rule.hasProcessCondition() && rule.ancestorConditions().size() == 1 &&
                   rule.ancestorConditions().front().condition >= 0) {
            const AncestorCondition& only = rule.ancestorConditions().front();
            gate = Gate{Gate::Ancestor, static_cast<std::uint32_t>(only.condition), only.unique,
                        only.distance};
        }
        if (!gate) {
            continue;
        }
        const auto [at, added] =
            groupOf.try_emplace(std::tuple(static_cast<std::uint8_t>(gate->kind), gate->condition,
                                           gate->unique, gate->distance),
                                static_cast<std::uint32_t>(settleGroups_.size()));
        if (added) {
            settleGroups_.push_back({*gate, {}});
        }
        settleOf_[i] = static_cast<std::int32_t>(at->second);
        settleGroups_[at->second].ruleIds.push_back(rule.id());
    }
    processIndex_ = LiteralIndex(*setup_.conditions, processConditions);
    parentIndex_ = LiteralIndex(*setup_.conditions, parentConditions);
    settleListed_.assign(settleGroups_.size(), 0);
}

// A rule is left out of an operation's list only when evaluating it could not change
// anything: it targets another OS, or it has no process stage and no condition for the
// operation (evaluateOperationStage then returns before it evaluates or marks anything),
// and it neither explains itself nor carries a diagnostic task (those log even misses).
// Everything else stays, in evaluation order, so outputs and their order are unchanged.
//
// A listed quiet rule may still be settled without evaluation by its gate, when the
// caches already hold the False its evaluation would read, so that it would return 0
// before it marks, logs or stores anything:
// - Process: its process stage opens with a process condition on the event's own process
//   (it has no creation conditions, so selectProcess keeps that process and logs nothing).
//   The per-process cache's False settles it before the event's memo holds it: evaluating
//   would only copy that False into the memo, which the next reader copies as well. Waiting
//   for the memo made every event visit the first rule of every group (callgrind,
//   BM_AgentEventPath/ecs:1 over 400 processes: the rules host 59.8 M to 27.0 M instructions,
//   the whole path 195.6 M to 161.8 M).
// - Ancestor: the same without a process condition; the stage opens with the walk of its
//   first ancestor condition.
// - Operation: it has no process stage and one condition for the operation, evaluated on
//   the event's own process (not a creation or an opening, which move elsewhere).
// Rules of one gate form a group. Those records only grow during an event (a memo or table
// slot is written once, a cached result is never replaced) unless an action drops cached
// results, so once a group's gate is known False the rest of its rules are passed over
// without a visit; a drop in the middle of an event falls back to a rule-by-rule walk.
//
// Measured with callgrind on the rules bench (1,000 rules, 50 processes): the per-rule
// process gate took consume's instructions there from 245 to 114 million. Costs 12 bytes
// per rule and operation it is listed for (most operations share the unnamed ones' list).
//
// With the index (setIndexed), an event is kept from the rules it cannot satisfy three ways
// more, each leaving what the caches hold as the gates alone leave it (the rules bench's header
// has the figures):
// - Literals: the gates' conditions over plain string properties are decided from one read of
//   each property (LiteralIndex). A process gate's condition on a process's first event, and a
//   walk's that stops at the parent on that parent, are kept as their evaluation keeps them (a
//   tree's operands go into the memo as they would); an operation gate none of whose literals
//   the event holds is not opened, which only its memo would have shown.
// - Settled groups (SettleGroup): once every rule of one has marked its process stage on a
//   process, the group is passed over while the gate is held True, unless the operation's one
//   condition (its key) is True.
// - The process and parent gates are reached through the cache's words that do not hold them
//   False, not asked one by one.
// A list that holds an explained rule, or one with a diagnostic task, is walked without it
// (Selection::explains).
//
// An operation that no rule has conditions for gets the list of the unnamed operations: the
// lists differ only by what the rules hold for their operation. The thousand rules listed
// again for each operation of the stream took some 0.15 M instructions a list, and looking
// through them for conditions of the operation a few thousand (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: RuleEvaluator::rulesFor 0.92 M to 0.47 M, the
// rules host's evaluateEvent 7.31 M to 6.86 M, the whole path 63.03 M to 62.46 M).
//
// The list found is inline where an event asks for it, and the making of one out of line: as
// one function, every ask paid the making's saving of registers (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: RuleEvaluator::consume over both evaluators
// 7.84 M instructions to 7.73 M, the rules host's evaluateEvent 6.61 M to 6.55 M, the local
// filter 1.83 M to 1.78 M).
inline const RuleEvaluator::Selection& RuleEvaluator::rulesFor(EOperationType operation) {
    std::size_t slot = preselection_ ? selectionSlot(operation) : 0;
    if (slotsBuilt_[slot] == kSharesUnnamedList) {
        slot = kNamedOperationCount;
    }
    if (slotsBuilt_[slot] != 0) {
        return selection_[slot];
    }
    return listRules(slot);
}

const RuleEvaluator::Selection& RuleEvaluator::listRules(std::size_t slot) {
    Selection& selection = selection_[slot];
    if (preselection_ && slot < kNamedOperationCount &&
        std::none_of(setup_.rules.begin(), setup_.rules.end(), [slot](const RuleEntry& entry) {
            return (entry.rule->stageMask() & ~std::uint64_t{1}) != 0 &&
                   !entry.rule->operationConditions(static_cast<EOperationType>(slot)).empty();
        })) {
        slotsBuilt_[slot] = kSharesUnnamedList;
        return rulesFor(NoOperation);
    }
    slotsBuilt_[slot] = 1;
    // The groups made so far, found by their gate's condition: each condition heads a chain
    // of the groups gated on it, rarely more than one (ancestor gates differ by their walk).
    // A tree keyed by the whole gate cost a node and some twenty comparisons for each gated
    // rule (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: RuleEvaluator::rulesFor
    // 1.62 M instructions to 1.36 M, the rules host 9.94 M to 9.67 M, the whole path 78.33 M
    // to 78.05 M).
    std::vector<std::int32_t> firstGroupOf;
    std::vector<std::int32_t> nextGroupOf;
    // A group's rules are linked through the selection from its first to its last, and the
    // list is reserved for every rule: a vector of positions per group grown rule by rule, the
    // list's own growth and a cursor per group set again for every event took rulesFor 1.36 M
    // instructions and 1,323 allocations, 0.91 M and 225 so (callgrind, BM_AgentEventPath/ecs:1
    // over 400 processes, three runs: the rules host 9.94-9.97 M to 9.12-9.50 M, the whole path
    // 76.94-76.98 M to 76.01-76.91 M).
    std::vector<std::uint32_t> lastPositionOf;
    selection.rules.reserve(setup_.rules.size());
    if (setup_.conditions != nullptr) {
        firstGroupOf.assign(setup_.conditions->size(), -1);
    }
    for (std::size_t i = 0; i < setup_.rules.size(); ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        const auto position = static_cast<std::uint32_t>(selection.rules.size());
        if (!preselection_) {
            selection.rules.push_back({index, -1});
            continue;
        }
        const Rule& rule = *setup_.rules[i].rule;
        if (!rule.appliesToOs(setup_.os)) {
            continue;
        }
        const std::uint64_t stageMask = rule.stageMask();
        const bool quiet = !rule.isExplained() && !rule.diagnostic().has_value();
        const bool processStage = (stageMask & 1U) != 0;
        const bool operationStage = (stageMask & ~std::uint64_t{1}) != 0;
        const bool named = slot < kNamedOperationCount;
        const std::vector<OperationCondition>* conditions =
            named && operationStage ? &rule.operationConditions(static_cast<EOperationType>(slot))
                                    : nullptr;
        const bool visit =
            processStage || !quiet || (conditions != nullptr && !conditions->empty());
        if (!visit) {
            continue;
        }
        selection.explains =
            selection.explains || !quiet ||
            std::any_of(setup_.rules[i].exclusions.begin(), setup_.rules[i].exclusions.end(),
                        [](const std::shared_ptr<Rule>& exclusion) {
                            return exclusion->isExplained() || exclusion->diagnostic().has_value();
                        });
        std::optional<Gate> gate;
        const bool keepsEventProcess = rule.operationConditions(CreateProcess).empty();
        if (quiet && processStage && rule.hasProcessCondition() && keepsEventProcess) {
            gate = Gate{Gate::Process, static_cast<std::uint32_t>(rule.processCondition())};
        } else if (quiet && processStage && !rule.hasProcessCondition() && keepsEventProcess &&
                   !rule.ancestorConditions().empty() &&
                   rule.ancestorConditions().front().condition >= 0) {
            const AncestorCondition& first = rule.ancestorConditions().front();
            gate = Gate{Gate::Ancestor, static_cast<std::uint32_t>(first.condition), first.unique,
                        first.distance};
        } else if (quiet && !processStage && conditions != nullptr && conditions->size() == 1 &&
                   conditions->front().condition >= 0 && slot != CreateProcess &&
                   slot != OpenProcess) {
            gate = Gate{Gate::Operation, static_cast<std::uint32_t>(conditions->front().condition)};
        }
        // A rule that can settle does so in this operation's list when the operation stage has
        // nothing to evaluate for it, or only one condition on the event's own process.
        if (gate && i < settleOf_.size() && settleOf_[i] >= 0) {
            if (conditions == nullptr || conditions->empty()) {
                gate->settle = settleOf_[i];
            } else if (conditions->size() == 1 && conditions->front().condition >= 0 &&
                       slot != CreateProcess && slot != OpenProcess) {
                gate->settle = settleOf_[i];
                gate->key = conditions->front().condition;
            }
        }
        if (!gate) {
            selection.rules.push_back({index, -1});
            selection.ungated.push_back(position);
            continue;
        }
        if (firstGroupOf.size() <= gate->condition) {
            firstGroupOf.resize(std::size_t{gate->condition} + 1, -1);
        }
        std::int32_t group = firstGroupOf[gate->condition];
        while (group != -1 && !(selection.groups[static_cast<std::size_t>(group)].gate == *gate)) {
            group = nextGroupOf[static_cast<std::size_t>(group)];
        }
        if (group == -1) {
            group = static_cast<std::int32_t>(selection.groups.size());
            selection.groups.push_back({*gate, position});
            nextGroupOf.push_back(firstGroupOf[gate->condition]);
            firstGroupOf[gate->condition] = group;
            lastPositionOf.push_back(position);
        } else {
            std::uint32_t& last = lastPositionOf[static_cast<std::size_t>(group)];
            selection.rules[last].nextInGroup = position;
            last = position;
        }
        selection.rules.push_back({index, group});
    }
    const auto addBit = [](std::vector<std::uint64_t>& bits, std::uint32_t condition) {
        const std::size_t word = condition / 64;
        if (bits.size() <= word) {
            bits.resize(word + 1, 0);
        }
        bits[word] |= std::uint64_t{1} << (condition % 64);
    };
    for (std::size_t g = 0; g < selection.groups.size(); ++g) {
        const GateGroup& group = selection.groups[g];
        if (group.gate.kind == Gate::Process) {
            selection.processGated.push_back(
                {group.gate.condition, static_cast<std::uint32_t>(g), group.firstPosition});
            addBit(selection.processGateBits, group.gate.condition);
        } else if (group.gate.kind == Gate::Ancestor && group.gate.distance == 1) {
            selection.parentGated.push_back(static_cast<std::uint32_t>(g));
            addBit(selection.parentGateBits, group.gate.condition);
        } else if (group.gate.kind == Gate::Operation) {
            selection.operationGatedHeads.push_back(group.firstPosition);
        } else {
            selection.otherGated.push_back(static_cast<std::uint32_t>(g));
        }
    }
    if (indexed_ && preselection_) {
        // By condition, so that an event reaches its process gates through the words of the ones
        // its process's cache does not hold False: most of a large set's are.
        selection.processGatedByCondition = selection.processGated;
        std::stable_sort(
            selection.processGatedByCondition.begin(), selection.processGatedByCondition.end(),
            [](const ProcessGated& a, const ProcessGated& b) { return a.condition < b.condition; });
        for (std::uint32_t at = 0; at < selection.processGatedByCondition.size(); ++at) {
            const auto [range, added] = selection.processGatedOf.try_emplace(
                selection.processGatedByCondition[at].condition, at, at + 1);
            if (!added) {
                range->second.second = at + 1;
            }
        }
        // A process gate's condition that something else of the list refers to may be read on
        // the event's process before its gate opens (an ungated rule's, an exclusion's, an
        // operand of another tree), which changes what its opening keeps.
        std::vector<std::uint64_t> elsewhere(selection.processGateBits.size(), 0);
        const auto mark = [&](auto&& self, std::int32_t condition) -> void {
            if (condition < 0 || static_cast<std::size_t>(condition) >= setup_.conditions->size()) {
                return;
            }
            const auto index = static_cast<std::uint32_t>(condition);
            if (index / 64 < elsewhere.size()) {
                elsewhere[index / 64] |= std::uint64_t{1} << (index % 64);
            }
            const ICondition& node = *(*setup_.conditions)[index];
            if (const auto* negation = dynamic_cast<const LogicalNot*>(&node)) {
                self(self, static_cast<std::int32_t>(negation->operand()));
            } else if (const auto* conjunction = dynamic_cast<const LogicalAnd*>(&node)) {
                for (const std::uint32_t operand : conjunction->operands()) {
                    self(self, static_cast<std::int32_t>(operand));
                }
            } else if (const auto* disjunction = dynamic_cast<const LogicalOr*>(&node)) {
                for (const std::uint32_t operand : disjunction->operands()) {
                    self(self, static_cast<std::int32_t>(operand));
                }
            }
        };
        const auto markRule = [&](const Rule& rule, bool processGated) {
            if (!processGated) {
                mark(mark, rule.processCondition());
            } else if (rule.processCondition() >= 0) {
                // Its own root is read only at its opening; the trees below it are not.
                const std::int32_t root = rule.processCondition();
                const auto index = static_cast<std::uint32_t>(root);
                const bool wasMarked = index / 64 < elsewhere.size() &&
                                       ((elsewhere[index / 64] >> (index % 64)) & 1U) != 0;
                mark(mark, root);
                if (!wasMarked && index / 64 < elsewhere.size()) {
                    elsewhere[index / 64] &= ~(std::uint64_t{1} << (index % 64));
                }
            }
            for (const AncestorCondition& ancestor : rule.ancestorConditions()) {
                mark(mark, ancestor.condition);
            }
            for (std::size_t op = 0; op < kNamedOperationCount; ++op) {
                for (const OperationCondition& operation :
                     rule.operationConditions(static_cast<EOperationType>(op))) {
                    mark(mark, operation.condition);
                }
            }
        };
        for (const SelectedRule& selected : selection.rules) {
            const RuleEntry& entry = setup_.rules[selected.index];
            markRule(*entry.rule,
                     selected.group >= 0 &&
                         selection.groups[static_cast<std::size_t>(selected.group)].gate.kind ==
                             Gate::Process);
            for (const std::shared_ptr<Rule>& exclusion : entry.exclusions) {
                markRule(*exclusion, false);
            }
        }
        selection.processGatesAlone = selection.processGateBits;
        for (std::size_t word = 0; word < elsewhere.size(); ++word) {
            selection.processGatesAlone[word] &= ~elsewhere[word];
        }
        selection.parentGatedByCondition = selection.parentGated;
        const auto conditionOf = [&selection](std::uint32_t g) {
            return selection.groups[g].gate.condition;
        };
        std::stable_sort(
            selection.parentGatedByCondition.begin(), selection.parentGatedByCondition.end(),
            [&](std::uint32_t a, std::uint32_t b) { return conditionOf(a) < conditionOf(b); });
        for (std::uint32_t at = 0; at < selection.parentGatedByCondition.size(); ++at) {
            const auto [range, added] = selection.parentGatedOf.try_emplace(
                conditionOf(selection.parentGatedByCondition[at]), at, at + 1);
            if (!added) {
                range->second.second = at + 1;
            }
        }
    }
    if (indexed_ && preselection_ && !selection.explains && setup_.conditions != nullptr) {
        std::vector<std::uint32_t> operationConditions;
        for (const GateGroup& group : selection.groups) {
            if (group.gate.kind == Gate::Operation) {
                operationConditions.push_back(group.gate.condition);
            }
        }
        selection.operationIndex = LiteralIndex(*setup_.conditions, operationConditions);
        for (std::size_t g = 0; g < selection.groups.size(); ++g) {
            const GateGroup& group = selection.groups[g];
            if (group.gate.kind != Gate::Operation) {
                continue;
            }
            if (selection.operationIndex.indexes(group.gate.condition)) {
                selection.operationGroupOf.emplace(group.gate.condition,
                                                   static_cast<std::uint32_t>(g));
            } else {
                selection.unindexedOperationHeads.push_back(group.firstPosition);
            }
        }
    }
    // Without a group, every listed rule is visited (the pre-selection off lists no ungated
    // positions).
    selection.gatesAlone = selection.rules.empty() ||
                           (!selection.groups.empty() && selection.ungated.empty() &&
                            selection.operationGatedHeads.empty() && selection.otherGated.empty());
    return selection;
}

bool RuleEvaluator::gateKnownFalse(const Gate& gate, const BaseEvent& event) const {
    const EvaluationCtx& context = *setup_.context;
    switch (gate.kind) {
        case Gate::Process:
            return context.knownFalseForEventProcess(gate.condition);
        case Gate::Ancestor:
            return context.ancestorWalkKnownFalse(gate.condition, gate.unique, gate.distance,
                                                  &event.process);
        case Gate::Operation:
            return context.knownFalseInOperationMemo(gate.condition);
    }
    return false;
}

// One visit of a rule of the selection, as the event's loop over them makes it. A function of
// its own, not a lambda of consume: the closure of its references was made for every event,
// visited or not (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: RuleEvaluator::consume
// over both evaluators 7.73 M instructions to 7.63 M, the local filter 1.78 M to 1.72 M).
void RuleEvaluator::visitRule(const SelectedRule& selected, bool processConditionTrue,
                              EvaluationCtx& context, BaseEvent* event, EOperationType operation,
                              bool notProcessStartOrEnd, bool repeatableOperation) {
    const RuleEntry& entry = setup_.rules[selected.index];
    const Rule& rule = *entry.rule;
    if (!preselection_ && !rule.appliesToOs(setup_.os)) {
        return;
    }
    if (rule.diagnostic() && rule.diagnostic()->isActive) {
        explanation_.emplace();
    } else {
        explanation_.reset();
    }
    context.setCurrentRule(rule.id(), false);
    const RuleActionTypes repeatableActions = rule.repeatableActions(operation);
    const RuleMatch match =
        evaluateRule(rule, false, &event->process, repeatableActions != 0 || repeatableOperation,
                     operation == Detection, processConditionTrue);
    if (match.process == nullptr || (match.result & kUndetermined) != 0) {
        return;
    }
    const std::shared_ptr<ProcessInfo>& matched = *match.process;

    context.setOnEventProcess(match.process == &event->process);
    const Rule* excludedBy = nullptr;
    std::vector<std::shared_ptr<Rule>> disabledExclusions;
    std::vector<std::shared_ptr<Rule>> undeterminedExclusions;
    for (const std::shared_ptr<Rule>& exclusion : entry.exclusions) {
        context.setCurrentRule(exclusion->id(), true);
        RuleMatch excluded = evaluateRule(*exclusion, true, match.process, true, false);
        if (excluded.process == nullptr) {
            const EOperationType now = context.getOperationType();
            if (now == ProcessStarted || now == CreateProcess) {
                excluded = evaluateRule(*exclusion, true, &event->process, true, false);
            }
        }
        if (excluded.process != nullptr) {
            context.clearStages(match.process);
            if (!exclusion->enabled()) {
                disabledExclusions.push_back(exclusion);
            } else if (excludedBy == nullptr) {
                excludedBy = exclusion.get();
            }
        } else if ((excluded.result & kUndetermined) != 0 && exclusion->enabled()) {
            undeterminedExclusions.push_back(exclusion);
        }
    }
    context.setOnEventProcess(true);

    if (excludedBy != nullptr) {
        reportRuleHit(event->timestamp, *excludedBy, true, true);
        logFormatted(
            setup_.reporting, 0, "Rule \"{}\"({}) matching was excluded by \"{}\"({}) on {}({})",
            utils::wideToUtf8(rule.name()), rule.id(), utils::wideToUtf8(excludedBy->name()),
            excludedBy->id(), utils::wideToUtf8(operationTypeName(operation)),
            static_cast<std::uint32_t>(operation));
    } else {
        RuleActionTypes mask = 0;
        if (!event->process) {
            mask = rule.actionsWithoutProcess();
        } else if ((match.result & kNotNewMatch) == 0 || repeatableOperation) {
            mask = rule.actions();
        } else {
            mask = repeatableActions;
        }

        const TriggeredRuleInfo info{rule.id(), rule.description()};
        TriggeredRuleContext triggered;
        triggered.matchedProcess = matched;
        // One clone serves every rule the event matches: nothing changes the event while it is
        // evaluated, and a clone per match was half of what a match cost (callgrind,
        // RuleEvaluatorConsume/5000/50: see the bench's header).
        triggered.triggeringEvent = eventClone(*event);
        const bool detects = (mask & action::TriggerDetection) != 0;
        if (rule.enabled() && !rule.isAggregated()) {
            triggered.alarmUuid = detects ? utils::generateUuid() : getDetectionUuid(*event);
        }
        if (detects && matched && setup_.moduleInfoCache != nullptr) {
            if (const auto cloud =
                    setup_.moduleInfoCache->getModuleNimbra(matched->umid, nullptr)) {
                triggered.cloudData = *cloud;
            }
            if (const auto metadata = setup_.moduleInfoCache->getMetadata(matched->umid)) {
                if (metadata->processSignType) {
                    triggered.processSignType =
                        static_cast<std::uint32_t>(*metadata->processSignType);
                }
                triggered.processSignerName = metadata->processSignerName;
            }
        }
        triggered.isOperationEvaluated = (match.result & 0xFF) == kResultTrue;
        triggered.allowMultipleAlarmsPerProcess =
            *triggered.isOperationEvaluated && repeatableOperation;

        if (rule.enabled()) {
            if (rule.isAggregated()) {
                produceAggregationEvent(rule, *event);
            } else {
                executeActions(mask, notProcessStartOrEnd, entry, disabledExclusions, info,
                               triggered);
            }
        }
        if (explanation_) {
            AlarmDiagnosticsWriter writer(setup_.reporting, setup_.moduleInfoCache,
                                          diagnosticClock_);
            std::string dump = writer.write(rule, *setup_.conditions, triggered, *explanation_,
                                            *event, context.getComputer());
            logFormatted(setup_.reporting, 0, "{}", dump);
            DiagnosticEvent diagnostic(event->process, event->timestamp,
                                       triggeredRule(info, triggered), std::move(dump),
                                       *rule.diagnostic());
            emit(diagnostic);
        }
        if ((mask & action::StoreEvent) != 0) {
            StoreEvent store(matched, event->timestamp, triggeredRule(info, triggered));
            emit(store);
        }
        for (const std::shared_ptr<Rule>& exclusion : undeterminedExclusions) {
            ExclusionFalseNegativeEvent falseNegative(
                matched, event->timestamp,
                triggeredRule(TriggeredRuleInfo{exclusion->id(), nullptr}, triggered));
            emit(falseNegative);
        }
        if ((rule.enabled() && !rule.isAggregated()) || (mask & action::StoreEvent) != 0) {
            reportRuleHit(event->timestamp, rule, false, true);
        }
    }

    if (repeatableOperation || (rule.actions() & (action::DropEvent | action::StoreEvent)) != 0) {
        context.setCurrentRule(rule.id(), false);
        context.clearStages(match.process);
    }
}

namespace {

// Calls open(condition) for every condition of `gateBits` (64 conditions a word) that `results`
// do not hold False, all of them when there are no results.
template <class Open>
void forEachOpenGate(const std::vector<std::uint64_t>& gateBits,
                     const ProcessConditionsCache::Entry* results, Open&& open) {
    for (std::size_t word = 0; word < gateBits.size(); ++word) {
        std::uint64_t bits = gateBits[word] & ~(results != nullptr ? results->falseBits(word) : 0);
        while (bits != 0) {
            const auto condition = static_cast<std::uint32_t>(
                word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
            bits &= bits - 1;
            open(condition);
        }
    }
}

// Whether `results` hold False for every condition of `gateBits` (64 conditions a word). Forced
// inline: as a call of its own it cost the two evaluators 0.1 M instructions more over the
// 28,040 events of BM_AgentEventPath/ecs:1 (callgrind, 2,000 processes).
[[gnu::always_inline]] inline bool holdsFalseForAllGates(
    const ProcessConditionsCache::Entry& results, const std::vector<std::uint64_t>& gateBits) {
    for (std::size_t word = 0; word < gateBits.size(); ++word) {
        if ((results.falseBits(word) & gateBits[word]) != gateBits[word]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Whether every process gate of `selection` is known False from `results`, the event's own
// process's, before this event has evaluated anything: as knownFalseForEventProcess would find
// each of them then.
inline bool RuleEvaluator::processGatesKnownFalse(const Selection& selection,
                                                  const ProcessConditionsCache::Entry* results) {
    return results != nullptr && !setup_.context->evaluatedThisEvent() &&
           holdsFalseForAllGates(*results, selection.processGateBits);
}

// A walk that stops at the parent is known False where the parent's cached results hold False,
// whatever this event has evaluated (the memo is the event's process's, the ancestor table
// starts at the third ancestor), or where there is no parent at all (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: RuleEvaluator::consume over both evaluators
// 14.29 M instructions to 13.10 M, the rules host 12.61 M to 11.49 M). True when the selection
// has no such gate.
inline bool RuleEvaluator::parentGatesKnownFalse(const Selection& selection,
                                                 const BaseEvent& event) const {
    if (selection.parentGated.empty() || !event.process || !event.process->parent()) {
        return true;
    }
    const ProcessConditionsCache& cache = setup_.context->processConditionsCache();
    if (cache.maxProcesses() == 0) {
        return false;
    }
    const ProcessConditionsCache::Entry* parentResults =
        cache.find(event.process->parent()->startKey);
    return parentResults != nullptr &&
           holdsFalseForAllGates(*parentResults, selection.parentGateBits);
}

inline bool RuleEvaluator::settledByGates(const Selection& selection, const BaseEvent& event) {
    if (!selection.gatesAlone) {
        return false;
    }
    if (!selection.processGated.empty() &&
        !processGatesKnownFalse(selection, setup_.context->eventProcessResults())) {
        return false;
    }
    return parentGatesKnownFalse(selection, event);
}

// Most events of a process after its first find every gate of their selection known False
// before anything is evaluated, and visit nothing: only what tells them so runs inline here,
// and the merged walk over heads and ungated rules is a call of its own for the others
// (callgrind with the cache model, BM_AgentEventPath/ecs:1 over 2,000 processes: the rules
// host's evaluateEvent 9.63 M instructions to 9.19 M, the local filter's FilteringEvaluator
// 7.67 M to 7.07 M; the two evaluators' first-level instruction misses did not fall, 51.8 k to
// 55.5 k with 64 ways, 136 k to 169 k with 8, within the spread of layouts between builds).
bool RuleEvaluator::consume(BaseEvent* event) {
    EvaluationCtx& context = *setup_.context;
    if (!context.setEvent(*event)) {
        return false;
    }
    prepare();
    processIndexRead_ = false;
    // Also when the last event left consume by an exception: its clone is not this event's.
    eventClone_.reset();
    const Selection& selection = rulesFor(context.classifiedOperationType());
    if (!settledByGates(selection, *event)) {
        walkSelection(selection, event);
    }
    explanation_.reset();
    eventClone_.reset();
    // Only the providers an event's conditions asked have anything to forget: an event asks a
    // few of the thirty, and resetting every one of them, a call each, took the two evaluators
    // 2.6 M instructions over 5,637 events (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes of the replay stream: RuleEvaluator::consume 26.7 M to 24.5 M).
    for (IPropertiesProvider* provider : touchedProviders_) {
        provider->resetContext();
    }
    touchedProviders_.clear();
    return true;
}

void RuleEvaluator::walkSelection(const Selection& selection, BaseEvent* event) {
    EvaluationCtx& context = *setup_.context;
    const EOperationType operation = context.classifiedOperationType();
    const bool notProcessStartOrEnd = context.isNotProcessStartOrEnd();
    const bool repeatableOperation = context.isRepeatableOperation();
    const auto visit = [&](const SelectedRule& selected, bool processConditionTrue) {
        visitRule(selected, processConditionTrue, context, event, operation, notProcessStartOrEnd,
                  repeatableOperation);
    };
    if (selection.groups.empty()) {
        for (const SelectedRule& selected : selection.rules) {
            visit(selected, false);
        }
        return;
    }
    // The ungated rules and the heads of the gate groups, merged by position, so that
    // the visits keep the selection's order.
    const std::uint64_t generation = context.dropGeneration();
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // The heads wait as bits by position, least first: a group's next head always lies
    // beyond the one just taken, so one pass over the words finds them in order. A heap of
    // (position, group) words took 0.67 M instructions for its pops and pushes over the
    // 9,200 visits, and a heap of pairs compared three ways twice that (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: with the bits, RuleEvaluator::consume over
    // both evaluators 12.73 M to 11.97 M, the rules host 11.18 M to 10.25 M).
    const std::size_t words = (setup_.rules.size() + 63) / 64;
    if (pendingHeads_.size() != words || pendingCount_ != 0) {
        pendingHeads_.assign(words, 0);
    }
    pendingCount_ = 0;
    const auto addHead = [this](std::uint32_t position) {
        pendingHeads_[position / 64] |= std::uint64_t{1} << (position % 64);
        ++pendingCount_;
    };
    std::size_t scan = 0;  // the words below it hold no head
    const auto nextHead = [&]() -> std::uint32_t {
        if (pendingCount_ == 0) {
            return kNone;
        }
        while (pendingHeads_[scan] == 0) {
            ++scan;
        }
        return static_cast<std::uint32_t>(
            scan * 64 + static_cast<std::size_t>(std::countr_zero(pendingHeads_[scan])));
    };
    // A group whose gate is known False before the first visit stays so until its head
    // would come up (the records only grow), so its head is never set; should cached
    // results be dropped, the walk below asks every gate afresh. A process's later events
    // find many gates known from its earlier ones (callgrind, BM_AgentEventPath/ecs:1 over
    // 400 processes: the heap's part of RuleEvaluator::consume 9.9 M instructions to 7.6 M,
    // the rules host 62.9 M to 59.8 M).
    //
    // The event's own process's results are found once for the process gates among them:
    // nothing is evaluated before the first visit (callgrind, BM_AgentEventPath/ecs:1 over
    // 400 processes: RuleEvaluator::consume 23.39 M instructions to 22.47 M, the rules host
    // 21.39 M to 20.50 M, the whole path 134.98 M to 134.06 M).
    // The order is that of the heads alone, whatever order they are set in: the
    // process gates go first, in a loop of their own (RuleEvaluator::consume over both
    // evaluators 21.00 M to 19.96 M, the rules host 19.70 M to 18.67 M, the whole path
    // 132.60 M to 131.53 M).
    //
    // Once a process's first event has evaluated its gate conditions, its later events find
    // them all known False: the words of False bits are compared with the gates' at once,
    // as knownFalseForEventProcess would find them before anything is evaluated (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: RuleEvaluator::consume over both evaluators
    // 15.22 M instructions to 14.29 M, the rules host 13.52 M to 12.61 M).
    const ProcessConditionsCache::Entry* ownResults = context.eventProcessResults();
    if (ownResults == nullptr && !selection.processGated.empty()) {
        ownResults = context.takeInOwnTextsResults();
    }
    // With the index, the groups that the event's process has settled are passed over here,
    // where their gates are found held True: their rules would all be visited to find nothing.
    const bool indexed = indexed_ && preselection_ && !selection.explains;
    const RuleEvaluationCtx::SettledGroups* settled = nullptr;
    const ProcessConditionsCache::Entry* parentResults = nullptr;
    parentIndexRead_ = false;
    if (indexed) {
        ++walkSerial_;
        settleVisited_.clear();
        if (event->process) {
            settled = context.stages().settledGroups(event->process->startKey);
            const ProcessConditionsCache& cache = context.processConditionsCache();
            if (event->process->parent() && cache.maxProcesses() != 0) {
                parentResults = cache.find(event->process->parent()->startKey);
            }
        }
    }
    // A process's first event would open each of its gates to find most of them False: those
    // the index finds so are kept at once, a word at a time.
    // Only where the process's cache holds nothing yet: later events find their gates held.
    bool keptAny = false;
    if (indexed && ownResults == nullptr && !context.evaluatedThisEvent() &&
        !processIndex_.empty() && !selection.processGatesAlone.empty()) {
        keptAny = keepProcessGatesFalse(selection, *event);
        if (keptAny) {
            ownResults = context.eventProcessResults();
        }
    }
    // Where the walk stands, for the results kept by the process's texts: their openings would
    // have kept the gates before it.
    std::size_t reached = std::numeric_limits<std::size_t>::max();
    struct KeepOwnTexts {
        RuleEvaluator& evaluator;
        const Selection& selection;
        bool kept;
        const std::size_t& reached;
        int exceptions = std::uncaught_exceptions();
        std::size_t current = 0;
        ~KeepOwnTexts() {
            if (kept) {
                evaluator.keepOwnTextsFalse(
                    selection, std::uncaught_exceptions() > exceptions ? current : reached);
            }
        }
    } keepOwnTexts{*this, selection, keptAny, reached};
    const auto addProcessHead = [&](const ProcessGated& gated) {
        if (context.knownFalseForEventProcess(gated.condition, ownResults)) {
            return;
        }
        const Gate& gate = selection.groups[gated.group].gate;
        if (settled != nullptr && gate.key < 0 && settledAndHeld(gate, ownResults, settled)) {
            context.noteHeldOnEventProcess(gated.condition, EvaluationResult::True);
            return;
        }
        addHead(gated.firstPosition);
    };
    if (!processGatesKnownFalse(selection, ownResults)) {
        if (indexed) {
            // Before anything is evaluated, a gate is known False where the cache holds False.
            const bool fresh = !context.evaluatedThisEvent();
            forEachOpenGate(selection.processGateBits, fresh ? ownResults : nullptr,
                            [&](std::uint32_t condition) {
                                const auto [begin, end] = selection.processGatedOf.at(condition);
                                for (std::uint32_t at = begin; at < end; ++at) {
                                    addProcessHead(selection.processGatedByCondition[at]);
                                }
                            });
        } else {
            for (const ProcessGated& gated : selection.processGated) {
                addProcessHead(gated);
            }
        }
    }
    if (indexed && !parentIndex_.empty() && !selection.parentGateBits.empty()) {
        recordParentGates(selection, *event);
        parentResults =
            event->process && event->process->parent() &&
                    context.processConditionsCache().maxProcesses() != 0
                ? context.processConditionsCache().find(event->process->parent()->startKey)
                : nullptr;
    }
    if (!parentGatesKnownFalse(selection, *event)) {
        const auto addParentHead = [&](std::uint32_t g) {
            const Gate& gate = selection.groups[g].gate;
            if (!gateKnownFalse(gate, *event) && (settled == nullptr || gate.key >= 0 ||
                                                  !settledAndHeld(gate, parentResults, settled))) {
                addHead(selection.groups[g].firstPosition);
            }
        };
        if (indexed && parentResults != nullptr) {
            // A walk that stops at the parent is known False where the parent's cache holds
            // False: only the others are asked.
            forEachOpenGate(selection.parentGateBits, parentResults, [&](std::uint32_t condition) {
                const auto [begin, end] = selection.parentGatedOf.at(condition);
                for (std::uint32_t at = begin; at < end; ++at) {
                    addParentHead(selection.parentGatedByCondition[at]);
                }
            });
        } else {
            for (const std::uint32_t g : selection.parentGated) {
                addParentHead(g);
            }
        }
    }
    if (indexed && !selection.operationIndex.empty()) {
        // The operation gates' conditions are read once, positioned as each gate's opening
        // positions: a group none of whose literals the event holds cannot be True.
        context.setCurrentRule(-1, false);
        context.setupTargetProcessOperation(&event->process);
        selection.operationIndex.evaluate(context);
        for (const std::uint32_t condition : selection.operationIndex.possiblyTrue()) {
            addHead(selection.groups[selection.operationGroupOf.at(condition)].firstPosition);
        }
        for (const std::uint32_t head : selection.unindexedOperationHeads) {
            addHead(head);
        }
    } else {
        // An operation gate reads the event's memo alone, which holds nothing before the first
        // visit (an event that evaluated nothing leaves it as its reset left it): each such
        // group's head is set without asking (callgrind, BM_AgentEventPath/ecs:1 over 2,000
        // processes: the rules host's gate asks 240 k instructions to 120 k).
        for (const std::uint32_t head : selection.operationGatedHeads) {
            addHead(head);
        }
    }
    for (const std::uint32_t g : selection.otherGated) {
        const Gate& gate = selection.groups[g].gate;
        if (!gateKnownFalse(gate, *event) && (settled == nullptr || gate.key >= 0 ||
                                              !settledAndHeld(gate, parentResults, settled))) {
            addHead(selection.groups[g].firstPosition);
        }
    }
    std::size_t ungated = 0;
    // Every position below it has been visited or passed over.
    std::size_t settledUpTo = 0;
    while (true) {
        const std::uint32_t nextUngated =
            ungated < selection.ungated.size() ? selection.ungated[ungated] : kNone;
        const std::uint32_t nextGated = nextHead();
        if (context.dropGeneration() != generation) {
            // Cached results were dropped: a group passed over may hold rules that are
            // no longer settled, behind the last visit as well as ahead of the heads.
            // The rest go one by one, each asking its gate afresh.
            reached = keepOwnTexts.current;
            for (std::size_t at = settledUpTo; at < selection.rules.size(); ++at) {
                const SelectedRule& selected = selection.rules[at];
                if (selected.group < 0 ||
                    !gateKnownFalse(selection.groups[static_cast<std::size_t>(selected.group)].gate,
                                    *event)) {
                    visit(selected, false);
                }
            }
            break;
        }
        if (nextUngated == kNone && nextGated == kNone) {
            break;
        }
        if (nextUngated < nextGated) {
            keepOwnTexts.current = nextUngated;
            visit(selection.rules[nextUngated], false);
            ++ungated;
            settledUpTo = nextUngated + std::size_t{1};
            continue;
        }
        pendingHeads_[nextGated / 64] &= ~(std::uint64_t{1} << (nextGated % 64));
        --pendingCount_;
        keepOwnTexts.current = nextGated;
        const auto group = static_cast<std::uint32_t>(selection.rules[nextGated].group);
        const GateGroup& gated = selection.groups[group];
        // A process gate is asked here, inline: its conditions' first evaluations on each
        // process leave most heads known False (callgrind, BM_AgentEventPath/ecs:1 over 400
        // processes: the calls of gateKnownFalse 1.75 M instructions to 0.94 M,
        // RuleEvaluator::consume over both evaluators 15.82 M to 15.66 M, the rules host
        // 14.12 M to 14.06 M).
        const bool processGate = gated.gate.kind == Gate::Process;
        // An ancestor walk whose parent the cache holds True is not known False.
        const bool parentHeldTrue =
            gated.gate.kind == Gate::Ancestor && parentResults != nullptr &&
            parentResults->find(gated.gate.condition) == EvaluationResult::True;
        if (processGate       ? context.knownFalseForEventProcess(gated.gate.condition)
            : !parentHeldTrue ? gateKnownFalse(gated.gate, *event)
                              : false) {
            continue;
        }
        const SelectedRule& selected = selection.rules[nextGated];
        const Rule& headRule = *setup_.rules[selected.index].rule;
        // A settled group with a key is passed over when the key is not True: only then can its
        // rules match. The records are asked afresh: a visit may have cleared them.
        const auto keyPassesOver = [&] {
            return gated.gate.key >= 0 &&
                   settledAndHeld(gated.gate,
                                  processGate ? context.eventProcessResults() : parentResults,
                                  context.stages().settledGroups(event->process->startKey)) &&
                   keyNotTrue(headRule, static_cast<std::uint32_t>(gated.gate.key), *event);
        };
        if (!processGate && !parentHeldTrue && indexed && gated.gate.kind == Gate::Ancestor &&
            gated.gate.distance == 1 && parentIndex_.indexes(gated.gate.condition)) {
            // The walk stops at the parent: when its condition is not True there, no rule of
            // the group matches or marks anything.
            const std::uint8_t opened = openParentGate(headRule, gated.gate.condition, *event);
            parentResults =
                context.processConditionsCache().find(event->process->parent()->startKey);
            if (opened != kResultTrue) {
                continue;
            }
        }
        if (processGate) {
            const bool literals = indexed && processIndex_.indexes(gated.gate.condition);
            // A gate the cache holds True opens True and leaves it in the memo: the group's
            // later rules take that without an opening of their own.
            const ProcessConditionsCache::Entry* held =
                indexed ? context.eventProcessResults() : nullptr;
            const bool heldTrue =
                held != nullptr && held->find(gated.gate.condition) == EvaluationResult::True;
            if (heldTrue) {
                context.noteHeldOnEventProcess(gated.gate.condition, EvaluationResult::True);
            }
            if (heldTrue ||
                openProcessGate(headRule, gated.gate.condition, *event, literals) == kResultTrue) {
                if (settled != nullptr && keyPassesOver()) {
                    continue;
                }
                noteSettleVisited(gated.gate.settle);
                visit(selected, true);
            }
        } else if (gated.gate.kind != Gate::Operation ||
                   openOperationGate(headRule, gated.gate.condition, *event) == kResultTrue) {
            if (settled != nullptr && gated.gate.kind == Gate::Ancestor && keyPassesOver()) {
                continue;
            }
            noteSettleVisited(gated.gate.settle);
            visit(selected, false);
        }
        settledUpTo = nextGated + std::size_t{1};
        if (selected.nextInGroup != kGroupEnd) {
            // A process or operation gate that the visit left known False stays so until its
            // next head would come up (what it reads is only written once, or dropped, which
            // the walk above catches): the head need not be set to be taken and passed
            // over. An ancestor walk's table may change hands on the way and is asked
            // when its head comes up (callgrind, BM_AgentEventPath/ecs:1 over 400 processes:
            // RuleEvaluator::consume over both evaluators 19.96 M instructions to 18.69 M, the
            // rules host 18.67 M to 17.46 M, the whole path 131.53 M to 130.32 M).
            //
            // The opening's own record of a known False is asked first: most openings leave
            // one, found without the process's results (callgrind, BM_AgentEventPath/ecs:1
            // over 400 processes: RuleEvaluator::consume over both evaluators 8.06 M
            // instructions to 7.96 M, the rules host's evaluateEvent 6.83 M to 6.71 M, the
            // whole path 61.92 M to 61.81 M).
            if (processGate
                    ? context.knownFalseOnEventProcess(gated.gate.condition) ||
                          context.knownFalseForEventProcess(gated.gate.condition)
                    : gated.gate.kind == Gate::Operation && gateKnownFalse(gated.gate, *event)) {
                continue;
            }
            addHead(selected.nextInGroup);
        }
    }
    if (indexed && !settleVisited_.empty()) {
        settleVisited(*event);
    }
}

bool RuleEvaluator::keepProcessGatesFalse(const Selection& selection, BaseEvent& event) {
    EvaluationCtx& context = *setup_.context;
    std::vector<std::uint64_t>& kept = keptFalse_;
    kept = selection.processGatesAlone;
    const bool any = std::any_of(kept.begin(), kept.end(), [](std::uint64_t w) { return w != 0; });
    if (!any || !event.process) {
        return false;
    }
    // Positioned as every opening of a process gate is.
    context.setCurrentRule(-1, false);
    if (!context.setProcess(&event.process)) {
        return false;
    }
    if (!processIndexRead_) {
        processIndex_.evaluate(context);
        processIndexRead_ = true;
    }
    const std::vector<std::uint64_t>& plainFalse = processIndex_.plainFalseRoots();
    bool anyFalse = false;
    for (std::size_t word = 0; word < kept.size(); ++word) {
        kept[word] &= word < plainFalse.size() ? plainFalse[word] : 0;
        anyFalse = anyFalse || kept[word] != 0;
    }
    return anyFalse && context.storePlainFalseOnEventProcess(kept);
}

void RuleEvaluator::keepOwnTextsFalse(const Selection& selection, std::size_t reached) {
    EvaluationCtx& context = *setup_.context;
    const std::vector<std::uint64_t>& kept = keptFalse_;
    for (std::size_t word = 0; word < kept.size(); ++word) {
        std::uint64_t bits = kept[word];
        if (reached != std::numeric_limits<std::size_t>::max()) {
            for (std::uint64_t each = bits; each != 0; each &= each - 1) {
                const auto condition = static_cast<std::uint32_t>(
                    word * 64 + static_cast<std::size_t>(std::countr_zero(each)));
                const auto range = selection.processGatedOf.find(condition);
                if (range == selection.processGatedOf.end() ||
                    selection.processGatedByCondition[range->second.first].firstPosition >=
                        reached) {
                    bits &= ~(std::uint64_t{1} << (condition % 64));
                }
            }
        }
        if (bits != 0) {
            context.storeOwnTextsFalse(word, bits);
        }
    }
}

void RuleEvaluator::settleVisited(const BaseEvent& event) {
    if (!event.process) {
        return;
    }
    RuleEvaluationCtx& stages = setup_.context->stages();
    const ProcessConditionsCache& cache = setup_.context->processConditionsCache();
    const std::uint64_t key = event.process->startKey;
    for (const std::uint32_t group : settleVisited_) {
        // Only a gate held True lets the group settle; one that is not would be asked again
        // at every event.
        const Gate& gate = settleGroups_[group].gate;
        const std::shared_ptr<ProcessInfo>& gated =
            gate.kind == Gate::Process ? event.process : event.process->parent();
        const ProcessConditionsCache::Entry* held =
            gated && cache.maxProcesses() != 0 ? cache.find(gated->startKey) : nullptr;
        if (held == nullptr || held->find(gate.condition) != EvaluationResult::True) {
            continue;
        }
        // Asked again each time: a record made moves the others.
        if (!RuleEvaluationCtx::holdsGroup(stages.settledGroups(key), group)) {
            stages.settleWhenMarked(key, group, settleGroups_[group].ruleIds);
        }
    }
}

bool RuleEvaluator::keyNotTrue(const Rule& rule, std::uint32_t key, BaseEvent& event) {
    return openOperationGate(rule, key, event) != kResultTrue;
}

const std::shared_ptr<const BaseEvent>& RuleEvaluator::eventClone(const BaseEvent& event) {
    if (!eventClone_) {
        eventClone_ = std::shared_ptr<const BaseEvent>(event.clone());
    }
    return eventClone_;
}

RuleEvaluator::RuleMatch RuleEvaluator::evaluateRule(const Rule& rule, bool isExclusion,
                                                     const std::shared_ptr<ProcessInfo>* process,
                                                     bool repeatAllowed, bool detectionOperation,
                                                     bool processConditionTrue) {
    EvaluationCtx& context = *setup_.context;
    std::optional<ExplainableEvaluationCtx> explaining;
    if (rule.isExplained() || explanation_) {
        explaining.emplace(&context);
    }
    Evaluation evaluation{explaining ? static_cast<IConditionEvaluationCtx&>(*explaining)
                                     : static_cast<IConditionEvaluationCtx&>(context),
                          {},
                          nullptr,
                          nullptr};

    const std::uint64_t stageMask = rule.stageMask();
    const bool processStage = (stageMask & 1U) != 0;
    const bool operationStage = (stageMask & ~std::uint64_t{1}) != 0;
    RuleMatch match;
    bool matched = false;
    if (!processStage && !operationStage) {
        match.result = kNoConditionsResult;
    } else {
        std::uint8_t processResult = kResultTrue;
        std::uint8_t operationResult = 0;
        if (processStage) {
            processResult = evaluateProcessStage(evaluation, rule, process, processConditionTrue);
        }
        if (operationStage && processResult == kResultTrue) {
            operationResult = evaluateOperationStage(evaluation, rule, process);
        }
        match.result = operationResult;
        if (processResult == kResultUndetermined || operationResult == kResultUndetermined) {
            match.result |= kUndetermined;
        }
        const StageMarks marks = evaluation.marks;
        if (!marks.isNew) {
            match.result |= kNotNewMatch;
        }
        if (detectionOperation && !rule.hasProcessCondition() && !rule.hasAncestorConditions() &&
            operationResult == kResultTrue && evaluation.operationProcess != nullptr &&
            !*evaluation.operationProcess) {
            matched = true;
            match.process = evaluation.operationProcess;
        } else if (marks.isNew || (repeatAllowed && operationResult == kResultTrue)) {
            if ((stageMask & ~marks.progress) == 0) {
                matched = true;
            } else {
                matched = !rule.allOperationsRequired() && marks.progress >= 2 &&
                          (marks.progress & 1U) == (stageMask & 1U);
            }
            if (matched) {
                match.process = evaluation.matched;
            }
        }
        matched = matched && match.process != nullptr;
    }

    if (explaining && rule.enabled()) {
        const bool toLog = rule.shouldExplain(matched);
        const bool toDump = explanation_ && (matched || isExclusion);
        if (toLog || toDump) {
            const std::string text = explaining->explanationText(
                isExclusion, utils::wideToUtf8(rule.name()),
                matched ? EvaluationResult::True : EvaluationResult::False);
            if (toLog) {
                logFormatted(setup_.reporting, 0, "{}", text);
            }
            if (toDump) {
                *explanation_ += text;
            }
        }
    }
    return match;
}

const std::shared_ptr<ProcessInfo>* RuleEvaluator::selectProcess(
    const Rule& rule, const std::shared_ptr<ProcessInfo>* process) {
    const EOperationType operation = setup_.context->getOperationType();
    if ((operation == ProcessStarted || operation == CreateProcess) &&
        !rule.operationConditions(CreateProcess).empty() && process != nullptr && *process) {
        if ((*process)->parent()) {
            return &(*process)->parent();
        }
        logFormatted(setup_.reporting, 0,
                     "Created child process '{}' was evaluated without it's parent.",
                     utils::wideToUtf8((*process)->imageFileName()));
    }
    return process;
}

// A quiet rule of a process gate's group keeps the event's own process (it has no creation
// conditions) and evaluates through the context itself, so its visit opens with this and,
// when the result is not True, ends with nothing matched, marked, logged or stored. Through
// the whole visit, the 8,000 first evaluations of a process's gate conditions cost about 900
// instructions each, the condition itself a quarter of that (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: RuleEvaluator::consume over both evaluators
// 17.88 M instructions to 16.13 M, the rules host 16.11 M to 14.49 M, the whole path 93.04 M
// to 91.79 M).
// A process's first child finds none of the walks that stop at it evaluated there: each such
// gate's head would come up to have its condition evaluated on the parent and the result kept.
// Nothing else reads or keeps anything at that position (the memo is the child's), so they are
// all kept here at once, from one read of their properties, before the first head; a drop of the
// parent's results later in the event makes the walk ask each rule again, as it would have.
void RuleEvaluator::recordParentGates(const Selection& selection, BaseEvent& event) {
    EvaluationCtx& context = *setup_.context;
    const ProcessConditionsCache& cache = context.processConditionsCache();
    if (!event.process || !event.process->parent() || cache.maxProcesses() == 0) {
        return;
    }
    const ProcessConditionsCache::Entry* held = cache.find(event.process->parent()->startKey);
    bool positioned = false;
    for (std::size_t word = 0; word < selection.parentGateBits.size(); ++word) {
        std::uint64_t open =
            selection.parentGateBits[word] & ~(held != nullptr ? held->heldBits(word) : 0);
        while (open != 0) {
            const auto condition = static_cast<std::uint32_t>(
                word * 64 + static_cast<std::size_t>(std::countr_zero(open)));
            open &= open - 1;
            if (!parentIndex_.indexes(condition)) {
                continue;
            }
            if (!positioned) {
                context.setCurrentRule(-1, false);
                context.setParentProcess(&event.process);
                if (!parentIndexRead_) {
                    parentIndex_.evaluate(context);
                    parentIndexRead_ = true;
                }
                positioned = true;
                // Most of a large set's conditions are one literal the parent's texts do not
                // hold: from here on they are kept False a word at a time, as their evaluations
                // one by one would keep them (callgrind, RuleEvaluatorConsumeDistinct/5000: see
                // the bench's header).
                parentKeptFalse_.assign(selection.parentGateBits.size(), 0);
                const std::vector<std::uint64_t>& plainFalse = parentIndex_.plainFalseRoots();
                bool any = false;
                for (std::size_t rest = word;
                     rest < parentKeptFalse_.size() && rest < plainFalse.size(); ++rest) {
                    parentKeptFalse_[rest] = plainFalse[rest] & selection.parentGateBits[rest] &
                                             ~(held != nullptr ? held->heldBits(rest) : 0) &
                                             (rest == word ? open : ~std::uint64_t{0});
                    any = any || parentKeptFalse_[rest] != 0;
                }
                if (any && context.storePlainFalseOnParent(parentKeptFalse_)) {
                    open &= ~parentKeptFalse_[word];
                    held = cache.find(event.process->parent()->startKey);
                }
            }
            context.evaluateOnParent(condition, parentIndex_);
        }
    }
}

std::uint8_t RuleEvaluator::openParentGate(const Rule& rule, std::uint32_t condition,
                                           BaseEvent& event) {
    EvaluationCtx& context = *setup_.context;
    context.setCurrentRule(rule.id(), false);
    // As the process stage positions a walk's first step.
    if (!context.setParentProcess(&event.process)) {
        return 0;
    }
    if (!parentIndexRead_) {
        parentIndex_.evaluate(context);
        parentIndexRead_ = true;
    }
    return resultOf(context.evaluateOnParent(condition, parentIndex_));
}

std::uint8_t RuleEvaluator::openProcessGate(const Rule& rule, std::uint32_t condition,
                                            BaseEvent& event, bool literals) {
    EvaluationCtx& context = *setup_.context;
    explanation_.reset();
    context.setCurrentRule(rule.id(), false);
    if (!context.setProcess(&event.process)) {
        return 0;
    }
    if (!literals) {
        return resultOf(context.evaluateOnEventProcess(condition));
    }
    // Every opening stands where this one does, so one read of the gates' properties serves
    // all of the event's.
    if (!processIndexRead_) {
        processIndex_.evaluate(context);
        processIndexRead_ = true;
    }
    return resultOf(context.evaluateOnEventProcess(condition, &processIndex_));
}

// A visit to a rule of an operation gate's group does nothing else before its one condition's
// result, and nothing after it unless the result is True: evaluateRule's records and
// evaluateOperationStage's checks were walked for every False (callgrind with the cache model,
// BM_AgentEventPath/ecs:1 over 2,000 processes: the rules host's 4,000 visits of the two file
// write rules 2.32 M instructions, their openings 1.30 M and the two visits after a True 0.03 M;
// the rules host's evaluateEvent 9.19 M to 8.20 M). A True is evaluated again by the visit,
// which finds it in the memo.
std::uint8_t RuleEvaluator::openOperationGate(const Rule& rule, std::uint32_t condition,
                                              BaseEvent& event) {
    EvaluationCtx& context = *setup_.context;
    explanation_.reset();
    context.setCurrentRule(rule.id(), false);
    // As evaluateOperationStage positions it: the gate's operation is a named one other than a
    // creation or an opening, which the event's own process is the target of.
    context.setupTargetProcessOperation(&event.process);
    return resultOf(context.evaluateCondition(context, condition));
}

std::uint8_t RuleEvaluator::evaluateProcessStage(Evaluation& evaluation, const Rule& rule,
                                                 const std::shared_ptr<ProcessInfo>* process,
                                                 bool processConditionTrue) {
    IConditionEvaluationCtx& ctx = evaluation.ctx;
    const std::shared_ptr<ProcessInfo>* chosen = selectProcess(rule, process);
    std::uint8_t result = kResultTrue;
    if (rule.hasProcessCondition()) {
        if (!ctx.setProcess(chosen)) {
            return 0;
        }
        if (!processConditionTrue) {
            result = resultOf(ctx.evaluateProcessCondition(
                ctx, static_cast<std::uint32_t>(rule.processCondition())));
        }
        if (result != kResultTrue) {
            return result;
        }
    }
    for (const AncestorCondition& ancestor : rule.ancestorConditions()) {
        if (ancestor.condition == -1 || !ctx.setParentProcess(chosen)) {
            return 0;
        }
        const auto index = static_cast<std::uint32_t>(ancestor.condition);
        result = resultOf(ctx.evaluateProcessCondition(ctx, index));
        while (result != kResultTrue && result != kResultUndetermined) {
            const auto [found, distance] = ctx.nextAncestor(ancestor.unique);
            if (!found || (ancestor.distance != -1 &&
                           static_cast<std::uint32_t>(ancestor.distance) < distance)) {
                break;
            }
            result = resultOf(ctx.evaluateProcessCondition(ctx, index));
        }
        if (result != kResultTrue) {
            return result;
        }
    }
    evaluation.mark(1, chosen);
    return kResultTrue;
}

std::uint8_t RuleEvaluator::evaluateOperationStage(Evaluation& evaluation, const Rule& rule,
                                                   const std::shared_ptr<ProcessInfo>* process) {
    IConditionEvaluationCtx& ctx = evaluation.ctx;
    const bool startWithParent =
        ctx.getOperationType() == ProcessStarted && process != nullptr && hasParent(*process);
    if (!ctx.isNamedOperation() && !startWithParent) {
        return 0;
    }
    ctx.setupTargetProcessOperation(process);
    const EOperationType operation = ctx.getOperationType();
    if (operation >= kNamedOperationCount) {
        return 0;
    }
    const std::vector<OperationCondition>& conditions = rule.operationConditions(operation);
    bool undetermined = false;
    const OperationCondition* hit = nullptr;
    for (const OperationCondition& condition : conditions) {
        const std::uint8_t result =
            condition.condition == -1 ? kResultTrue
                                      : resultOf(ctx.evaluateCondition(
                                            ctx, static_cast<std::uint32_t>(condition.condition)));
        if (result == kResultTrue) {
            hit = &condition;
            break;
        }
        undetermined = undetermined || result == kResultUndetermined;
    }
    if (hit == nullptr) {
        return undetermined ? kResultUndetermined : 0;
    }
    if (undetermined) {
        return kResultUndetermined;
    }
    const std::shared_ptr<ProcessInfo>* chosen = selectProcess(rule, process);
    evaluation.operationProcess = chosen;
    evaluation.mark(hit->stageBits, chosen);
    return hit->stageBits != 0 ? kResultTrue : 0;
}

void RuleEvaluator::emit(BaseEvent& event) {
    if (setup_.downstream != nullptr) {
        setup_.downstream->consume(&event);
    }
}

void RuleEvaluator::reportRuleHit(const BaseEvent::Timestamp& time, const Rule& rule,
                                  bool isExclusion, bool isEnabled) {
    RuleHitCount hit(time, RuleHitCountKey(rule.id(), isExclusion, isEnabled), 1);
    emit(hit);
}

void RuleEvaluator::reportTelemetryHit(const Rule& rule) {
    if (setup_.telemetry == nullptr || rule.guid().is_nil()) {
        return;
    }
    const telemetry::Metrics<std::string, telemetry::Counter<long long>> hit(
        boost::uuids::to_string(rule.guid()), telemetry::Counter<long long>{1});
    setup_.telemetry->addMetric("BackEnd/Rules_Hit", hit);
}

void RuleEvaluator::logParentMissing(std::string_view action, const TriggeredRuleContext& context,
                                     const Rule& rule) {
    const std::string image = context.matchedProcess
                                  ? utils::wideToUtf8(context.matchedProcess->imageFileName())
                                  : std::string("UNKNOWN");
    // The opening quote has never had a partner; log readers match the text as it is.
    logFormatted(setup_.reporting, 2, "\"{}: process \"{}\" doesn't have a parent. Rule: \"{}\"",
                 action, image, utils::wideToUtf8(rule.name()));
}

void RuleEvaluator::increaseRiskScore(const std::shared_ptr<ProcessInfo>& target, const Rule& rule,
                                      bool isParentProcess, const TriggeredRuleInfo& info,
                                      const TriggeredRuleContext& context) {
    if (setup_.applicationKind != ApplicationKind::Agent) {
        return;
    }
    const BaseEvent& trigger = *context.triggeringEvent;
    if (!trigger.internalTimestamp) {
        logFormatted(setup_.reporting, 2,
                     "Internal timestamp is not set. The IncreaseRiskScore action could not be "
                     "performed.");
        return;
    }
    const std::optional<RuleParameters> parameter = rule.actionParameter(
        isParentProcess ? action::IncreaseParentRiskScore : action::IncreaseRiskScore);
    if (!parameter || parameter->index() < 3) {
        return;
    }
    RiskScoreIncreasedEvent increased(target, trigger.timestamp, triggeredRule(info, context),
                                      isParentProcess,
                                      static_cast<std::int32_t>(std::get<3>(*parameter)), 0);
    increased.internalTimestamp = trigger.internalTimestamp;
    increased.relatedProcess = context.matchedProcess;
    emit(increased);
    if (target) {
        setup_.context->dropProcessConditions(target);
    }
}

void RuleEvaluator::produceAggregationEvent(const Rule& rule, const BaseEvent& event) {
    RuleMatchInfo hit;
    hit.ruleId = rule.id();
    hit.alarmUuid = getDetectionUuid(event).value_or(boost::uuids::uuid{});
    hit.triggerTime = event.timestamp;
    const hvr::ExtendedIncidentDefinition& definition = rule.extendedIncidentDefinition();
    if (const auto* sequence = boost::get<hvr::sequence::SequenceRuleDefinition>(&definition)) {
        hit.aggregateHash =
            aggregateHash(sequence->aggregateOn, setup_.context->getComputer(), event.process);
        SequenceStepInfo step;
        static_cast<RuleMatchInfo&>(step) = hit;
        step.currentStep = static_cast<std::uint32_t>(sequence->stepIndex);
        step.sequenceStepCount = static_cast<std::uint32_t>(sequence->stepCount);
        RuleMatchedSequenceStepEvent produced(event.timestamp, step);
        emit(produced);
    } else if (const auto* threshold =
                   boost::get<hvr::threshold::ThresholdRuleDefinition>(&definition)) {
        hit.aggregateHash =
            aggregateHash(threshold->aggregateOn, setup_.context->getComputer(), event.process);
        RuleMatchedThresholdHitEvent produced(event.timestamp, hit);
        emit(produced);
    }
}

void RuleEvaluator::executeActions(RuleActionTypes mask, bool notProcessStartOrEnd,
                                   const RuleEntry& entry,
                                   const std::vector<std::shared_ptr<Rule>>& disabledExclusions,
                                   const TriggeredRuleInfo& info,
                                   const TriggeredRuleContext& context) {
    const Rule& rule = *entry.rule;
    const BaseEvent& trigger = *context.triggeringEvent;
    const BaseEvent::Timestamp time = trigger.timestamp;
    const std::shared_ptr<ProcessInfo>& matched = context.matchedProcess;
    const std::shared_ptr<ProcessInfo> parent = matched ? matched->parent() : nullptr;
    const bool shouldClean = (mask & kCleanActions) != 0;
    const auto has = [mask](RuleActionTypes actions) { return (mask & actions) != 0; };
    const auto made = [&] { return triggeredRule(info, context); };

    if (has(action::TriggerDetection)) {
        for (const std::shared_ptr<Rule>& exclusion : disabledExclusions) {
            reportRuleHit(time, *exclusion, true, false);
        }
    }
    if (has(action::MarkAsResolved)) {
        if (const auto alarm = getDetectionUuid(trigger)) {
            MarkAsResolvedEvent resolved(made(), *alarm);
            emit(resolved);
        }
        if (has(action::TriggerDetection) && context.alarmUuid) {
            MarkAsResolvedEvent resolved(made(), *context.alarmUuid);
            emit(resolved);
        }
    }
    if (has(action::MarkAsScript)) {
        ScriptExecutedEvent produced(matched, time, made());
        emit(produced);
    }
    if (has(action::HideCommandLine)) {
        HideCommandLineEvent produced(matched, time, made());
        emit(produced);
    }
    if (has(action::BlockProcessExecutable | action::CleanAndBlockProcessExecutable)) {
        BlockProcessExecutableEvent produced(matched, time, made(), shouldClean, false);
        emit(produced);
    }
    if (has(action::BlockParentProcessExecutable | action::CleanAndBlockParentProcessExecutable)) {
        if (parent) {
            BlockProcessExecutableEvent produced(parent, time, made(), shouldClean, true);
            emit(produced);
        } else {
            logParentMissing("[Block|BlockClean]ParentProcessExecutable", context, rule);
        }
    }
    if (has(action::BlockModule | action::CleanAndBlockModule)) {
        if (const auto umid = eventModule(trigger, EventModuleUse::Block)) {
            BlockModuleEvent produced(*umid, matched, time, made(), shouldClean);
            emit(produced);
        }
    }
    if (has(action::IsolateFromNetwork)) {
        IsolationByRuleEvent produced(matched, time, made());
        emit(produced);
    }
    if (has(action::KillProcess)) {
        KillProcessEvent produced(matched, time, made(), false, false);
        emit(produced);
    }
    if (has(action::KillParentProcess)) {
        if (parent) {
            KillProcessEvent produced(parent, time, made(), true, false);
            emit(produced);
        } else {
            logParentMissing("KillParentProcess", context, rule);
        }
    }
    if (has(action::Shutdown)) {
        ShutdownEvent produced(matched, time, made());
        emit(produced);
    }
    if (has(action::LogOutUser)) {
        LogOutEvent produced(matched, time, made());
        emit(produced);
    }
    if (has(action::Reboot)) {
        RebootEvent produced(matched, time, made());
        emit(produced);
    }
    if (has(action::MarkModuleSuspicious)) {
        if (const auto umid = eventModule(trigger, EventModuleUse::MarkSuspicious)) {
            RuleMarkedSuspiciousModuleEvent produced(matched, time, made(), *umid);
            emit(produced);
        }
    }
    if (has(action::DropEvent) && notProcessStartOrEnd) {
        DropEvent produced(matched, time, made());
        emit(produced);
    }
    if (has(action::MarkAsCompromised)) {
        ExtractCompromisedProcess extract;
        trigger.accept(extract);
        if (extract.process) {
            MarkAsCompromisedEvent produced(extract.process, time, made());
            emit(produced);
            setup_.context->dropProcessConditions(extract.process);
        }
    }
    if (has(action::SubmitToSandvex)) {
        SubmitToSandvexEvent produced(matched, time, made(), kMaliciousTargetCurrent,
                                      matched ? matched->umid : UniqueModuleIdentifier());
        emit(produced);
    }
    if (has(action::SubmitParentToSandvex)) {
        if (parent) {
            SubmitToSandvexEvent produced(matched, time, made(), kMaliciousTargetParent,
                                          parent->umid);
            emit(produced);
        } else {
            logParentMissing("SubmitParentToSandvex", context, rule);
        }
    }
    if (has(action::SubmitModuleToSandvex)) {
        if (const auto umid = eventModule(trigger, EventModuleUse::Submit)) {
            SubmitToSandvexEvent produced(matched, time, made(), kMaliciousTargetModule, *umid);
            emit(produced);
        }
    }
    if (has(action::BlockProcessSuspiciousModules |
            action::CleanAndBlockProcessSuspiciousModules)) {
        std::vector<UniqueModuleIdentifier> modules;
        if (matched) {
            const auto held = matched->suspiciousModules();
            modules.assign(held.begin(), held.end());
        }
        BlockProcessSuspiciousModulesEvent produced(matched, time, made(), std::move(modules),
                                                    shouldClean);
        emit(produced);
    }
    if (has(action::ReportIncident)) {
        std::vector<TriggeredAlarmContext> alarms;
        if (context.alarmUuid) {
            alarms.emplace_back(0, *context.alarmUuid);
        }
        ReportIncidentEvent produced(rule.actionParameter(action::ReportIncident), matched, time,
                                     made(), rule.name(), std::move(alarms), std::nullopt);
        emit(produced);
        reportTelemetryHit(rule);
    }
    if (has(action::IncreaseRiskScore)) {
        increaseRiskScore(matched, rule, false, info, context);
    }
    if (has(action::IncreaseParentRiskScore)) {
        if (parent) {
            increaseRiskScore(parent, rule, true, info, context);
        } else {
            logParentMissing("IncreaseParentRiskScore", context, rule);
        }
    }
    if (has(action::TriggerDetection)) {
        RuleActivatedAlarmEvent alarm(
            matched, time, made(),
            TriggeredAlarmContext(rule.severity(),
                                  context.alarmUuid.value_or(boost::uuids::uuid{})));
        alarm.databaseEventId = trigger.databaseEventId;
        alarm.databaseClientId = trigger.databaseClientId;
        alarm.stateFlag = false;
        emit(alarm);
        reportTelemetryHit(rule);
    }
}

void RuleEvaluator::resetCache() {
    setup_.context->clearAllStages();
}

void RuleEvaluator::init(IReporting* reporting, ConfigurationManager* configuration,
                         const std::shared_ptr<INode>& computer, machine_data::OsFamily os,
                         IEventsConsumer* downstream) {
    setup_.os = os;
    selectionBuilt_ = false;
    fullSet_.reset();
    setup_.downstream = downstream;
    setup_.computer = computer;
    // The old context and its caches go before the new one is built.
    setup_.context.reset();
    setup_.context =
        makeEvaluationContext(reporting, configuration, setup_.conditions.get(), computer);
    prepare();
}

void RuleEvaluator::releaseCache() {
    setup_.context.reset();
}

void RuleEvaluator::updateRuleSet(const std::vector<RulesFilter>& filters) {
    if (filters.empty()) {
        rulesAreAll_ = true;
        if (fullSet_) {
            // As ordering and listing setup_.allRules again would make them.
            setup_.rules = std::move(fullSet_->rules);
            selection_ = std::move(fullSet_->selection);
            slotsBuilt_ = std::move(fullSet_->slotsBuilt);
            settleGroups_ = std::move(fullSet_->settleGroups);
            settleOf_ = std::move(fullSet_->settleOf);
            processIndex_ = std::move(fullSet_->processIndex);
            parentIndex_ = std::move(fullSet_->parentIndex);
            settleListed_.assign(settleGroups_.size(), 0);
            fullSet_.reset();
            if (setup_.context != nullptr) {
                setup_.context->stages().forgetSettled();
            }
            rulesOrdered_ = true;
            selectionBuilt_ = true;
            return;
        }
        setup_.rules = setup_.allRules;
    } else {
        if (rulesAreAll_ && rulesOrdered_ && selectionBuilt_) {
            fullSet_.emplace(SetAside{std::move(setup_.rules), std::move(selection_),
                                      std::move(slotsBuilt_), std::move(settleGroups_),
                                      std::move(settleOf_), std::move(processIndex_),
                                      std::move(parentIndex_)});
        }
        rulesAreAll_ = false;
        setup_.rules.clear();
        for (const RuleEntry& entry : setup_.allRules) {
            const bool kept =
                std::all_of(filters.begin(), filters.end(),
                            [&](const RulesFilter& f) { return f.ruleFilter(entry.rule); });
            if (!kept) {
                continue;
            }
            RuleEntry filtered{entry.rule, {}};
            for (const std::shared_ptr<Rule>& exclusion : entry.exclusions) {
                if (std::all_of(filters.begin(), filters.end(), [&](const RulesFilter& f) {
                        return f.exclusionFilter(exclusion);
                    })) {
                    filtered.exclusions.push_back(exclusion);
                }
            }
            setup_.rules.push_back(std::move(filtered));
        }
    }
    rulesOrdered_ = false;
    selectionBuilt_ = false;
    prepare();
}

void RuleEvaluator::reportMemoryUsage(IReporting* reporting) {
    logFormatted(reporting, 1, "RulesEngineMemoryUsage. conditions size: {}",
                 setup_.conditions ? setup_.conditions->size() : 0);
    logFormatted(reporting, 1, "RulesEngineMemoryUsage. providers size: {}",
                 setup_.providers.size());
}

}  // namespace rules
