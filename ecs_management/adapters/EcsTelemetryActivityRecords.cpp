// The telemetry records of script scans, WMI activity, services, scheduled tasks, virtual-disk
// mounts and transfer jobs. Each carries one detail message of its kind; the hashes it names
// (the script's, a service's or task's executable) go to `related` as well.

#include <string>
#include <utility>
#include <variant>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ecs/v8/hash.pb.h"
#include "ecs_management/adapters/EcsTelemetryKindParts.h"

namespace ecs_management::adapters {

// Builds one vendor telemetry record per event class, all in the same order. A local
// `RelatedValues` and the kind's parts (action, event types, vendor name) come first, then the
// detail message is filled in place through `parts.telemetry()`, and `telemetryRecordInto` finally
// combines event, context, related values and parts into `record`. Hashes must therefore reach
// `related` before that last call. The parts are moved into it, so pointers to a detail message
// must not be used afterwards.
template <>
void fillNorvTelemetryEventLog<AmsiTriggerEvent>(const AmsiTriggerEvent* event,
                                                 const EventLogAdapterCtx& ctx,
                                                 ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, ctx, "amsi-triggered", {"info"}, "Script");
    ecs::norv::v1::Telemetry_AmsiEvent* script = parts.telemetry().mutable_script();
    script->set_content(utils::wideToUtf8(event->scriptContentText()));
    // The accessor is handed over as a member pointer, not called here, because calling a protobuf
    // `mutable_` accessor creates the sub-message even when there is no hash to put in it.
    moveIfPresent(*script, &ecs::norv::v1::Telemetry_AmsiEvent::mutable_hash,
                  maybeEcsHashFrom(event->umid, related));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<WmiPersistenceEvent>(const WmiPersistenceEvent* event,
                                                    const EventLogAdapterCtx& ctx,
                                                    ecs::norv::v1::TelemetryEventLog& record) {
    // Nothing in this function adds to `related`; it is declared because the final call takes it
    // for every kind.
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, ctx, "wmi-persistence-setup", {"change"}, "WmiPersistence");
    ecs::norv::v1::Telemetry_WmiPersistenceEvent* wmi = parts.telemetry().mutable_wmi_persistence();
    wmi->set_filter_name(utils::wideToUtf8(event->eventFilterName));
    wmi->set_filter_query(utils::wideToUtf8(event->query));
    wmi->set_consumer_name(utils::wideToUtf8(event->eventConsumerName));
    wmi->set_handler(utils::wideToUtf8(event->handler));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<WmiExecutionEvent>(const WmiExecutionEvent* event,
                                                  const EventLogAdapterCtx& ctx,
                                                  ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, ctx, "process-started-via-wmi", {"start"}, "WmiExecution");
    ecs::norv::v1::Telemetry_WmiExecutionEvent* wmi = parts.telemetry().mutable_wmi_execution();
    // The trailing underscore comes from the protobuf generator, since `class` is a C++ keyword.
    wmi->set_class_(utils::wideToUtf8(event->className));
    wmi->set_method(utils::wideToUtf8(event->methodName));
    wmi->set_command_line(utils::wideToUtf8(event->commandLine));
    wmi->set_is_local(event->isLocal);
    wmi->set_client_fqdn(utils::wideToUtf8(event->clientMachineFqdn));
    // Client and target are separate optional sub-messages, so a record can carry either one
    // without the other.
    moveIfPresent(*wmi, &ecs::norv::v1::Telemetry_WmiExecutionEvent::mutable_client_process,
                  maybeProcessReferenceFrom(event->clientProcess.get()));
    moveIfPresent(*wmi, &ecs::norv::v1::Telemetry_WmiExecutionEvent::mutable_target_process,
                  maybeProcessReferenceFrom(event->targetProcess.get()));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<WmiQueryEvent>(const WmiQueryEvent* event,
                                              const EventLogAdapterCtx& ctx,
                                              ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, ctx, "wmi-query-executed", {"info"}, "WmiQuery");
    ecs::norv::v1::Telemetry_WmiQueryEvent* wmi = parts.telemetry().mutable_wmi_query();
    wmi->set_query(utils::wideToUtf8(event->query));
    wmi->set_is_local(event->isLocal);
    wmi->set_client_fqdn(utils::wideToUtf8(event->clientMachineFqdn));
    // A query names only the client side; unlike an execution it has no target process to refer
    // to.
    moveIfPresent(*wmi, &ecs::norv::v1::Telemetry_WmiQueryEvent::mutable_client_process,
                  maybeProcessReferenceFrom(event->clientProcess.get()));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<WinServicesActivityEvent>(const WinServicesActivityEvent* event,
                                                         const EventLogAdapterCtx& ctx,
                                                         ecs::norv::v1::TelemetryEventLog& record) {
    constexpr std::int32_t kServiceStart = 1;
    // Only code 1 counts as a start. Any other code, such as 0 or 2, gives "service-installed"
    // with type "change". Action and type hang on this one flag and so always agree, while the
    // vendor name is built from the raw code.
    const bool started = event->activityType == kServiceStart;
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(
        *event, ctx, started ? "service-started" : "service-installed",
        {started ? "start" : "change"},
        telemetryKindWithCodeName("ServiceManagement", serviceActivityTypeNames(),
                                  event->activityType));
    ecs::norv::v1::Telemetry_WinServicesActivityEvent* service =
        parts.telemetry().mutable_service();
    service->set_name(utils::wideToUtf8(event->serviceName));
    // Both codes are stored as number text, not as names, so whoever reads the record has to
    // interpret them.
    service->set_type(decimalText(event->serviceType));
    service->set_load_type(decimalText(event->serviceLoadType));
    moveIfPresent(*service, &ecs::norv::v1::Telemetry_WinServicesActivityEvent::mutable_process,
                  maybeProcessReferenceFrom(event->serviceProcess.get()));
    // Always present; empty when neither a process nor a hash names the service's image.
    ecs::norv::v1::Telemetry_ExecutableReference* executable = service->mutable_executable();
    // With a process at hand, path, identifier, command line and directory are all taken from it,
    // and the event's own `umid` is not consulted.
    if (const ProcessInfo* process = event->serviceProcess.get()) {
        *executable = executableReferenceFrom(process->imagePath, imageIdentifierOf(*process),
                                              utils::wideToUtf8(process->commandLineText()),
                                              process->currentDirPath, related);
    } else {
        // Without a process only the hash can be given, from the event's `umid`; path, command
        // line and directory stay unset. `related` is passed in both branches.
        moveIfPresent(*executable, &ecs::norv::v1::Telemetry_ExecutableReference::mutable_hash,
                      maybeEcsHashFrom(event->umid, related));
    }
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<WinScheduledTaskEvent>(const WinScheduledTaskEvent* event,
                                                      const EventLogAdapterCtx& ctx,
                                                      ecs::norv::v1::TelemetryEventLog& record) {
    constexpr std::int32_t kTaskCreate = 0;
    // Code 0 is a creation, and any other code, such as 1, is told as "scheduled-task-started"
    // with type "start". The default is thus the reverse of the service record's, where an
    // unlisted code is not a start.
    const bool created = event->type == kTaskCreate;
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(
        *event, ctx, created ? "scheduled-task-created" : "scheduled-task-started",
        {created ? "creation" : "start"},
        telemetryKindWithCodeName("TaskManagement", scheduledTaskActivityTypeNames(), event->type));
    ecs::norv::v1::Telemetry_WinScheduledTaskEvent* task =
        parts.telemetry().mutable_scheduled_task();
    // `std::get_if` yields null when the action holds another alternative, which makes this test
    // the choice between an executable and a COM handler. The executable message is created in
    // this branch only, so a COM task's record has none.
    if (const auto* exec = std::get_if<ScheduledTaskExecAction>(&event->action)) {
        task->set_handler("ExecAction");
        // The arguments arrive as narrow text straight from the task's definition; bytes that
        // are no UTF-8 would make the whole stored record unreadable.
        *task->mutable_executable() =
            executableReferenceFrom(exec->modulePath, exec->umid, validUtf8OrEmpty(exec->argument),
                                    exec->workingDirectory, related);
    } else {
        task->set_handler("ComAction");
        // The uuid is taken to be the only other alternative: `std::get` throws
        // `std::bad_variant_access` for anything else, so a new kind of action needs its own
        // branch before this one. The text is the usual 36-character hyphenated form.
        task->set_handler_uuid(
            boost::uuids::to_string(std::get<boost::uuids::uuid>(event->action)));
    }
    task->set_name(utils::wideToUtf8(event->taskName));
    task->set_location(utils::wideToUtf8(event->taskLocation));
    task->set_enabled(event->isEnabled);
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<WinVirtualDiskMountedEvent>(
    const WinVirtualDiskMountedEvent* event, const EventLogAdapterCtx& ctx,
    ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts = telemetryKindParts(*event, ctx, "virtual-disk-mounted", {"change"},
                                                  "VirtualDiskManagement");
    // The path comes from `toString` here, whereas the transfer job below stores `remainder()`;
    // the two calls are not interchangeable.
    parts.telemetry().mutable_virtual_disk()->set_vhd_path(
        utils::wideToUtf8(event->path.toString(false)));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

template <>
void fillNorvTelemetryEventLog<BitsJobAddFileEvent>(const BitsJobAddFileEvent* event,
                                                    const EventLogAdapterCtx& ctx,
                                                    ecs::norv::v1::TelemetryEventLog& record) {
    RelatedValues related;
    TelemetryKindParts parts =
        telemetryKindParts(*event, ctx, "file-added-to-bits-job", {"info"}, "BitsJobAdd");
    ecs::norv::v1::Telemetry_BitsJobAddFileEvent* job = parts.telemetry().mutable_bits_job();
    // Calling `mutable_owner` creates the owner message at once, so it is present even when user
    // name and SID are both empty.
    ecs::norv::v1::Telemetry_BitsJobAddFileEvent_JobOwner* owner = job->mutable_owner();
    owner->set_username(utils::wideToUtf8(event->jobOwner.userName));
    owner->set_sid(utils::wideToUtf8(event->jobOwner.sid));
    job->set_title(utils::wideToUtf8(event->jobTitle));
    // Both paths are stored as the remainder after the known folder, without that folder's token,
    // as in the rename and named-pipe details.
    job->set_local_path(utils::wideToUtf8(event->localPath.remainder()));
    job->set_remote_path(utils::wideToUtf8(event->remotePath.remainder()));
    // The field is a signed 32-bit number, hence the explicit cast; counts up to 2147483647 pass
    // unchanged.
    job->set_file_count(static_cast<std::int32_t>(event->fileCount));
    telemetryRecordInto(record, *event, ctx, related, std::move(parts));
}

}  // namespace ecs_management::adapters
