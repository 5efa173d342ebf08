#include "update/engine/UpdaterFiles.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>

#include "legacy/platform/OsDirectory.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsTempFile.h"
#include "libwardhook/tutils/CBuffer.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

constexpr int kUniqueNameTries = 32;
constexpr std::uint32_t kOsAccessRead = 1;
constexpr std::uint32_t kOsAccessWrite = 2;
// The OS layer's number for "not found" (ENOENT, ENOTDIR).
constexpr std::uint32_t kOsErrorNotFound = 11;

bool lastErrorIsNotFound() {
    return OsGetLastError() == kOsErrorNotFound;
}

bool lastErrorIsDiskFull() {
    return OsGetLastError() == OsErrnoToErrorCode(ENOSPC);
}

// One conversion of an unsigned number and "%%" only: anything else would let a pattern read
// arguments that are not there.
bool isNamePatternValid(std::string_view pattern) {
    int conversions = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            continue;
        }
        ++i;
        if (i < pattern.size() && pattern[i] == '%') {
            continue;
        }
        while (i < pattern.size() && std::strchr("-+ #0", pattern[i]) != nullptr) {
            ++i;
        }
        while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
            ++i;
        }
        if (i < pattern.size() && pattern[i] == '.') {
            ++i;
            while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') {
                ++i;
            }
        }
        if (i >= pattern.size() || std::strchr("diouxX", pattern[i]) == nullptr) {
            return false;
        }
        ++conversions;
    }
    return conversions == 1;
}

// Formats the pattern with a number into the buffer: false when it does not fit.
bool formatName(const char* pattern, std::uint32_t number, char* out, std::size_t size) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int written = std::snprintf(out, size, pattern, number);
#pragma GCC diagnostic pop
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

std::mt19937& uniqueFileGenerator() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

std::mt19937& unusedNameGenerator() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

std::string escapeGlob(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return escaped;
}

int flushOpenFile(OsFile* file) {
    if (OsFileFlush(file) != 0) {
        return -1;
    }
    return ::fsync(OsFileGetDescriptor(file));
}

}  // namespace

bool CreateUniqueFile(const char* pattern, char* out, std::size_t size) {
    if (pattern == nullptr || out == nullptr || size == 0 || !isNamePatternValid(pattern)) {
        return false;
    }
    for (int attempt = 0; attempt < kUniqueNameTries; ++attempt) {
        if (!formatName(pattern, uniqueFileGenerator()(), out, size)) {
            break;
        }
        if (CreateParentFolder(out) != 0) {
            continue;
        }
        if (OsFile* file = OsFileOpen(out, nullptr, kOsAccessWrite, kOsCreateNew)) {
            OsFileClose(file);
            return true;
        }
    }
    out[0] = '\0';
    return false;
}

bool FindUnusedName(const char* pattern, char* out, std::size_t size) {
    if (pattern == nullptr || out == nullptr || size == 0 || !isNamePatternValid(pattern)) {
        return false;
    }
    for (int attempt = 0; attempt < kUniqueNameTries; ++attempt) {
        if (!formatName(pattern, unusedNameGenerator()(), out, size)) {
            break;
        }
        if (!PathExists(out)) {
            return true;
        }
    }
    out[0] = '\0';
    return false;
}

std::string MakeUnusedName(const char* pattern) {
    if (pattern == nullptr) {
        return {};
    }
    std::string name(std::strlen(pattern) + 32, '\0');
    if (!FindUnusedName(pattern, name.data(), name.size())) {
        return {};
    }
    name.resize(std::strlen(name.c_str()));
    return name;
}

std::string EscapeNamePattern(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '%') {
            escaped.push_back('%');
        }
        escaped.push_back(c);
    }
    return escaped;
}

std::string CreateTempFolder(const char* baseFolder) {
    std::string base;
    if (baseFolder != nullptr) {
        base = baseFolder;
    } else {
        char temp[1024] = {};
        OsGetTempFolder(temp, sizeof(temp));
        base = temp;
    }
    if (base.empty()) {
        return {};
    }
    const std::string pattern = EscapeNamePattern(WithTrailingSeparator(base)) + "temp%08X";
    for (int attempt = 0; attempt < kUniqueNameTries; ++attempt) {
        std::string name = MakeUnusedName(pattern.c_str());
        if (name.empty()) {
            return {};
        }
        // The layer answers 0 for a folder that exists, with code 20: someone else took it.
        if (OsCreateDirectory(name.c_str()) == 0 && OsGetLastError() != 20) {
            return name;
        }
        if (OsGetLastError() != 20) {
            return {};
        }
    }
    return {};
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) {
            DeleteFolderTree(path_.c_str(), true, 0);
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        DeleteFolderTree(path_.c_str(), true, 0);
    }
}

int DeleteFolderTree(const char* folder, bool deleteFolder, std::uint32_t fileFlags) {
    if (folder == nullptr) {
        return -1;
    }
    int combined = 0;
    FileEnumerator entries;
    for (entries.Begin(folder, "*"); !entries.AtEnd(); entries.Advance()) {
        const std::uint32_t kind = entries.Kind();
        if ((kind & kEntryFolder) != 0 && (kind & kEntrySymbolicLink) == 0) {
            combined |= DeleteFolderTree(entries.Path().c_str(), true, fileFlags);
        } else {
            combined |= DeleteFileChecked(entries.Path().c_str(), fileFlags);
        }
    }
    entries.Close();
    if (combined != 0 || !deleteFolder) {
        return combined;
    }
    return OsRemoveDirectory(folder) == 0 ? 0 : -1;
}

void DeleteMatchingFiles(const char* folder, const char* pattern) {
    FileEnumerator entries;
    for (entries.Begin(folder, pattern != nullptr ? pattern : "*"); !entries.AtEnd();
         entries.Advance()) {
        if ((entries.Kind() & kEntryFolder) == 0 || (entries.Kind() & kEntrySymbolicLink) != 0) {
            OsDeleteFile(entries.Path().c_str(), nullptr);
        }
    }
}

int DeleteFileChecked(const char* path, std::uint32_t flags) {
    if ((flags & kDeleteFileSkip) != 0) {
        return 0;
    }
    if (path == nullptr) {
        return static_cast<int>(updater_result::kFileDeleteFailed);
    }
    OsFile* held = nullptr;
    if ((flags & kDeleteFileUnlockedOnly) != 0) {
        held = OsFileOpen(path, nullptr, kOsAccessRead, kOsOpenExisting);
        if (held == nullptr) {
            return lastErrorIsNotFound() ? 0 : static_cast<int>(updater_result::kFileDeleteFailed);
        }
        if (::flock(OsFileGetDescriptor(held), LOCK_EX | LOCK_NB) != 0) {
            OsFileClose(held);
            return static_cast<int>(updater_result::kFileDeleteFailed);
        }
    }
    const int deleted = OsDeleteFile(path, nullptr);
    const bool notFound = deleted != 0 && lastErrorIsNotFound();
    OsFileClose(held);
    return deleted == 0 || notFound ? 0 : static_cast<int>(updater_result::kFileDeleteFailed);
}

int ClearUpdateFilesFolder(const char* updateFilesFolder) {
    return DeleteFolderTree(updateFilesFolder, false, 0);
}

int DeleteContinuousFolder(const char* updateFilesFolder) {
    if (updateFilesFolder == nullptr) {
        return -1;
    }
    return DeleteFolderTree(JoinPaths(updateFilesFolder, "continuous").c_str(), true, 0);
}

int DeleteTempMirrorFolder(const char* updateFilesFolder) {
    if (updateFilesFolder == nullptr) {
        return -1;
    }
    return DeleteFolderTree(JoinPaths(updateFilesFolder, "tempMirror").c_str(), true, 0);
}

bool CopyFileCreatingFolder(const char* source, const char* target, bool overwrite, bool flush) {
    if (source == nullptr || target == nullptr || CreateParentFolder(target) != 0) {
        return false;
    }
    if (OsCopyFile(source, nullptr, target, nullptr, overwrite ? 1 : 0) != 0) {
        return false;
    }
    if (flush) {
        FlushFile(target);
    }
    return true;
}

int CopyFileWithRetry(const char* source, const char* target, std::uint32_t flags) {
    if (source == nullptr || target == nullptr) {
        return static_cast<int>(updater_result::kFileCopyFailed);
    }
    const std::uint32_t copyFlags = (flags & kCopyOverwrite) != 0 ? 1 : 0;
    if (OsCopyFile(source, nullptr, target, nullptr, copyFlags) != 0) {
        int code = static_cast<int>(MapDiskFull(updater_result::kFileCopyFailed));
        if ((flags & kCopyCreateFolder) == 0 || !lastErrorIsNotFound()) {
            return code;
        }
        CreateParentFolder(target);
        if (OsCopyFile(source, nullptr, target, nullptr, copyFlags) != 0) {
            return static_cast<int>(MapDiskFull(updater_result::kFileCopyFailed));
        }
    }
    if ((flags & kCopyFlush) != 0) {
        FlushFile(target);
    }
    return 0;
}

int MoveFileEx(const char* source, const char* target, std::uint32_t flags) {
    if (source == nullptr || target == nullptr) {
        return static_cast<int>(updater_result::kFileMoveFailed);
    }
    if ((flags & kMoveFlushSource) != 0) {
        FlushFile(source);
    }
    const std::uint32_t replace = (flags & kMoveReplace) != 0 ? 1 : 0;
    int moved = OsMoveFile(source, nullptr, target, nullptr, replace);
    if (moved != 0 && (flags & kMoveCreateFolder) != 0 && lastErrorIsNotFound()) {
        CreateParentFolder(target);
        moved = OsMoveFile(source, nullptr, target, nullptr, replace);
    }
    if (moved != 0) {
        // A missing source is a failure whatever the flags: there is nothing to copy. Asked
        // of the source itself, since a rename across volumes may fail for the target first.
        struct stat status {};
        if (lastErrorIsNotFound() || (flags & kMoveCopyFallback) == 0 ||
            ::lstat(source, &status) != 0) {
            return static_cast<int>(updater_result::kFileMoveFailed);
        }
        std::uint32_t copyFlags = replace != 0 ? kCopyOverwrite : 0;
        if ((flags & kMoveCreateFolder) != 0) {
            copyFlags |= kCopyCreateFolder;
        }
        if ((flags & (kMoveFlushTarget | kMoveFlushCopy)) != 0) {
            copyFlags |= kCopyFlush;
        }
        if (const int copied = CopyFileWithRetry(source, target, copyFlags); copied != 0) {
            return copied;
        }
        OsDeleteFile(source, nullptr);
    }
    if ((flags & kMoveFlushTarget) != 0) {
        FlushFile(target);
    }
    return 0;
}

int FlushFile(const char* path) {
    OsFile* file =
        path != nullptr ? OsFileOpen(path, nullptr, kOsAccessWrite, kOsOpenExisting) : nullptr;
    if (file == nullptr) {
        return static_cast<int>(lastErrorIsNotFound() ? updater_result::kFileNotFound
                                                      : updater_result::kFileOpenFailed);
    }
    const int flushed = flushOpenFile(file);
    OsFileClose(file);
    return flushed == 0 ? 0 : static_cast<int>(updater_result::kFileWriteFailed);
}

OsFile* OpenFileCreatingFolder(const char* path, std::uint32_t access, std::uint32_t disposition,
                               std::uint32_t flags) {
    if (path == nullptr) {
        return nullptr;
    }
    OsFile* file = OsFileOpen(path, nullptr, access, disposition);
    if (file != nullptr) {
        return file;
    }
    const bool creating = disposition == kOsCreateNew || disposition == kOsCreateAlways ||
                          disposition == kOsOpenAlways;
    if (lastErrorIsNotFound() && creating && (flags & kOpenCreateFolder) != 0) {
        if (CreateParentFolder(path) == 0) {
            return OsFileOpen(path, nullptr, access, disposition);
        }
        return nullptr;
    }
    // The layer reports a lock that was not granted as a time-out of its wait (15) or as
    // "would block" (16).
    const std::uint32_t error = OsGetLastError();
    if ((error == 15 || error == 16) && (flags & kOpenRetryWithoutLock) != 0 &&
        (access & kOsFileLock) != 0) {
        return OsFileOpen(path, nullptr, access & ~kOsFileLock, disposition);
    }
    return nullptr;
}

int CreateParentFolder(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path) {
        return 0;
    }
    const std::string folder(path, static_cast<std::size_t>(slash - path));
    return OsCreateDirectory(folder.c_str()) == 0
               ? 0
               : static_cast<int>(updater_result::kFolderCreateFailed);
}

int ReadFileToBuffer(const char* path, CBuffer* buffer) {
    if (path == nullptr || buffer == nullptr) {
        return static_cast<int>(updater_result::kFileOpenFailed);
    }
    OsFile* file = OsFileOpen(path, nullptr, kOsAccessRead, kOsOpenExisting);
    if (file == nullptr) {
        return static_cast<int>(updater_result::kFileOpenFailed);
    }
    std::uint32_t code = 0;
    const std::int64_t size = OsFileGetSize(file);
    void* room = size >= 0 ? buffer->LockBufferForAdd(static_cast<std::uint64_t>(size)) : nullptr;
    if (size < 0) {
        code = updater_result::kFileReadFailed;
    } else if (room == nullptr && size > 0) {
        code = updater_result::kOutOfMemory;
    } else if (size > 0 && OsFileRead(file, room, static_cast<std::uint64_t>(size)) != size) {
        code = updater_result::kFileReadFailed;
    } else if (size > 0 && !buffer->ReleaseBuffer(static_cast<std::uint64_t>(size))) {
        code = updater_result::kBufferTooSmall;
    }
    OsFileClose(file);
    return static_cast<int>(code);
}

int WriteBufferToFile(const char* path, const void* data, std::uint64_t length) {
    OsFile* file = OpenFileCreatingFolder(path, kOsAccessWrite, kOsCreateAlways, kOpenCreateFolder);
    if (file == nullptr) {
        return static_cast<int>(updater_result::kFileOpenFailed);
    }
    // The stream holds back what it buffers: a full disk may show only when it is flushed.
    std::uint32_t code = 0;
    if ((length > 0 && OsFileWrite(file, data, length) != static_cast<std::int64_t>(length)) ||
        OsFileFlush(file) != 0) {
        code = MapDiskFull(updater_result::kFileWriteFailed);
    }
    if (OsFileClose(file) != 0 && code == 0) {
        code = MapDiskFull(updater_result::kFileWriteFailed);
    }
    return static_cast<int>(code);
}

std::uint32_t MapDiskFull(std::uint32_t code) {
    return lastErrorIsDiskFull() ? updater_result::kDiskFull : code;
}

std::uint32_t HostErrorToResult(std::uint32_t hostCode) {
    switch (hostCode) {
        case 0:
            return 0;
        case 6000:
            return updater_result::kLoaderFailure;
        case 6001:
            return updater_result::kLoaderRefused;
        case 6002:
        case 7016:
        case 7020:
            return updater_result::kFileNotFound;
        case 6003:
        case 7002:
            return updater_result::kOutOfMemory;
        case 6904:
            return updater_result::kFileAccessDenied;
        case 6908:
        case 6910:
        case 7005:
            return MapDiskFull(updater_result::kFileWriteFailed);
        case 6911:
        case 7014:
            return updater_result::kModuleFileRefused;
        case 7003:
            return updater_result::kFileOpenFailed;
        case 7004:
            return updater_result::kFileReadFailed;
        case 7009:
            return updater_result::kBufferTooSmall;
        case 7010:
            return updater_result::kInvalidArgument;
        case 7015:
            return updater_result::kNoInstance;
        default:
            return updater_result::kModuleError;
    }
}

int LastErrno() {
    return errno;
}

bool MoveOutNumberedFolders(const char* folder, std::int64_t lowest, const char* prefix) {
    bool allMoved = true;
    FileEnumerator entries;
    for (entries.Begin(folder, "*", kEntryFolder); !entries.AtEnd(); entries.Advance()) {
        std::int64_t number = 0;
        if ((entries.Kind() & kEntrySymbolicLink) == 0 && ParseInt64(entries.Name(), &number) &&
            number > lowest) {
            allMoved = MoveFilesToUniqueFolder(entries.Path().c_str(), prefix) && allMoved;
        }
    }
    return allMoved;
}

bool MoveFilesToUniqueFolder(const char* folder, const char* prefix) {
    if (folder == nullptr || prefix == nullptr) {
        return false;
    }
    const std::string target =
        MakeUnusedName((EscapeNamePattern(JoinPaths(folder, prefix)) + "_%08X").c_str());
    if (target.empty()) {
        return false;
    }
    bool allMoved = true;
    FileEnumerator entries;
    for (entries.Begin(folder, "*", kEntryRegularFile); !entries.AtEnd(); entries.Advance()) {
        const std::string moved = JoinPaths(target, entries.Name());
        allMoved = MoveFileEx(entries.Path().c_str(), moved.c_str(),
                              kMoveReplace | kMoveCreateFolder) == 0 &&
                   allMoved;
    }
    return allMoved;
}

bool FileExistsNonEmpty(const char* path) {
    std::uint64_t size = 0;
    std::uint32_t kind = 0;
    return path != nullptr && OsStatPath(path, nullptr, nullptr, &size, &kind) == 0 &&
           (kind & kEntryFolder) == 0 && size > 0;
}

bool PathExists(const char* path) {
    std::uint32_t kind = 0;
    return path != nullptr && OsGetPathKind(path, nullptr, &kind) == 0;
}

bool FolderCanBeOpened(const char* path) {
    OsDirectoryListing* listing = path != nullptr ? OsOpenDirectory(path) : nullptr;
    if (listing == nullptr) {
        return false;
    }
    OsCloseDirectory(listing);
    return true;
}

int CountFolderEntries(const char* folder, const char* pattern) {
    if (folder == nullptr || pattern == nullptr) {
        return -1;
    }
    int count = 0;
    FileEnumerator entries;
    for (entries.Begin(folder, pattern); !entries.AtEnd(); entries.Advance()) {
        if ((entries.Kind() & kEntryFolder) == 0) {
            ++count;
        }
    }
    return count;
}

FileEnumerator::~FileEnumerator() {
    Close();
}

bool FileEnumerator::Begin(const char* folder, const char* pattern, std::uint32_t mask) {
    Close();
    if (folder == nullptr || pattern == nullptr) {
        return false;
    }
    path_ = folder;
    if (path_.empty() || path_.back() != '/') {
        path_.push_back('/');
    }
    nameOffset_ = path_.size();
    const std::string_view patternText(pattern);
    const std::size_t star = patternText.rfind('*');
    suffix_ =
        star == std::string_view::npos ? std::string() : std::string(patternText.substr(star + 1));
    mask_ = mask;
    const std::string glob = escapeGlob(path_) + pattern;
    search_ = OsFindFirst(glob.c_str(), nullptr);
    finished_ = search_ == nullptr;
    if (!finished_) {
        Advance();
    }
    return !finished_;
}

void FileEnumerator::Advance() {
    while (search_ != nullptr) {
        const char* name = nullptr;
        OsFileInfo info{};
        if (OsFindNext(search_, &name, &info) != 0) {
            break;
        }
        const std::string_view entry(name);
        if (entry == "." || entry == ".." || !entry.ends_with(suffix_)) {
            continue;
        }
        path_.resize(nameOffset_);
        path_ += entry;
        kind_ = info.kind;
        size_ = info.size;
        // The search reports what a link leads to; a link is marked so that callers do not
        // walk into a folder outside the tree.
        struct stat status {};
        if (::lstat(path_.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            kind_ |= kEntrySymbolicLink;
        }
        if (mask_ != 0 && (kind_ & mask_) == 0) {
            continue;
        }
        return;
    }
    Close();
}

void FileEnumerator::Close() {
    OsFindClose(search_);
    search_ = nullptr;
    finished_ = true;
}
