#pragma once
// Component records of the update engine: one record per module, engine, library or pico
// package, read from a section of a version file ("upd.ver", "lastupd.ver", "mod.ver") or
// from the "update_info" header of an update file, both through the process-wide ini cache
// (legacy/text/IniFile.h). Also the category and platform tables, the lists and extracts
// taken from version files, and the deletion of marked update files.
//
// Every reader that goes through the ini cache holds IniCacheMutex for its whole read: do
// not call one while another thread holds that mutex and waits for an instance lock.
// Results are the engine's codes (UpdaterResultCodes.h) unless a function says otherwise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct UPDATER_INSTANCE;

// Flag values of a component record that the reader sets.
inline constexpr std::uint32_t kComponentHasBuild = 0x1;
inline constexpr std::uint32_t kComponentNamesVersionFile = 0x2;
inline constexpr std::uint32_t kComponentFromUpdateFile = 0x200;

// Prefix kinds of a section name.
inline constexpr std::int32_t kPrefixNone = 0;
inline constexpr std::int32_t kPrefixContinuous = 1;
inline constexpr std::int32_t kPrefixReverse = 2;
inline constexpr std::int32_t kPrefixPreliminary = 3;

// Category kinds; 0 is an unusable record.
inline constexpr std::int32_t kCategoryComponent = 1;
inline constexpr std::int32_t kCategoryPico = 2;
inline constexpr std::int32_t kCategoryEngine = 3;
inline constexpr std::int32_t kCategoryDll = 4;
inline constexpr std::int32_t kCategoryDylib = 5;

// The 4720-byte record of the update lists. The fields up to `interval` are the reader's;
// the tail belongs to the update lists (ComponentLists.h).
struct _COMPONENT_INFO {
    std::uint32_t flags;
    char name[64];
    std::int32_t language;
    std::int32_t platform;
    char type[64];
    char version[32];
    char displayName[128];
    char setup[16];
    std::int32_t categoryKind;
    std::uint64_t build;
    char group[256];
    std::int32_t level;
    std::int32_t base;
    char file[1024];
    char fileName[1024];
    std::int32_t size;
    std::int32_t versionId;
    std::int32_t agreed;
    std::int32_t prefixKind;
    std::int32_t id;
    std::int32_t interval;
    char downloadPath[1024];   // where a download of the component is stored
    char installedPath[1024];  // the installed file a differential step applies to
    std::int32_t containerId;  // the module number a container's loader reported
    std::uint8_t reserved[4];
};
static_assert(offsetof(_COMPONENT_INFO, build) == 320);
static_assert(offsetof(_COMPONENT_INFO, interval) == 2660);
static_assert(sizeof(_COMPONENT_INFO) == 4720);

// What UpdaterListComponents writes per component section.
struct UpdaterComponentListRecord {
    char displayName[128];
    char sectionName[64];
    char namePrefix[32];  // the section name before its first "_"
    std::uint32_t platform;
    std::uint32_t language;
    std::uint64_t build;
};
static_assert(sizeof(UpdaterComponentListRecord) == 240);

std::optional<std::int32_t> CategoryKindFromName(std::string_view name);
std::optional<std::int32_t> ArchitectureFromName(std::string_view name);
std::optional<std::int32_t> WindowsPlatformFromName(std::string_view name);
std::optional<std::string_view> CategoryNameFromKind(std::int32_t kind);
std::optional<std::string_view> ArchitectureName(std::int32_t number);
std::optional<std::string_view> WindowsPlatformName(std::int32_t number);
bool IsComponentKind(std::int32_t kind);
bool UsesArchitecture(std::int32_t kind);
bool IsComponentOrEngine(std::int32_t kind);

// The prefix kind of a section name (ASCII case ignored).
std::int32_t SectionPrefixKind(const char* section);

// Fills the record from the section; with `keep` the record is not zeroed first and its name
// stays. True when the record is usable (a known category and platform, or a "ver" section).
bool ReadComponentRecord(const char* iniPath, const char* section, _COMPONENT_INFO* record,
                         bool keep);

// Reads the "update_info" header of an update file into the record (flag 0x200, its own path
// as the file). `whole` reads and checks the whole file, `verify` its signature. The
// extraction's code, 0x1012 when the header is not a usable record, or 0.
std::uint32_t ReadUpdateFileHeader(const char* updatePath, _COMPONENT_INFO* record, bool verify,
                                   bool whole);

// The size a folder scan gives the update file (ReadUpdateFileHeaders): its header's `size`,
// else the file's own; -1 when its header cannot be read.
std::int64_t LocalUpdateFileSize(const char* updatePath);

// Reads the header of every update file of the folder that matches the pattern (not folders)
// and stores the records from `firstIndex` on, growing the list; answers how many it stored.
// A file whose header cannot be read is deleted. `engineOnly` keeps engine records alone;
// `skipKnown` passes over a record that matches one the list holds already (same kind,
// prefix kind, type, platform, level, base, build and language). `flags` are added to each
// stored record; a record without a size takes the file's.
std::size_t ReadUpdateFileHeaders(const char* folder, std::vector<_COMPONENT_INFO>& list,
                                  std::size_t firstIndex, std::uint32_t flags, bool engineOnly,
                                  bool skipKnown, const char* pattern, bool verify, bool whole);

// One 240-byte record per "component" section whose name holds "_": the count written; minus
// the count needed (the buffer zeroed) when it is too small; -1 when the file cannot be read.
int ListVersionFileComponents(const char* iniPath, void* buffer, std::size_t size);

// UpdaterListComponents: ListVersionFileComponents over the instance's previous version file
// ("lastupd.ver"); 0x1011 when that file does not exist, 0x3001 without an instance.
int UpdaterListComponents(UPDATER_INSTANCE* instance, void* buffer, std::size_t size);

// True when the version file offers nothing for the newest installed x64 engine module (by
// name), offers a lower build than the installed one, or no engine module is installed.
// Sections with a prefix kind are not offers.
bool IsEngineUpdateMissingOrOlder(const char* versionFile, const _COMPONENT_INFO* installed,
                                  std::size_t count);

// Removes the section, from its header line up to the next header line or the end of the
// file, whatever its length. 0 also when the section is absent; 0x1011 when the file cannot be
// opened, 0x1013/0x1017 when it cannot be read or written back.
std::uint32_t RemoveIniSection(const char* section, const char* path);

// Writes the base64 text of the section's "data0000", "data0001", ... values (up to the first
// empty one) decoded into the target: 0, 0x1012 (no file), 0x1019 (not base64), 0x1016.
std::uint32_t ExtractDataSection(const char* section, const char* targetPath, const char* iniPath);

// Deletes the file of every record whose flags share a bit with the mask, and for a name
// ending in ".raw" also the file without that extension.
void DeleteMarkedUpdateFiles(const _COMPONENT_INFO* records, std::size_t count, std::uint32_t mask);

// The index of the first entry with the name (ASCII case ignored) and identifier, or -1.
long FindNamedEntry(const char* name, std::int32_t id, const _COMPONENT_INFO* entries,
                    std::size_t count);
