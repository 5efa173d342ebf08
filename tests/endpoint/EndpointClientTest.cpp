#include "endpoint/EndpointClient.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "endpoint/EndpointClientError.h"
#include "endpoint/EndpointClientProtobuf.h"
#include "endpoint/PosixNorvIpcConnectionLegacy.h"
#include "endpoint/framework/RunLoopError.h"
#include "support/LegacyDaemonPeer.h"
#include "support/MockReporting.h"
#include "tests/endpoint/LegacyAgentBundle.h"

namespace {

using namespace std::chrono_literals;
using test_support::LegacyDaemonPeer;

const std::string kLegacyClientZeros40(40, '0');
const std::string kLegacyClientSha1 = "AB" + std::string(36, '0') + "01";
const std::string kLegacyClientSha256 = "5A" + std::string(62, '0');
const std::string kLegacyRequestHead =
    R"(<?xml version="1.0" encoding="utf-8"?><NORV><MESSAGE VERSION="1">)";

UniqueModuleIdentifier legacySha1() {
    std::array<std::uint8_t, 20> bytes{};
    bytes[0] = 0xAB;
    bytes[19] = 0x01;
    return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(bytes)), Sha256Hash());
}

UniqueModuleIdentifier legacySha256() {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = 0x5A;
    return UniqueModuleIdentifier(Sha1Hash(), Sha256Hash(StaticBufferHash<32>(bytes)));
}

UniqueModuleIdentifier legacyBoth() {
    return UniqueModuleIdentifier(legacySha1().sha1(), legacySha256().sha256());
}

std::string legacyJsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// The call's result as text, or "AndvarError <code>" when the product's refusal left it.
std::string legacyOutcome(const std::function<std::string()>& call) {
    try {
        return call();
    } catch (const AndvarError& error) {
        return "AndvarError " + std::to_string(error.code().value());
    }
}

std::string identifierText(const UniqueModuleIdentifier& id) {
    std::string text = id.sha1().isValid() ? "sha1" : "-";
    return text + (id.sha256().isValid() ? "+sha256" : "");
}

// The legacy connector on its loop thread against the stand-in daemon, and the client over
// its connection.
class LegacyEndpointClientTest : public test_support::LegacyRendezvousFixture {
protected:
    void TearDown() override {
        client_.reset();
        legacy_.reset();
        peer_.reset();
        LegacyRendezvousFixture::TearDown();
    }

    void start(const std::string& steps) {
        peer_ = std::make_unique<LegacyDaemonPeer>(R"({"connections": [[)" + steps + "]]}");
        legacy_ = std::make_unique<PosixNorvIpcLegacyRozereded>(
            &reporting_, bundle_.configuration(), peer_->keyPath(), bundle_.resources(), 8s);
        legacy_->start();
        client_ = createEndpointClient(borrowed(), &reporting_);
    }

    // The variant the start-up would hand over, borrowing the connector's connection.
    const decltype(IpcServerAndConnection::connection)& borrowed() {
        struct Borrowed : INorvIpcConnection {
            explicit Borrowed(INorvIpcConnection* to) : target(to) {}
            std::string sendRequest(const char* text, std::size_t length) override {
                return target->sendRequest(text, length);
            }
            bool isValid() override { return target->isValid(); }
            INorvIpcConnection* target;
        };
        variant_ = std::make_unique<Borrowed>(legacy_.get());
        return variant_;
    }

    // A reply step to the last request.
    static std::string replyStep(const std::string& xml) {
        return R"({"expect": 1}, {"reply": -1, "xml": )" +
               legacyJsonString(R"(<?xml version="1.0" encoding="utf-8"?>)" + xml) + "}";
    }

    std::vector<std::shared_ptr<JsonValue>> finishedRequests() {
        EXPECT_TRUE(peer_->waitDone());
        EXPECT_EQ(peer_->errors(), "");
        return peer_->requests();
    }

    static std::string field(const std::shared_ptr<JsonValue>& request, const char* name) {
        return request->asObject()->get(name)->asString();
    }

    RecordingReporting reporting_;
    test_support::LegacyAgentBundle bundle_;
    std::unique_ptr<LegacyDaemonPeer> peer_;
    std::unique_ptr<PosixNorvIpcLegacyRozereded> legacy_;
    decltype(IpcServerAndConnection::connection) variant_;
    std::unique_ptr<IEndpointClient> client_;
};

struct LegacyCommandRow {
    const char* name;
    std::function<std::string(IEndpointClient&)> call;
    // The daemon's reply; empty when nothing may be sent.
    std::string reply;
    // The REQUEST element exactly, and whether the product element follows it.
    std::string request;
    bool product;
    std::string result;
    // The attributes as python's xml.etree reads them back, in order.
    std::vector<std::pair<std::string, std::string>> parsed;
};

std::string done(const std::function<void()>& call) {
    call();
    return "done";
}

const std::string kOk = R"(<NORV STATUS="0"/>)";

std::string killText(IEndpointClient& client, std::uint32_t pid, const UniqueModuleIdentifier& id) {
    return std::string(killProcessResultText(client.killProcess(pid, id)));
}

std::string flagsText(IEndpointClient& client) {
    const AdditionalConfigFlags flags = client.getAdditionalConfigFlags();
    return std::to_string(flags.additionalHashesFlags) + "/" +
           std::to_string(static_cast<int>(flags.fileHashType));
}

std::vector<LegacyCommandRow> legacyCommandRows() {
    const std::string sha1 = kLegacyClientSha1;
    const std::string sha256 = kLegacyClientSha256;
    return {
        {"enabled",
         [](auto& c) { return done([&] { c.reportHvAgentEnabled(); }); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="5"></REQUEST>)",
         false,
         "done",
         {{"PLUGIN", "1000004"}, {"HVCMDID", "5"}}},
        {"disabled refused",
         [](auto& c) { return done([&] { c.reportHvAgentDisabled(); }); },
         R"(<NORV STATUS="bb9"/>)",
         R"(<REQUEST PLUGIN="1000004" HVCMDID="6"></REQUEST>)",
         false,
         "AndvarError 3001",
         {{"HVCMDID", "6"}}},
        {"register plug-in",
         [](auto& c) { return done([&] { c.registerPlugin(0x2001000); }); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="7" VALUE="00100002"></REQUEST>)",
         true,
         "done",
         {{"HVCMDID", "7"}, {"VALUE", "00100002"}}},
        {"unregister plug-in",
         [](auto& c) { return done([&] { c.unregisterPlugin(0x2001000); }); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="8" VALUE="00100002"></REQUEST>)",
         false,
         "done",
         {{"VALUE", "00100002"}}},
        {"last change, low 32 bits",
         [](auto& c) { return std::to_string(c.getLastBlacklistChange()); },
         R"(<NORV STATUS="0" LAST_BLACKLIST_CHANGE="1000000AB"/>)",
         R"(<REQUEST PLUGIN="1000004" HVCMDID="9"></REQUEST>)",
         false,
         "171",
         {}},
        {"last change missing",
         [](auto& c) { return std::to_string(c.getLastBlacklistChange()); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="9"></REQUEST>)",
         false,
         "0",
         {}},
        {"last change not a number",
         [](auto& c) { return std::to_string(c.getLastBlacklistChange()); },
         R"(<NORV STATUS="0" LAST_BLACKLIST_CHANGE="-"/>)",
         "",
         false,
         "AndvarError 7010",
         {}},
        {"last change without status",
         [](auto& c) { return std::to_string(c.getLastBlacklistChange()); },
         R"(<NORV LAST_BLACKLIST_CHANGE="5"/>)",
         R"(<REQUEST PLUGIN="1000004" HVCMDID="9"></REQUEST>)",
         false,
         "AndvarError 7010",
         {}},
        {"blacklist add",
         [](auto& c) {
             return done([&] { c.addFileHashToBlacklist(legacySha1(), 0x100000007LL); });
         },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="1" VALUE=")" + sha1 +
             R"(" VERSIONID="7"></REQUEST>)",
         false,
         "done",
         {{"VALUE", sha1}, {"VERSIONID", "7"}}},
        {"blacklist remove",
         [](auto& c) { return done([&] { c.removeFileHashFromBlacklist(legacyBoth(), 42); }); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="2" VALUE=")" + sha1 + R"(" VALUEX=")" + sha256 +
             R"(" VERSIONID="2a"></REQUEST>)",
         false,
         "done",
         {{"VALUEX", sha256}, {"VERSIONID", "2a"}}},
        {"blacklist reset",
         [](auto& c) { return done([&] { c.resetBlacklist(); }); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="2" VALUE=")" + kLegacyClientZeros40 +
             R"(" VERSIONID="0"></REQUEST>)",
         false,
         "done",
         {}},
        {"blacklist add and clean",
         [](auto& c) { return done([&] { c.addFileHashToBlacklistAndClean(legacySha256(), 3); }); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="3" VALUE=")" + sha256 +
             R"(" VERSIONID="3"></REQUEST>)",
         false,
         "done",
         {{"VALUE", sha256}}},
        {"set flags",
         [](auto& c) { return done([&] { c.setAdditionalConfigFlags(0x1f); }); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="16" VALUE="1f"></REQUEST>)",
         false,
         "done",
         {{"HVCMDID", "16"}, {"VALUE", "1f"}}},
        {"get flags",
         flagsText,
         R"(<NORV STATUS="0" ADDITIONAL_HASHES="3" FILE_HASH_TYPE="1"/>)",
         R"(<REQUEST PLUGIN="1000004" HVCMDID="17"></REQUEST>)",
         false,
         "3/1",
         {}},
        {"get flags unreadable",
         flagsText,
         R"(<NORV STATUS="0" ADDITIONAL_HASHES="3x"/>)",
         R"(<REQUEST PLUGIN="1000004" HVCMDID="17"></REQUEST>)",
         false,
         "0/0",
         {}},
        {"kill, SHA-256 only",
         [](auto& c) { return killText(c, 0, legacySha256()); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="d" VALUE=")" + kLegacyClientZeros40 +
             R"(" VALUEX=")" + sha256 + R"(" VERSIONID="0"></REQUEST>)",
         false,
         "successfully killed",
         {{"VALUE", kLegacyClientZeros40}, {"VALUEX", sha256}}},
        {"kill, not found",
         [](auto& c) { return killText(c, 77, legacySha1()); },
         R"(<NORV STATUS="4"/>)",
         R"(<REQUEST PLUGIN="1000004" HVCMDID="d" VALUE=")" + sha1 + R"(" VALUEX=")" +
             std::string(64, '0') + R"(" VERSIONID="4d"></REQUEST>)",
         false,
         "pid doesn't exist anymore",
         {{"VERSIONID", "4d"}}},
        {"kill, hash mismatch",
         [](auto& c) { return killText(c, 5, legacySha1()); },
         R"(<NORV STATUS="1b68"/>)",
         "",
         false,
         "the hash doesn't match",
         {}},
        {"kill, no status",
         [](auto& c) { return killText(c, 5, legacySha1()); },
         R"(<NORV/>)",
         "",
         false,
         "generic error",
         {}},
        {"kill, refused status",
         [](auto& c) { return killText(c, 5, legacySha1()); },
         R"(<NORV STATUS="bb8"/>)",
         "",
         false,
         "generic error",
         {}},
        {"kill pid 1, nothing sent",
         [](auto& c) { return killText(c, 1, legacySha1()); },
         "",
         "",
         false,
         "seems system",
         {}},
        {"kill all without hashes, nothing sent",
         [](auto& c) { return killText(c, 0, UniqueModuleIdentifier()); },
         "",
         "",
         false,
         "seems system",
         {}},
        {"invalidate one",
         [](auto& c) { return done([&] { c.invalidateMetadataCache(legacySha1()); }); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="e" VALUE=")" + sha1 +
             R"(" VERSIONID="1"></REQUEST>)",
         false,
         "done",
         {}},
        {"invalidate all",
         [](auto& c) { return done([&] { c.invalidateMetadataCache(); }); },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="e" VALUE=")" + kLegacyClientZeros40 +
             R"("></REQUEST>)",
         false,
         "done",
         {{"VALUE", kLegacyClientZeros40}}},
        {"file ids",
         [](auto& c) {
             std::string text;
             for (const FidVid& location : c.getFileIds(legacySha1())) {
                 text += std::to_string(location.fid) + "@" + std::to_string(location.vid) + " ";
             }
             return text;
         },
         R"(<NORV STATUS="0"><FIDVIDS><FIDVID FID="1f" VID="2"/><FIDVID FID="100000000" VID="a"/></FIDVIDS></NORV>)",
         R"(<REQUEST PLUGIN="1000004" HVCMDID="13" VALUE=")" + sha1 + R"("></REQUEST>)",
         false,
         "31@2 4294967296@10 ",
         {{"HVCMDID", "13"}}},
        {"file ids without FID",
         [](auto& c) { return std::to_string(c.getFileIds(legacySha1()).size()); },
         R"(<NORV STATUS="0"><FIDVIDS><FIDVID FID="1" VID="2"/><FIDVID VID="2"/></FIDVIDS></NORV>)",
         "",
         false,
         "AndvarError 7010",
         {}},
        {"file ids, FID not a number",
         [](auto& c) { return std::to_string(c.getFileIds(legacySha1()).size()); },
         R"(<NORV STATUS="0"><FIDVIDS><FIDVID FID="x1" VID="2"/></FIDVIDS></NORV>)",
         "",
         false,
         "AndvarError 7010",
         {}},
        {"file ids, FID beyond 64 bits",
         [](auto& c) { return std::to_string(c.getFileIds(legacySha1()).size()); },
         R"(<NORV STATUS="0"><FIDVIDS><FIDVID FID="10000000000000000" VID="2"/></FIDVIDS></NORV>)",
         "",
         false,
         "AndvarError 7010",
         {}},
        {"file ids, no list",
         [](auto& c) { return std::to_string(c.getFileIds(legacySha1()).size()); },
         kOk,
         "",
         false,
         "0",
         {}},
        {"extract metadata, escaped path",
         [](auto& c) {
             const std::string path = "/tmp/a&b\"c";
             return done([&] { c.extractMetadataFromFile(path.data(), path.size()); });
         },
         kOk,
         R"(<REQUEST PLUGIN="1000004" HVCMDID="14" VALUE="/tmp/a&amp;b&quot;c"></REQUEST>)",
         false,
         "done",
         {{"VALUE", "/tmp/a&b\"c"}}},
        {"hashes of one path",
         [](auto& c) {
             const auto hashes = c.getFileHashes({L"/bin/\u00e9&<"});
             return hashes.size() == 1 ? identifierText(hashes[0]) : "wrong size";
         },
         R"(<NORV STATUS="0"><HASHES><HASH>q83vEjRWeJq83vEjRWeJq83vEjQ=</HASH></HASHES></NORV>)",
         "<REQUEST PLUGIN=\"1000004\" HVCMDID=\"18\"><PATHS><PATH>/bin/\xc3\xa9&amp;&lt;</PATH>"
         "</PATHS></REQUEST>",
         false,
         "sha1",
         {{"HVCMDID", "18"}}},
        {"excluded",
         [](auto& c) { return std::to_string(c.isPathExcluded(L"/opt/x")); },
         R"(<NORV STATUS="0"><EXCLUSIONS><EXCLUSION>TRUE</EXCLUSION></EXCLUSIONS></NORV>)",
         R"(<REQUEST PLUGIN="1000004" HVCMDID="19"><PATHS><PATH>/opt/x</PATH></PATHS></REQUEST>)",
         false,
         "1",
         {{"HVCMDID", "19"}}},
        {"excluded in lower case",
         [](auto& c) { return std::to_string(c.isPathExcluded(L"/opt/x")); },
         R"(<NORV STATUS="0"><EXCLUSIONS><EXCLUSION>true</EXCLUSION></EXCLUSIONS></NORV>)",
         "",
         false,
         "0",
         {}},
        {"excluded, no answer",
         [](auto& c) { return std::to_string(c.isPathExcluded(L"/x")); },
         kOk,
         "",
         false,
         "0",
         {}},
        {"self-protection off",
         [](auto& c) { return done([&] { c.disableHvAgentSelfProtection(); }); },
         R"(<NORV STATUS="bb8"><MESSAGE><RESPONSE VALUE="0"/></MESSAGE></NORV>)",
         R"(<REQUEST PLUGIN="1000001" FUNCTION="HvAgentSelfProtection" VALUE="0"></REQUEST>)",
         false,
         "done",
         {{"PLUGIN", "1000001"}, {"FUNCTION", "HvAgentSelfProtection"}}},
        {"self-protection on, refused",
         [](auto& c) { return done([&] { c.enableHvAgentSelfProtection(); }); },
         R"(<NORV STATUS="0"><MESSAGE><RESPONSE VALUE="1"/></MESSAGE></NORV>)",
         R"(<REQUEST PLUGIN="1000001" FUNCTION="HvAgentSelfProtection" VALUE="1"></REQUEST>)",
         false,
         "AndvarError 7013",
         {{"VALUE", "1"}}},
        {"self-protection, no response",
         [](auto& c) { return done([&] { c.enableHvAgentSelfProtection(); }); },
         kOk,
         "",
         false,
         "AndvarError 7013",
         {}},
        {"sandbox submission, nothing sent",
         [](auto& c) { return std::to_string(c.submitFileToSdx(legacySha1(), L"x", true)); },
         "",
         "",
         false,
         "0",
         {}},
    };
}

TEST_F(LegacyEndpointClientTest, EveryOperationSendsItsCommandAndReadsItsReply) {
    const std::vector<LegacyCommandRow> rows = legacyCommandRows();
    std::string steps;
    for (const LegacyCommandRow& row : rows) {
        if (!row.reply.empty()) {
            steps += (steps.empty() ? "" : ", ") + replyStep(row.reply);
        }
    }
    start(steps);
    for (const LegacyCommandRow& row : rows) {
        EXPECT_EQ(legacyOutcome([&] { return row.call(*client_); }), row.result) << row.name;
    }

    const auto requests = finishedRequests();
    std::size_t next = 0;
    for (const LegacyCommandRow& row : rows) {
        if (row.reply.empty()) {
            continue;
        }
        ASSERT_LT(next, requests.size()) << row.name;
        const auto& request = requests[next++];
        const std::string text = field(request, "text");
        const bool hasProduct = !request->asObject()->get("product_attrs")->isNull();
        EXPECT_EQ(hasProduct, row.product) << row.name;
        if (!row.request.empty()) {
            const std::string expected = kLegacyRequestHead + row.request;
            EXPECT_EQ(text.substr(0, expected.size()), expected) << row.name;
            if (!row.product) {
                EXPECT_EQ(text, expected + "</MESSAGE></NORV>") << row.name;
            }
        }
        const JsonObject& attrs = *request->asObject()->get("request_attrs")->asObject();
        for (const auto& [name, value] : row.parsed) {
            ASSERT_TRUE(attrs.find(name)) << row.name << " " << name;
            EXPECT_EQ(attrs.get(name)->asString(), value) << row.name << " " << name;
        }
    }
    EXPECT_EQ(next, requests.size());
}

std::string legacyHashesReply(std::size_t count, const std::string& hash) {
    std::string xml = R"(<NORV STATUS="0"><HASHES>)";
    for (std::size_t i = 0; i < count; ++i) {
        xml += "<HASH>" + hash + "</HASH>";
    }
    return xml + "</HASHES></NORV>";
}

TEST_F(LegacyEndpointClientTest, FileHashesGoInBatchesOfTenEachAnsweredInFull) {
    const std::string sha1 = base64::encode(std::string(20, '\x11').data(), 20, true);
    const std::string sha256 = base64::encode(std::string(32, '\x22').data(), 32, true);
    const std::string sixteen = base64::encode(std::string(16, '\x33').data(), 16, true);
    std::string third = R"(<NORV STATUS="0"><HASHES><HASH>)" + sha256 + "</HASH><HASH>" + sixteen +
                        "</HASH><HASH>" + sha1 + "</HASH></HASHES></NORV>";
    start(replyStep(legacyHashesReply(10, sha1)) + ", " + replyStep(legacyHashesReply(10, sha1)) +
          ", " + replyStep(third) + ", " + replyStep(legacyHashesReply(9, sha1)));

    std::vector<std::wstring> paths;
    for (int i = 0; i < 23; ++i) {
        paths.push_back(L"/p/" + std::to_wstring(i));
    }
    const auto hashes = client_->getFileHashes(paths);
    ASSERT_EQ(hashes.size(), 23u);
    EXPECT_EQ(identifierText(hashes[19]), "sha1");
    EXPECT_EQ(identifierText(hashes[20]), "-+sha256");
    EXPECT_EQ(identifierText(hashes[21]), "-") << "16 bytes are no hash";
    EXPECT_EQ(hashes[20].sha256().buffer().data()[31], 0x22);
    EXPECT_EQ(client_->getFileHashes({}).size(), 0u) << "nothing sent";

    const std::vector<std::wstring> ten(paths.begin(), paths.begin() + 10);
    EXPECT_EQ(legacyOutcome([&] { return std::to_string(client_->getFileHashes(ten).size()); }),
              "AndvarError 7010");

    const auto requests = finishedRequests();
    ASSERT_EQ(requests.size(), 4u);
    std::size_t path = 0;
    const std::size_t sizes[] = {10, 10, 3, 10};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& sent = *requests[i]->asObject()->get("paths")->asArray();
        ASSERT_EQ(sent.size(), sizes[i]);
        for (std::size_t j = 0; j < sent.size(); ++j) {
            EXPECT_EQ(sent.at(j)->asString(), "/p/" + std::to_string(path++ % 23));
        }
    }
}

class LegacyOpenFileTest : public LegacyEndpointClientTest {
protected:
    std::string destination() const { return (folder_.path() / "copy.bin").string(); }
    std::string expectedRequest() const {
        return kLegacyRequestHead + R"(<REQUEST PLUGIN="1000004" HVCMDID="15" VALUE=")" +
               kLegacyClientSha1 + R"(" VALUE2=")" + destination() +
               R"("></REQUEST></MESSAGE></NORV>)";
    }
    test_support::TempDir folder_;
};

TEST_F(LegacyOpenFileTest, ADeliveredFileIsKeptAndReportedEncoded) {
    start(replyStep(kOk));
    bool encoded = false;
    client_->openFileWithHash(legacySha1(), destination(), L"/where/it/was", encoded);
    EXPECT_TRUE(encoded);
    EXPECT_TRUE(std::filesystem::is_regular_file(destination()));
    const auto requests = finishedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(field(requests[0], "text"), expectedRequest());
    EXPECT_EQ(requests[0]->asObject()->get("request_attrs")->asObject()->get("VALUE2")->asString(),
              destination());
}

TEST_F(LegacyOpenFileTest, ARefusalRemovesTheDestinationItCreated) {
    start(replyStep(R"(<NORV STATUS="bb9"/>)") + ", " + replyStep(R"(<NORV STATUS="5"/>)"));
    bool encoded = false;
    EXPECT_EQ(legacyOutcome([&] {
                  client_->openFileWithHash(legacySha1(), destination(), L"", encoded);
                  return std::string("returned");
              }),
              "AndvarError 3001");
    EXPECT_FALSE(std::filesystem::exists(destination()));
    // A status below the failures is no refusal, yet nothing was delivered: the caller must
    // not go on to read a file that is not there.
    EXPECT_EQ(legacyOutcome([&] {
                  client_->openFileWithHash(legacySha1(), destination(), L"", encoded);
                  return std::string("returned");
              }),
              "AndvarError 5");
    EXPECT_FALSE(encoded);
    EXPECT_FALSE(std::filesystem::exists(destination()));
    EXPECT_EQ(finishedRequests().size(), 2u);
}

TEST_F(LegacyOpenFileTest, AnExistingDestinationFailsTheCallAndStaysUntouched) {
    start(replyStep(kOk));
    test_support::writeFile(destination(), "the user's data");
    bool encoded = false;
    try {
        client_->openFileWithHash(legacySha1(), destination(), L"", encoded);
        ADD_FAILURE() << "an existing destination was accepted";
    } catch (const AndvarError& error) {
        EXPECT_GE(error.code().value(), 3000);
    }
    EXPECT_FALSE(encoded);
    EXPECT_EQ(test_support::readFile(destination()), "the user's data");
    // Nothing reached the daemon: the next request is the first it reads.
    client_->reportHvAgentEnabled();
    const auto requests = finishedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->asObject()->get("request_attrs")->asObject()->get("HVCMDID")->asString(),
              "5");
}

// A connection that answers from a list of replies; an empty reply is a timed-out request.
class ScriptedLegacyConnection : public INorvIpcConnection {
public:
    explicit ScriptedLegacyConnection(std::vector<std::string> replies,
                                      std::chrono::milliseconds delay = 0ms)
        : replies_(std::move(replies)), delay_(delay) {}

    std::string sendRequest(const char* text, std::size_t length) override {
        std::this_thread::sleep_for(delay_);
        std::lock_guard lock(mutex_);
        texts.emplace_back(text, length);
        const std::string reply = texts.size() <= replies_.size() ? replies_[texts.size() - 1] : "";
        if (reply.empty()) {
            throw ERunLoopError<NorvIpcConnectionError>(RUN_LOOP_TIMEOUT);
        }
        return reply;
    }
    bool isValid() override { return true; }

    std::size_t asked() {
        std::lock_guard lock(mutex_);
        return texts.size();
    }

    std::vector<std::string> texts;

private:
    std::mutex mutex_;
    std::vector<std::string> replies_;
    std::chrono::milliseconds delay_;
};

const std::string kLegacySha256Type = R"(<NORV STATUS="0" FILE_HASH_TYPE="1"/>)";

TEST(LegacyFileHashType, AFailedAskIsRepeatedAndASuccessKept) {
    auto connection = std::make_unique<ScriptedLegacyConnection>(
        std::vector<std::string>{"", kLegacySha256Type, kLegacySha256Type});
    ScriptedLegacyConnection* scripted = connection.get();
    decltype(IpcServerAndConnection::connection) variant = std::move(connection);
    DummyIReporting reporting;
    const auto client = createEndpointClient(variant, &reporting);

    EXPECT_THROW(client->getFileHashType(), ERunLoopError<NorvIpcConnectionError>);
    EXPECT_EQ(client->getFileHashType(), FileHashType::SHA256);
    EXPECT_EQ(client->getFileHashType(), FileHashType::SHA256);
    ASSERT_EQ(scripted->asked(), 2u);
    EXPECT_NE(scripted->texts[1].find(R"(HVCMDID="17")"), std::string::npos);
}

TEST(LegacyFileHashType, ThreadsAskingAtOnceAskTheProductOnce) {
    auto connection = std::make_unique<ScriptedLegacyConnection>(
        std::vector<std::string>{kLegacySha256Type, kLegacySha256Type}, 100ms);
    ScriptedLegacyConnection* scripted = connection.get();
    decltype(IpcServerAndConnection::connection) variant = std::move(connection);
    DummyIReporting reporting;
    const auto client = createEndpointClient(variant, &reporting);

    std::vector<std::future<FileHashType>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(
            std::async(std::launch::async, [&] { return client->getFileHashType(); }));
    }
    for (auto& caller : callers) {
        EXPECT_EQ(caller.get(), FileHashType::SHA256);
    }
    EXPECT_EQ(scripted->asked(), 1u);
}

TEST(LegacyOpenFileFailure, AConnectionErrorRemovesTheDestination) {
    test_support::TempDir folder;
    const std::string destination = (folder.path() / "copy.bin").string();
    decltype(IpcServerAndConnection::connection) variant =
        std::make_unique<ScriptedLegacyConnection>(std::vector<std::string>{});
    DummyIReporting reporting;
    const auto client = createEndpointClient(variant, &reporting);
    bool encoded = false;
    EXPECT_THROW(client->openFileWithHash(legacySha1(), destination, L"", encoded),
                 ERunLoopError<NorvIpcConnectionError>);
    EXPECT_FALSE(encoded);
    EXPECT_FALSE(std::filesystem::exists(destination));
}

class NoProtobufConnection : public INorvIpcConnectionProtobuf {
public:
    FDMessage sendRequest(Kelda::Message&, const RefFD&) override {
        throw ERunLoopError<NorvIpcConnectionError>(RUN_LOOP_TIMEOUT);
    }
    bool isValid() override { return false; }
};

TEST(CreateEndpointClient, TheConnectionKindChoosesTheClient) {
    DummyIReporting reporting;
    decltype(IpcServerAndConnection::connection) legacy =
        std::make_unique<ScriptedLegacyConnection>(std::vector<std::string>{kOk});
    const auto legacyClient = createEndpointClient(legacy, &reporting);
    EXPECT_EQ(dynamic_cast<EndpointClientProtobuf*>(legacyClient.get()), nullptr);
    legacyClient->reportHvAgentEnabled();
    EXPECT_EQ(static_cast<ScriptedLegacyConnection&>(*std::get<0>(legacy)).asked(), 1u);

    decltype(IpcServerAndConnection::connection) protobuf =
        std::make_unique<NoProtobufConnection>();
    const auto protobufClient = createEndpointClient(protobuf, &reporting);
    EXPECT_NE(dynamic_cast<EndpointClientProtobuf*>(protobufClient.get()), nullptr);
    EXPECT_THROW(protobufClient->reportHvAgentEnabled(), ERunLoopError<NorvIpcConnectionError>);
}

}  // namespace
