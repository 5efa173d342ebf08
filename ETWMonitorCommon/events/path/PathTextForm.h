#pragma once
// The text of a path in log and diagnostic messages: its remainder (the part after its
// known-location id) in UTF-8 between double quotes; any format options are ignored.
// Apart from Path.h so that its many users do not parse fmt.

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/FormatSpecIgnored.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/path/Path.h"

template <>
struct fmt::formatter<Path, char> : utils::FormatSpecIgnored {
    template <typename FormatContext>
    auto format(const Path& path, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "\"{}\"", utils::wideToUtf8(path.remainder()));
    }
};
