#pragma once
// Hex forms of the edwards25519 arithmetic's values (crypto/pubkey/Edwards25519.h), as the
// big-integer oracle (tests/data/crypto/ed25519/edwards25519_oracle.py) reads and writes them:
// 32-byte little-endian numbers and point encodings in lower-case hex.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "crypto/pubkey/Edwards25519.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace edwards_test {

inline std::vector<std::uint8_t> edwardsBytes(const std::string& hex) {
    const std::string bytes = utils::fromHex(hex.data(), hex.size());
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

inline std::string edwardsHex(const std::uint8_t* bytes, std::size_t length) {
    return utils::toHex(bytes, length, true, 0);
}

// The canonical value.
inline std::string feHex(const Fe25519& f) {
    std::uint8_t bytes[32];
    Fe25519Contract(bytes, f);
    return edwardsHex(bytes, 32);
}

inline Fe25519 feFromHex(const std::string& hex) {
    Fe25519 f;
    Fe25519Expand(f, edwardsBytes(hex).data());
    return f;
}

// The point's encoding.
inline std::string pointHex(const Point25519& p) {
    std::uint8_t bytes[32];
    EncodePoint25519(bytes, p);
    return edwardsHex(bytes, 32);
}

// The number of up to 64 bytes, reduced modulo L.
inline Scalar25519 scalarFromHex(const std::string& hex) {
    const std::vector<std::uint8_t> bytes = edwardsBytes(hex);
    Scalar25519 s;
    ReduceScalar25519(s, bytes.data(), bytes.size());
    return s;
}

// The oracle's answers, one line per request line.
inline std::vector<std::string> edwardsOracle(const std::vector<std::string>& requests) {
    std::string input;
    for (const std::string& request : requests) {
        input += request + "\n";
    }
    return test_support::runPython(
        test_support::readFile(test_support::dataPath("crypto/ed25519/edwards25519_oracle.py")),
        input);
}

}  // namespace edwards_test
