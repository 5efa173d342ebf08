#pragma once
// The rule evaluator: applies an engine's rules to every event it consumes and passes what
// matched downstream as detections, rule-action events, stored-event marks, diagnostic
// dumps and rule hit counts. The consumed event itself is never passed on.
//
// Built by the engine's createEvaluator from an EvaluatorSetup: it owns its clones of the
// providers and conditions and its evaluation context, and shares the engine's compiled
// rules read-only. One thread at a time, no lock. Exceptions of conditions, providers or
// the downstream consumer leave consume; the consumer's result is ignored.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "rules/engine/AlarmDiagnosticDump.h"
#include "rules/engine/LiteralIndex.h"
#include "rules/engine/RulesEngine.h"

class ConstVisitor;

namespace rules {

class RuleEvaluator final : public IRuleEvaluator {
public:
    explicit RuleEvaluator(EvaluatorSetup&& setup);
    ~RuleEvaluator() override;

    // False only when the context refused the event (a process end, nothing to evaluate).
    bool consume(BaseEvent* event) override;
    void resetCache() override;
    void init(IReporting* reporting, ConfigurationManager* configuration,
              const std::shared_ptr<INode>& computer, machine_data::OsFamily os,
              IEventsConsumer* downstream) override;
    // The evaluator needs init before the next consume.
    void releaseCache() override;
    void updateRuleSet(const std::vector<RulesFilter>& filters) override;
    void reportMemoryUsage(IReporting* reporting) override;

    const EvaluatorSetup& setup() const { return setup_; }
    // The clock of the diagnostic dumps' "Time:" line; the system clock until set.
    void setDiagnosticClock(AlarmDiagnosticsWriter::Clock clock) {
        diagnosticClock_ = std::move(clock);
    }

    // On by default. Off, every event visits every rule and asks each for its OS, as a
    // reference for tests of the pre-selection.
    void setPreselection(bool enabled) {
        preselection_ = enabled;
        selectionBuilt_ = false;
        fullSet_.reset();
        prepare();
    }
    // On by default, with the pre-selection: an event visits only the rules it can still
    // satisfy (the index, see the comment above listRules). Off, the pre-selection's lists and
    // gates alone choose, as a reference for tests of the index.
    void setIndexed(bool enabled) {
        indexed_ = enabled;
        selectionBuilt_ = false;
        fullSet_.reset();
        prepare();
    }

    // Result word of one rule's evaluation: the operation result in the low byte, and
    // these bits.
    static constexpr std::uint32_t kNotNewMatch = 0x100;
    static constexpr std::uint32_t kUndetermined = 0x10000;

    struct RuleMatch {
        // The process the rule matched on; null when it did not match (it may point to an
        // empty record for a detection without a process).
        const std::shared_ptr<ProcessInfo>* process = nullptr;
        std::uint32_t result = 0;
    };

private:
    struct StageMarks {
        std::uint64_t progress = 0;
        bool isNew = false;
    };
    struct Evaluation;

    void orderRiskScoreFirst();
    // Orders the rules and makes every list and index of them, so that an event finds them
    // made: at creation and whenever the rules, the OS or the walk change.
    void prepare();
    // What, known False, settles a rule without evaluating it: its process condition on the
    // event's own process, its first ancestor walk, or its only condition for the operation.
    // With the index, a rule that can settle (settle, below) groups apart by its settle group
    // and by `key`, its only condition for the operation (-1: none).
    struct Gate {
        enum Kind : std::uint8_t { Process, Ancestor, Operation };
        Kind kind;
        std::uint32_t condition;
        bool unique = false;
        std::int32_t distance = -1;
        std::int32_t settle = -1;
        std::int32_t key = -1;
        friend bool operator==(const Gate&, const Gate&) = default;
    };
    // Rules whose process stage is their gate's one condition, on the event's own process or,
    // for an ancestor gate, first on its parent, which hold no condition for a creation, and
    // which neither explain themselves nor reset their progress on a match (DropEvent,
    // StoreEvent). Once a process has marked the process stage of every rule of such a group and
    // its cache holds the gate True, an event of that process whose operation they hold no
    // condition for (or only `key`, not True on it) can make none of them match, mark or store
    // anything: the group is passed over.
    struct SettleGroup {
        Gate gate;
        std::vector<std::int32_t> ruleIds;
    };
    // The position after the last rule of a gate group.
    static constexpr std::uint32_t kGroupEnd = 0xFFFFFFFF;
    // A rule to visit, the index of its gate's group in its selection (-1 when none), and the
    // position of the group's next rule (kGroupEnd after its last; unused when ungated).
    struct SelectedRule {
        std::uint32_t index;  // in setup_.rules
        std::int32_t group;
        std::uint32_t nextInGroup = kGroupEnd;
    };
    // The rules of one gate, from the position of the first, linked through nextInGroup in
    // ascending positions.
    struct GateGroup {
        Gate gate;
        std::uint32_t firstPosition;
    };
    // A group with a process gate, for the first pass over an event's groups.
    struct ProcessGated {
        std::uint32_t condition;
        std::uint32_t group;
        std::uint32_t firstPosition;
    };
    struct Selection {
        std::vector<SelectedRule> rules;
        std::vector<std::uint32_t> ungated;  // positions of the rules without a gate
        std::vector<GateGroup> groups;
        // The groups again, split by kind: those with a process gate, and the others by index.
        std::vector<ProcessGated> processGated;
        // With the index, the same by condition, and where each condition's run of them lies.
        std::vector<ProcessGated> processGatedByCondition;
        boost::unordered_flat_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>
            processGatedOf;
        // The process gates' conditions as bits, 64 conditions a word.
        std::vector<std::uint64_t> processGateBits;
        // With the index, those of them that no rule or exclusion of the list refers to but as
        // the process condition of a rule its gate groups: a process's first event may keep
        // them False a word at a time where the index finds them so, since nothing else of the
        // event reads them there.
        std::vector<std::uint64_t> processGatesAlone;
        // The ancestor gates whose walk stops at the parent, and their conditions as bits.
        std::vector<std::uint32_t> parentGated;
        // With the index, the same by condition, and where each condition's run of them lies.
        std::vector<std::uint32_t> parentGatedByCondition;
        boost::unordered_flat_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>
            parentGatedOf;
        std::vector<std::uint64_t> parentGateBits;
        // The first positions of the groups with an operation gate, which no event finds known
        // False before its first visit, and the groups of the other ancestor walks.
        std::vector<std::uint32_t> operationGatedHeads;
        std::vector<std::uint32_t> otherGated;
        // Nothing but process and parent gates: an event that finds them all known False
        // visits nothing (true as well for an empty list).
        bool gatesAlone = false;
        // An explanation or a diagnostic dump shows the results an event's earlier evaluations
        // left in the memo, and the values its providers are bound to: when a listed rule or an
        // exclusion of one explains itself or carries a diagnostic task, the list is walked
        // without the index, which evaluates less and binds otherwise.
        bool explains = false;
        // With the index: the conditions of the operation gates that it decides, and by each
        // the group it gates; the first positions of the groups of the others.
        mutable LiteralIndex operationIndex;
        boost::unordered_flat_map<std::uint32_t, std::uint32_t> operationGroupOf;
        std::vector<std::uint32_t> unindexedOperationHeads;
    };
    void buildSelection();
    // The settle groups and the index of the process gates' conditions.
    void buildSettleGroups();
    // True when the event finds every gate of `selection` known False before anything is
    // evaluated, and no rule without a gate: it visits nothing, and nothing need be walked.
    bool settledByGates(const Selection& selection, const BaseEvent& event);
    bool processGatesKnownFalse(const Selection& selection,
                                const ProcessConditionsCache::Entry* results);
    bool parentGatesKnownFalse(const Selection& selection, const BaseEvent& event) const;
    // The visits of an event that settledByGates did not settle, in the selection's order.
    [[gnu::noinline]] void walkSelection(const Selection& selection, BaseEvent* event);
    void visitRule(const SelectedRule& selected, bool processConditionTrue, EvaluationCtx& context,
                   BaseEvent* event, EOperationType operation, bool notProcessStartOrEnd,
                   bool repeatableOperation);
    const Selection& rulesFor(EOperationType operation);
    // Makes the list of a slot not made yet.
    [[gnu::noinline]] const Selection& listRules(std::size_t slot);
    bool gateKnownFalse(const Gate& gate, const BaseEvent& event) const;
    // Whether the event's process has settled the group's settle group (`settled` its records)
    // and `held`, the cached results of the process the gate reads (the event's own or its
    // parent), hold the gate True. A group without a key is then passed over whole; one with a
    // key when, at its head, the key is not True.
    static bool settledAndHeld(const Gate& gate, const ProcessConditionsCache::Entry* held,
                               const RuleEvaluationCtx::SettledGroups* settled) {
        return gate.settle >= 0 && held != nullptr &&
               RuleEvaluationCtx::holdsGroup(settled, static_cast<std::uint32_t>(gate.settle)) &&
               held->find(gate.condition) == EvaluationResult::True;
    }
    void noteSettleVisited(std::int32_t settle) {
        if (settle >= 0 && settleListed_[static_cast<std::size_t>(settle)] != walkSerial_) {
            settleListed_[static_cast<std::size_t>(settle)] = walkSerial_;
            settleVisited_.push_back(static_cast<std::uint32_t>(settle));
        }
    }
    // For a settled group with a key, whose gate holds: whether the key is not True on the
    // event, positioned as the operation stage positions it.
    bool keyNotTrue(const Rule& rule, std::uint32_t key, BaseEvent& event);
    // After a walk: the settle groups whose rules it visited, recorded as settled for the
    // event's process where every rule of theirs has now marked its process stage.
    void settleVisited(const BaseEvent& event);
    // The event's clone that the rules matching on it carry, made at the first match.
    const std::shared_ptr<const BaseEvent>& eventClone(const BaseEvent& event);
    // `processConditionTrue`: the rule's process condition was just evaluated True on
    // `process`, positioned as the process stage positions it, and is not evaluated again.
    RuleMatch evaluateRule(const Rule& rule, bool isExclusion,
                           const std::shared_ptr<ProcessInfo>* process, bool repeatAllowed,
                           bool detectionOperation, bool processConditionTrue = false);
    std::uint8_t evaluateProcessStage(Evaluation& evaluation, const Rule& rule,
                                      const std::shared_ptr<ProcessInfo>* process,
                                      bool processConditionTrue);
    // The opening of a visit to a rule of a process gate's group, up to its process
    // condition's result on the event's own process: all such a visit does unless the result
    // is True. With `literals`, the result is taken from the index of the process gates.
    std::uint8_t openProcessGate(const Rule& rule, std::uint32_t condition, BaseEvent& event,
                                 bool literals = false);
    // Before a walk's first visit, keeps False on the event's own process, as their openings
    // would, the gates of processGatesAlone that the index of the process gates finds False;
    // only while the process's cache holds nothing. keptFalse_ gets them, as bits (which
    // keepOwnTextsFalse reads). False when none was.
    bool keepProcessGatesFalse(const Selection& selection, BaseEvent& event);
    // What the openings of the gates keepProcessGatesFalse kept would have left in the results
    // kept by the process's texts: those whose first head lies before `reached` (the position of
    // the visit that dropped cached results or left by an exception; all of them otherwise).
    void keepOwnTextsFalse(const Selection& selection, std::size_t reached);
    // Keeps on the parent of the event's process every walk's condition that stops there and
    // that the parent's cache does not hold yet, as those walks' first steps would.
    void recordParentGates(const Selection& selection, BaseEvent& event);
    // The first step of a walk that stops at the parent, up to its condition's result there,
    // taken from the index of those walks' conditions.
    std::uint8_t openParentGate(const Rule& rule, std::uint32_t condition, BaseEvent& event);
    // The same for an operation gate's group: its one condition's result on the event's own
    // process, positioned as the operation stage positions it.
    std::uint8_t openOperationGate(const Rule& rule, std::uint32_t condition, BaseEvent& event);
    std::uint8_t evaluateOperationStage(Evaluation& evaluation, const Rule& rule,
                                        const std::shared_ptr<ProcessInfo>* process);
    const std::shared_ptr<ProcessInfo>* selectProcess(const Rule& rule,
                                                      const std::shared_ptr<ProcessInfo>* process);

    void executeActions(RuleActionTypes mask, bool notProcessStartOrEnd, const RuleEntry& entry,
                        const std::vector<std::shared_ptr<Rule>>& disabledExclusions,
                        const TriggeredRuleInfo& info, const TriggeredRuleContext& context);
    void produceAggregationEvent(const Rule& rule, const BaseEvent& event);
    void reportRuleHit(const BaseEvent::Timestamp& time, const Rule& rule, bool isExclusion,
                       bool isEnabled);
    void reportTelemetryHit(const Rule& rule);
    void increaseRiskScore(const std::shared_ptr<ProcessInfo>& target, const Rule& rule,
                           bool isParentProcess, const TriggeredRuleInfo& info,
                           const TriggeredRuleContext& context);
    void logParentMissing(std::string_view action, const TriggeredRuleContext& context,
                          const Rule& rule);
    void emit(BaseEvent& event);

    EvaluatorSetup setup_;
    // The providers of setup_.providers that an event's conditions touched, listed by the
    // providers themselves as it happens, to be reset after it. An event asks a few of the
    // thirty: stepping through the map's sixty nodes after every event cost more than the
    // resets (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the tree's steps 2.5 M
    // instructions, the evaluator's consume 67.3 M to 65.3 M, the whole path 207.9 M to
    // 206.5 M), and so did asking each of them in turn whether it was touched
    // (RuleEvaluator::consume over both evaluators 22.47 M to 21.70 M, the rules host 20.50 M
    // to 20.20 M, the whole path 134.06 M to 133.31 M).
    std::vector<IPropertiesProvider*> touchedProviders_;
    bool rulesOrdered_ = false;
    // Per operation (the named ones, then one slot for all others), the rules in evaluation
    // order that can do anything for an event of it; see rulesFor. All are made with the
    // rules (prepare), and made again whenever setup_.rules or the OS changes.
    bool preselection_ = true;
    bool indexed_ = true;
    bool selectionBuilt_ = false;
    std::vector<Selection> selection_;
    // Per slot: 0 until asked, 1 when its list is built, kSharesUnnamedList when it has none
    // of its own.
    static constexpr std::uint8_t kSharesUnnamedList = 2;
    std::vector<std::uint8_t> slotsBuilt_;
    // The whole rule set in its evaluation order, with its lists, put aside while a filter
    // chose a part of it and taken back when the filter goes: every batch with detections has
    // the extended incident rules evaluate them alone, and ordering and listing the thousand
    // rules again after each cost more than the detections' evaluation (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes, in runs where a batch with detections is not
    // the queue's last: RuleEvaluator::rulesFor 2.83 M instructions to 1.56 M, the lists of the
    // two evaluators' first events alone; the rules host 22.73 M to 21.46 M, the whole path
    // 136.65 M to 135.39 M). Dropped with the lists whenever what they are made from changes
    // (the OS, the pre-selection).
    struct SetAside {
        std::vector<RuleEntry> rules;
        std::vector<Selection> selection;
        std::vector<std::uint8_t> slotsBuilt;
        std::vector<SettleGroup> settleGroups;
        std::vector<std::int32_t> settleOf;
        LiteralIndex processIndex;
        LiteralIndex parentIndex;
    };
    std::optional<SetAside> fullSet_;
    // With the index: the settle groups, and by position in setup_.rules the rule's, -1 for none.
    std::vector<SettleGroup> settleGroups_;
    std::vector<std::int32_t> settleOf_;
    // Over the process gates' conditions; read at most once per event, at the first process
    // gate that needs it (processIndexRead_).
    LiteralIndex processIndex_;
    bool processIndexRead_ = false;
    // The same for the conditions of the walks that stop at the parent, read on the parent.
    LiteralIndex parentIndex_;
    bool parentIndexRead_ = false;
    // Per walk: the settle groups visited, listed once each (settleListed_ by group: the
    // walk's serial).
    std::vector<std::uint32_t> settleVisited_;
    std::vector<std::uint64_t> settleListed_;
    std::uint64_t walkSerial_ = 0;
    std::shared_ptr<const BaseEvent> eventClone_;
    bool rulesAreAll_ = true;  // setup_.rules holds every rule, as setup_.allRules
    // Per event: the next position of each gate group still to visit, as bits by position (a
    // position's rule names its group), and how many are set.
    std::vector<std::uint64_t> pendingHeads_;
    std::size_t pendingCount_ = 0;
    // Per walk: the process gates keepProcessGatesFalse kept, and the parent gates that
    // recordParentGates kept a word at a time.
    std::vector<std::uint64_t> keptFalse_;
    std::vector<std::uint64_t> parentKeptFalse_;
    // Open while the rule being tried has an active diagnostic task.
    std::optional<std::string> explanation_;
    AlarmDiagnosticsWriter::Clock diagnosticClock_;
};

// The alarm UUID of the six alarm event classes; empty for every other event.
std::optional<boost::uuids::uuid> getDetectionUuid(const BaseEvent& event);

// SHA-1 over what an aggregated rule groups its matches by: the computer node's UUID (when
// any kind is listed) and, per kind, the start key of the event's process (1) or of its
// parent (2), little-endian. The SHA-1 of nothing for an empty list.
std::array<std::uint8_t, 20> aggregateHash(const std::vector<hvr::AggregationKind>& kinds,
                                           const std::shared_ptr<INode>& computer,
                                           const std::shared_ptr<ProcessInfo>& process);

}  // namespace rules
