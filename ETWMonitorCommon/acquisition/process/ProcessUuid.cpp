#include "ETWMonitorCommon/acquisition/process/ProcessUuid.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ETWMonitorCommon/Utility/DigestHash.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"

namespace {

using Digest = std::array<std::uint8_t, 20>;

void putLittleEndian(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t getLittleEndian(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// SHA-1 over an optional image digest followed by a 32-bit number, little-endian.
Digest digestOf(const std::uint8_t* image, std::size_t imageLength, std::uint32_t number) {
    sha1_context ctx;
    sha1_init(&ctx);
    if (image != nullptr) {
        sha1_update(&ctx, image, imageLength);
    }
    std::uint8_t numberBytes[4];
    putLittleEndian(numberBytes, number, 4);
    sha1_update(&ctx, numberBytes, sizeof numberBytes);
    sha1_final(&ctx);
    Digest digest;
    std::memcpy(digest.data(), sha1_digest(&ctx), digest.size());
    return digest;
}

struct KeptAncestryDigest {
    std::array<std::uint8_t, 32> image{};
    std::size_t length = 0;
    std::uint32_t depth = 0;
    bool valid = false;
    Digest digest{};
    std::uint64_t lastUse = 0;
};

// The builder's digest prefers the image SHA-256 and hashes the number of ancestors.
Digest ancestryDigest(const UniqueModuleIdentifier& image, std::uint32_t depth) {
    const auto [data, length] = image.sha256().isValid() ? image.sha256Bytes() : image.sha1Bytes();
    // The same programs start again and again at the same depth: the last digests of each
    // thread are kept by the very bytes and depth they came from (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: 400 process starts' UUIDs 0.55 M
    // instructions before, 0.26 M after; the delivering thread 31.97 M to 31.74 M).
    // Two in a set, the older replaced: with one, two programs of a set started in turn
    // replaced each other at every start (callgrind as above, 8 programs started in turn: 106
    // of 400 digests made again with 16 in one way, 8 with 16 sets of two; 0.21 M instructions to
    // 0.09 M).
    thread_local std::array<std::array<KeptAncestryDigest, 2>, 16> kept;
    thread_local std::uint64_t uses = 0;
    if (data == nullptr || length > sizeof(KeptAncestryDigest::image)) {
        return digestOf(data, length, depth - 1);
    }
    // The identity's bytes are a digest already (a name's, for a fake one), evenly spread: the
    // set is picked by its first word and the depth, without hashing the whole digest again
    // (callgrind with its cache model, BM_AgentEventPath/ecs:1 over 2,000 processes: the 2,000
    // digests 394 k instructions and 27 k first-level instruction misses with the range hash,
    // 256 k and 21 k without).
    std::uint64_t head = 0;
    std::memcpy(&head, data, std::min(length, sizeof head));
    auto& set = kept[utils::digest_hash::mix(head + depth) % kept.size()];
    ++uses;
    for (KeptAncestryDigest& entry : set) {
        if (entry.valid && entry.depth == depth && entry.length == length &&
            std::memcmp(entry.image.data(), data, length) == 0) {
            entry.lastUse = uses;
            return entry.digest;
        }
    }
    KeptAncestryDigest& entry = set[0].lastUse <= set[1].lastUse ? set[0] : set[1];
    entry.digest = digestOf(data, length, depth - 1);
    std::memcpy(entry.image.data(), data, length);
    entry.length = length;
    entry.depth = depth;
    entry.valid = true;
    entry.lastUse = uses;
    return entry.digest;
}

// Whole seconds, truncated toward zero, as their low 32 bits.
std::uint32_t startSecondsOf(std::int64_t startTime) {
    return static_cast<std::uint32_t>(startTime / 1000000);
}

constexpr std::uint32_t kMarkBit = 0x80000000U;

// The common layout, shared by the parent-pid one: start second, digest bytes 0 to 7
// around the version and variant bits, pid.
ProcessUuid commonLayout(std::uint32_t seconds, const Digest& d, std::uint32_t pid) {
    ProcessUuid uuid{};
    std::uint8_t* b = uuid.data;
    putLittleEndian(b, seconds, 4);
    b[4] = d[0];
    b[5] = d[1];
    b[6] = static_cast<std::uint8_t>(0x80 | (d[2] & 0x0F));
    b[7] = d[3];
    b[8] = static_cast<std::uint8_t>(0x80 | (d[4] & 0x3F));
    b[9] = d[5];
    b[10] = d[6];
    b[11] = d[7];
    putLittleEndian(b + 12, pid, 4);
    return uuid;
}

}  // namespace

std::uint64_t computeProcessStartKey(std::uint32_t pid, std::int64_t startTime,
                                     const Sha1Hash& imageSha1,
                                     const std::shared_ptr<ProcessInfo>& parent) {
    namespace dh = utils::digest_hash;
    std::uint64_t key = dh::mix(static_cast<std::uint64_t>(startTime) + pid + dh::kCombineOffset);
    if (imageSha1.isValid()) {
        key = dh::combine(key, dh::rangeHash(imageSha1.buffer().data(), 20));
    }
    const std::uint64_t ancestors = parent ? parent->depth() : 0;
    return dh::combine(key, ancestors);
}

ProcessUuid makeCommonProcessUuid(std::uint32_t pid, std::int64_t startTime,
                                  const UniqueModuleIdentifier& image, std::uint32_t depth) {
    return commonLayout(startSecondsOf(startTime) | kMarkBit, ancestryDigest(image, depth), pid);
}

ProcessUuid makeCommonProcessUuid(const ProcessInfo* record) {
    if (record == nullptr) {
        return ProcessUuid{};
    }
    return makeCommonProcessUuid(record->pid, record->startTime, record->umid, record->depth());
}

ProcessUuid makeStartKeyProcessUuid(std::uint64_t startKey, std::int64_t startTime,
                                    const UniqueModuleIdentifier& image, std::uint32_t depth) {
    const Digest d = ancestryDigest(image, depth);
    ProcessUuid uuid{};
    std::uint8_t* b = uuid.data;
    putLittleEndian(b, startSecondsOf(startTime) | kMarkBit, 4);
    putLittleEndian(b + 4, startKey, 2);
    b[6] = static_cast<std::uint8_t>(0x80 | (d[0] & 0x0F));
    b[7] = d[1];
    b[8] = static_cast<std::uint8_t>(0x80 | (d[2] & 0x3F));
    b[9] = d[3];
    putLittleEndian(b + 10, startKey >> 16, 6);
    return uuid;
}

ProcessUuid makeProcessUuid(std::uint32_t pid, std::int64_t startTime, const Sha1Hash& imageSha1,
                            std::uint32_t parentPid) {
    const std::uint8_t* image = imageSha1.isValid() ? imageSha1.buffer().data() : nullptr;
    return commonLayout(startSecondsOf(startTime), digestOf(image, 20, parentPid), pid);
}

ProcessUuid processUuidOf(const ProcessInfo* record) {
    if (record == nullptr) {
        return ProcessUuid{};
    }
    const auto& parent = record->parent();
    return makeProcessUuid(record->pid, record->startTime, record->umid.sha1(),
                           parent ? parent->pid : 0xFFFFFFFFU);
}

ProcessUuidParts decodeProcessUuid(const ProcessUuid& uuid) {
    const std::uint8_t* b = uuid.data;
    const auto seconds = static_cast<std::uint32_t>(getLittleEndian(b, 4));
    return ProcessUuidParts(static_cast<std::uint32_t>(getLittleEndian(b + 12, 4)),
                            seconds & ~kMarkBit, getLittleEndian(b + 4, 8), seconds >> 31);
}

StartKeyProcessUuidParts decodeStartKeyProcessUuid(const ProcessUuid& uuid) {
    const std::uint8_t* b = uuid.data;
    const auto seconds = static_cast<std::uint32_t>(getLittleEndian(b, 4));
    StartKeyProcessUuidParts parts(getLittleEndian(b + 4, 2) | (getLittleEndian(b + 10, 6) << 16),
                                   seconds & ~kMarkBit,
                                   static_cast<std::uint32_t>(getLittleEndian(b + 6, 4)));
    parts.marked = seconds >> 31;
    return parts;
}

fmt::format_context::iterator fmt::formatter<ProcessUuidParts>::format(
    const ProcessUuidParts& parts, fmt::format_context& ctx) const {
    std::uint8_t hashBytes[8];
    putLittleEndian(hashBytes, parts.hashBits, 8);
    const utils::time::NoZeroSubsecondPrecision start{
        utils::toTimePoint(static_cast<std::int64_t>(parts.startSeconds) * 1000000)};
    return fmt::format_to(ctx.out(), "{}, {}, 0x{}", parts.pid, start,
                          utils::toHex(hashBytes, sizeof hashBytes, false, 0));
}
