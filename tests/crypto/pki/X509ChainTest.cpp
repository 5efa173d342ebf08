// Chain building on openssl-made chains: one table of leaves, extra certificates, trusted roots
// and flags with the result and status each must give, checked against `openssl verify` where
// openssl judges the same thing; the callbacks of a certificate source through its gmock fake;
// the issuer download through a client that serves the issuer's file; and what the checks of
// signatures cost a build whose certificates meet decoys on many paths.

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/pki/AuthenticodeHttpClient.h"
#include "crypto/pki/ChainTestSupport.h"
#include "crypto/pki/TrustStore.h"
#include "crypto/pki/X509Chain.h"
#include "support/CapturedLog.h"
#include "support/MockCertStoreInterface.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;

constexpr uint32_t kChainTestFlags = kChainSkipPreCheck | kChainKind1Roots | kChainCheckTime;

// A store trusting the named roots, kept with the bytes it was filled from.
struct ChainTestStore {
    explicit ChainTestStore(const std::vector<std::string>& roots) {
        for (const std::string& root : roots) {
            ders.push_back(chain_test::fixtureText(root + ".der"));
        }
        std::vector<DerBlob> blobs;
        for (const std::string& der : ders) {
            blobs.push_back({reinterpret_cast<const unsigned char*>(der.data()), der.size()});
        }
        EXPECT_TRUE(store.AddCertificates(blobs.data(), blobs.size(), 0));
    }
    std::vector<std::string> ders;
    TrustStore store;
};

CountedPtr<X509CertificateCollection> chainExtras(const std::vector<std::string>& names) {
    CountedPtr<X509CertificateCollection> extras = RefCountObj<X509CertificateCollection>::create();
    for (const std::string& name : names) {
        int64_t index = 0;
        EXPECT_TRUE(extras->AddCertificate(chain_test::loadCertificate(name), &index, false));
    }
    return extras;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        names.push_back(prefix + "-" + std::to_string(i));
    }
    return names;
}

struct ChainCase {
    const char* name;
    const char* leaf;
    std::vector<std::string> extras;
    std::vector<std::string> roots;
    uint32_t extraFlags;
    bool tlsServerPolicy;
    int result;
    uint32_t status;
    int64_t pathLength;  // -1: not checked
};

const int32_t kServerAuthUsage = kEkuServerAuth;
const EkuPolicy kServerAuthPolicy{kEkuPolicyAll, 1, &kServerAuthUsage};
const TlsPolicyParameters kServerParameters{kTlsPolicyRequireUsage, &kServerAuthPolicy,
                                            "leaf.norvs.test"};

std::vector<ChainCase> chainCases() {
    std::vector<std::string> deep = numbered("deep", 13);
    std::vector<std::string> fan = numbered("fan", 11);
    for (const std::string& mid : numbered("mid", 10)) {
        fan.push_back(mid);
    }
    return {
        {"LeafUnderRoot", "leaf", {"inter"}, {"root"}, 0, true, 0, 0, 2},
        {"IntermediateUnderRoot", "inter", {}, {"root"}, 0, false, 0, 0, 1},
        {"LeafIsRoot", "root", {}, {"root"}, 0, false, 0, 0, 1},
        {"SelfSignedUntrusted", "selfsigned", {}, {"root"}, 0, false, 6, 0x20, 1},
        {"NoIssuer", "leaf", {}, {"root"}, 0, false, 42, 0x10000, 1},
        {"ExpiredIssuerLosesOnScore",
         "leaf",
         {"inter-expired", "inter"},
         {"root"},
         kChainAcceptExpiredParents,
         false,
         0,
         0,
         2},
        {"OnlyExpiredIssuer",
         "leaf",
         {"inter-expired"},
         {"root"},
         kChainAcceptExpiredParents,
         false,
         8,
         0x1,
         2},
        {"IntermediateWithoutBasicConstraints",
         "leaf-nobc",
         {"inter-nobc"},
         {"root"},
         0,
         false,
         55,
         0x400,
         2},
        {"AnchorWithoutBasicConstraints", "leaf-rootnobc", {}, {"root-nobc"}, 0, false, 0, 0, 1},
        {"VersionOneIntermediate", "leaf-v1", {"inter-v1"}, {"root"}, 0, false, 55, 0x400, 2},
        {"ClientOnlyLeafUnderServerPolicy",
         "leaf-client",
         {"inter"},
         {"root"},
         0,
         true,
         55,
         0x200,
         2},
        {"LeafWithoutUsageUnderServerPolicy", "leaf-noeku", {"inter"}, {"root"}, 0, true, 0, 0, 2},
        {"FourteenCertificatePath", "leaf-deep", deep, {"root"}, 0, false, 42, 0x10000, 13},
        {"FiftyOneParents", "leaf", numbered("wide", 51), {"root"}, 0, false, 60, 0, -1},
        {"HundredTenCandidates", "leaf-fan", fan, {"root"}, 0, false, 61, 0, -1},
        {"FanWithOnePath", "leaf-fan", {"fan-1", "mid-1"}, {"root"}, 0, false, 0, 0, 3},
    };
}

class X509ChainBuild : public ::testing::TestWithParam<ChainCase> {};

TEST_P(X509ChainBuild, GivesResultStatusAndPath) {
    const ChainCase& c = GetParam();
    ChainTestStore roots(c.roots);
    CountedPtr<X509Chain> chain = RefCountObj<X509Chain>::create(&roots.store);
    ASSERT_TRUE(chain->SetExtraCertificates(chainExtras(c.extras)));
    const ChainPolicy policy{c.tlsServerPolicy ? kChainPolicyTlsPeer : 0,
                             c.tlsServerPolicy ? &kServerParameters : nullptr};
    const int result = chain->Build(chain_test::loadCertificate(c.leaf),
                                    kChainTestFlags | c.extraFlags, std::time(nullptr), &policy);
    EXPECT_EQ(result, c.result);
    if (c.result == kChainTooManyParents || c.result == kChainTooManyCandidates) {
        EXPECT_TRUE(chain->GetCertificates().isNull());  // an early end chooses nothing
        return;
    }
    EXPECT_EQ(chain->GetStatus(), c.status);
    ASSERT_FALSE(chain->GetCertificates().isNull());
    EXPECT_EQ(chain->GetCertificates()->Count(), c.pathLength);
    EXPECT_EQ(chain->GetAnchor().isNull(), (c.status & kChainStatusNoAnchor) != 0);

    // openssl's verdict with the same root trusted and the same intermediates offered (it was
    // always given the issuers).
    const auto verdicts = chain_test::opensslVerdicts();
    const auto verdict = verdicts.find(c.leaf);
    if (verdict != verdicts.end() && (c.status & kChainStatusNoAnchor) == 0 && c.extraFlags == 0) {
        EXPECT_EQ(result == 0, verdict->second == 0) << "openssl verify disagrees";
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, X509ChainBuild, ::testing::ValuesIn(chainCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(X509Chain, SecondBuildAndMissingPolicy) {
    ChainTestStore roots({"root"});
    CountedPtr<X509Chain> chain = RefCountObj<X509Chain>::create(&roots.store);
    const ChainPolicy policy{0, nullptr};
    const CountedPtr<X509Certificate> leaf = chain_test::loadCertificate("inter");
    EXPECT_EQ(chain->Build(leaf, kChainTestFlags, 0, nullptr), kChainNullArgument);
    const ChainPolicy tlsWithoutParameters{kChainPolicyTlsPeer, nullptr};
    EXPECT_EQ(chain->Build(leaf, kChainTestFlags, 0, &tlsWithoutParameters), kChainNullArgument);
    EXPECT_EQ(chain->Build(leaf, kChainTestFlags, std::time(nullptr), &policy), 0);
    EXPECT_EQ(chain->Build(leaf, kChainTestFlags, 5, &policy), kChainAlreadyBuilt);
    EXPECT_EQ(chain->GetTime(), 5);
}

// The store's root object serves every chain and keeps its own signature's verdict once it
// verified; a root whose signature does not verify answers so on every build.
TEST(X509Chain, TrustedRootsOwnSignatureOnEveryBuild) {
    std::string intact = chain_test::fixtureText("root.der");
    std::string tampered = intact;
    tampered.back() = static_cast<char>(tampered.back() ^ 1);
    for (const std::string* der : {&intact, &tampered}) {
        TrustStore store;
        const DerBlob blob{reinterpret_cast<const unsigned char*>(der->data()), der->size()};
        ASSERT_TRUE(store.AddCertificates(&blob, 1, 0));
        const CountedPtr<X509Certificate> inter = chain_test::loadCertificate("inter");
        const ChainPolicy policy{0, nullptr};
        for (int build = 1; build <= 2; ++build) {
            SCOPED_TRACE(std::string(der == &intact ? "intact" : "tampered") + " root, build " +
                         std::to_string(build));
            X509Chain chain(&store);
            EXPECT_EQ(chain.Build(inter, kChainTestFlags, std::time(nullptr), &policy),
                      der == &intact ? 0 : 6);
            EXPECT_EQ(chain.GetStatus(), der == &intact ? 0u : 0x20u);
        }
    }
}

// leaf-fan under fan-1..5 under mid-1..4 (or 10) under root is 20 (or 50) paths that each reach
// every mid copy, and the decoys carry root's key identifier on keys that signed nothing: each
// mid copy is checked against root and against every decoy. Each pair must be checked once,
// each search for parents must stop at its share of the bound, failed checks counted, and a
// key too dear for any issuer must not be checked at all, each with one warning; the chain
// through fan-1 and mid-1, checked before any decoy, is found either way.
struct DecoyCase {
    const char* name;
    int mids;
    std::vector<std::string> decoys;
    int64_t checks;  // root's own included
    bool shareReached;
    bool keyRefused;
};

std::vector<DecoyCase> decoyCases() {
    return {
        // 5 of leaf-fan, 20 of the fan copies, 41 of each mid copy, root's own once: 846
        // checks when every path looks for its parents again.
        {"FortyDecoysOnRsa2048", 4, numbered("decoy-2048", 40), 5 + 5 * 4 + 4 * (1 + 40) + 1, false,
         false},
        // 465 distinct checks do not fit: 5 of leaf-fan, 10 of fan-1, 41 of each of mid-1..9;
        // mid-10's failed checks may spend half of what is left, root and 23 decoys; then 10
        // each of fan-2 and fan-3, which all verify, 3 of fan-4 up to the bound, none of fan-5.
        {"FortyDecoysPastTheBound", 10, numbered("decoy-2048", 40),
         5 + 10 + 9 * 41 + 1 + 23 + 10 + 10 + 3 + 1, true, false},
        // Keys of 16384 bits with e = 2^64 - 1, or with a 16383-bit exponent, are weighed and
        // never checked; every other pair is.
        {"SixteenDecoysOn16384BitKeys", 4, numbered("decoy-16384", 16), 5 + 5 * 4 + 4 + 1, false,
         true},
        {"DecoyWithA16383BitExponent", 4, {"decoy-huge"}, 5 + 5 * 4 + 4 + 1, false, true},
    };
}

// Whether the log holds the warning of a search stopped at its share, and the one of a key
// refused, for the leaf of that SHA-1 thumbprint (openssl's fingerprint), each at most once.
void expectWarnings(const std::string& said, const std::string& leafSha1, bool shareReached,
                    bool keyRefused) {
    const std::string leaf =
        "X509Chain: the chain of the certificate with SHA-1 thumbprint " + leafSha1 + " ";
    const std::string share =
        leaf + "stopped checking the issuers of one of its certificates after ";
    const std::string refused = leaf + "met a candidate issuer whose key would cost ";
    for (const auto& [text, expected] : {std::pair{share, shareReached}, {refused, keyRefused}}) {
        EXPECT_EQ(said.find(text) != std::string::npos, expected) << text << "\n" << said;
        EXPECT_EQ(said.find(text), said.rfind(text)) << "said once: " << said;
    }
    EXPECT_EQ(said.find(" checks, at that search's share of the bound of 8388608 units of work "
                        "one build may spend") != std::string::npos,
              shareReached)
        << said;
    EXPECT_EQ(said.find(" units of work to check, more than the 1048576 one check may cost") !=
                  std::string::npos,
              keyRefused)
        << said;
}

class X509ChainDecoys : public ::testing::TestWithParam<DecoyCase> {};

TEST_P(X509ChainDecoys, ChecksEachPairOnceWithinTheBound) {
    const DecoyCase& c = GetParam();
    std::vector<std::string> extras = numbered("fan", 5);
    for (const std::string& name : numbered("mid", c.mids)) {
        extras.push_back(name);
    }
    extras.insert(extras.end(), c.decoys.begin(), c.decoys.end());
    ChainTestStore roots({"root"});
    X509Chain chain(&roots.store);
    ASSERT_TRUE(chain.SetExtraCertificates(chainExtras(extras)));
    const ChainPolicy policy{0, nullptr};
    test_support::CapturedLog log;
    EXPECT_EQ(chain.Build(chain_test::loadCertificate("leaf-fan"), kChainTestFlags,
                          std::time(nullptr), &policy),
              0);
    ASSERT_FALSE(chain.GetCertificates().isNull());
    EXPECT_EQ(chain.GetCertificates()->Count(), 3);

    // fan, mid and root keys are all RSA-2048 with e = 65537.
    const uint64_t rsa2048 = chain_test::loadCertificate("root")->GetSignatureCheckWork();
    EXPECT_EQ(chain.GetSignatureChecks(), c.checks);
    EXPECT_LE(chain.GetSignatureWork(), kChainMaxSignatureWork + rsa2048);
    expectWarnings(log.out.str(), chain_test::fixtureText("leaf-fan.sha1"), c.shareReached,
                   c.keyRefused);
}

INSTANTIATE_TEST_SUITE_P(Shapes, X509ChainDecoys, ::testing::ValuesIn(decoyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// leaf <- inter <- root beside certificates carrying inter's key identifier on made-up keys,
// ahead of inter or behind it, so that leaf is checked against each: no decoy of a key too
// dear for any issuer may deny the chain, nor may decoys behind inter keep inter's own issuer
// from being checked. Only ordinary decoys by the hundred ahead of inter deny it.
struct IssuerDecoyCase {
    const char* name;
    const char* bundle;
    int decoys;
    bool ahead;
    int result;
    int64_t checks;  // root's own included
    bool shareReached;
    bool keyRefused;
};

// leaf's chain on a store that trusts root, beside the extra certificates given, in order.
struct LeafUnderRoot {
    int build(const std::vector<CountedPtr<X509Certificate>>& extras) {
        CountedPtr<X509CertificateCollection> collection =
            RefCountObj<X509CertificateCollection>::create();
        for (const CountedPtr<X509Certificate>& certificate : extras) {
            int64_t index = 0;
            EXPECT_TRUE(collection->AddCertificate(certificate, &index, false));
        }
        EXPECT_TRUE(chain.SetExtraCertificates(collection));
        const ChainPolicy policy{0, nullptr};
        return chain.Build(chain_test::loadCertificate("leaf"), kChainTestFlags, std::time(nullptr),
                           &policy);
    }

    ChainTestStore roots{{"root"}};
    X509Chain chain{&roots.store};
};

class X509ChainIssuerDecoys : public ::testing::TestWithParam<IssuerDecoyCase> {};

TEST_P(X509ChainIssuerDecoys, LeaveTheRealIssuersTheirShare) {
    const IssuerDecoyCase& c = GetParam();
    std::vector<CountedPtr<X509Certificate>> decoys = chain_test::loadBundle(c.bundle);
    ASSERT_GE(decoys.size(), static_cast<size_t>(c.decoys));
    decoys.resize(static_cast<size_t>(c.decoys));
    decoys.insert(c.ahead ? decoys.end() : decoys.begin(), chain_test::loadCertificate("inter"));
    LeafUnderRoot built;
    test_support::CapturedLog log;
    EXPECT_EQ(built.build(decoys), c.result);
    const X509Chain& chain = built.chain;
    ASSERT_FALSE(chain.GetCertificates().isNull());
    EXPECT_EQ(chain.GetCertificates()->Count(), c.result == 0 ? 2 : 1);
    EXPECT_EQ(chain.GetSignatureChecks(), c.checks);
    const uint64_t rootWork = chain_test::loadCertificate("root")->GetSignatureCheckWork();
    EXPECT_LE(chain.GetSignatureWork(), kChainMaxSignatureWork + rootWork);
    expectWarnings(log.out.str(), chain_test::fixtureText("leaf.sha1"), c.shareReached,
                   c.keyRefused);
}

// inter's key is P-256 (160,000 units), the decoys' RSA-2048 ones 19,456 each: the checks of the
// leaf's search that fail may spend half the bound, 4,194,304.
INSTANTIATE_TEST_SUITE_P(
    Rows, X509ChainIssuerDecoys,
    ::testing::Values(
        // leaf by inter, inter by root, root's own.
        IssuerDecoyCase{"OneDearDecoyAhead", "inter-decoys-16384", 1, true, 0, 3, false, true},
        IssuerDecoyCase{"OneDearDecoyBehind", "inter-decoys-16384", 1, false, 0, 3, false, true},
        IssuerDecoyCase{"SixteenDearDecoysAhead", "inter-decoys-16384", 16, true, 0, 3, false,
                        true},
        IssuerDecoyCase{"TwoHundredDecoysOnRsa2048Ahead", "inter-decoys-2048", 200, true, 0,
                        200 + 3, false, false},
        // The leaf's search stops after 215 of them, and inter's search still checks root.
        IssuerDecoyCase{"FourHundredThirtyOneDecoysOnRsa2048Behind", "inter-decoys-2048", 431,
                        false, 0, 1 + 215 + 2, true, false},
        // Where the bound still stops a build: 215 checks fit in the leaf's share, inter is
        // not checked, and the leaf is left without an issuer.
        IssuerDecoyCase{"FourHundredFortyDecoysOnRsa2048Ahead", "inter-decoys-2048", 440, true,
                        kChainNoChain, 215, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A trusted root's own check is counted apart from the bound, so that it cannot carry the
// bound's figure past the bound. leaf's search checks inter, inter-by-mid (inter's subject and
// key under mid) and 413 RSA-2048 decoys of inter's key identifier; inter's search checks root:
// together within one root check of the bound. Then root's own check; then inter-by-mid's
// search meets mid-1 and two decoys of mid's key identifier on 16384-bit keys with a 64-bit
// exponent, which must not be checked.
TEST(X509Chain, RootsOwnCheckLeavesNoRoomForDearerChecks) {
    const std::vector<CountedPtr<X509Certificate>> fillers =
        chain_test::loadBundle("inter-decoys-2048");
    const std::vector<CountedPtr<X509Certificate>> dear =
        chain_test::loadBundle("mid-decoys-16384");
    const CountedPtr<X509Certificate> inter = chain_test::loadCertificate("inter");
    const CountedPtr<X509Certificate> root = chain_test::loadCertificate("root");
    constexpr int kFillers = 413;
    ASSERT_GE(fillers.size(), static_cast<size_t>(kFillers));
    const uint64_t before = 2 * inter->GetSignatureCheckWork() +
                            kFillers * fillers[0]->GetSignatureCheckWork() +
                            root->GetSignatureCheckWork();
    ASSERT_LE(before, kChainMaxSignatureWork);
    ASSERT_GT(before + root->GetSignatureCheckWork(), kChainMaxSignatureWork);
    ASSERT_GT(dear[0]->GetSignatureCheckWork(), kSignatureCheckMaximumWork);

    std::vector<CountedPtr<X509Certificate>> extras;
    for (const char* name : {"inter", "inter-by-mid", "mid-1"}) {
        extras.push_back(chain_test::loadCertificate(name));
    }
    extras.insert(extras.end(), fillers.begin(), fillers.begin() + kFillers);
    extras.insert(extras.end(), dear.begin(), dear.end());
    LeafUnderRoot built;
    test_support::CapturedLog log;
    EXPECT_EQ(built.build(extras), 0);
    const X509Chain& chain = built.chain;
    EXPECT_EQ(chain.GetCertificates()->Count(), 2);
    EXPECT_LE(chain.GetSignatureWork(), kChainMaxSignatureWork + root->GetSignatureCheckWork());
    // leaf's search stops at its share, 215 decoys after inter and inter-by-mid; then inter by
    // root, mid-1 by inter-by-mid, mid-1 by root, and root's own.
    EXPECT_EQ(chain.GetSignatureChecks(), 2 + 215 + 4);
    expectWarnings(log.out.str(), chain_test::fixtureText("leaf.sha1"), true, true);
}

// The callbacks a certificate source hands out.
struct CallbackProbe {
    static int fetch(void* source, void* argument) {
        seenSource = source;
        headers = static_cast<IssuerFetchRequest*>(argument)->extraHeaders;
        return fetchResult;
    }
    static int trust(void*, void* argument) {
        auto* request = static_cast<TrustCallbackRequest*>(argument);
        thumbprintLength = request->thumbprintLength;
        request->verdict = trustVerdict;
        return 0;
    }
    static inline void* seenSource = nullptr;
    static inline std::string headers;
    static inline int fetchResult = 0;
    static inline uint32_t thumbprintLength = 0;
    static inline int32_t trustVerdict = -1;
};

class X509ChainSource : public ::testing::Test {
protected:
    void SetUp() override { roots.store.SetCertStore(&source); }
    void TearDown() override { roots.store.SetCertStore(nullptr); }

    void offer(int32_t kind, CertStoreCallback function) {
        EXPECT_CALL(source, GetCallback(kind, _))
            .WillRepeatedly(DoAll(SetArgPointee<1>(function), Return(true)));
    }

    NiceMock<MockCertStoreInterface> source;
    ChainTestStore roots{{"root"}};
};

TEST_F(X509ChainSource, EmptyFetchSlotGives18BeforeAnySearch) {
    offer(kCertStoreCallbackFetchIssuer, nullptr);
    X509Chain chain(&roots.store);
    const ChainPolicy policy{0, nullptr};
    EXPECT_EQ(chain.Build(chain_test::loadCertificate("leaf"), kChainCheckTime, 0, &policy),
              kChainNullArgument);
    EXPECT_TRUE(chain.GetCertificates().isNull());
}

TEST_F(X509ChainSource, FetchCallbackGetsOriginHeaderAndEndsBuildWithItsCode) {
    offer(kCertStoreCallbackFetchIssuer, &CallbackProbe::fetch);
    CallbackProbe::fetchResult = 57;
    X509Chain chain(&roots.store);
    const ChainPolicy policy{kChainPolicyTlsPeer, &kServerParameters};
    EXPECT_EQ(chain.Build(chain_test::loadCertificate("leaf"), kChainCheckTime, std::time(nullptr),
                          &policy),
              57);
    EXPECT_EQ(CallbackProbe::seenSource, &source);
    EXPECT_EQ(CallbackProbe::headers, "Origin:leaf.norvs.test\r\n");
    X509Chain selfIssued(&roots.store);
    EXPECT_EQ(selfIssued.Build(chain_test::loadCertificate("selfsigned"), 0, 0, &policy),
              kChainSelfIssuedLeaf);
}

TEST_F(X509ChainSource, TrustCallbackAnchorsTheCertificateItTrusts) {
    offer(kCertStoreCallbackTrust, &CallbackProbe::trust);
    const ChainPolicy policy{0, nullptr};
    for (const int32_t verdict : {0, -1}) {
        CallbackProbe::trustVerdict = verdict;
        X509Chain chain(&roots.store);
        const int result = chain.Build(chain_test::loadCertificate("leaf"), kChainTestFlags,
                                       std::time(nullptr), &policy);
        EXPECT_EQ(CallbackProbe::thumbprintLength, 20u);
        EXPECT_EQ(result, verdict == 0 ? 0 : kChainNoChain);
        EXPECT_EQ(chain.GetAnchor().isNull(), verdict != 0);
    }
    X509Chain without(&roots.store);
    CallbackProbe::trustVerdict = 0;
    EXPECT_EQ(without.Build(chain_test::loadCertificate("leaf"),
                            kChainTestFlags | kChainNoTrustCallback, std::time(nullptr), &policy),
              kChainNoChain);
}

// Serves chain/<last path segment> for any URL, or fails with a code.
class FileHttpClient : public AuthenticodeHttpClientInterface {
public:
    int Get(ByteArray& out, const char* url, size_t, int32_t timeout, uint64_t maximum, const char*,
            UserAgentKind) override {
        urls.push_back(url);
        EXPECT_EQ(timeout, 60);
        EXPECT_EQ(maximum, 51200u);
        if (failWith != 0) {
            return failWith;
        }
        const std::string name(std::string(url).substr(std::string(url).rfind('/') + 1));
        return out.copyFrom(chain_test::fixtureBytes(name)) ? 0 : 12;
    }
    std::vector<std::string> urls;
    int failWith = 0;
};

TEST(X509ChainFetch, DownloadsTheMissingIssuerFromCaIssuers) {
    ChainTestStore roots({"root"});
    FileHttpClient client;
    roots.store.SetHttpClient(&client);
    const ChainPolicy policy{0, nullptr};
    X509Chain chain(&roots.store);
    EXPECT_EQ(chain.Build(chain_test::loadCertificate("leaf"), kChainTestFlags | kChainFetchIssuers,
                          std::time(nullptr), &policy),
              0);
    ASSERT_EQ(client.urls.size(), 1u);
    EXPECT_EQ(client.urls[0], "http://127.0.0.1/inter.der");
    EXPECT_EQ(chain.GetCertificates()->Count(), 2);
    EXPECT_EQ(chain.GetExtraCertificates()->Count(), 1);

    client.failWith = 37;
    X509Chain failing(&roots.store);
    EXPECT_EQ(failing.Build(chain_test::loadCertificate("leaf"),
                            kChainTestFlags | kChainFetchIssuers, std::time(nullptr), &policy),
              37);
    X509Chain notAsked(&roots.store);
    EXPECT_EQ(notAsked.Build(chain_test::loadCertificate("leaf"), kChainTestFlags,
                             std::time(nullptr), &policy),
              kChainNoChain);
    EXPECT_EQ(client.urls.size(), 2u);
}

}  // namespace
