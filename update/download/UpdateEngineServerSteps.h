#pragma once
// The server side of the run steps (UpdateEngineSteps.h): the version-file fetch over the
// download context and update lists of the download side. This is the class an instance's
// `steps` points at in a full engine.

#include <cstdint>

#include "update/download/UpdateEngineDownloadSteps.h"
#include "update/download/VersionFileRetrieval.h"

class UpdateEngineServerSteps : public UpdateEngineDownloadSteps {
public:
    using UpdateEngineDownloadSteps::UpdateEngineDownloadSteps;

    // The main version file (fetchVersionFileMain), its outcome in `instance.versionFetch`.
    std::uint32_t FetchVersionFiles(UPDATER_INSTANCE& instance, bool useServerChoice,
                                    int attempts) override;

    // Random sources of the server choice and of the redirection's roulette; null restores
    // the process's own.
    void SetRandomSources(ServerChoiceSource choose, void* chooseContext,
                          CServerRoulette::RandomSource roulette, void* rouletteContext);

private:
    ServerChoiceSource choose_ = nullptr;
    void* chooseContext_ = nullptr;
    CServerRoulette::RandomSource roulette_ = nullptr;
    void* rouletteContext_ = nullptr;
};
