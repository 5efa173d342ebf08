// The ASN.1 reader: what it accepts and refuses, lazy and deep splits, the re-encoder, OID and
// time text; and whole trees of real certificates and CMS files against openssl asn1parse.

#include "crypto/core/ASN1.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Asn1TestSupport.h"
#include "crypto/core/StringBuffer.h"

namespace {

using asn1_test::bytesOf;
using asn1_test::fromHex;
using asn1_test::hexBytes;
using asn1_test::hexOf;

// `levels` SEQUENCEs, one inside the other; the innermost holds `innermost`.
std::string nestedSequences(int levels, const std::string& innermost) {
    // The elements are built from the inside out, each pass wrapping the result of the last one.
    // With 0 levels the text comes back as it is; with 2 levels around 02 01 05 it becomes 30 05
    // 30 03 02 01 05.
    std::string element = innermost;
    for (int i = 0; i < levels; ++i) {
        element = asn1_test::derElement(0x30, element);
    }
    return element;
}

// One input with the outcome it should have. The last three columns matter only where `parses` is
// true, since the loop leaves a refused input as soon as the null root is confirmed.
struct Asn1ParseCase {
    const char* name;
    std::string input;
    bool deep;
    bool parses;
    int64_t children;       // -1: not checked
    const char* value;      // root content in hex; null: not checked
    int64_t encodedLength;  // -1: not checked
};

TEST(Asn1Parse, AcceptsWhatTheReaderToleratesAndRefusesMalformedInput) {
    const std::string integer = hexBytes("02 01 05");
    // The depth rows pin a limit on nested splits: 1,024 SEQUENCEs around an INTEGER parse, one
    // more fails, yet the same bytes pass lazily because only the root is split then. The
    // stray-byte rows differ in what is left after 02 01 05: a single AA cannot be a tag plus a
    // length and is skipped, while AA BB is read as a header and fails. In the malformed rows the
    // inner INTEGER claims five octets where two remain, which goes unnoticed until that inner
    // SEQUENCE is split.
    const Asn1ParseCase cases[] = {
        {"definite", hexBytes("30 03 02 01 05"), true, true, 1, "02 01 05", 5},
        {"trailing bytes stay in the root's encoding", hexBytes("30 03 02 01 05 AA BB"), true, true,
         1, "02 01 05", 7},
        {"indefinite with end-of-contents", hexBytes("30 80 02 01 05 00 00"), true, true, 1,
         "02 01 05 00 00", 7},
        {"indefinite without end-of-contents", hexBytes("30 80 02 01 05"), true, false, -1, nullptr,
         -1},
        {"nested indefinite", hexBytes("30 80 30 80 02 01 05 00 00 00 00"), true, true, 1,
         "30 80 02 01 05 00 00 00 00", 11},
        {"five length octets", hexBytes("30 85 00 00 00 00 03 02 01 05"), true, false, -1, nullptr,
         -1},
        {"length above 2^31 - 1", hexBytes("30 84 80 00 00 00 02 01 05"), true, false, -1, nullptr,
         -1},
        {"non-minimal long length", hexBytes("30 81 03 02 01 05"), true, true, 1, "02 01 05", 6},
        {"content past the input", hexBytes("30 04 02 01 05"), true, false, -1, nullptr, -1},
        {"one stray byte is ignored", hexBytes("30 04 02 01 05 AA"), true, true, 1, nullptr, 6},
        {"two stray bytes are no header", hexBytes("30 05 02 01 05 AA BB"), true, false, -1,
         nullptr, -1},
        {"end-of-contents ends a definite list", hexBytes("30 07 02 01 05 00 00 02 00"), true, true,
         1, nullptr, 9},
        {"a single byte", hexBytes("30"), true, false, -1, nullptr, -1},
        {"primitive", hexBytes("02 01 05"), true, true, 0, "05", 3},
        {"1,024 levels around an INTEGER", nestedSequences(1024, integer), true, true, 1, nullptr,
         -1},
        {"1,025 levels around an INTEGER", nestedSequences(1025, integer), true, false, -1, nullptr,
         -1},
        {"1,025 levels around an INTEGER, lazily", nestedSequences(1025, integer), false, true, 1,
         nullptr, -1},
        {"1,025 levels, the innermost empty", nestedSequences(1025, ""), true, true, 1, nullptr,
         -1},
        // A content that starts at the last byte cannot hold a child: not split, not counted.
        {"1,025 levels, the innermost holding one byte",
         nestedSequences(1024, hexBytes("30 01 05")), true, true, 1, nullptr, -1},
        {"malformed inner SEQUENCE, deep", hexBytes("30 06 30 04 02 05 01 02"), true, false, -1,
         nullptr, -1},
        {"malformed inner SEQUENCE, lazily", hexBytes("30 06 30 04 02 05 01 02"), false, true, 1,
         nullptr, 8},
    };
    for (const Asn1ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<ASN1> root = ASN1::decode(bytesOf(c.input), c.deep);
        // A fatal assertion leaves the whole test, so the rows after a mismatch are not run. The
        // explicit bool conversion lets the pointer be compared with the expected flag.
        ASSERT_EQ(static_cast<bool>(root), c.parses);
        if (!root) {
            continue;
        }
        // The root is split by decode itself in both modes; laziness begins with its children.
        EXPECT_TRUE(root->isExpanded());
        if (c.children >= 0) {
            EXPECT_EQ(root->childCount(), c.children);
        }
        if (c.value != nullptr) {
            EXPECT_EQ(hexOf(root->getValue()), c.value);
        }
        // For a root this length includes bytes that followed the element: 30 03 02 01 05 AA BB
        // counts 7, although the element itself ends after 5.
        if (c.encodedLength >= 0) {
            EXPECT_EQ(root->getEncoded().length(), c.encodedLength);
        }
    }
}

TEST(Asn1Parse, AnIndefiniteRootKeepsItsEndOfContentsOutOfItsChildren) {
    CountedPtr<ASN1> root = ASN1::decode(fromHex("30 80 02 01 05 00 00"), true);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isIndefinite());
    // The root's content also holds the closing 00 00, so the count shows that the pair is not
    // mistaken for a second child with tag 0 and no content.
    ASSERT_EQ(root->childCount(), 1);
    int32_t value = 0;
    EXPECT_TRUE(root->child(0).getInt32(value));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(hexOf(root->child(0).getEncoded()), "02 01 05");
}

TEST(Asn1Parse, ALazySplitThatFailsLaterLeavesTheNodeEmptyAndAskableAgain) {
    // The outer SEQUENCE holds 30 04 02 05 01 02 and then 02 00. Both headers fit their parent, so
    // the root splits into two children. The damage lies one level down, where an INTEGER
    // announces five octets and two are left.
    CountedPtr<ASN1> root = ASN1::decode(fromHex("30 08 30 04 02 05 01 02 02 00"), false);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->childCount(), 2);
    ASN1& inner = root->child(0);
    EXPECT_FALSE(inner.isExpanded());
    // Asking for the count triggers the split, which fails here. The caller sees 0 children, just
    // as with an empty SEQUENCE; only isExpanded or ensureExpanded tells the two apart.
    EXPECT_EQ(inner.childCount(), 0);
    EXPECT_EQ(inner.childWithTag(0, 0x02), nullptr);
    EXPECT_FALSE(inner.isValidIndex(0));
    // The failure is not remembered as a finished split: a repeated request reports false again
    // and the node still counts as unexpanded.
    EXPECT_FALSE(inner.ensureExpanded(true));
    EXPECT_FALSE(inner.isExpanded());
    // Its neighbour, a primitive, is complete as it stands.
    EXPECT_TRUE(root->child(1).isExpanded());
    // The lookup needs both the position and the tag to match. Index 1 is an INTEGER, so asking
    // there for 0x30 gives null, and so does index 2, which is past the end.
    EXPECT_NE(root->childWithTag(1, 0x02), nullptr);
    EXPECT_EQ(root->childWithTag(1, 0x30), nullptr);
    EXPECT_EQ(root->childWithTag(2, 0x02), nullptr);
}

TEST(Asn1Parse, ALazyParseSplitsInnerNodesOnlyWhenAskedAndReadsTheSameTree) {
    const ByteArray input = fromHex("30 0A 30 03 02 01 07 31 03 02 01 08");
    CountedPtr<ASN1> lazy = ASN1::decode(input, false);
    CountedPtr<ASN1> deep = ASN1::decode(input, true);
    ASSERT_TRUE(lazy && deep);
    // This has to be checked before the loop below, because childCount splits a lazy node as a
    // side effect and would make both trees look alike.
    EXPECT_FALSE(lazy->child(0).isExpanded());
    EXPECT_TRUE(deep->child(0).isExpanded());
    for (int64_t i = 0; i < 2; ++i) {
        int32_t fromLazy = 0;
        int32_t fromDeep = 0;
        ASSERT_EQ(lazy->child(i).childCount(), 1);
        EXPECT_TRUE(lazy->child(i).child(0).getInt32(fromLazy));
        EXPECT_TRUE(deep->child(i).child(0).getInt32(fromDeep));
        EXPECT_EQ(fromLazy, fromDeep);
    }
}

TEST(Asn1Parse, RawLengthAndSkipOperations) {
    // `available` is passed separately from the bytes so that a row can offer the decoder less
    // than the text contains. The last three columns are compared only where `ok` is true.
    struct LengthCase {
        const char* bytes;
        int64_t available;
        bool ok;
        int64_t length;
        int64_t octets;
        bool indefinite;
    };
    // The octet 80 reports a length of 128 together with the indefinite flag, so callers must look
    // at the flag before they use the length. The four-octet form is accepted up to 7F FF FF FF,
    // and 80 00 00 00 is refused. The row 82 01 00 has all its bytes in memory but only 2 declared
    // available, so it must fail without relying on the third.
    const LengthCase cases[] = {
        {"05", 1, true, 5, 1, false},
        {"80", 1, true, 128, 1, true},
        {"81 05", 2, true, 5, 2, false},
        {"84 7F FF FF FF", 5, true, 0x7FFFFFFF, 5, false},
        {"84 80 00 00 00", 5, false, 0, 0, false},
        {"85 00 00 00 00 01", 6, false, 0, 0, false},
        {"82 01 00", 2, false, 0, 0, false},
        {"05", 0, false, 0, 0, false},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string bytes = hexBytes(c.bytes);
        int64_t length = 0;
        int64_t octets = 0;
        bool indefinite = false;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        ASSERT_EQ(ASN1::decodeLength(data, c.available, length, octets, indefinite), c.ok);
        if (c.ok) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(octets, c.octets);
            EXPECT_EQ(indefinite, c.indefinite);
        }
    }
    int64_t length = 0;
    int64_t octets = 0;
    bool indefinite = false;
    // A null pointer is refused even though the count claims that one byte is available.
    EXPECT_FALSE(ASN1::decodeLength(nullptr, 1, length, octets, indefinite));

    // The bytes are an INTEGER of 3 octets, an empty indefinite SEQUENCE of 4 (30 80 00 00), an
    // end-of-contents pair of 2 and a leftover FF. Skipped as indefinite content, the cursor must
    // stop after 3 + 4 + 2 = 9 and leave FF unread.
    const std::string content = hexBytes("02 01 05 30 80 00 00 00 00 FF");
    const auto* start = reinterpret_cast<const unsigned char*>(content.data());
    const unsigned char* cursor = start;
    // For definite content the cursor simply moves by the given length.
    EXPECT_TRUE(ASN1::skipContent(cursor, 3, false));
    EXPECT_EQ(cursor - start, 3);
    cursor = start;
    EXPECT_TRUE(ASN1::skipContent(cursor, static_cast<int64_t>(content.size()), true));
    EXPECT_EQ(cursor - start, 9);
    cursor = start;
    // Seven octets reach just past the inner SEQUENCE. Its 00 00 belongs to it and must not be
    // taken as the end of the outer content, so the skip runs out of input and fails.
    EXPECT_FALSE(ASN1::skipContent(cursor, 7, true));
}

TEST(Asn1Integer, GetInt32KeepsTheLastFourOctetsWithoutSignExtension) {
    struct IntegerCase {
        const char* element;
        bool ok;
        int32_t value;
    };
    // The octets are shifted into 32 bits, so a short value is not sign-extended: FF gives 255,
    // not -1. With five octets the first one drops out and 01 02 03 04 05 gives 0x02030405. Four
    // octets fill the word, which is why FF FF FF FE does read as -2. An INTEGER without content
    // gives 0.
    const IntegerCase cases[] = {
        {"02 01 05", true, 5},           {"02 01 FF", true, 255},
        {"02 02 01 00", true, 256},      {"02 05 01 02 03 04 05", true, 0x02030405},
        {"02 04 FF FF FF FE", true, -2}, {"02 00", true, 0},
        {"04 01 05", false, 77},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.element);
        CountedPtr<ASN1> node = ASN1::decode(fromHex(c.element), true);
        ASSERT_TRUE(node);
        // The 77 is a marker: the OCTET STRING row expects it back, which shows that a refused
        // read leaves the caller's variable alone.
        int32_t value = 77;
        EXPECT_EQ(node->getInt32(value), c.ok);
        EXPECT_EQ(value, c.value);
    }
}

TEST(Asn1Encode, AppendChildReencodesTheParent) {
    CountedPtr<ASN1> integer = ASN1::decode(fromHex("02 01 05"), true);
    ASSERT_TRUE(integer);
    ASN1 sequence(0x30);
    EXPECT_EQ(hexOf(sequence.getEncoded()), "30 00");
    ASSERT_TRUE(sequence.appendChild(*integer));
    // The append has brought the parent's encoding up to date before it returns; no call to
    // getEncoded was needed in between.
    EXPECT_FALSE(sequence.isModified());
    EXPECT_EQ(hexOf(sequence.getEncoded()), "30 03 02 01 05");
    EXPECT_EQ(hexOf(sequence.getValue()), "02 01 05");
    EXPECT_EQ(sequence.encodedLength(), 5);
    EXPECT_EQ(sequence.contentLength(), 3);

    // Appending the node to itself is refused; appending one of its own children is not.
    EXPECT_FALSE(sequence.appendChild(sequence));
    // The argument refers into the parent's own child list while that list grows, so appendChild
    // must cope with a source that it holds itself. The content doubles from 3 to 6 octets.
    ASSERT_TRUE(sequence.appendChild(sequence.child(0)));
    EXPECT_EQ(hexOf(sequence.getEncoded()), "30 06 02 01 05 02 01 05");
}

TEST(Asn1Encode, BuildsTheDigestInfoOfRfc8017) {
    // DigestInfo for SHA-256 (RFC 8017, section 9.2, note 1): its prefix is fixed.
    ByteArray oid;
    ASSERT_TRUE(ASN1::oidFromText("2.16.840.1.101.3.4.2.1", oid));
    // oidFromText delivers a whole element, tag and length included, so its result can be decoded
    // directly into a node.
    CountedPtr<ASN1> oidNode = ASN1::decode(oid, true);
    ASSERT_TRUE(oidNode);
    ASN1 algorithm(0x30);
    ASSERT_TRUE(algorithm.appendChild(*oidNode));
    // A node made from a tag alone has empty content, which gives the NULL parameters 05 00.
    ASSERT_TRUE(algorithm.appendChild(ASN1(0x05)));
    const std::string digest(32, '\xAB');
    ASN1 digestInfo(0x30);
    ASSERT_TRUE(digestInfo.appendChild(algorithm));
    ASSERT_TRUE(digestInfo.appendChild(ASN1(0x04, digest.data(), 32)));
    // The outer length 0x31 is 49: the algorithm SEQUENCE takes 2 + 13 = 15 octets and the OCTET
    // STRING 2 + 32 = 34.
    const std::string expected =
        hexBytes("30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20") + digest;
    EXPECT_EQ(hexOf(digestInfo.getEncoded()), hexOf(bytesOf(expected)));
    // What was built reads back as the same tree.
    CountedPtr<ASN1> reread = ASN1::decode(digestInfo.getEncoded(), true);
    ASSERT_TRUE(reread);
    EXPECT_TRUE(reread->equals(digestInfo));
    EXPECT_EQ(reread->child(0).childCount(), 2);
}

TEST(Asn1Encode, CopiesUnmodifiedNodesAsTheyStandAndWritesIndefiniteOnesWithTheirEnd) {
    // A parsed root is copied without the bytes that followed it, and with its own length
    // octets even where they are not minimal.
    CountedPtr<ASN1> trailing = ASN1::decode(fromHex("30 03 02 01 05 AA BB"), true);
    CountedPtr<ASN1> nonMinimal = ASN1::decode(fromHex("30 81 03 02 01 05"), true);
    ASSERT_TRUE(trailing && nonMinimal);
    ASN1 outer(0x31);
    ASSERT_TRUE(outer.appendChild(*trailing));
    ASSERT_TRUE(outer.appendChild(*nonMinimal));
    // The content length 0B is 11, made of 5 octets from the first child, without AA BB, and 6
    // from the second, which keeps its 81 03. Re-encoding the second child with a minimal length
    // would give 10.
    EXPECT_EQ(hexOf(outer.getEncoded()), "31 0B 30 03 02 01 05 30 81 03 02 01 05");

    // A modified indefinite node keeps its form: 0x80, its children, end-of-contents.
    CountedPtr<ASN1> indefinite = ASN1::decode(fromHex("30 80 02 01 05 00 00"), true);
    ASSERT_TRUE(indefinite);
    // The new child must land in front of the closing 00 00. Adding it at the end of the old
    // content would put it behind the end-of-contents pair, and the reread below would find one
    // child instead of two.
    ASSERT_TRUE(indefinite->appendChild(ASN1(0x02, "\x06", 1)));
    EXPECT_EQ(hexOf(indefinite->getEncoded()), "30 80 02 01 05 02 01 06 00 00");
    CountedPtr<ASN1> reread = ASN1::decode(indefinite->getEncoded(), true);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->childCount(), 2);

    // A node with tag 0 counts as indefinite from the start, yet it encodes as the plain pair 00
    // 00, without an 0x80 octet.
    ASN1 endOfContents(0x00);
    EXPECT_TRUE(endOfContents.isIndefinite());
    EXPECT_EQ(hexOf(endOfContents.getEncoded()), "00 00");
}

TEST(Asn1Encode, ElementsFromBytesGetTheShortestHeader) {
    struct HeaderCase {
        int64_t length;
        int64_t headerLength;
        const char* lengthOctets;
    };
    // The rows sit on both sides of each step in header size. A length up to 127 fits the single
    // octet; 128 needs 81 80, 256 needs 82 01 00, and 1 << 24 is the first to need four length
    // octets.
    const HeaderCase cases[] = {
        {0, 2, "00"},
        {127, 2, "7F"},
        {128, 3, "81 80"},
        {255, 3, "81 FF"},
        {256, 4, "82 01 00"},
        {65535, 4, "82 FF FF"},
        {65536, 5, "83 01 00 00"},
        {(1 << 24) - 1, 5, "83 FF FF FF"},
        {1 << 24, 6, "84 01 00 00 00"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string content(static_cast<size_t>(c.length), '\x5A');
        ASN1 node(0x04, content.data(), c.length);
        ASSERT_TRUE(node.isValid());
        const ByteArray& encoded = node.getEncoded();
        ASSERT_EQ(encoded.length(), c.headerLength + c.length);
        // The slice starts from encoded.offset() because positions are counted in the underlying
        // buffer, not from the start of the array. Adding 1 skips the tag, so a header of 4 octets
        // leaves the three length octets, such as 82 01 00.
        EXPECT_EQ(hexOf(ByteArray(encoded, encoded.offset() + 1, c.headerLength - 1)),
                  c.lengthOctets);
        EXPECT_EQ(node.getValue().length(), c.length);
        EXPECT_EQ(node.encodedLength(), c.headerLength + c.length);
    }
    EXPECT_FALSE(ASN1(0x04, nullptr, 3).isValid());
}

TEST(Asn1Encode, EqualityNeedsAnEncodingAndCopiesOfInvalidNodesFail) {
    ASN1 first;
    ASN1 second;
    // Two default nodes have no encoding to compare, so they are unequal although nothing
    // distinguishes them.
    EXPECT_FALSE(first.equals(second));
    // A default node has nothing to split.
    EXPECT_FALSE(first.ensureExpanded(true));
    EXPECT_EQ(first.childCount(), 0);

    ASN1 invalid(0x04, nullptr, 1);
    ASSERT_FALSE(invalid.isValid());
    ASN1 target(0x30);
    // A failed copy must leave the target usable. The last check of this test, after the refused
    // append as well, still finds the empty SEQUENCE 30 00.
    EXPECT_FALSE(target.copyFrom(invalid));
    EXPECT_TRUE(target.isValid());
    EXPECT_FALSE(ASN1(invalid).isValid());
    EXPECT_FALSE(target.appendChild(invalid));
    EXPECT_EQ(hexOf(target.getEncoded()), "30 00");
}

TEST(Asn1Oid, ReadsDottedTextAndMeasuresIt) {
    CountedPtr<ASN1> oid = ASN1::decode(fromHex("06 09 2A 86 48 86 F7 0D 01 01 0B"), true);
    ASSERT_TRUE(oid);
    int64_t length = 0;
    // With a null buffer the call only measures. The 21 it reports leaves out the terminator, so a
    // caller has to allocate one character more.
    ASSERT_TRUE(oid->getOidText(nullptr, length));
    EXPECT_EQ(length, 21);

    char small[21];
    int64_t capacity = sizeof(small);
    // Room for the 21 characters alone is not enough: the terminator needs a place too, and the
    // call refuses instead of cutting the text short.
    EXPECT_FALSE(oid->getOidText(small, capacity));
    char exact[22];
    capacity = sizeof(exact);
    ASSERT_TRUE(oid->getOidText(exact, capacity));
    EXPECT_STREQ(exact, "1.2.840.113549.1.1.11");

    StringBuffer text;
    ASSERT_TRUE(oid->getOidString(text));
    EXPECT_STREQ(text.text(), "1.2.840.113549.1.1.11");

    // The wide text replaces, and frees, what the pointer held.
    wchar_t* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t)));
    ASSERT_NE(wide, nullptr);
    wide[0] = L'\0';
    // The pointer is passed by reference and its one-character block could not hold this text, so
    // it points to a new block afterwards. Since the old block is freed by the call, it has to
    // come from malloc, not from the stack.
    ASSERT_TRUE(oid->getOidWideString(wide));
    EXPECT_STREQ(wide, L"1.2.840.113549.1.1.11");
    std::free(wide);
}

TEST(Asn1Oid, NarrowTextRefusesWhatWideTextTakes) {
    struct OidCase {
        const char* content;
        const char* narrow;   // null: refused
        const wchar_t* wide;  // null: refused
    };
    // The first octet is taken alone, even with its high bit set: 8F is 143, and 143 - 80 = 63
    // gives 2.63. The narrow form refuses an arc padded with a leading 80, one above 2^32 - 1 and
    // one that never ends. The wide form skips the padding, wraps 2^32 to 0 and drops the
    // unfinished arc, so the two texts are not interchangeable for such input.
    const OidCase cases[] = {
        {"55 04 03", "2.5.4.3", L"2.5.4.3"},
        {"78", "2.40", L"2.40"},
        {"8F 01", "2.63.1", L"2.63.1"},
        {"2A 80 01", nullptr, L"1.2.1"},
        {"2A 8F FF FF FF 7F", "1.2.4294967295", L"1.2.4294967295"},
        {"2A 90 80 80 80 00", nullptr, L"1.2.0"},
        {"2A 86", nullptr, L"1.2"},
    };
    for (const OidCase& c : cases) {
        SCOPED_TRACE(c.content);
        const ByteArray content = fromHex(c.content);
        ASN1 oid(0x06, content);
        char narrow[64] = "untouched";
        int64_t capacity = sizeof(narrow);
        ASSERT_EQ(oid.getOidText(narrow, capacity), c.narrow != nullptr);
        if (c.narrow != nullptr) {
            EXPECT_STREQ(narrow, c.narrow);
        }
        wchar_t wide[64] = L"untouched";
        // The wide capacity counts characters, not bytes, so sizeof(wide) would overstate the
        // room. It is set again here because the narrow call takes the same variable by reference.
        capacity = 64;
        ASSERT_EQ(oid.getOidWideText(wide, capacity), c.wide != nullptr);
        if (c.wide != nullptr) {
            EXPECT_STREQ(wide, c.wide);
        }
    }
    ASN1 empty(0x06, "", 0);
    int64_t length = 0;
    EXPECT_FALSE(empty.getOidText(nullptr, length));
    EXPECT_FALSE(empty.getOidWideText(nullptr, length));
}

TEST(Asn1Oid, TextToEncodingAndBack) {
    struct TextCase {
        const char* text;
        const char* encoding;  // null: refused
        const char* readBack;  // null: the text itself
    };
    // The first two arcs share one octet: 1 * 40 + 2 = 42 is 2A, and 2 * 40 + 16 = 96 is 60. Later
    // arcs go out in groups of 7 bits, so 113549 = 6 * 16384 + 119 * 128 + 13 becomes 86 F7 0D.
    // Empty parts, leading blanks, a plus sign and a trailing letter are tolerated, which is why
    // some rows read back differently. Arcs above 2^31 - 1, negative arcs and texts with fewer
    // than two arcs are refused.
    const TextCase cases[] = {
        {"1.2.840.113549.1.1.11", "06 09 2A 86 48 86 F7 0D 01 01 0B", nullptr},
        {"2.16.840.1.101.3.4.2.1", "06 09 60 86 48 01 65 03 04 02 01", nullptr},
        {"1..2.3", "06 02 2A 03", "1.2.3"},
        {".1.2.3.", "06 02 2A 03", "1.2.3"},
        {" 1. +2.3x", "06 02 2A 03", "1.2.3"},
        {"1.2", "06 01 2A", nullptr},
        {"1.2.2147483647", "06 06 2A 87 FF FF FF 7F", nullptr},
        {"1.2.2147483648", nullptr, nullptr},
        {"1.2.99999999999999999999", nullptr, nullptr},
        {"1.256.3", nullptr, nullptr},
        {"1.2.-5", nullptr, nullptr},
        {"1", nullptr, nullptr},
        {"1.", nullptr, nullptr},
        {"123", nullptr, nullptr},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        ByteArray out;
        ASSERT_EQ(ASN1::oidFromText(c.text, out), c.encoding != nullptr);
        if (c.encoding == nullptr) {
            EXPECT_TRUE(out.isNull());
            continue;
        }
        EXPECT_EQ(hexOf(out), c.encoding);
        CountedPtr<ASN1> node = ASN1::decode(out, true);
        ASSERT_TRUE(node);
        StringBuffer text;
        ASSERT_TRUE(node->getOidString(text));
        EXPECT_STREQ(text.text(), c.readBack != nullptr ? c.readBack : c.text);
    }
    ByteArray out;
    EXPECT_FALSE(ASN1::oidFromText(nullptr, out));

    // 125 octets of content fit one short-form length; 126 do not.
    std::string longest = "1.2";
    for (int i = 0; i < 124; ++i) {
        longest += ".1";
    }
    ASSERT_TRUE(ASN1::oidFromText(longest.c_str(), out));
    // The arcs 1.2 share one octet and the 124 further arcs take one each, giving 125 octets of
    // content; tag and length bring the element to 127.
    EXPECT_EQ(out.length(), 127);
    EXPECT_FALSE(ASN1::oidFromText((longest + ".1").c_str(), out));
}

TEST(Asn1Time, ReadsUtcAndGeneralizedTime) {
    struct TimeCase {
        const char* text;
        bool ok;
        int64_t seconds;  // from `date -u -d ... +%s`
    };
    // Two-digit years up to 50 are read as 20xx and later ones as 19xx; results before 1970 or in
    // 3001 are refused. An offset is subtracted to reach UTC: midnight on 1 January 2030 at +0130
    // is 1893456000 - 5400 = 1893450600. In +013Z only the hour counts, so 3600 is subtracted.
    // Fractions of a second are dropped, not rounded.
    const TimeCase cases[] = {
        {"491231235959Z", true, 2524607999},
        {"500101000000Z", true, 2524608000},  // 2050, where RFC 5280 says 1950
        {"510101000000Z", false, 0},          // 1951 fails the range
        {"691231235959Z", false, 0},
        {"700101000000Z", true, 0},
        {"991231235959Z", true, 946684799},
        {"4912312359Z", true, 2524607940},
        {"20240229120000Z", true, 1709208000},
        {"20230229120000Z", false, 0},
        {"20000229000000Z", true, 951782400},
        {"21000229000000Z", false, 0},
        {"30000101000000Z", true, 32503680000},
        {"30010101000000Z", false, 0},
        {"19691231235959Z", false, 0},
        {"300101000000+0130", true, 1893456000 - 5400},
        {"300101000000-0130", true, 1893456000 + 5400},
        {"300101000000+013Z", true, 1893456000 - 3600},
        {"300101000000+2500", false, 0},
        {"300101000000+0160", false, 0},
        {"300101000000X0130", false, 0},
        {"491231235959.123Z", true, 2524607999},
        {"491231235959,999Z", true, 2524607999},
        {"30010100000Z", false, 0},    // 12 characters
        {"250101000000Z0", false, 0},  // 14 characters
        {"250132000000Z", false, 0},
        {"251301000000Z", false, 0},
        {"250101240000Z", false, 0},
        {"250101006000Z", false, 0},
        {"250101000060Z", false, 0},
        {"2501010000+0Z", false, 0},
        {"25010100000 Z", false, 0},
        {"250101000000z", false, 0},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The node has the UTCTime tag 0x17 in every row, even with a four-digit year, so the rows
        // show that the form of the year is told from the text and not from the tag.
        ASN1 time(0x17, c.text, static_cast<int64_t>(std::char_traits<char>::length(c.text)));
        // A marker other than 0 is needed because 0 is a real result, the one for 700101000000Z. A
        // refused text must leave the marker in place.
        int64_t seconds = -12345;
        ASSERT_EQ(time.getTime(seconds), c.ok);
        EXPECT_EQ(seconds, c.ok ? c.seconds : -12345);
    }
}

// openssl asn1parse's names of the tags that certificates and CMS files use.
std::string opensslTagName(uint8_t tag) {
    // The low five bits are the number and the top two the class. Bit 0x20, constructed, is left
    // out because dumpLine prints it separately: 0x30 gives number 16, SEQUENCE, and 0xA0 gives
    // "cont [ 0 ]".
    const int number = tag & 0x1F;
    switch (tag & 0xC0) {
        case 0x80:
            return "cont [ " + std::to_string(number) + " ]";
        case 0x40:
            return "appl [ " + std::to_string(number) + " ]";
        case 0xC0:
            return "priv [ " + std::to_string(number) + " ]";
        default:
            break;
    }
    switch (number) {
        case 0:
            return "EOC";
        case 1:
            return "BOOLEAN";
        case 2:
            return "INTEGER";
        case 3:
            return "BIT STRING";
        case 4:
            return "OCTET STRING";
        case 5:
            return "NULL";
        case 6:
            return "OBJECT";
        case 10:
            return "ENUMERATED";
        case 12:
            return "UTF8STRING";
        case 16:
            return "SEQUENCE";
        case 17:
            return "SET";
        case 19:
            return "PRINTABLESTRING";
        case 20:
            return "T61STRING";
        case 22:
            return "IA5STRING";
        case 23:
            return "UTCTIME";
        case 24:
            return "GENERALIZEDTIME";
        case 30:
            return "BMPSTRING";
        default:
            // This wording matches nothing openssl prints, so a tag missing from the list makes
            // the comparison fail and shows its number.
            return "unnamed universal " + std::to_string(number);
    }
}

std::string dumpLine(int64_t offset, int depth, int64_t headerLength, const std::string& length,
                     bool constructed, const std::string& name) {
    // Both the tree walk and the parsed openssl output pass through this one format, so openssl's
    // column padding cannot cause a difference. The SEQUENCE 30 03 02 01 05 gives "0:d=0 hl=2 l=3
    // cons SEQUENCE". The length is text because it may be "inf".
    std::ostringstream line;
    line << offset << ":d=" << depth << " hl=" << headerLength << " l=" << length << ' '
         << (constructed ? "cons" : "prim") << ' ' << name;
    return line.str();
}

// One line per node, as asn1parse prints them: an indefinite node's end-of-contents pair
// shows as a line of its own after its children. Reads children through childCount, so a
// lazy tree is split as it is walked.
void dumpNode(ASN1& node, int64_t base, int depth, std::vector<std::string>& lines) {
    const ByteArray& encoded = node.getEncoded();
    const ByteArray& value = node.getValue();
    // Offsets count from the start of the underlying buffer, so `base` is taken off to match
    // openssl's, which start at 0. The header length is the distance between the start of the
    // element and that of its content.
    lines.push_back(dumpLine(encoded.offset() - base, depth, value.offset() - encoded.offset(),
                             node.isIndefinite() ? "inf" : std::to_string(value.length()),
                             node.isConstructed(), opensslTagName(node.tag())));
    for (int64_t i = 0; i < node.childCount(); ++i) {
        dumpNode(node.child(i), base, depth + 1, lines);
    }
    if (node.isIndefinite()) {
        // The content of an indefinite node includes its end-of-contents pair, so the pair starts
        // two octets before the end of the content. For 30 80 02 01 05 00 00 that is 2 + 5 - 2 =
        // 5, one level deeper than the node.
        lines.push_back(
            dumpLine(value.offset() + value.length() - 2 - base, depth + 1, 2, "0", false, "EOC"));
    }
}

std::vector<std::string> opensslDump(const std::string& text) {
    static const std::regex kLine(
        R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+|inf)\s+(cons|prim):\s*(.*)$)");
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        // Printed values may run over several lines; only entries start with an offset.
        if (!std::regex_match(line, match, kLine)) {
            continue;
        }
        std::string name = match[6];
        // The name ends at the first double blank or colon, whichever comes first, so single
        // blanks as in "BIT STRING" survive. Where neither occurs, find gives npos, the largest
        // value, and substr keeps the whole text.
        name = name.substr(0, std::min(name.find("  "), name.find(':')));
        while (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
        lines.push_back(dumpLine(std::stoll(match[1]), std::stoi(match[2]), std::stoll(match[3]),
                                 match[4], match[5] == "cons", name));
    }
    return lines;
}

// The tree built again from nothing: primitives from their content, constructed nodes from a
// tag and appended children, indefinite where the input was.
ASN1 rebuild(ASN1& node) {
    if (!node.isConstructed()) {
        return ASN1(node.tag(), node.getValue());
    }
    ASN1 built(node.tag());
    // The flag is set before any child goes in, because appendChild re-encodes the parent each
    // time and has to know which form to write.
    built.setFlags(ASN1::kIndefinite, node.isIndefinite());
    for (int64_t i = 0; i < node.childCount(); ++i) {
        // The recursion finishes a child, with its own children, before it is appended.
        // End-of-contents pairs are not among the children, so the encoder has to supply them.
        EXPECT_TRUE(built.appendChild(rebuild(node.child(i))));
    }
    return built;
}

TEST(Asn1Fixtures, DeepAndLazyTreesMatchOpensslAsn1parseAndEncodeBackToTheInput) {
    const std::filesystem::path folder = test_support::certificateFixturesDir() + "/asn1";
    std::vector<std::filesystem::path> files;
    // Each .der file is paired by its stem with an .asn1parse file that holds openssl's output for
    // it.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".der") {
            files.push_back(entry.path());
        }
    }
    // Without this check an empty folder would let the test pass with nothing compared.
    ASSERT_FALSE(files.empty()) << folder;
    bool sawIndefinite = false;
    for (const std::filesystem::path& file : files) {
        const std::string name = file.stem().string();
        SCOPED_TRACE(name);
        const ByteArray input = bytesOf(asn1_test::fixtureBytes("asn1/" + name + ".der"));
        const std::vector<std::string> expected =
            opensslDump(asn1_test::fixtureBytes("asn1/" + name + ".asn1parse"));
        // An empty list here would mean that no line of the openssl text matched the pattern.
        ASSERT_FALSE(expected.empty());

        for (bool deep : {true, false}) {
            SCOPED_TRACE(deep ? "deep" : "lazy");
            CountedPtr<ASN1> root = ASN1::decode(input, deep);
            ASSERT_TRUE(root);
            std::vector<std::string> lines;
            // The input's own offset serves as the base. The walk also splits every constructed
            // node of the lazy tree, so the rebuild below starts from the same state in both
            // modes.
            dumpNode(*root, input.offset(), 0, lines);
            EXPECT_EQ(lines, expected);
            sawIndefinite = sawIndefinite || root->isIndefinite();

            ASN1 built = rebuild(*root);
            // Equality with the input holds only for fixtures whose definite lengths are minimal,
            // since nodes built from scratch get the shortest header.
            EXPECT_EQ(hexOf(built.getEncoded()), hexOf(input));
        }
    }
    // This makes sure that the indefinite branches of dumpNode and rebuild were really exercised
    // by at least one root.
    EXPECT_TRUE(sawIndefinite) << "the streamed CMS file is among the fixtures";
}

}  // namespace
