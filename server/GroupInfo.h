#pragma once
// One stored group or computer as the groups managers and the data layer exchange it. A
// computer is a leaf group marked as a client.

#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/Uuid.h"

namespace da {

struct GroupInfo {
    // 0 until the database gave one; for a computer also its client id.
    int id = 0;
    // UTF-8; a computer's fully qualified name.
    std::string name;
    utils::uuidtags::TypedUuid<utils::uuidtags::NodeTag> uuid;
    bool isClient = false;
    int locationType = 0;
    utils::uuidtags::TypedUuid<utils::uuidtags::NodeTag> tenantUuid;
};

struct GroupInfoAndParentId : GroupInfo {
    // Empty for the root and for a group the database stores without parent.
    std::optional<int> parentId;
};

struct GroupsWithRoot {
    std::vector<GroupInfoAndParentId> groups;
    int rootGroupId = 0;
};

}  // namespace da
