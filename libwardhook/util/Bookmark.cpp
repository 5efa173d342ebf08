/*
 * Tries the bytes in two forms through one resolver, so both attempts share the same options and
 * the same test for a usable result.
 */
#include "libwardhook/util/Bookmark.h"

namespace macOS_hips {

namespace {

std::optional<std::string> resolve_bookmark(const CF::Data& bookmark) {
    constexpr CFOptionFlags options =
        kCFURLBookmarkResolutionWithoutUIMask | kCFURLBookmarkResolutionWithoutMountingMask;
    // The null arguments give up the base URL, resource properties, staleness flag and error, so a
    // stale bookmark that still resolves counts as found.
    const CF::AutoPointer resolved(CFURLCreateByResolvingBookmarkData(
        kCFAllocatorDefault, bookmark, options, nullptr, nullptr, nullptr, nullptr));
    const CF::URL url(resolved);
    return url.IsValid() ? url.GetFileSystemPath() : std::nullopt;
}

}  // namespace

std::optional<std::string> path_from_bookmark(const CF::Data& data) {
    if (!data.IsValid()) {
        return std::nullopt;
    }
    const CF::AutoPointer converted(
        CFURLCreateBookmarkDataFromAliasRecord(kCFAllocatorDefault, data));
    const CF::Data bookmark(converted);
    if (!bookmark.IsValid()) {
        return std::nullopt;
    }
    if (auto path = resolve_bookmark(bookmark)) {
        return path;
    }
    return resolve_bookmark(data);
}

}  // namespace macOS_hips
