/*
 * Checks that every algorithm in the table gives the same result whether the process-wide hash
 * path is set to accelerated or portable. The table brings the differing init, update and final
 * signatures into one callable shape, so a single loop can run them all against the fixture.
 * Further tests switch the path in the middle of a message or copy a half-fed context. The path is
 * global state, so each change goes through a guard that sets it back to accelerated at the end of
 * its scope.
 */
#include "ETWMonitorCommon/Utility/HashPath.h"

#include <algorithm>
#include <functional>
#include <span>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Crc.h"
#include "ETWMonitorCommon/Utility/Md5.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/Sha2.h"
#include "support/HashTestSupport.h"

using namespace hash_test;
using utils::HashPath;

namespace {

// Puts the process back on the accelerated path whatever the test did.
class HashPathGuard {
public:
    // The earlier setting is not remembered. When guards nest, the end of the inner one leaves the
    // accelerated path active even if the outer one had chosen the portable path.
    explicit HashPathGuard(HashPath path) { utils::setHashPath(path); }
    ~HashPathGuard() { utils::setHashPath(HashPath::Accelerated); }
    HashPathGuard(const HashPathGuard&) = delete;
    HashPathGuard& operator=(const HashPathGuard&) = delete;
};

// The running value goes from each call into the next, starting at 0, so the place of the cuts
// must not change the result.
Bytes crc32Chained(const Pieces& pieces, size_t size) {
    uint32_t crc = 0;
    for (const auto& piece : pieces) {
        crc = crc32_update(piece.data(), piece.size(), crc);
    }
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        // The value is written with its highest byte first: 0x11223344 with size 4 gives 11 22 33
        // 44. The size must not exceed 4, because a shift by 32 or more on a 32-bit value is
        // undefined.
        out[size - 1 - i] = uint8_t(crc >> (8 * i));
    }
    return out;
}

struct PathAlgorithm {
    const char* name;
    HashFn hash;
};

// The truncated variants share the update function of their larger relative and differ only in
// init and final, so these must be paired correctly: sha224 with sha256_update, sha384 and
// sha512_256 with sha512_update.
const PathAlgorithm kPathAlgorithms[] = {
    {"md5", contextHash(md5_init, md5_update, md5_final)},
    {"sha1", sha1Hash},
    {"sha224", contextHash(sha224_init, sha256_update, sha224_final)},
    {"sha256", contextHash(sha256_init, sha256_update, sha256_final)},
    {"sha384", contextHash(sha384_init, sha512_update, sha384_final)},
    {"sha512", contextHash(sha512_init, sha512_update, sha512_final)},
    {"sha512_256", contextHash(sha512_256_init, sha512_update, sha512_256_final)},
    {"crc32", crc32Chained},
};

// 640 is a multiple of both 64 and 128, so with either block size each switch of path falls on a
// block boundary and only the chaining state is carried across it.
constexpr size_t kAlternatePiece = 640;

// Feeds `data` in pieces, every other piece on the portable path.
void feedAlternating(const Bytes& data, const std::function<void(std::span<const uint8_t>)>& feed) {
    for (size_t at = 0, i = 0; at < data.size(); at += kAlternatePiece, ++i) {
        // The guard lives for one iteration, so after the loop the path is accelerated again and
        // the caller's final step runs there. For 5000 bytes there are seven full pieces and a
        // last one of 520.
        const HashPathGuard guard(i % 2 == 0 ? HashPath::Portable : HashPath::Accelerated);
        feed(std::span<const uint8_t>(data).subspan(at,
                                                    std::min(kAlternatePiece, data.size() - at)));
    }
}

// The context type and the return type of update are deduced from the function pointers, so the
// same body serves update functions that return a status and those that return nothing.
template <typename Context, typename UpdateResult>
void expectAlternatingMatchesWhole(const Bytes& data, int32_t (*init)(Context*),
                                   UpdateResult (*update)(Context*, const void*, uint64_t),
                                   int32_t (*final)(Context*, uint8_t*, uint64_t),
                                   size_t digestSize) {
    Context ctx;
    init(&ctx);
    feedAlternating(data, [&](std::span<const uint8_t> p) { update(&ctx, p.data(), p.size()); });
    Bytes out(digestSize);
    final(&ctx, out.data(), out.size());
    // No guard is alive here, so the reference value is computed in one piece on the accelerated
    // path.
    EXPECT_EQ(out, contextHash(init, update, final)({data}, digestSize));
}

}  // namespace

// This holds in whatever order the tests run, because each guard in the other tests ends by
// selecting the accelerated path.
TEST(HashPath, AcceleratedIsTheDefault) {
    EXPECT_EQ(utils::hashPath(), HashPath::Accelerated);
}

// The fixture's lengths and cut points on each path, so that the portable code stays
// checked against the outside reference on machines whose libraries use the instructions.
TEST(HashPath, BothPathsMatchTheFixture) {
    for (const HashPath path : {HashPath::Accelerated, HashPath::Portable}) {
        SCOPED_TRACE(path == HashPath::Portable ? "portable" : "accelerated");
        const HashPathGuard guard(path);
        for (const auto& a : kPathAlgorithms) {
            expectMatchesFixture(a.name, a.hash);
        }
    }
}

// Both paths keep the chaining state in the same form: a message whose pieces alternate
// between them hashes as it does on either one alone.
TEST(HashPath, SwitchingInsideAMessageKeepsTheResult) {
    const Bytes data = patternInput(5000);
    expectAlternatingMatchesWhole(data, sha256_init, sha256_update, sha256_final, 32);
    expectAlternatingMatchesWhole(data, sha512_init, sha512_update, sha512_final, 64);
    expectAlternatingMatchesWhole(data, md5_init, md5_update, md5_final, 16);

    // SHA-1 is written out by hand because its final takes only the context and the digest is then
    // read through sha1_digest, which does not fit the template above.
    sha1_context sha1Ctx;
    sha1_init(&sha1Ctx);
    feedAlternating(data,
                    [&](std::span<const uint8_t> p) { sha1_update(&sha1Ctx, p.data(), p.size()); });
    sha1_final(&sha1Ctx);
    const uint8_t* sha1Digest = sha1_digest(&sha1Ctx);
    EXPECT_EQ(Bytes(sha1Digest, sha1Digest + 20), sha1Hash({data}, 20));

    uint32_t crc = 0;
    feedAlternating(
        data, [&](std::span<const uint8_t> p) { crc = crc32_update(p.data(), p.size(), crc); });
    EXPECT_EQ(crc, crc32_update(data.data(), data.size(), 0));
}

// A copy of a half-fed context continues on its own, whichever path fed it.
TEST(HashPath, CopyOfAHalfFedContextContinuesIndependently) {
    const Bytes data = patternInput(1000);
    const auto expected = contextHash(sha256_init, sha256_update, sha256_final)({data}, 32);
    for (const HashPath path : {HashPath::Accelerated, HashPath::Portable}) {
        const HashPathGuard guard(path);
        sha256_context ctx;
        sha256_init(&ctx);
        // 300 bytes are four blocks of 64 and 44 left over, so the copy has to carry a partly
        // filled block as well as the chaining state.
        sha256_update(&ctx, data.data(), 300);
        sha256_context copy = ctx;
        // Feeding the original after the copy was taken would spoil the copy's result if the two
        // shared any buffer.
        sha256_update(&ctx, "junk", 4);
        sha256_update(&copy, data.data() + 300, data.size() - 300);
        Bytes out(32);
        sha256_final(&copy, out.data(), out.size());
        EXPECT_EQ(out, expected);
    }
}
