#pragma once
// The certificates that tests/data/crypto/x509/make_fixtures.sh made at build time, with
// openssl's own facts about each, and a certificate taken apart into its DER elements so that
// a test can change one of them and put it back together.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/core/ASN1.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/pki/X509Certificate.h"
#include "support/TestPaths.h"

namespace x509_test {

inline std::string fixturePath(const std::string& name) {
    return test_support::cryptoFixturesDir() + "/x509/" + name;
}

inline std::string fixtureText(const std::string& name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << fixturePath(name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// x509/<name>.der as a certificate.
inline CountedPtr<X509Certificate> loadCertificate(const std::string& name) {
    CountedPtr<X509Certificate> certificate =
        CreateCertificate(asn1_test::bytesOf(fixtureText(name + ".der")));
    EXPECT_TRUE(certificate) << name;
    return certificate;
}

// The "key=value" lines of x509/<name>.openssl.
inline std::map<std::string, std::string> opensslFacts(const std::string& name) {
    std::map<std::string, std::string> facts;
    std::istringstream lines(fixtureText(name + ".openssl"));
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            facts[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return facts;
}

// The names that x509/names.txt lists.
inline std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    std::istringstream lines(fixtureText("names.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    return names;
}

// Upper-case hex without separators, as openssl prints serials.
inline std::string plainHex(const ByteArray& bytes) {
    std::string hex = asn1_test::hexOf(bytes);
    std::erase(hex, ' ');
    return hex;
}

// A DER certificate as its elements: the TBS elements, the signature algorithm and the
// signature value, each a whole element.
struct CertificateElements {
    std::vector<std::string> tbs;
    std::string algorithm;
    std::string signature;

    std::string assemble() const {
        std::string tbsContent;
        for (const std::string& element : tbs) {
            tbsContent += element;
        }
        return asn1_test::derElement(
            0x30, asn1_test::derElement(0x30, tbsContent) + algorithm + signature);
    }
};

inline std::string encodedText(ASN1& node) {
    const ByteArray& encoded = node.getEncoded();
    return std::string(reinterpret_cast<const char*>(encoded.data()),
                       static_cast<size_t>(encoded.length()));
}

inline CertificateElements splitCertificate(const std::string& der) {
    CertificateElements elements;
    CountedPtr<ASN1> root = ASN1::decode(asn1_test::bytesOf(der), true);
    EXPECT_TRUE(root && root->childCount() == 3);
    if (!root || root->childCount() != 3) {
        return elements;
    }
    ASN1& tbs = root->child(0);
    for (int64_t i = 0; i < tbs.childCount(); ++i) {
        elements.tbs.push_back(encodedText(tbs.child(i)));
    }
    elements.algorithm = encodedText(root->child(1));
    elements.signature = encodedText(root->child(2));
    return elements;
}

// The OBJECT IDENTIFIER element of dotted text.
inline std::string oidElement(const char* dotted) {
    ByteArray oid;
    EXPECT_TRUE(ASN1::oidFromText(dotted, oid)) << dotted;
    return std::string(reinterpret_cast<const char*>(oid.data()),
                       static_cast<size_t>(oid.length()));
}

// An Extension element: extnID, the critical BOOLEAN when `critical` holds its content, and
// extnValue around `value`.
inline std::string extensionElement(const char* oid, const std::string& critical,
                                    const std::string& value) {
    std::string content = oidElement(oid);
    if (!critical.empty()) {
        content += asn1_test::derElement(0x01, critical);
    }
    return asn1_test::derElement(0x30, content + asn1_test::derElement(0x04, value));
}

}  // namespace x509_test
