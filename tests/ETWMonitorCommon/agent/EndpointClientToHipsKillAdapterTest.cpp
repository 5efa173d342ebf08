/*
 * Tests a client that wraps another endpoint client: it turns killProcess into one of three kill
 * calls of the event-collection library and passes other requests on to the wrapped client. The
 * first test is a table of process ids and hashes with the library call and result expected for
 * them. The second goes through the remaining requests one by one, setting an expectation just
 * before the call it belongs to. Both sides are strict mocks, so a request that reaches the wrong
 * side, or reaches a side unexpectedly, fails the test.
 */
#include "ETWMonitorCommon/agent/EndpointClientToHipsKillAdapter.h"

#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "support/MockEndpoint.h"

namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using Result = IEndpointClient::KillProcessResult;

// The same bytes build the identity handed to the adapter and the argument expected by the library
// mock, so the two agree byte for byte.
std::array<std::uint8_t, 20> killSha1Filled(std::uint8_t byte) {
    std::array<std::uint8_t, 20> bytes{};
    bytes.fill(byte);
    return bytes;
}

// A missing hash becomes a default-constructed hash object, which is not the same as a present
// hash whose bytes are all zero. The table needs both: pid 4711 without a SHA-1 is killed by pid,
// with a zero SHA-1 by pid and hash.
UniqueModuleIdentifier killIdentity(std::optional<std::uint8_t> sha1,
                                    std::optional<std::uint8_t> sha256) {
    std::array<std::uint8_t, 32> sha256Bytes{};
    // Without a SHA-256 this fill has no effect, since the buffer is then not used below.
    sha256Bytes.fill(sha256.value_or(0));
    return UniqueModuleIdentifier(
        sha1 ? Sha1Hash(StaticBufferHash<20>(killSha1Filled(*sha1))) : Sha1Hash(),
        sha256 ? Sha256Hash(StaticBufferHash<32>(sha256Bytes)) : Sha256Hash());
}

// Which library function a request must reach.
enum class Call { None, ByHash, ByPid, ByPidAndHash };

// The name appears in the trace of a failing row. The library's answer matters only where a call
// is expected; with Call::None it is never read.
struct KillCase {
    const char* name;
    std::uint32_t pid;
    std::optional<std::uint8_t> sha1;  // every byte of the hash, when present
    std::optional<std::uint8_t> sha256;
    Call call;
    bool libraryAnswer;
    Result expected;
};

// Pid 1 is refused even with hashes, and pid 0 is refused when it has no hash or a zero SHA-1.
// Past that rule only the SHA-1 and the pid choose the call: 4711 with just a SHA-256 goes to
// kill_by_pid(4711), and 4711 with a SHA-1 to kill_by_pid_and_hash. A true from the library
// becomes Killed, a false GenericError.
TEST(EndpointClientToHipsKillAdapter, KillsThroughTheLibrary) {
    const std::vector<KillCase> cases = {
        {"pid 1 with hashes", 1, 0xAB, 0xCD, Call::None, true, Result::SystemProcess},
        {"pid 0, zero SHA-1", 0, 0x00, std::nullopt, Call::None, true, Result::SystemProcess},
        {"pid 0, no hashes", 0, std::nullopt, std::nullopt, Call::None, true,
         Result::SystemProcess},
        {"pid 0, SHA-1", 0, 0xAB, std::nullopt, Call::ByHash, true, Result::Killed},
        {"pid 0, SHA-1, library fails", 0, 0xAB, std::nullopt, Call::ByHash, false,
         Result::GenericError},
        {"pid, no hashes", 4711, std::nullopt, std::nullopt, Call::ByPid, true, Result::Killed},
        {"pid and SHA-1", 4711, 0xAB, 0xCD, Call::ByPidAndHash, true, Result::Killed},
        {"pid and zero SHA-1", 4711, 0x00, std::nullopt, Call::ByPidAndHash, false,
         Result::GenericError},
        {"pid and SHA-256 only", 4711, std::nullopt, 0xCD, Call::ByPid, true, Result::Killed},
        // Passes the refusal rule, then the library refuses the kill of pid 0.
        {"pid 0, SHA-256 only", 0, std::nullopt, 0xCD, Call::ByPid, false, Result::GenericError},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New mocks for each row: their expectations are checked when they are destroyed at the
        // end of the iteration, while the row's trace is still in force.
        StrictMock<MockEndpointClient> endpoint;
        StrictMock<MockHipsMethods> library;
        const hips::Sha1 sha1 = killSha1Filled(c.sha1.value_or(0));
        // For Call::None nothing is set up, so the strict mock fails the row if the library is
        // called at all.
        switch (c.call) {
            case Call::None:
                break;
            case Call::ByHash:
                EXPECT_CALL(library, kill_by_hash(sha1)).WillOnce(Return(c.libraryAnswer));
                break;
            case Call::ByPid:
                EXPECT_CALL(library, kill_by_pid(static_cast<std::int32_t>(c.pid)))
                    .WillOnce(Return(c.libraryAnswer));
                break;
            case Call::ByPidAndHash:
                EXPECT_CALL(library, kill_by_pid_and_hash(static_cast<std::int32_t>(c.pid), sha1))
                    .WillOnce(Return(c.libraryAnswer));
                break;
        }
        EndpointClientToHipsKillAdapter adapter(&endpoint, &library);
        EXPECT_EQ(adapter.killProcess(c.pid, killIdentity(c.sha1, c.sha256)), c.expected);
    }
}

TEST(EndpointClientToHipsKillAdapter, ForwardsEveryOtherRequestOnce) {
    StrictMock<MockEndpointClient> endpoint;
    StrictMock<MockHipsMethods> library;
    EndpointClientToHipsKillAdapter adapter(&endpoint, &library);
    const UniqueModuleIdentifier id = killIdentity(0x11, std::nullopt);

    // An expectation with neither a count nor an action means exactly one call, so a request
    // forwarded twice fails just like one that is dropped.
    EXPECT_CALL(endpoint, reportHvAgentDisabled());
    adapter.reportHvAgentDisabled();
    EXPECT_CALL(endpoint, registerPlugin(42u));
    adapter.registerPlugin(42);
    EXPECT_CALL(endpoint, getLastBlacklistChange()).WillOnce(Return(77));
    EXPECT_EQ(adapter.getLastBlacklistChange(), 77);
    EXPECT_CALL(endpoint, addFileHashToBlacklistAndClean(id, 9));
    adapter.addFileHashToBlacklistAndClean(id, 9);
    EXPECT_CALL(endpoint, getAdditionalConfigFlags())
        .WillOnce(Return(AdditionalConfigFlags{3, FileHashType::SHA256}));
    EXPECT_EQ(adapter.getAdditionalConfigFlags().additionalHashesFlags, 3u);
    EXPECT_CALL(endpoint, isPathExcluded(std::wstring(L"/tmp/x"))).WillOnce(Return(true));
    EXPECT_TRUE(adapter.isPathExcluded(L"/tmp/x"));
    EXPECT_CALL(endpoint, submitFileToSdx(id, std::wstring(L"cmd"), true)).WillOnce(Return(true));
    EXPECT_TRUE(adapter.submitFileToSdx(id, L"cmd", true));
    // The flag is an output argument, so its incoming value isn't matched. The action sets it
    // through the reference, and the check below passes only if the adapter hands on the caller's
    // own variable and not a copy.
    EXPECT_CALL(endpoint, openFileWithHash(id, std::string("/t"), std::wstring(L"/h"), _))
        .WillOnce([](const UniqueModuleIdentifier&, const std::string&, const std::wstring&,
                     bool& encoded) { encoded = true; });
    bool encoded = false;
    adapter.openFileWithHash(id, "/t", L"/h", encoded);
    EXPECT_TRUE(encoded);

    // The whole-cache invalidation and the blacklist reset keep the interface's own bodies,
    // which reach the wrapped client through the adapter's forwarding of the requests they
    // make; the validity answer keeps its own too and asks nobody (the strict mock has none).
    EXPECT_CALL(endpoint, invalidateMetadataCache(UniqueModuleIdentifier()));
    adapter.invalidateMetadataCache();
    // The reset goes out as a single removal whose identity has a present, zero-filled SHA-1 and
    // no SHA-256.
    const UniqueModuleIdentifier wholeList{Sha1Hash(StaticBufferHash<20>()), Sha256Hash()};
    EXPECT_CALL(endpoint, removeFileHashFromBlacklist(wholeList, 0));
    adapter.resetBlacklist();
    EXPECT_TRUE(adapter.isValid());

    // A failure of the wrapped client reaches the caller unchanged.
    EXPECT_CALL(endpoint, reportHvAgentEnabled()).WillOnce([] {
        throw std::system_error(std::make_error_code(std::errc::timed_out));
    });
    EXPECT_THROW(adapter.reportHvAgentEnabled(), std::system_error);
}

}  // namespace
