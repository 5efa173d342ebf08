#include "ETWMonitorCommon/acquisition/process/ModuleHashes.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/DigestHash.h"
#include "ETWMonitorCommon/Utility/JsonAccess.h"
#include "ETWMonitorCommon/Utility/Sha2.h"

namespace {

UniqueModuleIdentifier hashName(std::wstring_view text) {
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

struct KeptFakeIdentifier {
    std::wstring name;
    UniqueModuleIdentifier id;
    bool valid = false;
};

}  // namespace

UniqueModuleIdentifier makeFakeModuleIdentifier(std::wstring_view text) {
    // Packets without hashes name the same few programs again and again, and both digests of
    // a name cost some 4,000 instructions without the processor's SHA instructions: the last
    // names of each thread are kept with their identity (callgrind, BM_AgentEventPath/ecs:1
    // over 400 processes: 400 process starts' identities 1.63 M instructions before, 0.11 M
    // after; the delivering thread 34.68 M to 33.21 M, the whole path 127.48 M to 126.02 M).
    thread_local std::array<KeptFakeIdentifier, 32> kept;
    // A long name would pin its memory in the thread's table; such names are rare.
    constexpr std::size_t kKeptNameLength = 256;
    if (text.size() > kKeptNameLength) {
        return hashName(text);
    }
    // An empty view may carry no pointer, which the hash's copy must not be given.
    static const std::uint8_t kNoBytes = 0;
    const auto* bytes =
        text.empty() ? &kNoBytes : reinterpret_cast<const std::uint8_t*>(text.data());
    KeptFakeIdentifier& entry = kept[utils::digest_hash::mix(utils::digest_hash::rangeHash(
                                         bytes, text.size() * sizeof(wchar_t))) %
                                     kept.size()];
    if (!entry.valid || entry.name != text) {
        entry.valid = false;
        entry.id = hashName(text);
        entry.name.assign(text);
        entry.valid = true;
    }
    return entry.id;
}
