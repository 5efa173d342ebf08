#include "libwardhook/macho/DylibResolver.h"

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "libwardhook/macho/WalkCalls.h"
#include "libwardhook/util/StringUtils.h"

namespace macOS_hips {

namespace {

constexpr std::pair<std::string_view, LoadKind> kPrefixes[] = {
    {"@executable_path", LoadKind::ExecutablePath},
    {"@loader_path", LoadKind::LoaderPath},
    {"@rpath", LoadKind::RunPath},
};

// The longest path the system opens, its NUL left out. A longer text names no file, so it is
// neither built nor looked up: a run path of a megabyte, tried for thousands of names, would
// otherwise be copied a megabyte at a time.
constexpr std::size_t kMaxPathLength = PATH_MAX - 1;

// The look-ups between two reads of the thread's processor clock (see Walk::lookup_time_spent).
constexpr std::size_t kLookupsPerClockRead = 16;

// The processor time this thread has used; absent when the system cannot tell.
std::optional<std::chrono::nanoseconds> thread_cpu_time() {
    timespec now{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Whether the walk lists `image` as a library: a root whose header was not read (not a
// Mach-O file, or one that the read budget cut short before it) is none, whatever the zeros in
// its header say.
bool listed(const Macho& image) {
    return image.header_read && image.header.filetype != MH_EXECUTE &&
           image.header.filetype != MH_BUNDLE;
}

std::string wall_time_stop() {
    return "after " + std::to_string(kMaxWalkWallTime.count()) +
           " s of wall time in file look-ups and reads";
}

// Where one walk of the dependency closure stands.
struct Walk {
    std::string root;
    std::string executable_directory;
    // Every file the walk has opened, by identity, and whether it was a library. Files, not
    // path texts: a library that names itself under ever new spellings ("@loader_path/./x",
    // "@loader_path//x") would otherwise be read again at each one; and a file that is no
    // library, or does not parse, would be read again at each name that reaches it.
    std::map<FileInode, bool> met;
    // The texts the libraries of `met` were read under, which pass them over without asking
    // the file system: most names of a closure are met again in the same spelling.
    std::unordered_set<std::string> visited_paths;
    std::vector<Macho> stack;
    std::size_t images_read = 0;
    // The file-system look-ups left to this walk, and the path components they may walk in
    // all (a look-up costs the kernel a step per component).
    std::size_t lookups_left = kMaxWalkLookups;
    std::size_t components_left = kMaxWalkLookupComponents;
    // What the reads of all its images may still cost; it also sums what their opens took,
    // and holds the walk's deadline, which the look-ups keep too.
    ReadBudget reads{
        kMaxWalkReads, kMaxWalkReadBytes, false, {}, walk_calls().now() + kMaxWalkWallTime};
    // What the identities and the run-path candidates took on the steady clock.
    std::chrono::nanoseconds lookup_time{0};
    // The processor time charged to the look-ups up to the last read of the processor clock,
    // and where the steady and the processor clocks stood then.
    std::chrono::nanoseconds lookup_time_charged{0};
    std::chrono::nanoseconds steady_at_clock_read{0};
    std::optional<std::chrono::nanoseconds> cpu_at_clock_read = thread_cpu_time();
    std::size_t lookups_since_clock_read = 0;
    bool bound_reached = false;

    // Runs one look-up, adding what it took to `lookup_time`.
    template <typename Lookup>
    auto timed(const Lookup& lookup) {
        const auto start = std::chrono::steady_clock::now();
        auto result = lookup();
        lookup_time += std::chrono::steady_clock::now() - start;
        return result;
    }
    // Whether the look-ups so far have had kMaxWalkLookupTime of processor time; called once
    // before each look-up. Reading the thread's processor clock is a system call (0.4 us on
    // Linux, as long as a look-up that fails at its first folder), so each look-up is timed on
    // the steady clock (22 ns a read) and the processor clock is read once every
    // kLookupsPerClockRead look-ups. Between two of its reads the look-ups had at most the
    // time they took on the steady clock, and at most all the processor time of that stretch:
    // the smaller is charged. The first is what a planted link chain spends, in full; the
    // second leaves out the time the thread waited inside a look-up, for a cold disk or for a
    // processor (on a loaded machine, walks that stop at a count would otherwise stop at this
    // bound instead). The processor clock is read early when the stretch could reach the
    // bound; without one, the steady clock alone decides.
    bool lookup_time_spent() {
        const auto steady = lookup_time + reads.open_time;
        const auto stretch = steady - steady_at_clock_read;
        if (++lookups_since_clock_read < kLookupsPerClockRead &&
            lookup_time_charged + stretch < kMaxWalkLookupTime) {
            return false;
        }
        const auto cpu = thread_cpu_time();
        lookup_time_charged +=
            cpu && cpu_at_clock_read ? std::min(stretch, *cpu - *cpu_at_clock_read) : stretch;
        steady_at_clock_read = steady;
        cpu_at_clock_read = cpu;
        lookups_since_clock_read = 0;
        return lookup_time_charged >= kMaxWalkLookupTime;
    }

    // Takes one look-up of `path` (empty for a candidate that was not built); false, with the
    // bound reached, when too little is left.
    bool take_lookup(std::string_view path) {
        const auto components = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
        if (lookups_left == 0) {
            stop("after " + std::to_string(kMaxWalkLookups) + " file look-ups");
            return false;
        }
        if (components > components_left) {
            stop("after looking up " + std::to_string(kMaxWalkLookupComponents) +
                 " path components");
            return false;
        }
        if (lookup_time_spent()) {
            stop("after " + std::to_string(kMaxWalkLookupTime.count()) +
                 " ms of processor time in file look-ups");
            return false;
        }
        if (reads.deadline_passed()) {
            stop(wall_time_stop());
            return false;
        }
        --lookups_left;
        components_left -= components;
        return true;
    }
    // Remembers the root image, so that a name that leads back to it is answered without
    // reading it again.
    void met_root(const Macho& image) {
        const bool library = listed(image);
        if (image.inode) {
            met.emplace(*image.inode, library);
            if (library) {
                visited_paths.insert(image.path);
            }
        }
        if (reads.spent) {
            stop_reading();
        }
    }
    // Whether `path` leads to a library; a new one is pushed to be followed. A file met
    // before gives the answer it gave then, without being read again. False also when the
    // walk stops here.
    bool is_library(const std::string& path) {
        if (visited_paths.count(path) != 0) {
            return true;
        }
        if (!take_lookup(path)) {
            return false;
        }
        // A file that cannot be seen cannot be read either.
        const auto seen = timed([&] { return inode_of(path); });
        if (!seen) {
            return false;
        }
        if (const auto before = met.find(*seen); before != met.end()) {
            return before->second;
        }
        if (images_read == kMaxWalkImages) {
            stop("after reading " + std::to_string(kMaxWalkImages) + " images");
            return false;
        }
        // The open looks the path up once more.
        if (!take_lookup(path)) {
            return false;
        }
        ++images_read;
        Macho image(path, kStringBudget, &reads);
        if (reads.spent) {
            stop_reading();
            return false;
        }
        const bool library = image.valid && image.header.filetype == MH_DYLIB && image.inode;
        // The file opened decides: it may have been replaced since inode_of looked. One that
        // could not be opened (a folder, a FIFO, no permission) is remembered as seen.
        const auto [at, fresh] = met.emplace(image.inode.value_or(*seen), library);
        if (!fresh) {
            return at->second;
        }
        if (library) {
            visited_paths.insert(path);
            stack.push_back(std::move(image));
        }
        return library;
    }
    // Ends the walk where it stands, said once.
    void stop(const std::string& where) {
        if (!bound_reached) {
            bound_reached = true;
            spdlog::warn("Library walk of {} stopped {}; the libraries not read yet are not listed",
                         root, where);
        }
    }
    // Ends the walk for its spent read budget.
    void stop_reading() {
        if (reads.late) {
            stop(wall_time_stop());
        } else if (reads.calls == 0) {
            stop("after " + std::to_string(kMaxWalkReads) + " reads in its images");
        } else {
            stop("after reading " + std::to_string(kMaxWalkReadBytes) + " bytes of its images");
        }
    }
};

std::optional<std::string> resolve_counted(const std::string& name,
                                           const std::string& executable_directory,
                                           const std::string& loader_directory,
                                           const std::vector<std::string>& rpaths, Walk* walk);

// Follows one list of library commands of `image`. A list that is not weak stops at its
// first failure; the weak list tries every entry. Once the walk has reached a bound,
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
        if (path && walk.is_library(*path)) {
            continue;
        }
        if (walk.bound_reached) {
            return ok;
        }
        ok = false;
        if (!weak) {
            return false;
        }
    }
    return ok;
}

// `head`, `middle` and `rest` joined, unless that comes out relative (it would be looked up
// in our own working folder, while the loader looks it up in the watched process's) or
// longer than any path the system opens.
std::optional<std::string> joined_path(std::string_view head, std::string_view middle,
                                       std::string_view rest) {
    const std::size_t length = head.size() + middle.size() + rest.size();
    if (length == 0 || length > kMaxPathLength) {
        return std::nullopt;
    }
    const char first = !head.empty()     ? head.front()
                       : !middle.empty() ? middle.front()
                                         : rest.front();
    if (first != '/') {
        return std::nullopt;
    }
    std::string path;
    path.reserve(length);
    path.append(head).append(middle).append(rest);
    return path;
}

// A run path with an "@executable_path" or "@loader_path" prefix expanded, as the folder and
// the rest after the prefix; any other is taken as it is.
std::pair<std::string_view, std::string_view> expand_rpath(std::string_view rpath,
                                                           const std::string& executable_directory,
                                                           const std::string& loader_directory) {
    for (const auto& [prefix, kind] : kPrefixes) {
        if (is_prefix(prefix, rpath)) {
            switch (kind) {
                case LoadKind::ExecutablePath:
                    return {executable_directory, rpath.substr(prefix.size())};
                case LoadKind::LoaderPath:
                    return {loader_directory, rpath.substr(prefix.size())};
                case LoadKind::Absolute:
                case LoadKind::RunPath:
                    break;
            }
            break;
        }
    }
    return {std::string_view(), rpath};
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
// walk, whether or not the candidate could be looked up: one image may hold thousands of
// "@rpath" names and many thousands of run paths, whose product would hold the walk for hours.
std::optional<std::string> resolve_counted(const std::string& name,
                                           const std::string& executable_directory,
                                           const std::string& loader_directory,
                                           const std::vector<std::string>& rpaths, Walk* walk) {
    const auto [kind, rest] = decide_path(name);
    switch (kind) {
        case LoadKind::Absolute:
            return joined_path({}, {}, rest);
        case LoadKind::ExecutablePath:
            return joined_path(executable_directory, {}, rest);
        case LoadKind::LoaderPath:
            return joined_path(loader_directory, {}, rest);
        case LoadKind::RunPath:
            for (const std::string& rpath : rpaths) {
                const auto [folder, after] =
                    expand_rpath(rpath, executable_directory, loader_directory);
                const auto candidate = joined_path(folder, after, rest);
                if (walk != nullptr && !walk->take_lookup(candidate ? *candidate : "")) {
                    return std::nullopt;
                }
                if (!candidate) {
                    continue;
                }
                const auto exists = [&] {
                    return walk_calls().access_path(candidate->c_str(), F_OK) == 0;
                };
                if (walk != nullptr ? walk->timed(exists) : exists()) {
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
    walk.stack.emplace_back(executable_path, kStringBudget, &walk.reads);
    walk.images_read = 1;
    // A library given as root is listed like any other, so a cycle that leads back to it
    // must find it met, or it would be read and listed a second time.
    walk.met_root(walk.stack.back());
    std::vector<std::string> result;
    while (!walk.stack.empty()) {
        const Macho image = std::move(walk.stack.back());
        walk.stack.pop_back();
        if (listed(image)) {
            result.push_back(image.path);
        }
        // Only the root can be invalid here; one cut short by the read budget is no failure.
        if (!image.valid) {
            return walk.bound_reached ? std::optional(result) : std::nullopt;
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
