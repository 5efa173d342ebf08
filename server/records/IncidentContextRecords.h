#pragma once
// The processes of an incident's context as the external incident store takes them: each
// process with its store identifier and up to two related processes (its parent and its
// parent's parent). Plain values; no JSON form.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/ProcessLookupRecords.h"

namespace da {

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
