#include "update/app/CRepositoryClient.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "legacy/norvjson/Value.h"
#include "legacy/platform/OsTempFile.h"
#include "libwardhook/tutils/CBuffer.h"
#include "update/download/UpdaterDownloadCache.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterSignature.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/engine/UpdaterVersions.h"

namespace {

// A missing metadata document or a refused signature, as the application side reports them.
constexpr std::uint32_t kRepositoryNothingFound = updater_result::kUpdateOutcome500C;
constexpr std::uint32_t kRepositorySignatureRefused = updater_result::kModuleFileRefused;

std::mutex repositoryHostsLock;
std::string repositoryCdnHost;
std::string repositoryPlainHost;

// Clears the context's transfer-start bit on every way out of a fetch.
class TransferStartBit {
public:
    explicit TransferStartBit(UPDATER_DOWNLOAD_CONTEXT& context) : context_(context) {
        context_.flags |= kDownloadVersionFile;
    }
    TransferStartBit(const TransferStartBit&) = delete;
    TransferStartBit& operator=(const TransferStartBit&) = delete;
    ~TransferStartBit() { context_.flags &= ~kDownloadVersionFile; }

private:
    UPDATER_DOWNLOAD_CONTEXT& context_;
};

// Deletes the temporary download file on every way out, the successful one included: once
// the body is in the cache nothing refers to it any more.
class TemporaryDownload {
public:
    TemporaryDownload() = default;
    TemporaryDownload(const TemporaryDownload&) = delete;
    TemporaryDownload& operator=(const TemporaryDownload&) = delete;
    ~TemporaryDownload() {
        if (path[0] != '\0')
            std::remove(path);
    }
    char path[1024] = {};
};

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

void stripByteOrderMark(std::string& text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.erase(0, 3);
}

// The agreement documents only read these formats and this type.
constexpr std::int64_t kAgreementDocumentFormats[] = {136, 129};
constexpr std::int64_t kDownloadableDocumentType = 15;

// One "document" of a document manifest; a missing member reads as 0 or the empty text.
struct ManifestDocument {
    std::int64_t type = 0;
    std::int64_t format = 0;
    std::vector<std::string> languages;
    std::string path;
    std::string hash;
    std::string effectiveDate;
};

std::string documentText(const norvjson::value& document, const char* key) {
    const norvjson::value member = document[norvjson::value(key)];
    return member.is_string() ? std::string(member.get_string("").view()) : std::string();
}

std::int64_t documentNumber(const norvjson::value& document, const char* key) {
    const norvjson::value member = document[norvjson::value(key)];
    return member.is_int64() ? member.get_int64(0) : 0;
}

// The entries are the elements of an array or the member values of an object, in order.
std::vector<ManifestDocument> readDocumentManifest(const std::string& text) {
    std::vector<ManifestDocument> documents;
    const norvjson::value root = norvjson::value::from_string(text.data(), text.size(), 0, 500);
    if (!root.is_array() && !root.is_object())
        return documents;
    for (std::uint32_t i = 0; i < root.size(); ++i) {
        const norvjson::value entry = root.at(i);
        if (!entry.is_object())
            continue;
        const norvjson::value document = entry[norvjson::value("document")];
        if (!document.is_object())
            continue;
        ManifestDocument read;
        read.type = documentNumber(document, "type");
        read.format = documentNumber(document, "format");
        const norvjson::value languages = document[norvjson::value("language")];
        if (languages.is_array()) {
            for (const norvjson::value& code : languages) {
                if (code.is_string())
                    read.languages.emplace_back(code.get_string("").view());
            }
        }
        read.path = documentText(document, "path");
        read.hash = documentText(document, "hash");
        read.effectiveDate = documentText(document, "effective_date");
        documents.push_back(std::move(read));
    }
    return documents;
}

bool inLanguage(const ManifestDocument& document, const std::string& language) {
    return std::any_of(
        document.languages.begin(), document.languages.end(),
        [&](const std::string& code) { return AgreementLanguageMatches(code, language); });
}

}  // namespace

void SetRepositoryHosts(const std::string& cdnHost, const std::string& plainHost) {
    const std::lock_guard<std::mutex> guard(repositoryHostsLock);
    repositoryCdnHost = cdnHost;
    repositoryPlainHost = plainHost;
}

std::string RepositoryBaseUrl(const UPDATER_SETTINGS* settings) {
    if (!IsAutoSelectServer(settings->server))
        return std::string(settings->server, strnlen(settings->server, sizeof settings->server));
    std::string host;
    {
        const std::lock_guard<std::mutex> guard(repositoryHostsLock);
        host = settings->cdn != 0 ? repositoryCdnHost : repositoryPlainHost;
    }
    // Without a host there is no repository to ask; a bare "http:///v1/" would only fail later
    // and less clearly.
    if (host.empty())
        return {};
    std::string url = settings->https != 0 ? "https://" : "http://";
    url += host;
    url += settings->releaseChannel == kUpdaterChannelPreRelease ? "/prerelease/v1/" : "/v1/";
    return url;
}

int RepositoryUrlKind(const std::string& url) {
    if (url.rfind("//", 0) == 0)
        return 2;
    return url.find("://") != std::string::npos ? 1 : 0;
}

std::string JoinRepositoryPath(const std::string& a, const std::string& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    const bool aSlash = a.back() == '/';
    const bool bSlash = b.front() == '/';
    if (aSlash && bSlash)
        return a + b.substr(1);
    if (!aSlash && !bSlash)
        return a + "/" + b;
    return a + b;
}

CRepositoryClient::CRepositoryClient(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                                     bool spreadControlOff,
                                     std::vector<std::int32_t> installerFormats,
                                     std::int32_t agreementSelector)
    : engine_(engine),
      context_(context),
      spreadControlOff_(spreadControlOff),
      numericProductId_(engine.settings->numericProductIdentifier),
      baseUrl_(RepositoryBaseUrl(engine.settings)),
      productId_(
          engine.settings->productIdentifier,
          strnlen(engine.settings->productIdentifier, sizeof engine.settings->productIdentifier)),
      installerFormats_(installerFormats.empty() ? kDefaultInstallerFormats
                                                 : std::move(installerFormats)),
      agreementSelector_(agreementSelector),
      engineVersion_(
          engine.settings->productVersion,
          strnlen(engine.settings->productVersion, sizeof engine.settings->productVersion)) {
    // One client, one run: no connection of an earlier run is reused.
    ClearDownloadState(context_, false);
    context_.flags = 0;
}

CRepositoryClient::~CRepositoryClient() {
    PurgeDownloadCache(context_);
    CloseConnections(context_);
}

std::string CRepositoryClient::BuildProductUrl(const std::string& id,
                                               const std::string& relativePath) const {
    std::string productPath = id;
    std::replace(productPath.begin(), productPath.end(), '.', '/');
    return JoinRepositoryPath(JoinRepositoryPath(baseUrl_, productPath), relativePath);
}

std::string CRepositoryClient::ProductFileUrl(const std::string& relativePath) const {
    return BuildProductUrl(productId_, relativePath);
}

std::string CRepositoryClient::ResolveUrl(const std::string& url, bool schemeRelative) const {
    if (!schemeRelative)
        return url;
    const char* current = SchemePrefix(context_);
    std::string scheme = current != nullptr             ? current
                         : engine_.settings->https != 0 ? "https://"
                                                        : "http://";
    if (scheme.size() >= 2 && scheme.compare(scheme.size() - 2, 2, "//") == 0)
        scheme.resize(scheme.size() - 2);
    return scheme + url;
}

std::string CRepositoryClient::ResolveDocumentUrl(const std::string& applicationId,
                                                  const std::string& collectionPath,
                                                  const std::string& filePath) const {
    if (const int kind = RepositoryUrlKind(filePath); kind != 0)
        return ResolveUrl(filePath, kind == 2);
    if (const int kind = RepositoryUrlKind(collectionPath); kind != 0)
        return ResolveUrl(JoinRepositoryPath(collectionPath, filePath), kind == 2);
    return BuildProductUrl(applicationId, JoinRepositoryPath(collectionPath, filePath));
}

std::uint32_t CRepositoryClient::FetchMetadata(const std::string& productId, std::string& text) {
    const std::uint32_t result =
        fetchFile(BuildProductUrl(productId, "metadata3"), "REP", true, text);
    if (result == updater_result::kServerNotFound || result == updater_result::kServiceUnavailable)
        return kRepositoryNothingFound;
    return result;
}

std::string CRepositoryClient::documentManifestUrl(const ResourceInfo& application) const {
    const std::optional<CollectionInfo>& collection =
        agreementSelector_ == kTermsOfUseSelector ? application.terms_of_use : application.eula;
    const std::string path = collection ? collection->path : std::string();
    const std::string joined = JoinRepositoryPath(path, "manifest.erm");
    const int kind = RepositoryUrlKind(path);
    return kind != 0 ? ResolveUrl(joined, kind == 2) : BuildProductUrl(application.id, joined);
}

std::uint32_t CRepositoryClient::FetchDocumentManifest(const ResourceInfo& application,
                                                       std::string& text) {
    return fetchFile(documentManifestUrl(application), "ERM", false, text);
}

const CollectionInfo* CRepositoryClient::agreementCollection(
    const ResourceInfo& application) const {
    const std::optional<CollectionInfo>& collection =
        agreementSelector_ == kTermsOfUseSelector ? application.terms_of_use : application.eula;
    if (!collection || collection->format != kAgreementPackageFormat || collection->path.empty())
        return nullptr;
    return &*collection;
}

std::string CRepositoryClient::language() const {
    return std::string(engine_.settings->language,
                       strnlen(engine_.settings->language, sizeof engine_.settings->language));
}

bool CRepositoryClient::IsDocumentCovered(const AgreementDocument& document,
                                          const ResourceInfo& application) const {
    return ::IsDocumentCovered(document, application, language());
}

bool CRepositoryClient::LookUpAgreement(const ResourceInfo& application,
                                        const std::vector<AcceptedAgreement>& accepted,
                                        AgreementLookup& found) {
    const CollectionInfo* collection = agreementCollection(application);
    if (collection == nullptr)
        return false;
    const std::set<std::string> kinds(collection->tags.begin(), collection->tags.end());
    const std::string version = collection->version.value_or("");
    found.status = AgreementStatus(kinds, version, accepted);
    if (found.status == 1 || HasAcceptedAgreementHash(collection->hash, accepted))
        return false;
    std::string text;
    // The manifest's address as the fetch resolves it (a redirection may change the scheme a
    // "//" path takes afterwards).
    const bool networkOnly = IsNetworkAddress(documentManifestUrl(application).c_str());
    if (FetchDocumentManifest(application, text) != updater_result::kSuccess)
        return false;
    const std::string wanted = language();
    for (const ManifestDocument& document : readDocumentManifest(text)) {
        if (std::find(std::begin(kAgreementDocumentFormats), std::end(kAgreementDocumentFormats),
                      document.format) == std::end(kAgreementDocumentFormats) ||
            !inLanguage(document, wanted) || HasAcceptedDocumentHash(document.hash, accepted) ||
            document.path.empty())
            continue;
        const std::string location =
            ResolveDocumentUrl(application.id, collection->path, document.path);
        // The host opens the location it is given: none that a network server's unsigned
        // manifest turned into a local file or a share.
        if (networkOnly && !IsNetworkAddress(location.c_str())) {
            logFormatted(context_.reporting, ReportingLevelError,
                         "CRepositoryClient: Warning: passed over the document {}: the manifest "
                         "of a network repository names it, and it is not an HTTP or HTTPS "
                         "address",
                         location);
            continue;
        }
        found.kind = kinds.empty() ? std::string() : *kinds.begin();
        found.version = version;
        found.agreementHash = collection->hash;
        found.documentHash = document.hash;
        found.effectiveDate = document.effectiveDate;
        found.location = location;
        return true;
    }
    return false;
}

std::uint32_t CRepositoryClient::DownloadDocument(const ResourceInfo& application,
                                                  std::int32_t format, const char* destination) {
    const CollectionInfo* collection = agreementCollection(application);
    if (collection == nullptr)
        return updater_result::kMissingArgument;
    std::string text;
    const bool networkOnly = IsNetworkAddress(documentManifestUrl(application).c_str());
    if (const std::uint32_t fetched = FetchDocumentManifest(application, text);
        fetched != updater_result::kSuccess)
        return fetched;
    const std::string wanted = language();
    for (const ManifestDocument& document : readDocumentManifest(text)) {
        if (document.type != kDownloadableDocumentType || document.format != format ||
            !inLanguage(document, wanted) || document.path.empty())
            continue;
        // Without a hash the transfer has no name, so it is not resumed.
        const std::string name = document.hash.empty() ? std::string() : "eula-" + document.hash;
        const std::string url = ResolveDocumentUrl(application.id, collection->path, document.path);
        const TransferStartBit transferStart(context_);
        CachedTransferRequest request;
        request.url = url.c_str();
        request.destination = destination;
        request.settings = engine_.settings;
        request.transportOption = kUpdaterKindApplicationPackage;
        request.localRoot = engine_.updateFilesFolder;
        request.key = name.c_str();
        request.transferOption = !spreadControlOff_;
        request.secondOption = true;
        request.channel = ChannelNameForRepository(engine_.settings);
        // The manifest is unsigned: from a network repository its paths lead to the network
        // only, or anyone on the way could have a local file copied to the document's target.
        request.networkOnly = networkOnly;
        const std::uint32_t result = CachedTransfer(context_, request);
        return result == updater_result::kServiceUnavailable ? kRepositoryNothingFound : result;
    }
    return updater_result::kMissingArgument;
}

std::uint32_t CRepositoryClient::fetchFile(const std::string& url, const char* prefix,
                                           bool signedStream, std::string& text) {
    TemporaryDownload temporary;
    if (OsCreateTempFile(prefix, temporary.path, sizeof temporary.path, nullptr) != 0) {
        temporary.path[0] = '\0';
        return updater_result::kNoTemporaryFile;
    }
    const TransferStartBit transferStart(context_);

    char cachePath[1024] = {};
    UrlTransfer transfer;
    transfer.url = url.c_str();
    transfer.destination = temporary.path;
    transfer.settings = engine_.settings;
    transfer.transportOption = kUpdaterKindApplicationPackage;
    transfer.conditional = true;
    transfer.localRoot = engine_.updateFilesFolder;
    transfer.transferOption = !spreadControlOff_;
    transfer.secondOption = true;
    transfer.channel = ChannelNameForRepository(engine_.settings);
    transfer.localCopy = cachePath;
    transfer.localCopySize = sizeof cachePath;
    const std::uint32_t result = TransferUrl(context_, transfer);
    if (result == updater_result::kSuccess) {
        const int copied =
            CopyFileWithRetry(temporary.path, cachePath, kCopyOverwrite | kCopyCreateFolder);
        if (copied != 0) {
            std::remove(cachePath);
            return static_cast<std::uint32_t>(copied);
        }
    } else if (result != updater_result::kNotModified) {
        return result;
    }

    CBuffer content;
    if (const int read = ReadFileToBuffer(cachePath, &content); read != 0)
        return read == updater_result::kFileOpenFailed ? updater_result::kFileOpenFailed
                                                       : updater_result::kFileReadFailed;
    text.assign(reinterpret_cast<const char*>(content.GetData()), content.GetLength());

    if (signedStream) {
        // A cached copy answered by "not modified" is checked again: the cache folder is
        // not trusted more than the wire.
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        if (!VerifySignedBufferOf(SignedContainerKind::kRepositoryFile, text.data(), text.size(),
                                  &offset, &length)) {
            std::remove(cachePath);
            text.clear();
            return kRepositorySignatureRefused;
        }
        text.resize(offset + length);
        text.erase(0, offset);
    }
    stripByteOrderMark(text);
    return updater_result::kSuccess;
}

std::uint32_t CRepositoryClient::DownloadPackage(const std::string& productId,
                                                 const ResourceInfo& application,
                                                 const char* destination) {
    const int kind = RepositoryUrlKind(application.path);
    const std::string url = kind != 0 ? ResolveUrl(application.path, kind == 2)
                                      : BuildProductUrl(productId, application.path);
    const std::string name = "application-" + application.hash;
    const UPDATER_SETTINGS* settings = engine_.settings;
    if (HasStateCallback(settings)) {
        UpdaterPhasePayload phase{kUpdaterPhaseTransfer,
                                  static_cast<std::uint64_t>(application.size),
                                  kUpdaterKindApplicationPackage};
        RaiseStateCallback(settings, updater_callback::kPhaseBegins, &phase);
        const std::int64_t limit =
            static_cast<std::int64_t>(settings->largeDownloadLimitKiB) * 1024;
        if (settings->confirmLargeDownloads != 0 && limit < application.size) {
            UpdaterLargeDownloadPayload ask{static_cast<std::int32_t>(application.size),
                                            settings->callbackTag};
            if (RaiseStateCallback(settings, updater_callback::kConfirmLargeDownload, &ask) == 0)
                return updater_result::kCancelled;
        }
    }
    CachedTransferRequest request;
    request.url = url.c_str();
    request.destination = destination;
    request.settings = settings;
    request.transportOption = kUpdaterKindApplicationPackage;
    request.localRoot = engine_.updateFilesFolder;
    request.key = name.c_str();
    request.transferOption = !spreadControlOff_;
    request.secondOption = true;
    request.channel = ChannelNameForRepository(settings);
    const std::uint32_t result = CachedTransfer(context_, request);
    return result == updater_result::kServiceUnavailable ? kRepositoryNothingFound : result;
}

int CRepositoryClient::PackageKind(const ResourceInfo& application) const {
    if (application.format == kUpdatePackageFormat)
        return 2;
    return std::find(installerFormats_.begin(), installerFormats_.end(), application.format) !=
                   installerFormats_.end()
               ? 1
               : 0;
}

std::uint32_t CRepositoryClient::VerifyPackageHash(const ResourceInfo& application,
                                                   const char* path) const {
    char digest[64] = {};
    if (!FileSha1Hex(path, digest, sizeof digest) || !equalsIgnoringCase(digest, application.hash))
        return kRepositorySignatureRefused;
    return updater_result::kSuccess;
}

std::string CRepositoryClient::ChangelogUrl(const ResourceInfo& application) const {
    if (!application.changelog)
        return {};
    const std::string& path = application.changelog->path;
    if (const int kind = RepositoryUrlKind(path); kind != 0)
        return ResolveUrl(path, kind == 2);
    return ProductFileUrl(path);
}

int UpdateLevelKind(const ResourceInfo& application) {
    if (!application.update || !application.update->level)
        return -1;
    switch (*application.update->level) {
        case 1:
            return 0;
        case 0:
            return 1;
        default:
            return -1;
    }
}

ResourceInfo NewestOfThree(const ResourceInfo& first, const ResourceInfo& second,
                           const ResourceInfo& third) {
    const ResourceInfo* newest = &first;
    if (second.version_id > newest->version_id)
        newest = &second;
    if (third.version_id > newest->version_id)
        newest = &third;
    return *newest;
}

CollectionInfo ToCollectionRecord(const ResourceInfo& application) {
    CollectionInfo collection;
    collection.id = application.id;
    collection.path = application.path;
    collection.format = application.format;
    collection.hash = application.hash;
    collection.version = application.version;
    collection.version_id = application.version_id;
    collection.tags = application.tags;
    return collection;
}
