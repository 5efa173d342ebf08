/*
 * Checks how a user id and a group id become a "user:group" text, and how the cache in front of
 * that lookup behaves. Real accounts are compared with the id and getent commands. Other cases use
 * LargeAccounts, a fake database of two functions that can demand a large buffer and that count
 * their calls. Its state is static, so each call of database() resets the counts and sizes for
 * whoever uses the fake next.
 */
#include "libwardhook/process/SSIDCache.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LiveProcessSupport.h"

namespace {

using macOS_hips::AccountDatabase;
using macOS_hips::create_ssid;

using test_support::firstLine;

TEST(SSID, NamesOfThisProcessAsIdSeesThem) {
    const std::string expected = firstLine(test_support::commandOutput("id -un")) + ":" +
                                 firstLine(test_support::commandOutput("id -gn"));
    EXPECT_EQ(create_ssid(::getuid(), ::getgid()), expected);
}

TEST(SSID, SuperUser) {
    // getent prints the name before the first colon. Group 0 is named differently from system to
    // system, so its name is looked up while "root" is fixed.
    const std::string group = test_support::commandOutput("getent group 0");
    EXPECT_EQ(create_ssid(0, 0), "root:" + group.substr(0, group.find(':')));
}

// An account database with one user and one group whose records need large buffers,
// as a group with many members does; it counts how often it is asked.
struct LargeAccounts {
    // Static because the database holds the addresses of user and group, which have no object to
    // keep state in.
    static inline int userCalls = 0;
    static inline int groupCalls = 0;
    static inline std::size_t userNeeds = 0;
    static inline std::size_t groupNeeds = 0;

    // Answers for the one known id with `name`, once the buffer holds `needs` bytes.
    template <class Record, class Id>
    static int answer(Id id, Id known, const char* name, std::size_t needs, char* Record::*field,
                      Record* record, char* buffer, std::size_t size, Record** found) {
        *found = nullptr;
        // Returning 0 with a null `found` is how getpwuid_r and getgrgid_r say that there is no
        // such entry; it is not an error.
        if (id != known) {
            return 0;
        }
        // ERANGE asks the caller to try again with a larger buffer.
        if (size < needs) {
            return ERANGE;
        }
        // The name goes into the caller's buffer and the record just points there, so it lasts no
        // longer than that buffer. `field` lets the same body fill pw_name for a user and gr_name
        // for a group.
        std::strcpy(buffer, name);
        record->*field = buffer;
        *found = record;
        return 0;
    }
    static int user(uid_t uid, passwd* record, char* buffer, std::size_t size, passwd** found) {
        ++userCalls;
        return answer(uid, uid_t{501}, "ann", userNeeds, &passwd::pw_name, record, buffer, size,
                      found);
    }
    static int group(gid_t gid, ::group* record, char* buffer, std::size_t size, ::group** found) {
        ++groupCalls;
        return answer(gid, gid_t{20}, "staff", groupNeeds, &::group::gr_name, record, buffer, size,
                      found);
    }
    static AccountDatabase database(std::size_t userSize, std::size_t groupSize) {
        userCalls = groupCalls = 0;
        userNeeds = userSize;
        groupNeeds = groupSize;
        return {&user, &group};
    }
};

TEST(SSID, RecordsLargerThanTheFirstBufferResolve) {
    // Needed bytes for the user and the group record. 0 succeeds at the first try; the large
    // values take one lookup or both through the retry.
    const std::pair<std::size_t, std::size_t> sizes[] = {
        {0, 0}, {2000, 0}, {0, 70000}, {5000, 300000}};
    for (const auto& [userSize, groupSize] : sizes) {
        EXPECT_EQ(create_ssid(501, 20, LargeAccounts::database(userSize, groupSize)), "ann:staff")
            << userSize << " " << groupSize;
    }
}

TEST(SSID, UnknownAccountsAreAbsent) {
    const auto accounts = LargeAccounts::database(0, 0);
    EXPECT_EQ(create_ssid(502, 20, accounts), std::nullopt);
    // An unknown user ends the lookup before the group is asked for.
    EXPECT_EQ(LargeAccounts::groupCalls, 0);
    EXPECT_EQ(create_ssid(501, 21, accounts), std::nullopt);
    EXPECT_EQ(create_ssid(0xFFFFFFF0u, 0), std::nullopt);
}

TEST(SSID, CacheKeepsOnlyWhatWasFound) {
    // Building the database sets the call counts to 0, so the totals below belong to this cache
    // alone.
    macOS_hips::SSIDCache cache(LargeAccounts::database(0, 0));
    EXPECT_EQ(cache.get_ssid(501, 20), "ann:staff");
    EXPECT_EQ(cache.get_ssid(501, 20), "ann:staff");
    EXPECT_EQ(LargeAccounts::userCalls, 1);
    // User 501 was found before, yet is asked for again: an entry stands for the pair of ids, not
    // for the user. One call for the hit and one for each miss make 3.
    EXPECT_EQ(cache.get_ssid(501, 21), std::nullopt);
    EXPECT_EQ(cache.get_ssid(501, 21), std::nullopt);
    EXPECT_EQ(LargeAccounts::userCalls, 3);  // a miss is asked again
}

}  // namespace
