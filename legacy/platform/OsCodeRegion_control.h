#pragma once
// Test-only observation of OsCodeRegion.h. Not for production code.

#include <cstdint>

namespace legacy_control {

// How many code regions OsCodeRegionCreate has made in this process, so that a test can tell
// that a refused module container never got one.
std::uint64_t codeRegionsCreated();

}  // namespace legacy_control
