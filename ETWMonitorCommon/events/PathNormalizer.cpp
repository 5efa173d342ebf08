#include "ETWMonitorCommon/events/PathNormalizer.h"

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/MountPointEnumerator.h"

namespace {

// Into the text's own memory: folding moves the buffer in and out without a new one.
void lowerCopyInto(const wchar_t* path, std::size_t length, NormalizedPath& out) {
    out.text.assign(path, length);
    out.text = utils::toLower(std::move(out.text));
    out.mountKind = NormalizedPath::kNotOnVolume;
    out.lowerCased = true;
}

}  // namespace

void LowercaseNormalizer::normalizeInto(const wchar_t* path, std::size_t length,
                                        NormalizedPath& out) {
    lowerCopyInto(path, length, out);
}

void MacPathNormalizer::normalizeInto(const wchar_t* path, std::size_t length,
                                      NormalizedPath& out) {
    lowerCopyInto(path, length, out);
    enumerator_->update(false);
    const auto& points = enumerator_->mountPoints();
    if (!points) {
        return;
    }
    std::wstring& text = out.text;
    for (const MountPoint& point : *points) {
        const std::wstring& mount = point.mountPath;
        if (!text.starts_with(mount) ||
            (text.size() > mount.size() && text[mount.size()] != L'/')) {
            continue;
        }
        text.erase(0, std::min(text.size(), mount.size() + 1));
        out.mountKind = NormalizedPath::kOnVolume;
        break;
    }
}

std::unique_ptr<IPathNormalizer> createPathNormalizer(MountPointEnumeratorBase* enumerator,
                                                      bool mountAware) {
    if (mountAware) {
        return std::make_unique<MacPathNormalizer>(enumerator);
    }
    return std::make_unique<LowercaseNormalizer>();
}
