#include "legacy/OsXattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLongPath.h"
#include "platform/xattr/xattr.h"

struct OsXattrEnum {
    std::vector<char> names;
    std::size_t cursor = 0;
    std::string path;
};

namespace {

constexpr std::uint32_t kXattrNoMoreNames = 6;
constexpr std::uint32_t kXattrOutOfMemory = 2;
constexpr std::size_t kXattrLinkFirstSize = 1024;

// The result as it is; a failure also leaves errno in the last error.
template <typename Result>
Result xattrResult(Result result) {
    if (result < 0) {
        OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
    }
    return result;
}

// The target text of the symbolic link at `path` (of any length), or none with errno set.
std::optional<std::string> xattrLinkText(const char* path) {
    const OsLongPathParts parts = OsLongPathSplit(path);
    if (parts.remaining == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    for (std::vector<char> buffer(kXattrLinkFirstSize);; buffer.resize(buffer.size() * 2)) {
        const ssize_t length = ::readlinkat(parts.folder < 0 ? AT_FDCWD : parts.folder,
                                            parts.remaining, buffer.data(), buffer.size());
        if (length < 0) {
            break;
        }
        // A text that fills the buffer may have been cut.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            text.emplace(buffer.data(), static_cast<std::size_t>(length));
            break;
        }
    }
    if (parts.folder >= 0) {
        const int saved = errno;
        ::close(parts.folder);
        errno = saved;
    }
    return text;
}

// The path an enumeration of `path` names: a symbolic link's target (a relative one taken
// from the link's folder), without trailing "/" but for a lone one.
std::optional<std::string> xattrEnumerationPath(const char* path, bool followed) {
    std::string named = path;
    struct stat status {};
    int isLink = 0;
    if (followed && OsLstatPath(path, &status, &isLink, 0) == 0 && isLink != 0) {
        std::optional<std::string> target = xattrLinkText(path);
        if (!target) {
            return std::nullopt;
        }
        if (!target->empty() && target->front() != '/') {
            named.resize(OsSplitPath(path, nullptr));
            named += *target;
        } else {
            named = std::move(*target);
        }
    }
    while (named.size() > 1 && named.back() == '/') {
        named.pop_back();
    }
    return named;
}

// The name list of the path: true, or false with the last error set.
bool readXattrNames(const char* path, int options, std::vector<char>& names) {
    for (;;) {
        const ssize_t needed = OsListXattrPath(path, nullptr, 0, options);
        if (needed < 0) {
            xattrResult(needed);
            return false;
        }
        if (needed == 0) {
            OsSetLastErrorCode(kXattrNoMoreNames);
            return false;
        }
        names.resize(static_cast<std::size_t>(needed));
        const ssize_t got = OsListXattrPath(path, names.data(), names.size(), options);
        if (got > 0) {
            names.resize(static_cast<std::size_t>(got));
            // Every name ends with a NUL, also the last one of a list that came without.
            if (names.back() != '\0') {
                names.push_back('\0');
            }
            return true;
        }
        if (got == 0) {
            OsSetLastErrorCode(kXattrNoMoreNames);
            return false;
        }
        // The list grew between the two calls: ask again.
        if (errno != ERANGE) {
            xattrResult(got);
            return false;
        }
    }
}

}  // namespace

int OsFileHasXattrs(OsFile* file) {
    const int descriptor = OsFileGetDescriptor(file);
    return descriptor >= 0 && platform::xattr::flistxattr(descriptor, nullptr, 0, 0) > 0 ? 1 : 0;
}

ssize_t OsXattrListHandle(int descriptor, char* names, std::size_t size) {
    return xattrResult(platform::xattr::flistxattr(descriptor, names, size, 0));
}

ssize_t OsXattrListPath(const char* path, char* names, std::size_t size) {
    return xattrResult(OsListXattrPath(path, names, size, platform::xattr::XATTR_NOFOLLOW));
}

ssize_t OsXattrGetHandle(int descriptor, const char* name, void* value, std::size_t size,
                         std::uint32_t position) {
    return xattrResult(platform::xattr::fgetxattr(descriptor, name, value, size, position, 0));
}

ssize_t OsXattrGetPath(const char* path, const char* name, void* value, std::size_t size,
                       std::uint32_t position) {
    return xattrResult(
        OsGetXattrPath(path, name, value, size, position, platform::xattr::XATTR_NOFOLLOW));
}

int OsXattrSetHandle(int descriptor, const char* name, const void* value, std::size_t size,
                     std::uint32_t position) {
    return xattrResult(platform::xattr::fsetxattr(descriptor, name, value, size, position, 0));
}

int OsXattrSetPath(const char* path, const char* name, const void* value, std::size_t size,
                   std::uint32_t position) {
    return xattrResult(
        OsSetXattrPath(path, name, value, size, position, platform::xattr::XATTR_NOFOLLOW));
}

int OsXattrRemoveHandle(int descriptor, const char* name) {
    return xattrResult(platform::xattr::fremovexattr(descriptor, name, 0));
}

int OsXattrRemovePath(const char* path, const char* name) {
    return xattrResult(OsRemoveXattrPath(path, name, platform::xattr::XATTR_NOFOLLOW));
}

OsXattrEnum* OsXattrEnumOpen(const char* path, int options) {
    if (path == nullptr) {
        OsSetLastError(LastErrorKind::System, EFAULT);
        return nullptr;
    }
    try {
        auto enumeration = std::make_unique<OsXattrEnum>();
        if (!readXattrNames(path, options, enumeration->names)) {
            return nullptr;
        }
        const bool followed = (options & platform::xattr::XATTR_NOFOLLOW) == 0;
        std::optional<std::string> named = xattrEnumerationPath(path, followed);
        if (!named) {
            OsSetLastError(LastErrorKind::System, static_cast<std::uint32_t>(errno));
            return nullptr;
        }
        enumeration->path = std::move(*named);
        return enumeration.release();
    } catch (const std::bad_alloc&) {
        OsSetLastErrorCode(kXattrOutOfMemory);
        return nullptr;
    }
}

int OsXattrEnumNext(OsXattrEnum* enumeration, const char** path, const char** name) {
    if (enumeration == nullptr || enumeration->cursor >= enumeration->names.size()) {
        OsSetLastErrorCode(kXattrNoMoreNames);
        return -1;
    }
    const char* next = enumeration->names.data() + enumeration->cursor;
    enumeration->cursor += std::strlen(next) + 1;
    if (path != nullptr) {
        *path = enumeration->path.c_str();
    }
    if (name != nullptr) {
        *name = next;
    }
    return 0;
}

void OsXattrEnumClose(OsXattrEnum* enumeration) {
    delete enumeration;
}
