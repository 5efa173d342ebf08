// Certificate extensions: the Extension element, the collection's look-ups, and each typed
// class's decoding, from DER written here and from the extensions openssl put into the
// fixtures' certificates (x509/make_fixtures.sh names the values it wrote).

#include "crypto/pki/X509Extension.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/core/ASN1.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/pki/X509Certificate.h"
#include "crypto/pki/X509TestSupport.h"

namespace {

using asn1_test::bytesOf;
using asn1_test::derElement;
using asn1_test::hexBytes;

// Parses DER text into a node tree. A parse failure is recorded without stopping the test, and the
// null node is still returned, so a caller that dereferences the result must pass bytes that parse
// or assert on the pointer first.
CountedPtr<ASN1> x509ExtNode(const std::string& der) {
    CountedPtr<ASN1> node = ASN1::decode(bytesOf(der), true);
    EXPECT_TRUE(node) << asn1_test::hexOf(bytesOf(der));
    return node;
}

// A generic extension of `oid` whose extnValue content is `valueHex`.
X509Extension x509ExtGeneric(const char* oid, const std::string& valueHex) {
    // Only the extnValue content comes from valueHex; the wrapper around it is built here and is
    // well formed. That lets a test hand over content that is itself broken, such as "30 05", and
    // still get an extension whose raw value a typed class can then refuse.
    CountedPtr<ASN1> element =
        x509ExtNode(x509_test::extensionElement(oid, "", hexBytes(valueHex)));
    X509Extension extension;
    // The pointer is tested before it is dereferenced, so an element that did not parse shows up
    // as a failed expectation. The extension is returned in either case, so later checks in the
    // same test still run.
    EXPECT_TRUE(element && extension.DecodeExtension(*element)) << oid << " " << valueHex;
    return extension;
}

// Gives upper-case pairs separated by spaces, the same form hexBytes reads, so a table's input
// text can be compared directly with what comes back.
std::string x509ExtHex(const ByteArray& bytes) {
    return asn1_test::hexOf(bytes);
}

// One Extension element and the expected outcome. The critical flag is compared only in rows that
// decode, so its value in a failing row has no effect.
struct ExtensionElementCase {
    const char* name;
    std::string der;
    bool decodes;
    bool critical;
};

// Walks the shape rules of a single Extension: an outer SEQUENCE, an OID first, then an optional
// BOOLEAN and a primitive, non-empty OCTET STRING. All rows use the same OID and inner value, so a
// row differs from its neighbours in the one thing its name says.
TEST(X509ExtensionDecode, ExtensionElements) {
    const std::string oid = x509_test::oidElement("2.5.29.19");
    const std::string value = derElement(0x04, hexBytes("30 00"));
    // With three elements the type of the second decides: a BOOLEAN makes the third the value,
    // while an OCTET STRING is itself the value and the third is ignored. Four elements are
    // refused. The BOOLEAN must be one byte, 00 or FF; 01 is refused here, though the BOOLEAN
    // inside BasicConstraints accepts it as false. The 00 row spells its byte as std::string(1,
    // '\0') because a "\0" literal would convert to an empty string.
    const ExtensionElementCase cases[] = {
        {"no BOOLEAN", derElement(0x30, oid + value), true, false},
        {"critical FF", derElement(0x30, oid + derElement(0x01, "\xFF") + value), true, true},
        {"critical 00", derElement(0x30, oid + derElement(0x01, std::string(1, '\0')) + value),
         true, false},
        {"BOOLEAN 01", derElement(0x30, oid + derElement(0x01, "\x01") + value), false, false},
        {"BOOLEAN of two bytes", derElement(0x30, oid + derElement(0x01, "\xFF\xFF") + value),
         false, false},
        {"BOOLEAN without a value", derElement(0x30, oid + derElement(0x01, "\xFF")), false, false},
        {"a third element ignored", derElement(0x30, oid + value + derElement(0x05, "")), true,
         false},
        {"four elements",
         derElement(0x30, oid + derElement(0x01, "\xFF") + value + derElement(0x05, "")), false,
         false},
        {"only the OID", derElement(0x30, oid), false, false},
        {"empty extnValue", derElement(0x30, oid + derElement(0x04, "")), false, false},
        {"critical with an empty extnValue",
         derElement(0x30, oid + derElement(0x01, "\xFF") + derElement(0x04, "")), false, false},
        {"constructed extnValue", derElement(0x30, oid + derElement(0x24, value)), false, false},
        {"extnValue not an OCTET STRING", derElement(0x30, oid + derElement(0x03, "\x00\x01")),
         false, false},
        {"extnID not an OID", derElement(0x30, derElement(0x02, "\x01") + value), false, false},
        {"a SET", derElement(0x31, oid + value), false, false},
    };
    for (const ExtensionElementCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<ASN1> element = x509ExtNode(c.der);
        // A fatal check, because the next statement dereferences the node; a row whose DER did not
        // parse at all would test the parser and not the extension.
        ASSERT_TRUE(element);
        // Failure is reported as a null pointer, so the pointer's truth is the decode result and
        // the getters below need the guard.
        CountedPtr<X509Extension> extension = CreateExtension(*element);
        EXPECT_EQ(static_cast<bool>(extension), c.decodes);
        if (extension) {
            EXPECT_STREQ(extension->GetOid(), "2.5.29.19");
            EXPECT_EQ(extension->IsCritical(), c.critical);
            // The value is the content of the OCTET STRING: the element 04 02 30 00 yields 30 00,
            // without its tag and length.
            EXPECT_EQ(x509ExtHex(extension->GetValue()), "30 00");
        }
    }
}

// The value reads as SEQUENCE { TRUE, 4 }, so a decoded object answers CA with a path length of 4
// and an undecoded one answers neither. This makes it visible which of construction and assignment
// runs the typed decoding.
TEST(X509ExtensionDecode, CopiesAndAssignmentsDecodeAsTheTargetClass) {
    X509Extension generic = x509ExtGeneric("2.5.29.19", "30 06 01 01 FF 02 01 04");
    EXPECT_STREQ(X509Extension().GetOid(), "");

    // Construction takes over the OID and the raw value but leaves the typed fields at their
    // defaults. Code that builds a typed extension this way has to call Decode before reading
    // IsCa.
    BasicConstraintsExtension constructed(generic);
    EXPECT_FALSE(constructed.IsCa()) << "built from a generic one, it waits for Decode";
    BasicConstraintsExtension assigned;
    assigned = generic;
    EXPECT_TRUE(assigned.IsCa()) << "assignment runs the target's Decode";
    EXPECT_EQ(assigned.GetPathLengthConstraint(), 4);

    // Going back from the typed class to the base keeps the OID and the raw bytes, so a copy can
    // be decoded again later.
    X509Extension copy(assigned);
    EXPECT_STREQ(copy.GetOid(), "2.5.29.19");
    EXPECT_EQ(x509ExtHex(copy.GetValue()), "30 06 01 01 FF 02 01 04");
}

// Three Extension elements, the first and last of one OID.
std::string x509ExtDuplicates() {
    // The two elements of the repeated OID differ in both flag and value: the first is critical
    // with 03 02 01 04, the last is not critical with 03 02 07 80. A test can therefore tell which
    // of them a look-up found.
    return derElement(0x30,
                      x509_test::extensionElement("2.5.29.15", "\xFF", hexBytes("03 02 01 04")) +
                          x509_test::extensionElement("1.2.3.4", "", hexBytes("05 00")) +
                          x509_test::extensionElement("2.5.29.15", "", hexBytes("03 02 07 80")));
}

// Positions follow the order of the encoding. Look-ups by OID scan from the front, and a text,
// null pointer or index that matches nothing gives -1 or a null pointer.
TEST(X509ExtensionCollection, DuplicatesAreKeptAndLookupsFindTheFirst) {
    CountedPtr<ASN1> element = x509ExtNode(x509ExtDuplicates());
    CountedPtr<X509ExtensionCollection> collection = CreateExtensionCollection(*element);
    ASSERT_TRUE(collection);
    ASSERT_EQ(collection->Count(), 3);
    EXPECT_EQ(collection->IndexOf("2.5.29.15"), 0);
    EXPECT_EQ(collection->IndexOf("1.2.3.4"), 1);
    EXPECT_EQ(collection->IndexOf("2.5.29"), -1) << "whole texts only";
    EXPECT_EQ(collection->IndexOf(nullptr), -1);
    EXPECT_FALSE(collection->Contains("2.5.29.37"));
    EXPECT_TRUE(collection->Get("2.5.29.15")->IsCritical());
    // The pointers themselves are compared: both look-ups hand out the stored object, not a copy
    // of it.
    EXPECT_EQ(collection->Get("2.5.29.15").get(), collection->GetAt(0).get());
    EXPECT_FALSE(collection->Get("2.5.29.37"));
    EXPECT_FALSE(collection->GetAt(3));
    EXPECT_FALSE(collection->GetAt(-1));

    // Left default-built on purpose, so its own OID is the empty text. The last check below
    // depends on that.
    CountedPtr<X509Extension> replacement = RefCountObj<X509Extension>::create();
    EXPECT_TRUE(collection->Set("2.5.29.15", replacement));
    EXPECT_EQ(collection->GetAt(0).get(), replacement.get());
    EXPECT_TRUE(collection->GetAt(2)->GetValue().equalsBytes(4, "\x03\x02\x07\x80"))
        << "only the first is replaced";
    EXPECT_TRUE(collection->Set("2.5.29.37", {}));
    EXPECT_EQ(collection->Count(), 3) << "a null extension changes nothing";
    // No stored extension has this OID, so Set appends and the count goes from 3 to 4. With an OID
    // that is present, as in the first Set above, it replaces in place.
    EXPECT_TRUE(collection->Set("2.5.29.37", replacement));
    EXPECT_EQ(collection->Count(), 4);
    EXPECT_EQ(collection->IndexOf("2.5.29.37"), -1)
        << "look-ups go by the extension's own OID, not the one it was set under";
}

// One collection goes through three parses in a row, because each check depends on what the
// previous parse left in it: three extensions, then a refused SET, then a list that breaks in the
// middle.
TEST(X509ExtensionCollection, ParsingStopsAtTheFirstBadExtension) {
    CountedPtr<ASN1> empty = x509ExtNode(derElement(0x30, ""));
    CountedPtr<X509ExtensionCollection> none = CreateExtensionCollection(*empty);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Count(), 0);

    // The outer tag is checked before the old contents are dropped, which is why the count stays
    // at 3 after this failure.
    CountedPtr<ASN1> set = x509ExtNode(derElement(0x31, ""));
    X509ExtensionCollection collection;
    CountedPtr<ASN1> good = x509ExtNode(x509ExtDuplicates());
    ASSERT_TRUE(collection.ParseExtensions(*good));
    EXPECT_FALSE(collection.ParseExtensions(*set));
    EXPECT_EQ(collection.Count(), 3) << "a failure before reading changes nothing";

    CountedPtr<ASN1> bad = x509ExtNode(
        derElement(0x30, x509_test::extensionElement("1.2.3.4", "", hexBytes("05 00")) +
                             x509_test::extensionElement("1.2.3.5", "\x01", hexBytes("05 00")) +
                             x509_test::extensionElement("1.2.3.6", "", hexBytes("05 00"))));
    EXPECT_FALSE(collection.ParseExtensions(*bad));
    ASSERT_EQ(collection.Count(), 1) << "emptied, then the extensions before the bad one";
    EXPECT_STREQ(collection.GetAt(0)->GetOid(), "1.2.3.4");
    // The factory does not hand out the partly filled collection; the same input gives a null
    // pointer.
    EXPECT_FALSE(CreateExtensionCollection(*bad));
}

// The ca and pathLength columns are compared in failing rows too, so they record what a broken
// value leaves behind. A pathLength of -1 means that no constraint was read.
struct BasicConstraintsCase {
    const char* value;
    bool decodes;
    bool ca;
    int32_t pathLength;
};

// Fields are set as elements are read and are not rolled back on failure. In "30 09 01 01 FF 02 01
// 02 02 01 03" the TRUE and the 2 are stored before the extra INTEGER makes Decode return false,
// leaving CA true and length 2. A caller must look at Decode's result before using the fields.
TEST(BasicConstraintsExtension, DecodeTable) {
    // The path length is built from big-endian bytes without a sign: 01 00 00 gives 65536 and 00
    // FF gives 255. Both elements are optional, but their order is fixed and an INTEGER without
    // content is refused. In the last row the length announces five bytes and one follows.
    const BasicConstraintsCase cases[] = {
        {"30 00", true, false, -1},
        {"30 03 01 01 01", true, false, -1},  // a BOOLEAN other than FF is false
        {"30 03 01 01 FF", true, true, -1},
        {"30 03 02 01 00", true, false, 0},
        {"30 06 01 01 FF 02 01 05", true, true, 5},
        {"30 05 02 03 01 00 00", true, false, 65536},
        {"30 04 02 02 00 FF", true, false, 255},
        {"30 04 02 02 FF FF", true, false, 65535},  // no sign: 65535, not -1
        {"30 09 01 01 FF 02 01 02 02 01 03", false, true, 2},
        {"30 06 02 01 01 02 01 01", false, false, 1},
        {"30 04 01 02 FF FF", false, false, -1},
        {"30 02 02 00", false, false, -1},
        {"30 03 04 01 00", false, false, -1},
        {"30 05 01 01 FF 05 00", false, true, -1},
        {"31 00", false, false, -1},
        {"30 05 01", false, false, -1},  // does not parse
    };
    for (const BasicConstraintsCase& c : cases) {
        SCOPED_TRACE(c.value);
        BasicConstraintsExtension extension(x509ExtGeneric("2.5.29.19", c.value));
        EXPECT_EQ(extension.Decode(), c.decodes);
        EXPECT_EQ(extension.IsCa(), c.ca);
        EXPECT_EQ(extension.GetPathLengthConstraint(), c.pathLength);
    }

    // Create reads the wrapper and the inner value in one step. The criticality comes from the
    // wrapper's BOOLEAN and the CA flag from the one inside the value, so both FF bytes matter
    // here.
    CountedPtr<ASN1> element =
        x509ExtNode(x509_test::extensionElement("2.5.29.19", "\xFF", hexBytes("30 03 01 01 FF")));
    CountedPtr<BasicConstraintsExtension> created = BasicConstraintsExtension::Create(*element);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->IsCa());
    EXPECT_TRUE(created->IsCritical());
    // The wrapper is fine and only the inner INTEGER is empty, so the null result shows that
    // Create also fails when the typed decoding does.
    CountedPtr<ASN1> bad =
        x509ExtNode(x509_test::extensionElement("2.5.29.19", "", hexBytes("30 02 02 00")));
    EXPECT_FALSE(BasicConstraintsExtension::Create(*bad));
    EXPECT_STREQ(BasicConstraintsExtension().GetOid(), "2.5.29.19");
}

// The usage word holds the first byte of the bit string in its high half and the second byte in
// its low half; a one-byte string leaves the low half zero.
struct KeyUsageCase {
    const char* value;
    bool decodes;
    uint16_t usage;
};

TEST(KeyUsageExtension, DecodeTable) {
    // In 03 02 01 04 the 01 is the count of unused bits and the 04 is the data, giving 0x0400.
    // With two data bytes, 80 80 gives 0x8080. A count of 8, a count of 1 with no data byte, or
    // three data bytes are refused and leave the word at 0, while a refused second byte is still
    // stored, as in 0x8001.
    const KeyUsageCase cases[] = {
        {"03 02 01 04", true, 0x0400},  // keyCertSign
        {"03 02 01 06", true, 0x0600},  // keyCertSign, cRLSign
        {"03 02 05 A0", true, 0xA000},
        {"03 03 07 80 80", true, 0x8080},   // decipherOnly is the one bit of the second byte
        {"03 03 07 80 01", false, 0x8001},  // the word keeps its value
        {"03 03 00 00 40", false, 0x0040},
        {"03 01 00", true, 0},
        {"03 01 01", false, 0},
        {"03 02 08 80", false, 0},
        {"03 04 00 80 00 00", false, 0},
        {"03 00", false, 0},
        {"04 02 01 04", false, 0},
        {"03 05 01", false, 0},
    };
    for (const KeyUsageCase& c : cases) {
        SCOPED_TRACE(c.value);
        KeyUsageExtension extension(x509ExtGeneric("2.5.29.15", c.value));
        EXPECT_EQ(extension.GetUsage(), 0) << "nothing is decoded before Decode";
        EXPECT_EQ(extension.Decode(), c.decodes);
        EXPECT_EQ(extension.GetUsage(), c.usage);
    }
    // Building from an extension of another OID gives the object this class's own OID, so Decode
    // succeeds on it. ExtendedKeyUsageExtension and the key identifier classes behave differently
    // and refuse a foreign OID.
    KeyUsageExtension renamed(x509ExtGeneric("1.2.3.4", "03 02 01 04"));
    EXPECT_STREQ(renamed.GetOid(), "2.5.29.15");
    EXPECT_TRUE(renamed.Decode());
}

// 1.3.6.1.5.5.7.3.<n> as an OBJECT IDENTIFIER element, in hex.
std::string x509ExtPurpose(int n) {
    // Writes n as two hex digits, so 10 becomes 0A. The last number has a single byte in this
    // encoding, which holds for n up to 127; a larger one would need two bytes and a longer length
    // than 08.
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("06 08 2B 06 01 05 05 07 03 ") + kDigits[n >> 4] + kDigits[n & 0xF];
}

// Each element arrives as hex text and is turned into bytes before being joined, because the
// SEQUENCE length has to count bytes and not characters. The result is hex again, which is the
// form x509ExtGeneric takes.
std::string x509ExtSequenceHex(const std::vector<std::string>& elements) {
    std::string content;
    for (const std::string& element : elements) {
        content += hexBytes(element);
    }
    return asn1_test::hexOf(bytesOf(derElement(0x30, content)));
}

TEST(ExtendedKeyUsageExtension, PurposesAndPolicies) {
    // Server authentication and code signing; an unknown purpose and the purpose prefix
    // with a tenth number are ignored.
    const std::string value =
        x509ExtSequenceHex({x509ExtPurpose(1), "06 03 2A 03 04", x509ExtPurpose(3),
                            x509ExtPurpose(10), "06 07 2B 06 01 05 05 07 03"});
    // This overload takes the extension's value, the SEQUENCE of purposes, with no Extension
    // element around it. The other overload, used in DecodeFailures, takes the whole element.
    CountedPtr<ExtendedKeyUsageExtension> extension =
        ExtendedKeyUsageExtension::Create(bytesOf(hexBytes(value)));
    ASSERT_TRUE(extension);
    EXPECT_STREQ(extension->GetOid(), "2.5.29.37");
    // The kEku constants are bit numbers and not masks, hence the shifts. Comparing the whole mask
    // also proves that the three ignored OIDs set no bit.
    EXPECT_EQ(extension->GetUsages(), (1u << kEkuServerAuth) | (1u << kEkuCodeSigning));
    EXPECT_TRUE(extension->HasUsage(kEkuServerAuth));
    EXPECT_TRUE(extension->HasUsage(kEkuCodeSigning));
    EXPECT_FALSE(extension->HasUsage(kEkuClientAuth));
    EXPECT_FALSE(extension->HasUsage(kEkuAny));
    // Bit 40 lies beyond a 32-bit mask, where shifting by the number would be undefined in C++;
    // the query has to answer false.
    EXPECT_FALSE(extension->HasUsage(40));
    EXPECT_FALSE(extension->HasNoUsage());

    struct PolicyCase {
        int32_t mode;
        std::vector<int32_t> usages;
        bool matches;
    };
    // The extension holds server authentication and code signing. "All" needs each listed usage to
    // be present, "any" needs one of them. An empty list matches in neither mode, although "all of
    // nothing" might be expected to hold, and a mode other than these two matches nothing.
    const PolicyCase policies[] = {
        {kEkuPolicyAll, {kEkuServerAuth, kEkuCodeSigning}, true},
        {kEkuPolicyAll, {kEkuServerAuth, kEkuClientAuth}, false},
        {kEkuPolicyAny, {kEkuClientAuth, kEkuCodeSigning}, true},
        {kEkuPolicyAny, {kEkuClientAuth, kEkuTimeStamping}, false},
        {kEkuPolicyAll, {}, false},
        {kEkuPolicyAny, {}, false},
        {2, {kEkuServerAuth}, false},
    };
    for (const PolicyCase& p : policies) {
        // The policy only points at the vector's storage, which the table keeps alive for the
        // whole loop.
        const EkuPolicy policy{p.mode, static_cast<int32_t>(p.usages.size()), p.usages.data()};
        EXPECT_EQ(extension->MatchesUsagePolicy(&policy), p.matches)
            << "mode " << p.mode << ", " << p.usages.size() << " usages";
    }
    EXPECT_FALSE(extension->MatchesUsagePolicy(nullptr));
}

// 55 1D 25 00 encodes 2.5.29.37.0, anyExtendedKeyUsage. It stands in for each usage asked about,
// but it does not lift the policy rules: an empty list and an unknown mode still match nothing.
TEST(ExtendedKeyUsageExtension, AnyExtendedKeyUsageAnswersEveryQuery) {
    CountedPtr<ExtendedKeyUsageExtension> any =
        ExtendedKeyUsageExtension::Create(bytesOf(hexBytes("30 06 06 04 55 1D 25 00")));
    ASSERT_TRUE(any);
    for (int32_t bit = 0; bit <= kEkuAny; ++bit) {
        EXPECT_TRUE(any->HasUsage(bit)) << bit;
    }
    const int32_t usages[] = {kEkuServerAuth, kEkuTimeStamping, kEkuOcspSigning};
    for (int32_t mode : {kEkuPolicyAll, kEkuPolicyAny}) {
        // The count selects a prefix of the array, so lists of one, two and three usages are tried
        // in both modes.
        for (int32_t count = 1; count <= 3; ++count) {
            const EkuPolicy policy{mode, count, usages};
            EXPECT_TRUE(any->MatchesUsagePolicy(&policy)) << mode << " " << count;
        }
        // The pointer is valid and only the count is zero, so the refusal comes from the count.
        const EkuPolicy empty{mode, 0, usages};
        EXPECT_FALSE(any->MatchesUsagePolicy(&empty));
    }
    const EkuPolicy otherMode{2, 1, usages};
    EXPECT_FALSE(any->MatchesUsagePolicy(&otherMode));
}

TEST(ExtendedKeyUsageExtension, DecodeFailures) {
    // A SEQUENCE without purposes decodes and states no usage, which is different from the
    // failures below, where no object is returned.
    CountedPtr<ExtendedKeyUsageExtension> empty =
        ExtendedKeyUsageExtension::Create(bytesOf(hexBytes("30 00")));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->HasNoUsage());
    // In order: an OID without content, an INTEGER among the purposes, a SET, an OCTET STRING, and
    // a SEQUENCE cut off after its length byte.
    for (const char* value : {"30 02 06 00", "30 03 02 01 01", "31 00", "04 00", "30 05"}) {
        EXPECT_FALSE(ExtendedKeyUsageExtension::Create(bytesOf(hexBytes(value)))) << value;
    }
    // The class decodes only under its own OID.
    ExtendedKeyUsageExtension foreign(x509ExtGeneric("2.5.29.15", "30 06 06 04 55 1D 25 00"));
    EXPECT_FALSE(foreign.Decode());
    EXPECT_TRUE(foreign.HasNoUsage());

    CountedPtr<ASN1> element = x509ExtNode(x509_test::extensionElement(
        "2.5.29.37", "", hexBytes(x509ExtSequenceHex({x509ExtPurpose(8)}))));
    CountedPtr<ExtendedKeyUsageExtension> fromElement = ExtendedKeyUsageExtension::Create(*element);
    ASSERT_TRUE(fromElement);
    EXPECT_TRUE(fromElement->HasUsage(kEkuTimeStamping));
}

// Twenty bytes, written in the form x509ExtHex returns so that results compare directly. The
// length matters: the subject key identifier test puts 04 14 in front, and 0x14 is 20.
const char kX509ExtKeyId[] = "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14";

// The two flags separate three outcomes: decoded with a key id, decoded without one, and refused.
struct AuthorityKeyIdCase {
    const char* name;
    std::string value;
    bool decodes;
    bool hasKeyId;
};

TEST(KeyIdentifierExtensions, AuthorityKeyIdentifierTable) {
    // The context tags tell the fields apart: 80 is the key id, A1 the issuer names and 82 the
    // serial number.
    const std::string keyId = derElement(0x80, hexBytes(kX509ExtKeyId));
    const std::string issuer = derElement(0xA1, derElement(0x86, "http://x"));
    const std::string serial = derElement(0x82, "\x10\x01");
    // Each field may be left out, but at least one must be there and at most three are accepted.
    // Issuer and serial alone therefore decode without a key id, while an empty SEQUENCE is
    // refused.
    const AuthorityKeyIdCase cases[] = {
        {"key id", derElement(0x30, keyId), true, true},
        {"all three", derElement(0x30, keyId + issuer + serial), true, true},
        {"issuer and serial only", derElement(0x30, issuer + serial), true, false},
        {"empty SEQUENCE", derElement(0x30, ""), false, false},
        {"four elements", derElement(0x30, keyId + issuer + serial + serial), false, false},
        {"an empty key id", derElement(0x30, derElement(0x80, "")), false, false},
        {"an unknown tag after the key id", derElement(0x30, keyId + derElement(0x83, "\x01")),
         false, false},
        {"an OCTET STRING", derElement(0x04, hexBytes(kX509ExtKeyId)), false, false},
    };
    for (const AuthorityKeyIdCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike the BasicConstraints and KeyUsage classes, this one decodes during construction,
        // so the state can be checked before any call to Decode.
        AuthorityKeyIdentifierExtension extension(
            x509ExtGeneric("2.5.29.35", asn1_test::hexOf(bytesOf(c.value))));
        EXPECT_EQ(extension.GetState(),
                  c.decodes ? (c.hasKeyId ? kKeyIdentifierPresent : 0) : kKeyIdentifierInvalid)
            << "decoded when built; a failure leaves exactly the invalid bit";
        ByteArray id;
        // False has two meanings here, a refused value and a valid one without a key id; GetState
        // tells them apart.
        EXPECT_EQ(extension.GetKeyIdentifier(id), c.hasKeyId);
        if (c.hasKeyId) {
            EXPECT_EQ(x509ExtHex(id), kX509ExtKeyId);
        }
        EXPECT_EQ(extension.Decode(), c.decodes) << "an invalid one decodes no more";
    }

    AuthorityKeyIdentifierExtension foreign(
        x509ExtGeneric("2.5.29.14", asn1_test::hexOf(bytesOf(derElement(0x30, keyId)))));
    ByteArray id;
    EXPECT_FALSE(foreign.GetKeyIdentifier(id));
    EXPECT_EQ(foreign.GetState(), kKeyIdentifierInvalid);
    EXPECT_FALSE(foreign.Decode());
}

TEST(KeyIdentifierExtensions, SubjectKeyIdentifier) {
    // The subject's value is a bare OCTET STRING around the key id, with no SEQUENCE as in the
    // authority's.
    const std::string good = std::string("04 14 ") + kX509ExtKeyId;
    SubjectKeyIdentifierExtension extension(x509ExtGeneric("2.5.29.14", good));
    ByteArray id;
    ASSERT_TRUE(extension.GetKeyIdentifier(id));
    EXPECT_EQ(x509ExtHex(id), kX509ExtKeyId);
    // The copy is the caller's: writing it leaves the extension's bytes alone.
    ASSERT_TRUE(id.setLength(2));
    ByteArray again;
    ASSERT_TRUE(extension.GetKeyIdentifier(again));
    EXPECT_EQ(x509ExtHex(again), kX509ExtKeyId);

    for (const char* bad : {"04 00", "30 00", "02 01 01"}) {
        SubjectKeyIdentifierExtension failed(x509ExtGeneric("2.5.29.14", bad));
        EXPECT_FALSE(failed.GetKeyIdentifier(id)) << bad;
        // The invalid state is negative, so a sign test is enough to recognise it.
        EXPECT_LT(failed.GetState(), 0) << bad;
    }
    SubjectKeyIdentifierExtension foreign(x509ExtGeneric("2.5.29.35", good));
    EXPECT_FALSE(foreign.GetKeyIdentifier(id));
}

// The RSA leaf's extensions, as x509/make_fixtures.sh's [leaf_ext] wrote them.
TEST(DistributionPointsAndAccess, OpensslLeafExtensions) {
    // Reads extensions written by openssl, where the other tests mostly use DER built by hand. The
    // expected values must agree with the fixture script, so a change there has to be repeated
    // here.
    CountedPtr<X509Certificate> leaf = x509_test::loadCertificate("rsa-leaf");
    ASSERT_TRUE(leaf && leaf->GetExtensions());
    const X509ExtensionCollection& extensions = *leaf->GetExtensions();

    // Get returns a null pointer for an absent OID and the result is dereferenced at once, here
    // and below. The fixture must therefore carry each extension this test names.
    CRLDistributionPointsExtension crl(*extensions.Get(kCrlDistributionPointsOid));
    ASSERT_TRUE(crl.Decode());
    const DistributionPointList& points = crl.GetDistributionPoints();
    ASSERT_EQ(points.size(), 2);
    const GeneralNameList& first = points[0]->GetNames();
    ASSERT_EQ(first.size(), 1) << "the reasons are no name";
    EXPECT_EQ(first[0]->GetKind(), kGeneralNameUri);
    EXPECT_STREQ(first[0]->GetText(), "http://crl.norvs.test/ca.crl");
    const GeneralNameList& second = points[1]->GetNames();
    // One point may hold several names of different kinds, and they keep their encoded order.
    ASSERT_EQ(second.size(), 2);
    EXPECT_STREQ(second[0]->GetText(), "ldap://crl.norvs.test/cn=ca");
    EXPECT_EQ(second[1]->GetKind(), kGeneralNameDns);
    EXPECT_STREQ(second[1]->GetText(), "crl.norvs.test");
    // Decoding twice must leave two points and not four. The list is fetched again through the
    // getter for this check.
    EXPECT_TRUE(crl.Decode());
    EXPECT_EQ(crl.GetDistributionPoints().size(), 2) << "a second decode starts afresh";

    AuthorityInformationAccessExtension access(*extensions.Get(kAuthorityInformationAccessOid));
    ASSERT_TRUE(access.Decode());
    EXPECT_EQ(access.GetCaIssuers().GetKind(), kGeneralNameUri);
    EXPECT_STREQ(access.GetCaIssuers().GetText(), "http://ca.norvs.test/ca.der");
    EXPECT_STREQ(access.GetOcsp().GetText(), "http://ocsp.norvs.test/");

    KeyUsageExtension usage(*extensions.Get(kKeyUsageOid));
    EXPECT_TRUE(usage.Decode());
    // Usage bits count from the top of the word: bit 0 is 0x8000 and keyEncipherment, bit 2, is
    // 0x8000 >> 2 = 0x2000.
    EXPECT_EQ(usage.GetUsage(), kKeyUsageDigitalSignature | 0x2000);  // keyEncipherment
    EXPECT_TRUE(extensions.Get(kKeyUsageOid)->IsCritical());
    ExtendedKeyUsageExtension eku(*extensions.Get(kExtendedKeyUsageOid));
    EXPECT_TRUE(eku.Decode());
    EXPECT_EQ(eku.GetUsages(), (1u << kEkuServerAuth) | (1u << kEkuClientAuth));
    BasicConstraintsExtension constraints(*extensions.Get(kBasicConstraintsOid));
    EXPECT_TRUE(constraints.Decode());
    EXPECT_FALSE(constraints.IsCa());

    // The issuing certificate gives the opposite answers to the leaf: CA is true, and the usages
    // are certificate and CRL signing, the 0x0600 of the KeyUsage table.
    CountedPtr<X509Certificate> ca = x509_test::loadCertificate("rsa-ca");
    ASSERT_TRUE(ca && ca->GetExtensions());
    BasicConstraintsExtension caConstraints(*ca->GetExtensions()->Get(kBasicConstraintsOid));
    EXPECT_TRUE(caConstraints.Decode());
    EXPECT_TRUE(caConstraints.IsCa());
    KeyUsageExtension caUsage(*ca->GetExtensions()->Get(kKeyUsageOid));
    EXPECT_TRUE(caUsage.Decode());
    EXPECT_EQ(caUsage.GetUsage(), kKeyUsageKeyCertSign | kKeyUsageCrlSign);
}

// A DistributionPoint SEQUENCE whose distributionPoint holds `inner`.
std::string x509ExtPoint(const std::string& inner) {
    // The caller chooses the name form through inner: tag A0 for a fullName, A1 for a name
    // relative to the issuer.
    return derElement(0x30, derElement(0xA0, inner));
}

TEST(DistributionPointsAndAccess, DistributionPointFailures) {
    const std::string uri = derElement(0x86, "http://a/");
    const std::string fullName = derElement(0xA0, uri);
    struct PointsCase {
        const char* name;
        std::string value;
        bool decodes;
        int64_t points;
    };
    // The points column counts what stays in the list after Decode, in failing rows too. Points
    // read before the bad one are kept and the bad one is not added: a good point followed by one
    // with just reasons gives false and 1. An empty list is accepted and gives 0.
    const PointsCase cases[] = {
        {"two points", derElement(0x30, x509ExtPoint(fullName) + x509ExtPoint(fullName)), true, 2},
        {"reasons only",
         derElement(0x30, x509ExtPoint(fullName) + derElement(0x30, derElement(0x81, "\x06\x40"))),
         false, 1},
        {"a relative name", derElement(0x30, x509ExtPoint(derElement(0xA1, derElement(0x30, "")))),
         false, 0},
        {"a fullName that does not read",
         derElement(0x30, x509ExtPoint(fullName) +
                              x509ExtPoint(derElement(0xA0, derElement(0x88, "\x01")))),
         false, 1},
        {"an empty list", derElement(0x30, ""), true, 0},
        {"not a SEQUENCE", derElement(0x31, x509ExtPoint(fullName)), false, 0},
    };
    for (const PointsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRLDistributionPointsExtension extension(
            x509ExtGeneric("2.5.29.31", asn1_test::hexOf(bytesOf(c.value))));
        EXPECT_EQ(extension.Decode(), c.decodes);
        EXPECT_EQ(extension.GetDistributionPoints().size(), c.points);
    }
}

TEST(DistributionPointsAndAccess, AccessDescriptions) {
    const std::string ocsp = x509_test::oidElement("1.3.6.1.5.5.7.48.1");
    const std::string caIssuers = x509_test::oidElement("1.3.6.1.5.5.7.48.2");
    // Builds one AccessDescription: the method's OID followed by a URI name, tag 86. The method is
    // passed as a finished element so that a row can put something other than an OID there.
    const auto description = [](const std::string& method, const std::string& name) {
        return derElement(0x30, method + derElement(0x86, name));
    };
    struct AccessCase {
        const char* name;
        std::string value;
        bool decodes;
        const char* caIssuers;
        const char* ocsp;
    };
    // A description with an unknown method, or without exactly the two expected elements, is
    // passed over and reading goes on; a method that is no OID, or a name that cannot be read,
    // fails the whole decode. Value bytes that do not parse count as success with nothing found,
    // unlike a value that parses as the wrong type, such as a SET.
    const AccessCase cases[] = {
        {"later replaces earlier",
         derElement(0x30, description(caIssuers, "http://one/") + description(ocsp, "http://o/") +
                              description(caIssuers, "http://two/")),
         true, "http://two/", "http://o/"},
        {"other methods and counts skipped",
         derElement(0x30, description(x509_test::oidElement("1.3.6.1.5.5.7.48.5"), "http://r/") +
                              derElement(0x30, caIssuers) + description(ocsp, "http://o/")),
         true, nullptr, "http://o/"},
        {"a method that is no OID",
         derElement(0x30, description(derElement(0x04, "x"), "http://o/")), false, nullptr,
         nullptr},
        {"a name that does not read",
         derElement(0x30, derElement(0x30, ocsp + derElement(0xA0, derElement(0x05, "")))), false,
         nullptr, nullptr},
        {"not a SEQUENCE", derElement(0x31, description(ocsp, "http://o/")), false, nullptr,
         nullptr},
        {"does not parse", std::string("\x30\x05", 2), true, nullptr, nullptr},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        AuthorityInformationAccessExtension extension(
            x509ExtGeneric("1.3.6.1.5.5.7.1.1", asn1_test::hexOf(bytesOf(c.value))));
        EXPECT_EQ(extension.Decode(), c.decodes);
        // The names are compared only after success, since a failed decode makes no promise about
        // them here. EXPECT_STREQ accepts two null pointers as equal, which is how a row states
        // that a name was not given.
        if (c.decodes) {
            EXPECT_STREQ(extension.GetCaIssuers().GetText(), c.caIssuers);
            EXPECT_STREQ(extension.GetOcsp().GetText(), c.ocsp);
        }
    }
}

TEST(CTPoisonExtension, NullOrNothing) {
    // Either the value is NULL or it does not parse at all: "30" is a lone tag byte and is still
    // accepted. The INTEGER below parses but has the wrong type, and that is refused.
    for (const char* value : {"05 00", "30"}) {
        EXPECT_TRUE(CTPoisonExtension(x509ExtGeneric(kCtPoisonOid, value)).Decode()) << value;
    }
    EXPECT_FALSE(CTPoisonExtension(x509ExtGeneric(kCtPoisonOid, "02 01 00")).Decode());

    CountedPtr<X509Certificate> precertificate = x509_test::loadCertificate("ct-poison");
    ASSERT_TRUE(precertificate && precertificate->GetExtensions());
    // Loading must not reject the certificate because of this critical extension; it stays in the
    // collection as a generic one, and the typed class is built from it afterwards.
    CountedPtr<X509Extension> poison = precertificate->GetExtensions()->Get(kCtPoisonOid);
    ASSERT_TRUE(poison) << "an unknown critical extension is carried";
    EXPECT_TRUE(poison->IsCritical());
    EXPECT_TRUE(CTPoisonExtension(*poison).Decode());
}

}  // namespace
