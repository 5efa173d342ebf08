#pragma once
// `X509Certificate`: one parsed X.509 certificate (RFC 5280) with the raw encodings that chain
// building, trust lists and signed data need, its key made into a verifier, and the relation
// to a candidate issuer.
//
// Made by `CreateCertificate` from DER or PEM and shared through `CountedPtr`. Every field is
// fixed by parsing, except the caches (TBS hash, issuer and subject text, the RSA key that
// its verifiers share, the authority and subject key identifiers, the CA extensions' facts)
// that the first caller
// fills under the certificate's own spin lock, the self-issued verdict (an atomic word that
// every computing thread sets to the same value), and the extended key usage that
// `SetExtendedKeyUsage` installs, which its caller does before sharing the certificate. So a
// certificate may be read by several threads at once. The name nodes were split to their
// leaves while parsing, so reading them changes nothing.
//
// The encoding and its parts are views on the bytes given to `CreateCertificate`, which the
// caller must no longer write; `CopyEncoded` gives a private copy.
//
// What parsing deliberately does not check (stored certificates that other readers take must
// read here too): the inner signature algorithm, the number of TBS elements, bytes after the
// certificate, unknown extensions (critical or not). A key algorithm other than elliptic curve,
// Ed25519 or Ed448 (DSA, for one) is taken as RSA, so its verifier fails. An extensions element
// [3] holding other than exactly one element leaves the certificate without extensions.
// Signatures by ecdsa-with-SHA1 or ecdsa-with-SHA224 never verify.
//
// Nothing throws or logs: failures are false, null or an empty pointer.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crypto/core/ASN1.h"
#include "crypto/core/AlgorithmIdentifier.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/pki/NameText.h"
#include "crypto/pki/X509Extension.h"
#include "crypto/pubkey/AsymmetricAlgorithm.h"
#include "crypto/pubkey/RsaKey.h"

// Key families of `GetPublicKeyKind` (the numbers of `AsymmetricAlgorithmType`).
enum X509PublicKeyKind : int32_t {
    kPublicKeyRsa = 1,
    kPublicKeyEllipticCurve = 2,
    kPublicKeyEd25519 = 3,
    kPublicKeyEd448 = 4,
};

// Bits of `GetIssuerRelation`'s word: the low byte says that the candidate issued the
// certificate (by key identifier or name); the upper 32 bits say that the signature was not
// checked or did not verify.
inline constexpr uint64_t kIssuerRelationIssued = 0x1;
inline constexpr uint64_t kIssuerRelationUnverified = uint64_t{8} << 32;

// The least `GetSignatureCheckWork` answers: a check whose key does not build, or whose
// signature does not fit it, still parses, copies and hashes (about 2 us, an eighth of an
// RSA-2048 check).
inline constexpr uint64_t kSignatureCheckMinimumWork = 4096;

// The most one check of a signature by a key that a peer or a file supplies may cost: keys
// dearer than this are refused without the check being made. It holds every key in real use
// with room to spare: RSA-8192 with e = 65537 is 311,296, P-521 860,000, RSA-4096 with a
// 64-bit exponent 524,288; RSA-16384 with e = 65537 is 1,245,184, and 16384 bits with a 64-bit
// exponent 2^23, 5 ms each (bench preset). It is an eighth of a chain build's bound
// (`kChainMaxSignatureWork`), so no single certificate can spend a bound alone.
inline constexpr uint64_t kSignatureCheckMaximumWork = uint64_t{1} << 20;

// Whether `work` more fits beside `spent` within `limit`; the comparison cannot wrap, whatever
// the three are.
constexpr bool SignatureWorkFits(uint64_t spent, uint64_t work, uint64_t limit) noexcept {
    return work <= limit && spent <= limit - work;
}

// One acceptable DER encoding of a whole subject Name.
struct SubjectEncoding {
    const unsigned char* bytes;
    size_t length;
};
struct SubjectEncodingList {
    int32_t count;
    const SubjectEncoding* entries;
};

// Modes of `SubjectCheck`.
inline constexpr int32_t kSubjectCheckEncoding = 1;  // the subject is one of `encodings`
inline constexpr int32_t kSubjectCheckExact = 2;     // `attributes` exactly
inline constexpr int32_t kSubjectCheckAtLeast = 3;   // `attributes`, extra attributes allowed

// A caller's expectation of a subject: the mode picks which list is read.
struct SubjectCheck {
    int32_t mode;
    const SubjectEncodingList* encodings;  // mode 1
    const NameAttributeList* attributes;   // modes 2 and 3
};

// Results of `MatchesSubjectCheck`.
inline constexpr int32_t kSubjectNoMatch = 1;
inline constexpr int32_t kSubjectMatch = 2;
inline constexpr int32_t kSubjectNoList = 3;

// What the basic constraints and key usage extensions say, as the chain's CA test reads them:
// whether each is there and decoded, and the fields as decoding left them (also when it
// failed part way).
struct CaExtensionFacts {
    bool hasBasicConstraints = false;
    bool basicConstraintsDecoded = false;
    bool isCa = false;
    int32_t pathLength = BasicConstraintsExtension::kNoPathLength;
    bool hasKeyUsage = false;
    bool keyUsageDecoded = false;
    uint16_t keyUsage = 0;
};

class X509Certificate {
public:
    X509Certificate() noexcept = default;
    X509Certificate(const X509Certificate&) = delete;
    X509Certificate& operator=(const X509Certificate&) = delete;
    ~X509Certificate();

    // The encoding as given (bytes after the certificate included).
    const ByteArray& GetEncoded() const noexcept { return encoded_; }
    // The same in new storage of its own.
    bool CopyEncoded(ByteArray& out) const noexcept;
    const ByteArray& GetTbs() const noexcept { return tbs_; }
    // Empty nodes (tag 0, no bytes) when the position held no SEQUENCE.
    ASN1& GetIssuer() noexcept { return issuer_; }
    ASN1& GetSubject() noexcept { return subject_; }
    int64_t GetNotBefore() const noexcept { return notBefore_; }
    int64_t GetNotAfter() const noexcept { return notAfter_; }
    // 1 plus the first content byte of the explicit version; 1 without one.
    int32_t GetVersion() const noexcept { return version_; }
    // The content octets of serialNumber, a leading zero byte kept.
    const ByteArray& GetSerial() const noexcept { return serial_; }
    const ByteArray& GetIssuerUniqueId() const noexcept { return issuerUniqueId_; }
    const ByteArray& GetSubjectUniqueId() const noexcept { return subjectUniqueId_; }
    // The outer signatureAlgorithm.
    const CountedPtr<AlgorithmIdentifier>& GetSignatureAlgorithm() const noexcept {
        return signatureAlgorithm_;
    }
    // subjectPublicKey without its unused-bit count.
    const ByteArray& GetPublicKey() const noexcept { return publicKey_; }
    const ByteArray& GetSubjectPublicKeyInfo() const noexcept { return subjectPublicKeyInfo_; }
    // DER of the key algorithm's parameters; empty without them.
    const ByteArray& GetPublicKeyParameters() const noexcept { return publicKeyParameters_; }
    int32_t GetPublicKeyKind() const noexcept { return publicKeyKind_; }
    // The curve id of CurveParameters.h; 0 for none or a curve outside the three.
    int32_t GetCurve() const noexcept { return curve_; }
    bool IsEllipticCurveKey() const noexcept { return publicKeyKind_ == kPublicKeyEllipticCurve; }
    // May be null.
    const CountedPtr<X509ExtensionCollection>& GetExtensions() const noexcept {
        return extensions_;
    }
    // The issuer and subject encodings are the same bytes.
    bool HasEqualIssuerAndSubject() noexcept { return issuer_.equals(subject_); }

    // notBefore <= time <= notAfter.
    bool IsTimeValid(int64_t time) const noexcept {
        return notBefore_ <= time && time <= notAfter_;
    }

    // The digest of the TBS by the signature algorithm's hash, computed once. False without a
    // hash id the library knows (Ed448 has none).
    bool GetTbsHash(ByteArray& out) const noexcept;
    // The signature as the verifiers take it: the bytes themselves for the RSA, ECDSA (SHA-256
    // and up), Ed25519 and Ed448 algorithms; for DSA with SHA-1 the 40 bytes r || s, each
    // right-aligned in 20 (the last 20 of a longer value). False for every other algorithm.
    bool GetSignatureValue(ByteArray& out) const noexcept;
    // The key as an RSA key: modulus and exponent INTEGERs, one leading zero of the modulus
    // dropped; empty when it does not read or build.
    CountedPtr<RSACryptoServiceProvider> CreateRsaPublicKey() const noexcept;
    // What that key would answer (RsaKey.h), read from the key's numbers without building it;
    // false when they do not read or would not build. Kept once read (under the lock).
    bool GetRsaKeyFigures(RsaKeyFigures& out) const noexcept;
    // A verifier holding this certificate's key, by its kind; empty when the key does not
    // build. An RSA or ECDSA key is built once and shared by every verifier of the
    // certificate (the one keeps its Montgomery constants, the other its tables of Q after
    // its second verification, and no verifier can change either); only a key that built is
    // kept, so a failed one is tried again.
    CountedPtr<AsymmetricSignatureDeformatter> CreateSignatureVerifier() const noexcept;
    // Whether this certificate's signature verifies with `issuer`'s key: over the TBS itself
    // for Ed25519 and Ed448, over its hash otherwise. False for a null issuer and for any
    // failure on the way.
    bool VerifySignedBy(const X509Certificate* issuer) const noexcept;

    // Whether `candidate` issued this certificate: by key identifiers when this certificate's
    // authority key identifier and the candidate's subject key identifier are both present,
    // else by the exact bytes of issuer and subject names. A certificate asked about itself is
    // no issuer when its authority key identifier differs from its subject key identifier (or
    // it has none). With `verify` the signature is checked too. 0 for a null candidate.
    uint64_t GetIssuerRelation(X509Certificate* candidate, bool verify) noexcept;
    // Its own issuer by the relation above (the signature is not checked); computed once.
    bool IsSelfIssued() noexcept;
    // `VerifySignedBy` of itself, kept once it verified: a trusted root's self-signature is
    // checked on every path that reaches the root, and the store's root object serves every
    // chain.
    bool VerifiesOwnSignature() noexcept;
    // Whether `VerifiesOwnSignature` has kept its verdict, so that asking again costs nothing.
    bool HasVerifiedOwnSignature() const noexcept {
        return selfSigned_.load(std::memory_order_relaxed);
    }
    // What one check of a signature by this certificate's key costs, in products of two 64-bit
    // limbs as `RSACryptoServiceProvider::GetPublicOperationWork` counts them: an RSA key's
    // own figure (`GetRsaKeyFigures`, so that weighing a key builds nothing), a fixed figure per
    // curve and Edwards form measured against RSA, and at least `kSignatureCheckMinimumWork`,
    // the figure of a key that fails before any arithmetic. A chain build and the signer check
    // of signed data bound their checks by it.
    uint64_t GetSignatureCheckWork() const noexcept;

    // The digest of the whole encoding by the hash of that id (HashAlgorithm.h; 3 is SHA-1).
    bool GetThumbprint(uint32_t hashId, ByteArray& out) const noexcept;

    // Name texts (NameText.h), made once and owned by the certificate; null when memory ran
    // out (a later call tries again).
    const wchar_t* GetIssuerText() noexcept;
    const wchar_t* GetSubjectText() noexcept;
    // The value element of the subject's first commonName, RDNs in order; null without one.
    ASN1* FindSubjectCommonName() noexcept;

    // Same serial bytes and issuer encoding; false for null.
    bool HasSameSerialAndIssuer(X509Certificate* other) noexcept;
    // Same serial bytes and subject encoding; false for null.
    bool HasSameSerialAndSubject(X509Certificate* other) noexcept;
    // Serial bytes, then issuer encodings, as `ByteArray::compare` orders them.
    int32_t CompareSerialAndIssuer(X509Certificate* other) noexcept;
    // The order of sorted collections: encoding lengths, then bytes; -2 when either is null.
    static int32_t CompareEncoding(const X509Certificate* first,
                                   const X509Certificate* second) noexcept;

    // 1 no match, 2 match, 3 no record or no list. Mode 1: the subject's encoding is one of the
    // list (an empty list matches nothing); modes 2 and 3: `MatchNameAttributes` answers 7, or
    // in mode 3 also 6. Any other mode: 1.
    int32_t MatchesSubjectCheck(const SubjectCheck* check) noexcept;
    // Whether the subject's encoding is one of the list; false for null.
    bool MatchesSubjectEncodings(const SubjectEncodingList* list) noexcept;

    // The basic constraints and key usage as decoded; kept (under the lock) once every present
    // one decoded, else decoded again next time. Every candidate path of a chain asks each of
    // its certificates, and decoding both each time was 2 % of a PKITS chain build (callgrind).
    CaExtensionFacts GetCaExtensionFacts() noexcept;

    // Makes an empty collection when there is none, then installs `extension` as the extended
    // key usage ("2.5.29.37"), replacing one that is there (a null extension installs nothing).
    // Only before the certificate is shared. False when memory runs out.
    bool SetExtendedKeyUsage(const CountedPtr<X509Extension>& extension) noexcept;

private:
    friend bool ParseCertificate(X509Certificate& certificate, const ByteArray& der) noexcept;

    // The certificate's spin lock over the caches.
    void Lock() const noexcept;
    void Unlock() const noexcept;
    // Fills `cache` from `name` once, under the lock.
    const wchar_t* NameTextOnce(ASN1& name, wchar_t*& cache) noexcept;
    // The key identifier of this certificate's extension of `oid` as the typed class reads it;
    // empty when absent or unread. Kept in `cache` once read (under the lock): every parent
    // search asks each candidate again, and decoding the extension each time was 3 % of a PKITS
    // chain build (callgrind). An empty answer is not kept, so it is read again.
    template <typename Extension>
    ByteArray KeyIdentifierOf(const char* oid, ByteArray& cache) const noexcept;
    // The modulus (one leading zero dropped) and exponent of the key read as RSA numbers.
    bool ReadRsaNumbers(ByteArray& modulus, ByteArray& exponent) const noexcept;
    // The RSA key that every verifier of this certificate shares, built on first need (under
    // the lock); empty when it does not build, and then tried again next time.
    CountedPtr<RSACryptoServiceProvider> VerifierRsaKey() const noexcept;

    mutable std::atomic<uint32_t> lock_{0};
    ByteArray encoded_;
    ByteArray tbs_;
    int64_t notBefore_ = 0;
    int64_t notAfter_ = 0;
    ASN1 issuer_;
    wchar_t* issuerText_ = nullptr;
    ByteArray publicKeyParameters_;
    ASN1 subject_;
    wchar_t* subjectText_ = nullptr;
    ByteArray publicKey_;
    ByteArray subjectPublicKeyInfo_;
    ByteArray signature_;
    CountedPtr<AlgorithmIdentifier> signatureAlgorithm_;
    mutable ByteArray tbsHash_;
    mutable CountedPtr<RSACryptoServiceProvider> verifierRsaKey_;
    mutable RsaKeyFigures rsaFigures_;
    mutable bool rsaFiguresKept_ = false;
    mutable CountedPtr<AsymmetricAlgorithm> verifierEccKey_;
    mutable ByteArray authorityKeyIdentifier_;
    mutable ByteArray subjectKeyIdentifier_;
    CaExtensionFacts caFacts_;
    bool caFactsKept_ = false;
    int32_t version_ = 1;
    ByteArray serial_;
    ByteArray issuerUniqueId_;
    ByteArray subjectUniqueId_;
    CountedPtr<X509ExtensionCollection> extensions_;
    std::atomic<int32_t> selfIssued_{-1};
    std::atomic<bool> selfSigned_{false};
    int32_t publicKeyKind_ = kPublicKeyRsa;
    int32_t curve_ = 0;
};

// Reads a DER certificate into a new (default) object; false at the first missing or malformed
// element, after which the object must be discarded.
bool ParseCertificate(X509Certificate& certificate, const ByteArray& der) noexcept;

// A certificate from DER, or from the "CERTIFICATE" PEM block when the first byte is '-'; empty
// for anything that does not read, or when memory runs out.
CountedPtr<X509Certificate> CreateCertificate(const ByteArray& bytes) noexcept;
