#include "ETWMonitorCommon/Utility/Sha3.h"

#include <gtest/gtest.h>

#include "HashTestSupport.h"

using namespace hash_test;

namespace {

using Init = int32_t (*)(sha3_context*);
using Final = int32_t (*)(sha3_context*, uint8_t*, uint64_t);
using OneShot = int32_t (*)(const void*, uint64_t, uint8_t*, uint64_t);

struct Variant {
    const char* name;
    size_t digestSize;  // for SHAKE: the shortest output its fixture rows ask for
    Init init;
    int32_t (*update)(sha3_context*, const void*, uint64_t);
    Final final;
    OneShot oneShot;
    bool isShake() const { return std::string_view(name).starts_with("shake"); }
};

const Variant kVariants[] = {
    {"sha3_224", 28, sha3_224_init, sha3_224_update, sha3_224_final, sha3_224},
    {"sha3_256", 32, sha3_256_init, sha3_256_update, sha3_256_final, sha3_256},
    {"sha3_384", 48, sha3_384_init, sha3_384_update, sha3_384_final, sha3_384},
    {"sha3_512", 64, sha3_512_init, sha3_512_update, sha3_512_final, sha3_512},
    {"shake128", 32, shake128_init, shake128_update, shake128_final, shake128},
    {"shake256", 64, shake256_init, shake256_update, shake256_final, shake256},
};

Bytes hashWith(const Variant& v, const Bytes& data, size_t size) {
    return contextHash(v.init, v.update, v.final)({data}, size);
}

}  // namespace

TEST(Sha3, MatchesHashlib) {
    for (const auto& v : kVariants) {
        expectMatchesFixture(v.name, contextHash(v.init, v.update, v.final));
        expectMatchesFixture(v.name, oneShotHash(v.oneShot), false);
    }
}

TEST(Sha3, Fips202Examples) {
    const Bytes a3(200, 0xA3);  // the 1600-bit example message
    const Bytes empty;
    const struct {
        size_t variant;  // index into kVariants
        const Bytes& message;
        const char* digest;
    } kCases[] = {
        {0, empty, "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
        {1, empty, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {1, a3, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
        {2, empty,
         "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e0"
         "58d5f004"},
        {3, empty,
         "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e940"
         "2c3ac558f500199d95b6d3e301758586281dcd26"},
        {4, empty, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
        {5, empty,
         "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d"
         "67b592f6fc821c49479ab48640292eacb3b7c4be"},
    };
    for (const auto& c : kCases) {
        const Variant& v = kVariants[c.variant];
        EXPECT_EQ(toHex(hashWith(v, c.message, v.digestSize)), c.digest)
            << v.name << " of " << c.message.size() << " bytes";
    }
}

TEST(Sha3, FixedFinalReadiesTheContextForTheNextMessage) {
    const Bytes abc = fromText("abc");
    sha3_context ctx;
    ASSERT_EQ(sha3_256_init(&ctx), 0);
    uint8_t first[32], second[32], third[32];
    ASSERT_EQ(sha3_update(&ctx, abc.data(), abc.size()), 0);
    ASSERT_EQ(sha3_256_final(&ctx, first, 32), 0);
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
    for (const auto& v : {kVariants[4], kVariants[5]}) {
        SCOPED_TRACE(v.name);
        const Bytes whole = hashWith(v, message, 1000);
        sha3_context ctx;
        ASSERT_EQ(v.init(&ctx), 0);
        ASSERT_EQ(v.update(&ctx, message.data(), message.size()), 0);
        Bytes pieces;
        for (size_t size : {16, 16, 1, 135, 200, 7, 625}) {
            Bytes out(size);
            ASSERT_EQ(v.final(&ctx, out.data(), size), 0);
            pieces.insert(pieces.end(), out.begin(), out.end());
        }
        EXPECT_EQ(toHex(pieces), toHex(whole));

        // An update after squeezing starts a new message of the same variant.
        ASSERT_EQ(v.update(&ctx, message.data(), message.size()), 0);
        Bytes again(1000);
        ASSERT_EQ(v.final(&ctx, again.data(), again.size()), 0);
        EXPECT_EQ(toHex(again), toHex(whole));
    }
}

TEST(Sha3, ArgumentErrorsLeaveContextAndOutputAlone) {
    const Bytes abc = fromText("abc");
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        const bool shake = v.isShake();
        sha3_context ctx;
        EXPECT_EQ(v.init(nullptr), 1);
        ASSERT_EQ(v.init(&ctx), 0);
        EXPECT_EQ(v.update(nullptr, abc.data(), 3), 1);
        EXPECT_EQ(v.update(&ctx, nullptr, 1), 1);
        EXPECT_EQ(v.update(&ctx, nullptr, 0), 0);  // unlike SHA-2, an empty null input is fine
        ASSERT_EQ(v.update(&ctx, abc.data(), 3), 0);
        EXPECT_EQ(v.final(nullptr, nullptr, 0), 1);
        EXPECT_EQ(v.final(&ctx, nullptr, v.digestSize), 1);
        expectRejected(
            2, [&](uint8_t* o, uint64_t n) { return v.final(&ctx, o, n); },
            shake ? 0 : v.digestSize - 1);

        Bytes wide(v.digestSize + 4, 0xA5);
        ASSERT_EQ(v.final(&ctx, wide.data(), shake ? v.digestSize : wide.size()), 0);
        EXPECT_EQ(toHex(wide).substr(0, 2 * v.digestSize), toHex(hashWith(v, abc, v.digestSize)));
        EXPECT_EQ(toHex(wide).substr(2 * v.digestSize), "a5a5a5a5");
    }
}

TEST(Sha3, OneShotErrors) {
    const Bytes abc = fromText("abc");
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        const bool shake = v.isShake();
        uint8_t out[64];
        EXPECT_EQ(v.oneShot(nullptr, 1, out, sizeof(out)), 1);
        EXPECT_EQ(v.oneShot(abc.data(), 3, nullptr, 64), 1);
        expectRejected(
            2, [&](uint8_t* o, uint64_t n) { return v.oneShot(abc.data(), 3, o, n); },
            shake ? 0 : v.digestSize - 1);
        ASSERT_EQ(v.oneShot(nullptr, 0, out, v.digestSize), 0);
        EXPECT_EQ(toHex(std::span(out, v.digestSize)), toHex(hashWith(v, {}, v.digestSize)));
    }
}
