#include "ETWMonitorCommon/Utility/XmlDocument.h"

#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

std::unique_ptr<utils::xml::Document> load(const std::string& text,
                                           unsigned int options = pugi::parse_default) {
    return utils::xml::loadDocument(text.data(), text.size(), options);
}

// The ParsingError that loading `text` throws.
utils::xml::ParsingError loadError(const std::string& text) {
    try {
        load(text);
    } catch (const utils::xml::ParsingError& e) {
        return e;
    }
    ADD_FAILURE() << "no ParsingError for " << text;
    return utils::xml::ParsingError(346);
}

// The offset pugixml itself reports for a failed parse, in bytes.
std::ptrdiff_t pugixmlErrorOffset(const std::string& text) {
    pugi::xml_document document;
    return document.load_buffer(text.data(), text.size()).offset;
}

std::string utf16Bytes(const std::string& utf8, bool bigEndian) {
    const std::u16string units = u"\uFEFF" + utils::utf8ToUtf16(utf8);
    std::string bytes;
    for (const char16_t unit : units) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

std::string utf32Bytes(const std::string& utf8, bool bigEndian) {
    const std::wstring units = L"\uFEFF" + utils::utf8ToWide(utf8);
    std::string bytes;
    for (const wchar_t unit : units) {
        for (int i = 0; i < 4; ++i) {
            const int shift = bigEndian ? 24 - 8 * i : 8 * i;
            bytes += static_cast<char>((static_cast<std::uint32_t>(unit) >> shift) & 0xFF);
        }
    }
    return bytes;
}

}  // namespace

TEST(XmlDocument, NullTextIsNoXmlCode) {
    try {
        utils::xml::loadDocument(nullptr, 10);
        FAIL() << "no exception";
    } catch (const utils::xml::ParsingError& e) {
        EXPECT_STREQ(e.what(), "No XML code found");
        EXPECT_EQ(e.getData(), 0U);
    }
}

// Small malformed documents through the real pugixml: each status arrives as its
// message inside "Parse error", at the offset where pugixml stopped.
TEST(XmlDocument, ParseErrorsCarryStatusTextAndPosition) {
    struct Case {
        std::string text;
        int statusMessage;
        const char* statusText;
    };
    const Case cases[] = {
        {"<a>", 338, "Start-end tags mismatch"},  // start tag never closed
        {"<a></b>", 338, "Start-end tags mismatch"},
        {"<a", 337, "Error parsing start element tag"},
        {"<a b>", 330, "Error parsing element attribute"},
        {"<a></a", 334, "Error parsing end element tag"},
        {"<#a/>", 345, "Couldn't determine the tag type"},
        {"<?xml", 336, "Error parsing document declaration/processing instruction"},
        {"<!-- x", 332, "Error parsing comment"},
        {"<![CDATA[x", 331, "Error parsing CDATA section"},
        {"<a><!DOCTYPE x></a>", 333, "Error parsing document type declaration"},
        {"", 342, "No document element found"},
        {"just text", 342, "No document element found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto error = loadError(c.text);
        const std::ptrdiff_t offset = pugixmlErrorOffset(c.text);
        EXPECT_EQ(std::string(error.what()),
                  fmt::format("Parse error: \"{}\", position: {}", c.statusText, offset));
        EXPECT_EQ(error.getData(), 0U);
        EXPECT_EQ(localizedMessage(c.statusMessage, Language::EN_US), c.statusText);
        EXPECT_EQ(error.localizedMessage().textIn(Language::JA_JP),
                  fmt::format(fmt::runtime(localizedMessage(327, Language::JA_JP)),
                              localizedMessage(c.statusMessage, Language::JA_JP), offset));
    }
    EXPECT_STREQ(loadError("<a>").what(), "Parse error: \"Start-end tags mismatch\", position: 2");
}

// pugixml counts bytes of its UTF-8 copy; positions are characters of the text as
// given, whatever its encoding. An ASCII twin of each document, where bytes and
// characters agree, gives the expected position; a byte-order mark is one character.
TEST(XmlDocument, ErrorPositionsCountCharactersInEveryEncoding) {
    const std::string asciiTwin = "<r>abcd</x>";
    const std::string text = "<r>日本\xF0\x9F\x98\x80\xC3\xA9</x>";  // 日, 本, U+1F600, é
    const std::ptrdiff_t expected = pugixmlErrorOffset(asciiTwin);
    ASSERT_GT(expected, 3);
    const auto positionOf = [](const std::string& bytes) {
        const std::string what = loadError(bytes).what();
        return what.substr(what.rfind(' ') + 1);
    };
    EXPECT_EQ(positionOf(text), std::to_string(expected));
    EXPECT_EQ(positionOf("\xEF\xBB\xBF" + text), std::to_string(expected + 1));
    EXPECT_EQ(positionOf(utf16Bytes(text, false)), std::to_string(expected + 1));
    EXPECT_EQ(positionOf(utf16Bytes(text, true)), std::to_string(expected + 1));
    EXPECT_EQ(positionOf(utf32Bytes(text, false)), std::to_string(expected + 1));
    EXPECT_EQ(positionOf(utf32Bytes(text, true)), std::to_string(expected + 1));

    const std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    EXPECT_EQ(positionOf(declaration + "<r>\xE9\xE8\xE0\xFF</x>"),
              std::to_string(pugixmlErrorOffset(declaration + asciiTwin)));
}

TEST(XmlDocument, NodeOffsetsCountCharacters) {
    const std::string asciiTwin = "<r>abc<c/><d a='1'/></r>";
    const std::string text = "<r>日本\xF0\x9F\x98\x80<c/><d a='1'/></r>";
    pugi::xml_document reference;
    ASSERT_TRUE(reference.load_string(asciiTwin.c_str()));
    const auto expectedC = reference.child("r").child("c").offset_debug();
    const auto expectedD = reference.child("r").child("d").offset_debug();

    const auto utf8 = load(text);
    const auto utf16 = load(utf16Bytes(text, true));  // two documents alive at once
    EXPECT_EQ(utils::xml::nodeOffset(utf8->child("r").child("c")), expectedC);
    EXPECT_EQ(utils::xml::nodeOffset(utf8->child("r").child("d")), expectedD);
    EXPECT_EQ(utils::xml::nodeOffset(utf16->child("r").child("c")), expectedC + 1);
    EXPECT_EQ(utils::xml::nodeOffset(utf16->child("r").child("d")), expectedD + 1);

    EXPECT_EQ(utils::xml::nodeOffset(pugi::xml_node()), 0);
    EXPECT_EQ(utils::xml::nodeOffset(utf8->child("r").append_child("added")), -1);
}

TEST(XmlDocument, OffsetsFollowTheDocumentThatOwnsTheNode) {
    // A document replacing a destroyed one, perhaps at the same address, must not
    // answer with the old text.
    load("<r>日本日本日本<c/></r>").reset();
    const auto second = load("<r>ab<c/></r>");
    EXPECT_EQ(utils::xml::nodeOffset(second->child("r").child("c")), 6);

    // A document not loaded here gets pugixml's own byte offset.
    pugi::xml_document foreign;
    ASSERT_TRUE(foreign.load_string("<r>日<c/></r>"));
    EXPECT_EQ(utils::xml::nodeOffset(foreign.child("r").child("c")), 7);
}

TEST(XmlDocument, NodeTextIsTheFirstTextOrCdataAsWideText) {
    const auto document =
        load("<r>Z\xC3\xBCrich<c><![CDATA[a<b]]></c><e/><m><k/>tail</m><n>\xFF</n></r>");
    const pugi::xml_node r = document->child("r");
    struct Case {
        pugi::xml_node node;
        std::wstring text;
    };
    const Case cases[] = {
        {r, L"Z\u00FCrich"},     {r.first_child(), L"Z\u00FCrich"},
        {r.child("c"), L"a<b"},  {r.child("e"), L""},
        {r.child("m"), L"tail"}, {r.child("n"), L""},  // not valid UTF-8
        {pugi::xml_node(), L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node.name());
        EXPECT_EQ(utils::xml::nodeText(c.node), c.text);
        EXPECT_EQ(utils::xml::hasText(c.node), !c.text.empty());
    }
}

TEST(XmlDocument, SkipCommentsStopsAtTheFirstOtherNode) {
    const auto document =
        load("<r><!--1--><!--2--><c/><!--3--></r>", pugi::parse_default | pugi::parse_comments);
    const pugi::xml_node first = document->child("r").first_child();
    ASSERT_TRUE(utils::xml::isComment(first));
    const pugi::xml_node c = document->child("r").child("c");
    EXPECT_FALSE(utils::xml::isComment(c));
    EXPECT_EQ(utils::xml::skipComments(first), c);
    EXPECT_EQ(utils::xml::skipComments(c), c);
    EXPECT_FALSE(utils::xml::skipComments(document->child("r").last_child()));
}
