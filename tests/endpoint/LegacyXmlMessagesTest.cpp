#include "endpoint/LegacyXmlMessages.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "support/PythonOracle.h"

namespace {

constexpr char kLegacyTextPrefix[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><NORV><MESSAGE VERSION=\"1\">";

template <std::size_t N>
std::array<std::uint8_t, N> countingBytes(std::uint8_t first) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

UniqueModuleIdentifier legacyTestIdentifier(bool sha1, bool sha256) {
    return UniqueModuleIdentifier(
        sha1 ? Sha1Hash(StaticBufferHash<20>(countingBytes<20>(0xA0))) : Sha1Hash(),
        sha256 ? Sha256Hash(StaticBufferHash<32>(countingBytes<32>(0x10))) : Sha256Hash());
}

const std::string kSha1Hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";
const std::string kSha256Hex = "101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F";

TEST(LegacyRequestText, IsWrittenExactly) {
    EXPECT_EQ(toRequestText(newLegacyCommand(22), false),
              std::string(kLegacyTextPrefix) +
                  "<REQUEST PLUGIN=\"1000004\" HVCMDID=\"16\"></REQUEST></MESSAGE></NORV>");
    LegacyRequestMessage bare;
    bare.plugin = 0x12;
    EXPECT_EQ(
        toRequestText(bare, false),
        std::string(kLegacyTextPrefix) + "<REQUEST PLUGIN=\"0012\"></REQUEST></MESSAGE></NORV>");
    auto twoAttributes = newLegacyCommand(5);
    twoAttributes.addVersionId(0xBEEF);
    EXPECT_EQ(toRequestText(twoAttributes, true),
              std::string(kLegacyTextPrefix) +
                  "<REQUEST PLUGIN=\"1000004\" HVCMDID=\"5\" VERSIONID=\"beef\"></REQUEST>"
                  "<PRODUCT VERSION=\"3.0.5767.0\" DXCODE=\"142\" TYPE=\"BETA\" CODE=\"be1a\" "
                  "RESERVED=\"0\"></PRODUCT></MESSAGE></NORV>");
}

TEST(LegacyRequestText, ModuleIdentifiersWriteValueThenValuex) {
    struct Case {
        bool sha1;
        bool sha256;
        std::string attributes;
    };
    const Case cases[] = {
        {false, false, ""},
        {true, false, " VALUE=\"" + kSha1Hex + "\""},
        {false, true, " VALUE=\"" + kSha256Hex + "\""},
        {true, true, " VALUE=\"" + kSha1Hex + "\" VALUEX=\"" + kSha256Hex + "\""},
    };
    for (const Case& c : cases) {
        auto message = newLegacyCommand(0x1a);
        message.addModuleIdentifier(legacyTestIdentifier(c.sha1, c.sha256));
        EXPECT_EQ(toRequestText(message, false), std::string(kLegacyTextPrefix) +
                                                     "<REQUEST PLUGIN=\"1000004\" HVCMDID=\"1a\"" +
                                                     c.attributes + "></REQUEST></MESSAGE></NORV>")
            << c.sha1 << c.sha256;
    }
}

TEST(LegacyRequestText, TextAttributesAreEscapedAndReadBackByAnotherParser) {
    auto quote = newLegacyCommand(3);
    quote.addTextAttribute("VALUE", "a\"b");
    EXPECT_NE(toRequestText(quote, false).find(" VALUE=\"a&quot;b\">"), std::string::npos);

    auto special = newLegacyCommand(0x20);
    special.addTextAttribute("VALUE2", "/tmp/<a & 'b'>\"c\"").addFunction("f&g");
    pugi::xml_document paths;
    auto root = paths.append_child("PATHS");
    root.append_child("PATH").text().set("/x/<y>&z");
    root.append_child("PATH").text().set("/plain");
    special.addBodyDocument(paths);
    const std::string specialText = toRequestText(special, true);
    EXPECT_NE(specialText.find("<PATHS><PATH>/x/&lt;y&gt;&amp;z</PATH><PATH>/plain</PATH></PATHS>"),
              std::string::npos)
        << specialText;

    // xml.etree sees every attribute, path and product value as they were given.
    const auto lines =
        test_support::runPython(R"(
import json, sys
import xml.etree.ElementTree as ET
for line in sys.stdin:
    root = ET.fromstring(line.rstrip("\n").encode("utf-8"))
    request = root.find("MESSAGE/REQUEST")
    product = root.find("MESSAGE/PRODUCT")
    print(json.dumps([root.tag, root.find("MESSAGE").get("VERSION"), request.attrib,
                      [p.text for p in request.findall("PATHS/PATH")],
                      product.attrib if product is not None else None], sort_keys=True))
)",
                                toRequestText(quote, false) + "\n" + specialText + "\n" +
                                    toRequestText(newLegacyCommand(22), false) + "\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              R"(["NORV", "1", {"HVCMDID": "3", "PLUGIN": "1000004", "VALUE": "a\"b"}, [], null])");
    EXPECT_EQ(lines[1],
              R"(["NORV", "1", {"FUNCTION": "f&g", "HVCMDID": "20", "PLUGIN": "1000004", )"
              R"("VALUE2": "/tmp/<a & 'b'>\"c\""}, ["/x/<y>&z", "/plain"], )"
              R"({"CODE": "be1a", "DXCODE": "142", "RESERVED": "0", "TYPE": "BETA", )"
              R"("VERSION": "3.0.5767.0"}])");
    EXPECT_EQ(lines[2], R"(["NORV", "1", {"HVCMDID": "16", "PLUGIN": "1000004"}, [], null])");
}

TEST(LegacyReply, HexAttributesReadAsTheCLibraryReadsThem) {
    const auto reply = parseLegacyReply(
        R"(<?xml version="1.0"?><NORV STATUS="0x1f" A="ffffffff" B="100000000" C="12z" D=" 1f" )"
        R"(E="" F="zz" G="ffffffffffffffff" H="1ffffffffffffffff" I="-1"/>)");
    const pugi::xml_node root = selectNode(*reply, "/NORV");
    ASSERT_TRUE(root);
    struct Case {
        const char* name;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {{"STATUS", 31},      {"A", 4294967295u},  {"B", std::nullopt},
                          {"C", std::nullopt}, {"D", 31},           {"E", std::nullopt},
                          {"F", std::nullopt}, {"I", std::nullopt}, {"MISSING", std::nullopt}};
    for (const Case& c : cases) {
        EXPECT_EQ(readHex32(root, c.name), c.value) << c.name;
    }
    EXPECT_EQ(readStatus(*reply), 31u);
    EXPECT_EQ(readHex64(root, "G"), 0xffffffffffffffffull);
    EXPECT_EQ(readHex64(root, "C"), std::nullopt);
    EXPECT_EQ(readHex64(root, "MISSING"), std::nullopt);
    EXPECT_THROW(readHex64(root, "F"), std::invalid_argument);
    EXPECT_THROW(readHex64(root, "H"), std::out_of_range);
}

TEST(LegacyReply, NodesAndTextsAreFoundByPathAndAnUnreadableReplyHasNone) {
    const auto reply = parseLegacyReply(
        R"(<?xml version="1.0" encoding="utf-8"?><NORV STATUS="0" LAST_BLACKLIST_CHANGE="2a">)"
        R"(<MESSAGE><RESPONSE>caf&#xE9;</RESPONSE></MESSAGE><HASHES><![CDATA[a<b]]></HASHES>)"
        R"(<EMPTY/></NORV>)");
    EXPECT_EQ(nodeText(selectNode(*reply, "/NORV/MESSAGE/RESPONSE"), ""), L"caf\u00e9");
    EXPECT_EQ(selectNodeTextUtf8(*reply, "/NORV/MESSAGE/RESPONSE", ""), "caf\xc3\xa9");
    EXPECT_EQ(selectNodeTextUtf8(*reply, "/NORV/HASHES", ""), "a<b");
    EXPECT_EQ(selectNodeTextUtf8(*reply, "/NORV/EMPTY", ""), "");
    EXPECT_EQ(nodeText(selectNode(*reply, "/NORV"), "LAST_BLACKLIST_CHANGE"), L"2a");
    EXPECT_EQ(nodeText(selectNode(*reply, "/NORV"), "ABSENT"), std::nullopt);
    EXPECT_EQ(nodeText(selectNode(*reply, "/NORV/NOTHING"), ""), std::nullopt);
    EXPECT_FALSE(selectNode(*reply, "/NORV/[")) << "a bad expression selects nothing";

    for (const char* unreadable : {"not xml at all", "<NORV STATUS=\"0\"", ""}) {
        const auto broken = parseLegacyReply(unreadable);
        EXPECT_FALSE(selectNode(*broken, "/NORV")) << unreadable;
        EXPECT_EQ(readStatus(*broken), std::nullopt) << unreadable;
    }
}

TEST(LegacyReply, ModuleIdentifiersFromBase64ByLength) {
    const auto sha1 = moduleIdentifierFromBase64("AAECAwQFBgcICQoLDA0ODxAREhM=");
    EXPECT_TRUE(sha1.sha1().isValid());
    EXPECT_FALSE(sha1.sha256().isValid());
    EXPECT_EQ(sha1.sha1().buffer().data()[19], 0x13);

    const auto sha256 = moduleIdentifierFromBase64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_FALSE(sha256.sha1().isValid());
    EXPECT_TRUE(sha256.sha256().isValid());
    EXPECT_EQ(sha256.sha256().buffer().data()[31], 0x1f);

    EXPECT_FALSE(moduleIdentifierFromBase64("AAECAwQFBgcICQoLDA0ODw==").isValid());
    EXPECT_FALSE(moduleIdentifierFromBase64("not base64!").isValid());
    EXPECT_FALSE(moduleIdentifierFromBase64("").isValid());
}

}  // namespace
