#include "ETWMonitorCommon/acquisition/process/SidCache.h"

#include <string>

#include <gtest/gtest.h>

namespace {

UserInfo account(const std::wstring& sid, const std::wstring& name = L"") {
    return UserInfo{name, L"", sid, 1};
}

// The name the cache gives a block that carries none.
std::wstring cachedName(SidCache& cache, const std::wstring& sid) {
    UserInfo probe = account(sid);
    cache.sync(probe);
    return probe.userName;
}

TEST(SidCache, KeepsTheSevenMostRecentlyUsedAccounts) {
    SidCache cache;
    for (int i = 1; i <= 7; ++i) {
        UserInfo user = account(L"S-" + std::to_wstring(i), L"user" + std::to_wstring(i));
        cache.sync(user);
    }
    EXPECT_EQ(cachedName(cache, L"S-1"), L"user1");  // S-1 is now the most recent
    UserInfo eighth = account(L"S-8", L"user8");
    cache.sync(eighth);
    EXPECT_EQ(cache.size(), 7U);
    EXPECT_EQ(cachedName(cache, L"S-1"), L"user1");
    EXPECT_EQ(cachedName(cache, L"S-2"), L"");  // the least recently used went
    EXPECT_EQ(cachedName(cache, L"s-8"), L"");  // SIDs compare exactly
    EXPECT_EQ(cachedName(cache, L"S-8"), L"user8");
}

TEST(SidCache, CutsLongNamesInTheBlockItself) {
    SidCache cache;
    UserInfo user = account(L"S-1", std::wstring(300, L'a'));
    cache.sync(user);
    EXPECT_EQ(user.userName, std::wstring(256, L'a'));
    EXPECT_EQ(user.userPrincipalName, L"");
    EXPECT_EQ(cachedName(cache, L"S-1"), std::wstring(256, L'a'));
}

TEST(SidCache, EmptyNamesAreCompletedButNeverCached) {
    SidCache cache;
    EXPECT_EQ(cachedName(cache, L"S-9"), L"");
    EXPECT_EQ(cache.size(), 0U);

    cache.insert(L"S-1", {L"alice", L"alice@example.test"});
    cache.insert(L"S-1", {L"other", L""});  // an existing entry is left alone
    UserInfo block = account(L"S-1");
    cache.sync(block);
    EXPECT_EQ(block.userName, L"alice");
    EXPECT_EQ(block.userPrincipalName, L"alice@example.test");

    // A new name for a known SID replaces the cached texts.
    UserInfo renamed = account(L"S-1", L"alice2");
    cache.sync(renamed);
    EXPECT_EQ(renamed.userPrincipalName, L"alice@example.test");
    EXPECT_EQ(cachedName(cache, L"S-1"), L"alice2");
}

TEST(SidCache, RemovalErasesTheEntryAfterCompletingTheBlock) {
    SidCache cache;
    UserInfo user = account(L"S-1", L"bob");
    cache.sync(user);
    UserInfo removed = account(L"S-1");
    cache.sync(removed, SidCache::kUserRemoved);
    EXPECT_EQ(removed.userName, L"bob");
    EXPECT_EQ(cache.size(), 0U);

    UserInfo unknownRemoved = account(L"S-2", L"carol");
    cache.sync(unknownRemoved, SidCache::kUserRemoved);
    EXPECT_EQ(cache.size(), 0U);  // a removal never adds
    UserInfo logon = account(L"S-2", L"carol");
    cache.sync(logon, 1);
    EXPECT_EQ(cache.size(), 1U);
}

}  // namespace
