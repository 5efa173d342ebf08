#pragma once
// The chains and signed data that tests/data/crypto/chain/make_fixtures.sh made at build time,
// and openssl verify's verdicts on the chains.

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crypto/core/Asn1TestSupport.h"
#include "crypto/pki/X509Certificate.h"
#include "support/TestPaths.h"

namespace chain_test {

inline std::string fixtureText(const std::string& name) {
    const std::string path = test_support::cryptoFixturesDir() + "/chain/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline ByteArray fixtureBytes(const std::string& name) {
    return asn1_test::bytesOf(fixtureText(name));
}

// chain/<name>.der as a certificate.
inline CountedPtr<X509Certificate> loadCertificate(const std::string& name) {
    CountedPtr<X509Certificate> certificate = CreateCertificate(fixtureBytes(name + ".der"));
    EXPECT_TRUE(certificate) << name;
    return certificate;
}

// "<leaf>=<exit code>" lines of chain/verify.txt.
inline std::map<std::string, int> opensslVerdicts() {
    std::map<std::string, int> verdicts;
    std::istringstream lines(fixtureText("verify.txt"));
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            verdicts[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
        }
    }
    return verdicts;
}

}  // namespace chain_test
