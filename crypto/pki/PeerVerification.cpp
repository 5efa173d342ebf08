/*
 * Builds trust stores from the installed anchor table and runs a peer's certificate blob through a
 * fixed series of checks, each with its own result code. A verification splits the blob into
 * certificates, hands the first to an `X509Chain` as the leaf with the whole collection as extras,
 * then checks the leaf's subject and finally its host name. The first step that fails decides the
 * result, so the name checks run only on a chain already accepted. The maker and any-host entry
 * points just fix some arguments of `VerifySignedData`. Nothing is kept between calls except in
 * the store.
 */
#include "crypto/pki/PeerVerification.h"

#include <cstring>
#include <iterator>
#include <new>

#include "crypto/pki/GeneralName.h"
#include "crypto/pki/NameText.h"
#include "crypto/pki/TrustAnchors.h"
#include "crypto/pki/TrustStore.h"
#include "crypto/pki/X509Chain.h"
#include "libwardhook/tutils/Charsets.h"

namespace {

constexpr char kSubjectAltNameOid[] = "2.5.29.17";
constexpr size_t kCommonNameCapacity = 256;
constexpr size_t kPeerRecordHeader = 4;

// Only TLS server authentication: see the header.
constexpr int32_t kPeerUsages[] = {kEkuServerAuth};

// Index 1 of `AddCertificates` fills the collection that marks the maker's roots, index 0 the one
// that is trusted. With flag 2 the marked set is therefore A and B, while the trusted set is the
// eight public roots and B, nine in all; A is then marked but not trusted.
bool fillBuiltinRoots(TrustStore& store, uint32_t flags) noexcept {
    const TrustAnchorTable& anchors = GetTrustAnchorTable();
    const DerBlob makerList[] = {anchors.makerRootA, anchors.makerRootB};
    DerBlob publicList[kPublicCodeSigningRootCount + 1];
    for (size_t i = 0; i < kPublicCodeSigningRootCount; ++i) {
        publicList[i] = anchors.publicCodeSigningRoots[i];
    }
    publicList[kPublicCodeSigningRootCount] = anchors.makerRootB;

    // With neither root flag the trusted collection becomes an empty one instead of staying null,
    // and the marked collection is not filled.
    if ((flags & (kTrustStorePublicRoots | kTrustStoreMakerRoots)) == 0) {
        return store.ClearKind1Collection();
    }
    if (!store.AddCertificates(makerList, 2, 1)) {
        return false;
    }
    if ((flags & kTrustStoreMakerRoots) != 0 && !store.AddCertificates(makerList, 2, 0)) {
        return false;
    }
    return (flags & kTrustStorePublicRoots) == 0 ||
           store.AddCertificates(publicList, kPublicCodeSigningRootCount + 1, 0);
}

// The records of the blob into `certificates`: 0, or the code that ends the call.
int readCertificateBlob(const unsigned char* blob, size_t length,
                        X509CertificateCollection& certificates) noexcept {
    size_t at = 0;
    while (at < length) {
        // `at` never passes `length`, so the subtraction cannot wrap, and one to three stray bytes
        // at the end make the blob malformed.
        if (length - at < kPeerRecordHeader) {
            return kPeerMalformedBlob;
        }
        // Copied rather than read through a cast pointer, since a record may start at an odd
        // address.
        uint32_t recordLength = 0;
        std::memcpy(&recordLength, blob + at, sizeof recordLength);
        at += kPeerRecordHeader;
        // The length is compared with what is left, not added to `at`, so a huge value cannot
        // overflow. In a 10-byte blob the first record starts at 4 with 6 bytes left: length 6
        // fits, 7 is refused.
        if (recordLength == 0 || recordLength > length - at) {
            return kPeerMalformedBlob;
        }
        ByteArray bytes;
        if (!bytes.assignBytes(recordLength, blob + at)) {
            return kPeerNoMemory;
        }
        at += recordLength;
        const CountedPtr<X509Certificate> certificate = CreateCertificate(bytes);
        if (certificate.isNull()) {
            return kPeerMalformedBlob;
        }
        if (!certificates.AddCertificate(certificate, nullptr, false)) {
            return kPeerNoMemory;
        }
    }
    // Success promises at least one certificate, which `VerifySignedData` relies on when it takes
    // element 0 as the leaf.
    return certificates.IsEmpty() ? kPeerMalformedBlob : kPeerAccepted;
}

// A check without a list is the caller's mistake and gets its own code; any answer other than a
// match or that one counts as a mismatch.
int subjectCheckResult(X509Certificate& leaf, const SubjectCheck* check) noexcept {
    switch (leaf.MatchesSubjectCheck(check)) {
        case kSubjectMatch:
            return kPeerAccepted;
        case kSubjectNoList:
            return kPeerInvalidArgument;
        default:
            return kPeerSubjectMismatch;
    }
}

// Without a subjectAltName: the first common name, as UTF-8 text, as a host pattern. A name
// with a zero character formats as empty text (NameText.h) and so matches nothing.
bool commonNameMatches(X509Certificate& leaf, const char* host) noexcept {
    ASN1* commonName = leaf.FindSubjectCommonName();
    if (commonName == nullptr) {
        return false;
    }
    // Zero-filled, so a name that formats to nothing leaves an empty text, which is refused below
    // before the pattern match.
    wchar_t wide[kCommonNameCapacity] = {};
    FormatAttributeValue(*commonName, wide, kCommonNameCapacity, false);
    char text[kCommonNameCapacity] = {};
    return wide[0] != L'\0' && tutils::MakeUTF8StringFromUnicode(wide, text, sizeof text) != 0 &&
           MatchHostPattern(host, text);
}

// The presence of the extension decides the branch: once it is there, the common name is never
// consulted, even when none of its names matches or it cannot be read.
int hostNameResult(X509Certificate& leaf, const char* host) noexcept {
    const CountedPtr<X509ExtensionCollection>& extensions = leaf.GetExtensions();
    if (extensions.isNull() || !extensions->Contains(kSubjectAltNameOid)) {
        return commonNameMatches(leaf, host) ? kPeerAccepted : kPeerHostMismatch;
    }
    const CountedPtr<X509Extension> altName = extensions->Get(kSubjectAltNameOid);
    CountedPtr<ASN1> names =
        altName.isNull() ? CountedPtr<ASN1>() : ASN1::decode(altName->GetValue(), false);
    GeneralNameList list;
    // An extension that cannot be decoded is reported apart from a mismatch, so a caller can tell
    // a broken certificate from one for another host.
    if (names.isNull() || !ReadGeneralNames(list, *names)) {
        return kPeerUnreadableAltName;
    }
    for (const GeneralName* name : list) {
        if (name != nullptr && MatchesHost(*name, host)) {
            return kPeerAccepted;
        }
    }
    return kPeerHostMismatch;
}

}  // namespace

TrustStore* CreateTrustStore(CertStoreInterface* source, int requireSource, uint32_t flags,
                             AuthenticodeHttpClientInterface* httpClient) noexcept {
    // Comparing the three bits as one number accepts 1, 2 and 4 and refuses both 0 and
    // combinations such as 6 (2 and 4 together).
    const uint32_t low = flags & 7;
    if (low != kTrustStoreNoBuiltinRoots && low != kTrustStorePublicRoots &&
        low != kTrustStoreMakerRoots) {
        return nullptr;
    }
    auto* store = new (std::nothrow) TrustStore();
    if (store == nullptr) {
        return nullptr;
    }
    // Checked before the source is attached, because deleting a store closes its attached source;
    // here the caller's source is not touched.
    if (!store->IsValid() || (source == nullptr && requireSource != 0)) {
        delete store;
        return nullptr;
    }
    store->SetCertStore(source);
    if (!fillBuiltinRoots(*store, flags)) {
        // Destroying a store closes its source: the caller's source stays as it was.
        store->SetCertStore(nullptr);
        delete store;
        return nullptr;
    }
    store->SetHttpClient(httpClient);
    return store;
}

// The destructor also closes the attached certificate source, so the source object must still
// exist at this point.
void FreeTrustStore(TrustStore* store) noexcept {
    delete store;
}

int VerifySignedData(TrustStore* store, const unsigned char* blob, size_t length, int64_t time,
                     uint32_t flags, const SubjectCheck* subjectCheck, uint32_t* status,
                     const char* hostName) noexcept {
    if (store == nullptr || blob == nullptr || status == nullptr) {
        return kPeerNullArgument;
    }
    const CountedPtr<X509CertificateCollection> certificates =
        RefCountObj<X509CertificateCollection>::create();
    if (certificates.isNull()) {
        return kPeerNoMemory;
    }
    if (length == 0 || length >= kPeerBlobLimit) {
        return kPeerInvalidArgument;
    }
    const int read = readCertificateBlob(blob, length, *certificates);
    if (read != kPeerAccepted) {
        certificates->Clear();
        return read;
    }

    // The policy points to the parameters and these to the usage, all on this stack frame, so they
    // must stay declared outside the block in which the chain uses them.
    const EkuPolicy usage{kEkuPolicyAny, static_cast<int32_t>(std::size(kPeerUsages)), kPeerUsages};
    const TlsPolicyParameters parameters{kTlsPolicyRequireUsage, &usage, hostName};
    const ChainPolicy policy{kChainPolicyTlsPeer, &parameters};
    const CountedPtr<X509Certificate> leaf = certificates->GetAt(0);
    int result = 0;
    {
        // The chain lives only in this block: its status has to be read before the block ends,
        // while the leaf stays alive through its own reference.
        X509Chain chain(store);
        result = chain.SetExtraCertificates(certificates) ? chain.Build(leaf, flags, time, &policy)
                                                          : kPeerNoMemory;
        *status = chain.GetStatus();
    }
    if (result == kPeerAccepted && subjectCheck != nullptr) {
        result = subjectCheckResult(*leaf, subjectCheck);
    }
    if (result == kPeerAccepted && hostName != nullptr) {
        result = hostNameResult(*leaf, hostName);
    }
    return result;
}

// The check points into the anchor table installed at the time of the call, so that table must not
// be freed while a verification runs.
int VerifySignedDataForMaker(TrustStore* store, const unsigned char* blob, size_t length,
                             int64_t time, uint32_t flags, uint32_t* status) noexcept {
    const SubjectCheck check{kSubjectCheckAtLeast, nullptr,
                             &GetTrustAnchorTable().makerSubjectName};
    return VerifySignedData(store, blob, length, time, flags | kChainKind1Roots, &check, status,
                            nullptr);
}

int VerifySignedDataAnyHost(TrustStore* store, const unsigned char* blob, size_t length,
                            int64_t time, uint32_t flags, uint32_t* status) noexcept {
    return VerifySignedData(store, blob, length, time, flags, nullptr, status, nullptr);
}
