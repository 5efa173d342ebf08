#include "ETWMonitorCommon/events/PathNormalizer.h"

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/MountPointEnumerator.h"

namespace {

// Into the text's own memory, folded as it is copied: a copy, then a fold moving the buffer in
// and out, were three passes over it (callgrind, BM_AgentEventPath/ecs:1 over 400 processes:
// the 908 normalisations 0.64 M instructions before, 0.52 M after; the paths' fills 1.49 M to
// 1.37 M).
void lowerCopyInto(const wchar_t* path, std::size_t length, NormalizedPath& out) {
    utils::assignLower(out.text, std::wstring_view(path, length));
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
