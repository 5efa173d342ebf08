/*
 * Reads PKCS #7 signed messages into records, verifies their signer and its certificate chain, and
 * looks up hashes in catalogs. `ParseContentInfo` yields a message's type and content, and
 * `ParseSignedData` turns that content into signed data with certificates, CRLs and the first
 * signer. `VerifySigner` digests the inner content, checks the signed attributes and tries the
 * matching certificates; `VerifySignerChain` runs it first and then builds a chain for the
 * certificate found. Parsers answer failure with a null pointer, checks with a code. Verification
 * writes its results into the signed data record, so runs over one record must not overlap.
 */
#include "crypto/pki/CPKCS7.h"

#include <cstdlib>
#include <cstring>

#include "crypto/core/HashAlgorithm.h"
#include "crypto/pki/NameText.h"
#include "crypto/pki/X509Chain.h"
#include "crypto/pubkey/RsaSignature.h"

namespace {

// These are whole identifier octets, with class and constructed bit: 0xA0 and 0xA1 are the
// constructed [0] and [1], while 0x80 below is the primitive [0] that carries a signer's key
// identifier.
constexpr uint8_t kPkcs7ContextZero = 0xA0;
constexpr uint8_t kPkcs7ContextOne = 0xA1;
constexpr uint8_t kPkcs7SetTag = 0x31;
constexpr uint8_t kPkcs7SequenceTag = 0x30;
constexpr uint8_t kPkcs7IntegerTag = 0x02;
constexpr uint8_t kPkcs7OctetStringTag = 0x04;
constexpr uint8_t kPkcs7OidTag = 0x06;
constexpr uint8_t kPkcs7KeyIdentifierTag = 0x80;

// Catalog list 1.3.6.1.4.1.311.12.1.1 and catalog list member (version 2)
// 1.3.6.1.4.1.311.12.1.3, as OBJECT IDENTIFIER content octets.
constexpr unsigned char kCatalogListOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                             0x82, 0x37, 0x0C, 0x01, 0x01};
constexpr unsigned char kCatalogMemberOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                               0x82, 0x37, 0x0C, 0x01, 0x03};

// False also when the node is no OBJECT IDENTIFIER or its text cannot be produced, so callers that
// must tell a wrong tag from another identifier test the tag first.
bool isOid(ASN1& node, const char* text) noexcept {
    StringBuffer oid;
    return node.tag() == kPkcs7OidTag && node.getOidString(oid) && oid.equals(text);
}

// The first content byte of an INTEGER with at least one.
bool readSmallVersion(ASN1& node, int32_t& version) noexcept {
    if (node.tag() != kPkcs7IntegerTag || node.valueLength() < 1) {
        return false;
    }
    version = node.getValue().at(0);
    return true;
}

// The contents of the element at `offset` of `bytes` (an indefinite one without its closing
// pair); false when it runs past the end.
bool elementContents(const ByteArray& bytes, int64_t offset, int64_t& start,
                     int64_t& length) noexcept {
    const ASN1Header header = ASN1::readHeader(bytes, offset);
    if (!header.valid) {
        return false;
    }
    // One tag octet, then the length octets. For 04 03 61 62 63 at offset 0 the contents start at
    // 2 and have length 3, which just fits the 5 bytes.
    start = offset + 1 + header.lengthOctets;
    // An indefinite element's content length counts its two closing zero octets. Fewer than two
    // would make the result negative, which the test below refuses.
    length = header.indefinite ? header.contentLength - 2 : header.contentLength;
    return length >= 0 && start + length <= bytes.length();
}

// Five elements are the least a signer can have: version, identifier, digest algorithm, signature
// algorithm and signature. Optional attributes before the signature algorithm move the last two
// back by one. On false the record may be partly filled, and `readSignedData` drops it.
bool readSignerInfo(CPKCS7::SignerInfo& signer, ASN1& sequence) noexcept {
    if (sequence.tag() != kPkcs7SequenceTag || sequence.childCount() < 5 ||
        !readSmallVersion(sequence.child(0), signer.version)) {
        return false;
    }
    ASN1& identifier = sequence.child(1);
    if (!identifier.ensureExpanded(false)) {
        return false;
    }
    if (identifier.tag() == kPkcs7KeyIdentifierTag && signer.version == 3) {
        // This form leaves the issuer encoding empty, so `SignerMatchesCertificate` matches no
        // certificate for such a signer.
        signer.subjectKeyIdentifier = identifier.getValue();
    } else {
        if (identifier.childCount() < 2 || !NameToText(identifier.child(0), signer.issuerText)) {
            return false;
        }
        // The encoding, not the text, is what certificates are compared with later.
        signer.issuerEncoding = identifier.child(0).getEncoded();
        signer.serialNumber = identifier.child(1).getValue();
    }
    ASN1& digest = sequence.child(2);
    if (!digest.ensureExpanded(false) || digest.childCount() < 1 ||
        digest.child(0).tag() != kPkcs7OidTag ||
        !digest.child(0).getOidString(signer.digestAlgorithm)) {
        return false;
    }
    ASN1& attributes = sequence.child(3);
    // Taken before the tag is known: in a signer without attributes this is the signature
    // algorithm. It may be used only while `authenticatedAttributes` is not empty, the condition
    // `VerifySigner` tests first.
    signer.authenticatedAttributesEncoding = attributes.getEncoded();
    int64_t signatureIndex = 4;
    if (attributes.tag() == kPkcs7ContextZero) {
        for (int64_t i = 0; i < attributes.childCount(); ++i) {
            if (!signer.authenticatedAttributes.add(attributes.child(i))) {
                return false;
            }
        }
        // With attributes the order is attributes 3, signature algorithm 4, signature 5; without
        // them it is signature algorithm 3, signature 4.
        signatureIndex = 5;
    }
    // The count of five checked at the start guarantees index 4 only, and a signer with attributes
    // needs index 5.
    if (!sequence.isValidIndex(signatureIndex)) {
        return false;
    }
    ASN1& signature = sequence.child(signatureIndex);
    if (signature.tag() == kPkcs7OctetStringTag) {
        signer.encryptedDigest = signature.getValue();
    } else {
        // Another tag does not fail the parse; the signer is kept with an empty signature.
        signer.encryptedDigest.clear();
    }
    if (sequence.isValidIndex(signatureIndex + 1) &&
        sequence.child(signatureIndex + 1).tag() == kPkcs7ContextOne) {
        ASN1& unauthenticated = sequence.child(signatureIndex + 1);
        for (int64_t i = 0; i < unauthenticated.childCount(); ++i) {
            if (!signer.unauthenticatedAttributes.add(unauthenticated.child(i))) {
                return false;
            }
        }
    }
    return true;
}

// The fixed part is version, digest algorithms and content info; optional certificates [0] and
// CRLs [1] follow, then the set of signers. A malformed fixed element, certificate or CRL list
// fails the whole parse, whereas an unreadable content info or signer only leaves its pointer null
// for later checks to notice.
bool readSignedData(CPKCS7::SignedData& data, ASN1& sequence, bool lazy) noexcept {
    if (sequence.tag() != kPkcs7SequenceTag || sequence.childCount() < 4 ||
        !readSmallVersion(sequence.child(0), data.version)) {
        return false;
    }
    ASN1& algorithms = sequence.child(1);
    if (algorithms.tag() != kPkcs7SetTag || !algorithms.ensureExpanded(false)) {
        return false;
    }
    for (int64_t i = 0; i < algorithms.childCount(); ++i) {
        ASN1& element = algorithms.child(i);
        if (!element.ensureExpanded(false)) {
            return false;
        }
        // The list is kept for callers; verification takes its hash from the signer's own digest
        // algorithm.
        CountedPtr<AlgorithmIdentifier> algorithm = CreateAlgorithmIdentifier(element);
        if (algorithm.isNull() || !data.digestAlgorithms.add(algorithm)) {
            return false;
        }
    }
    // May be null. `VerifySigner`, `HashInnerContent` and `CreateCatalog` each test for that
    // before they use it.
    data.contentInfo = ParseContentInfo(sequence.child(2).getEncoded(), lazy);
    data.certificates = RefCountObj<X509CertificateCollection>::create();
    if (data.certificates.isNull()) {
        return false;
    }
    // Index of the first element not yet read. The signers are at 3 with neither optional part, at
    // 4 with one of them and at 5 with both.
    int64_t next = 3;
    ASN1& certificates = sequence.child(3);
    if (certificates.tag() == kPkcs7ContextZero) {
        for (int64_t i = 0; i < certificates.childCount(); ++i) {
            ASN1& element = certificates.child(i);
            if (element.tag() != kPkcs7SequenceTag) {
                continue;  // attribute and other certificate forms are not ours to read
            }
            CountedPtr<X509Certificate> certificate = CreateCertificate(element.getEncoded());
            int64_t index = 0;
            // Unlike the skipped forms above, a SEQUENCE that does not read as a certificate fails
            // the whole message.
            if (certificate.isNull() ||
                !data.certificates->AddCertificate(certificate, &index, true)) {
                return false;
            }
        }
        next = 4;
    }
    data.crls.setSize(0);
    if (sequence.isValidIndex(next) && sequence.child(next).tag() == kPkcs7ContextOne) {
        ASN1& crls = sequence.child(next);
        if (!crls.ensureExpanded(false)) {
            return false;
        }
        for (int64_t i = 0; i < crls.childCount(); ++i) {
            // CRLs are kept as encoded bytes and are not parsed here.
            if (!data.crls.add(crls.child(i).getEncoded())) {
                return false;
            }
        }
        ++next;
    }
    if (sequence.isValidIndex(next)) {
        ASN1& signers = sequence.child(next);
        // Only the first signer is read; further ones are ignored.
        if (signers.childCount() > 0) {
            CountedPtr<CPKCS7::SignerInfo> signer = RefCountObj<CPKCS7::SignerInfo>::create();
            if (!signer.isNull() && readSignerInfo(*signer, signers.child(0))) {
                data.signerInfo = signer;
            }
        }
    }
    data.signerHasAuthenticatedAttributes =
        !data.signerInfo.isNull() && !data.signerInfo->authenticatedAttributes.isEmpty();
    return true;
}

// Closes the hash without adding data and takes the digest out. The object must be initialized
// again before it hashes anything else, as `VerifySigner` does between its two digests.
bool finishHash(HashAlgorithm& hash, ByteArray& out) noexcept {
    hash.TransformFinalBlock(nullptr, 0, 0);
    return out.assignBytes(hash.GetHashSize(), hash.GetHash());
}

// Whether the certificate verifies the signer's signature over `digest`; `unsupported` is set
// for an RSA key with an exponent the library refuses. The check counts against the signed
// data's bound (`kSignerMaxSignatureWork`) and is not made when it does not fit, nor when its
// key is dearer than any real signer's.
bool certificateVerifies(const X509Certificate& certificate, const CPKCS7::SignerInfo& signer,
                         const ByteArray& digest, uint32_t hashId, bool& unsupported,
                         CPKCS7::SignedData& signedData) noexcept {
    // A cheap test before any work is counted: the key must be longer than an eighth of the
    // signature. For a 256-byte signature, a key of 32 bytes is refused and one of 33 goes on; an
    // empty key is always refused.
    if (certificate.GetPublicKey().length() <= signer.encryptedDigest.length() / 8) {
        return false;
    }
    // A refused key was still read and weighed.
    const auto take = [&](uint64_t work) {
        // A key above the maximum is charged the minimum work and then refused, because `counted`
        // differs from `work`. Many such keys therefore still use up the bound, although none of
        // them is ever checked.
        const uint64_t counted =
            work > kSignatureCheckMaximumWork ? kSignatureCheckMinimumWork : work;
        if (!SignatureWorkFits(signedData.signerCheckWork, counted, kSignerMaxSignatureWork)) {
            return false;
        }
        signedData.signerCheckWork += counted;
        if (counted != work) {
            return false;
        }
        // Counts only the checks that go ahead, while the work total also holds the charge for
        // refused keys.
        ++signedData.signerChecks;
        return true;
    };
    if (certificate.GetPublicKeyKind() == kPublicKeyEllipticCurve) {
        // The charge comes before the verifier is created, so a key that does not fit the bound
        // costs nothing more.
        if (!take(certificate.GetSignatureCheckWork())) {
            return false;
        }
        CountedPtr<AsymmetricSignatureDeformatter> verifier = certificate.CreateSignatureVerifier();
        return !verifier.isNull() && verifier->VerifySignature(digest, signer.encryptedDigest);
    }
    // Ed25519 and Ed448 keys end here too: they do not read as RSA and are skipped. The key
    // is weighed before it is built, which costs more than the check for a dear one.
    RsaKeyFigures figures;
    if (!certificate.GetRsaKeyFigures(figures)) {
        return false;
    }
    // Returns before anything is charged. The flag stays set while `VerifySigner` tries other
    // certificates and decides the code only if none of them verifies.
    if (!figures.validExponent) {
        unsupported = true;
        return false;
    }
    if (!take(certificate.GetSignatureCheckWork())) {
        return false;
    }
    CountedPtr<RSACryptoServiceProvider> key = certificate.CreateRsaPublicKey();
    return !key.isNull() && VerifyRsaSignature(key.get(), digest, hashId, signer.encryptedDigest);
}

}  // namespace

namespace CPKCS7 {

// The record owns the issuer text that `NameToText` put there while the signer was read.
SignerInfo::~SignerInfo() {
    std::free(issuerText);
}

// The first attribute with the identifier wins and later ones are not looked at. A malformed
// attribute before it ends the search with an error, one after it goes unnoticed. `attribute` is
// set only on success and points into this signer's list, so it holds only as long as that list
// stays unchanged.
int SignerInfo::FindAuthenticatedAttribute(const char* oid, ASN1*& attribute) noexcept {
    for (ASN1& candidate : authenticatedAttributes) {
        if (candidate.childCount() < 1 || candidate.child(0).tag() != kPkcs7OidTag) {
            return kPkcs7Malformed;
        }
        if (!isOid(candidate.child(0), oid)) {
            continue;
        }
        // The callers read child 1, the set of values, without testing for it; this is their
        // guarantee.
        if (candidate.childCount() < 2) {
            return kPkcs7Malformed;
        }
        if (!candidate.isValid()) {
            return kPkcs7NoMemory;
        }
        attribute = &candidate;
        return kPkcs7Success;
    }
    return kPkcs7AttributeMissing;
}

int SignerInfo::CheckContentTypeAttribute(const char* expected) noexcept {
    ASN1* attribute = nullptr;
    const int found = FindAuthenticatedAttribute(kPkcs7ContentTypeAttributeOid, attribute);
    if (found != kPkcs7Success) {
        return found;
    }
    ASN1& values = attribute->child(1);
    // An attribute is a type followed by a set of values, and only the first value is considered.
    // A value of the wrong kind counts as malformed, a readable but different identifier as the
    // wrong type.
    if (values.childCount() < 1 || values.child(0).tag() != kPkcs7OidTag) {
        return kPkcs7Malformed;
    }
    return isOid(values.child(0), expected) ? kPkcs7Success : kPkcs7WrongType;
}

// When attributes are present the signature covers them and not the content, so this comparison is
// the one link between the content and the signature.
int SignerInfo::CheckMessageDigestAttribute(const ByteArray& digest) noexcept {
    ASN1* attribute = nullptr;
    const int found = FindAuthenticatedAttribute(kPkcs7MessageDigestAttributeOid, attribute);
    if (found != kPkcs7Success) {
        return found;
    }
    ASN1& values = attribute->child(1);
    if (values.childCount() < 1 || values.child(0).tag() != kPkcs7OctetStringTag) {
        return kPkcs7Malformed;
    }
    return values.child(0).valueEquals(digest) ? kPkcs7Success : kPkcs7DigestMismatch;
}

bool SignerInfo::EncodeAuthenticatedAttributes(ByteArray& out) const noexcept {
    // The signature covers the attributes as a SET OF, not as the [0] they travel in.
    if (!out.copyFrom(authenticatedAttributesEncoding)) {
        return false;
    }
    // One tag octet replaces another, so the length octets after it stay right: A0 3B becomes 31
    // 3B. An empty encoding stays empty and still counts as success.
    if (!out.isEmpty()) {
        *out.itemAt(0) = kPkcs7SetTag;
    }
    return true;
}

bool SignerInfo::SignerMatchesCertificate(X509Certificate* certificate) const noexcept {
    // Compares encoded names, so the same issuer written with another string type does not match.
    // The test for an empty issuer keeps out signers named by key identifier.
    return certificate != nullptr && !issuerEncoding.isEmpty() &&
           issuerEncoding.equals(certificate->GetIssuer().getEncoded()) &&
           serialNumber.equals(certificate->GetSerial());
}

// 0 stands for an identifier that maps to no known hash; `VerifySigner` reports it as malformed.
uint32_t SignerInfo::GetDigestHashId() const noexcept {
    uint32_t hashId = 0;
    return MapDigestOid(digestAlgorithm.text(), hashId) ? hashId : 0;
}

bool SignedData::GetDigestAlgorithm(StringBuffer& out) const noexcept {
    return !signerInfo.isNull() && out.assign(signerInfo->digestAlgorithm.text());
}

}  // namespace CPKCS7

// Accepts a SEQUENCE of a type and at most one content element, which must be a [0]. With `lazy`
// the decoder is not asked to expand the whole tree at once.
CountedPtr<CPKCS7::ContentInfo> ParseContentInfo(const ByteArray& bytes, bool lazy) noexcept {
    CountedPtr<ASN1> root = ASN1::decode(bytes, !lazy);
    if (root.isNull() || root->tag() != kPkcs7SequenceTag) {
        return {};
    }
    const int64_t count = root->childCount();
    if (count < 1 || count > 2 || root->child(0).tag() != kPkcs7OidTag) {
        return {};
    }
    CountedPtr<CPKCS7::ContentInfo> info = RefCountObj<CPKCS7::ContentInfo>::create();
    if (info.isNull() || !root->child(0).getOidString(info->contentType)) {
        return {};
    }
    if (count == 2) {
        if (root->child(1).tag() != kPkcs7ContextZero) {
            return {};
        }
        // The [0] wrapper is kept on purpose of the next step: `ParseSignedData` reads its first
        // child and `GetInnerContent` insists on its tag. Without a second element the content
        // stays empty, and `GetInnerContent` then fails.
        info->content = root->child(1).getEncoded();
    }
    int64_t start = 0;
    int64_t length = 0;
    if (!elementContents(bytes, 0, start, length)) {
        return {};
    }
    // Counted from the start of `bytes`, so a caller can tell what follows the element: for 30 05
    // and five content octets it is 7, however long the input is.
    info->encodedEnd = static_cast<size_t>(start + length);
    return info;
}

// `bytes` is the content of a content info with its wrapper; the signed data is the wrapper's
// first child. A partly read record is never handed out.
CountedPtr<CPKCS7::SignedData> ParseSignedData(const ByteArray& bytes, bool lazy) noexcept {
    CountedPtr<ASN1> root = ASN1::decode(bytes, !lazy);
    if (root.isNull() || root->childCount() < 1) {
        return {};
    }
    CountedPtr<CPKCS7::SignedData> data = RefCountObj<CPKCS7::SignedData>::create();
    if (data.isNull() || !readSignedData(*data, root->child(0), lazy)) {
        return {};
    }
    return data;
}

// Strips two layers, the [0] wrapper and the element within it, since a PKCS #7 digest covers the
// contents without tag and length. From A0 05 04 03 61 62 63 the outer slice is 04 03 61 62 63,
// and the result is 61 62 63 with length 3. A null `expectedTag` accepts any inner tag.
bool GetInnerContent(const ByteArray& bytes, const unsigned char*& content, int64_t& length,
                     const uint8_t* expectedTag) noexcept {
    if (bytes.length() < 2 || bytes.at(0) != kPkcs7ContextZero) {
        return false;
    }
    int64_t outerStart = 0;
    int64_t outerLength = 0;
    // The wrapper must hold at least two octets, the least an inner tag and length need; this also
    // makes the read of the inner tag below valid.
    if (!elementContents(bytes, 0, outerStart, outerLength) || outerLength <= 1) {
        return false;
    }
    if (expectedTag != nullptr && bytes.at(outerStart) != *expectedTag) {
        return false;
    }
    ByteArray outer;
    if (!outer.assignSlice(bytes, outerStart, outerLength)) {
        return false;
    }
    int64_t innerStart = 0;
    int64_t innerLength = 0;
    if (!elementContents(outer, 0, innerStart, innerLength)) {
        return false;
    }
    content = outer.itemAt(innerStart);
    length = innerLength;
    return true;
}

// Starts the hash over and feeds it the inner content but does not close it, so the caller takes
// the digest. On false the hash has not been touched.
bool HashInnerContent(CPKCS7::SignedData* signedData, HashAlgorithm* hash,
                      const uint8_t* expectedTag) noexcept {
    if (signedData == nullptr || hash == nullptr || signedData->contentInfo.isNull()) {
        return false;
    }
    const unsigned char* content = nullptr;
    int64_t length = 0;
    if (!GetInnerContent(signedData->contentInfo->content, content, length, expectedTag)) {
        return false;
    }
    hash->Initialize();
    hash->HashCore(content, 0, static_cast<size_t>(length));
    return true;
}

const char* DigestOidOfHash(const HashAlgorithm* hash) noexcept {
    return hash == nullptr ? nullptr : DigestInfoOid(hash->GetAlgorithmId());
}

// Two digests are made with one hash object: that of the content, and that of what the signature
// covers, which is the attributes if there are any and otherwise the content again. The attributes
// are checked before any public key is used. `expected` is the content type the signed attributes
// must name.
int VerifySigner(CPKCS7::SignedData* signedData, const char* expected) noexcept {
    if (signedData == nullptr) {
        return kPkcs7NullArgument;
    }
    // Cleared first, so that after a failed run no certificate from an earlier one remains.
    signedData->signerCertificate.reset();
    CPKCS7::SignerInfo* signer = signedData->signerInfo.get();
    if (signer == nullptr) {
        return kPkcs7Malformed;
    }
    const uint32_t hashId = signer->GetDigestHashId();
    if (hashId == 0) {
        return kPkcs7Malformed;
    }
    CountedPtr<HashAlgorithm> hash = createHashAlgorithm(hashId);
    if (hash.isNull()) {
        return kPkcs7NoHash;
    }
    hash->Initialize();
    const unsigned char* content = nullptr;
    int64_t length = 0;
    // Without the content nothing binds the signature to what the caller holds.
    if (signedData->contentInfo.isNull() ||
        !GetInnerContent(signedData->contentInfo->content, content, length, nullptr)) {
        return kPkcs7Malformed;
    }
    hash->HashCore(content, 0, static_cast<size_t>(length));
    ByteArray contentDigest;
    if (!finishHash(*hash, contentDigest)) {
        return kPkcs7NoMemory;
    }
    // The same object now makes the second digest, and without this it would go on from the
    // finished first one.
    hash->Initialize();
    if (signer->authenticatedAttributes.isEmpty()) {
        hash->HashCore(content, 0, static_cast<size_t>(length));
    } else {
        int code = signer->CheckContentTypeAttribute(expected);
        if (code != kPkcs7Success) {
            return code;
        }
        code = signer->CheckMessageDigestAttribute(contentDigest);
        if (code != kPkcs7Success) {
            return code;
        }
        ByteArray attributes;
        if (!signer->EncodeAuthenticatedAttributes(attributes)) {
            return kPkcs7Malformed;
        }
        hash->HashCore(attributes.data(), 0, static_cast<size_t>(attributes.length()));
    }
    ByteArray signedDigest;
    if (!finishHash(*hash, signedDigest)) {
        return kPkcs7NoMemory;
    }
    bool unsupported = false;
    // Both counters start afresh here, so the work bound covers all candidates of one run together
    // and not each certificate by itself.
    signedData->signerChecks = 0;
    signedData->signerCheckWork = 0;
    // Dereferenced without a test: `readSignedData` refuses a message for which the collection
    // could not be created.
    X509CertificateCollection& certificates = *signedData->certificates;
    for (int64_t i = 0; i < certificates.Count(); ++i) {
        CountedPtr<X509Certificate> certificate = certificates.GetAt(i);
        if (certificate.isNull() || !signer->SignerMatchesCertificate(certificate.get())) {
            continue;
        }
        // Several certificates may carry the same issuer and serial number, so a failed check
        // moves on to the next match and the first that verifies is recorded.
        if (certificateVerifies(*certificate, *signer, signedDigest, hashId, unsupported,
                                *signedData)) {
            signedData->signerCertificate = certificate;
            return kPkcs7Success;
        }
    }
    // An unsupported key is reported only when no matching certificate verified; otherwise the
    // message has no signer that could be confirmed.
    return unsupported ? kPkcs7UnsupportedKey : kPkcs7NoSigner;
}

// The result has two sources: a PKCS #7 code while the signature check fails, and after that the
// chain builder's code, where `kChainTrusted` is the good outcome. `chainVerified` records that
// outcome in the signed data.
int VerifySignerChain(CPKCS7::SignedData* signedData, TrustStore* store, int64_t time,
                      uint32_t flags, const char* expected) noexcept {
    const int verified = VerifySigner(signedData, expected);
    if (verified != kPkcs7Success) {
        return verified;
    }
    signedData->chainVerified = false;
    signedData->chain = RefCountObj<X509Chain>::create(store);
    if (signedData->chain.isNull() || signedData->chain->GetExtraCertificates().isNull()) {
        return kPkcs7NoMemory;
    }
    // The message's own certificates are offered to the chain, so that issuers sent along with the
    // signer can be found.
    signedData->chain->SetExtraCertificates(signedData->certificates);
    const bool timeStamp =
        expected != nullptr && std::strcmp(expected, kPkcs7TimeStampTokenOid) == 0;
    // A time-stamp token is built under the time-stamping policy and everything else, including a
    // null `expected`, under policy 0. The policy is a local object, passed for this one call.
    const ChainPolicy policy{timeStamp ? kChainPolicyTimeStamping : 0, nullptr};
    const int result =
        signedData->chain->Build(signedData->signerCertificate, flags, time, &policy);
    signedData->chainVerified = result == kChainTrusted;
    return result;
}

// Goes through two content types: the outer one must be signed data, the inner one a certificate
// trust list. Anything else gives null. This only takes the message apart; checking the signature
// is the work of `VerifySigner`.
CountedPtr<CPKCS7::MSCatalog> CreateCatalog(const ByteArray& bytes) noexcept {
    CountedPtr<CPKCS7::ContentInfo> outer = ParseContentInfo(bytes, true);
    if (outer.isNull() || !outer->contentType.equals(kPkcs7SignedDataOid)) {
        return {};
    }
    CountedPtr<CPKCS7::SignedData> data = ParseSignedData(outer->content, true);
    if (data.isNull() || data->contentInfo.isNull() ||
        !data->contentInfo->contentType.equals(kPkcs7CtlContentOid)) {
        return {};
    }
    CountedPtr<CPKCS7::MSCatalog> catalog = RefCountObj<CPKCS7::MSCatalog>::create();
    if (catalog.isNull()) {
        return {};
    }
    // Still in its [0] wrapper, the form `CatalogContainsHash` expects as its `content`.
    catalog->content = data->contentInfo->content;
    return catalog;
}

// Searches the catalog's members for one whose identifier equals the given hash. `*found` is only
// ever set to true: a miss also returns success and leaves it alone, so the caller must set it to
// false beforehand.
int CatalogContainsHash(const ByteArray& content, uint32_t hashId, const unsigned char* hash,
                        size_t length, bool* found) noexcept {
    if (hash == nullptr || found == nullptr) {
        return kPkcs7NullArgument;
    }
    constexpr uint32_t kSha1 = 3;
    constexpr uint32_t kSha256 = 5;
    // Hash and length must agree before anything is decoded: 3 goes with 20 bytes and 5 with 32,
    // so a 20-byte value passed with 5 is an invalid argument.
    if (!((hashId == kSha1 && length == 20) || (hashId == kSha256 && length == 32))) {
        return kPkcs7InvalidArgument;
    }
    CountedPtr<ASN1> root = ASN1::decode(content, false);
    if (root.isNull() || root->childCount() != 1) {
        return kPkcs7CatalogNotOneElement;
    }
    ASN1& list = root->child(0);
    // The fields are taken by position: usage at 0, member algorithm at 3 and members at 4, hence
    // at least five elements. A list whose fields stand elsewhere fails the identifier tests
    // below.
    if (list.childCount() <= 4) {
        return kPkcs7WrongType;
    }
    ASN1& usage = list.child(0);
    ASN1& algorithm = list.child(3);
    if (usage.tag() != kPkcs7SequenceTag || usage.childCount() != 1 ||
        usage.child(0).tag() != kPkcs7OidTag ||
        !usage.child(0).valueEqualsBytes(sizeof(kCatalogListOid), kCatalogListOid) ||
        algorithm.childCount() < 1 || algorithm.child(0).tag() != kPkcs7OidTag ||
        !algorithm.child(0).valueEqualsBytes(sizeof(kCatalogMemberOid), kCatalogMemberOid)) {
        return kPkcs7WrongType;
    }
    ASN1& members = list.child(4);
    for (int64_t i = 0; i < members.childCount(); ++i) {
        ASN1& member = members.child(i);
        // Members are examined only up to the match, so an empty one fails the call if it comes
        // before the match and is never seen if it comes after.
        if (member.childCount() < 1) {
            return kPkcs7WrongType;
        }
        if (member.child(0).valueEqualsBytes(static_cast<int64_t>(length), hash)) {
            *found = true;
            break;
        }
    }
    return kPkcs7Success;
}
