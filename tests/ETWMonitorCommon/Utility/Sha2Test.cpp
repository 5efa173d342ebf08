/*
 * Runs the same checks over five SHA-2 variants, through the init, update and final calls and
 * through the one-shot functions. A table holds the functions of each variant and hides their
 * differing context types behind uniform callables, so the tests can loop over it. The digest of
 * "abc" sits in the table because both the published examples and the one-shot argument checks use
 * it.
 */
#include "ETWMonitorCommon/Utility/Sha2.h"

#include <gtest/gtest.h>

#include "support/HashTestSupport.h"

using namespace hash_test;

namespace {

// 56 bytes, or 448 bits. The padding byte and the 8-byte length bring it to 65, one more than a
// 64-byte block, so the padding spills into a second block.
const std::string kM448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits: the same edge for the 128-byte blocks of SHA-384 and SHA-512, whose
// length field takes 16 bytes, as 112 + 1 + 16 = 129.
const std::string kM896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
    "lmnopqrsmnopqrstnopqrstu";

// One member of the family, with its context and one-shot forms and the digest of "abc".
struct Sha2Variant {
    // Context is deduced from all three function pointers, so a row that mixes functions of
    // different context types does not compile. Rows may share an update: sha224 uses
    // sha256_update, and the last three use sha512_update. The type is needed only during
    // construction; afterwards the object holds plain callables.
    template <typename Context>
    Sha2Variant(const char* name, size_t digestSize, int32_t (*init)(Context*),
                int32_t (*update)(Context*, const void*, uint64_t),
                int32_t (*final)(Context*, uint8_t*, uint64_t), OneShotFn oneShot,
                std::string abcDigest)
        : name(name),
          digestSize(digestSize),
          context(contextHash(init, update, final)),
          oneShot(oneShot),
          contextChecks([=](const ArgumentRules& rules) {
              // The three pointers are captured by value, since the constructor's parameters are
              // gone when a test calls this.
              expectArgumentChecks(init, update, final, rules);
          }),
          abcDigest(std::move(abcDigest)) {}

    const char* name;
    size_t digestSize;
    HashFn context;
    OneShotFn oneShot;
    std::function<void(const ArgumentRules&)> contextChecks;
    std::string abcDigest;
};

// The order counts, because Fips180Examples takes the rows by position.
const Sha2Variant kSha2Variants[] = {
    {"sha224", 28, sha224_init, sha256_update, sha224_final, sha224,
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha256", 32, sha256_init, sha256_update, sha256_final, sha256,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha384", 48, sha384_init, sha512_update, sha384_final, sha384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
     "34c825a7"},
    {"sha512", 64, sha512_init, sha512_update, sha512_final, sha512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
     "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512_256", 32, sha512_256_init, sha512_update, sha512_256_final, sha512_256,
     "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
};

}  // namespace

TEST(Sha2, MatchesHashlib) {
    for (const auto& v : kSha2Variants) {
        // Both forms are compared under the same fixture name, so the one-shot function has to
        // agree with the context calls.
        expectMatchesFixture(v.name, v.context);
        expectMatchesFixture(v.name, oneShotHash(v.oneShot), false);
    }
}

TEST(Sha2, Fips180Examples) {
    // A structured binding needs exactly one name per row, so a new row stops this from compiling
    // until it is named here. Two swapped rows would still compile and be compared with each
    // other's digests. Inside this test the names hide the one-shot functions of the same names.
    const auto& [sha224, sha256, sha384, sha512, sha512_256] = kSha2Variants;
    expectTextDigests(sha224.context, 28,
                      {{"abc", sha224.abcDigest},
                       {kM448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"}});
    expectTextDigests(sha256.context, 32,
                      {{"abc", sha256.abcDigest},
                       {kM448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                       {std::string(1000000, 'a'),
                        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}});
    expectTextDigests(sha384.context, 48,
                      {{"abc", sha384.abcDigest},
                       {kM896,
                        "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a"
                        "557e2db966c3e9fa91746039"}});
    expectTextDigests(sha512.context, 64,
                      {{"abc", sha512.abcDigest},
                       {kM896,
                        "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e"
                        "4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"}});
    expectTextDigests(
        sha512_256.context, 32,
        {{"abc", sha512_256.abcDigest},
         {kM896, "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"}});
}

TEST(Sha2, ArgumentErrorsLeaveContextAndOutputAlone) {
    for (const auto& v : kSha2Variants) {
        // The helpers are shared by all five variants, so the trace is what tells which one
        // failed.
        SCOPED_TRACE(v.name);
        // Unlike SHA-3, a null data pointer is refused even when the length is 0.
        const ArgumentRules rules{v.digestSize, false, 1};
        v.contextChecks(rules);
        expectOneShotArgumentChecks(v.oneShot, rules, v.abcDigest);
    }
}
