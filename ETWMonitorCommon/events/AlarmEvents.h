#pragma once
// Alarms: detections raised on the machine, by the agent's own rules or reported by the
// endpoint security product. Every alarm derives from AlarmEvent, whose constructor each
// class calls with its own alarm type; later records and rule actions refer to an alarm by
// its alarmUuid.
//
// The value sets of the product's codes (trigger, action, malware and object types, scanner
// ids, firewall flags, block status) are the product's; they are carried unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/Utility/MachineData.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "ETWMonitorCommon/events/EventParts.h"
#include "ETWMonitorCommon/events/IpEndpoint.h"
#include "ETWMonitorCommon/events/NameTables.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

// Abstract: never instantiated, visited only as one of its subclasses. The score and the
// alarm's UUID come from the TriggeredAlarmContext base; each concrete class fixes its
// alarmType (alarmTypeNames in NameTables.h).
class AlarmEvent : public BaseEvent, public TriggeredAlarmContext {
public:
    AlarmEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
               TriggeredAlarmContext context, std::uint32_t alarmType)
        : BaseEvent(process, timestamp), TriggeredAlarmContext(context), alarmType(alarmType) {}

    std::uint32_t alarmType;
};

// A rule of the agent's rules engine matched (alarm type 1).
class RuleActivatedAlarmEvent : public AlarmEvent, public TriggeredRule {
public:
    RuleActivatedAlarmEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                            TriggeredRule&& rule, const TriggeredAlarmContext& context);
    NORVS_EVENT_DISPATCH();
};

// What the scanner reported about a detected object, besides where and how it acted.
struct MalwareDetection {
    explicit MalwareDetection(const TriggeredAlarmContext& context) : context(context) {}

    TriggeredAlarmContext context;
    bool actionDeferred = false;
    std::int32_t malwareType = 0;
    std::int32_t scannerObjectType = 0;
    std::wstring malwareName;
    std::int32_t scannerId = 0;
    std::wstring uri;
    Path imagePath;
    UniqueModuleIdentifier umid;
    bool isActiveModule = false;
    std::int32_t pathSourceField = 0;
};

// Malware found on disk (alarm type 2) or in memory (3), as the constructor is told.
class MalwareAlarmEvent : public AlarmEvent {
public:
    MalwareAlarmEvent(const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
                      std::uint32_t alarmType, std::int32_t trigger, std::int32_t action,
                      MalwareDetection detection);
    NORVS_EVENT_DISPATCH();

    std::int32_t trigger;
    std::int32_t action;
    bool actionDeferred;
    std::int32_t malwareType;
    std::int32_t scannerObjectType;
    std::wstring malwareName;
    std::int32_t scannerId;
    std::wstring uri;
    // Written only when not empty.
    Path imagePath;
    UniqueModuleIdentifier umid;
    bool isActiveModule;
    std::int32_t pathSourceField;
};

// Detections of malware types 5 and 6 without hashes are dropped by the packet parser.
bool isMalwareType5Or6(std::int32_t malwareType);

// The kinds of scanned object (MalwareAlarmEvent::scannerObjectType): 0 "None", 1 "Packed",
// 2 "SFX", 3 "Email", 4 "Script", 5 "URL".
EnumNameTable scannerObjectTypeNames();

// Alarm type 4.
class ExploitDetectedAlarmEvent : public AlarmEvent {
public:
    ExploitDetectedAlarmEvent(const std::shared_ptr<ProcessInfo>& process,
                              const Timestamp& timestamp,
                              std::shared_ptr<ProcessInfo> targetProcess,
                              const TriggeredAlarmContext& context);
    NORVS_EVENT_DISPATCH();

    std::shared_ptr<ProcessInfo> targetProcess;
};

// Alarm type 5.
class FirewallDetectionAlarmEvent : public AlarmEvent {
public:
    // threatName is always present afterwards, even when empty.
    FirewallDetectionAlarmEvent(const std::shared_ptr<ProcessInfo>& process,
                                const Timestamp& timestamp, std::uint32_t eventId,
                                std::uint16_t protocol, std::uint32_t flags,
                                const TriggeredAlarmContext& context, std::wstring threatName);
    NORVS_EVENT_DISPATCH();

    std::uint32_t eventId;
    std::uint16_t protocol;  // IP protocol number
    std::uint32_t flags;
    std::optional<std::wstring> threatName;
    IpEndpoint source;
    IpEndpoint destination;
    std::optional<machine_data::MacAddress> sourceMac;
    std::optional<machine_data::MacAddress> destinationMac;
    std::optional<machine_data::MacAddress> arpMac;
};

// Alarm type 7.
class BlockedAddressAlarmEvent : public AlarmEvent {
public:
    // Both URLs are kept as utils::eventUrl gives them: scheme and host in lower case, no user
    // information (no password).
    BlockedAddressAlarmEvent(const std::shared_ptr<ProcessInfo>& process,
                             const Timestamp& timestamp, std::uint32_t status,
                             std::wstring_view url, std::wstring_view referer,
                             const TriggeredAlarmContext& context);
    NORVS_EVENT_DISPATCH();

    std::uint32_t status;
    std::wstring url;
    // Written only when not empty.
    std::wstring referer;
    IpEndpoint address;
};

// Alarm type 8: ransomware activity against another process's files.
class CryptoBlockerDetectionAlarmEvent : public AlarmEvent {
public:
    CryptoBlockerDetectionAlarmEvent(const std::shared_ptr<ProcessInfo>& process,
                                     const Timestamp& timestamp,
                                     std::shared_ptr<ProcessInfo> victimProcess,
                                     std::wstring threatName, const TriggeredAlarmContext& context);
    NORVS_EVENT_DISPATCH();

    // May be empty.
    std::shared_ptr<ProcessInfo> victimProcess;
    std::wstring threatName;
};
