/*
 * Finds neighbouring users with equal names in the data layer's list and gathers their UUIDs in
 * one set, which stands for a single virtual user. The constructor does all the folding; the
 * lookups then only test a UUID against that set or against the virtual user's own. An empty set
 * means that nothing was folded, and every lookup relies on this.
 */
#include "ETWMonitorCommon/Utility/VirtualUsersManager.h"

#include <cstdint>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/IDataAccess.h"

namespace {
constexpr std::int32_t kSystemUser = 2;
}

const boost::uuids::uuid VirtualUsersManager::kVirtualUserUuid = {
    0xd1, 0x10, 0x64, 0x2b, 0x0f, 0x19, 0x41, 0x67, 0x8b, 0x96, 0xe5, 0xfd, 0x29, 0x1e, 0x6f, 0xb2};

VirtualUsersManager::VirtualUsersManager(da::IDataAccess& dataAccess, IReporting* reporting) {
    std::vector<da::WebConsoleUserEx> users;
    if (!dataAccess.getWebConsoleUsers(&users)) {
        logFormatted(reporting, ReportingLevelError,
                     "Virtual users manager could not be initialized.");
        return;
    }
    // Works on adjacent pairs, so a run of three equal names takes two rounds: the first adds
    // users 0 and 1, the second adds user 2. With fewer than two users the loop does not run.
    for (std::size_t i = 1; i < users.size(); ++i) {
        const auto& first = users[i - 1];
        const auto& second = users[i];
        if (first.name != second.name) {
            continue;
        }
        if (first.userSystemClass != kSystemUser || second.userSystemClass != kSystemUser) {
            logFormatted(reporting, ReportingLevelError,
                         "Duplicated names are supported only for system users.");
            return;
        }
        // Tested on the members rather than on the name, so that a folded empty name is
        // not joined by a second one.
        if (!members_.empty() && virtualUser_.name != first.name) {
            logFormatted(reporting, ReportingLevelError, "Only one virtual user is supported.");
            return;
        }
        if (members_.empty()) {
            virtualUser_ = {kVirtualUserUuid, first.name, kSystemUser};
            members_.insert(first.uuid);
        }
        members_.insert(second.uuid);
    }
}

boost::uuids::uuid VirtualUsersManager::toVirtualUuid(const boost::uuids::uuid& uuid) const {
    return members_.count(uuid) != 0 ? virtualUser_.uuid : uuid;
}

const da::WebConsoleUserEx* VirtualUsersManager::findVirtualUser(
    const boost::uuids::uuid& uuid) const {
    return members_.count(uuid) != 0 ? &virtualUser_ : nullptr;
}

// The test for an empty set keeps an object that folded nothing from matching on the UUID of its
// unfilled virtual user.
const VirtualUsersManager::Members* VirtualUsersManager::getMembers(
    const boost::uuids::uuid& uuid) const {
    return uuid == virtualUser_.uuid && !members_.empty() ? &members_ : nullptr;
}
