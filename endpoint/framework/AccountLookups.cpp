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

// Runs one get*_r lookup, doubling the buffer while the system says it is too small. The
// entry, or null when there is none or the buffer cannot grow; `buffer` holds its texts.
template <typename Entry, typename Lookup>
Entry* lookUpAccount(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
    buffer.assign(kAccountBufferStart, 0);
    for (;;) {
        Entry* result = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE) {
            if (buffer.size() > std::numeric_limits<std::size_t>::max() / 4) {
                return nullptr;
            }
            try {
                buffer.assign(buffer.size() * 2, 0);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            continue;
        }
        return error == 0 ? result : nullptr;
    }
}

group* groupByName(const char* name, group& entry, std::vector<char>& buffer) {
    return lookUpAccount(entry, buffer,
                         [name](group* out, char* bytes, std::size_t size, group** result) {
                             return getgrnam_r(name, out, bytes, size, result);
                         });
}

// Copies one text field of the user's entry.
int userFieldById(uid_t uid, char* passwd::*field, std::string* out) {
    if (out == nullptr) {
        return -1;
    }
    passwd entry{};
    std::vector<char> buffer;
    const passwd* found = lookUpAccount(
        entry, buffer, [uid](passwd* result, char* bytes, std::size_t size, passwd** answer) {
            return getpwuid_r(uid, result, bytes, size, answer);
        });
    if (found == nullptr || found->*field == nullptr) {
        return -1;
    }
    *out = found->*field;
    return 0;
}

}  // namespace

int groupIdByName(const char* groupName, gid_t* gid) {
    if (groupName == nullptr || gid == nullptr) {
        return -1;
    }
    group entry{};
    std::vector<char> buffer;
    const group* found = groupByName(groupName, entry, buffer);
    if (found == nullptr) {
        return -1;
    }
    *gid = found->gr_gid;
    return 0;
}

int userIdsByName(const char* userName, uid_t* uid, gid_t* gid) {
    if (userName == nullptr || uid == nullptr) {
        return -1;
    }
    passwd entry{};
    std::vector<char> buffer;
    const passwd* found = lookUpAccount(
        entry, buffer, [userName](passwd* out, char* bytes, std::size_t size, passwd** result) {
            return getpwnam_r(userName, out, bytes, size, result);
        });
    if (found == nullptr) {
        return -1;
    }
    *uid = found->pw_uid;
    if (gid != nullptr) {
        *gid = found->pw_gid;
    }
    return 0;
}

int groupNameById(gid_t gid, std::string* name) {
    if (name == nullptr) {
        return -1;
    }
    group entry{};
    std::vector<char> buffer;
    const group* found = lookUpAccount(
        entry, buffer, [gid](group* out, char* bytes, std::size_t size, group** result) {
            return getgrgid_r(gid, out, bytes, size, result);
        });
    if (found == nullptr || found->gr_name == nullptr) {
        return -1;
    }
    *name = found->gr_name;
    return 0;
}

int userNameById(uid_t uid, std::string* name) {
    return userFieldById(uid, &passwd::pw_name, name);
}

int userHomeById(uid_t uid, std::string* home) {
    return userFieldById(uid, &passwd::pw_dir, home);
}

int groupMemberNames(const char* groupName, std::vector<std::string>* names) {
    if (groupName == nullptr || names == nullptr) {
        return -1;
    }
    group entry{};
    std::vector<char> buffer;
    const group* found = groupByName(groupName, entry, buffer);
    if (found == nullptr) {
        return -1;
    }
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        names->emplace_back(*member);
    }
    return 0;
}
