#include "update/download/UpdateEngineDownloadSteps.h"

#include "update/engine/UpdaterInstance.h"

UpdateEngineDownloadSteps::UpdateEngineDownloadSteps(const char* cacheFolder)
    : context_(std::make_unique<UPDATER_DOWNLOAD_CONTEXT>()) {
    CreateDownloadContext(*context_, cacheFolder);
}

void UpdateEngineDownloadSteps::ClearTransferContext(UPDATER_INSTANCE&, bool clearUserAgent) {
    ClearDownloadState(*context_, clearUserAgent);
}

void UpdateEngineDownloadSteps::DisconnectAll(UPDATER_INSTANCE&) {
    CloseConnections(*context_);
}

UPDATER_DOWNLOAD_CONTEXT* InstanceDownloadContext(UPDATER_INSTANCE& instance) {
    auto* steps = dynamic_cast<UpdateEngineDownloadSteps*>(instance.steps);
    return steps != nullptr ? &steps->DownloadContext() : nullptr;
}
