/*
 * Checks RSA signatures by applying the public key and testing the result against the digest. The
 * deformatter's VerifySignature takes the PSS path when parameters are held and the PKCS#1 v1.5
 * path otherwise; VerifyRsaSignature goes straight to the latter. The PKCS#1 path rebuilds
 * complete expected blocks and compares bytes, so the recovered block is not parsed, while the PSS
 * path unmasks the recovered message, checks its layout and recomputes its hash. Both paths pass
 * the recovered value through toFixedLength first, because it arrives without leading zeros. A
 * table of DER prefixes, filled at first use and constant afterwards, is shared by all calls.
 */
#include "crypto/pubkey/RsaSignature.h"

#include <cstring>
#include <iterator>

#include "crypto/core/ASN1.h"

namespace {

constexpr uint8_t kDigestInfoSequenceTag = 0x30;
constexpr uint8_t kDigestInfoNullTag = 0x05;
constexpr uint8_t kDigestInfoOctetStringTag = 0x04;
// 00 01, at least eight bytes of FF, 00.
constexpr int64_t kPkcs1MinimumPadding = 8;
// The two bytes 00 01 in front of the padding and the 00 behind it.
constexpr int64_t kPkcs1Overhead = 3;
constexpr unsigned char kPssTrailer = 0xBC;
// With this bound the 32-bit counter in Mgf1 cannot repeat within a mask: even a one-byte hash
// would need counters 0 to 2^32 - 1 and no more.
constexpr int64_t kMgf1MaximumLength = int64_t{1} << 32;

// The hashes PSS is verified with: SHA-1, SHA-256, SHA-384, SHA-512.
bool isPssHash(uint32_t hashId) {
    return hashId == 3 || hashId == 5 || hashId == 6 || hashId == 7;
}

// A view of `signature` without its leading zero bytes; an all-zero signature keeps its last.
bool withoutLeadingZeros(const ByteArray& signature, ByteArray& stripped) {
    int64_t start = 0;
    // Testing start + 1 keeps the last byte whatever its value: 00 00 05 becomes 05, and 00 00
    // becomes 00 rather than an empty array.
    while (start + 1 < signature.length() && signature.at(start) == 0) {
        ++start;
    }
    return stripped.assignSlice(signature, start, signature.length() - start);
}

// `value` as exactly `length` bytes: leading zeros dropped, zeros prepended; false when more
// significant bytes remain.
bool toFixedLength(const ByteArray& value, int64_t length, ByteArray& out) {
    int64_t start = 0;
    // Unlike withoutLeadingZeros, this also passes over a last zero byte, so a zero value has no
    // significant bytes and comes out as all zeros. For length 4, the value 00 00 12 34 56 has
    // three significant bytes and becomes 00 12 34 56.
    while (start < value.length() && value.at(start) == 0) {
        ++start;
    }
    const int64_t significant = value.length() - start;
    // The size tests come before setLength, so a refused value leaves `out` alone and the
    // subtraction below cannot go negative.
    if (significant > length || length <= 0 || !out.setLength(length)) {
        return false;
    }
    std::memset(out.data(), 0, static_cast<size_t>(length - significant));
    // For a zero value `start` equals the length, and there is no item at that index to point to.
    if (significant > 0) {
        std::memcpy(out.data() + (length - significant), value.itemAt(start),
                    static_cast<size_t>(significant));
    }
    return true;
}

// The signature's value s^e mod n, without the leading zero bytes of either.
bool applyRsaKey(const RSACryptoServiceProvider* key, const ByteArray& signature,
                 ByteArray& value) {
    ByteArray stripped;
    return withoutLeadingZeros(signature, stripped) && key->ApplyPublicKey(stripped, value);
}

// DER of SEQUENCE { SEQUENCE { OID, NULL (optional) }, OCTET STRING digest }.
bool buildDigestInfo(const char* oidText, const ByteArray& digest, bool withNull,
                     ByteArray& encoded) {
    ByteArray oidEncoding;
    if (!ASN1::oidFromText(oidText, oidEncoding)) {
        return false;
    }
    CountedPtr<ASN1> oid = ASN1::decode(oidEncoding, true);
    if (!oid) {
        return false;
    }
    ASN1 algorithm(kDigestInfoSequenceTag);
    if (!algorithm.appendChild(*oid)) {
        return false;
    }
    if (withNull) {
        const ASN1 null(kDigestInfoNullTag, nullptr, 0);
        if (!null.isValid() || !algorithm.appendChild(null)) {
            return false;
        }
    }
    const ASN1 octets(kDigestInfoOctetStringTag, digest);
    ASN1 info(kDigestInfoSequenceTag);
    if (!octets.isValid() || !info.appendChild(algorithm) || !info.appendChild(octets)) {
        return false;
    }
    // `encoded` is assigned before the last check, so a caller may use it only when the answer is
    // true.
    encoded = info.getEncoded();
    return info.isValid() && !encoded.isEmpty();
}

// A DigestInfo's DER up to its digest's octets, for one hash with or without the NULL
// parameters; `length` 0 when there is none.
struct DigestInfoPrefix {
    // Room enough for the longest prefix here: a nine-byte OID with NULL takes 2 + 2 + 11 + 2 + 2
    // = 19 bytes, for the outer header, the inner header, the OID, the NULL and the octet string's
    // header.
    static constexpr size_t kMaximumLength = 32;
    unsigned char bytes[kMaximumLength] = {};
    size_t length = 0;
    int64_t digestLength = 0;
};

// One more than the highest id in DigestInfoOid's table, which has to grow together with this. An
// id beyond it still works, as digestInfoOf then builds its DER directly.
constexpr uint32_t kDigestInfoHashIds = 13;

struct DigestInfoPrefixes {
    DigestInfoPrefix entries[kDigestInfoHashIds][2];
};

// The prefixes of every hash id, made once through `buildDigestInfo` over a zero digest of the
// hash's size: the DER before the digest depends on its length alone. Building the DigestInfo
// from the OID's text for every check was 4 % of a PKITS chain build (callgrind).
const DigestInfoPrefixes& digestInfoPrefixes() {
    // A function-local static is initialised once even when several threads arrive together, and
    // is read without locking afterwards.
    static const DigestInfoPrefixes prefixes = [] {
        DigestInfoPrefixes made;
        for (uint32_t id = 1; id < kDigestInfoHashIds; ++id) {
            const char* oid = DigestInfoOid(id);
            CountedPtr<HashAlgorithm> hash =
                oid != nullptr ? createHashAlgorithm(id) : CountedPtr<HashAlgorithm>();
            ByteArray zeros;
            // An id without an OID or without a hash implementation keeps length 0 in both
            // entries, which sends digestInfoOf to the direct build.
            if (!hash || !zeros.setLength(hash->GetHashSize())) {
                continue;
            }
            for (int withNull = 0; withNull < 2; ++withNull) {
                ByteArray encoded;
                DigestInfoPrefix& entry = made.entries[id][withNull];
                // An encoding that fails or whose prefix would not fit in `bytes` also leaves the
                // entry at length 0, so the copy below cannot overrun it.
                if (buildDigestInfo(oid, zeros, withNull != 0, encoded) &&
                    encoded.length() > zeros.length() &&
                    encoded.length() - zeros.length() <=
                        static_cast<int64_t>(DigestInfoPrefix::kMaximumLength)) {
                    // The digest is the last thing in the DER, so what precedes it is the
                    // difference in length: for SHA-256 with NULL, 51 - 32 = 19 bytes, and 49 - 32
                    // = 17 without it.
                    entry.length = static_cast<size_t>(encoded.length() - zeros.length());
                    entry.digestLength = zeros.length();
                    std::memcpy(entry.bytes, encoded.data(), entry.length);
                }
            }
        }
        return made;
    }();
    return prefixes;
}

// `buildDigestInfo` by way of the prefix table where it holds the hash's prefix.
bool digestInfoOf(uint32_t hashId, const char* oidText, const ByteArray& digest, bool withNull,
                  ByteArray& encoded) {
    const DigestInfoPrefix* prefix = hashId < kDigestInfoHashIds
                                         ? &digestInfoPrefixes().entries[hashId][withNull ? 1 : 0]
                                         : nullptr;
    // The prefix contains DER lengths that count the digest's bytes, so it fits just the digest
    // size it was made with; any other size is encoded afresh.
    if (prefix == nullptr || prefix->length == 0 || prefix->digestLength != digest.length()) {
        return buildDigestInfo(oidText, digest, withNull, encoded);
    }
    // Assembled in a separate array, so `encoded` keeps its old content if the allocation fails.
    ByteArray made;
    if (!made.setLength(static_cast<int64_t>(prefix->length) + digest.length())) {
        return false;
    }
    std::memcpy(made.data(), prefix->bytes, prefix->length);
    std::memcpy(made.data() + prefix->length, digest.data(), static_cast<size_t>(digest.length()));
    encoded = made;
    return true;
}

}  // namespace

// DigestInfo algorithm OIDs by hash id; SHA-512/256 (8) has none here and is only ever
// encoded bare.
const char* DigestInfoOid(uint32_t hashId) noexcept {
    // Indexed by hash id, so the order of the entries is part of their meaning.
    static constexpr const char* kDigestInfoOids[] = {
        nullptr,
        "1.2.840.113549.2.2",       // MD2
        "1.2.840.113549.2.5",       // MD5
        "1.3.14.3.2.26",            // SHA-1
        "2.16.840.1.101.3.4.2.4",   // SHA-224
        "2.16.840.1.101.3.4.2.1",   // SHA-256
        "2.16.840.1.101.3.4.2.2",   // SHA-384
        "2.16.840.1.101.3.4.2.3",   // SHA-512
        nullptr,                    // SHA-512/256
        "2.16.840.1.101.3.4.2.7",   // SHA3-224
        "2.16.840.1.101.3.4.2.8",   // SHA3-256
        "2.16.840.1.101.3.4.2.9",   // SHA3-384
        "2.16.840.1.101.3.4.2.10",  // SHA3-512
    };
    return hashId < std::size(kDigestInfoOids) ? kDigestInfoOids[hashId] : nullptr;
}

RSAPKCS1SignatureDeformatter::RSAPKCS1SignatureDeformatter(
    const CountedPtr<AsymmetricAlgorithm>& key) noexcept {
    // A key that SetKey refuses leaves the object without one, and VerifySignature then answers
    // false until a usable key is set.
    SetKey(key);
}

void RSAPKCS1SignatureDeformatter::SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept {
    if (!key || key->GetAlgorithmType() != kAlgorithmTypeRsa) {
        return;
    }
    auto* rsaKey = dynamic_cast<RSACryptoServiceProvider*>(key.get());
    if (rsaKey == nullptr) {
        return;
    }
    // Both members change together and only after both checks, so the raw pointer always refers to
    // the object that `key_` holds.
    key_ = key;
    rsaKey_ = rsaKey;
}

bool RSAPKCS1SignatureDeformatter::VerifySignature(const ByteArray& hash,
                                                   const ByteArray& signature) noexcept {
    // Hash id 0 means that no algorithm was chosen and is refused here, whereas VerifyRsaSignature
    // reads it as SHA-1.
    if (rsaKey_ == nullptr || hashId_ == 0 || hash.isEmpty() || signature.isEmpty()) {
        return false;
    }
    CountedPtr<HashAlgorithm> algorithm = createHashAlgorithm(hashId_);
    if (!algorithm) {
        return false;
    }
    if (pssParams_) {
        const uint32_t maskHashId = pssParams_->maskGenHashId;
        // PssVerify is given a single hash object and uses it for the message hash and for the
        // mask, so differing hashes cannot be expressed.
        if (maskHashId != hashId_) {
            return false;
        }
        return PssVerify(rsaKey_, algorithm.get(), hash, signature, pssParams_->saltLength);
    }
    return Pkcs1v15Verify(rsaKey_, algorithm.get(), hash, signature);
}

bool VerifyRsaSignature(const RSACryptoServiceProvider* key, const ByteArray& digest,
                        uint32_t hashId, const ByteArray& signature) noexcept {
    if (key == nullptr || !key->HasValidExponent()) {
        return false;
    }
    CountedPtr<HashAlgorithm> algorithm = createHashAlgorithm(hashId == 0 ? 3 : hashId);
    if (!algorithm) {
        return false;
    }
    return Pkcs1v15Verify(key, algorithm.get(), digest, signature);
}

bool Pkcs1v15Verify(const RSACryptoServiceProvider* key, HashAlgorithm* hash,
                    const ByteArray& digest, const ByteArray& signature) noexcept {
    if (key == nullptr || hash == nullptr || signature.isEmpty()) {
        return false;
    }
    const int64_t k = key->GetKeySize() / 8;
    ByteArray value;
    ByteArray message;
    // The expected block begins with 00, which the recovered value has lost; widening it to k
    // bytes puts that byte back before the comparison. A value with more than k significant bytes
    // is refused.
    if (!applyRsaKey(key, signature, value) || !toFixedLength(value, k, message)) {
        return false;
    }
    struct Pkcs1Encoding {
        bool digestInfo;
        bool null;
    };
    // The DigestInfo with NULL is tried first, then the one without, then the bare digest. For a
    // hash without an OID all three entries build the same bare block.
    static constexpr Pkcs1Encoding kPkcs1Encodings[] = {
        {true, true}, {true, false}, {false, false}};
    for (const Pkcs1Encoding& encoding : kPkcs1Encodings) {
        ByteArray block;
        // A form that cannot be built is skipped rather than ending the check; a digest of the
        // wrong size fails in all three and so ends in false.
        if (BuildPkcs1v15Block(hash, digest, k, encoding.digestInfo, encoding.null, block) &&
            block.equals(message)) {
            return true;
        }
    }
    return false;
}

bool PssVerify(const RSACryptoServiceProvider* key, HashAlgorithm* hash, const ByteArray& digest,
               const ByteArray& signature, int32_t saltLength) noexcept {
    if (key == nullptr || hash == nullptr || signature.isEmpty() || saltLength < 0 ||
        !isPssHash(hash->GetAlgorithmId())) {
        return false;
    }
    const int64_t k = (static_cast<int64_t>(key->GetKeySize()) + 7) / 8;
    // The signature is measured before applyRsaKey strips it, so its leading zero bytes count
    // towards k here.
    if (k < digest.length() || k < saltLength || k < signature.length()) {
        return false;
    }
    ByteArray value;
    if (!applyRsaKey(key, signature, value)) {
        return false;
    }
    // The encoded message is one bit shorter than the modulus, which can save a whole byte: 2048
    // modulus bits give 2047 bits in 256 bytes, and 2049 give 2048 bits, also in 256 bytes,
    // although k is then 257.
    const int64_t emBits = static_cast<int64_t>(key->GetModulusBits()) - 1;
    const int64_t emLength = (emBits + 7) / 8;
    // The smallest message that holds hash, salt, separator bit and trailer: SHA-256 with a
    // 32-byte salt needs 8 * 64 + 9 = 521 bits.
    if (emBits < 8 * (digest.length() + saltLength) + 9) {
        return false;
    }
    ByteArray encoded;
    return toFixedLength(value, emLength, encoded) &&
           EmsaPssVerify(hash, digest, encoded, emBits, saltLength);
}

bool BuildPkcs1v15Block(HashAlgorithm* hash, const ByteArray& digest, int64_t k,
                        bool withDigestInfo, bool withNull, ByteArray& block) noexcept {
    if (hash == nullptr || digest.length() != static_cast<int64_t>(hash->GetHashSize())) {
        return false;
    }
    // T starts as the bare digest and stays so unless a DigestInfo is both asked for and
    // available.
    ByteArray t = digest;
    const char* oid = DigestInfoOid(hash->GetAlgorithmId());
    if (withDigestInfo && oid != nullptr &&
        !digestInfoOf(hash->GetAlgorithmId(), oid, digest, withNull, t)) {
        return false;
    }
    int64_t padding = k - t.length() - kPkcs1Overhead;
    // For k = 256 and a 51-byte T the padding is 256 - 51 - 3 = 202. For k = 64 and an 83-byte T
    // it would be -22, so it is raised to 8 and the block grows to 94 bytes, which cannot match a
    // 64-byte message.
    if (padding < kPkcs1MinimumPadding) {
        padding = kPkcs1MinimumPadding;
    }
    if (!block.setLength(kPkcs1Overhead + padding + t.length())) {
        return false;
    }
    unsigned char* bytes = block.data();
    bytes[0] = 0x00;
    bytes[1] = 0x01;
    std::memset(bytes + 2, 0xFF, static_cast<size_t>(padding));
    bytes[2 + padding] = 0x00;
    if (t.length() > 0) {
        std::memcpy(bytes + kPkcs1Overhead + padding, t.data(), static_cast<size_t>(t.length()));
    }
    return true;
}

bool EmsaPssVerify(HashAlgorithm* hash, const ByteArray& digest, const ByteArray& encoded,
                   int64_t emBits, int32_t saltLength) noexcept {
    if (hash == nullptr || emBits <= 0 || saltLength < 0) {
        return false;
    }
    const int64_t hashLength = digest.length();
    const int64_t emLength = (emBits + 7) / 8;
    // The length test has to precede the read of the trailer at the last index. The 2 stands for
    // the separator byte and the trailer.
    if (encoded.length() != emLength || emLength < hashLength + saltLength + 2 ||
        encoded.at(emLength - 1) != kPssTrailer) {
        return false;
    }
    // The layout is masked DB, H, trailer. With 256 bytes and a 32-byte hash, the DB takes bytes 0
    // to 222, H bytes 223 to 254 and the trailer byte 255.
    const int64_t dbLength = emLength - hashLength - 1;
    const unsigned char* masked = encoded.data();
    ByteArray h;
    if (!h.assignSlice(encoded, dbLength, hashLength)) {
        return false;
    }
    // The bits above emBits in the first byte must be clear.
    const int unusedBits = static_cast<int>(8 * emLength - emBits);
    // The low byte of the shifted value has its top `unusedBits` bits set: 1 unused bit gives
    // 0x80, and 0 gives 0x00, which checks nothing.
    const unsigned char unusedMask = static_cast<unsigned char>(0xFF00 >> unusedBits);
    if ((masked[0] & unusedMask) != 0) {
        return false;
    }
    ByteArray db;
    if (!Mgf1(h, dbLength, hash, db) || db.length() != dbLength) {
        return false;
    }
    unsigned char* dbBytes = db.data();
    // `db` holds the mask until here; the XOR turns it into the plain DB, which should be zeros,
    // one 01 byte and the salt.
    for (int64_t i = 0; i < dbLength; ++i) {
        dbBytes[i] ^= masked[i];
    }
    // The mask has arbitrary bits in the unused positions, and left there they would stop the
    // search for the separator at the first byte.
    dbBytes[0] &= static_cast<unsigned char>(~unusedMask);

    int64_t separator = 0;
    while (separator < dbLength && dbBytes[separator] == 0) {
        ++separator;
    }
    // The separator's place fixes the salt length exactly: 223 - 32 - 1 = 190 for a 32-byte salt.
    // If the DB is all zeros the index equals dbLength, which fails the first test, so the byte
    // behind the array is not read.
    if (separator != dbLength - saltLength - 1 || dbBytes[separator] != 0x01) {
        return false;
    }

    static constexpr unsigned char kPssPrefixZeros[8] = {};
    // Mgf1 has used the same hash object, so it is started again before hashing eight zero bytes,
    // the digest and the salt from the end of the DB.
    hash->Initialize();
    hash->HashCore(kPssPrefixZeros, 0, sizeof(kPssPrefixZeros));
    hash->HashCore(digest.data(), 0, static_cast<size_t>(hashLength));
    hash->TransformFinalBlock(dbBytes, static_cast<size_t>(dbLength - saltLength),
                              static_cast<size_t>(saltLength));
    const unsigned char* expected = hash->GetHash();
    // The size is compared first, because equalsBytes reads `hashLength` bytes, a number taken
    // from the caller's digest and not from the hash.
    return expected != nullptr && static_cast<int64_t>(hash->GetHashSize()) == hashLength &&
           h.equalsBytes(hashLength, expected);
}

bool Mgf1(const ByteArray& seed, int64_t length, HashAlgorithm* hash, ByteArray& mask) noexcept {
    if (hash == nullptr || length < 0 || length > kMgf1MaximumLength) {
        return false;
    }
    const int64_t hashLength = hash->GetHashSize();
    // A hash size of zero would keep the loop below from ever advancing.
    if (hashLength == 0 || !mask.setLength(length)) {
        return false;
    }
    int64_t produced = 0;
    for (uint32_t counter = 0; produced < length; ++counter) {
        // The counter enters the hash as four bytes, most significant first: 258 becomes 00 00 01
        // 02.
        const unsigned char counterBytes[4] = {
            static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
            static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
        hash->Initialize();
        hash->HashCore(seed.data(), 0, static_cast<size_t>(seed.length()));
        hash->TransformFinalBlock(counterBytes, 0, sizeof(counterBytes));
        // The last block is cut to what is still missing: a 223-byte mask from a 32-byte hash
        // takes six full blocks and 31 bytes of the seventh.
        const int64_t take = length - produced < hashLength ? length - produced : hashLength;
        std::memcpy(mask.data() + produced, hash->GetHash(), static_cast<size_t>(take));
        produced += take;
    }
    return true;
}
