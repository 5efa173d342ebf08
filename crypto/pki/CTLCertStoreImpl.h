#pragma once
// `CTLCertStoreImpl`: a certificate source (CertStoreInterface.h) fed by signed certificate
// trust lists, either one file (file mode) or, in online mode, the list named by each leaf's
// SHA-1 thumbprint, read from a cache folder or downloaded from a PKI base address.
//
// A trust-list file is a PKCS#7 ContentInfo of SignedData (CPKCS7.h) whose content, of type
// 1.3.6.1.4.1.311.10.1, is one OCTET STRING holding a `CertificateTrustList`
// (CertificateTrustList.h). It is used only when its signer's chain verifies on the verifying
// `TrustStore` (with the verification time and chain flags the store was given) and every
// certificate it carries is named by its list, and no other. Files above 1 MiB from the cache
// and 10 MiB from the network are refused.
//
// Online mode, on the chain builder's kind-3 callback (`FetchIssuerCallback`): the list is
// looked for as "<cache>/ctl/<40 hex digits>.stl"; a cached file that fails the checks is
// deleted and the list downloaded from "<base>/ctl/<40 hex digits>.stl" with the verifying
// store's HTTP client (plain HTTP; the signature, not the transport, makes the list
// trustworthy), then cached. The folders are made 0755 (OsCreateDirectory): only their owner
// can plant a file there, and a planted file would still have to pass the checks. Each
// loaded list's certificates are appended to the store's certificates, which only grow until
// `Close`.
//
// The store keeps the verifying store by pointer: it must outlive this one. One thread at a
// time: a store shared by concurrent chain builds needs its users' serialisation. Nothing
// throws or logs; failures are false or the result codes below.

#include <cstddef>
#include <cstdint>

#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pki/CertStoreInterface.h"
#include "crypto/pki/X509CertificateCollection.h"

class TrustStore;

// Results of `FetchIssuerCallback` (besides the HTTP client's, AuthenticodeHttpClient.h).
inline constexpr int kTrustListLoaded = 0;
inline constexpr int kTrustListNoMemory = 12;  // also a thumbprint not of 20 bytes
inline constexpr int kTrustListInvalidArgument = 21;
inline constexpr int kTrustListNoCacheFolder = 39;
inline constexpr int kTrustListRejected = 40;
inline constexpr int kTrustListNoHttpClient = 57;

// Modes of the store.
inline constexpr int32_t kTrustListModeNone = 0;
inline constexpr int32_t kTrustListModeFile = 1;
inline constexpr int32_t kTrustListModeOnline = 2;

// Limits of a trust-list file read from disk and from the network, and the download's wait.
inline constexpr int64_t kTrustListMaximumFileSize = 0x100000;
inline constexpr uint64_t kTrustListMaximumDownloadSize = 0xA00000;
inline constexpr int32_t kTrustListDownloadTimeoutSeconds = 60;

class CTLCertStoreImpl final : public CertStoreInterface {
public:
    CTLCertStoreImpl() noexcept = default;
    CTLCertStoreImpl(const CTLCertStoreImpl&) = delete;
    CTLCertStoreImpl& operator=(const CTLCertStoreImpl&) = delete;
    ~CTLCertStoreImpl() override;

    // Online mode. The mode, verifying store, time and flags are set first; true when both
    // texts are given and copied (replacing earlier ones).
    bool Init(const char* baseAddress, const char* cacheDirectory, TrustStore* verifying,
              int64_t time, uint32_t flags) noexcept;
    // File mode with a copy of `path`; false for null or no memory.
    bool InitFromFile(const char* path, TrustStore* verifying, int64_t time,
                      uint32_t flags) noexcept;

    // File mode: loads the file and answers `HasCertificates`; online mode: true.
    bool Open() override;
    bool Close() override;
    bool HasCertificates() override;
    CertificateContext* EnumCertificates(CertificateContext* previous) override;
    CrlContext* EnumCrls(CrlContext* previous) override;
    // Refused (0): the store reports no changes.
    int SetCallback(int32_t kind, CertStoreCallback function, void* context) override;
    // Kind 3 only: `FetchIssuerCallback`.
    bool GetCallback(int32_t kind, CertStoreCallback* function) override;
    CountedPtr<X509Extension> GetCertificateExtension(const CertificateContext* context) override;

    int32_t GetMode() const noexcept { return mode_; }
    bool HasCacheDirectory() const noexcept { return cacheDirectory_ != nullptr; }
    const CountedPtr<X509CertificateCollection>& GetCertificates() const noexcept {
        return certificates_;
    }

    // The callback of kind 3: `store` is the CTLCertStoreImpl, `request` an
    // `IssuerFetchRequest`. 0 when a trust list for the thumbprint is now loaded.
    static int FetchIssuerCallback(void* store, void* request) noexcept;

    // Whether `bytes` are an acceptable trust list for this store (see the header); on
    // success `out` shares the list's certificates, otherwise it is untouched.
    bool LoadTrustList(const ByteArray& bytes, CountedPtr<X509CertificateCollection>& out) noexcept;
    // `ReadFileToByteArray`, then `LoadTrustList`.
    bool LoadTrustListFile(const char* path, CountedPtr<X509CertificateCollection>& out) noexcept;

private:
    int LoadTrustListForThumbprint(const IssuerFetchRequest& request) noexcept;
    int DownloadTrustList(const IssuerFetchRequest& request, const char* cachePath) noexcept;
    int InstallCertificates(const CountedPtr<X509CertificateCollection>& loaded) noexcept;
    int DecodeDistributionPoints() noexcept;
    bool EnsureCacheDirectories() const noexcept;
    // New C-heap texts (free()); null on failure.
    char* BuildCachePath(const IssuerFetchRequest& request) const noexcept;
    char* BuildTrustListUrl(const IssuerFetchRequest& request) const noexcept;
    CertificateContext* FillContext(CertificateContext* context, size_t index) noexcept;

    int32_t mode_ = kTrustListModeNone;
    TrustStore* verifying_ = nullptr;
    int64_t time_ = 0;
    uint32_t flags_ = 0;
    char* filePath_ = nullptr;
    char* baseAddress_ = nullptr;
    char* cacheDirectory_ = nullptr;
    ByteArray scratch_;
    CountedPtr<X509CertificateCollection> certificates_;
};

// The whole file into `out`: false when it cannot be opened, is above 1 MiB or is not read
// whole.
bool ReadFileToByteArray(const char* path, ByteArray& out) noexcept;
// Creates or truncates the file and writes the bytes; a short write deletes the file. False
// for a null path or no bytes.
bool WriteByteArrayToFile(const char* path, const ByteArray& bytes) noexcept;
