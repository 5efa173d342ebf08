// PKCS#7 signed data made by openssl cms, smime and ts: reading, the signer's signature and
// chain, inner content of types other than data, and signed catalogs.

#include "crypto/pki/CPKCS7.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/Ed25519.h"
#include "crypto/core/HashAlgorithm.h"
#include "crypto/pki/ChainTestSupport.h"
#include "crypto/pki/TrustStore.h"
#include "crypto/pki/X509Chain.h"
#include "support/CapturedLog.h"

namespace {

constexpr char kDataOid[] = "1.2.840.113549.1.7.1";
constexpr char kSpcOid[] = "1.3.6.1.4.1.311.2.1.4";

CountedPtr<CPKCS7::SignedData> readSignedData(const ByteArray& bytes) {
    CountedPtr<CPKCS7::ContentInfo> info = ParseContentInfo(bytes, false);
    EXPECT_TRUE(info);
    if (!info) {
        return {};
    }
    EXPECT_TRUE(info->GetContentType().equals(kPkcs7SignedDataOid));
    EXPECT_EQ(info->GetEncodedEnd(), static_cast<size_t>(bytes.length()));
    CountedPtr<CPKCS7::SignedData> data = ParseSignedData(info->GetContent(), false);
    EXPECT_TRUE(data);
    return data;
}

// `text` inside `der` with its last byte changed.
std::string tampered(std::string der, const std::string& text) {
    const size_t at = der.find(text);
    EXPECT_NE(at, std::string::npos);
    der[at + text.size() - 1] ^= 0x20;
    return der;
}

// The content of every fixture, and the contentType attribute's OID (1.2.840.113549.1.9.3),
// which made 1.2.840.113549.1.9.35 leaves the signed attributes without it.
const std::string kSignedText = "Norvs signed content";
const std::string kContentTypeAttributeDer("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03", 11);

struct SignerCase {
    const char* name;
    const char* file;
    const char* expectedType;
    std::string tamper;  // its last byte is changed; empty: none
    int result;
};

class Pkcs7VerifySigner : public ::testing::TestWithParam<SignerCase> {};

TEST_P(Pkcs7VerifySigner, GivesItsCode) {
    const SignerCase& c = GetParam();
    std::string der = chain_test::fixtureText(c.file);
    if (!c.tamper.empty()) {
        der = tampered(der, c.tamper);
    }
    CountedPtr<CPKCS7::SignedData> data = readSignedData(asn1_test::bytesOf(der));
    ASSERT_TRUE(data);
    EXPECT_EQ(VerifySigner(data.get(), c.expectedType), c.result);
    EXPECT_EQ(data->GetSignerCertificate().isNull(), c.result != 0);
    if (c.result == 0) {
        const CountedPtr<X509Certificate> expected =
            chain_test::loadCertificate(std::string(c.file) == "tsa-token.der" ? "tsa" : "signer");
        EXPECT_EQ(
            X509Certificate::CompareEncoding(data->GetSignerCertificate().get(), expected.get()),
            0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Pkcs7VerifySigner,
    ::testing::Values(
        SignerCase{"CmsWithAttributes", "cms-attr.der", kDataOid, "", 0},
        SignerCase{"CmsWithoutAttributes", "cms-noattr.der", kDataOid, "", 0},
        SignerCase{"SmimeWithoutAttributes", "smime-noattr.der", kDataOid, "", 0},
        SignerCase{"SmimeWithAttributes", "smime-attr.der", kDataOid, "", 0},
        SignerCase{"CtlContentType", "cms-ctl.der", kPkcs7CtlContentOid, "", 0},
        SignerCase{"NonDataContent", "spc.der", kSpcOid, "", 0},
        SignerCase{"Catalog", "catalog.der", kPkcs7CtlContentOid, "", 0},
        SignerCase{"TimeStampToken", "tsa-token.der", kPkcs7TimeStampTokenOid, "", 0},
        SignerCase{"ContentChangedUnderAttributes", "cms-attr.der", kDataOid, kSignedText,
                   kPkcs7DigestMismatch},
        SignerCase{"ContentChangedWithoutAttributes", "cms-noattr.der", kDataOid, kSignedText,
                   kPkcs7NoSigner},
        SignerCase{"Detached", "cms-detached.der", kDataOid, "", kPkcs7Malformed},
        SignerCase{"OtherContentType", "cms-attr.der", kPkcs7CtlContentOid, "", kPkcs7WrongType},
        SignerCase{"NoContentTypeAttribute", "cms-attr.der", kDataOid, kContentTypeAttributeDer,
                   kPkcs7AttributeMissing},
        SignerCase{"SignerByKeyIdentifier", "cms-keyid.der", kDataOid, "", kPkcs7NoSigner},
        SignerCase{"SignerCertificateLeftOut", "smime-nocerts.der", kDataOid, "", kPkcs7NoSigner},
        SignerCase{"UnacceptableRsaExponent", "cms-e65.der", kDataOid, "", kPkcs7UnsupportedKey}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pkcs7SignedData, ReadsCertificatesAndSigner) {
    CountedPtr<CPKCS7::SignedData> data = readSignedData(chain_test::fixtureBytes("cms-attr.der"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->GetCertificates()->Count(), 2);  // signer and intermediate
    ASSERT_TRUE(data->GetSignerInfo());
    EXPECT_TRUE(data->signerHasAuthenticatedAttributes);
    EXPECT_EQ(data->GetSignerInfo()->GetDigestHashId(), 5u);
    ASN1* attribute = nullptr;
    EXPECT_EQ(data->GetSignerInfo()->FindAuthenticatedAttribute("1.2.3.4", attribute),
              kPkcs7AttributeMissing);
    EXPECT_EQ(data->GetSignerInfo()->CheckContentTypeAttribute(kDataOid), 0);
    CountedPtr<CPKCS7::SignedData> plain =
        readSignedData(chain_test::fixtureBytes("cms-noattr.der"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->signerHasAuthenticatedAttributes);
    EXPECT_EQ(plain->GetSignerInfo()->CheckContentTypeAttribute(kDataOid), kPkcs7AttributeMissing);
}

TEST(Pkcs7SignedData, ChainOfTheSigner) {
    const std::string root = chain_test::fixtureText("root.der");
    TrustStore store;
    const DerBlob blob{reinterpret_cast<const unsigned char*>(root.data()), root.size()};
    ASSERT_TRUE(store.AddCertificates(&blob, 1, 0));
    const uint32_t flags = kChainSkipPreCheck | kChainKind1Roots | kChainCheckTime;
    for (const auto& [file, type] : {std::pair{"cms-attr.der", kDataOid},
                                     std::pair{"tsa-token.der", kPkcs7TimeStampTokenOid}}) {
        CountedPtr<CPKCS7::SignedData> data = readSignedData(chain_test::fixtureBytes(file));
        ASSERT_TRUE(data);
        EXPECT_EQ(VerifySignerChain(data.get(), &store, std::time(nullptr), flags, type), 0)
            << file;
        EXPECT_TRUE(data->chainVerified);
        ASSERT_TRUE(data->GetChain());
        EXPECT_EQ(data->GetChain()->GetCertificates()->Count(), 2);
    }
    // Only the token's content type asks time-stamping usage: signer has no usage extension,
    // cms-tsa-type's signer one with client authentication alone.
    CountedPtr<CPKCS7::SignedData> data = readSignedData(chain_test::fixtureBytes("cms-ctl.der"));
    ASSERT_TRUE(data);
    EXPECT_EQ(VerifySignerChain(data.get(), &store, std::time(nullptr), flags, kPkcs7CtlContentOid),
              0);
    data = readSignedData(chain_test::fixtureBytes("cms-tsa-type.der"));
    ASSERT_TRUE(data);
    EXPECT_EQ(VerifySigner(data.get(), kPkcs7TimeStampTokenOid), 0);
    EXPECT_EQ(
        VerifySignerChain(data.get(), &store, std::time(nullptr), flags, kPkcs7TimeStampTokenOid),
        kChainConstraintViolated);
    EXPECT_FALSE(data->chainVerified);
    EXPECT_EQ(data->GetChain()->GetStatus() & kChainStatusUsage, kChainStatusUsage);
}

// Signed data that carries, beside the signer's chain (leaf-fan, fan-1..5, mid-1..4), 16
// certificates naming root's key identifier on 16384-bit "keys" with e = 2^64 - 1: the chain
// is still found, and its build checks none of them (each is too dear to check) and says so
// once.
TEST(Pkcs7SignedData, SignerChainBesideDearDecoys) {
    const std::string root = chain_test::fixtureText("root.der");
    TrustStore store;
    const DerBlob blob{reinterpret_cast<const unsigned char*>(root.data()), root.size()};
    ASSERT_TRUE(store.AddCertificates(&blob, 1, 0));
    CountedPtr<CPKCS7::SignedData> data =
        readSignedData(chain_test::fixtureBytes("cms-decoys.der"));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->GetCertificates()->Count(), 26);
    test_support::CapturedLog log;
    EXPECT_EQ(VerifySignerChain(data.get(), &store, std::time(nullptr),
                                kChainSkipPreCheck | kChainKind1Roots | kChainCheckTime, kDataOid),
              0);
    EXPECT_TRUE(data->chainVerified);
    EXPECT_EQ(data->GetChain()->GetCertificates()->Count(), 3);
    // leaf-fan by the 5 fan copies, each fan copy by the 4 mid copies, each mid copy by root,
    // root itself.
    EXPECT_EQ(data->GetChain()->GetSignatureChecks(), 5 + 5 * 4 + 4 + 1);
    const std::string said = log.out.str();
    EXPECT_NE(said.find("met a candidate issuer whose key would cost 8388608 units of work"),
              std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Carried certificates that name the signer (its issuer and serial number) on made-up RSA keys,
// which never verify, ahead of the signer's own certificate (P-256) and behind it: copies on
// keys dearer than any signer's are weighed and not checked, ordinary ones are checked only
// within the signed data's bound, and the real signer verifies unless hundreds of ordinary
// copies stand before it.
struct SignerCopyCase {
    const char* name;
    const char* bundle;
    int ahead;
    int behind;
    bool withSigner;
    int result;
    int64_t checks;
};

class Pkcs7SignerCopies : public ::testing::TestWithParam<SignerCopyCase> {};

TEST_P(Pkcs7SignerCopies, CostNoMoreThanTheBound) {
    const SignerCopyCase& c = GetParam();
    CountedPtr<CPKCS7::SignedData> data = readSignedData(chain_test::fixtureBytes("cms-attr.der"));
    ASSERT_TRUE(data);
    const std::vector<CountedPtr<X509Certificate>> copies = chain_test::loadBundle(c.bundle);
    ASSERT_GE(copies.size(), static_cast<size_t>(c.ahead + c.behind));
    ASSERT_TRUE(data->GetSignerInfo()->SignerMatchesCertificate(copies.back().get()));
    const CountedPtr<X509Certificate> signer = chain_test::loadCertificate("signer");
    CountedPtr<X509CertificateCollection> carried =
        RefCountObj<X509CertificateCollection>::create();
    int64_t index = 0;
    for (int i = 0; i < c.ahead + c.behind; ++i) {
        if (i == c.ahead && c.withSigner) {
            ASSERT_TRUE(carried->AddCertificate(signer, &index, false));
        }
        ASSERT_TRUE(carried->AddCertificate(copies[static_cast<size_t>(i)], &index, false));
    }
    data->certificates = carried;
    EXPECT_EQ(VerifySigner(data.get(), kDataOid), c.result);
    EXPECT_EQ(data->GetSignerCertificate().get() == signer.get(), c.result == 0);
    EXPECT_EQ(data->signerChecks, c.checks);
    EXPECT_LE(data->signerCheckWork, kSignerMaxSignatureWork);
}

// The signer's P-256 check weighs 160,000 units, each RSA-2048 copy's 19,456, each refused
// 16384-bit copy 4,096; the bound is 4,194,304.
INSTANTIATE_TEST_SUITE_P(
    Rows, Pkcs7SignerCopies,
    ::testing::Values(
        SignerCopyCase{"DearCopiesAheadAndBehind", "signer-copies-16384", 128, 128, true, 0, 1},
        SignerCopyCase{"OnlyDearCopies", "signer-copies-16384", 256, 0, false, kPkcs7NoSigner, 0},
        SignerCopyCase{"OrdinaryCopiesWithinTheBound", "signer-copies-2048", 200, 50, true, 0,
                       200 + 1},
        // 215 copies fit, and the signer after them does not.
        SignerCopyCase{"OrdinaryCopiesPastTheBound", "signer-copies-2048", 250, 0, true,
                       kPkcs7NoSigner, 215}),
    [](const auto& info) { return std::string(info.param.name); });

// A carried certificate with the signer's issuer and serial number whose key fails (here an
// exponent the verifier refuses) must not hide the real signer behind it.
TEST(Pkcs7SignedData, MatchingCertificateFailingBeforeTheRealOne) {
    CountedPtr<CPKCS7::SignedData> data = readSignedData(chain_test::fixtureBytes("cms-attr.der"));
    ASSERT_TRUE(data);
    const CountedPtr<X509Certificate> impostor = chain_test::loadCertificate("signer-e65");
    const CountedPtr<X509Certificate> signer = chain_test::loadCertificate("signer");
    ASSERT_TRUE(data->GetSignerInfo()->SignerMatchesCertificate(impostor.get()));
    for (const bool withSigner : {true, false}) {
        CountedPtr<X509CertificateCollection> carried =
            RefCountObj<X509CertificateCollection>::create();
        int64_t index = 0;
        ASSERT_TRUE(carried->AddCertificate(impostor, &index, false));
        ASSERT_TRUE(carried->AddCertificate(chain_test::loadCertificate("inter"), &index, false));
        if (withSigner) {
            ASSERT_TRUE(carried->AddCertificate(signer, &index, false));
        }
        data->certificates = carried;
        EXPECT_EQ(VerifySigner(data.get(), kDataOid), withSigner ? 0 : kPkcs7UnsupportedKey);
        if (withSigner) {
            EXPECT_EQ(
                X509Certificate::CompareEncoding(data->GetSignerCertificate().get(), signer.get()),
                0);
        } else {
            EXPECT_TRUE(data->GetSignerCertificate().isNull());
        }
    }
}

// A genuine Ed25519 signature of the content by a certificate that names the signer: the
// verifier reads no Ed25519 signer.
TEST(Pkcs7SignedData, Ed25519SignerIsNotVerified) {
    CountedPtr<CPKCS7::SignedData> data =
        readSignedData(chain_test::fixtureBytes("cms-noattr.der"));
    ASSERT_TRUE(data);
    const std::string seed = chain_test::fixtureText("signer-ed25519.seed");
    ASSERT_EQ(seed.size(), 32u);
    const auto* seedBytes = reinterpret_cast<const uint8_t*>(seed.data());
    uint8_t publicKey[32];
    Ed25519PublicKey(seedBytes, publicKey);
    const std::string content = chain_test::fixtureText("content.txt");
    uint8_t signature[kEd25519SignatureBytes];
    Ed25519Sign(content.data(), content.size(), seedBytes, publicKey, signature);
    ASSERT_EQ(Ed25519Verify(content.data(), content.size(), publicKey, signature), 0);
    // Storage of its own: writing through the parsed view would overwrite the message.
    ByteArray edSignature;
    ASSERT_TRUE(edSignature.assignBytes(sizeof signature, signature));
    data->signerInfo->encryptedDigest = edSignature;
    const CountedPtr<X509Certificate> edSigner = chain_test::loadCertificate("signer-ed25519");
    ASSERT_TRUE(data->GetSignerInfo()->SignerMatchesCertificate(edSigner.get()));
    CountedPtr<X509CertificateCollection> carried =
        RefCountObj<X509CertificateCollection>::create();
    int64_t index = 0;
    ASSERT_TRUE(carried->AddCertificate(edSigner, &index, false));
    data->certificates = carried;
    EXPECT_EQ(VerifySigner(data.get(), kDataOid), kPkcs7NoSigner);
    EXPECT_TRUE(data->GetSignerCertificate().isNull());
}

TEST(Pkcs7InnerContent, NonDataContentWithoutTagAndLength) {
    CountedPtr<CPKCS7::SignedData> data = readSignedData(chain_test::fixtureBytes("spc.der"));
    ASSERT_TRUE(data);
    const unsigned char* content = nullptr;
    int64_t length = 0;
    const uint8_t sequence = 0x30;
    const uint8_t octets = 0x04;
    ASSERT_TRUE(GetInnerContent(data->GetContentInfo()->GetContent(), content, length, &sequence));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content), length),
              chain_test::fixtureText("spc-contents.bin"));
    EXPECT_FALSE(GetInnerContent(data->GetContentInfo()->GetContent(), content, length, &octets));
    // Indefinite lengths, outside and inside, end at their end-of-contents octets.
    const ByteArray indefinite =
        asn1_test::bytesOf(std::string("\xA0\x80\x30\x80\x04\x00\x00\x00\x00\x00", 10));
    ASSERT_TRUE(GetInnerContent(indefinite, content, length, nullptr));
    EXPECT_EQ(length, 2);
    EXPECT_FALSE(GetInnerContent(asn1_test::bytesOf(std::string("\xA0\x05\x04\x03\x01", 5)),
                                 content, length, nullptr));
}

TEST(Pkcs7Digest, OidOfHash) {
    EXPECT_STREQ(DigestOidOfHash(createHashAlgorithm(5).get()), "2.16.840.1.101.3.4.2.1");
    EXPECT_STREQ(DigestOidOfHash(createHashAlgorithm(3).get()), "1.3.14.3.2.26");
    EXPECT_EQ(DigestOidOfHash(createHashAlgorithm(8).get()), nullptr);
    EXPECT_EQ(DigestOidOfHash(nullptr), nullptr);
}

class Pkcs7Catalog : public ::testing::Test {
protected:
    static std::string digestOf(const char* file) {
        std::string hex = chain_test::fixtureText(file);
        hex.erase(hex.find_last_not_of("\n") + 1);
        return asn1_test::hexBytes(hex);
    }
    int contains(const ByteArray& content, uint32_t id, const std::string& hash, bool& found) {
        return CatalogContainsHash(content, id, reinterpret_cast<const unsigned char*>(hash.data()),
                                   hash.size(), &found);
    }
};

TEST_F(Pkcs7Catalog, FindsMembersByHash) {
    CountedPtr<CPKCS7::MSCatalog> catalog = CreateCatalog(chain_test::fixtureBytes("catalog.der"));
    ASSERT_TRUE(catalog);
    const std::string sha1 = digestOf("catalog.sha1");
    const std::string sha256 = digestOf("catalog.sha256");
    bool found = false;
    EXPECT_EQ(contains(catalog->GetContent(), 3, sha1, found), 0);
    EXPECT_TRUE(found);
    found = false;
    EXPECT_EQ(contains(catalog->GetContent(), 5, sha256, found), 0);
    EXPECT_TRUE(found);
    std::string other = sha256;
    other[0] ^= 1;
    found = false;
    EXPECT_EQ(contains(catalog->GetContent(), 5, other, found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(contains(catalog->GetContent(), 5, sha1, found), kPkcs7InvalidArgument);
    EXPECT_EQ(contains(catalog->GetContent(), 2, sha1, found), kPkcs7InvalidArgument);
    EXPECT_EQ(CatalogContainsHash(catalog->GetContent(), 3, nullptr, 20, &found),
              kPkcs7NullArgument);
}

TEST_F(Pkcs7Catalog, RefusesOtherContent) {
    EXPECT_FALSE(CreateCatalog(chain_test::fixtureBytes("cms-attr.der")));
    // A CTL signed as data: the [0] holds an OCTET STRING, not the list.
    CountedPtr<CPKCS7::MSCatalog> wrapped = CreateCatalog(chain_test::fixtureBytes("cms-ctl.der"));
    ASSERT_TRUE(wrapped);
    bool found = false;
    const std::string sha1 = digestOf("catalog.sha1");
    EXPECT_EQ(contains(wrapped->GetContent(), 3, sha1, found), kPkcs7WrongType);
    EXPECT_EQ(
        contains(asn1_test::bytesOf(std::string("\xA0\x04\x04\x00\x04\x00", 6)), 3, sha1, found),
        kPkcs7CatalogNotOneElement);
    EXPECT_FALSE(found);
}

}  // namespace
