#include "support/HashTestSupport.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "ETWMonitorCommon/Utility/Sha1.h"
#include "support/TestPaths.h"

namespace hash_test {
namespace {

struct Row {
    size_t inputLength;
    size_t outputLength;
    std::string hex;
};

const std::map<std::string, std::vector<Row>>& fixture() {
    static const auto rows = [] {
        std::map<std::string, std::vector<Row>> byAlgorithm;
        std::ifstream in(test_support::dataPath("hash/hash_vectors.txt"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string algorithm;
            Row row;
            if (fields >> algorithm >> row.inputLength >> row.outputLength >> row.hex) {
                byAlgorithm[algorithm].push_back(row);
            }
        }
        return byAlgorithm;
    }();
    return rows;
}

// Cut points that straddle every block size and rate, so a piece ends just before, on and
// just after a boundary.
constexpr size_t kCuts[] = {1, 15, 16, 17, 63, 64, 65, 71, 72, 104, 127, 128, 129, 136, 137, 168};

// Irregular chunk sizes: mixes partial blocks with runs of whole blocks.
constexpr size_t kChunks[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610};

std::vector<Pieces> cutsOf(std::span<const uint8_t> data) {
    const size_t n = data.size();
    const std::span<const uint8_t> empty = data.subspan(0, 0);
    std::vector<Pieces> cuts;
    cuts.push_back({empty, data, empty});
    if (n <= 20000) {
        std::vector<size_t> points(std::begin(kCuts), std::end(kCuts));
        points.push_back(n / 2);
        points.push_back(n - 1);
        for (const size_t at : points) {
            if (at > 0 && at < n) {
                cuts.push_back({data.first(at), empty, data.subspan(at)});
            }
        }
    }
    Pieces chunked;
    for (size_t at = 0, i = 0; at < n; ++i) {
        const size_t size = std::min(kChunks[i % std::size(kChunks)], n - at);
        chunked.push_back(data.subspan(at, size));
        at += size;
    }
    cuts.push_back(chunked);
    if (n <= 1000) {
        Pieces bytes;
        for (size_t at = 0; at < n; ++at) {
            bytes.push_back(data.subspan(at, 1));
        }
        cuts.push_back(bytes);
    }
    return cuts;
}

}  // namespace

std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

Bytes fromText(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes patternInput(size_t length) {
    uint32_t x = uint32_t((length + 1) * 2654435761u);
    Bytes out(length);
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return out;
}

void expectMatchesFixture(const std::string& algorithm, const HashFn& hash, bool incremental) {
    const auto found = fixture().find(algorithm);
    ASSERT_NE(found, fixture().end()) << "no rows for " << algorithm << " in hash_vectors.txt";
    for (const Row& row : found->second) {
        SCOPED_TRACE(algorithm + " of " + std::to_string(row.inputLength) + " bytes");
        // One spare byte keeps the data pointer non-null even for the empty input: a null
        // pointer is a separate, tested error for some of the algorithms.
        Bytes storage = patternInput(row.inputLength);
        storage.push_back(0);
        const auto data = std::span<const uint8_t>(storage).first(row.inputLength);
        EXPECT_EQ(toHex(hash({data}, row.outputLength)), row.hex);
        if (incremental) {
            for (const Pieces& pieces : cutsOf(data)) {
                SCOPED_TRACE("in " + std::to_string(pieces.size()) + " updates");
                EXPECT_EQ(toHex(hash(pieces, row.outputLength)), row.hex);
            }
        }
    }
}

Bytes sha1Hash(const Pieces& pieces, size_t outputLength) {
    sha1_context ctx;
    sha1_init(&ctx);
    for (const auto& piece : pieces) {
        sha1_update(&ctx, piece.data(), piece.size());
    }
    sha1_final(&ctx);
    const uint8_t* digest = sha1_digest(&ctx);
    EXPECT_EQ(digest, ctx.buffer);
    return Bytes(digest, digest + outputLength);
}

HashFn oneShotHash(OneShotFn oneShot) {
    return [=](const Pieces& pieces, size_t outputLength) {
        EXPECT_EQ(pieces.size(), 1u);
        Bytes out(outputLength);
        EXPECT_EQ(oneShot(pieces[0].data(), pieces[0].size(), out.data(), out.size()), 0);
        return out;
    };
}

void expectRejected(int32_t expected, const std::function<int32_t(uint8_t*, uint64_t)>& call,
                    uint64_t outputLength) {
    Bytes out(outputLength + 1, 0xA5);
    EXPECT_EQ(call(out.data(), outputLength), expected);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }));
}

void expectTextDigests(const HashFn& hash, size_t digestSize,
                       std::initializer_list<TextCase> cases) {
    for (const TextCase& c : cases) {
        const Bytes text = fromText(c.text);
        EXPECT_EQ(toHex(hash({text}, digestSize)), c.digest)
            << c.text.substr(0, 64) << " (" << c.text.size() << " bytes)";
    }
}

void expectOneShotArgumentChecks(OneShotFn oneShot, const ArgumentRules& rules,
                                 const std::string& abcDigest) {
    const Bytes abc = fromText("abc");
    uint8_t out[64];
    EXPECT_EQ(oneShot(nullptr, 1, out, sizeof(out)), 1);
    EXPECT_EQ(oneShot(nullptr, 0, out, sizeof(out)), rules.nullEmptyUpdate);
    EXPECT_EQ(oneShot(abc.data(), abc.size(), nullptr, sizeof(out)), 1);
    expectRejected(
        2, [&](uint8_t* o, uint64_t n) { return oneShot(abc.data(), abc.size(), o, n); },
        rules.rejectedLength());
    Bytes wide(rules.digestSize + 4, 0xA5);
    ASSERT_EQ(oneShot(abc.data(), abc.size(), wide.data(), rules.generousLength()), 0);
    EXPECT_EQ(toHex(wide), abcDigest + "a5a5a5a5");
}

}  // namespace hash_test
