// The hash algorithm classes by id, against the digests that python's hashlib and
// pycryptodome computed (tests/data/hash/hash_vectors.txt), and the free functions around
// them.

#include "crypto/core/HashAlgorithm.h"

#include <string>

#include <gtest/gtest.h>

#include "support/HashTestSupport.h"

namespace {

using hash_test::Bytes;
using hash_test::Pieces;
using hash_test::toHex;

struct HashAlgorithmCase {
    uint32_t id;
    const char* fixtureName;
    uint32_t digestSize;
};

// Two tables, so that CTest runs them as two suites of a few seconds each (SHA-3 and MD2
// are the slow ones in the sanitised build).
const HashAlgorithmCase kMdAndSha2Cases[] = {
    {1, "md2", 16},    {2, "md5", 16},    {3, "sha1", 20},   {4, "sha224", 28},
    {5, "sha256", 32}, {6, "sha384", 48}, {7, "sha512", 64}, {8, "sha512_256", 32},
};
const HashAlgorithmCase kSha3Cases[] = {
    {9, "sha3_224", 28},
    {10, "sha3_256", 32},
    {11, "sha3_384", 48},
    {12, "sha3_512", 64},
};

std::string hashCaseName(const ::testing::TestParamInfo<HashAlgorithmCase>& info) {
    return info.param.fixtureName;
}

// The pieces are consecutive parts of one buffer: each goes in as an offset from the start of
// the first, and the last one through TransformFinalBlock.
Bytes absorbPieces(HashAlgorithm& algorithm, const Pieces& pieces) {
    if (pieces.empty()) {
        algorithm.TransformFinalBlock(nullptr, 0, 0);
    } else {
        const unsigned char* base = pieces.front().data();
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            algorithm.HashCore(base, static_cast<size_t>(pieces[i].data() - base),
                               pieces[i].size());
        }
        algorithm.TransformFinalBlock(base, static_cast<size_t>(pieces.back().data() - base),
                                      pieces.back().size());
    }
    const unsigned char* digest = algorithm.GetHash();
    return Bytes(digest, digest + algorithm.GetHashSize());
}

// A new object straight from the factory, then the same object reset in the middle of an
// abandoned message: both must give the fixture's digest.
hash_test::HashFn hashById(uint32_t id) {
    return [id](const Pieces& pieces, size_t outputLength) {
        const CountedPtr<HashAlgorithm> algorithm = createHashAlgorithm(id);
        if (!algorithm) {
            ADD_FAILURE() << "no algorithm for id " << id;
            return Bytes();
        }
        EXPECT_EQ(algorithm->GetHashSize(), outputLength);
        const Bytes fresh = absorbPieces(*algorithm, pieces);
        static const unsigned char kAbandoned[] = "a message that is never finished";
        algorithm->HashCore(kAbandoned, 2, sizeof(kAbandoned) - 2);
        algorithm->Initialize();
        EXPECT_EQ(toHex(absorbPieces(*algorithm, pieces)), toHex(fresh)) << "after Initialize";
        return fresh;
    };
}

class HashAlgorithmById : public ::testing::TestWithParam<HashAlgorithmCase> {};

TEST_P(HashAlgorithmById, MatchesTheReferenceDigestsWholeInPiecesAndAfterInitialize) {
    const HashAlgorithmCase& c = GetParam();
    const CountedPtr<HashAlgorithm> algorithm = createHashAlgorithm(c.id);
    ASSERT_TRUE(algorithm);
    EXPECT_EQ(algorithm->GetAlgorithmId(), c.id);
    EXPECT_EQ(algorithm->GetHashSize(), c.digestSize);
    EXPECT_EQ(getHashSizeForId(c.id), c.digestSize);
    hash_test::expectMatchesFixture(c.fixtureName, hashById(c.id));
}

INSTANTIATE_TEST_SUITE_P(MdAndSha2, HashAlgorithmById, ::testing::ValuesIn(kMdAndSha2Cases),
                         hashCaseName);
INSTANTIATE_TEST_SUITE_P(Sha3, HashAlgorithmById, ::testing::ValuesIn(kSha3Cases), hashCaseName);

TEST(HashAlgorithm, IdsOutsideTheTableHaveNoAlgorithmAndNoSize) {
    for (const uint32_t id : {0u, 13u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(createHashAlgorithm(id).isNull()) << id;
        EXPECT_EQ(getHashSizeForId(id), 0u) << id;
    }
}

TEST(HashAlgorithm, ComputeHashRefusesNullDataWithoutTouchingTheAlgorithm) {
    const CountedPtr<HashAlgorithm> algorithm = createHashAlgorithm(5);
    ASSERT_TRUE(algorithm);
    const unsigned char abc[] = {'x', 'a', 'b', 'c'};
    algorithm->HashCore(abc, 1, 2);
    EXPECT_EQ(computeHash(algorithm.get(), nullptr, 0, 3), nullptr);
    EXPECT_EQ(computeHash(nullptr, abc, 0, 3), nullptr);
    // The message begun before is still there to finish.
    algorithm->TransformFinalBlock(abc, 3, 1);
    EXPECT_EQ(toHex({algorithm->GetHash(), 32}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const unsigned char* empty = computeHash(algorithm.get(), abc, 4, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(toHex({empty, 32}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(toHex({computeHash(algorithm.get(), abc, 1, 3), 32}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashAlgorithm, HashByteArrayHashesTheViewIntoTheOutput) {
    const CountedPtr<HashAlgorithm> algorithm = createHashAlgorithm(3);
    ASSERT_TRUE(algorithm);
    ByteArray storage;
    ASSERT_TRUE(storage.assignBytes(5, "xabcx"));
    const ByteArray view(storage, 1, 3);
    ByteArray digest;
    ASSERT_TRUE(hashByteArray(*algorithm, view, digest));
    EXPECT_EQ(toHex({digest.data(), 20}), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digest.length(), 20);

    ByteArray emptyWithStorage;
    ASSERT_TRUE(emptyWithStorage.setLength(0));
    ASSERT_TRUE(hashByteArray(*algorithm, emptyWithStorage, digest));
    EXPECT_EQ(toHex({digest.data(), 20}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // Without storage nothing is hashed or copied.
    EXPECT_FALSE(hashByteArray(*algorithm, ByteArray(), digest));
    EXPECT_EQ(toHex({digest.data(), 20}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(HashAlgorithm, AnUnknownVariantIsInert) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    HashAlgorithmSHA2 sha2(6);
    HashAlgorithmSHA3 sha3(0);
    for (HashAlgorithm* algorithm :
         {static_cast<HashAlgorithm*>(&sha2), static_cast<HashAlgorithm*>(&sha3)}) {
        EXPECT_EQ(algorithm->GetAlgorithmId(), 0u);
        EXPECT_EQ(algorithm->GetHashSize(), 0u);
        algorithm->HashCore(abc, 0, 3);
        algorithm->TransformFinalBlock(abc, 0, 3);
        EXPECT_EQ(toHex({algorithm->GetHash(), 64}), std::string(128, '0'));
        ByteArray output;
        EXPECT_FALSE(copyHashTo(*algorithm, output));
        EXPECT_TRUE(output.isNull());
    }
}

}  // namespace
