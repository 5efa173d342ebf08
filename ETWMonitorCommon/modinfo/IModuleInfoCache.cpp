#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"

bool hasSufficientModuleMetadata(const ModuleMetadata& metadata) {
    if (metadata.processSignType &&
        (*metadata.processSignType == ModuleSignType::None || metadata.processSignerName)) {
        return true;
    }
    return metadata.isMacho().value_or(false) || metadata.isElf().value_or(false);
}

bool hasSufficientModuleMetadata(IModuleInfoCache* cache, const UniqueModuleIdentifier& id) {
    const auto metadata = cache->getMetadata(id);
    return metadata && hasSufficientModuleMetadata(*metadata);
}
