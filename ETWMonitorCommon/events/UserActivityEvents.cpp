/*
 * Builds event objects for user, WMI, service, scheduled task, transfer, shadow copy, USB and
 * script activity, and supplies the helpers that classify or name their raw values. Each
 * constructor hands the process and timestamp to its base class and stores the rest as given, with
 * no check of activity kinds against the name tables. The short constructors leave the remaining
 * public members at their defaults, to be set afterwards. The name tables at the end pair numeric
 * kinds with text, and the system API table has to stay in step with the bit index function.
 */
#include "ETWMonitorCommon/events/UserActivityEvents.h"

#include "ETWMonitorCommon/Utility/TextFormatting.h"

// targetUser and doneByUser are not parameters, so they stay default-constructed until the public
// members are set. The subclasses inherit this constructor, so the same holds for them.
BaseUserActivityEvent::BaseUserActivityEvent(const std::shared_ptr<ProcessInfo>& process,
                                             const Timestamp& timestamp, std::uint32_t type)
    : BaseEvent(process, timestamp), type(type) {}

// An exact match on four values: 10 gives true, while 2, an unknown number or the default
// logonType of 0 gives false.
bool isRemoteLogonType(std::uint32_t logonType) {
    // Network, network with clear-text credentials, remote interactive, cached remote
    // interactive.
    return logonType == 3 || logonType == 8 || logonType == 10 || logonType == 12;
}

// The number must agree with the subclass being built, so each subclass passes its own constant
// instead of taking it from the caller.
WmiActivityEvent::WmiActivityEvent(const std::shared_ptr<ProcessInfo>& process,
                                   const Timestamp& timestamp, std::uint32_t wmiActivityType)
    : BaseEvent(process, timestamp), wmiActivityType(wmiActivityType) {}

WmiPersistenceEvent::WmiPersistenceEvent(const std::shared_ptr<ProcessInfo>& process,
                                         const Timestamp& timestamp)
    : WmiActivityEvent(process, timestamp, 0) {}

// Leaves isLocal false and both process pointers null, so a reader of such an event must allow for
// null.
WmiExecutionEvent::WmiExecutionEvent(const std::shared_ptr<ProcessInfo>& process,
                                     const Timestamp& timestamp)
    : WmiActivityEvent(process, timestamp, 1) {}

// Strings and process pointers arrive by value and are moved into the members, so a caller passing
// temporaries pays for no copy. The event then shares ownership of the client and target processes
// and keeps them alive as long as it exists.
WmiExecutionEvent::WmiExecutionEvent(const std::shared_ptr<ProcessInfo>& process,
                                     const Timestamp& timestamp, std::wstring className,
                                     std::wstring methodName, std::wstring commandLine,
                                     bool isLocal, std::wstring clientMachineFqdn,
                                     std::shared_ptr<ProcessInfo> clientProcess,
                                     std::shared_ptr<ProcessInfo> targetProcess)
    : WmiActivityEvent(process, timestamp, 1),
      className(std::move(className)),
      methodName(std::move(methodName)),
      commandLine(std::move(commandLine)),
      isLocal(isLocal),
      clientMachineFqdn(std::move(clientMachineFqdn)),
      clientProcess(std::move(clientProcess)),
      targetProcess(std::move(targetProcess)) {}

WmiQueryEvent::WmiQueryEvent(const std::shared_ptr<ProcessInfo>& process,
                             const Timestamp& timestamp)
    : WmiActivityEvent(process, timestamp, 2) {}

WmiQueryEvent::WmiQueryEvent(const std::shared_ptr<ProcessInfo>& process,
                             const Timestamp& timestamp, std::wstring query, bool isLocal,
                             std::wstring clientMachineFqdn,
                             std::shared_ptr<ProcessInfo> clientProcess)
    : WmiActivityEvent(process, timestamp, 2),
      query(std::move(query)),
      isLocal(isLocal),
      clientMachineFqdn(std::move(clientMachineFqdn)),
      clientProcess(std::move(clientProcess)) {}

WinServicesActivityEvent::WinServicesActivityEvent(const std::shared_ptr<ProcessInfo>& process,
                                                   const Timestamp& timestamp,
                                                   std::int32_t activityType)
    : BaseEvent(process, timestamp), activityType(activityType) {}

// moduleId is not a parameter and stays 0 here, even though umid is filled in.
WinServicesActivityEvent::WinServicesActivityEvent(
    const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
    std::int32_t activityType, std::wstring serviceName, std::int32_t serviceType,
    std::int32_t serviceLoadType, Path&& modulePath, const UniqueModuleIdentifier& umid,
    std::shared_ptr<ProcessInfo> serviceProcess)
    : BaseEvent(process, timestamp),
      activityType(activityType),
      serviceName(std::move(serviceName)),
      serviceType(serviceType),
      serviceLoadType(serviceLoadType),
      modulePath(std::move(modulePath)),
      umid(umid),
      serviceProcess(std::move(serviceProcess)) {}

// The action becomes the variant's first alternative, ScheduledTaskExecAction. Reordering the
// alternatives would turn this default into a COM handler with a class identifier.
WinScheduledTaskEvent::WinScheduledTaskEvent(const std::shared_ptr<ProcessInfo>& process,
                                             const Timestamp& timestamp, std::int32_t type)
    : BaseEvent(process, timestamp), type(type) {}

WinScheduledTaskEvent::WinScheduledTaskEvent(const std::shared_ptr<ProcessInfo>& process,
                                             const Timestamp& timestamp, std::int32_t type,
                                             std::wstring taskName, std::wstring taskLocation,
                                             bool isEnabled,
                                             const std::optional<Timestamp>& boundary,
                                             ScheduledTaskAction action)
    : BaseEvent(process, timestamp),
      type(type),
      taskName(std::move(taskName)),
      taskLocation(std::move(taskLocation)),
      isEnabled(isEnabled),
      boundary(boundary),
      action(std::move(action)) {}

BitsJobAddFileEvent::BitsJobAddFileEvent(const std::shared_ptr<ProcessInfo>& process,
                                         const Timestamp& timestamp)
    : BaseEvent(process, timestamp) {}

BitsJobAddFileEvent::BitsJobAddFileEvent(const std::shared_ptr<ProcessInfo>& process,
                                         const Timestamp& timestamp, UserInfo jobOwner,
                                         std::wstring&& jobTitle, std::uint64_t fileCount,
                                         Path localPath, Path remotePath)
    : BaseEvent(process, timestamp),
      jobOwner(std::move(jobOwner)),
      jobTitle(std::move(jobTitle)),
      fileCount(fileCount),
      localPath(std::move(localPath)),
      remotePath(std::move(remotePath)) {}

// The description is moved in whole as a base class, so a field added to VolumeShadowCopyInfo
// needs no change here.
VolumeShadowCopyDeleteEvent::VolumeShadowCopyDeleteEvent(
    const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
    VolumeShadowCopyInfo shadowCopy)
    : BaseEvent(process, timestamp), VolumeShadowCopyInfo(std::move(shadowCopy)) {}

USBMountEvent::USBMountEvent(const std::shared_ptr<ProcessInfo>& process,
                             const Timestamp& timestamp, std::int32_t eventType,
                             USBDeviceInfo device)
    : BaseEvent(process, timestamp), USBDeviceInfo(std::move(device)), eventType(eventType) {}

// Both identifiers must be zero: vendor 0 with product 5 is not empty. The device holds the pair
// in an optional, so check that it has a value before passing it.
bool isEmptyVendorAndProduct(const USBDeviceInfo::VendorAndProduct& ids) {
    return ids.vendorId == 0 && ids.productId == 0;
}

USBDeviceInfo::InterfaceInfo splitUsbInterface(std::wstring_view text) {
    const std::size_t colon = text.find(L':');
    // The first test guards the second, because npos + 1 would wrap to 0 and restart the search. A
    // second colon rejects the whole text, so "disk : c:\x" gives two empty strings, not a path
    // cut short.
    if (colon == std::wstring_view::npos || text.find(L':', colon + 1) != std::wstring_view::npos) {
        return {};
    }
    // A colon at the very end is valid: substr at the text's size gives an empty view, so "Disk:"
    // becomes "disk" with an empty path. The results own their characters and do not depend on the
    // caller's buffer.
    return {utils::toLower(std::wstring(utils::trim(text.substr(0, colon)))),
            utils::toLower(std::wstring(utils::trim(text.substr(colon + 1))))};
}

// Initialising scriptContent looks the text up in the shared table under its lock, so a script
// already held by another event adds a reference, not a second stored copy.
AmsiTriggerEvent::AmsiTriggerEvent(const std::shared_ptr<ProcessInfo>& process,
                                   const Timestamp& timestamp, std::wstring&& scriptAppName,
                                   std::wstring&& scriptName, std::wstring&& scriptContent,
                                   const UniqueModuleIdentifier& umid)
    : BaseEvent(process, timestamp),
      scriptAppName(std::move(scriptAppName)),
      scriptName(std::move(scriptName)),
      scriptContent(std::move(scriptContent)),
      umid(umid) {}

// Squeezes sparse call numbers into a dense range. A new call needs a case here, a row in
// systemApiCallTypeNames and a larger kSystemApiCallTypeCount.
std::uint32_t systemApiCallBitIndex(std::uint32_t type) {
    if (type <= 12) {
        return type;
    }
    switch (type) {
        case 21845:  // RawSocketCreated
            return 13;
        case 21846:  // SocketFilterAttached
            return 14;
        default:
            // For example, 13 gives 15 + 1 = 16, not the bit 13 that belongs to 21845. Callers
            // must compare the result with kSystemApiCallTypeCount before using it as a position.
            return kSystemApiCallTypeCount + 1;
    }
}

// Rows are not in ascending order, as 7 and 8 stand before 5 and 6, so a binary search by number
// would not work on this table.
EnumNameTable userActivityTypeNames() {
    static constexpr EnumNameEntry kNames[] = {
        {1, "UserLogin"},        {2, "UserLogout"},           {3, "UserActivated"},
        {4, "UserDisabled"},     {7, "UserCreated"},          {8, "UserRemoved"},
        {5, "UserAddedToGroup"}, {6, "UserRemovedFromGroup"},
    };
    return kNames;
}

// activityType is signed and stored unchecked, so an event can carry a value such as 2 that has no
// row here.
EnumNameTable serviceActivityTypeNames() {
    static constexpr EnumNameEntry kNames[] = {{0, "Install"}, {1, "Start"}};
    return kNames;
}

EnumNameTable scheduledTaskActivityTypeNames() {
    static constexpr EnumNameEntry kNames[] = {{0, "Create"}};
    return kNames;
}

EnumNameTable usbEventTypeNames() {
    static constexpr EnumNameEntry kNames[] = {{0, "DeviceConnected"}, {1, "DeviceDisconnected"}};
    return kNames;
}

// Each row's position equals the systemApiCallBitIndex of its number: 21845 is in row 13 and 21846
// in row 14, counting from 0. Keep that order when adding rows.
EnumNameTable systemApiCallTypeNames() {
    static constexpr EnumNameEntry kNames[] = {
        {0, "SetWinEventHook"},
        {1, "SetWindowsHookEx"},
        {2, "RegisterRawInputDevices"},
        {3, "GetAsyncKeyState"},
        {4, "UiLimitWriteClipboard"},
        {5, "UiWriteClipboard"},
        {6, "CredEnumerate"},
        {7, "CredReadDomainCredentials"},
        {8, "CredFindBestCredential"},
        {9, "CredBackupCredentials"},
        {10, "CredRead"},
        {11, "CredReadByTokenHandle"},
        {12, "VaultEnumerateCredentials"},
        {21845, "RawSocketCreated"},
        {21846, "SocketFilterAttached"},
    };
    return kNames;
}

// Row 0 matches the default type of BehavioralEvent, so an event whose type was never set reads as
// "Unknown".
EnumNameTable behavioralEventTypeNames() {
    static constexpr EnumNameEntry kNames[] = {
        {0, "Unknown"},
        {1, "WrBarrier1"},
        {2, "WrBarrier2"},
        {3, "RenameBarrier1"},
        {4, "RenameBarrier2"},
        {5, "MultiextWrBarrier1"},
        {6, "MultiextWrBarrier2"},
        {7, "MultiextRenameBarrier1"},
        {8, "MultiextRenameBarrier2"},
        {9, "BlobDetection"},
    };
    return kNames;
}
