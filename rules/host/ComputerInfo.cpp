#include "rules/host/ComputerInfo.h"

#include <stdexcept>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "server/groups/IGroupsManager.h"

ComputerInfo ComputerInfo::fromIGroupsManager(IGroupsManager* manager, int machineId,
                                              const std::optional<std::vector<std::string>>& tags) {
    const std::shared_ptr<INode> node = manager->getGroupById(machineId);
    if (!node) {
        throw std::runtime_error("Could not find the group");
    }
    ComputerInfo info;
    forEachAncestor(node->getParent(), [&](const std::shared_ptr<INode>& group) {
        info.computerGroups.push_back(utils::wideToUtf8(group->getNodeInfo().name));
    });
    if (tags) {
        info.computerTags = *tags;
    } else if (const auto machineTags = manager->getComputerTags(machineId)) {
        for (const auto& tag : *machineTags) {
            info.computerTags.push_back(utils::wideToUtf8(tag));
        }
    }
    return info;
}
