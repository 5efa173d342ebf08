// The persisted state file, read back by python3's configparser; the server and channel
// questions over it; a save killed midway.

#include "update/engine/UpdaterStateStore.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Drives the state store through real files in a temporary folder: a test opens a store by
// location, changes it, closes it, then looks at the result through Python or a second open. Where
// a test holds a store it closes it before dumping the file, so the dump shows what reached the
// disk. The server, channel and validator calls take a settings record instead of a store;
// settingsFor makes one that is zero apart from its location. The last test forks a child that
// saves without pause, kills it and inspects the file from the parent.
std::unique_ptr<UPDATER_SETTINGS> settingsFor(const std::string& location) {
    auto settings = std::make_unique<UPDATER_SETTINGS>();
    std::memset(settings.get(), 0, sizeof(UPDATER_SETTINGS));
    // snprintf bounds the copy to the field and terminates it, so a longer location would be cut
    // rather than run into the next member.
    std::snprintf(settings->stateStoreLocation, sizeof(settings->stateStoreLocation), "%s",
                  location.c_str());
    return settings;
}

using update_test::configparserDump;

TEST(UpdaterStateStore, FileLocationRoundTripsThroughConfigparser) {
    test_support::TempDir dir;
    // The test does not create the "state" folder, so the store has to make it for the dump to
    // find a file.
    const fs::path path = dir.path() / "state" / "updater.ini";
    UpdaterStateStore* store = UpdaterStateStoreOpen(("file://" + path.string()).c_str(), 1, "");
    ASSERT_NE(store, nullptr);
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so a signed conversion on the
    // way out or back would show.
    EXPECT_TRUE(UpdaterStateStoreSetNumber(store, "LastUpdate", 4000000000u));
    EXPECT_TRUE(UpdaterStateStoreSetText(store, "UpdateServerGroup", "Release"));
    EXPECT_TRUE(UpdaterStateStoreSetText(store, "Gone", "x"));
    EXPECT_TRUE(UpdaterStateStoreRemove(store, "Gone"));
    // The key went with the first removal; removing an absent key reports false.
    EXPECT_FALSE(UpdaterStateStoreRemove(store, "Gone"));
    UpdaterStateStoreClose(store);
    EXPECT_EQ(configparserDump(path),
              "Settings.LastUpdate=4000000000\nSettings.UpdateServerGroup=Release\n");

    store = UpdaterStateStoreOpen(("file://" + path.string()).c_str(), 1, "");
    ASSERT_NE(store, nullptr);
    std::uint32_t number = 0;
    EXPECT_TRUE(UpdaterStateStoreGetNumber(store, "LastUpdate", &number));
    EXPECT_EQ(number, 4000000000u);
    // A missing number returns false and also overwrites the output, so the 4000000000 read just
    // before cannot pass for an answer.
    EXPECT_FALSE(UpdaterStateStoreGetNumber(store, "LastUpdateAttempt", &number));
    EXPECT_EQ(number, kStateStoreMissingNumber);
    // Four bytes hold three characters and the terminator: "Release" comes back as "Rel", and the
    // call still returns true, so its result does not tell a caller about the cut.
    char text[4];
    EXPECT_TRUE(UpdaterStateStoreGetText(store, "UpdateServerGroup", text, sizeof(text)));
    EXPECT_STREQ(text, "Rel");
    // An absent text empties the buffer, which still held "Rel".
    EXPECT_FALSE(UpdaterStateStoreGetText(store, "Absent", text, sizeof(text)));
    EXPECT_STREQ(text, "");
    UpdaterStateStoreClose(store);
}

// Texts the ini reader would read back otherwise are refused and the file keeps every key.
TEST(UpdaterStateStore, RefusesTextsThatWouldBreakTheFile) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / "u.ini";
    UpdaterStateStore* store = UpdaterStateStoreOpen(("file://" + path.string()).c_str(), 1, "");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(UpdaterStateStoreSetText(store, "UpdateServerGroup", "Release"));
    // A line break in a value would start a new line in the file: the second pair would plant a
    // DefaultServerCount key. An "=" in a key would move the split, so "Key=with" set to "v" would
    // read back as "Key" set to "with=v". The first key has the same form as the ones the
    // validators store, so there it is the value that is refused.
    const std::pair<const char*, const char*> refused[] = {
        {"VerFileETAG_h/d/upd.ver", "W/\"[1]\""},
        {"UpdateServerGroup", "Beta\r\nDefaultServerCount=1"},
        {"UpdateServerGroup", "Beta\nx"},
        {"VerFileETAG_h/[d]/upd.ver", "e"},
        {"Key=with", "v"},
        {"", "v"},
    };
    for (const auto& [key, value] : refused)
        EXPECT_FALSE(UpdaterStateStoreSetText(store, key, value)) << key << " " << value;
    // A refusal does not spoil the store: the next valid write goes through, and UpdateServerGroup
    // still holds "Release" in the dump.
    EXPECT_TRUE(UpdaterStateStoreSetNumber(store, "LastUpdate", 5));
    UpdaterStateStoreClose(store);
    EXPECT_EQ(configparserDump(path),
              "Settings.UpdateServerGroup=Release\nSettings.LastUpdate=5\n");
}

TEST(UpdaterStateStore, OnlyFileLocationsOpen) {
    test_support::TempDir dir;
    const std::string plain = (dir.path() / "plain.ini").string();
    EXPECT_EQ(UpdaterStateStoreOpen(plain.c_str(), 1, ""), nullptr);
    // The scheme alone is not enough: the same kind of location is refused when the second
    // argument is 2 instead of 1.
    EXPECT_EQ(UpdaterStateStoreOpen(("file://" + plain).c_str(), 2, ""), nullptr);
    EXPECT_EQ(UpdaterStateStoreOpen("", 1, ""), nullptr);
    // Without a store nothing is written and the validators stay as they were.
    auto settings = settingsFor(plain);
    // Preset texts make an overwrite visible; with a store that opens, a missing validator would
    // be read as an empty text.
    char etag[128] = "kept";
    char modified[128] = "kept too";
    WriteVerFileValidators("h", "/d/", "upd.ver", settings.get(), "e", "m");
    ReadVerFileValidators("h", "/d/", "upd.ver", settings.get(), etag, modified);
    EXPECT_STREQ(etag, "kept");
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_FALSE(UpdaterStateStoreSetText(nullptr, "k", "v"));
}

TEST(UpdaterStateStore, ValidatorsAreStoredAndRemoved) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / "u.ini";
    auto settings = settingsFor("file://" + path.string());
    // The key joins the prefix, host, folder and file name as they are: "upd.example" + "/v1/" +
    // "upd.ver". The empty last argument leaves no key behind, so the dump has one line and the
    // second validator reads back empty.
    WriteVerFileValidators("upd.example", "/v1/", "upd.ver", settings.get(), "W-abc", "");
    char etag[128] = "x";
    char modified[128] = "x";
    ReadVerFileValidators("upd.example", "/v1/", "upd.ver", settings.get(), etag, modified);
    EXPECT_STREQ(etag, "W-abc");
    EXPECT_STREQ(modified, "");
    EXPECT_EQ(configparserDump(path), "Settings.VerFileETAG_upd.example/v1/upd.ver=W-abc\n");
}

TEST(UpdaterStateStore, CustomServerAndChannelNames) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / "u.ini";
    test_support::writeFile(path,
                            "[Settings]\r\nDefaultServerCount=2\r\n"
                            "DefaultServer0=http://a.example/u/\r\n"
                            "DefaultServer1=http://b.example/\r\n");
    auto settings = settingsFor("file://" + path.string());
    const std::pair<const char*, bool> servers[] = {{"", false},
                                                    {"autoselect", false},
                                                    {"http://a.example/u/", false},
                                                    {"http://a.example/u", false},
                                                    {"http://c.example/", true}};
    for (const auto& [server, custom] : servers) {
        std::snprintf(settings->server, sizeof(settings->server), "%s", server);
        EXPECT_EQ(UpdaterIsCustomServer(settings.get()), custom) << server;
    }

    const struct {
        std::uint32_t channel;
        std::uint32_t devel;
        const char* modules;
        // Channel 2 is the one case where the two names differ: modules say "deferred" while the
        // repository says "production". An unknown number such as 7 falls back to production, and
        // a set develChannel wins over the release channel.
        const char* repository;
    } channels[] = {{0, 0, "production", "production"},
                    {1, 0, "pre-release", "pre-release"},
                    {2, 0, "deferred", "production"},
                    {7, 0, "production", "production"},
                    {2, 1, "devel", "devel"}};
    for (const auto& c : channels) {
        settings->releaseChannel = c.channel;
        settings->develChannel = c.devel;
        EXPECT_STREQ(ChannelNameForModules(settings.get()), c.modules);
        EXPECT_STREQ(ChannelNameForRepository(settings.get()), c.repository);
    }
}

// A process that saves over and over is killed at a random moment: the file holds either
// the old or a new whole state, never a cut one.
TEST(UpdaterStateStore, KilledSaveLeavesTheFileWhole) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / "u.ini";
    // The long value gives a save enough bytes that a partial one would show as shortened padding
    // or a lost key.
    std::string padding(20000, 'p');
    const std::string location = "file://" + path.string();
    {
        // A complete state is on disk before the first fork, so the checks hold even if a child
        // dies before its first save.
        UpdaterStateStore* store = UpdaterStateStoreOpen(location.c_str(), 1, "");
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(UpdaterStateStoreSetText(store, "Padding", padding.c_str()));
        ASSERT_TRUE(UpdaterStateStoreSetNumber(store, "LastUpdate", 1));
        UpdaterStateStoreClose(store);
    }
    for (int round = 0; round < 5; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit, so the child never returns into the test framework and ends
            // only by the signal. Counting starts at 2 in each round, so the number may fall
            // between rounds and the parent can only ask for at least 1.
            for (std::uint32_t i = 2;; ++i) {
                UpdaterStateStore* store = UpdaterStateStoreOpen(location.c_str(), 1, "");
                UpdaterStateStoreSetNumber(store, "LastUpdate", i);
                UpdaterStateStoreClose(store);
            }
        }
        // The delay grows from 20 ms in round 0 to 48 ms in round 4, to hit different points of
        // the save cycle.
        usleep(20000 + round * 7000);
        kill(child, SIGKILL);
        int status = 0;
        // Waiting reaps the child and makes sure it is gone before the parent opens the same file.
        waitpid(child, &status, 0);
        UpdaterStateStore* store = UpdaterStateStoreOpen(location.c_str(), 1, "");
        ASSERT_NE(store, nullptr);
        // One byte more than the padding leaves room for the terminator, so a whole value is not
        // cut by the read itself.
        std::string read(padding.size() + 1, '\0');
        EXPECT_TRUE(UpdaterStateStoreGetText(store, "Padding", read.data(), read.size()));
        EXPECT_STREQ(read.c_str(), padding.c_str());
        std::uint32_t number = 0;
        EXPECT_TRUE(UpdaterStateStoreGetNumber(store, "LastUpdate", &number));
        EXPECT_GE(number, 1u);
        UpdaterStateStoreClose(store);
    }
}

}  // namespace
