/*
 * Turns a binary stream into packet headers, key numbers and public keys, and computes the
 * fingerprint that identifies a key. A caller reads a header first and passes it to
 * `ReadPgpPublicKey`, which reads the fixed fields, lets `ReadPgpKeyNumbers` pull each number
 * through `ReadPgpMpi`, then hashes the result with `HashPgpPublicKey`. Keys supplied by the
 * caller use the same material record through `InitTrustedKey`, and the `owned` flag of each
 * number decides whether freeing releases its bytes. A failed read may leave a record partly
 * filled, so the result code must be checked and the record still freed.
 */
#include "crypto/openpgp/PgpPacket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "legacy/BinaryInputStream.h"

namespace pr = pgp_result;

namespace {

// The OpenPGP hash ids accepted, with the hash algorithm ids they stand for.
struct PgpHashId {
    std::uint8_t pgpId;
    std::uint32_t algorithmId;
};
constexpr PgpHashId kPgpHashIds[] = {
    {2, 3},   // SHA-1
    {8, 5},   // SHA-256
    {9, 6},   // SHA-384
    {10, 7},  // SHA-512
    {11, 4},  // SHA-224
};

// Rounds up to whole bytes: 17 bits give 24 / 8 = 3. The 16-bit count caps a number at 8192 bytes,
// which also bounds the allocation in `ReadPgpMpi`.
std::uint32_t pgpNumberBytes(std::uint16_t bits) {
    return (static_cast<std::uint32_t>(bits) + 7) / 8;
}

// How many numbers a key of the kind has; 0 for a kind that is never complete.
int pgpNumberCount(std::uint32_t kind) {
    switch (kind) {
        case kPgpKeyDsa:
            return 4;
        case kPgpKeyRsa:
            return 2;
        default:
            return 0;
    }
}

void absorbPgpBytes(IHashAlgorithm* hash, const unsigned char* bytes, std::size_t count) {
    hash->HashCore(bytes, 0, count);
}

}  // namespace

int ReadPgpPacketHeader(PgpPacketHeader* header, IBinaryInputStream* stream) {
    if (header == nullptr || stream == nullptr) {
        return pr::kMissingArgument;
    }
    *header = PgpPacketHeader{};
    std::uint8_t first = 0;
    // Only a failure on this first byte gives `kReadFailed`; later ones give `kMalformed`, so a
    // caller can tell a stream with no further packet from a header cut short.
    if (stream->ReadUInt8(&first) != 0) {
        return pr::kReadFailed;
    }
    if ((first & 0x80) == 0) {
        return pr::kNotPacket;
    }
    // Bit 6 selects the format. 0xC6 is a new-format tag 6, its low six bits; 0x99 is an
    // old-format tag 6, with the tag in bits 2 to 5 and a length type of 1 in the low two bits.
    if ((first & 0x40) != 0) {
        header->newFormat = 1;
        header->tag = first & 0x3F;
        std::uint8_t b = 0;
        if (stream->ReadUInt8(&b) != 0) {
            return pr::kMalformed;
        }
        if (b <= 191) {
            header->bodyLength = b;
            header->headerLength = 2;
        } else if (b <= 223) {
            std::uint8_t c = 0;
            if (stream->ReadUInt8(&c) != 0) {
                return pr::kMalformed;
            }
            // The two-byte form continues where the one-byte form ends: bytes 192, 0 give 192, and
            // 223, 255 give 31 * 256 + 255 + 192 = 8383.
            header->bodyLength = (static_cast<std::uint32_t>(b - 192) << 8) + c + 192;
            header->headerLength = 3;
        } else if (b <= 254) {
            return pr::kLengthNotSupported;
        } else {
            if (stream->ReadUInt32BE(&header->bodyLength) != 0) {
                return pr::kMalformed;
            }
            header->headerLength = 6;
        }
        return pr::kOk;
    }
    header->tag = (first >> 2) & 0x0F;
    switch (first & 0x03) {
        case 0: {
            std::uint8_t b = 0;
            if (stream->ReadUInt8(&b) != 0) {
                return pr::kMalformed;
            }
            header->bodyLength = b;
            header->headerLength = 2;
            return pr::kOk;
        }
        case 1: {
            std::uint16_t length = 0;
            if (stream->ReadUInt16BE(&length) != 0) {
                return pr::kMalformed;
            }
            header->bodyLength = length;
            header->headerLength = 3;
            return pr::kOk;
        }
        case 2:
            if (stream->ReadUInt32BE(&header->bodyLength) != 0) {
                return pr::kMalformed;
            }
            header->headerLength = 5;
            return pr::kOk;
        default:
            return pr::kLengthNotSupported;
    }
}

int ReadPgpMpi(PgpMpi* number, IBinaryInputStream* stream) {
    if (number == nullptr || stream == nullptr) {
        return pr::kMissingArgument;
    }
    // The number must be initialised before the call, because this looks at its `owned` flag; it
    // also lets a record be read into again without leaking.
    FreeOwnedBytes(number);
    std::uint16_t bits = 0;
    if (stream->ReadUInt16BE(&bits) != 0) {
        return pr::kMalformed;
    }
    const std::uint32_t size = pgpNumberBytes(bits);
    // The number stays empty with null bytes. That counts as success here, but
    // `IsPgpKeyMaterialValid` later rejects a key containing such a number.
    if (size == 0) {
        return pr::kOk;
    }
    auto* bytes = static_cast<unsigned char*>(std::malloc(size));
    if (bytes == nullptr) {
        return pr::kNoMemory;
    }
    // Ownership is recorded before the read, so the buffer is released by `FreeOwnedBytes` even
    // when the read fails or comes up short.
    number->bits = bits;
    number->bytes = bytes;
    number->owned = true;
    std::uint64_t got = 0;
    if (const int result = stream->Read(bytes, size, &got); result != 0) {
        return result;
    }
    return got == size ? pr::kOk : pr::kMalformed;
}

int ReadPgpKeyNumbers(PgpKeyMaterial* material, IBinaryInputStream* stream,
                      std::uint8_t algorithm) {
    if (material == nullptr || stream == nullptr) {
        return pr::kMissingArgument;
    }
    int count = 0;
    if (algorithm >= 1 && algorithm <= 3) {
        material->kind = kPgpKeyRsa;
        count = 2;
    } else if (algorithm == 17) {
        material->kind = kPgpKeyDsa;
        count = 4;
    } else {
        return pr::kKeyAlgorithmNotSupported;
    }
    // Numbers read before a failure stay in the record, owned, until `FreePgpKeyMaterial`.
    for (int i = 0; i < count; ++i) {
        if (const int result = ReadPgpMpi(&material->numbers[i], stream); result != pr::kOk) {
            return result;
        }
    }
    return pr::kOk;
}

int ReadPgpPublicKey(PgpPublicKey* key, IBinaryInputStream* stream, const PgpPacketHeader* header) {
    if (key == nullptr || stream == nullptr || header == nullptr) {
        return pr::kMissingArgument;
    }
    // Six bytes are the fixed fields: version 1, creation time 4, algorithm 1.
    if (header->tag != 6 || header->bodyLength < 6) {
        return pr::kMalformed;
    }
    key->bodyLength = static_cast<std::uint16_t>(header->bodyLength);
    std::uint8_t version = 0;
    std::uint32_t time = 0;
    if (stream->ReadUInt8(&version) != 0 || stream->ReadUInt32BE(&time) != 0) {
        return pr::kReadFailed;
    }
    key->version = version;
    key->creationTime = time;
    key->material.creationTime = time;
    if (version != 4) {
        return pr::kKeyVersion;
    }
    if (stream->ReadUInt8(&key->algorithm) != 0) {
        return pr::kReadFailed;
    }
    if (const int result = ReadPgpKeyNumbers(&key->material, stream, key->algorithm);
        result != pr::kOk) {
        return result;
    }
    CountedPtr<HashAlgorithm> sha1;
    if (const int result = CreatePgpHash(2, &sha1); result != pr::kOk) {
        return result;
    }
    // This rejects keys with an empty number, so the fingerprint and key ID are set only for
    // complete material.
    if (const int result = HashPgpPublicKey(key, sha1.get()); result != pr::kOk) {
        return result;
    }
    sha1->TransformFinalBlock(nullptr, 0, 0);
    std::memcpy(key->fingerprint, sha1->GetHash(), sizeof(key->fingerprint));
    // Bytes 12 to 19 of the 20-byte fingerprint are the 8-byte key ID. The pointer is valid only
    // as long as `key` itself.
    key->material.keyId = key->fingerprint + 12;
    return pr::kOk;
}

int HashPgpPublicKey(const PgpPublicKey* key, IHashAlgorithm* hash) {
    if (hash == nullptr || key == nullptr) {
        return pr::kMissingArgument;
    }
    if (key->bodyLength == 0) {
        return pr::kNotPacket;
    }
    if (key->version < 4) {
        return pr::kKeyVersion;
    }
    const int count = pgpNumberCount(key->material.kind);
    // All checks come before the first byte is absorbed, so a rejected key leaves the hash's
    // running state unchanged.
    if (count == 0 || !IsPgpKeyMaterialValid(&key->material)) {
        return pr::kMalformed;
    }
    // The prefix is fixed whatever header format the packet arrived with, so the same key gives
    // the same fingerprint either way. Multi-byte fields are written high byte first, independent
    // of the machine's byte order.
    const unsigned char head[] = {
        0x99,
        static_cast<unsigned char>(key->bodyLength >> 8),
        static_cast<unsigned char>(key->bodyLength),
        key->version,
        static_cast<unsigned char>(key->creationTime >> 24),
        static_cast<unsigned char>(key->creationTime >> 16),
        static_cast<unsigned char>(key->creationTime >> 8),
        static_cast<unsigned char>(key->creationTime),
        key->algorithm,
    };
    absorbPgpBytes(hash, head, sizeof(head));
    // Each number goes in as it stood in the packet, bit count first: a 17-bit number adds 0x00,
    // 0x11 and then its 3 bytes.
    for (int i = 0; i < count; ++i) {
        const PgpMpi& number = key->material.numbers[i];
        const unsigned char bits[] = {static_cast<unsigned char>(number.bits >> 8),
                                      static_cast<unsigned char>(number.bits)};
        absorbPgpBytes(hash, bits, sizeof(bits));
        absorbPgpBytes(hash, number.bytes, pgpNumberBytes(number.bits));
    }
    return pr::kOk;
}

bool IsPgpKeyMaterialValid(const PgpKeyMaterial* material) {
    if (material == nullptr) {
        return false;
    }
    const int count = pgpNumberCount(material->kind);
    if (count == 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (material->numbers[i].bytes == nullptr) {
            return false;
        }
    }
    return true;
}

void InitTrustedKey(PgpKeyMaterial* material, std::uint32_t kind, const unsigned char* keyId,
                    const std::int64_t* creationTime, std::uint16_t bits0,
                    const unsigned char* bytes0, std::uint16_t bits1, const unsigned char* bytes1,
                    std::uint16_t bits2, const unsigned char* bytes2, std::uint16_t bits3,
                    const unsigned char* bytes3) {
    if (material == nullptr) {
        return;
    }
    *material = PgpKeyMaterial{};
    material->kind = kind;
    material->keyId = keyId;
    material->creationTime = creationTime != nullptr ? *creationTime : 0;
    // Marked as not owned, so freeing the record never passes the caller's bytes to `free`. Those
    // bytes and the key ID must outlive the record.
    material->numbers[0] = PgpMpi{bits0, bytes0, false};
    material->numbers[1] = PgpMpi{bits1, bytes1, false};
    if (bytes2 != nullptr) {
        material->numbers[2] = PgpMpi{bits2, bytes2, false};
        material->numbers[3] = PgpMpi{bits3, bytes3, false};
    }
}

void FreeOwnedBytes(PgpMpi* number) {
    if (number == nullptr) {
        return;
    }
    // The reset below clears the flag and pointer as well, so a second call on the same number
    // does nothing.
    if (number->owned) {
        std::free(const_cast<unsigned char*>(number->bytes));
    }
    *number = PgpMpi{};
}

void FreePgpKeyMaterial(PgpKeyMaterial* material) {
    if (material == nullptr) {
        return;
    }
    // Kind, key ID and creation time are left as they were; with its numbers emptied, the material
    // no longer passes `IsPgpKeyMaterialValid`.
    for (PgpMpi& number : material->numbers) {
        FreeOwnedBytes(&number);
    }
}

int CreatePgpHash(std::uint8_t hashId, CountedPtr<HashAlgorithm>* holder) {
    if (holder == nullptr) {
        return pr::kMissingArgument;
    }
    const auto* entry = std::find_if(std::begin(kPgpHashIds), std::end(kPgpHashIds),
                                     [hashId](const PgpHashId& e) { return e.pgpId == hashId; });
    // An unknown id returns before the holder is assigned, so it keeps its previous hash.
    if (entry == std::end(kPgpHashIds)) {
        return pr::kHashNotSupported;
    }
    const std::uint32_t id = entry->algorithmId;
    *holder = createHashAlgorithm(id);
    // The table maps only to ids 3 to 7, which the factory knows, so an empty result here can only
    // mean that memory ran out.
    if (!*holder) {
        return pr::kNoMemory;
    }
    (*holder)->Initialize();
    return pr::kOk;
}
