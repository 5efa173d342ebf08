// The signed-stream check over streams that gpg signed, led by signer certificates wrapped
// from gpg's exports, with gpg's --list-packets reading as the reference for where the payload
// lies. The certifier's key is read from its gpg export, as a caller's trust anchor would be
// built from its numbers.

#include "crypto/openpgp/SignedStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PgpTestSupport.h"
#include "crypto/openpgp/PgpSignature.h"
#include "support/FileTestSupport.h"

namespace {

using pgp_test::pgpFixture;

// Must equal the user ID in the signer's certificate: the table's "another user ID expected" case
// changes only the address and is refused with 20.
const char kRsaSignerUserId[] = "Test RSA Signer <rsa-signer@test.invalid>";

// What the caller trusts for one run.
struct StreamTrust {
    // Absent and empty differ for both key lists: an absent list reaches the check as a null
    // pointer, an empty one as a list with count 0. With no lists at all the table expects 11,
    // with an empty signing list 12.
    std::optional<std::vector<const PgpKeyMaterial*>> certifying;
    std::optional<std::vector<const PgpKeyMaterial*>> signing;
    // Borrowed pointers to 8-byte key IDs, so the keys they point into must outlive the run. Empty
    // means that no exclusion list is passed.
    std::vector<const unsigned char*> excluded;
    std::optional<std::string> userId;
    // Compared with the signer key's creation time in seconds, and inclusive: a key created
    // exactly then passes, while a minimum one second later gives 19.
    std::int64_t minimumTime = 0;
    bool parseOnly = false;
};

// The results of one check. The code starts at -1, which no test expects, so a run that wrote
// nothing cannot pass for a success.
struct StreamRun {
    int code = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Position in the signing-key list, or a negative value: -1 when no key was settled on, -2
    // (kPgpSignerKeyIndex) for the signer taken from a certificate.
    std::int64_t keyIndex = 0;
    std::int64_t keyTime = 0;
};

// Turns a StreamTrust into the pointer arguments of VerifySignedStream. The lists and the user ID
// are views into the trust's own storage, which the reference keeps in place for the whole call.
StreamRun verifySignedStream(IBinaryInputStream* stream, const StreamTrust& trust) {
    PgpKeyList certifying;
    PgpKeyList signing;
    if (trust.certifying) {
        certifying = {trust.certifying->size(), trust.certifying->data()};
    }
    if (trust.signing) {
        signing = {trust.signing->size(), trust.signing->data()};
    }
    const PgpKeyIdList excluded{trust.excluded.size(), trust.excluded.data()};
    PgpByteString userId;
    if (trust.userId) {
        // A counted view: the size leaves out the string's terminating zero.
        userId = {static_cast<std::uint32_t>(trust.userId->size()),
                  reinterpret_cast<const unsigned char*>(trust.userId->data())};
    }
    StreamRun run;
    // Each optional decides between a null pointer and its view here, so a default-built list
    // above does not by itself mean "absent". The minimum time is passed in every run, 0 when the
    // test sets none.
    run.code = VerifySignedStream(stream, trust.parseOnly, trust.certifying ? &certifying : nullptr,
                                  trust.signing ? &signing : nullptr,
                                  trust.excluded.empty() ? nullptr : &excluded,
                                  trust.userId ? &userId : nullptr, &trust.minimumTime, &run.offset,
                                  &run.length, &run.keyIndex, &run.keyTime);
    return run;
}

// The stream reads the caller's bytes in place. A temporary such as `cert + file` is fine as the
// argument, since it lives until the call's full expression ends and the returned StreamRun holds
// only numbers.
StreamRun verifySignedBytes(const std::string& bytes, const StreamTrust& trust) {
    pgp_test::PgpMemoryStream stream(bytes);
    return verifySignedStream(stream.get(), trust);
}

// Holds the certifier's and three signers' keys, read once for the suite and shared by its tests.
// Tests put pointers to this material in their trusts, so they must leave the keys unchanged.
class SignedStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static pointer takes over ownership from the unique_ptr; TearDownTestSuite gives it
        // back with delete, whose destructor releases the key's numbers.
        certifier_ = pgp_test::readFirstPgpKey(pgpFixture("certifier.pub.gpg")).release();
        rsaSigner_ = pgp_test::readFirstPgpKey(pgpFixture("signer-rsa.pub.gpg")).release();
        dsa2048Signer_ = pgp_test::readFirstPgpKey(pgpFixture("signer-dsa2048.pub.gpg")).release();
        dsa3072Signer_ = pgp_test::readFirstPgpKey(pgpFixture("signer-dsa3072.pub.gpg")).release();
    }
    static void TearDownTestSuite() {
        for (pgp_test::OwnedPgpKey* key :
             {certifier_, rsaSigner_, dsa2048Signer_, dsa3072Signer_}) {
            delete key;
        }
    }

    // The certifier as the only anchor, and the RSA signer's user ID expected.
    static StreamTrust certifiedTrust() {
        StreamTrust trust;
        // Points into the suite's key, so the returned trust can be copied and altered freely
        // while the suite runs.
        trust.certifying = std::vector<const PgpKeyMaterial*>{&certifier_->key.material};
        trust.userId = kRsaSignerUserId;
        return trust;
    }

    static pgp_test::OwnedPgpKey* certifier_;
    static pgp_test::OwnedPgpKey* rsaSigner_;
    static pgp_test::OwnedPgpKey* dsa2048Signer_;
    static pgp_test::OwnedPgpKey* dsa3072Signer_;
};

pgp_test::OwnedPgpKey* SignedStreamTest::certifier_ = nullptr;
pgp_test::OwnedPgpKey* SignedStreamTest::rsaSigner_ = nullptr;
pgp_test::OwnedPgpKey* SignedStreamTest::dsa2048Signer_ = nullptr;
pgp_test::OwnedPgpKey* SignedStreamTest::dsa3072Signer_ = nullptr;

// The outcomes of the check, one row per stream and trust: the certified signer, a changed
// payload, the certificate's refusals, keys that do not match, parse-only runs, bad key
// lists, packets to skip and streams that are not what they claim.
TEST_F(SignedStreamTest, DecidesEachStreamAsATableSays) {
    const std::string cert = pgpFixture("signer-rsa.cert");
    const std::string signedFile = pgpFixture("rsa.gpg");
    // The certificate goes in front, so each offset in gpg's listing of the signed file moves up
    // by the certificate's size.
    const std::string valid = cert + signedFile;
    const std::string payload = pgpFixture("payload.bin");
    const pgp_test::GpgLiteralData literal = pgp_test::gpgLiteralData("rsa.gpg");
    // Lets the table below use the size of payload.bin as the expected length.
    ASSERT_EQ(literal.length, payload.size());
    // With a 900-byte certificate, off=15, hlen=3 and an 11-character file name, the payload would
    // start at 900 + 15 + 3 + 6 + 11 = 935. The 6 covers the format byte, the name's length byte
    // and four date bytes.
    const std::uint64_t payloadOffset = cert.size() + literal.payloadOffset();
    const std::int64_t signerTime = pgp_test::gpgListedKey("rsa-signer@test.invalid").created;
    // The length is given because the ID is raw binary and may contain a zero byte.
    const std::string signerId(reinterpret_cast<const char*>(rsaSigner_->key.material.keyId), 8);
    // 0xA8 is 10 1010 00 in bits: old format, tag 10, one length byte. The 3 is that length, so
    // the packet takes 5 bytes.
    const std::string marker = "\xA8\x03PGP";  // old-format tag 10

    // The one-pass packet, the literal data and the signature of gpg's file.
    const std::uint64_t literalEnd =
        literal.offset + literal.headerLength + 6 + literal.nameLength + literal.length;
    const std::string onePass = signedFile.substr(0, literal.offset);
    const std::string literalPacket =
        signedFile.substr(literal.offset, literalEnd - literal.offset);
    const std::string signature = signedFile.substr(literalEnd);

    std::string changedPayload = valid;
    // Flips one bit inside the payload. All packet lengths stay as they were, so the stream still
    // parses and only the signature check can refuse it.
    changedPayload[payloadOffset + 100] ^= 0x20;
    std::string otherIssuer = valid;
    // An issuer subpacket is a length byte of 9, type 16 and the 8-byte key ID. Searching from the
    // end finds the one in the stream's closing signature rather than one inside the certificate.
    const size_t issuer = otherIssuer.rfind(std::string("\x09\x10", 2) + signerId);
    ASSERT_NE(issuer, std::string::npos);
    // From the match, byte 0 is the length, byte 1 the type and bytes 2 to 9 the ID, so this
    // changes the ID's last byte and the signature names another key.
    otherIssuer[issuer + 9] ^= 0x01;

    const StreamTrust trusted = certifiedTrust();
    StreamTrust otherUser = trusted;
    otherUser.userId = "Test RSA Signer <other-signer@test.invalid>";
    StreamTrust wrongAnchor = trusted;
    // A complete, usable key, but not the one that certified the signer.
    wrongAnchor.certifying = std::vector<const PgpKeyMaterial*>{&dsa2048Signer_->key.material};
    StreamTrust parseOnly = trusted;
    parseOnly.parseOnly = true;
    StreamTrust emptySigning = trusted;
    emptySigning.signing = std::vector<const PgpKeyMaterial*>{};
    StreamTrust noLists;
    StreamTrust excluded = trusted;
    excluded.excluded = {rsaSigner_->key.material.keyId};
    StreamTrust tooOld = trusted;
    tooOld.minimumTime = signerTime + 1;
    StreamTrust oldEnough = trusted;
    oldEnough.minimumTime = signerTime;
    StreamTrust direct;
    // The RSA key stands second so that the expected index is 1, which differs from StreamRun's
    // initial 0. This trust sets no user ID, and its stream carries no certificate.
    direct.signing = std::vector<const PgpKeyMaterial*>{&dsa3072Signer_->key.material,
                                                        &rsaSigner_->key.material};
    // A working copy that is not passed to FreePgpKeyMaterial: releasing the numbers stays with
    // rsaSigner_.
    PgpKeyMaterial incomplete = rsaSigner_->key.material;
    incomplete.numbers[1] = PgpMpi{};
    StreamTrust incompleteAnchor = trusted;
    incompleteAnchor.certifying = std::vector<const PgpKeyMaterial*>{&incomplete};

    // Usable as "not located" because a payload cannot start at offset 0: its literal packet's
    // header and fields come before it.
    const std::uint64_t none = 0;
    struct StreamCase {
        const char* name;
        std::string bytes;
        // A reference, so the trusts above must stay alive, and unchanged, while the rows are run.
        const StreamTrust& trust;
        int code;
        std::uint64_t offset;  // 0: no payload located
        std::int64_t keyIndex;
        std::int64_t keyTime;
    };
    // A located payload is not an accepted one: the two rows with code 9 report its offset
    // although the signature was not accepted. Callers have to go by the code.
    const StreamCase cases[] = {
        {"certified signer", valid, trusted, 0, payloadOffset, -2, signerTime},
        {"one payload byte changed", changedPayload, trusted, 3, none, -2, signerTime},
        {"another user ID expected", valid, otherUser, 20, none, -2, signerTime},
        {"certified by a key not trusted", valid, wrongAnchor, 2, none, -1, 0},
        {"one-pass packet of another key", cert + pgpFixture("dsa2048.gpg"), trusted, 15, none, -2,
         signerTime},
        {"signature of another issuer", otherIssuer, trusted, 9, payloadOffset, -2, 0},
        {"parse only", valid, parseOnly, 9, payloadOffset, -1, 0},
        {"empty signing-key list", valid, emptySigning, 12, none, -1, 0},
        {"incomplete certifying key", valid, incompleteAnchor, 12, none, -1, 0},
        {"no key lists", valid, noLists, 11, none, -1, 0},
        {"no packet header", "\x05" + valid, trusted, 15, none, -1, 0},
        {"excluded signer", valid, excluded, 18, none, -2, signerTime},
        {"signer key too new", valid, tooOld, 19, none, -2, signerTime},
        {"signer key as old as allowed", valid, oldEnough, 0, payloadOffset, -2, signerTime},
        {"no certificate", signedFile, trusted, 2, none, -1, 0},
        {"certificate of version 2 skipped", pgpFixture("signer-rsa-v2.cert") + signedFile, trusted,
         2, none, -1, 0},
        {"marker packet inside the certificate", pgpFixture("signer-rsa-marker.cert") + signedFile,
         trusted, 0, pgpFixture("signer-rsa-marker.cert").size() + literal.payloadOffset(), -2,
         signerTime},
        {"marker packet at the top", marker + valid, trusted, 0, marker.size() + payloadOffset, -2,
         signerTime},
        {"compressed", cert + pgpFixture("rsa-zlib.gpg"), trusted, 15, none, -1, 0},
        {"partial body lengths", cert + pgpFixture("rsa-stdin.gpg"), trusted, 15, none, -1, 0},
        {"signature before the literal data", cert + onePass + signature + literalPacket, trusted,
         15, none, -2, 0},
        {"stream cut in the payload", valid.substr(0, payloadOffset + 5000), trusted, 1, none, -1,
         0},
        {"a listed signing key", signedFile, direct, 0, literal.payloadOffset(), 1, signerTime},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamRun run = verifySignedBytes(c.bytes, c.trust);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.offset, c.offset);
        // The length follows from the offset: the whole payload where one is located, 0 otherwise.
        EXPECT_EQ(run.length, c.offset != 0 ? payload.size() : 0u);
        EXPECT_EQ(run.keyIndex, c.keyIndex);
        EXPECT_EQ(run.keyTime, c.keyTime);
        if (c.offset != 0) {
            // Compares the bytes themselves, so the reported range is tested apart from the offset
            // arithmetic above.
            EXPECT_EQ(c.bytes.substr(run.offset, run.length), payload);
        }
    }
}

// Each signer and hash gpg offers, certified: DSA with a digest longer than q (SHA-256 and
// SHA-512 over a 224-bit q) takes the digest's leftmost bits.
TEST_F(SignedStreamTest, AcceptsEveryCertifiedGpgSigner) {
    const struct {
        const char* file;
        const char* cert;
        const char* email;
    } cases[] = {
        {"rsa.gpg", "signer-rsa.cert", "rsa-signer@test.invalid"},
        {"rsa-sha1.gpg", "signer-rsa.cert", "rsa-signer@test.invalid"},
        {"rsa-sha224.gpg", "signer-rsa.cert", "rsa-signer@test.invalid"},
        {"dsa2048.gpg", "signer-dsa2048.cert", "dsa2048-signer@test.invalid"},
        {"dsa2048-sha512.gpg", "signer-dsa2048.cert", "dsa2048-signer@test.invalid"},
        {"dsa3072.gpg", "signer-dsa3072.cert", "dsa3072-signer@test.invalid"},
        {"dsa3072-sha512.gpg", "signer-dsa3072.cert", "dsa3072-signer@test.invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string cert = pgpFixture(c.cert);
        const pgp_test::GpgListedKey listed = pgp_test::gpgListedKey(c.email);
        StreamTrust trust = certifiedTrust();
        // Replaces the RSA signer's user ID that certifiedTrust sets, which would not fit the DSA
        // signers. The certifier stays the anchor for every row.
        trust.userId = listed.userId;
        const StreamRun run = verifySignedBytes(cert + pgpFixture(c.file), trust);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.offset, cert.size() + pgp_test::gpgLiteralData(c.file).payloadOffset());
        EXPECT_EQ(run.length, pgp_test::gpgLiteralData(c.file).length);
        EXPECT_EQ(run.keyIndex, kPgpSignerKeyIndex);
        EXPECT_EQ(run.keyTime, listed.created);
    }
}

// The packets of a gpg export, each with its header.
std::vector<std::pair<int, std::string>> exportedPackets(const std::string& bytes) {
    std::vector<std::pair<int, std::string>> packets;
    pgp_test::PgpMemoryStream stream(bytes);
    std::uint64_t remaining = 0;
    while (stream.get()->GetRemaining(&remaining) == 0 && remaining > 0) {
        // Taken before the header is read, so that the slice cut below holds header and body and
        // can be put into another stream unchanged.
        const std::uint64_t start = stream.position();
        PgpPacketHeader header;
        EXPECT_EQ(ReadPgpPacketHeader(&header, stream.get()), 0);
        EXPECT_EQ(SkipStreamBytes(stream.get(), header.bodyLength), 0);
        packets.emplace_back(header.tag, bytes.substr(start, stream.position() - start));
    }
    return packets;
}

// A certification that comes before the signer's key has nothing to certify: it is passed
// over, and the same certification after the user ID still counts.
TEST_F(SignedStreamTest, PassesOverACertificationBeforeTheSignerKey) {
    const auto packets = exportedPackets(pgpFixture("signer-rsa.pub.gpg"));
    // The order matters below, where packets are picked by index.
    ASSERT_EQ(packets.size(), 4u);  // key, user ID, self-certification, certification
    ASSERT_EQ(packets[0].first, 6);
    ASSERT_EQ(packets[3].first, 2);
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "certified again after the user ID" : "certified only before");
        // The certificate's body opens with a byte 1, followed by whole packets. The certification
        // comes first here, ahead of the key it is about.
        std::string body = "\x01" + packets[3].second;
        for (size_t i = 0; i < 3; ++i) {
            body += packets[i].second;
        }
        if (again) {
            body += packets[3].second;
        }
        // A two-byte packet length covers 192 to 8383, so a longer body would need another form.
        ASSERT_LT(body.size(), 8384u);
        const size_t length = body.size() - 192;
        // 0xCF marks a new-format packet with tag 15. For a body of 1500 bytes, 1500 - 192 = 1308
        // = 0x51C, giving the length bytes 5 + 192 = 197 and 28; read back, 5 * 256 + 28 + 192 =
        // 1500.
        const std::string cert = std::string("\xCF") + static_cast<char>((length >> 8) + 192) +
                                 static_cast<char>(length & 0xFF) + body;
        const StreamRun run = verifySignedBytes(cert + pgpFixture("rsa.gpg"), certifiedTrust());
        // 2 is also what the table expects for a stream with no certificate: without a counted
        // certification there is no signer to use.
        EXPECT_EQ(run.code, again ? 0 : 2);
    }
}

// A version-3 signature made with python and openssl, checked with its key in the signing-key
// list.
TEST_F(SignedStreamTest, AcceptsAVersion3SignatureOfAListedKey) {
    // Kept in a local for the whole test because the trust holds a pointer to its material.
    auto key = pgp_test::readFirstPgpKey(pgpFixture("v3-key.gpg"));
    StreamTrust trust;
    trust.signing = std::vector<const PgpKeyMaterial*>{&key->key.material};
    const StreamRun run = verifySignedBytes(pgpFixture("v3.gpg"), trust);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.offset, pgp_test::gpgLiteralData("v3.gpg").payloadOffset());
    EXPECT_EQ(run.length, 10001u);
    EXPECT_EQ(run.keyIndex, 0);
    EXPECT_EQ(run.keyTime, 1500000000);
}

// The signer's self-certification hashes its key and user ID; a payload of exactly those
// bytes makes it a valid signature of that payload, which only its type gives away.
TEST_F(SignedStreamTest, RefusesASelfCertificationReplayedOverThePayload) {
    const std::string replay = pgpFixture("replay.gpg");
    const StreamRun run = verifySignedBytes(replay, certifiedTrust());
    // The same code as for a changed payload. The key index shows that the certificate itself was
    // accepted and the refusal came later, at the signature.
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.keyIndex, kPgpSignerKeyIndex);

    // The signature itself does match the payload: the parse-only run locates the payload,
    // and the check of the last packet over it succeeds.
    StreamTrust parseOnly = certifiedTrust();
    // A run refused with 3 reports no offset, so a second, parse-only run is needed to learn where
    // the payload lies.
    parseOnly.parseOnly = true;
    const StreamRun located = verifySignedBytes(replay, parseOnly);
    ASSERT_EQ(located.code, 9);
    pgp_test::PgpMemoryStream stream(replay);
    // The literal packet ends with its data, so the signature packet's header starts right after
    // the payload.
    ASSERT_EQ(stream.get()->Seek(static_cast<std::int64_t>(located.offset + located.length), 0), 0);
    PgpPacketHeader header;
    ASSERT_EQ(ReadPgpPacketHeader(&header, stream.get()), 0);
    PgpSignature signature;
    ASSERT_EQ(ReadPgpSignature(&signature, stream.get()), 0);
    // 0x13 is a certification of a user ID and key, whereas a signature over a binary document has
    // type 0x00.
    EXPECT_EQ(signature.type, 0x13);
    CountedPtr<HashAlgorithm> hash;
    ASSERT_EQ(CreatePgpHash(signature.hashAlgorithm, &hash), 0);
    // Only the payload's bytes are hashed here, and no finishing call is made before the hash goes
    // to CheckPgpSignature.
    hash->HashCore(reinterpret_cast<const unsigned char*>(replay.data()), located.offset,
                   located.length);
    EXPECT_EQ(CheckPgpSignature(&signature, hash.get(), &rsaSigner_->key.material), 0);
    FreePgpSignature(&signature);
}

// Update files are read from disk: the same check over a file stream, where the parse-only
// run seeks over the payload.
TEST_F(SignedStreamTest, ChecksAFileStream) {
    test_support::TempFolder tmp;
    const std::string cert = pgpFixture("signer-dsa3072.cert");
    const std::string path = tmp.addFile("update.gpg", cert + pgpFixture("dsa3072.gpg")).string();
    const pgp_test::GpgLiteralData literal = pgp_test::gpgLiteralData("dsa3072.gpg");
    StreamTrust trust = certifiedTrust();
    trust.userId = pgp_test::gpgListedKey("dsa3072-signer@test.invalid").userId;
    for (const bool parseOnly : {false, true}) {
        SCOPED_TRACE(parseOnly ? "parse only" : "verify");
        // Opened anew for each mode, so that both runs begin at the start of the file.
        FileInputStream file;
        ASSERT_EQ(file.Open(path.c_str(), nullptr, 0x100001, 3), 0);
        // Wraps the file by pointer and is declared after it, so it is destroyed first.
        BinaryInputStream stream(&file);
        trust.parseOnly = parseOnly;
        const StreamRun run = verifySignedStream(&stream, trust);
        EXPECT_EQ(run.code, parseOnly ? 9 : 0);
        // Both modes must report the same range, although only the verifying run returns 0.
        EXPECT_EQ(run.offset, cert.size() + literal.payloadOffset());
        EXPECT_EQ(run.length, literal.length);
    }
}

}  // namespace
