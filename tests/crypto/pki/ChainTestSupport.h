#pragma once
// The chains and signed data that tests/data/crypto/chain/make_fixtures.sh made at build time,
// and openssl verify's verdicts on the chains.

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The certificates of the bundle chain/<name>.der: DER certificates back to back.
inline std::vector<CountedPtr<X509Certificate>> loadBundle(const std::string& name) {
    const std::string bytes = fixtureText(name + ".der");
    std::vector<CountedPtr<X509Certificate>> certificates;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        // A SEQUENCE's tag, then its length in short or long form.
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
        size_t length = byte(at + 1);
        size_t header = 2;
        if ((length & 0x80) != 0) {
            const size_t octets = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < octets && at + 2 + i < bytes.size(); ++i) {
                length = (length << 8) | byte(at + 2 + i);
            }
            header += octets;
        }
        EXPECT_LE(at + header + length, bytes.size()) << name;
        certificates.push_back(
            CreateCertificate(asn1_test::bytesOf(bytes.substr(at, header + length))));
        EXPECT_TRUE(certificates.back()) << name << " #" << certificates.size();
        at += header + length;
    }
    return certificates;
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
