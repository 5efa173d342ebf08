#pragma once
// Shared by the server telemetry tests: python3's json as the reader of the messages, and a
// configuration made of settings given as environment values.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "support/PythonOracle.h"

namespace server_telemetry_test {

// Each document as python3's json reads it, written again with sorted members and no blanks.
inline std::vector<std::string> canonicalJson(const std::vector<std::string>& documents) {
    std::string joined;
    for (const std::string& document : documents) {
        joined += document;
        joined += '\x1e';
    }
    return test_support::runPython(
        "import json, sys\n"
        "for d in sys.stdin.read().split('\\x1e')[:-1]:\n"
        "    print(json.dumps(json.loads(d), sort_keys=True, separators=(',', ':')))\n",
        joined);
}

inline std::string canonicalOne(const std::string& document) {
    const std::vector<std::string> lines = canonicalJson({document});
    return lines.empty() ? std::string() : lines.front();
}

inline std::unique_ptr<ConfigurationManager> configureServer(
    upload_test::UploadSettings& settings, const std::map<std::string, std::string>& values) {
    for (const auto& [path, value] : values) {
        settings.set(path, value);
    }
    return settings.make();
}

}  // namespace server_telemetry_test
