#include "libwardhook/util/FileUtils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace macOS_hips {

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::uint64_t> modification_time(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000;
}

std::optional<std::string> load_file(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) > kMaxLoadedFileSize) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::string();
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void iterate_directory_files(const std::string& directory,
                             const std::function<void(const std::string&)>& callback) {
    if (directory.empty()) {
        return;
    }
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    const std::string base = directory.back() == '/' ? directory : directory + "/";
    // readdir is safe here: the stream belongs to this call alone.
    while (const dirent* entry = readdir(dir)) {
        const std::string path = base + entry->d_name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some Linux file systems leave the type out of the entry; ask for it.
            struct stat info {};
            if (lstat(path.c_str(), &info) != 0) {
                continue;
            }
            type = S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            callback(path);
        } else if (type == DT_LNK) {
            struct stat target {};
            if (stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
                callback(path);
            }
        }
    }
    closedir(dir);
}

}  // namespace macOS_hips
