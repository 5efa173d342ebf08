#include "libwardhook/macho/DylibResolver.h"

#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "libwardhook/util/StringUtils.h"

namespace macOS_hips {

namespace {

constexpr std::pair<std::string_view, LoadKind> kPrefixes[] = {
    {"@executable_path", LoadKind::ExecutablePath},
    {"@loader_path", LoadKind::LoaderPath},
    {"@rpath", LoadKind::RunPath},
};

// Where one walk of the dependency closure stands.
struct Walk {
    std::string root;
    std::string executable_directory;
    // Files, not path texts: a library that names itself under ever new spellings
    // ("@loader_path/./x", "@loader_path//x") would otherwise be read again at each one.
    std::set<FileInode> visited;
    // The texts the images of `visited` were read under, which pass them over without
    // asking the file system: most names of a closure are met again in the same spelling.
    std::unordered_set<std::string> visited_paths;
    std::vector<Macho> stack;
    std::size_t images_read = 0;
    // The file-system look-ups left to this walk: every run path tried for a name, and the
    // look-up of each file's identity.
    std::size_t lookups_left = kMaxWalkLookups;
    bool bound_reached = false;

    // Takes one look-up; false, with the bound reached, when none is left.
    bool take_lookup() {
        if (lookups_left == 0) {
            stop("after " + std::to_string(kMaxWalkLookups) + " file look-ups");
            return false;
        }
        --lookups_left;
        return true;
    }
    // Ends the walk where it stands, said once.
    void stop(const std::string& where) {
        if (!bound_reached) {
            bound_reached = true;
            spdlog::warn("Library walk of {} stopped {}; the libraries not read yet are not listed",
                         root, where);
        }
    }
};

std::optional<std::string> resolve_counted(const std::string& name,
                                           const std::string& executable_directory,
                                           const std::string& loader_directory,
                                           const std::vector<std::string>& rpaths, Walk* walk);

// Follows one list of library commands of `image`. A list that is not weak stops at its
// first failure; the weak list tries every entry. Once the walk has reached its bound,
// nothing more is read and the rest of the list is left out.
bool follow_list(Walk& walk, const Macho& image, const std::vector<dylib_info>& list, bool weak) {
    const std::string loader_directory = parent_dir(image.path);
    bool ok = true;
    for (const dylib_info& dylib : list) {
        if (walk.bound_reached) {
            return ok;
        }
        const auto path = resolve_counted(dylib.name, walk.executable_directory, loader_directory,
                                          image.rpaths, &walk);
        if (walk.bound_reached) {
            return ok;
        }
        if (!path) {
            ok = false;
        } else if (walk.visited_paths.count(*path) != 0) {
            continue;
        } else if (!walk.take_lookup()) {
            return ok;
        } else if (const auto seen = inode_of(*path); seen && walk.visited.count(*seen) != 0) {
            continue;
        } else if (walk.images_read == kMaxWalkImages) {
            walk.stop("after reading " + std::to_string(kMaxWalkImages) + " images");
            return ok;
        } else {
            ++walk.images_read;
            Macho library(*path, kStringBudget);
            if (library.valid && library.header.filetype == MH_DYLIB && library.inode) {
                // The file opened decides: it may have been replaced since inode_of looked.
                if (walk.visited.insert(*library.inode).second) {
                    walk.visited_paths.insert(*path);
                    walk.stack.push_back(std::move(library));
                }
                continue;
            }
            ok = false;
        }
        if (!weak) {
            return false;
        }
    }
    return ok;
}

// `path`, unless it is relative: it would be looked up in our own working folder, while the
// loader looks it up in the watched process's.
std::optional<std::string> absolute(std::string path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    return path;
}

// A run path with an "@executable_path" or "@loader_path" prefix expanded; any other is
// taken as it is.
std::string expand_rpath(const std::string& rpath, const std::string& executable_directory,
                         const std::string& loader_directory) {
    auto [kind, rest] = decide_path(rpath);
    switch (kind) {
        case LoadKind::ExecutablePath:
            return executable_directory + rest;
        case LoadKind::LoaderPath:
            return loader_directory + rest;
        case LoadKind::Absolute:
        case LoadKind::RunPath:
            break;
    }
    return rpath;
}

const std::vector<dylib_info>& list_of(const Macho& image, std::uint32_t cmd) {
    static const std::vector<dylib_info> none;
    const auto found = image.dylibs.find(cmd);
    return found == image.dylibs.end() ? none : found->second;
}

}  // namespace

std::pair<LoadKind, std::string> decide_path(const std::string& name) {
    for (const auto& [prefix, kind] : kPrefixes) {
        if (is_prefix(prefix, name)) {
            return {kind, name.substr(prefix.size())};
        }
    }
    return {LoadKind::Absolute, name};
}

std::optional<std::string> resolve_load(const std::string& name,
                                        const std::string& executable_directory,
                                        const std::string& loader_directory,
                                        const std::vector<std::string>& rpaths) {
    return resolve_counted(name, executable_directory, loader_directory, rpaths, nullptr);
}

namespace {

// resolve_load, counting each run path it tries against the walk's look-ups when there is a
// walk: one image may hold thousands of "@rpath" names and many thousands of run paths, whose
// product of look-ups would hold the walk for hours.
std::optional<std::string> resolve_counted(const std::string& name,
                                           const std::string& executable_directory,
                                           const std::string& loader_directory,
                                           const std::vector<std::string>& rpaths, Walk* walk) {
    auto [kind, rest] = decide_path(name);
    switch (kind) {
        case LoadKind::Absolute:
            return absolute(std::move(rest));
        case LoadKind::ExecutablePath:
            return absolute(executable_directory + rest);
        case LoadKind::LoaderPath:
            return absolute(loader_directory + rest);
        case LoadKind::RunPath:
            for (const std::string& rpath : rpaths) {
                auto candidate =
                    absolute(expand_rpath(rpath, executable_directory, loader_directory) + rest);
                if (!candidate) {
                    continue;
                }
                if (walk != nullptr && !walk->take_lookup()) {
                    return std::nullopt;
                }
                if (::access(candidate->c_str(), F_OK) == 0) {
                    return candidate;
                }
            }
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> resolve_dylibs(const std::string& executable_path) {
    Walk walk;
    walk.root = executable_path;
    walk.executable_directory = parent_dir(executable_path);
    walk.stack.emplace_back(executable_path, kStringBudget);
    walk.images_read = 1;
    // A library given as root is listed like any other, so a cycle that leads back to it
    // must find it visited, or it would be read and listed a second time.
    const Macho& root = walk.stack.back();
    if (root.header.filetype != MH_EXECUTE && root.header.filetype != MH_BUNDLE && root.inode) {
        walk.visited.insert(*root.inode);
        walk.visited_paths.insert(executable_path);
    }
    std::vector<std::string> result;
    while (!walk.stack.empty()) {
        const Macho image = std::move(walk.stack.back());
        walk.stack.pop_back();
        if (image.header.filetype != MH_EXECUTE && image.header.filetype != MH_BUNDLE) {
            result.push_back(image.path);
        }
        if (!image.valid) {
            return std::nullopt;
        }
        for (std::uint32_t cmd : {LC_LOAD_DYLIB, LC_REEXPORT_DYLIB, LC_LOAD_UPWARD_DYLIB}) {
            if (!follow_list(walk, image, list_of(image, cmd), false)) {
                return std::nullopt;
            }
        }
        follow_list(walk, image, list_of(image, LC_LOAD_WEAK_DYLIB), true);
    }
    return result;
}

bool process_dylibs(const std::vector<dylib_info>& dylibs, bool stop_at_first_invalid) {
    for (const dylib_info& dylib : dylibs) {
        const Macho library(dylib.name, kStringBudget);
        if (!library.valid && stop_at_first_invalid) {
            return false;
        }
    }
    return true;
}

}  // namespace macOS_hips
