/*
 * Checks four fixed-length SHA-3 functions and two SHAKE functions, through context calls and
 * one-shot functions. All six share one context type, so plain function pointers fit in the table.
 * Two tests cover what a context does after a final: a fixed-length one is ready for a new
 * message, while a SHAKE one goes on with its output until the next update. That update,
 * sha3_update, names no variant, so the context itself must remember which was started.
 */
#include "ETWMonitorCommon/Utility/Sha3.h"

#include <gtest/gtest.h>

#include "support/HashTestSupport.h"

using namespace hash_test;

namespace {

using Init = int32_t (*)(sha3_context*);
using Update = int32_t (*)(sha3_context*, const void*, uint64_t);
using Final = int32_t (*)(sha3_context*, uint8_t*, uint64_t);

struct Sha3Variant {
    const char* name;
    size_t digestSize;  // for SHAKE: the output length its checks and examples use
    Init init;
    Update update;
    Final final;
    OneShotFn oneShot;
    // True for the SHAKE rows, whose final may be called with any output length and repeatedly for
    // more; it is handed to the argument checks as part of their rules.
    bool extendable;

    HashFn context() const { return contextHash(init, update, final); }
    // size is the output length and may differ from digestSize for SHAKE rows, as with the 1000
    // bytes asked for in the streaming test.
    Bytes hash(const Bytes& data, size_t size) const { return context()({data}, size); }
};

// Rows 4 and 5 must stay the SHAKE variants, because the streaming test picks them by index.
// Fips202Examples unpacks all six by position.
const Sha3Variant kSha3Variants[] = {
    {"sha3_224", 28, sha3_224_init, sha3_224_update, sha3_224_final, sha3_224, false},
    {"sha3_256", 32, sha3_256_init, sha3_256_update, sha3_256_final, sha3_256, false},
    {"sha3_384", 48, sha3_384_init, sha3_384_update, sha3_384_final, sha3_384, false},
    {"sha3_512", 64, sha3_512_init, sha3_512_update, sha3_512_final, sha3_512, false},
    {"shake128", 32, shake128_init, shake128_update, shake128_final, shake128, true},
    {"shake256", 64, shake256_init, shake256_update, shake256_final, shake256, true},
};

}  // namespace

TEST(Sha3, MatchesHashlib) {
    for (const auto& v : kSha3Variants) {
        expectMatchesFixture(v.name, v.context());
        expectMatchesFixture(v.name, oneShotHash(v.oneShot), false);
    }
}

TEST(Sha3, Fips202Examples) {
    const auto& [sha3_224, sha3_256, sha3_384, sha3_512, shake128, shake256] = kSha3Variants;
    // SHA3-256 absorbs 136 bytes per block, so these 200 bytes fill one block and put 64 bytes
    // into a second.
    const std::string a3(200, '\xA3');  // the 1600-bit example message
    // With an empty message nothing is absorbed but the padding, so the digest depends on the
    // padding and the final permutation alone.
    expectTextDigests(sha3_224.context(), 28,
                      {{"", "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"}});
    expectTextDigests(sha3_256.context(), 32,
                      {{"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
                       {a3, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"}});
    expectTextDigests(sha3_384.context(), 48,
                      {{"",
                        "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831"
                        "264adb47fb6bd1e058d5f004"}});
    expectTextDigests(sha3_512.context(), 64,
                      {{"",
                        "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123a"
                        "f1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"}});
    expectTextDigests(shake128.context(), 32,
                      {{"", "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"}});
    expectTextDigests(shake256.context(), 64,
                      {{"",
                        "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4dd"
                        "d8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"}});
}

TEST(Sha3, FixedFinalReadiesTheContextForTheNextMessage) {
    const Bytes abc = fromText("abc");
    sha3_context ctx;
    // This one init serves all three messages below; each later one relies on the final before it
    // to reset the context.
    ASSERT_EQ(sha3_256_init(&ctx), 0);
    uint8_t first[32], second[32], third[32];
    ASSERT_EQ(sha3_update(&ctx, abc.data(), abc.size()), 0);
    ASSERT_EQ(sha3_256_final(&ctx, first, 32), 0);
    // No update came since the last final, so this is the digest of the empty message, the same
    // value as in the SHA3-256 example above. State left over from "abc" would change it.
    ASSERT_EQ(sha3_256_final(&ctx, second, 32), 0);
    ASSERT_EQ(sha3_update(&ctx, abc.data(), abc.size()), 0);
    ASSERT_EQ(sha3_256_final(&ctx, third, 32), 0);
    EXPECT_EQ(toHex(first), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    EXPECT_EQ(toHex(second), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    EXPECT_EQ(toHex(third), toHex(first));
}

TEST(Sha3, ShakeFinalsContinueOneOutputStream) {
    // Read the output in pieces that cross the rate (168 and 136 bytes) at odd places.
    const Bytes message = patternInput(137);
    // A 137-byte message is one byte more than a SHAKE256 block takes, so it needs a second block
    // there, but it stays within one 168-byte SHAKE128 block.
    for (const auto& v : {kSha3Variants[4], kSha3Variants[5]}) {
        SCOPED_TRACE(v.name);
        const Bytes whole = v.hash(message, 1000);
        sha3_context ctx;
        ASSERT_EQ(v.init(&ctx), 0);
        ASSERT_EQ(v.update(&ctx, message.data(), message.size()), 0);
        Bytes streamed;
        // The sizes add up to 1000, the length of whole, with pieces ending at 16, 32, 33, 168,
        // 368, 375 and 1000. The fourth ends exactly on the SHAKE128 rate and crosses the SHAKE256
        // rate at 136. The 200-byte piece then takes a full SHAKE128 block and part of the next.
        for (size_t size : {16, 16, 1, 135, 200, 7, 625}) {
            Bytes out(size);
            ASSERT_EQ(v.final(&ctx, out.data(), size), 0);
            streamed.insert(streamed.end(), out.begin(), out.end());
        }
        EXPECT_EQ(toHex(streamed), toHex(whole));

        // An update after squeezing starts a new message of the same variant.
        ASSERT_EQ(sha3_update(&ctx, message.data(), message.size()), 0);
        Bytes again(1000);
        ASSERT_EQ(v.final(&ctx, again.data(), again.size()), 0);
        // Equality with the start of the stream shows that both the old message and the old output
        // position were dropped.
        EXPECT_EQ(toHex(again), toHex(whole));
    }
}

TEST(Sha3, ArgumentErrorsLeaveContextAndOutputAlone) {
    const Bytes abc = fromText("abc");
    for (const auto& v : kSha3Variants) {
        SCOPED_TRACE(v.name);
        // Unlike SHA-2, a null data pointer is accepted when the length is 0.
        const ArgumentRules rules{v.digestSize, v.extendable, 0};
        expectArgumentChecks(v.init, v.update, v.final, rules);
        // The generic update has to obey the same argument rules as the one named after the
        // variant.
        expectArgumentChecks(v.init, sha3_update, v.final, rules);
        // The expected digest comes from the context calls, which ties the one-shot function to
        // them.
        expectOneShotArgumentChecks(v.oneShot, rules, toHex(v.hash(abc, v.digestSize)));
    }
}
