/*
 * Reads facts about files, loads small regular files whole, finds a launchd list's label and walks
 * one directory level. Opening and reading go through the shared regular-file functions of
 * platform_base, so the rules on file type live there. extract_service is load_file followed by
 * service_label, which can also be called alone on content already in memory. Symbolic links are
 * followed by the size and time queries.
 */
#include "libwardhook/util/FileUtils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "libwardhook/util/StringUtils.h"
#include "platform/CFPP/CFPP.h"
#include "platform/base/RegularFile.h"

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

int open_regular_file(const std::string& path) {
    return platform_base::openRegularFile(path);
}

int open_regular_file(const std::string& path, int flags, mode_t mode) {
    return platform_base::openRegularFile(path, flags, mode);
}

std::optional<std::string> load_file(const std::string& path) {
    struct stat info {};
    // A failed stat does not end the call; the reader below then settles the result. Only a size
    // already known to exceed the limit stops here, before any reading. A file of exactly
    // kMaxLoadedFileSize bytes passes.
    if (stat(path.c_str(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) > kMaxLoadedFileSize) {
        return std::nullopt;
    }
    // The reader tells a file that grew past the limit after the stat above.
    auto file = platform_base::readWholeRegularFile(path, kMaxLoadedFileSize);
    if (file.status == platform_base::ReadStatus::tooLarge) {
        return std::nullopt;
    }
    return std::move(file.content);
}

std::optional<std::string> extract_service(const std::string& plist_path) {
    auto content = load_file(plist_path);
    if (!content) {
        return std::nullopt;
    }
    // service_label takes its text by value because it edits it, so the loaded content is moved in
    // rather than copied.
    return service_label(std::move(*content));
}

std::optional<std::string> service_label(std::string content) {
    // Binary lists are left whole: a 0x26 byte there is an offset or a length, not text.
    if (!is_prefix("bplist", content)) {
        // Removes the character alone and keeps what surrounds it: a label written as "a&b" is
        // read as "ab".
        content.erase(std::remove(content.begin(), content.end(), '&'), content.end());
    }
    // The empty text that load_file gives for an unreadable file ends here, so extract_service
    // reports it as absent.
    if (content.empty()) {
        return std::nullopt;
    }
    const CF::Data data(content);
    const CF::AutoPointer list(CFPropertyListCreateWithData(
        kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr));
    const CF::Dictionary dictionary(list);
    const CF::String label(dictionary["Label"]);
    if (!label.IsValid()) {
        return std::nullopt;
    }
    return label.GetValue();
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
    // Avoids a doubled slash: "/a" and "/a/" both give paths that begin "/a/".
    const std::string base = directory.back() == '/' ? directory : directory + "/";
    // readdir is safe here: the stream belongs to this call alone.
    while (const dirent* entry = readdir(dir)) {
        const std::string path = base + entry->d_name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some Linux file systems leave the type out of the entry; ask for it.
            struct stat info {};
            // lstat keeps a link visible as a link, so it still passes through the target check
            // below. An entry that vanished since it was listed is skipped.
            if (lstat(path.c_str(), &info) != 0) {
                continue;
            }
            // Anything else, directories included, stays DT_UNKNOWN and matches neither branch
            // below.
            type = S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            callback(path);
        } else if (type == DT_LNK) {
            struct stat target {};
            // stat follows the link, so a dangling link fails here and is left out. The callback
            // gets the link's own path, not the target's.
            if (stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
                callback(path);
            }
        }
    }
    closedir(dir);
}

}  // namespace macOS_hips
