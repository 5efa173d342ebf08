#pragma once
// The state file as python3's configparser reads it: one "section.key=value" line per key.

#include <filesystem>
#include <string>

#include "support/PythonOracle.h"

namespace update_test {

inline std::string configparserDump(const std::filesystem::path& path) {
    return test_support::runPython(
        "import configparser\n"
        "c = configparser.ConfigParser(interpolation=None)\n"
        "c.optionxform = str\n"
        "c.read(r'" +
        path.string() +
        "')\n"
        "for s in c.sections():\n"
        "    for k, v in c[s].items(): print(f'{s}.{k}={v}')\n");
}

}  // namespace update_test
