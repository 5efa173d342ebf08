#pragma once
// The parse step of fmt formatters whose text has one fixed layout: it takes any format
// options ("{:>8}", "{:x}") and ignores them, so that a caller's options never reach the
// parts of a composite text.

#include <fmt/format.h>

namespace utils {

struct FormatSpecIgnored {
    template <typename ParseContext>
    constexpr auto parse(ParseContext& ctx) {
        auto end = ctx.begin();
        while (end != ctx.end() && *end != '}') {
            ++end;
        }
        return end;
    }
};

}  // namespace utils
