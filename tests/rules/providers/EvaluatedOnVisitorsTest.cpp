/*
 * Checks which module or process a rule condition is evaluated on, given an event and a context.
 * Each event is built from a scene of three processes whose images have distinct identities, so
 * the identity or pointer that a visitor returns tells where it came from. Event factories adjust
 * a sample event, tables pair a factory with a kind of visitor and the expected source, and
 * parameterized tests pass the visitor to the event's accept. In the module tables process scope
 * selects the context's own process, and a missing target or client is not replaced by it.
 */
#include "rules/providers/EvaluatedOnVisitors.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "rules/RulesTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

// One identity per place a module can come from, so a row shows which one was read.
UniqueModuleIdentifier visitorIdentity(char digit) {
    const std::string hex(40, digit);
    return UniqueModuleIdentifier::fromHexText(hex.c_str(), hex.size());
}

// The records an event may point at: the process evaluated by the context (image '1'),
// the other process of an injection or WMI call ('3'), the WMI client ('4'); the module an
// event names is '2'.
struct VisitorScene {
    std::shared_ptr<ProcessInfo> current =
        test_support::makeProcess(100, L"/bin/current", 1, visitorIdentity('1'));
    std::shared_ptr<ProcessInfo> target =
        test_support::makeProcess(300, L"/bin/target", 1, visitorIdentity('3'));
    std::shared_ptr<ProcessInfo> client =
        test_support::makeProcess(400, L"/bin/client", 1, visitorIdentity('4'));
};

using SceneEvent = std::function<std::unique_ptr<BaseEvent>(const VisitorScene&)>;

// A context evaluating `event` on the scene's current process.
rules_test::FakeEvaluationContext sceneContext(const VisitorScene& scene, const BaseEvent& event,
                                               bool processScope) {
    rules_test::FakeEvaluationContext context;
    context.event = &event;
    context.process = scene.current;
    context.processScope = processScope;
    return context;
}

// Returns a factory and not an event, so that a table row can be stored before any scene exists.
// Each call builds a fresh sample on the scene's current process and then applies the adjustment.
// T has to be named by the caller, as it cannot be deduced from a lambda.
template <typename T>
SceneEvent sceneEvent(std::function<void(T&, const VisitorScene&)> adjust) {
    return [adjust](const VisitorScene& scene) -> std::unique_ptr<BaseEvent> {
        auto event = event_samples::makeSample<T>(scene.current, event_samples::kTime);
        adjust(*event, scene);
        return event;
    };
}

// Both variants carry identity '2' and differ only in the substitute mark, so a different result
// can come only from that mark.
SceneEvent dllLoad(bool substituteHash) {
    return sceneEvent<DllLoadEvent>([substituteHash](DllLoadEvent& event, const VisitorScene&) {
        event.umid = visitorIdentity('2');
        event.fakeHash = substituteHash;
    });
}

// Without a target the sample is left as it is, and the tables expect such an event to give no
// process and no module.
SceneEvent codeInjection(bool withTarget) {
    return sceneEvent<CodeInjectionEvent>(
        [withTarget](CodeInjectionEvent& event, const VisitorScene& scene) {
            if (withTarget) {
                event.targetProcess = scene.target;
            }
        });
}

// Target and client are set together but carry identities '3' and '4', so mixing them up would be
// noticed.
SceneEvent wmiExecution(bool withProcesses) {
    return sceneEvent<WmiExecutionEvent>(
        [withProcesses](WmiExecutionEvent& event, const VisitorScene& scene) {
            if (withProcesses) {
                event.targetProcess = scene.target;
                event.clientProcess = scene.client;
            }
        });
}

// Only the client is set; the module and process readers are expected to stay with the context's
// process for this event.
SceneEvent wmiQuery() {
    return sceneEvent<WmiQueryEvent>([](WmiQueryEvent& event, const VisitorScene& scene) {
        event.clientProcess = scene.client;
    });
}

enum class ModuleReader { Module, Nimbra, ClientModule, ClientNimbra };

// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct ModuleVisitRow {
    std::string name;
    ModuleReader reader;
    SceneEvent make;
    bool processScope;
    // Empty: the provider does not apply; otherwise the digit of the identity read.
    std::optional<char> read;
};

std::vector<ModuleVisitRow> moduleVisitRows() {
    using enum ModuleReader;
    const SceneEvent driver = sceneEvent<DriverEvent>([](DriverEvent& event, const VisitorScene&) {
        event.umid = visitorIdentity('2');
        event.fakeHash = true;
    });
    const SceneEvent drop = sceneEvent<ModuleDropEvent>(
        [](ModuleDropEvent& event, const VisitorScene&) { event.umid = visitorIdentity('2'); });
    const SceneEvent service = sceneEvent<WinServicesActivityEvent>(
        [](WinServicesActivityEvent& event, const VisitorScene&) {
            event.umid = visitorIdentity('2');
        });
    // The action holds either a program with its own module or a bare identifier. The program
    // gives '2', while the identifier names no module and the result falls back to the process
    // image, '1'.
    const SceneEvent taskProgram =
        sceneEvent<WinScheduledTaskEvent>([](WinScheduledTaskEvent& event, const VisitorScene&) {
            ScheduledTaskExecAction program;
            program.umid = visitorIdentity('2');
            event.action = program;
        });
    const SceneEvent taskHandler =
        sceneEvent<WinScheduledTaskEvent>([](WinScheduledTaskEvent& event, const VisitorScene&) {
            event.action = boost::uuids::uuid{{1}};
        });
    const SceneEvent fileCreate =
        sceneEvent<FileIoCreateEvent>([](FileIoCreateEvent&, const VisitorScene&) {});
    // Rows that share an event and differ in reader or scope show what each choice changes. For an
    // injection with a target, event scope reads '3' and process scope reads '1'; without a target
    // there is no result instead of '1'.
    return {
        // A substitute hash still names the module for the module provider, but the
        // reputation provider must not look it up.
        {"ModuleOnSubstituteDllLoad", Module, dllLoad(true), false, '2'},
        {"NimbraOnSubstituteDllLoad", Nimbra, dllLoad(true), false, std::nullopt},
        {"NimbraOnDllLoad", Nimbra, dllLoad(false), false, '2'},
        {"ModuleOnDllLoadInProcessScope", Module, dllLoad(false), true, '1'},
        {"ModuleOnInjection", Module, codeInjection(true), false, '3'},
        {"ModuleOnInjectionAncestor", Module, codeInjection(true), true, '1'},
        {"ModuleOnInjectionWithoutTarget", Module, codeInjection(false), false, std::nullopt},
        {"ModuleOnWmiCall", Module, wmiExecution(true), false, '3'},
        {"ClientModuleOnWmiCall", ClientModule, wmiExecution(true), false, '4'},
        {"ClientModuleOnWmiCallWithoutClient", ClientModule, wmiExecution(false), false,
         std::nullopt},
        {"ClientModuleOnWmiCallInProcessScope", ClientModule, wmiExecution(true), true, '1'},
        {"ModuleOnWmiQuery", Module, wmiQuery(), false, '1'},
        {"ClientNimbraOnWmiQuery", ClientNimbra, wmiQuery(), false, '4'},
        {"ModuleOnSubstituteDriver", Module, driver, false, '2'},
        {"NimbraOnSubstituteDriver", Nimbra, driver, false, std::nullopt},
        {"NimbraOnModuleDrop", Nimbra, drop, false, '2'},
        {"NimbraOnService", Nimbra, service, false, '2'},
        {"ModuleOnTaskProgram", Module, taskProgram, false, '2'},
        {"ModuleOnTaskHandler", Module, taskHandler, false, '1'},
        {"ModuleOnOtherClass", Module, fileCreate, false, '1'},
    };
}

class ModuleVisitTable : public testing::TestWithParam<ModuleVisitRow> {};

TEST_P(ModuleVisitTable, ReadsTheModuleTheEventIsEvaluatedOn) {
    const ModuleVisitRow& row = GetParam();
    VisitorScene scene;
    const auto event = row.make(scene);
    auto context = sceneContext(scene, *event, row.processScope);

    // The flag makes a visitor refuse a module whose hash is a substitute. It is the sole
    // difference between the two readers of each pair.
    const bool skip =
        row.reader == ModuleReader::Nimbra || row.reader == ModuleReader::ClientNimbra;
    // Held through the base type, so the same accept call and the same read serve both classes.
    std::unique_ptr<GetEvaluatedOnModuleHashVisitor> visitor;
    if (row.reader == ModuleReader::ClientModule || row.reader == ModuleReader::ClientNimbra) {
        visitor = std::make_unique<GetEvaluatedOnClientModuleHashVisitor>(context, skip);
    } else {
        visitor = std::make_unique<GetEvaluatedOnModuleHashVisitor>(context, skip);
    }
    const bool applies = event->accept(*visitor);
    EXPECT_EQ(applies, row.read.has_value());
    // The identity is compared only if the visitor applied; otherwise the row has no digit to
    // build an expected value from.
    if (applies) {
        EXPECT_EQ(visitor->moduleIdentifier(), visitorIdentity(*row.read));
    }
}

// The rows hold factories, so an event is built only inside its own test, on that test's scene.
INSTANTIATE_TEST_SUITE_P(Rows, ModuleVisitTable, testing::ValuesIn(moduleVisitRows()),
                         [](const auto& info) { return info.param.name; });

TEST(EvaluatedOnModule, SubstituteImageAndMissingProcess) {
    VisitorScene scene;
    // The mark sits on the process here, not on the event, because a file event is evaluated on
    // the image of the context's process.
    scene.current->fakeHash = true;
    const auto event =
        sceneEvent<FileIoCreateEvent>([](FileIoCreateEvent&, const VisitorScene&) {})(scene);
    auto context = sceneContext(scene, *event, false);
    GetEvaluatedOnModuleHashVisitor module(context, false), nimbra(context, true);
    EXPECT_TRUE(event->accept(module));
    EXPECT_FALSE(event->accept(nimbra));

    // The event was built on the scene's process, but without a process in the context the visitor
    // must still find nothing.
    context.process.reset();
    GetEvaluatedOnModuleHashVisitor orphan(context, false);
    EXPECT_FALSE(event->accept(orphan));
}

enum class ProcessReader { Process, Client, Service };

// The expected process is given as a letter because its pointer is not known until the test has
// built its scene.
struct ProcessVisitRow {
    std::string name;
    ProcessReader reader;
    SceneEvent make;
    // 'c' the context's process, 't' the target, 'k' the client, '0' none.
    char chosen;
};

std::vector<ProcessVisitRow> processVisitRows() {
    using enum ProcessReader;
    // The service's process is the scene's target, so the service reader must return 't', while
    // the client reader has no special choice for this event and returns the context's process.
    const SceneEvent service = sceneEvent<WinServicesActivityEvent>(
        [](WinServicesActivityEvent& event, const VisitorScene& scene) {
            event.serviceProcess = scene.target;
        });
    return {
        {"ProcessOnInjection", Process, codeInjection(true), 'c'},
        {"ClientOnInjection", Client, codeInjection(true), 't'},
        {"ClientOnInjectionWithoutTarget", Client, codeInjection(false), '0'},
        {"ClientOnWmiCall", Client, wmiExecution(true), 'k'},
        {"ClientOnWmiQuery", Client, wmiQuery(), 'k'},
        {"ProcessOnWmiQuery", Process, wmiQuery(), 'c'},
        {"ServiceOnService", Service, service, 't'},
        {"ClientOnService", Client, service, 'c'},
    };
}

class ProcessVisitTable : public testing::TestWithParam<ProcessVisitRow> {};

// The context stands on an ancestor: the client and service picks ignore it, the default
// visit follows it.
TEST_P(ProcessVisitTable, ChoosesTheProcessTheEventIsEvaluatedOn) {
    const ProcessVisitRow& row = GetParam();
    VisitorScene scene;
    const auto event = row.make(scene);
    auto context = sceneContext(scene, *event, true);
    // Two different values, neither of them zero, so that a swap of level and distance or a lost
    // value shows up.
    context.processLevel = 2;
    context.processDistance = 3;

    std::unique_ptr<GetEvaluatedOnProcessVisitor> visitor;
    switch (row.reader) {
        case ProcessReader::Process:
            visitor = std::make_unique<GetEvaluatedOnProcessVisitor>(context);
            break;
        case ProcessReader::Client:
            visitor = std::make_unique<GetEvaluatedOnClientProcessVisitor>(context);
            break;
        case ProcessReader::Service:
            visitor = std::make_unique<GetEvaluatedOnServiceProcessVisitor>(context);
            break;
    }
    // The visitor applies even in the row that chooses no process; a missing target shows only as
    // a null pointer, so a caller has to test the pointer as well.
    EXPECT_TRUE(event->accept(*visitor));
    const ProcessInfo* expected = row.chosen == 'c'   ? scene.current.get()
                                  : row.chosen == 't' ? scene.target.get()
                                  : row.chosen == 'k' ? scene.client.get()
                                                      : nullptr;
    EXPECT_EQ(visitor->process(), expected);
    // Level and distance describe the context's position, so they are kept only if its process was
    // chosen. For a target, a client or no process both are 0.
    const bool fromContext = row.chosen == 'c';
    EXPECT_EQ(visitor->processLevel(), fromContext ? 2u : 0u);
    EXPECT_EQ(visitor->processDistance(), fromContext ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProcessVisitTable, testing::ValuesIn(processVisitRows()),
                         [](const auto& info) { return info.param.name; });

// The event carries both its own size, 10, and the running total, 4096. Distinct numbers show that
// the visitor records the total, and the process still comes from the context although the service
// visitor is used.
TEST(EvaluatedOnProcess, OutboundTrafficRecordsTheSentTotal) {
    VisitorScene scene;
    auto event =
        event_samples::makeSample<OutboundTrafficEvent>(scene.current, event_samples::kTime);
    event->dataSize = 10;
    event->sentBytesSumTotal = 4096;
    auto context = sceneContext(scene, *event, false);
    GetEvaluatedOnServiceProcessVisitor visitor(context);
    EXPECT_TRUE(event->accept(visitor));
    EXPECT_EQ(visitor.sentBytes(), 4096u);
    EXPECT_EQ(visitor.process(), scene.current.get());
}

}  // namespace
}  // namespace rules
