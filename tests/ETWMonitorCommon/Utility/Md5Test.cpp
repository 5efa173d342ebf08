#include "ETWMonitorCommon/Utility/Md5.h"

#include <gtest/gtest.h>

#include "support/HashTestSupport.h"

using namespace hash_test;

namespace {
const HashFn kMd5 = contextHash(md5_init, md5_update, md5_final);
}

TEST(Md5, MatchesHashlib) {
    expectMatchesFixture("md5", kMd5);
}

TEST(Md5, Rfc1321TestSuite) {
    expectTextDigests(
        kMd5, 16,
        {
            {"", "d41d8cd98f00b204e9800998ecf8427e"},
            {"a", "0cc175b9c0f1b6a831c399e269772661"},
            {"abc", "900150983cd24fb0d6963f7d28e17f72"},
            {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
            {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
            {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
             "d174ab98d277d9f5a5611c2c9f419d9f"},
            {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
             "0",
             "57edf4a22be3c955ac49da2e2107b67a"},
        });
}

TEST(Md5, InitFromStateStartsAFreshLength) {
    // The RFC 1321 initial words A, B, C, D as they lie in memory.
    const uint32_t initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const Bytes text = fromText("message digest");
    md5_context ctx;
    ASSERT_EQ(md5_init(&ctx), 0);
    const Bytes stale = patternInput(100);
    md5_update(&ctx, stale.data(), stale.size());  // leaves a length and a partial block behind

    ASSERT_EQ(md5_init_from_state(&ctx, initial), 0);
    md5_update(&ctx, text.data(), text.size());
    uint8_t out[16];
    ASSERT_EQ(md5_final(&ctx, out, sizeof(out)), 0);
    EXPECT_EQ(toHex(out), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Md5, BitCountCarriesIntoTheHighWord) {
    md5_context ctx;
    ASSERT_EQ(md5_init(&ctx), 0);
    ctx.bitsLow = 0xFFFFFE00;  // 2^32 bits minus one block, on a block boundary
    const Bytes block = patternInput(64);
    md5_update(&ctx, block.data(), block.size());
    EXPECT_EQ(ctx.bitsLow, 0u);
    EXPECT_EQ(ctx.bitsHigh, 1u);
}

TEST(Md5, ArgumentErrors) {
    const uint32_t state[4] = {};
    md5_context ctx;
    EXPECT_EQ(md5_init_from_state(nullptr, state), 1);
    EXPECT_EQ(md5_init_from_state(&ctx, nullptr), 1);
    expectArgumentChecks(md5_init, md5_update, md5_final, ArgumentRules{16, false, 0});
}
