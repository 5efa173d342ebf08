#pragma once
// The opens of the files below a folder, counted by the library's own open
// (platform_control), each under the file's own path below the folder: a file opened as
// "a/./b", "a//b" or through a link counts as the one file it is, and every open counts, a
// repeat right after the first too. Folders opened count under their own paths; stat and
// access are not counted.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/base/RegularFile_control.h"

namespace test_support {

class FolderOpenCount {
public:
    explicit FolderOpenCount(const std::filesystem::path& root) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            struct stat info {};
            if (!entry.is_symlink() && ::stat(entry.path().c_str(), &info) == 0) {
                files_[{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)}] =
                    std::filesystem::relative(entry.path(), root).string();
            }
        }
        platform_control::startCountingRegularFileOpens();
    }
    ~FolderOpenCount() { platform_control::stopCountingRegularFileOpens(); }
    FolderOpenCount(const FolderOpenCount&) = delete;
    FolderOpenCount& operator=(const FolderOpenCount&) = delete;

    // Takes in every open counted so far.
    void collect() {
        opens.clear();
        for (const auto& [file, count] : platform_control::regularFileOpensSoFar()) {
            if (const auto known = files_.find(file); known != files_.end()) {
                opens[known->second] = count;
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

private:
    std::map<platform_control::OpenedFile, std::string> files_;
};

}  // namespace test_support
