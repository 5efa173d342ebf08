/*
 * Constructs the concrete alarms, each passing its process, time, triggered context and alarm type
 * to AlarmEvent and then storing its own details. Details that are not constructor arguments, such
 * as the endpoints of the network alarms, keep their defaults until someone fills them in. Two
 * helpers classify malware types and name the kinds of scanned object.
 */
#include "ETWMonitorCommon/events/AlarmEvents.h"

#include <utility>

#include "ETWMonitorCommon/Utility/UrlEscaping.h"

RuleActivatedAlarmEvent::RuleActivatedAlarmEvent(const std::shared_ptr<ProcessInfo>& process,
                                                 const Timestamp& timestamp, TriggeredRule&& rule,
                                                 const TriggeredAlarmContext& context)
    : AlarmEvent(process, timestamp, context, 1), TriggeredRule(std::move(rule)) {}

// The detection arrives by value, so its strings and path can be moved out while the caller's copy
// stays intact if it passed an lvalue. The alarm type is not checked here: the caller must choose
// between 2 for disk and 3 for memory.
MalwareAlarmEvent::MalwareAlarmEvent(const std::shared_ptr<ProcessInfo>& process,
                                     const Timestamp& timestamp, std::uint32_t alarmType,
                                     std::int32_t trigger, std::int32_t action,
                                     MalwareDetection detection)
    : AlarmEvent(process, timestamp, detection.context, alarmType),
      trigger(trigger),
      action(action),
      actionDeferred(detection.actionDeferred),
      malwareType(detection.malwareType),
      scannerObjectType(detection.scannerObjectType),
      malwareName(std::move(detection.malwareName)),
      scannerId(detection.scannerId),
      uri(std::move(detection.uri)),
      imagePath(std::move(detection.imagePath)),
      umid(detection.umid),
      isActiveModule(detection.isActiveModule),
      pathSourceField(detection.pathSourceField) {}

bool isMalwareType5Or6(std::int32_t malwareType) {
    return malwareType == 5 || malwareType == 6;
}

EnumNameTable scannerObjectTypeNames() {
    // Static, so that a table which merely refers to these entries stays usable after the return.
    static constexpr EnumNameEntry kNames[] = {{0, "None"},  {1, "Packed"}, {2, "SFX"},
                                               {3, "Email"}, {4, "Script"}, {5, "URL"}};
    return kNames;
}

// The base holds the process the alarm is raised for, while the target is kept separately; a null
// target is stored without a check.
ExploitDetectedAlarmEvent::ExploitDetectedAlarmEvent(const std::shared_ptr<ProcessInfo>& process,
                                                     const Timestamp& timestamp,
                                                     std::shared_ptr<ProcessInfo> targetProcess,
                                                     const TriggeredAlarmContext& context)
    : AlarmEvent(process, timestamp, context, 4), targetProcess(std::move(targetProcess)) {}

// Passing an empty name still engages the optional, so testing threatName for presence does not
// tell whether there is a name. Both endpoints and the three MAC addresses are left for the caller
// to set.
FirewallDetectionAlarmEvent::FirewallDetectionAlarmEvent(
    const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp, std::uint32_t eventId,
    std::uint16_t protocol, std::uint32_t flags, const TriggeredAlarmContext& context,
    std::wstring threatName)
    : AlarmEvent(process, timestamp, context, 5),
      eventId(eventId),
      protocol(protocol),
      flags(flags),
      threatName(std::move(threatName)) {}

// Inside the initialisers the arguments url and referer mean the parameters, not the members of
// the same name. The views need to stay valid only during the call, since the members are strings
// of their own. The blocked address is not set here.
BlockedAddressAlarmEvent::BlockedAddressAlarmEvent(const std::shared_ptr<ProcessInfo>& process,
                                                   const Timestamp& timestamp, std::uint32_t status,
                                                   std::wstring_view url, std::wstring_view referer,
                                                   const TriggeredAlarmContext& context)
    : AlarmEvent(process, timestamp, context, 7),
      status(status),
      url(utils::eventUrl(url)),
      referer(utils::eventUrl(referer)) {}

CryptoBlockerDetectionAlarmEvent::CryptoBlockerDetectionAlarmEvent(
    const std::shared_ptr<ProcessInfo>& process, const Timestamp& timestamp,
    std::shared_ptr<ProcessInfo> victimProcess, std::wstring threatName,
    const TriggeredAlarmContext& context)
    : AlarmEvent(process, timestamp, context, 8),
      victimProcess(std::move(victimProcess)),
      threatName(std::move(threatName)) {}
