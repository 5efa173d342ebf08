#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "legacy/platform/OsDirectory.h"
#include "update/download/UpdateEngineDownloadSteps.h"
#include "update/engine/ComponentRecords.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/InstalledModules.h"
#include "update/engine/UpdateEngineSteps.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/install/ModuleInstall.h"
#include "update/install/UpdateListPreparation.h"
#include "update/run/DownloadToFolderRecords.h"
#include "update/run/UpdaterEngine.h"
#include "update/run/UpdaterEngineOperations.h"

namespace {

namespace result = updater_result;

constexpr int kFolderDownloadFetchAttempts = 3;
// The files are for a machine like this one: x64 engine modules.
constexpr std::int32_t kFolderDownloadPlatforms[] = {1};

bool hasText(const char* text) {
    return text != nullptr && text[0] != '\0';
}

// The request's own checks, before anything is made: 0 or the code to answer.
std::uint32_t checkFolderDownload(const UPDATER_DOWNLOAD_TO_FOLDER_REQUEST* request,
                                  const UPDATER_DOWNLOAD_TO_FOLDER_RESULT* record) {
    // A record from an older or foreign caller may end before the fields read below.
    if (request == nullptr || request->size < sizeof(UPDATER_DOWNLOAD_TO_FOLDER_REQUEST))
        return result::kMissingArgument;
    if (request->settings == nullptr)
        return result::kNoSettings;
    if (!HasStateCallback(request->settings))
        return result::kNoStateCallback;
    // Without a group nothing would be wanted, and the listing would withdraw and delete every
    // update file the folder holds.
    if (!hasText(request->dataFolder) || !hasText(request->groups))
        return result::kMissingArgument;
    if (record == nullptr || record->size < kDownloadToFolderResultMinimum)
        return result::kBufferTooSmall;
    return result::kSuccess;
}

// The temporary instance: no modules folder of its own, its data in the request's folder.
UPDATER_INSTANCE* createFolderDownloadInstance(const char* dataFolder) {
    UPDATER_CREATE_PARAMS params{};
    params.size = sizeof params;
    params.modulesFolder = ".";
    params.workFolder = ".";
    params.dataFolder = dataFolder;
    return UpdaterCreateFromParams(&params);
}

}  // namespace

std::uint32_t UpdaterDownloadToFolder(const UPDATER_DOWNLOAD_TO_FOLDER_REQUEST* request,
                                      UPDATER_DOWNLOAD_TO_FOLDER_RESULT* record) {
    if (const std::uint32_t checked = checkFolderDownload(request, record); checked != 0)
        return checked;
    std::unique_ptr<UPDATER_INSTANCE, void (*)(UPDATER_INSTANCE*)> engine(
        createFolderDownloadInstance(request->dataFolder), &UpdaterDestroy);
    if (engine == nullptr)
        return result::kNoInstance;
    auto* download = dynamic_cast<UpdateEngineDownloadSteps*>(engine->steps);
    if (download == nullptr)
        return result::kNoInstance;
    EngineLockGuard guard(engine->lock);
    engine->settings = request->settings;

    std::uint32_t code =
        engine->steps->FetchVersionFiles(*engine, false, kFolderDownloadFetchAttempts);
    if (code != result::kSuccess)
        return code;

    // Nothing is installed here: with no installed containers every file the wanted groups
    // offer is fetched, except those the folder holds already.
    ZIdoduvList& lists = download->UpdateLists();
    UPDATER_RUN_STATE run;
    UpdateListPreparation preparation(run, *engine, lists);
    GroupListAdd(preparation.groups, request->groups);
    prepareLocalInstall(preparation, kFolderDownloadPlatforms, std::size(kFolderDownloadPlatforms));
    code = fetchSelected(*engine, download->DownloadContext(), lists, engine->baseUrl);
    if (code != result::kSuccess)
        return code;

    record->size = kDownloadToFolderResultMinimum;
    CLocalList listed;
    code = ListUpdateFiles(listed, engine->updateFilesFolder, preparation.groups,
                           kFolderDownloadPlatforms, std::size(kFolderDownloadPlatforms),
                           record->files);
    // The listing withdrew the files of other groups and platforms: the folder keeps only
    // what it reported.
    DeleteMarkedUpdateFiles(listed.data(), listed.size(), kComponentWithdrawn);
    return code;
}

int UpdaterCreateFolder(const char* path) {
    if (!hasText(path))
        return 0;
    OsCreateDirectory(path);
    // An existing folder is as good as a new one; a file of that name is not.
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}
