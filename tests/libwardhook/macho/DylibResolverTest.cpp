#include "libwardhook/macho/DylibResolver.h"

#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libwardhook/FolderOpenCount.h"
#include "libwardhook/macho/CountedWalkCalls.h"
#include "libwardhook/macho/MachoFixtures.h"
#include "libwardhook/macho/MachoWriter.h"
#include "support/CapturedLog.h"

namespace macOS_hips {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FolderOpenCount;
using test_support::TempDir;
using test_support::withWeakLibraries;
using test_support::writeFile;

// More opens of one file than a walk that ends ever makes.
constexpr int kRunawayOpens = 50;

struct CountedWalk {
    std::optional<std::vector<std::string>> listed;
    std::map<std::string, int> opens;
    // The walk did not end by itself.
    bool stopped = false;
};

// Resolves `root`/`image` while counting the opens below `root`. A walk that opens one file
// more than kRunawayOpens times, or runs for half a minute, is stopped by moving the folder
// away: every later open fails, and the walk ends with what it has.
CountedWalk walkCountingOpens(const fs::path& root, const std::string& image) {
    FolderOpenCount count(root);
    CountedWalk walk;
    std::atomic<bool> done{false};
    std::thread walker([&] {
        walk.listed = resolve_dylibs((root / image).string());
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done) {
        std::this_thread::sleep_for(20ms);
        count.collect();
        if (!walk.stopped &&
            (count.most() > kRunawayOpens || std::chrono::steady_clock::now() > deadline)) {
            fs::rename(root, root.string() + ".stopped");
            walk.stopped = true;
        }
    }
    walker.join();
    count.collect();
    walk.opens = count.opens;
    return walk;
}

// A copy of the fixtures' movable set (whose names are all relative to its own files) in
// `folder`.
fs::path copyMovable(const test_support::MachoFixtures& fixtures, const fs::path& folder) {
    fs::copy(fixtures("movable"), folder,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return folder;
}

// A library of the fixtures' movable set that names no other, to be copied into a walk's files.
std::string leafLibrary(const test_support::MachoFixtures& fixtures) {
    return withWeakLibraries(test_support::readFile(fixtures("movable/libbeside.dylib")), {});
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
        // But no name longer than a path can be is a file.
        {"/" + std::string(PATH_MAX - 2, 'q'), rpaths, "/" + std::string(PATH_MAX - 2, 'q')},
        {"/" + std::string(PATH_MAX - 1, 'q'), rpaths, std::nullopt},
        {"@loader_path/" + std::string(PATH_MAX, 'q'), rpaths, std::nullopt},
        {"@rpath/libx.dylib", {"/" + std::string(PATH_MAX, 'r'), b}, b + "/libx.dylib"},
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

// Libraries that name themselves, or each other, under other spellings of their own paths,
// and one library reached under two spellings (a framework's version link): each file is
// opened once and listed once, under the spelling that reached it first.
TEST(DylibResolverSpellings, EachFileIsOpenedAndListedOnce) {
    const test_support::MachoFixtures fixtures;
    const struct {
        std::string app;
        std::vector<std::string> listed;
    } cases[] = {
        // Names itself as a weak library: "@loader_path/./libchain.dylib".
        {"app-chain", {"libchain.dylib"}},
        // Names itself twice, as "@loader_path/./" and "@loader_path//": every read of it
        // would bring two new spellings, and the walk would never end.
        {"app-tree", {"libtree.dylib"}},
        // Names itself as a library it needs: "@loader_path/sub/../libupdown.dylib".
        {"app-updown", {"libupdown.dylib"}},
        // libcycle1 -> libcycle2 -> "@loader_path/./libcycle1.dylib".
        {"app-cycle", {"libcycle1.dylib", "libcycle2.dylib"}},
        // Versions/A/Two from the app, then Two (-> Versions/Current/Two) from libvia.
        {"app-two", {"libvia.dylib", "Two.framework/Versions/A/Two"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path root = copyMovable(fixtures, dir.path() / "set");
        const CountedWalk walk = walkCountingOpens(root, c.app);
        if (walk.stopped) {
            for (const auto& [path, count] : walk.opens) {
                ADD_FAILURE() << c.app << ": stopped, " << path << " opened " << count << " times";
            }
            continue;
        }
        std::vector<std::string> listed;
        std::map<std::string, int> opens{{c.app, 1}};
        for (const auto& name : c.listed) {
            listed.push_back((root / name).string());
            opens[name] = 1;
        }
        EXPECT_EQ(walk.listed, listed) << c.app;
        EXPECT_EQ(walk.opens, opens) << c.app;
    }
}

// A file that is no library (a bundle, an executable, a folder) or does not parse is opened
// once in a walk, however many names and spellings reach it, and every later name gets the
// answer the first got: a weak one is left out, one that is not weak fails the walk.
TEST(DylibResolverSpellings, AFileThatIsNoLibraryIsOpenedOnce) {
    const test_support::MachoFixtures fixtures;
    const auto spellings = [](const std::string& file) {
        return std::vector<std::string>{"@loader_path/" + file, "@loader_path/" + file,
                                        "@loader_path/./" + file, "@loader_path//" + file};
    };
    test_support::AddedCommands weakNames;
    for (const char* file : {"plugin.bundle", "notes.dylib", "folder.dylib", "app-chain"}) {
        for (const std::string& name : spellings(file)) {
            weakNames.weak.push_back(name);
        }
    }
    test_support::AddedCommands midNames;
    midNames.load = {"@loader_path/libmid.dylib"};
    midNames.weak = spellings("plugin.bundle");
    test_support::AddedCommands needsBundle;
    needsBundle.load = {"@loader_path/plugin.bundle"};
    const struct {
        const char* what;
        std::string image;
        test_support::AddedCommands added;
        // Below the set; absent for a walk that fails.
        std::optional<std::vector<std::string>> listed;
        std::map<std::string, int> opens;
    } cases[] = {
        {"weak names of each kind",
         "libweak.dylib",
         weakNames,
         std::vector<std::string>{"libweak.dylib"},
         {{"libweak.dylib", 1},
          {"plugin.bundle", 1},
          {"notes.dylib", 1},
          {"folder.dylib", 1},
          {"app-chain", 1}}},
        // libmid, read first, needs the bundle that the root's weak names met.
        {"a bundle needed after weak names met it",
         "libroot.dylib",
         midNames,
         std::nullopt,
         {{"libroot.dylib", 1}, {"libmid.dylib", 1}, {"plugin.bundle", 1}}},
        // An executable root that names itself.
        {"the root executable",
         "app-self",
         test_support::AddedCommands{
             {}, {"@executable_path/app-self", "@loader_path/./app-self"}, 0, {}},
         std::vector<std::string>{"./libbeside.dylib"},
         {{"app-self", 1}, {"libbeside.dylib", 1}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path root = copyMovable(fixtures, dir.path() / "set");
        const std::string library = test_support::readFile((root / "libbeside.dylib").string());
        std::string bundle = library;
        test_support::storeLe32(bundle, 12, MH_BUNDLE);
        writeFile(root / "plugin.bundle", bundle);
        writeFile(root / "notes.dylib", "not a Mach-O file\n");
        fs::create_directories(root / "folder.dylib");
        writeFile(root / "libmid.dylib", test_support::addCommands(library, needsBundle));
        const std::string base = c.image == std::string("app-self")
                                     ? test_support::readFile((root / "app-rpath").string())
                                     : library;
        writeFile(root / c.image, test_support::addCommands(base, c.added));

        const CountedWalk walk = walkCountingOpens(root, c.image);
        ASSERT_FALSE(walk.stopped) << c.what;
        std::optional<std::vector<std::string>> listed;
        if (c.listed) {
            listed.emplace();
            for (const auto& name : *c.listed) {
                listed->push_back(name.rfind("./", 0) == 0 ? root.string() + "/" + name
                                                           : (root / name).string());
            }
        }
        EXPECT_EQ(walk.listed, listed) << c.what;
        EXPECT_EQ(walk.opens, c.opens) << c.what;
    }
}

// The file opened is the one the walk remembers, not the one a look-up of its path saw before:
// here libb's path is made a second name of liba's file right after the walk looked it up,
// and the walk, which has read liba already, lists that file once, under its first name.
TEST(DylibResolverSpellings, AFileReplacedAfterItsLookUpIsKnownByTheFileOpened) {
    const test_support::MachoFixtures fixtures;
    const std::string leaf = leafLibrary(fixtures);
    TempDir dir;
    const fs::path root = dir.path() / "swap";
    fs::create_directories(root);
    writeFile(root / "liba.dylib", leaf);
    writeFile(root / "libb.dylib", leaf);
    const std::string top = (root / "libtop.dylib").string();
    writeFile(top, withWeakLibraries(leaf, {"@loader_path/liba.dylib", "@loader_path/libb.dylib"}));
    const std::string libb = (root / "libb.dylib").string();

    test_support::CountedWalkCalls counted;
    bool replaced = false;
    counted.afterStat = [&](const std::string& path) {
        if (path == libb && !replaced) {
            fs::create_hard_link(root / "liba.dylib", root / "libb.next");
            fs::rename(root / "libb.next", libb);
            replaced = true;
        }
    };
    const auto listed = resolve_dylibs(top);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(listed, (std::vector<std::string>{top, (root / "liba.dylib").string()}));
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

// A walk reads at most kMaxWalkImages images (its root included), lists the ones it read in
// walk order, and says once that it stopped; one that needs exactly that many is whole.
TEST(DylibResolverBound, AWalkReadsAtMostItsBoundAndSaysSoOnce) {
    const test_support::MachoFixtures fixtures;
    const std::string leaf = leafLibrary(fixtures);
    for (const std::size_t leaves : {kMaxWalkImages - 1, kMaxWalkImages + 2}) {
        TempDir dir;
        const fs::path root = dir.path() / "fan";
        fs::create_directories(root / "f");
        std::vector<std::string> names;
        for (std::size_t i = 0; i < leaves; ++i) {
            writeFile(root / "f" / (std::to_string(i) + ".dylib"), leaf);
            names.push_back("@loader_path/f/" + std::to_string(i) + ".dylib");
        }
        const std::string fan = (root / "libfan.dylib").string();
        writeFile(fan, withWeakLibraries(leaf, names));

        test_support::CapturedLog log;
        FolderOpenCount count(root);
        const auto listed = resolve_dylibs(fan);
        count.collect();
        ASSERT_TRUE(listed) << leaves;
        // The root, then its libraries last-pushed first, as far as the bound lets them in.
        std::vector<std::string> expected{fan};
        std::map<std::string, int> opens{{"libfan.dylib", 1}};
        for (std::size_t i = kMaxWalkImages - 1; i-- > 0;) {
            expected.push_back(root.string() + "/f/" + std::to_string(i) + ".dylib");
            opens["f/" + std::to_string(i) + ".dylib"] = 1;
        }
        EXPECT_EQ(*listed, expected) << leaves;
        EXPECT_EQ(count.opens, opens) << leaves;
        EXPECT_EQ(log.out.str(), leaves < kMaxWalkImages
                                     ? ""
                                     : "warning Library walk of " + fan +
                                           " stopped after reading " +
                                           std::to_string(kMaxWalkImages) +
                                           " images; the libraries not read yet are not listed\n")
            << leaves;
    }
}

// Each run path tried for an "@rpath" name is a look-up, whether or not it could be looked up
// (one that comes out relative is not), and so are the identity and the open of each file
// about to be read: a walk makes at most kMaxWalkLookups of them, naming at most
// kMaxWalkLookupComponents path components in all, and one that needs more stops, lists what
// it read and says so once. One image that pairs many names with many run paths would
// otherwise make the product of the two in look-ups.
TEST(DylibResolverBound, AWalkMakesAtMostItsLookUps) {
    const test_support::MachoFixtures fixtures;
    const std::string leaf = leafLibrary(fixtures);
    const std::string lookups = "after " + std::to_string(kMaxWalkLookups) + " file look-ups";
    // 1,001 components a candidate, 1,000 of them in the run path.
    std::string deep = "/no-such-run-path";
    for (int i = 0; i < 999; ++i) {
        deep += "/a";
    }
    const struct {
        const char* what;
        std::string rpath;
        std::size_t rpaths;
        // The names are this prefix and a number.
        std::string name;
        // The most names that leave the library after them within the bound (it takes two
        // look-ups); two more go past it.
        std::size_t within;
        std::string stop;
    } cases[] = {
        // 127 names make 32,512 look-ups and the library after them 2 more; 129 make 33,024.
        {"missing", "/no-such-run-path", 256, "@rpath/missing", kMaxWalkLookups / 256 - 1, lookups},
        // An empty run path before "missing0" leaves it relative.
        {"empty", "", 256, "@rpathmissing", kMaxWalkLookups / 256 - 1, lookups},
        {"relative", "rel", 256, "@rpath/missing", kMaxWalkLookups / 256 - 1, lookups},
        // 520 candidates name 520,520 components, 536 name 536,536.
        {"deep", deep, 8, "@rpath/missing", 65,
         "after looking up " + std::to_string(kMaxWalkLookupComponents) + " path components"},
    };
    for (const auto& c : cases) {
        for (const std::size_t missing : {c.within, c.within + 2}) {
            TempDir dir;
            const fs::path root = dir.path() / "paths";
            fs::create_directories(root / "f");
            writeFile(root / "f" / "leaf.dylib", leaf);
            std::vector<std::string> names;
            for (std::size_t i = 0; i < missing; ++i) {
                names.push_back(c.name + std::to_string(i) + ".dylib");
            }
            names.push_back("@loader_path/f/leaf.dylib");
            const std::string many = (root / "libmany.dylib").string();
            writeFile(many,
                      withWeakLibraries(leaf, names, std::vector<std::string>(c.rpaths, c.rpath)));

            test_support::CapturedLog log;
            const auto listed = resolve_dylibs(many);
            ASSERT_TRUE(listed) << c.what << " " << missing;
            const bool whole = missing == c.within;
            std::vector<std::string> expected{many};
            if (whole) {
                expected.push_back(root.string() + "/f/leaf.dylib");
            }
            EXPECT_EQ(*listed, expected) << c.what << " " << missing;
            EXPECT_EQ(log.out.str(), whole ? ""
                                           : "warning Library walk of " + many + " stopped " +
                                                 c.stop +
                                                 "; the libraries not read yet are not listed\n")
                << c.what << " " << missing;
        }
    }
}

// The reads of all the images of a walk come out of one budget, kMaxWalkReads reads, seeks and
// position queries and kMaxWalkReadBytes bytes, whether the files hold many commands, names
// whose commands are long, or a universal header that announces many slices. A walk that
// needs more stops in the image that spends it, lists the images read before, and says so once.
TEST(DylibResolverBound, AWalkReadsAtMostItsBudgetFromItsImages) {
    const test_support::MachoFixtures fixtures;
    const std::string leaf = leafLibrary(fixtures);
    const auto withFiller = [&](std::size_t commands) {
        test_support::AddedCommands added;
        added.filler = commands;
        return test_support::addCommands(leaf, added);
    };
    const auto withRunPaths = [&](std::size_t count, std::size_t length) {
        test_support::AddedCommands added;
        added.rpaths.assign(count, "/" + std::string(length - 1, 'r'));
        return test_support::addCommands(leaf, added);
    };
    // A universal header that announces `slices` of zeros, none of which any host takes.
    const auto universal = [](std::uint32_t slices) {
        std::string head(8 + std::size_t{20} * slices, '\0');
        test_support::storeLe32(head, 0, 0xBEBAFECA);
        test_support::storeLe32(head, 4, __builtin_bswap32(slices));
        return head;
    };
    const std::string reads = "after " + std::to_string(kMaxWalkReads) + " reads in its images";
    const std::string bytes =
        "after reading " + std::to_string(kMaxWalkReadBytes) + " bytes of its images";
    const struct {
        const char* what;
        std::size_t libraries;
        std::string image;
        // The images are libraries the walk lists.
        bool listed;
        // Empty for a walk within the budget.
        std::string stop;
    } cases[] = {
        // Three calls a command: 16 x 15,000 calls, then 16 x 60,000.
        {"commands", 16, withFiller(5000), true, ""},
        {"commands", 16, withFiller(20000), true, reads},
        // 800 KB of names each: 8 of them, then 24.
        {"names", 8, withRunPaths(4, 200000), true, ""},
        {"names", 24, withRunPaths(4, 200000), true, bytes},
        {"universal", 1, universal(1000), false, ""},
        {"universal", 1, universal(1 << 20), false, reads},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path root = dir.path() / "fan";
        fs::create_directories(root / "f");
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.libraries; ++i) {
            writeFile(root / "f" / (std::to_string(i) + ".dylib"), c.image);
            names.push_back("@loader_path/f/" + std::to_string(i) + ".dylib");
        }
        const std::string fan = (root / "libfan.dylib").string();
        writeFile(fan, withWeakLibraries(leaf, names));

        test_support::CapturedLog log;
        const auto listed = resolve_dylibs(fan);
        ASSERT_TRUE(listed) << c.what << " " << c.libraries;
        // The root, then the libraries read before the stop, last-pushed first.
        std::size_t read = c.listed ? c.libraries : 0;
        if (!c.stop.empty()) {
            EXPECT_LT(listed->size(), c.libraries + 1) << c.what << " " << c.libraries;
            read = std::min(listed->size() - 1, read);
        }
        std::vector<std::string> expected{fan};
        for (std::size_t i = read; i-- > 0;) {
            expected.push_back(root.string() + "/f/" + std::to_string(i) + ".dylib");
        }
        EXPECT_EQ(*listed, expected) << c.what << " " << c.libraries;
        EXPECT_EQ(log.out.str(), c.stop.empty()
                                     ? ""
                                     : "warning Library walk of " + fan + " stopped " + c.stop +
                                           "; the libraries not read yet are not "
                                           "listed\n")
            << c.what << " " << c.libraries;
    }
}

// The processor time this thread has used.
std::chrono::nanoseconds resolverTestThreadTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A look-up through symbolic links costs the kernel a walk of the path again at each link,
// which no count of the walk sees: here each run path passes 39 links to a folder 1,000 deep,
// and 2,048 look-ups of it would take seconds. The walk stops once its look-ups have had
// kMaxWalkLookupTime of processor time, lists what it read, and says so once; the thread's
// own processor clock, which counts each look-up however alike they are, shows what it spent.
TEST(DylibResolverBound, AWalkThroughLinksStopsAtItsLookUpTime) {
    const test_support::MachoFixtures fixtures;
    const std::string leaf = leafLibrary(fixtures);
    TempDir dir;
    const fs::path root = dir.path() / "links";
    fs::create_directories(root / "f");
    // "d" leads to the deepest folder, which holds "s", a link to itself.
    fs::path deep = root;
    for (int i = 0; i < 1000; ++i) {
        deep /= "a";
    }
    fs::create_directories(deep);
    fs::create_directory_symlink(deep, deep / "s");
    fs::create_directory_symlink(deep, root / "d");
    std::string linked = (root / "d").string();
    for (int i = 0; i < 38; ++i) {
        linked += "/s";
    }
    writeFile(root / "f" / "first.dylib", leaf);
    writeFile(root / "f" / "last.dylib", leaf);
    std::vector<std::string> names{"@loader_path/f/first.dylib"};
    for (int i = 0; i < 32; ++i) {
        names.push_back("@rpath/missing" + std::to_string(i) + ".dylib");
    }
    names.push_back("@loader_path/f/last.dylib");
    const std::string planted = (root / "liblinks.dylib").string();
    writeFile(planted, withWeakLibraries(leaf, names, std::vector<std::string>(64, linked)));

    test_support::CapturedLog log;
    const auto before = resolverTestThreadTime();
    const auto listed = resolve_dylibs(planted);
    const auto spent = resolverTestThreadTime() - before;
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<std::string>{planted, root.string() + "/f/first.dylib"}));
    EXPECT_EQ(log.out.str(), "warning Library walk of " + planted + " stopped after " +
                                 std::to_string(kMaxWalkLookupTime.count()) +
                                 " ms of processor time in file look-ups; the libraries not "
                                 "read yet are not listed\n");
    // The bound and the last look-up, whatever the sanitizers add to reading two images.
    EXPECT_LT(spent, 3 * kMaxWalkLookupTime) << spent.count() << " ns";
}

// The byte budget pays for what the reads take from the kernel, counted where the reader
// calls it: each of these commands asks for 8 bytes and costs a block, so the walk reads at
// most kMaxWalkReadBytes from the kernel and stops at it, lists what it read and says so once.
TEST(DylibResolverBound, AWalkPaysForWhatTheKernelReads) {
    const test_support::MachoFixtures fixtures;
    const std::string leaf = leafLibrary(fixtures);
    // 4,000 blocks are 16,384,000 bytes, 4,200 17,203,200.
    for (const std::uint32_t commands : {4000u, 4200u}) {
        TempDir dir;
        const fs::path root = dir.path() / "scattered";
        fs::create_directories(root / "f");
        ASSERT_TRUE(
            test_support::writeScatteredLibrary((root / "f/scattered.dylib").string(), commands));
        writeFile(root / "f/leaf.dylib", leaf);
        const std::string top = (root / "libtop.dylib").string();
        writeFile(top, withWeakLibraries(
                           leaf, {"@loader_path/f/scattered.dylib", "@loader_path/f/leaf.dylib"}));

        test_support::CapturedLog log;
        const test_support::CountedWalkCalls counted;
        const auto listed = resolve_dylibs(top);
        ASSERT_TRUE(listed) << commands;
        EXPECT_LE(counted.bytesRead, kMaxWalkReadBytes) << commands;
        if (commands == 4000) {
            EXPECT_EQ(*listed, (std::vector<std::string>{top, root.string() + "/f/leaf.dylib",
                                                         root.string() + "/f/scattered.dylib"}));
            EXPECT_EQ(log.out.str(), "");
            EXPECT_GE(counted.bytesRead, std::uint64_t{commands} * FileIO::kBlockSize);
        } else {
            EXPECT_EQ(*listed, std::vector<std::string>{top});
            EXPECT_EQ(log.out.str(), "warning Library walk of " + top + " stopped after reading " +
                                         std::to_string(kMaxWalkReadBytes) +
                                         " bytes of its images; the libraries not read yet are "
                                         "not listed\n");
        }
    }
}

// A root is listed only when its header was read and it is a library: not a file that the
// read budget stops inside a universal header, whose type is still unknown.
TEST(DylibResolverBound, ARootIsListedOnlyOnceItsHeaderWasRead) {
    const auto universal = [](std::uint32_t slices) {
        std::string head(8 + std::size_t{20} * slices, '\0');
        test_support::storeLe32(head, 0, 0xBEBAFECA);
        test_support::storeLe32(head, 4, __builtin_bswap32(slices));
        return head;
    };
    test_support::AddedCommands filler;
    filler.filler = 200000;
    const std::string reads = "warning Library walk of {} stopped after " +
                              std::to_string(kMaxWalkReads) +
                              " reads in its images; the libraries not read yet are not listed\n";
    const struct {
        const char* what;
        std::string bytes;
        bool listed;
        bool stopped;
    } cases[] = {
        {"universal, 1,000 slices", universal(1000), false, false},
        {"universal, 2^20 slices", universal(1 << 20), false, true},
        // Its header read, the library is listed though its commands were not all read.
        {"library of 200,000 commands",
         test_support::addCommands(test_support::bareImage(MH_DYLIB), filler), true, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = (dir.path() / "root.dylib").string();
        writeFile(path, c.bytes);
        test_support::CapturedLog log;
        const auto listed = resolve_dylibs(path);
        if (!c.stopped) {
            EXPECT_EQ(listed, std::nullopt) << c.what;
            EXPECT_EQ(log.out.str(), "") << c.what;
            continue;
        }
        EXPECT_EQ(listed, c.listed ? std::vector<std::string>{path} : std::vector<std::string>{})
            << c.what;
        std::string warning = reads;
        warning.replace(warning.find("{}"), 2, path);
        EXPECT_EQ(log.out.str(), warning) << c.what;
    }
}

// A file system that answers slowly, each call taking a step of the walk clock: the walk
// starts no call once kMaxWalkWallTime has passed, stops there with one warning, and lists the
// images it read; a walk that needs less time is the walk it was.
TEST(DylibResolverBound, AWalkStopsAtItsWallTime) {
    const test_support::MachoFixtures fixtures;
    const std::string app = fixtures("bin/app");
    std::optional<std::vector<std::string>> whole;
    std::size_t calls = 0;
    {
        const test_support::CountedWalkCalls counted;
        whole = resolve_dylibs(app);
        calls = counted.calls;
    }
    ASSERT_TRUE(whole);
    ASSERT_GT(calls, 12u);
    const std::set<std::string> images(whole->begin(), whole->end());
    const auto deadline = std::chrono::nanoseconds(kMaxWalkWallTime);
    // The calls that may start: the clock reaches the deadline with the last of them.
    for (const std::size_t allowed : {std::size_t{1}, calls / 3, calls - 1, calls, 2 * calls}) {
        test_support::CapturedLog log;
        test_support::CountedWalkCalls counted;
        counted.step = (deadline + std::chrono::nanoseconds(allowed - 1)) / allowed;
        const auto listed = resolve_dylibs(app);
        ASSERT_TRUE(listed) << allowed;
        if (allowed >= calls) {
            EXPECT_EQ(listed, whole) << allowed;
            EXPECT_EQ(counted.calls, calls) << allowed;
            EXPECT_EQ(log.out.str(), "") << allowed;
            continue;
        }
        EXPECT_EQ(counted.calls, allowed);
        EXPECT_LT(listed->size(), whole->size()) << allowed;
        const std::set<std::string> read(listed->begin(), listed->end());
        EXPECT_EQ(read.size(), listed->size()) << allowed;
        EXPECT_TRUE(std::includes(images.begin(), images.end(), read.begin(), read.end()))
            << allowed;
        EXPECT_EQ(log.out.str(), "warning Library walk of " + app + " stopped after " +
                                     std::to_string(kMaxWalkWallTime.count()) +
                                     " s of wall time in file look-ups and reads; the libraries "
                                     "not read yet are not listed\n")
            << allowed;
    }
}

}  // namespace
}  // namespace macOS_hips
