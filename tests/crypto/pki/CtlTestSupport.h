#pragma once
// The trust lists, roots and TLS peers that tests/data/crypto/ctl/make_fixtures.sh made at
// build time, openssl's thumbprints of them, the tests' own trust-anchor table (maker-a and
// maker-b as the maker's roots) and certificate blobs as a TLS layer hands them over.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/core/Asn1TestSupport.h"
#include "crypto/pki/TrustAnchors.h"
#include "support/TestPaths.h"

namespace ctl_test {

inline std::string fixturePath(const std::string& name) {
    return test_support::cryptoFixturesDir() + "/ctl/" + name;
}

inline std::string fixtureText(const std::string& name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << fixturePath(name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline ByteArray fixtureBytes(const std::string& name) {
    return asn1_test::bytesOf(fixtureText(name));
}

// openssl's SHA-1 thumbprint of a fixture certificate, lower-case hex.
inline std::string thumbprintHex(const std::string& name) {
    std::istringstream lines(fixtureText("thumbprints.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + "=", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    ADD_FAILURE() << "no thumbprint of " << name;
    return {};
}

inline std::string thumbprintBytes(const std::string& name) {
    return asn1_test::hexBytes(thumbprintHex(name));
}

// Records of a certificate blob: a 32-bit length in host order, then the bytes.
inline std::string blobOf(const std::vector<std::string>& certificates) {
    std::string blob;
    for (const std::string& certificate : certificates) {
        const auto length = static_cast<uint32_t>(certificate.size());
        char header[sizeof length];
        std::memcpy(header, &length, sizeof length);
        blob.append(header, sizeof header);
        blob += certificate;
    }
    return blob;
}

inline const unsigned char* bytesOf(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Installs a trust-anchor table whose maker roots are the given DER certificates (the public
// roots are maker-b throughout) and whose maker subject is CN update.norvs.test, O Norvs
// Test, C DE; the built-in table is back at the end of the scope.
class ScopedTrustAnchors {
public:
    ScopedTrustAnchors(std::string rootA, std::string rootB)
        : rootA_(std::move(rootA)), rootB_(std::move(rootB)) {
        table_.makerRootA = DerBlob{bytesOf(rootA_), rootA_.size()};
        table_.makerRootB = DerBlob{bytesOf(rootB_), rootB_.size()};
        for (DerBlob& root : table_.publicCodeSigningRoots) {
            root = table_.makerRootB;
        }
        table_.makerSubjectName = NameAttributeList{3, kSubject};
        SetTrustAnchorTable(&table_);
    }
    ScopedTrustAnchors()
        : ScopedTrustAnchors(fixtureText("maker-a.der"), fixtureText("maker-b.der")) {}
    ~ScopedTrustAnchors() { SetTrustAnchorTable(nullptr); }
    ScopedTrustAnchors(const ScopedTrustAnchors&) = delete;
    ScopedTrustAnchors& operator=(const ScopedTrustAnchors&) = delete;

    TrustAnchorTable& table() { return table_; }

private:
    static constexpr NameAttributePair kSubject[] = {
        {L"CN", L"update.norvs.test"}, {L"O", L"Norvs Test"}, {L"C", L"DE"}};
    std::string rootA_;
    std::string rootB_;
    TrustAnchorTable table_{};
};

}  // namespace ctl_test
