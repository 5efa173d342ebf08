#pragma once
// What the system says of a mapping: the protection of the page that holds an address, as
// /proc/self/maps gives it ("r-xp", "rw-p", ...), for tests of code regions and page blocks.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace test_support {

// Empty when no mapping holds the address.
inline std::string mappingProtection(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char protection[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, protection) == 3 &&
            at >= start && at < end) {
            return protection;
        }
    }
    return {};
}

}  // namespace test_support
