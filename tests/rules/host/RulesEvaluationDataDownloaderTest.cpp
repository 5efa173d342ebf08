/*
 * Runs the real downloader and an on-disk storage against a loopback HTTPS server, and checks what
 * is requested, stored, logged and rebuilt. A test plans the server's replies as JSON, starts a
 * download, waits for the job by polling the version or by destroying the downloader, and then
 * reads the recorded requests, the storage and the log. Planning has to come before the start,
 * because the request goes out from the started job. The collaborators are handed over as raw
 * pointers owned by the fixture, so a downloader or host must be gone before the storage or
 * configuration it uses is replaced. The last suite puts a real evaluator in place of the mocked
 * host and follows a rule through to a detection.
 */
#include "rules/host/RulesEvaluationDataDownloader.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"
#include "ETWMonitorCommon/transport/LoopbackHttpsServer.h"
#include "ETWMonitorCommon/transport/TransportTestSupport.h"
#include "rules/host/MockRulesHost.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "rules/host/RulesHostTestSupport.h"
#include "rules/host/agent/RozerededRulesEvaluator.h"
#include "support/MockEndpoint.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/MockTelemetry.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::NiceMock;
using testing::Return;
using testing::SizeIs;

namespace {

// Builds the server's replies from a list of {"status", "headers", "body", "deflate"}: the
// body is compressed by zlib itself when "deflate" is set, and a header value "{length}" is
// replaced by the body's length before compression.
constexpr const char* kRulesDataReplyScript = R"(
import json, sys, zlib
replies = []
for r in json.load(sys.stdin):
    body = r.get("body", "").encode()
    head = "HTTP/1.1 %d Reply\r\n" % r.get("status", 200)
    for name, value in r.get("headers", []):
        head += "%s: %s\r\n" % (name, value.replace("{length}", str(len(body))))
    if r.get("deflate"):
        body = zlib.compress(body)
    head += "Content-Length: %d\r\n\r\n" % len(body)
    replies.append({"raw": head + body.decode("latin-1"), "delay": r.get("delay", 0)})
print(json.dumps({"replies": replies}))
)";

// One request as the server saw it. The headers stay a list of pairs rather than a map, so their
// order and repeated names survive.
struct RecordedRulesDataRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // Compares names with exact case and returns the first match. An absent header gives nullopt
    // rather than an empty string, so a test can assert that a header was not sent at all.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    }
};

// Each test gets its own configuration, folder and storage, while the server is shared by the
// suite. Members are destroyed in reverse order of declaration, so storage_ closes its database
// before storageDir_ goes. Downloaders are not members: they live inside the test body and so end
// before everything they point to.
class RulesDataDownloadTest : public transport_test::LoopbackServerSuite {
protected:
    void SetUp() override {
        configuration_ = configure({});
        storage_ = std::make_unique<RulesEvaluationDataStorage>(&log_, storageDir_.path().string());
    }

    // The four keys are written after `extra` is taken, so a test cannot override them. Assigning
    // the result to configuration_ destroys the previous object, which a living downloader would
    // still point to; tests therefore do it before they create one.
    std::unique_ptr<ConfigurationManager> configure(std::map<std::string, std::string> extra) {
        extra["Agent.ServerAddress"] = "localhost";
        extra["Agent.ServerDataPort"] = std::to_string(server_->port());
        extra["Agent.CaStorePath"] = test_support::tlsFixturesDir() + "/ca";
        extra["Agent.ConnectionTimeoutForRuleEvaluationData"] = "5s";
        return settings_.make(ApplicationKind::Agent, extra);
    }

    // Reads the fixture's pointers at the time of the call, so a configuration or storage replaced
    // earlier in the test is picked up. With a null `machine` the request path ends after the
    // version, without a computer segment.
    std::unique_ptr<RulesEvaluationDataDownloader> downloader(
        IMachineStateManager* machine = nullptr) {
        return std::make_unique<RulesEvaluationDataDownloader>(
            &log_, configuration_.get(), &moduleCache_, storage_.get(), &host_, machine);
    }

    // `replies` as the reply script takes them.
    static void planReplies(const std::string& replies) {
        // The script prints its whole plan as a single line, hence the expected size of 1. A
        // failed ASSERT leaves only this helper, not the calling test, which would then go on with
        // the earlier plan.
        const auto plan = test_support::runPython(kRulesDataReplyScript, replies);
        ASSERT_THAT(plan, SizeIs(1));
        server_->plan(plan.front());
    }

    // The server records each request as one JSON text, with the headers as [name, value] arrays.
    // Tests that plan several times expect just the requests made since the latest plan.
    static std::vector<RecordedRulesDataRequest> requests() {
        std::vector<RecordedRulesDataRequest> result;
        for (const auto& line : server_->requests()) {
            const auto request = parseJsonText(line, true);
            RecordedRulesDataRequest recorded{request->asObject()->get("target")->asString(), {}};
            for (const auto& header : *request->asObject()->get("headers")->asArray()) {
                const auto& pair = *header->asArray();
                recorded.headers.emplace_back(pair.at(0)->asString(), pair.at(1)->asString());
            }
            result.push_back(std::move(recorded));
        }
        return result;
    }

    // Polls as the control channel does until the job of the kind has ended.
    static int awaitVersion(const std::function<int()>& poll) {
        // 200 polls 50 ms apart wait about 10 seconds, twice the 5s connection timeout set in
        // configure(). The -1 returned on giving up also fails the caller's comparison with the
        // expected version.
        for (int i = 0; i < 200; ++i) {
            const int version = poll();
            if (version != -1) {
                return version;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the download did not end";
        return -1;
    }

    // Keyed by family id, not rule id: rule 7 of family 1 appears under 1, and of two rules in one
    // family the later one visited would win. Bodies are as the storage hands them out, thus
    // already decoded.
    std::map<std::int32_t, std::string> storedRuleBodies() {
        std::map<std::int32_t, std::string> bodies;
        storage_->forEachRule([&](std::int32_t, std::int32_t familyId, const auto&, bool,
                                  const std::string& body, const auto&) {
            bodies[familyId] = body;
            return true;
        });
        return bodies;
    }

    RecordingReporting log_;
    transport_test::TestConfiguration settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    test_support::TempDir storageDir_;
    std::unique_ptr<RulesEvaluationDataStorage> storage_;
    NiceMock<MockModuleInfoCache> moduleCache_;
    NiceMock<MockRozerededRulesEvaluator> host_;
};

// The request and compression tables, as a suite (one process, one server) of their own.
class RulesDataRequestTest : public RulesDataDownloadTest {};

// The body is plain XML, so replies built from this must not declare the encoded form. Tests find
// the rule under its family id 1.
constexpr const char* kOneRuleReply =
    R"({"lastVersion": 18, "changed": [{"id": 7, "familyId": 1, "body": "<rule/>", )"
    R"("enabled": true}]})";

// Paths and request headers of each kind; the computer's identity stays one path segment.
TEST_F(RulesDataRequestTest, RequestsNameTheKindTheVersionAndTheComputer) {
    // An empty change list stores nothing but the version, which then appears in the path as the
    // one to start from: 17 here, 3 for the exclusions. The two other kinds take theirs from the
    // module cache, hence the mocked 4 and 5.
    storage_->storeRules({17, {}});
    storage_->storeExclusions({3, {}});
    ON_CALL(moduleCache_, safeFlagVersion()).WillByDefault(Return(4));
    ON_CALL(moduleCache_, modulesTagsVersion()).WillByDefault(Return(5));
    MachineInfo labMac{L"Lab Mac", {}};
    // The name holds characters that would otherwise start a new path segment, a query, a fragment
    // or a new header line. In the expected target they are percent-encoded, while the colon
    // before the identifier stays as it is.
    MachineInfo hostile =
        MachineInfo::fromText(L"a/b?c#d\n:12345678-9abc-def0-1234-56789abcdef0", L':');
    struct Case {
        const char* name;
        // A member pointer lets one loop start each of the kinds, since the four start methods
        // share a signature.
        void (RulesEvaluationDataDownloader::*start)(int);
        std::optional<MachineInfo> machine;
        const char* target;
        bool xmlEncoding;
    };
    // Two differences between the kinds are pinned here: the tags path carries no computer even
    // when a machine is known, and the XML encoding is asked for with rules and exclusions alone.
    const Case cases[] = {
        {"rules", &RulesEvaluationDataDownloader::downloadAndStoreRulesToVersion, labMac,
         "/CONTROL/RULES_DIFF/17/Lab%20Mac", true},
        {"rules, no machine", &RulesEvaluationDataDownloader::downloadAndStoreRulesToVersion,
         std::nullopt, "/CONTROL/RULES_DIFF/17", true},
        {"exclusions", &RulesEvaluationDataDownloader::downloadAndStoreExclusionsToVersion, hostile,
         "/CONTROL/EXCLUSIONS/3/a%2Fb%3Fc%23d%0A:12345678-9abc-def0-1234-56789abcdef0", true},
        {"safe flags", &RulesEvaluationDataDownloader::downloadAndStoreSafeFlagsToVersion, labMac,
         "/CONTROL/MODULE_SAFE_FLAGS/4/Lab%20Mac", false},
        {"tags", &RulesEvaluationDataDownloader::downloadAndStoreModulesTagsToVersion, labMac,
         "/CONTROL/MODULES_TAGS/5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 404 ends the job without storing, so the versions 17 and 3 still hold for the rows
        // that follow.
        planReplies(R"([{"status": 404}])");
        NiceMock<MockMachineStateManager> machine;
        ON_CALL(machine, getMachineInfo()).WillByDefault(Return(c.machine.value_or(MachineInfo{})));
        {
            // The downloader's destructor waits for its job, so leaving this block guarantees that
            // the request has been recorded before it is read. Version 100 differs from each
            // current version, otherwise no download would start.
            auto download = downloader(c.machine ? &machine : nullptr);
            (*download.*c.start)(100);
        }
        const auto sent = requests();
        ASSERT_THAT(sent, SizeIs(1));
        EXPECT_EQ(sent[0].target, c.target);
        EXPECT_EQ(sent[0].header("Accept-Encoding"), "deflate");
        EXPECT_EQ(sent[0].header("HV-Xml-Encoding"),
                  c.xmlEncoding ? std::optional<std::string>("base64-with-xor") : std::nullopt);
    }
}

// Deflated replies are inflated by zlib's own output; every reply that cannot be inflated
// is asked for once more without compression, and that reply is stored.
TEST_F(RulesDataRequestTest, CompressedRepliesAndTheUncompressedRetry) {
    const std::string body = kOneRuleReply;
    // Has the same version as the compressed reply but an empty change list. The version alone
    // cannot tell which reply was stored; the presence or absence of the rule does.
    const std::string plainReply =
        R"({"body": ")" + std::string(R"({\"lastVersion\": 18, \"changed\": []})") + R"("})";
    // `requests` is 1 when the compressed reply is accepted and 2 when the retry is needed.
    // `logged` is read in the second case alone, so it may be null in the first.
    struct Case {
        const char* name;
        std::string firstHeaders;
        std::map<std::string, std::string> settings;
        std::size_t requests;
        const char* logged;
    };
    // The body is 94 bytes long, so a declared 10 leaves zlib's output buffer too small (-5 is
    // Z_BUF_ERROR) and 1000 inflates without error but misses the length. 67108865 is one byte
    // above 64 MiB. With the configured cap of 10 even the true length is refused, before
    // inflating.
    const Case cases[] = {
        {"announced",
         R"(["Content-Encoding", "deflate"], ["HV-Uncompressed-Length", "{length}"])",
         {},
         1,
         nullptr},
        {"other values too",
         R"(["Content-Encoding", "br"], ["Content-Encoding", "deflate"],
            ["HV-Uncompressed-Length", "{length}"])",
         {},
         1,
         nullptr},
        {"not announced",
         R"(["Content-Encoding", "deflate"])",
         {},
         2,
         "Missing HV-Uncompressed-Length header when uncompressing data"},
        {"negative",
         R"(["Content-Encoding", "deflate"], ["HV-Uncompressed-Length", "-1"])",
         {},
         2,
         "Cannot allocate space for \"-1\" bytes. "},
        {"over the default cap",
         R"(["Content-Encoding", "deflate"], ["HV-Uncompressed-Length", "67108865"])",
         {},
         2,
         "Cannot allocate space for \"67108865\" bytes. "},
        {"over a configured cap",
         R"(["Content-Encoding", "deflate"], ["HV-Uncompressed-Length", "{length}"])",
         {{"Agent.MaxRuleEvaluationDataUncompressedLength", "10"}},
         2,
         "Cannot allocate space for \""},
        {"not a number",
         R"(["Content-Encoding", "deflate"], ["HV-Uncompressed-Length", "12x"])",
         {},
         2,
         "Cannot allocate space for \"12x\" bytes. "},
        {"too short",
         R"(["Content-Encoding", "deflate"], ["HV-Uncompressed-Length", "10"])",
         {},
         2,
         "Failed to uncompress received data (-5)"},
        {"too long",
         R"(["Content-Encoding", "deflate"], ["HV-Uncompressed-Length", "1000"])",
         {},
         2,
         "Uncompressed data doesn't have the expected length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row ended on version 18 or was set back to 17; starting from 17 makes sure
        // that the request for 18 is not dropped as already stored.
        storage_->storeRules({17, {}});
        configuration_ = configure(c.settings);
        // Without this a message from an earlier row could satisfy this row's log checks.
        log_.lines.clear();
        std::string escapedBody;
        // The body becomes a JSON string inside the reply list, so its quotes need one level of
        // escaping. It contains no backslashes, which this loop would not handle.
        for (char ch : body) {
            escapedBody += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        }
        // Both replies are planned for every row. A row that accepts the first leaves the second
        // unused, and the request count shows that.
        planReplies(R"([{"deflate": true, "body": ")" + escapedBody + R"(", "headers": [)" +
                    c.firstHeaders + "]}, " + plainReply + "]");
        // Expects exactly one rebuild, also when two requests were needed: the refused first reply
        // must not cause one of its own.
        EXPECT_CALL(host_, reloadEngine());
        {
            auto download = downloader();
            download->downloadAndStoreRulesToVersion(18);
            EXPECT_EQ(awaitVersion([&] { return download->currentRulesVersion(); }), 18);
        }
        // The mock outlives the row, so its expectation is checked and dropped here. Otherwise a
        // missing rebuild would surface at the end of the test, without the row's name.
        testing::Mock::VerifyAndClearExpectations(&host_);
        const auto sent = requests();
        ASSERT_THAT(sent, SizeIs(c.requests));
        if (c.requests == 2) {
            // The retry gives up compression but still asks for the encoded XML form, as the two
            // are negotiated by separate headers.
            EXPECT_EQ(sent[1].header("Accept-Encoding"), std::nullopt);
            EXPECT_EQ(sent[1].header("HV-Xml-Encoding"), "base64-with-xor");
            EXPECT_THAT(log_.messages(), Contains(HasSubstr(c.logged)));
            EXPECT_THAT(log_.messages(),
                        Contains("Failed to receive compressed data from the server, trying again "
                                 "without compression"));
            // The retry's empty change list.
            EXPECT_TRUE(storedRuleBodies().empty());
        } else {
            EXPECT_EQ(storedRuleBodies(), (std::map<std::int32_t, std::string>{{1, "<rule/>"}}));
        }
        // A change without body removes rule 7. Otherwise the rule stored by an accepted reply
        // would still be there in the next row and break its check for an empty store.
        storage_->storeRules({17, {{7, 1, std::nullopt, true, std::nullopt, std::nullopt}}});
    }
}

// The storage keeps bodies in the "base64-with-xor" form: a reply that does not declare it
// has its bodies encoded on arrival, one that does has them kept as sent. Either way the
// stored rule reads back as the XML the server meant, and a change without body removes it.
TEST_F(RulesDataDownloadTest, BodiesAreStoredInTheEncodedForm) {
    // The two escaped bytes are one UTF-8 character, so the test also covers bodies outside ASCII.
    // The encoder is given the length in bytes.
    const std::string xml = "<rule id=\"7\">caf\xC3\xA9</rule>";
    const std::string encoded = utils::encodeBase64WithXor(xml.data(), xml.size(), false);
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
    };
    const Case cases[] = {
        {"undeclared", "", xml},
        {"declared", R"(["HV-Xml-Encoding", "base64-with-xor"])", encoded},
        {"declared otherwise", R"(["HV-Xml-Encoding", "plain"])", xml},
    };
    // Rises with each row, because a request for the version already stored would start no
    // download.
    int version = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string escaped;
        for (char ch : c.body) {
            // The body sits two JSON levels deep, so a quote is written as three backslashes and a
            // quote. Reading the reply list turns that into \", and the downloader's own parse
            // into the plain quote.
            escaped += ch == '"' ? std::string("\\\\\\\"") : std::string(1, ch);
        }
        planReplies(
            R"([{"headers": [)" + c.headers + R"(], "body": "{\"lastVersion\": )" +
            std::to_string(version) +
            R"(, \"changed\": [{\"id\": 7, \"familyId\": 1, \"enabled\": true, \"body\": \")" +
            escaped + R"(\"}]}"}])");
        // The temporary downloader is destroyed at the end of this statement and waits for its job
        // there, so the storage can be read on the next line without polling.
        downloader()->downloadAndStoreRulesToVersion(version);
        EXPECT_EQ(storedRuleBodies(), (std::map<std::int32_t, std::string>{{1, xml}}));
        ++version;
    }
    // A null body counts as a removal, not as an error: the rule disappears and the version still
    // moves on to 9.
    planReplies(R"([{"body": "{\"lastVersion\": 9, \"changed\": [{\"id\": 7, \"familyId\": 1, )"
                R"(\"enabled\": true, \"body\": null}]}"}])");
    downloader()->downloadAndStoreRulesToVersion(9);
    EXPECT_TRUE(storedRuleBodies().empty());
    EXPECT_EQ(storage_->rulesVersion(), 9);
}

// A deployment with its own body key: the storage must read back with the key the downloader
// scrambled with, or every stored rule would be lost at the next rebuild.
TEST_F(RulesDataDownloadTest, AConfiguredBodyKeyIsTheStoragesToo) {
    // Must precede the creation of the downloader, which gets the configuration now held. The
    // storage made in SetUp() was opened without this key and is therefore replaced below.
    configuration_ = configure({{"Common.Base64XorKey", "DeploymentOwnKey0123456789"}});
    storage_.reset();  // one opener of the folder at a time
    storage_ = std::make_unique<RulesEvaluationDataStorage>(&log_, storageDir_.path().string(),
                                                            configuration_->getBase64XorKey());
    planReplies(R"([{"body": "{\"lastVersion\": 4, \"changed\": [{\"id\": 7, \"familyId\": 2, )"
                R"(\"enabled\": true, \"body\": \"<rule id='7'/>\"}]}"}])");
    downloader()->downloadAndStoreRulesToVersion(4);
    EXPECT_EQ(storedRuleBodies(), (std::map<std::int32_t, std::string>{{2, "<rule id='7'/>"}}));
}

// Only the stored version stops a download; while one runs the version reads -1 and a
// further start is dropped; a lower version is followed too.
TEST_F(RulesDataDownloadTest, OneJobPerKindAndOnlyEqualityStopsIt) {
    storage_->storeRules({17, {}});
    auto download = downloader();
    // The delay keeps the job running while the lines below check for -1 and send further starts.
    // With an immediate reply those checks would depend on timing.
    planReplies(R"([{"delay": 1, "body": "{\"lastVersion\": 12, \"changed\": []}"}])");
    // Equal to the stored version, so no job starts and the version reads 17 at once rather than
    // -1.
    download->downloadAndStoreRulesToVersion(17);
    EXPECT_EQ(download->currentRulesVersion(), 17);
    download->downloadAndStoreRulesToVersion(12);
    EXPECT_EQ(download->currentRulesVersion(), -1);
    // Both starts are dropped, not queued: the version settles at 12 rather than 30, and the
    // server sees a single request.
    download->downloadAndStoreRulesToVersion(12);
    download->downloadAndStoreRulesToVersion(30);
    EXPECT_EQ(awaitVersion([&] { return download->currentRulesVersion(); }), 12);
    const auto sent = requests();
    ASSERT_THAT(sent, SizeIs(1));
    EXPECT_EQ(sent[0].target, "/CONTROL/RULES_DIFF/17");
}

// A failed job changes nothing and rebuilds nothing; its error is logged by the next poll
// (or, when no poll came, by the destructor). JSON errors are logged at once with the path.
TEST_F(RulesDataDownloadTest, FailuresEndTheJobAndAreLoggedOnce) {
    storage_->storeExclusions({3, {}});
    // Covers both failing jobs below, the refused status as well as the unreadable body.
    EXPECT_CALL(host_, reloadEngine()).Times(0);
    {
        auto download = downloader();
        planReplies(R"([{"status": 404}])");
        download->downloadAndStoreExclusionsToVersion(4);
        // After the failure the poll returns the stored version 3, not the requested 4, and this
        // same poll writes the error to the log.
        EXPECT_EQ(awaitVersion([&] { return download->currentExclusionsVersion(); }), 3);
        EXPECT_THAT(log_.messages(),
                    Contains("RulesEvaluationDataDownloader error downloading. Unexpected server "
                             "reply for /CONTROL/EXCLUSIONS/3 http replay status: 404"));

        log_.lines.clear();
        // No poll follows this job. The end of the block destroys the downloader, which waits for
        // the job and logs its error, so the messages are read after the block.
        planReplies(R"([{"headers": [["Content-Encoding", "gzip"]], "body": "not json"}])");
        download->downloadAndStoreRulesToVersion(18);
    }
    const auto messages = log_.messages();
    EXPECT_THAT(messages, Contains(HasSubstr("Downloading from /CONTROL/RULES_DIFF/0 failed. ")));
    EXPECT_THAT(messages, Contains(HasSubstr("RulesEvaluationDataDownloader download and store "
                                             "failed. ")));
    EXPECT_EQ(storage_->rulesVersion(), 0);
    EXPECT_EQ(storage_->exclusionsVersion(), 3);
}

// Safe flags and module tags go to the module information cache; a safe flag must name both
// hashes, null or not.
TEST_F(RulesDataDownloadTest, SafeFlagsAndTagsReachTheModuleCache) {
    const std::string sha1 = "00112233445566778899AABBCCDDEEFF00112233";
    // Expected exactly once and with version 4. The refused reply for version 5 would break this
    // if it reached the cache.
    EXPECT_CALL(moduleCache_,
                updateModulesSafeFlags(AllOf(
                    Field(&da::ChangedRuleEngineData<da::SafeFlagInfo>::version, 4),
                    Field(&da::ChangedRuleEngineData<da::SafeFlagInfo>::changes, SizeIs(1)))));
    EXPECT_CALL(moduleCache_,
                updateModulesTags(
                    Field(&da::ChangedRuleEngineData<da::ChangedModuleTags>::changes, SizeIs(1))))
        .WillOnce([](const da::ChangedRuleEngineData<da::ChangedModuleTags>& changes) {
            // The optional text comes from "localized"; the removed tag has none, so its `extra`
            // stays nullopt instead of becoming an empty string.
            const auto& tags = changes.changes.at(0).tags;
            ASSERT_THAT(tags, SizeIs(2));
            EXPECT_EQ(tags[0].name, "signed");
            EXPECT_EQ(tags[0].extra, "Signed");
            EXPECT_TRUE(tags[1].removed);
            EXPECT_EQ(tags[1].extra, std::nullopt);
        });
    // One rebuild for the safe flags and one for the tags. The refused third reply adds none.
    EXPECT_CALL(host_, reloadEngine()).Times(2);
    {
        auto download = downloader();
        planReplies(R"([{"body": "{\"lastVersion\": 4, \"changed\": [{\"sha1\": \")" + sha1 +
                    R"(\", \"sha256\": null, \"safe\": true}]}"}])");
        download->downloadAndStoreSafeFlagsToVersion(4);
        // The result is ignored, since the mocked cache does not keep versions and goes on
        // answering 0. The call just waits for the job to end, so that the next plan does not
        // disturb a request under way.
        awaitVersion([&] { return download->currentSafeFlagsVersion(); });
        planReplies(R"([{"body": "{\"lastVersion\": 2, \"changed\": [{\"sha1\": \")" + sha1 +
                    R"(\", \"sha256\": null, \"changedTags\": [)"
                    R"({\"tag\": \"signed\", \"removed\": false, \"localized\": \"Signed\"},)"
                    R"({\"tag\": \"old\", \"removed\": true}]}]}"}])");
        download->downloadAndStoreModulesTagsToVersion(2);
        awaitVersion([&] { return download->currentModulesTagsVersion(); });
        // Without "sha256" the element is refused.
        planReplies(R"([{"body": "{\"lastVersion\": 5, \"changed\": [{\"sha1\": \")" + sha1 +
                    R"(\", \"safe\": true}]}"}])");
        download->downloadAndStoreSafeFlagsToVersion(5);
    }
    const auto messages = log_.messages();
    EXPECT_THAT(messages, Contains("RulesEvaluationDataDownloader: Received safe flags. Version: "
                                   "4. Changes: Sha1: sha1: " +
                                   sha1 + ", sha256: <EMPTY>, safe: true"));
    EXPECT_THAT(messages,
                Contains(HasSubstr("Downloading from /CONTROL/MODULE_SAFE_FLAGS/0 failed. ")));
}

// Downloaded rules outlive the process: a storage opened again on the same folder (the next
// start) replays them. An agent without rules host stores them all the same.
TEST_F(RulesDataDownloadTest, DownloadedRulesAreReplayedAfterARestart) {
    planReplies(R"([{"headers": [["Content-Encoding", "deflate"], )"
                R"(["HV-Uncompressed-Length", "{length}"]], "deflate": true, )"
                R"("body": "{\"lastVersion\": 18, \"changed\": [{\"id\": 7, \"familyId\": 1, )"
                R"(\"enabled\": true, \"body\": \"<rule/>\"}]}"}])");
    // Both trailing pointers are null: no host to rebuild and no machine for the path. The
    // temporary ends with the statement, after its job, so the storage may be closed right below.
    RulesEvaluationDataDownloader(&log_, configuration_.get(), &moduleCache_, storage_.get(),
                                  nullptr, nullptr)
        .downloadAndStoreRulesToVersion(18);
    // Needed before the assignment, because make_unique runs first and would open the folder while
    // the old storage still holds it.
    storage_.reset();
    storage_ = std::make_unique<RulesEvaluationDataStorage>(&log_, storageDir_.path().string());
    EXPECT_EQ(storage_->rulesVersion(), 18);
    EXPECT_EQ(storedRuleBodies(), (std::map<std::int32_t, std::string>{{1, "<rule/>"}}));
}

// The whole road of a rule on this machine: the server's compressed reply, the store on disk,
// the host's rebuild and a matching event's detection; after a restart the stored rule is
// in force again before any download.
class RulesDataEndToEndTest : public RulesDataDownloadTest {
protected:
    // The host with the agent's own property groups, evaluating here.
    std::unique_ptr<RozerededRulesEvaluator> startHost() {
        // Ownership of the stage moves into the host, so the raw pointer is taken beforehand. It
        // is valid only as long as that host lives, and a second call points stage_ at the new
        // host's stage.
        auto recording = std::make_unique<rules_host_test::HostRecordingStage>();
        stage_ = recording.get();
        return createRozerededRulesEvaluator(
            &log_, configuration_.get(), &moduleCache_, &endpoint_, nullptr, &telemetry_,
            storage_.get(), std::move(recording), nullptr, false, agentProviderFactories());
    }
    // What the next stage received of one batch of one DNS request.
    std::vector<std::string> resolve(RozerededRulesEvaluator& host, const std::wstring& query) {
        IOwnedBatchEventsConsumer::Batch batch =
            rules_host_test::hostBatchOf(rules_host_test::hostDnsFrom(10, query));
        // Reading the last batch right afterwards relies on the host having passed it on before
        // consumeBatch returns.
        EXPECT_TRUE(host.consumeBatch(batch));
        std::lock_guard lock(stage_->mutex);
        return stage_->batches.back();
    }
    // Returns a copy made under the lock, so the caller can inspect it while the host goes on
    // adding batches.
    std::vector<std::vector<std::string>> received() {
        std::lock_guard lock(stage_->mutex);
        return stage_->batches;
    }

    NiceMock<MockEndpointClient> endpoint_;
    NiceMock<MockTelemetryClient> telemetry_;
    rules_host_test::HostRecordingStage* stage_ = nullptr;
};

TEST_F(RulesDataEndToEndTest, ADownloadedRuleDetectsAndIsReplayedAfterARestart) {
    // Makes the agent evaluate the rule itself, which the detections expected from the next stage
    // depend on.
    configuration_ = configure({{"Agent.EvaluateDetectionsOnServer", "false"}});
    const std::string rule = rules_host_test::hostRule(
        "Alarm", rules_host_test::dnsRequestTo("alarm.test"), {"TriggerDetection"});
    // The rule is escaped once to be a string in the change list, and the whole list is escaped
    // again below to be the body of the reply. Leaving out either step would give invalid JSON.
    const std::string changes =
        R"({"lastVersion": 18, "changed": [{"id": 7, "familyId": 1, "enabled": true, "body": ")" +
        utils::jsonEscape(rule) + R"("}]})";
    planReplies(R"([{"deflate": true, "headers": [["Content-Encoding", "deflate"], )"
                R"(["HV-Uncompressed-Length", "{length}"]], "body": ")" +
                utils::jsonEscape(changes) + R"("}])");
    // A match keeps the original event first and adds the alarm and the hit count, both naming the
    // rule id 7 and not the family id 1.
    const std::vector<std::string> detected = {
        "DnsResolveEvent alarm.test", "RuleActivatedAlarmEvent rule=7", "RuleHitCount rule=7"};
    {
        // The control case: before the download the same query passes through without a detection.
        // The block also ends the host before the storage it points to is closed.
        auto host = startHost();
        EXPECT_THAT(resolve(*host, L"alarm.test"), ElementsAre("DnsResolveEvent alarm.test"));
        {
            // Has its own scope inside the host's, since it calls the host for the rebuild and
            // must end first.
            RulesEvaluationDataDownloader download(&log_, configuration_.get(), &moduleCache_,
                                                   storage_.get(), host.get(), nullptr);
            download.downloadAndStoreRulesToVersion(18);
            // The job ends after its rebuild.
            EXPECT_EQ(awaitVersion([&] { return download.currentRulesVersion(); }), 18);
        }
        // A single request shows that the compressed reply was accepted without the uncompressed
        // retry.
        EXPECT_THAT(requests(), SizeIs(1));
        EXPECT_THAT(resolve(*host, L"alarm.test"), testing::ElementsAreArray(detected));
        EXPECT_THAT(resolve(*host, L"other.test"), ElementsAre("DnsResolveEvent other.test"));
        // Each rebuild told the next stage which data it evaluates with.
        const auto batches = received();
        // The five are: the state at start, the first query, the state after the rebuild, then the
        // matching and the other query. Index 2 is therefore the rebuild, where the first number
        // has gone from 0 to 18.
        ASSERT_THAT(batches, SizeIs(5));
        EXPECT_THAT(batches[0], ElementsAre("ProcessingStateEvent 0/0/0/0"));
        EXPECT_THAT(batches[2], ElementsAre("ProcessingStateEvent 18/0/0/0"));
    }

    // The next start: the same folder, a new storage and host, and no server exchange.
    storage_.reset();
    storage_ = std::make_unique<RulesEvaluationDataStorage>(&log_, storageDir_.path().string());
    // Plans no replies and starts a new record, so a request made by the restarted host would show
    // up in the final check.
    server_->plan(R"({"replies": []})");
    auto host = startHost();
    // The state batch arrives while the host is being created, before it is given an event, and
    // already carries 18. The new stage holds nothing from the first host.
    EXPECT_THAT(received(), ElementsAre(ElementsAre("ProcessingStateEvent 18/0/0/0")));
    EXPECT_THAT(resolve(*host, L"alarm.test"), testing::ElementsAreArray(detected));
    EXPECT_THAT(requests(), testing::IsEmpty());
}

}  // namespace
