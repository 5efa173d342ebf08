// X.509 certificates: parsing against openssl's own view of the fixtures of
// x509/make_fixtures.sh and of the system's roots, the elements that parsing takes leniently
// or refuses (certificates taken apart and put back together here), signatures of every key
// kind, issuer relations and subject checks.

#include "crypto/pki/X509Certificate.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/core/ASN1.h"
#include "crypto/core/Asn1TestSupport.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pki/X509TestSupport.h"
#include "support/TestPaths.h"

namespace {

using asn1_test::bytesOf;
using asn1_test::derElement;
using asn1_test::hexBytes;
using x509_test::fixtureText;
using x509_test::loadCertificate;
using x509_test::plainHex;

// openssl's "AB:CD:..." fingerprints without the colons.
std::string x509CertWithoutColons(std::string text) {
    // The parameter is a copy, so the caller's fact stays as openssl printed it: "AB:CD" comes
    // back as "ABCD", the form that plainHex gives.
    std::erase(text, ':');
    return text;
}

// openssl prints the magnitude of a serial: without the zero byte that keeps it positive.
std::string x509CertOpensslSerial(const ByteArray& serial) {
    std::string hex = plainHex(serial);
    // The size test leaves a serial of zero as "00". A serial 00 B1 22 becomes "B122", and one
    // zero byte at most is dropped, as DER puts no more than one in front of a positive number.
    if (hex.size() > 2 && hex.compare(0, 2, "00") == 0) {
        hex.erase(0, 2);
    }
    return hex;
}

// Narrows a name text one character at a time, which holds for the ASCII names of the fixtures. A
// null text gives an empty string, so a comparison fails with a message instead of crashing.
std::string x509CertText(const wchar_t* text) {
    std::string narrow;
    for (; text != nullptr && *text != 0; ++text) {
        narrow += static_cast<char>(*text);
    }
    return narrow;
}

// Gives a null pointer when the parser refuses the bytes; the tests below read acceptance and
// refusal from that alone.
CountedPtr<X509Certificate> x509CertFrom(const std::string& der) {
    return CreateCertificate(bytesOf(der));
}

// Signed with ecdsa-with-SHA224, which the algorithm identifiers do not know: the certificate
// does not read at all.
const char kX509CertUnknownAlgorithm[] = "ecdsa-sha224";

TEST(X509CertificateParse, FixturesAgreeWithOpenssl) {
    for (const std::string& name : x509_test::fixtureNames()) {
        SCOPED_TRACE(name);
        // Its refusal is asserted in VerifySignedByEveryKind, so that the loop here can demand
        // that every other fixture loads.
        if (name == kX509CertUnknownAlgorithm) {
            continue;
        }
        CountedPtr<X509Certificate> certificate = loadCertificate(name);
        ASSERT_TRUE(certificate);
        // The map is not const because operator[] is used on it: a fact that openssl did not print
        // reads as an empty string and fails its comparison.
        std::map<std::string, std::string> facts = x509_test::opensslFacts(name);
        EXPECT_EQ(x509CertOpensslSerial(certificate->GetSerial()), facts["serial"]);
        EXPECT_EQ(std::to_string(certificate->GetNotBefore()), facts["notBefore"]);
        EXPECT_EQ(std::to_string(certificate->GetNotAfter()), facts["notAfter"]);
        ByteArray sha1;
        // Hash id 3 is SHA-1 and 5 is SHA-256, as the openssl fingerprints they are held against
        // show. An id that names no hash, such as 99, makes the call return false.
        ASSERT_TRUE(certificate->GetThumbprint(3, sha1));
        EXPECT_EQ(plainHex(sha1), x509CertWithoutColons(facts["sha1 Fingerprint"]));
        ByteArray sha256;
        ASSERT_TRUE(certificate->GetThumbprint(5, sha256));
        EXPECT_EQ(plainHex(sha256), x509CertWithoutColons(facts["sha256 Fingerprint"]));
        ByteArray unknown;
        EXPECT_FALSE(certificate->GetThumbprint(99, unknown));
        // The v1 fixture is the one without extensions, which X.509 allows from version 3 on;
        // there the call must give a null collection.
        EXPECT_EQ(certificate->GetVersion(), name == "v1" ? 1 : 3);
        EXPECT_EQ(static_cast<bool>(certificate->GetExtensions()), name != "v1");
    }
}

// One fixture with what its key must read as. The key length is in bytes of GetPublicKey, and -1
// leaves the length unchecked.
struct KeyKindCase {
    const char* name;
    int32_t kind;
    int32_t curve;
    int64_t keyLength;
};

TEST(X509CertificateParse, KeyKinds) {
    // The RSA length adds up as 4 + 257 for the modulus INTEGER (256 bytes and a leading zero), 2
    // + 3 for the exponent 65537, and 4 for the SEQUENCE header: 270. The curve keys are
    // uncompressed points, one format byte and two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97,
    // and 1 + 2 * 66 = 133, since 521 bits need 66 bytes.
    const KeyKindCase cases[] = {
        {"rsa-leaf", kPublicKeyRsa, 0, 270},  // SEQUENCE of a 2048-bit modulus and 65537
        {"rsa-pss-leaf", kPublicKeyRsa, 0, 270},
        {"p256-leaf", kPublicKeyEllipticCurve, 1, 65},
        {"p384-leaf", kPublicKeyEllipticCurve, 2, 97},
        {"p521-leaf", kPublicKeyEllipticCurve, 3, 133},
        {"ed25519-leaf", kPublicKeyEd25519, 0, 32},
        {"ed448-leaf", kPublicKeyEd448, 0, 57},
        {"dsa", kPublicKeyRsa, 0, -1},  // a DSA key is taken as RSA
    };
    for (const KeyKindCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<X509Certificate> certificate = loadCertificate(c.name);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(certificate->GetPublicKeyKind(), c.kind);
        // Ed25519 and Ed448 must answer false here and have curve 0: they are kinds of their own
        // and not elliptic-curve keys in this sense.
        EXPECT_EQ(certificate->IsEllipticCurveKey(), c.kind == kPublicKeyEllipticCurve);
        EXPECT_EQ(certificate->GetCurve(), c.curve);
        if (c.keyLength >= 0) {
            EXPECT_EQ(certificate->GetPublicKey().length(), c.keyLength);
        }
    }
    CountedPtr<X509Certificate> p256 = loadCertificate("p256-leaf");
    ASSERT_TRUE(p256);
    // The parameters are kept as a whole DER element, tag and length included: 06 08 and then the
    // eight bytes of the OID 1.2.840.10045.3.1.7, which names P-256.
    EXPECT_EQ(plainHex(p256->GetPublicKeyParameters()), "06082A8648CE3D030107");
    CountedPtr<X509Certificate> ed25519 = loadCertificate("ed25519-leaf");
    ASSERT_TRUE(ed25519);
    EXPECT_TRUE(ed25519->GetPublicKeyParameters().isEmpty());
    // The whole SubjectPublicKeyInfo is meant, not the bare key: 2 bytes of outer header, 7 for
    // the algorithm SEQUENCE with its OID, and 35 for the BIT STRING (2 of header, 1 for the
    // unused bits, 32 of key) make 44.
    EXPECT_EQ(ed25519->GetSubjectPublicKeyInfo().length(), 44);
    EXPECT_TRUE(loadCertificate("dsa")->GetPublicKeyParameters().length() > 100)
        << "the DSA domain parameters are kept";
}

// The RSA leaf's DER taken apart: TBS elements 0 version, 1 serial, 2 signature algorithm,
// 3 issuer, 4 validity, 5 subject, 6 key, 7 extensions.
x509_test::CertificateElements x509CertLeafElements() {
    x509_test::CertificateElements elements =
        x509_test::splitCertificate(fixtureText("rsa-leaf.der"));
    // An EXPECT, because gtest's ASSERT macros return without a value and so do not fit a function
    // that returns one. A caller that indexes the elements has to check the size itself if it must
    // stop.
    EXPECT_EQ(elements.tbs.size(), 8u);
    return elements;
}

// One change to the leaf's TBS and whether the result must still parse.
struct EditCase {
    const char* name;
    int index;  // the TBS element replaced, or -1 to append `element`
    // The complete DER of the new element. Empty together with index -1, it asks for the two
    // unique ids to be inserted before the extensions.
    std::string element;
    bool parses;
};

TEST(X509CertificateParse, EditedElements) {
    const x509_test::CertificateElements leaf = x509CertLeafElements();
    ASSERT_EQ(leaf.tbs.size(), 8u);
    // Only the content is taken, so that the SET built from it differs from the real issuer in its
    // tag alone.
    const std::string issuerContent = leaf.tbs[3].substr(2);  // a short-form length
    // A well-formed extension with an OID of no meaning to the parser and a NULL as value. The
    // malformed one is placed behind it in the list, which shows that one bad member refuses the
    // whole certificate even after a good one.
    const std::string extension = x509_test::extensionElement("1.2.3.4", "", hexBytes("05 00"));
    const std::string badExtension =
        x509_test::extensionElement("1.2.3.4", "\x01", hexBytes("05 00"));
    // The validity offsets follow from its layout: 2 bytes of header, then a UTCTime of 2 + 13 =
    // 15 bytes. So substr(2, 15) is the first date alone, and substr(17) starts at the second; the
    // date that does not read has month 13. An issuer or a [3] wrapper of the wrong shape is
    // passed over, while a bad version, serial, validity or key refuses the certificate, and so
    // does a list inside [3] that is no SEQUENCE or has a malformed member.
    const EditCase cases[] = {
        {"the issuer as a SET", 3, derElement(0x31, issuerContent), true},
        {"no issuer", 3, derElement(0x05, ""), true},
        {"[3] with two elements", 7,
         derElement(0xA3, derElement(0x30, extension) + derElement(0x30, extension)), true},
        {"[3] without elements", 7, derElement(0xA3, ""), true},
        {"a malformed Extension", 7, derElement(0xA3, derElement(0x30, extension + badExtension)),
         false},
        {"[3] holding a SET", 7, derElement(0xA3, derElement(0x31, extension)), false},
        {"an empty version INTEGER", 0, derElement(0xA0, derElement(0x02, "")), false},
        {"an explicit version 1", 0, derElement(0xA0, derElement(0x02, std::string(1, '\0'))),
         true},
        {"the serial as an OCTET STRING", 1, derElement(0x04, "\x10\x01"), false},
        {"one date", 4, derElement(0x30, leaf.tbs[4].substr(2, 15)), false},
        {"a date that does not read", 4,
         derElement(0x30, derElement(0x17, "991301000000Z") + leaf.tbs[4].substr(17)), false},
        {"no key", 6, derElement(0x05, ""), false},
        {"an empty key BIT STRING", 6,
         derElement(0x30, derElement(0x30, x509_test::oidElement("1.2.840.113549.1.1.1")) +
                              derElement(0x03, "")),
         false},
        {"an elliptic-curve key without a curve", 6,
         derElement(0x30, derElement(0x30, x509_test::oidElement("1.2.840.10045.2.1") +
                                               derElement(0x05, "")) +
                              derElement(0x03, std::string("\0\x04", 2))),
         false},
        {"unique ids before the extensions", -1, "", true},
        {"a trailing unknown element", -1, derElement(0x05, ""), true},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        x509_test::CertificateElements edited = leaf;
        if (c.index >= 0) {
            edited.tbs[static_cast<size_t>(c.index)] = c.element;
        } else if (c.element.empty()) {
            // Elements 0 to 6 end with the key, so position 7 is just before the extensions, where
            // X.509 puts the unique ids. Tags 0x81 and 0x82 are [1] and [2], and the first content
            // byte counts the unused bits. The explicit length 2 matters: a literal that starts
            // with a zero byte would otherwise become an empty string.
            edited.tbs.insert(edited.tbs.begin() + 7,
                              {derElement(0x81, std::string("\x00\xAA", 2)),
                               derElement(0x82, std::string("\x00\xBB", 2))});
        } else {
            edited.tbs.push_back(c.element);
        }
        // The old signature is put back around the edited TBS. That does not disturb the result,
        // since parsing does not check signatures; only the structure decides here.
        CountedPtr<X509Certificate> certificate = x509CertFrom(edited.assemble());
        EXPECT_EQ(static_cast<bool>(certificate), c.parses);
    }

    x509_test::CertificateElements set = leaf;
    set.tbs[3] = derElement(0x31, issuerContent);
    CountedPtr<X509Certificate> noIssuer = x509CertFrom(set.assemble());
    ASSERT_TRUE(noIssuer);
    // The tolerated issuer is not kept in its odd form: the name stays empty, with an encoding of
    // length 0.
    EXPECT_EQ(noIssuer->GetIssuer().getEncoded().length(), 0);
    EXPECT_FALSE(noIssuer->VerifySignedBy(loadCertificate("rsa-ca").get()))
        << "the TBS changed under the signature";

    // With two elements inside [3] neither list is used: the certificate parses, but as one
    // without extensions.
    x509_test::CertificateElements two = leaf;
    two.tbs[7] = derElement(0xA3, derElement(0x30, extension) + derElement(0x30, extension));
    CountedPtr<X509Certificate> noExtensions = x509CertFrom(two.assemble());
    ASSERT_TRUE(noExtensions);
    EXPECT_FALSE(noExtensions->GetExtensions());

    x509_test::CertificateElements unique = leaf;
    unique.tbs.insert(unique.tbs.begin() + 7, {derElement(0x81, std::string("\x00\xAA", 2)),
                                               derElement(0x82, std::string("\x00\xBB", 2))});
    CountedPtr<X509Certificate> withIds = x509CertFrom(unique.assemble());
    ASSERT_TRUE(withIds);
    // The ids are the contents of the BIT STRINGs with the unused-bits byte still in front, hence
    // 00AA and not AA.
    EXPECT_EQ(plainHex(withIds->GetIssuerUniqueId()), "00AA");
    EXPECT_EQ(plainHex(withIds->GetSubjectUniqueId()), "00BB");
    ASSERT_TRUE(withIds->GetExtensions()) << "the extensions follow the unique ids";
    EXPECT_TRUE(withIds->GetExtensions()->Contains(kCrlDistributionPointsOid));

    // The encoded version counts from zero: an INTEGER of 0 is reported as version 1. The leaf's
    // extensions stay in place, so their presence does not raise the version.
    x509_test::CertificateElements version1 = leaf;
    version1.tbs[0] = derElement(0xA0, derElement(0x02, std::string(1, '\0')));
    EXPECT_EQ(x509CertFrom(version1.assemble())->GetVersion(), 1);
}

TEST(X509CertificateParse, OuterStructure) {
    // The unedited leaf is assembled and parsed first. If taking apart and putting together lost
    // anything, the refusals below would prove nothing about the edits.
    const x509_test::CertificateElements leaf = x509CertLeafElements();
    const std::string whole = leaf.assemble();
    ASSERT_TRUE(x509CertFrom(whole));
    EXPECT_FALSE(CreateCertificate(ByteArray()));
    // One byte short, the outer SEQUENCE claims more content than there is. The next two inputs
    // have sound lengths but fail on an empty SEQUENCE and on an outer tag that is a SET.
    EXPECT_FALSE(x509CertFrom(whole.substr(0, whole.size() - 1)));
    EXPECT_FALSE(x509CertFrom(derElement(0x30, "")));
    EXPECT_FALSE(x509CertFrom(derElement(0x31, derElement(0x30, ""))));
    // No signature value, and a signature algorithm that does not read.
    for (const x509_test::CertificateElements& edited :
         {x509_test::CertificateElements{leaf.tbs, leaf.algorithm, ""},
          x509_test::CertificateElements{leaf.tbs, derElement(0x05, ""), leaf.signature}}) {
        EXPECT_FALSE(x509CertFrom(edited.assemble()));
    }

    // Trailing bytes are kept in the encoding, and the thumbprint covers them.
    CountedPtr<X509Certificate> trailing = x509CertFrom(whole + std::string(2, '\0'));
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->GetEncoded().length(), static_cast<int64_t>(whole.size()) + 2);
    // The signature covers only the TBS, so the two extra bytes change the thumbprint but not this
    // verdict.
    EXPECT_TRUE(trailing->VerifySignedBy(loadCertificate("rsa-ca").get()));

    // PEM with CR LF line ends reads as the DER it holds.
    CountedPtr<X509Certificate> pem = CreateCertificate(bytesOf(fixtureText("rsa-leaf-crlf.pem")));
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->GetEncoded().equals(loadCertificate("rsa-leaf")->GetEncoded()));
    std::string wrongLabel = fixtureText("rsa-leaf-crlf.pem");
    // Both the BEGIN and the END label are changed, and by a word of the same 11 letters. The
    // Base64 body and the line structure stay as they were, so the label alone causes the refusal.
    for (size_t at = wrongLabel.find("CERTIFICATE"); at != std::string::npos;
         at = wrongLabel.find("CERTIFICATE", at + 1)) {
        wrongLabel.replace(at, 11, "CERTIFICATX");
    }
    EXPECT_FALSE(CreateCertificate(bytesOf(wrongLabel)));

    // CopyEncoded must fill a buffer of its own: equal bytes at another address than those
    // GetEncoded refers to.
    ByteArray copy;
    ASSERT_TRUE(pem->CopyEncoded(copy));
    EXPECT_NE(copy.data(), pem->GetEncoded().data());
    EXPECT_TRUE(copy.equals(pem->GetEncoded()));
}

TEST(X509CertificateParse, TimeValidityBoundsAreInclusive) {
    CountedPtr<X509Certificate> leaf = loadCertificate("rsa-leaf");
    ASSERT_TRUE(leaf);
    const int64_t notBefore = leaf->GetNotBefore();
    const int64_t notAfter = leaf->GetNotAfter();
    // The two bounds must differ for the four probes below to test them separately: one step
    // outside each bound fails, and the bound itself passes.
    ASSERT_LT(notBefore, notAfter);
    EXPECT_FALSE(leaf->IsTimeValid(notBefore - 1));
    EXPECT_TRUE(leaf->IsTimeValid(notBefore));
    EXPECT_TRUE(leaf->IsTimeValid(notAfter));
    EXPECT_FALSE(leaf->IsTimeValid(notAfter + 1));
}

TEST(X509CertificateSignature, DsaSignatureValueIsRightAlignedRAndS) {
    for (const char* name : {"dsa", "dsa-q224"}) {
        SCOPED_TRACE(name);
        std::istringstream lines(fixtureText(std::string(name) + ".rs"));
        std::string expected;
        for (std::string half; std::getline(lines, half);) {
            // Each line of the .rs file is one half in hex, brought to 20 bytes, which is 40
            // digits. A half of 56 digits (224 bits) loses its first 16, and one of 38 digits gets
            // "00" in front.
            half = half.size() >= 40 ? half.substr(half.size() - 40)
                                     : std::string(40 - half.size(), '0') + half;
            expected += half;
        }
        CountedPtr<X509Certificate> certificate = loadCertificate(name);
        ASSERT_TRUE(certificate);
        ByteArray value;
        // The certificate holds r and s as a DER SEQUENCE of two INTEGERs; the value handed out is
        // the two joined at a fixed 20 bytes each. ECDSA signatures differ, as their DER is passed
        // on unchanged.
        ASSERT_TRUE(certificate->GetSignatureValue(value));
        EXPECT_EQ(value.length(), 40);
        EXPECT_EQ(plainHex(value), expected);
        EXPECT_FALSE(certificate->VerifySignedBy(certificate.get()))
            << "a DSA key is read as RSA, and that verifier fails";
    }
}

// A subject, the certificate whose key is tried on it, and whether the signature must verify.
struct SignedByCase {
    const char* subject;
    const char* issuer;
    bool verifies;
};

TEST(X509CertificateSignature, VerifySignedByEveryKind) {
    // Only the issuer's key counts for VerifySignedBy, not its name: rsa-ca-renamed verifies the
    // leaf, and rsa-ca-rekeyed, with the right name and another key, does not. The mixed rows pair
    // a signature with a key of another curve or kind, which must come back as false. The
    // ecdsa-sha1 row fails for its algorithm, as the GetSignatureValue check below shows.
    const SignedByCase cases[] = {
        {"rsa-leaf", "rsa-ca", true},
        {"rsa-ca", "rsa-ca", true},
        {"rsa-pss-leaf", "rsa-pss-ca", true},
        {"rsa-pss-ca", "rsa-pss-ca", true},
        {"p256-leaf", "p256-ca", true},
        {"p256-ca", "p256-ca", true},
        {"p384-leaf", "p384-ca", true},
        {"p384-ca", "p384-ca", true},
        {"p521-leaf", "p521-ca", true},
        {"p521-ca", "p521-ca", true},
        {"ed25519-leaf", "ed25519-ca", true},
        {"ed25519-ca", "ed25519-ca", true},
        {"ed448-leaf", "ed448-ca", true},
        {"ed448-ca", "ed448-ca", true},
        {"v1", "rsa-ca", true},
        {"ct-poison", "rsa-ca", true},
        {"twin", "twin-ca", true},
        {"rsa-leaf", "rsa-ca-renamed", true},
        {"rsa-leaf", "rsa-leaf", false},
        {"rsa-leaf", "rsa-ca-rekeyed", false},
        {"p256-leaf", "p384-ca", false},
        {"ed25519-leaf", "ed448-ca", false},
        {"ed448-leaf", "ed25519-ca", false},
        {"rsa-pss-leaf", "rsa-ca", false},
        {"ecdsa-sha1", "p256-ca", false},
    };
    for (const SignedByCase& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " by " + c.issuer);
        CountedPtr<X509Certificate> subject = loadCertificate(c.subject);
        CountedPtr<X509Certificate> issuer = loadCertificate(c.issuer);
        ASSERT_TRUE(subject && issuer);
        EXPECT_EQ(subject->VerifySignedBy(issuer.get()), c.verifies);
        // A pair that already fails has nothing left to break, so the tampering step is for the
        // verifying rows.
        if (!c.verifies) {
            continue;
        }
        // One changed byte of the TBS (the serial's last) fails each kind.
        x509_test::CertificateElements edited =
            x509_test::splitCertificate(fixtureText(std::string(c.subject) + ".der"));
        // A version 1 certificate may leave out the [0] version element, and then the serial is
        // the first TBS element instead of the second.
        const size_t serial = edited.tbs[0][0] == '\xA0' ? 1 : 0;
        // Flipping the lowest bit keeps the length, so the DER stays well formed: the RSA leaf's
        // serial 0x1001 becomes 0x1000. The certificate must still parse, or the refusal below
        // would not come from the signature.
        edited.tbs[serial].back() ^= 0x01;
        CountedPtr<X509Certificate> changed = x509CertFrom(edited.assemble());
        ASSERT_TRUE(changed);
        EXPECT_FALSE(changed->VerifySignedBy(issuer.get()));
    }
    // A null issuer is an ordinary "no", not an error the caller has to guard against.
    EXPECT_FALSE(loadCertificate("rsa-leaf")->VerifySignedBy(nullptr));

    ByteArray value;
    EXPECT_FALSE(loadCertificate("ecdsa-sha1")->GetSignatureValue(value))
        << "ecdsa-with-SHA1 is refused";
    EXPECT_FALSE(
        CreateCertificate(bytesOf(fixtureText(std::string(kX509CertUnknownAlgorithm) + ".der"))));
    // The same buffer was given to the refused call above and is filled anew here; 0x30 is the tag
    // of the SEQUENCE that holds r and s.
    ASSERT_TRUE(loadCertificate("p256-leaf")->GetSignatureValue(value));
    EXPECT_EQ(value.at(0), 0x30) << "an ECDSA signature is passed on as DER";
}

// An issuer's key is built once and kept by the certificate: two CAs of one name and key size
// with different keys, asked alternately and from several threads at once (fresh
// certificates, so that the threads race to build the kept keys), each verify only what
// their own key signed.
TEST(X509CertificateSignature, KeptIssuerKeysAnswerOnlyForTheirOwnKey) {
    // Five questions that switch between the two CA keys, true only if every answer is right. Both
    // CAs are self-signed, so each key has something to accept and something to refuse; a kept key
    // handed out for the wrong certificate turns at least one answer round.
    const auto verdicts = [](const CountedPtr<X509Certificate>& leaf,
                             const CountedPtr<X509Certificate>& ca,
                             const CountedPtr<X509Certificate>& rekeyed) {
        return leaf->VerifySignedBy(ca.get()) && !leaf->VerifySignedBy(rekeyed.get()) &&
               rekeyed->VerifySignedBy(rekeyed.get()) && !rekeyed->VerifySignedBy(ca.get()) &&
               ca->VerifySignedBy(ca.get());
    };
    CountedPtr<X509Certificate> leaf = loadCertificate("rsa-leaf");
    CountedPtr<X509Certificate> ca = loadCertificate("rsa-ca");
    CountedPtr<X509Certificate> rekeyed = loadCertificate("rsa-ca-rekeyed");
    ASSERT_TRUE(leaf && ca && rekeyed);
    // Equal lengths are a condition of the test: if the sizes differed, a mix-up of the two keys
    // could show up as a size error rather than as a wrong verdict.
    ASSERT_EQ(ca->GetPublicKey().length(), rekeyed->GetPublicKey().length());
    // The first round may have to build the keys; the later ones ask with keys that are already
    // kept and must answer the same.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(verdicts(leaf, ca, rekeyed)) << "round " << round;
    }

    leaf = loadCertificate("rsa-leaf");
    ca = loadCertificate("rsa-ca");
    rekeyed = loadCertificate("rsa-ca-rekeyed");
    // The threads only count wrong verdicts, and the test thread judges the sum after the joins.
    // The three certificates are captured by reference, so they must not be reassigned until then.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Four threads with five runs each give 20 sets of verdicts. The first runs compete to
            // build the keys, the later ones use them.
            for (int i = 0; i < 5; ++i) {
                if (!verdicts(leaf, ca, rekeyed)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A check is weighed from the key's numbers before any key is built (building a 16384-bit one
// is dearer than checking with an RSA-2048 one); the figures must be the built key's own. The
// chain fixtures add 16384-bit moduli with a 64-bit and a 16383-bit exponent and a 65-bit one.
TEST(X509CertificateSignature, RsaKeyFiguresAreTheBuiltKeys) {
    // The chain fixtures lie in a sibling folder of the x509 ones, hence the step up. A
    // certificate that does not parse comes back null and is caught by the ASSERT in the loop.
    const auto chainCertificate = [](const std::string& name) {
        return CreateCertificate(bytesOf(fixtureText("../chain/" + name + ".der")));
    };
    // The work is the square of the modulus length in 64-bit limbs, times the exponent's bit count
    // plus its set bits. For RSA-2048 that is 2048 / 64 = 32 limbs, and 65537 has 17 bits with 2
    // set, so 32 * 32 * 19 = 19456. For decoy-16384-1, 256 * 256 is 2^16, and the remaining factor
    // of 128 is 64 + 64, as for a 64-bit exponent with every bit set.
    const struct {
        const char* name;
        CountedPtr<X509Certificate> certificate;
        uint64_t work;  // 0: not an RSA key
        // Among these rows the exponents that fit 64 bits are valid and the longer ones are not.
        // For work 0 the value is not compared, because the loop moves on before it.
        bool validExponent;
    } cases[] = {
        {"rsa-leaf", loadCertificate("rsa-leaf"), 32 * 32 * 19, true},
        {"rsa-pss-leaf", loadCertificate("rsa-pss-leaf"), 32 * 32 * 19, true},
        // Its low limb is 1: the exponentiation divides, three times the products.
        {"signer-e65", chainCertificate("signer-e65"), 3 * 32 * 32 * (66 + 2), false},
        {"decoy-16384-1", chainCertificate("decoy-16384-1"), uint64_t{1} << 23, true},
        {"decoy-huge", chainCertificate("decoy-huge"), 256 * 256 * (16383 + 16383), false},
        {"p256-leaf", loadCertificate("p256-leaf"), 0, false},
        {"ed25519-leaf", loadCertificate("ed25519-leaf"), 0, false},
        {"dsa", loadCertificate("dsa"), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.certificate);
        RsaKeyFigures figures;
        // The return value tells whether there are RSA figures at all. The DSA row matters here:
        // GetPublicKeyKind calls that key RSA, yet it has no figures and no RSA key can be built
        // from it.
        ASSERT_EQ(c.certificate->GetRsaKeyFigures(figures), c.work != 0);
        const CountedPtr<RSACryptoServiceProvider> key = c.certificate->CreateRsaPublicKey();
        ASSERT_EQ(key.isNull(), c.work == 0);
        if (c.work == 0) {
            continue;
        }
        EXPECT_EQ(figures.publicOperationWork, c.work);
        // Checked against the table and against the built key, so the quick estimate and the real
        // key cannot drift apart together unnoticed.
        EXPECT_EQ(figures.publicOperationWork, key->GetPublicOperationWork());
        EXPECT_EQ(figures.validExponent, c.validExponent);
        EXPECT_EQ(figures.validExponent, key->HasValidExponent());
        // The cost of checking a signature with this certificate's key is the same figure,
        // available without asking for the key object.
        EXPECT_EQ(c.certificate->GetSignatureCheckWork(), c.work);
    }
}

// The PEM blocks of a file of the TLS tests' certificates (tests/data/tls/make_fixtures.sh),
// each read on its own.
std::vector<CountedPtr<X509Certificate>> x509CertTlsFixture(const std::string& name) {
    std::ifstream in(test_support::tlsFixturesDir() + "/" + name + ".pem", std::ios::binary);
    // The braces keep this a string built from two iterators; with parentheses it could be read as
    // a function declaration. A file that does not open gives an empty text, which the check at
    // the end reports.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string end = "-----END CERTIFICATE-----";
    std::vector<CountedPtr<X509Certificate>> certificates;
    for (size_t start = text.find("-----BEGIN"); start != std::string::npos;
         start = text.find("-----BEGIN", start + 1)) {
        // A block without an end marker stops the search; the blocks read before it are kept.
        const size_t stop = text.find(end, start);
        if (stop == std::string::npos) {
            break;
        }
        // The length runs from the BEGIN marker through the whole END marker, stop + end.size() -
        // start. A block that does not parse is still stored, as a null pointer, so positions
        // match those in the file and callers test the entries they use.
        certificates.push_back(
            CreateCertificate(bytesOf(text.substr(start, stop + end.size() - start))));
        EXPECT_TRUE(certificates.back()) << name;
    }
    EXPECT_FALSE(certificates.empty()) << name;
    return certificates;
}

TEST(X509CertificateSignature, TlsServerCertificates) {
    const std::vector<CountedPtr<X509Certificate>> ca = x509CertTlsFixture("ca");
    const std::vector<CountedPtr<X509Certificate>> otherCa = x509CertTlsFixture("other-ca");
    // The helper reports failures without stopping the test, so the entries are checked again
    // before they are dereferenced.
    ASSERT_TRUE(!ca.empty() && ca[0] && !otherCa.empty() && otherCa[0]);
    for (const char* name :
         {"san-dns", "wildcard", "ip-san", "cn-only", "cn-ip", "cn-and-san", "wrong-host"}) {
        const std::vector<CountedPtr<X509Certificate>> server = x509CertTlsFixture(name);
        ASSERT_TRUE(!server.empty() && server[0]) << name;
        // Equality with the plain issued value asks for two things: the CA fits as issuer, and the
        // signature verified, since otherwise the unverified bit would be set as well.
        EXPECT_EQ(server[0]->GetIssuerRelation(ca[0].get(), true), kIssuerRelationIssued) << name;
        EXPECT_FALSE(server[0]->VerifySignedBy(otherCa[0].get())) << name;
    }
    const std::vector<CountedPtr<X509Certificate>> untrusted = x509CertTlsFixture("untrusted");
    ASSERT_TRUE(!untrusted.empty() && untrusted[0]);
    // The counterpart to the refusals above: other-ca does verify the certificate it signed, so
    // those refusals do not come from an unusable CA key.
    EXPECT_TRUE(untrusted[0]->VerifySignedBy(otherCa[0].get()));
    EXPECT_FALSE(untrusted[0]->VerifySignedBy(ca[0].get()));

    // The leaf, then the intermediate that the CA signed with SHA-1.
    const std::vector<CountedPtr<X509Certificate>> chain = x509CertTlsFixture("sha1-leaf");
    ASSERT_EQ(chain.size(), 2u);
    ASSERT_TRUE(chain[0] && chain[1]);
    EXPECT_EQ(chain[0]->GetIssuerRelation(chain[1].get(), true), kIssuerRelationIssued);
    // Hash id 3 is SHA-1, the same id that GetThumbprint takes. The relation on the next line is
    // still verified, so SHA-1 alone does not make a signature fail; with ECDSA it is refused.
    EXPECT_EQ(chain[1]->GetSignatureAlgorithm()->hashId, 3u);
    EXPECT_EQ(chain[1]->GetIssuerRelation(ca[0].get(), true), kIssuerRelationIssued);
    // The CA signed the intermediate and not the leaf, so the check does not skip a link of the
    // chain.
    EXPECT_FALSE(chain[0]->VerifySignedBy(ca[0].get()));
}

TEST(X509CertificateSignature, TbsHashIsTheSignatureAlgorithmsDigest) {
    CountedPtr<X509Certificate> leaf = loadCertificate("p384-leaf");
    ASSERT_TRUE(leaf);
    ByteArray hash;
    ASSERT_TRUE(leaf->GetTbsHash(hash));
    // Id 6 is SHA-384, the digest of this leaf's signature algorithm. It is computed here over the
    // raw TBS, apart from the certificate's own path to the hash.
    CountedPtr<HashAlgorithm> sha384 = createHashAlgorithm(6);
    ByteArray expected;
    ASSERT_TRUE(sha384 && hashByteArray(*sha384, leaf->GetTbs(), expected));
    EXPECT_TRUE(hash.equals(expected));
    EXPECT_FALSE(loadCertificate("ed448-leaf")->GetTbsHash(hash)) << "Ed448 names no hash";

    // Several threads ask at once: one digest, one name text, and all see them.
    CountedPtr<X509Certificate> shared = loadCertificate("rsa-leaf");
    ASSERT_TRUE(shared);
    std::atomic<int> agreed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            ByteArray digest;
            // The text is compared by address further down: it must be made once and stay where it
            // is, or a pointer already handed to one thread would go stale when another asks.
            const wchar_t* text = shared->GetSubjectText();
            // 32 bytes is the SHA-256 length that this leaf's signature algorithm asks for. A
            // thread counts only if digest and text are both right, so the sum must equal the
            // number of threads.
            if (shared->GetTbsHash(digest) && digest.length() == 32 && text != nullptr &&
                text == shared->GetSubjectText()) {
                agreed.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(agreed.load(), 4);
}

// A subject, a possible issuer, whether the signature is to be checked, and the exact bits that
// must come back.
struct RelationCase {
    const char* subject;
    const char* candidate;
    bool verify;
    uint64_t relation;
};

TEST(X509CertificateIssuer, RelationsByKeyIdentifierAndName) {
    constexpr uint64_t issued = kIssuerRelationIssued;
    // The unverified bit comes with the issued bit in two cases: no check was asked for, or the
    // check was made and failed, as for v1 with rsa-ca-rekeyed. A caller that needs a proven
    // issuer must therefore look at this bit too; 0 means not the issuer at all.
    constexpr uint64_t unverified = kIssuerRelationIssued | kIssuerRelationUnverified;
    const RelationCase cases[] = {
        {"rsa-leaf", "rsa-ca", true, issued},
        {"rsa-leaf", "rsa-ca", false, unverified},
        // Key identifiers decide when both are there: another name with the same key issues,
        // the same name with another key does not.
        {"rsa-leaf", "rsa-ca-renamed", true, issued},
        {"rsa-leaf", "rsa-ca-rekeyed", true, 0},
        {"rsa-leaf", "p256-ca", true, 0},
        // Without an authority key identifier the names decide, and verification says the rest.
        {"v1", "rsa-ca", true, issued},
        {"v1", "rsa-ca-rekeyed", true, unverified},
        {"v1", "rsa-ca-renamed", true, 0},
        {"twin", "twin-ca", true, issued},
        {"twin", "twin", false, 0},
        {"rsa-ca", "rsa-ca", false, unverified},
        {"rsa-ca", "rsa-ca", true, issued},
    };
    for (const RelationCase& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " from " + c.candidate);
        CountedPtr<X509Certificate> subject = loadCertificate(c.subject);
        // For a row that names one certificate twice the same object is passed on both sides, as
        // when a certificate is asked about itself.
        CountedPtr<X509Certificate> candidate =
            std::string(c.subject) == c.candidate ? subject : loadCertificate(c.candidate);
        ASSERT_TRUE(subject && candidate);
        EXPECT_EQ(subject->GetIssuerRelation(candidate.get(), c.verify), c.relation);
    }
    // No candidate gives no relation, the same 0 as for a certificate that does not fit.
    EXPECT_EQ(loadCertificate("rsa-leaf")->GetIssuerRelation(nullptr, true), 0u);
}

TEST(X509CertificateIssuer, SelfIssued) {
    // Being self-issued is a matter of names and key identifiers and not of a verified signature:
    // the dsa certificate counts as self-issued although VerifySignedBy fails on it.
    const std::map<std::string, bool> cases = {
        {"rsa-ca", true},
        {"ed448-ca", true},
        {"dsa", true},
        {"twin-ca", true},
        {"rsa-leaf", false},
        {"v1", false},
        // Issuer and subject names are equal, but its authority key identifier is twin-ca's.
        {"twin", false},
    };
    for (const auto& [name, selfIssued] : cases) {
        CountedPtr<X509Certificate> certificate = loadCertificate(name);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(certificate->IsSelfIssued(), selfIssued) << name;
        // Asked a second time because the first answer may be kept; a kept "no" must not be taken
        // for "not yet known".
        EXPECT_EQ(certificate->IsSelfIssued(), selfIssued) << name << ", cached";
    }
    // This looks at the two names only, which is why it says yes where IsSelfIssued says no.
    EXPECT_TRUE(loadCertificate("twin")->HasEqualIssuerAndSubject());
}

TEST(X509CertificateNames, TextsCommonNameAndComparisons) {
    CountedPtr<X509Certificate> leaf = loadCertificate("rsa-leaf");
    CountedPtr<X509Certificate> p256Leaf = loadCertificate("p256-leaf");
    ASSERT_TRUE(leaf && p256Leaf);
    // The attributes appear in the order in which the certificate encodes them, the organization
    // first, joined by a comma and a space.
    EXPECT_EQ(x509CertText(leaf->GetSubjectText()), "O=Norvs Test, CN=leaf.norvs.test");
    EXPECT_EQ(x509CertText(leaf->GetIssuerText()), "O=Norvs Test, CN=Norvs rsa CA");
    EXPECT_EQ(leaf->GetSubjectText(), leaf->GetSubjectText()) << "made once";
    ASN1* commonName = leaf->FindSubjectCommonName();
    ASSERT_TRUE(commonName);
    // 15 is the length of "leaf.norvs.test"; the comparison covers the value's content without its
    // tag and length.
    EXPECT_TRUE(commonName->valueEqualsBytes(15, "leaf.norvs.test"));

    x509_test::CertificateElements noCn = x509CertLeafElements();
    noCn.tbs[5] =
        derElement(0x30, derElement(0x31, derElement(0x30, x509_test::oidElement("2.5.4.10") +
                                                               derElement(0x0C, "Norvs Test"))));
    CountedPtr<X509Certificate> withoutCn = x509CertFrom(noCn.assemble());
    ASSERT_TRUE(withoutCn);
    EXPECT_EQ(withoutCn->FindSubjectCommonName(), nullptr);

    // Both leaves have serial 0x1001, from issuers of other names.
    EXPECT_TRUE(leaf->HasSameSerialAndIssuer(loadCertificate("rsa-leaf").get()));
    EXPECT_FALSE(leaf->HasSameSerialAndIssuer(p256Leaf.get()));
    // The two leaves also share their subject name, so serial and subject together do not tell
    // them apart; serial and issuer do.
    EXPECT_TRUE(leaf->HasSameSerialAndSubject(p256Leaf.get()));
    EXPECT_FALSE(leaf->HasSameSerialAndIssuer(nullptr));
    EXPECT_EQ(leaf->CompareSerialAndIssuer(leaf.get()), 0);
    // With equal serials the issuer decides the order, and swapping the sides must swap the sign.
    // The check for a nonzero result closes the gap that 0 equals -0.
    EXPECT_EQ(leaf->CompareSerialAndIssuer(p256Leaf.get()),
              -p256Leaf->CompareSerialAndIssuer(leaf.get()));
    EXPECT_NE(leaf->CompareSerialAndIssuer(p256Leaf.get()), 0);

    // A null side has a result of its own, -2, so it can be told from equal encodings.
    EXPECT_EQ(X509Certificate::CompareEncoding(leaf.get(), nullptr), -2);
    EXPECT_EQ(X509Certificate::CompareEncoding(leaf.get(), loadCertificate("rsa-leaf").get()), 0);
    CountedPtr<X509Certificate> ed25519 = loadCertificate("ed25519-leaf");
    EXPECT_LT(X509Certificate::CompareEncoding(ed25519.get(), leaf.get()), 0)
        << "shorter encodings first";
    EXPECT_GT(X509Certificate::CompareEncoding(leaf.get(), ed25519.get()), 0);
}

TEST(X509CertificateNames, MatchesSubjectCheck) {
    CountedPtr<X509Certificate> leaf = loadCertificate("rsa-leaf");
    CountedPtr<X509Certificate> ca = loadCertificate("rsa-ca");
    ASSERT_TRUE(leaf && ca);
    // The lists below hold raw pointers into these encodings, so both certificates must outlive
    // every check made with them.
    const ByteArray& subject = leaf->GetSubject().getEncoded();
    const ByteArray& other = ca->GetSubject().getEncoded();
    // The leaf's own subject stands second on purpose: a count of 2 must search past the first
    // entry, and a count of 1 must stop before the match.
    const SubjectEncoding both[] = {
        {other.data(), static_cast<size_t>(other.length())},
        {subject.data(), static_cast<size_t>(subject.length())},
    };
    const SubjectEncodingList matching{2, both};
    const SubjectEncodingList notMatching{1, both};
    const SubjectEncodingList empty{0, nullptr};

    // The leaf has exactly these two attributes. The shorter list leaves out the organization,
    // which separates the exact mode from the one that allows further attributes in the
    // certificate.
    const NameAttributePair exact[] = {{L"O", L"Norvs Test"}, {L"CN", L"leaf.norvs.test"}};
    const NameAttributePair fewer[] = {{L"CN", L"leaf.norvs.test"}};
    const NameAttributePair wrong[] = {{L"CN", L"other.norvs.test"}};
    const NameAttributeList exactList{2, exact};
    const NameAttributeList fewerList{1, fewer};
    const NameAttributeList wrongList{1, wrong};

    struct CheckCase {
        const char* name;
        SubjectCheck check;
        int32_t result;
    };
    // Each mode looks only at its own list: mode 1 without encodings reports no list even though
    // matching attributes are there, and mode 2 does the same the other way round. A list with no
    // entries is still a list and gives no match. Mode 4 is not known and gives no match although
    // both of its lists fit.
    const CheckCase cases[] = {
        {"mode 1, listed", {kSubjectCheckEncoding, &matching, nullptr}, kSubjectMatch},
        {"mode 1, not listed", {kSubjectCheckEncoding, &notMatching, nullptr}, kSubjectNoMatch},
        {"mode 1, empty", {kSubjectCheckEncoding, &empty, nullptr}, kSubjectNoMatch},
        {"mode 1, no list", {kSubjectCheckEncoding, nullptr, &exactList}, kSubjectNoList},
        {"mode 2, exact", {kSubjectCheckExact, nullptr, &exactList}, kSubjectMatch},
        {"mode 2, extras", {kSubjectCheckExact, nullptr, &fewerList}, kSubjectNoMatch},
        {"mode 2, differs", {kSubjectCheckExact, nullptr, &wrongList}, kSubjectNoMatch},
        {"mode 2, no list", {kSubjectCheckExact, &matching, nullptr}, kSubjectNoList},
        {"mode 3, exact", {kSubjectCheckAtLeast, nullptr, &exactList}, kSubjectMatch},
        {"mode 3, extras", {kSubjectCheckAtLeast, nullptr, &fewerList}, kSubjectMatch},
        {"mode 3, differs", {kSubjectCheckAtLeast, nullptr, &wrongList}, kSubjectNoMatch},
        {"mode 3, no list", {kSubjectCheckAtLeast, nullptr, nullptr}, kSubjectNoList},
        {"mode 4", {4, &matching, &exactList}, kSubjectNoMatch},
    };
    for (const CheckCase& c : cases) {
        EXPECT_EQ(leaf->MatchesSubjectCheck(&c.check), c.result) << c.name;
    }
    // No check at all is reported like a check without its list.
    EXPECT_EQ(leaf->MatchesSubjectCheck(nullptr), kSubjectNoList);
    EXPECT_TRUE(leaf->MatchesSubjectEncodings(&matching));
    EXPECT_FALSE(leaf->MatchesSubjectEncodings(&notMatching));
    EXPECT_FALSE(leaf->MatchesSubjectEncodings(nullptr));
}

// The CA facts of the basic constraints and key usage, each certificate's own and the same on
// every call once kept; an extension that does not decode says so every time.
TEST(X509CertificateExtensions, CaFactsAreEachCertificatesOwn) {
    struct CaFactsCase {
        const char* name;
        std::string extensions;
        bool basicDecoded;
        bool isCa;
        int32_t pathLength;
        bool hasUsage;
        bool certSign;
    };
    // The SEQUENCE holds the BOOLEAN TRUE (01 01 FF) for the CA flag and the INTEGER 2 (02 01 02)
    // for the path length.
    const std::string caTwo = x509_test::extensionElement(
        "2.5.29.19", "", derElement(0x30, hexBytes("01 01 FF 02 01 02")));
    // An empty SEQUENCE is valid: the CA flag has the default false and the path length is absent.
    // The NULL on the next line is no SEQUENCE and does not decode.
    const std::string notCa = x509_test::extensionElement("2.5.29.19", "", hexBytes("30 00"));
    const std::string broken = x509_test::extensionElement("2.5.29.19", "", hexBytes("05 00"));
    // One unused bit, then 0x06 = 0000 0110. Key usage bits count from the left, so these are bit
    // 5, certificate signing, and bit 6, CRL signing. In the other value, 0x80 with seven unused
    // bits, only bit 0 is set: digital signature.
    const std::string signsCertificates =
        x509_test::extensionElement("2.5.29.15", "", hexBytes("03 02 01 06"));
    const std::string signsData =
        x509_test::extensionElement("2.5.29.15", "", hexBytes("03 02 07 80"));
    const CaFactsCase cases[] = {
        {"CA, path length 2, signs certificates", caTwo + signsCertificates, true, true, 2, true,
         true},
        {"not a CA, signs data", notCa + signsData, true, false,
         BasicConstraintsExtension::kNoPathLength, true, false},
        {"basic constraints that do not decode", broken, false, false,
         BasicConstraintsExtension::kNoPathLength, false, false},
    };
    std::vector<CountedPtr<X509Certificate>> certificates;
    for (const CaFactsCase& c : cases) {
        x509_test::CertificateElements edited = x509CertLeafElements();
        edited.tbs[7] = derElement(0xA3, derElement(0x30, c.extensions));
        // The certificates are made first and kept together, so that both rounds below ask the
        // same objects.
        certificates.push_back(x509CertFrom(edited.assemble()));
        ASSERT_TRUE(certificates.back()) << c.name;
    }
    // The first round works the facts out and the second asks for them again. Going through all
    // the certificates in each round would expose facts that were kept for one and returned for
    // another.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const CaFactsCase& c = cases[i];
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const CaExtensionFacts facts = certificates[i]->GetCaExtensionFacts();
            // True for the broken row as well: presence and decoding are separate facts, so a
            // caller can tell an unreadable extension from an absent one.
            EXPECT_TRUE(facts.hasBasicConstraints);
            EXPECT_EQ(facts.basicConstraintsDecoded, c.basicDecoded);
            EXPECT_EQ(facts.isCa, c.isCa);
            EXPECT_EQ(facts.pathLength, c.pathLength);
            EXPECT_EQ(facts.hasKeyUsage, c.hasUsage);
            // Decoding is demanded only where a key usage is present.
            EXPECT_TRUE(!c.hasUsage || facts.keyUsageDecoded);
            EXPECT_EQ((facts.keyUsage & kKeyUsageKeyCertSign) != 0, c.certSign);
        }
    }
}

TEST(X509CertificateExtensions, SetExtendedKeyUsage) {
    // A SEQUENCE of 10 bytes with one OID of 8 bytes, 1.3.6.1.5.5.7.3.8, the purpose for time
    // stamping.
    CountedPtr<ExtendedKeyUsageExtension> timeStamping =
        ExtendedKeyUsageExtension::Create(bytesOf(hexBytes("30 0A 06 08 2B 06 01 05 05 07 03 08")));
    ASSERT_TRUE(timeStamping);
    // A pointer of the base type to the same object. The checks below compare addresses, so they
    // show that this very object was stored.
    const CountedPtr<X509Extension> installed(timeStamping);

    CountedPtr<X509Certificate> v1 = loadCertificate("v1");
    ASSERT_TRUE(v1);
    ASSERT_FALSE(v1->GetExtensions());
    EXPECT_TRUE(v1->SetExtendedKeyUsage({}));
    ASSERT_TRUE(v1->GetExtensions()) << "a collection is made even for a null extension";
    EXPECT_EQ(v1->GetExtensions()->Count(), 0);
    EXPECT_TRUE(v1->SetExtendedKeyUsage(installed));
    EXPECT_EQ(v1->GetExtensions()->Count(), 1);
    EXPECT_EQ(v1->GetExtensions()->Get(kExtendedKeyUsageOid).get(), installed.get());

    CountedPtr<X509Certificate> leaf = loadCertificate("rsa-leaf");
    ASSERT_TRUE(leaf && leaf->GetExtensions());
    const int64_t count = leaf->GetExtensions()->Count();
    // The position is noted before the change: the new extension must take the old one's place,
    // which leaves the order and number of the others as they were.
    const int64_t index = leaf->GetExtensions()->IndexOf(kExtendedKeyUsageOid);
    ASSERT_GE(index, 0);
    EXPECT_TRUE(leaf->SetExtendedKeyUsage(installed));
    EXPECT_EQ(leaf->GetExtensions()->Count(), count) << "the certificate's own is replaced";
    EXPECT_EQ(leaf->GetExtensions()->GetAt(index).get(), installed.get());
}

// Roots that do not verify their own signature here, each with its reason. Empty today:
// every root of the package is RSA with SHA-1 or SHA-2, or ECDSA on P-256 or P-384 with
// SHA-256 or SHA-384.
const std::set<std::string> kX509CertRootExceptions = {};

TEST(X509CertificateCorpus, SystemRootsParseAndVerifyThemselves) {
    const std::string roots = fixtureText("roots.txt");
    if (roots.empty()) {
        GTEST_SKIP() << "no /usr/share/ca-certificates/mozilla (scripts/install-deps.sh installs "
                        "ca-certificates)";
    }
    std::istringstream lines(roots);
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string file, serial, notBefore, notAfter;
        // Four fields divided by tabs; the last one takes the rest of the line. A line with fewer
        // fields ends the test here with the line as its message.
        ASSERT_TRUE(std::getline(fields, file, '\t') && std::getline(fields, serial, '\t') &&
                    std::getline(fields, notBefore, '\t') && std::getline(fields, notAfter))
            << line;
        SCOPED_TRACE(file);
        std::ifstream in("/usr/share/ca-certificates/mozilla/" + file, std::ios::binary);
        const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        CountedPtr<X509Certificate> root = CreateCertificate(bytesOf(pem));
        ASSERT_TRUE(root);
        EXPECT_EQ(x509CertOpensslSerial(root->GetSerial()), serial);
        EXPECT_EQ(std::to_string(root->GetNotBefore()), notBefore);
        EXPECT_EQ(std::to_string(root->GetNotAfter()), notAfter);
        // This works in both directions: a root that is not listed must verify itself, and a
        // listed one must fail, so an entry that is no longer needed is reported too.
        EXPECT_EQ(root->VerifySignedBy(root.get()), kX509CertRootExceptions.count(file) == 0);
        ++checked;
    }
    // A list cut short would let the loop pass after a few roots, so a minimum number is demanded.
    EXPECT_GT(checked, 100);
}

}  // namespace
