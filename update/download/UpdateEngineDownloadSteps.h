#pragma once
// The download side of the run steps (UpdateEngineSteps.h): it owns the instance's download
// context over the data folder's "cache" folder and the update lists that a run fetches, and
// brings the transfer context's reset and disconnect. The version-file fetch is the server
// side's, which derives from this class.

#include <memory>

#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/ComponentLists.h"
#include "update/engine/UpdateEngineModuleSteps.h"

class UpdateEngineDownloadSteps : public UpdateEngineModuleSteps {
public:
    explicit UpdateEngineDownloadSteps(const char* cacheFolder);

    void ClearTransferContext(UPDATER_INSTANCE& instance, bool clearUserAgent) override;
    void DisconnectAll(UPDATER_INSTANCE& instance) override;

    UPDATER_DOWNLOAD_CONTEXT& DownloadContext() { return *context_; }
    ZIdoduvList& UpdateLists() { return lists_; }

private:
    std::unique_ptr<UPDATER_DOWNLOAD_CONTEXT> context_;
    ZIdoduvList lists_;
};

// The download context of the instance's steps when they are the engine's own; null for steps
// a host put in, which have none.
UPDATER_DOWNLOAD_CONTEXT* InstanceDownloadContext(UPDATER_INSTANCE& instance);
