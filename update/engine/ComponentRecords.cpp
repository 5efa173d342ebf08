#include "update/engine/ComponentRecords.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLocks.h"
#include "legacy/text/IniFile.h"
#include "legacy/text/UpdateFile.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterVersions.h"

namespace {

struct NamedNumber {
    std::string_view name;
    std::int32_t number;
};

constexpr std::array<NamedNumber, 5> kCategoryKinds{{{"component", kCategoryComponent},
                                                     {"pico", kCategoryPico},
                                                     {"engine", kCategoryEngine},
                                                     {"dll", kCategoryDll},
                                                     {"dylib", kCategoryDylib}}};
constexpr std::array<NamedNumber, 4> kArchitectures{
    {{"x86", 0}, {"x64", 1}, {"arm", 2}, {"arm64", 3}}};
constexpr std::array<NamedNumber, 3> kWindowsPlatforms{
    {{"winnt32", 0}, {"winnt64", 1}, {"arm64", 2}}};

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

template <std::size_t N>
std::optional<std::int32_t> numberOfName(const std::array<NamedNumber, N>& table,
                                         std::string_view name) {
    for (const auto& row : table) {
        if (equalsNoCase(row.name, name))
            return row.number;
    }
    return std::nullopt;
}

template <std::size_t N>
std::optional<std::string_view> nameOfNumber(const std::array<NamedNumber, N>& table,
                                             std::int32_t number) {
    for (const auto& row : table) {
        if (row.number == number)
            return row.name;
    }
    return std::nullopt;
}

class IniCacheGuard {
public:
    IniCacheGuard() { OsMutexLock(IniCacheMutex); }
    ~IniCacheGuard() { OsMutexUnlock(IniCacheMutex); }
    IniCacheGuard(const IniCacheGuard&) = delete;
    IniCacheGuard& operator=(const IniCacheGuard&) = delete;
};

CIniFile* loadedCachedFile(const char* path) {
    CIniFile* file = IniFileCacheGet(path);
    return file != nullptr && file->IsLoaded() ? file : nullptr;
}

void copyValue(const CIniFile& file, const char* section, const char* key, char* buffer,
               std::size_t size) {
    if (!file.GetString(section, key, buffer, size))
        buffer[0] = '\0';
}

int intValue(const CIniFile& file, const char* section, const char* key, int defaultValue) {
    return file.GetInt(section, key, defaultValue);
}

std::uint32_t unsignedValue(const CIniFile& file, const char* section, const char* key) {
    const char* text = file.GetValue(section, key, nullptr);
    return text == nullptr ? 0 : static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

using utils::appendUtf8;

bool hexDigits(const char* text, std::size_t count, std::uint32_t* value) {
    std::uint32_t result = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = result * 16 + static_cast<std::uint32_t>(digit);
    }
    *value = result;
    return true;
}

// Display names escape non-ASCII characters as "%XX" (a Latin-1 code) or "%uXXXX" (a UTF-16
// unit); the narrow code page of this platform is UTF-8. Surrogate pairs are joined; a "%"
// that starts no escape stays as it is.
std::string decodeDisplayName(const char* text) {
    std::string out;
    const std::size_t length = std::strlen(text);
    char16_t pendingHigh = 0;
    for (std::size_t i = 0; i < length;) {
        std::uint32_t unit = 0;
        std::size_t used = 0;
        if (text[i] == '%') {
            if (i + 6 <= length && (text[i + 1] == 'u' || text[i + 1] == 'U') &&
                hexDigits(text + i + 2, 4, &unit)) {
                used = 6;
            } else if (i + 3 <= length && hexDigits(text + i + 1, 2, &unit)) {
                used = 3;
            }
        }
        if (used == 0) {
            unit = static_cast<unsigned char>(text[i]);
            used = 1;
            if (unit >= 0x80) {
                // Already narrow text: keep the byte.
                if (pendingHigh != 0)
                    appendUtf8(out, 0xFFFD), pendingHigh = 0;
                out += text[i];
                i += used;
                continue;
            }
        }
        i += used;
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (pendingHigh != 0)
                appendUtf8(out, 0xFFFD);
            pendingHigh = static_cast<char16_t>(unit);
            continue;
        }
        if (unit >= 0xDC00 && unit < 0xE000) {
            if (pendingHigh != 0) {
                appendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
                pendingHigh = 0;
            } else {
                appendUtf8(out, 0xFFFD);
            }
            continue;
        }
        if (pendingHigh != 0)
            appendUtf8(out, 0xFFFD), pendingHigh = 0;
        appendUtf8(out, unit);
    }
    if (pendingHigh != 0)
        appendUtf8(out, 0xFFFD);
    return out;
}

void copyCut(char* buffer, std::size_t size, const std::string& text) {
    std::snprintf(buffer, size, "%s", text.c_str());
}

// Two records describe the same update when the list preparation could not tell them apart.
bool describeSameUpdate(const _COMPONENT_INFO& a, const _COMPONENT_INFO& b) {
    return a.categoryKind == b.categoryKind && a.prefixKind == b.prefixKind &&
           strcasecmp(a.type, b.type) == 0 && a.platform == b.platform && a.level == b.level &&
           a.base == b.base && a.build == b.build && a.language == b.language;
}

}  // namespace

std::optional<std::int32_t> CategoryKindFromName(std::string_view name) {
    return numberOfName(kCategoryKinds, name);
}
std::optional<std::int32_t> ArchitectureFromName(std::string_view name) {
    return numberOfName(kArchitectures, name);
}
std::optional<std::int32_t> WindowsPlatformFromName(std::string_view name) {
    return numberOfName(kWindowsPlatforms, name);
}
std::optional<std::string_view> CategoryNameFromKind(std::int32_t kind) {
    return nameOfNumber(kCategoryKinds, kind);
}
std::optional<std::string_view> ArchitectureName(std::int32_t number) {
    return nameOfNumber(kArchitectures, number);
}
std::optional<std::string_view> WindowsPlatformName(std::int32_t number) {
    return nameOfNumber(kWindowsPlatforms, number);
}
bool IsComponentKind(std::int32_t kind) {
    return kind == kCategoryComponent;
}
bool UsesArchitecture(std::int32_t kind) {
    return kind > kCategoryPico;
}
bool IsComponentOrEngine(std::int32_t kind) {
    return kind == kCategoryComponent || kind == kCategoryEngine;
}

std::int32_t SectionPrefixKind(const char* section) {
    if (strncasecmp(section, "CONTINUOUS_", 11) == 0)
        return kPrefixContinuous;
    if (strncasecmp(section, "PRELIMINARY_", 12) == 0)
        return kPrefixPreliminary;
    if (strncasecmp(section, "REVERSE_", 8) == 0)
        return kPrefixReverse;
    return kPrefixNone;
}

bool ReadComponentRecord(const char* iniPath, const char* section, _COMPONENT_INFO* record,
                         bool keep) {
    if (iniPath == nullptr || section == nullptr || record == nullptr)
        return false;
    IniCacheGuard guard;
    const CIniFile* file = loadedCachedFile(iniPath);
    if (file == nullptr)
        return false;
    if (!keep) {
        std::memset(record, 0, sizeof(*record));
        if (!file->GetString(section, "name", record->name, sizeof(record->name))) {
            std::snprintf(record->name, sizeof(record->name), "%s", section);
        }
    }
    record->prefixKind = SectionPrefixKind(section);
    copyValue(*file, section, "ver", record->file, sizeof(record->file));
    if (record->file[0] != '\0') {
        record->flags |= kComponentNamesVersionFile;
        return true;
    }
    copyValue(*file, section, "group", record->group, sizeof(record->group));
    const auto kind = CategoryKindFromName(file->GetValue(section, "category", ""));
    if (!kind) {
        record->categoryKind = 0;
        return false;
    }
    record->categoryKind = *kind;
    record->language = intValue(*file, section, "language", 0);
    if (*kind != kCategoryPico) {
        const char* platformText = file->GetValue(section, "platform", "");
        const auto platform = *kind == kCategoryComponent ? WindowsPlatformFromName(platformText)
                                                          : ArchitectureFromName(platformText);
        if (!platform)
            return false;
        record->platform = *platform;
    }
    copyValue(*file, section, "type", record->type, sizeof(record->type));
    copyValue(*file, section, "version", record->version, sizeof(record->version));
    char displayName[512];
    copyValue(*file, section, "display_name", displayName, sizeof(displayName));
    copyCut(record->displayName, sizeof(record->displayName), decodeDisplayName(displayName));
    copyValue(*file, section, "file", record->file, sizeof(record->file));
    copyValue(*file, section, "filename", record->fileName, sizeof(record->fileName));
    copyValue(*file, section, "setup", record->setup, sizeof(record->setup));

    if (UsesArchitecture(*kind)) {
        record->build = unsignedValue(*file, section, "build");
    } else if (*kind == kCategoryComponent) {
        if (record->version[0] != '\0') {
            ParseDottedBuild(record->version, &record->build);
        } else {
            const auto high = static_cast<std::uint32_t>(intValue(*file, section, "buildMS", 0));
            record->build = (std::uint64_t{high} << 32) | unsignedValue(*file, section, "buildLS");
        }
    }
    record->level = intValue(*file, section, "level", -1);
    record->base = intValue(*file, section, "base", -1);
    record->size = intValue(*file, section, "size", -1);
    record->versionId = intValue(*file, section, "versionid", 0);
    if (record->build > 0)
        record->flags |= kComponentHasBuild;
    record->agreed = intValue(*file, section, "Agreed", 0);
    record->id = intValue(*file, section, "id", -1);
    record->interval = intValue(*file, section, "interval", -1);
    // A section may name its module under "module" instead of "type".
    if (record->type[0] == '\0')
        copyValue(*file, section, "module", record->type, sizeof(record->type));
    if (record->file[0] == '\0') {
        copyValue(*file, section, "basepath", record->file, sizeof(record->file));
    }
    if (record->base == -1)
        record->base = intValue(*file, section, "baseindex", -1);
    return true;
}

std::uint32_t ReadUpdateFileHeader(const char* updatePath, _COMPONENT_INFO* record, bool verify,
                                   bool whole) {
    char headerPath[1024] = {};
    // A whole-file read without writing the payload: the all-ones payload pointer.
    const std::uint32_t extracted =
        ExtractUpdateFile(updatePath, whole ? kUpdateFileVerifyOnly : nullptr, headerPath,
                          sizeof(headerPath), verify ? 0 : 1);
    // A failure after the header was written (a bad size or checksum) still leaves its file.
    std::uint32_t result = extracted;
    if (extracted == 0) {
        if (!ReadComponentRecord(headerPath, "update_info", record, false)) {
            result = updater_result::kLoaderFailure;
        } else {
            record->flags |= kComponentFromUpdateFile;
            std::snprintf(record->file, sizeof(record->file), "%s", updatePath);
        }
    }
    if (headerPath[0] != '\0') {
        IniFileCacheRemove(headerPath);
        OsDeleteFile(headerPath, nullptr);
    }
    return result;
}

std::int64_t LocalUpdateFileSize(const char* updatePath) {
    _COMPONENT_INFO record{};
    if (ReadUpdateFileHeader(updatePath, &record, false, false) != 0) {
        return -1;
    }
    if (record.size != -1) {
        return record.size;
    }
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(updatePath, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

std::size_t ReadUpdateFileHeaders(const char* folder, std::vector<_COMPONENT_INFO>& list,
                                  std::size_t firstIndex, std::uint32_t flags, bool engineOnly,
                                  bool skipKnown, const char* pattern, bool verify, bool whole) {
    std::size_t added = 0;
    FileEnumerator entries;
    for (entries.Begin(folder, pattern); !entries.AtEnd(); entries.Advance()) {
        if ((entries.Kind() & kEntryFolder) != 0)
            continue;
        _COMPONENT_INFO record;
        if (ReadUpdateFileHeader(entries.Path().c_str(), &record, verify, whole) != 0) {
            // A download cut short or damaged: it would fail again on every run.
            OsDeleteFile(entries.Path().c_str(), nullptr);
            continue;
        }
        if (engineOnly && record.categoryKind != kCategoryEngine)
            continue;
        if (record.size == -1)
            record.size = static_cast<std::int32_t>(entries.Size());
        record.flags |= flags;
        if (skipKnown) {
            bool known = false;
            for (const _COMPONENT_INFO& held : list)
                known = known || describeSameUpdate(held, record);
            if (known)
                continue;
        }
        const std::size_t at = firstIndex + added;
        if (list.size() <= at)
            list.resize(at + 1);
        list[at] = record;
        ++added;
    }
    return added;
}

int ListVersionFileComponents(const char* iniPath, void* buffer, std::size_t size) {
    IniCacheGuard guard;
    const CIniFile* file = iniPath == nullptr ? nullptr : loadedCachedFile(iniPath);
    if (file == nullptr)
        return -1;
    auto isListed = [file](const char* section) {
        return std::strchr(section, '_') != nullptr &&
               equalsNoCase(file->GetValue(section, "category", ""), "component");
    };
    int count = 0;
    for (std::size_t i = 0; i < file->GetSectionCount(); ++i) {
        if (isListed(file->GetSectionName(i)))
            ++count;
    }
    if (buffer != nullptr)
        std::memset(buffer, 0, size);
    if (buffer == nullptr ||
        size < static_cast<std::size_t>(count) * sizeof(UpdaterComponentListRecord)) {
        return -count;
    }
    auto* out = static_cast<UpdaterComponentListRecord*>(buffer);
    int written = 0;
    for (std::size_t i = 0; i < file->GetSectionCount(); ++i) {
        const char* section = file->GetSectionName(i);
        if (!isListed(section))
            continue;
        _COMPONENT_INFO record;
        if (!ReadComponentRecord(iniPath, section, &record, false))
            continue;
        UpdaterComponentListRecord& entry = out[written++];
        std::snprintf(entry.displayName, sizeof(entry.displayName), "%s", record.displayName);
        std::snprintf(entry.sectionName, sizeof(entry.sectionName), "%s", section);
        const std::size_t prefix = std::min<std::size_t>(std::strcspn(section, "_"), 31);
        std::memcpy(entry.namePrefix, section, prefix);
        entry.platform = static_cast<std::uint32_t>(record.platform);
        entry.language = static_cast<std::uint32_t>(record.language);
        entry.build = record.build;
    }
    return written;
}

int UpdaterListComponents(UPDATER_INSTANCE* instance, void* buffer, std::size_t size) {
    if (instance == nullptr)
        return static_cast<int>(updater_result::kNoInstance);
    if (!PathExists(instance->previousVersionFilePath))
        return static_cast<int>(updater_result::kFileNotFound);
    return ListVersionFileComponents(instance->previousVersionFilePath, buffer, size);
}

bool IsEngineUpdateMissingOrOlder(const char* versionFile, const _COMPONENT_INFO* installed,
                                  std::size_t count) {
    const _COMPONENT_INFO* newest = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const _COMPONENT_INFO& module = installed[i];
        if (module.categoryKind == kCategoryEngine && module.platform == ArchitectureOfBuild() &&
            (newest == nullptr || module.build > newest->build)) {
            newest = &module;
        }
    }
    if (newest == nullptr)
        return true;
    IniCacheGuard guard;
    const CIniFile* file = versionFile == nullptr ? nullptr : loadedCachedFile(versionFile);
    if (file == nullptr)
        return true;
    bool offered = false;
    std::uint64_t offeredBuild = 0;
    _COMPONENT_INFO record;
    for (std::size_t i = 0; i < file->GetSectionCount(); ++i) {
        const char* section = file->GetSectionName(i);
        if (SectionPrefixKind(section) != kPrefixNone ||
            !ReadComponentRecord(versionFile, section, &record, false) ||
            record.categoryKind != kCategoryEngine || record.platform != newest->platform ||
            strcasecmp(record.name, newest->name) != 0) {
            continue;
        }
        offered = true;
        offeredBuild = std::max(offeredBuild, record.build);
    }
    return !offered || offeredBuild < newest->build;
}

std::uint32_t RemoveIniSection(const char* section, const char* path) {
    if (section == nullptr || path == nullptr)
        return updater_result::kInvalidArgument;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return updater_result::kFileNotFound;
    std::string text;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        text.append(chunk, got);
    const bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (readFailed)
        return updater_result::kFileReadFailed;

    // Sections as the ini reader sees them, so that what is removed is exactly what a
    // reader would have found: a "[" anywhere opens one, its name runs to the next "]", its
    // text to the next "[", and the reader's text ends at the first NUL. A repeated section
    // goes too, or the reader would find the next copy in its place.
    std::string scratch = text;
    const std::uint32_t wanted = IniNameHash(section);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    char* position = scratch.data();
    char* name = nullptr;
    char* body = nullptr;
    std::size_t bodyLength = 0;
    while (CIniFile::SplitNextSection(position, &name, &body, &bodyLength, &position)) {
        if (IniNameMatches(name, IniNameHash(name), section, wanted)) {
            spans.emplace_back(static_cast<std::size_t>(name - 1 - scratch.data()),
                               static_cast<std::size_t>(body + bodyLength - scratch.data()));
        }
    }
    if (spans.empty())
        return updater_result::kSuccess;
    for (auto span = spans.rbegin(); span != spans.rend(); ++span)
        text.erase(span->first, span->second - span->first);

    const std::string temporary = std::string(path) + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr)
        return updater_result::kFileOpenFailed;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path) != 0) {
        std::remove(temporary.c_str());
        return updater_result::kFileWriteFailed;
    }
    IniFileCacheRemove(path);
    return updater_result::kSuccess;
}

std::uint32_t ExtractDataSection(const char* section, const char* targetPath, const char* iniPath) {
    std::string encoded;
    {
        IniCacheGuard guard;
        const CIniFile* file = iniPath == nullptr ? nullptr : loadedCachedFile(iniPath);
        if (file == nullptr)
            return updater_result::kLoaderFailure;
        for (int index = 0;; ++index) {
            char key[16];
            std::snprintf(key, sizeof(key), "data%04d", index);
            const char* value = file->GetValue(section, key, "");
            if (value[0] == '\0')
                break;
            encoded += value;
        }
    }
    std::string bytes;
    try {
        bytes = base64::decode(encoded.data(), encoded.size());
    } catch (const base64::decode_error&) {
        return updater_result::kDecodeFailed;
    }
    std::FILE* out = std::fopen(targetPath, "wb");
    if (out == nullptr)
        return updater_result::kFileOpenFailed;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written)
        return updater_result::kFileWriteFailed;
    return updater_result::kSuccess;
}

void DeleteMarkedUpdateFiles(const _COMPONENT_INFO* records, std::size_t count,
                             std::uint32_t mask) {
    for (std::size_t i = 0; i < count; ++i) {
        if ((records[i].flags & mask) == 0)
            continue;
        const char* path = records[i].file;
        OsDeleteFile(path, nullptr);
        const std::size_t length = std::strlen(path);
        if (length >= 4 && strncasecmp(path + length - 4, ".raw", 4) == 0) {
            OsDeleteFile(std::string(path, length - 4).c_str(), nullptr);
        }
    }
}

long FindNamedEntry(const char* name, std::int32_t id, const _COMPONENT_INFO* entries,
                    std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].id == id && strcasecmp(entries[i].name, name) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}
