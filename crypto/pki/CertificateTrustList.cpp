#include "crypto/pki/CertificateTrustList.h"

#include <cstdio>

#include "crypto/core/ASN1.h"
#include "crypto/core/AlgorithmIdentifier.h"
#include "crypto/core/Asn1Tags.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/core/StringBuffer.h"
#include "crypto/pki/X509CertificateCollection.h"

namespace {

constexpr uint8_t kTrustListUtcTimeTag = 0x17;
constexpr uint8_t kTrustListGeneralizedTimeTag = 0x18;
constexpr uint8_t kTrustListExtensionsTag = 0xA0;

bool isTrustListTime(ASN1& element) noexcept {
    return element.tag() == kTrustListUtcTimeTag || element.tag() == kTrustListGeneralizedTimeTag;
}

// The hash id of a subjectAlgorithm element: a SEQUENCE whose first element is a digest OID
// of a hash the library computes.
bool readSubjectAlgorithm(ASN1& algorithm, uint32_t& hashId) noexcept {
    ASN1* oid =
        algorithm.tag() == kAsn1SequenceTag ? algorithm.childWithTag(0, kAsn1OidTag) : nullptr;
    StringBuffer text;
    return oid != nullptr && oid->getOidString(text) && MapDigestOid(text.text(), hashId) &&
           getHashSizeForId(hashId) != 0;
}

bool readTrustedSubjects(ASN1& subjects, CertificateTrustList& list) noexcept {
    const int64_t size = getHashSizeForId(list.subjectHashId);
    const int64_t count = subjects.childCount();
    if (count > 0 && !list.subjectIdentifiers.setSize(0, count)) {
        return false;
    }
    for (int64_t i = 0; i < count; ++i) {
        ASN1& subject = subjects.child(i);
        ASN1* identifier = subject.tag() == kAsn1SequenceTag
                               ? subject.childWithTag(0, kAsn1OctetStringTag)
                               : nullptr;
        if (identifier == nullptr || identifier->valueLength() != size ||
            !list.subjectIdentifiers.add(identifier->getValue())) {
            return false;
        }
    }
    return true;
}

}  // namespace

CountedPtr<CertificateTrustList> ParseCertificateTrustList(const ByteArray& bytes) noexcept {
    const ASN1Header header = ASN1::readHeader(bytes, 0);
    if (!header.valid || header.indefinite || header.tag != kAsn1SequenceTag ||
        1 + header.lengthOctets + header.contentLength != bytes.length()) {
        return {};
    }
    CountedPtr<ASN1> root = ASN1::decode(bytes, true);
    if (root.isNull() || root->childCount() < 3) {
        return {};
    }
    CountedPtr<CertificateTrustList> list = RefCountObj<CertificateTrustList>::create();
    if (list.isNull()) {
        return {};
    }
    const int64_t count = root->childCount();
    int64_t i = 0;
    const auto has = [&](uint8_t tag) { return i < count && root->child(i).tag() == tag; };

    if (has(kAsn1IntegerTag)) {  // version
        ++i;
    }
    if (!has(kAsn1SequenceTag)) {  // subjectUsage
        return {};
    }
    ++i;
    if (has(kAsn1OctetStringTag)) {  // listIdentifier
        ++i;
    }
    if (has(kAsn1IntegerTag)) {  // sequenceNumber
        ++i;
    }
    if (i >= count || !isTrustListTime(root->child(i))) {  // thisUpdate
        return {};
    }
    ++i;
    if (i < count && isTrustListTime(root->child(i))) {  // nextUpdate
        ++i;
    }
    if (i >= count || !readSubjectAlgorithm(root->child(i), list->subjectHashId)) {
        return {};
    }
    ++i;
    if (has(kAsn1SequenceTag)) {
        if (!readTrustedSubjects(root->child(i), *list)) {
            return {};
        }
        ++i;
    }
    if (has(kTrustListExtensionsTag)) {
        ++i;
    }
    // Whatever follows, extensions included, makes the list unreadable.
    return i == count ? list : CountedPtr<CertificateTrustList>();
}

bool MatchTrustListCertificates(const CertificateTrustList* list,
                                const X509CertificateCollection* certificates) noexcept {
    if (list == nullptr || certificates == nullptr ||
        certificates->Count() != list->subjectIdentifiers.size()) {
        return false;
    }
    for (int64_t i = 0; i < certificates->Count(); ++i) {
        const CountedPtr<X509Certificate> certificate = certificates->GetAt(i);
        ByteArray thumbprint;
        if (certificate.isNull() || !certificate->GetThumbprint(list->subjectHashId, thumbprint)) {
            return false;
        }
        bool named = false;
        for (const ByteArray& identifier : list->subjectIdentifiers) {
            if (identifier.equals(thumbprint)) {
                named = true;
                break;
            }
        }
        if (!named) {
            return false;
        }
    }
    return true;
}

bool ThumbprintFileName(size_t length, const unsigned char* bytes, char* out,
                        size_t size) noexcept {
    constexpr size_t kSha1Length = 20;
    if (length != kSha1Length || bytes == nullptr || out == nullptr ||
        size < kThumbprintFileNameSize) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    }
    std::snprintf(out + 2 * length, 5, ".stl");
    return true;
}
