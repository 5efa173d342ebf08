// Chains of differential steps, the choice of a single step from an installed container, the
// reconciliation with local update files, staged components, and the staged roll-out test
// with an injected clock and random source over values written by python3's configparser.

#include "update/engine/UpdateSelection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/engine/UpdateListsTestSupport.h"

namespace {

using update_lists_test::entry;
using update_lists_test::installedModule;

// Full file 100, steps 100 -> 101 (level 1) and 101 -> 102 (level 2), and a step of another
// type that shares the bases.
CListBase serverChain() {
    CListBase list;
    list.push_back(entry({.build = 100, .flags = kComponentSelected}));
    list.push_back(entry({.type = "em002", .level = 1, .base = 100, .build = 900}));
    list.push_back(entry({.level = 1, .base = 100, .build = 101, .flags = kComponentSelected}));
    list.push_back(entry({.level = 2, .base = 101, .build = 102}));
    return list;
}

TEST(UpdateChains, TopsFollowEachLevelFromTheBuildReached) {
    CListBase list = serverChain();
    EXPECT_EQ(ChainTopFrom(list, 0).build, 102u);
    EXPECT_EQ(ChainTopFrom(list, 0).index, 3);
    EXPECT_EQ(ChainTopByType(list, "EM001", 1), 102u);
    EXPECT_EQ(ChainTopByType(list, "em001", 0), 0u);

    // Without its level-1 step the chain ends at the full file: the level-2 step's base is
    // never reached.
    list[2].flags |= kComponentWithdrawn;
    EXPECT_EQ(ChainTopFrom(list, 0).build, 100u);
    EXPECT_EQ(ChainTopFrom(list, 0).index, 0);
    EXPECT_EQ(ChainTopByType(list, "em001", 1), 100u);
    std::vector<long> chain;
    EXPECT_EQ(BestChain(list, "em001", 1, chain), 100u);
    EXPECT_EQ(chain, (std::vector<long>{0}));
}

TEST(UpdateChains, BestChainPrefersTheHighestReachAndTheFirstOnTies) {
    struct Case {
        const char* what;
        std::vector<_COMPONENT_INFO> entries;
        std::uint64_t top;
        std::vector<long> chain;
    };
    const Case cases[] = {
        {"the lower full file reaches higher",
         {entry({.build = 100}), entry({.build = 200}),
          entry({.level = 1, .base = 200, .build = 250}),
          entry({.level = 1, .base = 100, .build = 150}),
          entry({.level = 2, .base = 150, .build = 300})},
         300,
         {0, 3, 4}},
        {"equal reaches: the first full file",
         {entry({.build = 100, .size = 1}), entry({.build = 100, .size = 2}),
          entry({.level = 1, .base = 100, .build = 120})},
         120,
         {0, 2}},
        {"a gap at level 1 leaves the full file alone",
         {entry({.build = 100}), entry({.level = 2, .base = 100, .build = 130})},
         100,
         {0}},
        {"withdrawn steps do not count",
         {entry({.build = 100}),
          entry({.level = 1, .base = 100, .build = 180, .flags = kComponentWithdrawn})},
         100,
         {0}},
        {"no full file", {entry({.level = 1, .base = 100, .build = 120})}, 0, {}},
        {"another platform", {entry({.platform = 3, .build = 100})}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CListBase list;
        list.assign(c.entries.begin(), c.entries.end());
        std::vector<long> chain{42};
        EXPECT_EQ(BestChain(list, "em001", 1, chain), c.top);
        EXPECT_EQ(chain, c.chain);
    }
}

TEST(UpdateSteps, PickStepTakesTheSmallestStepFromAnInstalledBase) {
    CListBase continuous;
    continuous.push_back(entry({.level = 1, .base = 100, .build = 102, .size = 500}));
    continuous.push_back(entry({.level = 1, .base = 101, .build = 102, .size = 10}));  // no base
    continuous.push_back(entry({.level = 1, .base = 100, .build = 102, .size = -1}));  // unknown
    continuous.push_back(
        entry({.level = 1, .base = 100, .build = 102, .size = 300, .flags = kComponentWithdrawn}));
    continuous.push_back(entry({.level = 1, .base = 100, .build = 102, .size = 300}));
    continuous.push_back(entry({.level = 1, .base = 100, .build = 103, .size = 1}));
    CListBase containers;
    containers.push_back(entry({.type = "em002", .build = 100}));
    containers.push_back(entry({.build = 100, .flags = kComponentFromContainer}));
    const _COMPONENT_INFO full = entry({.build = 90});

    const StepChoice choice = PickStep(continuous, full, 102, containers);
    EXPECT_EQ(choice.step, 3);  // withdrawn steps are still offered; the first of equal sizes
    EXPECT_EQ(choice.container, 1);
    EXPECT_EQ(PickStep(continuous, full, 104, containers).step, -1);
    containers.pop_back();
    EXPECT_EQ(PickStep(continuous, full, 102, containers).step, -1);
}

TEST(UpdateSteps, ChosenStepReplacesTheServerFilesAndTakesItsLocalCopy) {
    CListBase server = serverChain();
    CListBase continuous;
    continuous.push_back(entry({.level = 1,
                                .base = 100,
                                .build = 102,
                                .size = 50,
                                .prefixKind = kPrefixContinuous,
                                .name = "CONTINUOUS_em001"}));
    CListBase containers;
    containers.push_back(
        entry({.build = 100, .flags = kComponentFromContainer, .file = "/m/em000_64.dat"}));
    CListBase local;
    local.push_back(entry({.level = 1,
                           .base = 100,
                           .build = 102,
                           .flags = kComponentAvailable,
                           .name = "continuous_EM001",
                           .file = "/u/c.nup"}));
    CInstalledList installed;
    installed.push_back(installedModule("em002", 1, 5));
    installed.push_back(installedModule("em001", 1, 100));

    ChooseSteps(continuous, server, containers, local, installed);
    for (const std::size_t i : {0u, 2u, 3u})
        EXPECT_EQ(server[i].flags & (kComponentToFetch | kComponentSelected), 0u) << i;
    EXPECT_EQ(installed[1].flags, kInstalledStepChosen | kInstalledBaseFromContainer);
    EXPECT_EQ(installed[1].chosenStep, 0);
    EXPECT_EQ(installed[0].flags, 0u);
    EXPECT_STREQ(continuous[0].installedPath, "/m/em000_64.dat");
    EXPECT_EQ(continuous[0].flags, kComponentSelected | kComponentAvailable);
    EXPECT_STREQ(continuous[0].file, "/u/c.nup");
}

// Older version files name a module under "module" only: its full file and its step must be
// read, matched to the installed module and chosen by that name exactly as under "type".
TEST(UpdateSteps, ModuleKeyNamesTheTypeAsTheTypeKeyDoes) {
    for (const char* key : {"type", "module"}) {
        SCOPED_TRACE(key);
        const std::string k = key;
        test_support::TempDir dir;
        const auto path = update_lists_test::writeVersionFile(
            dir.path() / "upd.ver",
            "{'em005': {'category': 'engine', 'platform': 'x64', '" + k +
                "': 'em005', 'build': '51', 'level': '0'},"
                " 'CONTINUOUS_em005': {'category': 'engine', 'platform': 'x64', '" +
                k + "': 'em005', 'build': '51', 'base': '50', 'level': '1', 'size': '7'}}");
        CInstalledList installed;
        installed.push_back(installedModule("em005", 1, 50));
        ZIdoduvList lists;
        ASSERT_EQ(ReadMain(lists, path.c_str(), installed, nullptr), 1u);
        EXPECT_STREQ(lists[0].type, "em005");
        EXPECT_EQ(lists[0].flags & (kComponentToFetch | kComponentSelected),
                  kComponentToFetch | kComponentSelected);
        ASSERT_EQ(ReadContinuous(lists.continuous, path.c_str()), 1u);
        CListBase containers;
        containers.push_back(entry({.type = "em005",
                                    .build = 50,
                                    .flags = kComponentFromContainer,
                                    .file = "/m/em005_64.dat"}));

        ChooseSteps(lists.continuous, lists, containers, lists.local, installed);
        EXPECT_EQ(installed[0].flags, kInstalledStepChosen | kInstalledBaseFromContainer);
        EXPECT_EQ(installed[0].chosenStep, 0);
        EXPECT_EQ(lists.continuous[0].flags & (kComponentToFetch | kComponentSelected),
                  kComponentToFetch | kComponentSelected);
        EXPECT_STREQ(lists.continuous[0].installedPath, "/m/em005_64.dat");
        EXPECT_EQ(lists[0].flags & kComponentSelected, 0u);
    }
}

TEST(UpdateReconcile, LocalCopiesReplaceServerEntriesByTheirReach) {
    const _COMPONENT_INFO localFull = entry(
        {.build = 100, .size = 10, .flags = kComponentAvailable, .name = "l0", .file = "/u/f.nup"});
    const _COMPONENT_INFO localStep = entry({.level = 1,
                                             .base = 100,
                                             .build = 101,
                                             .size = 5,
                                             .flags = kComponentAvailable,
                                             .name = "l1",
                                             .file = "/u/s.nup"});
    const std::uint32_t wanted = kComponentToFetch | kComponentSelected;

    {
        SCOPED_TRACE("the local chain reaches as high: every server file is the local copy");
        CListBase server;
        server.push_back(entry({.build = 100,
                                .size = 10,
                                .flags = wanted | kComponentMirrored,
                                .name = "em001",
                                .file = "s0"}));
        server.push_back(entry({.level = 1,
                                .base = 100,
                                .build = 101,
                                .size = 5,
                                .flags = wanted,
                                .name = "CONTINUOUS_em001",
                                .file = "s1"}));
        server.push_back(entry({.level = 1,
                                .base = 55,
                                .build = 54,
                                .flags = wanted,
                                .prefixKind = kPrefixReverse,
                                .name = "REVERSE_em001"}));
        CListBase local;
        local.push_back(localFull);
        local.push_back(localStep);
        Reconcile(server, local);
        EXPECT_STREQ(server[0].file, "/u/f.nup");
        EXPECT_STREQ(server[0].name, "em001");
        EXPECT_EQ(server[0].flags, kComponentAvailable | kComponentSelected | kComponentMirrored);
        EXPECT_STREQ(server[1].file, "/u/s.nup");
        EXPECT_EQ(server[2].flags & wanted, 0u);  // no local copy of the reverse step
    }
    {
        SCOPED_TRACE("the server reaches higher: matching steps only");
        CListBase server;
        server.push_back(entry({.build = 100, .size = 10, .flags = wanted, .file = "s0"}));
        server.push_back(
            entry({.level = 1, .base = 100, .build = 101, .flags = wanted, .file = "s1"}));
        server.push_back(
            entry({.level = 2, .base = 101, .build = 102, .flags = wanted, .file = "s2"}));
        CListBase local;
        local.push_back(localFull);
        local.push_back(localStep);
        Reconcile(server, local);
        EXPECT_STREQ(server[0].file, "/u/f.nup");
        EXPECT_STREQ(server[1].file, "/u/s.nup");
        EXPECT_STREQ(server[2].file, "s2");
        EXPECT_EQ(server[2].flags, wanted);
    }
    {
        SCOPED_TRACE("a local file of the same build but another size is fetched again");
        CListBase server;
        server.push_back(
            entry({.build = 100, .size = 11, .flags = kComponentSelected, .file = "s0"}));
        CListBase local;
        local.push_back(localFull);
        Reconcile(server, local);
        EXPECT_STREQ(server[0].file, "s0");
        EXPECT_EQ(server[0].flags, kComponentSelected | kComponentToFetch);
    }
}

TEST(UpdatePreliminary, StagedComponentsAreFetchedUnlessALocalFullFileIsAsNew) {
    CPreliminaryList preliminary;
    for (const char* name : {"PRELIMINARY_em001", "PRELIMINARY_em002", "PRELIMINARY_em003"})
        preliminary.push_back(entry({.build = 20, .prefixKind = kPrefixPreliminary, .name = name}));
    CListBase local;
    local.push_back(entry({.level = 1, .build = 5, .name = "em001"}));
    local.push_back(entry({.build = 10, .name = "EM001"}));
    local.push_back(entry({.build = 20, .name = "em002"}));
    local.push_back(entry({.build = 1, .category = kCategoryDll, .name = "em003"}));
    MarkPreliminary(preliminary, local);
    EXPECT_EQ(preliminary[0].flags, kComponentToFetch);
    EXPECT_EQ(preliminary[1].flags, 0u);
    EXPECT_EQ(preliminary[2].flags, kComponentToFetch);
}

std::int64_t rolloutTestNow = 0;
int rolloutTestDraw = 0;
std::int64_t rolloutTestClock() {
    return rolloutTestNow;
}
int rolloutTestRandom() {
    return rolloutTestDraw;
}

TEST(UpdateRollout, ShareLimitHoursAndDrawDecide) {
    constexpr std::int64_t kNow = 1700000000;
    struct Case {
        const char* what;
        std::uint32_t probability;
        std::int64_t limit;
        std::int64_t lastAttempt;
        int draw;
        bool allowed;
    };
    const Case cases[] = {
        {"no share", 0, kNow + 100, -1, 0, true},
        {"the limit has passed", 5, kNow - 1, -1, 0, true},
        {"the limit is now", 5, kNow, -1, 0, true},
        {"a share of 1 holds back a draw of 0", 1, kNow + 100, -1, 0, false},
        {"a share of 1 lets any other draw go", 1, kNow + 100, -1, 1, true},
        {"less than an hour since the last attempt: undivided", 1, kNow + 100, kNow - 3599, 0,
         false},
        {"two hours halve the share to 0", 1, kNow + 100, kNow - 7200, 0, true},
        {"two hours halve 2 to 1", 2, kNow + 100, kNow - 7200, 0, false},
        {"a product that wraps negative holds back", 2, kNow + 100, -1, 0x40000000, false},
        {"a positive product goes on", 3, kNow + 100, -1, 0x100, true},
    };
    std::string sections = "{";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sections += "'S" + std::to_string(i) + "': {'UpdateProb': '" +
                    std::to_string(cases[i].probability) + "', 'UpdateMaxDelay': '" +
                    std::to_string(cases[i].limit) + "'},";
    }
    sections += "'SETUP': {'UpdateProb': '1', 'UpdateMaxDelay': '" + std::to_string(kNow + 1) +
                "'}, 'PRELIMINARY': {'UpdateProb': '0'}}";
    test_support::TempDir dir;
    const auto path = update_lists_test::writeVersionFile(dir.path() / "upd.ver", sections);
    rolloutTestNow = kNow;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        rolloutTestDraw = c.draw;
        EXPECT_EQ(
            RolloutAllows(path.c_str(), ("S" + std::to_string(i)).c_str(), "UpdateProb",
                          "UpdateMaxDelay", c.lastAttempt, rolloutTestClock, rolloutTestRandom),
            c.allowed);
    }
    rolloutTestDraw = 0;
    EXPECT_FALSE(SetupRolloutAllows(path.c_str(), -1, rolloutTestClock, rolloutTestRandom));
    EXPECT_TRUE(PreliminaryRolloutAllows(path.c_str(), -1, rolloutTestClock, rolloutTestRandom));
    // A missing version file holds nothing back.
    const update_lists_test::CachedVersionFile missing((dir.path() / "none.ver").string());
    EXPECT_TRUE(SetupRolloutAllows(missing.c_str(), -1, rolloutTestClock, rolloutTestRandom));
}

}  // namespace
