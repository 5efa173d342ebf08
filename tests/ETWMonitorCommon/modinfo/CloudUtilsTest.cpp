// The cloud reputation client and its factory against tests/data/cloud/cloud_peer.py, which
// checks every request and signs its replies with a key of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/CloudPeer.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudHttpTransport.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudQuery.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudUtils.h"
#include "ETWMonitorCommon/transport/OneShotEvent.h"
#include "certificates/CertificateTestSupport.h"
#include "support/MockReporting.h"

namespace {

using cloud_test::cloudHex;
using cloud_test::CloudPeer;
using cloud_test::cloudTestHash;

// Fast pauses: a failing group makes all five attempts in a few milliseconds.
const cloudutils::CloudRetryPolicy kQuickCloudRetry{5, utils::Duration(1000), utils::Duration(2000),
                                                    0.5f, 4.0f};

// The same identity in raw bytes that the factory tests pass as hex text through the
// configuration.
cloudutils::CloudUtils::Identity cloudTestIdentity() {
    cloudutils::CloudUtils::Identity identity{};
    std::copy(std::begin(cloud_test::kCloudTestIdentity), std::end(cloud_test::kCloudTestIdentity),
              identity.begin());
    return identity;
}

// Both digests come from one seed: the SHA-1 is the first 20 bytes of the 32-byte test hash. A
// false flag leaves that digest default-constructed, which the client treats as absent. Use a
// different seed for each module, or their requests can't be told apart.
UniqueModuleIdentifier cloudModule(std::uint8_t seed, bool sha1, bool sha256) {
    const auto bytes = cloudTestHash(seed);
    std::array<std::uint8_t, 20> first{};
    std::copy_n(bytes.begin(), first.size(), first.begin());
    return UniqueModuleIdentifier(sha1 ? Sha1Hash(StaticBufferHash<20>(first)) : Sha1Hash(),
                                  sha256 ? Sha256Hash(StaticBufferHash<32>(bytes)) : Sha256Hash());
}

std::string sha1Hex(const UniqueModuleIdentifier& id) {
    return cloudHex(id.sha1().buffer().data(), 20);
}
// A SHA-256 item as the request carries it: length, flag, digest.
std::string sha256ItemHex(const UniqueModuleIdentifier& id) {
    // The length byte is hexadecimal: 0x20 is 32, the size of the digest.
    return "20ff" + cloudHex(id.sha256().buffer().data(), 32);
}

// Peer records: status 0, period code 2 (3 days) with rating 5, magnitude code 3 (10^3).
constexpr const char* kCloudTestValues = R"("values": [1, 0, 82, 3])";
// Must stay in step with kCloudTestValues. The third value packs two fields: 82 is 5 * 16 + 2, so
// rating 5 and period code 2, which stands for 3 days. The last value 3 gives 10^3 = 1000.
const cloudutils::CloudData kPeerRecord(3, 5, cloudutils::CloudDetectionStatus{0}, 1000);

// Points the process-wide cloud settings (names, key, port) at the local peer for each test.
// Because these are shared by the whole process, they are reset both before and after a test, so
// that nothing leaks from one to the next.
class CloudUtilsTest : public cloud_test::CloudPeerTest {
protected:
    void SetUp() override {
        resetCloudProcessState();
        setCloudServiceNames("localhost", "127.0.0.1");
        setCloudServiceKey(peer_->publicKey());
        setCloudPortOverride(peer_->port());
        plan();
    }
    void TearDown() override { resetCloudProcessState(); }

    // Replaces the peer's behaviour and also starts a new request log, so requestColumn() shows
    // just what was sent since the last plan. The argument is extra JSON members, joined to the
    // standard values with a comma.
    static void plan(const std::string& more = "") {
        peer_->plan(
            cloud_test::planWithIdentity(kCloudTestValues + (more.empty() ? "" : ", " + more)));
    }
    // One entry per request, in the order the peer received them; at() throws if the column is
    // missing.
    static std::vector<std::string> requestColumn(const char* column) {
        std::vector<std::string> out;
        for (const auto& request : peer_->requests()) {
            out.push_back(request.at(column));
        }
        return out;
    }

    // Clients get a pointer to this event, so it has to outlive them.
    OneShotEvent stop_;
};

TEST_F(CloudUtilsTest, ModulesAreAskedByGroupAndBothDigestOnesBySha1OnlyAfterSha256Failed) {
    cloudutils::CloudUtils client(cloudTestIdentity(), kQuickCloudRetry, &stop_);
    const UniqueModuleIdentifier sha256Only = cloudModule(1, false, true);
    const UniqueModuleIdentifier both = cloudModule(2, true, true);
    const UniqueModuleIdentifier sha1Only = cloudModule(3, true, false);
    const UniqueModuleIdentifier none;
    // The order is deliberately not the one the requests are expected in, which shows that
    // grouping and not batch position decides it. The module without digests gets neither a
    // request nor an answer.
    const std::vector<UniqueModuleIdentifier> batch{sha1Only, none, both, sha256Only};

    std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData> answers;
    EXPECT_EQ(client.queryBatch(batch, &answers), 0);
    EXPECT_EQ(answers,
              (std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>{
                  {sha256Only, kPeerRecord}, {both, kPeerRecord}, {sha1Only, kPeerRecord}}));
    // The module with both digests is asked by SHA-256 alone, since that request succeeded.
    EXPECT_EQ(requestColumn("items"),
              (std::vector<std::string>{sha256ItemHex(sha256Only), sha256ItemHex(both),
                                        sha1Hex(sha1Only)}));
    EXPECT_EQ(client.requestedModulesCount(), 3);

    // SHA-256 requests fail: the SHA-256-only module stays unanswered and its group's code
    // comes back, while the other groups' answers are kept.
    plan(R"("fail_kinds": [26])");
    // Emptied so that answers from the first batch can't pass for answers from the second.
    answers.clear();
    EXPECT_EQ(client.queryBatch(batch, &answers), cloud_query::kExchangeFailed);
    EXPECT_EQ(answers, (std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>{
                           {both, kPeerRecord}, {sha1Only, kPeerRecord}}));
    // Each of the two SHA-256 groups uses up its five attempts before the client moves on. Only
    // then is the module with both digests asked by SHA-1, so the log holds 5 + 5 + 1 + 1 = 12
    // requests.
    std::vector<std::string> expected(5, sha256ItemHex(sha256Only));
    expected.insert(expected.end(), 5, sha256ItemHex(both));
    expected.push_back(sha1Hex(both));
    expected.push_back(sha1Hex(sha1Only));
    EXPECT_EQ(requestColumn("items"), expected);
    // The counter counts modules per group query and not attempts: the second batch adds 1 + 1 for
    // SHA-256, 1 for the SHA-1 fallback and 1 for the SHA-1-only module.
    EXPECT_EQ(client.requestedModulesCount(), 3 + 4);
}

TEST_F(CloudUtilsTest, AModuleWithoutDigestsOrAnswerLeavesTheOptionalEmpty) {
    cloudutils::CloudUtils client(cloudTestIdentity(), kQuickCloudRetry, &stop_);
    // Starts with a value, so the test sees that the query clears it and doesn't just leave it
    // alone.
    std::optional<cloudutils::CloudData> reply = cloudutils::CloudData();
    EXPECT_EQ(client.query(UniqueModuleIdentifier(), &reply), 0);
    EXPECT_FALSE(reply.has_value());
    // A module without digests is a success with no answer, settled without contacting the peer.
    EXPECT_TRUE(peer_->requests().empty());
    std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData> answers;
    EXPECT_EQ(client.queryBatch({}, &answers), 0);
    EXPECT_TRUE(answers.empty());

    EXPECT_EQ(client.query(cloudModule(4, true, false), &reply), 0);
    EXPECT_EQ(reply, kPeerRecord);
}

TEST_F(CloudUtilsTest, WithTheStopEventSetAFailingQueryMakesOneAttempt) {
    plan(R"("fail_kinds": [13])");
    // Set before the query starts: the first attempt is still sent, and the event only prevents
    // the retries.
    stop_.set();
    // The real pauses: had the client waited, the test would take seconds and see more
    // requests.
    cloudutils::CloudUtils client(cloudTestIdentity(), cloudutils::CloudRetryPolicy{}, &stop_);
    std::optional<cloudutils::CloudData> reply;
    EXPECT_EQ(client.query(cloudModule(5, true, false), &reply), cloud_query::kExchangeFailed);
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(peer_->requests().size(), 1u);
}

TEST_F(CloudUtilsTest, RefreshKeyIdFollowsTheServiceAndLaterQueriesUseIt) {
    cloudutils::CloudUtils client(cloudTestIdentity(), kQuickCloudRetry, &stop_);
    plan(R"("key_ids": [7])");
    EXPECT_EQ(client.refreshKeyId(), 0);
    EXPECT_EQ(client.keyId(), 7);
    // A refresh takes two requests here: the first carries the initial id 0, the peer names 7, and
    // the second repeats the request with 7.
    EXPECT_EQ(requestColumn("key_id"), (std::vector<std::string>{"0", "7"}));
    EXPECT_EQ(requestColumn("kind"), (std::vector<std::string>{"11", "11"}));
    // Key requests ask about no module, so they leave the counter alone.
    EXPECT_EQ(client.requestedModulesCount(), 0);

    plan(R"("key_ids": [7])");
    std::optional<cloudutils::CloudData> reply;
    EXPECT_EQ(client.query(cloudModule(6, true, false), &reply), 0);
    // A single request, already carrying 7: the client remembered the id and needs no second
    // round.
    EXPECT_EQ(requestColumn("key_id"), (std::vector<std::string>{"7"}));

    plan(R"("key_ids": [7], "fail_kinds": [11])");
    EXPECT_EQ(client.refreshKeyId(), cloud_query::kExchangeFailed);
    // A failing refresh goes through all five attempts, and the id learned earlier survives it.
    EXPECT_EQ(peer_->requests().size(), 5u);
    EXPECT_EQ(client.keyId(), 7);
}

// The factory's private-server settings, seen through the queries they make possible: the
// peer's replies verify only under its key, and TLS only against the keychain's roots.
class CreateCloudUtilsTest : public CloudUtilsTest {
protected:
    // Builds a client through the real factory, on top of settings that reach the peer by name but
    // can't verify its replies. The caller has to store the result in client_, because queryOnce()
    // works on that member.
    std::unique_ptr<cloudutils::ICloudUtils> create(
        const std::map<std::string, std::string>& more) {
        std::map<std::string, std::string> values{
            {"NimbraConnection.ClientIdentity", cloud_test::kCloudTestIdentityHex},
            // Not the peer's key: replies verify only under a private key that was applied.
            {"NimbraConnection.ServicePublicKey", std::string(64, '1')},
            {"NimbraConnection.DefaultServerName", "localhost"},
            {"NimbraConnection.AlternateServerName", "127.0.0.1"}};
        // map::insert keeps existing entries, so the argument can add settings but not override
        // the ones above.
        values.insert(more.begin(), more.end());
        // Destroying a client forgets the process-wide state a new one sets up.
        client_.reset();
        // Replaced only after the old client is gone, and kept as a member because the factory
        // receives a plain pointer to it.
        configuration_ = settings_.make(ApplicationKind::Agent, values);
        auto client = cloudutils::createCloudUtils(false, configuration_.get(), &log_,
                                                   kQuickCloudRetry, &stop_);
        // The port is not part of the configuration, so it is set again once the old client is
        // destroyed and before the caller can query.
        setCloudPortOverride(peer_->port());
        return client;
    }
    std::string peerKeyHex() const {
        const std::string key = peer_->publicKey();
        return cloudHex(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    }
    // Asks for a fixed SHA-1-only module, so there is no second digest to fall back on and the
    // code returned is that of one group.
    std::int32_t queryOnce() {
        std::optional<cloudutils::CloudData> reply;
        return client_->query(cloudModule(7, true, false), &reply);
    }
    // Matches whole lines, not parts of them.
    bool logged(const std::string& line) const {
        const auto lines = log_.messages();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    transport_test::TestConfiguration settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    RecordingReporting log_;
    // Declared last and so destroyed first, while the log and the configuration it was given still
    // exist.
    std::unique_ptr<cloudutils::ICloudUtils> client_;
};

TEST_F(CreateCloudUtilsTest, OnlyAWellFormed32BytePrivateKeyIsApplied) {
    const std::string key = peerKeyHex();
    // A valid key is 64 hex digits. The bad ones are 62 digits (31 bytes), 66 digits (33 bytes),
    // an odd 63, and 64 characters that start with two non-hex ones.
    const struct {
        std::string text;
        bool applied;
    } cases[] = {
        {key, true},
        {key.substr(0, 62), false},
        {key + "00", false},
        {key.substr(0, 63), false},
        {"zz" + key.substr(2), false},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.text);
        // SetUp() installed the peer's real key. Without this reset, that key or the one from the
        // previous case might verify replies that the key under test should not.
        resetCloudProcessState();
        // The log is shared by all cases, so an earlier line could satisfy the check below.
        log_.lines.clear();
        client_ = create({{"NimbraConnection.PrivateServerPublicKey", one.text}});
        EXPECT_TRUE(logged(one.applied ? "Custom key for Private Nimbra was applied"
                                       : "Failed to load custom key for Private Nimbra"));
        // kReplyRejected shows that the exchange itself worked and only the verification failed,
        // unlike kExchangeFailed.
        EXPECT_EQ(queryOnce(), one.applied ? 0 : cloud_query::kReplyRejected);
    }
}

TEST_F(CreateCloudUtilsTest, APrivateServerNameIsCutTo255Characters) {
    client_ = create({{"NimbraConnection.PrivateServerName", std::string(300, 'a')}});
    EXPECT_TRUE(logged("Custom server name for Private Nimbra was applied"));
    CloudQuery query;
    initCloudQuery(query);
    // Choosing a server name takes a begun query, here with one SHA-1 item. Nothing is sent, so
    // the name needn't resolve.
    ASSERT_EQ(beginCloudSha1Query(query, 1), 0);
    EXPECT_EQ(selectCloudServerName(query), std::string(255, 'a'));
    releaseCloudQuery(query);
}

TEST_F(CreateCloudUtilsTest, TheSslOptionReachesATlsPeerTrustedThroughTheKeychainRoots) {
    certificate_tests::MemoryKeychainGuard keychain;
    test_support::TempDir roots;
    // The untrusted pass has to come first: both passes share one folder, which is empty until the
    // second copies the CA into it.
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        if (trusted) {
            std::filesystem::copy_file(test_support::tlsFixturesDir() + "/ca.pem",
                                       roots.path() / "ca.pem");
        }
        // The folder must be in place before the factory runs. It is withdrawn again before the
        // query, so the trusted pass also shows that the roots were read while the client was
        // being created.
        platform_control::setSystemRootCertificatesFolder(roots.path().string());
        resetCloudProcessState();
        log_.lines.clear();
        client_ = create({{"NimbraConnection.PrivateServerPublicKey", peerKeyHex()},
                          {"NimbraConnection.PrivateServerName", "localhost"},
                          {"NimbraConnection.PrivateSslSupport", "true"}});
        platform_control::setSystemRootCertificatesFolder(std::nullopt);
        EXPECT_TRUE(logged("SSL communication option for Private Nimbra was enabled"));
        plan();
        // The key is right in both passes, so the missing root alone makes the first one fail, and
        // it fails in the exchange, before any reply could be rejected.
        EXPECT_EQ(queryOnce(), trusted ? 0 : cloud_query::kExchangeFailed)
            << ::testing::PrintToString(log_.messages());
        // EXPECT_EQ doesn't stop the test, so after a failed query the log may be empty and back()
        // would be undefined.
        if (trusted && !peer_->requests().empty()) {
            EXPECT_EQ(peer_->requests().back().at("tls"), "1");
            EXPECT_EQ(peer_->requests().back().at("server_name"), "localhost");
        }
    }
}

TEST_F(CreateCloudUtilsTest, DestroyingAClientForgetsTheTransportSinkButNotTheServerNames) {
    client_ = create({{"NimbraConnection.PrivateServerName", "localhost"}});
    // The sink is a plain pointer to the log handed to the factory, so it must not outlive the
    // client.
    EXPECT_EQ(cloudTransportReporting(), &log_);
    client_.reset();
    EXPECT_EQ(cloudTransportReporting(), nullptr);
    CloudQuery query;
    initCloudQuery(query);
    ASSERT_EQ(beginCloudSha1Query(query, 1), 0);
    // The name configured through the destroyed client is still chosen, so a later client starts
    // with it unless the state is reset.
    EXPECT_EQ(selectCloudServerName(query), "localhost");
    releaseCloudQuery(query);
    { cloudutils::DummyICloudUtils dummy; }
    // Creating and destroying the dummy leaves the sink unset as well.
    EXPECT_EQ(cloudTransportReporting(), nullptr);
}

}  // namespace
