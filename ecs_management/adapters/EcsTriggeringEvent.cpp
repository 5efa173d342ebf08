// The triggering-event selector and the triggering-event block of an indicator.

#include "ecs_management/adapters/EcsTriggeringEvent.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <google/protobuf/arena.h>
#include <google/protobuf/struct.pb.h>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/events/EventDescriptionsActivity.h"
#include "ETWMonitorCommon/events/EventDescriptionsProcessFileNetwork.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/adapters/EcsTcpIpOperations.h"
#include "ecs_management/categories/EcsEventCategories.h"

namespace ecs_management::adapters {

// ---- Selector ----

bool TriggeringEventVisitor::showTriggeringEvent(const TriggeredRuleContext& context) {
    // Our own reference keeps the event alive should the wrapped visitor drop the last other
    // one; it goes on every way out, an exception included.
    const std::shared_ptr<const BaseEvent> triggering = context.triggeringEvent;
    // A rule event with no triggering event attached yields false without the wrapped visitor
    // being called, so the caller gets the same answer as from a wrapped visitor that returned
    // false.
    if (!triggering) {
        return false;
    }
    // This is a second dispatch: accept runs wrapped_ on the class of the triggering event, not of
    // the rule event, and its answer is passed on unchanged. Because wrapped_ is handed over
    // rather than this selector, a triggering event that is itself a rule event is not unwrapped
    // again here.
    return triggering->accept(wrapped_);
}

// Each class named below must convert implicitly to TriggeredRuleContext, or its expansion does
// not compile. The pointer is dereferenced unchecked, so event must not be null.
#define NORVS_ECS_SELECT(Class)                                     \
    bool TriggeringEventVisitor::visit##Class(const Class* event) { \
        return showTriggeringEvent(*event);                         \
    }
// Each name here defines one member function, so a new rule event class needs its visit
// declaration in the class as well as a line in this list.
NORVS_ECS_SELECT(RuleActivatedAlarmEvent)
NORVS_ECS_SELECT(BlockProcessExecutableEvent)
NORVS_ECS_SELECT(BlockModuleEvent)
NORVS_ECS_SELECT(IsolationByRuleEvent)
NORVS_ECS_SELECT(MarkAsCompromisedEvent)
NORVS_ECS_SELECT(MarkAsResolvedEvent)
NORVS_ECS_SELECT(KillProcessEvent)
NORVS_ECS_SELECT(ShutdownEvent)
NORVS_ECS_SELECT(LogOutEvent)
NORVS_ECS_SELECT(RebootEvent)
NORVS_ECS_SELECT(SubmitToSandvexEvent)
NORVS_ECS_SELECT(ReportIncidentEvent)
NORVS_ECS_SELECT(RuleMarkedSuspiciousModuleEvent)
NORVS_ECS_SELECT(BlockProcessSuspiciousModulesEvent)
NORVS_ECS_SELECT(ExclusionFalseNegativeEvent)
NORVS_ECS_SELECT(DiagnosticEvent)
NORVS_ECS_SELECT(RiskScoreIncreasedEvent)
#undef NORVS_ECS_SELECT

// ---- Block ----

std::optional<std::string> maybeTriggeringArgumentFrom(const EventDescription& description) {
    // No items at all means no argument. A description that has items but whose texts are all
    // empty still returns a string, an empty one, and build then sets the argument to it.
    if (description.empty()) {
        return std::nullopt;
    }
    std::string text;
    // The parts are joined in order with no separator, so any spacing has to come from the items
    // themselves: the text "Started " followed by a part labelled "a.exe" gives "Started a.exe".
    for (const DescriptionItem& item : description) {
        std::visit(
            [&text](const auto& part) {
                // The choice has to be made at compile time, since a std::string has no label
                // member and a plain if would not compile. Every other alternative of
                // DescriptionItem must therefore offer a label that can be appended to a string;
                // whatever else it carries is dropped.
                if constexpr (std::is_same_v<std::decay_t<decltype(part)>, std::string>) {
                    text += part;
                } else {
                    text += part.label;
                }
            },
            item);
    }
    return text;
}

// Works in place and may be given a partly filled record, as clearing an unset field does nothing.
// It must run after the record is filled and before it is turned into JSON.
void stripTriggeringRecord(ecs::norv::v1::TelemetryEventLog& record) {
    record.clear_timestamp();
    record.clear_ecs();
    record.clear_agent();
    record.clear_host();
    record.clear_related();
    // The has_ checks here and for the process matter because the mutable_ accessors create a
    // missing submessage. Without them, a record lacking norv would gain an empty one.
    if (record.has_norv()) {
        auto* norv = record.mutable_norv();
        norv->clear_host();
        if (norv->has_process()) {
            auto* process = norv->mutable_process();
            process->clear_ancestors();
            process->clear_children();
            process->clear_loaded_libraries();
        }
    }
}

// The shared body of the visit functions generated at the end. It assembles the block in a local
// and assigns result only as its last step, so an exception on the way leaves the earlier result
// as it was.
template <typename Event>
bool MaybeEcsTriggeringEventFrom::build(const Event& event, std::string_view type,
                                        void (*describe)(EventDescription&, const Event&)) {
    ecs::norv::v1::TriggeringEvent block;
    block.set_id(boost::uuids::to_string(event.uuid));
    // The view is copied into the message here, so it need not outlive this call.
    if (!type.empty()) {
        block.set_type(std::string(type));
    }
    {
        // The builder takes its own copy of the context, as the telemetry export's call does;
        // what the block strips it does not build. Building the 200 loaded libraries of a
        // process only to strip them was half of the block's time for such a process
        // (BM_EcsTriggeringEventBlock/200).
        // The record lives on an arena over a block of the stack until its text is written: a
        // tenth of the block's time went to allocating and freeing its field sets.
        alignas(std::max_align_t) char arenaBlock[8192];
        // The initial block remains the caller's memory and must outlive the arena, so arenaBlock
        // is declared first and destroyed last. A record that outgrows the 8192 bytes still works:
        // the arena takes further blocks from the heap.
        google::protobuf::ArenaOptions options;
        options.initial_block = arenaBlock;
        options.initial_block_size = sizeof arenaBlock;
        google::protobuf::Arena arena(options);
        // The arena owns the record, so it must not be deleted, and no pointer to it may be kept
        // past this scope.
        auto* record =
            google::protobuf::Arena::CreateMessage<ecs::norv::v1::TelemetryEventLog>(&arena);
        // The changes go into the copy because telemetryRecord points into the arena; set on
        // context_, it would dangle once the scope ends.
        EventLogAdapterCtx context = context_;
        context.forTriggeringEvent = true;
        context.lendHost = false;
        context.telemetryRecord = record;
        fillNorvTelemetryEventLog<Event>(&event, context, *record);
        stripTriggeringRecord(*record);
        // mutable_data is called only when there is JSON, so a failed conversion leaves data
        // absent rather than empty. The block is still delivered with its id, type and argument,
        // and build still returns true.
        if (auto json = jsonValueFrom(*record)) {
            setStructField(*block.mutable_data(), "event", std::move(*json));
        }
    }
    EventDescription description;
    describe(description, event);
    if (auto argument = maybeTriggeringArgumentFrom(description)) {
        block.set_argument(std::move(*argument));
    }
    result = std::move(block);
    return true;
}

namespace {

// The type of each class; the empty text leaves `type` absent.
std::string_view triggeringTypeOf(const ProcessEvent& event) {
    // 2 ProcessTerminate, 4 Process/DCEnd; every other type tells of a process that runs.
    return event.type == 2 || event.type == 4 ? "ProcessTerminated" : "ProcessCreated";
}
std::string_view triggeringTypeOf(const OpenProcessEvent&) {
    return "ProcessOpened";
}
std::string_view triggeringTypeOf(const RegistryEvent& event) {
    return ecsRegistryTriggeringType(event.type);
}
// Also chosen for file events without an overload of their own, such as FileRenameEvent, through
// conversion to the base. FileAttributeEvent has an exact match further down, which wins over any
// base.
std::string_view triggeringTypeOf(const BaseFileIoEvent& event) {
    return ecsFileTriggeringType(event.type);
}
std::string_view triggeringTypeOf(const TcpIpEvent& event) {
    return ecsTcpIpOperation(event.type).triggeringType;
}
std::string_view triggeringTypeOf(const TcpIpProtocolIdentifiedEvent&) {
    return "TcpIpProtocolIdentified";
}
std::string_view triggeringTypeOf(const HttpEvent&) {
    return "HttpResourceRequested";
}
std::string_view triggeringTypeOf(const DllLoadEvent&) {
    return "LibraryLoaded";
}
std::string_view triggeringTypeOf(const ModuleDropEvent&) {
    return "ExecutableDropped";
}
std::string_view triggeringTypeOf(const DnsResolveEvent&) {
    return "DnsResolved";
}
// Serves the four user activity classes in the list below; the text depends on the event's type
// value, not on which of the four classes it is.
std::string_view triggeringTypeOf(const BaseUserActivityEvent& event) {
    return ecsUserActivityTriggeringType(event.type);
}
std::string_view triggeringTypeOf(const AmsiTriggerEvent&) {
    return "ScriptExecuted";
}
std::string_view triggeringTypeOf(const WmiPersistenceEvent&) {
    return "WmiPersistenceSetup";
}
std::string_view triggeringTypeOf(const WmiExecutionEvent&) {
    return "ProcessStartedViaWmi";
}
std::string_view triggeringTypeOf(const WmiQueryEvent&) {
    return "WmiQueryExecuted";
}
std::string_view triggeringTypeOf(const CodeInjectionEvent&) {
    return "ProcessInjected";
}
std::string_view triggeringTypeOf(const DriverEvent& event) {
    // Load kind 0 is a load; every other kind is told as an unload.
    return event.type == 0 ? "DriverLoaded" : "DriverUnloaded";
}
std::string_view triggeringTypeOf(const FileAttributeEvent&) {
    return "FileAttributesSet";
}
std::string_view triggeringTypeOf(const SystemApiCallEvent&) {
    return "ApiCalled";
}
std::string_view triggeringTypeOf(const BehavioralEvent&) {
    return "MultipleFilesChanged";
}
std::string_view triggeringTypeOf(const WinServicesActivityEvent& event) {
    // Only activityType 1 counts as a start; any other value, 0 and 2 alike, is told as an
    // installation.
    return event.activityType == 1 ? "ServiceStarted" : "ServiceInstalled";
}
std::string_view triggeringTypeOf(const WinScheduledTaskEvent& event) {
    // Only type 0 is a creation; a type of 1 or 5 gives "ScheduledTaskStarted".
    return event.type == 0 ? "ScheduledTaskCreated" : "ScheduledTaskStarted";
}
std::string_view triggeringTypeOf(const WinVirtualDiskMountedEvent&) {
    return "VirtualDiskMounted";
}
std::string_view triggeringTypeOf(const BitsJobAddFileEvent&) {
    return "FileAddedToBitsJob";
}
std::string_view triggeringTypeOf(const VolumeShadowCopyDeleteEvent&) {
    return "VolumeShadowCopyDeleted";
}
// A disconnected device too: the readers of the block know no other device type.
std::string_view triggeringTypeOf(const USBMountEvent&) {
    return "DeviceConnected";
}

}  // namespace

// For ProcessEvent this defines visitProcessEvent, which passes &describeProcessEvent to build. A
// describe function must take exactly that class, since a pointer to a function taking a base
// class does not convert.
#define NORVS_ECS_TRIGGERING(Class)                                              \
    bool MaybeEcsTriggeringEventFrom::visit##Class(const Class* event) {         \
        return build<Class>(*event, triggeringTypeOf(*event), &describe##Class); \
    }
// The triggeringTypeOf overloads must stay above this list: the generated functions are not
// templates and see only what is declared before them. An overload added below would be missed,
// and a class with a matching base would silently get the base's text.
NORVS_ECS_TRIGGERING(ProcessEvent)
NORVS_ECS_TRIGGERING(OpenProcessEvent)
NORVS_ECS_TRIGGERING(RegistryEvent)
NORVS_ECS_TRIGGERING(FileIoCreateEvent)
NORVS_ECS_TRIGGERING(FileIoInfoEvent)
NORVS_ECS_TRIGGERING(FileRenameEvent)
NORVS_ECS_TRIGGERING(FileIoReadWriteEvent)
NORVS_ECS_TRIGGERING(TcpIpEvent)
NORVS_ECS_TRIGGERING(TcpIpProtocolIdentifiedEvent)
NORVS_ECS_TRIGGERING(HttpEvent)
NORVS_ECS_TRIGGERING(DllLoadEvent)
NORVS_ECS_TRIGGERING(ModuleDropEvent)
NORVS_ECS_TRIGGERING(DnsResolveEvent)
NORVS_ECS_TRIGGERING(UserManagementActivityEvent)
NORVS_ECS_TRIGGERING(UserLogonActivityEvent)
NORVS_ECS_TRIGGERING(UserRemoteLogonActivityEvent)
NORVS_ECS_TRIGGERING(UserInGroupManagementActivityEvent)
NORVS_ECS_TRIGGERING(AmsiTriggerEvent)
NORVS_ECS_TRIGGERING(WmiPersistenceEvent)
NORVS_ECS_TRIGGERING(WmiExecutionEvent)
NORVS_ECS_TRIGGERING(WmiQueryEvent)
NORVS_ECS_TRIGGERING(CodeInjectionEvent)
NORVS_ECS_TRIGGERING(DriverEvent)
NORVS_ECS_TRIGGERING(FileAttributeEvent)
NORVS_ECS_TRIGGERING(SystemApiCallEvent)
NORVS_ECS_TRIGGERING(BehavioralEvent)
NORVS_ECS_TRIGGERING(WinServicesActivityEvent)
NORVS_ECS_TRIGGERING(WinScheduledTaskEvent)
NORVS_ECS_TRIGGERING(WinVirtualDiskMountedEvent)
NORVS_ECS_TRIGGERING(BitsJobAddFileEvent)
NORVS_ECS_TRIGGERING(VolumeShadowCopyDeleteEvent)
NORVS_ECS_TRIGGERING(USBMountEvent)
#undef NORVS_ECS_TRIGGERING

}  // namespace ecs_management::adapters
