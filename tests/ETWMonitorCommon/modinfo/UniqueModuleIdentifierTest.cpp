#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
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
