#pragma once
// Shared by the checksum and digest tests: the fixture of expected values computed by
// python3 (tests/data/hash/make_hash_vectors.py), the same deterministic inputs, and
// adapters that drive one algorithm's init/update/final over an input cut into pieces.

#include <cstdint>
#include <functional>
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

// Adapter for a one-shot form; takes a single piece.
HashFn oneShotHash(int32_t (*oneShot)(const void*, uint64_t, uint8_t*, uint64_t));

// Runs one failing call against an output filled with a marker and checks that it returned
// `expected` and wrote nothing.
void expectRejected(int32_t expected, const std::function<int32_t(uint8_t*, uint64_t)>& call,
                    uint64_t outputLength);

}  // namespace hash_test
