#include "ecs_management/events_storage_dump/StorageDump.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/AbstractDatabase.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs_management/events_storage/LevelDbRewindableStorage.h"
#include "ipc/Halvik.pb.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

// Reads the dump with Python's own JSON reader; prints the keys, then each value.
constexpr const char* kReadDump = R"(
import json
with open('{}') as f:
    doc = json.load(f)
assert list(doc) == ['entries'], doc
print(' '.join(e['key'] for e in doc['entries']))
for e in doc['entries']:
    assert sorted(e) == ['key', 'value'], e
    print(json.dumps(e['value']))
)";

std::vector<std::string> readDumpWithPython(const std::filesystem::path& file) {
    return test_support::splitLines(test_support::runPython(fmt::format(kReadDump, file.string())));
}

std::string jsonText(const std::string& text) {
    JsonSerializer serializer(true, "");
    serializer.value(text);
    return serializer.str();
}

}  // namespace

TEST(StorageDumpTest, RecordsAsTextOthersAsHexNextKeyLast) {
    test_support::TempDir temp;
    RecordingReporting log;
    ecs::norv::v1::IncidentIndicatorLog record;
    record.mutable_agent()->set_name("agent-1");
    const std::string invalid("\x0a\xff\x01", 3);  // a length beyond the end
    events_storage::createEcsIndicatorsStorage(&log, nullptr, temp.path(), 1 << 20)
        ->append({record.SerializeAsString(), invalid});

    JsonSerializer serializer(false, "  ");
    events_storage::dumpEcsIndicatorsStorage(&log, temp.path(), &serializer);
    test_support::writeFile(temp.path() / "dump.json", serializer.str());
    const auto lines = readDumpWithPython(temp.path() / "dump.json");
    ASSERT_EQ(lines.size(), 4u) << serializer.str();
    EXPECT_EQ(lines[0], "0 1 next_key");
    EXPECT_EQ(lines[1], jsonText(record.DebugString()));
    EXPECT_NE(lines[1].find("agent-1"), std::string::npos);
    EXPECT_EQ(lines[2], "\"0AFF01\"");
    EXPECT_EQ(lines[3], "\"2\"");
}

TEST(StorageDumpTest, RuleActionsReadAsTheirRecord) {
    test_support::TempDir temp;
    RecordingReporting log;
    GetRemediationActionsResponse::RemediationAction action;
    action.set_uuid("3f1c0a52-6f0e-4b38-9d7e-0c5f1c2b9a11");
    events_storage::createRuleActionsStorage(&log, nullptr, temp.path(), 1 << 20)
        ->append({action.SerializeAsString()});
    JsonSerializer serializer(true, "");
    events_storage::dumpRuleActionsStorage(&log, temp.path(), &serializer);
    EXPECT_EQ(serializer.str(), fmt::format(R"({{"entries": [{{"key": "0","value": {}}},)"
                                            R"({{"key": "next_key","value": "1"}}]}})",
                                            jsonText(action.DebugString())));
}

// A dump is a support tool run beside the agent: it must never create a store, nor take away
// one the agent holds.
TEST(StorageDumpTest, MissingOrHeldStoreIsRefusedUntouched) {
    test_support::TempDir temp;
    RecordingReporting log;
    JsonSerializer serializer(true, "");
    EXPECT_THROW(events_storage::dumpEcsTelemetryStorage(&log, temp.path(), &serializer),
                 utils::levelDb::Error);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "ecs_telemetry"));

    auto store = events_storage::createEcsTelemetryStorage(&log, nullptr, temp.path(), 1 << 20);
    store->append({"kept"});
    EXPECT_THROW(events_storage::dumpEcsTelemetryStorage(&log, temp.path(), &serializer),
                 utils::levelDb::Error);
    EXPECT_EQ(serializer.str(), "");
    std::vector<std::string> values;
    store->readNextBatch(0, [&](std::string_view, std::string_view value) {
        values.emplace_back(value);
        return true;
    });
    EXPECT_EQ(values, std::vector<std::string>{"kept"});
    EXPECT_EQ(store->append({"more"}), 2u);
}
