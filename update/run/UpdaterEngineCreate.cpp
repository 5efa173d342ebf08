#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "update/download/UpdateEngineDownloadSteps.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/UpdateEngineSteps.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/pico/PicoManager.h"
#include "update/run/UpdaterEngine.h"
#include "update/run/UpdaterEngineOperations.h"

namespace {

constexpr int kRefreshFetchAttempts = 3;

void setWorkFolder(UPDATER_INSTANCE& instance, const char* workFolder) {
    if (workFolder == nullptr || workFolder[0] == '\0')
        return;
    std::snprintf(instance.workFolder, sizeof instance.workFolder, "%s", workFolder);
    AppendSeparator(instance.workFolder, sizeof instance.workFolder);
}

}  // namespace

std::uint32_t UpdaterCheckArguments(const UPDATER_INSTANCE* instance,
                                    const UPDATER_SETTINGS* settings) {
    if (instance == nullptr)
        return updater_result::kNoInstance;
    if (settings == nullptr)
        return updater_result::kNoSettings;
    if (!HasStateCallback(settings))
        return updater_result::kNoStateCallback;
    return updater_result::kSuccess;
}

UPDATER_INSTANCE* UpdaterCreateWithWorkFolder(const char* dataFolder, const char* modulesFolder,
                                              const char* workFolder, const char* productVersion,
                                              const char* productCode) {
    UPDATER_INSTANCE* instance =
        UpdaterCreate(dataFolder, modulesFolder, productVersion, productCode);
    if (instance != nullptr)
        setWorkFolder(*instance, workFolder);
    return instance;
}

UPDATER_INSTANCE* UpdaterCreateFromParams(const UPDATER_CREATE_PARAMS* params) {
    // A record from an older or foreign caller may end before the fields read below.
    if (params == nullptr || params->size < sizeof(UPDATER_CREATE_PARAMS))
        return nullptr;
    UPDATER_INSTANCE* instance =
        UpdaterCreateWithWorkFolder(params->dataFolder, params->modulesFolder, params->workFolder,
                                    params->productVersion, params->productCode);
    if (instance == nullptr)
        return nullptr;
    std::snprintf(instance->hostName, sizeof instance->hostName, "%s",
                  params->name != nullptr ? params->name : "");
    instance->hostNumber = params->number;
    std::snprintf(instance->hostText, sizeof instance->hostText, "%s",
                  params->text != nullptr ? params->text : "");
    if (params->certificateFolder != nullptr && params->certificateFolder[0] != '\0') {
        // The engine's own steps own the download context; steps put in by a host have none.
        if (auto* download = dynamic_cast<UpdateEngineDownloadSteps*>(instance->steps))
            SetCertificateFolder(download->DownloadContext(), params->certificateFolder);
    }
    if (params->picoFolder != nullptr && params->picoFolder[0] != '\0')
        instance->pico = new PicoManager(params->picoFolder);
    return instance;
}

UPDATER_INSTANCE* UpdaterCreateCheckingServers(const char* dataFolder, const char* modulesFolder,
                                               const char* productVersion, const char* productCode,
                                               const char* certificateFolder) {
    UPDATER_CREATE_PARAMS params{};
    params.size = sizeof params;
    params.modulesFolder = modulesFolder;
    params.dataFolder = dataFolder;
    params.productVersion = productVersion;
    params.productCode = productCode;
    params.certificateFolder = certificateFolder;
    return UpdaterCreateFromParams(&params);
}

void UpdaterSetReporting(UPDATER_INSTANCE* instance, IReporting* reporting) {
    if (instance == nullptr)
        return;
    if (UPDATER_DOWNLOAD_CONTEXT* download = InstanceDownloadContext(*instance))
        download->reporting = reporting != nullptr ? reporting : dummyReporting();
}

std::uint32_t UpdaterRefreshVersionFiles(UPDATER_INSTANCE* instance,
                                         const UPDATER_SETTINGS* settings) {
    if (const std::uint32_t checked = UpdaterCheckArguments(instance, settings); checked != 0)
        return checked;
    if (instance->steps == nullptr)
        return updater_result::kNoInstance;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // A run in progress fetches the version files itself: its last result is the answer.
    if (instance->state.load() != static_cast<std::int32_t>(UpdaterEngineState::Idle))
        return instance->lastVersionFileResult;
    EngineLockGuard guard(instance->lock);
    if (instance->disabled.load())
        return updater_result::kCancelled;
    const UPDATER_SETTINGS* previous = instance->settings;
    instance->settings = settings;
    instance->steps->ClearTransferContext(*instance, false);
    const std::uint32_t result =
        instance->steps->FetchVersionFiles(*instance, true, kRefreshFetchAttempts);
    // The connections were made with this call's settings, which the caller may free now.
    instance->steps->DisconnectAll(*instance);
    instance->settings = previous;
    return result;
}
