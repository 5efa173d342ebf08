// Node operations and the legacy message layout over the XML memory store: paths with
// conditions, typed attributes, copying between documents (checked with xmllint's canonical
// form) and messages read back by xmllint and python3's xml.etree.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/xml/XmlMessage.h"
#include "legacy/xml/XmlNodes.h"
#include "legacy/xml/XmlStore.h"
#include "support/LiveProcessSupport.h"
#include "support/LocaleGuard.h"
#include "support/PythonOracle.h"

namespace {

// A parsed document over its own copy of the text, closed at the end.
struct NodeDocument {
    // The text is moved into a member first, because the parser gets a pointer into this buffer
    // rather than into the caller's string. An empty source skips parsing and leaves an empty
    // document, to which a test adds its root with XmlCreateRoot.
    explicit NodeDocument(std::string source = {}) : text(std::move(source)) {
        document = XmlCreateDocument(0);
        if (!text.empty()) {
            parsed = XmlParseBuffer(document, text.data(), static_cast<std::int64_t>(text.size()),
                                    kXmlDepthLimit);
        }
    }
    // The destructor body runs before the members are destroyed, so the text is still in place
    // while the document is closed.
    ~NodeDocument() { XmlClose(document); }
    // A copy would hold the same document pointer, and both destructors would then close it.
    NodeDocument(const NodeDocument&) = delete;
    NodeDocument& operator=(const NodeDocument&) = delete;
    _XML_NODE* root() const { return XmlGetRoot(document); }
    std::string text;
    XmlDocument* document = nullptr;
    // The parser's result, where 0 means success. It stays 1 when there was no text to parse, so
    // tests that pass text assert 0 before they use the tree.
    int parsed = 1;
};

std::wstring nodeAttributeText(XmlDocument* document, _XML_NODE* node, const wchar_t* name) {
    wchar_t buffer[256];
    std::uint64_t size = 256;
    return XmlGetAttribute(document, node, name, buffer, &size) == 0 ? std::wstring(buffer)
                                                                     : L"<none>";
}

// Asks for the size with a null buffer, which the serializer answers with 2, then calls again to
// fill a buffer of that size. Failure in either call gives an empty string, which matches none of
// the expected texts.
std::string nodeSerialized(XmlDocument* document, _XML_NODE* node) {
    std::uint64_t size = 0;
    if (XmlSerialize(document, node, nullptr, &size) != 2) {
        return {};
    }
    std::string text(size, '\0');
    if (XmlSerialize(document, node, text.data(), &size) != 0) {
        return {};
    }
    // The reported size counts the terminator, which is cut off so that the string compares equal
    // to a plain literal.
    text.resize(size - 1);
    return text;
}

// Code points in hexadecimal joined by '.', the form the outside reader prints too.
std::string nodeCodePoints(const std::wstring& text) {
    std::string out;
    char digits[16];
    for (wchar_t c : text) {
        std::snprintf(digits, sizeof digits, out.empty() ? "%X" : ".%X", static_cast<unsigned>(c));
        out += digits;
    }
    return out;
}

// Every element in document order as "tag name=value ..." with the attributes sorted, as
// the store itself reads them.
void nodeListElements(XmlDocument* document, const _XML_NODE* node,
                      std::vector<std::string>& lines) {
    // Attributes and child elements share one child list and are told apart by their kind, so the
    // list is walked twice: first for this element's attributes, then for the elements to descend
    // into.
    std::vector<std::pair<std::wstring, std::wstring>> attributes;
    for (const _XML_NODE* child = node->firstChild; child != nullptr; child = child->next) {
        if (child->kind == kXmlAttribute) {
            // The copy has no fixed length limit, unlike nodeAttributeText, and belongs to the
            // caller, who frees it. A null result is listed as "<undecodable>", which makes the
            // later comparison with the outside reader fail instead of passing unnoticed.
            wchar_t* value =
                XmlGetAttributeCopy(document, const_cast<_XML_NODE*>(node), child->name);
            attributes.emplace_back(child->name, value != nullptr ? value : L"<undecodable>");
            std::free(value);
        }
    }
    // The Python script sorts its attributes too, so a difference in stored order alone does not
    // count as a mismatch.
    std::sort(attributes.begin(), attributes.end());
    // Names are narrowed one character at a time, which suits the ASCII names used here. Values
    // may hold other characters and therefore go out as code points.
    std::string line(node->name, node->name + std::wcslen(node->name));
    for (const auto& [name, value] : attributes) {
        line += " " + std::string(name.begin(), name.end()) + "=" + nodeCodePoints(value);
    }
    // The element's own line is added before its children are visited. This gives document order,
    // the order in which ElementTree's iter() yields elements.
    lines.push_back(line);
    for (const _XML_NODE* child = node->firstChild; child != nullptr; child = child->next) {
        if (child->kind == kXmlElement) {
            nodeListElements(document, child, lines);
        }
    }
}

// A message's text, checked on the way: xmllint accepts it and python3's xml.etree reads the
// same elements, attribute names and values as the store does.
std::string nodeMessageText(XmlMessage* message) {
    // The sizing call returns false even though it succeeds in reporting the size, so false is the
    // expected answer here. The second call must return true.
    std::uint64_t size = 0;
    EXPECT_FALSE(XmlMessageSerialize(message, nullptr, &size));
    std::string text(size, '\0');
    EXPECT_TRUE(XmlMessageSerialize(message, text.data(), &size));
    text.resize(size - 1);

    // This list comes from the tree in memory and the Python list from the serialised text, so an
    // error in escaping or in writing the text shows up as a difference between the two.
    std::vector<std::string> ours;
    nodeListElements(message->document, XmlGetRoot(message->document), ours);
    test_support::TempDir dir;
    const std::string file = (dir.path() / "m.xml").string();
    test_support::writeFile(file, text);
    // The script prints the tag, then name=code points for each attribute, in the layout
    // nodeListElements builds. An element without attributes is its bare tag on both sides.
    test_support::writeFile(
        dir.path() / "list.py",
        "import sys, xml.etree.ElementTree as E\n"
        "def cp(v): return '.'.join('%X' % ord(c) for c in v)\n"
        "for e in E.parse(sys.argv[1]).getroot().iter():\n"
        "    print(' '.join([e.tag] + [k + '=' + cp(v) for k, v in sorted(e.attrib.items())]))\n");
    EXPECT_EQ(test_support::runCommand("xmllint --noout '" + file + "'").exitCode, 0) << text;
    const auto listed =
        test_support::runCommand(std::string(test_support::kPython) + " '" +
                                 (dir.path() / "list.py").string() + "' '" + file + "'");
    EXPECT_EQ(listed.exitCode, 0) << text;
    // The lists are compared as a whole, so a missing element, an extra one or a changed order
    // fails as well as a wrong value.
    EXPECT_EQ(test_support::splitLines(listed.out), ours) << text;
    return text;
}

// One row of the path table. The mode decides whether the call may create nodes: 3 finds without
// creating, and 5 is a value the function rejects. With ignorePrefix set, "item" also matches
// "ns:item".
struct PathCase {
    const char* label;
    const wchar_t* path;
    int mode;
    int ignorePrefix;
    const wchar_t* expectedId;  // null: no node
};

class XmlPathTest : public ::testing::TestWithParam<PathCase> {};

// Each element a row can select has its own id, so reading the id back tells which of the similar
// entries was chosen.
TEST_P(XmlPathTest, SelectsTheNodeTheConditionsName) {
    NodeDocument doc(
        "<r><ns:item id=\"a\"/><list><entry n=\"0007\" id=\"b\"/><entry n=\"8\" id=\"c\"/>"
        "<entry k=\"x\\y\" id=\"d\"/><entry k=\"MiXed\" id=\"e\"/></list></r>");
    ASSERT_EQ(doc.parsed, 0);
    const PathCase& c = GetParam();
    // A null start node makes the path begin below the root: "list" names a child of <r>, and <r>
    // itself is not part of the path.
    _XML_NODE* found = XmlFindNodeByPath(doc.document, nullptr, c.path, c.mode, c.ignorePrefix);
    if (c.expectedId == nullptr) {
        EXPECT_EQ(found, nullptr);
    } else {
        // A fatal check, because the next line reads an attribute of the node and needs one that
        // exists.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(nodeAttributeText(doc.document, found, L"id"), c.expectedId);
    }
}

// In a path '\' separates components and ';' separates conditions. '#' compares as a number, so
// "#007" meets the stored "0007", while quotes keep a backslash inside the value. With two
// conditions both must hold: "n=#8;id=c" selects the second entry. Malformed paths give null, not
// the part that could be matched.
const PathCase kXmlPathCases[] = {
    {"PrefixIgnored", L"item", 3, 1, L"a"},
    {"PrefixKept", L"item", 3, 0, nullptr},
    {"NumberMatchesLeadingZeros", L"list\\entry;n=#007", 3, 0, L"b"},
    {"NumberMatchesPlain", L"list\\entry;n=#8", 3, 0, L"c"},
    {"QuotedBackslashDoesNotSplit", L"list\\entry;k=\"x\\y\"", 3, 0, L"d"},
    {"ValuesIgnoreCase", L"LIST\\entry;k=mixed", 3, 0, L"e"},
    {"TwoConditions", L"list\\entry;n=#8;id=c", 3, 0, L"c"},
    {"ConditionFails", L"list\\entry;n=#9", 3, 0, nullptr},
    {"LeadingBackslash", L"\\list", 3, 0, nullptr},
    {"TrailingBackslash", L"list\\", 3, 0, nullptr},
    {"MissingEquals", L"list\\entry;n", 3, 0, nullptr},
    {"UnknownMode", L"list", 5, 0, nullptr},
};
// The label becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, XmlPathTest, ::testing::ValuesIn(kXmlPathCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(XmlNodesTest, CreatingPathsStoresNumbersPlainAndLimitsComponents) {
    NodeDocument doc("<r/>");
    ASSERT_EQ(doc.parsed, 0);
    // Mode 4 creates what it does not find. Neither <a> nor <b> exists yet, so both are made and
    // the conditions become attributes of <b>. The quotes keep "q;x" from being split at its
    // semicolon.
    _XML_NODE* made = XmlFindNodeByPath(doc.document, nullptr, L"a\\b;n=#007;s=\"q;x\"", 4, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(nodeAttributeText(doc.document, made, L"n"), L"7");
    EXPECT_EQ(nodeAttributeText(doc.document, made, L"s"), L"q;x");
    // Found again, not made twice; mode 1 always adds.
    EXPECT_EQ(XmlFindNodeByPath(doc.document, nullptr, L"a\\b;n=#0007", 4, 0), made);
    // The same conditions that just found the node make a second one here, so mode 1 does not look
    // for a match first.
    EXPECT_NE(XmlFindNodeByPath(doc.document, nullptr, L"a\\b;n=#7", 1, 0), made);
    // A missing '=' in a creation mode leaves the element and answers null.
    EXPECT_EQ(XmlSelectChild(doc.document, doc.root(), L"c;broken", 1, 0), nullptr);
    // The count shows the side effect of the failed call: <c> was added before the broken
    // condition was read, and it stays.
    EXPECT_EQ(XmlCountChildElements(doc.root(), L"c"), 1u);

    // The two lengths sit on either side of the limit for one path component: 511 characters pass
    // and 512 are refused. The limit applies to the component as written in the path, not to the
    // shorter name that is stored.
    const std::wstring component511(511, L'x');
    const std::wstring component512(512, L'x');
    // Names keep 49 characters, so a long component selects its cut name.
    EXPECT_NE(XmlFindNodeByPath(doc.document, nullptr, (component511 + L"\\z").c_str(), 4, 0),
              nullptr);
    EXPECT_EQ(XmlFindNodeByPath(doc.document, nullptr, (component512 + L"\\z").c_str(), 4, 0),
              nullptr);
}

TEST(XmlNodesTest, CursorsWalkChildrenAndAttributes) {
    NodeDocument doc("<r a=\"1\"><x/>text<y/><x/></r>");
    ASSERT_EQ(doc.parsed, 0);
    // The cursor starts at 0 and carries the position from call to call, so each call goes on
    // behind the last match. The upper-case "X" also shows that element names are compared without
    // regard to case.
    std::uint64_t cursor = 0;
    int xs = 0;
    while (XmlFindChildElement(doc.root(), L"X", &cursor, 0) != nullptr) {
        ++xs;
    }
    EXPECT_EQ(xs, 2);
    EXPECT_EQ(cursor, kXmlCursorEnd);
    // After a finished walk the cursor holds kXmlCursorEnd, so it must go back to 0 before another
    // walk can start.
    cursor = 0;
    int elements = 0;
    while (XmlNextChildElement(doc.root(), &cursor) != nullptr) {
        ++elements;
    }
    // The children x, y and x count; the attribute and the text between the elements do not.
    EXPECT_EQ(elements, 3);
    EXPECT_EQ(XmlCountAttributes(doc.root()), 1u);
    EXPECT_EQ(XmlCountChildElements(doc.root(), nullptr), 3u);
    // Access by index runs over the whole child list, attributes included, so index 0 is the
    // attribute "a" and not the first <x>. An index past the end gives null.
    EXPECT_EQ(XmlGetChildAt(doc.root(), 0)->kind, kXmlAttribute);
    EXPECT_EQ(XmlGetChildAt(doc.root(), 9), nullptr);
    _XML_NODE** link = nullptr;
    cursor = 0;
    EXPECT_NE(XmlFindAttribute(doc.root(), L"A", &cursor, &link), nullptr);
    EXPECT_EQ(*link, nullptr);
    // The cursor from the previous call already stands behind the attribute, so the same name is
    // not found a second time.
    EXPECT_EQ(XmlFindAttribute(doc.root(), L"a", &cursor, nullptr), nullptr);
}

TEST(XmlNodesTest, AttributesRoundTripInEveryForm) {
    // The narrow strings below are UTF-8, so the test runs under a UTF-8 locale whatever the
    // environment has set.
    LocaleGuard locale("C.UTF-8");
    NodeDocument doc;
    _XML_NODE* root = XmlCreateRoot(doc.document, L"r");
    ASSERT_NE(root, nullptr);

    ASSERT_EQ(XmlSetAttribute(doc.document, root, L"v", L"first"), 0);
    // Setting "V" replaces the value of "v", since attribute names ignore case; hence the count of
    // 1 below. The value mixes markup characters and a non-ASCII letter, which must come back as
    // they were set.
    ASSERT_EQ(XmlSetAttribute(doc.document, root, L"V", L"a\"<&>\u00e9"), 0);
    EXPECT_EQ(XmlCountAttributes(root), 1u);
    // Exactly the length fails; one more holds the text and its terminator.
    const std::wstring expected = L"a\"<&>\u00e9";
    // The text has 6 characters, so the buffer holds 7. The first call claims room for 6 and
    // fails, the second claims 7 and succeeds, and the size reported back is 7.
    std::vector<wchar_t> buffer(expected.size() + 1);
    std::uint64_t size = expected.size();
    EXPECT_EQ(XmlGetAttribute(doc.document, root, L"v", buffer.data(), &size), 1);
    size = expected.size() + 1;
    ASSERT_EQ(XmlGetAttribute(doc.document, root, L"v", buffer.data(), &size), 0);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_EQ(std::wstring(buffer.data()), expected);
    wchar_t* copy = XmlGetAttributeCopy(doc.document, root, L"v");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::wstring(copy), expected);
    std::free(copy);

    char narrow[16];
    // The size is both input and output, so it must be set to the buffer's room before a getter is
    // called. Here it returns as 6: five UTF-8 bytes and the terminator.
    size = sizeof narrow;
    ASSERT_EQ(XmlSetAttributeString(doc.document, root, L"s", "caf\xC3\xA9"), 0);
    ASSERT_EQ(XmlGetAttributeString(doc.document, root, L"s", narrow, &size), 0);
    EXPECT_STREQ(narrow, "caf\xC3\xA9");
    EXPECT_EQ(size, 6u);

    struct HexCase {
        const wchar_t* text;
        int result;
        std::uint64_t value;
    };
    // Empty text reads as 0. Sixteen digits fill 64 bits, so the seventeen-digit text fails, as
    // does one with a character that is not a hex digit.
    for (const HexCase& c : {HexCase{L"0", 0, 0}, HexCase{L"", 0, 0}, HexCase{L"fFfF", 0, 0xFFFF},
                             HexCase{L"0123456789ABCDEF", 0, 0x0123456789ABCDEFull},
                             HexCase{L"10123456789ABCDEF", 1, 0}, HexCase{L"12g", 1, 0}}) {
        XmlSetAttribute(doc.document, root, L"h", c.text);
        std::uint64_t value = 0;
        EXPECT_EQ(XmlGetAttributeHex64(doc.document, root, L"h", &value), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(value, c.value);
            // Starting from 1 shows that the getter really wrote the zeros. The 32-bit getter
            // keeps the low half and does not fail on a wide value: 0x0123456789ABCDEF gives
            // 0x89ABCDEF.
            std::uint32_t low = 1;
            EXPECT_EQ(XmlGetAttributeHex(doc.document, root, L"h", &low), 0);
            EXPECT_EQ(low, static_cast<std::uint32_t>(c.value));
        }
    }
    // The hex setters write upper-case digits without padding, and zero still gets one digit.
    ASSERT_EQ(XmlSetAttributeHex(doc.document, root, L"h", 0), 0);
    EXPECT_EQ(nodeAttributeText(doc.document, root, L"h"), L"0");
    ASSERT_EQ(XmlSetAttributeHex64(doc.document, root, L"h", 0xABCDEF0123ull), 0);
    EXPECT_EQ(nodeAttributeText(doc.document, root, L"h"), L"ABCDEF0123");

    // The second value starts with a zero byte, so its length of 10 is given explicitly; a plain
    // literal would end at once. The empty value checks that zero bytes are a valid attribute and
    // not a missing one.
    for (const std::string& bytes : {std::string(), std::string("\0\xFF\x10 binary", 10)}) {
        ASSERT_EQ(XmlSetAttributeBinary(doc.document, root, L"b", bytes.data(), bytes.size()), 0);
        // With a null buffer this getter returns 0 and reports the size, whereas XmlSerialize
        // answers the same kind of question with 2.
        size = 0;
        ASSERT_EQ(XmlGetAttributeBinary(doc.document, root, L"b", nullptr, &size), 0);
        EXPECT_EQ(size, bytes.size());
        // The extra byte keeps the buffer from being empty when the value has no bytes; the
        // comparison below uses the reported size and leaves it out.
        std::string back(size + 1, '\0');
        ASSERT_EQ(XmlGetAttributeBinary(doc.document, root, L"b",
                                        reinterpret_cast<std::uint8_t*>(back.data()), &size),
                  0);
        EXPECT_EQ(back.substr(0, size), bytes);
    }

    for (const char* password : {"", "s3cr\xC3\xA9t&<pass>"}) {
        ASSERT_EQ(XmlSetAttributePass(doc.document, root, L"p", password), 0);
        // The stored form is not the password's own UTF-16 in base64.
        EXPECT_EQ(nodeAttributeText(doc.document, root, L"p").find(L"cwAzAGMA"),
                  std::wstring::npos);
        char out[64];
        size = sizeof out;
        ASSERT_EQ(XmlGetAttributePass(doc.document, root, L"p", out, &size), 0);
        EXPECT_STREQ(out, password);
        // The password getter reports characters without the terminator: the second password has
        // 13 characters although its UTF-8 form takes 14 bytes. The plain string getter above
        // counts bytes and terminator.
        EXPECT_EQ(size, std::strlen(password) == 0 ? 0u : 13u);
        // A buffer that would cut the password fails instead.
        size = 4;
        EXPECT_EQ(XmlGetAttributePass(doc.document, root, L"p", out, &size),
                  std::strlen(password) == 0 ? 0 : 1);
    }
    EXPECT_EQ(XmlGetAttribute(doc.document, root, L"missing", nullptr, &size), 1);
}

TEST(XmlNodesTest, ContentStructureCloneAndWalk) {
    NodeDocument doc("<r><a k=\"1\">hi &amp; bye<b/></a><c/></r>");
    ASSERT_EQ(doc.parsed, 0);
    // A null cursor means a single search from the first child.
    _XML_NODE* a = XmlFindChildElement(doc.root(), L"a", nullptr, 0);
    std::uint64_t length = 0;
    const char* raw = XmlGetRawText(doc.document, a, &length);
    ASSERT_NE(raw, nullptr);
    // Entities arrive decoded, so "&amp;" is "&" here. The returned text is the caller's to free.
    wchar_t* content = XmlGetChildContent(doc.document, doc.root(), L"A", 0);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(std::wstring(content), L"hi & bye");
    std::free(content);
    // Setting the content replaces the text alone: the expected output below still shows the
    // attribute k and the child <b>.
    ASSERT_EQ(XmlSetContent(doc.document, a, L"new <text>"), 0);

    _XML_NODE* c = XmlFindChildElement(doc.root(), L"c", nullptr, 0);
    // The clone is taken after the content was changed, so both copies of <a> carry the new text.
    // Swapping the two steps would change the expected output.
    ASSERT_NE(XmlCloneSubtree(doc.document, c, a), nullptr);
    // <e> is placed behind <d>, then <d> is removed. <e> must still follow <c> in the output,
    // which shows that the removal joined the list up again.
    _XML_NODE* last = XmlAddChildElement(doc.document, doc.root(), L"d");
    ASSERT_NE(XmlAddChildElementAfter(doc.document, doc.root(), L"e", last), nullptr);
    EXPECT_EQ(XmlRemoveNode(doc.document, XmlFindChildElement(doc.root(), L"d", nullptr, 0)), 0);
    // The exact layout is fixed here: children are indented by one space per level, and an element
    // without content is written as two tags on separate lines. <b> follows the text directly,
    // because a line break there would add to the text.
    EXPECT_EQ(nodeSerialized(doc.document, doc.root()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<r>\n"
              " <a k=\"1\">new &lt;text&gt;<b>\n  </b>\n</a>\n"
              " <c>\n  <a k=\"1\">new &lt;text&gt;<b>\n   </b>\n</a>\n </c>\n"
              " <e>\n </e>\n"
              "</r>\n");

    std::vector<std::wstring> seen;
    // The callback gets its length in bytes, so it is divided by the character size to rebuild the
    // string, zeros included.
    auto record = [](void* user, const wchar_t* data, std::size_t bytes) {
        static_cast<std::vector<std::wstring>*>(user)->emplace_back(data, bytes / sizeof(wchar_t));
    };
    ASSERT_EQ(XmlWalk(doc.document, a, record, &seen), 0);
    // Names are delivered without a terminator and values with one, so the value "1" has length 2.
    // An element's text comes as a value under the name "__content__"; <b> has no text and yields
    // its name alone.
    const std::vector<std::wstring> expected = {
        L"a", L"k", std::wstring(L"1\0", 2), L"__content__", std::wstring(L"new <text>\0", 11),
        L"b"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(XmlWalk(doc.document, a, nullptr, nullptr), 1);
}

TEST(XmlNodesTest, WalkStopsAtTenMebibytesOfValueBuffer) {
    // The value buffer is twice the value's characters; 1,310,720 of them reach 0xA00000 bytes.
    for (const auto& [characters, result] :
         {std::pair<std::size_t, int>{1310719, 0}, std::pair<std::size_t, int>{1310720, 1}}) {
        NodeDocument doc;
        _XML_NODE* root = XmlCreateRoot(doc.document, L"r");
        ASSERT_EQ(XmlSetAttribute(doc.document, root, L"v", std::wstring(characters, L'x').c_str()),
                  0);
        std::vector<std::size_t> lengths;
        auto record = [](void* user, const wchar_t*, std::size_t bytes) {
            static_cast<std::vector<std::size_t>*>(user)->push_back(bytes);
        };
        EXPECT_EQ(XmlWalk(doc.document, root, record, &lengths), result) << characters;
        // The names "r" and "v" are each one character, 4 bytes. The walk has already handed them
        // over when the value proves too large, so a failing walk still leaves earlier callbacks
        // done. One character fewer delivers all three, the last with its terminator.
        const std::vector<std::size_t> reached =
            result == 0 ? std::vector<std::size_t>{4, 4, (characters + 1) * sizeof(wchar_t)}
                        : std::vector<std::size_t>{4, 4};
        EXPECT_EQ(lengths, reached);
    }
}

TEST(XmlNodesTest, Utf8ToWideReadsOneToThreeByteSequences) {
    // The expected text is a wstring and not a pointer, because one of the results contains a zero
    // character.
    struct Utf8Case {
        const char* text;
        std::wstring wide;
    };
    // The values follow from the bit arithmetic. F0 9F 98 read as three bytes gives 0x1F << 6 plus
    // 0x18, which is 0x7D8, and the left-over 80 gives zero. A lone C3 gives 3 << 6, or 0xC0; E2
    // 82 gives 0x2000 + 0x80, or 0x2080.
    const Utf8Case cases[] = {
        {"", L""},
        {"plain", L"plain"},
        {"caf\xC3\xA9", L"caf\u00e9"},
        {"\xE2\x82\xAC"
         "1",
         L"\u20ac1"},
        // A lead of 0xF0 is still read as three bytes; the fourth becomes a lead of its own.
        {"\xF0\x9F\x98\x80", std::wstring(L"\u07d8\0", 2)},
        // A sequence cut by the end reads its missing bytes as zero and stops there.
        {"a\xC3", L"a\u00c0"},
        {"\xE2\x82", L"\u2080"},
    };
    for (const Utf8Case& c : cases) {
        wchar_t* wide = XmlUtf8ToWide(c.text);
        ASSERT_NE(wide, nullptr);
        // The length is given explicitly so that the comparison goes past a zero inside the
        // result. The next check then makes sure the terminator stands right behind the last
        // expected character.
        EXPECT_EQ(std::wstring(wide, c.wide.size()), c.wide) << c.text;
        EXPECT_EQ(wide[c.wide.size()], L'\0') << c.text;
        std::free(wide);
    }
    EXPECT_EQ(XmlUtf8ToWide(nullptr), nullptr);
}

TEST(XmlNodesTest, HexTextFollowsItsDigitLimits) {
    struct FormatCase {
        std::uint64_t value;
        int minDigits;
        int maxDigits;
        const wchar_t* text;
    };
    // The minimum pads with zeros and the maximum drops high digits: 0x123456789 limited to 8
    // becomes "23456789". The maximum wins over a larger minimum, as in the row with 20 and 16,
    // and a maximum of 0 leaves an empty string. Zero is written as "0" even with a minimum of 0.
    const FormatCase formats[] = {
        {0, 1, 8, L"0"},
        {0, 0, 8, L"0"},
        {0xAB, 4, 8, L"00AB"},
        {0x123456789ull, 1, 8, L"23456789"},
        {~0ull, 1, 16, L"FFFFFFFFFFFFFFFF"},
        {1, 20, 16, L"0000000000000001"},
        {5, 1, 0, L""},
    };
    for (const FormatCase& c : formats) {
        // Room for 16 digits and the terminator, the longest result in the table.
        wchar_t buffer[17];
        XmlFormatHex(c.value, c.minDigits, c.maxDigits, buffer);
        EXPECT_STREQ(buffer, c.text) << c.value << " " << c.minDigits << " " << c.maxDigits;
    }
    wchar_t buffer32[9];
    XmlFormatHex32(0xDEADBEEF, buffer32);
    EXPECT_STREQ(buffer32, L"DEADBEEF");

    struct ParseCase {
        const wchar_t* text;
        bool ok;
        std::uint32_t value;
    };
    // Up to 16 digits are accepted although the result has 32 bits; the low half is kept, so
    // "123456789" gives 0x23456789. A seventeenth digit, a "0x" prefix or a leading space is an
    // error.
    const ParseCase parses[] = {
        {L"", true, 0},
        {L"ff", true, 0xFF},
        {L"FFFFFFFF", true, 0xFFFFFFFF},
        {L"123456789", true, 0x23456789},
        {L"FFFFFFFF00000001", true, 1},
        {L"1FFFFFFFF00000001", false, 0},
        {L"0x1", false, 0},
        {L" 1", false, 0},
    };
    for (const ParseCase& c : parses) {
        // The pattern shows whether the output was written: after a failed parse it must still be
        // there unchanged.
        std::uint32_t value = 0xCCCCCCCC;
        EXPECT_EQ(XmlParseHex32(c.text, &value), c.ok) << std::wstring(c.text).size();
        EXPECT_EQ(value, c.ok ? c.value : 0xCCCCCCCC);
    }
}

TEST(XmlNodesTest, SetAttributeRangePointsIntoTheSideBuffer) {
    struct RangeCase {
        const wchar_t* name;
        std::uint64_t fromStart;  // offsets into the text "hello" written before
        std::uint64_t fromEnd;
        int result;
        const wchar_t* value;  // the attribute afterwards
    };
    // The ranges are half-open, so 1 to 3 of "hello" is "el" and 2 to 2 is a valid empty value. A
    // start behind its end is refused, as is an end one past the buffer.
    const RangeCase cases[] = {
        {L"b", 0, 5, 0, L"hello"},  {L"b", 1, 3, 0, L"el"},
        {L"c", 2, 2, 0, L""},       {L"A", 4, 5, 0, L"o"},  // the existing attribute, repointed
        {L"d", 3, 2, 1, L"<none>"}, {L"d", 0, 6, 1, L"<none>"},
    };
    for (const RangeCase& c : cases) {
        NodeDocument doc;
        _XML_NODE* root = XmlCreateRoot(doc.document, L"r");
        ASSERT_EQ(XmlSetAttribute(doc.document, root, L"a", L"hello"), 0);
        // "hello" was the last thing written, so its five characters end where the side buffer
        // ends, and the table's offsets can count from end - 5.
        const std::uint64_t end = doc.document->side.length;
        const std::uint64_t start = end - 5;
        EXPECT_EQ(XmlSetAttributeRange(doc.document, root, c.name, start + c.fromStart,
                                       start + c.fromEnd),
                  c.result);
        EXPECT_EQ(nodeAttributeText(doc.document, root, c.name), c.value);
        // A refused range adds no attribute, and "A" repoints the existing "a", so both leave one.
        // A new name that succeeds makes two.
        EXPECT_EQ(XmlCountAttributes(root),
                  c.result == 0 && !XmlNamesEqual(c.name, L"a") ? 2u : 1u);
    }
}

// The canonical form removes differences in spelling, such as attribute order or how an empty
// element is written, so equal results mean equal content.
std::string nodeCanonical(const std::string& document) {
    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "doc.xml", document);
    const auto run =
        test_support::runCommand("xmllint --c14n '" + (dir.path() / "doc.xml").string() + "'");
    EXPECT_EQ(run.exitCode, 0) << document;
    return run.out;
}

TEST(XmlNodesTest, CopiesBetweenDocumentsSerialiseTheSame) {
    NodeDocument source(
        "<src><sub a=\"x &amp; y\" b=\"\xC3\xA9\">text<inner c=\"1\"/><inner "
        "c=\"2\">t</inner></sub>"
        "<other/></src>");
    ASSERT_EQ(source.parsed, 0);
    NodeDocument target;
    _XML_NODE* root = XmlCreateRoot(target.document, L"dst");
    _XML_NODE* sub = XmlFindChildElement(source.root(), L"sub", nullptr, 0);
    // The function returns the copy made under the target's root, which can then be serialised by
    // itself and compared with the original.
    _XML_NODE* merged = XmlMergeChild(target.document, root, L"sub", source.document, sub, 1);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(nodeCanonical(nodeSerialized(target.document, merged)),
              nodeCanonical(nodeSerialized(source.document, sub)));

    NodeDocument all;
    // The root has the same name as the source's, so after the children are copied the two whole
    // documents can be compared.
    _XML_NODE* allRoot = XmlCreateRoot(all.document, L"src");
    ASSERT_EQ(XmlCopyChildElements(all.document, allRoot, source.document, source.root()), 0);
    EXPECT_EQ(nodeCanonical(nodeSerialized(all.document, allRoot)),
              nodeCanonical(nodeSerialized(source.document, source.root())));

    // A read-only document keeps no side buffer: the copy fails and leaves nothing behind.
    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "ro.xml", "<dst><keep/></dst>");
    XmlDocument* readOnly =
        XmlOpenFile((dir.path() / "ro.xml").string().c_str(), 0, 0, 0, 0, nullptr);
    ASSERT_NE(readOnly, nullptr);
    // Opening the file does not parse it, so this call must come before the root is used.
    ASSERT_EQ(XmlParse(readOnly, kXmlDepthLimit), 0);
    EXPECT_EQ(XmlCopyChildElements(readOnly, XmlGetRoot(readOnly), source.document, source.root()),
              1);
    // <keep/> is gone as well: the old children are removed before the copy starts, so a failed
    // copy leaves the target empty and not as it was.
    EXPECT_EQ(XmlGetRoot(readOnly)->firstChild, nullptr);
    XmlClose(readOnly);
}

// ---- messages ----

struct MessageCloser {
    // Lets a unique_ptr own a message. The pointer does not call this for null, so a failed create
    // or parse needs no special care.
    void operator()(XmlMessage* message) const { XmlMessageFree(message); }
};
using MessagePtr = std::unique_ptr<XmlMessage, MessageCloser>;

TEST(XmlMessageTest, CreateAndParseTheLayout) {
    MessagePtr plain(XmlMessageCreate(L"Hello", 0));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(nodeMessageText(plain.get()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TALV_COMM>\n <ITEM NAME=\"Hello\">\n"
              "  <DATA>\n  </DATA>\n </ITEM>\n</TALV_COMM>\n");
    struct PluginCase {
        std::uint32_t id;
        const wchar_t* plugin;  // null: no PLUGIN attribute
    };
    // The id is written as upper-case hex without padding, and 0 is left out altogether.
    for (const PluginCase& c :
         {PluginCase{0, nullptr}, PluginCase{0x200, L"200"}, PluginCase{0xFFFFFFFF, L"FFFFFFFF"}}) {
        MessagePtr message(XmlMessageCreate(L"Hello", c.id));
        ASSERT_NE(message, nullptr);
        // Called for the checks it makes on the way; the returned text is not needed here.
        nodeMessageText(message.get());
        _XML_NODE* item = XmlFindChildElement(XmlGetRoot(message->document), L"ITEM", nullptr, 0);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(nodeAttributeText(message->document, item, L"PLUGIN"),
                  c.plugin != nullptr ? c.plugin : L"<none>")
            << c.id;
    }

    wchar_t name[64];
    // The name of the outer element does not matter to the parser. ITEM, its NAME and the DATA
    // inside it do: the two calls below lack DATA and NAME in turn and give null.
    MessagePtr anyRoot(XmlMessageParse("<x><ITEM NAME=\"n\"><DATA/></ITEM></x>", -1, name, 64, 0));
    ASSERT_NE(anyRoot, nullptr);
    EXPECT_STREQ(name, L"n");
    nodeMessageText(anyRoot.get());
    EXPECT_EQ(XmlMessageParse("<x><ITEM NAME=\"n\"/></x>", -1, nullptr, 0, 0), nullptr);
    EXPECT_EQ(XmlMessageParse("<x><ITEM><DATA/></ITEM></x>", -1, name, 64, 0), nullptr);

    auto* text = static_cast<char*>(std::malloc(128));
    std::strcpy(text,
                "<x><ITEM NAME=\"c\"><DATA><NODE NAME=\"v\" VALUE=\"2A\" TYPE=\"DWORD\"/>"
                "</DATA></ITEM></x>");
    // The last argument asks the message to keep its own copy of the text. Overwriting and freeing
    // the source before the first read proves that it does.
    MessagePtr copied(XmlMessageParse(text, -1, nullptr, 0, 1));
    std::memset(text, 'z', std::strlen(text));
    std::free(text);
    ASSERT_NE(copied, nullptr);
    std::uint32_t value = 0;
    // Values are stored in hex, so "2A" reads as 42, and the name is found in spite of its
    // different case.
    EXPECT_TRUE(XmlMessageGetDword(copied->document, copied->data, L"V", &value));
    EXPECT_EQ(value, 42u);
    // The message was read with <x> as its outer element but is written out with <TALV_COMM>.
    EXPECT_NE(nodeMessageText(copied.get()).find("<TALV_COMM>"), std::string::npos);
}

TEST(XmlMessageTest, TypedValuesFollowTheirRules) {
    LocaleGuard locale("C.UTF-8");
    MessagePtr m(XmlMessageCreate(L"m", 0));
    XmlDocument* d = m->document;
    const std::uint32_t ff = 255;
    // A DWORD must be given as exactly 4 bytes.
    EXPECT_FALSE(XmlMessagePutValue(d, m->data, L"short", kXmlValueDword, &ff, 3));
    ASSERT_TRUE(XmlMessagePutValue(d, m->data, L"num", kXmlValueDword, &ff, 4));
    // Putting a value adds a node and does not replace one of the same name, even though lookups
    // ignore case; hence the two nodes counted below.
    ASSERT_TRUE(XmlMessagePutValue(d, m->data, L"NUM", kXmlValueDword, &ff, 4));
    EXPECT_EQ(XmlCountChildElements(m->data, L"NODE"), 2u);
    EXPECT_NE(nodeMessageText(m.get()).find("<NODE NAME=\"num\" VALUE=\"FF\" TYPE=\"DWORD\" />"),
              std::string::npos);
    // A type number outside the known ones is refused, and so is SUBNODE, which is made through
    // its own functions and holds no value.
    EXPECT_FALSE(XmlMessagePutValue(d, m->data, L"x", 8, &ff, 4));
    EXPECT_FALSE(XmlMessagePutValue(d, m->data, L"sub", kXmlValueSubnode, nullptr, 0));

    // A later STRING of the same name does not rescue the typed getter.
    _XML_NODE* later = XmlAddChildElement(d, m->data, L"NODE");
    XmlSetAttribute(d, later, L"NAME", L"num");
    XmlSetAttribute(d, later, L"VALUE", L"text");
    XmlSetAttribute(d, later, L"TYPE", L"STRING");
    char out[32];
    std::uint64_t size = sizeof out;
    EXPECT_FALSE(XmlMessageGetString(d, m->data, L"num", out, &size));
    EXPECT_EQ(size, 0u);
    // When the buffer is too small the call fails but reports the bytes needed, 4 for a DWORD.
    size = 2;
    EXPECT_FALSE(XmlMessageGetValue(d, m->data, L"num", nullptr, out, &size));
    EXPECT_EQ(size, 4u);

    ASSERT_TRUE(XmlMessagePutValue(d, m->data, L"ab1", kXmlValueString, "x", 0));
    ASSERT_TRUE(XmlMessagePutValueText(d, m->data, L"pre*", kXmlValueString, L"y"));
    struct PatternCase {
        const wchar_t* pattern;
        int matches;
    };
    // '*' works in the search text and in the stored name: "ab*" finds the node "ab1", while the
    // plain search "prefix" finds the node stored as "pre*".
    for (const PatternCase& c : {PatternCase{L"ab*", 1}, PatternCase{L"*", 6},
                                 PatternCase{L"prefix", 1}, PatternCase{L"zz*", 0}}) {
        std::uint64_t cursor = 0;
        int count = 0;
        while (XmlMessageFindNode(d, m->data, c.pattern, &cursor, nullptr, 0, nullptr, nullptr)) {
            ++count;
        }
        EXPECT_EQ(count, c.matches) << std::string(c.pattern, c.pattern + std::wcslen(c.pattern));
    }

    // Mode 1 makes the node if it is absent and gives null if it exists, mode 3 finds without
    // making, and mode 4 does whichever is needed. Each is tried with the node present and absent,
    // except mode 1, whose first call does the making.
    EXPECT_NE(XmlMessageGetOrAddSubnode(d, m->data, L"s", 1), nullptr);
    EXPECT_EQ(XmlMessageGetOrAddSubnode(d, m->data, L"s", 1), nullptr);
    _XML_NODE* s = XmlMessageGetOrAddSubnode(d, m->data, L"s", 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(XmlMessageGetOrAddSubnode(d, m->data, L"s", 3), s);
    EXPECT_EQ(XmlMessageGetOrAddSubnode(d, m->data, L"t", 3), nullptr);
    EXPECT_NE(XmlMessageGetOrAddSubnode(d, m->data, L"t", 4), nullptr);
}

TEST(XmlMessageTest, ValuesRoundTripThroughTextAndOutsideReaders) {
    LocaleGuard locale("C.UTF-8");
    MessagePtr m(XmlMessageCreate(L"round", 7));
    XmlDocument* d = m->document;
    const std::uint32_t dword = 0xDEADBEEF;
    const std::uint64_t wide = 0x1122334455667788ull;
    const std::string binary("\x00\x01\xFE\xFF", 4);
    ASSERT_TRUE(XmlMessagePutValue(d, m->data, L"d", kXmlValueDword, &dword, 4));
    // Strings and passwords are passed with size 0, and their length comes from the terminator.
    ASSERT_TRUE(XmlMessagePutValue(d, m->data, L"s", kXmlValueString, "a & \xC3\xA9", 0));
    ASSERT_TRUE(XmlMessagePutValue(d, m->data, L"b", kXmlValueBinary, binary.data(), 4));
    ASSERT_TRUE(XmlMessagePutValue(d, m->data, L"p", kXmlValuePass, "pa55\xC3\xA9", 0));
    ASSERT_TRUE(XmlMessagePutValue(d, m->data, L"u", kXmlValueUInt64, &wide, 8));
    _XML_NODE* sub = XmlMessageAddSubnode(d, m->data, L"sub");
    ASSERT_TRUE(XmlMessagePutValue(d, sub, L"inner", kXmlValueDword, &dword, 4));
    const std::string text = nodeMessageText(m.get());

    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "m.xml", text);
    test_support::writeFile(dir.path() / "dump.py",
                            "import sys, xml.etree.ElementTree as E\n"
                            "for n in E.parse(sys.argv[1]).getroot().iter('NODE'):\n"
                            "    print(n.get('NAME'), n.get('TYPE'), ascii(n.get('VALUE')))\n");
    const auto dump = test_support::runCommand(std::string(test_support::kPython) + " '" +
                                               (dir.path() / "dump.py").string() + "' '" +
                                               (dir.path() / "m.xml").string() + "'");
    ASSERT_EQ(dump.exitCode, 0);
    const auto lines = test_support::splitLines(dump.out);
    // Five values, the subnode and the value inside it: iter() also descends into nested nodes.
    ASSERT_EQ(lines.size(), 7u) << dump.out;
    EXPECT_EQ(lines[0], "d DWORD 'DEADBEEF'");
    // The script prints through ascii(), so the accented letter appears as an escape and the
    // output does not depend on the console's encoding.
    EXPECT_EQ(lines[1], "s STRING 'a & \\xe9'");
    EXPECT_EQ(lines[2], "b BINARY 'AAH+/w=='");
    // The value is not compared here, just the name and type; the password itself is checked by
    // reading it back below.
    EXPECT_EQ(lines[3].substr(0, 7), "p PASS ");
    EXPECT_EQ(lines[4], "u ULONGLONG '1122334455667788'");
    EXPECT_EQ(lines[5], "sub SUBNODE None");
    EXPECT_EQ(lines[6], "inner DWORD 'DEADBEEF'");

    MessagePtr back(XmlMessageParse(text.c_str(), -1, nullptr, 0, 1));
    ASSERT_NE(back, nullptr);
    XmlDocument* b = back->document;
    std::uint32_t d32 = 0;
    std::uint64_t d64 = 0;
    EXPECT_TRUE(XmlMessageGetDword(b, back->data, L"d", &d32));
    EXPECT_EQ(d32, dword);
    EXPECT_TRUE(XmlMessageGetUInt64(b, back->data, L"u", &d64));
    EXPECT_EQ(d64, wide);
    char out[32];
    std::uint64_t size = sizeof out;
    EXPECT_TRUE(XmlMessageGetString(b, back->data, L"s", out, &size));
    EXPECT_STREQ(out, "a & \xC3\xA9");
    size = sizeof out;
    EXPECT_TRUE(XmlMessageGetPass(b, back->data, L"p", out, &size));
    EXPECT_STREQ(out, "pa55\xC3\xA9");
    // Five characters, though the password takes six bytes in UTF-8.
    EXPECT_EQ(size, 5u);
    std::uint8_t bytes[8];
    size = sizeof bytes;
    EXPECT_TRUE(XmlMessageGetBinary(b, back->data, L"b", bytes, &size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), binary);
    _XML_NODE* backSub = XmlMessageGetOrAddSubnode(b, back->data, L"sub", 3);
    EXPECT_TRUE(XmlMessageGetDword(b, backSub, L"inner", &d32));
    // Serialising the message that was read back gives the same text, so nothing is lost or
    // reordered on the round trip.
    EXPECT_EQ(nodeMessageText(back.get()), text);
}

TEST(XmlMessageTest, CopyNodesHonoursOverwriteAndRecursion) {
    MessagePtr source(XmlMessageParse(
        "<TALV_COMM><ITEM NAME=\"s\"><DATA><NODE NAME=\"a\" VALUE=\"new\" TYPE=\"STRING\"/>"
        "<NODE NAME=\"sub\" TYPE=\"SUBNODE\"><NODE NAME=\"in\" VALUE=\"1\" TYPE=\"DWORD\"/>"
        "</NODE><extra k=\"v\"/></DATA></ITEM></TALV_COMM>",
        -1, nullptr, 0, 1));
    ASSERT_NE(source, nullptr);
    struct CopyCase {
        int overwrite;
        int recurse;
        const wchar_t* a;
        bool hasSub;
    };
    // Without overwriting, the target's own "a" stays "old"; without recursion, the subnode is not
    // copied. The second case turns both on.
    for (const CopyCase& c : {CopyCase{0, 0, L"old", false}, CopyCase{1, 1, L"new", true}}) {
        MessagePtr target(XmlMessageCreate(L"t", 0));
        ASSERT_TRUE(
            XmlMessagePutValueText(target->document, target->data, L"a", kXmlValueString, L"old"));
        ASSERT_TRUE(XmlMessageCopyNodes(target->document, target->data, source->document,
                                        source->data, c.overwrite, c.recurse, 1, 0));
        wchar_t value[16];
        std::uint64_t size = 16;
        // Starts from a value that is no type, so the check below shows that the getter filled it
        // in.
        int type = -1;
        ASSERT_TRUE(
            XmlMessageGetValueText(target->document, target->data, L"a", &type, value, &size));
        EXPECT_EQ(std::wstring(value), c.a);
        EXPECT_EQ(type, kXmlValueString);
        // Mode 3 is needed here, since a mode that creates would make the missing subnode and hide
        // the difference.
        _XML_NODE* sub = XmlMessageGetOrAddSubnode(target->document, target->data, L"sub", 3);
        EXPECT_EQ(sub != nullptr, c.hasSub);
        std::uint32_t in = 0;
        if (sub != nullptr) {
            EXPECT_TRUE(XmlMessageGetDword(target->document, sub, L"in", &in));
            EXPECT_EQ(in, 1u);
        }
        // <extra> is not a NODE element and arrives in both cases, so neither overwrite nor
        // recursion governs it.
        EXPECT_EQ(XmlCountChildElements(target->data, L"extra"), 1u);
        nodeMessageText(target.get());
    }
}

TEST(XmlMessageTest, CopyNodesTakesXmlNodesAndMakesNewSubnodesOnRequest) {
    MessagePtr source(XmlMessageParse(
        "<TALV_COMM><ITEM NAME=\"s\"><DATA>"
        "<NODE NAME=\"x\" TYPE=\"XML\"><cfg a=\"1\"><deep/></cfg></NODE>"
        "<NODE NAME=\"sub\" TYPE=\"SUBNODE\"><NODE NAME=\"in\" VALUE=\"1\" TYPE=\"DWORD\"/>"
        "<NODE NAME=\"n\" TYPE=\"SUBNODE\"><NODE NAME=\"d1\" VALUE=\"1\" TYPE=\"DWORD\"/></NODE>"
        "<NODE NAME=\"n\" TYPE=\"SUBNODE\"><NODE NAME=\"d2\" VALUE=\"2\" TYPE=\"DWORD\"/></NODE>"
        "</NODE></DATA></ITEM></TALV_COMM>",
        -1, nullptr, 0, 1));
    ASSERT_NE(source, nullptr);
    for (const int newSubnode : {0, 1}) {
        SCOPED_TRACE(newSubnode);
        MessagePtr target(XmlMessageCreate(L"t", 0));
        XmlDocument* d = target->document;
        // The target already has a "sub" with a value of its own, so it can be seen whether the
        // copy went into this node or into a new one.
        _XML_NODE* existing = XmlMessageAddSubnode(d, target->data, L"sub");
        const std::uint32_t five = 5;
        ASSERT_TRUE(XmlMessagePutValue(d, existing, L"old", kXmlValueDword, &five, 4));
        ASSERT_TRUE(XmlMessageCopyNodes(d, target->data, source->document, source->data, 1, 1, 0,
                                        newSubnode));

        _XML_NODE* xml = XmlMessageGetOrAddXmlNode(d, target->data, L"x", 3);
        ASSERT_NE(xml, nullptr);
        _XML_NODE* cfg = XmlFindChildElement(xml, L"cfg", nullptr, 0);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(nodeAttributeText(d, cfg, L"a"), L"1");
        EXPECT_NE(XmlFindChildElement(cfg, L"deep", nullptr, 0), nullptr);
        // The two are NAME and TYPE. An XML node carries its content as child elements and has no
        // VALUE.
        EXPECT_EQ(XmlCountAttributes(xml), 2u);

        // The flag makes a second "sub" beside the old one; the nested pair of "n" always
        // meets in one subnode.
        EXPECT_EQ(XmlCountChildElements(target->data, L"NODE"), newSubnode != 0 ? 3u : 2u);
        std::vector<_XML_NODE*> subs;
        std::uint64_t cursor = 0;
        _XML_NODE* found = nullptr;
        while (XmlMessageFindNode(d, target->data, L"sub", &cursor, nullptr, 0, nullptr, &found)) {
            subs.push_back(found);
        }
        ASSERT_EQ(subs.size(), newSubnode != 0 ? 2u : 1u);
        // A new subnode is added behind the old one, so the last match is the one that received
        // the copy in both cases.
        _XML_NODE* copied = subs.back();
        std::uint32_t value = 0;
        // The old value is there just when the copy was merged into the existing subnode.
        EXPECT_EQ(XmlMessageGetDword(d, copied, L"old", &value), newSubnode == 0);
        EXPECT_TRUE(XmlMessageGetDword(d, copied, L"in", &value));
        _XML_NODE* nested = XmlMessageGetOrAddSubnode(d, copied, L"n", 3);
        ASSERT_NE(nested, nullptr);
        // Merged, the subnode holds "old", "in" and "n"; a new one holds "in" and "n".
        EXPECT_EQ(XmlCountChildElements(copied, L"NODE"), newSubnode == 0 ? 3u : 2u);
        EXPECT_TRUE(XmlMessageGetDword(d, nested, L"d1", &value));
        EXPECT_TRUE(XmlMessageGetDword(d, nested, L"d2", &value));
        EXPECT_EQ(value, 2u);
        nodeMessageText(target.get());
    }
}

TEST(XmlMessageTest, GetOrAddXmlNodeCountsOnlyXmlNodes) {
    MessagePtr m(XmlMessageCreate(L"m", 0));
    XmlDocument* d = m->document;
    ASSERT_NE(XmlMessageAddSubnode(d, m->data, L"sub"), nullptr);
    EXPECT_EQ(XmlMessageGetOrAddXmlNode(d, m->data, L"x", 3), nullptr);
    // The modes are numbered differently from those of XmlFindNodeByPath: 1 makes a node if there
    // is none yet and gives null otherwise, while 2 adds one regardless. Values outside 1 to 4
    // give null.
    _XML_NODE* made = XmlMessageGetOrAddXmlNode(d, m->data, L"x", 1);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(XmlMessageNodeType(d, made), kXmlValueXml);
    EXPECT_EQ(nodeAttributeText(d, made, L"VALUE"), L"<none>");
    EXPECT_EQ(XmlMessageGetOrAddXmlNode(d, m->data, L"x", 1), nullptr);
    EXPECT_EQ(XmlMessageGetOrAddXmlNode(d, m->data, L"X", 3), made);
    EXPECT_EQ(XmlMessageGetOrAddXmlNode(d, m->data, L"x", 4), made);
    EXPECT_EQ(XmlMessageGetOrAddXmlNode(d, m->data, L"x", 0), nullptr);
    EXPECT_EQ(XmlMessageGetOrAddXmlNode(d, m->data, L"x", 5), nullptr);
    _XML_NODE* second = XmlMessageGetOrAddXmlNode(d, m->data, L"x", 2);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, made);
    // The first node of the name is a SUBNODE: an XML lookup does not count it and makes one.
    EXPECT_EQ(XmlMessageGetOrAddXmlNode(d, m->data, L"sub", 3), nullptr);
    _XML_NODE* beside = XmlMessageGetOrAddXmlNode(d, m->data, L"sub", 4);
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(XmlMessageNodeType(d, beside), kXmlValueXml);
    // The four are the subnode "sub", the two XML nodes "x" and the XML node "sub" beside the
    // first.
    EXPECT_EQ(XmlCountChildElements(m->data, L"NODE"), 4u);
    EXPECT_NE(nodeMessageText(m.get()).find("<NODE NAME=\"x\" TYPE=\"XML\" />"), std::string::npos);
}

}  // namespace
