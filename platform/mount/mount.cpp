#include "platform/mount/mount.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mount/mount_control.h"

namespace {

std::mutex overrideMutex;
std::optional<std::string> tableOverride;

std::string tableFile() {
    std::lock_guard lock(overrideMutex);
    return tableOverride.value_or("/proc/self/mounts");
}

bool isOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

// The kernel writes space, tab, newline and backslash in a field as "\ooo".
std::string decodeField(const std::string& field) {
    std::string decoded;
    decoded.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) &&
            isOctalDigit(field[i + 2]) && isOctalDigit(field[i + 3])) {
            decoded += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                         (field[i + 3] - '0'));
            i += 3;
        } else {
            decoded += field[i];
        }
    }
    return decoded;
}

}  // namespace

namespace platform::mount {

int getmntinfo(statfs** mntbufp, int /*flags*/) {
    thread_local std::vector<statfs> table;
    std::ifstream in(tableFile());
    if (!in) {
        return 0;
    }
    std::vector<statfs> entries;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device;
        std::string folder;
        if (!(fields >> device >> folder)) {
            continue;
        }
        const std::string decoded = decodeField(folder);
        statfs entry{};
        const std::size_t length = std::min(decoded.size(), kMountPathSize - 1);
        std::memcpy(entry.f_mntonname, decoded.data(), length);
        entries.push_back(entry);
    }
    if (entries.empty()) {
        return 0;
    }
    table = std::move(entries);
    if (mntbufp != nullptr) {
        *mntbufp = table.data();
    }
    return static_cast<int>(table.size());
}

}  // namespace platform::mount

namespace platform_control {

void setMountTableFile(std::optional<std::string> path) {
    std::lock_guard lock(overrideMutex);
    tableOverride = std::move(path);
}

}  // namespace platform_control
