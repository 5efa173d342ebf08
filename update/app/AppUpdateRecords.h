#pragma once
// The request and result records of the application-update check and download as a host
// hands them to the engine. They cross the module boundary, so their texts and lists are the
// nstd containers and they are packed to 4 bytes; the reserved words keep the sizes that
// hosts set in the size fields (the static_asserts below). A result's size field is set by
// the caller and checked by the engine against the minimum sizes.
//
// Every record starts empty (numbers zero, texts and lists empty); the engine appends to the
// result's lists and fills its texts, and the caller frees them with the record.

#include <cstddef>
#include <cstdint>

#include "modules/ModuleContainers.h"

struct UPDATER_INSTANCE;
struct UPDATER_SETTINGS;

// Step kinds of a download, also the bits of its step mask.
inline constexpr std::uint32_t kAppStepInstallerPackage = 1;
inline constexpr std::uint32_t kAppStepUpdatePackage = 2;
inline constexpr std::uint32_t kAppStepComponentFiles = 4;
inline constexpr std::uint32_t kAppStepAgreementDocuments = 8;

inline constexpr std::uint32_t kCheckAppUpdateResultMinimum = 248;
inline constexpr std::uint32_t kDownloadAppUpdateResultMinimum = 536;

#pragma pack(push, 4)

// An installed component whose own repository product may offer an update.
struct UPDATER_INSTALLED_COMPONENT {
    std::uint32_t reserved = 0;
    std::uint32_t componentId = 0;
    nstd::string repositoryName;  // a product id, and the id its updates carry
    std::int32_t format = 0;
    nstd::string installedVersion;  // four dotted numbers
    nstd::string filePath;          // the file a component update replaces
};

struct UPDATER_ACCEPTED_AGREEMENT {
    std::uint32_t reserved = 0;
    nstd::string agreementHash;
    nstd::string documentHash;
    nstd::string kind;
    nstd::string acceptedVersion;  // three dotted numbers
};

// One file that holds an agreement document on disk.
struct UPDATER_AGREEMENT_DOCUMENT {
    std::uint32_t reserved = 0;
    std::int32_t format = 0;
    nstd::string targetPath;
    nstd::string kind;
    nstd::string version;
    nstd::string language;
};

// The support facts of the installed (check) or selected (download) release.
struct UPDATER_SUPPORT_INFO {
    nstd::string fullSupportStart;
    nstd::string limitedSupportStart;
    nstd::string extendedSupportStart;
    nstd::string endOfSupport;
    std::uint8_t extendedSupportEligible = 0;
    std::uint8_t reserved1[7] = {};
    std::int64_t policyCategory = 0;
    std::uint8_t exactPolicy = 0;
    std::uint8_t reserved2[7] = {};
    std::int64_t earliestMinorRelease = 0;  // a newer release of severity below 6
    std::int64_t earliestMajorRelease = 0;  // a newer release of severity 6 or more
    std::uint8_t newerOsNeeded = 0;
    std::uint8_t reserved3[7] = {};
};

// One update the repository offers.
struct UPDATER_APP_UPDATE_INFO {
    std::uint32_t size = 400;
    std::uint32_t productId = 0;  // the product's, the component's, or 0 for an agreement
    nstd::string packageId;
    nstd::string version;
    nstd::string documentLocation;
    nstd::string agreementHash;
    nstd::string documentHash;
    std::uint64_t severity = 0;
    std::uint64_t date = 0;
    std::uint64_t packageSize = 0;
    nstd::string changelogUrl;
    nstd::string agreementKind;
    nstd::string agreementVersion;
    std::uint32_t agreementStatus = 0;
    std::uint32_t reserved = 0;
    nstd::string effectiveDate;
};

// The result of one step of a download.
struct UPDATER_APP_UPDATE_STEP {
    std::uint32_t size = 32;
    std::uint32_t result = 0;
    std::uint32_t kind = 0;
    std::uint32_t unused = 0;
    std::uint32_t zero = 0;
    std::uint32_t reserved = 0;
    std::uint64_t zero64 = 0;
};

struct UPDATER_CHECK_APP_UPDATE_REQUEST {
    std::uint32_t size = 240;
    std::uint32_t reserved = 0;
    UPDATER_INSTANCE* instance = nullptr;
    const UPDATER_SETTINGS* settings = nullptr;
    nstd::vector<UPDATER_INSTALLED_COMPONENT> installedComponents;
    nstd::vector<UPDATER_ACCEPTED_AGREEMENT> acceptedAgreements;
    std::uint8_t listAll = 0;
    nstd::string documentsPath;  // a product id; empty: no agreement packages wanted
    nstd::string agreementKind;
    nstd::vector<UPDATER_AGREEMENT_DOCUMENT> agreementDocuments;
    nstd::vector<std::uint32_t> installerFormats;  // empty: the default formats
    std::int32_t agreementSelector = 0;            // 2: terms of use, else the licence
};

struct UPDATER_CHECK_APP_UPDATE_RESULT {
    std::uint32_t size = kCheckAppUpdateResultMinimum;
    std::uint32_t reserved = 0;
    nstd::vector<UPDATER_APP_UPDATE_INFO> updates;
    UPDATER_SUPPORT_INFO support;
};

struct UPDATER_DOWNLOAD_APP_UPDATE_REQUEST {
    std::uint32_t size = 288;
    std::uint32_t reserved = 0;
    UPDATER_INSTANCE* instance = nullptr;
    const UPDATER_SETTINGS* settings = nullptr;
    nstd::vector<UPDATER_INSTALLED_COMPONENT> installedComponents;
    nstd::vector<UPDATER_ACCEPTED_AGREEMENT> acceptedAgreements;
    nstd::string requestedVersion;  // empty: the newest
    std::uint64_t requestedSeverity = 0;
    std::uint8_t skipApplicationA = 0;
    std::uint8_t skipAgreementGate = 0;
    std::uint8_t skipApplicationB = 0;
    nstd::string documentsPath;
    nstd::string agreementKind;
    nstd::vector<UPDATER_AGREEMENT_DOCUMENT> agreementDocuments;
    nstd::vector<std::uint32_t> installerFormats;
    std::int32_t agreementSelector = 0;
};

struct UPDATER_DOWNLOAD_APP_UPDATE_RESULT {
    std::uint32_t size = kDownloadAppUpdateResultMinimum;
    std::uint32_t stepMask = 0;
    std::uint32_t reserved = 0;
    nstd::string documentLocation;
    nstd::string agreementHash;
    nstd::string documentHash;
    nstd::string changelogUrl;
    nstd::string agreementKind;
    nstd::string agreementVersion;
    std::uint32_t agreementStatus = 0;
    nstd::string effectiveDate;
    nstd::vector<UPDATER_APP_UPDATE_STEP> steps;
    UPDATER_SUPPORT_INFO support;
};

#pragma pack(pop)

static_assert(sizeof(UPDATER_SUPPORT_INFO) == 208);
static_assert(sizeof(UPDATER_APP_UPDATE_INFO) == 400);
static_assert(offsetof(UPDATER_APP_UPDATE_INFO, severity) == 208);
static_assert(sizeof(UPDATER_APP_UPDATE_STEP) == 32);
static_assert(sizeof(UPDATER_CHECK_APP_UPDATE_REQUEST) == 240);
static_assert(sizeof(UPDATER_DOWNLOAD_APP_UPDATE_REQUEST) == 288);
static_assert(sizeof(UPDATER_CHECK_APP_UPDATE_RESULT) == kCheckAppUpdateResultMinimum);
static_assert(sizeof(UPDATER_DOWNLOAD_APP_UPDATE_RESULT) == kDownloadAppUpdateResultMinimum);
static_assert(alignof(UPDATER_DOWNLOAD_APP_UPDATE_RESULT) == 4);
