// The descriptor-driven binding of structures to registry-like XML settings documents: what a
// write produces is read back by python3's xml.etree and xmllint, and given documents are read
// into the structure.

#include "update/engine/XmlStructDescriptors.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "legacy/xml/XmlStore.h"
#include "support/PythonOracle.h"

namespace {

// Moves C structures to and from XML through tables of XML_STRUCT_FIELD rows, where a row gives a
// kind, an offset, a size, a default and a name, and XSF_END closes the table. kOuterFields
// describes OuterRecord and pulls in kInnerFields for the nested record; its key row selects the
// element that holds the values, with ${Id} filled in from kVariables. The tests apply defaults,
// write or read a document, then compare the structure or the text. A read changes only what it
// finds, so defaults have to be applied first.
struct InnerRecord {
    std::int32_t count;
    char label[8];
};

// The table takes offsets from offsetof but repeats the array sizes 4, 16 and 16 as numbers, so
// resizing an array here means changing its row in kOuterFields too.
struct OuterRecord {
    std::int32_t number;
    std::uint8_t bytes[4];
    char text[16];
    char secret[16];
    InnerRecord inner;
    char* note;
    std::int32_t optional;
};

// The table keeps the address of these bytes as an integer, so they need static lifetime. In a
// document they appear as base64, AQIDBA==.
const std::uint8_t kDefaultBytes[4] = {1, 2, 3, 4};

// There is no key row, so when nested these values land under the outer table's key. The default
// label is longer than its 8-byte field on purpose: seven characters and the terminator remain.
const XML_STRUCT_FIELD kInnerFields[] = {
    {XSF_DWORD, nullptr, offsetof(InnerRecord, count), 0, 7, "Count", 0},
    {XSF_STRING, nullptr, offsetof(InnerRecord, label), 8,
     reinterpret_cast<std::uintptr_t>("a-long-label"), "Label", 0},
    {XSF_END, nullptr, 0, 0, 0, nullptr, 0},
};

// The key path is a wide string while value names are plain ones. An ID after "#" is matched as a
// number, so 00000042 meets ID="42"; in "Text_${Id}" the variable is pasted as text and keeps its
// zeros.
const XML_STRUCT_FIELD kOuterFields[] = {
    {XSF_KEY, nullptr, 0, 0, 0, L"SECTION\\PLUGIN;ID=#${Id}\\SETTINGS", 0},
    {XSF_DWORD, nullptr, offsetof(OuterRecord, number), 0, 0xFFFFFFFF, "Number", 0},
    {XSF_BINARY, nullptr, offsetof(OuterRecord, bytes), 4,
     reinterpret_cast<std::uintptr_t>(kDefaultBytes), "Bytes", 0},
    {XSF_STRING, nullptr, offsetof(OuterRecord, text), 16,
     reinterpret_cast<std::uintptr_t>("hello"), "Text_${Id}", 0},
    {XSF_PASS, nullptr, offsetof(OuterRecord, secret), 16, 0, "Secret", 0},
    {XSF_STRUCT, kInnerFields, offsetof(OuterRecord, inner), 0, 0, nullptr, 0},
    {XSF_ALLOC_STRING, nullptr, offsetof(OuterRecord, note), 0, 0, "Note", 0},
    {XSF_DWORD, nullptr, offsetof(OuterRecord, optional), 0, 5, "Optional", XSF_FLAG_OPTIONAL},
    {XSF_END, nullptr, 0, 0, 0, nullptr, 0},
};

constexpr const char* kVariables = "${Id}=00000042";

// The document's NODE values, one "path NAME TYPE VALUE" line each, as xml.etree sees them.
std::string valuesByEtree(const std::string& xml) {
    test_support::TempDir dir;
    test_support::writeFile(dir.path() / "doc.xml", xml);
    // The walk prints NODE elements and descends into the others, extending the path with the tag.
    // An ID goes through int(), so 00000042 is shown as #42 whatever its padding.
    return test_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "root = ET.parse(r'''" +
        (dir.path() / "doc.xml").string() +
        "''').getroot()\n"
        "def walk(node, path):\n"
        "    for child in node:\n"
        "        if child.tag == 'NODE':\n"
        "            print(path, child.get('NAME'), child.get('TYPE'), child.get('VALUE'))\n"
        "        else:\n"
        "            ids = child.get('ID')\n"
        "            walk(child, path + '/' + child.tag + ('#%d' % int(ids) if ids else ''))\n"
        "walk(root, root.tag)\n");
}

TEST(XmlStructDescriptors, WrittenValuesReadBackThroughEtreeAndTheReader) {
    OuterRecord record{};
    XmlStructApplyDefaults(kOuterFields, &record);
    // The default 0xFFFFFFFF lands in a signed 32-bit field and reads as -1.
    EXPECT_EQ(record.number, -1);
    EXPECT_STREQ(record.inner.label, "a-long-");  // cut to the field, terminated
    EXPECT_EQ(record.note, nullptr);              // an empty default stores no text
    record.number = 0x1A2B;
    std::strcpy(record.secret, "pw");
    // The note has to be a heap copy, because XmlStructFreeStrings releases it at the end.
    record.note = strdup("a note");

    // The buffer is both input and output: the write merges into the document already there, and
    // KEEP has to survive it.
    char buffer[4096] = "<NORV><KEEP A=\"1\"/></NORV>";
    // On entry the length is the capacity; on success it becomes the size of the text with its
    // terminator, which is why the later read passes length - 1.
    std::size_t length = sizeof(buffer);
    ASSERT_TRUE(XmlStructWriteText(kOuterFields, &record, kVariables, buffer, &length));
    EXPECT_EQ(length, std::strlen(buffer) + 1);
    const std::string values = valuesByEtree(buffer);
    // DWORD values are written as hexadecimal without a prefix, so 0x1A2B appears as 1A2B.
    EXPECT_NE(values.find("NORV/SECTION/PLUGIN#42/SETTINGS Number DWORD 1A2B\n"), std::string::npos)
        << values;
    // Optional still has its default of 5 and is written all the same.
    for (const char* line :
         {"Bytes BINARY AQIDBA==\n", "Text_00000042 STRING hello\n", "Count DWORD 7\n",
          "Label STRING a-long-\n", "Note STRING a note\n", "Optional DWORD 5\n"}) {
        EXPECT_NE(values.find(line), std::string::npos) << line << values;
    }
    EXPECT_EQ(values.find("pw"), std::string::npos);  // a PASS value is not stored in the clear
    EXPECT_NE(std::string(buffer).find("<KEEP"), std::string::npos);

    OuterRecord back{};
    XmlStructApplyDefaults(kOuterFields, &back);
    back.number = 0;
    ASSERT_TRUE(XmlStructReadText(kOuterFields, &back, kVariables, buffer, length - 1));
    EXPECT_EQ(back.number, 0x1A2B);
    EXPECT_EQ(std::memcmp(back.bytes, kDefaultBytes, 4), 0);
    EXPECT_STREQ(back.text, "hello");
    EXPECT_STREQ(back.secret, "pw");
    EXPECT_EQ(back.inner.count, 7);
    ASSERT_NE(back.note, nullptr);
    EXPECT_STREQ(back.note, "a note");
    // Both records own a note of their own, so both are freed; the call also resets the pointer to
    // null.
    XmlStructFreeStrings(kOuterFields, &record);
    XmlStructFreeStrings(kOuterFields, &back);
    EXPECT_EQ(back.note, nullptr);
}

TEST(XmlStructDescriptors, ReadsAGivenDocumentAndKeepsFieldsItCannotRead) {
    // Number carries the wrong type for its row, and "count" differs in case from "Count". The
    // first is passed over; the second still matches, and "ff" is read as 255.
    const std::string text = R"(<NORV><SECTION><PLUGIN ID="42"><SETTINGS>)"
                             R"(<NODE NAME="Number" TYPE="STRING" VALUE="12"/>)"
                             R"(<NODE NAME="count" TYPE="DWORD" VALUE="ff"/>)"
                             R"(</SETTINGS></PLUGIN></SECTION></NORV>)";
    OuterRecord record{};
    XmlStructApplyDefaults(kOuterFields, &record);
    // Missing or mistyped values do not fail the read; the fields keep their defaults and the
    // result is true.
    ASSERT_TRUE(XmlStructReadText(kOuterFields, &record, kVariables, text.data(), text.size()));
    EXPECT_EQ(record.number, -1);  // stored as STRING: not a DWORD value
    EXPECT_EQ(record.inner.count, 0xFF);
    EXPECT_STREQ(record.text, "hello");

    // Without the key the read fails before any field.
    const std::string other = "<NORV><SECTION/></NORV>";
    record.number = 3;
    EXPECT_FALSE(XmlStructReadText(kOuterFields, &record, kVariables, other.data(), other.size()));
    EXPECT_EQ(record.number, 3);
    EXPECT_FALSE(XmlStructReadText(kOuterFields, &record, kVariables, "", 0));
    // The length 5 covers the whole cut-off tag, which is no complete document.
    EXPECT_FALSE(XmlStructReadText(kOuterFields, &record, kVariables, "<NORV", 5));
}

TEST(XmlStructDescriptors, DeletedKeysAreReachedOnlyThroughDeleteEqualsOne) {
    struct One {
        std::int32_t value;
    };
    const XML_STRUCT_FIELD plain[] = {
        {XSF_KEY, nullptr, 0, 0, 0, L"KEY", 0},
        {XSF_DWORD, nullptr, 0, 0, 0, "V", 0},
        {XSF_END, nullptr, 0, 0, 0, nullptr, 0},
    };
    const XML_STRUCT_FIELD marked[] = {
        {XSF_KEY, nullptr, 0, 0, 0, L"KEY;DELETE=1", 0},
        {XSF_DWORD, nullptr, 0, 0, 0, "V", 0},
        {XSF_END, nullptr, 0, 0, 0, nullptr, 0},
    };
    // A table with only the end row asks for no key, so reading and writing through it succeed
    // even on the deleted document.
    const XML_STRUCT_FIELD empty[] = {{XSF_END, nullptr, 0, 0, 0, nullptr, 0}};
    const std::string deleted =
        R"(<NORV><KEY DELETE="1"><NODE NAME="V" TYPE="DWORD" VALUE="9"/></KEY></NORV>)";
    One one{0};
    EXPECT_FALSE(XmlStructReadText(plain, &one, nullptr, deleted.data(), deleted.size()));
    EXPECT_TRUE(XmlStructReadText(marked, &one, nullptr, deleted.data(), deleted.size()));
    EXPECT_EQ(one.value, 9);
    EXPECT_TRUE(XmlStructReadText(empty, &one, nullptr, deleted.data(), deleted.size()));

    char buffer[512];
    std::snprintf(buffer, sizeof(buffer), "%s", deleted.c_str());
    std::size_t length = sizeof(buffer);
    // Writing obeys the same rule as reading: the marked key is not found for a plain path, and
    // the length is set to 0 on failure.
    EXPECT_FALSE(XmlStructWriteText(plain, &one, nullptr, buffer, &length));
    EXPECT_EQ(length, 0u);
    // The failed call zeroed the length, so the capacity has to be set again before the next one.
    length = sizeof(buffer);
    EXPECT_TRUE(XmlStructWriteText(empty, &one, nullptr, buffer, &length));

    // A buffer that cannot hold the result is left as it was.
    char small[40] = "<NORV/>";
    length = sizeof(small);
    OuterRecord record{};
    XmlStructApplyDefaults(kOuterFields, &record);
    EXPECT_FALSE(XmlStructWriteText(kOuterFields, &record, kVariables, small, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(small, "<NORV/>");
}

TEST(XmlStructDescriptors, CountsAndSizes) {
    const XML_STRUCT_FIELD table[] = {
        {XSF_KEY, nullptr, 0, 0, 0, L"K", 0},
        {XSF_DWORD, nullptr, 0, 0, 0, "A", 0},
        {XSF_STRUCT, kInnerFields, 16, 0, 0, nullptr, 0},
        {XSF_END, nullptr, 0, 0, 0, nullptr, 0},
    };
    // Two plain entries and a nested table of two: the nested table counts in place.
    EXPECT_EQ(XmlStructCountFields(table), 4u);
    // Seven rows besides the nested one and the end, the key row among them, plus the two of
    // kInnerFields make nine.
    EXPECT_EQ(XmlStructCountFields(kOuterFields), 9u);
    // The size is the furthest end of a field: the DWORD ends at 4, the nested record at 16 + 12 =
    // 28. The nested row's own size column is 0, so its extent comes from the inner table.
    EXPECT_EQ(XmlStructSize(table), 16 + sizeof(InnerRecord));
    EXPECT_EQ(XmlStructCountFields(nullptr), 0u);
    EXPECT_EQ(XmlStructSize(nullptr), 0u);
}

TEST(XmlStructDescriptors, FilesAreUpdatedInPlace) {
    test_support::TempDir dir;
    const std::string path = (dir.path() / "settings.xml").string();
    test_support::writeFile(path, "<NORV><OTHER/></NORV>");
    OuterRecord record{};
    XmlStructApplyDefaults(kOuterFields, &record);
    record.number = 77;
    ASSERT_TRUE(XmlStructWriteFile(kOuterFields, &record, kVariables, path.c_str()));
    const std::string text = test_support::readFile(path);
    EXPECT_NE(text.find("<OTHER"), std::string::npos);
    // xmllint exits with 0 only if the file parses as well-formed XML.
    ASSERT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);
    // No defaults are applied here, so the 77 can only come from the file.
    OuterRecord back{};
    ASSERT_TRUE(XmlStructReadFile(kOuterFields, &back, kVariables, path.c_str()));
    EXPECT_EQ(back.number, 77);
    EXPECT_FALSE(XmlStructReadFile(kOuterFields, &back, kVariables, (dir.path() / "none").c_str()));
}

}  // namespace
