#include "platform/xattr/xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/PosixError.h"
#include "platform/xattr/xattr_control.h"

namespace {

using platform_detail::failWith;

constexpr std::string_view kUserNamespace = "user.";
constexpr int kXattrCreateOption = 0x0002;
constexpr int kXattrReplaceOption = 0x0004;
constexpr int kXattrKnownOptions =
    platform::xattr::XATTR_NOFOLLOW | kXattrCreateOption | kXattrReplaceOption;

// The file an attribute call acts on: a path, followed or not, or a descriptor.
struct AttributeTarget {
    const char* path;
    int fd;
    bool follow;
};

// Linux's descriptor calls refuse a descriptor that only names a file (O_PATH, which is how
// a symbolic link itself is opened here); its /proc entry leads to that very file.
std::string attributeDescriptorEntry(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool namesOnlyDescriptor(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) != 0;
}

// --- the in-memory store of the test control ---------------------------------------------

using AttributeFileKey = std::tuple<dev_t, ino_t>;
std::mutex attributeMemoryMutex;
bool attributeMemoryOn = false;
std::map<AttributeFileKey, std::map<std::string, std::string>> attributeMemoryStore;

bool attributeMemoryKey(const AttributeTarget& target, AttributeFileKey& key) {
    struct stat status {};
    const int result = target.path == nullptr ? ::fstat(target.fd, &status)
                       : target.follow        ? ::stat(target.path, &status)
                                              : ::lstat(target.path, &status);
    if (result != 0) {
        return false;
    }
    key = {status.st_dev, status.st_ino};
    return true;
}

bool attributeMemoryActive() {
    std::lock_guard lock(attributeMemoryMutex);
    return attributeMemoryOn;
}

ssize_t attributeMemoryGet(const AttributeTarget& target, const char* name, void* value,
                           std::size_t size) {
    AttributeFileKey key;
    if (!attributeMemoryKey(target, key)) {
        return -1;
    }
    std::lock_guard lock(attributeMemoryMutex);
    const auto file = attributeMemoryStore.find(key);
    if (file == attributeMemoryStore.end()) {
        return failWith(ENODATA);
    }
    const auto entry = file->second.find(name);
    if (entry == file->second.end()) {
        return failWith(ENODATA);
    }
    if (value != nullptr && size != 0) {
        if (size < entry->second.size()) {
            return failWith(ERANGE);
        }
        std::memcpy(value, entry->second.data(), entry->second.size());
    }
    return static_cast<ssize_t>(entry->second.size());
}

int attributeMemorySet(const AttributeTarget& target, const char* name, const void* value,
                       std::size_t size, int options) {
    AttributeFileKey key;
    if (!attributeMemoryKey(target, key)) {
        return -1;
    }
    std::lock_guard lock(attributeMemoryMutex);
    auto& attributes = attributeMemoryStore[key];
    const bool exists = attributes.count(name) != 0;
    if ((options & kXattrCreateOption) != 0 && exists) {
        return failWith(EEXIST);
    }
    if ((options & kXattrReplaceOption) != 0 && !exists) {
        return failWith(ENODATA);
    }
    attributes[name].assign(static_cast<const char*>(value), size);
    return 0;
}

ssize_t attributeMemoryList(const AttributeTarget& target, char* names, std::size_t size) {
    AttributeFileKey key;
    if (!attributeMemoryKey(target, key)) {
        return -1;
    }
    std::string list;
    std::lock_guard lock(attributeMemoryMutex);
    if (const auto file = attributeMemoryStore.find(key); file != attributeMemoryStore.end()) {
        for (const auto& [name, value] : file->second) {
            list.append(name).push_back('\0');
        }
    }
    if (names != nullptr && size != 0) {
        if (size < list.size()) {
            return failWith(ERANGE);
        }
        std::memcpy(names, list.data(), list.size());
    }
    return static_cast<ssize_t>(list.size());
}

int attributeMemoryRemove(const AttributeTarget& target, const char* name) {
    AttributeFileKey key;
    if (!attributeMemoryKey(target, key)) {
        return -1;
    }
    std::lock_guard lock(attributeMemoryMutex);
    const auto file = attributeMemoryStore.find(key);
    if (file == attributeMemoryStore.end() || file->second.erase(name) == 0) {
        return failWith(ENODATA);
    }
    return 0;
}

// --- Linux's calls ------------------------------------------------------------------------

bool checkAttributeArguments(const char* name, std::uint32_t position, int options) {
    if ((name == nullptr) || position != 0 || (options & ~kXattrKnownOptions) != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

ssize_t attributeGet(const AttributeTarget& target, const char* name, void* value, std::size_t size,
                     std::uint32_t position, int options) {
    if (!checkAttributeArguments(name, position, options)) {
        return -1;
    }
    if (attributeMemoryActive()) {
        return attributeMemoryGet(target, name, value, size);
    }
    const std::string stored = std::string(kUserNamespace) + name;
    if (value == nullptr) {
        size = 0;
    }
    if (target.path == nullptr) {
        return namesOnlyDescriptor(target.fd)
                   ? ::getxattr(attributeDescriptorEntry(target.fd).c_str(), stored.c_str(), value,
                                size)
                   : ::fgetxattr(target.fd, stored.c_str(), value, size);
    }
    return target.follow ? ::getxattr(target.path, stored.c_str(), value, size)
                         : ::lgetxattr(target.path, stored.c_str(), value, size);
}

int attributeSet(const AttributeTarget& target, const char* name, const void* value,
                 std::size_t size, std::uint32_t position, int options) {
    if (!checkAttributeArguments(name, position, options)) {
        return -1;
    }
    if (attributeMemoryActive()) {
        return attributeMemorySet(target, name, value, size, options);
    }
    const std::string stored = std::string(kUserNamespace) + name;
    const int flags = ((options & kXattrCreateOption) != 0 ? XATTR_CREATE : 0) |
                      ((options & kXattrReplaceOption) != 0 ? XATTR_REPLACE : 0);
    if (target.path == nullptr) {
        return namesOnlyDescriptor(target.fd)
                   ? ::setxattr(attributeDescriptorEntry(target.fd).c_str(), stored.c_str(), value,
                                size, flags)
                   : ::fsetxattr(target.fd, stored.c_str(), value, size, flags);
    }
    return target.follow ? ::setxattr(target.path, stored.c_str(), value, size, flags)
                         : ::lsetxattr(target.path, stored.c_str(), value, size, flags);
}

ssize_t rawAttributeList(const AttributeTarget& target, char* names, std::size_t size) {
    if (target.path == nullptr) {
        return namesOnlyDescriptor(target.fd)
                   ? ::listxattr(attributeDescriptorEntry(target.fd).c_str(), names, size)
                   : ::flistxattr(target.fd, names, size);
    }
    return target.follow ? ::listxattr(target.path, names, size)
                         : ::llistxattr(target.path, names, size);
}

ssize_t attributeList(const AttributeTarget& target, char* names, std::size_t size, int options) {
    if ((options & ~kXattrKnownOptions) != 0) {
        return failWith(EINVAL);
    }
    if (attributeMemoryActive()) {
        return attributeMemoryList(target, names, size);
    }
    // The whole list of every namespace; it may grow between the size query and the read.
    std::vector<char> all;
    for (;;) {
        const ssize_t needed = rawAttributeList(target, nullptr, 0);
        if (needed < 0) {
            return -1;
        }
        all.resize(static_cast<std::size_t>(needed));
        const ssize_t got = all.empty() ? 0 : rawAttributeList(target, all.data(), all.size());
        if (got >= 0) {
            all.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            return -1;
        }
    }
    std::string ours;
    for (std::size_t at = 0; at < all.size();) {
        const std::string_view name(all.data() + at);
        if (name.substr(0, kUserNamespace.size()) == kUserNamespace) {
            ours.append(name.substr(kUserNamespace.size())).push_back('\0');
        }
        at += name.size() + 1;
    }
    if (names != nullptr && size != 0) {
        if (size < ours.size()) {
            return failWith(ERANGE);
        }
        std::memcpy(names, ours.data(), ours.size());
    }
    return static_cast<ssize_t>(ours.size());
}

int attributeRemove(const AttributeTarget& target, const char* name, int options) {
    if (!checkAttributeArguments(name, 0, options)) {
        return -1;
    }
    if (attributeMemoryActive()) {
        return attributeMemoryRemove(target, name);
    }
    const std::string stored = std::string(kUserNamespace) + name;
    if (target.path == nullptr) {
        return namesOnlyDescriptor(target.fd)
                   ? ::removexattr(attributeDescriptorEntry(target.fd).c_str(), stored.c_str())
                   : ::fremovexattr(target.fd, stored.c_str());
    }
    return target.follow ? ::removexattr(target.path, stored.c_str())
                         : ::lremovexattr(target.path, stored.c_str());
}

AttributeTarget attributePathTarget(const char* path, int options) {
    return {path, -1, (options & platform::xattr::XATTR_NOFOLLOW) == 0};
}

AttributeTarget attributeDescriptorTarget(int fd) {
    return {nullptr, fd, true};
}

}  // namespace

namespace platform::xattr {

ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size,
                 std::uint32_t position, int options) {
    if (path == nullptr) {
        return failWith(EFAULT);
    }
    return attributeGet(attributePathTarget(path, options), name, value, size, position, options);
}

ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size, std::uint32_t position,
                  int options) {
    return attributeGet(attributeDescriptorTarget(fd), name, value, size, position, options);
}

int setxattr(const char* path, const char* name, const void* value, std::size_t size,
             std::uint32_t position, int options) {
    if (path == nullptr) {
        return failWith(EFAULT);
    }
    return attributeSet(attributePathTarget(path, options), name, value, size, position, options);
}

int fsetxattr(int fd, const char* name, const void* value, std::size_t size, std::uint32_t position,
              int options) {
    return attributeSet(attributeDescriptorTarget(fd), name, value, size, position, options);
}

ssize_t listxattr(const char* path, char* names, std::size_t size, int options) {
    if (path == nullptr) {
        return failWith(EFAULT);
    }
    return attributeList(attributePathTarget(path, options), names, size, options);
}

ssize_t flistxattr(int fd, char* names, std::size_t size, int options) {
    return attributeList(attributeDescriptorTarget(fd), names, size, options);
}

int removexattr(const char* path, const char* name, int options) {
    if (path == nullptr) {
        return failWith(EFAULT);
    }
    return attributeRemove(attributePathTarget(path, options), name, options);
}

int fremovexattr(int fd, const char* name, int options) {
    return attributeRemove(attributeDescriptorTarget(fd), name, options);
}

}  // namespace platform::xattr

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void useMemoryExtendedAttributes(bool on) {
    std::lock_guard lock(attributeMemoryMutex);
    attributeMemoryOn = on;
    if (!on) {
        attributeMemoryStore.clear();
    }
}

}  // namespace platform_control
#endif
