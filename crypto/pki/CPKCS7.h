#pragma once
// PKCS#7 (RFC 2315) ContentInfo and SignedData: reading, the signature of the single signer
// checked against the certificates the message carries, the signer's chain built on a
// `TrustStore`, and the reader of signed catalogs (`CPKCS7::MSCatalog`) with its hash look-up.
//
// Objects live in `RefCountObj` holders; a reader that fails hands out an empty pointer. The
// nodes and byte arrays read are views on the caller's bytes, which must not change while the
// objects live. One object belongs to one thread at a time. Nothing throws or logs.
//
// Where this reader is stricter than the format allows: the signed content must be present.
// A detached signature (no content in the inner ContentInfo) is refused with 17 even when its
// authenticated attributes would verify, since the message digest could not be compared.

#include <cstddef>
#include <cstdint>

#include "crypto/core/ASN1.h"
#include "crypto/core/AlgorithmIdentifier.h"
#include "crypto/core/ByteArray.h"
#include "crypto/core/CArrayNoThrow.h"
#include "crypto/core/CountedPtr.h"
#include "crypto/core/StringBuffer.h"
#include "crypto/pki/X509CertificateCollection.h"

class HashAlgorithm;
class TrustStore;
class X509Chain;

inline constexpr char kPkcs7SignedDataOid[] = "1.2.840.113549.1.7.2";
inline constexpr char kPkcs7ContentTypeAttributeOid[] = "1.2.840.113549.1.9.3";
inline constexpr char kPkcs7MessageDigestAttributeOid[] = "1.2.840.113549.1.9.4";
inline constexpr char kPkcs7TimeStampTokenOid[] = "1.2.840.113549.1.9.16.1.4";
inline constexpr char kPkcs7CtlContentOid[] = "1.3.6.1.4.1.311.10.1";

// Results of the signed-data operations (besides the chain results of X509Chain.h).
inline constexpr int kPkcs7Success = 0;
inline constexpr int kPkcs7DigestMismatch = 2;
inline constexpr int kPkcs7NoHash = 5;
inline constexpr int kPkcs7NoMemory = 12;
inline constexpr int kPkcs7Malformed = 17;
inline constexpr int kPkcs7NullArgument = 18;
inline constexpr int kPkcs7InvalidArgument = 21;
inline constexpr int kPkcs7CatalogNotOneElement = 25;
inline constexpr int kPkcs7WrongType = 27;
inline constexpr int kPkcs7AttributeMissing = 28;
inline constexpr int kPkcs7NoSigner = 29;
inline constexpr int kPkcs7UnsupportedKey = 58;

// The signer's signature is checked against each carried certificate that names the signer,
// and the carried certificates are not signed: whoever carries the message can add any number
// of such copies. Their checks may cost this much together, in the units of
// `X509Certificate::GetSignatureCheckWork` (215 checks by RSA-2048 keys with e = 65537, 26 by
// P-256 keys, half a chain build's bound), and a copy whose key is dearer than
// `kSignatureCheckMaximumWork` is not checked at all. The real signer is found unless
// hundreds of ordinary copies stand before it.
inline constexpr uint64_t kSignerMaxSignatureWork = uint64_t{1} << 22;

namespace CPKCS7 {

class ContentInfo {
public:
    const StringBuffer& GetContentType() const noexcept { return contentType; }
    // The complete [0] element; empty when absent.
    const ByteArray& GetContent() const noexcept { return content; }
    // Position just past the ContentInfo's contents in the bytes it was read from.
    size_t GetEncodedEnd() const noexcept { return encodedEnd; }

    StringBuffer contentType;
    ByteArray content;
    size_t encodedEnd = 0;
};

class SignerInfo {
public:
    SignerInfo() noexcept = default;
    SignerInfo(const SignerInfo&) = delete;
    SignerInfo& operator=(const SignerInfo&) = delete;
    ~SignerInfo();

    // 0 with the Attribute node of type `oid`; 28 when there is none, 17 for a malformed
    // attribute met on the way, 12 for a node that is not valid.
    int FindAuthenticatedAttribute(const char* oid, ASN1*& attribute) noexcept;
    // 0, 27 for another type, or the look-up's code.
    int CheckContentTypeAttribute(const char* expected) noexcept;
    // 0, 2 for another digest, or the look-up's code.
    int CheckMessageDigestAttribute(const ByteArray& digest) noexcept;
    // The [0] attributes re-tagged as the SET that was signed, in storage of its own.
    bool EncodeAuthenticatedAttributes(ByteArray& out) const noexcept;
    // Issuer encoding and serial number equal the certificate's (never by key identifier).
    bool SignerMatchesCertificate(X509Certificate* certificate) const noexcept;
    // The hash id of the digest algorithm; 0 when the table does not know it.
    uint32_t GetDigestHashId() const noexcept;

    int32_t version = 0;
    StringBuffer digestAlgorithm;
    CArrayNoThrow<ASN1> authenticatedAttributes;
    ByteArray authenticatedAttributesEncoding;
    CArrayNoThrow<ASN1> unauthenticatedAttributes;
    ByteArray encryptedDigest;
    ByteArray issuerEncoding;
    wchar_t* issuerText = nullptr;
    ByteArray serialNumber;
    ByteArray subjectKeyIdentifier;
};

class SignedData {
public:
    SignedData() noexcept = default;
    SignedData(const SignedData&) = delete;
    SignedData& operator=(const SignedData&) = delete;

    const CountedPtr<X509CertificateCollection>& GetCertificates() const noexcept {
        return certificates;
    }
    const CountedPtr<ContentInfo>& GetContentInfo() const noexcept { return contentInfo; }
    const CountedPtr<SignerInfo>& GetSignerInfo() const noexcept { return signerInfo; }
    // A copy of the signer's digest algorithm text; false without a signer or memory.
    bool GetDigestAlgorithm(StringBuffer& out) const noexcept;
    const CountedPtr<X509Certificate>& GetSignerCertificate() const noexcept {
        return signerCertificate;
    }
    const CountedPtr<X509Chain>& GetChain() const noexcept { return chain; }

    int32_t version = 1;
    CArrayNoThrow<CountedPtr<AlgorithmIdentifier>> digestAlgorithms;
    bool signerHasAuthenticatedAttributes = true;
    CountedPtr<ContentInfo> contentInfo;
    CountedPtr<X509CertificateCollection> certificates;
    CArrayNoThrow<ByteArray> crls;
    CountedPtr<SignerInfo> signerInfo;
    CountedPtr<X509Certificate> signerCertificate;
    CountedPtr<X509Chain> chain;
    bool chainVerified = false;
    // What the last `VerifySigner` spent: the checks it made and their work together (keys
    // refused unchecked included), at most `kSignerMaxSignatureWork`.
    int64_t signerChecks = 0;
    uint64_t signerCheckWork = 0;
};

// A signed catalog: the inner ContentInfo's [0] element, shared.
class MSCatalog {
public:
    const ByteArray& GetContent() const noexcept { return content; }

    ByteArray content;
};

}  // namespace CPKCS7

// A ContentInfo SEQUENCE at the start of `bytes`. `lazy` leaves inner elements unsplit.
CountedPtr<CPKCS7::ContentInfo> ParseContentInfo(const ByteArray& bytes, bool lazy) noexcept;
// The SignedData inside the encoded [0] element `bytes` (a ContentInfo's content).
CountedPtr<CPKCS7::SignedData> ParseSignedData(const ByteArray& bytes, bool lazy) noexcept;

// The signer's signature over the content; `expected` is the content type the signed
// attributes must name. The certificate that verified becomes the signer certificate.
int VerifySigner(CPKCS7::SignedData* signedData, const char* expected) noexcept;
// `VerifySigner`, then the signer's chain on `store` with the carried certificates as extra
// ones (time-stamping usage for a time-stamp token, no usage check otherwise).
int VerifySignerChain(CPKCS7::SignedData* signedData, TrustStore* store, int64_t time,
                      uint32_t flags, const char* expected) noexcept;

// The content octets of the element inside the [0] element `bytes`: an OCTET STRING's bytes
// for data, the inner element's contents without tag and length otherwise. `expectedTag`,
// when given, must be the inner element's tag.
bool GetInnerContent(const ByteArray& bytes, const unsigned char*& content, int64_t& length,
                     const uint8_t* expectedTag) noexcept;
// Initialises `hash` and feeds it the signed data's inner content.
bool HashInnerContent(CPKCS7::SignedData* signedData, HashAlgorithm* hash,
                      const uint8_t* expectedTag) noexcept;
// The digest OID text of the hash's id (the DigestInfo table); null for id 8, unknown ids and
// a null hash.
const char* DigestOidOfHash(const HashAlgorithm* hash) noexcept;

// A signed catalog from ContentInfo bytes (no signature is checked here).
CountedPtr<CPKCS7::MSCatalog> CreateCatalog(const ByteArray& bytes) noexcept;
// Whether the catalog lists `hash` (SHA-1, id 3, or SHA-256, id 5). `found` is set only on a
// hit: callers initialise it.
int CatalogContainsHash(const ByteArray& content, uint32_t hashId, const unsigned char* hash,
                        size_t length, bool* found) noexcept;
