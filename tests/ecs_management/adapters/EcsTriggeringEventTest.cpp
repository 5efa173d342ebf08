#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs/v8/destination.pb.h"
#include "ecs_management/adapters/EcsFieldSetVisitors.h"
#include "ecs_management/adapters/EcsTriggeringEvent.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"
#include "tests/ecs_management/EcsEventClassSamples.h"
#include "tests/support/MockGroupsManager.h"
#include "tests/support/MockModuleInfo.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using ::testing::Throw;

// Every visit of a class without its own mock reaches visitEvent, so a strict mock of it
// notices any call at all.
class MockTriggeredVisitor : public ConstVisitor {
public:
    MOCK_METHOD(bool, visitEvent, (const BaseEvent* event), (override));
    MOCK_METHOD(bool, visitTcpIpEvent, (const TcpIpEvent* event), (override));
    MOCK_METHOD(bool, visitRuleActivatedAlarmEvent, (const RuleActivatedAlarmEvent* event),
                (override));
};

std::shared_ptr<TcpIpEvent> connectEvent(std::uint32_t code = 12) {
    auto event = event_samples::makeSample<TcpIpEvent>(event_samples::makeProcessRecord(),
                                                       event_samples::kTime);
    event->type = code;
    event->endpoint = ipEndpointFromText(L"192.0.2.7:443").value();
    return std::shared_ptr<TcpIpEvent>(std::move(event));
}

std::unique_ptr<RuleActivatedAlarmEvent> ruleAlarm(std::shared_ptr<const BaseEvent> triggering) {
    auto alarm = event_samples::makeSample<RuleActivatedAlarmEvent>(
        event_samples::makeProcessRecord(), event_samples::kTime);
    alarm->triggeringEvent = std::move(triggering);
    return alarm;
}

// ---- Selector ----

const std::set<std::string_view>& selectedClasses() {
    static const std::set<std::string_view> names{"RuleActivatedAlarmEvent",
                                                  "BlockProcessExecutableEvent",
                                                  "BlockModuleEvent",
                                                  "IsolationByRuleEvent",
                                                  "MarkAsCompromisedEvent",
                                                  "MarkAsResolvedEvent",
                                                  "KillProcessEvent",
                                                  "ShutdownEvent",
                                                  "LogOutEvent",
                                                  "RebootEvent",
                                                  "SubmitToSandvexEvent",
                                                  "ReportIncidentEvent",
                                                  "RuleMarkedSuspiciousModuleEvent",
                                                  "BlockProcessSuspiciousModulesEvent",
                                                  "ExclusionFalseNegativeEvent",
                                                  "DiagnosticEvent",
                                                  "RiskScoreIncreasedEvent"};
    return names;
}

TEST(TriggeringEventSelector, ShowsTheTriggerOfExactlyTheRuleAlarmAndSixteenActions) {
    const auto process = event_samples::makeProcessRecord();
    const auto trigger = connectEvent();
    int carriers = 0;
    for (const auto& row : ecs_test_support::everyEcsEventClass()) {
        SCOPED_TRACE(row.name);
        auto event = row.make(process);
        auto* context = dynamic_cast<TriggeredRuleContext*>(event.get());
        if (context != nullptr) {
            context->triggeringEvent = trigger;
            ++carriers;
        }
        const bool selected = selectedClasses().contains(row.name);
        StrictMock<MockTriggeredVisitor> wrapped;
        if (selected) {
            EXPECT_CALL(wrapped, visitTcpIpEvent(trigger.get())).WillOnce(Return(true));
        }
        TriggeringEventVisitor selector(wrapped);
        EXPECT_EQ(event->accept(selector), selected);
    }
    // ScriptExecuted, HideCommandLine, Drop and Store carry a trigger too and are not shown it.
    EXPECT_EQ(carriers, 21);
}

TEST(TriggeringEventSelector, NoTriggerGivesFalseWithoutCallingTheWrappedVisitor) {
    StrictMock<MockTriggeredVisitor> wrapped;
    TriggeringEventVisitor selector(wrapped);
    EXPECT_FALSE(ruleAlarm(nullptr)->accept(selector));
    auto kill = event_samples::makeSample<KillProcessEvent>(event_samples::makeProcessRecord(),
                                                            event_samples::kTime);
    EXPECT_FALSE(kill->accept(selector));
}

TEST(TriggeringEventSelector, FollowsOneLevelOnly) {
    const std::shared_ptr<const RuleActivatedAlarmEvent> inner = ruleAlarm(connectEvent());
    const auto outer = ruleAlarm(inner);
    StrictMock<MockTriggeredVisitor> wrapped;
    EXPECT_CALL(wrapped, visitRuleActivatedAlarmEvent(inner.get())).WillOnce(Return(false));
    TriggeringEventVisitor selector(wrapped);
    EXPECT_FALSE(outer->accept(selector));
}

TEST(TriggeringEventSelector, FieldSetOfTheTriggerReachesTheWrappedVisitor) {
    RelatedValues related;
    MaybeEcsDestinationFromVisitor destination(related);
    TriggeringEventVisitor selector(destination);
    EXPECT_TRUE(ruleAlarm(connectEvent(12))->accept(selector));
    ASSERT_TRUE(destination.result);
    EXPECT_EQ(destination.result->ip(), "192.0.2.7");
    EXPECT_EQ(destination.result->port(), 443);

    // A trigger the wrapped visitor does not handle: false, and its result stays.
    const auto process = event_samples::makeSample<ProcessEvent>(event_samples::makeProcessRecord(),
                                                                 event_samples::kTime);
    EXPECT_FALSE(ruleAlarm(std::shared_ptr<const BaseEvent>(process->clone()))->accept(selector));
    EXPECT_TRUE(destination.result);
}

TEST(TriggeringEventSelector, AThrowingVisitorLeavesTheTriggersUseCountAsItWas) {
    const auto trigger = connectEvent();
    const auto alarm = ruleAlarm(trigger);
    const long before = trigger.use_count();
    StrictMock<MockTriggeredVisitor> wrapped;
    EXPECT_CALL(wrapped, visitTcpIpEvent(_)).WillOnce(Throw(std::runtime_error("wrapped")));
    TriggeringEventVisitor selector(wrapped);
    EXPECT_THROW(alarm->accept(selector), std::runtime_error);
    EXPECT_EQ(trigger.use_count(), before);
}

// ---- Block ----

class TriggeringEventBlock : public ::testing::Test {
public:
    TriggeringEventBlock() {
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &groups;
        ctx.machineIdentity = &machine;
        ctx.localStatistics = &statistics;
        process->uuid = boost::uuids::uuid{{0x11, 0x22}};
    }

    // Fills everything the block strips: the process gets a parent, a child and a loaded
    // library, the context a machine with groups.
    void growProcessTree() {
        process->setParent(parent, 10);
        parent->addChild(process);
        process->addChild(child);
        child->setParent(process, 10);
        const auto library =
            UniqueModuleIdentifier::fromHexText("00112233445566778899aabbccddeeff00112233", 40);
        ON_CALL(cache, getMetadata(library))
            .WillByDefault(Return(std::make_shared<ModuleMetadata>(library)));
        DllLoadEvent load(process, BaseEvent::Timestamp{}, 3, Path(64, L"/usr/lib/libx.dylib"),
                          library, false);
        statistics.consume(&load);
    }

    template <typename Event>
    std::unique_ptr<Event> sample() {
        return event_samples::makeSample<Event>(process, event_samples::kTime);
    }

    std::optional<ecs::norv::v1::TriggeringEvent> blockOf(const BaseEvent& event) {
        MaybeEcsTriggeringEventFrom visitor(ctx);
        EXPECT_TRUE(event.accept(visitor));
        return visitor.result;
    }

    NiceMock<MockModuleInfoCache> cache;
    NiceMock<MockGroupsManager> groups;
    ecs_management::EcsLocalStatisticsCounter statistics;
    MachineInfo machine{L"mac-01.corp", NodeInfo::Uuid(boost::uuids::uuid{{0xab}})};
    EventLogAdapterCtx ctx;
    std::shared_ptr<ProcessInfo> parent = test_support::makeProcess(1, L"/sbin/launchd");
    std::shared_ptr<ProcessInfo> process = test_support::makeProcess(812, L"/usr/bin/bash");
    std::shared_ptr<ProcessInfo> child = test_support::makeProcess(813, L"/bin/ls");
};

// The python runtime reads the block and the whole record of the same event from their bytes.
std::string dataVerdict(const ecs::norv::v1::TelemetryEventLog& record,
                        const ecs::norv::v1::TriggeringEvent& block) {
    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "record.bin", record.SerializeAsString());
    test_support::writeFile(dir.path() / "block.bin", block.SerializeAsString());
    const std::string command =
        "PYTHONPATH='" + test_support::ecsPythonDir() + "' " + test_support::kPython + " '" +
        test_support::dataPath("ecs/triggering_event_data.py") + "' '" +
        test_support::dataPath("ecs/triggering_event_data.schema.json") + "' '" +
        (dir.path() / "record.bin").string() + "' '" + (dir.path() / "block.bin").string() +
        "' > '" + (dir.path() / "out.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << test_support::readFile(dir.path() / "out.txt");
    return test_support::readFile(dir.path() / "out.txt");
}

TEST_F(TriggeringEventBlock, DataIsTheStrippedTelemetryRecordAsOneJsonString) {
    growProcessTree();
    auto write = sample<FileIoReadWriteEvent>();
    write->path = Path::fromText(L"/Users/a/notes.txt", kOsKindMac);
    auto tcp = sample<TcpIpEvent>();
    auto started = sample<ProcessEvent>();
    for (const BaseEvent* event :
         std::initializer_list<const BaseEvent*>{write.get(), tcp.get(), started.get()}) {
        SCOPED_TRACE(typeid(*event).name());
        const auto block = blockOf(*event);
        ASSERT_TRUE(block);
        ASSERT_TRUE(block->has_data());

        // The whole record, built apart, has everything that the block must leave out.
        ecs::norv::v1::TelemetryEventLog record;
        if (event == write.get()) {
            record = norvTelemetryEventLogFrom(write.get(), ctx);
        } else if (event == tcp.get()) {
            record = norvTelemetryEventLogFrom(tcp.get(), ctx);
        } else {
            record = norvTelemetryEventLogFrom(started.get(), ctx);
        }
        ASSERT_TRUE(record.has_agent() && record.has_host() && record.has_related());
        ASSERT_TRUE(record.norv().has_host());
        ASSERT_GT(record.norv().process().ancestors_size(), 0);
        ASSERT_GT(record.norv().process().children_size(), 0);
        ASSERT_GT(record.norv().process().loaded_libraries_size(), 0);

        EXPECT_EQ(dataVerdict(record, *block), "valid\n");
    }
}

struct TypeRow {
    std::string name;
    std::function<std::unique_ptr<BaseEvent>(TriggeringEventBlock&)> make;
    std::optional<std::string> type;
};

template <typename Event>
TypeRow typeRow(std::string name, std::function<void(Event&)> fill,
                std::optional<std::string> type) {
    return {std::move(name),
            [fill](TriggeringEventBlock& test) -> std::unique_ptr<BaseEvent> {
                auto event = test.sample<Event>();
                fill(*event);
                return event;
            },
            std::move(type)};
}

template <typename Event>
TypeRow codeRow(std::uint32_t code, std::optional<std::string> type) {
    return typeRow<Event>(
        std::string(typeid(Event).name()) + " " + std::to_string(code),
        [code](Event& e) { e.type = code; }, std::move(type));
}

template <typename Event>
TypeRow fixedRow(std::string type) {
    return typeRow<Event>(
        typeid(Event).name(), [](Event&) {}, std::move(type));
}

std::vector<TypeRow> triggeringTypeRows() {
    std::vector<TypeRow> rows{
        codeRow<ProcessEvent>(1, "ProcessCreated"),
        codeRow<ProcessEvent>(2, "ProcessTerminated"),
        codeRow<ProcessEvent>(4, "ProcessTerminated"),
        codeRow<ProcessEvent>(39, "ProcessCreated"),
        codeRow<ProcessEvent>(40, "ProcessCreated"),
        fixedRow<OpenProcessEvent>("ProcessOpened"),
        codeRow<RegistryEvent>(32, "RegistryKeyCreated"),
        codeRow<RegistryEvent>(33, std::nullopt),
        codeRow<RegistryEvent>(34, "RegistryKeyDeleted"),
        codeRow<RegistryEvent>(35, std::nullopt),
        codeRow<RegistryEvent>(36, "RegistryKeyValueChanged"),
        codeRow<RegistryEvent>(37, "RegistryKeyValueDeleted"),
        codeRow<RegistryEvent>(38, "RegistryKeyRenamed"),
        codeRow<FileIoCreateEvent>(1, "FileRead"),
        codeRow<FileIoCreateEvent>(2, "NamedPipeCreated"),
        codeRow<FileIoCreateEvent>(32, std::nullopt),
        codeRow<FileIoCreateEvent>(35, std::nullopt),
        codeRow<FileIoCreateEvent>(64, std::nullopt),
        codeRow<FileIoCreateEvent>(73, "FileTruncated"),
        codeRow<FileIoCreateEvent>(75, std::nullopt),
        codeRow<FileIoCreateEvent>(255, std::nullopt),
        codeRow<FileIoInfoEvent>(69, "FileAttributesSet"),
        codeRow<FileIoInfoEvent>(70, "FileDeleted"),
        codeRow<FileIoInfoEvent>(72, "FileDeleted"),
        codeRow<FileRenameEvent>(71, "FileRenamed"),
        codeRow<FileIoReadWriteEvent>(67, "FileRead"),
        codeRow<FileIoReadWriteEvent>(68, "FileWritten"),
        codeRow<FileIoReadWriteEvent>(0, std::nullopt),
        codeRow<TcpIpEvent>(10, std::nullopt),
        codeRow<TcpIpEvent>(11, std::nullopt),
        codeRow<TcpIpEvent>(12, "TcpIpConnected"),
        codeRow<TcpIpEvent>(13, "TcpIpDisconnected"),
        codeRow<TcpIpEvent>(14, std::nullopt),
        codeRow<TcpIpEvent>(15, "TcpIpAccepted"),
        codeRow<TcpIpEvent>(16, "TcpIpConnected"),
        codeRow<TcpIpEvent>(17, std::nullopt),
        codeRow<TcpIpEvent>(18, std::nullopt),
        fixedRow<TcpIpProtocolIdentifiedEvent>("TcpIpProtocolIdentified"),
        fixedRow<HttpEvent>("HttpResourceRequested"),
        fixedRow<DllLoadEvent>("LibraryLoaded"),
        fixedRow<ModuleDropEvent>("ExecutableDropped"),
        fixedRow<DnsResolveEvent>("DnsResolved"),
        codeRow<UserLogonActivityEvent>(0, std::nullopt),
        codeRow<UserLogonActivityEvent>(1, "UserLoggedin"),
        codeRow<UserLogonActivityEvent>(2, "UserLoggedout"),
        codeRow<UserRemoteLogonActivityEvent>(1, "UserLoggedin"),
        codeRow<UserManagementActivityEvent>(3, "UserActivated"),
        codeRow<UserManagementActivityEvent>(4, "UserDisabled"),
        codeRow<UserManagementActivityEvent>(7, "UserCreated"),
        codeRow<UserManagementActivityEvent>(8, "UserRemoved"),
        codeRow<UserManagementActivityEvent>(9, std::nullopt),
        codeRow<UserInGroupManagementActivityEvent>(5, "UserAddedToGroup"),
        codeRow<UserInGroupManagementActivityEvent>(6, "UserRemovedFromGroup"),
        fixedRow<AmsiTriggerEvent>("ScriptExecuted"),
        fixedRow<WmiPersistenceEvent>("WmiPersistenceSetup"),
        fixedRow<WmiExecutionEvent>("ProcessStartedViaWmi"),
        fixedRow<WmiQueryEvent>("WmiQueryExecuted"),
        fixedRow<CodeInjectionEvent>("ProcessInjected"),
        codeRow<DriverEvent>(0, "DriverLoaded"),
        codeRow<DriverEvent>(1, "DriverUnloaded"),
        codeRow<DriverEvent>(2, "DriverUnloaded"),
        fixedRow<FileAttributeEvent>("FileAttributesSet"),
        fixedRow<SystemApiCallEvent>("ApiCalled"),
        fixedRow<BehavioralEvent>("MultipleFilesChanged"),
        fixedRow<WinVirtualDiskMountedEvent>("VirtualDiskMounted"),
        fixedRow<BitsJobAddFileEvent>("FileAddedToBitsJob"),
        fixedRow<VolumeShadowCopyDeleteEvent>("VolumeShadowCopyDeleted"),
        codeRow<WinScheduledTaskEvent>(0, "ScheduledTaskCreated"),
        codeRow<WinScheduledTaskEvent>(3, "ScheduledTaskStarted"),
    };
    for (const auto& [activity, type] : std::vector<std::pair<std::int32_t, std::string>>{
             {0, "ServiceInstalled"}, {1, "ServiceStarted"}, {7, "ServiceInstalled"}}) {
        rows.push_back(typeRow<WinServicesActivityEvent>(
            "service " + std::to_string(activity),
            [activity](WinServicesActivityEvent& e) { e.activityType = activity; }, type));
    }
    for (const std::int32_t usb : {0, 1}) {
        rows.push_back(typeRow<USBMountEvent>(
            "usb " + std::to_string(usb), [usb](USBMountEvent& e) { e.eventType = usb; },
            "DeviceConnected"));
    }
    return rows;
}

TEST_F(TriggeringEventBlock, TypeByClassAndCodeWithTheOtherFieldsAlwaysBuilt) {
    std::set<std::string> classesSeen;
    for (const TypeRow& row : triggeringTypeRows()) {
        SCOPED_TRACE(row.name);
        const auto event = row.make(*this);
        classesSeen.insert(typeid(*event).name());
        const auto block = blockOf(*event);
        ASSERT_TRUE(block);
        EXPECT_EQ(block->has_type(), row.type.has_value());
        if (row.type) {
            EXPECT_EQ(block->type(), *row.type);
        }
        EXPECT_EQ(block->id(), boost::uuids::to_string(event->uuid));
        EXPECT_EQ(block->data().fields().count("event"), 1u);
    }
    EXPECT_EQ(classesSeen.size(), 32u);
}

const std::set<std::string_view>& telemetryClassNames() {
    static const std::set<std::string_view> names{"ProcessEvent",
                                                  "OpenProcessEvent",
                                                  "RegistryEvent",
                                                  "FileIoCreateEvent",
                                                  "FileIoInfoEvent",
                                                  "FileRenameEvent",
                                                  "FileIoReadWriteEvent",
                                                  "TcpIpEvent",
                                                  "TcpIpProtocolIdentifiedEvent",
                                                  "HttpEvent",
                                                  "DllLoadEvent",
                                                  "ModuleDropEvent",
                                                  "DnsResolveEvent",
                                                  "UserManagementActivityEvent",
                                                  "UserLogonActivityEvent",
                                                  "UserRemoteLogonActivityEvent",
                                                  "UserInGroupManagementActivityEvent",
                                                  "AmsiTriggerEvent",
                                                  "WmiPersistenceEvent",
                                                  "WmiExecutionEvent",
                                                  "WmiQueryEvent",
                                                  "CodeInjectionEvent",
                                                  "DriverEvent",
                                                  "FileAttributeEvent",
                                                  "SystemApiCallEvent",
                                                  "BehavioralEvent",
                                                  "WinServicesActivityEvent",
                                                  "WinScheduledTaskEvent",
                                                  "WinVirtualDiskMountedEvent",
                                                  "BitsJobAddFileEvent",
                                                  "VolumeShadowCopyDeleteEvent",
                                                  "USBMountEvent"};
    return names;
}

TEST_F(TriggeringEventBlock, OnlyTheThirtyTwoTelemetryClassesAreHandled) {
    const auto first = sample<DnsResolveEvent>();
    for (const auto& row : ecs_test_support::everyEcsEventClass()) {
        SCOPED_TRACE(row.name);
        MaybeEcsTriggeringEventFrom visitor(ctx);
        ASSERT_TRUE(first->accept(visitor));
        const auto event = row.make(process);
        const bool handled = event->accept(visitor);
        ASSERT_TRUE(visitor.result);
        // A handled class replaces the first block; any other leaves it as it was.
        EXPECT_EQ(visitor.result->id() == boost::uuids::to_string(first->uuid), !handled);
        EXPECT_EQ(handled, telemetryClassNames().contains(row.name));
    }
}

TEST_F(TriggeringEventBlock, IdOfAnAllZeroUuid) {
    auto event = sample<ProcessEvent>();
    event->uuid = boost::uuids::uuid{};
    EXPECT_EQ(blockOf(*event)->id(), "00000000-0000-0000-0000-000000000000");
}

TEST_F(TriggeringEventBlock, ArgumentIsTheDescriptionJoinedWithoutSeparators) {
    const EventDescription parts{std::string("a"), ProcessLink{"b", 7},
                                 ModuleLink(3, 0, std::string("d")), std::string("c")};
    EXPECT_EQ(maybeTriggeringArgumentFrom(parts), "abdc");
    EXPECT_EQ(maybeTriggeringArgumentFrom({std::string()}), std::string());
    EXPECT_FALSE(maybeTriggeringArgumentFrom({}));

    // Through a real description: the process link's label, not a JSON object.
    auto started = sample<ProcessEvent>();
    EXPECT_THAT(blockOf(*started)->argument(), ::testing::HasSubstr("/usr/bin/bash"));
}

}  // namespace
