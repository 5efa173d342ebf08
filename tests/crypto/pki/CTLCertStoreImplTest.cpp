// The trust-list store over the openssl-made trust lists of tests/data/crypto/ctl: which files
// it accepts, file mode and enumeration, the size limits of its file reads, and online mode
// against the loopback HTTP server (tests/data/tls/loopback_https_server.py serving a folder
// with http.server's handler, reached as the client's proxy), whose recorded requests and the
// cache folder are the evidence.

#include "crypto/pki/CTLCertStoreImpl.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pki/AuthenticodeHttpClient.h"
#include "crypto/pki/CtlTestSupport.h"
#include "crypto/pki/PeerVerification.h"
#include "crypto/pki/TrustStore.h"
#include "support/LoopbackHttpsServer.h"
#include "support/PythonOracle.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUpdateEngineChainFlags = 71;
// Midnight UTC on 1 January 2001, in seconds since the Unix epoch: 11323 days of 86400 seconds.
// The early store below differs from the accepting one only in this time, so its refusal comes
// from the time alone.
constexpr int64_t kYear2001 = 978307200;

// An empty array takes its own branch, so its data() pointer never reaches the std::string
// constructor, whatever that pointer is.
std::string textOfBytes(const ByteArray& bytes) {
    return bytes.isEmpty() ? std::string()
                           : std::string(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<size_t>(bytes.length()));
}

// The DER of every certificate the store enumerates, in order.
std::vector<std::string> enumeratedDer(CTLCertStoreImpl& store) {
    std::vector<std::string> ders;
    // A null argument starts the enumeration, and each returned context is passed back to get the
    // next one until null comes back. The DER is copied into a string before the context goes
    // back, so the result does not depend on how long a context stays valid.
    for (CertificateContext* context = store.EnumCertificates(nullptr); context != nullptr;
         context = store.EnumCertificates(context)) {
        EXPECT_EQ(context->kind, kCertificateContextCertificate);
        ders.emplace_back(reinterpret_cast<const char*>(context->der), context->derLength);
    }
    return ders;
}

// The maker's roots of the fixtures and store A on them (flags 4), as the update engine makes
// it, with the HTTP client of its downloads.
class CtlStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The trust store gets the address of the member client_, so a proxy set on client_ later
        // also applies to the downloads made through this store. TearDown frees the store before
        // the fixture's members are destroyed.
        verifying_ = CreateTrustStore(nullptr, 0, kTrustStoreMakerRoots, &client_);
        ASSERT_NE(verifying_, nullptr);
    }
    void TearDown() override { FreeTrustStore(verifying_); }

    // As a member this exists before SetUp makes the trust store and goes away only after TearDown
    // has freed it.
    ctl_test::ScopedTrustAnchors anchors_;
    Authenticode::HttpClient client_{nullptr};
    TrustStore* verifying_ = nullptr;
    // Read once per test, so the stores of one test that take it judge signers at the same moment.
    int64_t now_ = std::time(nullptr);
};

TEST_F(CtlStoreTest, AcceptsOnlySignedListsThatNameExactlyTheirCertificates) {
    struct Case {
        const char* file;
        bool accepted;
    };
    const Case cases[] = {
        {"trust.stl", true},          // its nextUpdate has passed: no clock judges a list
        {"trust-sha256.stl", true},   // SHA-256 identifiers
        {"extra-cert.stl", false},    // maker-b carried but not listed
        {"short-id.stl", false},      // a 19-byte identifier
        {"ext-not-last.stl", false},  // an element after the extensions
        {"bare.stl", false},          // the list not inside an OCTET STRING
        {"rogue.stl", false},         // signed under a root store A does not trust
    };
    CTLCertStoreImpl store;
    // Init succeeds although the cache folder does not exist, so it does not need the folder.
    // LoadTrustList below is given the bytes directly.
    ASSERT_TRUE(store.Init("http://127.0.0.1/pki", "/nonexistent", verifying_, now_,
                           kUpdateEngineChainFlags));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A fresh pointer for each case: a collection left from an accepted list would otherwise
        // make the null check after a refusal fail.
        CountedPtr<X509CertificateCollection> out;
        EXPECT_EQ(store.LoadTrustList(ctl_test::fixtureBytes(c.file), out), c.accepted);
        if (c.accepted) {
            ASSERT_FALSE(out.isNull());
            // A set compares the certificates without regard to their order. The signer's own
            // certificate is expected among them, beside the intermediate, because the list has to
            // name it too.
            std::set<std::string> ders;
            for (int64_t i = 0; i < out->Count(); ++i) {
                ders.insert(textOfBytes(out->GetAt(i)->GetEncoded()));
            }
            EXPECT_EQ(ders, (std::set<std::string>{ctl_test::fixtureText("ctl-signer.der"),
                                                   ctl_test::fixtureText("tls-inter.der")}));
        } else {
            EXPECT_TRUE(out.isNull());
        }
    }
    // Dropping only the last byte leaves a truncated encoding, which must be refused even though
    // the full file was accepted in the first case.
    const std::string trust = ctl_test::fixtureText("trust.stl");
    CountedPtr<X509CertificateCollection> out;
    EXPECT_FALSE(store.LoadTrustList(asn1_test::bytesOf(trust.substr(0, trust.size() - 1)), out));

    // The verification time and flags given at Init are the ones the signer is judged by.
    CTLCertStoreImpl early;
    ASSERT_TRUE(early.Init("http://127.0.0.1/pki", "/nonexistent", verifying_, kYear2001,
                           kUpdateEngineChainFlags));
    EXPECT_FALSE(early.LoadTrustList(ctl_test::fixtureBytes("trust.stl"), out));
    EXPECT_TRUE(out.isNull());
}

TEST_F(CtlStoreTest, FileModeLoadsOnOpenEnumeratesAndForgetsOnClose) {
    // A store that was never initialised answers quietly: Open fails and the enumeration is empty.
    CTLCertStoreImpl unset;
    EXPECT_FALSE(unset.Open());
    EXPECT_EQ(unset.EnumCertificates(nullptr), nullptr);

    CTLCertStoreImpl store;
    // InitFromFile only notes what to load. The certificates appear with Open, which is why
    // HasCertificates is still false between the two calls.
    ASSERT_TRUE(store.InitFromFile(ctl_test::fixturePath("trust.stl").c_str(), verifying_, now_,
                                   kUpdateEngineChainFlags));
    EXPECT_EQ(store.GetMode(), kTrustListModeFile);
    EXPECT_FALSE(store.HasCertificates());
    ASSERT_TRUE(store.Open());
    const std::vector<std::string> ders = enumeratedDer(store);
    EXPECT_EQ(std::set<std::string>(ders.begin(), ders.end()),
              (std::set<std::string>{ctl_test::fixtureText("ctl-signer.der"),
                                     ctl_test::fixtureText("tls-inter.der")}));
    // The set above would hide a repeated certificate: signer, intermediate, intermediate gives
    // the same set but a size of 3.
    EXPECT_EQ(ders.size(), 2u);
    EXPECT_EQ(store.EnumCrls(nullptr), nullptr);
    EXPECT_EQ(store.SetCallback(kCertStoreCallbackChanged, nullptr, nullptr), 0);
    EXPECT_TRUE(store.GetCertificateExtension(nullptr).isNull());
    ASSERT_TRUE(store.Close());
    EXPECT_FALSE(store.HasCertificates());
    EXPECT_EQ(store.EnumCertificates(nullptr), nullptr);

    CTLCertStoreImpl rejected;
    // The path is accepted here although the list in the file is not acceptable. That shows only
    // when Open reads and checks it, while a null path is refused by InitFromFile itself.
    ASSERT_TRUE(rejected.InitFromFile(ctl_test::fixturePath("extra-cert.stl").c_str(), verifying_,
                                      now_, kUpdateEngineChainFlags));
    EXPECT_FALSE(rejected.Open());
    EXPECT_FALSE(rejected.InitFromFile(nullptr, verifying_, now_, kUpdateEngineChainFlags));
}

TEST_F(CtlStoreTest, HandsOutOnlyTheIssuerFetchCallback) {
    CTLCertStoreImpl store;
    CertStoreCallback callback = nullptr;
    // One variable serves all the refused kinds, so the null check also shows that a refused call
    // leaves no function behind in the caller's pointer.
    for (int32_t kind : {kCertStoreCallbackChanged, kCertStoreCallbackTrust, 7}) {
        EXPECT_FALSE(store.GetCallback(kind, &callback)) << kind;
        EXPECT_EQ(callback, nullptr);
    }
    ASSERT_TRUE(store.GetCallback(kCertStoreCallbackFetchIssuer, &callback));
    EXPECT_EQ(callback, &CTLCertStoreImpl::FetchIssuerCallback);
}

TEST(CtlStoreFiles, ReadsWholeFilesUpToOneMebibyte) {
    test_support::TempDir dir;
    struct Case {
        size_t size;
        bool read;
    };
    // The limit is inclusive: 0x100000 (1048576) bytes are read and one byte more is refused. An
    // empty file is a successful read of length 0, so callers cannot take an empty array as a sign
    // of failure.
    for (const Case& c :
         {Case{0, true}, Case{5, true}, Case{0x100000, true}, Case{0x100001, false}}) {
        SCOPED_TRACE(c.size);
        const fs::path path = dir.path() / "file";
        test_support::writeFile(path, std::string(c.size, 'x'));
        ByteArray bytes;
        EXPECT_EQ(ReadFileToByteArray(path.c_str(), bytes), c.read);
        if (c.read) {
            EXPECT_EQ(bytes.length(), static_cast<int64_t>(c.size));
        }
    }
    ByteArray bytes;
    EXPECT_FALSE(ReadFileToByteArray((dir.path() / "missing").c_str(), bytes));
    EXPECT_FALSE(ReadFileToByteArray(nullptr, bytes));

    // The old content is longer than the new, 100 bytes against 3, so reading back exactly "new"
    // proves that the file is cut and not just overwritten at its start.
    const fs::path written = dir.path() / "written";
    test_support::writeFile(written, std::string(100, 'o'));
    EXPECT_TRUE(WriteByteArrayToFile(written.c_str(), asn1_test::bytesOf("new")));
    EXPECT_EQ(test_support::readFile(written), "new");
    // Writing an empty array counts as a failure, unlike reading an empty file.
    EXPECT_FALSE(WriteByteArrayToFile(written.c_str(), ByteArray()));
    // Missing parent folders are not created by the write, so the store has to make its cache
    // folders before it saves a download.
    EXPECT_FALSE(
        WriteByteArrayToFile((dir.path() / "no" / "folder").c_str(), asn1_test::bytesOf("x")));
    EXPECT_FALSE(WriteByteArrayToFile(nullptr, asn1_test::bytesOf("x")));
}

// Online mode: a loopback server per case (one case stops it), serving below "pki/".
class CtlStoreOnline : public CtlStoreTest {
protected:
    void SetUp() override {
        CtlStoreTest::SetUp();
        server_ = std::make_unique<transport_test::LoopbackHttpsServer>();
        server_->plan(R"({"folder": "served"})");
        ASSERT_TRUE(proxy_.Set("127.0.0.1", server_->port()));
        client_.SetProxy(&proxy_);
    }

    // The leaf decides the name and the file decides the content, independently. A test can
    // therefore put an unacceptable list where the store expects the one for a given leaf.
    void serve(const std::string& leaf, const std::string& file) {
        server_->serveFile("pki/ctl/" + ctl_test::thumbprintHex(leaf) + ".stl",
                           ctl_test::fixtureText(file));
    }
    fs::path cachedFile(const std::string& leaf) const {
        return cache_.path() / "ctl" / (ctl_test::thumbprintHex(leaf) + ".stl");
    }
    // A request through a proxy names the whole URL, and port 80 is written out although the base
    // address leaves it off.
    static std::string expectedTarget(const std::string& leaf) {
        return "\"target\": \"http://127.0.0.1:80/pki/ctl/" + ctl_test::thumbprintHex(leaf) +
               ".stl\"";
    }
    // Calls the store as a chain builder would, through the static callback with the store as its
    // context, and returns the callback's code, 0 for success. The request points into the
    // caller's thumbprint string, which lives until the call returns.
    static int fetch(CTLCertStoreImpl& store, const std::string& thumbprint,
                     const char* headers = "") {
        const IssuerFetchRequest request{ctl_test::bytesOf(thumbprint), thumbprint.size(), headers};
        return CTLCertStoreImpl::FetchIssuerCallback(&store,
                                                     const_cast<IssuerFetchRequest*>(&request));
    }
    // An empty cache argument stands for the fixture's own folder, so tests name a folder only
    // when they need a separate or a broken one.
    bool initOnline(CTLCertStoreImpl& store, const std::string& base = "http://127.0.0.1/pki",
                    const std::string& cache = "") {
        return store.Init(base.c_str(), cache.empty() ? cache_.path().c_str() : cache.c_str(),
                          verifying_, now_, kUpdateEngineChainFlags);
    }

    // Held by pointer so that a test can stop the server with reset() while the client, the proxy
    // settings and the cache folder live on.
    std::unique_ptr<transport_test::LoopbackHttpsServer> server_;
    HttpProxySettings proxy_;
    test_support::TempDir cache_;
};

TEST_F(CtlStoreOnline, DownloadsCachesThenReadsTheCacheWithTheServerStopped) {
    serve("server", "trust.stl");
    serve("server-client", "trust.stl");
    // An older version left the folders open to everyone.
    fs::create_directories(cache_.path() / "ctl");
    // The empty name stands for the cache folder itself. Since both folders exist with wide
    // permissions before the store runs, the 0700 checked later shows that existing folders are
    // tightened too; "crl" is left for the store to create.
    for (const char* folder : {"", "ctl"}) {
        fs::permissions(cache_.path() / folder, fs::perms::all);
    }
    {
        CTLCertStoreImpl store;
        ASSERT_TRUE(initOnline(store));
        EXPECT_TRUE(store.Open());
        ASSERT_EQ(fetch(store, ctl_test::thumbprintBytes("server")), 0);
        const std::vector<std::string> requests = server_->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].find(expectedTarget("server")), std::string::npos) << requests[0];
        EXPECT_TRUE(test_support::readFile(cachedFile("server")) ==
                    ctl_test::fixtureText("trust.stl"));
        ASSERT_FALSE(store.GetCertificates().isNull());
        EXPECT_EQ(store.GetCertificates()->Count(), 2);
        // Every fetch adds the certificates of one more list.
        ASSERT_EQ(fetch(store, ctl_test::thumbprintBytes("server-client")), 0);
        // Both names serve the same list, yet the count goes from 2 to 4: certificates of a later
        // list are appended without removing duplicates.
        EXPECT_EQ(store.GetCertificates()->Count(), 4);
    }
    // The cached lists decide what is trusted: nobody else may read or replace them.
    for (const char* folder : {"", "ctl", "crl"}) {
        struct stat info {};
        ASSERT_EQ(stat((cache_.path() / folder).c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so none of
        // these may be set either.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }

    // With the server gone and a new store that holds no certificates, only the cached file can
    // make this fetch succeed.
    server_.reset();
    CTLCertStoreImpl again;
    ASSERT_TRUE(initOnline(again));
    ASSERT_EQ(fetch(again, ctl_test::thumbprintBytes("server")), 0);
    EXPECT_EQ(enumeratedDer(again).size(), 2u);
}

TEST_F(CtlStoreOnline, ACachedFileThatFailsIsDeletedAndFetchedAgain) {
    serve("server", "trust.stl");
    const std::string trust = ctl_test::fixtureText("trust.stl");
    struct Case {
        const char* name;
        std::string cached;
        size_t requests;
    };
    // The last column tells where the list came from: 0 requests means the cached file was used, 1
    // that it was rejected and downloaded again. The zero padding brings the file to exactly
    // 1048576 bytes, which still reads, or to 1048577, which the read limit refuses.
    const Case cases[] = {
        {"corrupted", "not a trust list", 1},
        {"rogue signer", ctl_test::fixtureText("rogue.stl"), 1},
        // Bytes after the ContentInfo are not read: the size alone decides.
        {"exactly 1 MiB", trust + std::string(0x100000 - trust.size(), '\0'), 0},
        {"1 MiB and a byte", trust + std::string(0x100001 - trust.size(), '\0'), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request counts are per case: the second case expects 1 although the first already
        // made one, so the record has to start anew here.
        server_->plan(R"({"folder": "served"})");
        fs::create_directories(cachedFile("server").parent_path());
        test_support::writeFile(cachedFile("server"), c.cached);
        CTLCertStoreImpl store;
        ASSERT_TRUE(initOnline(store));
        EXPECT_EQ(fetch(store, ctl_test::thumbprintBytes("server")), 0);
        EXPECT_EQ(server_->requests().size(), c.requests);
        // An accepted cached file must stay byte for byte as it was, padding included, while a
        // rejected one must be replaced by the served list.
        EXPECT_TRUE(test_support::readFile(cachedFile("server")) ==
                    (c.requests == 0 ? c.cached : trust));
        ASSERT_FALSE(store.GetCertificates().isNull());
        EXPECT_EQ(store.GetCertificates()->Count(), 2);
    }
}

TEST_F(CtlStoreOnline, FailuresGiveTheirCodes) {
    serve("server", "trust.stl");
    serve("server-client", "extra-cert.stl");
    const std::string thumbprint = ctl_test::thumbprintBytes("server");

    CTLCertStoreImpl store;
    ASSERT_TRUE(initOnline(store));
    // A SHA-256 thumbprint: refused after the folders are made, before any file or request.
    EXPECT_EQ(fetch(store, std::string(32, '\x11')), 12);
    EXPECT_TRUE(fs::is_directory(cache_.path() / "ctl"));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(fetch(store, thumbprint.substr(0, 19)), 12);
    // Not found on the server, and a list the server has that is not acceptable.
    EXPECT_EQ(fetch(store, ctl_test::thumbprintBytes("server-expired")), 38);
    EXPECT_EQ(fetch(store, ctl_test::thumbprintBytes("server-client")), 40);
    // A refused download must leave nothing in the cache. After these failures the store still has
    // no collection at all, not an empty one.
    EXPECT_FALSE(fs::exists(cachedFile("server-client")));
    EXPECT_TRUE(store.GetCertificates().isNull());
    // Null request, empty thumbprint.
    EXPECT_EQ(CTLCertStoreImpl::FetchIssuerCallback(&store, nullptr), 21);
    EXPECT_EQ(fetch(store, std::string()), 21);
    EXPECT_EQ(CTLCertStoreImpl::FetchIssuerCallback(nullptr, nullptr), 21);

    // A cache folder that cannot be made (below a file), and none at all.
    test_support::writeFile(cache_.path() / "file", "x");
    CTLCertStoreImpl blocked;
    ASSERT_TRUE(initOnline(blocked, "http://127.0.0.1/pki", (cache_.path() / "file").string()));
    EXPECT_EQ(fetch(blocked, thumbprint), 39);
    CTLCertStoreImpl noCache;
    // Init fails without a cache folder but has already switched the store to online mode, so a
    // later fetch reaches the online path and ends there with 21.
    EXPECT_FALSE(noCache.Init("http://127.0.0.1/pki", nullptr, verifying_, now_, 71));
    EXPECT_EQ(noCache.GetMode(), kTrustListModeOnline);
    EXPECT_FALSE(noCache.HasCacheDirectory());
    EXPECT_EQ(fetch(noCache, thumbprint), 21);

    // A base address too short to be one, a scheme the client does not speak.
    test_support::TempDir other;
    CTLCertStoreImpl shortBase;
    ASSERT_TRUE(initOnline(shortBase, "h", other.path().string()));
    EXPECT_EQ(fetch(shortBase, thumbprint), 12);
    CTLCertStoreImpl https;
    ASSERT_TRUE(initOnline(https, "https://127.0.0.1/pki", other.path().string()));
    EXPECT_EQ(fetch(https, thumbprint), 36);

    // Store A without an HTTP client.
    TrustStore* withoutClient = CreateTrustStore(nullptr, 0, kTrustStoreMakerRoots, nullptr);
    ASSERT_NE(withoutClient, nullptr);
    CTLCertStoreImpl noClient;
    ASSERT_TRUE(noClient.Init("http://127.0.0.1/pki", other.path().c_str(), withoutClient, now_,
                              kUpdateEngineChainFlags));
    EXPECT_EQ(fetch(noClient, thumbprint), 57);
    FreeTrustStore(withoutClient);

    // Nothing listens where the proxy should be.
    ASSERT_TRUE(proxy_.Set("127.0.0.1", transport_test::closedLoopbackPort()));
    EXPECT_EQ(fetch(store, thumbprint), 37);
}

TEST_F(CtlStoreOnline, TrailingSlashesOfBaseAddressAndCacheFolderChangeNothing) {
    serve("server", "trust.stl");
    for (const char* base : {"http://127.0.0.1/pki", "http://127.0.0.1/pki/"}) {
        for (const char* slash : {"", "/"}) {
            SCOPED_TRACE(std::string(base) + " with cache" + slash);
            // Each of the four combinations needs an empty request record and a new cache folder.
            // With a shared folder the second one would find the list cached and send no request.
            server_->plan(R"({"folder": "served"})");
            test_support::TempDir cache;
            CTLCertStoreImpl store;
            ASSERT_TRUE(initOnline(store, base, cache.path().string() + slash));
            EXPECT_EQ(fetch(store, ctl_test::thumbprintBytes("server")), 0);
            const std::vector<std::string> requests = server_->requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_NE(requests[0].find(expectedTarget("server")), std::string::npos) << requests[0];
            EXPECT_TRUE(fs::is_regular_file(cache.path() / "ctl" /
                                            (ctl_test::thumbprintHex("server") + ".stl")));
        }
    }
}

TEST_F(CtlStoreOnline, SendsTheRequestsHeaderLines) {
    serve("server", "trust.stl");
    CTLCertStoreImpl store;
    ASSERT_TRUE(initOnline(store));
    // The header text goes in as complete lines, each ended by CR LF. The server's record splits
    // the line into name and value, which shows that it arrived as a header of its own.
    ASSERT_EQ(fetch(store, ctl_test::thumbprintBytes("server"), "Origin:update.norvs.test\r\n"), 0);
    const std::vector<std::string> requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find(R"(["Origin", "update.norvs.test"])"), std::string::npos)
        << requests[0];
}

}  // namespace
