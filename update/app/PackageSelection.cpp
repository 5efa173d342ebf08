// The package selection of the repository client: the machine and the installed product
// described as package conditions, the product metadata evaluated three times.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "update/app/CRepositoryClient.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterVersions.h"
#include "update/repository/ManifestCatalogue.h"
#include "update/repository/RepositoryLogger.h"
#include "update/repository/RepositoryManifest.h"

namespace {

constexpr std::uint32_t kSelectionNothingOffered = updater_result::kUpdateOutcome500C;

std::string boundedText(const char* text, std::size_t size) {
    return std::string(text, strnlen(text, size));
}

// "en-us" becomes "en_US": the part after the first '-' is the region.
std::string conditionLanguage(const UPDATER_SETTINGS* settings) {
    std::string language = boundedText(settings->language, 7);
    if (const auto dash = language.find('-'); dash != std::string::npos) {
        language[dash] = '_';
        for (std::size_t i = dash + 1; i < language.size(); ++i)
            language[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(language[i])));
    }
    return language;
}

std::int64_t packedVersion(const std::string& text) {
    return static_cast<std::int64_t>(UpdaterParseVersion(text.c_str()));
}

bool askHost(const UPDATER_SETTINGS* settings, std::uint32_t code, void* payload) {
    return settings->stateCallback != nullptr &&
           settings->stateCallback(code, payload, settings->callbackContext) == 0;
}

}  // namespace

std::uint32_t CRepositoryClient::CollectPackages(const std::vector<InstalledComponent>& components,
                                                 OfferedPackages& offered,
                                                 const AgreementRequest& agreements) {
    std::string metadata;
    const std::uint32_t fetched = FetchMetadata(productId_, metadata);
    if (fetched != updater_result::kSuccess && fetched != kSelectionNothingOffered)
        return fetched;
    if (fetched != updater_result::kSuccess)
        metadata.clear();

    const UPDATER_SETTINGS* settings = engine_.settings;
    const std::int64_t engineVersion = packedVersion(engineVersion_);
    const std::int64_t productVersion =
        packedVersion(boundedText(settings->productVersion, sizeof settings->productVersion));

    char dealId[128] = {};
    const bool dealAnswered = askHost(settings, updater_callback::kDealIdentifier, dealId);
    dealId[sizeof dealId - 1] = '\0';
    UpdaterOsDescription os{};
    const bool osAnswered = askHost(settings, updater_callback::kOperatingSystem, &os);
    if (!osAnswered)
        os = UpdaterOsDescription{};
    std::string osType = boundedText(os.type, sizeof os.type);
    if (osType.empty())
        osType = "mac";
    else if (osType == "linux")
        osType = "other_linux";

    CRepositoryLogger logger;
    PackageCondition conditions(&logger);
    conditions.setLanguage(conditionLanguage(settings).c_str());
    conditions.setPlatform("x64");
    conditions.setOsType(osType.c_str());
    conditions.setOsEdition(boundedText(os.edition, sizeof os.edition).c_str());
    conditions.setOsPackageSystem(boundedText(os.packageSystem, sizeof os.packageSystem).c_str());
    conditions.setOsBits(boundedText(os.bits, sizeof os.bits).c_str());
    conditions.setBase(static_cast<const std::int64_t*>(nullptr));
    if (dealAnswered)
        conditions.setDealId(dealId);
    conditions.setOsVersion(static_cast<const std::int64_t*>(nullptr));

    const RepositoryManifest manifest(metadata, &logger);
    std::vector<ResourceInfo> resources = evaluateManifest(manifest, conditions);

    std::vector<ResourceInfo> candidates;
    conditions.setBase(productVersion);
    if (osAnswered)
        conditions.setOsVersion(static_cast<std::int64_t>(os.version));
    else
        conditions.remove("os.version");
    for (ResourceInfo& record : evaluateManifest(manifest, conditions)) {
        if (record.version_id > productVersion && record.format == kUpdatePackageFormat &&
            record.update && record.update->level)
            candidates.push_back(std::move(record));
    }
    // The installers are chosen by the engine's own version but must still be newer than the
    // installed product.
    conditions.setBase(engineVersion);
    for (ResourceInfo& record : evaluateManifest(manifest, conditions)) {
        if (record.version_id > productVersion && PackageKind(record) == 1)
            candidates.push_back(std::move(record));
    }

    conditions.setAppCode(static_cast<std::int64_t>(numericProductId_));
    conditions.setAppVersion(engineVersion);
    std::vector<ResourceInfo> componentUpdates;
    CollectComponentPackages(components, conditions, componentUpdates);
    std::vector<ResourceInfo> pair;
    SelectAgreementPair(agreements, conditions, pair);

    offered.candidates.insert(offered.candidates.end(), std::make_move_iterator(candidates.begin()),
                              std::make_move_iterator(candidates.end()));
    offered.resources.insert(offered.resources.end(), std::make_move_iterator(resources.begin()),
                             std::make_move_iterator(resources.end()));
    offered.componentUpdates = std::move(componentUpdates);
    offered.agreementPair = std::move(pair);
    offered.supportPolicies = parseSupportPolicies(metadata.c_str(), metadata.size());

    const bool found = !offered.candidates.empty() || !offered.componentUpdates.empty() ||
                       offered.agreementPair[0].version_id != 0 ||
                       offered.agreementPair[1].version_id != 0;
    return found ? updater_result::kSuccess : kSelectionNothingOffered;
}

std::uint32_t CRepositoryClient::CollectComponentPackages(
    const std::vector<InstalledComponent>& components, const PackageCondition& conditions,
    std::vector<ResourceInfo>& updates) {
    updates.clear();
    for (const InstalledComponent& component : components) {
        std::string metadata;
        if (FetchMetadata(component.repositoryName, metadata) != updater_result::kSuccess)
            continue;
        const std::int64_t installed = packedVersion(component.installedVersion);
        PackageCondition componentConditions = conditions;
        componentConditions.setBase(installed);
        CRepositoryLogger logger;
        const RepositoryManifest manifest(metadata, &logger);
        std::vector<ResourceInfo> records = evaluateManifest(manifest, componentConditions);
        ResourceInfo* newest = nullptr;
        for (ResourceInfo& record : records) {
            if (record.format == component.format && record.version_id > installed &&
                (newest == nullptr || record.version_id > newest->version_id))
                newest = &record;
        }
        if (newest != nullptr)
            updates.push_back(std::move(*newest));
    }
    return updates.empty() ? kSelectionNothingOffered : updater_result::kSuccess;
}

std::uint32_t CRepositoryClient::SelectAgreementPair(const AgreementRequest& agreements,
                                                     const PackageCondition& conditions,
                                                     std::vector<ResourceInfo>& pair) {
    pair.assign(2, ResourceInfo{});
    std::string metadata;
    if (agreements.documentsPath.empty() ||
        FetchMetadata(agreements.documentsPath, metadata) != updater_result::kSuccess)
        return kSelectionNothingOffered;
    std::uint64_t acceptedVersion = 0;
    for (const AcceptedAgreement& record : agreements.accepted) {
        if (record.kind == agreements.kind)
            acceptedVersion =
                std::max(acceptedVersion, ParseDocumentVersion(record.acceptedVersion.c_str()));
    }
    PackageCondition agreementConditions = conditions;
    agreementConditions.setBase(static_cast<std::int64_t>(acceptedVersion));
    CRepositoryLogger logger;
    const RepositoryManifest manifest(metadata, &logger);
    std::vector<ResourceInfo> records = evaluateManifest(manifest, agreementConditions);
    ResourceInfo* newer = nullptr;
    ResourceInfo* current = nullptr;
    std::uint64_t newerVersion = 0;
    std::uint64_t currentVersion = 0;
    for (ResourceInfo& record : records) {
        if (record.format != kAgreementPackageFormat ||
            std::find(record.tags.begin(), record.tags.end(), agreements.kind) == record.tags.end())
            continue;
        const std::uint64_t version = ParseDocumentVersion(record.version.c_str());
        if (version > acceptedVersion) {
            if (newer == nullptr || version > newerVersion) {
                newer = &record;
                newerVersion = version;
            }
        } else if (current == nullptr || version > currentVersion) {
            current = &record;
            currentVersion = version;
        }
    }
    const auto describeItself = [this](ResourceInfo& package) {
        if (agreementSelector_ == kTermsOfUseSelector)
            package.terms_of_use = ToCollectionRecord(package);
        else
            package.eula = ToCollectionRecord(package);
    };
    if (newer != nullptr) {
        describeItself(*newer);
        pair[0] = std::move(*newer);
    }
    if (current != nullptr) {
        const bool outdated = std::any_of(agreements.documents.begin(), agreements.documents.end(),
                                          [&](const AgreementDocument& document) {
                                              return !IsDocumentCovered(document, *current);
                                          });
        if (outdated) {
            describeItself(*current);
            pair[1] = std::move(*current);
        }
    }
    return pair[0].version_id != 0 || pair[1].version_id != 0 ? updater_result::kSuccess
                                                              : kSelectionNothingOffered;
}

std::uint32_t CRepositoryClient::pickCandidates(const std::vector<InstalledComponent>& components,
                                                NewestPackages& picked, OfferedPackages& offered,
                                                const AgreementRequest& agreements,
                                                const std::int64_t* requestedVersion,
                                                std::int64_t requestedSeverity) {
    OfferedPackages collected;
    const std::uint32_t result = CollectPackages(components, collected, agreements);
    if (result != updater_result::kSuccess && result != kSelectionNothingOffered)
        return result;
    picked.level1.version_id = 0;
    picked.level0.version_id = 0;
    picked.installer.version_id = 0;
    for (ResourceInfo& candidate : collected.candidates) {
        ResourceInfo* slot = nullptr;
        if (candidate.format == kUpdatePackageFormat) {
            const int level = UpdateLevelKind(candidate);
            slot = level == 0 ? &picked.level1 : level == 1 ? &picked.level0 : nullptr;
        } else if (PackageKind(candidate) == 1) {
            slot = &picked.installer;
        }
        if (slot == nullptr)
            continue;
        const bool take = requestedVersion != nullptr ? candidate.version_id == *requestedVersion &&
                                                            candidate.severity == requestedSeverity
                                                      : candidate.version_id > slot->version_id;
        if (take)
            *slot = std::move(candidate);
    }
    offered.componentUpdates = std::move(collected.componentUpdates);
    offered.agreementPair = std::move(collected.agreementPair);
    offered.resources = std::move(collected.resources);
    offered.supportPolicies = std::move(collected.supportPolicies);

    const bool found = picked.level1.version_id != 0 || picked.level0.version_id != 0 ||
                       picked.installer.version_id != 0 || !offered.componentUpdates.empty() ||
                       offered.agreementPair[0].version_id != 0 ||
                       offered.agreementPair[1].version_id != 0;
    return found ? updater_result::kSuccess : kSelectionNothingOffered;
}

std::uint32_t CRepositoryClient::FindNewestPackages(
    const std::vector<InstalledComponent>& components, NewestPackages& newest,
    OfferedPackages& offered, const AgreementRequest& agreements) {
    return pickCandidates(components, newest, offered, agreements, nullptr, 0);
}

std::uint32_t CRepositoryClient::FindRequestedPackage(
    const std::vector<InstalledComponent>& components, const std::string& version,
    std::int64_t severity, NewestPackages& found, OfferedPackages& offered,
    const AgreementRequest& agreements) {
    const std::int64_t requested = packedVersion(version);
    return pickCandidates(components, found, offered, agreements, &requested, severity);
}

void FillSupportSummary(std::int64_t major, std::int64_t minor, const SupportPolicy& policy,
                        SupportSummary& summary) {
    if (policy.norv_support) {
        const SupportPolicyTerms& terms = *policy.norv_support;
        summary.fullSupportStart = terms.full_support_start_date.value_or("");
        summary.limitedSupportStart = terms.limited_support_start_date.value_or("");
        summary.extendedSupportStart = terms.extended_support_start_date.value_or("");
        summary.endOfSupport = terms.end_of_support_end_date.value_or("");
        summary.extendedSupportEligible = terms.eligible_for_extended_support.value_or(false);
        summary.policyCategory = terms.policy_category_id.value_or(0);
    }
    summary.exactPolicy =
        policy.major && *policy.major == major && policy.minor && *policy.minor == minor;
}

void CRepositoryClient::ComputeSupportInfo(const std::vector<ResourceInfo>& resources,
                                           const std::vector<SupportPolicy>& policies,
                                           std::uint64_t productVersion,
                                           SupportSummary& summary) const {
    // The host's OS version does not change while the process runs: asked once.
    static const std::uint64_t osVersion = [settings = engine_.settings] {
        UpdaterOsDescription os{};
        return askHost(settings, updater_callback::kOperatingSystem, &os) ? os.version
                                                                          : std::uint64_t{0};
    }();
    const auto major = static_cast<std::int16_t>(productVersion >> 48);
    const auto minor = static_cast<std::int16_t>(productVersion >> 32);
    CRepositoryLogger logger;
    if (const std::optional<SupportPolicy> policy =
            GetSupportPolicy(policies, &logger, major, minor))
        FillSupportSummary(static_cast<std::uint16_t>(major), static_cast<std::uint16_t>(minor),
                           *policy, summary);

    const std::uint64_t releaseLine = productVersion >> 32;
    for (const ResourceInfo& record : resources) {
        if (record.format != kUpdatePackageFormat && PackageKind(record) != 1)
            continue;
        bool needsNewerOs = false;
        if (osVersion != 0 && record.dependencies) {
            for (const OsInfo& os : record.dependencies->os) {
                if (os.version_from && static_cast<std::uint64_t>(*os.version_from) > osVersion)
                    needsNewerOs = true;
            }
        }
        if (needsNewerOs) {
            summary.newerOsNeeded = true;
            continue;
        }
        const auto version = static_cast<std::uint64_t>(record.version_id);
        if ((version >> 32) != releaseLine || version <= productVersion)
            continue;
        const std::int64_t date = record.release_date != 0 ? record.release_date : record.date;
        std::int64_t& field =
            record.severity < 6 ? summary.earliestMinorRelease : summary.earliestMajorRelease;
        if (field == 0 || date < field)
            field = date;
    }
}
