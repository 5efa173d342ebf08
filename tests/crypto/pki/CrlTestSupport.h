#pragma once
// The revocation lists that tests/data/crypto/x509/make_fixtures.sh made with `openssl ca`,
// read into the decoded form a certificate source hands to a trust store.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/core/ASN1.h"
#include "crypto/core/Asn1Tags.h"
#include "crypto/pki/CrlList.h"
#include "crypto/pki/X509TestSupport.h"

namespace crl_test {

// A CRL's issuer encoding and revoked serials, and a `CrlSource` that points into them.
struct DecodedCrl {
    std::string issuer;
    std::vector<std::string> serials;
    std::vector<CrlSourceEntry> entries;
    CrlSource source{};

    // Points the source at this object's own storage (again after a copy).
    const CrlSource* view() {
        entries.clear();
        for (size_t i = 0; i < serials.size(); ++i) {
            entries.push_back(CrlSourceEntry{
                serials[i].size(), reinterpret_cast<const unsigned char*>(serials[i].data()),
                static_cast<uintptr_t>(i + 1)});
        }
        source = CrlSource{static_cast<uint32_t>(issuer.size()),
                           reinterpret_cast<const unsigned char*>(issuer.data()),
                           static_cast<int32_t>(entries.size()), entries.data()};
        return &source;
    }
};

inline std::string bytesText(const ByteArray& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<size_t>(bytes.length()));
}

// x509/<name>.crl: CertificateList { tbsCertList { version?, signature, issuer, thisUpdate,
// nextUpdate?, revokedCertificates?, [0] extensions? }, ... } (RFC 5280, section 5.1).
inline DecodedCrl decodeCrl(const std::string& name) {
    DecodedCrl crl;
    const ByteArray der = asn1_test::bytesOf(x509_test::fixtureText(name + ".crl"));
    CountedPtr<ASN1> root = ASN1::decode(der, true);
    EXPECT_TRUE(root) << name;
    if (!root) {
        return crl;
    }
    ASN1& tbs = root->child(0);
    const int64_t issuerIndex = tbs.child(0).tag() == kAsn1IntegerTag ? 2 : 1;
    crl.issuer = bytesText(tbs.child(issuerIndex).getEncoded());
    for (int64_t i = issuerIndex + 2; i < tbs.childCount(); ++i) {
        ASN1& element = tbs.child(i);
        if (element.tag() != kAsn1SequenceTag) {
            continue;
        }
        for (int64_t j = 0; j < element.childCount(); ++j) {
            crl.serials.push_back(bytesText(element.child(j).child(0).getValue()));
        }
    }
    return crl;
}

}  // namespace crl_test
