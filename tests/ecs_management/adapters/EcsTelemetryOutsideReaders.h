#pragma once
// Telemetry records through outside readers: Debian's protoc decodes each record's bytes
// against the schema files, and python's jsonschema checks each record's JSON against the
// schema of the process and module records, widened by an extension file for further kinds.

#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace ecs_test_support {

// A record and the name a failure reports it by.
using NamedTelemetryRecord = std::pair<std::string, ecs::norv::v1::TelemetryEventLog>;

// "valid\n", or one line per record that a reader refused. `extension` names a file under
// tests/data/ecs holding "action" (the schema of `event.action` for these kinds) and
// "telemetry" (the schemas of their detail messages, added to the vendor telemetry block's).
inline std::string telemetryOutsideReadersVerdict(const std::vector<NamedTelemetryRecord>& records,
                                                  const std::string& extension) {
    test_support::TempDir dir;
    std::string failures;
    std::string files;
    int index = 0;
    for (const auto& [name, record] : records) {
        try {
            test_support::runProtocOn("ecs/norv/v1/telemetry_event_log.proto",
                                      "--decode=ecs.norv.v1.TelemetryEventLog",
                                      record.SerializeAsString(), {".", "ecs/third_party"});
        } catch (const std::exception& error) {
            failures += name + ": " + error.what() + "\n";
        }
        std::string json;
        if (!google::protobuf::util::MessageToJsonString(record, &json).ok()) {
            failures += name + ": no JSON\n";
            continue;
        }
        const auto file = dir.path() / (std::to_string(index++) + ".json");
        test_support::writeFile(file, json);
        files += "('" + name + "', '" + file.string() + "'),";
    }
    const std::string verdict = test_support::runPython(
        "import json, jsonschema\n"
        "schema = json.load(open('" +
        test_support::dataPath("ecs/telemetry_process_records.schema.json") +
        "'))\n"
        "extension = json.load(open('" +
        test_support::dataPath("ecs/" + extension) +
        "'))\n"
        "schema['properties']['event']['properties']['action'] = extension['action']\n"
        "telemetry = schema['properties']['norv']['properties']['telemetry']\n"
        "telemetry['properties'].update(extension['telemetry'])\n"
        "bad = []\n"
        "for name, path in [" +
        files +
        "]:\n"
        "    try:\n"
        "        jsonschema.validate(json.load(open(path)), schema)\n"
        "    except jsonschema.ValidationError as error:\n"
        "        bad.append(name + ': ' + error.message)\n"
        "print('\\n'.join(bad) if bad else 'valid')\n");
    return failures + verdict;
}

}  // namespace ecs_test_support
