/*
 * Normalises a path's remainder once, in the constructor, and lets the id alone decide the
 * separator and whether case is kept.
 */
#include "ETWMonitorCommon/events/Path.h"

#include <utility>

#include "ETWMonitorCommon/Utility/TextFormatting.h"

namespace {

bool isLinuxId(std::uint32_t id) {
    return id >= 256 && id <= 270;
}

}  // namespace

wchar_t separatorFor(std::uint32_t id) {
    return (id >= 64 && id <= 101) || isLinuxId(id) ? L'/' : L'\\';
}

bool isRootId(std::uint32_t id) {
    return id == 0 || id == 64 || id == 256;
}

Path::Path(std::uint32_t id, std::wstring text) : id_(id), remainder_(std::move(text)) {
    // A root remainder is the whole path, so it keeps its leading separator. Otherwise just one
    // goes: id 65 with "//Tmp" ends as "/tmp".
    if (!isRootId(id_) && !remainder_.empty() && remainder_.front() == separatorFor(id_)) {
        remainder_.erase(0, 1);
    }
    if (!isLinuxId(id_)) {
        remainder_ = utils::toLower(std::move(remainder_));
    }
}

std::wstring Path::fileNameW() const {
    const auto last = remainder_.rfind(separator());
    // A trailing separator gives an empty name.
    return last == std::wstring::npos ? remainder_ : remainder_.substr(last + 1);
}

bool Path::isEmpty() const {
    return isRootId(id_) && remainder_.empty();
}

void Path::clear() {
    id_ = 0;
    remainder_.clear();
}
