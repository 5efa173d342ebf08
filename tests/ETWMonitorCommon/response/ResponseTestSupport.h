#pragma once
// Fixtures of the response-action tests, made by python3: hashes by hashlib and command
// documents by json, so neither comes from the code under test.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonValue.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "support/PythonOracle.h"

namespace response_test {

// Prepended to every fixture script: sha1(n) / sha256(n) are the digests of the text n in
// lower-case hex, and emit(name, value) prints one named JSON document per line.
inline constexpr const char* kFixturePrelude = R"(
import hashlib, json
def sha1(n): return hashlib.sha1(n.encode()).hexdigest()
def sha256(n): return hashlib.sha256(n.encode()).hexdigest()
def emit(name, value): print(name + "\t" + json.dumps(value))
)";

// The documents the script emitted, by name.
inline std::map<std::string, std::string> runFixtureScript(const std::string& body) {
    std::map<std::string, std::string> documents;
    for (const auto& line :
         test_support::splitLines(test_support::runPython(kFixturePrelude + body))) {
        const auto tab = line.find('\t');
        documents[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return documents;
}

inline std::shared_ptr<JsonValue> parseFixture(const std::map<std::string, std::string>& documents,
                                               const std::string& name) {
    const auto found = documents.find(name);
    if (found == documents.end()) {
        throw std::runtime_error("no fixture " + name);
    }
    return parseJsonText(found->second, true);
}

// The identifier as log lines and the endpoint calls show it.
inline std::string idText(const UniqueModuleIdentifier& id) {
    return fmt::format("{}", id);
}

}  // namespace response_test
