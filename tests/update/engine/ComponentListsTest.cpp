// The component lists filled from a version file that python3's configparser wrote, the merge
// rule, and the lookups and list operations over withdrawn and live entries. Version files of
// many sections and of one long section are read whole by every reader, in counted work.

#include "update/engine/ComponentLists.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "legacy/text/IniFile_control.h"
#include "update/engine/UpdateListsTestSupport.h"
#include "update/engine/UpdaterSettings.h"

namespace {

namespace fs = std::filesystem;
using update_lists_test::entry;
using update_lists_test::installedModule;
using update_lists_test::writeVersionFile;

// Every prefix with engine sections of several platforms, a library section, a pico section
// and sections that cannot be read (an unknown platform, no platform).
const char* const kPrefixedSections = R"PY({
 'loader64': {'category': 'engine', 'platform': 'x64', 'type': 'loader64', 'build': '10', 'group': 'Release'},
 'CONTINUOUS_loader64': {'category': 'engine', 'platform': 'x64', 'type': 'loader64', 'build': '11', 'base': '10', 'level': '1'},
 'PRELIMINARY_loader64': {'category': 'engine', 'platform': 'x64', 'type': 'loader64', 'build': '12'},
 'REVERSE_loader64': {'category': 'engine', 'platform': 'x64', 'type': 'loader64', 'build': '9', 'base': '10', 'level': '1'},
 'CONTINUOUS_em002': {'category': 'engine', 'platform': 'arm64', 'type': 'em002', 'build': '5'},
 'CONTINUOUS_lib': {'category': 'dll', 'platform': 'x86', 'type': 'lib', 'build': '3'},
 'REVERSE_lib': {'category': 'dylib', 'platform': 'arm', 'type': 'lib', 'build': '4'},
 'CONTINUOUS_bad': {'category': 'engine', 'platform': 'sparc', 'type': 'bad', 'build': '1'},
 'PRELIMINARY_none': {'category': 'engine', 'type': 'none', 'build': '1'},
 'PICO_x': {'category': 'pico', 'build': '7'},
 'em003': {'category': 'engine', 'platform': 'x86', 'type': 'em003', 'build': '30'},
 'em004': {'category': 'engine', 'platform': 'x64', 'type': 'em004', 'build': '40'},
})PY";

class ComponentListsTest : public ::testing::Test {
protected:
    void SetUp() override { path_ = writeVersionFile(dir_.path() / "upd.ver", kPrefixedSections); }

    test_support::TempDir dir_;
    update_lists_test::CachedVersionFile path_;
};

std::string namesOf(const CListBase& list) {
    std::string names;
    for (const _COMPONENT_INFO& e : list)
        names += std::string(names.empty() ? "" : ",") + e.name;
    return names;
}

TEST_F(ComponentListsTest, ReadersTakeSectionsByPrefixCategoryAndPlatform) {
    struct Case {
        const char* reader;
        std::size_t (*read)(CListBase&, const char*);
        const char* names;
        std::int32_t prefixKind;
    };
    const Case cases[] = {
        {"continuous", ReadContinuous, "CONTINUOUS_loader64,CONTINUOUS_em002", kPrefixContinuous},
        {"preliminary", ReadPreliminary, "PRELIMINARY_loader64", kPrefixPreliminary},
        {"reverse", ReadReverse, "REVERSE_loader64", kPrefixReverse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        CListBase list;
        const std::size_t count = c.read(list, path_.c_str());
        EXPECT_EQ(namesOf(list), c.names);
        EXPECT_EQ(count, list.size());
        for (const _COMPONENT_INFO& e : list)
            EXPECT_EQ(e.prefixKind, c.prefixKind);
    }
    CListBase continuous;
    ReadContinuous(continuous, path_.c_str());
    EXPECT_EQ(continuous[1].platform, 3);  // arm64

    // The library readers append by category.
    CListBase libraries(continuous);
    EXPECT_EQ(AppendContinuous(libraries, path_.c_str(), kCategoryDll), 3u);
    EXPECT_EQ(libraries[2].platform, 0);
    EXPECT_EQ(AppendReverse(libraries, path_.c_str(), kCategoryDylib), 4u);
    EXPECT_EQ(std::string(libraries[3].name), "REVERSE_lib");
    EXPECT_EQ(libraries[3].platform, 2);
}

TEST_F(ComponentListsTest, ReadingOverAListKeepsItsLongerLength) {
    CListBase list;
    list.resize(4);
    std::snprintf(list[3].name, sizeof(list[3].name), "kept");
    EXPECT_EQ(ReadContinuous(list, path_.c_str()), 2u);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_STREQ(list[0].name, "CONTINUOUS_loader64");
    EXPECT_STREQ(list[3].name, "kept");
}

TEST_F(ComponentListsTest, MainSectionsOfInstalledTypesOnly) {
    CInstalledList installed;
    installed.push_back(installedModule("LOADER64", 1, 10));
    installed.push_back(installedModule("em003", 1, 0));  // installed for x64, offered for x86
    ZIdoduvList main;
    EXPECT_EQ(ReadMain(main, path_.c_str(), installed, nullptr), 1u);
    EXPECT_STREQ(main[0].name, "loader64");
    EXPECT_EQ(main[0].flags, kComponentHasBuild | kComponentToFetch | kComponentSelected);

    // A host that asks to skip the main sections gets every installed module marked done.
    UPDATER_SETTINGS settings{};
    settings.options = kUpdaterOptionSkipMainSections2;
    ZIdoduvList skipped;
    EXPECT_EQ(ReadMain(skipped, path_.c_str(), installed, &settings), 0u);
    EXPECT_EQ(installed[0].flags & kInstalledNothingToDo, kInstalledNothingToDo);
    EXPECT_EQ(installed[1].flags & kInstalledNothingToDo, kInstalledNothingToDo);
}

TEST_F(ComponentListsTest, MergeMainOnlyAddsFlagsToHeldEntries) {
    CListBase list;
    list.push_back(entry({.build = 1, .flags = kComponentSelected, .name = "EM004"}));
    list.push_back(entry({.build = 1, .flags = kComponentWithdrawn, .name = "em003"}));
    EXPECT_EQ(MergeMain(list, path_.c_str(), kCategoryEngine), 4u);
    // em004 was held: it keeps its build and gains nothing but the (empty) bits; the withdrawn
    // em003 does not count as held, loader64 is new.
    EXPECT_EQ(namesOf(list), "EM004,em003,loader64,em003");
    EXPECT_EQ(list[0].build, 1u);
    EXPECT_EQ(list[3].build, 30u);
    // Pico and component categories are never merged from the main sections.
    EXPECT_EQ(MergeMain(list, path_.c_str(), kCategoryPico), 4u);

    EXPECT_EQ(MergeRecord(list, entry({.build = 99, .name = "em004"}), kComponentMirrored), 4u);
    EXPECT_EQ(list[0].flags, kComponentSelected | kComponentMirrored);
    EXPECT_EQ(list[0].build, 1u);
}

TEST_F(ComponentListsTest, NamedSectionsSplitAtAnyRunOfSeparators) {
    CComponentList list;
    EXPECT_EQ(AddByNames(list, path_.c_str(), " em003,\t, em004  missing,PICO_x", 0x10), 2u);
    EXPECT_EQ(namesOf(list), "em003,em004");
    EXPECT_EQ(list[0].flags & 0x10u, 0x10u);
}

TEST(ComponentListLookups, WithdrawnEntriesMatchOnlyWhereAllowed) {
    CListBase list;
    list.push_back(entry({.level = 1, .build = 5, .prefixKind = kPrefixContinuous, .name = "a"}));
    list.push_back(entry({.level = 1, .build = 6, .prefixKind = kPrefixContinuous, .name = "b"}));
    Withdraw(list, kCategoryEngine, "EM001", 1, 1, kPrefixContinuous);
    list.push_back(entry({.level = 1, .build = 7, .prefixKind = kPrefixContinuous, .name = "c"}));
    ASSERT_EQ(list[0].flags, kComponentWithdrawn);
    ASSERT_EQ(list[1].flags, kComponentWithdrawn);

    EXPECT_EQ(ByTypePlatformLevel(list, "em001", 1, 1), 2);
    EXPECT_EQ(ByTypePlatformLevelKind(list, "em001", 1, 1, kPrefixContinuous), 2);
    EXPECT_EQ(ByTypePlatformBuild(list, "em001", 1, 5), -1);
    EXPECT_EQ(ByCategoryName(list, kCategoryEngine, "B"), -1);
    EXPECT_EQ(EngineLevel(list, "em001", 1, 1, false), 2);
    EXPECT_EQ(EngineLevel(list, "em001", 1, 1, true), 0);
    EXPECT_EQ(CategoryTypePlatform(list, kCategoryEngine, "em001", 1, 1), 1);
    EXPECT_EQ(ByCategoryTypePlatformFlags(list, kCategoryEngine, "em001", 1, kComponentWithdrawn),
              -1);

    _COMPONENT_INFO like = list[2];
    like.base = 3;
    EXPECT_EQ(ByAll(list, like), -1);
    like.base = list[2].base;
    EXPECT_EQ(ByAll(list, like), 2);
}

TEST(ComponentListOperations, FetchMarksAndSizes) {
    CListBase list;
    list.push_back(entry({.size = 100, .flags = kComponentToFetch | kComponentAvailable}));
    list.push_back(entry({.size = 20, .flags = kComponentToFetch | kComponentWithdrawn}));
    list.push_back(entry({.size = 3, .flags = kComponentMirrored}));
    list.push_back(entry({.size = 4000, .flags = kComponentToFetch}));
    list.push_back(entry({.size = 50000, .flags = kComponentNamesVersionFile}));
    EXPECT_EQ(DownloadSize(list, 7), 7 + 3 + 4000);
    EXPECT_EQ(FirstToFetch(list, false), 3);
    EXPECT_EQ(FirstToFetch(list, true), 2);
    EXPECT_EQ(CountToFetch(list, false), 1u);
    EXPECT_EQ(CountToFetch(list, true), 2u);
    EXPECT_EQ(FirstReference(list), 4);
    EXPECT_EQ(ClearFlags(list, "EM001", 1, kComponentToFetch), 5u);
    EXPECT_EQ(FirstToFetch(list, false), -1);
    EXPECT_EQ(CountToFetch(list, false), 0u);
}

TEST(ComponentListOperations, RemovingEntriesDeletesTheirFiles) {
    test_support::TempDir dir;
    const std::string folder = dir.path().string();
    CListBase list;
    for (const char* name : {"a.nup", "b.nup", "a.nup"}) {
        const std::string file = folder + "/" + name;
        test_support::writeFile(file, "x");
        list.push_back(entry({.platform = name[0] == 'b' ? 0 : 1, .file = file.c_str()}));
    }
    RemoveFile(list, folder.c_str(), "A.NUP");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(fs::exists(folder + "/a.nup"));
    RemoveOtherPlatforms(list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(fs::exists(folder + "/b.nup"));
}

TEST(ComponentListOperations, InstalledPathsComeFromTheContainerOfTheStepBase) {
    CListBase steps;
    steps.push_back(entry({.level = 1, .base = 10, .build = 11, .flags = kComponentSelected}));
    steps.push_back(entry({.level = 1, .base = 9, .build = 11, .flags = kComponentSelected}));
    steps.push_back(entry({.level = 1, .base = 10, .build = 11}));
    CListBase containers;
    containers.push_back(entry({.build = 10, .file = "/m/plain.dat"}));
    containers.push_back(
        entry({.build = 10, .flags = kComponentFromContainer, .file = "/m/em000_64.dat"}));
    CopyInstalledPaths(steps, containers);
    EXPECT_STREQ(steps[0].installedPath, "/m/em000_64.dat");
    EXPECT_STREQ(steps[1].installedPath, "");
    EXPECT_STREQ(steps[2].installedPath, "");
}

TEST(ComponentListOperations, PathsResolveAgainstTheSourceOnce) {
    CListBase list;
    list.push_back(entry({.file = "mod/em001.nup"}));
    list.push_back(entry({.file = "/root/em002.nup"}));
    list.push_back(entry({.file = "data0001"}));
    list.push_back(entry({.flags = kComponentResolved, .file = "kept.nup"}));
    ResolvePaths(list, "http://host.example/updates/v5");
    EXPECT_STREQ(list[0].file, "http://host.example/updates/v5/mod/em001.nup");
    EXPECT_STREQ(list[1].file, "http://host.example/root/em002.nup");
    EXPECT_STREQ(list[2].file, "data0001");
    EXPECT_STREQ(list[3].file, "kept.nup");
    for (const _COMPONENT_INFO& e : list)
        EXPECT_NE(e.flags & kComponentResolved, 0u);
    ResolvePaths(list, "http://other.example/");
    EXPECT_STREQ(list[0].file, "http://host.example/updates/v5/mod/em001.nup");
}

TEST(ComponentListOperations, ReferencesAreReadFromTheFileTheyName) {
    test_support::TempDir dir;
    const auto referenced = writeVersionFile(
        dir.path() / "upd2.ver",
        "{'LINK_main': {'category': 'engine', 'platform': 'x64', 'type': 'em009', 'build': '9'}}");
    const auto third = writeVersionFile(dir.path() / "third.ver",
                                        "{'LINK_main': {'ver': 'upd2.ver'}, 'other': {'a': '1'}}");
    CListBase list;
    list.push_back(entry({.flags = kComponentNamesVersionFile | kComponentResolved,
                          .name = "LINK_main",
                          .file = "UPD2.VER"}));
    list.push_back(
        entry({.flags = kComponentNamesVersionFile, .name = "LINK_main", .file = "upd3.ver"}));
    EXPECT_EQ(FirstReference(list), 0);
    ResolveReferences(list, referenced.c_str(), "upd2.ver", third.c_str());
    EXPECT_EQ(list[0].flags, kComponentHasBuild);
    EXPECT_EQ(list[0].build, 9u);
    EXPECT_STREQ(list[0].type, "em009");
    EXPECT_EQ(list[1].flags, kComponentNamesVersionFile);
    EXPECT_EQ(FirstReference(list), 1);
    EXPECT_EQ(test_support::runPython("import configparser\n"
                                      "c = configparser.ConfigParser()\n"
                                      "c.read(r\'\'\'" +
                                      third.path() +
                                      "\'\'\')\n"
                                      "print(c.sections())\n"),
              "['other']\n");
}

// The lookups made since it was made: searches for one name among a file's sections or a
// section's keys, and the stored names they tried. A scan of a short list tries at most the
// few names of the list, a probe of an index one or two; a scan of a long one tries half of
// it. So a bound on the names per search is a bound on the growth of a read with its file,
// counted, where a time would depend on the machine.
class IniLookupWork {
public:
    std::uint64_t searches() const { return legacy_control::iniNameSearches() - searches_; }
    std::uint64_t tried() const { return legacy_control::iniNamesTried() - tried_; }
    void expectBounded(std::uint64_t atLeast) const {
        EXPECT_GE(searches(), atLeast) << "the read looked its names up";
        EXPECT_LE(tried(), 2 * kIniIndexedFrom * searches())
            << "names tried by " << searches() << " searches";
    }

private:
    std::uint64_t searches_ = legacy_control::iniNameSearches();
    std::uint64_t tried_ = legacy_control::iniNamesTried();
};

// 4,000 sections of seven keys, a quarter under each prefix, every fifth a library: every
// reader of the lists takes what it should, and looks each section and key up in bounded
// work. A lookup once scanned the file's sections, about 2,000 names a search here.
TEST(ComponentListsLargeFile, EveryReaderTakesEverySectionOfAManySectionFile) {
    constexpr int kSections = 4000;
    test_support::TempDir dir;
    const auto file =
        writeVersionFile(dir.path() / "many.ver",
                         "{['', 'CONTINUOUS_', 'PRELIMINARY_', 'REVERSE_'][i % 4] + f'em{i:05}': "
                         "{'category': 'dll' if i % 5 == 0 else 'engine', 'platform': 'x64', "
                         "'type': f'em{i:05}', 'build': str(i + 1), 'level': '1', 'base': str(i), "
                         "'file': f'em{i:05}.nup'} for i in range(" +
                             std::to_string(kSections) + ")}");
    // What each reader should take, counted from the same rule.
    auto count = [&](int prefix, bool library) {
        std::size_t n = 0;
        for (int i = 0; i < kSections; ++i)
            n += i % 4 == prefix && (i % 5 == 0) == library;
        return n;
    };

    {
        const IniLookupWork work;  // the first reader parses the file too
        CListBase continuous;
        EXPECT_EQ(ReadContinuous(continuous, file.c_str()), count(1, false));
        ASSERT_FALSE(continuous.empty());
        EXPECT_STREQ(continuous.front().name, "CONTINUOUS_em00001");
        EXPECT_STREQ(continuous.back().name, "CONTINUOUS_em03997");
        EXPECT_EQ(continuous.back().build, 3998u);
        EXPECT_EQ(continuous.back().base, 3997);
        EXPECT_EQ(continuous.back().level, 1);
        EXPECT_STREQ(continuous.back().file, "em03997.nup");
        work.expectBounded(kSections);
    }
    {
        const IniLookupWork work;
        CListBase preliminary;
        EXPECT_EQ(ReadPreliminary(preliminary, file.c_str()), count(2, false));
        EXPECT_STREQ(preliminary.back().name, "PRELIMINARY_em03998");
        CListBase reverse;
        EXPECT_EQ(ReadReverse(reverse, file.c_str()), count(3, false));
        EXPECT_STREQ(reverse.back().type, "em03999");
        work.expectBounded(kSections / 2);
    }
    {
        const IniLookupWork work;
        CListBase libraries;
        EXPECT_EQ(AppendContinuous(libraries, file.c_str(), kCategoryDll), count(1, true));
        EXPECT_STREQ(libraries.back().name, "CONTINUOUS_em03985");
        EXPECT_EQ(AppendReverse(libraries, file.c_str(), kCategoryDll),
                  count(1, true) + count(3, true));
        EXPECT_STREQ(libraries.back().name, "REVERSE_em03995");
        work.expectBounded(kSections / 2);
    }
    {
        // The merge appends every plain library section but the one a live entry names.
        const IniLookupWork work;
        CListBase merged;
        merged.push_back(entry({.build = 1, .category = kCategoryDll, .name = "EM00020"}));
        EXPECT_EQ(MergeMain(merged, file.c_str(), kCategoryDll), count(0, true));
        EXPECT_EQ(merged[0].build, 1u);
        EXPECT_STREQ(merged[1].name, "em00000");
        EXPECT_STREQ(merged[2].name, "em00040");
        EXPECT_STREQ(merged.back().name, "em03980");
        work.expectBounded(kSections / 4);
    }
    {
        const IniLookupWork work;
        CInstalledList installed;
        installed.push_back(installedModule("EM00004", 1, 1));
        installed.push_back(installedModule("em03996", 1, 1));
        ZIdoduvList main;
        EXPECT_EQ(ReadMain(main, file.c_str(), installed, nullptr), 2u);
        EXPECT_STREQ(main[0].name, "em00004");
        EXPECT_STREQ(main[1].name, "em03996");
        EXPECT_EQ(main[1].build, 3997u);
        work.expectBounded(kSections / 4);
    }
}

// One section of 20,000 keys, the record's own keys among them and one of them last, read
// whole: parsing it once looked each new key up among all the keys before it.
TEST(ComponentListsLargeFile, AReaderTakesTheRecordOfAManyKeySection) {
    constexpr int kKeys = 20000;
    test_support::TempDir dir;
    const auto file = writeVersionFile(
        dir.path() / "long.ver",
        "{'loader64': {'category': 'engine', 'platform': 'x64', 'type': 'loader64', "
        "**{f'x{i}': str(i) for i in range(" +
            std::to_string(kKeys) + ")}, 'build': '77'}}");
    const IniLookupWork work;
    CInstalledList installed;
    installed.push_back(installedModule("loader64", 1, 1));
    ZIdoduvList main;
    ASSERT_EQ(ReadMain(main, file.c_str(), installed, nullptr), 1u);
    EXPECT_EQ(main[0].build, 77u);
    EXPECT_STREQ(main[0].type, "loader64");
    char value[16];
    EXPECT_EQ(IniGetString("LOADER64", "X19999", "", value, sizeof value, file.c_str()), 5u);
    EXPECT_STREQ(value, "19999");
    EXPECT_EQ(IniGetString("loader64", "x20000", "none", value, sizeof value, file.c_str()), 4u);
    work.expectBounded(kKeys);
}

}  // namespace
