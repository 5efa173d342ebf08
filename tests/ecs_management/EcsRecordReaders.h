#pragma once
// ECS records through outside readers: Debian's protoc decodes a record's bytes against the
// schema files, and python's jsonschema checks the JSON we print against a schema of the keys
// a group of records may carry (tests/data/ecs/*.schema.json).

#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace ecs_test_support {

// protoc's text form of the record's bytes; throws when protoc cannot decode them.
inline std::string protocDecodedTelemetryRecord(const ecs::norv::v1::TelemetryEventLog& record) {
    return test_support::runProtocOn("ecs/norv/v1/telemetry_event_log.proto",
                                     "--decode=ecs.norv.v1.TelemetryEventLog",
                                     record.SerializeAsString(), {".", "ecs/third_party"});
}

// "valid\n" when the schema (a file name below tests/data/ecs) accepts the JSON of every
// record, else a line per record it refuses, with the reason.
inline std::string telemetrySchemaVerdict(
    const std::vector<ecs::norv::v1::TelemetryEventLog>& records, const std::string& schema) {
    test_support::TempDir dir;
    std::string files;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string json;
        if (!google::protobuf::util::MessageToJsonString(records[i], &json).ok()) {
            return "record " + std::to_string(i) + " has no JSON form\n";
        }
        const auto file = dir.path() / (std::to_string(i) + ".json");
        test_support::writeFile(file, json);
        files += "'" + file.string() + "',";
    }
    return test_support::runPython(
        "import json, jsonschema\n"
        "schema = json.load(open('" +
        test_support::dataPath("ecs/" + schema) +
        "'))\n"
        "bad = []\n"
        "for name in [" +
        files +
        "]:\n"
        "    try:\n"
        "        jsonschema.validate(json.load(open(name)), schema)\n"
        "    except jsonschema.ValidationError as error:\n"
        "        bad.append(name + ': ' + error.message)\n"
        "print('\\n'.join(bad) if bad else 'valid')\n");
}

}  // namespace ecs_test_support
