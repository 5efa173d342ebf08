#pragma once
// User and group names of a process: "user:group", the text every exec carries.
//
// create_ssid asks the account database each time; SSIDCache remembers what it found
// (lookups that fail are asked again next time) and belongs to one event source, used
// on that source's thread only. Names that do not fit the first buffer are looked up
// again with a larger one, so large groups resolve too.

#include <sys/types.h>

#include <grp.h>
#include <pwd.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace macOS_hips {

// The account lookups, replaceable so that tests can offer records the machine lacks.
struct AccountDatabase {
    using UserLookup = int (*)(uid_t, passwd*, char*, std::size_t, passwd**);
    using GroupLookup = int (*)(gid_t, group*, char*, std::size_t, group**);
    UserLookup user = ::getpwuid_r;
    GroupLookup group = ::getgrgid_r;
};

// "user:group", or absent when either id has no entry or cannot be read.
std::optional<std::string> create_ssid(uid_t uid, gid_t gid, const AccountDatabase& accounts = {});

class SSIDCache {
public:
    explicit SSIDCache(AccountDatabase accounts = {}) : accounts_(accounts) {}

    std::optional<std::string> get_ssid(uid_t uid, gid_t gid);

private:
    AccountDatabase accounts_;
    std::map<std::pair<uid_t, gid_t>, std::string> names_;
};

}  // namespace macOS_hips
