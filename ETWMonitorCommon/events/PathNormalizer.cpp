#include "ETWMonitorCommon/events/PathNormalizer.h"

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/MountPointEnumerator.h"

namespace {

std::wstring lowerCopy(const wchar_t* path, std::size_t length) {
    return utils::toLower(std::wstring(path, length));
}

}  // namespace

NormalizedPath LowercaseNormalizer::normalize(const wchar_t* path, std::size_t length) {
    return NormalizedPath{lowerCopy(path, length), NormalizedPath::kNotOnVolume, true};
}

NormalizedPath MacPathNormalizer::normalize(const wchar_t* path, std::size_t length) {
    NormalizedPath result{lowerCopy(path, length), NormalizedPath::kNotOnVolume, true};
    enumerator_->update(false);
    const auto& points = enumerator_->mountPoints();
    if (!points) {
        return result;
    }
    std::wstring& text = result.text;
    for (const MountPoint& point : *points) {
        const std::wstring& mount = point.mountPath;
        if (!text.starts_with(mount) ||
            (text.size() > mount.size() && text[mount.size()] != L'/')) {
            continue;
        }
        text.erase(0, std::min(text.size(), mount.size() + 1));
        result.mountKind = NormalizedPath::kOnVolume;
        break;
    }
    return result;
}

std::unique_ptr<IPathNormalizer> createPathNormalizer(MountPointEnumeratorBase* enumerator,
                                                      bool mountAware) {
    if (mountAware) {
        return std::make_unique<MacPathNormalizer>(enumerator);
    }
    return std::make_unique<LowercaseNormalizer>();
}
