#pragma once
// Writes the system's version lists ("/System/Library/CoreServices/SystemVersion.plist"
// and its server twin) under a test root, with Python's plistlib as the independent writer
// of the property-list format.

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/PythonOracle.h"
#include "support/TempRoot.h"

namespace test_support {

// `list` is the list "SystemVersion" or "ServerVersion"; `pythonValue` a Python expression
// of the value stored (a dict, for a list the agent should read); `binary` chooses the
// binary format over XML.
inline void writeOsVersionList(const TempRoot& root, const std::string& list,
                               const std::string& pythonValue, bool binary = false) {
    const std::filesystem::path path =
        root / fmt::format("/System/Library/CoreServices/{}.plist", list);
    std::filesystem::create_directories(path.parent_path());
    runPython(
        fmt::format("import plistlib\n"
                    "with open('{}', 'wb') as f:\n"
                    "    plistlib.dump({}, f, fmt=plistlib.{})\n",
                    path.string(), pythonValue, binary ? "FMT_BINARY" : "FMT_XML"));
}

}  // namespace test_support
