#include "ETWMonitorCommon/events/MountPointEnumerator.h"

#include <string_view>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "platform/mount/mount.h"

namespace {

constexpr std::wstring_view kVolumesPrefix = L"/volumes/";
constexpr std::int32_t kOnVolume = 4;

}  // namespace

void MountPointEnumeratorBase::update(bool force) {
    if (!force && mountPoints_) {
        return;
    }
    std::optional<std::vector<MountPoint>> found = enumerate();
    if (!found) {
        logFormatted(reporting_, ReportingLevelError,
                     "An error occurred while updating the mount point list");
        return;
    }
    mountPoints_ = std::move(found);
}

std::optional<MountPoint> MountPointEnumeratorBase::findMountPoint(const std::wstring& text,
                                                                   bool byMountPath) const {
    if (!mountPoints_) {
        return std::nullopt;
    }
    for (const MountPoint& point : *mountPoints_) {
        if ((byMountPath ? point.mountPath : point.name) == text) {
            return point;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<MountPoint>> MacMountPointEnumerator::enumerate() {
    struct platform::mount::statfs* table = nullptr;
    const int count = platform::mount::getmntinfo(&table, platform::mount::MNT_NOWAIT);
    if (count <= 0) {
        return std::nullopt;
    }
    std::vector<MountPoint> points;
    for (int i = 0; i < count; ++i) {
        std::wstring folder = utils::toLower(utils::utf8ToWide(table[i].f_mntonname));
        if (folder.size() > kVolumesPrefix.size() && folder.starts_with(kVolumesPrefix)) {
            MountPoint point;
            point.name = folder.substr(kVolumesPrefix.size());
            point.mountPath = std::move(folder);
            point.kind = kOnVolume;
            points.push_back(std::move(point));
        }
    }
    return points;
}

std::unique_ptr<MountPointEnumeratorBase> createMountPointEnumerator(IReporting* reporting) {
    return std::make_unique<MacMountPointEnumerator>(reporting);
}
