#include "libwardhook/macho/DylibResolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libwardhook/macho/MachoFixtures.h"

namespace macOS_hips {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::writeFile;

// A copy of the fixtures' movable set (whose names are all relative to its own files) in
// `folder`.
fs::path copyMovable(const test_support::MachoFixtures& fixtures, const fs::path& folder) {
    fs::copy(fixtures("movable"), folder,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return folder;
}

// Our working folder is `folder` while this lives.
class InWorkingFolder {
public:
    explicit InWorkingFolder(const fs::path& folder) : saved_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~InWorkingFolder() { fs::current_path(saved_); }
    InWorkingFolder(const InWorkingFolder&) = delete;
    InWorkingFolder& operator=(const InWorkingFolder&) = delete;

private:
    fs::path saved_;
};

TEST(DylibResolver, DecidePathByPrefix) {
    const struct {
        std::string name;
        LoadKind kind;
        std::string rest;
    } cases[] = {
        {"/usr/lib/libz.dylib", LoadKind::Absolute, "/usr/lib/libz.dylib"},
        {"@executable_path/../Frameworks/X", LoadKind::ExecutablePath, "/../Frameworks/X"},
        {"@loader_path/libc.dylib", LoadKind::LoaderPath, "/libc.dylib"},
        {"@rpath/libx.dylib", LoadKind::RunPath, "/libx.dylib"},
        {"@RPATH/libx.dylib", LoadKind::Absolute, "@RPATH/libx.dylib"},
        {"libx.dylib@rpath", LoadKind::Absolute, "libx.dylib@rpath"},
        {"", LoadKind::Absolute, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_path(c.name), std::pair(c.kind, c.rest)) << c.name;
    }
}

TEST(DylibResolver, ResolveLoadJoinsTextsAsTheyAre) {
    TempDir dir;
    const auto a = (dir.path() / "a").string();
    const auto b = (dir.path() / "b").string();
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    writeFile(b + "/libx.dylib", "");
    writeFile(a + "/liby.dylib", "");
    writeFile(b + "/liby.dylib", "");
    const std::vector<std::string> rpaths = {a, b};
    const struct {
        std::string name;
        std::vector<std::string> rpaths;
        std::optional<std::string> path;
    } cases[] = {
        {"@rpath/libx.dylib", rpaths, b + "/libx.dylib"},
        {"@rpath/liby.dylib", rpaths, a + "/liby.dylib"},  // the first run path that has it
        {"@rpath/libz.dylib", rpaths, std::nullopt},
        {"@rpath/libx.dylib", {}, std::nullopt},
        {"@loader_path/../Frameworks/Y", rpaths, "/opt/app/lib/../Frameworks/Y"},
        {"@executable_path/../lib/w", rpaths, "/Applications/A.app/Contents/MacOS/../lib/w"},
        // Only run-path names are checked on disk.
        {"/nonexistent/libq.dylib", rpaths, "/nonexistent/libq.dylib"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            resolve_load(c.name, "/Applications/A.app/Contents/MacOS", "/opt/app/lib", c.rpaths),
            c.path)
            << c.name;
    }
}

// Run paths that start with "@executable_path" or "@loader_path" are expanded as in a name;
// a candidate that comes out relative is not resolved, whatever our working folder holds.
TEST(DylibResolver, ResolveLoadExpandsRunPathsAndResolvesNothingRelative) {
    TempDir dir;
    const std::string executable = (dir.path() / "A.app/Contents/MacOS").string();
    const std::string loader = (dir.path() / "lib").string();
    fs::create_directories(executable);
    fs::create_directories(dir.path() / "A.app/Contents/Frameworks");
    fs::create_directories(loader);
    fs::create_directories(dir.path() / "rel");
    writeFile(dir.path() / "A.app/Contents/Frameworks/libf.dylib", "");
    writeFile(loader + "/libl.dylib", "");
    // What a relative candidate would find in our working folder.
    writeFile(dir.path() / "rel/libx.dylib", "");
    writeFile(dir.path() / "libx.dylib", "");
    const InWorkingFolder in(dir.path());
    const struct {
        std::string name;
        std::vector<std::string> rpaths;
        std::optional<std::string> path;
    } cases[] = {
        {"@rpath/libf.dylib",
         {"@executable_path/../Frameworks"},
         executable + "/../Frameworks/libf.dylib"},
        {"@rpath/libl.dylib", {"@loader_path/."}, loader + "/./libl.dylib"},
        {"@rpath/libl.dylib", {"@loader_path"}, loader + "/libl.dylib"},
        // The first run path that holds it, past one whose expansion does not.
        {"@rpath/libl.dylib", {"@executable_path/.", "@loader_path/."}, loader + "/./libl.dylib"},
        {"@rpath/libx.dylib", {"rel"}, std::nullopt},
        {"@rpath/libx.dylib", {"rel", dir.path().string()}, dir.path().string() + "/libx.dylib"},
        {"@rpath/libx.dylib", {"@rpath/../rel"}, std::nullopt},
        {"libx.dylib", {}, std::nullopt},
        {"rel/libx.dylib", {}, std::nullopt},
        {"@loader_path/libl.dylib", {}, loader + "/libl.dylib"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_load(c.name, executable, loader, c.rpaths), c.path)
            << c.name << " with " << (c.rpaths.empty() ? "" : c.rpaths.front());
    }
    // Directories that are relative themselves (an executable given by a relative path).
    EXPECT_EQ(resolve_load("@executable_path/libx.dylib", ".", loader, {}), std::nullopt);
    EXPECT_EQ(resolve_load("@loader_path/libx.dylib", executable, "rel", {}), std::nullopt);
}

// Every fixture, thin or universal, executable or library, against the closure that
// llvm-otool-14's reading of the same files gives.
// The order is checked by hand on two of them.
TEST(DylibResolver, ClosureMatchesOtool) {
    const test_support::MachoFixtures fixtures;
    for (const char* root : {"bin/app", "bin/app-upward", "bin/app-universal", "lib/liba.dylib",
                             "lib/libb.dylib", "lib/libfat.dylib", "bin/app-plain"}) {
        const auto path = fixtures(root);
        const auto expected = test_support::otoolClosure(path);
        ASSERT_TRUE(expected) << root;
        const auto resolved = resolve_dylibs(path);
        ASSERT_TRUE(resolved) << root;
        std::set<std::string> got(resolved->begin(), resolved->end());
        EXPECT_EQ(got.size(), resolved->size()) << root << ": a path listed twice";
        // libb as root is in a cycle with libc: it is still read and listed once.
        const bool library = std::string(root).rfind("lib/", 0) == 0;
        if (library) {
            // A library given as root comes first.
            EXPECT_EQ(resolved->front(), path);
            got.erase(path);
        }
        EXPECT_EQ(got, *expected) << root;
    }

    const auto lib = [&](const std::string& name) { return fixtures(name); };
    // Loaded libraries are pushed in the order load, re-export, upward, weak and taken
    // last-pushed first; libgone, a weak library deleted after linking, is left out.
    EXPECT_EQ(
        resolve_dylibs(lib("bin/app")),
        (std::vector<std::string>{lib("bin") + "/../lib/libw.dylib", lib("sys/libSystem.B.dylib"),
                                  lib("lib/libb.dylib"), lib("lib/libc.dylib"),
                                  lib("lib/liba.dylib"), lib("lib/libr.dylib")}));
    EXPECT_EQ(resolve_dylibs(lib("bin/app-upward")),
              (std::vector<std::string>{lib("bin") + "/../lib/libw.dylib", lib("lib/libb.dylib"),
                                        lib("lib/libc.dylib"), lib("sys/libSystem.B.dylib"),
                                        lib("lib/liba.dylib"), lib("lib/libr.dylib")}));
    EXPECT_EQ(resolve_dylibs(lib("bin/app-plain")), std::vector<std::string>());
}

TEST(DylibResolver, FailuresOfNonWeakDependencies) {
    // Replaces and removes libraries of its set.
    const test_support::MachoFixtures fixtures(test_support::MachoFixtures::Set::Scratch);
    const std::vector<dylib_info> good = {{fixtures("lib/liba.dylib")},
                                          {fixtures("lib/libr.dylib")}};
    std::vector<dylib_info> bad = good;
    bad.insert(bad.begin() + 1, dylib_info{fixtures("gone/libgone.dylib")});
    EXPECT_TRUE(process_dylibs(good, true));
    EXPECT_FALSE(process_dylibs(bad, true));
    EXPECT_TRUE(process_dylibs(bad, false));

    // A library linked by plain path and deleted since.
    EXPECT_EQ(test_support::otoolClosure(fixtures("bin/app-missing")), std::nullopt);
    EXPECT_EQ(resolve_dylibs(fixtures("bin/app-missing")), std::nullopt);
    // The root cannot be read.
    EXPECT_EQ(resolve_dylibs(fixtures("nothing-here")), std::nullopt);
    EXPECT_EQ(resolve_dylibs(fixtures("lib")), std::nullopt);
    // A dependency that is no library: libb's file replaced by an executable.
    std::filesystem::copy_file(fixtures("bin/app-plain"), fixtures("lib/libb.dylib"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(resolve_dylibs(fixtures("bin/app")), std::nullopt);
    // A run path that holds no match: libc finds libb only through its run path.
    std::filesystem::remove(fixtures("lib/libb.dylib"));
    EXPECT_EQ(resolve_dylibs(fixtures("lib/libc.dylib")), std::nullopt);
}

// An application whose library sits beside it, found through its run path "@loader_path/.",
// resolves the same from any working folder of ours, even one that holds a file at the
// relative path the unexpanded run path would give.
TEST(DylibResolverSpellings, RunPathOfTheAppsOwnFolderFromAnyWorkingFolder) {
    const test_support::MachoFixtures fixtures;
    TempDir dir;
    const fs::path root = copyMovable(fixtures, dir.path() / "set");
    const fs::path decoy = dir.path() / "decoy";
    fs::create_directories(decoy / "@loader_path");
    fs::copy_file(root / "libbeside.dylib", decoy / "@loader_path/libbeside.dylib");
    const std::vector<std::string> expected{root.string() + "/./libbeside.dylib"};
    for (const fs::path& folder : {fs::path("/"), root, decoy}) {
        const InWorkingFolder in(folder);
        EXPECT_EQ(resolve_dylibs((root / "app-rpath").string()), expected) << folder;
    }
}

}  // namespace
}  // namespace macOS_hips
