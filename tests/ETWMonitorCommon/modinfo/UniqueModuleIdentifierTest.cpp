#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "platform/base/RegularFile_control.h"
#include "support/FifoSupport.h"
#include "support/LiveProcessSupport.h"
#include "support/PythonOracle.h"

namespace {

using test_support::sha1Of;
using test_support::sha256Of;

const UniqueModuleIdentifier kNone;
const UniqueModuleIdentifier kSha1Only(sha1Of(0x00), Sha256Hash());
const UniqueModuleIdentifier kSha256Only(Sha1Hash(), sha256Of(0x00));
const UniqueModuleIdentifier kBoth(sha1Of(0x00), sha256Of(0x00));

std::size_t hashOf(const UniqueModuleIdentifier& id) {
    return std::hash<UniqueModuleIdentifier>()(id);
}

TEST(UniqueModuleIdentifier, HashValuesAreTheStoredOnes) {
    EXPECT_EQ(hashOf(kSha1Only), 0x0354FA8EB9825117U);
    EXPECT_EQ(hashOf(kSha256Only), 0x7C454A17B511CDCBU);
    EXPECT_EQ(hashOf(kBoth), 0x524186BFB39647A0U);
    EXPECT_EQ(hashOf(kNone), 0U);
}

TEST(UniqueModuleIdentifier, EqualityIsExactWhileMatchingNeedsOneSharedDigest) {
    struct Case {
        UniqueModuleIdentifier a, b;
        bool equal, matches;
    };
    const Case cases[] = {
        {kSha1Only, kBoth, false, true},  // a shared SHA-1 is enough
        {UniqueModuleIdentifier(sha1Of(1), sha256Of(0)), kBoth, false, true},
        {UniqueModuleIdentifier(sha1Of(1), sha256Of(1)), kBoth, false, false},
        {kSha1Only, kSha256Only, false, false},
        {kNone, kNone, true, false},  // an invalid identifier matches nothing
        {kBoth, kBoth, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << fmt::format("{} / {}", c.a, c.b);
        EXPECT_EQ(c.a.matches(c.b), c.matches) << fmt::format("{} / {}", c.a, c.b);
        EXPECT_EQ(c.b.matches(c.a), c.matches);
    }
    EXPECT_NE(hashOf(kSha1Only), hashOf(kBoth));
    const std::unordered_set<UniqueModuleIdentifier> set{kSha1Only, kBoth, kSha256Only, kNone};
    EXPECT_EQ(set.size(), 4U);
}

// Equality is read from the identifiers' bytes: a difference in any one byte of either digest,
// or in a part's presence alone (an absent part and a present one of zero bytes), is found.
TEST(UniqueModuleIdentifier, EqualityFindsADifferenceInAnyOneByte) {
    const std::array<std::uint8_t, 20> sha1Bytes{};
    const std::array<std::uint8_t, 32> sha256Bytes{};
    const UniqueModuleIdentifier zeros{Sha1Hash(StaticBufferHash<20>(sha1Bytes)),
                                       Sha256Hash(StaticBufferHash<32>(sha256Bytes))};
    EXPECT_EQ(zeros, UniqueModuleIdentifier(zeros));
    EXPECT_NE(zeros, UniqueModuleIdentifier(Sha1Hash(), zeros.sha256()));
    EXPECT_NE(zeros, UniqueModuleIdentifier(zeros.sha1(), Sha256Hash()));
    for (std::size_t at = 0; at < sha1Bytes.size(); ++at) {
        auto changed = sha1Bytes;
        changed[at] = 0x80;
        EXPECT_NE(zeros,
                  UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(changed)), zeros.sha256()))
            << "SHA-1 byte " << at;
    }
    for (std::size_t at = 0; at < sha256Bytes.size(); ++at) {
        auto changed = sha256Bytes;
        changed[at] = 0x01;
        EXPECT_NE(zeros,
                  UniqueModuleIdentifier(zeros.sha1(), Sha256Hash(StaticBufferHash<32>(changed))))
            << "SHA-256 byte " << at;
    }
}

TEST(UniqueModuleIdentifier, AccessorsDescribeThePrimaryDigest) {
    EXPECT_FALSE(kNone.isValid());
    EXPECT_TRUE(kSha256Only.isValid());
    EXPECT_EQ(kBoth.hashLength(), 20U);
    EXPECT_EQ(kSha256Only.hashLength(), 32U);
    EXPECT_EQ(kSha256Only.primaryHashData(), kSha256Only.sha256().buffer().data());
    EXPECT_EQ(kSha1Only.sha256Bytes(), UniqueModuleIdentifier::Bytes(nullptr, 0));
    EXPECT_EQ(kSha1Only.sha1Bytes().second, 20U);
    EXPECT_EQ(UniqueModuleIdentifier::fromSha1(test_support::countingBytes<20>(0)), kSha1Only);
}

TEST(UniqueModuleIdentifier, WriteHexPrefersAsAsked) {
    const std::string sha1Hex = "000102030405060708090A0B0C0D0E0F10111213";
    const std::string sha256Hex =
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    EXPECT_EQ(kBoth.writeHex(false, true), sha256Hex);
    EXPECT_EQ(kBoth.writeHex(true, false), sha1Hex);
    EXPECT_EQ(kSha256Only.writeHex(true, true), sha256Hex);
    EXPECT_EQ(kSha1Only.writeHex(false, false), sha1Hex);
    EXPECT_EQ(kNone.writeHex(true, false), std::nullopt);
    EXPECT_EQ(kNone.writeHex(false, true), std::nullopt);
    EXPECT_EQ(fmt::format("{}", kSha1Only), "sha1: " + sha1Hex + ", sha256: <EMPTY>");
}

TEST(UniqueModuleIdentifier, FromHexTextByLength) {
    const std::string sha1Hex = "000102030405060708090a0b0c0d0e0f10111213";
    EXPECT_EQ(UniqueModuleIdentifier::fromHexText(sha1Hex.data(), sha1Hex.size()), kSha1Only);
    const std::string sha256Hex = *kSha256Only.writeHex(false, false);
    EXPECT_EQ(UniqueModuleIdentifier::fromHexText(sha256Hex.data(), sha256Hex.size()), kSha256Only);
    const std::string longer = sha1Hex + "0";
    EXPECT_FALSE(UniqueModuleIdentifier::fromHexText(longer.data(), longer.size()).isValid());
    const std::string bad = "z" + sha1Hex.substr(1);
    EXPECT_THROW(UniqueModuleIdentifier::fromHexText(bad.data(), bad.size()), std::runtime_error);
}

TEST(UniqueModuleIdentifier, FromFileHashesTheWholeFile) {
    test_support::TempDir dir;
    const auto empty = dir.path() / "empty";
    const auto large = dir.path() / "large";
    test_support::writeFile(empty, "");
    std::string content;
    for (int i = 0; i < 40000; ++i) {  // more than two read blocks
        content += static_cast<char>(i * 7);
    }
    test_support::writeFile(large, content);
    const std::string expected = test_support::runPython(
        fmt::format("import hashlib\n"
                    "for p in ['{}', '{}']:\n"
                    "    d = open(p, 'rb').read()\n"
                    "    print(hashlib.sha1(d).hexdigest(), hashlib.sha256(d).hexdigest())\n",
                    empty.string(), large.string()));
    std::string actual;
    for (const auto& path : {empty, large}) {
        const auto id = UniqueModuleIdentifier::fromFile(path.string());
        ASSERT_TRUE(id.sha1().isValid() && id.sha256().isValid());
        actual += fmt::format("{} {}\n", *id.writeHex(true, true), *id.writeHex(false, true));
    }
    EXPECT_EQ(actual, expected);
    EXPECT_FALSE(UniqueModuleIdentifier::fromFile((dir.path() / "missing").string()).isValid());
}

// The lower-case hex digest that coreutils' `tool` (sha1sum or sha256sum) prints; throws
// when the tool does not run, so that no test passes without its reference.
std::string coreutilsDigestOf(const std::string& tool, const std::string& path) {
    const std::string output = test_support::commandOutput(tool + " -b -- '" + path + "'");
    return output.substr(0, output.find(' '));
}

// Sizes around the read block (16384 bytes) and the digests' 64-byte block.
TEST(UniqueModuleIdentifier, FromFileDigestsEqualCoreutils) {
    test_support::TempDir dir;
    std::mt19937 generator(18);
    for (const std::size_t size : {0u, 1u, 64u, 16383u, 16384u, 16385u, 32768u, 100000u}) {
        SCOPED_TRACE(size);
        const std::string path = (dir.path() / ("f" + std::to_string(size))).string();
        std::string bytes(size, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(generator() & 0xFF);
        }
        test_support::writeFile(path, bytes);
        const auto id = UniqueModuleIdentifier::fromFile(path);
        ASSERT_TRUE(id.sha1().isValid() && id.sha256().isValid());
        EXPECT_EQ(*id.writeHex(true, true), coreutilsDigestOf("sha1sum", path));
        EXPECT_EQ(*id.writeHex(false, true), coreutilsDigestOf("sha256sum", path));
    }
}

// A module path may name a FIFO: opening it for reading used to wait for a writer, for
// ever when none came.
TEST(UniqueModuleIdentifier, FromFileOfAFifoReturnsAtOnceWithNothing) {
    test_support::TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    UniqueModuleIdentifier id(sha1Of(0), sha256Of(0));
    EXPECT_TRUE(test_support::returnsPromptlyOnFifo(
        fifo, [&] { id = UniqueModuleIdentifier::fromFile(fifo); }));
    EXPECT_FALSE(id.isValid());
}

// Only a regular file has an identity: a device or a folder gives nothing (reading /dev/null
// used to give the digests of no bytes, and a folder the same after a failed read).
TEST(UniqueModuleIdentifier, FromFileOfAnythingButARegularFileIsInvalid) {
    test_support::TempDir dir;
    const auto link = dir.path() / "link";
    test_support::writeFile(dir.path() / "target", "");
    std::filesystem::create_symlink(dir.path() / "target", link);
    for (const std::string& path : {std::string("/dev/null"), dir.path().string(),
                                    (dir.path() / "missing").string(), std::string()}) {
        EXPECT_FALSE(UniqueModuleIdentifier::fromFile(path).isValid()) << path;
    }
    // A link to a regular file is followed.
    EXPECT_TRUE(UniqueModuleIdentifier::fromFile(link.string()).isValid());
}

// /dev/zero never ends: it used to be digested for ever. The child process is killed by
// its alarm should that come back, so the test fails instead of hanging.
TEST(UniqueModuleIdentifierDeathTest, FromFileOfAnEndlessDeviceReturnsAtOnceWithNothing) {
    EXPECT_EXIT(
        {
            ::alarm(10);
            ::_exit(UniqueModuleIdentifier::fromFile("/dev/zero").isValid() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Puts the plain reads back however a test ends.
class UniqueModuleIdentifierRead : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setRegularFileReadFault(std::nullopt); }
};

// A read that fails, at the first block or after some, gives no identity rather than the
// digests of what was read before it; so does a file that ends before the size it had when
// opened (cut while it was read).
TEST_F(UniqueModuleIdentifierRead, FailedOrShortReadGivesNothing) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "module").string();
    test_support::writeFile(path, std::string(40000, 'm'));
    const auto whole = UniqueModuleIdentifier::fromFile(path);
    ASSERT_TRUE(whole.isValid());

    const platform_control::RegularFileReadFault faults[] = {
        {0, EIO}, {16384, EIO}, {20000, EINVAL}, {16384, 0}, {39999, 0}};
    for (const auto& fault : faults) {
        SCOPED_TRACE(fmt::format("after {} bytes, errno {}", fault.afterBytes, fault.error));
        platform_control::setRegularFileReadFault(fault);
        EXPECT_FALSE(UniqueModuleIdentifier::fromFile(path).isValid());
    }
    // A fault past the end is never reached.
    platform_control::setRegularFileReadFault(platform_control::RegularFileReadFault{40001, EIO});
    EXPECT_EQ(UniqueModuleIdentifier::fromFile(path), whole);
    platform_control::setRegularFileReadFault(std::nullopt);
    EXPECT_EQ(UniqueModuleIdentifier::fromFile(path), whole);
}

// /proc/self/mem is a regular file whose first read fails with EIO (nothing is mapped at
// address 0): a read error from the kernel itself.
TEST(UniqueModuleIdentifier, FromFileWithAKernelReadErrorIsInvalid) {
    if (::access("/proc/self/mem", R_OK) != 0) {
        GTEST_SKIP() << "/proc/self/mem cannot be read here";
    }
    EXPECT_FALSE(UniqueModuleIdentifier::fromFile("/proc/self/mem").isValid());
}

// A file above the size limit is not read: a sparse one may claim any size.
TEST(UniqueModuleIdentifier, FromFileAboveTheSizeLimitIsInvalid) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "sparse").string();
    test_support::writeFile(path, "");
    ASSERT_EQ(
        ::truncate(path.c_str(), static_cast<off_t>(UniqueModuleIdentifier::kMaxFileSize + 1)), 0);
    EXPECT_FALSE(UniqueModuleIdentifier::fromFile(path).isValid());
}

const JsonObject& objectOf(const std::shared_ptr<JsonValue>& document) {
    return *document->asObject();
}

TEST(UniqueModuleIdentifier, ReadsJsonMembers) {
    const std::string sha256Hex = *kSha256Only.writeHex(false, false);
    const auto document =
        parseJsonText(R"({"sha1": null, "sha256": ")" + sha256Hex + R"("})", true);
    EXPECT_EQ(UniqueModuleIdentifier::fromJson(objectOf(document)), kSha256Only);

    const auto umid = parseJsonText(
        R"({"umid": {"sha1": "", "sha256": ")" + sha256Hex + R"("}, "other": 1})", true);
    EXPECT_EQ(UniqueModuleIdentifier::fromUmidJson(objectOf(umid)), kSha256Only);

    const auto onlySha1 = parseJsonText(R"({"sha1": null})", true);
    EXPECT_THROW(UniqueModuleIdentifier::fromJson(objectOf(onlySha1)), JsonParserError);
    const auto notObject = parseJsonText(R"({"umid": "x"})", true);
    EXPECT_THROW(UniqueModuleIdentifier::fromUmidJson(objectOf(notObject)), JsonParserError);
    const auto shortHash = parseJsonText(R"({"sha1": "0011", "sha256": null})", true);
    EXPECT_THROW(UniqueModuleIdentifier::fromJson(objectOf(shortHash)), JsonParserError);
}

TEST(UniqueModuleIdentifier, WritesJsonMembersWithNullForAbsentOrZeroDigests) {
    const UniqueModuleIdentifier zeroSha1(Sha1Hash(StaticBufferHash<20>()), sha256Of(0x00));
    JsonSerializer writer(true, "");
    writer.beginObject();
    zeroSha1.toJson(writer);
    writer.endObject();
    const auto written = parseJsonText(writer.str(), true);
    EXPECT_TRUE(objectOf(written).get("sha1")->isNull());
    EXPECT_EQ(objectOf(written).get("sha256")->asString(), *zeroSha1.writeHex(false, false));

    JsonSerializer umid(true, "");
    umid.beginObject();
    kSha1Only.writeUmid(umid);
    umid.endObject();
    const auto umidDocument = parseJsonText(umid.str(), true);
    const JsonObject& inner = *objectOf(umidDocument).get("umid")->asObject();
    EXPECT_EQ(inner.get("sha1")->asString(), *kSha1Only.writeHex(true, false));
    EXPECT_TRUE(inner.get("sha256")->isNull());
    EXPECT_EQ(UniqueModuleIdentifier::fromUmidJson(objectOf(umidDocument)), kSha1Only);

    // The serializer's own form: the same members as one object.
    JsonSerializer none(true, "");
    none.writeHashes(kNone);
    EXPECT_EQ(none.str(), "{\"sha1\": null,\"sha256\": null}");
    JsonSerializer hashes(true, "");
    hashes.writeHashes(zeroSha1);
    EXPECT_EQ(hashes.str(),
              "{\"sha1\": null,\"sha256\": \"" + *zeroSha1.writeHex(false, false) + "\"}");
}

}  // namespace
