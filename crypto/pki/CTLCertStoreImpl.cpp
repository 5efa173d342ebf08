#include "crypto/pki/CTLCertStoreImpl.h"

#include <cstdlib>
#include <cstring>

#include "crypto/pki/AuthenticodeHttpClient.h"
#include "crypto/pki/CPKCS7.h"
#include "crypto/pki/CertificateTrustList.h"
#include "crypto/pki/TrustStore.h"
#include "crypto/pki/X509Extension.h"
#include "legacy/OsFileHelpers.h"
#include "legacy/platform/OsFile.h"

namespace {

// Read access to an existing file; write access, creating or truncating.
constexpr uint32_t kTrustListReadAccess = 0x120001;
constexpr uint32_t kTrustListWriteAccess = 0x20002;
constexpr uint8_t kTrustListContentTag = 0x04;  // OCTET STRING

// A copy of `text` on the C heap; null for null text or no memory.
char* copyTrustListText(const char* text) noexcept {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

// `first`, "/" unless it ends with one, then each piece; a new C-heap text, or null.
char* joinTrustListPath(const char* first, const char* const* pieces, size_t count) noexcept {
    const size_t firstLength = std::strlen(first);
    const bool slash = firstLength == 0 || first[firstLength - 1] != '/';
    size_t length = firstLength + (slash ? 1 : 0);
    for (size_t i = 0; i < count; ++i) {
        length += std::strlen(pieces[i]);
    }
    char* joined = static_cast<char*>(std::malloc(length + 1));
    if (joined == nullptr) {
        return nullptr;
    }
    char* at = joined;
    std::memcpy(at, first, firstLength);
    at += firstLength;
    if (slash) {
        *at++ = '/';
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t pieceLength = std::strlen(pieces[i]);
        std::memcpy(at, pieces[i], pieceLength);
        at += pieceLength;
    }
    *at = '\0';
    return joined;
}

void replaceTrustListText(char*& target, char* text) noexcept {
    std::free(target);
    target = text;
}

}  // namespace

CTLCertStoreImpl::~CTLCertStoreImpl() {
    std::free(filePath_);
    std::free(baseAddress_);
    std::free(cacheDirectory_);
}

bool CTLCertStoreImpl::Init(const char* baseAddress, const char* cacheDirectory,
                            TrustStore* verifying, int64_t time, uint32_t flags) noexcept {
    mode_ = kTrustListModeOnline;
    verifying_ = verifying;
    time_ = time;
    flags_ = flags;
    if (baseAddress == nullptr || cacheDirectory == nullptr) {
        return false;
    }
    char* base = copyTrustListText(baseAddress);
    char* cache = copyTrustListText(cacheDirectory);
    if (base == nullptr || cache == nullptr) {
        std::free(base);
        std::free(cache);
        return false;
    }
    replaceTrustListText(baseAddress_, base);
    replaceTrustListText(cacheDirectory_, cache);
    return true;
}

bool CTLCertStoreImpl::InitFromFile(const char* path, TrustStore* verifying, int64_t time,
                                    uint32_t flags) noexcept {
    mode_ = kTrustListModeFile;
    verifying_ = verifying;
    time_ = time;
    flags_ = flags;
    char* copy = copyTrustListText(path);
    if (copy == nullptr) {
        return false;
    }
    replaceTrustListText(filePath_, copy);
    return true;
}

bool CTLCertStoreImpl::Open() {
    if (mode_ == kTrustListModeOnline) {
        return true;
    }
    if (mode_ != kTrustListModeFile || filePath_ == nullptr) {
        return false;
    }
    CountedPtr<X509CertificateCollection> loaded;
    if (!LoadTrustListFile(filePath_, loaded)) {
        return false;
    }
    certificates_ = loaded;
    return HasCertificates();
}

bool CTLCertStoreImpl::Close() {
    certificates_.reset();
    scratch_.clear();
    return true;
}

bool CTLCertStoreImpl::HasCertificates() {
    return !certificates_.isNull() && !certificates_->IsEmpty();
}

CertificateContext* CTLCertStoreImpl::FillContext(CertificateContext* context,
                                                  size_t index) noexcept {
    context->nextIndex = index + 1;
    context->kind = kCertificateContextCertificate;
    context->reserved = nullptr;
    context->der = nullptr;
    context->derLength = 0;
    const CountedPtr<X509Certificate> certificate =
        certificates_.isNull() ? CountedPtr<X509Certificate>()
                               : certificates_->GetAt(static_cast<int64_t>(index));
    if (!certificate.isNull() && !certificate->GetEncoded().isEmpty()) {
        context->der = certificate->GetEncoded().data();
        context->derLength = static_cast<size_t>(certificate->GetEncoded().length());
    }
    return context;
}

CertificateContext* CTLCertStoreImpl::EnumCertificates(CertificateContext* previous) {
    if (previous != nullptr) {
        const int64_t count = certificates_.isNull() ? 0 : certificates_->Count();
        if (static_cast<int64_t>(previous->nextIndex) < count) {
            return FillContext(previous, previous->nextIndex);
        }
        std::free(previous);
        return nullptr;
    }
    if (!HasCertificates()) {
        return nullptr;
    }
    auto* context = static_cast<CertificateContext*>(std::calloc(1, sizeof(CertificateContext)));
    return context == nullptr ? nullptr : FillContext(context, 0);
}

CrlContext* CTLCertStoreImpl::EnumCrls(CrlContext*) {
    return nullptr;
}

int CTLCertStoreImpl::SetCallback(int32_t, CertStoreCallback, void*) {
    return 0;
}

bool CTLCertStoreImpl::GetCallback(int32_t kind, CertStoreCallback* function) {
    if (kind != kCertStoreCallbackFetchIssuer || function == nullptr) {
        return false;
    }
    *function = &CTLCertStoreImpl::FetchIssuerCallback;
    return true;
}

CountedPtr<X509Extension> CTLCertStoreImpl::GetCertificateExtension(const CertificateContext*) {
    return {};
}

int CTLCertStoreImpl::FetchIssuerCallback(void* store, void* request) noexcept {
    auto* self = static_cast<CTLCertStoreImpl*>(store);
    const auto* fetch = static_cast<const IssuerFetchRequest*>(request);
    if (self == nullptr || fetch == nullptr || fetch->thumbprintLength == 0 ||
        fetch->thumbprint == nullptr) {
        return kTrustListInvalidArgument;
    }
    const int loaded = self->LoadTrustListForThumbprint(*fetch);
    return loaded != kTrustListLoaded ? loaded : self->DecodeDistributionPoints();
}

// Every loaded certificate's revocation addresses are read, as a revocation check would need
// them; no list is fetched yet, so only an extension that cannot be had fails the fetch.
int CTLCertStoreImpl::DecodeDistributionPoints() noexcept {
    if (certificates_.isNull()) {
        return kTrustListLoaded;
    }
    for (int64_t i = 0; i < certificates_->Count(); ++i) {
        const CountedPtr<X509Certificate> certificate = certificates_->GetAt(i);
        if (certificate.isNull() || certificate->GetExtensions().isNull() ||
            !certificate->GetExtensions()->Contains(kCrlDistributionPointsOid)) {
            continue;
        }
        const CountedPtr<X509Extension> generic =
            certificate->GetExtensions()->Get(kCrlDistributionPointsOid);
        if (generic.isNull()) {
            return kTrustListNoMemory;
        }
        const CRLDistributionPointsExtension points(*generic);
        static_cast<void>(points);
    }
    return kTrustListLoaded;
}

bool CTLCertStoreImpl::EnsureCacheDirectories() const noexcept {
    const char* const ctl[] = {"ctl"};
    const char* const crl[] = {"crl"};
    char* ctlPath = joinTrustListPath(cacheDirectory_, ctl, 1);
    char* crlPath = joinTrustListPath(cacheDirectory_, crl, 1);
    // The cached lists decide what is trusted: only the agent may read or replace them.
    const bool made = ctlPath != nullptr && crlPath != nullptr &&
                      OsEnsurePrivateDirectory(cacheDirectory_) == 0 &&
                      OsEnsurePrivateDirectory(ctlPath) == 0 &&
                      OsEnsurePrivateDirectory(crlPath) == 0;
    std::free(ctlPath);
    std::free(crlPath);
    return made;
}

char* CTLCertStoreImpl::BuildCachePath(const IssuerFetchRequest& request) const noexcept {
    char name[kThumbprintFileNameSize] = {};
    if (!ThumbprintFileName(request.thumbprintLength, request.thumbprint, name, sizeof name)) {
        return nullptr;
    }
    const char* const pieces[] = {"ctl", "/", name};
    return joinTrustListPath(cacheDirectory_, pieces, 3);
}

char* CTLCertStoreImpl::BuildTrustListUrl(const IssuerFetchRequest& request) const noexcept {
    char name[kThumbprintFileNameSize] = {};
    if (baseAddress_ == nullptr || std::strlen(baseAddress_) < 2 ||
        !ThumbprintFileName(request.thumbprintLength, request.thumbprint, name, sizeof name)) {
        return nullptr;
    }
    const char* const pieces[] = {"ctl/", name};
    return joinTrustListPath(baseAddress_, pieces, 2);
}

int CTLCertStoreImpl::LoadTrustListForThumbprint(const IssuerFetchRequest& request) noexcept {
    if (cacheDirectory_ == nullptr) {
        return kTrustListInvalidArgument;
    }
    if (!EnsureCacheDirectories()) {
        return kTrustListNoCacheFolder;
    }
    char* cachePath = BuildCachePath(request);
    if (cachePath == nullptr) {
        return kTrustListNoMemory;
    }
    CountedPtr<X509CertificateCollection> loaded;
    int result = 0;
    if (LoadTrustListFile(cachePath, loaded)) {
        result = InstallCertificates(loaded);
    } else {
        OsDeleteFile(cachePath, nullptr);
        result = DownloadTrustList(request, cachePath);
    }
    std::free(cachePath);
    return result;
}

int CTLCertStoreImpl::DownloadTrustList(const IssuerFetchRequest& request,
                                        const char* cachePath) noexcept {
    char* url = BuildTrustListUrl(request);
    if (url == nullptr) {
        return kTrustListNoMemory;
    }
    AuthenticodeHttpClientInterface* client =
        verifying_ != nullptr ? verifying_->GetHttpClient() : nullptr;
    if (client == nullptr) {
        std::free(url);
        return kTrustListNoHttpClient;
    }
    ByteArray body;
    const int fetched =
        client->Get(body, url, std::strlen(url), kTrustListDownloadTimeoutSeconds,
                    kTrustListMaximumDownloadSize, request.extraHeaders, kUserAgentLong);
    std::free(url);
    if (fetched != kHttpGetSuccess) {
        return fetched;
    }
    CountedPtr<X509CertificateCollection> loaded;
    if (!LoadTrustList(body, loaded)) {
        return kTrustListRejected;
    }
    WriteByteArrayToFile(cachePath, body);
    return InstallCertificates(loaded);
}

int CTLCertStoreImpl::InstallCertificates(
    const CountedPtr<X509CertificateCollection>& loaded) noexcept {
    if (loaded.isNull()) {
        return kTrustListInvalidArgument;
    }
    if (certificates_.isNull()) {
        certificates_ = loaded;
        return kTrustListLoaded;
    }
    return certificates_->AddRange(loaded.get(), false) ? kTrustListLoaded : kTrustListNoMemory;
}

bool CTLCertStoreImpl::LoadTrustList(const ByteArray& bytes,
                                     CountedPtr<X509CertificateCollection>& out) noexcept {
    const CountedPtr<CPKCS7::ContentInfo> outer = ParseContentInfo(bytes, false);
    if (outer.isNull() || !outer->GetContentType().equals(kPkcs7SignedDataOid)) {
        return false;
    }
    const CountedPtr<CPKCS7::SignedData> signedData = ParseSignedData(outer->GetContent(), false);
    if (signedData.isNull() || signedData->GetContentInfo().isNull() ||
        !signedData->GetContentInfo()->GetContentType().equals(kPkcs7CtlContentOid) ||
        signedData->GetCertificates().isNull()) {
        return false;
    }
    if (VerifySignerChain(signedData.get(), verifying_, time_, flags_, kPkcs7CtlContentOid) != 0) {
        return false;
    }
    // The signed bytes are the OCTET STRING's contents: the list itself.
    const unsigned char* content = nullptr;
    int64_t length = 0;
    ByteArray listBytes;
    if (!GetInnerContent(signedData->GetContentInfo()->GetContent(), content, length,
                         &kTrustListContentTag) ||
        !listBytes.assignBytes(length, content)) {
        return false;
    }
    const CountedPtr<CertificateTrustList> list = ParseCertificateTrustList(listBytes);
    if (list.isNull() ||
        !MatchTrustListCertificates(list.get(), signedData->GetCertificates().get())) {
        return false;
    }
    out = signedData->GetCertificates();
    return true;
}

bool CTLCertStoreImpl::LoadTrustListFile(const char* path,
                                         CountedPtr<X509CertificateCollection>& out) noexcept {
    ByteArray bytes;
    return ReadFileToByteArray(path, bytes) && LoadTrustList(bytes, out);
}

bool ReadFileToByteArray(const char* path, ByteArray& out) noexcept {
    if (path == nullptr) {
        return false;
    }
    OsFile* file = OsFileOpen(path, nullptr, kTrustListReadAccess, kOsOpenExisting);
    if (file == nullptr) {
        return false;
    }
    const int64_t size = OsFileGetSize(file);
    bool read = size >= 0 && size <= kTrustListMaximumFileSize && out.setLength(size);
    if (read && size > 0) {
        read = OsFileRead(file, out.data(), static_cast<uint64_t>(size)) == size;
    }
    OsFileClose(file);
    return read;
}

bool WriteByteArrayToFile(const char* path, const ByteArray& bytes) noexcept {
    if (path == nullptr || bytes.isEmpty()) {
        return false;
    }
    OsFile* file = OsFileOpen(path, nullptr, kTrustListWriteAccess, kOsCreateAlways);
    if (file == nullptr) {
        return false;
    }
    const int64_t written = OsFileWrite(file, bytes.data(), static_cast<uint64_t>(bytes.length()));
    OsFileClose(file);
    if (written != bytes.length()) {
        OsDeleteFile(path, nullptr);
        return false;
    }
    return true;
}
