#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "support/MockReporting.h"

namespace {

using Lines = std::vector<RecordingReporting::Line>;

// SHA-1 and SHA-256 of "libfoo.dylib" as 48 bytes of UTF-32LE, from python3's hashlib
// (`hashlib.sha1("libfoo.dylib".encode("utf-32-le"))`), confirmed by `iconv -t UTF-32LE |
// sha1sum` and `sha256sum`.
constexpr const char* kFakeSha1 = "bc8d5597222c16430991b59a75f67972d47dbeb5";
constexpr const char* kFakeSha256 =
    "29178be9bdf89e5f16513b3b7c2488c0cd0c76f77152577db05f63bdcc5b4ae7";

const std::string kSha1Hex(40, 'a');
const std::string kSha256Hex(64, 'b');

std::string hexOf(UniqueModuleIdentifier::Bytes bytes) {
    return bytes.first != nullptr ? utils::toHex(bytes.first, bytes.second, true, 0) : "";
}

TEST(ModuleHashesReading, UsesExactSizeHashesOrMakesUpAnIdentityFromTheName) {
    struct Identity {
        std::string sha1;  // lower-case hex, empty when absent
        std::string sha256;
    };
    const Identity fake{kFakeSha1, kFakeSha256};
    const std::string sha1 = utils::fromHex(kSha1Hex.data(), kSha1Hex.size());
    const std::string sha256 = utils::fromHex(kSha256Hex.data(), kSha256Hex.size());
    const std::string one("\x01\x00\x00\x00", 4);
    const std::string missing = "Missing SHA1/SHA256 property for libfoo.dylib on ";
    const std::string forcing =
        "RawPacketsParser: Forcing fake hash for file in performance excluded directory. "
        "/Users/Jos\xC3\xA9/lib/libfoo.dylib";
    const char* const load = "EVENT_PROCESS_LOAD_MODULE";
    struct Case {
        const char* what;
        std::optional<std::string> sha1, sha256;
        std::optional<std::string> excluded;  // value of the performance-excluded attribute
        Identity identity;
        bool performanceExcluded = false;  // and so the line that says so
        const char* missingOn = nullptr;   // the event the missing-hash line names
        std::uint32_t eventType = hv::EVENT_PROCESS_LOAD_MODULE;
    };
    const Case cases[] = {
        {"SHA-1 only", sha1, {}, {}, {kSha1Hex, ""}},
        {"SHA-256 only", {}, sha256, {}, {"", kSha256Hex}},
        {"both", sha1, sha256, {}, {kSha1Hex, kSha256Hex}},
        {"a real hash outweighs the excluded mark", sha1, {}, one, {kSha1Hex, ""}},
        {"a 31-byte SHA-256 beside a good SHA-1", sha1, sha256.substr(0, 31), {}, {kSha1Hex, ""}},
        {"19-byte SHA-1", sha1.substr(0, 19), {}, {}, fake, false, load},
        {"each hash the other's size", sha256, sha1, {}, fake, false, load},
        {"no hashes, performance-excluded", {}, {}, one, fake, true, load},
        {"excluded mark 0", {}, {}, std::string(4, '\0'), fake, false, load},
        {"excluded mark of 2 bytes", {}, {}, std::string("\x01\x00", 2), fake, false, load},
        {"another event", {}, {}, {}, fake, false, "EVENT_PROCESS_EXEC", hv::EVENT_PROCESS_EXEC},
        {"unnamed event", {}, {}, {}, fake, false, "UnknownEvent", 0x7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRawPacket packet;
        ASSERT_TRUE(packet.AddAttributeDword(hv::ATT_EVENT_TYPE, c.eventType));
        if (c.sha1) {
            ASSERT_TRUE(
                packet.AddAttribute(hv::ATT_MODULE_HASH_SHA1, c.sha1->data(), c.sha1->size()));
        }
        if (c.sha256) {
            ASSERT_TRUE(packet.AddAttribute(hv::ATT_MODULE_HASH_SHA256, c.sha256->data(),
                                            c.sha256->size()));
        }
        if (c.excluded) {
            ASSERT_TRUE(packet.AddAttribute(hv::ATT_IS_IN_PERFORMANCE_EXCLUDED_PATH,
                                            c.excluded->data(), c.excluded->size()));
        }
        RecordingReporting log;
        const ModuleHashes hashes =
            readModuleHashes(&log, RawPacketReader(packet), c.eventType, L"libfoo.dylib",
                             L"/Users/Jos\u00e9/lib/libfoo.dylib");
        EXPECT_EQ(hexOf(hashes.id.sha1Bytes()), c.identity.sha1);
        EXPECT_EQ(hexOf(hashes.id.sha256Bytes()), c.identity.sha256);
        EXPECT_EQ(hashes.fakeHash, c.identity.sha1 == kFakeSha1);
        EXPECT_EQ(hashes.performanceExcluded, c.performanceExcluded);
        Lines expected;
        if (c.performanceExcluded) {
            expected.emplace_back(ReportingLevelDebug, forcing);
        }
        if (c.missingOn != nullptr) {
            expected.emplace_back(ReportingLevelDebug, missing + c.missingOn);
        }
        EXPECT_EQ(log.lines, expected);
    }
}

}  // namespace
