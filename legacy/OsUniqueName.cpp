#include "legacy/OsUniqueName.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "legacy/OsTime.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsTempFile.h"

namespace {

constexpr std::uint32_t kUniqueNameAttempts = 32;
constexpr std::uint32_t kUniqueNoneFound = 20;
constexpr std::uint32_t kUniqueBufferTooSmall = 8;
constexpr std::uint32_t kUniqueBadArgument = 10;
constexpr std::size_t kUniqueTempFolderSize = 4096 + 2;
constexpr std::uint32_t kUniqueProbeAccess = 2;  // write

// The conversion character of the format's one conversion ('\0' when it has none), or none
// when the format is not one the number alone can be printed with: the template is a
// caller's text, and a stray "%s" or a second conversion would read arguments that are not
// there.
std::optional<char> uniqueNameConversion(const char* format) {
    char conversion = '\0';
    for (const char* at = format; *at != '\0'; ++at) {
        if (*at != '%') {
            continue;
        }
        ++at;
        if (*at == '%') {
            continue;
        }
        while (*at != '\0' && std::strchr("-+ #0", *at) != nullptr) {
            ++at;
        }
        while (*at >= '0' && *at <= '9') {
            ++at;
        }
        if (*at == '.') {
            ++at;
            while (*at >= '0' && *at <= '9') {
                ++at;
            }
        }
        if (*at == '\0' || std::strchr("diouxX", *at) == nullptr || conversion != '\0') {
            return std::nullopt;
        }
        conversion = *at;
    }
    return conversion;
}

// The step between numbers: the process id's four bytes folded into one, as a signed byte,
// so that the sequences of processes started at the same time differ.
std::uint32_t uniqueNameStep() {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto folded = static_cast<std::int8_t>(
        static_cast<std::uint8_t>(pid ^ (pid >> 8) ^ (pid >> 16) ^ (pid >> 24)));
    return folded == 0 ? 1u : static_cast<std::uint32_t>(static_cast<std::int32_t>(folded));
}

int uniqueNameFails(char* buffer, std::size_t size, std::uint32_t code) {
    if (buffer != nullptr && size != 0) {
        buffer[0] = '\0';
    }
    OsSetLastErrorCode(code);
    return -1;
}

// Writes the folder part (ended with "/") into the buffer: its length, or none when it does
// not fit.
std::optional<std::size_t> uniqueNameFolder(const char* templatePath, const char* slash,
                                            char* buffer, std::size_t size) {
    if (slash != nullptr) {
        const auto folderLength = static_cast<std::size_t>(slash - templatePath);
        if (size < folderLength + 2) {
            return std::nullopt;
        }
        std::memcpy(buffer, templatePath, folderLength);
        buffer[folderLength] = '\0';
        // Whether it was made or was there already, the probes tell.
        ::mkdir(buffer, 0700);
        buffer[folderLength] = '/';
        return folderLength + 1;
    }
    char folder[kUniqueTempFolderSize];
    OsGetTempFolder(folder, sizeof folder);
    const std::size_t folderLength = std::strlen(folder);
    // A folder that was cut no longer ends with its "/".
    if (folderLength == 0 || folder[folderLength - 1] != '/' || size < folderLength + 1) {
        return std::nullopt;
    }
    std::memcpy(buffer, folder, folderLength);
    return folderLength;
}

int createUniqueFileProbe(const char* path) {
    OsFile* file = OsFileOpen(path, nullptr, kUniqueProbeAccess, kOsCreateNew);
    if (file == nullptr) {
        return -1;
    }
    OsFileClose(file);
    return 0;
}

}  // namespace

int OsMakeUniqueName(const char* templatePath, char* buffer, std::size_t size,
                     OsUniqueNameProbe probe) {
    if (templatePath == nullptr || buffer == nullptr || size == 0 || probe == nullptr) {
        return uniqueNameFails(buffer, size, kUniqueBadArgument);
    }
    const char* slash = std::strrchr(templatePath, '/');
    const char* format = slash != nullptr ? slash + 1 : templatePath;
    const std::optional<char> conversion = uniqueNameConversion(format);
    if (!conversion) {
        return uniqueNameFails(buffer, size, kUniqueBadArgument);
    }
    const std::optional<std::size_t> folderLength =
        uniqueNameFolder(templatePath, slash, buffer, size);
    if (!folderLength) {
        return uniqueNameFails(buffer, size, kUniqueBufferTooSmall);
    }
    const std::uint64_t now = OsGetSystemTimeAsFileTime();
    auto value = static_cast<std::uint32_t>((now >> 32) ^ now);
    const std::uint32_t step = uniqueNameStep();
    char* name = buffer + *folderLength;
    const std::size_t room = size - *folderLength;
    for (std::uint32_t attempt = 0; attempt < kUniqueNameAttempts; ++attempt, value += step) {
        // The format was checked above: one conversion at most, of an int-sized number.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const int written = *conversion == 'd' || *conversion == 'i'
                                ? std::snprintf(name, room, format, static_cast<int>(value))
                                : std::snprintf(name, room, format, value);
#pragma GCC diagnostic pop
        if (written < 0 || static_cast<std::size_t>(written) >= room) {
            return uniqueNameFails(buffer, size, kUniqueBufferTooSmall);
        }
        if (probe(buffer) == 0) {
            return 0;
        }
    }
    return uniqueNameFails(buffer, size, kUniqueNoneFound);
}

int OsCreateUniqueFile(const char* templatePath, char* buffer, std::size_t size) {
    return OsMakeUniqueName(templatePath, buffer, size, createUniqueFileProbe);
}
