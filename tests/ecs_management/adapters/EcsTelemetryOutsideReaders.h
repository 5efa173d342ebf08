#pragma once
// Telemetry records through outside readers: Debian's protoc decodes each record's bytes
// against the schema files, and python's jsonschema checks each record's JSON against the
// schema of the process and module records, widened by an extension file for further kinds.

#include <cstdlib>
#include <filesystem>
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

// Decodes all records in one protoc run (one run per record took a third of a second each on
// a loaded machine): a wrapper message holds them as a repeated field, whose wire form is each
// record's bytes behind the field's tag and the bytes' length. Returns protoc's complaints, or
// nothing.
// `protoFile` declares `messageName`, the records' full message name.
template <typename Record>
std::string recordsProtocComplaints(const std::vector<std::pair<std::string, Record>>& records,
                                    const std::filesystem::path& dir, const std::string& protoFile,
                                    const std::string& messageName) {
    std::string wire;
    for (const auto& [name, record] : records) {
        const std::string bytes = record.SerializeAsString();
        wire += '\x0a';  // field 1, length-delimited
        for (std::size_t length = bytes.size();; length >>= 7) {
            wire += static_cast<char>(length < 0x80 ? length : (length & 0x7f) | 0x80);
            if (length < 0x80) {
                break;
            }
        }
        wire += bytes;
    }
    test_support::writeFile(dir / "records.proto",
                            "syntax = \"proto3\";\n"
                            "import \"" +
                                protoFile +
                                "\";\n"
                                "message Records {\n"
                                "  repeated " +
                                messageName +
                                " record = 1;\n"
                                "}\n");
    test_support::writeFile(dir / "records.bin", wire);
    const std::string root = test_support::protoRoot();
    const std::string command =
        "'" + test_support::protocExecutable() + "' --decode=Records -I '" + dir.string() +
        "' -I '" + root + "' -I '" + root + "/ecs/third_party' -I '" +
        test_support::protoInclude() + "' records.proto < '" + (dir / "records.bin").string() +
        "' > '" + (dir / "decoded.txt").string() + "' 2> '" + (dir / "errors.txt").string() + "'";
    if (std::system(command.c_str()) != 0) {
        return "protoc: " + test_support::readFile(dir / "errors.txt") + "\n";
    }
    std::size_t count = 0;
    for (const std::string& line :
         test_support::splitLines(test_support::readFile(dir / "decoded.txt"))) {
        count += line == "record {" ? 1 : 0;
    }
    if (count != records.size()) {
        return "protoc decoded " + std::to_string(count) + " of " + std::to_string(records.size()) +
               " records\n";
    }
    return {};
}

// protoc's complaints, then "valid\n" or one line per record whose JSON python's jsonschema
// refused. `schemaSetup` is python that binds `schema` (json is imported).
template <typename Record>
std::string recordsOutsideReadersVerdict(const std::vector<std::pair<std::string, Record>>& records,
                                         const std::string& protoFile,
                                         const std::string& messageName,
                                         const std::string& schemaSetup) {
    test_support::TempDir dir;
    std::string failures = recordsProtocComplaints(records, dir.path(), protoFile, messageName);
    std::string files;
    int index = 0;
    for (const auto& [name, record] : records) {
        std::string json;
        if (!google::protobuf::util::MessageToJsonString(record, &json).ok()) {
            failures += name + ": no JSON\n";
            continue;
        }
        const auto file = dir.path() / (std::to_string(index++) + ".json");
        test_support::writeFile(file, json);
        files += "('" + name + "', '" + file.string() + "'),";
    }
    const std::string verdict =
        test_support::runPython("import json, jsonschema\n" + schemaSetup +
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

// The same for telemetry records. `extension` names a file under tests/data/ecs holding
// "action" (the schema of `event.action` for these kinds) and "telemetry" (the schemas of
// their detail messages, added to the vendor telemetry block's), and where the kinds need them
// "type" (the schema of `event.type`) and "fields" (the schemas of further field sets of the
// record).
inline std::string telemetryOutsideReadersVerdict(const std::vector<NamedTelemetryRecord>& records,
                                                  const std::string& extension) {
    return recordsOutsideReadersVerdict(
        records, "ecs/norv/v1/telemetry_event_log.proto", "ecs.norv.v1.TelemetryEventLog",
        "schema = json.load(open('" +
            test_support::dataPath("ecs/telemetry_process_records.schema.json") +
            "'))\n"
            "extension = json.load(open('" +
            test_support::dataPath("ecs/" + extension) +
            "'))\n"
            "schema['properties']['event']['properties']['action'] = extension['action']\n"
            "telemetry = schema['properties']['norv']['properties']['telemetry']\n"
            "telemetry['properties'].update(extension['telemetry'])\n"
            "if 'type' in extension:\n"
            "    schema['properties']['event']['properties']['type'] = extension['type']\n"
            "schema['properties'].update(extension.get('fields', {}))\n");
}

}  // namespace ecs_test_support
