#include "legacy/platform/OsLibrary.h"

#include <dlfcn.h>
#include <glob.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "legacy/HostResultCodes.h"
#include "legacy/platform/OsHostPath.h"
#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/Charsets.h"

namespace {

constexpr std::uint32_t kLibraryBadArgument = 10;
constexpr std::uint32_t kLibraryNotFound = 24;
constexpr std::size_t kLibraryNameSize = 1024;
constexpr std::size_t kLibraryPatternSize = 2048;
constexpr std::size_t kPrintBufferSize = 4096;

constexpr const char* kLibraryFolders[] = {
    "/lib",
    "/usr/lib",
    "/usr/local/lib",
    "/usr/lib32",
    "/lib64",
    "/usr/lib64",
    "/lib/x86_64-linux-gnu",
    "/lib/i386-linux-gnu",
    "/usr/lib/x86_64-linux-gnu",
    "/usr/lib/i386-linux-gnu",
};

std::mutex librarySearchMutex;
std::optional<std::vector<std::string>> librarySearchOverride;

std::vector<std::string> librarySearchFolders() {
    std::lock_guard lock(librarySearchMutex);
    if (librarySearchOverride) {
        return *librarySearchOverride;
    }
    return {std::begin(kLibraryFolders), std::end(kLibraryFolders)};
}

void* failLibrary(std::uint32_t code) {
    OsSetLastErrorCode(code);
    return nullptr;
}

// The matches of "<folder>/<name>*" in every search folder, in folder order; none when the
// search ran out of memory, which ends the search.
std::optional<std::vector<std::string>> librarySearchMatches(const char* name, bool* tooLong) try {
    std::vector<std::string> matches;
    for (const std::string& folder : librarySearchFolders()) {
        char pattern[kLibraryPatternSize];
        const int formatted =
            std::snprintf(pattern, sizeof pattern, "%s/%s*", folder.c_str(), name);
        if (formatted < 0 || static_cast<std::size_t>(formatted) >= sizeof pattern) {
            *tooLong = true;
            return std::nullopt;
        }
        glob_t found{};
        const int result = ::glob(pattern, 0, nullptr, &found);
        const std::unique_ptr<glob_t, void (*)(glob_t*)> freed(&found, ::globfree);
        if (result == GLOB_NOSPACE) {
            return std::nullopt;
        }
        if (result == 0) {
            matches.insert(matches.end(), found.gl_pathv, found.gl_pathv + found.gl_pathc);
        }
    }
    return matches;
} catch (const std::bad_alloc&) {
    // The loader is called through a C interface: no exception may leave it.
    return std::nullopt;
}

std::uint32_t storePrintLength(std::uint32_t* length, std::size_t bytes) {
    if (length != nullptr) {
        *length = static_cast<std::uint32_t>(bytes);
    }
    return host_result::kOk;
}

// The first slot of a module's argument list, or null when there is no list.
const void* firstArgument(const void* const* arguments) {
    return arguments != nullptr ? arguments[0] : nullptr;
}

}  // namespace

void* OsDlopen(const char* name, int flags) {
    if (name == nullptr) {
        return failLibrary(kLibraryBadArgument);
    }
    const char* suffix = std::strrchr(name, '.');
    if (suffix != nullptr && std::strcmp(suffix, ".dll") == 0) {
        return failLibrary(kLibraryNotFound);
    }
    char extended[kLibraryNameSize];
    const char* candidate = name;
    const bool named = (suffix != nullptr && std::strcmp(suffix, ".dylib") == 0) ||
                       std::strstr(name, ".dylib.") != nullptr;
    if (!named) {
        const int formatted = std::snprintf(extended, sizeof extended, "%s.%s", name, "dylib");
        if (formatted < 0 || static_cast<std::size_t>(formatted) >= sizeof extended) {
            return failLibrary(kLibraryBadArgument);
        }
        candidate = extended;
    }
    const int mode = RTLD_LAZY | ((flags & 1) != 0 ? RTLD_GLOBAL : RTLD_LOCAL);
    if (void* handle = ::dlopen(candidate, mode); handle != nullptr) {
        return handle;
    }
    if (candidate[0] != '/') {
        bool tooLong = false;
        const auto matches = librarySearchMatches(candidate, &tooLong);
        if (tooLong) {
            return failLibrary(kLibraryBadArgument);
        }
        if (matches) {
            for (const std::string& match : *matches) {
                if (void* handle = ::dlopen(match.c_str(), mode); handle != nullptr) {
                    return handle;
                }
            }
        }
    }
    return failLibrary(kLibraryNotFound);
}

void OsDlclose(void* handle) {
    if (handle != nullptr && ::dlclose(handle) != 0) {
        const char* error = ::dlerror();
        std::fprintf(stderr, "Problem %s: ", error != nullptr ? error : "is not known");
        std::abort();
    }
}

void* OsDlsym(void* handle, const char* name) {
    if (handle == nullptr || name == nullptr) {
        return failLibrary(kLibraryBadArgument);
    }
    return ::dlsym(handle, name);
}

std::uint32_t OsLoadLibrary(const char16_t* path, void** handle) {
    if (path == nullptr || handle == nullptr) {
        return host_result::kInvalidArgument;
    }
    char narrow[kOsHostPathSize];
    *handle = OsNarrowHostPath(path, narrow) ? OsDlopen(narrow, 0) : nullptr;
    return host_result::kOk;
}

std::uint32_t OsFreeLibrary(void* handle) {
    OsDlclose(handle);
    return host_result::kOk;
}

std::uint32_t OsGetLibrarySymbol(void* handle, const char* name, void** address) {
    if (address == nullptr) {
        return host_result::kInvalidArgument;
    }
    *address = OsDlsym(handle, name);
    return host_result::kOk;
}

std::uint32_t HostServiceNotSupported(void*, void*) {
    return host_result::kNotSupported;
}

std::uint32_t HostPrintWide(const char16_t* format, const void* const* arguments,
                            std::uint32_t* length) {
    if (format == nullptr) {
        return host_result::kInvalidArgument;
    }
    char text[kPrintBufferSize];
    std::size_t bytes = tutils::MakeAnsiStringFromUnicode(format, text, sizeof text);
    if (std::strcmp(text, "%s") == 0) {
        bytes = tutils::MakeAnsiStringFromUnicode(
            static_cast<const char16_t*>(firstArgument(arguments)), text, sizeof text);
    }
    return storePrintLength(length, bytes);
}

std::uint32_t HostPrintNarrow(const char* format, const void* const* arguments,
                              std::uint32_t* length) {
    if (format == nullptr) {
        return host_result::kInvalidArgument;
    }
    const char* text = format;
    if (std::strcmp(format, "%s") == 0) {
        text = static_cast<const char*>(firstArgument(arguments));
    }
    return storePrintLength(length, text != nullptr ? ::strnlen(text, kPrintBufferSize - 1) : 0);
}

std::uint32_t HostQueryPlatformValues(std::uint32_t* values) {
    if (values == nullptr) {
        return host_result::kInvalidArgument;
    }
    values[0] = 3;
    values[1] = 5747;
    return host_result::kOk;
}

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace legacy_control {

void setLibrarySearchFolders(std::vector<std::string> folders) {
    std::lock_guard lock(librarySearchMutex);
    librarySearchOverride = std::move(folders);
}

void restoreLibrarySearchFolders() {
    std::lock_guard lock(librarySearchMutex);
    librarySearchOverride.reset();
}

}  // namespace legacy_control
#endif
