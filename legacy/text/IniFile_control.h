#pragma once
// Test-only counts of the work that ini lookups do. Not for production code.

#include <cstdint>

namespace legacy_control {

// Searches for one name among a file's sections or a section's keys made on this thread:
// every lookup, and every search the index makes to place an appended or moved item.
std::uint64_t iniNameSearches();
// Stored names those searches tried: each item a scan compared, each slot a probe visited.
std::uint64_t iniNamesTried();

}  // namespace legacy_control
