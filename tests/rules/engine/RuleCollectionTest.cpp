/*
 * Follows rule collections through reading and writing: XML text becomes a document, the reader
 * splits it into entries of metadata and a rule node, and separate functions turn the metadata
 * into typed values. The write tests go the other way and check the text with an independent XML
 * parser, Python's, as well as by reading it back. Reading is expected to collect errors and carry
 * on, while one item that cannot be written empties the whole output. The rule nodes of a
 * collection point into its document, so each test keeps the document alive beside it.
 */
#include "rules/engine/RuleCollection.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/XmlDocument.h"
#include "support/PythonOracle.h"

namespace rules {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::unique_ptr<utils::xml::Document> collectionDocument(const std::string& xml) {
    return utils::xml::loadDocument(xml.data(), xml.size());
}

// Reduces errors to their default texts, in order, so that a whole list can be compared at once.
std::vector<std::string> collectionErrorTexts(const std::vector<utils::ErrorInfo>& errors) {
    std::vector<std::string> texts;
    for (const auto& error : errors) {
        texts.push_back(error.message.defaultText());
    }
    return texts;
}

// Metadata may repeat a key, so this gathers the full equal range. A missing key gives an empty
// vector.
std::vector<std::wstring> valuesOf(const RuleMetadataMap& metadata, const std::wstring& key) {
    std::vector<std::wstring> values;
    const auto [first, last] = metadata.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
        values.push_back(entry->second);
    }
    return values;
}

const RuleCollectionNames kNames;
// The ids contain lower-case hex letters, which gives the upper-casing check below something to
// detect, and they differ in the last digit alone.
const char* const kUuidA = "0a1b2c3d-0000-4000-8000-00000000000a";
const char* const kUuidB = "0a1b2c3d-0000-4000-8000-00000000000b";
const char* const kUuidC = "0a1b2c3d-0000-4000-8000-00000000000c";

// The root is matched without regard to case, yet the node keeps its spelling from the document,
// "Rule".
TEST(RuleCollectionRead, ASingleRuleElementInAnyCase) {
    const auto document = collectionDocument("<Rule><name>one</name></Rule>");
    const RuleCollection collection = readRuleCollection(*document, kNames);
    EXPECT_TRUE(collection.success);
    ASSERT_EQ(collection.entries.size(), 1U);
    EXPECT_TRUE(collection.entries[0].metadata.empty());
    EXPECT_STREQ(collection.entries[0].rule.name(), "Rule");
}

TEST(RuleCollectionRead, MetadataContainersAndRuleValues) {
    // Covers several rules of the format at once: a mixed-case key, padded values, targets both
    // directly under the root and inside a <targets> container, an empty target and a second
    // <rule>.
    const auto document = collectionDocument(fmt::format(
        "<ruleMetadata><guid>{0}</guid><IsInternal> TRUE </IsInternal><target>{0}</target>"
        "<target>{1}  </target><targets><target>{2}</target><target></target></targets>"
        "<rule><name>r</name></rule><rule><name>second</name></rule></ruleMetadata>",
        kUuidA, kUuidB, kUuidC));
    RuleCollection collection = readRuleCollection(*document, kNames);
    ASSERT_TRUE(collection.success);
    ASSERT_EQ(collection.entries.size(), 1U);
    RuleMetadataMap& metadata = collection.entries[0].metadata;
    // Two direct targets and one from the container make 3, as the empty one adds nothing. Keys
    // are stored in lower case, so IsInternal is found as "isinternal".
    EXPECT_EQ(valuesOf(metadata, L"target").size(), 3U);
    EXPECT_EQ(valuesOf(metadata, L"isinternal").size(), 1U);
    // The first <rule> is the one taken; "second" does not add an entry.
    EXPECT_EQ(utils::xml::nodeText(collection.entries[0].rule.first_child()), L"r");

    bool internal = false;
    boost::uuids::uuid guid{};
    std::vector<boost::uuids::uuid> targets;
    std::vector<utils::ErrorInfo> errors;
    // Takes the metadata by non-const reference because it normalizes the values in place, which
    // is checked at the end of this test.
    readRuleMetadataValues(metadata, internal, guid, targets, errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(internal);
    EXPECT_EQ(guid, parseUuidQuiet(test_support::wide(kUuidA)));
    std::vector<std::string> targetTexts;
    for (const auto& target : targets) {
        // Boost prints uuids in lower case, so the texts match the constants even though the
        // stored metadata is now upper case.
        targetTexts.push_back(boost::uuids::to_string(target));
    }
    EXPECT_THAT(targetTexts, UnorderedElementsAre(kUuidA, kUuidB, kUuidC));
    // The values were trimmed and upper-cased where they stand.
    for (const auto& value : valuesOf(metadata, L"target")) {
        // A hyphenated uuid has 36 characters, so the two blanks after the second target must be
        // gone.
        EXPECT_EQ(value.size(), 36U);
        EXPECT_EQ(value.find_first_of(L"abcdef"), std::wstring::npos);
    }
}

TEST(RuleCollectionRead, ItemErrorsAreCountedAndReadingGoesOn) {
    struct Case {
        const char* xml;
        bool success;
        std::size_t entries;
        std::vector<std::string> errors;
    };
    // A wrong root gives one error, and the <rule> inside it is not picked up. In the second row
    // <bogus/> and the <ruleMetadata> without a rule add one error each, while the plain <rule/>
    // and the upper-case container still yield 2 entries. An empty collection is a success with no
    // entries.
    const Case cases[] = {
        {"<other><rule/></other>",
         false,
         0,
         {"Rule builder error: the file should contain the <rules>, <rule> or <ruleMetadata> "
          "element"}},
        {"<rules><rule/><bogus/><ruleMetadata><guid>x</guid></ruleMetadata>"
         "<RULEMETADATA><Rule/></RULEMETADATA></rules>",
         false,
         2,
         {"Rule builder error: <rules> may only contain <rule> or <ruleMetadata> nodes",
          "Error: <rule> element not found"}},
        {"<RULES></RULES>", true, 0, {}},
    };
    for (const Case& c : cases) {
        const auto document = collectionDocument(c.xml);
        const RuleCollection collection = readRuleCollection(*document, kNames);
        EXPECT_EQ(collection.success, c.success) << c.xml;
        EXPECT_EQ(collection.entries.size(), c.entries) << c.xml;
        EXPECT_EQ(collectionErrorTexts(collection.errors), c.errors) << c.xml;
        EXPECT_EQ(collection.errorCount, c.errors.size()) << c.xml;
    }
}

TEST(RuleCollectionRead, ExclusionValues) {
    struct Case {
        const wchar_t* advanced;  // null: absent
        bool expected;
    };
    // The value is not read as a number: "00" turns the flag on, while "0", an empty value and an
    // absent key leave it off.
    for (const Case& c : {Case{L"00", true}, Case{L"0", false}, Case{L"", false},
                          Case{nullptr, false}, Case{L"1", true}}) {
        // The empty reference is dropped without an error, so one reference remains. The malformed
        // guid accounts for the single error expected below and leaves the guid nil.
        RuleMetadataMap metadata{{L"comment", L"caf\u00e9"},
                                 {L"rule-ref", test_support::wide(kUuidB)},
                                 {L"rule-ref", L""},
                                 {L"guid", L"not-a-uuid"}};
        if (c.advanced != nullptr) {
            metadata.emplace(L"advanced", c.advanced);
        }
        std::vector<boost::uuids::uuid> refs;
        boost::uuids::uuid guid{};
        std::string comment;
        std::vector<utils::ErrorInfo> errors;
        // Starts at the opposite of the expected value, so the check passes only if the call
        // assigns the flag, even when the key is absent.
        bool advanced = !c.expected;
        readExclusionMetadataValues(metadata, refs, guid, comment, errors, advanced);
        EXPECT_EQ(advanced, c.expected) << (c.advanced ? "set" : "absent");
        EXPECT_EQ(comment, "caf\xc3\xa9");
        ASSERT_EQ(refs.size(), 1U);
        EXPECT_EQ(boost::uuids::to_string(refs[0]), kUuidB);
        EXPECT_TRUE(guid.is_nil());
        EXPECT_THAT(collectionErrorTexts(errors),
                    ElementsAre("Invalid guid syntax. Correct format: "
                                "xxxXxxxX-xxxX-xxxX-xxxXxxxXxxxX. Case-insensitive. White spaces "
                                "are ignored. Hyphens are required"));
    }
}

// The name element is found in either case, and blanks around a CDATA section are trimmed while
// the markup inside it stays literal. An empty name gives an empty string; a missing one gives the
// placeholder text.
TEST(RuleCollectionRead, RuleNames) {
    EXPECT_EQ(extractRuleName(L"<rule><Name>\n <![CDATA[My <rule>]]> </Name></rule>"),
              L"My <rule>");
    EXPECT_EQ(extractRuleName(L"<rule><name>Plain</name></rule>"), L"Plain");
    EXPECT_EQ(extractRuleName(L"<rule><name></name></rule>"), L"");
    EXPECT_EQ(extractRuleName(L"<rule><title>x</title></rule>"), L"<Invalid Rule Name>");
}

// Prints the written document as python's xml.etree reads it: the root, then one line per
// element below it with its depth, tag, attributes and stripped text.
constexpr const char* kCollectionTreeScript = R"(import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.buffer.read())
def walk(e, depth):
    print(depth, e.tag, sorted(e.attrib.items()), (e.text or '').strip().replace('\n', '|'))
    for c in e:
        walk(c, depth + 1)
walk(root, 0)
)";

// A single item is written without an enclosing <rules>. Its two targets are grouped under one
// <target-collection> element, and the empty metadata value is left out.
TEST(RuleCollectionWrite, OneItemBecomesTheDocumentElement) {
    RuleMetadataMap metadata{{L"guid", test_support::wide(kUuidA)}, {L"empty", L""}};
    addTargets(
        {parseUuidQuiet(test_support::wide(kUuidB)), parseUuidQuiet(test_support::wide(kUuidC))},
        metadata);
    RuleCollectionWriteResult result;
    const std::string text = writeRuleCollection(
        {RuleCollectionItem{7, "<rule><name>r</name></rule>", metadata}}, kNames, result);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(result.written, 1U);
    // rfind with position 0 can match at the start alone, so this is a prefix test for the
    // declaration, the root and the four-space indent.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ruleMetadata>\n    <", 0),
              0U)
        << text;
    std::vector<std::string> lines = test_support::runPython(kCollectionTreeScript, text);
    // The seven lines are the root, guid, target-collection, its two targets, rule and name. A
    // line for the empty value would make eight.
    ASSERT_EQ(lines.size(), 7U) << text;
    EXPECT_EQ(lines[0], "0 ruleMetadata [] ");
    EXPECT_EQ(lines[5], "1 rule [] ");
    EXPECT_EQ(lines[6], "2 name [] r");
    // Sorts the four metadata lines alone, so the comparison does not depend on the order in which
    // the metadata was written. The root and rule lines were checked before at fixed positions.
    std::sort(lines.begin() + 1, lines.begin() + 5);
    // Read back, the collection element gives one entry per target again.
    const auto reread = collectionDocument(text);
    const RuleCollection collection = readRuleCollection(*reread, kNames);
    ASSERT_EQ(collection.entries.size(), 1U);
    EXPECT_EQ(valuesOf(collection.entries[0].metadata, L"target").size(), 2U);
    EXPECT_EQ(valuesOf(collection.entries[0].metadata, L"guid").size(), 1U);
    EXPECT_THAT(
        std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
        ElementsAre(std::string("1 guid [] ") + kUuidA, "1 target-collection [] ",
                    std::string("2 target [] ") + kUuidB, std::string("2 target [] ") + kUuidC));
}

// The first body contains "]]>", which XML does not allow in character data, so it is stored as
// base64 with the attribute encoded="True". The second can stay readable and follows a line that
// marks it as invalid. Both count as written.
TEST(RuleCollectionWrite, BodiesThatAreNotXmlAreKeptWrapped) {
    const std::string withEnd = "<rule><name>a]]>b";
    const std::string broken = "<rule><name>broken & \"odd\"";
    RuleCollectionWriteResult result;
    const std::string text = writeRuleCollection(
        {RuleCollectionItem{1, withEnd, {}}, RuleCollectionItem{2, broken, {}}}, kNames, result);
    ASSERT_TRUE(result.errors.empty());
    EXPECT_EQ(result.written, 2U);
    const std::string script = std::string(R"(import sys, base64, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.buffer.read())
print(root.tag, len(root))
encoded, plain = [m.find('rule') for m in root]
print(encoded.get('encoded'), base64.b64decode(encoded.text.strip(), validate=True).decode() == )") +
                               "'" + "<rule><name>a]]>b" + "'" + R"()
print(plain.text.split('\n')[1], plain.text.split('\n')[2] == '<rule><name>broken & "odd"')
)";
    EXPECT_THAT(test_support::runPython(script, text),
                ElementsAre("rules 2", "True True", "*Rule has invalid syntax* True"))
        << text;
}

TEST(RuleCollectionWrite, AFailedItemFailsTheWholeWrite) {
    struct Case {
        const char* title;
        std::string body;
        const char* error;
    };
    // The explicit length 8 covers the six characters of <rule>, the NUL and the x; without it the
    // string would end at the NUL.
    const Case cases[] = {
        {"no rule element", "<other/>", "Error while parsing rule body for ID 9. <rule> not found"},
        // A NUL ends the text for the XML parser, so even the wrapped form does not parse;
        // the item must not vanish from a write that reports success.
        {"not even the wrapped form parses", std::string("<rule>\0x", 8),
         "Error while parsing rule body for ID 9"},
    };
    for (const Case& c : cases) {
        RuleCollectionWriteResult result;
        // The good item comes first, so written is 1 although the returned text is empty. A caller
        // has to look at the errors, not at the written count, to know whether there is output.
        const std::string text = writeRuleCollection(
            {RuleCollectionItem{1, "<rule/>", {}}, RuleCollectionItem{9, c.body, {}}}, kNames,
            result);
        EXPECT_EQ(text, "") << c.title;
        EXPECT_EQ(result.errorCount, 1U) << c.title;
        EXPECT_EQ(result.written, 1U) << c.title;
        EXPECT_THAT(collectionErrorTexts(result.errors), ElementsAre(c.error)) << c.title;
    }
}

}  // namespace
}  // namespace rules
