#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "legacy/text/IniFile.h"
#include "update/download/UpdateEngineDownloadSteps.h"
#include "update/download/VersionFileRetrieval.h"
#include "update/engine/CBackupStore.h"
#include "update/engine/ComponentLists.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/InstalledModules.h"
#include "update/engine/UpdateEngineSteps.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/pico/EnginePicoStreamSource.h"
#include "update/pico/ModVersionFileOrigin.h"
#include "update/pico/PicoManager.h"
#include "update/run/PicoUpdateRecords.h"
#include "update/run/UpdaterEngine.h"
#include "update/run/UpdaterEngineOperations.h"
#include "update/run/UpdaterRunDeadline.h"

namespace {

namespace result = updater_result;

std::uint32_t checkPicoRequest(const UPDATER_PICO_REQUEST* request) {
    if (request == nullptr)
        return result::kNoInstance;
    return UpdaterCheckArguments(request->instance, request->settings);
}

// Before any run reached a server the table is empty: it comes from the installed modules'
// version file then, without recording the streams as seen.
void fillFromInstalledVersionFile(UPDATER_INSTANCE& instance, PicoManager& pico) {
    const std::string modVer = std::string(instance.updateFilesFolder) + "mod.ver";
    CGroupList groups;
    GroupListFillFromSettings(groups, instance.settings);
    CInstalledList installed;
    FillInstalledForThisPlatform(installed, modVer.c_str(), groups, CListBase{});
    pico.Scan(modVer.c_str(), nullptr, installed,
              ModVersionFileFromNetwork(instance.updateFilesFolder));
    IniFileCacheRemove(modVer.c_str());
}

// The server of the instance's last run, else the configured or default server.
std::string picoServerAddress(const UPDATER_INSTANCE& instance) {
    if (instance.baseUrl[0] != '\0')
        return instance.baseUrl;
    return repositoryUrl(instance, "");
}

}  // namespace

std::uint32_t UpdaterGetPicoUpdates(const UPDATER_PICO_REQUEST* request,
                                    UPDATER_PICO_UPDATES_RESULT* updates) {
    if (const std::uint32_t checked = checkPicoRequest(request); checked != 0)
        return checked;
    if (updates == nullptr || updates->size < kPicoUpdatesResultMinimum)
        return result::kBufferTooSmall;
    UPDATER_INSTANCE& instance = *request->instance;
    EngineLockGuard guard(instance.lock);
    instance.settings = request->settings;
    updates->size = kPicoUpdatesResultMinimum;
    if (instance.pico == nullptr)
        return result::kSuccess;
    PicoManager& pico = *instance.pico;
    return pico.List(
        UpdaterServerContactCount(), [&] { fillFromInstalledVersionFile(instance, pico); },
        updates->streams);
}

std::uint32_t UpdaterApplyPicoUpdates(const UPDATER_PICO_REQUEST* request,
                                      UPDATER_PICO_RESULT* applied) {
    if (const std::uint32_t checked = checkPicoRequest(request); checked != 0)
        return checked;
    if (request->size < sizeof(UPDATER_PICO_REQUEST))
        return result::kMissingArgument;
    if (applied == nullptr || applied->size < kPicoApplyResultMinimum)
        return result::kBufferTooSmall;
    UPDATER_INSTANCE& instance = *request->instance;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    EngineLockGuard guard(instance.lock);
    if (instance.disabled.load())
        return result::kCancelled;
    if (instance.backups != nullptr && instance.backups->IsUpdatePaused(nullptr))
        return result::kUpdatesSuspended;
    instance.cancelled.store(false);
    instance.settings = request->settings;
    applied->size = kPicoApplyResultMinimum;
    // Without a manager no stream is known.
    if (instance.pico == nullptr)
        return result::kMissingArgument;
    // The engine's own steps own the download context; steps put in by a host have none.
    auto* download = dynamic_cast<UpdateEngineDownloadSteps*>(instance.steps);
    if (download == nullptr)
        return result::kNoInstance;
    instance.pico->RestoreParkedFolders();
    download->ClearTransferContext(instance, false);
    const UpdaterRunDeadline deadline(instance);
    const std::optional<PicoInfo> stream = instance.pico->Find(request->streamId);
    EnginePicoStreamSource source(instance, instance.settings, download->DownloadContext(),
                                  picoServerAddress(instance), instance.updateFilesFolder,
                                  stream && stream->namedByNetwork);
    const std::uint32_t code = instance.pico->UpdateStream(request->streamId, source);
    // The connections were made with this call's settings, which the caller may free now.
    download->DisconnectAll(instance);
    return code;
}

std::uint32_t UpdaterRemovePicoUpdates(const UPDATER_PICO_REQUEST* request,
                                       UPDATER_PICO_RESULT* removed) {
    if (request == nullptr || request->size < kPicoRemoveRequestMinimum)
        return result::kMissingArgument;
    if (removed == nullptr || removed->size < kPicoApplyResultMinimum)
        return result::kBufferTooSmall;
    if (request->instance == nullptr)
        return result::kNoInstance;
    UPDATER_INSTANCE& instance = *request->instance;
    EngineLockGuard guard(instance.lock);
    removed->size = kPicoApplyResultMinimum;
    return instance.pico != nullptr ? instance.pico->RemoveAllFolders() : result::kSuccess;
}
