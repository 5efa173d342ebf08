#include "platform/mount/mount.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/DiskArbitration/MountInfo.h"

namespace platform::mount {

int getmntinfo(statfs** mntbufp, int /*flags*/) {
    thread_local std::vector<statfs> table;
    const std::vector<platform_detail::Mount> mounts = platform_detail::readMounts();
    if (mounts.empty()) {
        return 0;
    }
    table.assign(mounts.size(), statfs{});
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const std::string& folder = mounts[i].mountPoint;
        std::memcpy(table[i].f_mntonname, folder.data(),
                    std::min(folder.size(), kMountPathSize - 1));
    }
    if (mntbufp != nullptr) {
        *mntbufp = table.data();
    }
    return static_cast<int>(table.size());
}

}  // namespace platform::mount
