#include "update/download/UpdateEngineDownloadSteps.h"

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
