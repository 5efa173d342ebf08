/*
 * Tests the wrapper that holds a replaceable engine and passes calls on to it. A mock engine shows
 * that arguments and results get through, and an empty wrapper shows the neutral answers given
 * without one. For swaps, a blocking engine around a real one keeps a call running on one thread
 * while another thread replaces the engine. The remaining tests cover who is told about a swap and
 * what a listener may do at that moment. Promises and futures order the threads, so the sequence
 * of waits and releases matters.
 */
#include "rules/engine/RuleEngineSyncWrapper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "rules/engine/RuleEvaluator.h"
#include "rules/engine/RulesEngine.h"
#include "server/groups/DummyNodeFromNodeInfo.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using ::testing::_;
using ::testing::Return;

// Replaces each engine method used through the wrapper, so a test can state which call must arrive
// and what it returns.
class MockEngine : public IEngine {
public:
    MOCK_METHOD(bool, parseFilter, (RuleMetadata&, const pugi::xml_node&, utils::ErrorInfo&),
                (override));
    MOCK_METHOD(bool, checkRule,
                (RuleMetadata&, const pugi::xml_node&, utils::ErrorInfo&, bool,
                 const std::optional<RuleActionTypes>&, const std::optional<DiagnosticTask>&),
                (override));
    MOCK_METHOD(bool, addRuleFromXml,
                (RuleMetadata&, const pugi::xml_node&, std::int32_t, std::int32_t,
                 const RuleGuidSet&, utils::ErrorInfo&, bool, const std::optional<RuleActionTypes>&,
                 const std::optional<DiagnosticTask>&),
                (override));
    MOCK_METHOD(bool, addExclusionFromXml,
                (RuleMetadata&, const pugi::xml_node&, std::int32_t, utils::ErrorInfo&, bool),
                (override));
    MOCK_METHOD(bool, attachExclusions, (std::int32_t, const std::vector<std::int32_t>&),
                (override));
    MOCK_METHOD(std::unique_ptr<IRuleEvaluator>, createEvaluator,
                (std::shared_ptr<INode>&&, machine_data::OsFamily, IEventsConsumer*), (override));
    MOCK_METHOD(std::unique_ptr<IRuleEvaluator>, createEvaluatorWithTargets,
                (ITargetsForRulesAndExclusionsHandler*, std::shared_ptr<INode>&&,
                 machine_data::OsFamily, IEventsConsumer*),
                (override));
    MOCK_METHOD(void, forEachProvider, (const std::function<void(IPropertiesProvider*)>&),
                (override));
    // The extra parentheses keep the comma inside the pair from being read as a separator of macro
    // arguments.
    MOCK_METHOD((std::pair<std::uint64_t, std::uint64_t>), conditionsCount, (), (override));
    MOCK_METHOD(void, withSqlSources, (const std::function<void(const RuleSqlSources&)>&),
                (override));
};

// The tests read the count straight after setEngine returns, so they rely on listeners having been
// told by then.
class CountingListener : public IEngineListener {
public:
    void onEngineChanged() override { ++calls; }
    int calls = 0;
};

TEST(RuleEngineSyncWrapper, AnswersNothingWithoutAnEngine) {
    RuleEngineSyncWrapper wrapper;
    EXPECT_FALSE(wrapper.hasEngine());
    const std::string xml = "<rule/>";
    // The node is a handle into this document, so the document has to stay alive while the node is
    // used.
    const auto document = utils::xml::loadDocument(xml.data(), xml.size());
    const pugi::xml_node node = document->document_element();
    RuleMetadata metadata;
    utils::ErrorInfo error;
    EXPECT_FALSE(wrapper.parseFilter(metadata, node, error));
    EXPECT_FALSE(wrapper.checkRule(metadata, node, error, true, std::nullopt, std::nullopt));
    EXPECT_FALSE(
        wrapper.addRuleFromXml(metadata, node, 1, 1, {}, error, true, std::nullopt, std::nullopt));
    EXPECT_FALSE(wrapper.addExclusionFromXml(metadata, node, 1, error, true));
    EXPECT_FALSE(wrapper.attachExclusions(1, {}));
    // A missing engine is reported by the return value alone: the error passed to the calls above
    // stays untouched.
    EXPECT_TRUE(error.message.empty());
    EXPECT_EQ(error.position, 0);
    auto computer = std::make_shared<DummyNodeFromNodeInfo>(NodeInfo{});
    std::shared_ptr<INode> node2 = computer;
    // std::move is just a cast here. The wrapper takes an rvalue reference, so with no engine to
    // hand it to, the pointer stays in node2 and can be offered again below.
    EXPECT_EQ(wrapper.createEvaluator(std::move(node2), 1, nullptr), nullptr);
    EXPECT_EQ(node2, computer);  // left with the caller
    EXPECT_EQ(wrapper.createEvaluatorWithTargets(nullptr, std::move(node2), 1, nullptr), nullptr);
    EXPECT_EQ(node2, computer);
    bool called = false;
    wrapper.forEachProvider([&](IPropertiesProvider*) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(wrapper.conditionsCount(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    // Starts at 1 so that 0 proves the callback did run and was lent an empty list, unlike
    // forEachProvider above, which does not call back at all.
    std::size_t lent = 1;
    wrapper.withSqlSources([&](const RuleSqlSources& sources) { lent = sources.rules.size(); });
    EXPECT_EQ(lent, 0U);
}

TEST(RuleEngineSyncWrapper, ForwardsToTheHeldEngine) {
    RuleEngineSyncWrapper wrapper;
    // Expectations are set while the test still owns the mock. They stay with the object when it
    // moves into the wrapper and are verified when it is destroyed.
    auto engine = std::make_unique<MockEngine>();
    EXPECT_CALL(*engine, conditionsCount())
        .WillOnce(Return(std::pair<std::uint64_t, std::uint64_t>{5, 3}));
    EXPECT_CALL(*engine, attachExclusions(4, std::vector<std::int32_t>{1, 2}))
        .WillOnce(Return(true));
    // A lambda rather than a fixed return value, because it also checks that the node arrives
    // through the wrapper's forwarding.
    EXPECT_CALL(*engine, createEvaluator(_, 1, nullptr))
        .WillOnce([](std::shared_ptr<INode>&& node, machine_data::OsFamily, IEventsConsumer*) {
            EXPECT_NE(node, nullptr);
            return std::make_unique<DummyIRuleEvaluator>();
        });
    EXPECT_CALL(*engine, createEvaluatorWithTargets(nullptr, _, 3, nullptr))
        .WillOnce([](ITargetsForRulesAndExclusionsHandler*, std::shared_ptr<INode>&& node,
                     machine_data::OsFamily, IEventsConsumer*) {
            EXPECT_NE(node, nullptr);
            return std::make_unique<DummyIRuleEvaluator>();
        });
    // Calls back once with a null provider. The test counts calls and does not touch the pointer.
    EXPECT_CALL(*engine, forEachProvider(_))
        .WillOnce([](const std::function<void(IPropertiesProvider*)>& f) { f(nullptr); });
    EXPECT_CALL(*engine, withSqlSources(_))
        .WillOnce([](const std::function<void(const RuleSqlSources&)>& f) {
            // The list lives only as long as this call, so the callback must copy what it wants to
            // keep, as the test does with the id.
            RuleSqlSources sources;
            sources.rules.push_back(RuleSqlEntry{RuleSqlSource(7, nullptr), {}, 7, L"r", 1, false});
            f(sources);
        });
    wrapper.setEngine(std::move(engine));
    EXPECT_TRUE(wrapper.hasEngine());
    EXPECT_EQ(wrapper.conditionsCount(), (std::pair<std::uint64_t, std::uint64_t>{5, 3}));
    EXPECT_TRUE(wrapper.attachExclusions(4, {1, 2}));
    EXPECT_NE(
        wrapper.createEvaluator(std::make_shared<DummyNodeFromNodeInfo>(NodeInfo{}), 1, nullptr),
        nullptr);
    EXPECT_NE(wrapper.createEvaluatorWithTargets(
                  nullptr, std::make_shared<DummyNodeFromNodeInfo>(NodeInfo{}), 3, nullptr),
              nullptr);
    int calls = 0;
    wrapper.forEachProvider([&](IPropertiesProvider*) { ++calls; });
    EXPECT_EQ(calls, 1);
    std::uint32_t lentId = 0;
    wrapper.withSqlSources([&](const RuleSqlSources& s) { lentId = s.rules.at(0).rule.id; });
    EXPECT_EQ(lentId, 7U);
}

// Holds createEvaluator open until the test lets it go, then asks a real engine.
class BlockingEngine final : public IEngine {
public:
    // entered and destroyed are kept as references and have to outlive this engine, whose
    // destructor still writes to the flag.
    BlockingEngine(std::unique_ptr<IEngine> inner, std::promise<void>& entered,
                   std::shared_future<void> release, std::atomic<bool>& destroyed)
        : inner_(std::move(inner)), entered_(entered), release_(release), destroyed_(destroyed) {}
    // Set before inner_ is destroyed, since the destructor body runs ahead of the members.
    ~BlockingEngine() override { destroyed_ = true; }

    bool parseFilter(RuleMetadata& m, const pugi::xml_node& n, utils::ErrorInfo& e) override {
        return inner_->parseFilter(m, n, e);
    }
    bool checkRule(RuleMetadata& m, const pugi::xml_node& n, utils::ErrorInfo& e, bool enabled,
                   const std::optional<RuleActionTypes>& a,
                   const std::optional<DiagnosticTask>& d) override {
        return inner_->checkRule(m, n, e, enabled, a, d);
    }
    bool addRuleFromXml(RuleMetadata& m, const pugi::xml_node& n, std::int32_t id,
                        std::int32_t family, const RuleGuidSet& s, utils::ErrorInfo& e,
                        bool enabled, const std::optional<RuleActionTypes>& a,
                        const std::optional<DiagnosticTask>& d) override {
        return inner_->addRuleFromXml(m, n, id, family, s, e, enabled, a, d);
    }
    bool addExclusionFromXml(RuleMetadata& m, const pugi::xml_node& n, std::int32_t id,
                             utils::ErrorInfo& e, bool enabled) override {
        return inner_->addExclusionFromXml(m, n, id, e, enabled);
    }
    bool attachExclusions(std::int32_t id, const std::vector<std::int32_t>& ids) override {
        return inner_->attachExclusions(id, ids);
    }
    std::unique_ptr<IRuleEvaluator> createEvaluator(std::shared_ptr<INode>&& node,
                                                    machine_data::OsFamily os,
                                                    IEventsConsumer* downstream) override {
        // A promise can be set once, so a second createEvaluator on the same object would throw.
        // The signal comes before the wait, which tells the test that the call is inside the
        // engine.
        entered_.set_value();
        release_.wait();
        return inner_->createEvaluator(std::move(node), os, downstream);
    }
    std::unique_ptr<IRuleEvaluator> createEvaluatorWithTargets(
        ITargetsForRulesAndExclusionsHandler* targets, std::shared_ptr<INode>&& node,
        machine_data::OsFamily os, IEventsConsumer* downstream) override {
        return inner_->createEvaluatorWithTargets(targets, std::move(node), os, downstream);
    }
    void forEachProvider(const std::function<void(IPropertiesProvider*)>& f) override {
        inner_->forEachProvider(f);
    }
    std::pair<std::uint64_t, std::uint64_t> conditionsCount() override {
        return inner_->conditionsCount();
    }
    void withSqlSources(const std::function<void(const RuleSqlSources&)>& f) override {
        inner_->withSqlSources(f);
    }

private:
    std::unique_ptr<IEngine> inner_;
    std::promise<void>& entered_;
    std::shared_future<void> release_;
    std::atomic<bool>& destroyed_;
};

// Builds a real engine with a single rule holding a single condition, the numbers that the tests
// below expect.
std::unique_ptr<IEngine> engineWithOneRule() {
    std::vector<std::unique_ptr<IPropertiesProvider>> providers;
    // The component and property names in the XML below have to match this provider, or the
    // condition has nothing to refer to.
    providers.push_back(std::make_unique<rules_test::MockPropertiesProvider>(
        L"Proc", std::vector<rules_test::MockPropertiesProvider::Property>{
                     {L"Path", PT_CaseInsensitiveString}}));
    auto engine = createRulesEngine(nullptr, nullptr, nullptr, nullptr, std::move(providers));
    const std::string xml =
        "<rule><description><name>Kept</name><category>Cat</category></description>"
        "<definition><process><condition component=\"Proc\" property=\"Path\" condition=\"is\" "
        "value=\"x\"/></process></definition></rule>";
    const auto document = utils::xml::loadDocument(xml.data(), xml.size());
    RuleMetadata metadata;
    utils::ErrorInfo error;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(engine->addRuleFromXml(metadata, document->document_element(), 1, 1, {}, error,
                                       true, std::nullopt, std::nullopt));
    return engine;
}

TEST(RuleEngineSyncWrapper, ASwapWaitsForARunningCall) {
    RuleEngineSyncWrapper wrapper;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> oldDestroyed{false};
    wrapper.setEngine(std::make_unique<BlockingEngine>(engineWithOneRule(), entered,
                                                       release.get_future().share(), oldDestroyed));

    // The async policy forces a thread of its own. A deferred task would not start before get(),
    // and the wait on entered would hang.
    auto creating = std::async(std::launch::async,
                               [&] { return wrapper.createEvaluator(nullptr, 1, nullptr); });
    // From here on the call is known to be inside the old engine, so the swap started next meets a
    // running call.
    entered.get_future().wait();
    std::atomic<bool> swapped{false};
    auto swapping = std::async(std::launch::async, [&] {
        // The new engine is built on this thread first; setEngine is what has to wait. The flag is
        // set after it returns.
        wrapper.setEngine(engineWithOneRule());
        swapped = true;
    });
    // The swap cannot finish, nor the old engine die, while the call is inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(swapped.load());
    EXPECT_FALSE(oldDestroyed.load());
    // Must come before both get() calls: the evaluator's thread waits for it, and the swap waits
    // for that thread.
    release.set_value();
    std::unique_ptr<IRuleEvaluator> evaluator = creating.get();
    swapping.get();
    EXPECT_TRUE(swapped.load());
    // The old engine is already gone when setEngine returns, not at some later time.
    EXPECT_TRUE(oldDestroyed.load());

    // The evaluator outlives its engine: its rules and conditions are its own or shared.
    auto* prepared = dynamic_cast<RuleEvaluator*>(evaluator.get());
    // Stops here if the evaluator is of another type, as the lines below dereference the pointer.
    // It is borrowed; evaluator keeps ownership.
    ASSERT_NE(prepared, nullptr);
    ASSERT_EQ(prepared->setup().rules.size(), 1U);
    EXPECT_EQ(prepared->setup().rules[0].rule->name(), L"Kept");
    EXPECT_EQ(prepared->setup().conditions->size(), 1U);
    // Evaluates an event after the engine that made the evaluator has been destroyed, so leftover
    // references into that engine would matter here.
    SystemApiCallEvent call(test_support::makeProcess(1), BaseEvent::Timestamp{});
    EXPECT_TRUE(evaluator->consume(&call));
}

TEST(RuleEngineSyncWrapper, ListenersAreToldAfterEachSwap) {
    RuleEngineSyncWrapper wrapper;
    // The values do not matter: the owners stand for lifetimes, and a listener is told only while
    // its owner lives.
    auto owner = std::make_shared<int>(0);
    auto gone = std::make_shared<int>(0);
    CountingListener twice;
    CountingListener dead;
    wrapper.addEngineListener(&twice, owner);
    // Registering the same listener again is not merged, so it is told twice per swap.
    wrapper.addEngineListener(&twice, owner);
    wrapper.addEngineListener(&dead, gone);
    // A null listener must be tolerated; the swaps below would otherwise call through it.
    wrapper.addEngineListener(nullptr, owner);
    // Drops the test's only reference. The wrapper must not keep the owner alive itself, or dead
    // would still be told.
    gone.reset();

    // The engine refers to these locals, which are destroyed before the wrapper declared above
    // them. It must therefore be gone before the test ends, which the swap to null ensures.
    std::atomic<bool> destroyed{false};
    std::promise<void> unused;
    // Nothing creates an evaluator in this test, so neither promise needs to be set.
    std::promise<void> never;
    wrapper.setEngine(std::make_unique<BlockingEngine>(engineWithOneRule(), unused,
                                                       never.get_future().share(), destroyed));
    EXPECT_EQ(twice.calls, 2);
    EXPECT_EQ(dead.calls, 0);
    // Emptying the wrapper destroys the engine and is a swap too.
    wrapper.setEngine(nullptr);
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(wrapper.hasEngine());
    // Two swaps times two registrations.
    EXPECT_EQ(twice.calls, 4);
}

// A listener may call back into the wrapper while it is told.
TEST(RuleEngineSyncWrapper, AListenerMayCallBack) {
    RuleEngineSyncWrapper wrapper;
    struct Reentrant : IEngineListener {
        RuleEngineSyncWrapper* wrapper = nullptr;
        std::uint64_t seen = 0;
        // Asks the wrapper from inside the notification. If the wrapper still held an exclusive
        // lock over the engine at this point, the call could not return.
        void onEngineChanged() override { seen = wrapper->conditionsCount().first; }
    } listener;
    // Needed before setEngine, which triggers the callback that dereferences it.
    listener.wrapper = &wrapper;
    auto owner = std::make_shared<int>(0);
    wrapper.addEngineListener(&listener, owner);
    wrapper.setEngine(engineWithOneRule());
    // One is the new engine's condition count. An empty wrapper would give 0, so this also shows
    // that the swap is complete before listeners are told.
    EXPECT_EQ(listener.seen, 1U);
}

}  // namespace
}  // namespace rules
