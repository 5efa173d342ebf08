// Chain building on the NIST PKITS paths of signature verification, validity periods, basic
// constraints and key usage (tests/data/crypto/pkits/cases.txt): the anchor trusted as a root,
// the intermediates offered as extra certificates, validity checked at 2020-01-01. Each verdict
// must agree with `openssl verify -x509_strict` on the same path at the same time, except on
// the rows of the table below, each with the reason the builder differs.

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pki/ChainTestSupport.h"
#include "crypto/pki/TrustStore.h"
#include "crypto/pki/X509Chain.h"
#include "support/TestPaths.h"

namespace {

// Moving this time means taking the openssl verdicts in verify.txt again at the new one; otherwise
// the paths that turn on validity dates may disagree for no fault of the builder.
constexpr int64_t kPkitsTime = 1577836800;  // 2020-01-01 00:00:00 UTC

struct PkitsPath {
    std::string section;
    bool pkitsValid;
    std::string leaf;
    std::vector<std::string> intermediates;
};

// A row is split at whitespace into section, verdict, leaf and then any number of intermediates:
// "4.9.9 valid LeafX CaY CaZ" gives leaf LeafX and intermediates {CaY, CaZ}. A row that ends after
// the leaf leaves the list empty.
std::vector<PkitsPath> pkitsPaths() {
    std::vector<PkitsPath> paths;
    std::ifstream in(test_support::dataPath("crypto/pkits/cases.txt"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        PkitsPath path;
        std::string verdict;
        fields >> path.section >> verdict >> path.leaf;
        path.pkitsValid = verdict == "valid";
        for (std::string name; fields >> name;) {
            path.intermediates.push_back(name);
        }
        paths.push_back(path);
    }
    return paths;
}

// EXPECT_TRUE is used because gtest's ASSERT macros need a function returning void. After a failed
// open the test therefore goes on with an empty string. Binary mode keeps the DER bytes as they
// are on platforms that translate line ends.
std::string pkitsFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string pkitsDer(const std::string& name) {
    return pkitsFileText(test_support::dataPath("crypto/pkits/certs/" + name + ".crt"));
}

// Where the builder and openssl part, and why: the builder's verdict (true: trusted).
struct PkitsOverride {
    bool trusted;
    const char* reason;
};

// The map is static so that each call returns the same object: the test compares an iterator from
// one call with end() from another, which is only valid within one map.
const std::map<std::string, PkitsOverride>& pkitsOverrides() {
    static const std::map<std::string, PkitsOverride> overrides{
        {"4.1.4", {false, "DSA keys are read as RSA keys and verify nothing"}},
        {"4.2.3",
         {false, "UTCTime years below 70 are read as 20YY: the 1950 notBefore becomes 2050"}},
        {"4.6.4",
         {true,
          "a CA whose basicConstraints is not critical is accepted; -x509_strict refuses "
          "it (PKITS calls the path valid)"}},
        {"4.6.15",
         {false, "a self-issued CA certificate with a new key counts against pathLenConstraint"}},
        {"4.6.17",
         {false, "a self-issued CA certificate with a new key counts against pathLenConstraint"}},
    };
    return overrides;
}

class X509ChainPkits : public ::testing::TestWithParam<PkitsPath> {};

TEST_P(X509ChainPkits, AgreesWithOpensslOrHasAReason) {
    const PkitsPath& path = GetParam();
    const std::string anchor = pkitsDer("TrustAnchorRootCertificate");
    TrustStore store;
    // The blob points into anchor without copying it, so anchor must stay alive and unchanged
    // while the blob is in use.
    const DerBlob blob{reinterpret_cast<const unsigned char*>(anchor.data()), anchor.size()};
    ASSERT_TRUE(store.AddCertificates(&blob, 1, 0));
    CountedPtr<X509CertificateCollection> extras = RefCountObj<X509CertificateCollection>::create();
    for (const std::string& name : path.intermediates) {
        CountedPtr<X509Certificate> certificate =
            CreateCertificate(asn1_test::bytesOf(pkitsDer(name)));
        ASSERT_TRUE(certificate) << name;
        int64_t index = 0;
        ASSERT_TRUE(extras->AddCertificate(certificate, &index, false));
    }
    CountedPtr<X509Certificate> leaf = CreateCertificate(asn1_test::bytesOf(pkitsDer(path.leaf)));
    ASSERT_TRUE(leaf) << path.leaf;
    X509Chain chain(&store);
    ASSERT_TRUE(chain.SetExtraCertificates(extras));
    // Flags of 0 ask for no TLS policy, which is why the parameters may be null; with
    // kChainPolicyTlsPeer, Build answers null parameters with kChainNullArgument.
    const ChainPolicy policy{0, nullptr};
    const int result = chain.Build(leaf, kChainCheckTime, kPkitsTime, &policy);

    std::map<std::string, int> verdicts;
    {
        std::istringstream lines(
            pkitsFileText(test_support::cryptoFixturesDir() + "/pkits/verify.txt"));
        // Each line must read section=number: "4.9.9=2" stores 2 under "4.9.9". A blank line would
        // make std::stoi throw.
        for (std::string line; std::getline(lines, line);) {
            const size_t equals = line.find('=');
            verdicts[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
        }
    }
    // This check must come before the lookup by operator[], which would insert 0 for a missing
    // section and so read as trusted by openssl.
    ASSERT_EQ(verdicts.count(path.section), 1u) << "no openssl verdict";
    const bool opensslTrusts = verdicts[path.section] == 0;
    const auto override = pkitsOverrides().find(path.section);
    if (override == pkitsOverrides().end()) {
        // Only acceptance is compared, as the builder and openssl number their errors differently:
        // results 42 and 2 agree, 0 and 2 do not.
        EXPECT_EQ(result == 0, opensslTrusts)
            << "result " << result << ", status 0x" << std::hex << chain.GetStatus();
        return;
    }
    // An override stays only while openssl still disagrees with the builder.
    EXPECT_NE(override->second.trusted, opensslTrusts) << "stale row: " << override->second.reason;
    // For 4.6.4 the row says true, so Build must return 0 while openssl's code is nonzero; for
    // 4.1.4 it is the other way round.
    EXPECT_EQ(result == 0, override->second.trusted)
        << override->second.reason << "; result " << result;
}

INSTANTIATE_TEST_SUITE_P(Paths, X509ChainPkits, ::testing::ValuesIn(pkitsPaths()),
                         [](const auto& info) {
                             std::string name = "Section" + info.param.section;
                             // gtest does not allow dots in test names, so 4.6.15 becomes
                             // Section4_6_15. Names must also be unique, so a section may appear
                             // only once in cases.txt.
                             for (char& c : name) {
                                 c = c == '.' ? '_' : c;
                             }
                             return name;
                         });

}  // namespace
