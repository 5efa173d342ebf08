#pragma once
// What is installed and what already lies on disk: the update groups this client follows (as
// CRC-32 values of their names), the installed engine modules of those groups and platforms,
// the scans of the local update source, the mirror and "base_nonnups", the module containers
// read through the host's module loader, and the list of update files handed to a host.
//
// Scans and fills answer counts and never fail: a folder that cannot be searched adds
// nothing. They delete what would fail again on every run: update files whose header (or,
// when asked, payload) cannot be read, containers of an unwanted group, and files of
// "base_nonnups" that are no containers. A scan with an empty group list or without a
// version file never deletes a container. Lists are not locked; the engine calls all of this
// under its instance lock, and the version-file walks hold IniCacheMutex.

#include <cstdint>

#include "modules/ModuleContainers.h"
#include "modules/ModuleEntry.h"
#include "update/engine/ComponentLists.h"

struct UPDATER_SETTINGS;

// ---- update groups ----

// Asks the host for the wanted groups (state callback 19, a 512-byte text) and adds them.
void GroupListFillFromSettings(CGroupList& groups, const UPDATER_SETTINGS* settings);
// Adds the CRC-32 of every non-empty comma-separated name once; a CRC of 0xFFFFFFFF is ignored.
void GroupListAdd(CGroupList& groups, const char* names);
bool GroupListMatchesAny(const CGroupList& groups, const char* names);
// The index of the name's CRC, -1 for no name, a CRC of 0xFFFFFFFF or no match.
long GroupListFind(const CGroupList& groups, const char* name);
bool EntryInGroups(const CGroupList& groups, const _COMPONENT_INFO& entry);

// ---- installed engine modules ----

// One entry per type and platform of the version file's plain "engine" sections of a wanted
// group and a listed platform, with the build of its installed container (0 when none): the
// list's length.
std::size_t FillInstalled(CInstalledList& installed, const char* versionFile,
                          const CGroupList& groups, const CListBase& containers,
                          const std::int32_t* platforms, std::size_t platformCount);
std::size_t FillInstalledForThisPlatform(CInstalledList& installed, const char* versionFile,
                                         const CGroupList& groups, const CListBase& containers);

// ---- folder scans ----

// The update files of a local source: the folder, "continuous", "preliminary" (marked 0x2000)
// and "reverse"; engine records only. The number added.
std::size_t ScanLocalSource(CListBase& local, const char* folder, bool checkPayload);
// The mirror's update files: the folder, "continuous", "reverse", "tempMirror" and
// "tempMirrorPCU", known updates skipped, payloads checked. The number added.
std::size_t ScanMirror(CListBase& mirror, const char* folder);

// Reads the container at `path` through the loader and appends its record (category engine,
// flag 0x4000, type = module name + "64"). False, nothing appended, when the loader cannot
// open it or reports no module name or no version.
bool ReadContainer(CListBase& list, const LoadedModule& loader, const char* path);
// Empties the list and reads every "em*.dat" of the folder through the host's default loader.
// With a version file and wanted groups, a container whose first matching section belongs to
// none of them is dropped and its file deleted. The list's length.
std::size_t ScanContainers(CListBase& containers, const UPDATER_SETTINGS* settings,
                           const char* folder, const char* versionFile, const CGroupList& groups);
// Appends the containers of updateFilesFolder + "base_nonnups/" ("*.nup", not "*.raw"),
// deleting files that are no containers. The list's length.
std::size_t ScanBaseNonNups(CListBase& list, const UPDATER_SETTINGS* settings,
                            const char* updateFilesFolder);

// ---- update files for a host ----

#pragma pack(push, 4)
struct UpdaterModuleFileRecord {
    std::int32_t size = 176;
    std::int32_t build = 0;  // low 32 bits
    std::int32_t base = 0;
    std::int32_t platform = 0;
    nstd::basic_string<char> type;
    nstd::basic_string<char> version;
    nstd::basic_string<char> file;
    nstd::basic_string<char> fileName;
};
#pragma pack(pop)
static_assert(sizeof(UpdaterModuleFileRecord) == 176);

// Scans the folder's update files into `local` (engine records, payloads checked); those of a
// listed platform and a wanted group go to `output`, the others are withdrawn. 0, or 0x3101
// when a text or the output cannot grow.
std::uint32_t ListUpdateFiles(CListBase& local, const char* folder, const CGroupList& groups,
                              const std::int32_t* platforms, std::size_t platformCount,
                              nstd::vector<UpdaterModuleFileRecord>& output);
