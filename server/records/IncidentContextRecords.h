#pragma once
// The context of an incident as the external incident store takes it: its detections, and its
// processes, each with its store identifier and up to two related processes (its parent and
// its parent's parent). Plain values; no JSON form.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/ProcessLookupRecords.h"

namespace da {

// A 64-bit value with a second member; the two MAC addresses carry 0 there, the ARP address its
// EUI-64 mark.
struct IncidentContextMac {
    std::uint64_t value = 0;
    std::uint64_t second = 0;

    friend bool operator==(const IncidentContextMac&, const IncidentContextMac&) = default;
};

// One detection of an incident's context. Optional members are empty where the database holds
// NULL; a module is present when either of its hashes is.
struct IncidentContextIndicator {
    boost::uuids::uuid alarmUuid{};
    utils::uuidtags::TypedUuid<utils::uuidtags::NodeTag> computerUuid;
    std::int32_t alarmType = 0;
    std::int32_t score = 0;
    utils::TimePoint alarmTime{};
    utils::TimePoint processStartTime{};
    std::string threatName;
    std::string objectPath;
    std::string computerName;
    std::int32_t alarmClass = 0;
    std::int32_t priority = 0;
    std::string imageName;
    std::string commandLine;
    std::string userName;
    std::string ownerSid;
    std::optional<std::uint32_t> detectionCode;
    std::optional<std::string> signerName;
    std::int32_t ruleId = 0;
    std::optional<boost::uuids::uuid> processUuid;
    std::optional<std::string> url;
    std::optional<std::string> referer;
    std::optional<std::int32_t> resolveTaskId;
    std::optional<std::uint32_t> firewallFlags;
    std::optional<std::uint32_t> flagValue;
    std::optional<std::int32_t> ruleMatchingTaskId;
    std::optional<std::uint64_t> cloudVolume;
    std::optional<std::int32_t> cloudReputation;
    std::optional<std::int32_t> cloudStatus;
    bool resolved = false;
    std::optional<std::int64_t> processId;
    std::optional<std::int32_t> signType;
    std::optional<std::string> secondImageName;
    std::optional<UniqueModuleIdentifier> module;
    std::optional<std::string> processImageName;
    std::optional<std::string> processCommandLine;
    std::optional<std::uint16_t> sourcePort;
    std::optional<std::string> sourceAddress;
    std::optional<std::int16_t> protocol;
    std::optional<std::string> destinationAddress;
    std::optional<std::int16_t> ruleFamily;
    std::optional<IncidentContextMac> sourceMac;
    std::optional<IncidentContextMac> destinationMac;
    std::optional<IncidentContextMac> arpMac;
    std::optional<std::uint32_t> scannerObjectType;
    std::optional<kyr::ProcessIdentifier> process;
    std::optional<UniqueModuleIdentifier> secondModule;
    std::optional<kyr::ProcessIdentifier> secondProcess;
    std::optional<std::string> secondUserName;
    std::optional<std::string> secondCommandLine;
    std::optional<std::int32_t> secondIntegrityLevel;
    std::optional<std::int32_t> integrityLevel;

    friend bool operator==(const IncidentContextIndicator&,
                           const IncidentContextIndicator&) = default;
};

struct IncidentContextRelatedProcess {
    std::int64_t id = 0;
    // -1 when the database holds none.
    std::int32_t pid = -1;
    boost::uuids::uuid processUuid{};
    UniqueModuleIdentifier module;
    std::string imageName;
    std::optional<utils::TimePoint> startTime;
    std::int32_t parentPid = -1;

    friend bool operator==(const IncidentContextRelatedProcess&,
                           const IncidentContextRelatedProcess&) = default;
};

struct IncidentContextProcess {
    kyr::ProcessIdentifier process;
    std::int64_t id = 0;
    UniqueModuleIdentifier module;
    std::string imageName;
    std::string ownerSid;
    std::uint32_t pid = 0;
    utils::TimePoint startTime{};
    std::optional<utils::TimePoint> endTime;
    std::string commandLine;
    std::string userName;
    bool ended = false;
    std::string computerName;
    std::int32_t integrityLevel = 0;
    std::optional<IncidentContextRelatedProcess> parent;
    std::optional<IncidentContextRelatedProcess> relatedProcess;
    boost::uuids::uuid computerUuid{};

    friend bool operator==(const IncidentContextProcess&, const IncidentContextProcess&) = default;
};

}  // namespace da
