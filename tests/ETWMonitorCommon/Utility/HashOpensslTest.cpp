// Our digests beside `openssl dgst` on the same files: a second outside reference next to the
// python fixture, written by a different implementation and read from disk, so a fault
// shared by our code and the fixture generator cannot hide.

#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Md5.h"
#include "ETWMonitorCommon/Utility/Sha2.h"
#include "ETWMonitorCommon/Utility/Sha3.h"
#include "support/HashTestSupport.h"
#include "support/LiveProcessSupport.h"
#include "support/PythonOracle.h"

using namespace hash_test;

namespace {

struct Algorithm {
    const char* openssl;  // the digest option and, for SHAKE, the output length to ask for
    size_t outputLength;
    HashFn hash;
};

// SHAKE outputs longer than their rate (168 and 136 bytes) make the squeeze permute again.
const Algorithm kAlgorithms[] = {
    {"-md5", 16, contextHash(md5_init, md5_update, md5_final)},
    {"-sha1", 20, sha1Hash},
    {"-sha224", 28, contextHash(sha224_init, sha256_update, sha224_final)},
    {"-sha256", 32, contextHash(sha256_init, sha256_update, sha256_final)},
    {"-sha384", 48, contextHash(sha384_init, sha512_update, sha384_final)},
    {"-sha512", 64, contextHash(sha512_init, sha512_update, sha512_final)},
    {"-sha512-256", 32, contextHash(sha512_256_init, sha512_update, sha512_256_final)},
    {"-sha3-224", 28, contextHash(sha3_224_init, sha3_224_update, sha3_224_final)},
    {"-sha3-256", 32, contextHash(sha3_256_init, sha3_256_update, sha3_256_final)},
    {"-sha3-384", 48, contextHash(sha3_384_init, sha3_384_update, sha3_384_final)},
    {"-sha3-512", 64, contextHash(sha3_512_init, sha3_512_update, sha3_512_final)},
    {"-shake128 -xoflen 200", 200, contextHash(shake128_init, shake128_update, shake128_final)},
    {"-shake256 -xoflen 150", 150, contextHash(shake256_init, shake256_update, shake256_final)},
};

// Where the padding of a 64-byte block just fits (55), just does not (56) and lands on or
// around a block edge, the 128-byte blocks and SHA-3 rates likewise, and a large input.
constexpr size_t kLengths[] = {0,   1,   55,  56,  63,  64,  65,  71,  72,   111,
                               112, 127, 128, 129, 135, 136, 137, 168, 1000, 1 << 20};

// The input whole, then cut in two at each block or rate edge it spans, and in three.
std::vector<Pieces> splitsOf(std::span<const uint8_t> data) {
    std::vector<Pieces> splits = {{data}};
    const size_t n = data.size();
    for (const size_t at :
         {size_t(1), size_t(55), size_t(64), size_t(65), size_t(136), n / 2, n - 1}) {
        if (at > 0 && at < n) {
            splits.push_back({data.first(at), data.subspan(at)});
        }
    }
    if (n > 200) {
        splits.push_back({data.first(63), data.subspan(63, n - 200), data.subspan(n - 137)});
    }
    return splits;
}

// openssl's answer for every file: "-r" prints "<hex> *<path>" per file.
std::map<std::string, std::string> opensslDigests(const std::string& option,
                                                  const std::vector<std::string>& paths) {
    std::string command = "openssl dgst -r " + option;
    for (const auto& path : paths) {
        command += " '" + path + "'";
    }
    std::map<std::string, std::string> byPath;
    for (const std::string& line : test_support::splitLines(test_support::commandOutput(command))) {
        const auto space = line.find(" *");
        if (space != std::string::npos) {
            byPath[line.substr(space + 2)] = line.substr(0, space);
        }
    }
    return byPath;
}

TEST(HashPrimitives, AgreeWithOpensslDgstOnFilesSplitAnyWay) {
    test_support::TempDir dir;
    std::vector<std::string> paths;
    std::vector<Bytes> inputs;
    for (const size_t length : kLengths) {
        inputs.push_back(patternInput(length));
        paths.push_back((dir.path() / fmt::format("in{}", length)).string());
        test_support::writeFile(paths.back(),
                                std::string(inputs.back().begin(), inputs.back().end()));
        // A spare byte keeps the data pointer of the empty input non-null: a null pointer is
        // an error of its own for some of the algorithms.
        inputs.back().push_back(0);
    }
    for (const Algorithm& algorithm : kAlgorithms) {
        SCOPED_TRACE(algorithm.openssl);
        const auto expected = opensslDigests(algorithm.openssl, paths);
        ASSERT_EQ(expected.size(), paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            const auto data = std::span<const uint8_t>(inputs[i]).first(kLengths[i]);
            SCOPED_TRACE(fmt::format("{} bytes", data.size()));
            ASSERT_EQ(expected.at(paths[i]).size(), 2 * algorithm.outputLength);
            for (const Pieces& pieces : splitsOf(data)) {
                EXPECT_EQ(toHex(algorithm.hash(pieces, algorithm.outputLength)),
                          expected.at(paths[i]))
                    << "in " << pieces.size() << " updates, the first of " << pieces[0].size();
            }
        }
    }
}

}  // namespace
