#pragma once
// Helpers of the record writers' tests: a record's compact JSON text, and the member names of
// JSON documents in the order they appear, as Python's own JSON reader sees them.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "support/PythonOracle.h"

namespace records_test {

template <class Record>
std::string compactJson(const Record& record) {
    JsonSerializer serializer(true, "");
    serializer << record;
    return serializer.str();
}

template <class Write, class Record>
std::string compactJsonOf(Write write, const Record& record) {
    JsonSerializer serializer(true, "");
    write(serializer, record);
    return serializer.str();
}

// The top-level member names of each document (one compact document per element), read by
// python3's json module with the pairs kept in order; one run for all of them. A document
// that Python cannot read gives the single name "<invalid>".
inline std::vector<std::vector<std::string>> memberNamesByPython(
    const std::vector<std::string>& documents) {
    std::string input;
    for (const auto& document : documents) {
        input += document;
        input += '\n';
    }
    const auto lines = test_support::runPython(
        "import json, sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    try:\n"
        "        pairs = json.loads(line, object_pairs_hook=list)\n"
        "        print(' '.join(k for k, _ in pairs))\n"
        "    except ValueError:\n"
        "        print('<invalid>')\n",
        input);
    std::vector<std::vector<std::string>> names;
    for (const auto& line : lines) {
        std::vector<std::string> keys;
        std::size_t start = 0;
        while (start < line.size()) {
            const auto end = std::min(line.find(' ', start), line.size());
            keys.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        names.push_back(std::move(keys));
    }
    return names;
}

}  // namespace records_test
