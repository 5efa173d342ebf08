#include "crypto/pki/X509Certificate.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "crypto/core/Asn1Tags.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pki/Pem.h"
#include "crypto/pubkey/CurveParameters.h"
#include "crypto/pubkey/Ecdsa.h"
#include "crypto/pubkey/Ed25519Signature.h"
#include "crypto/pubkey/Ed448Signature.h"
#include "crypto/pubkey/RsaSignature.h"

namespace {

constexpr uint8_t kVersionTag = 0xA0;
constexpr uint8_t kIssuerUniqueIdTag = 0x81;
constexpr uint8_t kSubjectUniqueIdTag = 0x82;
constexpr uint8_t kExtensionsTag = 0xA3;

// Content octets of the key algorithm and curve OIDs.
constexpr unsigned char kEcPublicKeyOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr unsigned char kEd25519KeyOid[] = {0x2B, 0x65, 0x70};
constexpr unsigned char kEd448KeyOid[] = {0x2B, 0x65, 0x71};
constexpr unsigned char kP256Oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr unsigned char kP384Oid[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr unsigned char kP521Oid[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
// 2.5.4.3.
constexpr unsigned char kCommonNameOid[] = {0x55, 0x04, 0x03};

constexpr std::string_view kEd25519SignatureOid = "1.3.101.112";
constexpr std::string_view kEd448SignatureOid = "1.3.101.113";
constexpr std::string_view kDsaWithSha1Oid = "1.2.840.10040.4.3";
// Signature algorithms whose signature value the verifiers take as it is stored: RSA with MD2,
// MD5, SHA-1, PSS, SHA-256, SHA-384, SHA-512, SHA-224 (and the old SHA-1 OID), ECDSA with
// SHA-256, SHA-384 and SHA-512, ECDSA and RSA with SHA-3, Ed25519 and Ed448. ECDSA with SHA-1
// and SHA-224 are not among them.
constexpr std::string_view kPlainSignatureOids[] = {
    "1.2.840.113549.1.1.2",    "1.2.840.113549.1.1.4",    "1.2.840.113549.1.1.5",
    "1.2.840.113549.1.1.10",   "1.2.840.113549.1.1.11",   "1.2.840.113549.1.1.12",
    "1.2.840.113549.1.1.13",   "1.2.840.113549.1.1.14",   "1.3.14.3.2.29",
    "1.2.840.10045.4.3.2",     "1.2.840.10045.4.3.3",     "1.2.840.10045.4.3.4",
    "2.16.840.1.101.3.4.3.9",  "2.16.840.1.101.3.4.3.10", "2.16.840.1.101.3.4.3.11",
    "2.16.840.1.101.3.4.3.12", "2.16.840.1.101.3.4.3.13", "2.16.840.1.101.3.4.3.14",
    "2.16.840.1.101.3.4.3.15", "2.16.840.1.101.3.4.3.16", kEd25519SignatureOid,
    kEd448SignatureOid,
};
// Each of r and s of a DSA signature fills this many bytes of the verifier's form.
constexpr int64_t kDsaHalfLength = 20;

// The lock's back-off: pause 1, 2, 4, 8 and 16 times between attempts, then give the
// processor away before each further one.
constexpr int kCertificateLockMaxPauses = 16;

void pauseProcessor() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

std::string_view signatureOidOf(const CountedPtr<AlgorithmIdentifier>& algorithm) {
    return algorithm && algorithm->algorithm.text() != nullptr
               ? std::string_view(algorithm->algorithm.text())
               : std::string_view();
}

// `bytes` into `out` by way of new storage: `out` may share storage with the certificate,
// which writing into it would change.
bool assignFresh(ByteArray& out, int64_t length, const void* bytes) noexcept {
    ByteArray fresh;
    if (!fresh.assignBytes(length, bytes)) {
        return false;
    }
    out = fresh;
    return true;
}

int32_t curveOf(const ASN1& oid) {
    if (oid.valueEqualsBytes(sizeof(kP256Oid), kP256Oid)) {
        return kCurveP256;
    }
    if (oid.valueEqualsBytes(sizeof(kP384Oid), kP384Oid)) {
        return kCurveP384;
    }
    if (oid.valueEqualsBytes(sizeof(kP521Oid), kP521Oid)) {
        return kCurveP521;
    }
    return 0;
}

// The last `kDsaHalfLength` bytes of `value`, right-aligned at `target`.
void placeDsaHalf(const ByteArray& value, unsigned char* target) {
    const int64_t length = value.length() < kDsaHalfLength ? value.length() : kDsaHalfLength;
    if (length > 0) {
        std::memcpy(target + kDsaHalfLength - length, value.data() + value.length() - length,
                    static_cast<size_t>(length));
    }
}

// Whether the collection holds the extension of `oid`; when it does, it is read into `typed`
// (as the chain's CA test always read it) and `decoded` says whether it decoded.
template <typename Typed>
bool decodeCaExtension(const X509ExtensionCollection& extensions, const char* oid, Typed& typed,
                       bool& decoded) noexcept {
    const CountedPtr<X509Extension> generic = extensions.Get(oid);
    if (generic.isNull()) {
        return false;
    }
    typed = *generic;
    decoded = typed.Decode();
    return true;
}

template <typename Key, typename Deformatter>
CountedPtr<AsymmetricSignatureDeformatter> edwardsVerifier(const ByteArray& publicKey) {
    CountedPtr<Key> key = RefCountObj<Key>::create();
    if (!key || publicKey.length() > INT32_MAX ||
        !key->IsValidKeySize(static_cast<int32_t>(publicKey.length())) ||
        !key->SetPublicKey(publicKey.data(), publicKey.length())) {
        return {};
    }
    return RefCountObj<Deformatter>::create(CountedPtr<AsymmetricAlgorithm>(key));
}

}  // namespace

X509Certificate::~X509Certificate() {
    std::free(issuerText_);
    std::free(subjectText_);
}

bool X509Certificate::CopyEncoded(ByteArray& out) const noexcept {
    return assignFresh(out, encoded_.length(), encoded_.data());
}

void X509Certificate::Lock() const noexcept {
    int pauses = 1;
    while ((lock_.fetch_or(1, std::memory_order_acquire) & 1) != 0) {
        if (pauses <= kCertificateLockMaxPauses) {
            for (int i = 0; i < pauses; ++i) {
                pauseProcessor();
            }
            pauses *= 2;
        } else {
            std::this_thread::yield();
        }
    }
}

void X509Certificate::Unlock() const noexcept {
    lock_.fetch_and(~uint32_t{1}, std::memory_order_release);
}

bool X509Certificate::GetTbsHash(ByteArray& out) const noexcept {
    Lock();
    if (tbsHash_.isEmpty() && signatureAlgorithm_ && !tbs_.isEmpty()) {
        CountedPtr<HashAlgorithm> hash = createHashAlgorithm(signatureAlgorithm_->hashId);
        ByteArray digest;
        if (hash && hashByteArray(*hash, tbs_, digest)) {
            tbsHash_ = digest;
        }
    }
    const bool copied = !tbsHash_.isEmpty() && assignFresh(out, tbsHash_.length(), tbsHash_.data());
    Unlock();
    return copied;
}

bool X509Certificate::GetSignatureValue(ByteArray& out) const noexcept {
    if (signature_.isEmpty()) {
        return false;
    }
    const std::string_view oid = signatureOidOf(signatureAlgorithm_);
    for (std::string_view plain : kPlainSignatureOids) {
        if (oid == plain) {
            return assignFresh(out, signature_.length(), signature_.data());
        }
    }
    if (oid != kDsaWithSha1Oid) {
        return false;
    }
    CountedPtr<ASN1> pair = ASN1::decode(signature_, true);
    if (!pair || pair->childCount() != 2) {
        return false;
    }
    unsigned char rs[2 * kDsaHalfLength] = {};
    placeDsaHalf(pair->child(0).getValue(), rs);
    placeDsaHalf(pair->child(1).getValue(), rs + kDsaHalfLength);
    return assignFresh(out, sizeof rs, rs);
}

bool X509Certificate::ReadRsaNumbers(ByteArray& modulus, ByteArray& exponent) const noexcept {
    CountedPtr<ASN1> key = ASN1::decode(publicKey_, true);
    if (!key || key->tag() != kAsn1SequenceTag || key->childCount() < 2 ||
        key->child(0).tag() != kAsn1IntegerTag || key->child(1).tag() != kAsn1IntegerTag) {
        return false;
    }
    const ByteArray& encodedModulus = key->child(0).getValue();
    modulus = encodedModulus;
    exponent = key->child(1).getValue();
    return modulus.isEmpty() || modulus.at(0) != 0 ||
           modulus.assignSlice(encodedModulus, 1, encodedModulus.length() - 1);
}

CountedPtr<RSACryptoServiceProvider> X509Certificate::CreateRsaPublicKey() const noexcept {
    ByteArray modulus;
    ByteArray exponent;
    if (!ReadRsaNumbers(modulus, exponent)) {
        return {};
    }
    CountedPtr<RSAImpl> rsa = CreateRsaKey();
    if (!rsa || modulus.length() > INT32_MAX / 8 ||
        !rsa->InitializeKey(static_cast<int32_t>(8 * modulus.length())) ||
        !rsa->ImportParameters(modulus, exponent)) {
        return {};
    }
    return rsa;
}

bool X509Certificate::GetRsaKeyFigures(RsaKeyFigures& out) const noexcept {
    Lock();
    const bool kept = rsaFiguresKept_;
    out = rsaFigures_;
    Unlock();
    if (kept) {
        return true;
    }
    ByteArray modulus;
    ByteArray exponent;
    if (!ReadRsaNumbers(modulus, exponent) || !ReadRsaKeyFigures(modulus, exponent, out)) {
        return false;
    }
    Lock();
    rsaFigures_ = out;
    rsaFiguresKept_ = true;
    Unlock();
    return true;
}

CountedPtr<RSACryptoServiceProvider> X509Certificate::VerifierRsaKey() const noexcept {
    Lock();
    if (!verifierRsaKey_) {
        verifierRsaKey_ = CreateRsaPublicKey();
    }
    CountedPtr<RSACryptoServiceProvider> key = verifierRsaKey_;
    Unlock();
    return key;
}

CountedPtr<AsymmetricSignatureDeformatter> X509Certificate::CreateSignatureVerifier()
    const noexcept {
    switch (publicKeyKind_) {
        case kPublicKeyRsa: {
            CountedPtr<RSACryptoServiceProvider> key = VerifierRsaKey();
            if (!key) {
                return {};
            }
            return RefCountObj<RSAPKCS1SignatureDeformatter>::create(
                CountedPtr<AsymmetricAlgorithm>(key));
        }
        case kPublicKeyEllipticCurve: {
            Lock();
            if (!verifierEccKey_) {
                CountedPtr<ECCDSA> made = RefCountObj<ECCDSA>::create(curve_);
                if (made && made->ImportPublicKey(publicKey_)) {
                    verifierEccKey_ = CountedPtr<AsymmetricAlgorithm>(made);
                }
            }
            CountedPtr<AsymmetricAlgorithm> key = verifierEccKey_;
            Unlock();
            CountedPtr<ECCSignatureDeformatter> verifier;
            if (key) {
                verifier = RefCountObj<ECCSignatureDeformatter>::create();
            }
            if (!verifier) {
                return {};
            }
            verifier->SetKey(key);
            return verifier;
        }
        case kPublicKeyEd25519:
            return edwardsVerifier<Ed25519Algorithm, ED25519SignatureDeformatter>(publicKey_);
        case kPublicKeyEd448:
            return edwardsVerifier<Ed448Algorithm, ED448SignatureDeformatter>(publicKey_);
        default:
            return {};
    }
}

bool X509Certificate::VerifySignedBy(const X509Certificate* issuer) const noexcept {
    if (issuer == nullptr || !signatureAlgorithm_) {
        return false;
    }
    CountedPtr<AsymmetricSignatureDeformatter> verifier = issuer->CreateSignatureVerifier();
    if (!verifier) {
        return false;
    }
    verifier->SetHashAlgorithm(signatureAlgorithm_->hashId);
    if (signatureAlgorithm_->pssParams) {
        verifier->SetPssParameters(signatureAlgorithm_->pssParams);
    }
    ByteArray signature;
    if (!GetSignatureValue(signature)) {
        return false;
    }
    const std::string_view oid = signatureOidOf(signatureAlgorithm_);
    if (oid == kEd25519SignatureOid || oid == kEd448SignatureOid) {
        return verifier->VerifySignature(tbs_, signature);
    }
    ByteArray hash;
    return GetTbsHash(hash) && verifier->VerifySignature(hash, signature);
}

uint64_t X509Certificate::GetSignatureCheckWork() const noexcept {
    // In the units of the RSA figure, which take 0.62-0.64 ns each at 2048 and 16384 bits
    // (bench preset, one core): the dearer of the first check of a key just read, which sets
    // the key up, and the second, which makes an ECDSA key's tables, rounded up.
    constexpr uint64_t kP256CheckWork = 160000;     // 78 and 92 us
    constexpr uint64_t kP384CheckWork = 480000;     // 258 and 285 us
    constexpr uint64_t kP521CheckWork = 860000;     // 472 and 516 us
    constexpr uint64_t kEd25519CheckWork = 110000;  // 62 and 56 us
    constexpr uint64_t kEd448CheckWork = 240000;    // 143 and 136 us
    uint64_t work = 0;
    switch (publicKeyKind_) {
        case kPublicKeyRsa: {
            RsaKeyFigures figures;
            if (GetRsaKeyFigures(figures)) {
                work = figures.publicOperationWork;
            }
            break;
        }
        case kPublicKeyEllipticCurve:
            work = curve_ == kCurveP256   ? kP256CheckWork
                   : curve_ == kCurveP384 ? kP384CheckWork
                   : curve_ == kCurveP521 ? kP521CheckWork
                                          : 0;
            break;
        case kPublicKeyEd25519:
            work = kEd25519CheckWork;
            break;
        case kPublicKeyEd448:
            work = kEd448CheckWork;
            break;
        default:
            break;
    }
    return std::max(work, kSignatureCheckMinimumWork);
}

template <typename Extension>
ByteArray X509Certificate::KeyIdentifierOf(const char* oid, ByteArray& cache) const noexcept {
    Lock();
    ByteArray identifier = cache;
    Unlock();
    if (!identifier.isEmpty() || !extensions_) {
        return identifier;
    }
    if (CountedPtr<X509Extension> generic = extensions_->Get(oid)) {
        Extension(*generic).GetKeyIdentifier(identifier);
    }
    if (!identifier.isEmpty()) {
        Lock();
        cache = identifier;
        Unlock();
    }
    return identifier;
}

uint64_t X509Certificate::GetIssuerRelation(X509Certificate* candidate, bool verify) noexcept {
    if (candidate == nullptr) {
        return 0;
    }
    const ByteArray authorityKeyId = KeyIdentifierOf<AuthorityKeyIdentifierExtension>(
        kAuthorityKeyIdentifierOid, authorityKeyIdentifier_);
    const ByteArray subjectKeyId = candidate->KeyIdentifierOf<SubjectKeyIdentifierExtension>(
        kSubjectKeyIdentifierOid, candidate->subjectKeyIdentifier_);
    if (candidate == this && !authorityKeyId.isEmpty() && !authorityKeyId.equals(subjectKeyId)) {
        return 0;
    }
    const bool issued = authorityKeyId.isEmpty() || subjectKeyId.isEmpty()
                            ? issuer_.equals(candidate->subject_)
                            : authorityKeyId.equals(subjectKeyId);
    if (!issued) {
        return 0;
    }
    if (verify && VerifySignedBy(candidate)) {
        return kIssuerRelationIssued;
    }
    return kIssuerRelationIssued | kIssuerRelationUnverified;
}

bool X509Certificate::IsSelfIssued() noexcept {
    int32_t selfIssued = selfIssued_.load(std::memory_order_relaxed);
    if (selfIssued < 0) {
        selfIssued = static_cast<int32_t>(GetIssuerRelation(this, false) & 0xFF);
        selfIssued_.store(selfIssued, std::memory_order_relaxed);
    }
    return selfIssued == 1;
}

bool X509Certificate::VerifiesOwnSignature() noexcept {
    if (selfSigned_.load(std::memory_order_relaxed)) {
        return true;
    }
    // Only a signature that verified is kept: a failure may have been memory running out.
    const bool verified = VerifySignedBy(this);
    if (verified) {
        selfSigned_.store(true, std::memory_order_relaxed);
    }
    return verified;
}

bool X509Certificate::GetThumbprint(uint32_t hashId, ByteArray& out) const noexcept {
    if (encoded_.isEmpty()) {
        return false;
    }
    CountedPtr<HashAlgorithm> hash = createHashAlgorithm(hashId);
    ByteArray digest;
    if (!hash || !hashByteArray(*hash, encoded_, digest)) {
        return false;
    }
    out = digest;
    return true;
}

const wchar_t* X509Certificate::NameTextOnce(ASN1& name, wchar_t*& cache) noexcept {
    Lock();
    if (cache == nullptr) {
        wchar_t* text = nullptr;
        if (NameToText(name, text)) {
            cache = text;
        }
    }
    const wchar_t* text = cache;
    Unlock();
    return text;
}

const wchar_t* X509Certificate::GetIssuerText() noexcept {
    return NameTextOnce(issuer_, issuerText_);
}

const wchar_t* X509Certificate::GetSubjectText() noexcept {
    return NameTextOnce(subject_, subjectText_);
}

ASN1* X509Certificate::FindSubjectCommonName() noexcept {
    const int64_t rdns = subject_.childCount();
    for (int64_t i = 0; i < rdns; ++i) {
        ASN1& rdn = subject_.child(i);
        const int64_t pairs = rdn.childCount();
        for (int64_t j = 0; j < pairs; ++j) {
            ASN1& pair = rdn.child(j);
            if (pair.childCount() == 2 && pair.child(0).tag() == kAsn1OidTag &&
                pair.child(0).valueEqualsBytes(sizeof(kCommonNameOid), kCommonNameOid)) {
                return &pair.child(1);
            }
        }
    }
    return nullptr;
}

bool X509Certificate::HasSameSerialAndIssuer(X509Certificate* other) noexcept {
    return other != nullptr && serial_.equals(other->serial_) && issuer_.equals(other->issuer_);
}

bool X509Certificate::HasSameSerialAndSubject(X509Certificate* other) noexcept {
    return other != nullptr && serial_.equals(other->serial_) && subject_.equals(other->subject_);
}

int32_t X509Certificate::CompareSerialAndIssuer(X509Certificate* other) noexcept {
    if (other == nullptr) {
        return -2;
    }
    const int32_t serials = ByteArray::compare(&serial_, &other->serial_);
    if (serials != 0) {
        return serials;
    }
    return ByteArray::compare(&issuer_.getEncoded(), &other->issuer_.getEncoded());
}

int32_t X509Certificate::CompareEncoding(const X509Certificate* first,
                                         const X509Certificate* second) noexcept {
    if (first == nullptr || second == nullptr) {
        return -2;
    }
    return ByteArray::compare(&first->encoded_, &second->encoded_);
}

bool X509Certificate::MatchesSubjectEncodings(const SubjectEncodingList* list) noexcept {
    if (list == nullptr || (list->count > 0 && list->entries == nullptr)) {
        return false;
    }
    const ByteArray& subject = subject_.getEncoded();
    for (int32_t i = 0; i < list->count; ++i) {
        const SubjectEncoding& entry = list->entries[i];
        if (entry.bytes != nullptr && entry.length <= INT64_MAX &&
            subject.equalsBytes(static_cast<int64_t>(entry.length), entry.bytes)) {
            return true;
        }
    }
    return false;
}

int32_t X509Certificate::MatchesSubjectCheck(const SubjectCheck* check) noexcept {
    if (check == nullptr) {
        return kSubjectNoList;
    }
    switch (check->mode) {
        case kSubjectCheckEncoding:
            if (check->encodings == nullptr) {
                return kSubjectNoList;
            }
            return MatchesSubjectEncodings(check->encodings) ? kSubjectMatch : kSubjectNoMatch;
        case kSubjectCheckExact:
        case kSubjectCheckAtLeast: {
            if (check->attributes == nullptr) {
                return kSubjectNoList;
            }
            const int32_t match = MatchNameAttributes(&subject_, check->attributes);
            const bool matched = match == kNameMatchExact || (check->mode == kSubjectCheckAtLeast &&
                                                              match == kNameMatchWithExtras);
            return matched ? kSubjectMatch : kSubjectNoMatch;
        }
        default:
            return kSubjectNoMatch;
    }
}

CaExtensionFacts X509Certificate::GetCaExtensionFacts() noexcept {
    Lock();
    const bool kept = caFactsKept_;
    CaExtensionFacts facts = caFacts_;
    Unlock();
    if (kept || !extensions_) {
        return facts;
    }
    BasicConstraintsExtension basic;
    facts.hasBasicConstraints =
        decodeCaExtension(*extensions_, kBasicConstraintsOid, basic, facts.basicConstraintsDecoded);
    facts.isCa = basic.IsCa();
    facts.pathLength = basic.GetPathLengthConstraint();
    KeyUsageExtension usage;
    facts.hasKeyUsage = decodeCaExtension(*extensions_, kKeyUsageOid, usage, facts.keyUsageDecoded);
    facts.keyUsage = usage.GetUsage();
    if ((!facts.hasBasicConstraints || facts.basicConstraintsDecoded) &&
        (!facts.hasKeyUsage || facts.keyUsageDecoded)) {
        Lock();
        caFacts_ = facts;
        caFactsKept_ = true;
        Unlock();
    }
    return facts;
}

bool X509Certificate::SetExtendedKeyUsage(const CountedPtr<X509Extension>& extension) noexcept {
    if (!extensions_) {
        extensions_ = RefCountObj<X509ExtensionCollection>::create();
        if (!extensions_) {
            return false;
        }
    }
    return extensions_->Set(kExtendedKeyUsageOid, extension);
}

bool ParseCertificate(X509Certificate& certificate, const ByteArray& der) noexcept {
    if (der.isEmpty()) {
        return false;
    }
    // Split to the leaves now, so that a shared certificate's nodes are never split later.
    CountedPtr<ASN1> root = ASN1::decode(der, true);
    if (!root || root->tag() != kAsn1SequenceTag || root->childCount() < 1) {
        return false;
    }
    ASN1& tbs = root->child(0);
    if (tbs.tag() != kAsn1SequenceTag || tbs.childCount() < 1) {
        return false;
    }

    int64_t position = 0;
    ASN1& version = tbs.child(0);
    if (version.tag() == kVersionTag && version.childCount() >= 1 &&
        version.child(0).valueLength() >= 1) {
        certificate.version_ = 1 + version.child(0).getValue().at(0);
        position = 1;
    }

    ASN1* serial = tbs.childWithTag(position, kAsn1IntegerTag);
    if (serial == nullptr) {
        return false;
    }
    certificate.serial_ = serial->getValue();

    // position + 1, the inner signature algorithm, is not read.
    if (ASN1* issuer = tbs.childWithTag(position + 2, kAsn1SequenceTag)) {
        certificate.issuer_ = *issuer;
        if (!certificate.issuer_.isValid()) {
            return false;
        }
    }

    ASN1* validity = tbs.childWithTag(position + 3, kAsn1SequenceTag);
    if (validity == nullptr || validity->childCount() < 2 ||
        !validity->child(0).getTime(certificate.notBefore_) ||
        !validity->child(1).getTime(certificate.notAfter_)) {
        return false;
    }

    if (ASN1* subject = tbs.childWithTag(position + 4, kAsn1SequenceTag)) {
        certificate.subject_ = *subject;
        if (!certificate.subject_.isValid()) {
            return false;
        }
    }

    ASN1* keyInfo = tbs.childWithTag(position + 5, kAsn1SequenceTag);
    if (keyInfo == nullptr) {
        return false;
    }
    certificate.subjectPublicKeyInfo_ = keyInfo->getEncoded();
    ASN1* algorithm = keyInfo->childWithTag(0, kAsn1SequenceTag);
    ASN1* algorithmOid = algorithm != nullptr ? algorithm->childWithTag(0, kAsn1OidTag) : nullptr;
    if (algorithmOid == nullptr) {
        return false;
    }
    if (algorithmOid->valueEqualsBytes(sizeof(kEcPublicKeyOid), kEcPublicKeyOid)) {
        certificate.publicKeyKind_ = kPublicKeyEllipticCurve;
        ASN1* curve = algorithm->childWithTag(1, kAsn1OidTag);
        if (curve == nullptr) {
            return false;
        }
        certificate.curve_ = curveOf(*curve);
    } else if (algorithmOid->valueEqualsBytes(sizeof(kEd25519KeyOid), kEd25519KeyOid)) {
        certificate.publicKeyKind_ = kPublicKeyEd25519;
    } else if (algorithmOid->valueEqualsBytes(sizeof(kEd448KeyOid), kEd448KeyOid)) {
        certificate.publicKeyKind_ = kPublicKeyEd448;
    }
    if (algorithm->childCount() > 1) {
        certificate.publicKeyParameters_ = algorithm->child(1).getEncoded();
    }
    ASN1* publicKey = keyInfo->childWithTag(1, kAsn1BitStringTag);
    if (publicKey == nullptr || publicKey->valueLength() < 1) {
        return false;
    }
    const ByteArray& keyBits = publicKey->getValue();
    if (!certificate.publicKey_.assignSlice(keyBits, 1, keyBits.length() - 1)) {
        return false;
    }

    if (root->childCount() <= 2 || !certificate.signature_.copyTail(root->child(2).getValue(), 1)) {
        return false;
    }
    certificate.signatureAlgorithm_ = CreateAlgorithmIdentifier(root->child(1));
    if (!certificate.signatureAlgorithm_) {
        return false;
    }

    int64_t next = position + 6;
    if (ASN1* issuerUniqueId = tbs.childWithTag(next, kIssuerUniqueIdTag)) {
        certificate.issuerUniqueId_ = issuerUniqueId->getValue();
        ++next;
    }
    if (ASN1* subjectUniqueId = tbs.childWithTag(next, kSubjectUniqueIdTag)) {
        certificate.subjectUniqueId_ = subjectUniqueId->getValue();
        ++next;
    }
    if (ASN1* extensions = tbs.childWithTag(next, kExtensionsTag)) {
        if (extensions->childCount() == 1) {
            certificate.extensions_ = CreateExtensionCollection(extensions->child(0));
            if (!certificate.extensions_) {
                return false;
            }
        }
    }

    certificate.encoded_ = der;
    certificate.tbs_ = tbs.getEncoded();
    return true;
}

CountedPtr<X509Certificate> CreateCertificate(const ByteArray& bytes) noexcept {
    if (bytes.isEmpty()) {
        return {};
    }
    ByteArray der = bytes;
    if (bytes.at(0) == '-') {
        ByteArray decoded;
        if (!DecodePem("CERTIFICATE", bytes, decoded)) {
            return {};
        }
        der = decoded;
    }
    CountedPtr<X509Certificate> certificate = RefCountObj<X509Certificate>::create();
    if (!certificate || !ParseCertificate(*certificate, der)) {
        return {};
    }
    return certificate;
}
