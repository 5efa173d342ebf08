// Distinguished names as text: the attribute table, quoting, the string types, the growth of
// the text buffer, openssl's own text of the subjects of certificates it made, and the
// comparison with a list of expected attribute values.

#include "crypto/pki/NameText.h"

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "crypto/core/ASN1.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/pubkey/MpIntTestSupport.h"
#include "support/LocaleGuard.h"
#include "support/PythonOracle.h"

namespace {

using asn1_test::bytesOf;
using asn1_test::derElement;

// Builds distinguished names in memory from OID, tag and value records and checks two uses of the
// decoded tree: NameToText, which renders it into a heap string, and MatchNameAttributes, which
// compares it with a list of expected values. nameOf supplies most of the trees, and textOf wraps
// the rendering and frees its string. The steps underneath, such as AttributeShortName,
// AppendWideText, FormatAttributeValue and FindNameAttribute, also have direct tests, so a failure
// can be located. TeletexString values convert through the locale, so their test sets one before
// rendering.
constexpr uint8_t kUtf8String = 0x0C;
constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kTeletexString = 0x14;
constexpr uint8_t kBmpString = 0x1E;

// Tag and value are independent, so a test can pair a string type with bytes that are invalid for
// it, such as a lone FF in a UTF8String.
struct NameAttribute {
    const char* oid;
    uint8_t tag;
    std::string value;
};
using NameRdn = std::vector<NameAttribute>;

// The result is the complete OID element with tag and length, not just its content: callers decode
// it on its own or put it straight into a SEQUENCE.
std::string oidElement(const char* dotted) {
    ByteArray oid;
    EXPECT_TRUE(ASN1::oidFromText(dotted, oid)) << dotted;
    return std::string(reinterpret_cast<const char*>(oid.data()),
                       static_cast<size_t>(oid.length()));
}

// SEQUENCE OF SET OF SEQUENCE { OID, value }.
CountedPtr<ASN1> nameOf(const std::vector<NameRdn>& rdns) {
    // Built from the inside out, because each derElement call needs its finished content to write
    // the length. No RDNs give an empty SEQUENCE and an RDN without pairs gives an empty SET, two
    // inputs that the matching test tells apart.
    std::string content;
    for (const NameRdn& rdn : rdns) {
        std::string pairs;
        for (const NameAttribute& a : rdn) {
            // Pairs stay in the order given; they are not sorted as DER requires of a SET OF. The
            // expected texts depend on this order.
            pairs += derElement(0x30, oidElement(a.oid) + derElement(a.tag, a.value));
        }
        content += derElement(0x31, pairs);
    }
    CountedPtr<ASN1> name = ASN1::decode(bytesOf(derElement(0x30, content)), true);
    EXPECT_TRUE(name);
    return name;
}

std::wstring textOf(ASN1& name) {
    // Has to start as null, since NameToText replaces whatever string the pointer already holds.
    wchar_t* text = nullptr;
    EXPECT_TRUE(NameToText(name, text));
    // A std::wstring must not be built from null. The marker also keeps a missing text distinct
    // from the empty text expected for a name without RDNs.
    std::wstring result = text != nullptr ? text : L"(null)";
    std::free(text);
    return result;
}

// Big-endian UTF-16 of ASCII text.
std::string bmpOf(const std::string& ascii) {
    // Works for ASCII only, because the high byte is always zero: "ab" becomes 00 61 00 62. A NUL
    // in the input becomes 00 00.
    std::string bytes;
    for (char c : ascii) {
        bytes += '\0';
        bytes += c;
    }
    return bytes;
}

// Every row of the attribute table, by OID text as the table lists it.
TEST(NameAttributeTable, ShortNameOfEveryRow) {
    const std::pair<const char*, const wchar_t*> rows[] = {
        {"2.5.4.3", L"CN"},
        {"2.5.4.7", L"L"},
        {"2.5.4.10", L"O"},
        {"2.5.4.11", L"OU"},
        {"1.2.840.113549.1.9.1", L"E"},
        {"2.5.4.6", L"C"},
        {"2.5.4.8", L"S"},
        {"2.5.4.9", L"STREET"},
        {"2.5.4.12", L"T"},
        {"2.5.4.42", L"G"},
        {"2.5.4.43", L"I"},
        {"2.5.4.4", L"SN"},
        {"2.5.4.5", L"SERIALNUMBER"},
        {"0.9.2342.19200300.100.1.25", L"DC"},
        {"2.5.4.13", L"Description"},
        {"2.5.4.17", L"PostalCode"},
        {"2.5.4.18", L"POBox"},
        {"2.5.4.20", L"Phone"},
        {"2.5.4.24", L"X21Address"},
        {"2.5.4.46", L"dnQualifier"},
        {"0.9.2342.19200300.100.1.1", L"UID"},
    };
    for (const auto& [oid, shortName] : rows) {
        CountedPtr<ASN1> node = ASN1::decode(bytesOf(oidElement(oid)), true);
        ASSERT_TRUE(node);
        const wchar_t* found = AttributeShortName(*node);
        ASSERT_NE(found, nullptr) << oid;
        EXPECT_STREQ(found, shortName) << oid;
    }
    // Near misses: an unlisted sibling, a prefix of the listed OIDs, CN's OID with one more arc,
    // and the neighbour of E's. A lookup that compared only a prefix would wrongly find some of
    // them.
    for (const char* oid : {"2.5.4.99", "2.5.4", "2.5.4.3.1", "1.2.840.113549.1.9.2"}) {
        CountedPtr<ASN1> node = ASN1::decode(bytesOf(oidElement(oid)), true);
        ASSERT_TRUE(node);
        EXPECT_EQ(AttributeShortName(*node), nullptr) << oid;
    }
}

// The outer list holds RDNs and the inner one the pairs of an RDN. The text joins both with ", ",
// so RDN boundaries cannot be seen in it.
struct NameTextCase {
    const char* name;
    std::vector<NameRdn> rdns;
    std::wstring text;
};

TEST(NameText, Rendering) {
    const std::string nul("a\0b", 3);
    // Some literals are split after a hex escape because the escape takes in every hex digit that
    // follows: "\x9F" "e" written as one would read as \x9Fe. A value that cannot be converted
    // yields empty text without quotes and does not stop the attributes after it, as in "CN=,
    // O=ok".
    const NameTextCase cases[] = {
        {"RDNs in certificate order",
         {{{"2.5.4.6", kPrintableString, "AA"}},
          {{"2.5.4.10", kUtf8String, "Org"}},
          {{"2.5.4.3", kUtf8String, "Name"}}},
         L"C=AA, O=Org, CN=Name"},
        {"two pairs in one RDN",
         {{{"2.5.4.3", kUtf8String, "a"}, {"2.5.4.10", kUtf8String, "b"}}},
         L"CN=a, O=b"},
        {"special characters quote",
         {{{"2.5.4.3", kUtf8String, "a,b"}},
          {{"2.5.4.10", kUtf8String, "x+y"}},
          {{"2.5.4.11", kUtf8String, "semi;colon"}},
          {{"2.5.4.7", kUtf8String, "<angle>"}}},
         L"CN=\"a,b\", O=\"x+y\", OU=\"semi;colon\", L=\"<angle>\""},
        {"quote and backslash stay unescaped",
         {{{"2.5.4.3", kUtf8String, "say \"hi\""}}, {{"2.5.4.10", kUtf8String, "back\\slash"}}},
         L"CN=\"say \"hi\"\", O=\"back\\slash\""},
        {"leading and trailing spaces",
         {{{"2.5.4.3", kUtf8String, " lead"}},
          {{"2.5.4.10", kUtf8String, "trail "}},
          {{"2.5.4.11", kUtf8String, "in side"}}},
         L"CN=\" lead\", O=\"trail \", OU=in side"},
        {"empty PrintableString against empty BMPString",
         {{{"2.5.4.3", kPrintableString, ""}}, {{"2.5.4.10", kBmpString, ""}}},
         L"CN=\"\", O="},
        {"BMPString is never quoted",
         {{{"2.5.4.3", kBmpString, bmpOf("a,b")}},
          {{"2.5.4.10", kBmpString, std::string("\x00\xFC\x26\x3A", 4)}}},
         L"CN=a,b, O=\u00FC\u263A"},
        {"an odd last byte of a BMPString is left out",
         {{{"2.5.4.3", kBmpString, bmpOf("ab") + "c"}}},
         L"CN=ab"},
        {"UTF-8",
         {{{"2.5.4.3", kUtf8String,
            "Gr\xC3\xBC\xC3\x9F"
            "e"}}},
         L"CN=Gr\u00FC\u00DFe"},
        {"not UTF-8 gives empty text",
         {{{"2.5.4.3", kUtf8String, "a\xFF"}}, {{"2.5.4.10", kUtf8String, "ok"}}},
         L"CN=, O=ok"},
        {"a NUL character gives empty text",
         {{{"2.5.4.3", kUtf8String, nul}}, {{"2.5.4.10", kBmpString, bmpOf(nul)}}},
         L"CN=, O="},
        {"an attribute outside the table",
         {{{"2.5.4.99", kUtf8String, "x"}}, {{"1.2.3.4", kUtf8String, "y"}}},
         L"OID.Unknown=x, OID.Unknown=y"},
        {"a name without RDNs", {}, L""},
    };
    for (const NameTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<ASN1> name = nameOf(c.rdns);
        ASSERT_TRUE(name);
        EXPECT_EQ(textOf(*name), c.text);
    }
}

TEST(NameText, PairsWithoutTwoChildrenAreSkipped) {
    const std::string pair = derElement(0x30, oidElement("2.5.4.3") + derElement(kUtf8String, "x"));
    // An OID with no value. nameOf cannot produce such a pair, so the name is assembled by hand.
    // The pair is skipped before a separator is written; otherwise the text would begin with ", ".
    const std::string lone = derElement(0x30, oidElement("2.5.4.10"));
    CountedPtr<ASN1> name = ASN1::decode(
        bytesOf(derElement(0x30, derElement(0x31, lone + pair) + derElement(0x31, pair))), true);
    ASSERT_TRUE(name);
    EXPECT_EQ(textOf(*name), L"CN=x, CN=x");
}

TEST(NameText, TeletexStringThroughTheLocale) {
    // Must be in place before textOf runs, as the bytes below are UTF-8 and convert only under a
    // matching locale. FF is invalid there and gives empty text, while a valid empty value is
    // quoted.
    LocaleGuard locale("C.UTF-8");
    CountedPtr<ASN1> name = nameOf({{{"2.5.4.3", kTeletexString,
                                      "Gr\xC3\xBC\xC3\x9F"
                                      "e, x"}},
                                    {{"2.5.4.10", kTeletexString, "\xFF"}},
                                    {{"2.5.4.11", kTeletexString, ""}}});
    ASSERT_TRUE(name);
    EXPECT_EQ(textOf(*name), L"CN=\"Gr\u00FC\u00DFe, x\", O=, OU=\"\"");
}

// A value that does not fit fails the buffer's size; the text grows to 4,096 characters and
// keeps, at that size, the pieces that fitted.
TEST(NameText, TextGrowsTo4096) {
    for (const size_t length : {200u, 300u, 1000u, 4000u}) {
        CountedPtr<ASN1> name = nameOf({{{"2.5.4.3", kUtf8String, std::string(length, 'v')}}});
        ASSERT_TRUE(name);
        EXPECT_EQ(textOf(*name), L"CN=" + std::wstring(length, L'v')) << length;
    }
    // "O=Org, CN=" takes 10 characters, and 4,093 more exceed 4,096. The value is dropped whole,
    // not cut, and NameToText still reports success, so a caller cannot tell from the result that
    // something is left out.
    CountedPtr<ASN1> longest = nameOf(
        {{{"2.5.4.10", kUtf8String, "Org"}}, {{"2.5.4.3", kUtf8String, std::string(4093, 'v')}}});
    ASSERT_TRUE(longest);
    EXPECT_EQ(textOf(*longest), L"O=Org, CN=");
    // The string the caller held is replaced.
    wchar_t* text = static_cast<wchar_t*>(std::malloc(4 * sizeof(wchar_t)));
    ASSERT_TRUE(NameToText(*longest, text));
    std::free(text);
}

TEST(NameText, AppendOnlyWhatFits) {
    // The capacity includes the terminator: three characters plus four plus the NUL fill all 8,
    // and one more character is refused without touching the text.
    wchar_t buffer[8] = L"abc";
    EXPECT_EQ(AppendWideText(buffer, 8, L"defg"), 0);
    EXPECT_STREQ(buffer, L"abcdefg");
    EXPECT_EQ(AppendWideText(buffer, 8, L"h"), kWideTextDoesNotFit);
    EXPECT_STREQ(buffer, L"abcdefg");
    // The opening quote fits, the value does not: the quote stays.
    CountedPtr<ASN1> value = ASN1::decode(bytesOf(derElement(kUtf8String, "a,bcdefg")), true);
    ASSERT_TRUE(value);
    // The comma calls for quotes. The opening quote fits into 6, but the eight characters of the
    // value do not.
    wchar_t small[6] = L"";
    EXPECT_FALSE(FormatAttributeValue(*value, small, 6, true));
    EXPECT_STREQ(small, L"\"");
    // The value is appended to the text already there. With the last argument false the comma
    // causes no quoting, and 3 + 8 characters plus the NUL fit into 16.
    wchar_t enough[16] = L"CN=";
    EXPECT_TRUE(FormatAttributeValue(*value, enough, 16, false));
    EXPECT_STREQ(enough, L"CN=a,bcdefg");
}

// The subjects of certificates made by `openssl req`, against `openssl x509 -subject` in the
// form that agrees with this one (names/cases.txt of the crypto fixtures).
TEST(NameText, AgreesWithOpensslSubjects) {
    const std::vector<std::string> cases =
        test_support::splitLines(mpint_test::cryptoFixture("names/cases.txt"));
    // Without this count an empty or shortened case list would let the loop pass while checking
    // little or nothing.
    ASSERT_EQ(cases.size(), 5u);
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        CountedPtr<ASN1> certificate =
            ASN1::decode(bytesOf(mpint_test::cryptoFixture("names/" + c + ".der")), true);
        ASSERT_TRUE(certificate);
        // TBSCertificate: [0] version (absent from these v1 certificates), serial, signature,
        // issuer, validity, subject.
        ASN1& tbs = certificate->child(0);
        // The subject is the sixth field when a version is present and the fifth when it is not,
        // hence index 5 or 4.
        ASN1& subject = tbs.child(tbs.child(0).tag() == 0xA0 ? 5 : 4);
        std::string expected = mpint_test::cryptoFixture("names/" + c + ".subject");
        ASSERT_EQ(expected.rfind("subject=", 0), 0u) << expected;
        // The second argument is a length, not an end position, so the 8 characters of "subject="
        // come off it. For "subject=CN=x" the newline is at 12, which leaves 4 characters, "CN=x".
        expected = expected.substr(8, expected.find('\n') - 8);
        EXPECT_EQ(textOf(subject), utils::utf8ToWide(expected));
    }
}

// The expected value is the verdict against a list with the single entry CN = V.
struct MatchCase {
    const char* name;
    std::vector<NameRdn> rdns;
    int32_t expected;
};

TEST(NameMatch, AgainstExpectedAttributes) {
    const NameAttributePair cnOnly[] = {{L"CN", L"V"}};
    const NameAttributeList list{1, cnOnly};
    // Attributes that the list does not name turn an exact match into one with extras, but only if
    // the listed CN was found: O = V alone differs. With several CNs the later one replaces the
    // earlier verdict, so W then V is exact and V then W differs. The value with a NUL guards
    // against a comparison that stops at that character and sees just V.
    const MatchCase cases[] = {
        {"C and CN = V",
         {{{"2.5.4.6", kPrintableString, "AA"}}, {{"2.5.4.3", kUtf8String, "V"}}},
         kNameMatchWithExtras},
        {"only CN = V", {{{"2.5.4.3", kUtf8String, "V"}}}, kNameMatchExact},
        {"CN of another value", {{{"2.5.4.3", kUtf8String, "W"}}}, kNameMatchDiffers},
        {"no CN", {{{"2.5.4.10", kUtf8String, "V"}}}, kNameMatchDiffers},
        {"the last CN decides",
         {{{"2.5.4.3", kUtf8String, "W"}}, {{"2.5.4.3", kUtf8String, "V"}}},
         kNameMatchExact},
        {"a later CN overrides",
         {{{"2.5.4.3", kUtf8String, "V"}}, {{"2.5.4.3", kUtf8String, "W"}}},
         kNameMatchDiffers},
        {"only the first pair of an RDN counts",
         {{{"2.5.4.10", kUtf8String, "O"}, {"2.5.4.3", kUtf8String, "V"}}},
         kNameMatchDiffers},
        {"values compare unquoted", {{{"2.5.4.3", kUtf8String, " V"}}}, kNameMatchDiffers},
        {"a CN with a NUL after V",
         {{{"2.5.4.3", kUtf8String, std::string("V\0x", 3)}}},
         kNameMatchDiffers},
        {"no RDN", {}, kNameMatchNothingToMatch},
        {"an empty RDN", {{}}, kNameMatchMalformed},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<ASN1> name = nameOf(c.rdns);
        ASSERT_TRUE(name);
        EXPECT_EQ(MatchNameAttributes(name.get(), &list), c.expected);
    }

    CountedPtr<ASN1> name = nameOf({{{"2.5.4.3", kUtf8String, "V"}}});
    EXPECT_EQ(MatchNameAttributes(nullptr, &list), kNameMatchNothingToMatch);
    EXPECT_EQ(MatchNameAttributes(name.get(), nullptr), kNameMatchNothingToMatch);
    // The array is filled but the count is zero, and the count decides: there is nothing to match,
    // as with a null name or a null list.
    const NameAttributeList empty{0, cnOnly};
    EXPECT_EQ(MatchNameAttributes(name.get(), &empty), kNameMatchNothingToMatch);

    // Attributes outside the table are named by their dotted OID; BMPStrings by their text.
    const NameAttributePair byOid[] = {{L"2.5.4.99", L"x"}, {L"O", L"Org"}};
    // The count must agree with the array, since the list carries only a pointer and cannot check
    // it.
    const NameAttributeList oidList{2, byOid};
    CountedPtr<ASN1> unknown =
        nameOf({{{"2.5.4.99", kUtf8String, "x"}}, {{"2.5.4.10", kBmpString, bmpOf("Org")}}});
    EXPECT_EQ(MatchNameAttributes(unknown.get(), &oidList), kNameMatchExact);
}

TEST(NameMatch, FindAttribute) {
    // CN is listed twice on purpose, to show which entry a lookup settles on.
    const NameAttributePair pairs[] = {{L"O", L"Org"}, {L"CN", L"V"}, {L"CN", L"W"}};
    const NameAttributeList list{3, pairs};
    // None of the expected results is 7, so an index that was never written would be noticed.
    int32_t index = 7;
    EXPECT_EQ(FindNameAttribute(list, L"CN", L"V", index), kNameMatchExact);
    EXPECT_EQ(index, 1);
    // The first entry with the name decides. W does stand at index 2, but the search ends at index
    // 1, whose value is V, and reports a difference there.
    EXPECT_EQ(FindNameAttribute(list, L"CN", L"W", index), kNameMatchDiffers);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(FindNameAttribute(list, L"C", L"AA", index), kNameAttributeNotListed);
    // A name that is not listed resets the index to -1 instead of leaving the previous hit, so the
    // index must not be used as a subscript before the result is checked.
    EXPECT_EQ(index, -1);
}

}  // namespace
