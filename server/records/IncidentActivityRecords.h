#pragma once
// One entry of an incident's activity history, decoded from its audit record: a new status,
// assignee or severity, or an object added to or removed from the incident with the identity
// of that object. Plain values; no JSON form.

#include <cstdint>
#include <ctime>
#include <variant>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/ProcessLookupRecords.h"
#include "server/records/IncidentRecords.h"

namespace da {

// A detection by its uuid and the uuid of its computer.
struct IncidentDetectionIdentity {
    boost::uuids::uuid alarmUuid{};
    boost::uuids::uuid computerUuid{};

    friend bool operator==(const IncidentDetectionIdentity&,
                           const IncidentDetectionIdentity&) = default;
};

// An object added to (`added`) or removed from an incident: a computer by its uuid, a process
// or script, a detection, or an executable.
struct IncidentObjectChange {
    bool added = false;
    std::variant<boost::uuids::uuid, kyr::ProcessIdentifier, IncidentDetectionIdentity,
                 UniqueModuleIdentifier>
        object;

    friend bool operator==(const IncidentObjectChange&, const IncidentObjectChange&) = default;
};

struct IncidentActivity {
    std::variant<incidents::IncidentStatus, boost::uuids::uuid, incidents::IncidentSeverity,
                 IncidentObjectChange>
        change;
    boost::uuids::uuid userUuid{};
    std::tm time{};
};

}  // namespace da
