// Trust-store creation by flags on the built-in and the tests' anchor tables, and the peer
// check of certificate blobs: blob framing, the usage policy, subject checks and host names
// on the openssl-made certificates of tests/data/tls/make_fixtures.sh and
// tests/data/crypto/ctl/make_fixtures.sh.

#include "crypto/pki/PeerVerification.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/pki/AuthenticodeHttpClient.h"
#include "crypto/pki/CtlTestSupport.h"
#include "crypto/pki/TrustAnchors.h"
#include "crypto/pki/TrustStore.h"
#include "crypto/pki/X509Chain.h"
#include "support/MockCertStoreInterface.h"
#include "support/PythonOracle.h"

namespace {

using ::testing::_;
using ::testing::NiceMock;

constexpr uint32_t kPeerChainFlags = 71;

std::string tlsFixture(const std::string& name) {
    std::ifstream in(test_support::tlsFixturesDir() + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The DER of the first certificate of a TLS fixture's PEM file, by openssl (once per name).
std::string tlsLeafDer(const std::string& name) {
    static std::map<std::string, std::string> made;
    if (const auto found = made.find(name); found != made.end()) {
        return found->second;
    }
    test_support::TempDir dir;
    const std::string out = (dir.path() / "leaf.der").string();
    const std::string command = "openssl x509 -in '" + test_support::tlsFixturesDir() + "/" + name +
                                ".pem' -outform DER -out '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return made[name] = test_support::readFile(out);
}

std::vector<std::string> kindDers(TrustStore& store, int32_t kind) {
    std::vector<std::string> ders;
    const CountedPtr<X509CertificateCollection> collection = store.GetCollection(kind);
    for (int64_t i = 0; !collection.isNull() && i < collection->Count(); ++i) {
        const ByteArray& der = collection->GetAt(i)->GetEncoded();
        ders.emplace_back(reinterpret_cast<const char*>(der.data()),
                          static_cast<size_t>(der.length()));
    }
    return ders;
}

std::string derOf(const DerBlob& blob) {
    return std::string(reinterpret_cast<const char*>(blob.der), blob.length);
}

TEST(CreateTrustStore, FlagsChooseTheBuiltInRoots) {
    const TrustAnchorTable& anchors = GetTrustAnchorTable();
    const std::string a = derOf(anchors.makerRootA);
    const std::string b = derOf(anchors.makerRootB);
    std::vector<std::string> publicRoots;
    for (const DerBlob& root : anchors.publicCodeSigningRoots) {
        publicRoots.push_back(derOf(root));
    }
    publicRoots.push_back(b);
    struct Case {
        uint32_t flags;
        bool made;
        std::vector<std::string> kind1;
        std::vector<std::string> kind2;
    };
    const Case cases[] = {
        {0, false, {}, {}},        {3, false, {}, {}},
        {5, false, {}, {}},        {6, false, {}, {}},
        {7, false, {}, {}},        {8, false, {}, {}},
        {1, true, {}, {}},         {2, true, publicRoots, {a, b}},
        {4, true, {a, b}, {a, b}}, {12, true, {a, b}, {a, b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        TrustStore* store = CreateTrustStore(nullptr, 0, c.flags, nullptr);
        ASSERT_EQ(store != nullptr, c.made);
        if (store == nullptr) {
            continue;
        }
        EXPECT_EQ(kindDers(*store, kTrustCollectionRoots), c.kind1);
        EXPECT_EQ(kindDers(*store, kTrustCollectionSecond), c.kind2);
        // Flag 1 trusts nothing, but has an (empty) root collection.
        EXPECT_FALSE(store->GetCollection(kTrustCollectionRoots).isNull());
        FreeTrustStore(store);
    }
    FreeTrustStore(nullptr);
}

TEST(CreateTrustStore, SourceClientAndFailures) {
    NiceMock<MockCertStoreInterface> source;
    ctl_test::ScopedTrustAnchors anchors;
    Authenticode::HttpClient client(nullptr);

    EXPECT_EQ(CreateTrustStore(nullptr, 1, kTrustStoreMakerRoots, nullptr), nullptr);
    TrustStore* store = CreateTrustStore(&source, 1, kTrustStoreMakerRoots, &client);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->GetCertStore(), &source);
    EXPECT_EQ(store->GetHttpClient(), &client);
    EXPECT_CALL(source, Close());
    FreeTrustStore(store);
    ::testing::Mock::VerifyAndClearExpectations(&source);

    // A root that does not parse fails the store and leaves the caller's source alone.
    const std::string notACertificate = "\x30\x03\x02\x01\x01";
    anchors.table().makerRootB =
        DerBlob{ctl_test::bytesOf(notACertificate), notACertificate.size()};
    EXPECT_CALL(source, Close()).Times(0);
    EXPECT_CALL(source, SetCallback(_, _, _)).Times(0);
    EXPECT_EQ(CreateTrustStore(&source, 0, kTrustStoreMakerRoots, nullptr), nullptr);
    EXPECT_EQ(CreateTrustStore(&source, 0, kTrustStorePublicRoots, nullptr), nullptr);
    TrustStore* bare = CreateTrustStore(&source, 0, kTrustStoreNoBuiltinRoots, nullptr);
    EXPECT_NE(bare, nullptr);
    ::testing::Mock::VerifyAndClearExpectations(&source);
    FreeTrustStore(bare);
}

// The store the update engine verifies peers on, without a trust-list source: the tests'
// maker roots (flags 4).
class PeerVerificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = CreateTrustStore(nullptr, 0, kTrustStoreMakerRoots, nullptr);
        ASSERT_NE(store_, nullptr);
    }
    void TearDown() override { FreeTrustStore(store_); }

    int verify(const std::string& blob, const char* host, uint32_t* status = nullptr) {
        uint32_t ignored = 0;
        return VerifySignedData(store_, ctl_test::bytesOf(blob), blob.size(), now_, kPeerChainFlags,
                                nullptr, status != nullptr ? status : &ignored, host);
    }
    static std::string chainOf(const std::string& leaf) {
        return ctl_test::blobOf(
            {ctl_test::fixtureText(leaf + ".der"), ctl_test::fixtureText("tls-inter.der")});
    }

    ctl_test::ScopedTrustAnchors anchors_;
    TrustStore* store_ = nullptr;
    int64_t now_ = std::time(nullptr);
};

TEST_F(PeerVerificationTest, BlobFraming) {
    const std::string leaf = ctl_test::fixtureText("server.der");
    const std::string inter = ctl_test::fixtureText("tls-inter.der");
    const std::string chain = ctl_test::blobOf({leaf, inter});
    const std::string zero(4, '\0');
    struct Case {
        const char* name;
        std::string blob;
        int result;
    };
    const Case cases[] = {
        {"leaf and issuer", chain, 0},
        {"issuer as PEM", ctl_test::blobOf({leaf}) + ctl_test::blobOf({[] {
                              return ctl_test::fixtureText("tls-inter.pem");
                          }()}),
         0},
        {"one byte short", chain.substr(0, chain.size() - 1), 22},
        {"1 trailing byte", chain + "x", 22},
        {"3 trailing bytes", chain + "xyz", 22},
        {"zero length after valid records", chain + zero, 22},
        {"zero length first", zero + chain, 22},
        {"a record that is no certificate", chain + ctl_test::blobOf({"not a certificate"}), 22},
        {"leaf alone", ctl_test::blobOf({leaf}), kChainNoChain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.blob, nullptr), c.result);
    }

    uint32_t status = 0;
    const std::string big(size_t{1} << 24, '\0');
    EXPECT_EQ(VerifySignedData(store_, ctl_test::bytesOf(big), big.size(), now_, kPeerChainFlags,
                               nullptr, &status, nullptr),
              21);
    EXPECT_EQ(VerifySignedData(store_, ctl_test::bytesOf(chain), 0, now_, kPeerChainFlags, nullptr,
                               &status, nullptr),
              21);
    EXPECT_EQ(VerifySignedData(nullptr, ctl_test::bytesOf(chain), chain.size(), now_,
                               kPeerChainFlags, nullptr, &status, nullptr),
              18);
    EXPECT_EQ(VerifySignedData(store_, nullptr, chain.size(), now_, kPeerChainFlags, nullptr,
                               &status, nullptr),
              18);
    EXPECT_EQ(VerifySignedData(store_, ctl_test::bytesOf(chain), chain.size(), now_,
                               kPeerChainFlags, nullptr, nullptr, nullptr),
              18);
}

TEST_F(PeerVerificationTest, ChainVerdictsComeFirstAndTheStatusIsWritten) {
    struct Case {
        const char* name;
        std::string blob;
        const char* host;
        int result;
        uint32_t statusBit;
    };
    const Case cases[] = {
        {"trusted", chainOf("server"), "update.norvs.test", 0, 0},
        {"untrusted root, and the wrong host",
         ctl_test::blobOf({ctl_test::fixtureText("server-untrusted.der"),
                           ctl_test::fixtureText("other-root.der")}),
         "elsewhere.test", kChainUntrustedRoot, kChainStatusUntrustedRoot},
        {"expired", chainOf("server-expired"), "update.norvs.test", kChainTimeInvalid,
         kChainStatusTimeInvalid},
        // A certificate only for client authentication does not identify a server.
        {"client authentication only", chainOf("server-client"), "update.norvs.test",
         kChainConstraintViolated, kChainStatusUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t status = 0xFFFFFFFF;
        EXPECT_EQ(verify(c.blob, c.host, &status), c.result);
        EXPECT_NE(status, 0xFFFFFFFFu);
        EXPECT_EQ(status & c.statusBit, c.statusBit);
        if (c.result == 0) {
            EXPECT_EQ(status, 0u);
        }
    }
}

TEST_F(PeerVerificationTest, SubjectChecks) {
    struct Case {
        const char* leaf;
        int result;
    };
    for (const Case& c : {Case{"server", 0}, Case{"server-subject", 13}}) {
        SCOPED_TRACE(c.leaf);
        const std::string blob = chainOf(c.leaf);
        uint32_t status = 0;
        EXPECT_EQ(VerifySignedDataForMaker(store_, ctl_test::bytesOf(blob), blob.size(), now_,
                                           kPeerChainFlags, &status),
                  c.result);
        EXPECT_EQ(VerifySignedDataAnyHost(store_, ctl_test::bytesOf(blob), blob.size(), now_,
                                          kPeerChainFlags, &status),
                  0);
    }
    const std::string blob = chainOf("server");
    const SubjectCheck withoutList{kSubjectCheckAtLeast, nullptr, nullptr};
    uint32_t status = 0;
    EXPECT_EQ(VerifySignedData(store_, ctl_test::bytesOf(blob), blob.size(), now_, kPeerChainFlags,
                               &withoutList, &status, nullptr),
              21);
}

TEST_F(PeerVerificationTest, HostNamesOfTheCommonNameAndUnreadableAltNames) {
    struct Case {
        const char* leaf;
        const char* host;
        int result;
    };
    const Case cases[] = {
        {"cn-name", "update.norvs.test", 0},
        {"cn-name", "Update.norvs.test", 53},
        {"cn-name", "norvs.test", 53},
        {"cn-wildcard", "a.wild.norvs.test", 0},
        {"cn-wildcard", "wild.norvs.test", 53},
        {"cn-wildcard", "a.b.wild.norvs.test", 53},
        {"cn-wildcard", "A.WILD.NORVS.TEST", 53},
        // "update.norvs.test\0.evil.test": the text before the zero does not pass.
        {"zero-cn", "update.norvs.test", 53},
        {"zero-cn", "update.norvs.test.evil.test", 53},
        // A subjectAltName with a name of a kind that is not read fails whole.
        {"other-name", "update.norvs.test", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " for " + c.host);
        EXPECT_EQ(verify(chainOf(c.leaf), c.host), c.result);
    }
}

// The certificates of the TLS tests, anchored on their CA.
TEST(PeerVerificationHosts, SubjectAltNamesAndCommonNamesOfTheTlsFixtures) {
    ctl_test::ScopedTrustAnchors anchors(tlsFixture("ca/ca.der"), tlsFixture("ca/ca.der"));
    TrustStore* store = CreateTrustStore(nullptr, 0, kTrustStoreMakerRoots, nullptr);
    ASSERT_NE(store, nullptr);
    struct Case {
        const char* leaf;
        const char* host;
        int result;
    };
    const Case cases[] = {
        {"san-dns", "server.test", 0},
        {"san-dns", "cn.test", 53},    // the common name is not tried beside a SAN
        {"san-dns", "localhost", 53},  // a one-label name is no host pattern
        {"san-dns", "SERVER.TEST", 53},
        {"wildcard", "a.wild.test", 0},
        {"wildcard", "wild.test", 53},
        {"wildcard", "a.b.wild.test", 53},
        {"ip-san", "127.0.0.1", 0},
        {"ip-san", "ip.test", 53},
        {"ip-san", "127.0.0.2", 53},
        {"cn-ip", "127.0.0.1", 0},
        {"cn-only", "localhost", 53},
        {"cn-and-san", "other.test", 0},
        {"cn-and-san", "localhost", 53},
        {"wrong-host", "server.test", 53},
        {"wrong-host", "elsewhere.test", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " for " + c.host);
        const std::string blob = ctl_test::blobOf({tlsLeafDer(c.leaf)});
        uint32_t status = 0;
        EXPECT_EQ(VerifySignedData(store, ctl_test::bytesOf(blob), blob.size(), std::time(nullptr),
                                   kPeerChainFlags, nullptr, &status, c.host),
                  c.result);
    }
    FreeTrustStore(store);
}

}  // namespace
