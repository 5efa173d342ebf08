#pragma once
// The images an executable depends on, found from the load commands of its Mach-O file and
// of every library it reaches, without loading anything.
//
// Names are resolved as the dynamic loader's prefixes say: "@executable_path" against the
// executable's folder, "@loader_path" against the folder of the image that names the
// library, "@rpath" against that image's own run paths (not those of the images that loaded
// it), in order, the first existing file winning. A run path may itself start with
// "@executable_path" or "@loader_path", expanded as in a name ("@loader_path/." and
// "@executable_path/../Frameworks" are the usual ones). Texts are joined as they are,
// without normalising. A name or run path that comes out relative is not resolved: it is
// relative to the watched process's working folder, which is not ours.
//
// A walk reads each file once, whatever spelling reaches it (files are told apart by device
// and inode, so "lib/./x", "lib//x", "lib/sub/../x" and a link to it are one), and whatever
// it turned out to be: a file that is no library, or does not parse, gives the same answer
// each time it is named without being read again. Stateless; any thread may call.
//
// What one walk may cost. Every name and run path comes from a file that any local user may
// write, and the walk runs under the engine's lock at every exec and spawn, so each kind of
// work it does has a bound, and a walk that reaches one stops there:
// - kMaxWalkImages files opened and read;
// - kMaxWalkLookups paths handed to the system: each run path tried for a name (one that
//   comes out relative or too long counts, though it is not looked up), and the identity and
//   the open of each file; together they name at most kMaxWalkLookupComponents components
//   and have at most kMaxWalkLookupTime of processor time (the kernel walks a path again at
//   each symbolic link it passes, up to 32 times on macOS and 40 on Linux, work that no count
//   of ours sees; time spent waiting for a disk or a processor is not counted);
// - kMaxWalkReads reads, seeks and position queries, each read from the kernel counted too,
//   and kMaxWalkReadBytes bytes that those reads from the kernel return, in all its images
//   together (FileIO.h): a load command takes three to six calls, an entry of a universal
//   header one, and a block the reader fetches one more;
// - kMaxWalkWallTime of wall time, looked at before each look-up and each read from the
//   kernel: a single call that never returns stays out of its reach;
// - no path text longer than PATH_MAX is built, and each image keeps at most kStringBudget
//   bytes of names.
// In an optimised build on Linux, one core, files in the page cache, a walk that spends every
// bound at once took 64-69 ms (BM_WalkEveryBoundLinked: 87-95 % of each count and of the
// bytes, then the look-ups' processor time), and each bound alone at most 46 ms
// (bench/MachOBench.cpp, BM_Walk*).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libwardhook/macho/Macho.h"

namespace macOS_hips {

// The most images one walk reads, its root and the libraries that cannot be read included.
// Far above a real closure (an application with its frameworks reaches a few hundred
// images, and a whole macOS installs a few thousand libraries), and low enough that a walk
// that a binary forces through files of its own holds the engine's lock for a fraction of a
// second: 4,096 small libraries in one walk took 22-27 ms with their files in the page cache
// and 0.24-0.30 s without (optimised build, Linux, one core; BM_WalkMostImages and its Cold).
inline constexpr std::size_t kMaxWalkImages = 4096;
// The most file-system look-ups one walk makes: a run path tried for an "@rpath" name, the
// identity of a file about to be read, or its open. A real closure makes a few thousand (the
// 50-library chain of bench/MachOBench.cpp makes 201), while one image can pair thousands of
// names with hundreds of thousands of run paths. Low enough that a walk of look-ups that are
// each cheap stops here, at a count, well before kMaxWalkLookupTime, which varies with the
// machine: 32,768 look-ups of a path that fails at its first folder took 14 ms (measured with
// access()), 19-20 ms in the sanitized build of the tests.
inline constexpr std::size_t kMaxWalkLookups = 32768;
// The most path components those look-ups name together, counted as the '/' in each path: the
// kernel takes a step per component, and a path may hold two thousand. A real closure names a
// few tens of thousands; 524,288 in look-ups that fail below 1,000 folders took 23 ms.
inline constexpr std::size_t kMaxWalkLookupComponents = 524288;
// The most reads, seeks and position queries one walk makes in its images, with each read it
// makes from the kernel, and the most bytes those reads return: a seek only moves the position,
// but a read after one that leaves the reader's block fetches a block of its own, so commands
// that lie a block apart cost a block each. An image takes about 55 calls for 13 load commands
// (the test fixtures' libraries) and a framework with a hundred a few hundred, so a real
// closure of a few hundred images makes tens of thousands and reads about a megabyte; a file
// may instead hold millions of 8-byte commands, commands of a megabyte that hold an empty name,
// commands that lie far apart, or a universal header that announces four billion slices, and a
// sparse file holds the last three in no disk space at all. 524,288 calls over 8-byte commands
// took 1.9-2.3 ms, 16 MiB of empty names 0.8-4.0 ms, and 16 MiB in the blocks of commands
// spaced 64 KiB from each other 2.3-3.9 ms. The bytes counted are those the kernel returns to
// each read, whatever the read asked for.
inline constexpr std::size_t kMaxWalkReads = 524288;
inline constexpr std::size_t kMaxWalkReadBytes = 16 * 1024 * 1024;
// The most processor time the look-ups of one walk may have, in the kernel's walks of their
// paths: through planted links one look-up costs what thousands do without (one through 39
// links to a folder 1,000 deep took 1.7 ms). Low enough that a walk that spends most of every
// other bound (87-95 %) and then this one took 64-69 ms (BM_WalkEveryBoundLinked), and
// about twice what the look-ups of the walks that stop at a count were charged, as each walk
// summed them: at most 24-28 ms in the optimised build (BM_WalkEveryBound, 29,536 look-ups),
// and 19-24 ms in the tests that reach the counts in the sanitized build (32,768 failed
// look-ups; 4,096 images), on a loaded machine and with one and two busy loops sharing the
// test's core.
inline constexpr std::chrono::milliseconds kMaxWalkLookupTime{45};
// The most wall time one walk may take, read on the walk clock (WalkCalls.h) before each
// look-up and each read from the kernel. The bounds above count the walk's own work; a file
// system that a local user serves (a share, a disk image) may instead answer each call slowly,
// and hold the engine's lock as long as it likes. Seconds where walks take milliseconds, so
// that no real closure read from a cold disk meets it: the 50-library chain took 3.1-3.7 ms
// with its files' cached pages dropped, and the walks of the most images a walk reads
// 0.23-0.35 s (BM_WalkMostImagesCold, BM_WalkEveryBoundCold; optimised build, Linux, one core,
// a virtual disk). A walk on a disk that needs a seek for each of thousands of images may meet
// it; it then stops as at the other bounds.
inline constexpr std::chrono::seconds kMaxWalkWallTime{5};

enum class LoadKind {
    Absolute = 1,
    ExecutablePath = 2,
    LoaderPath = 3,
    RunPath = 4,
};

// The name's prefix kind and the rest of the name after the prefix (the whole name when it
// has none).
std::pair<LoadKind, std::string> decide_path(const std::string& name);

// The file a library name stands for; absent for an "@rpath" name that no run path holds,
// and for a name that comes out relative or longer than a path can be (PATH_MAX).
std::optional<std::string> resolve_load(const std::string& name,
                                        const std::string& executable_directory,
                                        const std::string& loader_directory,
                                        const std::vector<std::string>& rpaths);

// The paths of the images in the dependency closure of `executable_path`, depth first, each
// file once, under the spelling that reached it first; the root itself is listed only when
// its header was read and it is not an executable or a bundle. Absent when the root cannot be read,
// or a dependency that is not weak cannot be resolved, read, or is not a library. A weak dependency
// that fails is left out. A walk that would go past one of its bounds (above) stops there, logs one
// warning, and lists the images it read.
std::optional<std::vector<std::string>> resolve_dylibs(const std::string& executable_path);

// Reads each listed library by name; with `stop_at_first_invalid`, false at the first that
// cannot be read.
bool process_dylibs(const std::vector<dylib_info>& dylibs, bool stop_at_first_invalid);

}  // namespace macOS_hips
