#pragma once
// The component lists of the update engine: the sections of the server's version file split
// by name prefix (plain, "CONTINUOUS_", "PRELIMINARY_", "REVERSE_"), the update files and
// containers found on disk, the installed engine modules and the CRC-32 values of the wanted
// update groups; with the readers that fill them from a version file, the merge and the
// lookups.
//
// Lists hold copies of records and are not locked: the engine uses them under its instance
// lock. Every reader holds IniCacheMutex (recursive) while it walks a file. Names, types and
// file texts compare with ASCII case folded. Unless a lookup says otherwise, a withdrawn
// entry (kComponentWithdrawn) never matches; lookups answer the first matching index, or -1.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "update/engine/ComponentRecords.h"

struct UPDATER_SETTINGS;

// Flag bits of a component record beyond the reader's (ComponentRecords.h).
inline constexpr std::uint32_t kComponentResolved = 0x4;
inline constexpr std::uint32_t kComponentToFetch = 0x100;
inline constexpr std::uint32_t kComponentAvailable = kComponentFromUpdateFile;
inline constexpr std::uint32_t kComponentFetchMask = 0x300;
inline constexpr std::uint32_t kComponentWithdrawn = 0x400;
inline constexpr std::uint32_t kComponentSelected = 0x800;
inline constexpr std::uint32_t kComponentMirrored = 0x1000;
inline constexpr std::uint32_t kComponentPreliminaryFolder = 0x2000;
inline constexpr std::uint32_t kComponentFromContainer = 0x4000;
inline constexpr std::uint32_t kComponentDownloadFailed = 0x40000;
// The file was resolved against an HTTP or HTTPS source: a version file that such a server
// sent named it, so it is fetched over HTTP or HTTPS only (UrlTransfer::networkOnly).
inline constexpr std::uint32_t kComponentNamedByNetwork = 0x8000;

// Flag bits of an installed module.
inline constexpr std::uint32_t kInstalledNothingToDo = 0x2;
inline constexpr std::uint32_t kInstalledStepChosen = 0x4;
inline constexpr std::uint32_t kInstalledApplied = 0x8;
inline constexpr std::uint32_t kInstalledBaseFromContainer = 0x10;

// One installed engine module of the wanted groups and platforms.
struct _INSTALLED_COMPONENT_INFO {
    char type[64];
    std::uint64_t build;  // 0 when no container holds it
    std::uint32_t flags;
    std::int32_t categoryKind;  // always kCategoryEngine
    std::int32_t platform;
    std::int32_t chosenStep;  // index into the continuous list, with kInstalledStepChosen
};

class CListBase : public std::vector<_COMPONENT_INFO> {};
class CContinuousList : public CListBase {};
class CPreliminaryList : public CListBase {};
class CReverseList : public CListBase {};
class CLocalList : public CListBase {};
class CComponentList : public CListBase {};
class CMirrorList : public CListBase {};
class CBaseNupList : public CListBase {};
class CInstalledList : public std::vector<_INSTALLED_COMPONENT_INFO> {};
class CGroupList : public std::vector<std::uint32_t> {};

// The plain sections of the server's version file, with the lists read beside them.
class ZIdoduvList : public CListBase {
public:
    CContinuousList continuous;
    CPreliminaryList preliminary;
    CReverseList reverse;
    CLocalList local;
    CComponentList components;

    // Empties all six lists and frees their storage.
    void ClearAll();
};

// ---- readers over a version file ----

// Sections of the prefix kind and category, written over the list from index 0 (a longer list
// keeps its length): the number read.
std::size_t ReadPrefixedSections(CListBase& list, const char* versionFile, std::int32_t prefixKind,
                                 std::int32_t categoryKind);
std::size_t ReadContinuous(CListBase& list, const char* versionFile);
std::size_t ReadPreliminary(CListBase& list, const char* versionFile);
std::size_t ReadReverse(CListBase& list, const char* versionFile);
// Appends the sections of the prefix kind and category: the new length.
std::size_t AppendContinuous(CListBase& list, const char* versionFile, std::int32_t categoryKind);
std::size_t AppendReverse(CListBase& list, const char* versionFile, std::int32_t categoryKind);

// Plain engine sections whose type and platform are installed, appended with 0x900: the
// list's length. With settings option 0x40 or 0x80 nothing is read and every installed engine
// module is marked kInstalledNothingToDo instead.
std::size_t ReadMain(ZIdoduvList& list, const char* versionFile, CInstalledList& installed,
                     const UPDATER_SETTINGS* settings);
// Plain sections of the category (only categories above pico) merged with no bits: the
// list's length.
std::size_t MergeMain(CListBase& list, const char* versionFile, std::int32_t categoryKind);
// The record takes the bits; an entry of the same category and name that is not withdrawn
// takes them instead of a new entry. The list's length.
std::size_t MergeRecord(CListBase& list, _COMPONENT_INFO record, std::uint32_t bits);
// The sections named in the text (separated by any run of ",", " " and tab, each name cut to
// 127 bytes) that read with a build or as a reference, merged with the bits.
std::size_t AddByNames(CListBase& list, const char* versionFile, const char* names,
                       std::uint32_t bits);

// Paths of entries without kComponentResolved that do not begin with "data" are made absolute
// against the source (a server address or a folder); every entry then has the bit. The entries
// resolved here get kComponentNamedByNetwork when the source is an HTTP or HTTPS address and
// lose it otherwise. Nothing for an empty source.
void ResolvePaths(CListBase& list, const char* source);
// Every reference to `referencedFile` is read again by its own name from the version file
// over what it holds; one that reads loses kComponentNamesVersionFile and kComponentResolved,
// and its section is removed from `thirdFile` when one is given.
void ResolveReferences(CListBase& list, const char* versionFile, const char* referencedFile,
                       const char* thirdFile);

// ---- other list operations ----

void CopyFullFiles(CListBase& target, const CListBase& source);
// Removes, from the end backwards, every entry whose file is folder + "/" + name, deleting
// that file each time.
void RemoveFile(CListBase& list, const char* folder, const char* name);
// Removes every entry of another platform than this system's, deleting its file.
void RemoveOtherPlatforms(CListBase& list);
// start + the sizes of the entries still to fetch or wanted by the mirror.
std::int64_t DownloadSize(const CListBase& list, std::int64_t start);
long FirstToFetch(const CListBase& list, bool modern);
// The entries FirstToFetch finds: what a pass over the list fetches.
std::size_t CountToFetch(const CListBase& list, bool modern);
long FirstReference(const CListBase& list);
// Clears the bits on every entry of the type and platform: how many.
std::size_t ClearFlags(CListBase& list, const char* type, std::int32_t platform,
                       std::uint32_t bits);
void Withdraw(CListBase& list, std::int32_t categoryKind, const char* type, std::int32_t platform,
              std::int32_t level, std::int32_t prefixKind);
// For every selected entry, the installed path of the container of its category, type and
// platform whose build is the entry's base.
void CopyInstalledPaths(CListBase& list, const CListBase& containers);

// ---- lookups ----

long ByCategoryName(const CListBase& list, std::int32_t categoryKind, const char* name,
                    std::size_t start = 0);
long ByCategoryNameBuildBase(const CListBase& list, std::int32_t categoryKind, const char* name,
                             std::uint64_t build, std::int32_t base);
long ByTypePlatformLevelKind(const CListBase& list, const char* type, std::int32_t platform,
                             std::int32_t level, std::int32_t prefixKind, std::size_t start = 0);
long ByTypePlatformBuildBase(const CListBase& list, const char* type, std::int32_t platform,
                             std::uint64_t build, std::int32_t base);
// The fields that make two records the same update.
long ByAll(const CListBase& list, const _COMPONENT_INFO& like);
long ByTypePlatformBuild(const CListBase& list, const char* type, std::int32_t platform,
                         std::uint64_t build);
long ByTypePlatformLevel(const CListBase& list, const char* type, std::int32_t platform,
                         std::int32_t level);
long ByCategoryTypePlatformFlags(const CListBase& list, std::int32_t categoryKind, const char* type,
                                 std::int32_t platform, std::uint32_t bits);
long EngineLevel(const CListBase& list, const char* type, std::int32_t platform, std::int32_t level,
                 bool withdrawnToo);
long CategoryLevel(const CListBase& list, std::int32_t categoryKind, const char* type,
                   std::int32_t platform, std::int32_t level, bool withdrawnToo);
// Withdrawn entries match.
long CategoryTypePlatform(const CListBase& list, std::int32_t categoryKind, const char* type,
                          std::int32_t platform, std::size_t start = 0);
long InstalledByTypePlatform(const CInstalledList& list, const char* type, std::int32_t platform);
long InstalledByType(const CInstalledList& list, const char* type);
long GroupIndex(const std::vector<std::uint32_t>& values, std::uint32_t value);

// True when the step's base (a 32-bit build, -1 for none) is the build.
bool BaseIsBuild(std::int32_t base, std::uint64_t build);
