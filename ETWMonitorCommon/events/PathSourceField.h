#pragma once
// Which raw-packet field a module or detection path was read from. Events carry it unchanged
// so that readers can tell a file path from a URL or a display name.

#include <cstdint>

enum class PathSourceField : std::int32_t {
    None = 0,
    PathAttribute = 1,
    SourceUrl = 2,
    DisplayName = 3,
};
