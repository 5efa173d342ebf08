#include "endpoint/EndpointClientProtobuf.h"

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/EndpointClientError.h"
#include "endpoint/IpcConnections.h"
#include "tests/endpoint/ConnectorTestSupport.h"

namespace {

using connector_test::ConnectorMachine;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kForty0(40, '0');

UniqueModuleIdentifier sha256Only() {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = 0x5A;
    return UniqueModuleIdentifier(Sha1Hash(), Sha256Hash(StaticBufferHash<32>(bytes)));
}

UniqueModuleIdentifier sha1Ab() {
    std::array<std::uint8_t, 20> bytes{};
    bytes[0] = 0xAB;
    bytes[19] = 0x01;
    return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(bytes)), Sha256Hash());
}

// What one call needs besides the client: the machine's scratch folder.
struct CallContext {
    EndpointClientProtobuf& client;
    std::filesystem::path folder;
};

struct ClientRow {
    ClientRow(const char* rowName, std::string rowSteps,
              std::function<std::string(CallContext&)> rowCall, std::string rowResult,
              int rowError = 0, std::vector<std::string> rowSent = {},
              std::vector<std::string> rowNotSent = {},
              std::string rowLoginAnswer = R"({"result": "OK"})")
        : name(rowName),
          steps(std::move(rowSteps)),
          call(std::move(rowCall)),
          result(std::move(rowResult)),
          error(rowError),
          sent(std::move(rowSent)),
          notSent(std::move(rowNotSent)),
          loginAnswer(std::move(rowLoginAnswer)) {}

    const char* name;
    // The peer's steps for the call's request (the login is answered before them); empty when
    // no request may reach the peer.
    std::string steps;
    std::function<std::string(CallContext&)> call;
    // The call's result text, or the AndvarError code it throws.
    std::string result;
    int error;
    // Texts that protoc's decoding of the request must hold / must not hold.
    std::vector<std::string> sent;
    std::vector<std::string> notSent;
    std::string loginAnswer;
};

void PrintTo(const ClientRow& row, std::ostream* out) {
    *out << row.name;
}

std::string contentOf(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) {
        return "<none>";
    }
    return test_support::readFile(path.string());
}

// What goes out: the fields of each request.
const ClientRow kRequestRows[] = {
    {"AddSendsFortyZerosWithoutSha1AndTheLowChangeIdBits",
     R"({"answer": {"andvar_code": 0}, "expect": "add_file_hash_to_blacklist_request"})",
     [](CallContext& c) {
         c.client.addFileHashToBlacklist(sha256Only(), 0x100000005LL);
         return std::string("done");
     },
     "done",
     0,
     {"hash: \"" + kForty0 + "\"", "change_id: 5"},
     {"do_cleaning", "hash_sha256"}},
    {"AddAndCleanSendsTheUpperCaseSha1",
     R"({"answer": {"andvar_code": 2999}, "expect": "add_file_hash_to_blacklist_request"})",
     [](CallContext& c) {
         c.client.addFileHashToBlacklistAndClean(sha1Ab(), 9);
         return std::string("done");
     },
     "done",
     0,
     {"hash: \"AB000000000000000000000000000000000000"
      "01\"",
      "do_cleaning: true"}},
    {"RemoveSendsFortyZerosWithoutSha1",
     R"({"answer": {"andvar_code": 0}, "expect": "remove_file_hash_from_blacklist_request"})",
     [](CallContext& c) {
         c.client.removeFileHashFromBlacklist(sha256Only(), 3);
         return std::string("done");
     },
     "done",
     0,
     {"hash: \"" + kForty0 + "\"", "change_id: 3"}},
    {"InvalidateOneSendsFortyZerosWithoutSha1",
     R"({"answer": {"andvar_code": 0}, "expect": "invalidate_metadata_cache_request"})",
     [](CallContext& c) {
         c.client.invalidateMetadataCache(sha256Only());
         return std::string("done");
     },
     "done",
     0,
     {"hash: \"" + kForty0 + "\""}},
    {"InvalidateAllSendsAnEmptyHash",
     R"({"answer": {"andvar_code": 0}, "expect": "invalidate_metadata_cache_request"})",
     [](CallContext& c) {
         c.client.invalidateMetadataCache();
         return std::string("done");
     },
     "done",
     0,
     {"invalidate_metadata_cache_request {"},
     {"hash"}},
    {"SubmitWithoutSha1SendsAnEmptyHash",
     R"({"answer": {"andvar_code": 0}, "expect": "submit_file_to_sdx_request"})",
     [](CallContext& c) {
         return std::string(c.client.submitFileToSdx(sha256Only(), L"run \u00e9", true) ? "true"
                                                                                        : "false");
     },
     "true",
     0,
     {"command_line: \"run \\303\\251\"", "send_by_rule: true"},
     {"hash", "path:"}},
    {"Code2999SucceedsAndTheChangeIdIsReturned",
     R"({"answer": {"andvar_code": 2999, "change_id": 77}, "expect": "get_last_blacklist_change_request"})",
     [](CallContext& c) { return std::to_string(c.client.getLastBlacklistChange()); }, "77"},
};

// What comes back: result codes, reply kinds, the login and delivered files.
// A login answered with `answer` fails with 5000; the call's own request is never sent.
ClientRow refusedLogin(const char* name, const char* answer) {
    return {name,
            "",
            [](CallContext& c) {
                c.client.resetBlacklist();
                return std::string("done");
            },
            "",
            5000,
            {},
            {},
            answer};
}

const ClientRow kReplyRows[] = {
    {"Code3000Throws",
     R"({"answer": {"andvar_code": 3000}, "expect": "report_hv_agent_status_request"})",
     [](CallContext& c) {
         c.client.reportHvAgentEnabled();
         return std::string("done");
     },
     "",
     3000,
     {"enabled: true"}},
    {"AReplyOfAnotherKindThrows7010",
     R"({"answer": {"result": "OK"}, "as": "report_event_ack", "expect": "reset_blacklist_request"})",
     [](CallContext& c) {
         c.client.resetBlacklist();
         return std::string("done");
     },
     "", 7010},
    {"FlagsComeBackWithSha1",
     R"({"answer": {"andvar_code": 0, "config_flags": 3}, "expect": "get_additional_config_flags_request"})",
     [](CallContext& c) {
         const AdditionalConfigFlags flags = c.client.getAdditionalConfigFlags();
         return std::to_string(flags.additionalHashesFlags) + "/" +
                std::to_string(static_cast<int>(flags.fileHashType));
     },
     "3/0"},
    {"LoginAnsweredErrorCountsAsDone",
     R"({"answer": {"andvar_code": 0}, "expect": "extract_metadata_from_file_request"})",
     [](CallContext& c) {
         c.client.extractMetadataFromFile("/tmp/a b", 8);
         return std::string("done");
     },
     "done",
     0,
     {"path: \"/tmp/a b\""},
     {},
     R"({"result": "ERROR"})"},
    // Only OK and ERROR complete a login.
    refusedLogin("LoginResultTwoThrows5000AndTheRequestStaysUnsent", R"({"result": 2})"),
    refusedLogin("LoginResultMinusOneThrows5000AndTheRequestStaysUnsent", R"({"result": -1})"),
    {"OpenWithoutDescriptorThrows7016AndCreatesNothing",
     R"({"answer": {"andvar_code": 0}, "expect": "open_file_with_hash_request"})",
     [](CallContext& c) {
         bool encoded = false;
         try {
             c.client.openFileWithHash(sha256Only(), (c.folder / "out").string(), L"/a/b", encoded);
         } catch (...) {
             EXPECT_EQ(contentOf(c.folder / "out"), "<none>");
             throw;
         }
         return std::string("done");
     },
     "",
     7016,
     {"hash: \"" + kForty0 + "\"", "path_hint: \"/a/b\""}},
    {"OpenOntoAnExistingFileThrows7016AndLeavesItUnchanged",
     R"({"answer": {"andvar_code": 0, "encoded": true}, "expect": "open_file_with_hash_request", "fd_file": "@quarantined"})",
     [](CallContext& c) {
         test_support::writeFile(c.folder / "out", "mine");
         bool encoded = false;
         try {
             c.client.openFileWithHash(sha1Ab(), (c.folder / "out").string(), L"", encoded);
         } catch (...) {
             EXPECT_EQ(contentOf(c.folder / "out"), "mine");
             EXPECT_FALSE(encoded);
             throw;
         }
         return std::string("done");
     },
     "", 7016},
    {"OpenWithADescriptorCopiesThePeersFile",
     R"({"answer": {"andvar_code": 0, "encoded": true}, "expect": "open_file_with_hash_request", "fd_file": "@quarantined"})",
     [](CallContext& c) {
         bool encoded = false;
         c.client.openFileWithHash(sha1Ab(), (c.folder / "out").string(), L"", encoded);
         return contentOf(c.folder / "out") + (encoded ? "/encoded" : "/plain");
     },
     "quarantined bytes\n/encoded"},
    {"AFailedCopyLeavesNoPartialFileBehind",
     R"({"answer": {"andvar_code": 0}, "expect": "open_file_with_hash_request", "fd_file": "@folder"})",
     [](CallContext& c) {
         bool encoded = false;
         try {
             c.client.openFileWithHash(sha1Ab(), (c.folder / "out").string(), L"", encoded);
         } catch (...) {
             EXPECT_EQ(contentOf(c.folder / "out"), "<none>");
             throw;
         }
         return std::string("done");
     },
     "", 7016},
};

class ProtobufClient : public ::testing::TestWithParam<ClientRow> {};

TEST_P(ProtobufClient, SendsAndChecks) {
    const ClientRow& row = GetParam();
    test_support::TempDir files;
    test_support::writeFile(files.path() / "quarantined", "quarantined bytes\n");
    std::filesystem::create_directories(files.path() / "folder");
    std::string steps = row.steps;
    for (const char* name : {"quarantined", "folder"}) {
        const std::string marker = std::string("@") + name;
        if (const auto at = steps.find(marker); at != std::string::npos) {
            steps.replace(at, marker.size(), (files.path() / name).string());
        }
    }
    std::string script = R"({"connections": [[{"answer": )" + row.loginAnswer +
                         R"(, "expect": "hv_agent_login_request"})";
    if (!steps.empty()) {
        script += ", " + steps;
    }
    script += R"(, {"hold_ms": 300}]]})";

    connector_test::ProductSetup setup;
    setup.version = "[11, 5, 0, 0]";
    ConnectorMachine machine(script, setup);
    {
        IpcServerAndConnection ipc = machine.create(nullptr);
        ipc.server->start();
        EndpointClientProtobuf client(
            std::get<std::unique_ptr<INorvIpcConnectionProtobuf>>(ipc.connection).get());
        CallContext context{client, files.path()};
        std::string result;
        int error = 0;
        try {
            result = row.call(context);
        } catch (const AndvarError& failure) {
            error = failure.code().value();
        }
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(error, row.error);
    }
    EXPECT_EQ(machine.peer.finish(), 0);
    const std::vector<std::string> received = machine.received();
    ASSERT_EQ(received.size(), steps.empty() ? 1u : 2u);
    if (received.size() == 2) {
        const std::string text = machine.receivedText(1);
        EXPECT_THAT(text, Not(HasSubstr("has_fd")));
        for (const std::string& part : row.sent) {
            EXPECT_THAT(text, HasSubstr(part));
        }
        for (const std::string& part : row.notSent) {
            EXPECT_THAT(text, Not(HasSubstr(part)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ProtobufClient, ::testing::ValuesIn(kRequestRows),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Replies, ProtobufClient, ::testing::ValuesIn(kReplyRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProtobufClientLocal, AnswersWithoutARequest) {
    // No connection at all: any request would crash.
    EndpointClientProtobuf client(nullptr);
    EXPECT_EQ(client.killProcess(0, sha1Ab()), IEndpointClient::KillProcessResult::Killed);
    EXPECT_TRUE(client.getFileIds(sha1Ab()).empty());
    EXPECT_TRUE(client.getFileHashes({L"/a"}).empty());
    EXPECT_FALSE(client.isPathExcluded(L"/a"));
    EXPECT_EQ(client.getFileHashType(), FileHashType::SHA1);
    client.registerPlugin(1);
    client.disableHvAgentSelfProtection();
}

}  // namespace
