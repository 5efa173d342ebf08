#pragma once
// A computer as the agent names it to servers, in group lists and in diagnostic file
// names: its name and its node uuid, either of which may be missing (empty name, nil uuid).

#include <string>

#include "ETWMonitorCommon/Utility/Uuid.h"

struct MachineInfo {
    std::wstring name;
    utils::uuidtags::TypedUuid<utils::uuidtags::NodeTag> uuid;
};
