// The Ed25519 module's own SHA-512 against NIST's CAVP byte-oriented vectors (SHA512ShortMsg
// and SHA512Monte, tests/data/crypto/sha512) and against OpenSSL's SHA-512 on random inputs fed
// in random pieces.

#include "crypto/Ed25519Hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "support/TestPaths.h"

namespace {

// The "key = value" lines of a CAVP response file in order, without the CR of its line ends.
std::vector<std::pair<std::string, std::string>> sha512CavpFields(const std::string& name) {
    std::ifstream in(test_support::dataPath("crypto/sha512/" + name));
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto equals = line.find(" = ");
        if (!line.empty() && line[0] != '#' && line[0] != '[' && equals != std::string::npos) {
            fields.emplace_back(line.substr(0, equals), line.substr(equals + 3));
        }
    }
    return fields;
}

std::string sha512Hex(const std::string& bytes) {
    return utils::toHex(bytes.data(), bytes.size(), true, 0);
}

// The digest of the pieces, each absorbed by an update of its own.
std::string sha512OfPieces(const std::vector<std::string>& pieces) {
    Ed25519HashState state;
    Ed25519HashInit(state);
    for (const std::string& piece : pieces) {
        Ed25519HashUpdate(state, piece.empty() ? nullptr : piece.data(), piece.size());
    }
    std::string digest(kEd25519HashBytes, '\0');
    Ed25519HashFinal(state, reinterpret_cast<std::uint8_t*>(digest.data()));
    return digest;
}

std::string openSslSha512(const std::string& bytes) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    EXPECT_EQ(
        EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                   &length, EVP_sha512(), nullptr),
        1);
    digest.resize(length);
    return digest;
}

TEST(Ed25519Hash, ShortMessagesOfNistWholeAndByteByByte) {
    const auto fields = sha512CavpFields("SHA512ShortMsg.rsp");
    std::size_t checked = 0;
    for (std::size_t i = 0; i + 2 < fields.size(); ++i) {
        if (fields[i].first != "Len") {
            continue;
        }
        ASSERT_EQ(fields[i + 1].first, "Msg");
        ASSERT_EQ(fields[i + 2].first, "MD");
        const std::size_t bytes = std::stoul(fields[i].second) / 8;
        // The empty message is written as one zero byte.
        const std::string message = utils::fromHex(fields[i + 1].second.data(), 2 * bytes);
        SCOPED_TRACE("Len " + fields[i].second);
        EXPECT_EQ(sha512Hex(sha512OfPieces({message})), fields[i + 2].second);
        std::vector<std::string> single;
        for (char c : message) {
            single.emplace_back(1, c);
        }
        EXPECT_EQ(sha512Hex(sha512OfPieces(single)), fields[i + 2].second);
        ++checked;
    }
    // Every length from 0 to 128 bytes: the padding's edges at 111 and 112 waiting bytes.
    EXPECT_EQ(checked, 129U);
}

// Each checkpoint chains 1,000 digests of the three before it (192 bytes, two blocks and a
// half), SHAVS's Monte Carlo test.
TEST(Ed25519Hash, MonteCarloCheckpointsOfNist) {
    const auto fields = sha512CavpFields("SHA512Monte.rsp");
    ASSERT_FALSE(fields.empty());
    ASSERT_EQ(fields[0].first, "Seed");
    std::string seed = utils::fromHex(fields[0].second.data(), fields[0].second.size());
    std::size_t checkpoints = 0;
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
        ASSERT_EQ(fields[i].first, "COUNT");
        ASSERT_EQ(fields[i + 1].first, "MD");
        std::string md0 = seed, md1 = seed, md2 = seed;
        for (int j = 3; j < 1003; ++j) {
            std::string next = sha512OfPieces({md0, md1, md2});
            md0 = std::move(md1);
            md1 = std::move(md2);
            md2 = std::move(next);
        }
        seed = md2;
        ASSERT_EQ(sha512Hex(seed), fields[i + 1].second) << "COUNT " << fields[i].second;
        ++checkpoints;
    }
    EXPECT_EQ(checkpoints, 100U);
}

TEST(Ed25519Hash, AgreesWithOpenSslOnRandomInputsInRandomPieces) {
    std::mt19937_64 engine(0x5A512);
    for (int round = 0; round < 300; ++round) {
        // Mostly short inputs, where the block and padding edges are, and some of several
        // kilobytes, which pass whole blocks straight from the input.
        const std::size_t length = round % 10 == 9 ? engine() % 5000 : engine() % 400;
        std::string message(length, '\0');
        for (char& c : message) {
            c = static_cast<char>(engine());
        }
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < length || pieces.empty();) {
            // Empty pieces too: an update of nothing changes nothing.
            const std::size_t piece = std::min<std::size_t>(engine() % 300, length - at);
            pieces.push_back(message.substr(at, piece));
            at += piece;
        }
        EXPECT_EQ(sha512Hex(sha512OfPieces(pieces)), sha512Hex(openSslSha512(message)))
            << "length " << length << " in " << pieces.size() << " pieces";
    }
}

TEST(Ed25519Hash, CountsBitsInTwoWordsAndWipesTheStateAtTheEnd) {
    Ed25519HashState state;
    Ed25519HashInit(state);
    const std::string block(kEd25519HashBlockBytes, 'b');
    // One block from 1,024 bits below the wrap of the low word: the high word takes the carry.
    state.bitCount[0] = ~std::uint64_t{0} - 1023;
    Ed25519HashUpdate(state, block.data(), block.size());
    EXPECT_EQ(state.bitCount[0], 0U);
    EXPECT_EQ(state.bitCount[1], 1U);
    EXPECT_EQ(state.pending, 0U);
    Ed25519HashUpdate(state, block.data(), 5);
    EXPECT_EQ(state.pending, 5U);
    EXPECT_EQ(state.bitCount[0], 0U);  // waiting bytes are counted only at the end

    std::uint8_t digest[kEd25519HashBytes];
    Ed25519HashFinal(state, digest);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&state);
    EXPECT_EQ(std::count(bytes, bytes + sizeof(state), 0), static_cast<long>(sizeof(state)));
}

}  // namespace
