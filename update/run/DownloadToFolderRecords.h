#pragma once
// The request and result records of UpdaterDownloadToFolder as a host hands them to the
// engine. They cross the module boundary like the application-update records
// (update/app/AppUpdateRecords.h): packed to 4 bytes, the result's list an nstd container that
// the engine appends to and the caller frees with the record. The caller sets both size
// fields; the engine refuses a request that ends before its last field and a result smaller
// than kDownloadToFolderResultMinimum.

#include <cstddef>
#include <cstdint>

#include "modules/ModuleContainers.h"
#include "update/engine/InstalledModules.h"

struct UPDATER_INSTANCE;
struct UPDATER_SETTINGS;

inline constexpr std::uint32_t kDownloadToFolderResultMinimum = 36;

#pragma pack(push, 4)

struct UPDATER_DOWNLOAD_TO_FOLDER_REQUEST {
    std::uint32_t size = 40;
    std::uint32_t reserved = 0;
    // Not read: the download works on an instance of its own over `dataFolder`, so that it
    // never touches the host's lists, version files or installed modules.
    UPDATER_INSTANCE* instance = nullptr;
    const UPDATER_SETTINGS* settings = nullptr;
    const char* dataFolder = nullptr;  // the files land in its "updfiles" folder
    const char* groups = nullptr;      // update groups, names separated by ","
};

struct UPDATER_DOWNLOAD_TO_FOLDER_RESULT {
    std::uint32_t size = kDownloadToFolderResultMinimum;
    // The update files of the wanted groups and this platform in the folder afterwards.
    nstd::vector<UpdaterModuleFileRecord> files;
};

#pragma pack(pop)

static_assert(sizeof(UPDATER_DOWNLOAD_TO_FOLDER_REQUEST) == 40);
static_assert(offsetof(UPDATER_DOWNLOAD_TO_FOLDER_REQUEST, dataFolder) == 24);
static_assert(sizeof(UPDATER_DOWNLOAD_TO_FOLDER_RESULT) == kDownloadToFolderResultMinimum);
