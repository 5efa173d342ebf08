// Dependency resolution of an executable that links 50 libraries in a chain (each library
// loads the one before it), made by tests/data/macho/make_fixtures.sh --many 50: with the
// files in the page cache (warm) and with their cached pages dropped before every run
// (cold, as for the first exec of a program after boot).
//
// Then the walks that a local user's files can force, each run warm (BM_Walk*): every one is
// a shape that spends one of the walk's bounds, or once spent time that none counted. Each
// root is one library that the walk reads first. The two that read the most images run cold
// too (BM_Walk*Cold), the measure of the walk's wall-time deadline.
//
// Measured in the bench build on a shared 15-core machine (load 6-9), before the walk counted
// relative candidates, remembered every file it opened and bounded its reads in all (one run
// each where a run took seconds) and after (medians of 5, two runs):
//   RelativeRunPaths   24.2 s      37.7-37.9 ms  the 100,000 run paths spend the read budget
//   RelativeLookups    279 ms      9.3-9.5 ms    the look-up bound
//   BundleNamedAgain   82.4 s      32.7 ms       the bundle read once
//   ManyCommands       881 ms      35.1-35.6 ms  168 of 4,096 images listed
//   MostImages         31.5-34.5   32.3-35.2 ms  the image bound, as before
//   EveryBound         95-104 ms   87.6-93.5 ms  3,693 of 4,096 listed
//   LongFolderNames    131 ms      29.6-31.1 ms
//   SparseRunPaths     4.9 s       1.5-2.2 ms
//   SparseUniversal    117 s       10.4-10.7 ms
//   DeepLookups        3.06 s      22.6-23.0 ms  the component bound
//   LinkedLookups      1.77 s      1.65-1.76 s   not bounded: 1.7 ms a look-up
// The 50-library chain took 633-672 us warm before and 645-694 after (alternated, three runs).
//
// Then before and after the walk bounded the processor time of its look-ups and made half as
// many (EveryBound reshaped for that: 5 run paths a library, not 13, each 23 folders deep, not
// 7), the same build and machine (load 1-5), medians of 5, alternated, three runs (six for the
// chain and EveryBoundLinked):
//   LinkedLookups      1.56-1.80 s  46.1-46.2 ms  the look-ups' processor time
//   EveryBound         68-80 ms     72-83 ms      the component bound (the old shape: 92-101)
//   EveryBoundLinked   563-569 ms   98-107 ms     the look-ups' processor time, 3,901 listed
// The 50-library chain took 699-734 us before and 721-760 after (a median 25 us more a walk).
// Reading the thread's processor clock around each look-up instead (0.4 us a read here) took
// 832-908 us against 644-671 for the chain, and 141-153 ms against 88-96 for EveryBound's old
// shape (three runs, with the look-ups not yet halved).
//
// Then before and after the reader read through a buffer of its own with pread, paying for
// the bytes the kernel gave rather than for those each read asked for, and each walk had a
// wall-time deadline (EveryBoundLinked reshaped for that: 36 commands a library, not 40, and a
// library of 3,500 commands 64 KiB apart before the names through links; Cold rows added), the
// same build and machine (load 3-6), medians of 15 (three alternated runs of 5) and their range:
//   ScatteredCommands  146 ms (135-167)  2.6 ms (2.3-3.9)  716 MB read (174,809 reads), 16 MiB
//   ScatteredLinked    197 ms (166-215)  3.0 ms (2.2-3.2)  stops at the bytes, before the links
//   EveryBoundLinked   100 ms (94-101)   67 ms (64-69)     3,902 listed, the look-ups' time
//   EveryBound         74 ms (69-77)     40 ms (36-44)
//   LinkedLookups      46 ms (46-46)     46 ms (46-46)
//   MostImages         33 ms (30-34)     26 ms (22-27)
//   ManyCommands       34 ms (32-37)     2.1 ms (1.9-2.3)  the stream made an lseek at each seek
//   BundleNamedAgain   31 ms (30-32)     12 ms (11-13)
//   LongFolderNames    30 ms (28-31)     7.0 ms (6.6-7.7)
//   RelativeRunPaths   36 ms (33-36)     2.7 ms (2.5-3.0)
//   RelativeLookups    9.8 ms (9.1-10)   2.5 ms (2.4-2.6)
//   DeepLookups        22 ms (21-23)     23 ms (20-24)
//   SparseUniversal    10 ms (9.9-10)    4.3 ms (3.9-4.8)
//   SparseRunPaths     2.0 ms (1.8-3.0)  1.7 ms (0.8-4.0)
//   MostImagesCold     270 ms (240-421)  260 ms (239-300)
//   EveryBoundCold     290 ms (261-327)  248 ms (225-347)
// The 50-library chain took 642 us (615-690) warm before and 425 us (407-444) after, and
// 3.9 ms (3.2-4.5) cold before and 3.3 ms (3.1-3.7) after.

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "libwardhook/macho/DylibResolver.h"
#include "libwardhook/macho/MachoWriter.h"

namespace {

constexpr int kLibraries = 50;

// Drops the cached pages of every file below `folder`, whose writes reached the disk.
void dropCachedPagesBelow(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                ::close(fd);
            }
        }
    }
}

// The fixture folder, made on first use and removed at exit; empty when it cannot be made.
class Fixture {
public:
    Fixture() {
        if (std::system("command -v clang-14 >/dev/null && command -v ld64.lld-14 >/dev/null") !=
            0) {
            error_ = "clang-14 or ld64.lld-14 is missing (run scripts/install-deps.sh)";
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "norvs-macho-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            error_ = "cannot make a scratch folder";
            return;
        }
        folder_ = pattern;
        const std::string command = std::string("'") + NORVS_MACHO_FIXTURE_SCRIPT + "' --many " +
                                    std::to_string(kLibraries) + " '" + folder_ + "' >/dev/null";
        if (std::system(command.c_str()) != 0) {
            error_ = "make_fixtures.sh failed";
            return;
        }
        // Written pages must reach the disk before they can be dropped from the cache.
        ::sync();
    }
    ~Fixture() {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    const std::string& error() const { return error_; }
    std::string executable() const { return folder_ + "/bin/app"; }

    void dropCachedPages() const { dropCachedPagesBelow(folder_); }

private:
    std::string folder_;
    std::string error_;
};

const Fixture& fixture() {
    static const Fixture made;
    return made;
}

void run(benchmark::State& state, bool cold) {
    const Fixture& f = fixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    const std::string executable = f.executable();
    std::size_t images = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            f.dropCachedPages();
            state.ResumeTiming();
        }
        const auto libraries = macOS_hips::resolve_dylibs(executable);
        if (!libraries) {
            state.SkipWithError("the fixture did not resolve");
            return;
        }
        images = libraries->size();
        benchmark::DoNotOptimize(libraries->data());
    }
    state.counters["libraries"] = static_cast<double>(images);
    state.counters["libraries/s"] = benchmark::Counter(
        static_cast<double>(images * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ResolveDylibsWarm(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_ResolveDylibsWarm)->Unit(benchmark::kMicrosecond);

void BM_ResolveDylibsCold(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(BM_ResolveDylibsCold)->Unit(benchmark::kMicrosecond);

// A scratch folder for one shape, made on first use and removed at exit.
class ShapeFolder {
public:
    ShapeFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvs-walk-XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr) {
            folder_ = pattern;
        }
    }
    ~ShapeFolder() {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    ShapeFolder(const ShapeFolder&) = delete;
    ShapeFolder& operator=(const ShapeFolder&) = delete;

    const std::string& path() const { return folder_; }

private:
    std::string folder_;
};

bool writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

constexpr std::uint32_t kDylib = 6;
constexpr std::uint32_t kBundle = 8;

// A library of `added` commands.
std::string library(const test_support::AddedCommands& added) {
    return test_support::addCommands(test_support::bareImage(kDylib), added);
}

// Writes `copies` copies of `leaf` as <folder><below>/l<i>.dylib, and the library
// <folder><root> that holds the commands of `added` and then names each copy, weakly, as
// <prefix>/l<i>.dylib, and then the names of `after`; gives the library's path, or an empty
// text when a file cannot be written.
std::string writeFan(const std::string& folder, const std::string& below, const std::string& leaf,
                     const std::string& prefix, test_support::AddedCommands added,
                     const std::string& root, int copies = 4095,
                     const std::vector<std::string>& after = {}) {
    for (int i = 0; i < copies; ++i) {
        const std::string name = "/l" + std::to_string(i) + ".dylib";
        if (!writeBytes(folder + below + name, leaf)) {
            return std::string();
        }
        added.weak.push_back(prefix + name);
    }
    added.weak.insert(added.weak.end(), after.begin(), after.end());
    return writeBytes(folder + root, library(added)) ? folder + root : std::string();
}

// Writes the library <folder>/librel.dylib of `names` weak names "@rpathx<i>" and `rpaths` empty
// run paths, and gives its path (empty when it cannot be written).
std::string writeRelative(const std::string& folder, int names, std::size_t rpaths) {
    test_support::AddedCommands added;
    added.rpaths.assign(rpaths, "");
    for (int i = 0; i < names; ++i) {
        added.weak.push_back("@rpathx" + std::to_string(i));
    }
    const std::string root = folder + "/librel.dylib";
    return writeBytes(root, library(added)) ? root : std::string();
}

// Makes the nested folders "a/a/.../a", `depth` deep, below `folder`, and gives the deepest.
std::string nestedFolders(const std::string& folder, int depth) {
    std::string path = folder;
    for (int i = 0; i < depth; ++i) {
        path += "/a";
    }
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return error ? std::string() : path;
}

// A run path that the kernel makes long through links: "d" leads to the deepest of 1,000
// folders below `folder`, which holds "s", a link back to itself, and the run path passes "d"
// and then "s" 38 times, so that a look-up below it, of 44 components, walks the 1,000 folders
// 39 times. Empty when the folders or links cannot be made.
std::string linkedRunPath(const std::string& folder) {
    const std::string deep = nestedFolders(folder, 1000);
    if (deep.empty()) {
        return std::string();
    }
    std::error_code error;
    std::filesystem::create_directory_symlink(deep, deep + "/s", error);
    if (!error) {
        std::filesystem::create_directory_symlink(deep, folder + "/d", error);
    }
    std::string rpath = folder + "/d";
    for (int i = 0; i < 38; ++i) {
        rpath += "/s";
    }
    return error ? std::string() : rpath;
}

// The files of EveryBound below `folder`: `copies` libraries of `commands` each in "f", and
// the library <folder><root> that names each as "@rpath/l<i>.dylib" and then the names of
// `after`, with 5 run paths that do not exist, `depth` + 2 folders deep, then "f", then those
// of `more`. Gives the root's path, or an empty text when a file cannot be written.
std::string writeEveryBound(const std::string& folder, int depth, int copies,
                            const std::vector<std::string>& more,
                            const std::vector<std::string>& after, const std::string& root,
                            std::size_t commands = 40) {
    std::error_code error;
    std::filesystem::create_directory(folder + "/f", error);
    if (error) {
        return std::string();
    }
    std::string missing = folder + "/no/such";
    for (int i = 0; i < depth; ++i) {
        missing += "/a";
    }
    test_support::AddedCommands added;
    added.rpaths.assign(5, missing);
    added.rpaths.push_back(folder + "/f");
    added.rpaths.insert(added.rpaths.end(), more.begin(), more.end());
    test_support::AddedCommands leaf;
    leaf.filler = commands;
    return writeFan(folder, "/f", library(leaf), "@rpath", added, root, copies, after);
}

// The shapes, by name: each writes its files into the folder and gives the root, or an empty
// text when it cannot.
const std::map<std::string, std::function<std::string(const std::string&)>>& shapes() {
    static const std::map<std::string, std::function<std::string(const std::string&)>> made = {
        // 20,000 weak "@rpath" names that every one of 100,000 empty run paths leaves relative.
        {"RelativeRunPaths",
         [](const std::string& folder) { return writeRelative(folder, 20000, 100000); }},
        // 1,000 such names against 20,000 empty run paths: the image reads within its budget,
        // and every candidate comes out relative.
        {"RelativeLookups",
         [](const std::string& folder) { return writeRelative(folder, 1000, 20000); }},
        // 4,095 small libraries: the image bound alone.
        {"MostImages",
         [](const std::string& folder) {
             return writeFan(folder, "", library({}), "@loader_path", {}, "/libimages.dylib");
         }},
        // Every count bound spent nearly at once: 4,095 libraries of 40 commands each (the
        // images, and the reads in them), each found through its "@rpath" name after 5 run
        // paths that do not hold it (8 look-ups a library, 142 components): the walk stops at
        // the components after 3,692 libraries, with nine tenths of each other bound spent.
        {"EveryBound",
         [](const std::string& folder) {
             return writeEveryBound(folder, 21, 4095, {}, {}, "/libevery.dylib");
         }},
        // The worst walk: as EveryBound, with 3,900 libraries of 36 commands and run paths 18
        // folders deep, then a library of 3,500 commands 64 KiB apart (ScatteredCommands), which
        // leaves 87-95 % of each count bound and of the bytes spent, and then 256 names
        // that none of the run paths holds, the last of them through links (LinkedLookups):
        // the walk stops when its look-ups have had their processor time.
        {"EveryBoundLinked",
         [](const std::string& folder) {
             const std::string linked = linkedRunPath(folder);
             std::vector<std::string> after{"@loader_path/scattered.dylib"};
             for (int i = 0; i < 256; ++i) {
                 after.push_back("@rpath/missing" + std::to_string(i));
             }
             return linked.empty() ||
                            !test_support::writeScatteredLibrary(folder + "/scattered.dylib", 3500)
                        ? std::string()
                        : writeEveryBound(folder, 16, 3900, {linked}, after, "/libworst.dylib", 36);
         }},
        // Libraries in a folder whose path is nearly as long as a path may be, that name the
        // first of them 20,000 times each, as many as an image's name budget holds: each name
        // builds the folder's path again, to be found among the texts already read.
        {"LongFolderNames",
         [](const std::string& folder) {
             std::string deep = folder;
             while (deep.size() + 256 < PATH_MAX - 64) {
                 deep += "/" + std::string(250, 'd');
             }
             std::error_code error;
             std::filesystem::create_directories(deep, error);
             test_support::AddedCommands added;
             added.weak.assign(20000, "@loader_path/l0.dylib");
             const std::string bytes = library(added);
             for (int i = 0; i < 8; ++i) {
                 if (error || !writeBytes(deep + "/l" + std::to_string(i) + ".dylib", bytes)) {
                     return std::string();
                 }
             }
             for (int i = 0; i < 8; ++i) {
                 added.weak.push_back("@loader_path/l" + std::to_string(i) + ".dylib");
             }
             const std::string root = deep + "/libfolder.dylib";
             return writeBytes(root, library(added)) ? root : std::string();
         }},
        // A bundle of 100,000 commands, named under 4,093 spellings of its path.
        {"BundleNamedAgain",
         [](const std::string& folder) {
             test_support::AddedCommands bundle;
             bundle.filler = 100000;
             test_support::AddedCommands added;
             for (int i = 0; i < 4093; ++i) {
                 std::string name = "@loader_path" + std::string(1 + i % 64, '/');
                 for (int dots = 0; dots < i / 64; ++dots) {
                     name += "./";
                 }
                 added.weak.push_back(name + "bundle");
             }
             const std::string root = folder + "/libnames.dylib";
             return writeBytes(folder + "/bundle", test_support::addCommands(
                                                       test_support::bareImage(kBundle), bundle)) &&
                            writeBytes(root, library(added))
                        ? root
                        : std::string();
         }},
        // 4,095 libraries of 1,000 commands each: the images a walk reads and the commands in
        // them, at once.
        {"ManyCommands",
         [](const std::string& folder) {
             test_support::AddedCommands leaf;
             leaf.filler = 1000;
             return writeFan(folder, "", library(leaf), "@loader_path", {}, "/libcommands.dylib");
         }},
        // 4,000 run-path commands of a megabyte each that hold nothing but zeros, in a sparse
        // file: every command is read whole, and an empty text costs nothing of the image's
        // name budget.
        {"SparseRunPaths",
         [](const std::string& folder) {
             constexpr std::uint32_t kCommandSize = 1000000;
             constexpr std::uint32_t kCommands = 4000;
             std::map<std::uint64_t, std::string> pieces;
             std::string header = test_support::bareImage(kDylib);
             test_support::storeLe32(header, 16, kCommands);
             test_support::storeLe32(header, 20, kCommands * kCommandSize);
             pieces[0] = header;
             for (std::uint32_t i = 0; i < kCommands; ++i) {
                 std::string head(12, '\0');
                 test_support::storeLe32(head, 0, 0x8000001C);
                 test_support::storeLe32(head, 4, kCommandSize);
                 test_support::storeLe32(head, 8, 12);
                 pieces[32 + std::uint64_t{i} * kCommandSize] = head;
             }
             const std::string root = folder + "/libsparse.dylib";
             return test_support::writeSparse(
                        root, 32 + std::uint64_t{kCommands} * kCommandSize + 16, pieces)
                        ? root
                        : std::string();
         }},
        // A library of 200,000 commands that lie 64 KiB apart in a sparse file: each seek to
        // the next lands outside what the reader holds, so every command is a read from the
        // kernel.
        {"ScatteredCommands",
         [](const std::string& folder) {
             const std::string root = folder + "/libscattered.dylib";
             return test_support::writeScatteredLibrary(root, 200000) ? root : std::string();
         }},
        // A library that names one of 170,000 such commands (within the count of reads), and
        // then 256 names that no run path holds, through links (LinkedLookups).
        {"ScatteredLinked",
         [](const std::string& folder) {
             const std::string linked = linkedRunPath(folder);
             test_support::AddedCommands added;
             added.rpaths.assign(1, linked);
             added.weak.push_back("@loader_path/scattered.dylib");
             for (int i = 0; i < 256; ++i) {
                 added.weak.push_back("@rpath/missing" + std::to_string(i));
             }
             const std::string root = folder + "/libscatteredlinked.dylib";
             return !linked.empty() &&
                            test_support::writeScatteredLibrary(folder + "/scattered.dylib",
                                                                170000) &&
                            writeBytes(root, library(added))
                        ? root
                        : std::string();
         }},
        // A universal header that announces 2^32 - 1 slices, over a sparse file that holds
        // them all as zeros (which no host accepts), named by a library.
        {"SparseUniversal",
         [](const std::string& folder) {
             std::string head(8, '\0');
             test_support::storeLe32(head, 0, 0xBEBAFECA);  // the bytes CA FE BA BE
             test_support::storeLe32(head, 4, 0xFFFFFFFF);  // the count, big-endian
             const std::string fat = folder + "/fat.dylib";
             test_support::AddedCommands added;
             added.weak.push_back("@loader_path/fat.dylib");
             const std::string root = folder + "/libfat.dylib";
             return test_support::writeSparse(fat, 8 + 20 * std::uint64_t{0xFFFFFFFF},
                                              {{0, head}}) &&
                            writeBytes(root, library(added))
                        ? root
                        : std::string();
         }},
        // 256 run paths 1,000 folders deep and 256 names that none of them holds: every
        // look-up walks the 1,000 folders.
        {"DeepLookups",
         [](const std::string& folder) {
             const std::string deep = nestedFolders(folder, 1000);
             test_support::AddedCommands added;
             added.rpaths.assign(256, deep);
             for (int i = 0; i < 256; ++i) {
                 added.weak.push_back("@rpath/missing" + std::to_string(i));
             }
             const std::string root = folder + "/libdeep.dylib";
             return !deep.empty() && writeBytes(root, library(added)) ? root : std::string();
         }},
        // Look-ups that the kernel makes long through links (linkedRunPath): 4 names against
        // 256 such run paths, 1,024 look-ups, which only the processor time of the look-ups
        // bounds (before it, the other bounds let 11,900 through).
        {"LinkedLookups",
         [](const std::string& folder) {
             const std::string rpath = linkedRunPath(folder);
             test_support::AddedCommands added;
             added.rpaths.assign(256, rpath);
             for (int i = 0; i < 4; ++i) {
                 added.weak.push_back("@rpath/missing" + std::to_string(i));
             }
             const std::string root = folder + "/liblinked.dylib";
             return !rpath.empty() && writeBytes(root, library(added)) ? root : std::string();
         }},
    };
    return made;
}

void BM_Walk(benchmark::State& state, const std::string& shape, bool cold) {
    static std::map<std::string, std::pair<std::unique_ptr<ShapeFolder>, std::string>> made;
    auto& [folder, root] = made[shape];
    if (!folder) {
        folder = std::make_unique<ShapeFolder>();
        if (!folder->path().empty()) {
            root = shapes().at(shape)(folder->path());
        }
        ::sync();
    }
    if (root.empty()) {
        state.SkipWithError("cannot write the shape's files");
        return;
    }
    // A walk that stops warns once per run.
    const auto level = spdlog::get_level();
    spdlog::set_level(spdlog::level::err);
    std::size_t images = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            dropCachedPagesBelow(folder->path());
            state.ResumeTiming();
        }
        const auto libraries = macOS_hips::resolve_dylibs(root);
        images = libraries ? libraries->size() : 0;
        benchmark::DoNotOptimize(libraries);
    }
    spdlog::set_level(level);
    state.counters["libraries"] = static_cast<double>(images);
}

const bool kWalksRegistered = [] {
    for (const auto& [name, make] : shapes()) {
        benchmark::RegisterBenchmark(("BM_Walk" + name).c_str(), BM_Walk, name, false)
            ->Unit(benchmark::kMillisecond);
    }
    // The walks that read the most images, with their cached pages dropped before each run.
    for (const char* name : {"MostImages", "EveryBound"}) {
        benchmark::RegisterBenchmark(("BM_Walk" + std::string(name) + "Cold").c_str(), BM_Walk,
                                     name, true)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
