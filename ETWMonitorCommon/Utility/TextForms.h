#pragma once
// The one-line text forms of values that module, cloud and process records are built from,
// as fmt formatters for narrow output, so that "{}" in a log or diagnostic message writes:
//   Hash<StaticBufferHash<N>>   "NONE" when absent, "<null>" when all N bytes are zero, else
//                               the 2N upper-case hexadecimal digits
//   boost::uuids::uuid          the 36 lower-case characters, 8-4-4-4-12
//   std::optional<T>            "NONE" when empty (whatever width is asked for), else T's text
//                               under the same format options
//   seconds of the system clock "%F %T" (or the chrono format given) in UTC, through
//                               utils::time::NoSubsecondPrecision, never fmt's local time
// Hashes and UUIDs take the string format options (fill, alignment, width, precision).
// Tag sets are written with fmt::join over their elements' own formatter.
//
// Kept apart from the types' own headers so that only the files that write these texts pay
// for fmt and the chrono formatters. A file that formats a seconds time point must include
// this header first: fmt/chrono.h has a local-time formatter for it that this one replaces.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"

template <std::size_t N>
struct fmt::formatter<Hash<StaticBufferHash<N>>, char> : fmt::formatter<fmt::string_view, char> {
    template <typename FormatContext>
    auto format(const Hash<StaticBufferHash<N>>& hash, FormatContext& ctx) const {
        if (!hash.isValid()) {
            return fmt::formatter<fmt::string_view, char>::format("NONE", ctx);
        }
        if (hash.buffer() == StaticBufferHash<N>()) {
            return fmt::formatter<fmt::string_view, char>::format("<null>", ctx);
        }
        const std::string digits = utils::toHex(hash.buffer().data(), N, false, '\0');
        return fmt::formatter<fmt::string_view, char>::format(digits, ctx);
    }
};

template <>
struct fmt::formatter<boost::uuids::uuid, char> : fmt::formatter<fmt::string_view, char> {
    template <typename FormatContext>
    auto format(const boost::uuids::uuid& id, FormatContext& ctx) const {
        std::array<char, 36> text{};
        boost::uuids::to_chars(id, text.data());
        return fmt::formatter<fmt::string_view, char>::format(
            fmt::string_view(text.data(), text.size()), ctx);
    }
};

template <typename T>
struct fmt::formatter<std::optional<T>, char> : fmt::formatter<T, char> {
    // Only for the contexts T's formatter takes: some formatters take fmt::format_context
    // alone, and fmt probes others.
    template <typename FormatContext>
    auto format(const std::optional<T>& value, FormatContext& ctx) const
        -> decltype(std::declval<const fmt::formatter<T, char>&>().format(*value, ctx)) {
        if (!value) {
            constexpr std::string_view none = "NONE";
            return std::copy(none.begin(), none.end(), ctx.out());
        }
        return fmt::formatter<T, char>::format(*value, ctx);
    }
};

template <>
struct fmt::formatter<std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>,
                      char> : fmt::formatter<utils::time::NoSubsecondPrecision> {
    template <typename FormatContext>
    auto format(const std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>& t,
                FormatContext& ctx) const {
        // Broken down from the seconds themselves: through microseconds, times far from 1970
        // would overflow before the breakdown could refuse them.
        return fmt::formatter<std::tm>::format(
            utils::time::utcBreakdownForFormat(
                static_cast<std::time_t>(t.time_since_epoch().count())),
            ctx);
    }
};
