/*
 * Tests the file names and paths that ApplicationFileLocations gives, using real entries in
 * temporary folders. Most tests create a TempRoot, ask the shared instance for a path, then add or
 * remove files and ask again to see which candidate wins. The last test goes through
 * PlainLocations to reach the base class's own lookups. Paths are compared as strings, since the
 * expected ones are std::filesystem paths and PlainLocations shows the class returning Boost ones.
 */
#include "ETWMonitorCommon/Utility/ApplicationFileLocations.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "support/ScopedEnvironment.h"
#include "support/TempRoot.h"

namespace {

namespace sfs = std::filesystem;
using test_support::TempRoot;

// The tests change files and the environment between calls and expect new answers, so the shared
// instance must not cache what it found.
const ApplicationFileLocations& locations() {
    return ApplicationFileLocations::instance();
}

// Creates the missing parent folders too, so a test can name a nested path directly.
void touch(const sfs::path& path) {
    sfs::create_directories(path.parent_path());
    test_support::writeFile(path, "");
}

TEST(ApplicationFileLocations, NamesPerKind) {
    struct Case {
        int kind;
        const wchar_t* config;
        const wchar_t* policy;
        const char* dataDir;
    };
    // Kinds 0 and 1 have names of their own. The other two values tested, 2 and 7, get names that
    // consist of the "Norv/" prefix and the suffix alone.
    const Case cases[] = {
        {0, L"hvconnector.ini", L"hvconnector.policy.ini", "Norv/norvs_hva"},
        {1, L"hvserver.ini", L"hvserver.policy.ini", "Norv/norvs_hvs"},
        {2, L"Norv/.ini", L"Norv/.policy.ini", "Norv/"},
        {7, L"Norv/.ini", L"Norv/.policy.ini", "Norv/"},
    };
    for (const Case& c : cases) {
        const auto kind = static_cast<ApplicationKind>(c.kind);
        EXPECT_EQ(ApplicationFileLocations::getConfigFileName(kind), c.config) << c.kind;
        EXPECT_EQ(ApplicationFileLocations::getPolicyFileName(kind), c.policy) << c.kind;
        EXPECT_EQ(ApplicationFileLocations::getAppDataDirName(kind).string(), c.dataDir) << c.kind;
    }
}

TEST(ApplicationFileLocations, FoldersLieUnderTheRoot) {
    TempRoot root;
    EXPECT_EQ(locations().getApplicationSupportDir().string(), root.appSupport().string());
    EXPECT_EQ(locations().getBundlePath(), root.bundle().string());
}

TEST(ApplicationFileLocations, RootFromEnvironmentWhenNotOverridden) {
    // A plain TempDir instead of a TempRoot, because here the root has to come from the
    // environment variable.
    test_support::TempDir dir;
    test_support::ScopedEnvironment env;
    // The trailing slash must not show up as a doubled separator in the result.
    env.set("NORVS_ROOT", dir.path().string() + "/");
    EXPECT_EQ(locations().getApplicationSupportDir().string(),
              (dir.path() / "Library/Application Support").string());
    env.set("NORVS_ROOT", "");
    EXPECT_EQ(locations().getApplicationSupportDir().string(), "/Library/Application Support");
}

TEST(ApplicationFileLocations, HipsLibraryPrefersLibrariesFolder) {
    TempRoot root;
    const sfs::path macos = root.bundle() / "Contents/MacOS";
    const sfs::path inLibraries = macos / "Libraries/libwardhook.dylib";
    const sfs::path beside = macos / "libwardhook.dylib";

    // Neither present: the path beside the executable, not probed.
    EXPECT_EQ(locations().getHipsLibraryPath().string(), beside.string());

    touch(beside);
    EXPECT_EQ(locations().getHipsLibraryPath().string(), beside.string());
    // Both files exist now, and the one in the Libraries folder wins.
    touch(inLibraries);
    EXPECT_EQ(locations().getHipsLibraryPath().string(), inLibraries.string());

    // Any kind of entry counts, a folder too; a link to nothing does not.
    sfs::remove(inLibraries);
    sfs::create_directory(inLibraries);
    EXPECT_EQ(locations().getHipsLibraryPath().string(), inLibraries.string());
    // The folder has to go first, since a link cannot be created under a name that is taken.
    sfs::remove(inLibraries);
    sfs::create_symlink(macos / "missing", inLibraries);
    // The file created beside the executable earlier is still there and is the answer again.
    EXPECT_EQ(locations().getHipsLibraryPath().string(), beside.string());
}

TEST(ApplicationFileLocations, DefaultConfigFileFromResourcesElseBundleFolder) {
    TempRoot root;
    // Not required to exist.
    EXPECT_EQ(locations().getDefaultConfigFilePath().string(),
              (root.bundle() / "hvconnector.ini").string());
    const sfs::path resource = root.bundle() / "Contents/Resources/hvconnector.ini";
    // The same call now finds the file in the resources and prefers it to the path in the bundle
    // folder.
    touch(resource);
    EXPECT_EQ(locations().getDefaultConfigFilePath().string(), resource.string());
}

// An implementation that keeps the base class's bodies.
class PlainLocations final : public ApplicationFileLocations {
public:
    explicit PlainLocations(std::string bundle) : bundle_(std::move(bundle)) {}
    boost::filesystem::path getApplicationSupportDir() const override { return {}; }
    std::string getBundlePath() const override { return bundle_; }

private:
    std::string bundle_;
};

TEST(ApplicationFileLocations, BaseDefaultsLookBesideTheBundle) {
    test_support::TempDir dir;
    // Tool.app is never created: its path alone gives the folder to search and the name Tool.ini.
    const PlainLocations plain((dir.path() / "Tool.app").string());

    // With neither file present the answer is still Tool.ini. Once hv.ini exists it is used in its
    // place, until Tool.ini exists too and takes precedence.
    EXPECT_EQ(plain.getDefaultConfigFilePath().string(), (dir.path() / "Tool.ini").string());
    touch(dir.path() / "hv.ini");
    EXPECT_EQ(plain.getDefaultConfigFilePath().string(), (dir.path() / "hv.ini").string());
    touch(dir.path() / "Tool.ini");
    EXPECT_EQ(plain.getDefaultConfigFilePath().string(), (dir.path() / "Tool.ini").string());
    EXPECT_TRUE(PlainLocations("").getDefaultConfigFilePath().empty());

    // Unlike the lookup tested above, which falls back to a path that need not exist, the base
    // version throws when the library is missing.
    EXPECT_THROW(plain.getHipsLibraryPath(), boost::filesystem::filesystem_error);
    touch(dir.path() / "Libraries/libwardhook.dylib");
    // The result has its symbolic links resolved, so the expected path is made canonical as well;
    // the temporary folder may itself lie behind a link.
    EXPECT_EQ(plain.getHipsLibraryPath().string(),
              sfs::canonical(dir.path() / "Libraries/libwardhook.dylib").string());
}

}  // namespace
