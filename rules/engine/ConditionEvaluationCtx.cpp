#include "rules/engine/ConditionEvaluationCtx.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include <boost/container_hash/hash.hpp>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/engine/LiteralIndex.h"

namespace rules {

namespace {

constexpr auto kCacheResetReportInterval = std::chrono::seconds(600);

std::uint64_t startKeyOrNone(const ProcessInfo* process) {
    return process != nullptr ? process->startKey : ~std::uint64_t{0};
}

bool holdsProcess(const std::shared_ptr<ProcessInfo>* process) {
    return process != nullptr && *process;
}

// The process an open-process operation opened.
class GetOpenProcessTargetProcess final : public ConstVisitor {
public:
    bool visitOpenProcessEvent(const OpenProcessEvent* event) override {
        target = &event->targetProcess;
        return true;
    }

    const std::shared_ptr<ProcessInfo>* target = nullptr;
};

}  // namespace

ProcessConditionsCache::ProcessConditionsCache(IReporting* reporting, std::uint64_t maxProcesses,
                                               Clock clock)
    : reporting_(reporting), maxProcesses_(maxProcesses), clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] { return std::chrono::system_clock::now(); };
    }
    entries_.max_load_factor(1.0F);
}

bool ProcessConditionsCache::reset() {
    const auto now = clock_();
    if (!lastResetReport_ || now - *lastResetReport_ > kCacheResetReportInterval) {
        if (reporting_ != nullptr) {
            logFormatted(reporting_, ReportingLevelDebug,
                         "ProcessConditionsCache (sized {}) was reset", entries_.size());
        }
        lastResetReport_ = now;
    }
    lastFound_.reset();
    entries_.clear();
    return true;
}

ProcessConditionsCache::Entries::iterator ProcessConditionsCache::insertEntry(
    std::uint64_t startKey) {
    if (spareEntries_.empty()) {
        return entries_.try_emplace(startKey).first;
    }
    Entries::node_type node = std::move(spareEntries_.back());
    spareEntries_.pop_back();
    node.key() = startKey;
    return entries_.insert(std::move(node)).position;
}

EvaluationResult ProcessConditionsCache::Entry::otherAt(std::uint32_t index) const {
    return others_.at(index);
}

void ProcessConditionsCache::Entry::putOther(std::uint32_t index, EvaluationResult result) {
    others_[index] = result;
}

void ProcessConditionsCache::Entry::assign(std::uint32_t index, EvaluationResult result) {
    reserveBits(index, 0);
    if (bit(index, kHeld)) {
        const std::size_t block = index / 64 * kWordsPerBlock;
        const std::uint64_t clear = ~(std::uint64_t{1} << (index % 64));
        bits_[block + kFalse] &= clear;
        bits_[block + kTrue] &= clear;
        others_.erase(index);
    } else {
        ++count_;
    }
    put(index, result);
}

void ProcessConditionsCache::Entry::storeGrowing(std::uint32_t index, EvaluationResult result,
                                                 std::size_t conditionCount) {
    reserveBits(index, conditionCount);
    ++count_;
    put(index, result);
}

void ProcessConditionsCache::Entry::reserveBits(std::uint32_t index, std::size_t conditionCount) {
    const std::size_t blocks = std::max(std::size_t{index / 64} + 1, (conditionCount + 63) / 64);
    if (bits_.size() < blocks * kWordsPerBlock) {
        // Sized for the whole pool at once: one allocation per process.
        bits_.resize(blocks * kWordsPerBlock, 0);
    }
}

RuleEvaluationCtx::RuleEvaluationCtx() = default;

void RuleEvaluationCtx::forgetAffected(const ClassifiedEvent& classification) {
    classification.forEachAffectedProcess(
        [this](EventAffectProcessState::State state, const std::shared_ptr<ProcessInfo>& process) {
            if (!process) {
                return;
            }
            const std::uint64_t key = process->startKey;
            // Both an exec and a lifecycle change clear bits of the process's rules.
            settled_.erase(key);
            forgetLastStages();
            for (StageTable* table : {&ruleStages_, &exclusionStages_}) {
                // Most processes never have a stage marked: an empty table is not searched
                // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the two evaluators'
                // 5,640 stage upkeeps 0.19 M instructions to 0.11 M, EvaluationCtx::setEvent 1.28 M
                // to 1.19 M).
                if (table->empty()) {
                    continue;
                }
                if (state == EventAffectProcessState::Exec) {
                    // A new image starts the process stage over, but the operations already
                    // seen stay counted, all 63 of them.
                    if (const auto found = table->find(key); found != table->end()) {
                        for (auto& [id, bits] : found->second) {
                            bits &= ~std::uint64_t{1};
                        }
                    }
                } else if (state == EventAffectProcessState::Lifecycle) {
                    table->erase(key);
                }
            }
        });
}

std::pair<std::uint64_t, bool> RuleEvaluationCtx::markStages(
    std::uint64_t stages, const std::shared_ptr<ProcessInfo>* process) {
    if (!holdsProcess(process)) {
        return {0, false};
    }
    std::uint64_t& bits = stagesFor((*process)->startKey)[currentRuleId_];
    const std::uint64_t old = bits;
    bits = old | stages;
    return {bits, (old & stages) == 0};
}

void RuleEvaluationCtx::clearStages(const std::shared_ptr<ProcessInfo>* process) {
    if (!holdsProcess(process)) {
        return;
    }
    StageTable& stages = table();
    if (const auto found = stages.find((*process)->startKey); found != stages.end()) {
        if (const auto rule = found->second.find(currentRuleId_); rule != found->second.end()) {
            rule->second = 0;
            if (!isExclusion_) {
                settled_.erase((*process)->startKey);
            }
        }
    }
}

void RuleEvaluationCtx::clearAllStages() {
    forgetLastStages();
    ruleStages_.clear();
    exclusionStages_.clear();
    settled_.clear();
}

bool RuleEvaluationCtx::settleWhenMarked(std::uint64_t startKey, std::uint32_t group,
                                         const std::vector<std::int32_t>& ruleIds) {
    const auto process = ruleStages_.find(startKey);
    if (process == ruleStages_.end()) {
        return false;
    }
    for (const std::int32_t id : ruleIds) {
        const auto found = process->second.find(id);
        if (found == process->second.end() || (found->second & 1U) == 0) {
            return false;
        }
    }
    SettledGroups& groups = settled_[startKey];
    if (groups.size() <= group / 64) {
        groups.resize(group / 64 + 1, 0);
    }
    groups[group / 64] |= std::uint64_t{1} << (group % 64);
    return true;
}

std::uint64_t RuleEvaluationCtx::stagesOf(std::int32_t id, bool isExclusion,
                                          std::uint64_t startKey) const {
    const StageTable& stageTable = isExclusion ? exclusionStages_ : ruleStages_;
    const auto process = stageTable.find(startKey);
    if (process == stageTable.end()) {
        return 0;
    }
    const auto found = process->second.find(id);
    return found == process->second.end() ? 0 : found->second;
}

ConditionEvaluationCtx::ConditionEvaluationCtx(ConditionList* conditions,
                                               std::shared_ptr<INode> computer)
    : conditions_(conditions), computer_(std::move(computer)) {}

EvaluationOutcome ConditionEvaluationCtx::evaluateCondition(IConditionEvaluationCtx& outer,
                                                            std::uint32_t conditionIndex) {
    return (*conditions_)[conditionIndex]->evaluate(outer, conditionIndex);
}

bool ConditionEvaluationCtx::setProcess(const std::shared_ptr<ProcessInfo>* process) {
    process_ = process;
    level_ = 1;
    return takePositionedDepth();
}

bool ConditionEvaluationCtx::takePositionedDepth() {
    processDistance_ = 0;
    processLevel_ = holdsProcess(process_) ? depthOf(**process_) : 0;
    return holdsProcess(process_);
}

bool ConditionEvaluationCtx::setParentProcess(const std::shared_ptr<ProcessInfo>* process) {
    processDistance_ = 1;
    level_ = 2;
    processLevel_ = 0;
    if (!holdsProcess(process)) {
        process_ = nullptr;
        return false;
    }
    process_ = &(*process)->parent();
    if (!*process_) {
        return false;
    }
    processLevel_ = depthOf(**process_);
    return true;
}

std::pair<bool, std::uint32_t> ConditionEvaluationCtx::nextAncestor(bool unique) {
    if (!holdsProcess(process_)) {
        return {false, processDistance_};
    }
    const ProcessInfo& start = **process_;
    const std::shared_ptr<ProcessInfo>* candidate = &start.parent();
    std::uint32_t steps = 1;
    if (unique) {
        // Always compared with where the step started: a run of one executable is passed
        // over as a whole.
        while (*candidate && (*candidate)->umid.matches(start.umid)) {
            candidate = &(*candidate)->parent();
            ++steps;
        }
    }
    process_ = candidate;
    processLevel_ -= std::min(steps, processLevel_);
    level_ = static_cast<std::int16_t>(std::min<std::int16_t>(level_, kMaxLevel - 1) + 1);
    ++processDistance_;
    return {static_cast<bool>(*candidate), processDistance_};
}

bool ConditionEvaluationCtx::setupTargetProcessOperation(
    const std::shared_ptr<ProcessInfo>* process) {
    process_ = process;
    if (operationType_ == ProcessStarted) {
        operationType_ = CreateProcess;
        level_ = 1;
    } else {
        level_ = operationType_ == CreateProcess ? 1 : 0;
        if (operationType_ == OpenProcess && classification_.event() != nullptr) {
            GetOpenProcessTargetProcess target;
            classification_.event()->accept(target);
            if (target.target != nullptr) {
                process_ = target.target;
            }
        }
    }
    return takePositionedDepth();
}

std::uint32_t ConditionEvaluationCtx::depthOf(const ProcessInfo& process) {
    if (eventProcess_ == nullptr) {
        return process.depth();
    }
    if (eventProcessDepth_ == 0) {
        eventProcessDepth_ = eventProcess_->depth();
    }
    if (&process == eventProcess_) {
        return eventProcessDepth_;
    }
    if (&process == eventProcess_->parent().get()) {
        return eventProcessDepth_ - 1;
    }
    return process.depth();
}

const ProcessInfo* ConditionEvaluationCtx::getProcess() const {
    return process_ == nullptr ? nullptr : process_->get();
}

std::wstring ConditionEvaluationCtx::describeCondition(
    std::uint32_t conditionIndex, const std::optional<std::wstring>& actualValue) const {
    return (*conditions_)[conditionIndex]->describe(actualValue);
}

EOperationType ConditionEvaluationCtx::resetOperationType() {
    operationType_ = classification_.operationType();
    return operationType_;
}

bool ConditionEvaluationCtx::init(const ClassifiedEvent& classification) {
    return takeClassification(classification);
}

[[gnu::always_inline]] inline bool ConditionEvaluationCtx::takeClassification(
    const ClassifiedEvent& classification) {
    if (&classification != &classification_) {
        classification_ = classification;
    }
    operationType_ = classification.operationType();
    process_ = classification.event() != nullptr ? &classification.event()->process : nullptr;
    processLevel_ = 0;
    eventProcess_ = process_ != nullptr ? process_->get() : nullptr;
    eventProcessDepth_ = 0;
    return operationType_ != ProcessEnded && operationType_ != NoOperation;
}

CachedConditionEvaluationCtx::CachedConditionEvaluationCtx(IReporting* reporting,
                                                           std::uint64_t maxProcesses,
                                                           ConditionList* conditions,
                                                           std::shared_ptr<INode> computer,
                                                           ProcessConditionsCache::Clock clock)
    : ConditionEvaluationCtx(conditions, std::move(computer)),
      processConditionsCache_(reporting, maxProcesses, std::move(clock)) {}

bool CachedConditionEvaluationCtx::init(const ClassifiedEvent& classification) {
    return takeEvent(classification);
}

// With the drops of the affected processes' results out of line, the rest is a few tests and
// stores, taken inline where an event is set: as a call of its own, with the drops inline, it
// was not (callgrind with the cache model, BM_AgentEventPath/ecs:1 over 2,000 processes: the
// two evaluators' 28,042 EvaluationCtx::setEvent 4.06 M instructions to 3.70 M, the rules host's
// evaluateEvent 8.23 M to 7.99 M, the local filter 7.06 M to 6.84 M).
[[gnu::always_inline]] inline bool CachedConditionEvaluationCtx::takeEvent(
    const ClassifiedEvent& classification) {
    const bool evaluate = takeClassification(classification);
    eventOwnTextsResults_ = nullptr;
    resetMemo();
    if (processConditionsCache_.maxProcesses() != 0 && !processConditionsCache_.resetIfFull() &&
        classification_.affectedProcesses().state != EventAffectProcessState::None) {
        dropAffectedProcesses();
    }
    return evaluate;
}

void CachedConditionEvaluationCtx::dropAffectedProcesses() {
    classification_.forEachAffectedProcess(
        [this](EventAffectProcessState::State, const std::shared_ptr<ProcessInfo>& process) {
            if (process) {
                processConditionsCache_.dropProcess(process->startKey);
            }
        });
}

[[gnu::always_inline]] inline void CachedConditionEvaluationCtx::resetMemo() {
    memoProcessKey_ = startKeyOrNone(getProcess());
    if (memo_.empty()) {
        makeMemo();
        return;
    }
    // Only an evaluation writes the memo, the record of known False results or the ancestor
    // table (a drop only clears the record), so after an event that evaluated nothing they
    // are as the last reset left them, and many events are settled by their gates alone
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: CachedConditionEvaluationCtx::init
    // with its resets 1.16 M instructions to 0.86 M, RuleEvaluator::consume over both
    // evaluators 11.62 M to 11.31 M, the whole path 78.05 M to 77.74 M).
    if (!evaluatedThisEvent_) {
        return;
    }
    emptyMemo();
}

void CachedConditionEvaluationCtx::makeMemo() {
    evaluatedThisEvent_ = false;
    touchedMemo_.clear();
    memo_.assign(conditions_->size(), 0xFF);
    eventProcessFalse_.assign(conditions_->size(), 0);
    ancestorEvaluations_.resize(conditions_->size());
    readsOwnTextsOnlyBits_.assign((conditions_->size() + 63) / 64, 0);
    for (std::size_t index = 0; index < conditions_->size(); ++index) {
        if ((*conditions_)[index]->readsOwnProcessTextsOnly()) {
            readsOwnTextsOnlyBits_[index / 64] |= std::uint64_t{1} << (index % 64);
            anyReadsOwnTextsOnly_ = true;
        }
    }
}

// Only the places an event wrote are put back, so that an event costs what it evaluated rather
// than the pool's size (callgrind, RuleEvaluatorConsumeDistinct/5000: see the bench's header);
// an event that wrote most of them is filled whole.
void CachedConditionEvaluationCtx::emptyMemo() {
    evaluatedThisEvent_ = false;
    if (touchedMemo_.size() * 8 > memo_.size()) {
        std::fill(memo_.begin(), memo_.end(), 0xFF);
        std::fill(eventProcessFalse_.begin(), eventProcessFalse_.end(), 0);
    } else {
        for (const std::uint32_t index : touchedMemo_) {
            memo_[index] = 0xFF;
            eventProcessFalse_[index] = 0;
        }
    }
    touchedMemo_.clear();
    for (const std::uint32_t row : touchedAncestorRows_) {
        for (AncestorResult& place : ancestorEvaluations_[row]) {
            place.result = kEmptyResult;
        }
    }
    touchedAncestorRows_.clear();
}

// The common ask (nothing counted, the memo on, a position below the ancestors' levels) in
// one body, with evaluateCached's steps for it in the same order: there the computation was a
// call of its own behind the counting checks, about 100 instructions of every condition asked
// beside the condition itself (callgrind with the cache model, BM_AgentEventPath/ecs:1 over
// 2,000 processes: the 8,008 asks 3.34 M instructions to 2.99 M inclusive, the local filter's
// gate openings 3.00 M to 2.79 M, RuleEvaluator::consume over both evaluators 16.02 M to
// 15.68 M).
EvaluationOutcome CachedConditionEvaluationCtx::evaluateCondition(IConditionEvaluationCtx& outer,
                                                                  std::uint32_t conditionIndex) {
    if (counters_ != nullptr || !memoEnabled_ || level_ < 0 || level_ >= 4) {
        return evaluateCached(outer, conditionIndex, kEmptyResult);
    }
    evaluatedThisEvent_ = true;
    const std::uint64_t key = startKeyOrNone(outer.getProcess());
    if (key == kNoProcessKey || key != memoProcessKey_ || memo_.empty()) {
        return (*conditions_)[conditionIndex]->evaluate(outer, conditionIndex);
    }
    const unsigned shift = 2U * static_cast<unsigned>(level_);
    std::uint8_t& packed = memo_.at(conditionIndex);
    const std::uint8_t stored = (packed >> shift) & 3U;
    if (stored != kEmptyResult) {
        return makeOutcome(static_cast<EvaluationResult>(stored), true);
    }
    const EvaluationOutcome result =
        (*conditions_)[conditionIndex]->evaluate(outer, conditionIndex);
    if (outcomeCacheable(result)) {
        const auto value = static_cast<std::uint8_t>(outcomeResult(result)) & 3U;
        touchMemo(conditionIndex);
        packed = static_cast<std::uint8_t>((packed & ~(3U << shift)) | (value << shift));
    }
    return result;
}

EvaluationOutcome CachedConditionEvaluationCtx::evaluateCached(IConditionEvaluationCtx& outer,
                                                               std::uint32_t index,
                                                               std::uint8_t known) {
    evaluatedThisEvent_ = true;
    if (counters_ != nullptr) {
        ++counters_->lookups;
    }
    const auto compute = [&]() -> EvaluationOutcome {
        if (known != kEmptyResult) {
            countCacheHit();
            return makeOutcome(static_cast<EvaluationResult>(known), true);
        }
        ICondition& condition = *(*conditions_)[index];
        if (counters_ != nullptr && condition.isPropertyComparison()) {
            ++counters_->comparisons;
        }
        return condition.evaluate(outer, index);
    };
    const std::uint64_t key = startKeyOrNone(outer.getProcess());
    if (!memoEnabled_ || level_ >= kMaxLevel || level_ < 0) {
        return compute();
    }
    if (level_ >= 4) {
        AncestorRow& row = ancestorEvaluations_.at(index);
        const auto slot = static_cast<std::size_t>(level_ - 4);
        if (row.size() <= slot) {
            row.resize(slot + 1, AncestorResult{kNoProcessKey, kEmptyResult});
        }
        AncestorResult& place = row[slot];
        if (place.result != kEmptyResult && place.startKey == key) {
            countCacheHit();
            return makeOutcome(static_cast<EvaluationResult>(place.result), true);
        }
        const EvaluationOutcome result = compute();
        if (!outcomeCacheable(result)) {
            return result;
        }
        place = AncestorResult{key, static_cast<std::uint8_t>(outcomeResult(result))};
        touchedAncestorRows_.insert(index);
        return result;
    }
    // The memo belongs to the event's own process: a position on any other process (the
    // parent, an opened process) evaluates afresh.
    if (key == kNoProcessKey || key != memoProcessKey_ || memo_.empty()) {
        return compute();
    }
    const unsigned shift = 2U * static_cast<unsigned>(level_);
    std::uint8_t& packed = memo_.at(index);
    const std::uint8_t stored = (packed >> shift) & 3U;
    if (stored != kEmptyResult) {
        countCacheHit();
        return makeOutcome(static_cast<EvaluationResult>(stored), true);
    }
    const EvaluationOutcome result = compute();
    if (!outcomeCacheable(result)) {
        return result;
    }
    const auto value = static_cast<std::uint8_t>(outcomeResult(result)) & 3U;
    touchMemo(index);
    packed = static_cast<std::uint8_t>((packed & ~(3U << shift)) | (value << shift));
    return result;
}

EvaluationOutcome CachedConditionEvaluationCtx::evaluateProcessCondition(
    IConditionEvaluationCtx& outer, std::uint32_t conditionIndex) {
    const ProcessInfo* positioned = getProcess();
    if (processConditionsCache_.maxProcesses() == 0 || positioned == nullptr) {
        return evaluateCached(outer, conditionIndex, kEmptyResult);
    }
    ProcessConditionsCache::Entry& results =
        processConditionsCache_.resultsOf(positioned->startKey);
    const std::optional<EvaluationResult> found = results.find(conditionIndex);
    const std::uint8_t known = found ? static_cast<std::uint8_t>(*found) : kEmptyResult;
    const EvaluationOutcome result = evaluateCached(outer, conditionIndex, known);
    if (known == kEmptyResult && outcomeCacheable(result)) {
        results.store(conditionIndex, outcomeResult(result), conditions_->size());
    }
    // Read back from both stores rather than inferred, so that the record never claims
    // more than a repeated evaluation would find.
    const std::uint64_t key = positioned->startKey;
    if (level_ == 1 && key == memoProcessKey_ && key != kNoProcessKey &&
        conditionIndex < memo_.size()) {
        const auto stored = static_cast<std::uint8_t>((memo_[conditionIndex] >> 2U) & 3U);
        if (stored == static_cast<std::uint8_t>(EvaluationResult::False) &&
            results.holdsFalse(conditionIndex)) {
            eventProcessFalse_[conditionIndex] = 1;
        }
    }
    return result;
}

namespace {

// The memo's places of level 1 (bits 2 and 3 of each condition's byte), for the operands of a
// root that a literal index decides.
class LevelOneOperands final : public LiteralIndex::OperandMemo {
public:
    LevelOneOperands(std::uint8_t* memo, std::vector<std::uint32_t>& touched)
        : memo_(memo), touched_(touched) {}
    std::optional<EvaluationResult> find(std::uint32_t condition) override {
        const auto held = static_cast<std::uint8_t>((memo_[condition] >> kShift) & 3U);
        if (held == static_cast<std::uint8_t>(EvaluationResult::Uninit)) {
            return std::nullopt;
        }
        return static_cast<EvaluationResult>(held);
    }
    void store(std::uint32_t condition, EvaluationResult result) override {
        std::uint8_t& place = memo_[condition];
        if (place == kUntouched) {
            touched_.push_back(condition);
        }
        place = static_cast<std::uint8_t>((place & ~(3U << kShift)) |
                                          (static_cast<unsigned>(result) << kShift));
    }

private:
    static constexpr unsigned kShift = 2U;
    static constexpr std::uint8_t kUntouched = 0xFF;
    std::uint8_t* memo_;
    std::vector<std::uint32_t>& touched_;
};

}  // namespace

// The steps of evaluateProcessCondition and evaluateCached for the one position every process
// gate opens on, read and written in the same order: a process's first event evaluates each of
// its gate conditions there, and the general path's hops (the outer context's process asked
// twice through the interface, the computation behind a call of its own, the checks of other
// levels) were a fifth of what the openings cost beside their conditions (callgrind,
// BM_AgentEventPath/ecs:1 over 400 processes: the 8,400 openings 5.14 M instructions to
// 4.71 M, the rules host 9.12-9.50 M to 8.72-8.78 M).
EvaluationOutcome CachedConditionEvaluationCtx::evaluateOnEventProcess(
    std::uint32_t index, const LiteralIndex* literals) {
    const ProcessInfo* positioned = process_ == nullptr ? nullptr : process_->get();
    if (processConditionsCache_.maxProcesses() == 0 || positioned == nullptr || !memoEnabled_ ||
        level_ != 1 || counters_ != nullptr || positioned->startKey == kNoProcessKey ||
        positioned->startKey != memoProcessKey_ || index >= memo_.size()) {
        return evaluateProcessCondition(*this, index);
    }
    ProcessConditionsCache::Entry& results =
        processConditionsCache_.resultsOf(positioned->startKey);
    const std::optional<EvaluationResult> found = results.find(index);
    evaluatedThisEvent_ = true;
    constexpr unsigned kShift = 2U;  // level 1
    std::uint8_t& packed = memo_[index];
    const std::uint8_t stored = (packed >> kShift) & 3U;
    EvaluationOutcome result;
    if (stored != kEmptyResult) {
        result = makeOutcome(static_cast<EvaluationResult>(stored), true);
    } else {
        if (found) {
            result = makeOutcome(*found, true);
        } else if (literals != nullptr) {
            // The root's operands go into the memo at this level as evaluating the root through
            // this context puts them there: what the memo holds decides what later asks compute,
            // and so what goes into the results kept by the process's texts.
            LevelOneOperands operands(memo_.data(), touchedMemo_);
            result = literals->outcome(index, &operands);
        } else {
            result = (*conditions_)[index]->evaluate(*this, index);
        }
        if (outcomeCacheable(result)) {
            const auto value = static_cast<std::uint8_t>(outcomeResult(result)) & 3U;
            touchMemo(index);
            packed = static_cast<std::uint8_t>((packed & ~(3U << kShift)) | (value << kShift));
            if (!found && eventOwnTextsResults_ != nullptr &&
                ((readsOwnTextsOnlyBits_[index / 64] >> (index % 64)) & 1) != 0) {
                eventOwnTextsResults_->store(index, outcomeResult(result), conditions_->size());
            }
        }
    }
    if (!found && outcomeCacheable(result)) {
        results.store(index, outcomeResult(result), conditions_->size());
    }
    // Read back from both stores, as the general path does.
    if (level_ == 1 &&
        ((memo_[index] >> kShift) & 3U) == static_cast<std::uint8_t>(EvaluationResult::False) &&
        results.holdsFalse(index)) {
        eventProcessFalse_[index] = 1;
    }
    return result;
}

// As evaluateProcessCondition and evaluateCached run there, step by step: the memo is the event's
// own process's, so nothing but the parent's cache is read or written.
EvaluationOutcome CachedConditionEvaluationCtx::evaluateOnParent(std::uint32_t index,
                                                                 const LiteralIndex& literals) {
    const ProcessInfo* positioned = getProcess();
    if (processConditionsCache_.maxProcesses() == 0 || positioned == nullptr ||
        counters_ != nullptr || !memoEnabled_ || level_ != 2 ||
        positioned->startKey == memoProcessKey_) {
        return evaluateProcessCondition(*this, index);
    }
    ProcessConditionsCache::Entry& results =
        processConditionsCache_.resultsOf(positioned->startKey);
    const std::optional<EvaluationResult> found = results.find(index);
    evaluatedThisEvent_ = true;
    if (found) {
        return makeOutcome(*found, true);
    }
    const EvaluationOutcome result = literals.outcome(index);
    if (outcomeCacheable(result)) {
        results.store(index, outcomeResult(result), conditions_->size());
    }
    return result;
}

bool CachedConditionEvaluationCtx::storePlainFalseOnEventProcess(
    const std::vector<std::uint64_t>& words) {
    const ProcessInfo* positioned = process_ == nullptr ? nullptr : process_->get();
    if (processConditionsCache_.maxProcesses() == 0 || positioned == nullptr || !memoEnabled_ ||
        level_ != 1 || counters_ != nullptr || positioned->startKey == kNoProcessKey ||
        positioned->startKey != memoProcessKey_ || evaluatedThisEvent_ ||
        words.size() * 64 > memo_.size() + 63) {
        return false;
    }
    processConditionsCache_.resultsOf(positioned->startKey)
        .storeFalseWords(words, conditions_->size());
    return true;
}

void CachedConditionEvaluationCtx::storeOwnTextsFalse(std::size_t word, std::uint64_t bits) {
    if (eventOwnTextsResults_ == nullptr || word >= readsOwnTextsOnlyBits_.size()) {
        return;
    }
    bits &= readsOwnTextsOnlyBits_[word];
    if (bits != 0) {
        eventOwnTextsResults_->storeFalseWord(word, bits, conditions_->size());
    }
}

bool CachedConditionEvaluationCtx::storePlainFalseOnParent(
    const std::vector<std::uint64_t>& words) {
    const ProcessInfo* positioned = getProcess();
    if (processConditionsCache_.maxProcesses() == 0 || positioned == nullptr ||
        counters_ != nullptr || !memoEnabled_ || level_ != 2 ||
        positioned->startKey == memoProcessKey_) {
        return false;
    }
    evaluatedThisEvent_ = true;
    processConditionsCache_.resultsOf(positioned->startKey)
        .storeFalseWords(words, conditions_->size());
    return true;
}

std::size_t CachedConditionEvaluationCtx::OwnTextsHash::operator()(
    const OwnTextsView& texts) const {
    std::size_t seed = std::hash<std::wstring_view>{}(texts.commandLine);
    boost::hash_combine(seed, std::hash<std::wstring_view>{}(texts.owner));
    return seed;
}

// A process's first event takes its gate conditions' results from the processes before it with
// the same texts instead of evaluating each of them (callgrind, BM_AgentEventPath/ecs:1 over
// 400 processes of one command line and owner: the openings of process gates 3.53 M
// instructions to 0.67 M, the taking in 0.16 M more, the rules host's evaluateEvent 6.25 M to
// 2.45 M, the whole path 54.88 M to 51.09 M).
const ProcessConditionsCache::Entry* CachedConditionEvaluationCtx::takeInOwnTextsResults() {
    eventOwnTextsResults_ = nullptr;
    // Counting asks for every evaluation as it happens, and the reference without the memo
    // evaluates on every position.
    if (!anyReadsOwnTextsOnly_ || counters_ != nullptr || !memoEnabled_ ||
        processConditionsCache_.maxProcesses() == 0 || memoProcessKey_ == kNoProcessKey ||
        classification_.event() == nullptr) {
        return nullptr;
    }
    const ProcessInfo* process = classification_.event()->process.get();
    if (process == nullptr || process->startKey != memoProcessKey_) {
        return nullptr;
    }
    const OwnTextsView texts{process->commandLineText(), process->owner.userName};
    auto found = ownTextsResults_.find(texts);
    if (found == ownTextsResults_.end()) {
        const std::size_t characters = texts.commandLine.size() + texts.owner.size();
        if (characters > kMaxOwnTextsCharacters) {
            return nullptr;
        }
        if (ownTextsResults_.size() >= kMaxOwnTexts ||
            ownTextsCharacters_ + characters > kMaxOwnTextsCharacters) {
            ownTextsResults_.clear();
            ownTextsCharacters_ = 0;
        }
        ownTextsCharacters_ += characters;
        found =
            ownTextsResults_
                .try_emplace(OwnTexts{std::wstring(texts.commandLine), std::wstring(texts.owner)})
                .first;
    }
    eventOwnTextsResults_ = &found->second;
    if (found->second.size() == 0) {
        return nullptr;
    }
    ProcessConditionsCache::Entry& results = processConditionsCache_.resultsOf(memoProcessKey_);
    if (results.size() != 0) {
        return &results;
    }
    // What the evaluations would store: the same results, held until the entry goes.
    results = found->second;
    return &results;
}

std::uint8_t CachedConditionEvaluationCtx::storedProcessResult(std::uint32_t index,
                                                               std::int32_t level,
                                                               const ProcessInfo& process) const {
    // As evaluateProcessCondition and evaluateCached read, step by step; wherever they would
    // compute, create an entry or store a result, the answer is unknown.
    std::uint8_t known = kEmptyResult;
    if (processConditionsCache_.maxProcesses() != 0) {
        const ProcessConditionsCache::Entry* results =
            processConditionsCache_.find(process.startKey);
        if (results == nullptr) {
            return kEmptyResult;
        }
        const std::optional<EvaluationResult> found = results->find(index);
        if (!found) {
            return kEmptyResult;
        }
        known = static_cast<std::uint8_t>(*found);
    }
    if (known == kEmptyResult || !memoEnabled_ || level >= kMaxLevel || level < 0) {
        return known;
    }
    if (level >= 4) {
        const AncestorRow& row = ancestorEvaluations_.at(index);
        const auto slot = static_cast<std::size_t>(level - 4);
        return slot < row.size() && row[slot].startKey == process.startKey ? row[slot].result
                                                                           : kEmptyResult;
    }
    if (process.startKey == kNoProcessKey || process.startKey != memoProcessKey_ || memo_.empty()) {
        return known;
    }
    return static_cast<std::uint8_t>((memo_.at(index) >> (2U * static_cast<unsigned>(level))) & 3U);
}

bool CachedConditionEvaluationCtx::ancestorWalkKnownFalse(
    std::uint32_t conditionIndex, bool unique, std::int32_t distance,
    const std::shared_ptr<ProcessInfo>* start) const {
    if (!holdsProcess(start) || !(*start)->parent()) {
        return true;
    }
    if (conditionIndex >= ancestorEvaluations_.size()) {
        return false;
    }
    constexpr auto kFalse = static_cast<std::uint8_t>(EvaluationResult::False);
    // Levels and distances as setParentProcess and nextAncestor count them.
    const std::shared_ptr<ProcessInfo>* at = &(*start)->parent();
    std::int32_t level = 2;
    std::uint32_t steps = 1;
    while (true) {
        if (storedProcessResult(conditionIndex, level, **at) != kFalse) {
            return false;
        }
        const ProcessInfo& from = **at;
        const std::shared_ptr<ProcessInfo>* candidate = &from.parent();
        if (unique) {
            while (*candidate && (*candidate)->umid.matches(from.umid)) {
                candidate = &(*candidate)->parent();
            }
        }
        level = std::min<std::int32_t>(level, kMaxLevel - 1) + 1;
        ++steps;
        if (!*candidate || (distance != -1 && static_cast<std::uint32_t>(distance) < steps)) {
            return true;
        }
        at = candidate;
    }
}

void CachedConditionEvaluationCtx::dropProcessConditions(
    const std::shared_ptr<ProcessInfo>& process) {
    ++dropGeneration_;
    if (process) {
        processConditionsCache_.dropProcess(process->startKey);
        if (process->startKey == memoProcessKey_) {
            // A place is recorded only where the memo holds False.
            for (const std::uint32_t index : touchedMemo_) {
                eventProcessFalse_[index] = 0;
            }
        }
    }
}

// Every step of taking an event in is inline here but the classifying visit and the rare
// resets: the contexts' init, the memo's reset and the process cache's check of its size were
// calls of their own, each only a few instructions long (callgrind, BM_AgentEventPath/ecs:1
// over 400 processes: the two evaluators' 5,640 EvaluationCtx::setEvent 1.08 M instructions to
// 0.99 M, the rules host's evaluateEvent 6.71 M to 6.67 M, the local filter 1.92 M to 1.87 M, the
// whole path 61.81 M to 61.71 M).
//
// The event is classified in place, where the contexts' init would have copied a classification
// of its own into (callgrind with the cache model, BM_AgentEventPath/ecs:1 over 2,000 processes:
// the two evaluators' 28,042 EvaluationCtx::setEvent 4.32 M instructions to 4.18 M).
bool EvaluationCtx::setEvent(const BaseEvent& event) {
    // Classifying sets every field anew.
    classification_.classify(event);
    const bool evaluate = takeEvent(classification_);
    stageProgress_.init(classification_);
    return evaluate;
}

}  // namespace rules
