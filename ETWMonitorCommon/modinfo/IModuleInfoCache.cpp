#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"

bool IModuleInfoCache::getModuleMetadata(const UniqueModuleIdentifier& id, ModuleMetadata* out) {
    const auto record = getMetadata(id);
    if (!record) {
        return false;
    }
    *out = *record;
    return true;
}

std::shared_ptr<const ModuleMetadata> IModuleInfoCache::updateModuleMetadataWhere(
    const UniqueModuleIdentifier& id, MetadataWant wanted,
    std::function<bool(ModuleMetadata*)> change) {
    return updateModuleMetadata(id, [wanted, &change](ModuleMetadata* record) {
        return wanted(*record) && change(record);
    });
}

bool IModuleInfoCache::getCloudData(const UniqueModuleIdentifier& id, cloudutils::CloudData* out) {
    const auto data = getModuleNimbra(id, nullptr);
    if (!data) {
        return false;
    }
    *out = *data;
    return true;
}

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

std::shared_ptr<const ModuleMetadata> DummyIModuleInfoCache::updateModuleMetadata(
    const UniqueModuleIdentifier&, std::function<bool(ModuleMetadata*)> change) {
    auto record = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier{});
    change(record.get());
    return record;
}
