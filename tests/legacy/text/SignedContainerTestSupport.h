#pragma once
// The trust of the signed-container tests: the OpenPGP test certifier's key (as gpg exported
// and listed it in the signed-container fixtures) and the test signer's user ID, set as the
// process's trust for one test; and the fixture files themselves.

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crypto/openpgp/PgpTestSupport.h"
#include "legacy/text/SignedContainerTrust.h"
#include "support/TestPaths.h"

namespace signed_container_test {

inline constexpr char kTestSignerUserId[] = "Test RSA Signer <rsa-signer@test.invalid>";

inline std::string fixture(const std::string& relative) {
    std::ifstream in(test_support::signedContainerFixturesDir() + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The signed file as the product ships it: the signer's certificate, then gpg's signed stream.
inline std::string signedFixture(const std::string& name) {
    return fixture("pgp/signer-rsa.cert") + fixture("pgp/signed/" + name + ".nup.gpg");
}

// The certifier's numbers, key ID and creation time from gpg's export and listing.
inline SignedContainerTrust testTrust() {
    SignedContainerTrust trust;
    const auto owned = pgp_test::readFirstPgpKey(fixture("pgp/certifier.pub.gpg"));
    const PgpKeyMaterial& material = owned->key.material;
    trust.modulus.assign(material.numbers[0].bytes,
                         material.numbers[0].bytes + (material.numbers[0].bits + 7) / 8);
    trust.exponent.assign(material.numbers[1].bytes,
                          material.numbers[1].bytes + (material.numbers[1].bits + 7) / 8);
    std::istringstream listing(fixture("pgp/fingerprints.txt"));
    std::string fingerprint;
    std::string created;
    bool certifier = false;
    for (std::string line; std::getline(listing, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ':');) {
            fields.push_back(field);
        }
        if (fields.size() > 5 && fields[0] == "pub") {
            if (certifier) {
                break;
            }
            fingerprint.clear();
            created = fields[5];
        } else if (fields.size() > 9 && fields[0] == "fpr" && fingerprint.empty()) {
            fingerprint = fields[9];
        } else if (fields.size() > 9 && fields[0] == "uid" &&
                   fields[9].find("<certifier@test.invalid>") != std::string::npos) {
            certifier = true;
        }
    }
    EXPECT_TRUE(certifier);
    EXPECT_EQ(fingerprint.size(), 40u);
    for (std::size_t i = 0; i < 8 && fingerprint.size() == 40; ++i) {
        trust.keyId[i] =
            static_cast<unsigned char>(std::stoul(fingerprint.substr(24 + i * 2, 2), nullptr, 16));
    }
    trust.creationTime = created.empty() ? 0 : std::stoll(created);
    trust.updateSignerUserId = kTestSignerUserId;
    trust.moduleSignerUserId = kTestSignerUserId;
    return trust;
}

// Sets the test trust for the test's length.
class ScopedTestTrust {
public:
    ScopedTestTrust() { EXPECT_TRUE(SetSignedContainerTrust(testTrust())); }
    ~ScopedTestTrust() { ClearSignedContainerTrust(); }
    ScopedTestTrust(const ScopedTestTrust&) = delete;
    ScopedTestTrust& operator=(const ScopedTestTrust&) = delete;
};

}  // namespace signed_container_test
