#include "ETWMonitorCommon/Utility/Uuid.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <type_traits>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/uuid/name_generator_sha1.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace utils {
namespace {

// Parses 8-4-4-4-12 text with or without dashes, optionally braced. Every failure names the
// position of the character that broke the form (the length when the text ran out).
template <class Char>
boost::uuids::uuid parseUuid(const Char* text, size_t length) {
    size_t pos = 0;
    const auto fail = [&pos](const char* reason) {
        throw std::runtime_error(
            fmt::format("Invalid UUID string at position {}: {}", pos, reason));
    };
    const auto needMore = [&]() {
        if (pos == length) {
            fail("unexpected end of input");
        }
    };
    const auto is = [&](char expected) {
        return pos < length && text[pos] == static_cast<Char>(expected);
    };
    const auto expect = [&](char expected, const char* reason) {
        needMore();
        if (!is(expected)) {
            fail(reason);
        }
        ++pos;
    };
    const auto digit = [&]() {
        needMore();
        const auto code = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(text[pos]));
        const int value = code < 0x80 ? hexDigitValue(static_cast<char>(code)) : -1;
        if (value < 0) {
            fail("hex digit expected");
        }
        ++pos;
        return static_cast<uint8_t>(value);
    };

    boost::uuids::uuid result{};
    const bool braced = is('{');
    if (braced) {
        ++pos;
    }
    bool dashes = false;
    for (size_t i = 0; i < result.size(); ++i) {
        const uint8_t high = digit();
        const uint8_t low = digit();
        result.data[i] = static_cast<uint8_t>(high << 4 | low);
        if (i == 3) {
            needMore();
            dashes = is('-');
            if (dashes) {
                ++pos;
            }
        } else if (dashes && (i == 5 || i == 7 || i == 9)) {
            expect('-', "dash expected");
        }
    }
    if (braced) {
        expect('}', "closing brace expected");
    }
    if (pos != length) {
        fail("unexpected extra input");
    }
    return result;
}

}  // namespace

boost::uuids::uuid uuidFromString(const char* text, size_t length) {
    return parseUuid(text, length);
}

boost::uuids::uuid uuidFromString(const wchar_t* text, size_t length) {
    return parseUuid(text, length);
}

std::optional<boost::uuids::uuid> tryUuidFromString(const char* text, size_t length,
                                                    bool allowNil) {
    auto parsed = tryUuidFromString(text, length);
    if (parsed && !allowNil && parsed->is_nil()) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<boost::uuids::uuid> tryUuidFromString(const wchar_t* text, size_t length,
                                                    bool allowNil) {
    // Text that does not convert comes back empty, which no UUID parses from.
    const std::string narrow = wideToUtf8(text, length);
    return tryUuidFromString(narrow.data(), narrow.size(), allowNil);
}

std::optional<boost::uuids::uuid> tryUuidFromString(const char* text, size_t length) {
    try {
        return parseUuid(text, length);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

namespace {

// Bumped in a forked child, so that no thread of it hands out bytes its parent drew too.
std::atomic<std::uint64_t> gUuidForkGeneration{0};

void registerUuidForkHandler() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr,
                       [] { gUuidForkGeneration.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
}

// Random bytes of the system's cryptographic generator, drawn a block at a time. Every event
// takes a UUID, and reading the kernel's source once per UUID was 3.5 % of the parser's and
// the rule evaluator's time (perf, replay and rules benches); blocks of 256 bytes (the most
// one getentropy call gives) still left getentropy and the kernel's generator at 6 % of the
// rules bench with 1,000 rules, so a block is 4 KiB from arc4random_buf: 256 UUIDs per call.
struct UuidEntropyBlock {
    std::array<std::uint8_t, 4096> bytes{};
    std::size_t used = 0;
    std::size_t available = 0;
    std::uint64_t generation = 0;

    // The refill out of line: inlined here, its read (with a fallback since gone) made every call,
    // block taken or not, save and restore six registers around the sixteen bytes' copy
    // (callgrind with its cache model, BM_AgentEventPath/ecs:1 over 2,000 processes: the
    // events' 14,065 UUIDs 0.69 M instructions before, 0.47 M after, 49 and 33 a UUID).
    void fill(boost::uuids::uuid& out) {
        const std::uint64_t current = gUuidForkGeneration.load(std::memory_order_relaxed);
        if (used + out.size() > available || generation != current) [[unlikely]] {
            refillAndTake(out, current);
            return;
        }
        take(out);
    }

    void take(boost::uuids::uuid& out) {
        std::copy_n(bytes.data() + used, out.size(), out.data);
        used += out.size();
    }

    [[gnu::noinline]] void refillAndTake(boost::uuids::uuid& out, std::uint64_t current) {
        // arc4random_buf does not fail: it ends the process when the system has no entropy.
        arc4random_buf(bytes.data(), bytes.size());
        used = 0;
        available = bytes.size();
        generation = current;
        take(out);
    }
};

}  // namespace

boost::uuids::uuid generateUuid() {
    registerUuidForkHandler();
    // One block per thread: threads share no generator state.
    thread_local UuidEntropyBlock block;
    boost::uuids::uuid result{};
    block.fill(result);
    // Version 4, RFC 4122 variant.
    result.data[6] = static_cast<std::uint8_t>((result.data[6] & 0x0F) | 0x40);
    result.data[8] = static_cast<std::uint8_t>((result.data[8] & 0x3F) | 0x80);
    return result;
}

boost::uuids::uuid uuidFromName(std::string_view name) {
    static const boost::uuids::name_generator_sha1 generator(boost::uuids::ns::oid());
    return generator(name.data(), name.size());
}

boost::uuids::uuid uuidFromNumber(uint64_t value, uint8_t extra) {
    boost::uuids::uuid result{};
    const auto byte = [value](int i) { return static_cast<uint8_t>(value >> (8 * i)); };
    for (int i = 0; i < 6; ++i) {
        result.data[i] = byte(i);
    }
    result.data[6] = 0x40;
    result.data[7] = byte(6);
    result.data[8] = 0x80;
    result.data[9] = byte(7);
    result.data[10] = extra;
    return result;
}

void numberFromUuid(const boost::uuids::uuid& uuid, uint64_t& value, int* extra) {
    value = 0;
    for (int i = 0; i < 6; ++i) {
        value |= uint64_t{uuid.data[i]} << (8 * i);
    }
    value |= uint64_t{uuid.data[7]} << 48;
    value |= uint64_t{uuid.data[9]} << 56;
    if (extra != nullptr) {
        *extra = uuid.data[10];
    }
}

uint64_t numberFromUuid(const boost::uuids::uuid& uuid) {
    uint64_t value = 0;
    numberFromUuid(uuid, value);
    return value;
}

}  // namespace utils
