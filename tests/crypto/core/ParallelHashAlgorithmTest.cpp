// ParallelHashAlgorithm: one stream into several algorithms, read back by id. The digests of
// "abc" are the FIPS 180-2 examples.

#include "crypto/core/ParallelHashAlgorithm.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "support/HashTestSupport.h"

namespace {

using hash_test::toHex;

constexpr const char* kSha256OfAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kSha1OfAbc = "a9993e364706816aba3e25717850c26c9cd0d89d";

// Turns a failed lookup into the text "not found", which no hex digest can equal, so one
// comparison covers both the return value and the digest. The length comes from findHash, so a
// wrong size also shows as a different string.
std::string foundHash(ParallelHashAlgorithm& parallel, uint32_t id) {
    const unsigned char* hash = nullptr;
    uint32_t size = 0;
    if (!parallel.findHash(id, &hash, &size)) {
        return "not found";
    }
    return toHex({hash, size});
}

TEST(ParallelHashAlgorithm, FeedsEveryMemberAndFindsTheirDigestsById) {
    const std::array<uint32_t, 2> ids = {5, 3};
    const CountedPtr<ParallelHashAlgorithm> parallel = ParallelHashAlgorithm::create(ids);
    ASSERT_TRUE(parallel);
    const unsigned char abc[] = {'a', 'b', 'c'};
    parallel->HashCore(abc, 0, 3);
    // The three bytes have already gone in through HashCore, so this empty final block just
    // finishes both digests.
    parallel->TransformFinalBlock(nullptr, 0, 0);
    EXPECT_EQ(foundHash(*parallel, 5), kSha256OfAbc);
    EXPECT_EQ(foundHash(*parallel, 3), kSha1OfAbc);
    // Id 2 has an algorithm of its own but is not in the list {5, 3}, so the lookup must not find
    // it.
    EXPECT_EQ(foundHash(*parallel, 2), "not found");
    EXPECT_FALSE(parallel->findHash(5, nullptr, nullptr));

    ByteArray copied;
    ASSERT_TRUE(parallel->copyHash(3, copied));
    EXPECT_EQ(toHex({copied.data(), static_cast<size_t>(copied.length())}), kSha1OfAbc);
    EXPECT_FALSE(parallel->copyHash(2, copied));

    // The next message after Initialize, split between the absorb and the final block.
    parallel->HashCore(abc, 0, 1);
    // Initialize must drop the 'a' absorbed just before. If a member kept it, its message would be
    // "aabc" and its digest would differ.
    parallel->Initialize();
    parallel->HashCore(abc, 0, 1);
    parallel->TransformFinalBlock(abc, 1, 2);
    EXPECT_EQ(foundHash(*parallel, 5), kSha256OfAbc);
    EXPECT_EQ(foundHash(*parallel, 3), kSha1OfAbc);
}

TEST(ParallelHashAlgorithm, ALaterDuplicateIsKeptButTheFirstAnswers) {
    // Id 3 stands on both sides of 2, so the lookup of 2 also has to get past the first 3.
    const std::array<uint32_t, 3> ids = {3, 2, 3};
    const CountedPtr<ParallelHashAlgorithm> parallel = ParallelHashAlgorithm::create(ids);
    ASSERT_TRUE(parallel);
    const unsigned char abc[] = {'a', 'b', 'c'};
    parallel->TransformFinalBlock(abc, 0, 3);
    EXPECT_EQ(foundHash(*parallel, 3), kSha1OfAbc);
    EXPECT_EQ(foundHash(*parallel, 2), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ParallelHashAlgorithm, AListWithoutAnAlgorithmMakesNothing) {
    // One id without an algorithm spoils the whole list, although 5 alone would be accepted.
    const std::array<uint32_t, 2> withZero = {5, 0};
    const std::array<uint32_t, 1> unknown = {13};
    EXPECT_TRUE(ParallelHashAlgorithm::create(withZero).isNull());
    EXPECT_TRUE(ParallelHashAlgorithm::create(unknown).isNull());
    EXPECT_TRUE(ParallelHashAlgorithm::create({}).isNull());
}

}  // namespace
