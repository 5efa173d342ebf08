#include "endpoint/framework/AccountLookups.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kAccountBufferStart = 1024;

// One entry found by a get*_r call; its texts live in `buffer`, whose storage stays put when
// the record is moved.
template <typename Entry>
struct AccountRecord {
    Entry entry{};
    std::vector<char> buffer;
    bool found = false;
};

// Runs the lookup, doubling the buffer while the system says it is too small. Not found when
// there is no entry, the lookup fails or the buffer cannot grow.
template <typename Entry, typename Key>
AccountRecord<Entry> lookUpAccount(int (*lookup)(Key, Entry*, char*, std::size_t, Entry**),
                                   Key key) {
    AccountRecord<Entry> record;
    try {
        record.buffer.assign(kAccountBufferStart, 0);
        for (;;) {
            Entry* result = nullptr;
            const int error =
                lookup(key, &record.entry, record.buffer.data(), record.buffer.size(), &result);
            if (error != ERANGE) {
                record.found = error == 0 && result != nullptr;
                return record;
            }
            if (record.buffer.size() > std::numeric_limits<std::size_t>::max() / 4) {
                return record;
            }
            record.buffer.assign(record.buffer.size() * 2, 0);
        }
    } catch (const std::bad_alloc&) {
        return record;
    }
}

// Copies one text field of an entry that was found.
template <typename Entry>
int copyAccountText(const AccountRecord<Entry>& record, char* Entry::*field, std::string* out) {
    if (!record.found || record.entry.*field == nullptr) {
        return -1;
    }
    *out = record.entry.*field;
    return 0;
}

}  // namespace

int groupIdByName(const char* groupName, gid_t* gid) {
    if (groupName == nullptr || gid == nullptr) {
        return -1;
    }
    const auto record = lookUpAccount(getgrnam_r, groupName);
    if (!record.found) {
        return -1;
    }
    *gid = record.entry.gr_gid;
    return 0;
}

int userIdsByName(const char* userName, uid_t* uid, gid_t* gid) {
    if (userName == nullptr || uid == nullptr) {
        return -1;
    }
    const auto record = lookUpAccount(getpwnam_r, userName);
    if (!record.found) {
        return -1;
    }
    *uid = record.entry.pw_uid;
    if (gid != nullptr) {
        *gid = record.entry.pw_gid;
    }
    return 0;
}

int groupNameById(gid_t gid, std::string* name) {
    return name == nullptr ? -1
                           : copyAccountText(lookUpAccount(getgrgid_r, gid), &group::gr_name, name);
}

int userNameById(uid_t uid, std::string* name) {
    return name == nullptr
               ? -1
               : copyAccountText(lookUpAccount(getpwuid_r, uid), &passwd::pw_name, name);
}

int userHomeById(uid_t uid, std::string* home) {
    return home == nullptr ? -1
                           : copyAccountText(lookUpAccount(getpwuid_r, uid), &passwd::pw_dir, home);
}

int groupMemberNames(const char* groupName, std::vector<std::string>* names) {
    if (groupName == nullptr || names == nullptr) {
        return -1;
    }
    const auto record = lookUpAccount(getgrnam_r, groupName);
    if (!record.found) {
        return -1;
    }
    for (char** member = record.entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        names->emplace_back(*member);
    }
    return 0;
}
