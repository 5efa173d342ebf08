#include "legacy/platform/OsFileInfo.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "legacy/OsTime.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLongPath.h"
#include "platform/xattr/xattr.h"

namespace {

constexpr std::uint32_t kInfoInvalidArgument = 10;
constexpr std::uint32_t kInfoBufferTooSmall = 8;
constexpr std::uint32_t kFinderCreatorSet = 0x101;
constexpr std::uint32_t kFinderCreatorClear = 0x100;
constexpr std::size_t kFinderInfoSize = 32;
constexpr char kUnixAttributesTag[4] = {'U', 'N', 'I', 'X'};

int failInfoWithSystemError() {
    OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    return -1;
}

int failInfoWithCode(std::uint32_t code) {
    OsSetLastErrorCode(code);
    return -1;
}

std::uint64_t fileTimeOf(const struct stat& status) {
    return UnixTimeToFileTime(status.st_mtim.tv_sec);
}

// Kind flags of a status; `isLink` when the path (or descriptor) itself is a symbolic link.
std::uint32_t kindOf(const struct stat& status, bool isLink, const char* path, int descriptor) {
    std::uint32_t kind = 0;
    if (S_ISREG(status.st_mode)) {
        kind = kOsFileKindRegular;
    } else if (S_ISDIR(status.st_mode)) {
        kind = kOsFileKindDirectory;
    }
    if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
        kind |= kOsFileKindExecutable;
    }
    if (isLink) {
        kind |= kOsFileKindSymbolicLink;
    }
    if (OsHasFinderCreator(path, descriptor) == kFinderCreatorSet) {
        kind |= kOsFileKindFinderCreator;
    }
    return kind;
}

// The status of the path (trailing "/" removed) or, for a null path, of the descriptor, with
// its kind flags: 0, or -1 with the system error as the last error.
int examine(const char* path, int descriptor, int follow, struct stat& status,
            std::uint32_t& kind) {
    int isLink = 0;
    if (path != nullptr) {
        if (OsStatTrimmed(path, &status, &isLink, follow) != 0) {
            return failInfoWithSystemError();
        }
    } else if (::fstat(descriptor, &status) != 0) {
        return failInfoWithSystemError();
    } else {
        isLink = S_ISLNK(status.st_mode) ? 1 : 0;
    }
    kind = kindOf(status, isLink != 0, path, descriptor);
    return 0;
}

// examine() of a path, or of its descriptor when it is a descriptor path.
int examinePathOrDescriptor(const char* path, int follow, struct stat& status,
                            std::uint32_t& kind) {
    if (path == nullptr) {
        return failInfoWithCode(kInfoInvalidArgument);
    }
    const int inherited = OsFdFromDevPath(path);
    return inherited >= 0 ? examine(nullptr, inherited, follow, status, kind)
                          : examine(path, -1, follow, status, kind);
}

void fillInfoEx(const struct stat& status, std::uint32_t kind, OsFileInfoEx* info) {
    info->size = static_cast<std::uint64_t>(status.st_size);
    info->fileNumber = status.st_ino;
    info->device = status.st_dev;
    info->modificationTime = fileTimeOf(status);
    info->kind = kind;
}

int infoEx(const char* path, int descriptor, OsFileInfoEx* info, int follow, bool inheritedPaths) {
    if (info == nullptr) {
        return 0;
    }
    *info = {};
    struct stat status {};
    std::uint32_t kind = 0;
    const int result = inheritedPaths ? examinePathOrDescriptor(path, follow, status, kind)
                                      : examine(path, descriptor, follow, status, kind);
    if (result != 0) {
        info->kind = 0xFFFFFFFF;
        return -1;
    }
    fillInfoEx(status, kind, info);
    return 0;
}

std::string joinedPath(const char* folder, const char* name) {
    return std::string(folder != nullptr ? folder : "") + "/" + (name != nullptr ? name : "");
}

void timesOf(const struct stat& status, OsFileTimes* times) {
    times->accessSeconds = status.st_atim.tv_sec;
    times->accessNanoseconds = static_cast<std::int32_t>(status.st_atim.tv_nsec);
    times->modificationSeconds = status.st_mtim.tv_sec;
    times->modificationNanoseconds = static_cast<std::int32_t>(status.st_mtim.tv_nsec);
}

void toTimevals(const OsFileTimes& times, struct timeval (&values)[2]) {
    values[0].tv_sec = static_cast<time_t>(times.accessSeconds);
    values[0].tv_usec = times.accessNanoseconds / 1000;
    values[1].tv_sec = static_cast<time_t>(times.modificationSeconds);
    values[1].tv_usec = times.modificationNanoseconds / 1000;
}

void fillUnixAttributes(const struct stat& status, void* record) {
    UnixAttributes attributes{};
    std::memcpy(attributes.tag, kUnixAttributesTag, sizeof kUnixAttributesTag);
    attributes.mode = status.st_mode & 0xFFFF;
    attributes.user = status.st_uid;
    attributes.group = status.st_gid;
    attributes.accessSeconds = status.st_atim.tv_sec;
    attributes.accessNanoseconds = static_cast<std::int32_t>(status.st_atim.tv_nsec);
    attributes.modificationSeconds = status.st_mtim.tv_sec;
    attributes.modificationNanoseconds = static_cast<std::int32_t>(status.st_mtim.tv_nsec);
    std::memcpy(record, &attributes, sizeof attributes);
}

// The record to apply: 1 to go on with it, 0 to ignore it (no tag), -1 for a wrong size.
int checkUnixAttributes(const void* record, std::uint32_t size, UnixAttributes& attributes) {
    if (record == nullptr || size != kUnixAttributesSize) {
        return failInfoWithCode(kInfoInvalidArgument);
    }
    std::memcpy(&attributes, record, sizeof attributes);
    return std::memcmp(attributes.tag, kUnixAttributesTag, sizeof kUnixAttributesTag) == 0 ? 1 : 0;
}

// Applies permissions and times, then the owner when neither was refused. The calls are
// those of a path or of a descriptor.
template <typename Chmod, typename Utimes, typename Chown>
int applyUnixAttributes(const UnixAttributes& attributes, Chmod chmod, Utimes utimes, Chown chown) {
    int refused = 0;
    if (chmod(static_cast<mode_t>(attributes.mode & 07777)) != 0) {
        refused = errno;
    }
    OsFileTimes times{attributes.accessSeconds, attributes.accessNanoseconds,
                      attributes.modificationSeconds, attributes.modificationNanoseconds};
    struct timeval values[2];
    toTimevals(times, values);
    if (utimes(values) != 0) {
        refused = errno;
    }
    if (refused != 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(refused));
        return -1;
    }
    chown(static_cast<uid_t>(attributes.user), static_cast<gid_t>(attributes.group));
    return 0;
}

}  // namespace

int OsStatTrimmed(const char* path, struct stat* status, int* isLink, int follow) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::size_t length = std::strlen(path);
    while (length > 1 && path[length - 1] == '/') {
        --length;
    }
    const std::string trimmed(path, length);
    return OsLstatPath(trimmed.c_str(), status, isLink, follow);
}

std::uint32_t OsHasFinderCreator(const char* path, int descriptor) {
    if (path == nullptr && descriptor < 0) {
        OsSetLastErrorCode(kInfoInvalidArgument);
        return 0;
    }
    char information[kFinderInfoSize] = {};
    const char* name = platform::xattr::XATTR_FINDERINFO_NAME;
    const ssize_t length =
        path != nullptr
            ? OsGetXattrPath(path, name, information, sizeof information, 0, 0)
            : platform::xattr::fgetxattr(descriptor, name, information, sizeof information, 0, 0);
    if (length < 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return 0;
    }
    // The type code, then the creator code: as text up to the first zero byte.
    const std::size_t text = ::strnlen(information, static_cast<std::size_t>(length));
    if (text < 4) {
        return kFinderCreatorClear;
    }
    return text - 4 == 4 && std::memcmp(information + 4, "    ", 4) != 0 ? kFinderCreatorSet
                                                                         : kFinderCreatorClear;
}

int OsGetFileInfo(const char* path, int descriptor, OsFileInfo* info) {
    if (info == nullptr) {
        return 0;
    }
    struct stat status {};
    std::uint32_t kind = 0;
    if (examine(path, descriptor, 1, status, kind) != 0) {
        return -1;
    }
    *info = {fileTimeOf(status), static_cast<std::uint64_t>(status.st_size), kind};
    return 0;
}

int OsGetFileInfoEx(const char* path, int descriptor, OsFileInfoEx* info, int follow) {
    return infoEx(path, descriptor, info, follow, false);
}

int OsGetFileInfoJoined(const char* folder, const char* name, OsFileInfo* info) {
    return OsGetFileInfo(joinedPath(folder, name).c_str(), -1, info);
}

int OsGetFileInfoExJoined(const char* folder, const char* name, OsFileInfoEx* info, int follow) {
    return OsGetFileInfoEx(joinedPath(folder, name).c_str(), -1, info, follow);
}

int OsStatPath(const char* path, const void*, std::uint64_t* modificationTime, std::uint64_t* size,
               std::uint32_t* kind) {
    struct stat status {};
    std::uint32_t flags = 0;
    if (examinePathOrDescriptor(path, 1, status, flags) != 0) {
        return -1;
    }
    if (modificationTime != nullptr) {
        *modificationTime = fileTimeOf(status);
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(status.st_size);
    }
    if (kind != nullptr) {
        *kind = flags;
    }
    return 0;
}

int OsGetPathModTime(const char* path, const void* reserved, std::uint64_t* modificationTime) {
    return OsStatPath(path, reserved, modificationTime, nullptr, nullptr);
}

int OsGetPathKind(const char* path, const void* reserved, std::uint32_t* kind) {
    return OsStatPath(path, reserved, nullptr, nullptr, kind);
}

int OsStatPathEx(const char* path, const void*, OsFileInfoEx* info, int follow) {
    return infoEx(path, -1, info, follow, true);
}

int OsFileStat(OsFile* file, std::uint64_t* modificationTime, std::uint64_t* size,
               std::uint32_t* kind) {
    if (OsFileFlush(file) != 0) {
        return -1;
    }
    OsFileInfo info{};
    if (OsGetFileInfo(nullptr, OsFileGetDescriptor(file), &info) != 0) {
        return -1;
    }
    if (modificationTime != nullptr) {
        *modificationTime = info.modificationTime;
    }
    if (size != nullptr) {
        *size = info.size;
    }
    if (kind != nullptr) {
        *kind = info.kind;
    }
    return 0;
}

int OsFileStatEx(OsFile* file, OsFileInfoEx* info) {
    if (OsFileFlush(file) != 0) {
        return -1;
    }
    return OsGetFileInfoEx(nullptr, OsFileGetDescriptor(file), info, 1);
}

int OsFileGetModTime(OsFile* file, std::uint64_t* modificationTime) {
    struct stat status {};
    if (file == nullptr) {
        return failInfoWithCode(kInfoInvalidArgument);
    }
    if (::fstat(OsFileGetDescriptor(file), &status) != 0) {
        return failInfoWithSystemError();
    }
    if (modificationTime != nullptr) {
        *modificationTime = fileTimeOf(status);
    }
    return 0;
}

int OsGetPathTimes(const char* path, OsFileTimes* times) {
    struct stat status {};
    if (path == nullptr || times == nullptr || ::stat(path, &status) != 0) {
        OsSetLastError(
            LastErrorKind::System,
            static_cast<std::uint32_t>(path == nullptr || times == nullptr ? EFAULT : errno));
        return 1;
    }
    timesOf(status, times);
    return 0;
}

int OsGetDescriptorTimes(int descriptor, OsFileTimes* times) {
    struct stat status {};
    if (times == nullptr || ::fstat(descriptor, &status) != 0) {
        OsSetLastError(LastErrorKind::System,
                       static_cast<std::uint32_t>(times == nullptr ? EFAULT : errno));
        return 1;
    }
    timesOf(status, times);
    return 0;
}

int OsSetFileTimes(int descriptor, const char* path, const OsFileTimes* times) {
    if (times == nullptr) {
        OsSetLastError(LastErrorKind::System, EFAULT);
        return 1;
    }
    struct timeval values[2];
    toTimevals(*times, values);
    const int result = path != nullptr ? OsUtimesPath(path, values) : ::futimes(descriptor, values);
    if (result != 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
        return 1;
    }
    return 0;
}

void OsDescriptorSaveTimes(int descriptor, int* ok, OsFileTimes* times) {
    if (ok == nullptr || *ok == 0) {
        return;
    }
    if (descriptor < 0 || OsGetDescriptorTimes(descriptor, times) != 0) {
        *ok = 0;
    }
}

void OsFileSaveTimes(OsFile* file, int* ok, OsFileTimes* times) {
    if (ok == nullptr || *ok == 0) {
        return;
    }
    OsDescriptorSaveTimes(OsFileGetDescriptor(file), ok, times);
}

void OsDescriptorRestoreAccessTime(int descriptor, int ok, const OsFileTimes* times) {
    if (ok == 0 || descriptor < 0 || times == nullptr) {
        return;
    }
    OsFileTimes current{};
    if (OsGetDescriptorTimes(descriptor, &current) != 0) {
        return;
    }
    const struct timespec recorded {
        static_cast<time_t>(times->accessSeconds), times->accessNanoseconds
    };
    const struct timespec now {
        static_cast<time_t>(current.accessSeconds), current.accessNanoseconds
    };
    if (OsTimesDiffer(&recorded, &now) == 0) {
        return;
    }
    // UTIME_OMIT keeps the modification time to the nanosecond; written back through a
    // microsecond call it would lose its last digits and look modified.
    const struct timespec values[2] = {recorded, {0, UTIME_OMIT}};
    if (::futimens(descriptor, values) != 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    }
}

void OsFileRestoreAccessTime(OsFile* file, int ok, const OsFileTimes* times) {
    if (ok == 0 || file == nullptr) {
        return;
    }
    OsDescriptorRestoreAccessTime(OsFileGetDescriptor(file), ok, times);
}

int OsTimesDiffer(const struct timespec* first, const struct timespec* second) {
    return first->tv_sec != second->tv_sec || first->tv_nsec != second->tv_nsec ? 1 : 0;
}

namespace {

// Fills the record from what `examine` (a status call) gives: the size is 40 afterwards in
// every case; a smaller given one fails with layer code 8.
template <typename Examine>
int getUnixAttributes(bool given, void* record, std::uint32_t* size, Examine examine) {
    if (size != nullptr) {
        const std::uint32_t room = *size;
        *size = kUnixAttributesSize;
        if (given && record != nullptr && room < kUnixAttributesSize) {
            return failInfoWithCode(kInfoBufferTooSmall);
        }
    }
    if (!given || record == nullptr || size == nullptr) {
        return failInfoWithCode(kInfoInvalidArgument);
    }
    struct stat status {};
    if (examine(status) != 0) {
        return failInfoWithSystemError();
    }
    fillUnixAttributes(status, record);
    return 0;
}

}  // namespace

int OsGetUnixAttributes(const char* path, const void*, void* record, std::uint32_t* size) {
    return getUnixAttributes(path != nullptr, record, size, [&](struct stat& status) {
        const int inherited = OsFdFromDevPath(path);
        return inherited >= 0 ? ::fstat(inherited, &status) : OsStatPathFollow(path, &status);
    });
}

int OsFileGetUnixAttributes(OsFile* file, void* record, std::uint32_t* size) {
    return getUnixAttributes(file != nullptr, record, size, [&](struct stat& status) {
        return ::fstat(OsFileGetDescriptor(file), &status);
    });
}

int OsDescriptorApplyUnixAttributes(int descriptor, const void* record, std::uint32_t size) {
    UnixAttributes attributes{};
    const int checked = checkUnixAttributes(record, size, attributes);
    if (checked <= 0) {
        return checked;
    }
    return applyUnixAttributes(
        attributes, [&](mode_t mode) { return ::fchmod(descriptor, mode); },
        [&](const struct timeval* values) { return ::futimes(descriptor, values); },
        [&](uid_t user, gid_t group) {
            [[maybe_unused]] const int ignored = ::fchown(descriptor, user, group);
        });
}

int OsSetUnixAttributes(const char* path, const void*, const void* record, std::uint32_t size) {
    if (path == nullptr) {
        return failInfoWithCode(kInfoInvalidArgument);
    }
    const int inherited = OsFdFromDevPath(path);
    if (inherited >= 0) {
        return OsDescriptorApplyUnixAttributes(inherited, record, size);
    }
    UnixAttributes attributes{};
    const int checked = checkUnixAttributes(record, size, attributes);
    if (checked <= 0) {
        return checked;
    }
    return applyUnixAttributes(
        attributes, [&](mode_t mode) { return OsChmodPath(path, mode); },
        [&](const struct timeval* values) { return OsUtimesPath(path, values); },
        [&](uid_t user, gid_t group) { OsChownPath(path, user, group); });
}

int OsFileApplyUnixAttributes(OsFile* file, const void* record, std::uint32_t size) {
    if (file == nullptr) {
        return failInfoWithCode(kInfoInvalidArgument);
    }
    return OsDescriptorApplyUnixAttributes(OsFileGetDescriptor(file), record, size);
}
