/*
 * Serves module information from the server database, turning its flat rows into the cache's typed
 * structures and passing writes on to the data layer. Each operation creates a data access from
 * the factory, uses it for one call and keeps nothing afterwards. Both single and bulk loads go
 * through toModuleInfo, so a change to the row layout has to be handled there. Failed lookups come
 * back as empty results, while failed writes are logged and not returned to the caller.
 */
#include "ETWMonitorCommon/modinfo/storage/server/ModuleInfoStorageServer.h"

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "server/IDataAccess.h"
#include "server/modules/ModuleRecords.h"
#include "server/sql/TemporaryTable.h"

ModuleInfoStorageServer::ModuleInfoStorageServer(IReporting* reporting,
                                                 da::IDataAccessFactory* factory)
    : reporting_(reporting), factory_(factory) {}

// Builds the cache's form of one row. Columns that are null stay unset, and the module type
// decides how the shared text columns are read. A module known to be neither Mach-O nor PE gets no
// type-specific metadata.
ModuleInfo ModuleInfoStorageServer::toModuleInfo(const da::ModuleMetadata& row) {
    ModuleInfo info{ModuleMetadata(row.moduleHash), std::nullopt};
    ModuleMetadata& m = info.metadata;
    m.packerName = utils::toWideOptional(row.packerName);
    m.sfxName = utils::toWideOptional(row.sfxName);
    m.whitelistType = row.whitelistType;
    m.moduleFlags = row.moduleFlags;
    const auto& texts = da::ModuleMetadata::kVersionTexts;
    if (m.isMacho().value_or(false)) {
        // The row keeps a Mach-O module's signature in the version-resource texts and its
        // protection in the emulation status.
        MachoMetadata macho;
        // A null status leaves the protection unknown; 0 means not protected and any other value
        // means protected.
        if (row.emulationStatus) {
            macho.machoIsProtected = *row.emulationStatus != 0;
        }
        macho.signatureId = utils::toWideOptional(row.*texts[0]);
        MachoMetadata::MachoFileSignatureInfo signature;
        signature.userId = utils::toWideOptional(row.*texts[1]);
        // Entry 0 of the texts is the signature id and entry 1 the user id; all remaining ones are
        // signer names. Null columns are skipped, so gaps between signers do no harm.
        for (std::size_t i = 2; i < texts.size(); ++i) {
            if (const auto& signer = row.*texts[i]) {
                signature.signerCn.insert(utils::utf8ToWide(*signer));
            }
        }
        macho.machoFileSignatureInfo = std::move(signature);
        m.moduleTypeMetaData = std::move(macho);
    } else if (m.isPe().value_or(false)) {
        PEMetadata pe;
        pe.emulationStatus = row.emulationStatus;
        auto& version = pe.fileVersionInfo;
        version.companyName = utils::toWideOptional(row.companyName);
        version.fileDescription = utils::toWideOptional(row.fileDescription);
        version.productName = utils::toWideOptional(row.productName);
        version.fileVersion = utils::toWideOptional(row.fileVersion);
        version.productVersion = utils::toWideOptional(row.productVersion);
        version.internalName = utils::toWideOptional(row.internalName);
        version.originalFileName = utils::toWideOptional(row.originalFileName);
        m.moduleTypeMetaData = std::move(pe);
    }
    m.fileSize = row.fileSize;
    m.processSignerName = utils::toWideOptional(row.processSignerName);
    if (row.processSignType) {
        m.processSignType = static_cast<ModuleSignType>(*row.processSignType);
    }
    if (row.lastNearMissReport) {
        // A time that cannot be converted leaves the field unset instead of failing the whole row.
        if (const auto time = utils::fromTm(*row.lastNearMissReport, false)) {
            m.lastNearMissReport = utils::time::NoSubsecondPrecision{*time};
        }
    }
    m.omrinScore = row.omrinScore;
    // Cloud data counts as present only with a usable timestamp. Without one the row's cloud
    // columns are ignored and the module looks as if it had never been queried.
    if (row.cloudTimestamp) {
        if (const auto time = utils::fromTm(*row.cloudTimestamp, false)) {
            info.cloud = TimedCloudData{row.cloudData, *time, 0};
        }
    }
    return info;
}

// Updates an existing row and never asks for a new one. A module the server does not know yet is
// an expected case, hence the debug level. The row is chosen by the metadata's contents; id serves
// the message alone.
void ModuleInfoStorageServer::storeMetadata(const UniqueModuleIdentifier& id,
                                            const ModuleMetadata& metadata) {
    bool updated = false;
    factory_->create()->updateModuleMetadata(metadata, &updated);
    if (!updated) {
        logFormatted(reporting_, ReportingLevelDebug,
                     "Module cache didn't update metadata for module {}, because it's not yet in "
                     "the database",
                     id);
    }
}

std::optional<ModuleInfo> ModuleInfoStorageServer::load(const UniqueModuleIdentifier& id) {
    da::ModuleMetadata row;
    if (!factory_->create()->getModuleMetadata(id, &row)) {
        return std::nullopt;
    }
    return toModuleInfo(row);
}

std::vector<ModuleInfo> ModuleInfoStorageServer::loadMultiple(
    const std::vector<UniqueModuleIdentifier>& ids) {
    std::vector<da::ModuleCachedData> rows;
    std::vector<ModuleInfo> infos;
    // A failed query gives an empty list, the same as no matches. On success the list follows the
    // returned rows and not ids, so callers should match by the identifier in the metadata.
    if (!factory_->create()->getModuleCachedData(&rows, ids)) {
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
    da::CloudInfo info{id, {}, cloud.data};
    // Uses the same last argument as the fromTm calls in toModuleInfo. The two directions have to
    // agree, or a stored time would come back shifted.
    utils::toTm(cloud.time, info.receivedOn, false);
    if (!factory_->create()->updateCloudInfo(info, insertWhenMissing)) {
        logFormatted(reporting_, ReportingLevelError, "Failed to update module's cloud info {}",
                     id);
    }
}

void ModuleInfoStorageServer::getModulesWithStaleNimbraInfo(
    std::unordered_set<UniqueModuleIdentifier>* out) {
    // SQL errors end here, so a failed scan does not reach the caller as an exception. Other
    // exception types still pass through.
    try {
        factory_->create()->getModulesWithStaleNimbraInfo(out);
    } catch (const dbc::SQLException& e) {
        reportSqlException(reporting_, e);
    }
}

std::vector<int> ModuleInfoStorageServer::getSafeFlagTargets(const UniqueModuleIdentifier& id) {
    std::vector<int> targets;
    if (!factory_->create()->getTargetsForModuleSafeFlag(id, &targets)) {
        // Drops targets that were added before the failure, so callers get the full list or none.
        targets.clear();
    }
    return targets;
}

std::optional<std::set<utils::ciwstring>> ModuleInfoStorageServer::getModuleTags(
    const UniqueModuleIdentifier& id) {
    std::set<utils::ciwstring> tags;
    // Nothing is returned when the lookup reports failure; a successful lookup without tags gives
    // an empty set, and callers can tell the two apart.
    if (!factory_->create()->getTagsForModuleByHash(id, &tags)) {
        return std::nullopt;
    }
    return tags;
}

// Despite the general name, this records one kind of event: a failed cloud request for module
// information.
void ModuleInfoStorageServer::addPerformanceMeasurement() {
    factory_->create()->addStat(0, da::EMeasurmentType::ModuleInfoCloudFailure);
}

std::optional<int> ModuleInfoStorageServer::getModuleFileOrigin(const UniqueModuleIdentifier& id,
                                                                int computerId) {
    return factory_->create()->getModuleFileOrigin(id, computerId);
}
