#pragma once
// `TrustStore`: the certificates, revocation lists and certificate source on which chains are
// built.
//
// It holds up to two fixed collections (kind 1, the trusted roots; kind 2, a second set the
// creator may add), an optional certificate source (CertStoreInterface.h, not owned), the
// revocation lists gathered from that source (each load takes the source's lists anew) and an
// optional HTTP client for issuer downloads (not owned). The general collection (kind 0) is made on
// first use from the kind-1 certificates and the source's certificates, sorted for binary search,
// and kept until the source reports a change (its kind-1 callback, `DropGeneralCollection`); a load
// that fails is not kept, so the next request tries again.
//
// Threads: several chains may be built on one store at once. The fixed collections do not
// change once the creator has filled them. The general collection and the revocation lists
// (which every load replaces) are guarded by the store's mutex: one thread loads while the
// others wait and then share the result.
//
// Nothing throws or logs.

#include <cstddef>
#include <cstdint>

#include "crypto/core/CountedPtr.h"
#include "crypto/pki/CrlList.h"
#include "crypto/pki/X509CertificateCollection.h"

class AuthenticodeHttpClientInterface;
class CertStoreInterface;
struct OsMutex;

// One DER certificate for `AddCertificates`.
struct DerBlob {
    const unsigned char* der;
    size_t length;
};

// Collection kinds of `GetCollection`.
inline constexpr int32_t kTrustCollectionGeneral = 0;
inline constexpr int32_t kTrustCollectionRoots = 1;
inline constexpr int32_t kTrustCollectionSecond = 2;

class TrustStore {
public:
    TrustStore() noexcept;
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    // Unregisters from the source and closes it, when one is set.
    ~TrustStore();

    // Whether the mutex could be made; a store without it must not be used.
    bool IsValid() const noexcept { return mutex_ != nullptr; }

    bool SetCertStore(CertStoreInterface* source) noexcept;
    CertStoreInterface* GetCertStore() const noexcept { return source_; }
    // Flags with 0x4, or a source set.
    bool UsesCertSource(uint32_t flags) const noexcept;
    void SetHttpClient(AuthenticodeHttpClientInterface* client) noexcept { httpClient_ = client; }
    AuthenticodeHttpClientInterface* GetHttpClient() const noexcept { return httpClient_; }

    // Fills collection `index` (0: kind 1, 1: kind 2) with the certificates of `blobs`, in
    // order. Count 0 releases that collection. The new collection replaces the old only when
    // every blob was a certificate and was added; otherwise false and the old one stays.
    bool AddCertificates(const DerBlob* blobs, size_t count, int32_t index) noexcept;
    // Makes kind 1 a new empty collection (false, and none, when memory runs out).
    bool ClearKind1Collection() noexcept;

    // Kinds 1 and 2: the stored collection (possibly null). Any other kind: the general
    // collection, loaded when there is none; null when the load fails.
    CountedPtr<X509CertificateCollection> GetCollection(int32_t kind) noexcept;
    bool ContainsCertificate(const X509Certificate* certificate, int32_t kind) noexcept;
    // The store's own copy of an equal certificate.
    CountedPtr<X509Certificate> FindCertificate(const X509Certificate* certificate,
                                                int32_t kind) noexcept;
    // Whether the revocation lists name the certificate (by issuer encoding and serial bytes);
    // `value` gets the word the source attached to it.
    bool IsRevoked(X509Certificate* certificate, uintptr_t* value) noexcept;

    // Forgets the general collection; the kind-1 callback the store registers with its source.
    void DropGeneralCollection() noexcept;
    // Sets the general collection as given.
    void SetGeneralCollection(const CountedPtr<X509CertificateCollection>& collection) noexcept;
    // Unregisters from the source and answers its `Close`; true without a source.
    bool DetachCertStore() noexcept;

    // The store's mutex (recursive), for callers that read the general collection's state.
    void Lock() noexcept;
    void Unlock() noexcept;

private:
    // The callback shape of CertStoreInterface.h, with the store as context.
    static int DropGeneralCollectionCallback(void* store, void* argument) noexcept;
    // Called with the mutex held.
    CountedPtr<X509CertificateCollection> LoadGeneralCollection() noexcept;

    CountedPtr<X509CertificateCollection> roots_;
    CountedPtr<X509CertificateCollection> second_;
    CrlList crls_;
    CountedPtr<X509CertificateCollection> general_;
    CertStoreInterface* source_ = nullptr;
    OsMutex* mutex_ = nullptr;
    AuthenticodeHttpClientInterface* httpClient_ = nullptr;
};
