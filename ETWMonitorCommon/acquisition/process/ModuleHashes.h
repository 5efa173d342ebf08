#pragma once
// Identities of files that packets name without hashes. A made-up identity is derived from
// the file's name, so the same name always gets the same identity, whichever handler
// makes it. Pure functions; any thread.

#include <string_view>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

struct ModuleHashes {
    UniqueModuleIdentifier id;
    bool fakeHash = false;  // `id` is made up from a name
    // The file lies in a performance-excluded folder, which is why its identity is made
    // up; only ever true together with fakeHash.
    bool performanceExcluded = false;
};

// The SHA-1 and the SHA-256 of the text's characters as 32-bit little-endian code units
// (no terminator); both parts present.
UniqueModuleIdentifier makeFakeModuleIdentifier(std::wstring_view text);
