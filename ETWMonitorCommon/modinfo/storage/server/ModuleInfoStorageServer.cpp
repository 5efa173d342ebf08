#include "ETWMonitorCommon/modinfo/storage/server/ModuleInfoStorageServer.h"

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "server/IDataAccess.h"
#include "server/modules/ModuleRecords.h"

ModuleInfoStorageServer::ModuleInfoStorageServer(IReporting* reporting,
                                                 da::IDataAccessFactory* factory)
    : reporting_(reporting), factory_(factory) {}

ModuleInfo ModuleInfoStorageServer::toModuleInfo(const da::ModuleMetadata& row) {
    ModuleInfo info{ModuleMetadata(row.identifier), std::nullopt};
    ModuleMetadata& m = info.metadata;
    m.packerName = utils::toWideOptional(row.packerName);
    m.sfxName = utils::toWideOptional(row.sfxName);
    m.whitelistType = row.whitelistType;
    m.moduleFlags = row.moduleFlags;
    if (m.isMacho().value_or(false)) {
        MachoMetadata macho;
        if (row.number) {
            macho.machoIsProtected = *row.number != 0;
        }
        macho.signatureId = utils::toWideOptional(row.texts[0]);
        MachoMetadata::MachoFileSignatureInfo signature;
        signature.userId = utils::toWideOptional(row.texts[1]);
        for (std::size_t i = 2; i < row.texts.size(); ++i) {
            if (row.texts[i]) {
                signature.signerCn.insert(utils::utf8ToWide(*row.texts[i]));
            }
        }
        macho.machoFileSignatureInfo = std::move(signature);
        m.moduleTypeMetaData = std::move(macho);
    } else if (m.isPe().value_or(false)) {
        PEMetadata pe;
        pe.emulationStatus = row.number;
        auto& version = pe.fileVersionInfo;
        std::optional<std::wstring>* fields[] = {&version.companyName,     &version.fileDescription,
                                                 &version.productName,     &version.fileVersion,
                                                 &version.productVersion,  &version.internalName,
                                                 &version.originalFileName};
        for (std::size_t i = 0; i < row.texts.size(); ++i) {
            *fields[i] = utils::toWideOptional(row.texts[i]);
        }
        m.moduleTypeMetaData = std::move(pe);
    }
    m.fileSize = row.fileSize;
    m.processSignerName = utils::toWideOptional(row.processSignerName);
    m.processSignType = row.processSignType;
    if (row.lastNearMissReport) {
        if (const auto time = utils::fromTm(*row.lastNearMissReport, false)) {
            m.lastNearMissReport = utils::time::NoSubsecondPrecision{*time};
        }
    }
    m.omrinScore = row.omrinScore;
    if (row.hasCloud) {
        if (const auto time = utils::fromTm(row.cloudTime, false)) {
            info.cloud = TimedCloudData{row.cloud, *time, 0};
        }
    }
    return info;
}

void ModuleInfoStorageServer::storeMetadata(const UniqueModuleIdentifier& id,
                                            const ModuleMetadata& metadata) {
    bool updated = false;
    factory_->get()->updateModuleMetadata(metadata, &updated);
    if (!updated) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Module cache didn't update metadata for module {}, because it's not yet in "
                     "the database",
                     id);
    }
}

std::optional<ModuleInfo> ModuleInfoStorageServer::load(const UniqueModuleIdentifier& id) {
    da::ModuleMetadata row;
    if (!factory_->get()->getModuleMetadata(id, &row)) {
        return std::nullopt;
    }
    return toModuleInfo(row);
}

std::vector<ModuleInfo> ModuleInfoStorageServer::loadMultiple(
    const std::vector<UniqueModuleIdentifier>& ids) {
    std::vector<da::ModuleCachedData> rows;
    std::vector<ModuleInfo> infos;
    if (!factory_->get()->getModuleCachedData(&rows, ids)) {
        return infos;
    }
    infos.reserve(rows.size());
    for (const auto& row : rows) {
        infos.push_back(toModuleInfo(row.metadata));
    }
    return infos;
}

void ModuleInfoStorageServer::storeNimbra(const UniqueModuleIdentifier& id,
                                          const TimedCloudData& cloud, bool insertWhenMissing) {
    da::CloudInfo info{id, cloud.data, {}};
    utils::toTm(cloud.time, info.time, false);
    if (!factory_->get()->updateCloudInfo(info, insertWhenMissing)) {
        logFormatted(reporting_, ReportingLevelError, "Failed to update module's cloud info {}",
                     id);
    }
}

void ModuleInfoStorageServer::getModulesWithStaleNimbraInfo(
    std::unordered_set<UniqueModuleIdentifier>* out) {
    try {
        factory_->get()->getModulesWithStaleNimbraInfo(out);
    } catch (const dbc::SQLException& e) {
        logFormatted(reporting_, ReportingLevelError, "Sql error {}", e.what());
    }
}

std::vector<int> ModuleInfoStorageServer::getSafeFlagTargets(const UniqueModuleIdentifier& id) {
    std::vector<int> targets;
    if (!factory_->get()->getTargetsForModuleSafeFlag(id, &targets)) {
        targets.clear();
    }
    return targets;
}

std::optional<std::set<utils::ciwstring>> ModuleInfoStorageServer::getModuleTags(
    const UniqueModuleIdentifier& id) {
    std::set<utils::ciwstring> tags;
    if (!factory_->get()->getTagsForModuleByHash(id, &tags)) {
        return std::nullopt;
    }
    return tags;
}

void ModuleInfoStorageServer::addPerformanceMeasurement() {
    factory_->get()->addStat(0, da::EMeasurmentType::ModuleInfoCloudFailure);
}

std::optional<int> ModuleInfoStorageServer::getModuleFileOrigin(const UniqueModuleIdentifier& id,
                                                                int computerId) {
    return factory_->get()->getModuleFileOrigin(id, computerId);
}
