#pragma once
// Helpers of the record writers' tests: a record's compact JSON text, and the member names of
// JSON documents in the order they appear, as Python's own JSON reader sees them.

#include <algorithm>
#include <map>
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

// The member names of every object in one compact document, by its path from the root ("" the
// root, "/children/0" the first element of the root's "children"), as python3's json module
// reads them with the pairs kept in order.
inline std::map<std::string, std::vector<std::string>> objectMemberNamesByPython(
    const std::string& document) {
    const auto lines = test_support::runPython(
        "import json, sys\n"
        "def walk(value, path):\n"
        "    if isinstance(value, tuple):\n"
        "        print(path + '\\t' + ' '.join(k for k, _ in value[1]))\n"
        "        for k, child in value[1]:\n"
        "            walk(child, path + '/' + k)\n"
        "    elif isinstance(value, list):\n"
        "        for i, child in enumerate(value):\n"
        "            walk(child, path + '/' + str(i))\n"
        "walk(json.loads(sys.stdin.read(), object_pairs_hook=lambda p: ('object', p)), '')\n",
        document);
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& line : lines) {
        const auto tab = line.find('\t');
        std::vector<std::string> keys;
        for (std::size_t start = tab + 1; start < line.size();) {
            const auto end = std::min(line.find(' ', start), line.size());
            keys.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        names[line.substr(0, tab)] = std::move(keys);
    }
    return names;
}

}  // namespace records_test
