#include "update/download/UpdateEngineServerSteps.h"

#include "update/engine/UpdaterInstance.h"

std::uint32_t UpdateEngineServerSteps::FetchVersionFiles(UPDATER_INSTANCE& instance,
                                                         bool useServerChoice, int attempts) {
    VersionRetrieval retrieval(instance, DownloadContext(), UpdateLists());
    retrieval.choose = choose_;
    retrieval.chooseContext = chooseContext_;
    retrieval.roulette = roulette_;
    retrieval.rouletteContext = rouletteContext_;
    return fetchVersionFileMain(instance.versionFetch, retrieval, useServerChoice, attempts);
}

void UpdateEngineServerSteps::SetRandomSources(ServerChoiceSource choose, void* chooseContext,
                                               CServerRoulette::RandomSource roulette,
                                               void* rouletteContext) {
    choose_ = choose;
    chooseContext_ = chooseContext;
    roulette_ = roulette;
    rouletteContext_ = rouletteContext;
}
