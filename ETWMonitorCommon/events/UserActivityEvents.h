#pragma once
// Events about user and system activity: user management and logons, WMI activity, script
// content, system API calls and behaviour, services, scheduled tasks, file transfers,
// shadow-copy deletion and device mounts.
//
// Values the sources define (service and start types, SID name uses, logon types, USB
// identifiers) are passed through as delivered; only the activity kinds have name tables.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/flyweight.hpp>
#include <boost/flyweight/refcounted.hpp>
#include <boost/flyweight/set_factory.hpp>
#include <boost/flyweight/simple_locking.hpp>
#include <boost/flyweight/static_holder.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/StoredObject.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ETWMonitorCommon/events/NameTables.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

// ---- User activity ----------------------------------------------------------------------

// Abstract: never instantiated, visited only as one of its subclasses.
class BaseUserActivityEvent : public BaseEvent {
public:
    BaseUserActivityEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                          std::uint32_t type);

    std::uint32_t type;  // userActivityTypeNames
    UserInfo targetUser;
    UserInfo doneByUser;

protected:
    BaseUserActivityEvent(const BaseUserActivityEvent&) = default;
};

class UserManagementActivityEvent : public BaseUserActivityEvent {
public:
    using BaseUserActivityEvent::BaseUserActivityEvent;
    NORVS_EVENT_DISPATCH();
};

class UserInGroupManagementActivityEvent : public UserManagementActivityEvent {
public:
    using UserManagementActivityEvent::UserManagementActivityEvent;
    NORVS_EVENT_DISPATCH();

    std::wstring groupSid;
    std::wstring groupName;
    std::uint32_t groupSidNameUse = 0;
};

class UserLogonActivityEvent : public BaseUserActivityEvent {
public:
    using BaseUserActivityEvent::BaseUserActivityEvent;
    NORVS_EVENT_DISPATCH();

    std::uint32_t logonType = 0;
    std::wstring authPackageName;
    std::wstring logonProcessName;
    bool elevatedToken = false;
};

class UserRemoteLogonActivityEvent : public UserLogonActivityEvent {
public:
    using UserLogonActivityEvent::UserLogonActivityEvent;
    NORVS_EVENT_DISPATCH();

    std::optional<std::wstring> hostName;
    std::optional<IpEndpoint> address;
};

// Logon types 3, 8, 10 and 12 come over the network: their events are
// UserRemoteLogonActivityEvent.
bool isRemoteLogonType(std::uint32_t logonType);

// ---- WMI activity -----------------------------------------------------------------------

// Abstract: never instantiated, visited only as one of its subclasses.
class WmiActivityEvent : public BaseEvent {
public:
    // 0 persistence, 1 execution, 2 query: which subclass the event is.
    WmiActivityEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                     std::uint32_t wmiActivityType);

    std::uint32_t wmiActivityType;

protected:
    WmiActivityEvent(const WmiActivityEvent&) = default;
};

class WmiPersistenceEvent : public WmiActivityEvent {
public:
    WmiPersistenceEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp);
    NORVS_EVENT_DISPATCH();

    std::optional<UserInfo> triggeringUser;
    std::wstring eventFilterName;
    std::wstring query;
    std::wstring eventConsumerName;
    std::wstring handler;
};

class WmiExecutionEvent : public WmiActivityEvent {
public:
    WmiExecutionEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp);
    WmiExecutionEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                      std::wstring className, std::wstring methodName, std::wstring commandLine,
                      bool isLocal, std::wstring clientMachineFqdn,
                      std::shared_ptr<ProcessInfo> clientProcess,
                      std::shared_ptr<ProcessInfo> targetProcess);
    NORVS_EVENT_DISPATCH();

    std::wstring className;
    std::wstring methodName;
    std::wstring commandLine;
    bool isLocal = false;
    std::wstring clientMachineFqdn;
    std::shared_ptr<ProcessInfo> clientProcess;
    std::shared_ptr<ProcessInfo> targetProcess;
};

class WmiQueryEvent : public WmiActivityEvent {
public:
    WmiQueryEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp);
    WmiQueryEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                  std::wstring query, bool isLocal, std::wstring clientMachineFqdn,
                  std::shared_ptr<ProcessInfo> clientProcess);
    NORVS_EVENT_DISPATCH();

    std::wstring query;
    bool isLocal = false;
    std::wstring clientMachineFqdn;
    std::shared_ptr<ProcessInfo> clientProcess;
};

// ---- Services, scheduled tasks, transfers, shadow copies, devices -----------------------

class WinServicesActivityEvent : public BaseEvent {
public:
    WinServicesActivityEvent(const std::shared_ptr<ProcessInfo>& process,
                             const Timestamp& timestamp, std::int32_t activityType);
    WinServicesActivityEvent(const std::shared_ptr<ProcessInfo>& process,
                             const Timestamp& timestamp, std::int32_t activityType,
                             std::wstring serviceName, std::int32_t serviceType,
                             std::int32_t serviceLoadType, Path&& modulePath,
                             const UniqueModuleIdentifier& umid,
                             std::shared_ptr<ProcessInfo> serviceProcess);
    NORVS_EVENT_DISPATCH();

    std::int32_t activityType;  // serviceActivityTypeNames
    std::wstring serviceName;
    std::int32_t serviceType = 0;
    std::int32_t serviceLoadType = 0;
    Path modulePath;
    UniqueModuleIdentifier umid;
    // Set by the server's reader together with umid; 0 otherwise.
    std::int64_t moduleId = 0;
    std::shared_ptr<ProcessInfo> serviceProcess;
};

// The program a scheduled task runs.
struct ScheduledTaskExecAction {
    Path modulePath;
    UniqueModuleIdentifier umid;
    // Set by the server's reader together with umid; 0 otherwise.
    std::int64_t moduleId = 0;
    std::string argument;  // UTF-8
    Path workingDirectory;
};

// What a scheduled task runs: a program, or a COM handler named by its class identifier.
using ScheduledTaskAction = std::variant<ScheduledTaskExecAction, boost::uuids::uuid>;

class WinScheduledTaskEvent : public BaseEvent {
public:
    // The task runs an empty exec action.
    WinScheduledTaskEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                          std::int32_t type);
    WinScheduledTaskEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                          std::int32_t type, std::wstring taskName, std::wstring taskLocation,
                          bool isEnabled, const std::optional<Timestamp>& boundary,
                          ScheduledTaskAction action);
    NORVS_EVENT_DISPATCH();

    std::int32_t type;  // scheduledTaskActivityTypeNames
    std::wstring taskName;
    std::wstring taskLocation;
    bool isEnabled = false;
    std::optional<Timestamp> boundary;
    ScheduledTaskAction action;
};

class BitsJobAddFileEvent : public BaseEvent {
public:
    BitsJobAddFileEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp);
    BitsJobAddFileEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                        UserInfo jobOwner, std::wstring&& jobTitle, std::uint64_t fileCount,
                        Path localPath, Path remotePath);
    NORVS_EVENT_DISPATCH();

    UserInfo jobOwner;
    std::wstring jobTitle;
    std::uint64_t fileCount = 0;
    Path localPath;
    Path remotePath;
};

// A shadow copy as its deletion reports it.
struct VolumeShadowCopyInfo {
    boost::uuids::uuid shadowId{};
    std::wstring snapshotDeviceObject;
    std::wstring originalVolumeName;
    std::wstring originatingMachine;
    std::wstring serviceMachine;
    std::wstring providerName;
};

class VolumeShadowCopyDeleteEvent : public BaseEvent, public VolumeShadowCopyInfo {
public:
    VolumeShadowCopyDeleteEvent(const std::shared_ptr<ProcessInfo>& process,
                                const Timestamp& timestamp, VolumeShadowCopyInfo shadowCopy);
    NORVS_EVENT_DISPATCH();
};

// A device as its arrival or removal reports it.
struct USBDeviceInfo {
    struct VendorAndProduct {
        std::uint32_t vendorId = 0;
        std::uint32_t productId = 0;
        friend bool operator==(const VendorAndProduct&, const VendorAndProduct&) = default;
    };
    struct InterfaceInfo {
        std::wstring name;
        std::wstring path;
        friend bool operator==(const InterfaceInfo&, const InterfaceInfo&) = default;
    };

    std::wstring deviceName;
    std::wstring className;
    std::optional<VendorAndProduct> vendorAndProduct;
    std::optional<std::wstring> bluetoothAddress;
    std::vector<InterfaceInfo> interfaces;
};

class USBMountEvent : public BaseEvent, public USBDeviceInfo {
public:
    USBMountEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                  std::int32_t eventType, USBDeviceInfo device);
    NORVS_EVENT_DISPATCH();

    std::int32_t eventType;  // usbEventTypeNames
};

// True when the device reported neither identifier.
bool isEmptyVendorAndProduct(const USBDeviceInfo::VendorAndProduct& ids);
// "name : path" as the device source lists an interface: both parts trimmed and lower-cased.
// Text that is not exactly two parts around one ':' gives two empty strings.
USBDeviceInfo::InterfaceInfo splitUsbInterface(std::wstring_view text);

// ---- Scripts, system API calls, behaviour -----------------------------------------------

// Tag of the allocation counter of interned script contents.
struct ScriptContentTag {};

// Script texts are large and the same script is scanned again and again, so equal texts
// share one stored copy in a process-wide table; every holder keeps one counted reference
// and the last one to go erases the entry. Its bytes are counted under ScriptContentTag.
using ScriptContent =
    boost::flyweights::flyweight<hvalloc::track::StoredObject<std::wstring, ScriptContentTag>,
                                 boost::flyweights::refcounted, boost::flyweights::set_factory<>,
                                 boost::flyweights::simple_locking,
                                 boost::flyweights::static_holder>;

class AmsiTriggerEvent : public BaseEvent {
public:
    AmsiTriggerEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                     std::wstring&& scriptAppName, std::wstring&& scriptName,
                     std::wstring&& scriptContent, const UniqueModuleIdentifier& umid);
    NORVS_EVENT_DISPATCH();

    const std::wstring& scriptContentText() const { return scriptContent.get().get(); }

    std::wstring scriptAppName;
    std::wstring scriptName;
    ScriptContent scriptContent;
    UniqueModuleIdentifier umid;
};

class SystemApiCallEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();

    std::uint16_t type = 0;  // systemApiCallTypeNames
};

// The number of distinct system API calls, the size of a per-process set of seen calls.
inline constexpr std::uint32_t kSystemApiCallTypeCount = 15;
// The call's position in such a set: 0 to 12 stay, 21845 is 13, 21846 is 14; every other
// value gives 16, outside the set.
std::uint32_t systemApiCallBitIndex(std::uint32_t type);

class BehavioralEvent : public BaseEvent {
public:
    using BaseEvent::BaseEvent;
    NORVS_EVENT_DISPATCH();

    std::uint32_t type = 0;  // behavioralEventTypeNames
};

// ---- Name tables ------------------------------------------------------------------------

EnumNameTable userActivityTypeNames();
EnumNameTable serviceActivityTypeNames();
EnumNameTable scheduledTaskActivityTypeNames();
EnumNameTable usbEventTypeNames();
EnumNameTable systemApiCallTypeNames();
EnumNameTable behavioralEventTypeNames();
