// The server lists of version files (HOSTS and LINKS), the group lookup, the default servers
// in the state store (read back by python3's configparser) and the weighted roulette.

#include "update/engine/UpdateServers.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/text/IniFile.h"
#include "support/PythonOracle.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/engine/UpdaterStateTestSupport.h"

namespace {

namespace fs = std::filesystem;

using ServerEntryList = std::vector<std::pair<std::string, std::int32_t>>;

ServerEntryList serverEntriesOf(const CDefServersArray& servers) {
    ServerEntryList out;
    for (std::int64_t i = 0; i < servers.GetSize(); ++i)
        out.emplace_back(servers[i].name, servers[i].weight);
    return out;
}

// Each test writes its version files under fresh names, so the ini cache never answers
// with another test's file.
class UpdateServersTest : public ::testing::Test {
protected:
    std::string versionFile(const std::string& text) {
        const fs::path path = dir_.path() / ("update" + std::to_string(++files_) + ".ver");
        test_support::writeFile(path, text);
        written_.push_back(path.string());
        return path.string();
    }

    void TearDown() override {
        for (const std::string& path : written_)
            IniFileCacheRemove(path.c_str());
    }

    std::unique_ptr<UPDATER_SETTINGS> settingsWithStore(const std::string& content = "") {
        statePath_ = dir_.path() / "state.ini";
        test_support::writeFile(statePath_, content);
        auto settings = std::make_unique<UPDATER_SETTINGS>();
        std::memset(settings.get(), 0, sizeof(UPDATER_SETTINGS));
        std::snprintf(settings->stateStoreLocation, sizeof(settings->stateStoreLocation),
                      "file://%s", statePath_.string().c_str());
        settings->lcid = 1033;
        return settings;
    }

    test_support::TempDir dir_;
    fs::path statePath_;
    int files_ = 0;
    std::vector<std::string> written_;
};

constexpr const char* kServersBase = "http://upd.test/upd/";

TEST_F(UpdateServersTest, HostsAndLinksGrammar) {
    struct Case {
        const char* text;
        const char* key;  // null: loadAll
        bool links;
        bool result;
        ServerEntryList expected;
    };
    const Case cases[] = {
        {"[HOSTS]\nk=a, 3@b ;c\n",
         "k",
         false,
         true,
         {{"http://upd.test/upd/a", 1},
          {"http://upd.test/upd/b", 3},
          {"http://upd.test/upd/c", 1}}},
        {"[HOSTS]\nk=0@http://z.test/ x@http://y.test/ 5@\n",
         "k",
         false,
         true,
         {{"http://z.test/", 0}, {"http://y.test/", 0}}},
        {"[HOSTS]\nk=mirror/ /m/ //cdn.test/x https://abs.test/\n",
         "k",
         false,
         true,
         {{"http://upd.test/upd/mirror/", 1},
          {"http://upd.test/m/", 1},
          {"http://cdn.test/x", 1},
          {"https://abs.test/", 1}}},
        {"[HOSTS]\nk= ,;\t\n", "k", false, false, {}},
        {"[HOSTS]\na=http://a.test/\nb=http://b.test/ 2@http://c.test/\n",
         nullptr,
         false,
         true,
         {{"http://a.test/", 1}, {"http://b.test/", 1}, {"http://c.test/", 2}}},
        // A server leading out of its folder would leave the cache folder with its files.
        {"[HOSTS]\nk=http://a.test/../x/ http://b.test/%2e%2e/y/ http://c.test/\n",
         "k",
         false,
         true,
         {{"http://c.test/", 1}}},
        {"[SERVERS]\nlist=http://s1.test 2@http://s2.test\n[LINKS]\nx=/p/\ny=/q/\n",
         nullptr,
         true,
         true,
         {{"http://s1.test/p/", 1},
          {"http://s1.test/q/", 1},
          {"http://s2.test/p/", 2},
          {"http://s2.test/q/", 2}}},
        {"[SERVERS]\nlist=http://s1.test 2@http://s2.test\n[LINKS]\nx=/p/\n",
         "x",
         true,
         true,
         {{"http://s1.test/p/", 1}, {"http://s2.test/p/", 2}}},
        {"[SERVERS]\nlist=\n[LINKS]\nx=/p/\n", "x", true, false, {}},
        {"[SERVERS]\nlist= ;\n[LINKS]\nx=/p/\n", nullptr, true, true, {}},
        {"[SERVERS]\nlist=http://s.test\n", "x", true, false, {}},
    };
    for (const Case& c : cases) {
        const std::string path = versionFile(c.text);
        CDefServersArray out;
        CHostsServerFormat hosts;
        CLinksServerFormat links;
        IServerFormat& format = c.links ? static_cast<IServerFormat&>(links) : hosts;
        const bool result = c.key == nullptr ? format.loadAll(path.c_str(), kServersBase, out)
                                             : format.loadGroup(path.c_str(), c.key, kServersBase,
                                                                nullptr, nullptr, out);
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(serverEntriesOf(out), c.expected) << c.text;
    }
}

TEST_F(UpdateServersTest, LinksDeriveTheGroupLinkFromTheFallbackUrl) {
    struct Case {
        const char* fallback;
        const char* group;
        const char* expected;  // null: no link, false
    };
    const Case cases[] = {
        {"http://f.test/a/b/", "Deferred", "http://s.test/deferred/a/b/"},
        {"http://f.test/a/b/", "prerelease", "http://s.test/a/b/pre/"},
        {"http://f.test/a/b/", "Release", "http://s.test/a/b/"},
        {"http://f.test/a/b/", nullptr, "http://s.test/a/b/"},
        {"http://f.test", "Release", nullptr},
        {"f.test/a/", "Release", nullptr},
        {"x", nullptr, nullptr},
    };
    const std::string path = versionFile("[SERVERS]\nlist=http://s.test\n[LINKS]\nother=/o/\n");
    for (const Case& c : cases) {
        CDefServersArray out;
        CLinksServerFormat links;
        const bool result =
            links.loadGroup(path.c_str(), "Missing", kServersBase, c.fallback, c.group, out);
        EXPECT_EQ(result, c.expected != nullptr) << c.fallback;
        const ServerEntryList expected =
            c.expected != nullptr ? ServerEntryList{{c.expected, 1}} : ServerEntryList{};
        EXPECT_EQ(serverEntriesOf(out), expected)
            << c.fallback << " " << (c.group != nullptr ? c.group : "(none)");
    }
}

TEST_F(UpdateServersTest, GroupLookupOrder) {
    const std::string full = versionFile(
        "[SERVERS]\nlist=http://s.test\n"
        "[LINKS]\nRelease-1033=/rel1033/\nOther=/other/\n"
        "[HOSTS]\nRelease-1033=http://h.test/ignored/\nRelease-Other=http://h.test/relother/\n"
        "1033=http://h.test/lcid/\n");
    const std::string hostsOnly = versionFile(
        "[HOSTS]\nRelease-Other=http://h.test/relother/\n1033=http://h.test/lcid/\n"
        "Other=http://h.test/other/\n");
    const std::string otherOnly = versionFile("[HOSTS]\nOther=http://h.test/other/\n");
    const std::string noOther = versionFile("[SERVERS]\nlist=http://s.test\n[LINKS]\nx=/x/\n");
    struct Case {
        const std::string* file;
        const char* group;
        const char* fallback;
        const char* expected;
    };
    const Case cases[] = {
        {&full, "Release", nullptr, "http://s.test/rel1033/"},  // LINKS before HOSTS
        {&hostsOnly, "Release", nullptr, "http://h.test/relother/"},
        {&hostsOnly, "Beta", nullptr, "http://h.test/lcid/"},
        {&otherOnly, "Release", nullptr, "http://h.test/other/"},
        {&noOther, "Prerelease", "http://f.test/mods/", "http://s.test/mods/pre/"},
    };
    for (const Case& c : cases) {
        CDefServersArray out;
        EXPECT_TRUE(loadGroupServers(c.file->c_str(), 1033, c.group, kServersBase, c.fallback,
                                     nullptr, nullptr, out));
        EXPECT_EQ(serverEntriesOf(out), (ServerEntryList{{c.expected, 1}}))
            << *c.file << " " << c.group;
    }
    CDefServersArray none;
    EXPECT_FALSE(loadGroupServers(noOther.c_str(), 1033, "Release", kServersBase, nullptr, nullptr,
                                  nullptr, none));

    // Without a group name the stored one decides.
    auto settings = settingsWithStore("[Settings]\nUpdateServerGroup=Release\n");
    CDefServersArray stored;
    EXPECT_TRUE(appendGroupServers(stored, hostsOnly.c_str(), 1033, nullptr, kServersBase, nullptr,
                                   settings->stateStoreLocation, ""));
    EXPECT_EQ(serverEntriesOf(stored), (ServerEntryList{{"http://h.test/relother/", 1}}));

    CDefServersArray all;
    EXPECT_TRUE(appendAllServers(all, hostsOnly.c_str(), kServersBase));
    EXPECT_EQ(all.GetSize(), 3);
    EXPECT_TRUE(containsServer(all, "HTTP://H.TEST/LCID/"));
    EXPECT_FALSE(containsServer(all, "http://h.test/"));
}

TEST_F(UpdateServersTest, DefaultServersLoadAsRunningSums) {
    auto settings = settingsWithStore(
        "[Settings]\nDefaultServerCount=4\nDefaultServer0=http://a.test/\n"
        "DefaultServerWeight0=2\nDefaultServer1=http://b.test/\nDefaultServer3=http://d.test/\n"
        "DefaultServerWeight3=3\nFailSafeServer=http://fs.test/\n");
    CDefServersArray servers;
    char failSafe[256] = "old";
    EXPECT_TRUE(loadDefaultServers(servers, settings.get(), failSafe, sizeof(failSafe)));
    EXPECT_EQ(
        serverEntriesOf(servers),
        (ServerEntryList{{"http://a.test/", 2}, {"http://b.test/", 3}, {"http://d.test/", 6}}));
    EXPECT_STREQ(failSafe, "http://fs.test/");

    settings = settingsWithStore("[Settings]\nFailSafeServer=http://fs.test/\n");
    std::strcpy(failSafe, "old");
    EXPECT_FALSE(loadDefaultServers(servers, settings.get(), failSafe, sizeof(failSafe)));
    EXPECT_EQ(servers.GetSize(), 0);
    EXPECT_STREQ(failSafe, "http://fs.test/");

    // A damaged count of billions ends after the names that exist.
    settings = settingsWithStore(
        "[Settings]\nDefaultServerCount=4294967295\nDefaultServer0=http://a.test/\n");
    EXPECT_TRUE(loadDefaultServers(servers, settings.get(), nullptr, 0));
    EXPECT_EQ(servers.GetSize(), 1);

    // No store: false, the buffer keeps its text.
    UPDATER_SETTINGS none{};
    std::strcpy(failSafe, "kept");
    EXPECT_FALSE(loadDefaultServers(servers, &none, failSafe, sizeof(failSafe)));
    EXPECT_STREQ(failSafe, "kept");
}

TEST_F(UpdateServersTest, SavingWritesChangedListsOnly) {
    auto settings = settingsWithStore("[Settings]\n");
    const std::string three =
        versionFile("[HOSTS]\nOther=http://a.test/ 2@http://b.test/ http://c.test/\n");
    EXPECT_TRUE(saveDefaultServers(settings.get(), three.c_str(), kServersBase, "http://fs.test/"));
    const std::string written = update_test::configparserDump(statePath_);
    EXPECT_EQ(written,
              "Settings.DefaultServer0=http://a.test/\nSettings.DefaultServerWeight0=1\n"
              "Settings.DefaultServer1=http://b.test/\nSettings.DefaultServerWeight1=2\n"
              "Settings.DefaultServer2=http://c.test/\nSettings.DefaultServerWeight2=1\n"
              "Settings.DefaultServerCount=3\nSettings.FailSafeServer=http://fs.test/\n");
    // The same list again, names in another case: nothing written.
    const std::string same =
        versionFile("[HOSTS]\nOther=HTTP://A.TEST/ 2@http://b.test/ http://c.test/\n");
    EXPECT_FALSE(saveDefaultServers(settings.get(), same.c_str(), kServersBase, nullptr));
    EXPECT_EQ(update_test::configparserDump(statePath_), written);
    // Another weight is a change; a shorter list leaves the third keys behind.
    const std::string two = versionFile("[HOSTS]\nOther=http://a.test/ 3@http://b.test/\n");
    EXPECT_TRUE(saveDefaultServers(settings.get(), two.c_str(), kServersBase, nullptr));
    EXPECT_EQ(update_test::configparserDump(statePath_),
              "Settings.DefaultServer0=http://a.test/\nSettings.DefaultServerWeight0=1\n"
              "Settings.DefaultServer1=http://b.test/\nSettings.DefaultServerWeight1=3\n"
              "Settings.DefaultServer2=http://c.test/\nSettings.DefaultServerWeight2=1\n"
              "Settings.DefaultServerCount=2\nSettings.FailSafeServer=http://fs.test/\n");
    const std::string empty = versionFile("[HOSTS]\n");
    EXPECT_FALSE(saveDefaultServers(settings.get(), empty.c_str(), kServersBase, nullptr));

    ForgetDefaultServers(settings.get());
    EXPECT_EQ(update_test::configparserDump(statePath_),
              "Settings.DefaultServer2=http://c.test/\nSettings.DefaultServerWeight2=1\n"
              "Settings.FailSafeServer=http://fs.test/\n");
}

std::int32_t rouletteScripted(void* context) {
    auto* values = static_cast<std::vector<std::int32_t>*>(context);
    const std::int32_t value = values->front();
    values->erase(values->begin());
    return value;
}

std::int32_t rouletteLcg(void* context) {
    auto* state = static_cast<std::uint32_t*>(context);
    *state = *state * 1103515245u + 12345u;
    return static_cast<std::int32_t>(*state & 0x7fffffffu);
}

void fillRoulette(CServerRoulette& roulette, std::initializer_list<std::int32_t> weights) {
    char name = 'a';
    for (std::int32_t weight : weights) {
        _DEF_SERVER server{};
        server.name[0] = name++;
        server.weight = weight;
        roulette.Add(server);
    }
    MakeRunningSums(roulette);
}

TEST(ServerRoulette, DrawsEachEntryOnceInProportion) {
    // Weights 1, 1, 1 (running sums 1, 2, 3); the top value picks the last entry, then the
    // bottom value the first of the remaining ones.
    std::vector<std::int32_t> values = {2147483647, 0, 2147483647};
    CServerRoulette roulette(rouletteScripted, &values);
    fillRoulette(roulette, {1, 1, 1});
    std::string order;
    for (int i = 0; i < 3; ++i) {
        _DEF_SERVER* chosen = roulette.next();
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen, roulette.current());
        order += chosen->name;
    }
    EXPECT_EQ(order, "cab");
    EXPECT_EQ(roulette.next(), nullptr);
    EXPECT_TRUE(roulette.isExhausted());
    EXPECT_EQ(roulette.current(), nullptr);

    std::vector<std::int32_t> unused = {0};
    CServerRoulette zero(rouletteScripted, &unused);
    fillRoulette(zero, {0, 0});
    EXPECT_EQ(zero.next(), nullptr);
    EXPECT_TRUE(zero.isExhausted());

    CServerRoulette single;
    fillRoulette(single, {5});
    ASSERT_NE(single.next(), nullptr);
    EXPECT_EQ(single.next(), nullptr);

    CServerRoulette empty;
    EXPECT_TRUE(empty.isExhausted());
    EXPECT_EQ(empty.next(), nullptr);
}

TEST(ServerRoulette, WeightTwoIsChosenFirstAboutTwiceAsOften) {
    std::uint32_t state = 7;
    std::map<char, int> first;
    for (int round = 0; round < 3000; ++round) {
        CServerRoulette roulette(rouletteLcg, &state);
        fillRoulette(roulette, {1, 2});
        first[roulette.next()->name[0]]++;
        ASSERT_NE(roulette.next(), nullptr);
        EXPECT_EQ(roulette.next(), nullptr);
    }
    EXPECT_NEAR(first['b'] / static_cast<double>(first['a']), 2.0, 0.25);
}

}  // namespace
