#include "platform/DiskArbitration/MountInfo.h"

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace platform_detail {
namespace {

std::mutex pathMutex;
std::optional<std::string> mountInfoPath;

std::string currentPath() {
    std::lock_guard lock(pathMutex);
    return mountInfoPath.value_or("/proc/self/mountinfo");
}

// The kernel writes space, tab, newline and backslash in paths as a backslash and three
// octal digits.
std::string unescape(const std::string& field) {
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

bool parseNumber(std::string_view text, std::uint32_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool parseDevice(std::string_view text, std::uint32_t& major, std::uint32_t& minor) {
    const auto colon = text.find(':');
    return colon != std::string_view::npos && parseNumber(text.substr(0, colon), major) &&
           parseNumber(text.substr(colon + 1), minor);
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
std::optional<Mount> parseLine(const std::string& line) {
    std::istringstream in(line);
    std::string id, parent, device, root, mountPoint, options, field, source;
    if (!(in >> id >> parent >> device >> root >> mountPoint >> options)) {
        return std::nullopt;
    }
    while (in >> field && field != "-") {
        // optional fields ("shared:1", "master:2", ...) end at the lone "-"
    }
    Mount mount;
    if (field != "-" || !(in >> mount.fsType >> source) ||
        !parseDevice(device, mount.major, mount.minor)) {
        return std::nullopt;
    }
    mount.root = unescape(root);
    mount.mountPoint = unescape(mountPoint);
    return mount;
}

}  // namespace

std::vector<Mount> readMounts() {
    std::vector<Mount> mounts;
    std::ifstream in(currentPath());
    std::string line;
    while (std::getline(in, line)) {
        if (auto mount = parseLine(line)) {
            mounts.push_back(std::move(*mount));
        }
    }
    return mounts;
}

void setMountInfoPath(std::optional<std::string> path) {
    std::lock_guard lock(pathMutex);
    mountInfoPath = std::move(path);
}

}  // namespace platform_detail
