#pragma once
// The evaluation contexts the rule evaluator hands to conditions and providers, and the
// caches behind them. Three classes, each deriving from the one before:
//
// - ConditionEvaluationCtx holds the classification of the current event and where the
//   evaluation is positioned (the event, its process, the created or opened process, the
//   parent, a further ancestor), and evaluates pool conditions without caching.
// - CachedConditionEvaluationCtx keeps results: a memo for the current event at levels 0 to
//   3, a table for deeper ancestors by level and process, and per process the results of
//   process conditions, which survive from event to event.
// - EvaluationCtx is what one rule evaluator owns: its own classification, the per-event
//   entry point setEvent, and the stage bits each rule has collected per process.
//
// A context has no lock: it serves one evaluator, one event at a time. It does not own the
// condition pool, the events or the processes; the positioned process and the
// classification point into the current event and are valid only while it is evaluated.
// Per-process state is keyed by the process start key, never by the pid.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "rules/conditions/ICondition.h"
#include "rules/engine/ClassifiedEvent.h"
#include "rules/engine/IConditionEvaluationCtx.h"

class IReporting;

namespace rules {

class LiteralIndex;

// Tag of the allocation counter of the ancestor result table.
struct AncestorEvaluations {};

template <class T, class Tag>
using TrackedAllocator = hvalloc::track::LoggingAllocator<T, Tag>;

// Process conditions' results per process, kept across events. Bounded by a process count
// and emptied as a whole when over it, at the start of an event; never evicted one by one.
class ProcessConditionsCache {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Results = boost::unordered_flat_map<
        std::uint32_t, EvaluationResult, boost::hash<std::uint32_t>, std::equal_to<>,
        TrackedAllocator<std::pair<const std::uint32_t, EvaluationResult>, ProcessConditionsCache>>;
    // One process's results. A result is stored once and stays until the whole entry goes.
    class Entry {
    public:
        // Writes through it keep the False bits in step.
        class Slot {
        public:
            Slot& operator=(EvaluationResult result) {
                entry_.assign(index_, result);
                return *this;
            }

        private:
            friend class Entry;
            Slot(Entry& entry, std::uint32_t index) : entry_(entry), index_(index) {}
            Entry& entry_;
            std::uint32_t index_;
        };
        Slot operator[](std::uint32_t index) { return Slot(*this, index); }
        // Throws std::out_of_range when nothing is held for `index`.
        EvaluationResult at(std::uint32_t index) const {
            const std::optional<EvaluationResult> found = find(index);
            if (!found) {
                throw std::out_of_range("no result held for the condition");
            }
            return *found;
        }
        std::size_t size() const { return count_; }
        // Holds nothing again, keeping its room.
        void clear() {
            std::fill(bits_.begin(), bits_.end(), 0);
            others_.clear();
            count_ = 0;
        }
        // The result held for `index`, or none. The block's bounds are checked once for its
        // three words: a process's first event finds nothing held for each of its gate
        // conditions (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 8,400 openings
        // of process gates 4.71 M instructions to 4.65 M, the local filter 2.32 M to 2.30 M).
        [[gnu::always_inline]] std::optional<EvaluationResult> find(std::uint32_t index) const {
            const std::size_t block = index / 64 * kWordsPerBlock;
            if (block + kWordsPerBlock > bits_.size()) {
                return std::nullopt;
            }
            const std::uint64_t mask = std::uint64_t{1} << (index % 64);
            if ((bits_[block + kHeld] & mask) == 0) {
                return std::nullopt;
            }
            if ((bits_[block + kFalse] & mask) != 0) {
                return EvaluationResult::False;
            }
            if ((bits_[block + kTrue] & mask) != 0) {
                return EvaluationResult::True;
            }
            return otherAt(index);
        }
        // Keeps the first result stored for `index`; `conditionCount` is the pool's size.
        // Checked and grown in place, and put() inline: a process's first evaluations store a
        // result each (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 8,400 stores
        // 0.70 M instructions to 0.57 M, the rules host 16.24 M to 16.11 M, the whole path
        // 108.28 M to 108.17 M). Inline itself, with find, and the map of the other results out
        // of line: evaluateProcessCondition 4.96 M to 4.57 M, the rules host 11.49 M to 11.18 M.
        // An entry's first store grows it out of line, so that the rest stay small, and both
        // find and store are inlined where a gate opens (callgrind, BM_AgentEventPath/ecs:1
        // over 400 processes: the 8,400 openings of process gates 4.45 M instructions to
        // 4.29 M, the rules host 8.47-8.53 M to 8.31-8.37 M; both forced inline, 4.24 M and
        // 8.27 M).
        [[gnu::always_inline]] void store(std::uint32_t index, EvaluationResult result,
                                          std::size_t conditionCount) {
            const std::size_t block = index / 64 * kWordsPerBlock;
            if (block + kWordsPerBlock > bits_.size()) {
                storeGrowing(index, result, conditionCount);
                return;
            }
            if (((bits_[block + kHeld] >> (index % 64)) & 1U) != 0) {
                return;
            }
            ++count_;
            put(index, result);
        }
        // store(index, False) for every condition of `bits`, those of 64 * word to 64 * word + 63,
        // in one step.
        void storeFalseWord(std::size_t word, std::uint64_t bits, std::size_t conditionCount) {
            const std::size_t block = word * kWordsPerBlock;
            if (block + kWordsPerBlock > bits_.size()) {
                reserveBits(static_cast<std::uint32_t>(word * 64), conditionCount);
            }
            const std::uint64_t fresh = bits & ~bits_[block + kHeld];
            bits_[block + kHeld] |= fresh;
            bits_[block + kFalse] |= fresh;
            count_ += static_cast<std::size_t>(std::popcount(fresh));
        }
        // storeFalseWord for each word of `words`.
        void storeFalseWords(const std::vector<std::uint64_t>& words, std::size_t conditionCount) {
            for (std::size_t word = 0; word < words.size(); ++word) {
                if (words[word] != 0) {
                    storeFalseWord(word, words[word], conditionCount);
                }
            }
        }
        // Whether the results hold False for `index`, read from a bit kept beside them: the
        // gates of one event ask this of its process for every gate group, and the map's
        // lookup took most of their cost. With the ask inline (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream, three passes of the
        // queue each: the 92,401 gate checks 6.32 M instructions to 4.56 M, the bits' upkeep
        // 0.37 M more, the rules host 22.63 M to 21.29 M, the whole path 136.15 M to 134.87 M).
        bool holdsFalse(std::uint32_t index) const {
            const std::size_t word = index / 64 * kWordsPerBlock + kFalse;
            return word < bits_.size() && ((bits_[word] >> (index % 64)) & 1U) != 0;
        }
        // The False bits of conditions 64 * word to 64 * word + 63.
        std::uint64_t falseBits(std::size_t word) const {
            const std::size_t at = word * kWordsPerBlock + kFalse;
            return at < bits_.size() ? bits_[at] : 0;
        }
        // The same for the conditions it holds a result for.
        std::uint64_t heldBits(std::size_t word) const {
            const std::size_t at = word * kWordsPerBlock + kHeld;
            return at < bits_.size() ? bits_[at] : 0;
        }

    private:
        // Each 64 conditions have three words in bits_: held, False, True.
        static constexpr std::size_t kHeld = 0;
        static constexpr std::size_t kFalse = 1;
        static constexpr std::size_t kTrue = 2;
        static constexpr std::size_t kWordsPerBlock = 3;

        bool bit(std::uint32_t index, std::size_t kind) const {
            const std::size_t word = index / 64 * kWordsPerBlock + kind;
            return word < bits_.size() && ((bits_[word] >> (index % 64)) & 1U) != 0;
        }
        void assign(std::uint32_t index, EvaluationResult result);
        void storeGrowing(std::uint32_t index, EvaluationResult result, std::size_t conditionCount);
        // Makes room for `index`, and for a pool of `conditionCount` at once.
        void reserveBits(std::uint32_t index, std::size_t conditionCount);
        void put(std::uint32_t index, EvaluationResult result) {
            const std::size_t block = index / 64 * kWordsPerBlock;
            const std::uint64_t mask = std::uint64_t{1} << (index % 64);
            bits_[block + kHeld] |= mask;
            if (result == EvaluationResult::False) {
                bits_[block + kFalse] |= mask;
            } else if (result == EvaluationResult::True) {
                bits_[block + kTrue] |= mask;
            } else {
                putOther(index, result);
            }
        }
        // The results other than True and False, kept by condition.
        EvaluationResult otherAt(std::uint32_t index) const;
        void putOther(std::uint32_t index, EvaluationResult result);

        // True and False, by far the most results, are bits alone: a map's insert for each of
        // a process's first evaluations was the largest part of its upkeep (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes: the 8,400 stores 1.15 M instructions to
        // 0.70 M, evaluateProcessCondition 5.80 M to 5.33 M, the rules host 16.60 M to 16.24 M,
        // the whole path 108.82 M to 108.28 M). Fail and Uninit are kept by condition here.
        std::vector<std::uint64_t, TrackedAllocator<std::uint64_t, ProcessConditionsCache>> bits_;
        Results others_;
        std::size_t count_ = 0;
    };
    using Entries = std::unordered_map<
        std::uint64_t, Entry, std::hash<std::uint64_t>, std::equal_to<>,
        TrackedAllocator<std::pair<const std::uint64_t, Entry>, ProcessConditionsCache>>;

    // `maxProcesses` 0 switches the cache off. An empty clock reads the system clock.
    ProcessConditionsCache(IReporting* reporting, std::uint64_t maxProcesses, Clock clock = {});
    // It keeps where its last found entry is.
    ProcessConditionsCache(const ProcessConditionsCache&) = delete;
    ProcessConditionsCache& operator=(const ProcessConditionsCache&) = delete;

    std::uint64_t maxProcesses() const { return maxProcesses_; }
    // Empties the cache when it holds more than maxProcesses processes, and says so in the
    // log at most once every 600 seconds. True when it emptied it.
    bool resetIfFull() { return entries_.size() > maxProcesses_ && reset(); }
    void dropProcess(std::uint64_t startKey) {
        lastFound_.reset();
        auto node = entries_.extract(startKey);
        if (node && spareEntries_.size() < kSpareEntries) {
            node.mapped().clear();
            spareEntries_.push_back(std::move(node));
        }
    }
    // The results of one process, created empty when absent (the process then counts).
    Entry& resultsOf(std::uint64_t startKey) {
        // The entry is kept as the last found as well: an event's visits and the gate checks
        // after them ask for the same process (callgrind, BM_AgentEventPath/ecs:1 over 400
        // processes: RuleEvaluator::consume over both evaluators 21.31 M instructions to
        // 21.00 M, the rules host 20.04 M to 19.70 M).
        if (lastFound_ && lastFound_->key == startKey && lastFound_->entry != nullptr) {
            // Found in entries_, which find() sees as const alone.
            return const_cast<Entry&>(*lastFound_->entry);
        }
        auto found = entries_.find(startKey);
        if (found == entries_.end()) {
            found = insertEntry(startKey);
        }
        lastFound_ = LastFound{startKey, &found->second};
        return found->second;
    }
    std::size_t size() const { return entries_.size(); }
    // The results of one process; null when it has none.
    const Entry* find(std::uint64_t startKey) const {
        // The gates of one event ask for its process a dozen times or more: its entry is kept
        // from the last ask (entries stay where they are until erased). Looked up each time,
        // the 66,802 asks of the rules host took 5.56 M instructions, 4.66 M so (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes of the replay stream; the gates 7.22 M to
        // 6.32 M).
        if (!lastFound_ || lastFound_->key != startKey) {
            const auto found = entries_.find(startKey);
            lastFound_ = LastFound{startKey, found == entries_.end() ? nullptr : &found->second};
        }
        return lastFound_->entry;
    }
    bool contains(std::uint64_t startKey) const { return entries_.contains(startKey); }
    const Entries& entries() const { return entries_; }

private:
    // An ended process's entry, emptied, waits with its node and its room for the pool's
    // results to be the next new process's: each process's first event made both afresh, and
    // its end freed them (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 8,400
    // openings of process gates 4.65 M instructions to 4.45 M, the local filter 2.30 M to
    // 2.10-2.12 M, the rules host 8.66 M to 8.49-8.56 M).
    static constexpr std::size_t kSpareEntries = 8;
    Entries::iterator insertEntry(std::uint64_t startKey);
    // resetIfFull's emptying, out of line: it is asked at the start of every event.
    bool reset();

    IReporting* reporting_;
    std::uint64_t maxProcesses_;
    Clock clock_;
    std::optional<std::chrono::system_clock::time_point> lastResetReport_;
    Entries entries_;
    std::vector<Entries::node_type> spareEntries_;
    struct LastFound {
        std::uint64_t key = 0;
        const Entry* entry = nullptr;
    };
    mutable std::optional<LastFound> lastFound_;
};

// The stage bits that each rule (and, apart, each exclusion) has collected per process:
// bit 0 the process stage, bits 1 to 63 the operation stages. Held per process, then per
// rule, so that a process's start, exec or end touches only that process's rules: held per
// rule first, every start and end walked every rule (9.5 % of the rules bench with 1,000
// rules, perf).
class RuleEvaluationCtx {
public:
    using RuleStages = boost::unordered_flat_map<
        std::int32_t, std::uint64_t, boost::hash<std::int32_t>, std::equal_to<>,
        TrackedAllocator<std::pair<const std::int32_t, std::uint64_t>, RuleEvaluationCtx>>;
    using StageTable = boost::unordered_flat_map<
        std::uint64_t, RuleStages, boost::hash<std::uint64_t>, std::equal_to<>,
        TrackedAllocator<std::pair<const std::uint64_t, RuleStages>, RuleEvaluationCtx>>;

    RuleEvaluationCtx();

    void setCurrentRule(std::int32_t id, bool isExclusion) {
        currentRuleId_ = id;
        isExclusion_ = isExclusion;
    }
    // An exec keeps every rule's operation stages of the process and forgets its process
    // stage; a start or end forgets the process altogether. Most events affect no process:
    // they are told so inline, and the rare steps of the memo's reset wait out of line
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the two evaluators' 5,640
    // EvaluationCtx::setEvent 1.20 M instructions to 1.08 M, the rules host's evaluateEvent 6.86 M
    // to 6.83 M, the local filter 1.98 M to 1.91 M, the whole path 62.46 M to 61.92 M).
    //
    // A process's start or end finds both tables empty unless some rule has marked a stage
    // since they last emptied, and most rule sets mark none for most processes: the walk over
    // the affected processes and the two tables is left out then (callgrind with the cache
    // model, BM_AgentEventPath/ecs:1 over 2,000 processes: the two evaluators' 28,042
    // EvaluationCtx::setEvent 4.77 M instructions to 4.32 M).
    void init(const ClassifiedEvent& classification) {
        if (classification.affectedProcesses().state != EventAffectProcessState::None &&
            (!ruleStages_.empty() || !exclusionStages_.empty() || !settled_.empty())) {
            forgetAffected(classification);
        }
    }
    // (accumulated bits, none of `stages` was set before); (0, false) for no process.
    std::pair<std::uint64_t, bool> markStages(std::uint64_t stages,
                                              const std::shared_ptr<ProcessInfo>* process);
    void clearStages(const std::shared_ptr<ProcessInfo>* process);
    void clearAllStages();

    // The bits of the current table; 0 when none are held.
    std::uint64_t stagesOf(std::int32_t id, bool isExclusion, std::uint64_t startKey) const;
    const StageTable& stageTable(bool isExclusion) const {
        return isExclusion ? exclusionStages_ : ruleStages_;
    }

    // Settled groups: sets of rules, numbered by the evaluator, all of whose process stages a
    // process has marked. A record says so only while none of the process's rule bits has been
    // cleared since it was made: every clear of them (an exec, a start or end, clearStages of a
    // rule, clearAllStages) drops the process's records, so that a rule marked again is seen
    // to be new.
    using SettledGroups = std::vector<std::uint64_t>;
    // The process's records, one bit per group; null when it has none.
    const SettledGroups* settledGroups(std::uint64_t startKey) const {
        if (settled_.empty()) {
            return nullptr;
        }
        const auto found = settled_.find(startKey);
        return found == settled_.end() ? nullptr : &found->second;
    }
    static bool holdsGroup(const SettledGroups* groups, std::uint32_t group) {
        return groups != nullptr && group / 64 < groups->size() &&
               (((*groups)[group / 64] >> (group % 64)) & 1U) != 0;
    }
    // Records `group` as settled for the process when every rule of `ruleIds` has its process
    // stage (bit 0) marked for it; true when it did.
    bool settleWhenMarked(std::uint64_t startKey, std::uint32_t group,
                          const std::vector<std::int32_t>& ruleIds);
    // The evaluator renumbered its groups.
    void forgetSettled() { settled_.clear(); }

private:
    StageTable& table() { return isExclusion_ ? exclusionStages_ : ruleStages_; }
    // The stages of one process in the current table, created when absent. The last found is
    // kept: an event's visits mark the same process rule after rule, and the two lookups were
    // most of a mark (callgrind, RuleEvaluatorConsume/5000/50: see the rules bench's header).
    RuleStages& stagesFor(std::uint64_t startKey) {
        StageTable* current = &table();
        if (lastTable_ != current || lastKey_ != startKey || lastStages_ == nullptr) {
            // An insert may move every process's stages: only the one kept is held.
            lastStages_ = &(*current)[startKey];
            lastTable_ = current;
            lastKey_ = startKey;
        }
        return *lastStages_;
    }
    void forgetLastStages() { lastStages_ = nullptr; }
    void forgetAffected(const ClassifiedEvent& classification);

    StageTable* lastTable_ = nullptr;
    std::uint64_t lastKey_ = 0;
    RuleStages* lastStages_ = nullptr;
    std::int32_t currentRuleId_ = -1;
    bool isExclusion_ = false;
    StageTable ruleStages_;
    StageTable exclusionStages_;
    boost::unordered_flat_map<
        std::uint64_t, SettledGroups, boost::hash<std::uint64_t>, std::equal_to<>,
        TrackedAllocator<std::pair<const std::uint64_t, SettledGroups>, RuleEvaluationCtx>>
        settled_;
};

class ConditionEvaluationCtx : public IConditionEvaluationCtx {
public:
    // The pool is borrowed and must outlive the context.
    ConditionEvaluationCtx(ConditionList* conditions, std::shared_ptr<INode> computer);

    EvaluationOutcome evaluateCondition(IConditionEvaluationCtx& outer,
                                        std::uint32_t conditionIndex) override;
    bool allowsShortCircuit() const override { return true; }
    bool setProcess(const std::shared_ptr<ProcessInfo>* process) override;
    bool setParentProcess(const std::shared_ptr<ProcessInfo>* process) override;
    // Outside a positioned process it finds nothing and stays where it is.
    std::pair<bool, std::uint32_t> nextAncestor(bool unique) override;
    bool setupTargetProcessOperation(const std::shared_ptr<ProcessInfo>* process) override;
    const BaseEvent* getEvent() const override { return classification_.event(); }
    EOperationType getOperationType() const override { return operationType_; }
    bool isNamedOperation() const override { return operationType_ < kNamedOperationCount; }
    const std::shared_ptr<INode>& getComputer() const override { return computer_; }
    const ProcessInfo* getProcess() const override;
    std::uint32_t getProcessLevel() const override { return processLevel_; }
    std::uint32_t getProcessDistance() const override { return processDistance_; }
    ProcessPosition getProcessPosition() const override {
        return {classification_.event(), process_ == nullptr ? nullptr : process_->get(),
                processLevel_, processDistance_};
    }
    bool isProcessScope() const override { return level_ > 0; }
    std::wstring describeCondition(std::uint32_t conditionIndex,
                                   const std::optional<std::wstring>& actualValue) const override;

    // Takes the classification over; false when the event is not to be evaluated (a process
    // end, or nothing to evaluate).
    virtual bool init(const ClassifiedEvent& classification);
    virtual EOperationType resetOperationType();

    std::int16_t level() const { return level_; }

protected:
    static constexpr std::int16_t kMaxLevel = 256;

    // init's steps, not virtual, so that the derived context's init takes them inline.
    bool takeClassification(const ClassifiedEvent& classification);

    // Distance 0 and the depth of the positioned process; false when there is none.
    bool takePositionedDepth();

    // The depth of a process, which walks its ancestry: the event's own process and its parent
    // are positioned on by most evaluations of an event, and their depths are found once
    // (callgrind, RuleEvaluatorConsume/5000/50: see the rules bench's header).
    std::uint32_t depthOf(const ProcessInfo& process);

    ConditionList* conditions_;
    std::shared_ptr<INode> computer_;
    const ProcessInfo* eventProcess_ = nullptr;
    std::uint32_t eventProcessDepth_ = 0;  // 0 until asked
    ClassifiedEvent classification_;
    EOperationType operationType_ = NoOperation;
    const std::shared_ptr<ProcessInfo>* process_ = nullptr;
    std::uint32_t processLevel_ = 0;
    std::uint32_t processDistance_ = 0;
    std::int16_t level_ = -1;
};

// What the cached evaluation did, for measuring rule sets: how often a result was asked of
// the caches, how often one of them had it, and how many property comparisons ran. Counted
// only while a caller has attached a record, so that evaluation pays one test of a null
// pointer otherwise.
struct EvaluationCounters {
    std::uint64_t lookups = 0;
    std::uint64_t cacheHits = 0;
    std::uint64_t comparisons = 0;
};

class CachedConditionEvaluationCtx : public ConditionEvaluationCtx {
public:
    CachedConditionEvaluationCtx(IReporting* reporting, std::uint64_t maxProcesses,
                                 ConditionList* conditions, std::shared_ptr<INode> computer,
                                 ProcessConditionsCache::Clock clock = {});

    EvaluationOutcome evaluateCondition(IConditionEvaluationCtx& outer,
                                        std::uint32_t conditionIndex) override;
    EvaluationOutcome evaluateProcessCondition(IConditionEvaluationCtx& outer,
                                               std::uint32_t conditionIndex) override;
    // evaluateProcessCondition(*this, conditionIndex) with the context positioned by
    // setProcess on the event's own process, as a process gate opens. Where the result would
    // be computed, it is taken from `literals` when given: an index that indexes the condition
    // and was evaluated at this position during this event.
    EvaluationOutcome evaluateOnEventProcess(std::uint32_t conditionIndex,
                                             const LiteralIndex* literals = nullptr);
    // evaluateProcessCondition(*this, conditionIndex) with the context positioned by
    // setParentProcess on the parent of the event's process, where the memo serves no place: a
    // result the parent's cache does not hold is taken from `literals`, an index that indexes
    // the condition and was evaluated at this position during this event.
    EvaluationOutcome evaluateOnParent(std::uint32_t conditionIndex, const LiteralIndex& literals);
    // What evaluateOnEventProcess(index, literals) leaves in the per-process cache for each
    // condition of `words` (64 a word), all of them roots its index holds plain False, before
    // this event evaluated anything: False kept where the cache holds nothing. The memo is left
    // empty for them, which every later ask reads as the cache's False. False, and nothing
    // done, where the context is not positioned so that evaluateOnEventProcess would take the
    // index.
    bool storePlainFalseOnEventProcess(const std::vector<std::uint64_t>& words);
    // The rest of what those evaluations leave: their False in the results kept by the
    // process's texts, for the conditions of `bits` (64 * word to 64 * word + 63) that read
    // those texts alone.
    void storeOwnTextsFalse(std::size_t word, std::uint64_t bits);
    // What evaluateOnParent leaves for each condition of `words` (64 a word), all of them roots
    // its index holds plain False (plainFalseRoots): False kept where the parent's cache holds
    // nothing. False, and nothing done, where the context is not positioned so that
    // evaluateOnParent would take the index.
    bool storePlainFalseOnParent(const std::vector<std::uint64_t>& words);
    // What evaluating `conditionIndex` there leaves in this event's memo when the per-process
    // cache holds `held` for it, for a caller that passes over the rules that would evaluate it.
    void noteHeldOnEventProcess(std::uint32_t conditionIndex, EvaluationResult held) {
        if (!memoEnabled_ || memoProcessKey_ == kNoProcessKey || conditionIndex >= memo_.size()) {
            return;
        }
        evaluatedThisEvent_ = true;
        constexpr unsigned kShift = 2U;  // level 1
        std::uint8_t& packed = memo_[conditionIndex];
        if (((packed >> kShift) & 3U) == kEmptyResult) {
            touchMemo(conditionIndex);
            packed = static_cast<std::uint8_t>((packed & ~(3U << kShift)) |
                                               (static_cast<unsigned>(held) << kShift));
        }
    }
    bool init(const ClassifiedEvent& classification) override;

protected:
    // init's body, not virtual, so that the derived context's setEvent takes it inline.
    bool takeEvent(const ClassifiedEvent& classification);

public:
    void setMemoEnabled(bool enabled) { memoEnabled_ = enabled; }
    // Borrowed, may be null (no counting); must outlive its attachment.
    void setCounters(EvaluationCounters* counters) { counters_ = counters; }
    void dropProcessConditions(const std::shared_ptr<ProcessInfo>& process);
    const ProcessConditionsCache& processConditionsCache() const { return processConditionsCache_; }
    // True when, during this event, `conditionIndex` was evaluated as a process condition on
    // the event's own process and both the memo and the per-process cache now hold False
    // for it: evaluating it there again returns False and changes nothing. Cleared with the
    // memo and when the event's process loses its cached results.
    bool knownFalseOnEventProcess(std::uint32_t conditionIndex) const {
        return conditionIndex < eventProcessFalse_.size() &&
               eventProcessFalse_[conditionIndex] != 0;
    }
    // knownFalseOnEventProcess, or, before this event evaluated it there, the per-process cache
    // holds False for it on the event's own process and the memo holds nothing else: evaluating
    // it there returns that False and writes nothing but the same False into this event's memo.
    // Inline, as the gates ask it for every gate group of every event.
    bool knownFalseForEventProcess(std::uint32_t conditionIndex) const {
        return knownFalseForEventProcess(conditionIndex, eventProcessResults());
    }
    // The same, with `results` as eventProcessResults gave them since the last evaluation or
    // drop of results: a caller asking for many conditions in a row finds the entry once.
    bool knownFalseForEventProcess(std::uint32_t conditionIndex,
                                   const ProcessConditionsCache::Entry* results) const {
        if (!evaluatedThisEvent_) {
            // The memo and the record hold nothing yet: the cache's False alone settles it. An
            // event's first pass over its gate groups asks this of every process gate
            // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: RuleEvaluator::consume
            // over both evaluators 15.66 M instructions to 15.22 M, the rules host 14.06 M to
            // 13.52 M).
            return results != nullptr && conditionIndex < memo_.size() &&
                   results->holdsFalse(conditionIndex);
        }
        if (knownFalseOnEventProcess(conditionIndex)) {
            return true;
        }
        if (results == nullptr || conditionIndex >= memo_.size() ||
            !results->holdsFalse(conditionIndex)) {
            return false;
        }
        // The memo's place of a process condition on the event's own process (level 1).
        const auto stored = static_cast<std::uint8_t>((memo_[conditionIndex] >> 2U) & 3U);
        return stored == kEmptyResult ||
               stored == static_cast<std::uint8_t>(EvaluationResult::False);
    }
    // The per-process results of the event's own process; null when there are none.
    const ProcessConditionsCache::Entry* eventProcessResults() const {
        return processConditionsCache_.maxProcesses() == 0 || memoProcessKey_ == kNoProcessKey
                   ? nullptr
                   : processConditionsCache_.find(memoProcessKey_);
    }
    // True when evaluating `conditionIndex` as an operation condition on the event's own
    // process (level 0) would return the False this event's memo already holds, without
    // storing anything.
    bool knownFalseInOperationMemo(std::uint32_t conditionIndex) const {
        return memoEnabled_ && memoProcessKey_ != kNoProcessKey && conditionIndex < memo_.size() &&
               (memo_[conditionIndex] & 3U) == static_cast<std::uint8_t>(EvaluationResult::False);
    }
    // True when a walk that starts at the parent of `start`, evaluates `conditionIndex` as a
    // process condition on each ancestor and steps on as nextAncestor(`unique`) does, up to
    // `distance` (-1: any), would find False everywhere from what the memo, the ancestor
    // table and the per-process cache already hold, storing nothing; also when `start` has
    // no parent, where such a walk is refused before it evaluates anything.
    bool ancestorWalkKnownFalse(std::uint32_t conditionIndex, bool unique, std::int32_t distance,
                                const std::shared_ptr<ProcessInfo>* start) const;
    // Whether anything was evaluated since the event was set: until then the per-process cache's
    // False alone settles a process gate.
    bool evaluatedThisEvent() const { return evaluatedThisEvent_; }
    // Counts the drops of cached results: a known False recorded earlier in the event holds
    // only while it has not moved.
    std::uint64_t dropGeneration() const { return dropGeneration_; }
    // For an event whose own process has no cached results yet: the results that earlier
    // processes with the same command line and owner's user name gave for the conditions that
    // read those texts alone, taken into the process's cached results as its own evaluations
    // would have stored them; null when there are none to take. This event's evaluations of
    // such conditions on its process are then kept for the next process with those texts.
    const ProcessConditionsCache::Entry* takeInOwnTextsResults();
    // f(command line, owner's user name, results) for every pair of texts results are kept by.
    template <class F>
    void forEachOwnTextsResults(F&& f) const {
        for (const auto& [texts, entry] : ownTextsResults_) {
            f(texts.commandLine, texts.owner, entry);
        }
    }

private:
    static constexpr std::uint8_t kEmptyResult = 3;
    static constexpr std::uint64_t kNoProcessKey = ~std::uint64_t{0};

    void resetMemo();
    // The affected processes' cached results dropped, out of line: only process starts, ends
    // and exits have any.
    void dropAffectedProcesses();
    // resetMemo's two rare steps, out of line so that the common one, leaving the memo as
    // it is, is inlined where an event is set.
    void makeMemo();
    void emptyMemo();
    // Before a write of the memo's place of `index`: lists the places the event wrote.
    void touchMemo(std::uint32_t index) {
        if (memo_[index] == 0xFF) {
            touchedMemo_.push_back(index);
        }
    }
    void countCacheHit() {
        if (counters_ != nullptr) {
            ++counters_->cacheHits;
        }
    }
    // What evaluating `index` as a process condition on `process`, positioned at `level`,
    // would read without computing or storing anything; kEmptyResult when it would.
    std::uint8_t storedProcessResult(std::uint32_t index, std::int32_t level,
                                     const ProcessInfo& process) const;
    // `known` is a result the per-process cache already holds, kEmptyResult when none.
    EvaluationOutcome evaluateCached(IConditionEvaluationCtx& outer, std::uint32_t index,
                                     std::uint8_t known);

    std::vector<std::uint8_t, TrackedAllocator<std::uint8_t, CachedConditionEvaluationCtx>> memo_;
    std::vector<std::uint8_t, TrackedAllocator<std::uint8_t, CachedConditionEvaluationCtx>>
        eventProcessFalse_;
    // The places of the memo this event wrote, each once (eventProcessFalse_ is set only where
    // the memo holds False).
    std::vector<std::uint32_t> touchedMemo_;
    std::uint64_t memoProcessKey_ = kNoProcessKey;
    // Whether anything was evaluated since the memo was last reset: only an evaluation writes
    // the memo or the record of known False results.
    bool evaluatedThisEvent_ = false;
    // A place of the ancestor table holds the process its result was found on: walks that
    // start on different processes (a creation rule's on the creator, the others' on the
    // event's process) stand on different ancestors at the same level. A place keeps the last
    // process stored there; one that another walk took over is computed again, which the
    // per-process cache mostly answers.
    struct AncestorResult {
        std::uint64_t startKey;
        std::uint8_t result;
    };
    using AncestorRow =
        std::vector<AncestorResult, TrackedAllocator<AncestorResult, AncestorEvaluations>>;
    std::vector<AncestorRow, TrackedAllocator<AncestorRow, AncestorEvaluations>>
        ancestorEvaluations_;
    boost::unordered_flat_set<std::uint32_t, boost::hash<std::uint32_t>, std::equal_to<>,
                              TrackedAllocator<std::uint32_t, AncestorEvaluations>>
        touchedAncestorRows_;
    bool memoEnabled_ = true;
    EvaluationCounters* counters_ = nullptr;
    std::uint64_t dropGeneration_ = 0;
    ProcessConditionsCache processConditionsCache_;

    // Most processes share their command line and owner with many others (the starts of one
    // program), so the results of the conditions that read nothing else are kept by those
    // texts, compared whole: each process's first event evaluated them all again (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: see takeInOwnTextsResults).
    struct OwnTexts {
        std::wstring commandLine;
        std::wstring owner;
    };
    struct OwnTextsView {
        std::wstring_view commandLine;
        std::wstring_view owner;
    };
    struct OwnTextsHash {
        using is_transparent = void;
        std::size_t operator()(const OwnTextsView& texts) const;
        std::size_t operator()(const OwnTexts& texts) const {
            return (*this)(OwnTextsView{texts.commandLine, texts.owner});
        }
    };
    struct OwnTextsEqual {
        using is_transparent = void;
        static OwnTextsView view(const OwnTexts& texts) { return {texts.commandLine, texts.owner}; }
        static OwnTextsView view(const OwnTextsView& texts) { return texts; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return view(a).commandLine == view(b).commandLine && view(a).owner == view(b).owner;
        }
    };
    // Emptied as a whole when it would hold more texts, or more of their characters, than
    // these: a bound on what it copies. Texts longer than the whole budget are not kept.
    static constexpr std::size_t kMaxOwnTexts = 256;
    static constexpr std::size_t kMaxOwnTextsCharacters = std::size_t{1} << 18;
    std::size_t ownTextsCharacters_ = 0;
    std::unordered_map<OwnTexts, ProcessConditionsCache::Entry, OwnTextsHash, OwnTextsEqual>
        ownTextsResults_;
    // Those of the event's own process, once takeInOwnTextsResults has found them.
    ProcessConditionsCache::Entry* eventOwnTextsResults_ = nullptr;
    // Per condition, whether its result reads its process's own texts alone; made with the memo.
    std::vector<std::uint64_t> readsOwnTextsOnlyBits_;  // 64 conditions a word
    bool anyReadsOwnTextsOnly_ = false;
};

class EvaluationCtx : public CachedConditionEvaluationCtx {
public:
    using CachedConditionEvaluationCtx::CachedConditionEvaluationCtx;

    std::pair<std::uint64_t, bool> markStages(
        std::uint64_t stages, const std::shared_ptr<ProcessInfo>* process) override {
        return stageProgress_.markStages(stages, process);
    }

    // Classifies the event and prepares every cache for it; false when the event is not to
    // be evaluated, in which case the caches have still taken in its process changes.
    bool setEvent(const BaseEvent& event);
    // Inline: every gate's opening and every visit set the rule (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 8,400 openings of process gates 3.64 M
    // instructions to 3.61 M; with the local filter's visit to tell a process event made only
    // for a match, the rules host's evaluateEvent 6.67 M to 6.61 M, the local filter 1.87 M to
    // 1.83 M).
    void setCurrentRule(std::int32_t id, bool isExclusion) {
        operationType_ = classification_.operationType();
        stageProgress_.setCurrentRule(id, isExclusion);
    }
    // Off while a rule's exclusions are evaluated on a process other than the event's, so
    // that results kept for the event's process are not used for it.
    void setOnEventProcess(bool onEventProcess) { setMemoEnabled(onEventProcess); }
    void clearStages(const std::shared_ptr<ProcessInfo>* process) {
        stageProgress_.clearStages(process);
    }
    void clearAllStages() { stageProgress_.clearAllStages(); }
    RuleEvaluationCtx& stages() { return stageProgress_; }

    // The event's own classification, which no positioning changes.
    EOperationType classifiedOperationType() const { return classification_.operationType(); }
    bool isNotProcessStartOrEnd() const { return classification_.isNotProcessStartOrEnd(); }
    bool isRepeatableOperation() const { return classification_.isRepeatableOperation(); }
    ICondition& conditionAt(std::uint32_t index) const { return *conditions_->at(index); }
    const RuleEvaluationCtx& stageProgress() const { return stageProgress_; }

private:
    RuleEvaluationCtx stageProgress_;
};

}  // namespace rules
