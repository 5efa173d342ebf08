/*
 * Checks how an event is turned into an operation and a set of affected processes, and how
 * operation names map to their values and back. Each table row carries a factory for a sample
 * event and the expected answers; the parameterised test builds the event, classifies it and reads
 * the result through each accessor. Separate tests cover an event that affects several processes,
 * a classification that was never filled, and the name lookup. The classification keeps a plain
 * pointer to the event, so the event has to live as long as the result is read.
 */
#include "rules/engine/ClassifiedEvent.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"

namespace rules {
namespace {

using event_samples::kTime;
using event_samples::makeSample;
using State = EventAffectProcessState::State;

// Holds a factory and not an event, because rows are copied into the parameter list and a
// unique_ptr cannot be. The event is made when the test runs.
struct ClassificationRow {
    // Becomes part of the gtest test name, so it must be unique and made of letters and digits.
    std::string name;
    std::function<std::unique_ptr<BaseEvent>()> make;
    EOperationType operation;
    State state;
    // How many processes the event affects. It can be 0 although the state is not None, as with a
    // process event that has no record.
    std::uint64_t count;
};

// Returns a factory that makes a sample and then lets the caller adjust its fields. With
// withProcess false the event gets a null process, which changes the outcome for some kinds.
template <typename T>
std::function<std::unique_ptr<BaseEvent>()> sampleWith(std::function<void(T&)> adjust,
                                                       bool withProcess = true) {
    // Captured by value, because the factory is called long after this function has returned.
    return [adjust, withProcess]() -> std::unique_ptr<BaseEvent> {
        auto event =
            makeSample<T>(withProcess ? event_samples::makeProcessRecord() : nullptr, kTime);
        adjust(*event);
        return event;
    };
}

template <typename T>
std::function<std::unique_ptr<BaseEvent>()> typed(std::uint32_t type, bool withProcess = true) {
    // The cast goes to whatever type the field has in T, so one helper serves events whose type
    // fields are declared differently.
    return sampleWith<T>([type](T& event) { event.type = static_cast<decltype(event.type)>(type); },
                         withProcess);
}

template <typename T>
std::function<std::unique_ptr<BaseEvent>()> plain(bool withProcess = true) {
    return sampleWith<T>([](T&) {}, withProcess);
}

// The same number means different things in different events: 5 is NoOperation for
// UserManagementActivityEvent but UserAddToGroup for UserInGroupManagementActivityEvent. Some rows
// differ only in having a process: DllLoadEvent without one falls from LoadDLL to NoOperation.
// ProcessZombie shows that an event can affect a process without being an operation.
std::vector<ClassificationRow> classificationRows() {
    return {
        {"ProcessCreate", typed<ProcessEvent>(1), ProcessStarted, State::Lifecycle, 1},
        {"ProcessPosixExec", typed<ProcessEvent>(40), ProcessStarted, State::Exec, 1},
        {"ProcessTerminate", typed<ProcessEvent>(2), ProcessEnded, State::Lifecycle, 1},
        {"ProcessDcEnd", typed<ProcessEvent>(4), ProcessEnded, State::Lifecycle, 1},
        {"ProcessZombie", typed<ProcessEvent>(39), NoOperation, State::Lifecycle, 1},
        {"ProcessWithoutRecord", typed<ProcessEvent>(1, false), ProcessStarted, State::Lifecycle,
         0},
        {"OpenProcess", plain<OpenProcessEvent>(), OpenProcess, State::None, 0},
        {"RegSetValue", typed<RegistryEvent>(36), RegSetValue, State::None, 0},
        {"RegCreateKey", typed<RegistryEvent>(32), NoOperation, State::None, 0},
        {"NamedPipe", typed<FileIoCreateEvent>(2), CreateNamedPipe, State::None, 0},
        {"FileCreate", typed<FileIoCreateEvent>(64), Unclassified, State::None, 0},
        {"FileDeleteOnClose", typed<FileIoInfoEvent>(72), DeleteFile, State::None, 0},
        {"FileInfoOther", typed<FileIoInfoEvent>(69), NoOperation, State::None, 0},
        {"FileRename", plain<FileRenameEvent>(), RenameFile, State::None, 0},
        {"FileTruncate", typed<FileIoReadWriteEvent>(73), TruncateFile, State::None, 0},
        {"FileWrite", typed<FileIoReadWriteEvent>(68), WriteFile, State::None, 0},
        {"FileOpen", typed<FileIoReadWriteEvent>(1), ReadFile, State::None, 0},
        {"TcpAccept", typed<TcpIpEvent>(15), TcpIpAccept, State::None, 0},
        {"TcpSend", typed<TcpIpEvent>(10), Unclassified, State::None, 0},
        {"Http", plain<HttpEvent>(), HttpRequest, State::None, 0},
        {"Metadata", plain<MetadataEvent>(), NoOperation, State::None, 0},
        {"ScriptExecuted", plain<ScriptExecutedEvent>(), NoOperation, State::None, 0},
        {"MalwareAlarm", plain<MalwareAlarmEvent>(), Detection, State::None, 0},
        {"DllLoad", plain<DllLoadEvent>(), LoadDLL, State::None, 0},
        {"DllLoadWithoutProcess", plain<DllLoadEvent>(false), NoOperation, State::None, 0},
        {"ModuleDrop", plain<ModuleDropEvent>(), ModuleDrop, State::None, 0},
        {"DnsResolve", plain<DnsResolveEvent>(), DnsRequest, State::None, 0},
        {"UserLogin", typed<UserLogonActivityEvent>(1), UserLogin, State::None, 0},
        {"UserRemoteLogout", typed<UserRemoteLogonActivityEvent>(2), UserLogout, State::None, 0},
        {"UserCreated", typed<UserManagementActivityEvent>(7), UserCreate, State::None, 0},
        {"UserAddedToGroupAsManagement", typed<UserManagementActivityEvent>(5), NoOperation,
         State::None, 0},
        {"UserInGroupAdded", typed<UserInGroupManagementActivityEvent>(5), UserAddToGroup,
         State::None, 0},
        {"UserInGroupRemoved", typed<UserInGroupManagementActivityEvent>(6), UserRemoveFromGroup,
         State::None, 0},
        {"Amsi", plain<AmsiTriggerEvent>(), Scripts, State::None, 0},
        {"WmiQuery", plain<WmiQueryEvent>(), WmiQuery, State::None, 0},
        {"CodeInjection", plain<CodeInjectionEvent>(), CodeInjection, State::None, 0},
        {"DriverUnload", typed<DriverEvent>(1), UnloadDriver, State::None, 0},
        {"DriverOther", typed<DriverEvent>(7), NoOperation, State::None, 0},
        {"Behavioral", plain<BehavioralEvent>(), MultipleFilesChanged, State::None, 0},
        {"ServiceStarted",
         sampleWith<WinServicesActivityEvent>([](auto& e) { e.activityType = 1; }), ServiceStarted,
         State::None, 0},
        {"UsbDisconnected", sampleWith<USBMountEvent>([](auto& e) { e.eventType = 1; }),
         PnPDeviceDisconnected, State::None, 0},
        {"ShadowCopyDelete", plain<VolumeShadowCopyDeleteEvent>(), DeleteVolumeShadowCopy,
         State::None, 0},
        {"OutboundTraffic", plain<OutboundTrafficEvent>(), Unclassified, State::None, 0},
        {"OutboundTrafficWithoutProcess", plain<OutboundTrafficEvent>(false), NoOperation,
         State::None, 0},
    };
}

class ClassifiedEventTable : public testing::TestWithParam<ClassificationRow> {};

TEST_P(ClassifiedEventTable, GivesOperationAndAffectedProcesses) {
    const auto& row = GetParam();
    // Kept in a local so that it outlives the classification's pointer to it.
    const auto event = row.make();
    ClassifiedEvent classification;
    // A reused classification must not keep processes of an earlier event.
    classification.classify(*makeSample<ProcessEvent>(event_samples::makeProcessRecord(), kTime));
    // The event classified before was a temporary and is gone by now, so this call has to replace
    // the pointer to it before anything is read.
    classification.classify(*event);
    EXPECT_EQ(classification.event(), event.get());
    EXPECT_EQ(classification.operationType(), row.operation);
    EXPECT_EQ(classification.affectedProcesses().state, row.state);
    EXPECT_EQ(classification.affectedProcesses().count, row.count);
    // The static function gives the operation alone, with no classification object, and has to
    // agree with the full one.
    EXPECT_EQ(ClassifiedEvent::classifyOperation(*event), row.operation);
    // Counted because the checks inside the callback prove nothing when it is not called: with a
    // count of 0 it must not run at all.
    std::uint64_t calls = 0;
    classification.forEachAffectedProcess([&](State state, const std::shared_ptr<ProcessInfo>& p) {
        EXPECT_EQ(state, row.state);
        EXPECT_EQ(p, event->process);
        ++calls;
    });
    EXPECT_EQ(calls, row.count);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClassifiedEventTable, testing::ValuesIn(classificationRows()),
                         [](const auto& info) { return info.param.name; });

TEST(ClassifiedEvent, ZombiesReportEveryDisposedProcessInOrder) {
    const auto first = event_samples::makeProcessRecord();
    const auto second = event_samples::makeProcessRecord();
    ZombiesDisposedEvent zombies({first, second});
    ClassifiedEvent classification;
    classification.classify(zombies);
    // No operation, although two processes are affected: the operation alone does not tell whether
    // an event can be skipped.
    EXPECT_EQ(classification.operationType(), NoOperation);
    std::vector<std::shared_ptr<ProcessInfo>> seen;
    classification.forEachAffectedProcess(
        [&](State state, const std::shared_ptr<ProcessInfo>& process) {
            EXPECT_EQ(state, State::Lifecycle);
            seen.push_back(process);
        });
    // Compares the pointers, so the same records must arrive in the order in which they were
    // given.
    EXPECT_EQ(seen, (std::vector{first, second}));

    // An empty list keeps the Lifecycle state but has a count of 0. The classification is reused
    // here, so the two processes from before must be gone.
    ZombiesDisposedEvent none({});
    classification.classify(none);
    EXPECT_EQ(classification.affectedProcesses().state, State::Lifecycle);
    EXPECT_EQ(classification.affectedProcesses().count, 0u);
}

TEST(ClassifiedEvent, DefaultHasNothingToEvaluate) {
    // An object that has classified nothing can be queried: the event is null, and the other
    // accessors give neutral answers.
    const ClassifiedEvent classification;
    EXPECT_EQ(classification.event(), nullptr);
    EXPECT_EQ(classification.operationType(), NoOperation);
    EXPECT_EQ(classification.affectedProcesses().state, State::None);
    EXPECT_TRUE(classification.isNotProcessStartOrEnd());
}

TEST(OperationTypeNames, NamesAndAliasesFoldOnlyAsciiLetters) {
    EXPECT_EQ(operationTypeFromName(L"writefile"), WriteFile);
    // This text and the next are aliases, other spellings that lead to an operation whose own name
    // differs.
    EXPECT_EQ(operationTypeFromName(L"pedrop"), ModuleDrop);
    EXPECT_EQ(operationTypeFromName(L"CREATEREMOTETHREAD"), CodeInjection);
    EXPECT_EQ(operationTypeFromName(L"PnPDeviceDisconnected"), PnPDeviceDisconnected);
    // Text that is not recognised raises no error and gives NoOperation, so a caller that must
    // report a misspelled name needs a check of its own.
    EXPECT_EQ(operationTypeFromName(L""), NoOperation);
    EXPECT_EQ(operationTypeFromName(L"Unknown"), NoOperation);
    EXPECT_EQ(operationTypeFromName(L"WriteFil\u0130"), NoOperation);
    // The round trip holds for each named value, so no name may equal another one when case is
    // ignored, nor be claimed by an alias of a different operation.
    for (int value = 0; value < kNamedOperationCount; ++value) {
        const auto type = static_cast<EOperationType>(value);
        EXPECT_EQ(operationTypeFromName(operationTypeName(type)), type);
    }
    // Values past the named ones, up to 255, share the text "Unknown", which the lookup above does
    // not turn back into a value.
    for (int value = kNamedOperationCount; value < 256; ++value) {
        EXPECT_EQ(operationTypeName(static_cast<EOperationType>(value)), L"Unknown");
    }
}

TEST(OperationTypeNames, RepeatableOperations) {
    std::vector<int> repeatable;
    for (int value = 0; value < 256; ++value) {
        if (isRepeatableOperation(static_cast<EOperationType>(value))) {
            repeatable.push_back(value);
        }
    }
    // Pinned by number and not by enumerator, so inserting or reordering operations makes this
    // list fail even if the set of repeatable ones is meant to stay the same.
    EXPECT_EQ(repeatable, (std::vector<int>{12, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                            26, 27, 32, 38, 39, 40, 41, 42, 43, 44, 45}));
}

}  // namespace
}  // namespace rules
