#include "ETWMonitorCommon/Utility/Sha1.h"

#include <cstring>

#include <gtest/gtest.h>

#include "HashTestSupport.h"

using namespace hash_test;

namespace {

Bytes sha1Of(const Pieces& pieces, size_t size) {
    sha1_context ctx;
    sha1_init(&ctx);
    for (const auto& piece : pieces) {
        sha1_update(&ctx, piece.data(), piece.size());
    }
    sha1_final(&ctx);
    const uint8_t* digest = sha1_digest(&ctx);
    EXPECT_EQ(digest, ctx.buffer);
    return Bytes(digest, digest + size);
}

}  // namespace

TEST(Sha1, MatchesHashlib) {
    expectMatchesFixture("sha1", sha1Of);
}

TEST(Sha1, Fips180Examples) {
    expectTextDigests(sha1Of, 20,
                      {{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                       {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                        "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                       {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}});
}
