// The visits of user and group activity, script scanning and script-process marks, WMI
// persistence, execution and queries, services and scheduled tasks, disk mounts, transfer jobs,
// shadow-copy deletions and USB devices: each adds its record and the side record of its kind.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/RuleActionEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "server/eventwriter/worker/ProcessReferences.h"
#include "server/eventwriter/worker/SqlWriterWorker.h"
#include "server/eventwriter/worker/UserGroupReference.h"
#include "server/eventwriter/worker/UserReference.h"
#include "server/sql/OperationCode.h"

namespace {

// The column of an address text holds 260 characters.
constexpr std::size_t kRemoteAddressTextLength = 260;

}  // namespace

UserEventData SqlWriterWorker::managementUserData(const BaseUserActivityEvent& event) {
    UserEventData data;
    data.targetUser = getUserReference(event.targetUser);
    data.doneBy = getUserReference(event.doneByUser);
    data.group = emptyUserGroupReference();
    return data;
}

UserEventData SqlWriterWorker::logonUserData(const UserLogonActivityEvent& event) {
    UserEventData data;
    data.targetUser = getUserReference(event.targetUser);
    data.doneBy = event.doneByUser.userName.empty() ? emptyUserReference()
                                                    : getUserReference(event.doneByUser);
    data.group = emptyUserGroupReference();
    data.logonType = static_cast<std::int32_t>(event.logonType);
    data.authenticationPackage = event.authPackageName;
    data.logonProcess = event.logonProcessName;
    data.elevatedToken = event.elevatedToken ? 1 : 0;
    return data;
}

bool SqlWriterWorker::visitUserManagementActivityEvent(UserManagementActivityEvent* event) {
    if (gateOpen(SqlWriterVisit::UserManagementActivityEvent)) {
        addUserEventData(*event, managementUserData(*event));
    }
    return true;
}

bool SqlWriterWorker::visitUserLogonActivityEvent(UserLogonActivityEvent* event) {
    if (gateOpen(SqlWriterVisit::UserLogonActivityEvent)) {
        addUserEventData(*event, logonUserData(*event));
    }
    return true;
}

bool SqlWriterWorker::visitUserRemoteLogonActivityEvent(UserRemoteLogonActivityEvent* event) {
    if (!gateOpen(SqlWriterVisit::UserRemoteLogonActivityEvent)) {
        return true;
    }
    UserEventData data = logonUserData(*event);
    std::wstring address;
    std::uint16_t port = 0;
    if (event->address) {
        address = ipEndpointToWString(*event->address, false).value_or(std::wstring());
        if (address.size() > kRemoteAddressTextLength) {
            address.resize(kRemoteAddressTextLength);
        }
        port = event->address->port;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const std::int64_t position = addNetworkEventRecord(
        *event, getOperationCode(*event),
        NetworkTargetSpec{event->hostName.value_or(std::wstring()), address, port},
        std::move(process));
    userEventData.push_back(
        UserEventDataRecord{static_cast<std::uint64_t>(position), std::move(data)});
    return true;
}

bool SqlWriterWorker::visitUserInGroupManagementActivityEvent(
    UserInGroupManagementActivityEvent* event) {
    if (!gateOpen(SqlWriterVisit::UserInGroupManagementActivityEvent)) {
        return true;
    }
    UserEventData data = managementUserData(*event);
    data.group = getUserGroupReference(event->groupSid, event->groupName,
                                       static_cast<std::int32_t>(event->groupSidNameUse));
    addUserEventData(*event, std::move(data));
    return true;
}

bool SqlWriterWorker::visitAmsiTriggerEvent(AmsiTriggerEvent* event) {
    if (!gateOpen(SqlWriterVisit::AmsiTriggerEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const std::int64_t position =
        addPlainEventRecord(*event, getOperationCode(*event), std::move(process));
    amsiScriptRecords.emplace_back(static_cast<std::uint64_t>(position), *event);
    return true;
}

bool SqlWriterWorker::visitScriptExecutedEvent(ScriptExecutedEvent* event) {
    if (gateOpen(SqlWriterVisit::ScriptExecutedEvent)) {
        markScriptExecuted(*event);
    }
    return true;
}

bool SqlWriterWorker::visitHideCommandLineEvent(HideCommandLineEvent* event) {
    if (gateOpen(SqlWriterVisit::HideCommandLineEvent)) {
        // A stored process keeps its command line.
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0)->hideCommandLine();
    }
    return true;
}

bool SqlWriterWorker::visitWmiPersistenceEvent(WmiPersistenceEvent* event) {
    if (!gateOpen(SqlWriterVisit::WmiPersistenceEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const std::int64_t position =
        addPlainEventRecord(*event, getOperationCode(*event), std::move(process));
    std::shared_ptr<UserReference> user =
        event->triggeringUser ? getUserReference(*event->triggeringUser) : emptyUserReference();
    wmiPersistence.push_back(WmiPersistenceRecord{
        static_cast<std::uint64_t>(position), std::move(user), event->eventFilterName, event->query,
        event->eventConsumerName, event->handler});
    return true;
}

bool SqlWriterWorker::visitWmiExecutionEvent(WmiExecutionEvent* event) {
    if (!gateOpen(SqlWriterVisit::WmiExecutionEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    std::shared_ptr<ProcessReference> client =
        getProcessReference(event->clientProcess.get(), event->timestamp, nullptr, 0);
    std::shared_ptr<ProcessReference> target =
        getProcessReference(event->targetProcess.get(), event->timestamp, nullptr, 0);
    // The arrival decision tells the client process too.
    const std::int64_t position = addPlainEventRecord(*event, getOperationCode(*event),
                                                      std::move(process), std::move(target));
    wmiExecutions.push_back(WmiExecutionRecord{
        static_cast<std::uint64_t>(position), event->className, event->methodName,
        event->commandLine, event->isLocal, event->clientMachineFqdn, std::move(client)});
    return true;
}

bool SqlWriterWorker::visitWmiQueryEvent(WmiQueryEvent* event) {
    if (!gateOpen(SqlWriterVisit::WmiQueryEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    std::shared_ptr<ProcessReference> client =
        getProcessReference(event->clientProcess.get(), event->timestamp, nullptr, 0);
    const std::int64_t position =
        addPlainEventRecord(*event, getOperationCode(*event), std::move(process));
    wmiQueries.push_back(WmiQueryEventRecord{static_cast<std::uint64_t>(position), event->query,
                                             event->isLocal, event->clientMachineFqdn,
                                             std::move(client)});
    return true;
}

bool SqlWriterWorker::visitWinServicesActivityEvent(WinServicesActivityEvent* event) {
    if (!gateOpen(SqlWriterVisit::WinServicesActivityEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    std::shared_ptr<ProcessReference> service =
        getProcessReference(event->serviceProcess.get(), event->timestamp, nullptr, 0);
    std::shared_ptr<ModuleReference> module = getModuleReferenceForPath(
        event->timestamp, event->umid, false, false, event->modulePath, 1);
    const std::int64_t position =
        addPathEventRecord(*event, getOperationCode(*event), PathTargetSpec{4, event->modulePath},
                           std::move(process), std::move(service));
    addAdditionalModuleEvent(static_cast<std::uint64_t>(position), module, event->timestamp, false);
    servicesActivity.push_back(
        WinServicesActivityRecord{static_cast<std::uint64_t>(position), event->serviceName,
                                  event->activityType, event->serviceType, event->serviceLoadType});
    return true;
}

bool SqlWriterWorker::visitWinScheduledTaskEvent(WinScheduledTaskEvent* event) {
    if (!gateOpen(SqlWriterVisit::WinScheduledTaskEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    WinScheduledTaskRecord task;
    task.taskName = event->taskName;
    task.taskLocation = event->taskLocation;
    task.isEnabled = event->isEnabled ? 1 : 0;
    if (event->boundary) {
        task.boundary = event->boundary->time_since_epoch().count();
    }
    std::int64_t position = 0;
    if (const auto* exec = std::get_if<ScheduledTaskExecAction>(&event->action)) {
        std::shared_ptr<ModuleReference> module = getModuleReferenceForPath(
            event->timestamp, exec->umid, false, false, exec->modulePath, 1);
        position = addPathEventRecord(*event, getOperationCode(*event),
                                      PathTargetSpec{4, exec->modulePath}, std::move(process));
        addAdditionalModuleEvent(static_cast<std::uint64_t>(position), module, event->timestamp,
                                 false);
        task.arguments = utils::utf8ToWide(exec->argument);
        task.workingDirectory = exec->workingDirectory.toString(false);
    } else {
        position = addPlainEventRecord(*event, getOperationCode(*event), std::move(process));
        task.comHandler = std::get<boost::uuids::uuid>(event->action);
    }
    task.eventIndex = static_cast<std::uint64_t>(position);
    scheduledTasks.push_back(std::move(task));
    return true;
}

bool SqlWriterWorker::visitWinVirtualDiskMountedEvent(WinVirtualDiskMountedEvent* event) {
    if (gateOpen(SqlWriterVisit::WinVirtualDiskMountedEvent)) {
        std::shared_ptr<ProcessReference> process =
            getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
        addPathEventRecord(*event, getOperationCode(*event), PathTargetSpec{4, event->path},
                           std::move(process));
    }
    return true;
}

bool SqlWriterWorker::visitBitsJobAddFileEvent(BitsJobAddFileEvent* event) {
    if (!gateOpen(SqlWriterVisit::BitsJobAddFileEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const std::int64_t position = addPathEventRecord(
        *event, getOperationCode(*event), PathTargetSpec{4, event->localPath}, std::move(process));
    // Up to the first NUL, as the agent's text ends there.
    std::wstring title = event->jobTitle.substr(0, event->jobTitle.find(L'\0'));
    bitsJobFiles.push_back(BitsJobAddFileEventRecord{
        static_cast<std::uint64_t>(position), getUserReference(event->jobOwner), std::move(title),
        event->fileCount, pathTarget(2, event->remotePath)});
    return true;
}

bool SqlWriterWorker::visitVolumeShadowCopyDeleteEvent(VolumeShadowCopyDeleteEvent* event) {
    if (!gateOpen(SqlWriterVisit::VolumeShadowCopyDeleteEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const std::int64_t position =
        addPlainEventRecord(*event, getOperationCode(*event), std::move(process));
    shadowCopyDeletions.push_back(VolumeShadowCopyDeleteRecord{
        static_cast<std::uint64_t>(position), event->shadowId, event->snapshotDeviceObject,
        event->originalVolumeName, event->originatingMachine, event->serviceMachine,
        event->providerName});
    return true;
}

bool SqlWriterWorker::visitUSBMountEvent(USBMountEvent* event) {
    if (!gateOpen(SqlWriterVisit::USBMountEvent)) {
        return true;
    }
    std::shared_ptr<ProcessReference> process =
        getProcessReference(event->process.get(), event->timestamp, nullptr, 0);
    const std::int64_t position =
        addPlainEventRecord(*event, getOperationCode(*event), std::move(process));
    USBMountRecord mount;
    mount.eventIndex = static_cast<std::uint64_t>(position);
    mount.deviceName = event->deviceName;
    mount.className = event->className;
    if (event->vendorAndProduct) {
        mount.vendorAndProduct =
            (static_cast<std::uint64_t>(event->vendorAndProduct->vendorId) << 32) |
            event->vendorAndProduct->productId;
    }
    mount.bluetoothAddress = event->bluetoothAddress;
    mount.interfaces = event->interfaces;
    usbMounts.push_back(std::move(mount));
    return true;
}
