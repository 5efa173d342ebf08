#include "libwardhook/process/SSIDCache.h"

#include <cerrno>
#include <vector>

namespace macOS_hips {
namespace {

constexpr std::size_t kFirstBufferSize = 1024;
// Far above any account record; keeps a broken database from taking all memory.
constexpr std::size_t kLargestBufferSize = std::size_t{1} << 24;

// Looks `id` up, doubling the buffer while the record does not fit, and calling once
// more after any other error. The name, or absent when there is no entry.
template <class Record, class Id>
std::optional<std::string> lookupName(int (*lookup)(Id, Record*, char*, std::size_t, Record**),
                                      Id id, char* Record::*name, std::vector<char>& buffer) {
    bool retried = false;
    for (;;) {
        Record record{};
        Record* found = nullptr;
        const int error = lookup(id, &record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kLargestBufferSize) {
            buffer.assign(buffer.size() * 2, '\0');
            continue;
        }
        if (error != 0 && !retried) {
            retried = true;
            continue;
        }
        if (error != 0 || found == nullptr || found->*name == nullptr) {
            return std::nullopt;
        }
        return std::string(found->*name);
    }
}

}  // namespace

std::optional<std::string> create_ssid(uid_t uid, gid_t gid, const AccountDatabase& accounts) {
    std::vector<char> buffer(kFirstBufferSize, '\0');
    auto user = lookupName(accounts.user, uid, &passwd::pw_name, buffer);
    if (!user) {
        return std::nullopt;
    }
    auto groupName = lookupName(accounts.group, gid, &group::gr_name, buffer);
    if (!groupName) {
        return std::nullopt;
    }
    return *user + ":" + *groupName;
}

std::optional<std::string> SSIDCache::get_ssid(uid_t uid, gid_t gid) {
    const auto key = std::make_pair(uid, gid);
    if (auto it = names_.find(key); it != names_.end()) {
        return it->second;
    }
    auto ssid = create_ssid(uid, gid, accounts_);
    if (ssid) {
        names_.emplace(key, *ssid);
    }
    return ssid;
}

}  // namespace macOS_hips
