#include "update/app/AppUpdate.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "update/app/AppInstallSteps.h"
#include "update/app/CRepositoryClient.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterVersions.h"

namespace {

namespace result_code = updater_result;

constexpr std::uint32_t kUpdatePackageNotInstalled = 3;

std::string fromText(const nstd::string& text) {
    return std::string(text.view());
}

// Replaces the text; false when memory is short.
bool copyText(nstd::string& target, std::string_view text) {
    target.clear();
    return target.append(text);
}

// Whether every copy fitted. The list runs in order and in full: a text that does not fit
// leaves the ones after it copied still.
bool allCopied(std::initializer_list<bool> copies) {
    return std::all_of(copies.begin(), copies.end(), [](bool copied) { return copied; });
}

std::vector<std::int32_t> installerFormatsOf(const nstd::vector<std::uint32_t>& formats) {
    std::vector<std::int32_t> out;
    for (const std::uint32_t format : formats)
        out.push_back(static_cast<std::int32_t>(format));
    return out;
}

std::vector<InstalledComponent> componentsOf(
    const nstd::vector<UPDATER_INSTALLED_COMPONENT>& records) {
    std::vector<InstalledComponent> out;
    for (const UPDATER_INSTALLED_COMPONENT& record : records)
        out.push_back(
            {fromText(record.repositoryName), record.format, fromText(record.installedVersion)});
    return out;
}

AgreementRequest agreementsOf(const nstd::vector<UPDATER_ACCEPTED_AGREEMENT>& accepted,
                              const nstd::string& documentsPath, const nstd::string& kind,
                              const nstd::vector<UPDATER_AGREEMENT_DOCUMENT>& documents) {
    AgreementRequest request;
    for (const UPDATER_ACCEPTED_AGREEMENT& record : accepted)
        request.accepted.push_back({fromText(record.agreementHash), fromText(record.documentHash),
                                    fromText(record.kind), fromText(record.acceptedVersion)});
    request.documentsPath = fromText(documentsPath);
    request.kind = fromText(kind);
    for (const UPDATER_AGREEMENT_DOCUMENT& record : documents)
        request.documents.push_back({record.format, fromText(record.targetPath),
                                     fromText(record.kind), fromText(record.version),
                                     fromText(record.language)});
    return request;
}

const UPDATER_INSTALLED_COMPONENT* componentNamed(
    const nstd::vector<UPDATER_INSTALLED_COMPONENT>& records, const std::string& name) {
    for (const UPDATER_INSTALLED_COMPONENT& record : records) {
        if (record.repositoryName.view() == name)
            return &record;
    }
    return nullptr;
}

bool fillSupport(UPDATER_SUPPORT_INFO& target, const SupportSummary& summary) {
    target.extendedSupportEligible = summary.extendedSupportEligible ? 1 : 0;
    target.policyCategory = summary.policyCategory;
    target.exactPolicy = summary.exactPolicy ? 1 : 0;
    target.earliestMinorRelease = summary.earliestMinorRelease;
    target.earliestMajorRelease = summary.earliestMajorRelease;
    target.newerOsNeeded = summary.newerOsNeeded ? 1 : 0;
    return allCopied({copyText(target.fullSupportStart, summary.fullSupportStart),
                      copyText(target.limitedSupportStart, summary.limitedSupportStart),
                      copyText(target.extendedSupportStart, summary.extendedSupportStart),
                      copyText(target.endOfSupport, summary.endOfSupport)});
}

// The collection results that still describe the installed release's support.
bool describesSupport(std::uint32_t code) {
    switch (code) {
        case result_code::kSuccess:
        case result_code::kNothingInstalled:
        case result_code::kUpdateOutcome5008:
        case result_code::kUpdateOutcome500A:
        case result_code::kUpdateOutcome500C:
        case result_code::kRollbackPauseChanged:
            return true;
        default:
            return false;
    }
}

// The package facts every offered update carries.
bool describePackage(UPDATER_APP_UPDATE_INFO& info, std::uint32_t productId,
                     const std::string& packageId, const ResourceInfo& package,
                     const std::string& changelogUrl) {
    info.productId = productId;
    info.severity = static_cast<std::uint64_t>(package.severity);
    info.date = static_cast<std::uint64_t>(package.date);
    info.packageSize = static_cast<std::uint64_t>(package.size);
    return allCopied({copyText(info.packageId, packageId), copyText(info.version, package.version),
                      copyText(info.changelogUrl, changelogUrl)});
}

bool describeLookup(UPDATER_APP_UPDATE_INFO& info, const AgreementLookup& found) {
    info.agreementStatus = static_cast<std::uint32_t>(found.status);
    return allCopied({copyText(info.documentLocation, found.location),
                      copyText(info.agreementHash, found.agreementHash),
                      copyText(info.documentHash, found.documentHash),
                      copyText(info.agreementKind, found.kind),
                      copyText(info.agreementVersion, found.version),
                      copyText(info.effectiveDate, found.effectiveDate)});
}

// What both procedures read of their request.
struct RequestFacts {
    std::vector<InstalledComponent> components;
    AgreementRequest agreements;
};

template <typename Request>
RequestFacts factsOf(const Request& request) {
    return {componentsOf(request.installedComponents),
            agreementsOf(request.acceptedAgreements, request.documentsPath, request.agreementKind,
                         request.agreementDocuments)};
}

std::string firstTag(const ResourceInfo& package) {
    return package.tags.empty() ? std::string() : package.tags.front();
}

}  // namespace

std::uint32_t RunAppUpdateCheck(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                                bool spreadControlOff,
                                const UPDATER_CHECK_APP_UPDATE_REQUEST& request,
                                UPDATER_CHECK_APP_UPDATE_RESULT& result) {
    CRepositoryClient client(engine, context, spreadControlOff,
                             installerFormatsOf(request.installerFormats),
                             request.agreementSelector);
    const auto [components, agreements] = factsOf(request);

    OfferedPackages offered;
    std::vector<ResourceInfo> candidates;
    std::uint32_t code = 0;
    if (request.listAll != 0) {
        code = client.CollectPackages(components, offered, agreements);
        candidates = std::move(offered.candidates);
    } else {
        NewestPackages newest;
        code = client.FindNewestPackages(components, newest, offered, agreements);
        if (code == result_code::kSuccess) {
            ResourceInfo selected = NewestOfThree(newest.level1, newest.level0, newest.installer);
            if (selected.version_id != 0)
                candidates.push_back(std::move(selected));
        }
    }

    const UPDATER_SETTINGS* settings = engine.settings;
    if (describesSupport(code)) {
        SupportSummary summary;
        client.ComputeSupportInfo(
            offered.resources, offered.supportPolicies,
            UpdaterParseVersion(
                std::string(settings->productVersion,
                            strnlen(settings->productVersion, sizeof settings->productVersion))
                    .c_str()),
            summary);
        if (!fillSupport(result.support, summary))
            code = code == result_code::kSuccess ? result_code::kOutOfMemory : code;
    }
    if (code != result_code::kSuccess)
        return code;

    // A failed copy or growth marks the result and the list goes on with the next record.
    const auto append = [&](UPDATER_APP_UPDATE_INFO&& info, bool copied) {
        if (!copied || !result.updates.push_back(std::move(info)))
            code = result_code::kOutOfMemory;
    };
    for (const ResourceInfo& package : candidates) {
        UPDATER_APP_UPDATE_INFO info;
        bool copied = describePackage(info, settings->numericProductIdentifier, package.id, package,
                                      client.ChangelogUrl(package));
        AgreementLookup found;
        if (client.LookUpAgreement(package, agreements.accepted, found))
            copied &= describeLookup(info, found);
        append(std::move(info), copied);
    }
    for (const ResourceInfo& package : offered.componentUpdates) {
        const UPDATER_INSTALLED_COMPONENT* component =
            componentNamed(request.installedComponents, package.id);
        if (component == nullptr)
            continue;
        UPDATER_APP_UPDATE_INFO info;
        const bool copied =
            describePackage(info, component->componentId, fromText(component->repositoryName),
                            package, client.ChangelogUrl(package));
        append(std::move(info), copied);
    }
    const ResourceInfo& newer = offered.agreementPair[0];
    AgreementLookup newerAgreement;
    if (newer.version_id != 0 &&
        client.LookUpAgreement(newer, agreements.accepted, newerAgreement)) {
        UPDATER_APP_UPDATE_INFO info;
        const bool copied =
            allCopied({copyText(info.packageId, newer.id), copyText(info.version, newer.version),
                       describeLookup(info, newerAgreement)});
        append(std::move(info), copied);
    }
    const ResourceInfo& current = offered.agreementPair[1];
    if (current.version_id != 0) {
        UPDATER_APP_UPDATE_INFO info;
        info.agreementStatus = 1;
        const bool copied = allCopied({copyText(info.packageId, current.id),
                                       copyText(info.version, current.version),
                                       copyText(info.agreementHash, current.hash),
                                       copyText(info.agreementKind, firstTag(current)),
                                       copyText(info.agreementVersion, current.version)});
        append(std::move(info), copied);
    }
    return code;
}

std::uint32_t RunAppUpdateDownload(PcuManager& manager, UPDATER_INSTANCE& engine,
                                   UPDATER_DOWNLOAD_CONTEXT& context, bool spreadControlOff,
                                   const UPDATER_DOWNLOAD_APP_UPDATE_REQUEST& request,
                                   UPDATER_DOWNLOAD_APP_UPDATE_RESULT& result) {
    CRepositoryClient client(engine, context, spreadControlOff,
                             installerFormatsOf(request.installerFormats),
                             request.agreementSelector);
    const auto [components, agreements] = factsOf(request);
    const bool selectApplication = request.skipApplicationA == 0 && request.skipApplicationB == 0;

    bool stepsRecorded = true;
    const auto record = [&](std::uint32_t kind, std::uint32_t code) {
        UPDATER_APP_UPDATE_STEP step;
        step.kind = kind;
        step.result = code;
        stepsRecorded &= result.steps.push_back(step);
    };
    // Every step the request asked for gets the code that stopped the download.
    const auto recordPlanned = [&](std::uint32_t code) {
        if (selectApplication) {
            record(kAppStepInstallerPackage, code);
            record(kAppStepUpdatePackage, code);
        }
        if (!request.installedComponents.empty())
            record(kAppStepComponentFiles, code);
        if (!request.documentsPath.empty())
            record(kAppStepAgreementDocuments, code);
        return code;
    };

    NewestPackages found;
    OfferedPackages offered;
    const std::uint32_t collected =
        request.requestedVersion.size() != 0
            ? client.FindRequestedPackage(components, fromText(request.requestedVersion),
                                          static_cast<std::int64_t>(request.requestedSeverity),
                                          found, offered, agreements)
            : client.FindNewestPackages(components, found, offered, agreements);
    if (collected != result_code::kSuccess)
        return recordPlanned(collected);

    ResourceInfo selected;
    if (selectApplication)
        selected = NewestOfThree(found.level1, found.level0, found.installer);
    if (selected.version_id != 0) {
        SupportSummary summary;
        client.ComputeSupportInfo(offered.resources, offered.supportPolicies,
                                  static_cast<std::uint64_t>(selected.version_id), summary);
        if (!fillSupport(result.support, summary))
            return recordPlanned(result_code::kOutOfMemory);
    }
    std::uint32_t mask =
        selected.version_id != 0 ? static_cast<std::uint32_t>(client.PackageKind(selected)) : 0;
    result.stepMask = mask;
    if (!copyText(result.changelogUrl, client.ChangelogUrl(selected)))
        return recordPlanned(result_code::kOutOfMemory);

    if (request.skipAgreementGate == 0) {
        AgreementLookup gate;
        if (client.LookUpAgreement(selected, agreements.accepted, gate) && gate.status == 4) {
            result.agreementStatus = 4;
            const bool copied = allCopied({copyText(result.documentLocation, gate.location),
                                           copyText(result.agreementHash, gate.agreementHash),
                                           copyText(result.documentHash, gate.documentHash),
                                           copyText(result.agreementKind, gate.kind),
                                           copyText(result.agreementVersion, gate.version),
                                           copyText(result.effectiveDate, gate.effectiveDate)});
            return recordPlanned(copied ? result_code::kAgreementNotAccepted
                                        : result_code::kOutOfMemory);
        }
    }

    std::uint32_t code = result_code::kSuccess;
    if (mask == kAppStepUpdatePackage) {
        // Update packages are offered, not installed, by this engine.
        code = kUpdatePackageNotInstalled;
        record(kAppStepUpdatePackage, code);
    } else if (mask == kAppStepInstallerPackage) {
        code = RunInstallerPackageStep(manager, engine, client, selected);
        record(kAppStepInstallerPackage, code);
    }

    if (mask != kAppStepInstallerPackage && code == result_code::kSuccess &&
        !offered.componentUpdates.empty()) {
        std::vector<InstalledComponentFile> files;
        for (const UPDATER_INSTALLED_COMPONENT& component : request.installedComponents)
            files.push_back({{fromText(component.repositoryName), component.format,
                              fromText(component.installedVersion)},
                             fromText(component.filePath)});
        code = RunComponentFilesStep(client, files, offered.componentUpdates);
        mask += kAppStepComponentFiles;
        record(kAppStepComponentFiles, code);
    }

    const ResourceInfo& current = offered.agreementPair[1];
    if (mask != kAppStepInstallerPackage && code == result_code::kSuccess &&
        current.version_id != 0) {
        std::uint32_t step = RunAgreementDocumentsStep(client, agreements.documents, current);
        if (step == result_code::kSuccess) {
            result.agreementStatus = 1;
            if (!allCopied({copyText(result.agreementHash, current.hash),
                            copyText(result.agreementKind, firstTag(current)),
                            copyText(result.agreementVersion, current.version)}))
                step = result_code::kOutOfMemory;
        }
        mask += kAppStepAgreementDocuments;
        record(kAppStepAgreementDocuments, step);
        // Nothing to rewrite is no failure of the download.
        code = step == result_code::kUpdateOutcome500C ? result_code::kSuccess : step;
    }
    result.stepMask = mask;
    if (!stepsRecorded && code == result_code::kSuccess)
        code = result_code::kOutOfMemory;
    return code;
}
