#include "ETWMonitorCommon/acquisition/process/ModuleHashes.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "ETWMonitorCommon/Utility/Sha1.h"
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
    sha1_context sha1;
    sha1_init(&sha1);
    sha1_update(&sha1, bytes.data(), bytes.size());
    sha1_final(&sha1);
    StaticBufferHash<20> sha1Digest;
    std::memcpy(sha1Digest.data(), sha1_digest(&sha1), 20);
    StaticBufferHash<32> sha256Digest;
    // sha256 counts a null data pointer as an error even for zero bytes.
    static const std::uint8_t kNothing = 0;
    sha256(bytes.empty() ? &kNothing : bytes.data(), bytes.size(), sha256Digest.data(), 32);
    return UniqueModuleIdentifier(Sha1Hash(sha1Digest), Sha256Hash(sha256Digest));
}
