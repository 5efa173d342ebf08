#pragma once
// Start keys and process UUIDs: what tells apart processes that had the same pid at
// different times. The start key hashes pid, start time, image SHA-1 and the number of
// ancestors; the event log stores it as the process's identifier. The UUID (version 8,
// standard variant) keeps the start second and the pid (or the start key) readable and
// fills the rest from a SHA-1 over the image hash and the ancestry.
//
// Three layouts exist: the common one and the start-key one made by the builder (bit 31
// of bytes 0 to 3 set), and the parent-pid one of the server's stored events (bit clear).
// Byte n of a UUID is byte n of its storage order. Pure functions; any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ProcessInfo;

using ProcessUuid = boost::uuids::uuid;

// What the source of a record says about start-key UUIDs.
struct StartKeyOption {
    bool enabled = false;
    std::optional<std::uint64_t> startKey;
};

struct ProcessUuidParts {
    ProcessUuidParts() = default;
    ProcessUuidParts(std::uint32_t pid, std::uint32_t startSeconds, std::uint64_t hashBits,
                     std::uint32_t marked)
        : pid(pid), startSeconds(startSeconds), hashBits(hashBits), marked(marked) {}

    std::uint32_t pid = 0;
    std::uint32_t startSeconds = 0;
    std::uint64_t hashBits = 0;
    std::uint32_t marked = 0;  // bit 31 of bytes 0 to 3: 1 for the builder's UUIDs
    friend bool operator==(const ProcessUuidParts&, const ProcessUuidParts&) = default;
};

struct StartKeyProcessUuidParts {
    StartKeyProcessUuidParts() = default;
    StartKeyProcessUuidParts(std::uint64_t startKey, std::uint32_t startSeconds,
                             std::uint32_t hashBits)
        : startKey(startKey), startSeconds(startSeconds), hashBits(hashBits), marked(1) {}

    std::uint64_t startKey = 0;
    std::uint32_t startSeconds = 0;
    std::uint32_t hashBits = 0;
    std::uint32_t marked = 0;
    friend bool operator==(const StartKeyProcessUuidParts&,
                           const StartKeyProcessUuidParts&) = default;
};

// `parent` and its ancestors count as the ancestry (none without a parent). The SHA-1 is
// skipped when absent; the SHA-256 plays no part.
std::uint64_t computeProcessStartKey(std::uint32_t pid, std::int64_t startTime,
                                     const Sha1Hash& imageSha1,
                                     const std::shared_ptr<ProcessInfo>& parent);

// `depth` is 1 plus the number of ancestors.
ProcessUuid makeCommonProcessUuid(std::uint32_t pid, std::int64_t startTime,
                                  const UniqueModuleIdentifier& image, std::uint32_t depth);
// All zero bytes for a null record.
ProcessUuid makeCommonProcessUuid(const ProcessInfo* record);
ProcessUuid makeStartKeyProcessUuid(std::uint64_t startKey, std::int64_t startTime,
                                    const UniqueModuleIdentifier& image, std::uint32_t depth);
// The parent-pid layout; 0xFFFFFFFF stands for no parent.
ProcessUuid makeProcessUuid(std::uint32_t pid, std::int64_t startTime, const Sha1Hash& imageSha1,
                            std::uint32_t parentPid);
// The parent-pid layout of a record; all zero bytes for a null record.
ProcessUuid processUuidOf(const ProcessInfo* record);

ProcessUuidParts decodeProcessUuid(const ProcessUuid& uuid);
StartKeyProcessUuidParts decodeStartKeyProcessUuid(const ProcessUuid& uuid);

// "{pid}, {start time in UTC}, 0x{the eight hashBits bytes in storage order, upper-case hex}"
template <>
struct fmt::formatter<ProcessUuidParts> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const ProcessUuidParts& parts,
                                         fmt::format_context& ctx) const;
};
