#pragma once
// Shared by the checksum and digest tests: the fixture of expected values computed by
// python3 (tests/data/hash/make_hash_vectors.py), the same deterministic inputs, and
// adapters that drive one algorithm's init/update/final over an input cut into pieces.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace hash_test {

using Bytes = std::vector<uint8_t>;
using Pieces = std::vector<std::span<const uint8_t>>;

// Hashes the concatenation of `pieces` (one update per piece) and returns `outputLength`
// bytes of result.
using HashFn = std::function<Bytes(const Pieces& pieces, size_t outputLength)>;

std::string toHex(std::span<const uint8_t> bytes);
Bytes fromText(std::string_view text);

// The fixture's input of `length` bytes (see pattern() in the generator script).
Bytes patternInput(size_t length);

// Every fixture row of `algorithm` is hashed whole and, when `incremental`, also cut at
// block and rate boundaries, in irregular chunks, byte by byte (short inputs) and with
// empty updates in between; each result must equal the fixture value.
void expectMatchesFixture(const std::string& algorithm, const HashFn& hash,
                          bool incremental = true);

// Adapter for an init/update/final triple. Update may return a result (checked to be 0)
// or nothing.
template <typename Context, typename UpdateResult>
HashFn contextHash(int32_t (*init)(Context*),
                   UpdateResult (*update)(Context*, const void*, uint64_t),
                   int32_t (*final)(Context*, uint8_t*, uint64_t)) {
    return [=](const Pieces& pieces, size_t outputLength) {
        Context ctx;
        EXPECT_EQ(init(&ctx), 0);
        for (const auto& piece : pieces) {
            if constexpr (std::is_void_v<UpdateResult>) {
                update(&ctx, piece.data(), piece.size());
            } else {
                EXPECT_EQ(update(&ctx, piece.data(), piece.size()), 0);
            }
        }
        Bytes out(outputLength);
        EXPECT_EQ(final(&ctx, out.data(), out.size()), 0);
        return out;
    };
}

// SHA-1 has a form of its own: nothing returns a result and the digest is read from the
// context, where this adapter also checks that it lies.
Bytes sha1Hash(const Pieces& pieces, size_t outputLength);

using OneShotFn = int32_t (*)(const void*, uint64_t, uint8_t*, uint64_t);

// Adapter for a one-shot form; takes a single piece.
HashFn oneShotHash(OneShotFn oneShot);

// Runs one failing call against an output filled with a marker and checks that it returned
// `expected` and wrote nothing.
void expectRejected(int32_t expected, const std::function<int32_t(uint8_t*, uint64_t)>& call,
                    uint64_t outputLength);

struct TextCase {
    std::string text;
    std::string digest;
};

// Published vectors: each text hashed whole must give its digest (hex).
void expectTextDigests(const HashFn& hash, size_t digestSize,
                       std::initializer_list<TextCase> cases);

// What the argument checks of one algorithm's context and one-shot forms look like.
struct ArgumentRules {
    size_t digestSize;        // bytes a final writes (for SHAKE: what the checks ask for)
    bool extendable;          // SHAKE: any output length but 0 is accepted and filled
    int32_t nullEmptyUpdate;  // result of absorbing a null pointer of length 0

    uint64_t rejectedLength() const { return extendable ? 0 : digestSize - 1; }
    uint64_t generousLength() const { return extendable ? digestSize : digestSize + 4; }
};

// Null context, null data and null or short output are refused, and a refused call leaves
// the context as it was: the final that follows still gives the digest of "abc", into a
// longer buffer whose tail it does not touch. Updates without a result make no checks.
template <typename Context, typename UpdateResult>
void expectArgumentChecks(int32_t (*init)(Context*),
                          UpdateResult (*update)(Context*, const void*, uint64_t),
                          int32_t (*final)(Context*, uint8_t*, uint64_t),
                          const ArgumentRules& rules) {
    const Bytes abc = fromText("abc");
    const std::string expected = toHex(contextHash(init, update, final)({abc}, rules.digestSize));
    Context ctx;
    EXPECT_EQ(init(nullptr), 1);
    ASSERT_EQ(init(&ctx), 0);
    if constexpr (std::is_void_v<UpdateResult>) {
        update(&ctx, abc.data(), abc.size());
    } else {
        EXPECT_EQ(update(nullptr, abc.data(), abc.size()), 1);
        EXPECT_EQ(update(&ctx, nullptr, 1), 1);
        EXPECT_EQ(update(&ctx, nullptr, 0), rules.nullEmptyUpdate);
        ASSERT_EQ(update(&ctx, abc.data(), abc.size()), 0);
    }
    uint8_t out[64];
    EXPECT_EQ(final(nullptr, out, sizeof(out)), 1);
    EXPECT_EQ(final(&ctx, nullptr, sizeof(out)), 1);
    expectRejected(
        2, [&](uint8_t* o, uint64_t n) { return final(&ctx, o, n); }, rules.rejectedLength());
    Bytes wide(rules.digestSize + 4, 0xA5);
    ASSERT_EQ(final(&ctx, wide.data(), rules.generousLength()), 0);
    EXPECT_EQ(toHex(wide), expected + "a5a5a5a5");
}

// The same for a one-shot form; `abcDigest` is the hex digest of "abc".
void expectOneShotArgumentChecks(OneShotFn oneShot, const ArgumentRules& rules,
                                 const std::string& abcDigest);

}  // namespace hash_test
