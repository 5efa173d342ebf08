#include "ETWMonitorCommon/modinfo/reputation/ModuleReputationProperties.h"

#include <algorithm>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/transport/EMServerConnection.h"

namespace {

// An unset list is an empty text, which would split into one empty piece.
std::vector<std::wstring> reputationListPieces(const std::wstring& text) {
    auto pieces = utils::splitString(text, L'|');
    std::erase_if(pieces, [](const std::wstring& piece) { return piece.empty(); });
    return pieces;
}

std::string reputationHashText(const UniqueModuleIdentifier& id) {
    if (!id.sha1().isValid()) {
        return "NONE";
    }
    return id.writeHex(true, false).value_or("NONE");
}

}  // namespace

ModuleReputationProperties::Settings ModuleReputationProperties::loadSettings(
    const ConfigurationManager& config) {
    const std::wstring section =
        config.getApplicationKind() == ApplicationKind::Server ? L"Server" : L"Agent";
    const auto list = [&](const wchar_t* key) {
        return reputationListPieces(getStringSetting(config, section, key, L""));
    };
    Settings settings;
    settings.exceptions = list(L"ReputationExceptions");
    settings.signatureType = config.findInt(section + L".ReputationExceptionsSignatureTypeEnum");
    settings.signerNames = list(L"ReputationExceptionsSignerName");
    for (const auto& piece : list(L"ReputationExceptionsLinux")) {
        settings.linuxPaths.push_back(Path::fromText(piece, kOsKindLinux));
    }
    for (auto& piece : list(L"ReputationExceptionsMacOS")) {
        settings.macOsSignatureIds.emplace_back(MatchKind::Exact, std::move(piece));
    }
    for (auto& piece : list(L"ReputationExceptionsPrefixesMacOS")) {
        settings.macOsSignatureIds.emplace_back(MatchKind::Prefix, std::move(piece));
    }
    settings.trustLevel = getUIntSetting(config, section, L"ReputationTrustLevel", 8);
    return settings;
}

ModuleReputationProperties::ModuleReputationProperties(IReporting* reporting,
                                                       IModuleInfoCache* cache, Settings&& settings)
    : reporting_(reporting), cache_(cache), settings_(std::move(settings)) {}

bool ModuleReputationProperties::isUntrusted(const ProcessInfo& process, std::int32_t rule,
                                             bool treatMissingAsUntrusted) const {
    return isUntrusted(process, rule, process.umid, treatMissingAsUntrusted);
}

bool ModuleReputationProperties::isUntrusted(const ProcessInfo& process, std::int32_t rule,
                                             const UniqueModuleIdentifier& id,
                                             bool treatMissingAsUntrusted) const {
    const std::string name = utils::wideToUtf8(process.imageFileName());
    const char* word = id.matches(process.umid) ? "" : "module ";
    const std::string hash = reputationHashText(id);
    cloudutils::CloudData data;
    if (!cache_->getCloudData(id, &data)) {
        logFormatted(reporting_, 2,
                     "ModuleReputationProperties: Nimbra data for process \"{}\", PID {} (with {} "
                     "hash \"{}\") is not available. Rule: {}",
                     name, process.pid, word, hash, rule);
        return false;
    }
    if (treatMissingAsUntrusted && data.isUnrecognized()) {
        logFormatted(reporting_, 1,
                     "ModuleReputationProperties: Nimbra data for process \"{}\", PID {} (with {} "
                     "hash \"{}\") is missing in Nimbra. Default values are used. Treating module "
                     "as untrusted. Rule: {}",
                     name, process.pid, word, hash, rule);
        return true;
    }
    const auto reputation = data.hvReputation();
    if (!reputation) {
        logFormatted(reporting_, 2,
                     "ModuleReputationProperties: reputation for process \"{}\", PID {} (with {} "
                     "hash \"{}\") is not available. Rule: {}",
                     name, process.pid, word, hash, rule);
        return false;
    }
    if (*reputation < settings_.trustLevel) {
        logFormatted(reporting_, 1,
                     "ModuleReputationProperties: process \"{}\", PID {} is untrusted. Rule: {}",
                     name, process.pid, rule);
        return true;
    }
    logFormatted(reporting_, 1,
                 "ModuleReputationProperties: process \"{}\", PID {} (with {} hash \"{}\") is "
                 "TRUSTED. Rule: {}",
                 name, process.pid, word, hash, rule);
    return false;
}

bool ModuleReputationProperties::hasReputationException(const ProcessInfo& process,
                                                        std::int32_t rule) const {
    const std::string name = utils::wideToUtf8(process.imageFileName());
    const std::string hash = reputationHashText(process.umid);
    const auto metadata = cache_->getMetadata(process.umid);
    if (metadata && settings_.signatureType && metadata->processSignType &&
        static_cast<std::int32_t>(*metadata->processSignType) < *settings_.signatureType) {
        logFormatted(reporting_, 1,
                     "Process {} with PID {} has exception to reputation on sign "
                     "type - {}",
                     name, process.pid, static_cast<std::int32_t>(*metadata->processSignType));
        return true;
    }
    const std::uint32_t pathId = process.imagePath.knownPathId();
    if (isLinuxId(pathId)) {
        const bool matched =
            std::any_of(settings_.linuxPaths.begin(), settings_.linuxPaths.end(),
                        [&](const Path& p) { return process.imagePath.equals(p); });
        logFormatted(reporting_, 1,
                     "ModuleReputationProperties, Linux: process: PID {}, hash {}, imagePath {}. "
                     "Has exception to reputation: {}. Rule: {}",
                     process.pid, hash, utils::wideToUtf8(process.imagePath.toString(false)),
                     matched, rule);
        return matched;
    }
    if (isMacId(pathId)) {
        if (!metadata) {
            logFormatted(reporting_, 1,
                         "ModuleReputationProperties, MacOS: metadata not available for process "
                         "\"{}\", PID {} (with hash {}). Rule: {}",
                         name, process.pid, hash, rule);
            return false;
        }
        const auto* macho = boost::get<MachoMetadata>(&metadata->moduleTypeMetaData);
        if (macho == nullptr) {
            logFormatted(reporting_, 1,
                         "ModuleReputationProperties, MacOS: Macho metadata not available for "
                         "process \"{}\", PID {} (with hash {}). Rule: {}",
                         name, process.pid, hash, rule);
            return false;
        }
        if (!macho->signatureId) {
            logFormatted(reporting_, 1,
                         "ModuleReputationProperties, MacOS: SignatureId not available for "
                         "process \"{}\", PID {} (with hash {}). Rule: {}",
                         name, process.pid, hash, rule);
            return false;
        }
        const std::wstring& signatureId = *macho->signatureId;
        const bool matched = std::any_of(settings_.macOsSignatureIds.begin(),
                                         settings_.macOsSignatureIds.end(), [&](const auto& entry) {
                                             return entry.first == MatchKind::Exact
                                                        ? signatureId == entry.second
                                                        : signatureId.starts_with(entry.second);
                                         });
        logFormatted(reporting_, 1,
                     "ModuleReputationProperties, MacOS: process: PID {}, hash {}, signatureId {}. "
                     "Has exception to reputation: {}. Rule: {}",
                     process.pid, hash, utils::wideToUtf8(signatureId), matched, rule);
        return matched;
    }
    if (!metadata) {
        logFormatted(reporting_, 1,
                     "ModuleReputationProperties, Windows: metadata not available for process "
                     "\"{}\", PID {} (with hash {}). Rule: {}",
                     name, process.pid, hash, rule);
        return false;
    }
    if (metadata->processSignerName &&
        std::find(settings_.signerNames.begin(), settings_.signerNames.end(),
                  *metadata->processSignerName) != settings_.signerNames.end()) {
        logFormatted(reporting_, 1,
                     "Process {} with PID {} has exception to reputation on signer name - {}", name,
                     process.pid, utils::wideToUtf8(*metadata->processSignerName));
        return true;
    }
    const auto* pe = boost::get<PEMetadata>(&metadata->moduleTypeMetaData);
    if (pe == nullptr) {
        logFormatted(reporting_, 1,
                     "ModuleReputationProperties, Windows: PE metadata not available for process "
                     "\"{}\", PID {} (with hash {}). Rule: {}",
                     name, process.pid, hash, rule);
        return false;
    }
    if (!pe->fileVersionInfo.originalFileName) {
        logFormatted(reporting_, 1,
                     "ModuleReputationProperties, Windows: original file name not available for "
                     "process \"{}\", PID {} (with hash {}). Rule: {}",
                     name, process.pid, hash, rule);
        return false;
    }
    const std::wstring original = utils::toUpper(*pe->fileVersionInfo.originalFileName);
    const bool matched =
        std::any_of(settings_.exceptions.begin(), settings_.exceptions.end(),
                    [&](const std::wstring& e) { return utils::toUpper(e) == original; });
    if (matched) {
        logFormatted(reporting_, 1,
                     "ModuleReputationProperties, Windows: process \"{}\", PID {} (with hash {}) "
                     "has an exception to reputation, will execute action. Rule: {}",
                     name, process.pid, hash, rule);
    } else {
        logFormatted(reporting_, 1,
                     "ModuleReputationProperties, Windows: process \"{}\", PID {} (with hash {}) "
                     "DOES NOT HAVE an exception to reputation, action will not be executed. "
                     "Rule: {}",
                     name, process.pid, hash, rule);
    }
    return matched;
}
