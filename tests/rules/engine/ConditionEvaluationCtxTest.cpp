#include "rules/engine/ConditionEvaluationCtx.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

// Answers `outcome` and counts how often it was asked.
class CountingCondition final : public ConditionBaseCRT<CountingCondition> {
public:
    explicit CountingCondition(EvaluationOutcome outcome) : outcome(outcome) {}

    std::unique_ptr<ICondition> clone(IPropertiesProvider*) const override {
        return std::make_unique<CountingCondition>(outcome);
    }
    EvaluationOutcome evaluate(IConditionEvaluationCtx&, std::uint32_t) override {
        ++evaluations;
        return outcome;
    }
    std::optional<std::wstring> valueText() const override { return std::nullopt; }
    std::wstring describe(const std::optional<std::wstring>& value) const override {
        return L"counting" + value.value_or(L"");
    }
    bool equals(const ICondition& other) const override { return &other == this; }
    bool isPropertyComparison() const override { return true; }
    void explain(const ConditionList&, std::uint32_t, std::wstring&) const override {}

    EvaluationOutcome outcome;
    int evaluations = 0;
};

constexpr EvaluationOutcome kCacheableTrue = makeOutcome(EvaluationResult::True, true);
constexpr EvaluationOutcome kVolatileTrue = makeOutcome(EvaluationResult::True, false);
constexpr std::uint32_t kProcessStartType = 1;
constexpr std::uint32_t kProcessEndType = 2;
constexpr std::uint32_t kProcessExecType = 40;

std::unique_ptr<BaseEvent> apiCall(const std::shared_ptr<ProcessInfo>& process) {
    return std::make_unique<SystemApiCallEvent>(process, BaseEvent::Timestamp{});
}
std::unique_ptr<BaseEvent> processEvent(const std::shared_ptr<ProcessInfo>& process,
                                        std::uint32_t type) {
    return std::make_unique<ProcessEvent>(process, BaseEvent::Timestamp{}, type);
}

// Providers read where the context stands in one call; it must say what the four getters do.
void expectPositionAsGetters(const IConditionEvaluationCtx& context) {
    const ProcessPosition position = context.getProcessPosition();
    EXPECT_EQ(position.event, context.getEvent());
    EXPECT_EQ(position.process, context.getProcess());
    EXPECT_EQ(position.level, context.getProcessLevel());
    EXPECT_EQ(position.distance, context.getProcessDistance());
}

UniqueModuleIdentifier executableId(std::uint8_t tag) {
    std::array<std::uint8_t, 20> bytes{};
    bytes.fill(tag);
    return UniqueModuleIdentifier::fromSha1(StaticBufferHash<20>(bytes));
}

class EvaluationCtxTest : public ::testing::Test {
protected:
    explicit EvaluationCtxTest(std::uint64_t maxProcesses = 200) : maxProcesses_(maxProcesses) {
        conditions.push_back(std::make_unique<CountingCondition>(kCacheableTrue));
        conditions.push_back(std::make_unique<CountingCondition>(kVolatileTrue));
        context = makeContext(maxProcesses_);
    }

    std::unique_ptr<EvaluationCtx> makeContext(std::uint64_t maxProcesses) {
        return std::make_unique<EvaluationCtx>(&reporting, maxProcesses, &conditions, nullptr,
                                               [this] { return now; });
    }
    int evaluations(std::uint32_t index) const {
        return static_cast<const CountingCondition&>(*conditions[index]).evaluations;
    }
    // Positions on the event's process and asks its process condition.
    EvaluationOutcome askProcessCondition(const BaseEvent& event, std::uint32_t index) {
        context->setProcess(&event.process);
        return context->evaluateProcessCondition(*context, index);
    }

    std::uint64_t maxProcesses_;
    RecordingReporting reporting;
    ConditionList conditions;
    std::chrono::system_clock::time_point now{std::chrono::hours(1000)};
    std::unique_ptr<EvaluationCtx> context;
};

TEST_F(EvaluationCtxTest, ProcessResultsSurviveEventsOnlyWithTheCacheOn) {
    for (const std::uint64_t maxProcesses : {0U, 200U}) {
        SCOPED_TRACE(maxProcesses);
        conditions.clear();
        conditions.push_back(std::make_unique<CountingCondition>(kCacheableTrue));
        context = makeContext(maxProcesses);
        const auto process = test_support::makeProcess(7);
        for (int event = 0; event < 2; ++event) {
            const auto call = apiCall(process);
            ASSERT_TRUE(context->setEvent(*call));
            EXPECT_EQ(askProcessCondition(*call, 0), kCacheableTrue);
            // The same event asks again: the memo answers, marked cacheable.
            EXPECT_EQ(askProcessCondition(*call, 0), kCacheableTrue);
        }
        EXPECT_EQ(evaluations(0), maxProcesses == 0 ? 2 : 1);
    }
}

TEST_F(EvaluationCtxTest, NonCacheableResultsAreNeverStored) {
    const auto chain = test_support::makeChain(8);
    const auto call = apiCall(chain);
    ASSERT_TRUE(context->setEvent(*call));
    // Process cache and memo (level 1).
    EXPECT_EQ(askProcessCondition(*call, 1), kVolatileTrue);
    EXPECT_EQ(askProcessCondition(*call, 1), kVolatileTrue);
    // The ancestor table (level 4).
    context->setParentProcess(&call->process);
    context->nextAncestor(false);
    context->nextAncestor(false);
    ASSERT_EQ(context->level(), 4);
    EXPECT_EQ(context->evaluateCondition(*context, 1), kVolatileTrue);
    EXPECT_EQ(context->evaluateCondition(*context, 1), kVolatileTrue);
    EXPECT_EQ(evaluations(1), 4);
    // A cacheable one at the same place is kept in the ancestor table for the event.
    context->evaluateCondition(*context, 0);
    EXPECT_EQ(context->evaluateCondition(*context, 0), kCacheableTrue);
    EXPECT_EQ(evaluations(0), 1);
    // The next event starts with an empty table.
    const auto next = apiCall(chain);
    ASSERT_TRUE(context->setEvent(*next));
    context->setParentProcess(&next->process);
    context->nextAncestor(false);
    context->nextAncestor(false);
    context->evaluateCondition(*context, 0);
    EXPECT_EQ(evaluations(0), 2);
}

// An event that evaluates nothing leaves nothing behind either: the event after it starts with
// an empty memo and ancestor table, not the ones of the event before.
TEST_F(EvaluationCtxTest, AnEventThatEvaluatesNothingKeepsTheTablesEmpty) {
    const auto chain = test_support::makeChain(8);
    const auto evaluateTwice = [&](const BaseEvent& event) {
        ASSERT_TRUE(context->setEvent(event));
        context->setProcess(&event.process);  // the memo
        context->evaluateCondition(*context, 0);
        context->setParentProcess(&event.process);
        context->nextAncestor(false);
        context->nextAncestor(false);
        ASSERT_EQ(context->level(), 4);  // the ancestor table
        context->evaluateCondition(*context, 0);
    };
    const auto first = apiCall(chain);
    evaluateTwice(*first);
    EXPECT_EQ(evaluations(0), 2);
    for (int quiet = 0; quiet < 2; ++quiet) {
        const auto call = apiCall(chain);
        ASSERT_TRUE(context->setEvent(*call));
    }
    const auto next = apiCall(chain);
    evaluateTwice(*next);
    EXPECT_EQ(evaluations(0), 4);
}

TEST_F(EvaluationCtxTest, NoMemoForOtherProcessesOrAtTheDeepestLevel) {
    const auto chain = test_support::makeChain(300);
    const auto call = apiCall(chain);
    ASSERT_TRUE(context->setEvent(*call));
    // The parent is not the event's process: asked afresh each time.
    context->setParentProcess(&call->process);
    context->evaluateCondition(*context, 0);
    context->evaluateCondition(*context, 0);
    EXPECT_EQ(evaluations(0), 2);
    // Exclusions on another process switch the memo off altogether.
    context->setProcess(&call->process);
    context->setOnEventProcess(false);
    context->evaluateCondition(*context, 0);
    context->evaluateCondition(*context, 0);
    EXPECT_EQ(evaluations(0), 4);
    context->setOnEventProcess(true);
    context->evaluateCondition(*context, 0);
    context->evaluateCondition(*context, 0);
    EXPECT_EQ(evaluations(0), 5);

    context->setParentProcess(&call->process);
    for (int step = 0; step < 253; ++step) {
        ASSERT_TRUE(context->nextAncestor(false).first);
    }
    ASSERT_EQ(context->level(), 255);
    context->evaluateCondition(*context, 0);
    context->evaluateCondition(*context, 0);
    EXPECT_EQ(evaluations(0), 6);
    ASSERT_TRUE(context->nextAncestor(false).first);
    ASSERT_TRUE(context->nextAncestor(false).first);
    EXPECT_EQ(context->level(), 256);  // it stops growing
    context->evaluateCondition(*context, 0);
    context->evaluateCondition(*context, 0);
    EXPECT_EQ(evaluations(0), 8);
}

// The process's cached False settles a gate until the event evaluates something; from then on
// what the event's memo holds counts as well, even where it disagrees with the cache.
TEST_F(EvaluationCtxTest, KnownFalseForTheEventProcessReadsTheMemoOnceTheEventEvaluates) {
    conditions.push_back(
        std::make_unique<CountingCondition>(makeOutcome(EvaluationResult::False, true)));
    auto& switching = static_cast<CountingCondition&>(*conditions[2]);
    context = makeContext(200);
    const auto process = test_support::makeProcess(11);
    const auto first = apiCall(process);
    ASSERT_TRUE(context->setEvent(*first));
    EXPECT_FALSE(context->knownFalseForEventProcess(2));  // no results held yet
    askProcessCondition(*first, 2);
    EXPECT_TRUE(context->knownFalseForEventProcess(2));

    const auto second = apiCall(process);
    ASSERT_TRUE(context->setEvent(*second));
    EXPECT_TRUE(context->knownFalseForEventProcess(2));  // the cache alone
    // The same condition asked as an operation condition on the event's process (level 1)
    // fills the memo's place without the cache.
    switching.outcome = kCacheableTrue;
    context->setProcess(&second->process);
    ASSERT_EQ(context->evaluateCondition(*context, 2), kCacheableTrue);
    EXPECT_FALSE(context->knownFalseForEventProcess(2));

    // The next event starts over from the cache.
    const auto third = apiCall(process);
    ASSERT_TRUE(context->setEvent(*third));
    EXPECT_TRUE(context->knownFalseForEventProcess(2));
}

// A gate's opening on the event's own process reads and writes what the general path does: the
// same results and evaluations, and the same records for the gates asked after it, also where
// an operation condition filled the memo's place first.
TEST_F(EvaluationCtxTest, OpeningOnTheEventProcessMatchesTheGeneralPath) {
    const std::vector<EvaluationOutcome> outcomes{
        kCacheableTrue, kVolatileTrue, makeOutcome(EvaluationResult::False, true),
        makeOutcome(EvaluationResult::False, false), makeOutcome(EvaluationResult::Fail, true)};
    const auto run = [&](bool opening) {
        conditions.clear();
        for (const EvaluationOutcome outcome : outcomes) {
            conditions.push_back(std::make_unique<CountingCondition>(outcome));
        }
        context = makeContext(200);
        const auto process = test_support::makeProcess(5);
        std::vector<std::uint64_t> trace;
        for (const std::uint32_t filledFirst : {2U, 4U}) {
            const auto call = apiCall(process);
            EXPECT_TRUE(context->setEvent(*call));
            context->setProcess(&call->process);
            context->evaluateCondition(*context, filledFirst);
            for (std::uint32_t index = 0; index < outcomes.size(); ++index) {
                for (int ask = 0; ask < 2; ++ask) {
                    context->setProcess(&call->process);
                    trace.push_back(opening ? context->evaluateOnEventProcess(index)
                                            : context->evaluateProcessCondition(*context, index));
                }
            }
            const auto* results = context->processConditionsCache().find(process->startKey);
            for (std::uint32_t index = 0; index < outcomes.size(); ++index) {
                const auto held = results == nullptr ? std::nullopt : results->find(index);
                trace.push_back(held ? static_cast<std::uint64_t>(*held) : 99);
                trace.push_back(context->knownFalseOnEventProcess(index) ? 1 : 0);
                trace.push_back(context->knownFalseForEventProcess(index) ? 1 : 0);
                trace.push_back(static_cast<std::uint64_t>(evaluations(index)));
            }
        }
        return trace;
    };
    EXPECT_EQ(run(true), run(false));
}

TEST_F(EvaluationCtxTest, CountersSeeLookupsHitsAndComparisonsOnlyWhileAttached) {
    EvaluationCounters counters;
    context->setCounters(&counters);
    const auto process = test_support::makeProcess(9);
    const auto first = apiCall(process);
    ASSERT_TRUE(context->setEvent(*first));
    askProcessCondition(*first, 0);  // computed
    askProcessCondition(*first, 0);  // the memo
    askProcessCondition(*first, 1);  // volatile: computed each time
    askProcessCondition(*first, 1);
    const auto second = apiCall(process);
    ASSERT_TRUE(context->setEvent(*second));
    askProcessCondition(*second, 0);  // the process cache
    EXPECT_EQ(counters.lookups, 5U);
    EXPECT_EQ(counters.cacheHits, 2U);
    EXPECT_EQ(counters.comparisons, 3U);
    EXPECT_EQ(evaluations(0) + evaluations(1), 3);

    context->setCounters(nullptr);
    askProcessCondition(*second, 1);
    EXPECT_EQ(counters.lookups, 5U);
    EXPECT_EQ(counters.comparisons, 3U);
}

TEST_F(EvaluationCtxTest, TheCacheIsEmptiedAtTheEventAfterItOverflows) {
    context = makeContext(200);
    std::vector<std::shared_ptr<ProcessInfo>> processes;
    const auto fill = [&] {
        for (std::uint32_t pid = 1; pid <= 201; ++pid) {
            processes.push_back(test_support::makeProcess(pid));
            const auto call = apiCall(processes.back());
            context->setEvent(*call);
            askProcessCondition(*call, 0);
        }
    };
    const std::string resetLine = "ProcessConditionsCache (sized 201) was reset";
    fill();
    // Over the limit while an event is evaluated; emptied only when the next one starts.
    EXPECT_EQ(context->processConditionsCache().size(), 201U);
    EXPECT_TRUE(reporting.lines.empty());
    const auto trigger = apiCall(processes.front());
    context->setEvent(*trigger);
    EXPECT_EQ(context->processConditionsCache().size(), 0U);
    ASSERT_EQ(reporting.lines.size(), 1U);
    EXPECT_EQ(reporting.lines[0], (RecordingReporting::Line{ReportingLevelDebug, resetLine}));

    now += std::chrono::seconds(600);  // not more than 600 seconds: reset without a line
    fill();
    context->setEvent(*trigger);
    EXPECT_EQ(context->processConditionsCache().size(), 0U);
    EXPECT_EQ(reporting.lines.size(), 1U);

    now += std::chrono::seconds(1);
    fill();
    context->setEvent(*trigger);
    EXPECT_EQ(reporting.lines.size(), 2U);
}

// The gates read a process's False results from bits kept beside its map: they must say what
// the map holds after every kind of write, also past the pool size a first store sized for.
TEST(ProcessConditionsCacheTest, FalseBitsFollowTheResults) {
    ProcessConditionsCache cache(nullptr, 10);
    ProcessConditionsCache::Entry& entry = cache.resultsOf(1);
    EXPECT_FALSE(entry.holdsFalse(0));
    EXPECT_FALSE(entry.holdsFalse(1000));

    entry.store(5, EvaluationResult::True, 70);
    entry.store(64, EvaluationResult::Fail, 70);
    EXPECT_FALSE(entry.holdsFalse(5));
    EXPECT_FALSE(entry.holdsFalse(64));
    entry.store(69, EvaluationResult::False, 70);
    entry.store(5, EvaluationResult::False, 70);  // the first result stays
    EXPECT_TRUE(entry.holdsFalse(69));
    EXPECT_FALSE(entry.holdsFalse(5));
    EXPECT_EQ(entry.find(5), EvaluationResult::True);
    entry.store(300, EvaluationResult::False, 70);  // beyond the pool's words
    EXPECT_TRUE(entry.holdsFalse(300));
    EXPECT_FALSE(entry.holdsFalse(299));

    entry[69] = EvaluationResult::True;
    EXPECT_FALSE(entry.holdsFalse(69));
    entry[5] = EvaluationResult::False;
    EXPECT_TRUE(entry.holdsFalse(5));
    entry[700] = EvaluationResult::True;
    EXPECT_FALSE(entry.holdsFalse(700));
    EXPECT_EQ(entry.size(), 5U);

    // A process dropped and made again starts without any.
    cache.dropProcess(1);
    EXPECT_FALSE(cache.resultsOf(1).holdsFalse(5));
    EXPECT_FALSE(cache.resultsOf(1).holdsFalse(300));
}

// Processes that end while others start, more of them than any spare store: each new process
// finds nothing of an ended one's results, of any kind, and only the live ones count.
TEST(ProcessConditionsCacheTest, ANewProcessHoldsNothingOfAnEndedOne) {
    constexpr std::array kResults{EvaluationResult::False, EvaluationResult::True,
                                  EvaluationResult::Fail, EvaluationResult::Uninit};
    ProcessConditionsCache cache(nullptr, 100);
    for (std::uint64_t key = 1; key <= 40; ++key) {
        SCOPED_TRACE(key);
        ProcessConditionsCache::Entry& entry = cache.resultsOf(key);
        EXPECT_EQ(entry.size(), 0U);
        for (std::uint32_t index = 0; index < 140; ++index) {
            ASSERT_FALSE(entry.find(index)) << index;
        }
        EXPECT_EQ(entry.falseBits(0) | entry.falseBits(1) | entry.falseBits(2), 0U);
        for (std::uint32_t index = 0; index < kResults.size(); ++index) {
            entry.store(static_cast<std::uint32_t>(key % 64 + 64 * index),
                        kResults[(key + index) % kResults.size()], 140);
        }
        entry[139] = EvaluationResult::Fail;
        if (key % 3 != 0) {
            cache.dropProcess(key);
        }
    }
    EXPECT_EQ(cache.size(), 13U);
    EXPECT_EQ(cache.find(2), nullptr);
    ASSERT_NE(cache.find(3), nullptr);
    EXPECT_EQ(cache.find(3)->size(), 5U);
    EXPECT_EQ(cache.find(3)->find(139), EvaluationResult::Fail);
}

// Every result reads back as written, whichever it replaces, and the count follows.
TEST(ProcessConditionsCacheTest, ResultsReadBackAsWritten) {
    constexpr std::array kResults{EvaluationResult::False, EvaluationResult::True,
                                  EvaluationResult::Fail, EvaluationResult::Uninit};
    ProcessConditionsCache cache(nullptr, 10);
    ProcessConditionsCache::Entry& entry = cache.resultsOf(1);
    EXPECT_THROW(entry.at(3), std::out_of_range);
    for (std::size_t first = 0; first < kResults.size(); ++first) {
        for (std::size_t then = 0; then < kResults.size(); ++then) {
            SCOPED_TRACE(testing::Message() << first << " then " << then);
            const auto index = static_cast<std::uint32_t>(130 + 4 * first + then);
            entry.store(index, kResults[first], 140);
            entry.store(index, kResults[then], 140);  // the first stays
            EXPECT_EQ(entry.find(index), kResults[first]);
            entry[index] = kResults[then];
            EXPECT_EQ(entry.at(index), kResults[then]);
            EXPECT_EQ(entry.holdsFalse(index), kResults[then] == EvaluationResult::False);
            EXPECT_FALSE(entry.find(index + 100));
        }
    }
    EXPECT_EQ(entry.size(), kResults.size() * kResults.size());
}

// A lookup answers from the entry found last: what is added, dropped or emptied since must
// show in the next one, an entry made after a miss included.
TEST(ProcessConditionsCacheTest, LookupsFollowEveryChange) {
    ProcessConditionsCache cache(nullptr, 1);
    EXPECT_EQ(cache.find(7), nullptr);
    cache.resultsOf(7)[3] = EvaluationResult::False;
    ASSERT_NE(cache.find(7), nullptr);
    EXPECT_EQ(cache.find(7)->at(3), EvaluationResult::False);
    cache.resultsOf(8)[4] = EvaluationResult::True;  // another entry leaves the first in place
    ASSERT_NE(cache.find(7), nullptr);
    EXPECT_EQ(cache.find(7)->size(), 1U);
    ASSERT_NE(cache.find(8), nullptr);
    cache.dropProcess(8);
    EXPECT_EQ(cache.find(8), nullptr);
    cache.resultsOf(9);
    ASSERT_NE(cache.find(9), nullptr);
    EXPECT_TRUE(cache.resetIfFull());  // two processes held, one allowed
    EXPECT_EQ(cache.find(9), nullptr);
    EXPECT_EQ(cache.find(7), nullptr);
}

TEST_F(EvaluationCtxTest, ZeroProcessesKeepsNothing) {
    context = makeContext(0);
    const auto process = test_support::makeProcess(3);
    const auto call = apiCall(process);
    context->setEvent(*call);
    askProcessCondition(*call, 0);
    EXPECT_EQ(context->processConditionsCache().size(), 0U);
}

TEST_F(EvaluationCtxTest, PositionsForTheOperation) {
    const auto parent = test_support::makeProcess(1);
    const auto child = test_support::makeProcess(2);
    child->setParent(parent, 16);
    const auto start = processEvent(child, kProcessStartType);
    ASSERT_TRUE(context->setEvent(*start));
    context->setCurrentRule(5, false);
    EXPECT_EQ(context->getOperationType(), ProcessStarted);
    for (int call = 0; call < 2; ++call) {
        EXPECT_TRUE(context->setupTargetProcessOperation(&start->process));
        EXPECT_EQ(context->getOperationType(), CreateProcess);
        EXPECT_TRUE(context->isProcessScope());
        EXPECT_EQ(context->getProcessLevel(), 2U);
        expectPositionAsGetters(*context);
    }
    context->setCurrentRule(6, false);
    EXPECT_EQ(context->getOperationType(), ProcessStarted);

    auto open = std::make_unique<OpenProcessEvent>(child, BaseEvent::Timestamp{}, 0);
    ASSERT_TRUE(context->setEvent(*open));
    EXPECT_FALSE(context->setupTargetProcessOperation(&open->process));
    EXPECT_EQ(context->getProcess(), nullptr);
    EXPECT_FALSE(context->isProcessScope());
    open->targetProcess = parent;
    ASSERT_TRUE(context->setEvent(*open));
    EXPECT_TRUE(context->setupTargetProcessOperation(&open->process));
    EXPECT_EQ(context->getProcess(), parent.get());
    EXPECT_EQ(context->getOperationType(), OpenProcess);
    EXPECT_EQ(context->getProcessLevel(), 1U);
    EXPECT_TRUE(context->isNamedOperation());

    // An event of no process positions on nothing.
    EXPECT_FALSE(context->setProcess(nullptr));
    EXPECT_EQ(context->getProcess(), nullptr);
    EXPECT_FALSE(context->setParentProcess(&parent));  // the root has no parent
    EXPECT_EQ(context->getProcessDistance(), 1U);
    expectPositionAsGetters(*context);
}

TEST_F(EvaluationCtxTest, AncestorStepsPassOverOneExecutable) {
    // root(B) <- A4(C) <- A3(S) <- A2(S) <- A1(S) <- S(S) <- event process (E)
    std::vector<std::pair<std::uint32_t, std::uint8_t>> tree = {
        {1, 0xB}, {2, 0xC}, {3, 0x5}, {4, 0x5}, {5, 0x5}, {6, 0x5}, {7, 0xE}};
    std::shared_ptr<ProcessInfo> last;
    std::vector<std::shared_ptr<ProcessInfo>> records;
    for (const auto& [pid, tag] : tree) {
        auto next = test_support::makeProcess(pid, L"/bin/tool", 0, executableId(tag));
        if (last) {
            next->setParent(last, 64);
        }
        records.push_back(next);
        last = next;
    }
    const auto call = apiCall(last);
    ASSERT_TRUE(context->setEvent(*call));

    ASSERT_TRUE(context->setParentProcess(&call->process));  // S, distance 1, level 2
    EXPECT_EQ(context->getProcessLevel(), 6U);
    auto [found, distance] = context->nextAncestor(true);
    EXPECT_TRUE(found);
    EXPECT_EQ(distance, 2U);
    EXPECT_EQ(context->getProcess(), records[1].get());  // the fourth ancestor, C
    EXPECT_EQ(context->getProcessLevel(), 2U);
    EXPECT_EQ(context->level(), 3);
    expectPositionAsGetters(*context);

    ASSERT_TRUE(context->setParentProcess(&call->process));
    std::tie(found, distance) = context->nextAncestor(false);
    EXPECT_TRUE(found);
    EXPECT_EQ(distance, 2U);
    EXPECT_EQ(context->getProcess(), records[4].get());
    EXPECT_EQ(context->getProcessLevel(), 5U);
    expectPositionAsGetters(*context);

    // Past the root: nothing found, the distance still counts the step.
    ASSERT_TRUE(context->setProcess(&records[1]));
    context->nextAncestor(false);
    std::tie(found, distance) = context->nextAncestor(false);
    EXPECT_FALSE(found);
    EXPECT_EQ(distance, 2U);
    EXPECT_EQ(context->getProcess(), nullptr);
}

TEST_F(EvaluationCtxTest, StagesAreMarkedPerRuleAndProcess) {
    const auto process = test_support::makeProcess(9);
    const auto call = apiCall(process);
    context->setEvent(*call);
    context->setCurrentRule(3, false);
    EXPECT_EQ(context->markStages(2, &call->process), std::make_pair(std::uint64_t{2}, true));
    EXPECT_EQ(context->markStages(2, &call->process), std::make_pair(std::uint64_t{2}, false));
    EXPECT_EQ(context->markStages(5, &call->process), std::make_pair(std::uint64_t{7}, true));
    // The exclusion table is apart.
    context->setCurrentRule(3, true);
    EXPECT_EQ(context->markStages(2, &call->process), std::make_pair(std::uint64_t{2}, true));
    const std::shared_ptr<ProcessInfo> none;
    EXPECT_EQ(context->markStages(2, &none), std::make_pair(std::uint64_t{0}, false));
    context->clearStages(&call->process);
    EXPECT_EQ(context->stageProgress().stagesOf(3, true, 9), 0U);
    EXPECT_EQ(context->stageProgress().stagesOf(3, false, 9), 7U);
    context->clearAllStages();
    EXPECT_EQ(context->stageProgress().stagesOf(3, false, 9), 0U);
}

TEST_F(EvaluationCtxTest, ExecKeepsOperationStagesAndLifecycleDropsTheProcess) {
    const auto process = test_support::makeProcess(11);
    const auto other = test_support::makeProcess(12);
    const std::uint64_t stages =
        1 | (std::uint64_t{1} << 2) | (std::uint64_t{1} << 40) | (std::uint64_t{1} << 63);
    const auto call = apiCall(process);
    context->setEvent(*call);
    for (const bool exclusion : {false, true}) {
        context->setCurrentRule(4, exclusion);
        context->markStages(stages, &call->process);
        context->markStages(1, &other);
    }
    askProcessCondition(*call, 0);

    const auto exec = processEvent(process, kProcessExecType);
    context->setEvent(*exec);
    for (const bool exclusion : {false, true}) {
        // Operation stages above bit 31 are kept as well.
        EXPECT_EQ(context->stageProgress().stagesOf(4, exclusion, 11), stages & ~std::uint64_t{1});
        EXPECT_EQ(context->stageProgress().stagesOf(4, exclusion, 12), 1U);
    }
    EXPECT_FALSE(context->processConditionsCache().contains(11));

    askProcessCondition(*call, 0);
    // A process end is not evaluated, yet it still clears the process's state.
    const auto end = processEvent(process, kProcessEndType);
    EXPECT_FALSE(context->setEvent(*end));
    for (const bool exclusion : {false, true}) {
        EXPECT_EQ(context->stageProgress().stagesOf(4, exclusion, 11), 0U);
        EXPECT_EQ(context->stageProgress().stagesOf(4, exclusion, 12), 1U);
    }
    EXPECT_FALSE(context->processConditionsCache().contains(11));

    askProcessCondition(*call, 0);
    context->dropProcessConditions(process);
    EXPECT_FALSE(context->processConditionsCache().contains(11));
}

}  // namespace
}  // namespace rules
