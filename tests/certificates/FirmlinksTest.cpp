/*
 * Checks a table that maps firmlink paths to their places on the data volume and back, loaded from
 * a tab-separated text file. Each table test writes such a file, constructs a table from it and
 * then queries the entries and the error kept from loading. Bad lines cost only themselves, so the
 * remaining entries stay usable. The final test is separate and covers process-wide hooks that
 * resolve alias files.
 */
#include "certificates/Firmlinks.h"

#include <string>

#include <gtest/gtest.h>

#include "legacy/platform/OsFinalPath.h"
#include "legacy/platform/OsLastError.h"
#include "platform/CoreFoundation/CoreFoundation_control.h"
#include "support/FileTestSupport.h"

namespace {

class FileFirmlinks : public Firmlinks {
public:
    // load() is called here and not from the base constructor: by now path_ is set and a virtual
    // call reaches this class's filePath().
    explicit FileFirmlinks(std::string path) : path_(std::move(path)) { load(); }
    std::string filePath() const override { return path_; }

private:
    std::string path_;
};

class FirmlinksTest : public ::testing::Test {
protected:
    std::string write(const std::string& content) {
        return folder_.addFile("firmlinks", content).string();
    }
    test_support::TempFolder folder_;
};

TEST_F(FirmlinksTest, LinesBecomeEntriesBothWays) {
    // The left column is the firmlink, the right one its path below /System/Volumes/Data. Trailing
    // slashes are dropped and the blank line is no error.
    FileFirmlinks table(
        write("/Applications/\tApplications/\n\n/Users\tUsers\n/Library\tLibrary\n"));
    EXPECT_EQ(table.lastError().first, 0);
    // The side names the form wanted as the result. Only the matching prefix is exchanged, so
    // "/x.app" survives below.
    EXPECT_EQ(table.translate("/Applications", Firmlinks::Side::DataVolume),
              "/System/Volumes/Data/Applications");
    EXPECT_EQ(table.translate("/System/Volumes/Data/Applications/x.app", Firmlinks::Side::Firmlink),
              "/Applications/x.app");
    EXPECT_EQ(table.translate("/Users/a/b", Firmlinks::Side::DataVolume),
              "/System/Volumes/Data/Users/a/b");
    // Prefixes match whole path components, and an empty string means that no entry applies.
    EXPECT_EQ(table.translate("/Usersx", Firmlinks::Side::DataVolume), "");
    EXPECT_EQ(table.translate("/bin/ls", Firmlinks::Side::DataVolume), "");
    // Here the side says which form the argument has. An entry equal to the argument counts as
    // under it.
    EXPECT_TRUE(table.hasEntriesUnder("/Users", Firmlinks::Side::Firmlink));
    EXPECT_FALSE(table.hasEntriesUnder("/Use", Firmlinks::Side::Firmlink));
    EXPECT_EQ(table.valuesUnder("/System/Volumes/Data", Firmlinks::Side::DataVolume).size(), 3U);
    EXPECT_TRUE(Firmlinks::isUnderDataVolume("/System/Volumes/Data"));
    EXPECT_TRUE(Firmlinks::isUnderDataVolume("/System/Volumes/Data/Users"));
    EXPECT_FALSE(Firmlinks::isUnderDataVolume("/System/Volumes/DataX"));
}

TEST_F(FirmlinksTest, BadLinesAndNestedEntriesAreReportedAndSkipped) {
    FileFirmlinks nested(
        write("no tab here\n\tempty\n/Library\tLibrary\n/Library/Caches\tCaches\n"
              "/Library/Other\tOther\n/Users\tUsers\n"));
    // All messages are gathered in one string under a single code. "/Library/Other" is compared
    // with "/Library" because the skipped "/Library/Caches" does not become the previous entry.
    EXPECT_EQ(
        nested.lastError(),
        std::make_pair(std::int32_t{7},
                       std::string("ERROR: Line has incorrect format: 'no tab here'. Line has "
                                   "incorrect format: '\tempty'. Firmlink paths overlapping, "
                                   "next: '/Library/Caches', prev: '/Library'. Firmlink paths "
                                   "overlapping, next: '/Library/Other', prev: '/Library'.")));
    EXPECT_EQ(nested.keys(Firmlinks::Side::Firmlink),
              (std::vector<std::string>{"/Library", "/Users"}));
    // The shift binds tighter than the '|': the upper 32 bits hold the load error's 7, the lower
    // ones 2.
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{7} << 32 | 2);

    // /Library-x sorts between /Library and /Library/Caches: only neighbours are compared,
    // and it is no child of /Library either, so all three stay.
    FileFirmlinks neighbours(write("/Library\tLibrary\n/Library-x\tLx\n/Library/Caches\tCaches\n"));
    EXPECT_EQ(neighbours.lastError().first, 0);
    EXPECT_EQ(neighbours.keys(Firmlinks::Side::Firmlink),
              (std::vector<std::string>{"/Library", "/Library-x", "/Library/Caches"}));
}

TEST_F(FirmlinksTest, MissingFileLeavesTheTableEmpty) {
    const std::string path = (folder_.path() / "absent").string();
    FileFirmlinks table(path);
    EXPECT_EQ(table.lastError(),
              std::make_pair(std::int32_t{11}, "ERROR: File " + path + " not found."));
    EXPECT_TRUE(table.keys(Firmlinks::Side::Firmlink).empty());
    EXPECT_EQ(table.translate("/Users", Firmlinks::Side::DataVolume), "");
}

// The program installs the hooks: an alias file's final path is then its target's.
TEST(FinalPathHooks, InstalledHooksLeadAnAliasToItsTarget) {
    test_support::TempFolder folder;
    const std::string target = folder.addFile("report.pdf", "pdf").string();
    const std::string alias = folder.addFile("report alias", "bookmark-report").string();
    const std::string bookmark = "bookmark-report";
    // The alias file's content is the key: these bytes must equal the text written to it above.
    platform_control::setBookmarkTarget({bookmark.begin(), bookmark.end()}, target);
    InstallFinalPathHooks();
    const std::optional<std::string> resolved = OsFinalPathOfPath(alias.c_str(), 0);
    const std::optional<std::string> plain = OsFinalPathOfPath(target.c_str(), 0);
    // Hooks and bookmarks are global, so both are reset before the first ASSERT, which could leave
    // the test early and carry them into later ones.
    OsSetFinalPathHooks({});
    platform_control::clearBookmarks();
    ASSERT_TRUE(resolved && plain);
    EXPECT_EQ(*resolved, *plain);
    EXPECT_NE(OsFinalPathOfPath(alias.c_str(), 0), plain) << "without hooks an alias is itself";
}

}  // namespace
