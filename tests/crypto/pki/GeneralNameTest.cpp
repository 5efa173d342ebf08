// General names: reading them by tag (a zero byte in the content refused), the text of IP
// addresses, the subject alternative names of an openssl certificate, and the host-name
// wildcard match.

#include "crypto/pki/GeneralName.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/core/ASN1.h"
#include "crypto/core/Asn1TestSupport.h"

namespace {

using asn1_test::bytesOf;
using asn1_test::derElement;
using asn1_test::hexBytes;

// Takes general names from DER bytes to a host decision. The table tests build elements with
// derElement, decode them through the helper below, pass the tree to ReadGeneralName or
// ReadGeneralNames and compare the kind and text left in the result, on refusal as well as on
// success. The host tests then put names, read or constructed directly, through MatchesHost, and
// raw strings through MatchHostPattern and IsValidHostPattern. Expected lists use the "kind:text"
// form that namesOf produces.
CountedPtr<ASN1> generalNameElement(const std::string& der) {
    CountedPtr<ASN1> node = ASN1::decode(bytesOf(der), true);
    // Not fatal: a null pointer still goes back to the caller, so a test that dereferences the
    // result should assert on it first.
    EXPECT_TRUE(node) << asn1_test::hexOf(bytesOf(der));
    return node;
}

struct IpTextCase {
    const char* octets;
    const char* text;  // null: refused
};

TEST(GeneralNameIpAddress, TextOfFourAndSixteenOctets) {
    const IpTextCase cases[] = {
        {"C0 A8 01 02", "192.168.1.2"},
        {"00 00 00 00", "0.0.0.0"},
        {"FF FF FF FF", "255.255.255.255"},
        {"20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 00",
         "2001:0db8:0000:0000:0000:0000:0000:0000"},
        {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01",
         "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"FE 80 AB CD 00 00 00 00 00 00 00 00 12 34 FF FF",
         "fe80:abcd:0000:0000:0000:0000:1234:ffff"},
        {"C0 A8 01 02 00 00 00 00", nullptr},
        {"C0 A8 01", nullptr},
        {"", nullptr},
    };
    for (const IpTextCase& c : cases) {
        SCOPED_TRACE(c.octets);
        // The name starts with a text so that the refused rows prove something: a null text
        // afterwards means that FormatIpAddress dropped the old one, not that there was none.
        GeneralName name(kGeneralNameIpAddress, "old text");
        EXPECT_EQ(FormatIpAddress(name, bytesOf(hexBytes(c.octets))), c.text != nullptr);
        if (c.text != nullptr) {
            EXPECT_STREQ(name.GetText(), c.text);
        } else {
            EXPECT_EQ(name.GetText(), nullptr);
        }
    }
}

// The content is a std::string because some rows hold a zero byte, which a plain C string could
// not carry past that point.
struct ReadNameCase {
    const char* name;
    std::string der;
    bool reads;
    // Checked on failure too. A handled tag sets the kind even if its content is refused, so 0x87
    // with eight octets leaves kGeneralNameIpAddress and a null text; a tag that is not handled
    // leaves kGeneralNameUnset.
    int32_t kind;
    const char* text;
};

TEST(GeneralNameRead, ByTag) {
    // Contents with a zero byte need an explicit length, since the constructor from a literal
    // alone would stop at that byte: 12 characters of good.example, the zero and 13 of
    // .evil.example make 26.
    const ReadNameCase cases[] = {
        {"rfc822Name", derElement(0x81, "a@b.example"), true, kGeneralNameRfc822, "a@b.example"},
        {"dNSName", derElement(0x82, "*.example.com"), true, kGeneralNameDns, "*.example.com"},
        {"URI", derElement(0x86, "http://x.example/ca.crt"), true, kGeneralNameUri,
         "http://x.example/ca.crt"},
        {"iPAddress", derElement(0x87, hexBytes("0A 00 00 01")), true, kGeneralNameIpAddress,
         "10.0.0.1"},
        {"iPAddress of 8 octets", derElement(0x87, std::string(8, '\x01')), false,
         kGeneralNameIpAddress, nullptr},
        {"empty dNSName", derElement(0x82, ""), false, kGeneralNameDns, nullptr},
        // Read to its first zero byte, this name would match good.example.
        {"dNSName with a zero byte",
         derElement(0x82, std::string("good.example\0.evil.example", 26)), false, kGeneralNameDns,
         nullptr},
        {"rfc822Name with a zero byte", derElement(0x81, std::string("a@b\0c", 5)), false,
         kGeneralNameRfc822, nullptr},
        {"x400Address", derElement(0x83, "x"), false, kGeneralNameUnset, nullptr},
        {"directoryName", derElement(0xA4, derElement(0x30, "")), false, kGeneralNameUnset,
         nullptr},
        {"a universal string", derElement(0x16, "host.example"), false, kGeneralNameUnset, nullptr},
    };
    for (const ReadNameCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<ASN1> element = generalNameElement(c.der);
        // Fatal, because the element is dereferenced just below.
        ASSERT_TRUE(element);
        GeneralName name;
        EXPECT_EQ(ReadGeneralName(name, *element), c.reads);
        EXPECT_EQ(name.GetKind(), c.kind);
        if (c.text != nullptr) {
            EXPECT_STREQ(name.GetText(), c.text);
        } else {
            EXPECT_EQ(name.GetText(), nullptr);
        }
    }
}

// Unlike FormatIpAddress, which clears the text when it refuses its input, SetGeneralNameText
// leaves the name as it was. Empty input is refused in the same way as a zero byte.
TEST(GeneralNameRead, SetTextKeepsTheOldTextOnFailure) {
    GeneralName name(kGeneralNameDns, "kept.example");
    EXPECT_FALSE(SetGeneralNameText(name, ByteArray()));
    EXPECT_FALSE(SetGeneralNameText(name, bytesOf(std::string("a\0b", 3))));
    EXPECT_STREQ(name.GetText(), "kept.example");
    EXPECT_TRUE(SetGeneralNameText(name, bytesOf("new.example")));
    EXPECT_STREQ(name.GetText(), "new.example");
}

// Each name in the list must have a text: appending a null pointer to a std::string is undefined.
// The kind is printed as its number, so a dNSName reads "2:a.example".
std::vector<std::string> namesOf(const GeneralNameList& list) {
    std::vector<std::string> texts;
    for (const GeneralName* name : list) {
        texts.push_back(std::to_string(name->GetKind()) + ":" + name->GetText());
    }
    return texts;
}

TEST(GeneralNameList, ReadsInOrderAndKeepsNamesBeforeAFailure) {
    const std::string good = derElement(0x82, "a.example") + derElement(0x87, hexBytes("7F000001"));
    {
        GeneralNameList list;
        CountedPtr<ASN1> element = generalNameElement(derElement(0x30, good));
        EXPECT_TRUE(ReadGeneralNames(list, *element));
        EXPECT_EQ(namesOf(list), (std::vector<std::string>{"2:a.example", "7:127.0.0.1"}));
    }
    {
        GeneralNameList list;
        // The third element has a tag that is not read. Reading stops there: the two names before
        // it stay in the list, and b.example behind it is never added.
        CountedPtr<ASN1> element = generalNameElement(
            derElement(0x30, good + derElement(0x83, "x") + derElement(0x82, "b.example")));
        EXPECT_FALSE(ReadGeneralNames(list, *element));
        EXPECT_EQ(namesOf(list), (std::vector<std::string>{"2:a.example", "7:127.0.0.1"}));
    }
    // No content fails; content without children (an end-of-contents pair) succeeds.
    for (const auto& [der, reads] : std::vector<std::pair<std::string, bool>>{
             {hexBytes("30 00"), false}, {hexBytes("30 02 00 00"), true}}) {
        GeneralNameList list;
        CountedPtr<ASN1> element = generalNameElement(der);
        EXPECT_EQ(ReadGeneralNames(list, *element), reads) << asn1_test::hexOf(bytesOf(der));
        EXPECT_EQ(list.size(), 0);
    }
    // Content whose children cannot be split (met in a tree read one level at a time) is no
    // list, not an empty one.
    GeneralNameList list;
    // The inner SEQUENCE holds 82 05 61, a dNSName that claims five content bytes where one is
    // present. Passing false keeps decode from descending that far, so the outer element is
    // accepted and the defect shows only when the inner children are wanted.
    CountedPtr<ASN1> outer = ASN1::decode(bytesOf(hexBytes("30 05 30 03 82 05 61")), false);
    ASSERT_TRUE(outer);
    ASSERT_EQ(outer->childCount(), 1);
    EXPECT_FALSE(ReadGeneralNames(list, outer->child(0)));
}

// The subject alternative names openssl wrote into the certificate fixtures' leaf: DNS
// a.example, IP 10.0.0.1 and IP ::1.
TEST(GeneralNameList, SubjectAlternativeNamesOfAnOpensslCertificate) {
    CountedPtr<ASN1> certificate =
        ASN1::decode(bytesOf(asn1_test::fixtureBytes("asn1/leaf.der")), true);
    ASSERT_TRUE(certificate);
    ASN1& tbs = certificate->child(0);
    ASN1* extensions = nullptr;
    for (int64_t i = 0; i < tbs.childCount(); ++i) {
        // Extensions sit behind an explicit [3] tag, encoded as A3, whose single child is the
        // SEQUENCE of extensions. Searching by tag avoids counting the optional fields before it.
        if (tbs.child(i).tag() == 0xA3) {
            extensions = &tbs.child(i).child(0);
        }
    }
    ASSERT_NE(extensions, nullptr);
    CountedPtr<ASN1> names;
    for (int64_t i = 0; i < extensions->childCount(); ++i) {
        ASN1& extension = extensions->child(i);
        if (extension.child(0).valueEqualsBytes(3, "\x55\x1D\x11")) {
            // An extension is an OID, an optional critical flag and an OCTET STRING, so the value
            // is at index 1 or 2 but always last. Its content is DER of its own and needs a second
            // decode.
            names = ASN1::decode(extension.child(extension.childCount() - 1).getValue(), true);
        }
    }
    ASSERT_TRUE(names);
    GeneralNameList list;
    ASSERT_TRUE(ReadGeneralNames(list, *names));
    EXPECT_EQ(namesOf(list),
              (std::vector<std::string>{"2:a.example", "7:10.0.0.1",
                                        "7:0000:0000:0000:0000:0000:0000:0000:0001"}));
    EXPECT_TRUE(MatchesHost(*list[0], "a.example"));
    EXPECT_TRUE(MatchesHost(*list[1], "10.0.0.1"));
    // The stored text is the full eight-group form, so the short spelling of the same address does
    // not equal it.
    EXPECT_FALSE(MatchesHost(*list[2], "::1"));
}

// Host first, pattern second, as MatchHostPattern takes them. The order matters: only the pattern
// may hold a wildcard. Equal strings are not enough either, since "localhost", "a..com" and
// "example.com." fail against themselves, being no valid patterns.
struct HostPatternCase {
    const char* host;
    const char* pattern;
    bool matches;
};

TEST(GeneralNameHost, WildcardTable) {
    const HostPatternCase cases[] = {
        {"www.example.com", "*.example.com", true},
        {"w.example.com", "*.example.com", true},
        {"example.com", "*.example.com", false},      // the bare parent
        {"a.b.example.com", "*.example.com", false},  // two labels for the wildcard
        {".example.com", "*.example.com", false},     // an empty label
        {"www.example.org", "*.example.com", false},
        {"WWW.example.com", "*.example.com", true},   // the wildcard takes any letters
        {"www.Example.com", "*.example.com", false},  // case-sensitive
        {"Example.com", "example.com", false},
        {"example.com", "example.com", true},
        {"example.co", "example.com", false},
        {"example.com", "example.co", false},
        {"localhost", "localhost", false},            // a single label is no pattern
        {"a.com", "*.com", false},                    // a wildcard needs two labels after it
        {"example.com.", "example.com.", false},      // a trailing dot
        {"xy.example.com", "x*.example.com", false},  // a wildcard only as the whole label
        {"x.example.com", "*x.example.com", false},
        {"a.example.com", "a.*.com", false},
        {"a..com", "a..com", false},
        {"", "example.com", false},
        {"example.com", "", false},
        {"*", "*", false},
    };
    for (const HostPatternCase& c : cases) {
        EXPECT_EQ(MatchHostPattern(c.host, c.pattern), c.matches)
            << c.host << " against " << c.pattern;
    }
    // A null on either side is a mismatch, not a crash.
    EXPECT_FALSE(MatchHostPattern(nullptr, "example.com"));
    EXPECT_FALSE(MatchHostPattern("example.com", nullptr));

    // A dNSName with a zero byte is not read, so it matches no host: neither the text before
    // the zero byte nor the whole.
    CountedPtr<ASN1> element =
        generalNameElement(derElement(0x82, std::string("good.example\0.evil.example", 26)));
    GeneralName name;
    EXPECT_FALSE(ReadGeneralName(name, *element));
    // The failed read leaves the DNS kind with a null text, so MatchesHost has to cope with a name
    // that has no text.
    EXPECT_FALSE(MatchesHost(name, "good.example"));
    EXPECT_FALSE(MatchesHost(name, "good.example.evil.example"));
}

// A valid pattern has at least two labels, none of them empty. A star is accepted only as the
// entire first label with two more behind it: "*.a.b" passes, while "*.com", "**.example.com" and
// "a.b*" do not. Digits, hyphens and underscores are allowed in labels.
TEST(GeneralNameHost, ValidPatterns) {
    for (const char* pattern : {"example.com", "*.example.com", "a.b.c.d", "*.a.b", "x-1.y_2"}) {
        EXPECT_TRUE(IsValidHostPattern(pattern)) << pattern;
    }
    for (const char* pattern :
         {"", ".", ".example.com", "*", "*.", "*.com", "**.example.com", "*example.com", "com",
          "example..com", "example.com.", "a.*.com", "a.b*"}) {
        EXPECT_FALSE(IsValidHostPattern(pattern)) << pattern;
    }
    EXPECT_FALSE(IsValidHostPattern(nullptr));
}

TEST(GeneralNameHost, OnlyDnsNamesArePatterns) {
    const GeneralName dns(kGeneralNameDns, "*.example.com");
    const GeneralName uri(kGeneralNameUri, "*.example.com");
    const GeneralName mail(kGeneralNameRfc822, "a@b.example");
    const GeneralName ip(kGeneralNameIpAddress, "10.0.0.1");
    const GeneralName unset;
    EXPECT_TRUE(MatchesHost(dns, "www.example.com"));
    EXPECT_FALSE(MatchesHost(uri, "www.example.com"));
    // For a kind other than DNS the star is an ordinary character, so this matches only because
    // both strings are identical.
    EXPECT_TRUE(MatchesHost(uri, "*.example.com"));
    EXPECT_TRUE(MatchesHost(mail, "a@b.example"));
    EXPECT_FALSE(MatchesHost(mail, "A@b.example"));
    EXPECT_TRUE(MatchesHost(ip, "10.0.0.1"));
    // The whole text has to agree; a host that merely starts with it does not match.
    EXPECT_FALSE(MatchesHost(ip, "10.0.0.10"));
    EXPECT_FALSE(MatchesHost(unset, "www.example.com"));
    EXPECT_FALSE(MatchesHost(dns, nullptr));
}

}  // namespace
