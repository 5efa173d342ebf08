#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

#include <tuple>

namespace {

// The newer value wins when it is present and differs.
template <typename T>
bool takeNewer(std::optional<T>& kept, const std::optional<T>& newer) {
    if (!newer || kept == newer) {
        return false;
    }
    kept = newer;
    return true;
}

// A text is only ever filled in, never replaced.
bool fillEmpty(std::wstring& kept, const std::wstring& newer) {
    if (!kept.empty() || newer.empty()) {
        return false;
    }
    kept = newer;
    return true;
}

// Digests are facts about the file: a known one is never replaced, a missing one is filled.
template <typename H>
bool fillMissing(H& kept, const H& newer) {
    if (kept.isValid() || !newer.isValid()) {
        return false;
    }
    kept = newer;
    return true;
}

bool fillMissingDigests(UniqueModuleIdentifier& kept, const UniqueModuleIdentifier& newer) {
    const bool sha1 = fillMissing(kept.sha1(), newer.sha1());
    const bool sha256 = fillMissing(kept.sha256(), newer.sha256());
    return sha1 || sha256;
}

bool mergeFlags(std::optional<hv::ScannerModuleFlags>& kept,
                const std::optional<hv::ScannerModuleFlags>& newer) {
    if (!newer || kept == newer) {
        return false;
    }
    if (!kept) {
        kept = newer;
        return true;
    }
    const bool keptProvisional = (*kept & hv::kModuleProvisional) != 0;
    const bool newerProvisional = (*newer & hv::kModuleProvisional) != 0;
    if (newerProvisional) {
        // Provisional flags never override definitive ones, nor other provisional ones.
        return false;
    }
    if (keptProvisional) {
        kept = newer;
    } else {
        *kept |= *newer;
    }
    return true;
}

bool mergeMacho(MachoMetadata& kept, const MachoMetadata& newer) {
    bool changed = takeNewer(kept.machoIsProtected, newer.machoIsProtected);
    changed |= takeNewer(kept.signatureId, newer.signatureId);
    changed |= takeNewer(kept.machoFileSignatureInfo, newer.machoFileSignatureInfo);
    return changed;
}

bool mergePe(PEMetadata& kept, const PEMetadata& newer) {
    auto& k = kept.fileVersionInfo;
    const auto& n = newer.fileVersionInfo;
    bool changed = takeNewer(kept.emulationStatus, newer.emulationStatus);
    changed |= takeNewer(k.companyName, n.companyName);
    changed |= takeNewer(k.fileDescription, n.fileDescription);
    changed |= takeNewer(k.productName, n.productName);
    changed |= takeNewer(k.fileVersion, n.fileVersion);
    changed |= takeNewer(k.productVersion, n.productVersion);
    changed |= takeNewer(k.internalName, n.internalName);
    changed |= takeNewer(k.originalFileName, n.originalFileName);
    return changed;
}

// Details of one format are merged only when the kept flags say the module has that
// format and the newer record brings details of it.
template <typename Details, typename MergeFields>
bool mergeDetailsOf(ModuleMetadata::ModuleTypeMetaData& kept,
                    const ModuleMetadata::ModuleTypeMetaData& newer, MergeFields mergeFields) {
    const auto* newerDetails = boost::get<Details>(&newer);
    if (newerDetails == nullptr) {
        return false;
    }
    if (auto* keptDetails = boost::get<Details>(&kept)) {
        return mergeFields(*keptDetails, *newerDetails);
    }
    kept = *newerDetails;
    return true;
}

bool mergeTypeMetaData(const std::optional<hv::ScannerModuleFlags>& flags,
                       ModuleMetadata::ModuleTypeMetaData& kept,
                       const ModuleMetadata::ModuleTypeMetaData& newer) {
    if (!flags) {
        return false;
    }
    if ((*flags & hv::kModuleMacho) != 0) {
        return mergeDetailsOf<MachoMetadata>(kept, newer, mergeMacho);
    }
    if ((*flags & hv::kModulePe) != 0) {
        return mergeDetailsOf<PEMetadata>(kept, newer, mergePe);
    }
    return false;
}

}  // namespace

bool ModuleMetadata::merge(const ModuleMetadata& newer) {
    bool changed = takeNewer(processSignType, newer.processSignType);
    changed |= takeNewer(processSignerName, newer.processSignerName);
    return mergeDetails(newer, false) || changed;
}

bool ModuleMetadata::mergeDetails(const ModuleMetadata& newer, bool replaceSignature) {
    bool changed = fillMissing(md5, newer.md5);
    changed |= fillMissingDigests(identifier, newer.identifier);
    changed |= takeNewer(packerName, newer.packerName);
    changed |= takeNewer(sfxName, newer.sfxName);
    changed |= takeNewer(fileSize, newer.fileSize);
    changed |= takeNewer(fileOrigin, newer.fileOrigin);
    if (replaceSignature) {
        processSignType = newer.processSignType.value_or(ModuleSignType::None);
        if (*processSignType != ModuleSignType::None && newer.processSignerName) {
            processSignerName = newer.processSignerName;
        } else {
            processSignerName.reset();
        }
        changed = true;
    }
    changed |= mergeFlags(moduleFlags, newer.moduleFlags);
    changed |= fillEmpty(originEmailSender, newer.originEmailSender);
    changed |= fillEmpty(originEmailReceiver, newer.originEmailReceiver);
    changed |= fillEmpty(originEmailSubject, newer.originEmailSubject);
    changed |= takeNewer(originEmailReceived, newer.originEmailReceived);
    changed |= fillMissingDigests(originParent, newer.originParent);
    changed |= takeNewer(whitelistType, newer.whitelistType);
    changed |= mergeTypeMetaData(moduleFlags, moduleTypeMetaData, newer.moduleTypeMetaData);
    changed |= takeNewer(lastNearMissReport, newer.lastNearMissReport);
    changed |= takeNewer(omrinScore, newer.omrinScore);
    changed |= takeNewer(safeFlag, newer.safeFlag);
    updateFormatFlag();
    return changed;
}

void ModuleMetadata::updateFormatFlag() {
    hv::ScannerModuleFlags bit = 0;
    if (boost::get<PEMetadata>(&moduleTypeMetaData) != nullptr) {
        bit = hv::kModulePe;
    } else if (boost::get<MachoMetadata>(&moduleTypeMetaData) != nullptr) {
        bit = hv::kModuleMacho;
    } else {
        return;
    }
    moduleFlags = moduleFlags.value_or(0) | bit;
}

bool operator==(const ModuleMetadata& a, const ModuleMetadata& b) {
    const auto fields = [](const ModuleMetadata& m) {
        return std::tie(m.identifier, m.md5, m.packerName, m.sfxName, m.originEmailSender,
                        m.originEmailReceiver, m.originEmailSubject, m.originEmailReceived,
                        m.originParent, m.fileOrigin, m.whitelistType, m.fileSize,
                        m.processSignerName, m.processSignType, m.moduleFlags, m.lastNearMissReport,
                        m.omrinScore, m.safeFlag, m.moduleTypeMetaData);
    };
    return fields(a) == fields(b);
}

bool ModuleMetadata::deriveWhitelistType(const std::optional<cloudutils::CloudData>& cloudData) {
    if (whitelistType) {
        return false;
    }
    if (cloudData && cloudData->status) {
        const bool clean = static_cast<std::int32_t>(*cloudData->status) == 1;
        whitelistType = clean ? hv::AndvarWhitelistType::Nimbra : hv::AndvarWhitelistType::None;
        if (clean) {
            return true;
        }
    }
    if (!processSignType) {
        return whitelistType.has_value();
    }
    whitelistType = *processSignType == ModuleSignType::Trusted
                        ? hv::AndvarWhitelistType::Certificate
                        : hv::AndvarWhitelistType::None;
    return true;
}

bool isReputationAtLeast(const std::optional<cloudutils::CloudData>& cloudData,
                         std::int32_t threshold) {
    if (!cloudData) {
        return false;
    }
    return cloudData->hvReputation().value_or(-1) >= threshold;
}
