#include "certificates/Firmlinks.h"

#include <fstream>
#include <optional>

#include "certificates/CoreFoundationValues.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsFinalPath.h"
#include "legacy/platform/OsLastError.h"

namespace {

constexpr char kDataVolume[] = "/System/Volumes/Data";
constexpr std::int32_t kFirmlinksFileNotFound = 11;
constexpr std::int32_t kFirmlinksCannotOpen = 86;
constexpr std::int32_t kFirmlinksBadContent = 7;

// `key` covers `path` when it is empty, or when the path starts with the key (without one
// trailing slash) and ends there or goes on with a slash.
bool coversPath(const std::string& key, const std::string& path) {
    if (key.empty()) {
        return true;
    }
    const std::string trimmed = key.back() == '/' ? key.substr(0, key.size() - 1) : key;
    return path.compare(0, trimmed.size(), trimmed) == 0 &&
           (path.size() == trimmed.size() || path[trimmed.size()] == '/');
}

std::string withoutTrailingSlashes(const std::string& field) {
    const std::size_t last = field.find_last_not_of('/');
    return last == std::string::npos ? field : field.substr(0, last + 1);
}

std::optional<std::string> firmlinkedFormOf(const std::string& path) {
    std::string translated = Firmlinks::instance().translate(path, Firmlinks::Side::Firmlink);
    if (translated.empty()) {
        return std::nullopt;
    }
    return translated;
}

std::string aliasTargetOf(const std::string& path) {
    return cf::resolveAliasFile(path);
}

}  // namespace

void InstallFinalPathHooks() {
    OsSetFinalPathHooks({firmlinkedFormOf, aliasTargetOf});
}

Firmlinks& Firmlinks::instance() {
    static Firmlinks* table = [] {
        auto* loaded = new Firmlinks;
        loaded->load();
        return loaded;
    }();
    return *table;
}

std::string Firmlinks::filePath() const {
    return "/usr/share/firmlinks";
}

void Firmlinks::clear() {
    toDataVolume_.clear();
    toFirmlink_.clear();
    recordError(0, "", false);
}

std::pair<std::int32_t, std::string> Firmlinks::lastError() const {
    return {lastErrorCode_, lastErrorText_};
}

void Firmlinks::recordError(std::int32_t code, const std::string& message, bool append) {
    OsSetLastErrorCode(static_cast<std::uint32_t>(code));
    lastErrorCode_ = code;
    if (append && !lastErrorText_.empty()) {
        lastErrorText_ += " " + message;
    } else {
        lastErrorText_ = message.empty() && code == 0 ? "" : "ERROR: " + message;
    }
}

void Firmlinks::addEntry(const std::string& firmlink, const std::string& relative) {
    const std::string dataPath = std::string(kDataVolume) + "/" + relative;
    if (!toDataVolume_.emplace(firmlink, dataPath).second) {
        recordError(kFirmlinksBadContent, "Duplicated firmlink path: '" + firmlink + "'.", true);
    }
    if (!toFirmlink_.emplace(dataPath, firmlink).second) {
        recordError(kFirmlinksBadContent, "Duplicated non_firmlink_path path: '" + relative + "'.",
                    true);
    }
}

void Firmlinks::removeNested(PathMap& map, const char* what) {
    for (auto current = map.begin(); current != map.end();) {
        auto next = std::next(current);
        if (next != map.end() &&
            next->first.compare(0, current->first.size() + 1, current->first + "/") == 0) {
            recordError(kFirmlinksBadContent,
                        std::string(what) + " paths overlapping, next: '" + next->first +
                            "', prev: '" + current->first + "'.",
                        true);
            map.erase(next);
        } else {
            current = next;
        }
    }
}

void Firmlinks::load() {
    clear();
    const std::string path = filePath();
    if (OsStatPath(path.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) {
        recordError(kFirmlinksFileNotFound, "File " + path + " not found.", false);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        recordError(kFirmlinksCannotOpen, "Unable to open " + path + ".", false);
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        const std::size_t tab = line.find('\t');
        const std::string firmlink = tab == std::string::npos ? "" : line.substr(0, tab);
        const std::string relative = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (firmlink.empty() || relative.empty()) {
            recordError(kFirmlinksBadContent, "Line has incorrect format: '" + line + "'.", true);
            continue;
        }
        addEntry(withoutTrailingSlashes(firmlink), withoutTrailingSlashes(relative));
    }
    removeNested(toDataVolume_, "Firmlink");
    removeNested(toFirmlink_, "Non-firmlink");
    if (toDataVolume_.empty() || toFirmlink_.empty()) {
        recordError(kFirmlinksBadContent, "No viable firmlinks parsed from: " + path + ".", true);
    }
}

const Firmlinks::PathMap& Firmlinks::keysOf(Side side) const {
    return side == Side::Firmlink ? toDataVolume_ : toFirmlink_;
}

std::string Firmlinks::translate(const std::string& path, Side to) const {
    const PathMap& map = to == Side::DataVolume ? toDataVolume_ : toFirmlink_;
    if (map.empty() || path.empty()) {
        return {};
    }
    auto used = map.lower_bound(path);
    if (used != map.begin() && (used == map.end() || !coversPath(used->first, path))) {
        --used;
    }
    if (used == map.end() || !coversPath(used->first, path)) {
        return {};
    }
    return used->second + path.substr(std::min(used->first.size(), path.size()));
}

bool Firmlinks::hasEntriesUnder(const std::string& path, Side side) const {
    const PathMap& map = keysOf(side);
    const auto found = map.lower_bound(path);
    return found != map.end() && coversPath(path, found->first);
}

std::vector<std::string> Firmlinks::valuesUnder(const std::string& path, Side side) const {
    const PathMap& map = keysOf(side);
    std::vector<std::string> values;
    for (auto it = map.lower_bound(path); it != map.end() && coversPath(path, it->first); ++it) {
        values.push_back(it->second);
    }
    return values;
}

std::vector<std::string> Firmlinks::keys(Side side) const {
    std::vector<std::string> all;
    for (const auto& entry : keysOf(side)) {
        all.push_back(entry.first);
    }
    return all;
}

bool Firmlinks::isUnderDataVolume(const std::string& path) {
    return coversPath(kDataVolume, path);
}
