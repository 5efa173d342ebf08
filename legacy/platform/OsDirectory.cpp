#include "legacy/platform/OsDirectory.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLongPath.h"

struct OsDirectoryListing {
    DIR* stream;
    std::string path;
};

struct OsFindSearch {
    std::vector<std::string> matches;
    std::size_t next = 0;
};

namespace {

constexpr std::uint32_t kDirectoryExists = 20;
constexpr std::uint32_t kDirectoryOutOfMemory = 2;
constexpr mode_t kDefaultDirectoryMode = 0755;

int failDirectoryWithSystemError() {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    return -1;
}

// mkdir(2) and the owner of what it made: 0, or -1 with errno set.
int makeDirectory(const char* path, mode_t mode, uid_t user, gid_t group) {
    if (::mkdir(path, mode) != 0) {
        return -1;
    }
    return ::chown(path, user, group);
}

int createDirectory(const std::string& path, mode_t mode, uid_t user, gid_t group) {
    if (makeDirectory(path.c_str(), mode, user, group) == 0) {
        return 0;
    }
    if (errno == EEXIST) {
        OsSetLastErrorCode(kDirectoryExists);
        return 0;
    }
    if (errno != ENOENT) {
        return failDirectoryWithSystemError();
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return failDirectoryWithSystemError();
    }
    if (createDirectory(path.substr(0, slash), mode, user, group) != 0) {
        return -1;
    }
    // "a/b/" named its own folder as the parent, which is there now.
    if (slash == path.size() - 1) {
        return 0;
    }
    if (makeDirectory(path.c_str(), mode, user, group) != 0) {
        return failDirectoryWithSystemError();
    }
    // A parent that was there already said so; the folder asked for is new.
    OsSetLastError(LastErrorKind::System, 0);
    return 0;
}

// Hands out the next entry but "." and "..": its name, or null at the end or on an error
// (errno 0 at the end).
const char* nextEntry(OsDirectoryListing* listing) {
    errno = 0;
    while (const dirent* entry = ::readdir(listing->stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            return entry->d_name;
        }
    }
    return nullptr;
}

}  // namespace

int OsCreateDirectory(const char* path) {
    return OsCreateDirectoryEx(path, kDefaultDirectoryMode, static_cast<uid_t>(-1),
                               static_cast<gid_t>(-1));
}

int OsCreateDirectoryEx(const char* path, mode_t mode, uid_t user, gid_t group) {
    OsSetLastError(LastErrorKind::System, 0);
    if (path == nullptr) {
        OsSetLastError(LastErrorKind::System, EFAULT);
        return -1;
    }
    try {
        return createDirectory(path, mode, user, group);
    } catch (const std::bad_alloc&) {
        OsSetLastErrorCode(kDirectoryOutOfMemory);
        return -1;
    }
}

int OsRemoveDirectory(const char* path) {
    if (path == nullptr) {
        OsSetLastError(LastErrorKind::System, EFAULT);
        return -1;
    }
    return ::rmdir(path) == 0 ? 0 : failDirectoryWithSystemError();
}

OsDirectoryListing* OsOpenDirectory(const char* path) {
    DIR* stream = OsOpendirPath(path);
    if (stream == nullptr) {
        failDirectoryWithSystemError();
        return nullptr;
    }
    try {
        return new OsDirectoryListing{stream, path};
    } catch (const std::bad_alloc&) {
        ::closedir(stream);
        OsSetLastErrorCode(kDirectoryOutOfMemory);
        return nullptr;
    }
}

namespace {

// Hands out the next entry's name and fills the caller's record through `fill` (folder,
// name): 0, or -1 at the end or on an error.
template <typename Fill>
int readEntry(OsDirectoryListing* listing, const char** name, Fill fill) {
    if (listing == nullptr) {
        OsSetLastError(LastErrorKind::System, EINVAL);
        return -1;
    }
    const char* entry = nextEntry(listing);
    if (entry == nullptr) {
        return failDirectoryWithSystemError();
    }
    if (name != nullptr) {
        *name = entry;
    }
    fill(listing->path.c_str(), entry);
    return 0;
}

}  // namespace

int OsReadDirectory(OsDirectoryListing* listing, const char** name, OsFileInfo* info) {
    return readEntry(listing, name, [&](const char* folder, const char* entry) {
        if (info != nullptr) {
            OsGetFileInfoJoined(folder, entry, info);
        }
    });
}

int OsReadDirectoryEx(OsDirectoryListing* listing, const char** name, OsFileInfoEx* info,
                      int follow) {
    return readEntry(listing, name, [&](const char* folder, const char* entry) {
        if (info != nullptr) {
            OsGetFileInfoExJoined(folder, entry, info, follow);
        }
    });
}

int OsCloseDirectory(OsDirectoryListing* listing) {
    if (listing == nullptr) {
        return 0;
    }
    const int result = ::closedir(listing->stream);
    delete listing;
    return result == 0 ? 0 : failDirectoryWithSystemError();
}

OsFindSearch* OsFindFirst(const char* pattern, const void*) {
    if (pattern == nullptr) {
        return nullptr;
    }
    glob_t expansion{};
    const int inherited = OsFdFromDevPath(pattern);
    const int expanded = inherited >= 0 ? GLOB_NOMATCH : ::glob(pattern, 0, nullptr, &expansion);
    std::unique_ptr<OsFindSearch> search;
    try {
        search = std::make_unique<OsFindSearch>();
        if (inherited >= 0) {
            char path[32];
            std::snprintf(path, sizeof path, "/dev/fd/%i", inherited);
            search->matches.emplace_back(path);
        } else if (expanded == 0) {
            search->matches.assign(expansion.gl_pathv, expansion.gl_pathv + expansion.gl_pathc);
        }
    } catch (const std::bad_alloc&) {
        search.reset();
    }
    if (inherited < 0) {
        ::globfree(&expansion);
    }
    return search != nullptr && !search->matches.empty() ? search.release() : nullptr;
}

int OsFindNext(OsFindSearch* search, const char** name, OsFileInfo* info) {
    if (search == nullptr || search->next >= search->matches.size()) {
        return -1;
    }
    const std::string& match = search->matches[search->next++];
    if (name != nullptr) {
        OsSplitPath(match.c_str(), name);
    }
    if (info != nullptr) {
        OsGetFileInfo(match.c_str(), -1, info);
    }
    return 0;
}

void OsFindClose(OsFindSearch* search) {
    delete search;
}
