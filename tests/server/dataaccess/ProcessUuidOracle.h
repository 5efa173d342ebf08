#pragma once
// makeProcessUuid's parent-pid layout, as python3's hashlib derives it from the layout's
// description, for tests that check derived process uuids read from the database.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>

#include "support/PythonOracle.h"

namespace server_test {

// The start second, the SHA-1 of the image's SHA-1 and the parent's pid around the version and
// variant bits, the pid. One input line per uuid: pid, start second, SHA-1 hex (or -), parent.
inline constexpr const char* kDerivedUuidOracle = R"(
import hashlib, struct, sys
for line in sys.stdin:
    pid, seconds, sha1, parent = line.split()
    image = b'' if sha1 == '-' else bytes.fromhex(sha1)
    d = hashlib.sha1(image + struct.pack('<I', int(parent))).digest()
    u = struct.pack('<I', int(seconds)) + d[0:2]
    u += bytes([0x80 | (d[2] & 0x0F), d[3], 0x80 | (d[4] & 0x3F)]) + d[5:8]
    u += struct.pack('<I', int(pid))
    print(u.hex())
)";

inline std::vector<std::string> derivedProcessUuidsByPython(const std::string& lines) {
    return test_support::runPython(kDerivedUuidOracle, lines);
}

inline std::string uuidHex(const boost::uuids::uuid& uuid) {
    std::string hex;
    for (const std::uint8_t byte : uuid.data) {
        hex += fmt::format("{:02x}", byte);
    }
    return hex;
}

}  // namespace server_test
