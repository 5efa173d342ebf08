#pragma once
// The application side's view of the package repository: a tree of static files under a base
// URL. For one check or download a client turns product identifiers into repository paths,
// fetches a product's signed "metadata3" and a document collection's "manifest.erm" through
// the engine's download context (conditional requests against the update-files folder), and
// builds the URLs of package and document files.
//
// The metadata's signature and a package's SHA-1 are always checked: the repository address
// may come from remote configuration over plain HTTP, so nothing here can turn either off.
//
// The two default repository hosts are settings without built-in values
// (SetRepositoryHosts); the metadata is checked against the engine's trusted key and the
// repository's expected signer (SignedContainerTrust.h). The client runs under the engine
// instance's lock and keeps nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "update/app/AgreementChecks.h"
#include "update/repository/PackageCondition.h"
#include "update/repository/ResourceInfo.h"
#include "update/repository/SupportPolicy.h"

struct UPDATER_DOWNLOAD_CONTEXT;
struct UPDATER_INSTANCE;

// The hosts of the automatic base URL, with and without the CDN (host and optional port).
void SetRepositoryHosts(const std::string& cdnHost, const std::string& plainHost);

// The automatic base URL (empty while the host it needs is not set), or the configured server
// unchanged.
std::string RepositoryBaseUrl(const struct UPDATER_SETTINGS* settings);

// 0 relative, 1 absolute, 2 absolute and scheme-relative ("//host/...").
int RepositoryUrlKind(const std::string& url);
// Joins two URL parts with exactly one '/' between them (an empty part gives the other).
std::string JoinRepositoryPath(const std::string& a, const std::string& b);

// The package-format codes of the installer list when a caller names none.
inline const std::vector<std::int32_t> kDefaultInstallerFormats{8, 323, 10};
inline constexpr std::int32_t kUpdatePackageFormat = 9;
inline constexpr std::int32_t kAgreementPackageFormat = 322;
inline constexpr std::int32_t kTermsOfUseSelector = 2;

// The operating-system description the host fills when asked (state callback 31).
struct UpdaterOsDescription {
    std::uint64_t version;
    char bits[8];
    char edition[64];
    char packageSystem[64];
    char type[64];
};
static_assert(sizeof(UpdaterOsDescription) == 208);

// An installed component whose own repository product may offer an update.
struct InstalledComponent {
    std::string repositoryName;  // a product id
    std::int32_t format = 0;
    std::string installedVersion;  // four dotted numbers
};

// The agreements the caller has accepted and keeps, and where the agreement packages are.
struct AgreementRequest {
    std::vector<AcceptedAgreement> accepted;
    std::string documentsPath;  // a product id; empty: no agreement packages wanted
    std::string kind;
    std::vector<AgreementDocument> documents;
};

// What the repository offers this machine.
struct OfferedPackages {
    std::vector<ResourceInfo> candidates;        // newer than the installed product
    std::vector<ResourceInfo> componentUpdates;  // the newest update per installed component
    std::vector<ResourceInfo> agreementPair{2};  // newer and current agreement package
    std::vector<ResourceInfo> resources;         // everything the tree gives without a base
    std::vector<SupportPolicy> supportPolicies;
};

// The agreement document still to be accepted and its agreement, as LookUpAgreement found
// them; `status` is the AgreementStatus of the collection.
struct AgreementLookup {
    std::string kind;
    std::string version;
    std::string agreementHash;
    std::string documentHash;
    std::string location;
    std::string effectiveDate;
    int status = 0;
};

// The newest level-1 update, level-0 update and installer package (version_id 0: none).
struct NewestPackages {
    ResourceInfo level1;
    ResourceInfo level0;
    ResourceInfo installer;
};

// The support facts of the installed (or selected) release.
struct SupportSummary {
    std::string fullSupportStart;
    std::string limitedSupportStart;
    std::string extendedSupportStart;
    std::string endOfSupport;
    bool extendedSupportEligible = false;
    std::int64_t policyCategory = 0;
    bool exactPolicy = false;               // matched by major and minor version
    std::int64_t earliestMinorRelease = 0;  // a newer release of severity below 6
    std::int64_t earliestMajorRelease = 0;  // a newer release of severity 6 or more
    bool newerOsNeeded = false;
};

// Fills the texts, flag and category from the policy's terms and the exact-policy flag.
void FillSupportSummary(std::int64_t major, std::int64_t minor, const SupportPolicy& policy,
                        SupportSummary& summary);

class CRepositoryClient {
public:
    CRepositoryClient(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                      bool spreadControlOff, std::vector<std::int32_t> installerFormats,
                      std::int32_t agreementSelector);
    CRepositoryClient(const CRepositoryClient&) = delete;
    CRepositoryClient& operator=(const CRepositoryClient&) = delete;
    ~CRepositoryClient();

    void SetSpreadControlOff(bool off) { spreadControlOff_ = off; }

    const std::string& baseUrl() const { return baseUrl_; }
    const std::vector<std::int32_t>& installerFormats() const { return installerFormats_; }

    std::string BuildProductUrl(const std::string& id, const std::string& relativePath) const;
    std::string ProductFileUrl(const std::string& relativePath) const;
    std::string ResolveUrl(const std::string& url, bool schemeRelative) const;
    std::string ResolveDocumentUrl(const std::string& applicationId,
                                   const std::string& collectionPath,
                                   const std::string& filePath) const;

    // The verified metadata JSON of the product (byte-order mark removed): 0, 4117 (no
    // temporary file), 20492 (not found or unavailable), 4118/4115 (cached copy unreadable),
    // 4353 (signature refused; the cached copy is deleted) or the download's code.
    std::uint32_t FetchMetadata(const std::string& productId, std::string& text);
    // The JSON of the application's selected document collection: as FetchMetadata without
    // the signature and with every download code returned unchanged.
    std::uint32_t FetchDocumentManifest(const ResourceInfo& application, std::string& text);

    // Whether the application's agreement collection holds a document in the configured
    // language that the caller has not accepted yet. `found.status` is written once the
    // collection is usable (format 322 and a path), the rest only when the result is true.
    // A manifest fetched over HTTP or HTTPS is unsigned: a document of it whose location is
    // not an HTTP or HTTPS address is passed over.
    bool LookUpAgreement(const ResourceInfo& application,
                         const std::vector<AcceptedAgreement>& accepted, AgreementLookup& found);
    // The stored document is of one of the package's kinds, not older, and in the configured
    // language.
    bool IsDocumentCovered(const AgreementDocument& document,
                           const ResourceInfo& application) const;
    // Downloads the first document of the collection of this format in the configured
    // language into the destination: 0, 8961 without a usable collection or document, 20492
    // when the service is unavailable, or the manifest's or the transfer's code. A manifest
    // fetched over HTTP or HTTPS names HTTP and HTTPS documents only: any other is 0x1203,
    // refused before anything is read (a folder's or a share's manifest keeps every kind).
    std::uint32_t DownloadDocument(const ResourceInfo& application, std::int32_t format,
                                   const char* destination);

    // 2 for an update package, 1 for an installer format, 0 otherwise.
    int PackageKind(const ResourceInfo& application) const;
    // Downloads the package into the destination, resumable under "application-<hash>": 0,
    // 8455 when the host refuses a large download, 20492 when the service is unavailable,
    // or the transfer's code.
    std::uint32_t DownloadPackage(const std::string& productId, const ResourceInfo& application,
                                  const char* destination);
    // 0 or 4353 when the file's SHA-1 differs from the record's hash (any letter case).
    std::uint32_t VerifyPackageHash(const ResourceInfo& application, const char* path) const;
    // Empty without a changelog.
    std::string ChangelogUrl(const ResourceInfo& application) const;

    // The version the engine itself reports (the product version unless set).
    void SetEngineVersion(const std::string& version) { engineVersion_ = version; }

    // Evaluates the product's metadata for this machine: 0, 20492 when nothing is offered, or
    // the metadata fetch's failure (outputs untouched).
    std::uint32_t CollectPackages(const std::vector<InstalledComponent>& components,
                                  OfferedPackages& offered,
                                  const AgreementRequest& agreements = {});
    // The newer agreement package and, when a stored document no longer covers it, the
    // current one: 0 or 20492.
    std::uint32_t SelectAgreementPair(const AgreementRequest& agreements,
                                      const PackageCondition& conditions,
                                      std::vector<ResourceInfo>& pair);
    // The newest update of each component whose metadata can be read: 0 or 20492.
    std::uint32_t CollectComponentPackages(const std::vector<InstalledComponent>& components,
                                           const PackageCondition& conditions,
                                           std::vector<ResourceInfo>& updates);
    // The newest of each kind among the candidates (the first of equals wins).
    std::uint32_t FindNewestPackages(const std::vector<InstalledComponent>& components,
                                     NewestPackages& newest, OfferedPackages& offered,
                                     const AgreementRequest& agreements = {});
    // The candidates of exactly this version and severity (the last match of a kind wins).
    std::uint32_t FindRequestedPackage(const std::vector<InstalledComponent>& components,
                                       const std::string& version, std::int64_t severity,
                                       NewestPackages& found, OfferedPackages& offered,
                                       const AgreementRequest& agreements = {});

    // The support policy of the product version and the earliest newer releases of the same
    // major and minor version among the resources.
    void ComputeSupportInfo(const std::vector<ResourceInfo>& resources,
                            const std::vector<SupportPolicy>& policies,
                            std::uint64_t productVersion, SupportSummary& summary) const;

private:
    std::uint32_t pickCandidates(const std::vector<InstalledComponent>& components,
                                 NewestPackages& picked, OfferedPackages& offered,
                                 const AgreementRequest& agreements,
                                 const std::int64_t* requestedVersion,
                                 std::int64_t requestedSeverity);
    const CollectionInfo* agreementCollection(const ResourceInfo& application) const;
    std::string language() const;
    std::uint32_t fetchFile(const std::string& url, const char* prefix, bool signedStream,
                            std::string& text);
    std::string documentManifestUrl(const ResourceInfo& application) const;

    UPDATER_INSTANCE& engine_;
    UPDATER_DOWNLOAD_CONTEXT& context_;
    bool spreadControlOff_;
    std::uint32_t numericProductId_;
    std::string baseUrl_;
    std::string productId_;
    std::vector<std::int32_t> installerFormats_;
    std::int32_t agreementSelector_;
    std::string engineVersion_;
};

// 0 for update level 1, 1 for level 0, -1 for any other level or none.
int UpdateLevelKind(const ResourceInfo& application);
// The record with the greatest version_id; ties keep the earlier one.
ResourceInfo NewestOfThree(const ResourceInfo& first, const ResourceInfo& second,
                           const ResourceInfo& third);
// The collection record that describes an agreement package itself.
CollectionInfo ToCollectionRecord(const ResourceInfo& application);
