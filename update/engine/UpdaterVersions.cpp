#include "update/engine/UpdaterVersions.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ETWMonitorCommon/Utility/Md5.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/Sha2.h"
#include "legacy/platform/OsFile.h"

namespace {

// Parses up to `parts` numbers into `out`; answers how many were read.
int parseVersionParts(const char* text, std::uint64_t* out, int parts) {
    if (text == nullptr)
        return 0;
    const char* position = text;
    int read = 0;
    while (read < parts && *position != '\0') {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(position, &end, 0);
        if (end == position || errno == ERANGE || value > 0xFFFFFFFFull)
            break;
        out[read++] = value;
        position = end;
        if (*position == '\0')
            break;
        ++position;  // exactly one separator of any kind
    }
    return read;
}

void writeHex(const std::uint8_t* digest, std::size_t length, char* buffer, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) {
        buffer[2 * i] = digits[digest[i] >> 4];
        buffer[2 * i + 1] = digits[digest[i] & 0xF];
    }
    buffer[2 * length] = '\0';
}

}  // namespace

std::uint64_t UpdaterParseVersion(const char* text) {
    std::uint64_t parts[4] = {};
    const int read = parseVersionParts(text, parts, 4);
    std::uint64_t version = 0;
    for (int i = 0; i < read; ++i)
        version |= (parts[i] & 0xFFFF) << (48 - 16 * i);
    return version;
}

bool FormatVersion(std::uint64_t version, char* buffer, std::size_t size) {
    return std::snprintf(buffer, size, "%hu.%hu.%hu.%hu",
                         static_cast<unsigned short>(version >> 48),
                         static_cast<unsigned short>(version >> 32),
                         static_cast<unsigned short>(version >> 16),
                         static_cast<unsigned short>(version)) >= 0;
}

std::uint64_t ParseDocumentVersion(const char* text) {
    std::uint64_t parts[3] = {};
    const int read = parseVersionParts(text, parts, 3);
    std::uint64_t version = 0;
    if (read > 0)
        version |= (parts[0] & 0xFFFF) << 48;
    if (read > 1)
        version |= (parts[1] & 0xFFFF) << 32;
    if (read > 2)
        version |= parts[2] & 0xFFFFFFFF;
    return version;
}

bool FormatDocumentVersion(std::uint64_t version, char* buffer, std::size_t size) {
    return std::snprintf(buffer, size, "%hu.%hu.%u", static_cast<unsigned short>(version >> 48),
                         static_cast<unsigned short>(version >> 32),
                         static_cast<unsigned>(version)) >= 0;
}

void ParseDottedBuild(const char* text, std::uint64_t* build) {
    char copy[32] = {};
    std::snprintf(copy, sizeof(copy), "%s", text == nullptr ? "" : text);
    for (char& c : copy) {
        if (c == '.')
            c = ' ';
    }
    int a = 0, b = 0, c = 0, d = 0;
    std::sscanf(copy, "%d %d %d %d", &a, &b, &c, &d);
    const auto lower = static_cast<std::uint32_t>((static_cast<std::uint32_t>(c) << 16) |
                                                  static_cast<std::uint32_t>(d));
    *build = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 48) |
             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(b)) << 32) | lower;
}

char* NormalizeLanguageTag(char* text, std::size_t length) {
    if (text == nullptr)
        return text;
    for (std::size_t i = 0; i < length && text[i] != '\0'; ++i) {
        if (text[i] != '-')
            continue;
        text[i] = '_';
        for (std::size_t j = i + 1; j < length && text[j] != '\0'; ++j) {
            text[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[j])));
        }
        break;
    }
    return text;
}

const char* OsName() {
    return "mac";
}
const char* ArchitectureNameOfBuild() {
    return "x64";
}
std::int32_t ArchitectureOfBuild() {
    return 1;
}
const char* LoaderBitness(const char*) {
    return "64";
}

bool IsLoaderModuleName(const char* name) {
    if (name == nullptr)
        return false;
    const char* expected = strncasecmp(name, "mobile_", 7) == 0 ? "mobile_loader64" : "loader64";
    return strcasecmp(name, expected) == 0;
}

bool FileSha1Hex(const char* path, char* buffer, std::size_t size) {
    // Read access takes the shared lock, so a writer holding the file is waited out.
    OsFile* file = OsFileOpen(path, nullptr, 0, kOsOpenExisting);
    if (file == nullptr)
        return false;
    sha1_context context;
    sha1_init(&context);
    std::uint8_t block[4096];
    bool ok = true;
    for (;;) {
        const std::int64_t got = OsFileRead(file, block, sizeof(block));
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        sha1_update(&context, block, static_cast<std::uint64_t>(got));
    }
    OsFileClose(file);
    if (!ok)
        return false;
    sha1_final(&context);
    if (buffer != nullptr && size > 40)
        writeHex(sha1_digest(&context), 20, buffer, true);
    return true;
}

bool Sha1Hex(const void* data, std::size_t length, char* buffer, std::size_t size) {
    if (buffer == nullptr || size < 41)
        return false;
    sha1_context context;
    sha1_init(&context);
    sha1_update(&context, data, length);
    sha1_final(&context);
    writeHex(sha1_digest(&context), 20, buffer, true);
    return true;
}

bool Sha256Hex(const void* data, std::size_t length, char* buffer, std::size_t size) {
    std::uint8_t digest[32];
    if (data == nullptr && length == 0)
        data = "";
    if (buffer == nullptr || size <= 64 || sha256(data, length, digest, sizeof(digest)) != 0) {
        return false;
    }
    writeHex(digest, sizeof(digest), buffer, false);
    return true;
}

bool Sha512_256Hex(const void* data, std::size_t length, char* buffer, std::size_t size) {
    std::uint8_t digest[32];
    if (data == nullptr && length == 0)
        data = "";
    if (buffer == nullptr || size <= 64 || sha512_256(data, length, digest, sizeof(digest)) != 0) {
        return false;
    }
    writeHex(digest, sizeof(digest), buffer, false);
    return true;
}

bool Md5Hex(const void* data, std::size_t length, char* buffer, std::size_t size) {
    std::uint8_t digest[16];
    md5_context context;
    if (buffer == nullptr || size <= 32 || md5_init(&context) != 0)
        return false;
    md5_update(&context, data, length);
    if (md5_final(&context, digest, sizeof(digest)) != 0)
        return false;
    writeHex(digest, sizeof(digest), buffer, false);
    return true;
}
