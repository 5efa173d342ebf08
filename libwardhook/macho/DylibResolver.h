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
// and inode, so "lib/./x", "lib//x", "lib/sub/../x" and a link to it are one), reads at
// most kMaxWalkImages images and makes at most kMaxWalkLookups look-ups. Stateless; any
// thread may call.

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
// second: 4,096 small libraries in one walk took 46 ms with their files in the page cache
// and 0.36 s without (optimised build, Linux, one core).
inline constexpr std::size_t kMaxWalkImages = 4096;
// The most file-system look-ups one walk makes: a run path tried for an "@rpath" name, or the
// identity of a file about to be read. A real closure makes a few thousand, while one image
// can pair thousands of names with hundreds of thousands of run paths. 65,536 look-ups took
// 23 ms of a path that fails at its first folder and 1.3 s of one that fails below 500
// folders, the longest a path can nest (Linux, one core, measured with access()).
inline constexpr std::size_t kMaxWalkLookups = 65536;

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
// and for a name that comes out relative.
std::optional<std::string> resolve_load(const std::string& name,
                                        const std::string& executable_directory,
                                        const std::string& loader_directory,
                                        const std::vector<std::string>& rpaths);

// The paths of the images in the dependency closure of `executable_path`, depth first, each
// file once, under the spelling that reached it first; the root itself is listed only when
// it is not an executable or a bundle. Absent when the root cannot be read, or a dependency
// that is not weak cannot be resolved, read, or is not a library. A weak dependency that
// fails is left out. A walk that would read more than kMaxWalkImages images, or look up
// more than kMaxWalkLookups paths, stops there, logs one warning, and lists the images it
// read.
std::optional<std::vector<std::string>> resolve_dylibs(const std::string& executable_path);

// Reads each listed library by name; with `stop_at_first_invalid`, false at the first that
// cannot be read.
bool process_dylibs(const std::vector<dylib_info>& dylibs, bool stop_at_first_invalid);

}  // namespace macOS_hips
