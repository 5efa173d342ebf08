// Ed25519Verify against the test vectors of RFC 8032, section 7.1.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "crypto/Ed25519.h"

namespace {

struct Ed25519Vector {
    const char* name;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// TEST SHA(abc) signs the 64-byte SHA-512 of "abc".
constexpr Ed25519Vector kRfc8032Vectors[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
     "f9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
     "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
     "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
     "feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c664"
     "31e0303dca179c138ac17ad9bef1177331a704"},
};

std::string ed25519Bytes(const char* hex) {
    return utils::fromHex(hex, std::char_traits<char>::length(hex));
}

int verifyEd25519(const std::string& message, const std::string& key,
                  const std::string& signature) {
    return Ed25519Verify(message.empty() ? nullptr : message.data(), message.size(),
                         reinterpret_cast<const std::uint8_t*>(key.data()),
                         reinterpret_cast<const std::uint8_t*>(signature.data()));
}

TEST(Ed25519Verify, AcceptsTheRfcVectorsAndRefusesAnyChangedByte) {
    for (const Ed25519Vector& vector : kRfc8032Vectors) {
        SCOPED_TRACE(vector.name);
        const std::string key = ed25519Bytes(vector.publicKey);
        const std::string message = ed25519Bytes(vector.message);
        const std::string signature = ed25519Bytes(vector.signature);
        EXPECT_EQ(verifyEd25519(message, key, signature), 0);

        std::string otherMessage = message + "x";
        EXPECT_EQ(verifyEd25519(otherMessage, key, signature), -1);
        for (std::size_t at : {std::size_t{0}, std::size_t{40}}) {
            std::string otherSignature = signature;
            otherSignature[at] = static_cast<char>(otherSignature[at] ^ 0x01);
            EXPECT_EQ(verifyEd25519(message, key, otherSignature), -1) << at;
        }
        std::string otherKey = key;
        otherKey[3] = static_cast<char>(otherKey[3] ^ 0x10);
        EXPECT_EQ(verifyEd25519(message, otherKey, signature), -1);
    }
}

TEST(Ed25519Verify, RefusesAnSWithItsTopBitsSetAndAKeyThatIsNoPoint) {
    const Ed25519Vector& vector = kRfc8032Vectors[1];
    const std::string key = ed25519Bytes(vector.publicKey);
    const std::string message = ed25519Bytes(vector.message);
    for (unsigned bit : {0x20u, 0x40u, 0x80u}) {
        std::string signature = ed25519Bytes(vector.signature);
        signature[63] = static_cast<char>(static_cast<unsigned char>(signature[63]) | bit);
        EXPECT_EQ(verifyEd25519(message, key, signature), -1) << bit;
    }
    // y = 2^255 - 18, one above the field prime: no canonical point encoding.
    std::string notAPoint(32, '\xFF');
    notAPoint[0] = static_cast<char>(0xEE);
    notAPoint[31] = 0x7F;
    EXPECT_EQ(verifyEd25519(message, notAPoint, ed25519Bytes(vector.signature)), -1);
}

}  // namespace
