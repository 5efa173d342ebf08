// The XML memory store: the lenient parser's table of accepted and refused texts, the
// character reader, the writer's exact text form checked against xmllint and python3's
// xml.etree, and files: locks against another process and scrambled storage.

#include "legacy/xml/XmlStore.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/ModuleRecordScrambler.h"
#include "support/Eventually.h"
#include "support/FileSizeLimit.h"
#include "support/LiveProcessSupport.h"
#include "support/PythonOracle.h"

namespace {

// Lets std::unique_ptr release a document through XmlClose instead of delete. The pointer never
// calls its deleter when it holds null, so a failed create or open needs no check before it goes
// out of scope.
struct XmlDocumentCloser {
    void operator()(XmlDocument* document) const { XmlClose(document); }
};
using XmlDocumentPtr = std::unique_ptr<XmlDocument, XmlDocumentCloser>;

// A document over its own copy of the text (the store parses in place).
struct XmlParsed {
    // The members are built in declaration order: text first, then the document, and only then
    // does the body parse, since the document keeps working on the bytes of text. They die in
    // reverse, so the document goes before its bytes. An instance has to stay where it was built:
    // moving it could shift a short string's bytes away from under the document.
    explicit XmlParsed(std::string source, int depth = kXmlDepthLimit, int escape = 0)
        : text(std::move(source)), document(XmlCreateDocument(escape)) {
        result = XmlParseBuffer(document.get(), text.data(), static_cast<std::int64_t>(text.size()),
                                depth);
    }
    std::string text;
    XmlDocumentPtr document;
    int result = 1;
};

// Asks for the size with a null buffer, then writes into a string of exactly that size. Status 2
// from the measuring call means the size is known; anything else is passed on through result and
// gives an empty string. A caller that passes no result can't tell that failure from an empty
// text.
std::string xmlSerialized(XmlDocument* document, _XML_NODE* node, int* result = nullptr) {
    std::uint64_t size = 0;
    int measured = XmlSerialize(document, node, nullptr, &size);
    if (measured != 2) {
        if (result != nullptr) {
            *result = measured;
        }
        return {};
    }
    std::string text(size, '\0');
    const int written = XmlSerialize(document, node, text.data(), &size);
    if (result != nullptr) {
        *result = written;
    }
    // The reported size counts the closing zero byte, which would otherwise stay in the
    // std::string and break comparisons with a literal.
    text.resize(size - 1);
    return text;
}

// Counts the characters first with no output array, then fills a vector of that length. One entry
// is one code point, not one byte. The status comes from the counting call, and result is written
// without a check, so it must not be null; callers look at it before they trust the vector.
std::vector<std::uint32_t> xmlDecoded(XmlDocument* document, const _XML_NODE* node, int* result) {
    std::size_t count = 0;
    *result = XmlDecodeText(document, node, nullptr, 0, &count);
    std::vector<std::uint32_t> text(count);
    if (*result == 0 && count != 0) {
        XmlDecodeText(document, node, text.data(), count, &count);
    }
    return text;
}

// One row of the parser table. The name becomes the end of the test's name, so it has to be unique
// and made of letters, digits or underscores. depth is handed to the parser as its nesting limit.
struct XmlParseCase {
    const char* name;
    std::string text;
    int depth;
    bool accepted;
};

class XmlParseTest : public ::testing::TestWithParam<XmlParseCase> {};

TEST_P(XmlParseTest, AcceptsOrRefuses) {
    const XmlParseCase& c = GetParam();
    XmlParsed parsed(c.text, c.depth);
    // The parser's status is 0 for accepted and 1 for refused. The source text is printed on a
    // mismatch, because the row's name alone doesn't show what was read.
    EXPECT_EQ(parsed.result, c.accepted ? 0 : 1) << c.text;
    if (!c.accepted) {
        // A refused element leaves nothing behind in the tree.
        EXPECT_EQ(XmlGetRoot(parsed.document.get()), nullptr);
    }
}

// Defined ahead of the table because the table's strings are built from it while the program
// starts, and objects in one source file are initialized from top to bottom. The 49 letters are
// the longest name accepted: row Name50 adds one more and is refused.
const std::string kXmlName49(49, 'n');

// Many rows come in pairs that differ in one detail and mark a limit. With a depth limit of 3,
// <a><b/></a> passes but one more level, <c/> inside <b>, is refused. A blank after the equals
// sign of an attribute is fine, one before it is not. A comment ahead of the root is accepted only
// once a declaration has come. The parser is also lenient in places a strict one isn't: end tag
// names aren't compared, and nothing after the root is read.
const XmlParseCase kXmlParseCases[] = {
    {"SelfClosedWithAttribute", "<a x=\"1\"/>", 500, true},
    {"CommentWithoutDeclaration", "<!-- c -->\n<a/>", 500, false},
    {"CommentBeforeDeclaration", "<!-- c --><?xml version=\"1.0\"?><a/>", 500, false},
    {"CommentAfterDeclaration", "<?xml version=\"1.0\"?>\n<!-- c -->\n<a/>", 500, true},
    {"DeclarationWithEncoding", "<?XML Version=\"1.0\" encoding=\"utf-8\" ?><a/>", 500, true},
    {"DeclarationOtherVersion", "<?xml version=\"1.1\"?><a/>", 500, false},
    {"BlankBeforeVersionValue", "<?xml version= \"1.0\"?><a/>", 500, false},
    {"Name49", "<" + kXmlName49 + "/>", 500, true},
    {"Name50", "<" + kXmlName49 + "n/>", 500, false},
    {"NameWithOtherCharacter", "<a.b/>", 500, false},
    {"DepthThreeChild", "<a><b/></a>", 3, true},
    {"DepthThreeGrandchild", "<a><b><c/></b></a>", 3, false},
    {"SingleQuotes", "<a x='1'/>", 500, false},
    {"ByteOrderMark", "\xEF\xBB\xBF<a/>", 500, false},
    {"BlankBeforeEquals", "<a x =\"1\"/>", 500, false},
    {"BlankAfterEquals", "<a x= \"1\"/>", 500, true},
    {"DocumentType", "<!DOCTYPE a><a/>", 500, false},
    {"CharacterData", "<a><![CDATA[x]]></a>", 500, false},
    {"UnclosedContent", "<a>text", 500, false},
    {"UnclosedComment", "<a><!-- x </a>", 500, false},
    {"EndTagNotCompared", "<a><b>x</c></a>", 500, true},
    {"TextAfterRootNotRead", "<a/>&garbage<", 500, true},
    {"UnquotedValue", "<a x=1/>", 500, false},
    {"EmptyElementName", "<></>", 500, false},
    {"EmptyChildName", "<a><></></a>", 500, false},
};

// The lambda turns each row's name into the test's suffix, giving for example
// Table/XmlParseTest.AcceptsOrRefuses/Name49 rather than a bare index, so a single row can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, XmlParseTest, ::testing::ValuesIn(kXmlParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XmlStoreTest, ParsedTreeHoldsKindsNamesAndSpans) {
    XmlParsed parsed(
        "<?xml version=\"1.0\"?>\n<Root a=\"1\" b=\"two\">\n"
        "  <!-- note -->\n  <child>x\r\n</child>\n  <empty/>\n</Root>\n");
    ASSERT_EQ(parsed.result, 0);
    _XML_NODE* root = XmlGetRoot(parsed.document.get());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::wstring(root->name), L"Root");
    std::vector<std::pair<std::uint32_t, std::wstring>> children;
    // Attributes, text runs and elements share one sibling list, linked by next, so kind is what
    // tells them apart.
    for (_XML_NODE* n = root->firstChild; n != nullptr; n = n->next) {
        children.emplace_back(n->kind, n->name);
        EXPECT_EQ(n->parent, root);
    }
    // Attributes come ahead of the elements, in source order. The comment and the line breaks and
    // blanks around the children leave no nodes at all, which is why the list has four entries and
    // no content.
    const std::vector<std::pair<std::uint32_t, std::wstring>> expected{{kXmlAttribute, L"a"},
                                                                       {kXmlAttribute, L"b"},
                                                                       {kXmlElement, L"child"},
                                                                       {kXmlElement, L"empty"}};
    EXPECT_EQ(children, expected);
    const std::string& text = parsed.text;
    // start and end are byte offsets into the parsed text. For an element they enclose what lies
    // between its start tag and its end tag, comment and blanks included, even though those have
    // no node.
    EXPECT_EQ(text.substr(root->start, root->end - root->start),
              "\n  <!-- note -->\n  <child>x\r\n</child>\n  <empty/>\n");
    // Two steps along the list pass the attributes a and b and reach <child>.
    _XML_NODE* child = root->firstChild->next->next;
    ASSERT_NE(child->firstChild, nullptr);
    EXPECT_EQ(child->firstChild->kind, kXmlContent);
    EXPECT_EQ(std::wstring(child->firstChild->name), L"__content__");
    int result = 1;
    EXPECT_EQ(xmlDecoded(parsed.document.get(), child->firstChild, &result),
              std::vector<std::uint32_t>{'x'})
        << "the line break before the end tag is not part of the text";
    EXPECT_EQ(result, 0);
    // An element closed in its own tag has no inside, so both offsets stay 0 rather than pointing
    // at a place in the text.
    _XML_NODE* empty = child->next;
    EXPECT_EQ(empty->start, 0u);
    EXPECT_EQ(empty->end, 0u);
}

TEST(XmlStoreTest, ContentReadsStopAtTheSpan) {
    XmlParsed parsed("<a>ab</a>");
    ASSERT_EQ(parsed.result, 0);
    _XML_NODE* content = XmlGetRoot(parsed.document.get())->firstChild;
    // The span of "ab" is two bytes long; taking one off leaves only "a", though the b still
    // stands right behind it in the buffer. A reader that went by the next '<' instead of the end
    // offset would return both.
    content->end -= 1;  // the reader must not look past the end it is given
    int result = 1;
    EXPECT_EQ(xmlDecoded(parsed.document.get(), content, &result), std::vector<std::uint32_t>{'a'});
}

struct XmlDecodeCase {
    const char* name;
    const char* content;
    // Because an empty list stands for failure, a row can't describe a read that succeeds and
    // yields no characters.
    std::vector<std::uint32_t> decoded;  // empty: the read fails
};

class XmlDecodeTest : public ::testing::TestWithParam<XmlDecodeCase> {};

TEST_P(XmlDecodeTest, DecodesReferencesAndUtf8) {
    const XmlDecodeCase& c = GetParam();
    XmlParsed parsed(std::string("<a>") + c.content + "</a>");
    // Even the rows with a broken reference parse without error. References and UTF-8 are looked
    // at only when the text is read, so the failure has to be sought in xmlDecoded and not here.
    ASSERT_EQ(parsed.result, 0);
    int result = 0;
    const auto decoded =
        xmlDecoded(parsed.document.get(), XmlGetRoot(parsed.document.get())->firstChild, &result);
    if (c.decoded.empty()) {
        EXPECT_EQ(result, 1);
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(decoded, c.decoded);
    }
}

// The UTF-8 rows can be worked out by hand: C3 A9 gives 3 * 64 + 0x29 = 0xE9, and F0 9F 98 80
// gives 0x1F * 4096 + 0x18 * 64 = 0x1F600. A lead byte with a wrong follower fails the read, while
// a follower with no lead byte reads as a blank. &nbsp; gives a plain blank, not 160. Carriage
// returns and line feeds written as such are dropped, and a raw tab becomes a blank.
const XmlDecodeCase kXmlDecodeCases[] = {
    {"CapitalLt", "&LT;", {'<'}},
    {"HexReference", "&#x41;", {'A'}},
    {"DecimalReference", "&#65;", {'A'}},
    {"NamedSet", "&amp;&apos;&quot;&gt;&nbsp;&copy;&reg;", {'&', '\'', '"', '>', ' ', 169, 174}},
    {"UnknownName", "&bogus;", {}},
    {"NoSemicolonWithinEight", "&abcdefghij;", {}},
    {"BadDecimalDigit", "&#6x;", {}},
    {"TwoByteUtf8", "\xC3\xA9", {0xE9}},
    {"FourByteUtf8", "\xF0\x9F\x98\x80", {0x1F600}},
    {"BadContinuation", "\xC3(", {}},
    {"StrayContinuationIsSpace", "\x80x", {' ', 'x'}},
    {"LineBreaksSkipped", "a\r\nb\tc", {'a', 'b', ' ', 'c'}},
};

INSTANTIATE_TEST_SUITE_P(Table, XmlDecodeTest, ::testing::ValuesIn(kXmlDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the writer table. escape is given to the document when it is created. With 1 the text
// is written with numeric references and a declaration that names no encoding; with 0 it is
// written as UTF-8 and the declaration says so.
struct XmlWriteCase {
    const char* name;
    const char* source;
    int escape;
    const char* written;
};

class XmlWriteTest : public ::testing::TestWithParam<XmlWriteCase> {};

TEST_P(XmlWriteTest, WritesTheExactForm) {
    const XmlWriteCase& c = GetParam();
    // The escape form belongs to the document, not to the write call, so it has to be chosen here,
    // before anything is parsed.
    XmlParsed parsed(c.source, kXmlDepthLimit, c.escape);
    ASSERT_EQ(parsed.result, 0);
    int result = 1;
    EXPECT_EQ(xmlSerialized(parsed.document.get(), XmlGetRoot(parsed.document.get()), &result),
              c.written);
    EXPECT_EQ(result, 0);
}

// The layout follows from what an element holds. With attributes only, it closes itself with "
// />". With nothing at all, it takes two lines, start tag and end tag. Children go on lines of
// their own, one blank deeper per level. Once text has been written the next child follows it
// directly, as in <r>text<c>, since a line break or indent there would become part of the text.
// References use at least four hex digits, so 10 becomes &#x000A; and 0x1F600 takes five.
const XmlWriteCase kXmlWriteCases[] = {
    {"AttributeOnly", "<a x=\"1\"/>", 0,
     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a x=\"1\" />\n"},
    {"EmptyOnTwoLines", "<a></a>", 1, "<?xml version=\"1.0\"?>\n<a>\n</a>\n"},
    {"NestedIndented", "<r><c k=\"v\">t</c><e/><f a=\"1\"><g/></f></r>", 1,
     "<?xml version=\"1.0\"?>\n<r>\n <c k=\"v\">t</c>\n <e>\n </e>\n <f a=\"1\">\n  <g>\n  "
     "</g>\n </f>\n</r>\n"},
    {"ContentThenChildren", "<r>text<c/></r>", 1,
     "<?xml version=\"1.0\"?>\n<r>text<c>\n </c>\n</r>\n"},
    {"EscapedAsReferences", "<a v=\"&#10;&#13;&lt;&amp;&apos;&quot;&gt;\"/>", 1,
     "<?xml version=\"1.0\"?>\n<a v=\"&#x000A;&#x000D;&lt;&amp;&apos;&quot;&gt;\" />\n"},
    {"NonAsciiEscaped", "<a>\xC3\xA9&#x1F600;&#127;</a>", 1,
     "<?xml version=\"1.0\"?>\n<a>&#x00E9;&#x1F600;&#x007F;</a>\n"},
    {"NonAsciiUtf8", "<a>\xC3\xA9&#x1F600;</a>", 0,
     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a>\xC3\xA9\xF0\x9F\x98\x80</a>\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, XmlWriteTest, ::testing::ValuesIn(kXmlWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XmlStoreTest, MeasuringGivesTheExactSize) {
    XmlParsed parsed("<a x=\"1\"><b/></a>");
    _XML_NODE* root = XmlGetRoot(parsed.document.get());
    std::uint64_t size = 0;
    ASSERT_EQ(XmlSerialize(parsed.document.get(), root, nullptr, &size), 2);
    // The filler is not zero, so the zero found at the end of the buffer must have been put there
    // by the writer.
    std::string buffer(size, '#');
    // One byte too few gives status 2, the same answer as a null buffer, and the needed size is
    // put back into the variable. A caller can therefore grow its buffer and call again.
    std::uint64_t smaller = size - 1;
    EXPECT_EQ(XmlSerialize(parsed.document.get(), root, buffer.data(), &smaller), 2);
    EXPECT_EQ(smaller, size);
    std::uint64_t exact = size;
    EXPECT_EQ(XmlSerialize(parsed.document.get(), root, buffer.data(), &exact), 0);
    EXPECT_EQ(exact, size);
    EXPECT_EQ(buffer.back(), '\0');
    // strlen stops at the first zero, so this also shows that no zero byte sits inside the text.
    EXPECT_EQ(std::strlen(buffer.c_str()) + 1, size);
}

TEST(XmlStoreTest, UndecodableTextFailsTheWriter) {
    XmlParsed unknown("<a>&bogus;</a>");
    int result = 0;
    // The text returned is of no interest here. The parse took &bogus; as it stood, and the writer
    // fails on it because it has to decode the text in order to write it.
    xmlSerialized(unknown.document.get(), XmlGetRoot(unknown.document.get()), &result);
    EXPECT_EQ(result, 1);
    XmlParsed zero("<a>&#0;</a>");  // no UTF-8 form; the escaped form has one
    xmlSerialized(zero.document.get(), XmlGetRoot(zero.document.get()), &result);
    EXPECT_EQ(result, 1);
}

TEST(XmlStoreTest, CopiedLoadOutlivesTheTextAndReformats) {
    XmlDocumentPtr document(XmlCreateDocument(1));
    {
        std::string text = "<r a=\"&lt;1\"><c>x</c><d/></r>";
        // A length of -1 leaves the store to find the end by the closing zero. The 1 after it asks
        // for a copy, which is what lets the document outlive the string.
        ASSERT_EQ(XmlLoadBuffer(document.get(), text.data(), -1, 1, kXmlDepthLimit), 0);
        // Assigning the same number of characters reuses the string's storage, so the very bytes
        // that were parsed are overwritten. A node still pointing at them would show up as Z's in
        // the output below.
        text.assign(text.size(), 'Z');
    }
    EXPECT_EQ(xmlSerialized(document.get(), XmlGetRoot(document.get())),
              "<?xml version=\"1.0\"?>\n<r a=\"&lt;1\">\n <c>x</c>\n <d>\n </d>\n</r>\n");
    // A document that already holds a tree refuses a second load instead of merging or replacing
    // it.
    EXPECT_EQ(XmlLoadBuffer(document.get(), "<s/>", -1, 1, kXmlDepthLimit), 1);

    char buffer[128] = "<r><c>x</c></r>";
    // The length handed over counts the closing zero, and so does the one that comes back.
    std::uint64_t length = std::strlen(buffer) + 1;
    std::uint64_t capacity = 20;
    // The statuses are the other way round from the load and write calls: 1 means the buffer was
    // rewritten, 0 that it was not. A capacity of 20 is too small, so the needed size is stored in
    // it: 22 bytes of declaration line, 4 for <r>, 10 for the indented child, 5 for </r> and the
    // closing zero make 42. The source text is still intact, because the next call reads it again.
    EXPECT_EQ(XmlReformatBuffer(buffer, 1, &length, &capacity), 0);
    EXPECT_EQ(capacity, 42u);
    // The failed call overwrote capacity with the size it needs, so the buffer's real size is set
    // again.
    capacity = sizeof(buffer);
    ASSERT_EQ(XmlReformatBuffer(buffer, 1, &length, &capacity), 1);
    EXPECT_STREQ(buffer, "<?xml version=\"1.0\"?>\n<r>\n <c>x</c>\n</r>\n");
    EXPECT_EQ(length, 42u);
    EXPECT_EQ(capacity, 42u);
}

// A node's children as "@name=value", "text:..." and "<name>", texts decoded (ASCII here).
std::vector<std::string> xmlChildren(XmlDocument* document, const _XML_NODE* node) {
    std::vector<std::string> children;
    for (const _XML_NODE* child = node->firstChild; child != nullptr; child = child->next) {
        // Each wide character is cut down to one byte, which is right only for names in ASCII.
        std::string name(child->name, child->name + std::wcslen(child->name));
        if (child->kind == kXmlElement) {
            children.push_back("<" + name + ">");
            // An element contributes its name alone. Its own children aren't visited here;
            // xmlTreeLines does that when a whole subtree is wanted.
            continue;
        }
        int result = 1;
        std::string text;
        for (const std::uint32_t c : xmlDecoded(document, child, &result)) {
            text += static_cast<char>(c);
        }
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void. A failed read is reported and the list goes on.
        EXPECT_EQ(result, 0);
        children.push_back(child->kind == kXmlAttribute ? "@" + name + "=" + text : "text:" + text);
    }
    return children;
}

// One document loaded in place or by copy.
struct XmlLoaded {
    // The string is a member in both modes, since the in-place load needs it for as long as the
    // document lives. It is declared ahead of the document so that it is built first and destroyed
    // last.
    XmlLoaded(const std::string& source, bool copy, int escape)
        : text(source), document(XmlCreateDocument(escape)) {
        result = XmlLoadBuffer(document.get(), text.data(), static_cast<std::int64_t>(text.size()),
                               copy ? 1 : 0, kXmlDepthLimit);
    }
    std::string text;
    XmlDocumentPtr document;
    int result = 1;
};

struct XmlRoundTripCase {
    const char* name;
    const char* source;
    int escape;
    std::vector<std::string> children;  // of the root
};

class XmlRoundTripTest : public ::testing::TestWithParam<XmlRoundTripCase> {};

// Loaded, written, loaded again and written again, in place and by copy: the root's children
// are what the source holds every time and the second text is the first.
TEST_P(XmlRoundTripTest, WrittenDocumentsReadBackAsWritten) {
    const XmlRoundTripCase& c = GetParam();
    for (const bool copy : {false, true}) {
        XmlLoaded first(c.source, copy, c.escape);
        ASSERT_EQ(first.result, 0) << "copy " << copy;
        EXPECT_EQ(xmlChildren(first.document.get(), XmlGetRoot(first.document.get())), c.children)
            << "copy " << copy;
        const std::string written =
            xmlSerialized(first.document.get(), XmlGetRoot(first.document.get()));
        XmlLoaded second(written, copy, c.escape);
        ASSERT_EQ(second.result, 0) << written;
        EXPECT_EQ(xmlChildren(second.document.get(), XmlGetRoot(second.document.get())), c.children)
            << "copy " << copy << ", read back from " << written;
        // Comparing the second text with the first catches a writer that adds a little on each
        // pass, such as an indent that turns into text, even when the children still look right.
        EXPECT_EQ(xmlSerialized(second.document.get(), XmlGetRoot(second.document.get())), written)
            << "copy " << copy;
    }
}

// Blanks and tabs are given as references because that is how they are kept: raw blanks between
// children make no node, and a raw tab reads as a blank. The writer must therefore write them as
// references again, or the second load would lose them.
const XmlRoundTripCase kXmlRoundTripCases[] = {
    {"TextAfterAChild", "<r>a<c/>b</r>", 0, {"text:a", "<c>", "text:b"}},
    {"TextBeforeAChildGainsNoBlank", "<r>a<c>x</c></r>", 1, {"text:a", "<c>"}},
    {"RunsAroundNestedChildren",
     "<r>a<c><d/>x</c>b<e k=\"v\"/>c</r>",
     0,
     {"text:a", "<c>", "text:b", "<e>", "text:c"}},
    {"TextOfBlanksOnly", "<r>&#x20;&#x20;</r>", 0, {"text:  "}},
    {"BlanksBetweenChildren", "<r><c/>&#32;<d/></r>", 1, {"<c>", "text: ", "<d>"}},
    {"TabInAttributeUtf8", "<r a=\"x&#9;y\"/>", 0, {"@a=x\ty"}},
    {"TabInContentUtf8", "<r>x&#9;y</r>", 0, {"text:x\ty"}},
};

INSTANTIATE_TEST_SUITE_P(Table, XmlRoundTripTest, ::testing::ValuesIn(kXmlRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

// xmllint reads the tab and the blank text the writer made as the store reads them.
TEST(XmlStoreTest, TabsAndBlankTextReadTheSameInXmllint) {
    test_support::TempDir dir;
    const std::string file = (dir.path() / "doc.xml").string();
    XmlParsed parsed("<r a=\"x&#9;y\"><c>&#x20;</c></r>");
    ASSERT_EQ(parsed.result, 0);
    ASSERT_EQ(XmlWriteFile(parsed.document.get(), XmlGetRoot(parsed.document.get()), file.c_str()),
              0);
    // xmllint ends what it prints with a line break.
    const auto xpath = [&](const std::string& expression) {
        // The expression sits in single quotes for the shell, so it can't contain one itself.
        return test_support::runCommand("xmllint --xpath '" + expression + "' '" + file + "'").out;
    };
    // An XML reader turns a raw tab in an attribute value into a blank. Getting the tab back
    // proves that it was written as a reference.
    EXPECT_EQ(xpath("string(/r/@a)"), "x\ty\n") << test_support::readFile(file);
    EXPECT_EQ(xpath("string(/r/c)"), " \n") << test_support::readFile(file);
}

// A repeated attribute reads as its first whichever way the document was loaded.
TEST(XmlStoreTest, RepeatedAttributeReadsAsTheFirstInEveryLoad) {
    const std::string source = "<r a=\"1\" b=\"x\" A=\"2\"/>";
    const auto firstA = [](XmlDocument* document) {
        std::vector<std::string> values;
        for (const std::string& child : xmlChildren(document, XmlGetRoot(document))) {
            // A prefix test on both spellings, because attribute names are matched without regard
            // to case: A="2" repeats a="1". The in-place load may list both, so only the first
            // match is compared. The three characters cut off are "@a=".
            if (child.rfind("@a=", 0) == 0 || child.rfind("@A=", 0) == 0) {
                values.push_back(child.substr(3));
            }
        }
        return values.empty() ? std::string() : values.front();
    };
    for (const bool copy : {false, true}) {
        XmlLoaded loaded(source, copy, 0);
        ASSERT_EQ(loaded.result, 0);
        EXPECT_EQ(firstA(loaded.document.get()), "1") << "copy " << copy;
    }
    test_support::TempDir dir;
    const std::string file = (dir.path() / "doc.xml").string();
    test_support::writeFile(file, source);
    XmlDocument* document = nullptr;
    ASSERT_EQ(XmlLoadFile(&document, file.c_str(), kXmlDepthLimit), 0);
    XmlDocumentPtr owned(document);
    // A file load gives the same list as a load by copy: the repeated A is missing altogether
    // rather than hidden behind the first.
    EXPECT_EQ(xmlChildren(document, XmlGetRoot(document)),
              (std::vector<std::string>{"@a=1", "@b=x"}));
}

// A subtree as lines of children ("@name=value", "text:...", "<name>" with the element's own
// children after it, indented), optionally with each repeated attribute name after its first
// left out, as every reader of an in-place parse sees it.
void xmlTreeLines(XmlDocument* document, const _XML_NODE* node, bool firstAttributesOnly,
                  const std::string& indent, std::vector<std::string>& lines) {
    // Lower-cased names of the attributes met so far in this element. The list is local to the
    // call, so a child may use a name that its parent also has.
    std::vector<std::string> seen;
    const std::vector<std::string> children = xmlChildren(document, node);
    // Walks the nodes in step with the strings, which xmlChildren makes one per child and in the
    // same order. Each way through the loop has to move child on, the one that skips a repeat
    // included, or lines and nodes no longer match.
    const _XML_NODE* child = node->firstChild;
    for (const std::string& line : children) {
        if (child->kind == kXmlAttribute && firstAttributesOnly) {
            std::string folded = line.substr(0, line.find('='));
            for (char& c : folded) {
                // The cast to unsigned char matters because tolower is undefined for negative
                // values other than EOF, which a plain char can hold.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const bool repeated = std::find(seen.begin(), seen.end(), folded) != seen.end();
            seen.push_back(folded);
            if (repeated) {
                child = child->next;
                continue;
            }
        }
        lines.push_back(indent + line);
        if (child->kind == kXmlElement) {
            xmlTreeLines(document, child, firstAttributesOnly, indent + " ", lines);
        }
        child = child->next;
    }
}

std::vector<std::string> xmlTree(XmlDocument* document, bool firstAttributesOnly) {
    std::vector<std::string> lines;
    xmlTreeLines(document, XmlGetRoot(document), firstAttributesOnly, "", lines);
    return lines;
}

// A root of many attributes, some repeated in other cases, many children with attributes of
// their own, and runs of text between them: the copy holds what the in-place parse holds,
// less the repeated attributes, in the same order.
TEST(XmlStoreTest, CopiedLoadOfManySiblingsHoldsTheParsedTree) {
    std::string source = "<r";
    for (int i = 0; i < 40; ++i) {
        source += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        // True for i = 3, 10, 17, 24, 31 and 38, which adds A1, A5, A8, A12, A15 and A19. As i / 2
        // is smaller than i, each of these repeats a lower-case attribute already written.
        if (i % 7 == 3) {
            source += " A" + std::to_string(i / 2) + "=\"again" + std::to_string(i) + "\"";
        }
    }
    source += ">lead";
    for (int i = 0; i < 40; ++i) {
        // Only nine element names are used for forty children, so siblings share names. All of
        // them must be kept, for only attributes count as repeated. The K after each k is one of
        // those.
        source += "<c" + std::to_string(i % 9) + " k=\"" + std::to_string(i) + "\" K=\"x\"/>";
        if (i % 10 == 9) {
            source += "run" + std::to_string(i);
        }
    }
    source += "</r>";
    XmlLoaded inPlace(source, false, 0);
    ASSERT_EQ(inPlace.result, 0);
    const std::vector<std::string> expected = xmlTree(inPlace.document.get(), true);
    // The sum is 40 attributes, the leading text, two lines for each of the 40 children (the
    // element and its k) and the runs after children 9, 19, 29 and 39: 125 in all. It guards
    // against both trees being wrong in the same way.
    ASSERT_EQ(expected.size(), 40u + 1 + 40 * 2 + 4) << "attributes, runs, children";
    XmlLoaded copied(source, true, 0);
    ASSERT_EQ(copied.result, 0);
    // The copy is listed without the filter, so a repeated attribute left in it would show up as
    // an extra line.
    EXPECT_EQ(xmlTree(copied.document.get(), false), expected);
}

// A copy into an element that already holds attributes and text: the source's first
// attribute of a held name, and its first run of text, overwrite the first held ones in
// place; everything else follows the held children. With few and with many held attributes.
TEST(XmlStoreTest, CopyIntoAHeldElementOverwritesItsFirstOfEachName) {
    for (const int held : {3, 20}) {
        SCOPED_TRACE(held);
        std::string target = "<t";
        std::vector<std::string> expected;
        for (int i = 0; i < held; ++i) {
            target += " a" + std::to_string(i) + "=\"old\"";
            expected.push_back("@a" + std::to_string(i) + "=" +
                               (i == 1          ? "one"
                                : i == held - 1 ? "last"
                                                : "old"));
        }
        target += ">old text<h/></t>";
        // The second a1 in the source repeats A1, so its value must appear nowhere. The name new
        // is not held and has to be added behind the held children.
        const std::string source = "<s A1=\"one\" new=\"n\" a1=\"ignored\" a" +
                                   std::to_string(held - 1) + "=\"last\">new text<e/>more</s>";
        for (const char* line :
             {"text:new text", "<h>", "@A1=held twice", "@new=n", "<e>", "text:more"}) {
            expected.push_back(line);
        }

        XmlParsed into(target);
        XmlParsed from(source);
        ASSERT_EQ(into.result, 0);
        ASSERT_EQ(from.result, 0);
        XmlDocumentPtr destination(XmlCreateDocument(0));
        _XML_NODE* root = XmlCreateRoot(destination.get(), L"t");
        // The first copy goes into an empty root and only sets up the held children; the second
        // one further down is what is being tested.
        ASSERT_EQ(XmlCopyChildren(destination.get(), root, into.document.get(),
                                  XmlGetRoot(into.document.get())),
                  0);
        // A second attribute of a held name, which only the first of stays in front of.
        _XML_NODE* twice = XmlNewNode(destination.get(), root, kXmlAttribute, L"A1");
        ASSERT_NE(twice, nullptr);
        // Ten is the length of "held twice" without a closing zero. The call stores the bytes with
        // the document and fills in the node's offsets; setting buffer to 1 then ties those
        // offsets to that storage.
        ASSERT_EQ(XmlSideAppend(destination.get(), "held twice", 10, &twice->start, &twice->end),
                  0);
        twice->buffer = 1;
        ASSERT_EQ(XmlCopyChildren(destination.get(), root, from.document.get(),
                                  XmlGetRoot(from.document.get())),
                  0);
        EXPECT_EQ(xmlChildren(destination.get(), root), expected);
    }
}

TEST(XmlStoreTest, NamelessElementsAreNotCreated) {
    XmlDocumentPtr document(XmlCreateDocument(0));
    EXPECT_EQ(XmlCreateRoot(document.get(), L""), nullptr);
    EXPECT_EQ(XmlCreateRoot(document.get(), nullptr), nullptr);
    _XML_NODE* root = XmlCreateRoot(document.get(), L"r");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(XmlNewNode(document.get(), root, kXmlElement, L""), nullptr);
    // A refused child leaves the root untouched, so no half-made node is linked in.
    EXPECT_EQ(root->firstChild, nullptr);
}

// Documents the writer made, read by xmllint and python3's xml.etree.
TEST(XmlStoreTest, WrittenDocumentsAreReadTheSameByOutsideReaders) {
    test_support::TempDir dir;
    const char* source =
        "<?xml version=\"1.0\"?><config version=\"2\" note=\"a &amp; b &lt;c&gt; &quot;q&quot; "
        "&apos;s&apos;\"><item id=\"1\">caf\xC3\xA9 &#x263A;</item><item id=\"2\"/>"
        "<empty></empty><deep><deeper k=\"&#10;\"/></deep></config>";
    // The script prints depth, tag, sorted attributes and text for each element. The text is
    // stripped because the writer breaks lines inside elements and an outside reader takes those
    // as text. ascii() keeps the output the same whatever character set the terminal uses.
    const std::string dump =
        "import sys, xml.etree.ElementTree as E\n"
        "def walk(e, d):\n"
        "    print(d, e.tag, sorted(e.attrib.items()), ascii((e.text or '').strip()))\n"
        "    for c in e: walk(c, d + 1)\n"
        "walk(E.parse(sys.argv[1]).getroot(), 0)\n";
    std::string first;
    // The UTF-8 form has to run first: its output is checked against the literal and then serves
    // as the yardstick for the escaped form.
    for (int escape : {0, 1}) {
        XmlParsed parsed(source, kXmlDepthLimit, escape);
        ASSERT_EQ(parsed.result, 0);
        const std::string file = (dir.path() / ("doc" + std::to_string(escape) + ".xml")).string();
        ASSERT_EQ(
            XmlWriteFile(parsed.document.get(), XmlGetRoot(parsed.document.get()), file.c_str()),
            0);
        // xmllint ends with 0 only if the file is well formed, so this checks the syntax before
        // the content is compared.
        EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0)
            << test_support::readFile(file);
        test_support::writeFile(dir.path() / "dump.py", dump);
        const auto lines =
            test_support::runCommand(std::string(test_support::kPython) + " '" +
                                     (dir.path() / "dump.py").string() + "' '" + file + "'");
        ASSERT_EQ(lines.exitCode, 0);
        if (escape == 0) {
            first = lines.out;
            EXPECT_EQ(first,
                      "0 config [('note', 'a & b <c> \"q\" \\'s\\''), ('version', '2')] ''\n"
                      "1 item [('id', '1')] 'caf\\xe9 \\u263a'\n"
                      "1 item [('id', '2')] ''\n"
                      "1 empty [] ''\n"
                      "1 deep [] ''\n"
                      "2 deeper [('k', '\\n')] ''\n");
        } else {
            EXPECT_EQ(lines.out, first) << "both escape forms read the same";
        }
    }
}

// --- files -----------------------------------------------------------------------------------

class XmlFileTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so the same file name in two tests never means the
    // same file.
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
    test_support::TempDir dir_;
};

TEST_F(XmlFileTest, OpenParseEditAndSaveRoundTrip) {
    const std::string file = path("state.xml");
    test_support::writeFile(file,
                            "<?xml version=\"1.0\"?>\n<state n=\"1\">\n <a>x</a>\n</state>\n"
                            "trailing text that is dropped on save");
    std::uint64_t modified = 0;
    // The second argument picks the mode: 1 opens an existing file for editing, 0 for reading
    // only, and 2 is used further down to create one. The third is the escape form, and the 1 here
    // is why the saved declaration names no encoding.
    XmlDocument* document = XmlOpenFile(file.c_str(), 1, 1, 0, 0, &modified);
    ASSERT_NE(document, nullptr);
    EXPECT_NE(modified, 0u);
    ASSERT_EQ(XmlParse(document, kXmlDepthLimit), 0);
    _XML_NODE* added = XmlNewNode(document, XmlGetRoot(document), kXmlElement, L"b");
    ASSERT_NE(added, nullptr);
    // Saving writes the file anew from the tree, which is why the text behind the root is gone and
    // the new element comes out on two lines.
    ASSERT_EQ(XmlSave(document), 0);
    EXPECT_EQ(test_support::readFile(file),
              "<?xml version=\"1.0\"?>\n<state n=\"1\">\n <a>x</a>\n <b>\n </b>\n</state>\n");

    XmlDocument* readOnly = XmlOpenFile(file.c_str(), 0, 1, 0, 0, nullptr);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(readOnly->file, nullptr) << "a read-only file is closed at once";
    // With the file already closed there is nothing to write back, and the save still reports 0.
    EXPECT_EQ(XmlSave(readOnly), 0);
    EXPECT_EQ(XmlOpenFile(path("missing.xml").c_str(), 0, 0, 0, 0, nullptr), nullptr);
}

TEST_F(XmlFileTest, ScrambledDocumentIsUnreadableOnDiskAndRoundTrips) {
    const std::string file = path("secret.xml");
    XmlDocument* created = XmlOpenFile(file.c_str(), 2, 0, 0, 1, nullptr);
    ASSERT_NE(created, nullptr);
    _XML_NODE* root = XmlCreateRoot(created, L"secret");
    ASSERT_NE(XmlNewNode(created, root, kXmlElement, L"inner"), nullptr);
    ASSERT_EQ(XmlSave(created), 0);
    const std::string stored = test_support::readFile(file);
    const std::string plain =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<secret>\n <inner>\n"
        " </inner>\n</secret>\n";
    // Equal sizes show that scrambling changes bytes in place and adds no header or padding, so
    // the whole file can be unscrambled from its first byte.
    ASSERT_EQ(stored.size(), plain.size());
    EXPECT_EQ(stored.find("secret"), std::string::npos);
    std::string unscrambled = stored;
    descrambleModuleRecord(unscrambled.data(), 0, unscrambled.size());
    EXPECT_EQ(unscrambled, plain);

    // The fifth argument has to match the one the file was created with, since it decides whether
    // the bytes are unscrambled before the parse.
    XmlDocument* reopened = XmlOpenFile(file.c_str(), 0, 0, 0, 1, nullptr);
    ASSERT_NE(reopened, nullptr);
    ASSERT_EQ(XmlParse(reopened, kXmlDepthLimit), 0);
    EXPECT_EQ(xmlSerialized(reopened, XmlGetRoot(reopened)), plain);
    XmlClose(reopened);
}

TEST_F(XmlFileTest, LoadFileCopiesAndRefusesEmptyOrBadFiles) {
    const std::string good = path("good.xml");
    test_support::writeFile(good, "<r k=\"v\"/>");
    XmlDocument* document = nullptr;
    ASSERT_EQ(XmlLoadFile(&document, good.c_str(), kXmlDepthLimit), 0);
    // Takes hold of the first document at once, because the raw pointer is reused for the loads
    // below and would otherwise lose it.
    XmlDocumentPtr owned(document);
    EXPECT_EQ(xmlSerialized(document, XmlGetRoot(document)),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r k=\"v\" />\n");

    const std::string empty = path("empty.xml");
    test_support::writeFile(empty, "");
    // The two failures differ in what they leave in document: an empty file gives null, while a
    // file that fails to parse gives a document the caller must close.
    EXPECT_EQ(XmlLoadFile(&document, empty.c_str(), kXmlDepthLimit), 1);
    EXPECT_EQ(document, nullptr);
    const std::string bad = path("bad.xml");
    test_support::writeFile(bad, "<r k='v'/>");
    EXPECT_EQ(XmlLoadFile(&document, bad.c_str(), kXmlDepthLimit), 1);
    EXPECT_NE(document, nullptr) << "the caller frees the document of a failed parse";
    XmlClose(document);
}

TEST_F(XmlFileTest, WriteOnAFullDiskFailsAndKeepsTheOldFile) {
    const std::string file = path("db.xml");
    // About 3,000 bytes, so the old file fits under the limit set below, while the new document,
    // with 8,192 bytes in one attribute, can't.
    const std::string old = "<BACKUP VERSION=\"2\">" + std::string(3000, ' ') + "</BACKUP>";
    test_support::writeFile(file, old);
    XmlParsed parsed("<BACKUP VERSION=\"2\"><S T=\"" + std::string(8192, 'a') + "\"/></BACKUP>");
    ASSERT_EQ(parsed.result, 0);
    _XML_NODE* root = XmlGetRoot(parsed.document.get());
    {
        // The limit holds only until the closing brace, so the checks after it and the second
        // write run without it. The old content can survive only if the writer doesn't empty the
        // file before the new text is complete.
        const test_support::FileSizeLimit fullDisk(4096);
        EXPECT_EQ(XmlWriteFile(parsed.document.get(), root, file.c_str()), 1);
    }
    EXPECT_EQ(test_support::readFile(file), old);
    EXPECT_EQ(XmlWriteFile(parsed.document.get(), root, file.c_str()), 0);
    EXPECT_NE(test_support::readFile(file).find(std::string(8192, 'a')), std::string::npos);
}

TEST_F(XmlFileTest, AnotherProcessesLockMakesAZeroWaitOpenFail) {
    const std::string file = path("locked.xml");
    const std::string marker = path("held");
    test_support::writeFile(file, "<r/>");
    // The marker is created after the lock is taken, so once it exists the lock is held. The sleep
    // keeps it held while the checks run. flock is advisory: it stops only those who ask for the
    // lock themselves, so the failures below show that the store does ask.
    test_support::SpawnedProcess holder({test_support::kPython, "-c",
                                         "import fcntl, sys, time\n"
                                         "f = open(sys.argv[1], 'r+')\n"
                                         "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                         "open(sys.argv[2], 'w').close()\n"
                                         "time.sleep(30)\n",
                                         file, marker});
    ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(XmlOpenFile(file.c_str(), 0, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(XmlOpenFile(file.c_str(), 1, 0, 0, 0, nullptr), nullptr);
    XmlDocument* document = nullptr;
    EXPECT_EQ(XmlLoadFile(&document, file.c_str(), kXmlDepthLimit), 1);
    XmlParsed parsed("<w/>");
    // The failed write must not have emptied the file on the way, which the last check confirms:
    // the lock has to be won before any content is touched.
    EXPECT_EQ(XmlWriteFile(parsed.document.get(), XmlGetRoot(parsed.document.get()), file.c_str()),
              1);
    EXPECT_EQ(test_support::readFile(file), "<r/>") << "the holder's file is left whole";
}

}  // namespace
