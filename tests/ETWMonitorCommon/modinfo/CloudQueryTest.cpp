// The cloud query library and its HTTP transport against tests/data/cloud/cloud_peer.py, a
// server written from the protocol that checks each request with Python's own CRC and SHA-1
// and signs its replies with a fresh Ed25519 key; plain, TLS and as an HTTP proxy.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ssl/context.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/modinfo/CloudPeer.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudHttpTransport.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudQuery.h"
#include "ETWMonitorCommon/modinfo/cloud/CloudServiceSettings.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/TransportTestSupport.h"
#include "support/Eventually.h"
#include "support/MockReporting.h"

namespace {

using cloud_test::cloudHex;
using cloud_test::CloudPeer;
using cloud_test::CloudPeerRequest;
using cloud_test::cloudTestHash;
using cloud_test::kCloudTestIdentity;
using cloud_test::kCloudTestIdentityHex;
using cloud_test::planWithIdentity;

class CloudQueryTest : public cloud_test::CloudPeerTest {
protected:
    void SetUp() override {
        resetCloudProcessState();
        setCloudTransportEnvironment(nullptr, &log_);
        setCloudServiceNames("localhost", "127.0.0.1");
        setCloudServiceKey(peer_->publicKey());
        setCloudPortOverride(peer_->port());
        peer_->plan(planWithIdentity());
        initCloudQuery(query_);
        ASSERT_EQ(setCloudQueryIdentity(query_, 2, 0, kCloudTestIdentity, 20), 0);
    }
    void TearDown() override {
        releaseCloudQuery(query_);
        resetCloudProcessState();
    }

    // A SHA-1 query of `count` items whose digests come from cloudTestHash.
    void beginSha1Items(int count) {
        ASSERT_EQ(beginCloudSha1Query(query_, count), 0);
        for (int i = 0; i < count; ++i) {
            addCloudSha1Item(query_, cloudTestHash(static_cast<std::uint8_t>(i)).data());
        }
    }

    bool logged(const std::string& part) const {
        for (const std::string& message : log_.messages()) {
            if (message.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    RecordingReporting log_;
    CloudQuery query_;
};

TEST_F(CloudQueryTest, AThreeItemSha1QueryIs108BytesThatThePeerChecksAndAnswers) {
    beginSha1Items(3);
    addCloudSha1Item(query_, cloudTestHash(9).data());  // beyond the capacity: ignored
    EXPECT_EQ(query_.itemCount, 3);
    ASSERT_TRUE(runCloudQuery(query_)) << query_.lastError;

    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const CloudPeerRequest& seen = requests[0];
    EXPECT_EQ(seen.at("method"), "POST");
    EXPECT_EQ(seen.at("target"), "/");
    EXPECT_EQ(seen.at("host"), "localhost:" + std::to_string(peer_->port()));
    EXPECT_EQ(seen.at("connection"), "Close");
    EXPECT_EQ(seen.at("length"), "108");
    EXPECT_EQ(seen.at("header"), "42/2/0/20/1");
    for (const char* check : {"crc16", "crc32", "token", "payload_length"}) {
        EXPECT_EQ(seen.at(check), "ok") << check;
    }
    EXPECT_EQ(seen.at("reserved"), "zero");
    EXPECT_EQ(seen.at("client_kind"), "2");
    EXPECT_EQ(seen.at("count"), "3");
    EXPECT_EQ(seen.at("kind"), "13");
    EXPECT_EQ(seen.at("expect"), "11");
    EXPECT_EQ(seen.at("trailing"), "0");
    EXPECT_EQ(seen.at("items"), cloudHex(cloudTestHash(0).data(), 20) + "," +
                                    cloudHex(cloudTestHash(1).data(), 20) + "," +
                                    cloudHex(cloudTestHash(2).data(), 20));

    // The records echo the items and carry the values the peer was told to send.
    ASSERT_EQ(cloudReplyKind(*query_.reply), 11u);
    ASSERT_EQ(firstCloudRecord(query_), 0);
    for (int i = 0; i < 3; ++i) {
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        ASSERT_EQ(getCloudRecordField(query_, 0, &data, &length), 0);
        EXPECT_EQ(cloudHex(data, length),
                  cloudHex(cloudTestHash(static_cast<std::uint8_t>(i)).data(), 4));
        ASSERT_EQ(getCloudRecordField(query_, 3, &data, &length), 0);
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(decodeCloudPeriod(*data), 5u);
        ASSERT_EQ(getCloudRecordField(query_, 4, &data, &length), 0);
        EXPECT_EQ(decodeCloudMagnitude(*data), 10'000'000'000u);
        EXPECT_EQ(getCloudRecordField(query_, 6, &data, &length), 1);   // flag bit clear
        EXPECT_EQ(getCloudRecordField(query_, 5, &data, &length), -1);  // not a kind-11 field
        EXPECT_EQ(nextCloudRecord(query_), i < 2 ? 0 : 1);
    }
}

TEST_F(CloudQueryTest, Sha256ItemsAreLengthPrefixedAndGoToTheAlternateServerUnlessOneIsConfigured) {
    ASSERT_EQ(beginCloudSha256Query(query_, 2), 0);
    const auto first = cloudTestHash(1);
    const auto second = cloudTestHash(2);
    EXPECT_FALSE(addCloudHashItem(query_, first.data(), 0xFF, 24));
    EXPECT_TRUE(addCloudHashItem(query_, first.data(), 0xFF, 32));
    EXPECT_TRUE(addCloudHashItem(query_, second.data(), 0xFF, 32));
    EXPECT_FALSE(addCloudHashItem(query_, second.data(), 0xFF, 32));  // capacity reached
    ASSERT_TRUE(runCloudQuery(query_)) << query_.lastError;
    ASSERT_EQ(cloudReplyKind(*query_.reply), 19u);

    setCloudServerName("localhost");
    ASSERT_TRUE(runCloudQuery(query_)) << query_.lastError;
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string port = std::to_string(peer_->port());
    EXPECT_EQ(requests[0].at("host"), "127.0.0.1:" + port);
    EXPECT_EQ(requests[1].at("host"), "localhost:" + port);
    EXPECT_EQ(requests[0].at("items"),
              "20ff" + cloudHex(first.data(), 32) + ",20ff" + cloudHex(second.data(), 32));
    EXPECT_EQ(requests[0].at("length"), std::to_string(42 + 6 + 2 * 34));
    EXPECT_EQ(requests[0].at("crc32"), "ok");
}

TEST_F(CloudQueryTest, ServerNamesFollowTheSettingsAndAMissingOneStopsTheQueryWithALine) {
    setCloudServiceNames("nimbra.test", "nimbra-alt.test");
    ASSERT_EQ(beginCloudSha1Query(query_, 1), 0);
    EXPECT_EQ(selectCloudServerName(query_), "nimbra.test");
    ASSERT_EQ(beginCloudSha256Query(query_, 1), 0);
    EXPECT_EQ(selectCloudServerName(query_), "nimbra-alt.test");
    std::strcpy(query_.serverNameOverride, "eu.nimbra.test");
    EXPECT_EQ(selectCloudServerName(query_), "eu.nimbra-alt.test");
    setCloudServerName("private.test");
    EXPECT_EQ(selectCloudServerName(query_), "private.test");

    resetCloudQuerySettings();
    setCloudPortOverride(peer_->port());
    query_.serverNameOverride[0] = '\0';
    beginSha1Items(1);
    EXPECT_FALSE(runCloudQuery(query_));
    EXPECT_EQ(query_.lastError, cloud_query::kExchangeFailed);
    EXPECT_TRUE(logged("no Nimbra server name is configured"));
    EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(CloudQueryTest, TheServiceValuesComeFromTheSettingsAndMissingOnesAreNamed) {
    resetCloudQuerySettings();
    setCloudPortOverride(peer_->port());
    const std::string key = peer_->publicKey();
    transport_test::TestConfiguration settings;
    auto configuration =
        settings.make(ApplicationKind::Agent,
                      {{"NimbraConnection.ClientIdentity", kCloudTestIdentityHex},
                       {"NimbraConnection.ServicePublicKey",
                        cloudHex(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())},
                       {"NimbraConnection.DefaultServerName", "localhost"},
                       {"NimbraConnection.AlternateServerName", "127.0.0.1"}});
    const auto identity = loadCloudServiceSettings(*configuration, &log_);
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(log_.messages().empty());
    ASSERT_EQ(setCloudQueryIdentity(query_, 2, 0, identity->data(), identity->size()), 0);
    beginSha1Items(1);
    ASSERT_TRUE(runCloudQuery(query_)) << query_.lastError;
    EXPECT_EQ(peer_->requests().at(0).at("token"), "ok");

    configuration =
        settings.make(ApplicationKind::Agent, {{"NimbraConnection.ServicePublicKey", "abcd"}});
    EXPECT_FALSE(loadCloudServiceSettings(*configuration, &log_).has_value());
    for (const char* key :
         {"ClientIdentity", "ServicePublicKey", "DefaultServerName", "AlternateServerName"}) {
        EXPECT_TRUE(logged(std::string("NimbraConnection.") + key + " is not set")) << key;
    }
    EXPECT_FALSE(runCloudQuery(query_));
    EXPECT_TRUE(logged("no Nimbra server name is configured"));
}

TEST_F(CloudQueryTest, TokensDependOnIdentityAndKeyOnly) {
    std::uint8_t a[10];
    std::uint8_t b[10];
    std::uint8_t c[10];
    computeCloudAuthToken(kCloudTestIdentity, 7, a);
    computeCloudAuthToken(kCloudTestIdentity, 7, b);
    computeCloudAuthToken(kCloudTestIdentity, 8, c);
    EXPECT_EQ(cloudHex(a, 10), cloudHex(b, 10));
    EXPECT_NE(cloudHex(a, 10), cloudHex(c, 10));
    EXPECT_EQ(setCloudQueryIdentity(query_, 2, 7, kCloudTestIdentity, 19),
              cloud_query::kInvalidArgument);
}

TEST_F(CloudQueryTest, AKeyQueryNeedsNoItemsButASha1QueryDoesAndSendsNothingWithout) {
    ASSERT_EQ(beginCloudSha1Query(query_, 2), 0);
    EXPECT_FALSE(runCloudQuery(query_));
    EXPECT_EQ(query_.lastError, cloud_query::kInvalidArgument);
    EXPECT_TRUE(peer_->requests().empty());

    peer_->plan(planWithIdentity("\"key_ids\": [0]"));
    ASSERT_EQ(beginCloudPing(query_), 0);
    ASSERT_TRUE(runCloudQuery(query_)) << query_.lastError;
    EXPECT_EQ(cloudReplyKind(*query_.reply), 10u);
    EXPECT_EQ(cloudReplyRecordCount(*query_.reply), 0);
    EXPECT_EQ(firstCloudRecord(query_), 1);
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("kind"), "11");
    EXPECT_EQ(requests[0].at("expect"), "10");
    EXPECT_EQ(requests[0].at("length"), "48");
}

TEST_F(CloudQueryTest, RepliesThatFailACheckAreRejectedAndLeaveNoRecords) {
    struct Case {
        const char* mutate;
        int code;
        bool sha256;
    };
    // Field 5 exists in SHA-256 replies only: there the last record claims it past the end.
    const Case cases[] = {
        {"crc16", cloud_query::kReplyRejected, false},
        {"crc32", cloud_query::kReplyRejected, false},
        {"cut", cloud_query::kReplyTooShort, false},
        {"drop_record", cloud_query::kReplyRejected, false},
        {"wrong_echo", cloud_query::kReplyRejected, false},
        {"wrong_echo", cloud_query::kReplyRejected, true},
        {"short_signed", cloud_query::kReplyRejected, false},
        {"bad_signature", cloud_query::kReplyRejected, false},
        {"bit5", cloud_query::kReplyRejected, false},
        {"past_payload", cloud_query::kReplyRejected, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mutate) + (c.sha256 ? " (SHA-256)" : ""));
        peer_->plan(planWithIdentity(std::string("\"mutate\": \"") + c.mutate + "\""));
        if (c.sha256) {
            ASSERT_EQ(beginCloudSha256Query(query_, 2), 0);
            ASSERT_TRUE(addCloudHashItem(query_, cloudTestHash(1).data(), 0xFF, 32));
            ASSERT_TRUE(addCloudHashItem(query_, cloudTestHash(2).data(), 0xFF, 32));
        } else {
            beginSha1Items(3);
        }
        EXPECT_FALSE(runCloudQuery(query_));
        EXPECT_EQ(cloudQueryLastError(query_), c.code);
        EXPECT_EQ(firstCloudRecord(query_), -1);
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        EXPECT_EQ(getCloudRecordField(query_, 0, &data, &length), -1);
    }
}

TEST_F(CloudQueryTest, SignaturesAreCheckedUnderThePrivateKeyWhenSetAndNeverWithoutAKey) {
    const std::string otherKey(32, '\x42');
    ASSERT_TRUE(setCloudPublicKey(reinterpret_cast<const std::uint8_t*>(otherKey.data()), 32));
    EXPECT_FALSE(setCloudPublicKey(reinterpret_cast<const std::uint8_t*>(otherKey.data()), 31));
    beginSha1Items(1);
    EXPECT_FALSE(runCloudQuery(query_));
    EXPECT_EQ(query_.lastError, cloud_query::kReplyRejected);
    ASSERT_TRUE(setCloudPublicKey(nullptr, 0));
    EXPECT_TRUE(runCloudQuery(query_)) << query_.lastError;

    setCloudServiceKey("");
    EXPECT_FALSE(runCloudQuery(query_));
    EXPECT_EQ(query_.lastError, cloud_query::kReplyRejected);
    EXPECT_TRUE(logged("no Nimbra service public key is configured"));
}

TEST_F(CloudQueryTest, ANewKeyIdRenewsTheTokenForOneMoreRunOnly) {
    peer_->plan(planWithIdentity("\"key_ids\": [7]"));
    beginSha1Items(2);
    EXPECT_FALSE(runCloudQuery(query_));
    EXPECT_EQ(query_.lastError, cloud_query::kOtherKeyId);
    EXPECT_EQ(cloudReplyKeyId(query_), 7);

    peer_->plan(planWithIdentity("\"key_ids\": [7]"));
    EXPECT_TRUE(runCloudQueryWithKeyRefresh(query_)) << query_.lastError;
    EXPECT_EQ(query_.keyId, 7u);
    auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].at("key_id"), "0");
    EXPECT_EQ(requests[1].at("key_id"), "7");
    EXPECT_EQ(requests[1].at("token"), "ok");

    ASSERT_EQ(refreshCloudQueryToken(query_, 0), 0);
    peer_->plan(planWithIdentity("\"key_ids\": [7, 9]"));
    EXPECT_FALSE(runCloudQueryWithKeyRefresh(query_));
    EXPECT_EQ(query_.lastError, cloud_query::kOtherKeyId);
    EXPECT_EQ(query_.keyId, 9u);  // renewed, but not asked a third time
    EXPECT_EQ(peer_->requests().size(), 2u);
}

// Replies of the kinds the agent does not ask for, laid out by the peer's own tables from
// the records a case plans. The request is begun by kind; what the library has no adder for
// (the 48-byte block, the three-byte prefix, 8- and 9-byte values) the case writes itself.
class CloudLaidOutReplyTest : public CloudQueryTest {
protected:
    struct Request {
        std::int32_t kind;
        std::size_t prefixBytes;
        // Item i is cloudTestHash(i) cut to its length: raw values below 20 bytes, else a hash
        // item through addCloudHashItem.
        std::vector<std::size_t> items;
    };

    void begin(const Request& request) {
        ASSERT_EQ(
            beginCloudQuery(query_, static_cast<std::int32_t>(request.items.size()), request.kind),
            0);
        query_.request.insert(query_.request.end(), request.prefixBytes, 0x5A);
        for (std::size_t i = 0; i < request.items.size(); ++i) {
            const auto hash = cloudTestHash(static_cast<std::uint8_t>(i));
            if (request.items[i] < 20) {
                query_.request.insert(query_.request.end(), hash.begin(),
                                      hash.begin() + static_cast<long>(request.items[i]));
                ++query_.itemCount;
            } else {
                ASSERT_TRUE(addCloudHashItem(query_, hash.data(), 0xFF, request.items[i]));
            }
        }
    }
};

std::string hashHex(int item, std::size_t length) {
    return cloudHex(cloudTestHash(static_cast<std::uint8_t>(item)).data(), length);
}

std::string repeated(const char* hexByte, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += hexByte;
    }
    return out;
}

TEST_F(CloudLaidOutReplyTest, EveryFieldOfEachReplyKindIsRead) {
    // result 0 with the field's hex ("now": the reply time, within a minute of the clock),
    // 1 absent, -1 not a field of the kind.
    struct Read {
        int record;
        int field;
        int result;
        std::string hex;
    };
    struct Case {
        const char* name;
        Request request;
        std::string plan;
        std::vector<Read> reads;
    };
    const std::string r41 = repeated("aa", 41);
    const std::string r46 = repeated("bb", 46);
    const std::string r21 = repeated("cc", 21);
    const std::string r33 = repeated("dd", 33);
    const std::string r13 = repeated("ee", 13);
    const Case cases[] = {
        {"8: fields 11 and 12 of one record",
         {12, 0, {8}},
         R"("records": [{"0": "abcd", "1": ")" + r41 + R"("}])",
         {{0, 11, 0, "abcd"}, {0, 12, 0, r41}, {0, 0, -1, ""}, {0, 13, -1, ""}}},
        {"13: the main field of bits 1 to 4, then the trailer",
         {16, 0, {9, 9}},
         R"("records": [{"3": "c0ffee", "0": ")" + r46 + R"(", "top_bit": true},
                        {"1": "010203040506070809"}, {"4": ")" +
             r33 + R"(", "0": ")" + r46 + R"("}])",
         {{0, 9, 0,
           "070000"
           "80c0ffee"},
          {0, 10, 0, r46},
          {1, 9, 0, "010203040506070809"},
          {1, 10, 1, ""},
          {2, 9, 0, r33},
          {2, 10, 0, r46},
          {2, 0, -1, ""},
          {2, 4, -1, ""}}},
        {"18: a 21-byte main field, a length word alone",
         {21, 0, {9}},
         R"("records": [{"2": ")" + r21 + R"(", "0": "0102030405"}, {"3": ""}])",
         {{0, 9, 0, r21}, {0, 10, 0, "0102030405"}, {1, 9, 0, "04000000"}, {1, 10, 1, ""}}},
        {"22: field 13 of the reply, items after the block",
         {25, 48, {20, 20}},
         R"("records": [{"2": "070000", "3": "33"}, {"5": "01020304", "6": ""}],
            "kind_fields": {"13": "deadbeef"})",
         {{0, 0, 0, hashHex(0, 4)},
          {0, 2, 0, "070000"},
          {0, 5, 1, ""},
          {0, 13, 0, "deadbeef"},
          {1, 0, 0, hashHex(1, 4)},
          {1, 5, 0, "01020304"},
          {1, 6, 0, ""},
          {1, 13, 0, "deadbeef"},
          {1, 14, -1, ""}}},
        {"24: field 14 of the reply",
         {30, 48, {32}},
         R"("records": [{"4": "0a"}], "kind_fields": {"14": ")" + r13 + R"("})",
         {{0, 0, 0, hashHex(0, 4)}, {0, 4, 0, "0a"}, {0, 14, 0, r13}, {0, 13, -1, ""}}},
        {"25: field 11 of one record",
         {31, 3, {8}},
         R"("records": [{"0": "beef"}])",
         {{0, 11, 0, "beef"}, {0, 12, -1, ""}, {0, 0, -1, ""}}},
        {"26 for SHA-1 items: the time, field 14, the whole hash",
         {32, 48, {20, 20}},
         R"("records": [{"1": "01", "6": "0203"}, {"2": "040506", "5": "0708090a"}],
            "kind_fields": {"14": ")" +
             r13 + R"("})",
         {{0, 0, 0, hashHex(0, 20)},
          {0, 1, 0, "01"},
          {0, 6, 0, "0203"},
          {0, 2, 1, ""},
          {0, 15, 0, "now"},
          {0, 14, 0, r13},
          {1, 0, 0, hashHex(1, 20)},
          {1, 2, 0, "040506"},
          {1, 5, 0, "0708090a"},
          {1, 7, -1, ""}}},
        {"26 for a SHA-256 item",
         {33, 48, {32}},
         R"("records": [{"3": "33"}])",
         {{0, 0, 0, hashHex(0, 32)}, {0, 3, 0, "33"}, {0, 15, 0, "now"}}},
        {"27 for a SHA-1 item",
         {34, 0, {20}},
         R"("records": [{"3": "33", "4": "0a"}])",
         {{0, 0, 0, hashHex(0, 20)}, {0, 4, 0, "0a"}, {0, 15, 0, "now"}, {0, 14, -1, ""}}},
        {"27 for hashes of both lengths",
         {35, 0, {32, 20}},
         R"("records": [{"6": "0102"}, {"1": "09"}])",
         {{0, 0, 0, hashHex(0, 32)},
          {0, 6, 0, "0102"},
          {1, 0, 0, hashHex(1, 20)},
          {1, 1, 0, "09"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->plan(planWithIdentity(c.plan));
        begin(c.request);
        ASSERT_TRUE(runCloudQuery(query_)) << query_.lastError;
        ASSERT_EQ(firstCloudRecord(query_), 0);
        int record = 0;
        for (const Read& read : c.reads) {
            SCOPED_TRACE("record " + std::to_string(read.record) + ", field " +
                         std::to_string(read.field));
            for (; record < read.record; ++record) {
                ASSERT_EQ(nextCloudRecord(query_), 0);
            }
            const std::uint8_t* data = nullptr;
            std::size_t length = 0;
            ASSERT_EQ(getCloudRecordField(query_, read.field, &data, &length), read.result);
            if (read.result != 0) {
                continue;
            }
            if (read.hex == "now") {
                ASSERT_EQ(length, 8u);
                std::int64_t time = 0;
                std::memcpy(&time, data, 8);
                const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
                EXPECT_LE(std::abs(time - now), 60);
            } else {
                EXPECT_EQ(cloudHex(data, length), read.hex);
            }
        }
        EXPECT_EQ(nextCloudRecord(query_), 1);
        EXPECT_EQ(peer_->requests().back().at("count"), std::to_string(c.request.items.size()));
    }
}

TEST_F(CloudLaidOutReplyTest, WholeHashEchoesClockAndRecordBoundsAreChecked) {
    struct Case {
        const char* name;
        Request request;
        std::string plan;
        int code;
    };
    const Case cases[] = {
        {"26: the last hash byte differs",
         {32, 48, {20}},
         R"("records": [{"1": "01"}], "mutate": "wrong_echo")",
         cloud_query::kReplyRejected},
        {"27: the last hash byte differs",
         {35, 0, {32}},
         R"("records": [{"1": "01"}], "mutate": "wrong_echo")",
         cloud_query::kReplyRejected},
        {"27: the hash one byte short",
         {35, 0, {32}},
         R"("records": [{"1": "01"}], "mutate": "short_echo")",
         cloud_query::kReplyRejected},
        {"27: no hash",
         {34, 0, {20}},
         R"("records": [{"0": null, "1": "01"}])",
         cloud_query::kReplyRejected},
        {"27: a record short of the items",
         {34, 0, {20, 20}},
         R"("records": [{"1": "01"}])",
         cloud_query::kReplyRejected},
        {"27: an hour and a bit ahead",
         {34, 0, {20}},
         R"("records": [{"1": "01"}], "clock_skew": 3700)",
         cloud_query::kReplyRejected},
        {"27: an hour and a bit behind",
         {34, 0, {20}},
         R"("records": [{"1": "01"}], "clock_skew": -3700)",
         cloud_query::kReplyRejected},
        {"27: less than an hour behind",
         {34, 0, {20}},
         R"("records": [{"1": "01"}], "clock_skew": -3500)",
         0},
        {"27: a length byte past the payload",
         {34, 0, {20, 20}},
         R"("records": [{"1": "01"}, {"raw": "01ff00"}])",
         cloud_query::kReplyRejected},
        {"13: a length word past the payload",
         {16, 0, {9}},
         R"("records": [{"raw": "08ff00000000"}])",
         cloud_query::kReplyRejected},
        {"13: a length word shorter than itself",
         {16, 0, {9}},
         R"("records": [{"raw": "0803000000"}])",
         cloud_query::kReplyRejected},
        {"13: two main fields",
         {16, 0, {9}},
         R"("records": [{"raw": "06010203040506070809)" + repeated("00", 21) + R"("}])",
         cloud_query::kReplyRejected},
        {"13: bit 5",
         {16, 0, {9}},
         R"("records": [{"raw": "22010203040506070809"}])",
         cloud_query::kReplyRejected},
        {"8: bit 2", {12, 0, {8}}, R"("records": [{"raw": "04"}])", cloud_query::kReplyRejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->plan(planWithIdentity(c.plan));
        begin(c.request);
        EXPECT_EQ(runCloudQuery(query_), c.code == 0);
        EXPECT_EQ(query_.lastError, c.code);
        EXPECT_EQ(firstCloudRecord(query_), c.code == 0 ? 0 : -1);
    }
}

// Kinds 0 to 36: those the protocol has begin; the others, which it lists as invalid, do not.
TEST_F(CloudQueryTest, AQueryIsBegunForEveryKindOfTheProtocolAndNoOther) {
    const std::set<std::int32_t> invalid{0, 2, 3, 5, 6, 7, 9, 10, 15, 17, 18, 19, 20, 24, 36};
    for (std::int32_t kind = 0; kind <= 36; ++kind) {
        SCOPED_TRACE(kind);
        if (invalid.count(kind) != 0) {
            EXPECT_EQ(beginCloudQuery(query_, 1, kind), cloud_query::kExchangeFailed);
            continue;
        }
        ASSERT_EQ(beginCloudQuery(query_, 1, kind), 0);
        EXPECT_EQ(query_.requestKind, kind);
        EXPECT_EQ(query_.itemCapacity, 1);
        EXPECT_EQ(query_.request.size(), 48u + 6u);
    }
}

TEST_F(CloudQueryTest, AQueryInUrlFormIsRefusedAndNothingIsSent) {
    beginSha1Items(1);
    query_.urlForm = 1;
    EXPECT_FALSE(runCloudQuery(query_));
    EXPECT_EQ(query_.lastError, cloud_query::kInvalidArgument);
    EXPECT_TRUE(peer_->requests().empty());
    query_.urlForm = 0;
    EXPECT_TRUE(runCloudQuery(query_)) << query_.lastError;
}

TEST(CloudValueCodes, PeriodAndMagnitudeCodes) {
    EXPECT_EQ(decodeCloudPeriod(0x33), 5u);
    EXPECT_EQ(cloudCodeHighNibble(0x33), 3u);
    EXPECT_EQ(decodeCloudPeriod(0x00), 1u);
    EXPECT_EQ(decodeCloudPeriod(0x0C), 2555u);
    EXPECT_EQ(decodeCloudPeriod(0x0F), 2555u);
    EXPECT_EQ(decodeCloudMagnitude(0x0A), 10'000'000'000u);
    EXPECT_EQ(decodeCloudMagnitude(0x00), 1u);
    EXPECT_EQ(decodeCloudMagnitude(0x07), 10'000'000u);
}

// The plan that answers with `reply` as it stands, then `fill` bytes "a" (-1: until the client
// closes; none when absent).
std::string rawReplyPlan(const std::string& reply, std::optional<long long> fill = {}) {
    return "{\"raw\": \"" +
           cloudHex(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()) + "\"" +
           (fill ? ", \"fill\": " + std::to_string(*fill) : std::string()) + "}";
}

// What the transport makes of the HTTP reply around the body.
TEST_F(CloudQueryTest, TheTransportCopiesOnlyAnAnnouncedBodyThatCameWhole) {
    struct Case {
        const char* name;
        std::string reply;
        std::int32_t capacity;
        int internalCode;  // 0 for success
        std::string body;
    };
    const std::string ten = "0123456789";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";
    const Case cases[] = {
        {"exact", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, 64, 0, ten},
        {"empty", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 64, 0, ""},
        {"longer", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n" + ten + "ab", 64, 0, ten},
        {"shorter", "HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\n" + ten, 64, 1, ""},
        {"404", "HTTP/1.0 404 Not Found\r\nContent-Length: 10\r\n\r\n" + ten, 64, 8, ""},
        {"no length", "HTTP/1.0 200 OK\r\n\r\n" + ten, 64, 6, ""},
        {"oversize", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, 8, 1, ""},
        // The parser is lenient: it also ends a head at a bare LF or at a CR followed by any
        // byte, and skips empty lines before the status line. The body starts where it ended
        // the head, and a head with a line not ended by CR LF is malformed, so that neither
        // the head's own bytes nor bytes after the message become the body.
        {"a body of empty lines", head + "\r\n\r\n\r\n", 64, 0, "\r\n\r\n"},
        {"empty lines before the status line", "\r\n\r\n" + head + "\r\nBODY", 64, 0, "BODY"},
        {"head ended by a bare LF", head + "\nAAAA\r\n\r\nBBBB", 64, 6, ""},
        {"head ended by a bare CR", head + "\rAAAA\r\n\r\nBBBB", 64, 6, ""},
        {"status line ended by a bare LF", "HTTP/1.1 200 OK\nContent-Length: 4\r\n\r\nBODY", 64, 6,
         ""},
        {"every line ended by a bare LF", "HTTP/1.1 200 OK\nContent-Length: 4\n\nBODY", 64, 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        peer_->plan(rawReplyPlan(c.reply));
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(c.capacity), 0xEE);
        std::uint64_t received = 12345;
        const std::string request = "query";
        const int result = cloudHttpTransport(
            "127.0.0.1", peer_->port(), reinterpret_cast<const std::uint8_t*>(request.data()),
            request.size(), buffer.data(), c.capacity, &received, 5);
        if (c.internalCode == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(received, c.body.size());
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(received)),
                      c.body);
        } else {
            EXPECT_EQ(result, cloud_query::kExchangeFailed);
            EXPECT_EQ(received, static_cast<std::uint64_t>(c.capacity));
            EXPECT_TRUE(logged("Error code: " + std::to_string(c.internalCode)));
            // Nothing was copied.
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
                      std::string(buffer.size(), '\xEE'));
        }
        const auto requests = peer_->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].at("target"), "/");
    }
}

TEST_F(CloudQueryTest, TheTransportLogsABodyLongerThanAnnounced) {
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabcd";
    peer_->plan("{\"raw\": \"" +
                cloudHex(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()) +
                "\"}");
    std::uint8_t buffer[8] = {};
    std::uint64_t received = 0;
    EXPECT_EQ(cloudHttpTransport("127.0.0.1", peer_->port(), buffer, 1, buffer, 8, &received, 5),
              0);
    EXPECT_EQ(received, 2u);
    EXPECT_TRUE(
        logged("CloudUtils: Body sizes mismatch. Content-length: 2, body size in buffer: 4"));
}

// A peer decides how much it sends; the exchange must read no more than the head and the reply
// buffer's capacity (and one byte to see a longer body), and give up on a head that never ends.
// The peer counts what the connection took before the client closed it: what the client read,
// and what the peer's send buffer and the client's receive buffer held (about 192 KiB here).
TEST_F(CloudQueryTest, TheReplyIsReadOnlyAsFarAsTheBufferCanHoldIt) {
    constexpr long long kEndless = -1;
    constexpr std::uint64_t kTakenBound = 1024 * 1024;
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: ";
    const struct {
        const char* name;
        std::string reply;
        long long fill;
        int internalCode;
    } cases[] = {
        {"4 GiB announced, then without end", head + "4294967296\r\n\r\n", kEndless, 6},
        {"4 GiB less one announced, then without end", head + "4294967295\r\n\r\n", kEndless, 1},
        {"a 60 MB body", head + "60000000\r\n\r\n", 60'000'000, 1},
        {"a head without end", "HTTP/1.0 200 OK\r\nX-Filler: ", kEndless, 6},
        {"an exact fit, then without end", head + "63\r\n\r\n", kEndless, 0},
        {"an exact fit", head + "63\r\n\r\n", 63, 0},
    };
    constexpr std::int32_t kCapacity = 63;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        peer_->plan(rawReplyPlan(c.reply, c.fill));
        std::vector<std::uint8_t> buffer(kCapacity, 0xEE);
        std::uint64_t received = 0;
        const int result = cloudHttpTransport("127.0.0.1", peer_->port(), buffer.data(), 1,
                                              buffer.data(), kCapacity, &received, 10);
        if (c.internalCode == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(received, static_cast<std::uint64_t>(kCapacity));
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(kCapacity, 'a'));
            // The byte past the capacity is what tells a longer body apart.
            EXPECT_EQ(logged("Content-length: 63, body size in buffer: 64"), c.fill == kEndless);
        } else {
            EXPECT_EQ(result, cloud_query::kExchangeFailed);
            EXPECT_TRUE(logged("Error code: " + std::to_string(c.internalCode)));
        }
        ASSERT_TRUE(test_support::eventually([&] { return !peer_->sentCounts().empty(); }));
        EXPECT_LT(peer_->sentCounts()[0], kTakenBound);
    }
}

TEST_F(CloudQueryTest, ThroughTheProxyTheRequestNamesTheServerAndTheProxyAccount) {
    transport_test::TestConfiguration settings;
    const auto configuration =
        settings.make(ApplicationKind::Agent, {{"Proxy.GlobalEnabled", "1"},
                                               {"Proxy.GlobalAddress", "127.0.0.1"},
                                               {"Proxy.GlobalPort", std::to_string(peer_->port())},
                                               {"Proxy.GlobalUser", "cloud-user"},
                                               {"Proxy.GlobalPassword", "pa:ss"}});
    setCloudTransportEnvironment(configuration.get(), &log_);
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    peer_->plan("{\"raw\": \"" +
                cloudHex(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()) +
                "\"}");
    std::uint8_t buffer[8] = {};
    std::uint64_t received = 0;
    EXPECT_EQ(cloudHttpTransport("reputation.test", 80, buffer, 1, buffer, 8, &received, 5), 0);
    const auto requests = peer_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("target"), "http://reputation.test:80/");
    EXPECT_EQ(requests[0].at("host"), "reputation.test:80");
    EXPECT_EQ(requests[0].at("proxy_connection"), "Close");
    EXPECT_EQ(requests[0].at("proxy_user"), "cloud-user:pa:ss");
}

// Inside a CONNECT tunnel the request reaches the server itself, so it must carry neither the
// proxy's request form nor the proxy account.
TEST_F(CloudQueryTest, ThroughATunnelTheProxyAccountGoesToTheProxyOnly) {
    transport_test::LoopbackHttpsServer server;
    server.plan(R"({"raw": "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"})");
    setCloudUseSsl(true);
    cloudTlsContext().load_verify_file(test_support::tlsFixturesDir() + "/ca.pem");
    std::uint8_t buffer[8] = {};
    CloudHttpExchange exchange;
    exchange.host = "localhost";
    exchange.port = server.port();
    exchange.proxy.enabled = true;
    exchange.proxy.address = "127.0.0.1";
    exchange.proxy.port = server.port();
    exchange.proxy.user = "cloud-user";
    exchange.proxy.password = "secret-word";
    exchange.body = buffer;
    exchange.bodyLength = 1;
    exchange.reply = buffer;
    exchange.replyCapacity = sizeof buffer;
    ASSERT_EQ(exchangeCloudHttpMessage(HttpRequestOptions::MethodPost, exchange, 10'000'000),
              cloud_transport::kCopied);
    EXPECT_EQ(exchange.replyCapacity, 2);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find(R"("method": "CONNECT")"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("Proxy-Authorization"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find(R"("target": "/")"), std::string::npos) << requests[1];
    EXPECT_EQ(requests[1].find("Proxy-"), std::string::npos) << requests[1];
}

// Two threads ask two servers at once over TLS; each connection must be checked against its
// own host name, never against the other thread's.
TEST_F(CloudQueryTest, ConcurrentTlsExchangesEachVerifyTheirOwnHostName) {
    setCloudUseSsl(true);
    cloudTlsContext().load_verify_file(test_support::tlsFixturesDir() + "/ca.pem");
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string rawReply =
        cloudHex(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    // "localhost" gets a certificate for localhost only and the address one for the address
    // only; then both get the address certificate, which localhost must refuse.
    const struct {
        const char* localhostCertificate;
        int localhostResult;
    } rounds[] = {{"san-dns", 0}, {"ip-san", cloud_query::kExchangeFailed}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.localhostCertificate);
        peer_->plan(std::string("{\"raw\": \"") + rawReply + "\", \"certs\": {\"localhost\": \"" +
                    round.localhostCertificate + "\", \"none\": \"ip-san\"}}");
        auto exchanges = [&](const char* host, std::vector<int>& results) {
            for (int i = 0; i < 4; ++i) {
                std::uint8_t buffer[8] = {};
                std::uint64_t received = 0;
                results.push_back(
                    cloudHttpTransport(host, peer_->port(), buffer, 1, buffer, 8, &received, 10));
            }
        };
        std::vector<int> byName;
        std::vector<int> byAddress;
        std::thread named(exchanges, "localhost", std::ref(byName));
        std::thread addressed(exchanges, "127.0.0.1", std::ref(byAddress));
        named.join();
        addressed.join();
        EXPECT_EQ(byName, std::vector<int>(4, round.localhostResult));
        EXPECT_EQ(byAddress, std::vector<int>(4, 0));
        for (const auto& seen : peer_->requests()) {
            EXPECT_EQ(seen.at("tls"), "1");
        }
    }
}

}  // namespace
