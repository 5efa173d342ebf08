#include "libwardhook/macho/DylibResolver.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libwardhook/macho/MachoFixtures.h"
#include "libwardhook/tutils/RawPacketFormat.h"
#include "support/CapturedLog.h"

namespace macOS_hips {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::writeFile;

// The opens of the files below a folder as the kernel reports them (inotify), counted under
// each file's own path below the folder: a file opened as "a/./b", "a//b" or through a link
// counts as the one file it is. Only opens of files: stat, access and folders are not counted.
class FolderOpenCount {
public:
    explicit FolderOpenCount(const fs::path& root)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error("inotify_init1 failed");
        }
        watch(root, "");
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // A linked folder would give the watch of its target under a second name.
            if (entry.is_directory() && !entry.is_symlink()) {
                watch(entry.path(), fs::relative(entry.path(), root).string() + "/");
            }
        }
    }
    ~FolderOpenCount() { ::close(fd_); }
    FolderOpenCount(const FolderOpenCount&) = delete;
    FolderOpenCount& operator=(const FolderOpenCount&) = delete;

    // Takes in every open reported so far, after waiting up to `wait` for the first.
    void collect(std::chrono::milliseconds wait) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) {
            return;
        }
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t got = 0;
        while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const char* name = buffer + at + sizeof event;
                if ((event.mask & IN_Q_OVERFLOW) != 0) {
                    overflowed = true;
                } else if ((event.mask & IN_OPEN) != 0 && (event.mask & IN_ISDIR) == 0 &&
                           event.len > 0) {
                    ++opens[folders_.at(event.wd) + name];
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }

    int most() const {
        int most = 0;
        for (const auto& [path, count] : opens) {
            most = std::max(most, count);
        }
        return most;
    }

    std::map<std::string, int> opens;
    bool overflowed = false;

private:
    void watch(const fs::path& folder, const std::string& prefix) {
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
        if (wd < 0) {
            throw std::runtime_error("inotify_add_watch failed on " + folder.string());
        }
        folders_[wd] = prefix;
    }

    int fd_;
    std::map<int, std::string> folders_;
};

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
        count.collect(20ms);
        if (!walk.stopped && (count.overflowed || count.most() > kRunawayOpens ||
                              std::chrono::steady_clock::now() > deadline)) {
            fs::rename(root, root.string() + ".stopped");
            walk.stopped = true;
        }
    }
    walker.join();
    count.collect(0ms);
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

// `image`, a thin 64-bit image, cut after its load commands, with a run-path command for each
// of `rpaths` and a weak library command for each of `names` added after them, and a few bytes
// of padding (a name is read with one byte past its command).
std::string withWeakLibraries(const std::string& image, const std::vector<std::string>& names,
                              const std::vector<std::string>& rpaths = {}) {
    const auto store = [](std::string& bytes, std::size_t at, std::uint32_t value) {
        std::memcpy(bytes.data() + at, &value, sizeof value);
    };
    const std::uint32_t ncmds = hv::loadLe32(image.data() + 16);
    const std::uint32_t sizeofcmds = hv::loadLe32(image.data() + 20);
    std::string cut = image.substr(0, 32 + sizeofcmds);
    // The command's head, the offset of its text (`textAt`, whose bytes between hold zeros:
    // a library's time stamp and versions), then the text padded to 8 bytes.
    const auto add = [&](std::uint32_t cmd, std::uint32_t textAt, const std::string& text) {
        const auto size = static_cast<std::uint32_t>((textAt + text.size() + 1 + 7) / 8 * 8);
        std::string command(size, '\0');
        store(command, 0, cmd);
        store(command, 4, size);
        store(command, 8, textAt);
        command.replace(textAt, text.size(), text);
        cut += command;
    };
    for (const std::string& rpath : rpaths) {
        add(LC_RPATH, 12, rpath);
    }
    for (const std::string& name : names) {
        add(LC_LOAD_WEAK_DYLIB, 24, name);
    }
    store(cut, 16, ncmds + static_cast<std::uint32_t>(rpaths.size() + names.size()));
    store(cut, 20, static_cast<std::uint32_t>(cut.size() - 32));
    return cut + std::string(16, '\0');
}

// A walk reads at most kMaxWalkImages images (its root included), lists the ones it read in
// walk order, and says once that it stopped; one that needs exactly that many is whole.
TEST(DylibResolverBound, AWalkReadsAtMostItsBoundAndSaysSoOnce) {
    const test_support::MachoFixtures fixtures;
    const std::string leaf =
        withWeakLibraries(test_support::readFile(fixtures("movable/libbeside.dylib")), {});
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
        count.collect(0ms);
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
        EXPECT_FALSE(count.overflowed);
        EXPECT_EQ(log.out.str(), leaves < kMaxWalkImages
                                     ? ""
                                     : "warning Library walk of " + fan +
                                           " stopped after reading " +
                                           std::to_string(kMaxWalkImages) +
                                           " images; the libraries not read yet are not listed\n")
            << leaves;
    }
}

// Each run path tried for an "@rpath" name is a look-up, and so is the identity of each file
// about to be read: a walk makes at most kMaxWalkLookups of them, and one that needs more
// stops, lists what it read and says so once. One image that pairs many names with many run
// paths would otherwise make the product of the two in look-ups.
TEST(DylibResolverBound, AWalkMakesAtMostItsLookUps) {
    const test_support::MachoFixtures fixtures;
    const std::string leaf =
        withWeakLibraries(test_support::readFile(fixtures("movable/libbeside.dylib")), {});
    constexpr std::size_t kRunPaths = 256;
    const std::vector<std::string> rpaths(kRunPaths, "/no-such-run-path");
    // 255 names need 65,280 look-ups and the library after them one more, within the bound;
    // 257 names need 65,792.
    for (const std::size_t missing :
         {kMaxWalkLookups / kRunPaths - 1, kMaxWalkLookups / kRunPaths + 1}) {
        TempDir dir;
        const fs::path root = dir.path() / "paths";
        fs::create_directories(root / "f");
        writeFile(root / "f" / "leaf.dylib", leaf);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < missing; ++i) {
            names.push_back("@rpath/missing" + std::to_string(i) + ".dylib");
        }
        names.push_back("@loader_path/f/leaf.dylib");
        const std::string many = (root / "libmany.dylib").string();
        writeFile(many, withWeakLibraries(leaf, names, rpaths));

        test_support::CapturedLog log;
        const auto listed = resolve_dylibs(many);
        ASSERT_TRUE(listed) << missing;
        const bool whole = missing < kMaxWalkLookups / kRunPaths;
        std::vector<std::string> expected{many};
        if (whole) {
            expected.push_back(root.string() + "/f/leaf.dylib");
        }
        EXPECT_EQ(*listed, expected) << missing;
        EXPECT_EQ(log.out.str(), whole ? ""
                                       : "warning Library walk of " + many + " stopped after " +
                                             std::to_string(kMaxWalkLookups) +
                                             " file look-ups; the libraries not read yet are "
                                             "not listed\n")
            << missing;
    }
}

}  // namespace
}  // namespace macOS_hips
