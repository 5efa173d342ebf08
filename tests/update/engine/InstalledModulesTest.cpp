// Update groups checked against python3's zlib.crc32, the installed engine modules of a
// configparser-written version file, containers read through a fake loader of trivial
// containers, and folder scans over update files that python3 wrote from the format.

#include "update/engine/InstalledModules.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "update/engine/FakeModuleLoader.h"
#include "update/engine/UpdateListsTestSupport.h"

namespace {

namespace fs = std::filesystem;
using update_lists_test::entry;
using update_lists_test::writeVersionFile;

TEST(UpdateGroups, NamesAddTheirZlibCrcOnce) {
    const auto crcs = test_support::splitLines(
        test_support::runPython("import zlib\nfor n in (b'a', b'b', b'Release'):\n"
                                "    print(zlib.crc32(n))\n"));
    ASSERT_EQ(crcs.size(), 3u);
    CGroupList groups;
    GroupListAdd(groups, ",a,,b");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(std::to_string(groups[0]), crcs[0]);
    EXPECT_EQ(std::to_string(groups[1]), crcs[1]);
    GroupListAdd(groups, "b,");
    EXPECT_EQ(groups.size(), 2u);

    EXPECT_EQ(GroupListFind(groups, "b"), 1);
    EXPECT_EQ(GroupListFind(groups, "B"), -1);  // the CRC of the name as written
    EXPECT_EQ(GroupListFind(groups, ""), -1);
    EXPECT_TRUE(GroupListMatchesAny(groups, "x,,a"));
    EXPECT_FALSE(GroupListMatchesAny(groups, "x,Release"));
    EXPECT_TRUE(EntryInGroups(groups, [] {
        _COMPONENT_INFO e = entry({});
        std::snprintf(e.group, sizeof(e.group), "Beta,b");
        return e;
    }()));

    // The host's wanted groups arrive through the state callback.
    UPDATER_SETTINGS settings = fake_loader::hostSettings();
    fake_loader::counters().groups = "Release,Beta";
    CGroupList wanted;
    GroupListFillFromSettings(wanted, &settings);
    ASSERT_EQ(wanted.size(), 2u);
    EXPECT_EQ(std::to_string(wanted[0]), crcs[2]);
}

const char* const kInstalledSections = R"PY({
 'em001': {'category': 'engine', 'platform': 'x64', 'type': 'em001', 'build': '50', 'group': 'Release'},
 'em001_again': {'category': 'ENGINE', 'platform': 'x64', 'type': 'EM001', 'build': '51', 'group': 'Release'},
 'em002': {'category': 'engine', 'platform': 'arm64', 'type': 'em002', 'build': '7', 'group': 'x,Beta'},
 'em003': {'category': 'engine', 'platform': 'x64', 'type': 'em003', 'build': '7', 'group': 'Other'},
 'em005': {'category': 'engine', 'platform': 'x64', 'type': '', 'build': '7', 'group': 'Release'},
 'em006': {'category': 'engine', 'platform': 'mips', 'type': 'em006', 'group': 'Release'},
 'CONTINUOUS_em004': {'category': 'engine', 'platform': 'x64', 'type': 'em004', 'group': 'Release'},
 'lib': {'category': 'dll', 'platform': 'x64', 'type': 'lib', 'group': 'Release'},
})PY";

TEST(InstalledModules, OneEntryPerTypeAndPlatformOfTheWantedGroups) {
    test_support::TempDir dir;
    const auto path = writeVersionFile(dir.path() / "upd.ver", kInstalledSections);
    CGroupList groups;
    GroupListAdd(groups, "Release,Beta");
    CListBase containers;
    containers.push_back(entry({.type = "EM001", .build = 40}));  // no flag: not a container
    containers.push_back(entry({.type = "EM001", .build = 45, .flags = kComponentFromContainer}));

    struct Case {
        const char* what;
        std::vector<std::int32_t> platforms;
        std::set<std::string> modules;  // type/platform/build
    };
    const Case cases[] = {
        {"x64 and arm64", {1, 3}, {"em001/1/45", "em002/3/0"}},
        {"x86 only", {0}, {}},
        {"no platforms", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CInstalledList installed;
        EXPECT_EQ(FillInstalled(installed, path.c_str(), groups, containers, c.platforms.data(),
                                c.platforms.size()),
                  c.modules.size());
        std::set<std::string> got;
        for (const _INSTALLED_COMPONENT_INFO& m : installed) {
            got.insert(std::string(m.type) + "/" + std::to_string(m.platform) + "/" +
                       std::to_string(m.build));
            EXPECT_EQ(m.categoryKind, kCategoryEngine);
            EXPECT_EQ(m.flags, 0u);
        }
        EXPECT_EQ(got, c.modules);
    }
    CInstalledList installed;
    EXPECT_EQ(FillInstalledForThisPlatform(installed, path.c_str(), groups, containers), 1u);
    EXPECT_EQ(FillInstalledForThisPlatform(installed, path.c_str(), CGroupList{}, containers), 1u);
}

class InstalledContainersTest : public ::testing::Test {
protected:
    void SetUp() override { settings_ = fake_loader::hostSettings(); }
    void TearDown() override {
        const fake_loader::Counters& c = fake_loader::counters();
        EXPECT_EQ(c.opened, c.closed);
        EXPECT_EQ(c.acquired, c.released);
    }
    std::string add(const std::string& relative, const std::string& text) {
        const fs::path path = dir_.path() / relative;
        fs::create_directories(path.parent_path());
        test_support::writeFile(path, text);
        return path.string();
    }

    test_support::TempDir dir_;
    UPDATER_SETTINGS settings_{};
};

TEST_F(InstalledContainersTest, ContainersBecomeEngineRecordsOfTheirModule) {
    const std::string loader = add("m/em000_64.dat", fake_loader::containerText("loader", 1234, 1));
    const std::string noVersion =
        add("m/em001_64.dat", fake_loader::containerText("em001", 5, 2, 1, nullptr));
    const std::string garbage = add("m/em002_64.dat", "not a container");
    CBaseNupList list;
    ASSERT_TRUE(ReadContainer(list, fake_loader::loader(), loader.c_str()));
    ASSERT_EQ(list.size(), 1u);
    const _COMPONENT_INFO& record = list[0];
    EXPECT_STREQ(record.type, "loader64");
    EXPECT_STREQ(record.version, "1.0.0.1");
    EXPECT_EQ(record.build, 1234u);
    EXPECT_EQ(record.containerId, 1);
    EXPECT_EQ(record.platform, 1);
    EXPECT_EQ(record.level, 0);
    EXPECT_EQ(record.categoryKind, kCategoryEngine);
    EXPECT_EQ(record.flags, kComponentFromContainer);
    EXPECT_EQ(record.file, loader);
    EXPECT_FALSE(ReadContainer(list, fake_loader::loader(), noVersion.c_str()));
    EXPECT_FALSE(ReadContainer(list, fake_loader::loader(), garbage.c_str()));
    EXPECT_FALSE(ReadContainer(list, LoadedModule{}, loader.c_str()));
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(InstalledContainersTest, OnlyAScanWithVersionFileAndGroupsDeletesContainers) {
    add("m/em000_64.dat", fake_loader::containerText("loader", 10, 1));
    const std::string beta = add("m/em001_64.dat", fake_loader::containerText("em001", 20, 2));
    add("m/em003_64.dat", fake_loader::containerText("em003", 30, 4));  // no section: stays
    add("m/other.dat", fake_loader::containerText("em009", 1));
    add("m/em004_64.dat", "damaged");
    const auto versionFile = writeVersionFile(dir_.path() / "upd.ver", R"PY({
 'loader64': {'category': 'engine', 'platform': 'x64', 'type': 'loader64', 'group': 'Release'},
 'em001_arm': {'category': 'engine', 'platform': 'arm64', 'type': 'em00164', 'group': 'Release'},
 'em001': {'category': 'engine', 'platform': 'x64', 'type': 'EM00164', 'group': 'Beta'},
 'em001_late': {'category': 'engine', 'platform': 'x64', 'type': 'em00164', 'group': 'Release'},
})PY");
    const std::string folder = (dir_.path() / "m").string();
    CGroupList release;
    GroupListAdd(release, "Release");
    CBaseNupList containers;
    containers.push_back(entry({}));

    EXPECT_EQ(ScanContainers(containers, &settings_, folder.c_str(), nullptr, release), 3u);
    EXPECT_EQ(
        ScanContainers(containers, &settings_, folder.c_str(), versionFile.c_str(), CGroupList{}),
        3u);
    EXPECT_TRUE(fs::exists(beta));
    EXPECT_EQ(ScanContainers(containers, &settings_, folder.c_str(), versionFile.c_str(), release),
              2u);
    EXPECT_FALSE(fs::exists(beta));
    EXPECT_TRUE(fs::exists(folder + "/em004_64.dat"));  // unreadable containers are kept

    fake_loader::counters().refuseAcquire = true;
    EXPECT_EQ(ScanContainers(containers, &settings_, folder.c_str(), nullptr, release), 0u);
}

TEST_F(InstalledContainersTest, BaseNonNupsThatAreNoContainersAreDeleted) {
    add("updfiles/base_nonnups/a.nup", fake_loader::containerText("em001", 7, 2));
    const std::string bad = add("updfiles/base_nonnups/b.nup", "patch output cut short");
    add("updfiles/base_nonnups/c.dat", fake_loader::containerText("em002", 7, 3));
    CLocalList list;
    list.push_back(entry({}));
    EXPECT_EQ(ScanBaseNonNups(list, &settings_, (dir_.path() / "updfiles").c_str()), 2u);
    EXPECT_STREQ(list[1].type, "em00164");
    EXPECT_FALSE(fs::exists(bad));
}

// Update files as the format describes them: an "[update_info]" header with the payload's size
// and zlib CRC-32, the data marker and the payload.
const char* const kScanFilesScript = R"PY(
import os, sys, zlib
root = sys.argv[1]
def nup(name, fields, crc_delta=0):
    payload = b"payload of " + name.encode()
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    head = b"[update_info]\r\n" + b"".join(b"%s=%s\r\n" % (k.encode(), v.encode()) for k, v in fields)
    head += b"filesize=%d\r\ncrc=%d\r\n" % (len(payload), zlib.crc32(payload) + crc_delta)
    open(path, "wb").write(head + b"[update_data]\r\n\x1a\x00" + payload)
def engine(build, platform="x64", group="Release", **more):
    return [("name", "em001"), ("category", "engine"), ("platform", platform), ("type", "em001"),
            ("build", str(build)), ("group", group), ("version", "1.2"), ("filename", "qzn1.nup")] + list(more.items())
nup("a.nup", engine(10))
nup("f.nup", engine(11, platform="x86", group="Beta"))
nup("e.nup", [("category", "pico"), ("size", "77")])
nup("bad.nup", engine(12), crc_delta=1)
nup("continuous/b.nup", engine(13, level="1", base="10"))
nup("preliminary/c.nup", engine(14))
nup("reverse/d.nup", engine(9, level="1", base="10"))
nup("tempMirror/a.nup", engine(10))
)PY";

class UpdateFileScansTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.path() / "updfiles";
        test_support::writeFile(dir_.path() / "make.py", kScanFilesScript);
        ASSERT_EQ(std::system((std::string(test_support::kPython) + " '" +
                               (dir_.path() / "make.py").string() + "' '" + folder_.string() + "'")
                                  .c_str()),
                  0);
    }
    std::map<std::string, std::uint32_t> flagsByFile(const CListBase& list) {
        std::map<std::string, std::uint32_t> byFile;
        for (const _COMPONENT_INFO& e : list)
            byFile[fs::relative(e.file, folder_).string()] = e.flags;
        return byFile;
    }

    test_support::TempDir dir_;
    fs::path folder_;
};

TEST_F(UpdateFileScansTest, LocalSourceTakesEngineFilesOfItsFourFolders) {
    CLocalList local;
    local.push_back(entry({}));
    EXPECT_EQ(ScanLocalSource(local, folder_.c_str(), true), 5u);
    local.erase(local.begin());
    const std::uint32_t read = kComponentAvailable | kComponentHasBuild;
    const std::map<std::string, std::uint32_t> expected{
        {"a.nup", read | 0x201},
        {"f.nup", read | 0x201},
        {"continuous/b.nup", read | 0x201},
        {"preliminary/c.nup", read | kComponentPreliminaryFolder},
        {"reverse/d.nup", read | 0x201}};
    EXPECT_EQ(flagsByFile(local), expected);
    EXPECT_FALSE(fs::exists(folder_ / "bad.nup"));
    EXPECT_TRUE(fs::exists(folder_ / "e.nup"));
}

TEST_F(UpdateFileScansTest, MirrorSkipsKnownUpdatesAndTheStagedFolder) {
    CMirrorList mirror;
    EXPECT_EQ(ScanMirror(mirror, folder_.c_str()), 5u);
    std::set<std::string> files;
    for (const auto& [file, flags] : flagsByFile(mirror))
        files.insert(file);
    // The copy in "tempMirror" repeats a.nup; the pico file counts here.
    EXPECT_EQ(files, (std::set<std::string>{"a.nup", "f.nup", "e.nup", "continuous/b.nup",
                                            "reverse/d.nup"}));
}

TEST_F(UpdateFileScansTest, HostListHoldsRecordsOfWantedPlatformsAndGroups) {
    CGroupList groups;
    GroupListAdd(groups, "Release");
    const std::int32_t platforms[] = {1};
    CLocalList local;
    nstd::vector<UpdaterModuleFileRecord> output;
    EXPECT_EQ(ListUpdateFiles(local, folder_.c_str(), groups, platforms, 1, output), 0u);
    ASSERT_EQ(output.size(), 1u);
    const UpdaterModuleFileRecord& record = output[0];
    EXPECT_EQ(record.size, 176);
    EXPECT_EQ(record.build, 10);
    EXPECT_EQ(record.base, -1);
    EXPECT_EQ(record.platform, 1);
    EXPECT_EQ(record.type.view(), "em001");
    EXPECT_EQ(record.version.view(), "1.2");
    EXPECT_EQ(record.file.view(), (folder_ / "a.nup").string());
    EXPECT_EQ(record.fileName.view(), "qzn1.nup");
    const auto flags = flagsByFile(local);
    EXPECT_EQ(flags.at("a.nup") & kComponentWithdrawn, 0u);
    EXPECT_EQ(flags.at("f.nup") & kComponentWithdrawn, kComponentWithdrawn);
}

}  // namespace
