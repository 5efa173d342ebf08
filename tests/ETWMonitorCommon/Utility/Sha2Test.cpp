#include "ETWMonitorCommon/Utility/Sha2.h"

#include <gtest/gtest.h>

#include "HashTestSupport.h"

using namespace hash_test;

namespace {

using OneShot = int32_t (*)(const void*, uint64_t, uint8_t*, uint64_t);

struct Variant {
    const char* name;
    size_t digestSize;
    HashFn context;
    OneShot oneShot;
};

const Variant kVariants[] = {
    {"sha224", 28, contextHash(sha224_init, sha256_update, sha224_final), sha224},
    {"sha256", 32, contextHash(sha256_init, sha256_update, sha256_final), sha256},
    {"sha384", 48, contextHash(sha384_init, sha512_update, sha384_final), sha384},
    {"sha512", 64, contextHash(sha512_init, sha512_update, sha512_final), sha512},
    {"sha512_256", 32, contextHash(sha512_256_init, sha512_update, sha512_256_final), sha512_256},
};

const Variant& variant(const std::string& name) {
    for (const auto& v : kVariants) {
        if (v.name == name) {
            return v;
        }
    }
    throw std::invalid_argument(name);
}

}  // namespace

TEST(Sha2, MatchesHashlib) {
    for (const auto& v : kVariants) {
        expectMatchesFixture(v.name, v.context);
        expectMatchesFixture(v.name, oneShotHash(v.oneShot), false);
    }
}

TEST(Sha2, Fips180Examples) {
    const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string m896 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
        "lmnopqrsmnopqrstnopqrstu";
    const struct {
        const char* variant;
        std::string text;
        const char* digest;
    } kCases[] = {
        {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha224", m448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", m448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha256", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"sha384", "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
         "34c825a7"},
        {"sha384", m896,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa"
         "91746039"},
        {"sha512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"sha512", m896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99de"
         "c4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {"sha512_256", "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
        {"sha512_256", m896, "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"},
    };
    for (const auto& c : kCases) {
        const Variant& v = variant(c.variant);
        const Bytes text = fromText(c.text);
        EXPECT_EQ(toHex(v.context({text}, v.digestSize)), c.digest)
            << c.variant << " of " << c.text.size() << " bytes";
    }
}

TEST(Sha2, ArgumentErrorsLeaveContextAndOutputAlone) {
    const Bytes abc = fromText("abc");
    {
        sha256_context ctx;
        EXPECT_EQ(sha224_init(nullptr), 1);
        EXPECT_EQ(sha256_init(nullptr), 1);
        ASSERT_EQ(sha256_init(&ctx), 0);
        EXPECT_EQ(sha256_update(nullptr, abc.data(), 3), 1);
        EXPECT_EQ(sha256_update(&ctx, nullptr, 0), 1);  // null data fails even when empty
        ASSERT_EQ(sha256_update(&ctx, abc.data(), 3), 0);
        uint8_t out[32];
        EXPECT_EQ(sha256_final(nullptr, out, 32), 1);
        EXPECT_EQ(sha256_final(&ctx, nullptr, 32), 1);
        EXPECT_EQ(sha224_final(&ctx, nullptr, 28), 1);
        expectRejected(
            2, [&](uint8_t* o, uint64_t n) { return sha256_final(&ctx, o, n); }, 31);
        expectRejected(
            2, [&](uint8_t* o, uint64_t n) { return sha224_final(&ctx, o, n); }, 27);
        Bytes wide(36, 0xA5);
        ASSERT_EQ(sha256_final(&ctx, wide.data(), wide.size()), 0);
        EXPECT_EQ(toHex(wide),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ada5a5a5a5");
    }
    {
        sha512_context ctx;
        EXPECT_EQ(sha384_init(nullptr), 1);
        EXPECT_EQ(sha512_init(nullptr), 1);
        EXPECT_EQ(sha512_256_init(nullptr), 1);
        ASSERT_EQ(sha512_256_init(&ctx), 0);
        EXPECT_EQ(sha512_update(nullptr, abc.data(), 3), 1);
        EXPECT_EQ(sha512_update(&ctx, nullptr, 0), 1);
        ASSERT_EQ(sha512_update(&ctx, abc.data(), 3), 0);
        uint8_t out[64];
        EXPECT_EQ(sha512_final(nullptr, out, 64), 1);
        EXPECT_EQ(sha384_final(&ctx, nullptr, 48), 1);
        expectRejected(
            2, [&](uint8_t* o, uint64_t n) { return sha512_final(&ctx, o, n); }, 63);
        expectRejected(
            2, [&](uint8_t* o, uint64_t n) { return sha384_final(&ctx, o, n); }, 47);
        expectRejected(
            2, [&](uint8_t* o, uint64_t n) { return sha512_256_final(&ctx, o, n); }, 31);
        Bytes wide(33, 0xA5);
        ASSERT_EQ(sha512_256_final(&ctx, wide.data(), wide.size()), 0);
        EXPECT_EQ(toHex(wide),
                  "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23a5");
    }
}

TEST(Sha2, OneShotErrors) {
    const Bytes abc = fromText("abc");
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        uint8_t out[64];
        EXPECT_EQ(v.oneShot(nullptr, 0, out, sizeof(out)), 1);
        EXPECT_EQ(v.oneShot(abc.data(), 3, nullptr, 64), 1);
        expectRejected(
            2, [&](uint8_t* o, uint64_t n) { return v.oneShot(abc.data(), 3, o, n); },
            v.digestSize - 1);
        Bytes wide(v.digestSize + 4, 0xA5);
        ASSERT_EQ(v.oneShot(abc.data(), 3, wide.data(), wide.size()), 0);
        EXPECT_EQ(toHex(wide).substr(0, 2 * v.digestSize), toHex(v.context({abc}, v.digestSize)));
        EXPECT_EQ(toHex(wide).substr(2 * v.digestSize), "a5a5a5a5");
    }
}
