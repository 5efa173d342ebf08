#pragma once
// What the data layer stores about a computer beside its place in the group tree.

#include <cstdint>

#include "ETWMonitorCommon/Utility/MachineData.h"

namespace da {

struct GroupMachineInfo {
    machine_data::OsVersion osVersion;
    // Any (3) when the database has none.
    machine_data::OsFamily osFamily = 3;
    std::uint32_t osArchitecture = 0;
    bool osIsServer = false;
};

}  // namespace da

// How a new computer was first seen; any other value counts as NotConnected.
enum EClientConnectionInfo : std::int32_t {
    NotConnected = 0,
    EventsUpload = 1,
    StatusCheck = 2,
};
