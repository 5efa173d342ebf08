#pragma once
// Real Mach-O files for the reader's tests, made by tests/data/macho/make_fixtures.sh, and
// llvm-otool-14's view of them as the outside reference.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/LiveProcessSupport.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace test_support {

// The test set of make_fixtures.sh. By default the set the build made, which no test may
// change; a test that changes files asks for a scratch set of its own, made anew (its
// install names and run paths point into its own folder, so it cannot be a copy).
class MachoFixtures {
public:
    enum class Set { Shared, Scratch };

    explicit MachoFixtures(Set set = Set::Shared) {
        if (set == Set::Shared) {
            root_ = machoFixturesDir();
            return;
        }
        scratch_.emplace();
        root_ = scratch_->path();
        commandOutput("'" + dataPath("macho/make_fixtures.sh") + "' '" + root_.string() + "' 2>&1");
    }
    std::string operator()(const std::string& relative) const {
        return (root_ / relative).string();
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::optional<TempDir> scratch_;
    std::filesystem::path root_;
};

// One library command as llvm-otool-14 -L prints it.
struct OtoolDependency {
    std::string name;
    bool weak = false;
};

// The library commands of the x86_64 image of `path` (its own install name left out),
// as llvm-otool-14 reads them.
inline std::vector<OtoolDependency> otoolDependencies(const std::string& path) {
    const auto lines = splitLines(commandOutput("llvm-otool-14 -arch x86_64 -L '" + path + "'"));
    const auto idLines = splitLines(commandOutput("llvm-otool-14 -arch x86_64 -D '" + path + "'"));
    std::optional<std::string> id;
    if (idLines.size() > 1) {
        id = idLines[1];
    }
    std::vector<OtoolDependency> dependencies;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto start = line.find_first_not_of('\t');
        const auto open = line.rfind(" (compatibility version");
        if (start == std::string::npos || open == std::string::npos) {
            continue;
        }
        OtoolDependency dependency{line.substr(start, open - start),
                                   line.find(", weak)") != std::string::npos};
        if (id && dependency.name == *id && i == 1) {
            continue;
        }
        dependencies.push_back(dependency);
    }
    return dependencies;
}

// The LC_RPATH entries of the x86_64 image of `path`, in file order, by llvm-otool-14 -l.
inline std::vector<std::string> otoolRunPaths(const std::string& path) {
    const auto lines = splitLines(commandOutput("llvm-otool-14 -arch x86_64 -l '" + path + "'"));
    std::vector<std::string> rpaths;
    bool inRpath = false;
    for (const std::string& line : lines) {
        if (line.find(" cmd ") != std::string::npos) {
            inRpath = line.find("LC_RPATH") != std::string::npos;
        }
        const auto at = line.find(" path ");
        if (inRpath && at != std::string::npos) {
            const auto end = line.rfind(" (offset ");
            rpaths.push_back(line.substr(at + 6, end - at - 6));
        }
    }
    return rpaths;
}

inline std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The dependency closure of `root` from llvm-otool-14's reading of every image: names with
// an "@" prefix are resolved the way the dynamic loader's prefixes say (run paths of the
// naming image, first existing file), a weak library that cannot be found is left out.
// Absent when a library that is not weak cannot be found. The root itself is not part of it.
inline std::optional<std::set<std::string>> otoolClosure(const std::string& root) {
    std::set<std::string> closure{root};
    std::vector<std::string> pending{root};
    const std::string executableDirectory = parentOf(root);
    // The shared set never changes and a scratch set is new, so what otool said of a path
    // stays true for the process.
    static std::map<std::string, std::pair<std::vector<std::string>, std::vector<OtoolDependency>>>
        seen;
    while (!pending.empty()) {
        const std::string image = pending.back();
        pending.pop_back();
        if (seen.count(image) == 0) {
            seen[image] = {otoolRunPaths(image), otoolDependencies(image)};
        }
        const auto& [rpaths, dependencies] = seen[image];
        for (const auto& dependency : dependencies) {
            std::string path;
            const std::string& name = dependency.name;
            auto rest = [&](std::size_t prefix) { return name.substr(prefix); };
            if (name.rfind("@executable_path", 0) == 0) {
                path = executableDirectory + rest(16);
            } else if (name.rfind("@loader_path", 0) == 0) {
                path = parentOf(image) + rest(12);
            } else if (name.rfind("@rpath", 0) == 0) {
                for (const auto& rpath : rpaths) {
                    if (::access((rpath + rest(6)).c_str(), F_OK) == 0) {
                        path = rpath + rest(6);
                        break;
                    }
                }
            } else {
                path = name;
            }
            if (path.empty() || ::access(path.c_str(), F_OK) != 0) {
                if (dependency.weak) {
                    continue;
                }
                return std::nullopt;
            }
            if (closure.insert(path).second) {
                pending.push_back(path);
            }
        }
    }
    closure.erase(root);
    return closure;
}

}  // namespace test_support
