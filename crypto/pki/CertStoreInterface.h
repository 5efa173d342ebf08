#pragma once
// `CertStoreInterface`: a source of extra certificates, revocation lists and callbacks that a
// `TrustStore` may draw on (TrustStore.h), and the records that cross it. The trust-list store
// implements it; the store only points to its source, which must outlive it.
//
// Enumerations: passing null starts one, passing the last record returned gives the next, and
// at the end the record passed in is freed and null comes back. A record's DER bytes belong to
// the source and stay valid while the source holds that certificate: a user copies what it
// keeps.
//
// Callbacks share one shape, (context, argument) -> result:
// - kind 1, registered by a store with `SetCallback`: the source's contents changed; called
//   with the context given at registration and no argument;
// - kind 2, handed out by `GetCallback`: a trust decision while a chain is built, called with
//   the source and the chain builder's request;
// - kind 3, handed out by `GetCallback`: fetch the issuers of a certificate, called with the
//   source and an `IssuerFetchRequest`; 0 when the source now holds what it found.

#include <cstddef>
#include <cstdint>

#include "crypto/core/CountedPtr.h"
#include "crypto/pki/CrlList.h"

class X509Extension;

inline constexpr int32_t kCertStoreCallbackChanged = 1;
inline constexpr int32_t kCertStoreCallbackTrust = 2;
inline constexpr int32_t kCertStoreCallbackFetchIssuer = 3;

using CertStoreCallback = int (*)(void* context, void* argument);

// Kind of a `CertificateContext`.
inline constexpr int32_t kCertificateContextCertificate = 1;

// Made by `EnumCertificates` on the C heap; freed by the enumeration's end.
struct CertificateContext {
    int32_t kind;
    const unsigned char* der;
    size_t derLength;
    void* reserved;
    // The index of the certificate described, plus 1.
    size_t nextIndex;
};

// Made by `EnumCrls`; only `source` is read by users.
struct CrlContext {
    void* reserved[3];
    const CrlSource* source;
};

// The argument of a kind-3 callback: the SHA-1 thumbprint of the certificate whose issuers are
// wanted, and header text for the download (NULL, empty, or complete lines ending CR LF).
struct IssuerFetchRequest {
    const unsigned char* thumbprint;
    size_t thumbprintLength;
    const char* extraHeaders;
};

class CertStoreInterface {
public:
    virtual ~CertStoreInterface() = default;

    // Prepares the source for enumeration.
    virtual bool Open() = 0;
    // Drops what `Open` loaded.
    virtual bool Close() = 0;
    // At least one certificate is available.
    virtual bool HasCertificates() = 0;
    virtual CertificateContext* EnumCertificates(CertificateContext* previous) = 0;
    virtual CrlContext* EnumCrls(CrlContext* previous) = 0;
    // Registers (or, with a null function, removes) the callback of `kind`; 0 when refused.
    virtual int SetCallback(int32_t kind, CertStoreCallback function, void* context) = 0;
    // The source's callback of `kind` into `function`; false, with `function` untouched, when
    // the source has none of that kind. True with a null function is possible (an empty slot).
    virtual bool GetCallback(int32_t kind, CertStoreCallback* function) = 0;
    // An extension the source wants installed on that certificate as its extended key usage;
    // empty when none.
    virtual CountedPtr<X509Extension> GetCertificateExtension(
        const CertificateContext* context) = 0;
};
