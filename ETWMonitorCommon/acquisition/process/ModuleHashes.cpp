#include "ETWMonitorCommon/acquisition/process/ModuleHashes.h"

#include <cstdint>
#include <vector>

#include "ETWMonitorCommon/Utility/JsonAccess.h"
#include "ETWMonitorCommon/Utility/Sha2.h"

UniqueModuleIdentifier makeFakeModuleIdentifier(std::wstring_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() * 4);
    for (const wchar_t c : text) {
        const auto unit = static_cast<std::uint32_t>(c);
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(unit >> (8 * i)));
        }
    }
    StaticBufferHash<20> sha1Digest;
    computeSha1Hash(sha1Digest.data(), bytes.data(), bytes.size());
    StaticBufferHash<32> sha256Digest;
    // sha256 counts a null data pointer as an error even for zero bytes.
    static const std::uint8_t kNothing = 0;
    sha256(bytes.empty() ? &kNothing : bytes.data(), bytes.size(), sha256Digest.data(), 32);
    return UniqueModuleIdentifier(Sha1Hash(sha1Digest), Sha256Hash(sha256Digest));
}
