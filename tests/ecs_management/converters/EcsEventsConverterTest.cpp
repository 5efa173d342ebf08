// The self-contained ECS converter: records written one file per record when the file adapter
// ends, or handed out in vectors at each finish; the fixed host and the stub groups manager
// behind them; the in-memory stores.

#include "ecs_management/converters/EcsEventsConverter.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/converters/DummyIGroupsManager.h"
#include "ecs_management/converters/EcsEventsStorageToVectorAdapter.h"
#include "support/FakeEnvironment.h"
#include "support/MockModuleInfo.h"
#include "support/MockReporting.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"

namespace {

using ::testing::HasSubstr;
using ::testing::NiceMock;

constexpr const char* kEcsBatchNilUuidText = "00000000-0000-0000-0000-000000000000";

std::string protocEcsRecord(const std::string& schema, const std::string& message,
                            const std::string& bytes) {
    return test_support::runProtocOn(schema, "--decode=" + message, bytes,
                                     {".", "ecs/third_party"});
}

unsigned ecsBatchPermissionsOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777u;
}

std::vector<std::string> ecsBatchFolderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class EcsEventsConverterTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    FakeEnvironment environment;
    RecordingReporting log;
    ConfigurationManager configuration{&log, ApplicationKind::Agent,
                                       (dir.path() / "main.ini").string(),
                                       (dir.path() / "policy.ini").string(), &environment};
    NiceMock<MockModuleInfoCache> cache;
    const std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
};

// One file per record, numbered per kind from 0, each the message's bytes alone as protoc
// reads them, with the nil host and the group path ["All"]; the folders the adapter creates
// and the files are the owner's alone.
TEST_F(EcsEventsConverterTest, TheFileAdapterWritesOneFilePerRecordWhenItEnds) {
    const std::filesystem::path out = dir.path() / "missing" / "out";
    auto adapter = createSavingToFileAdapter(&configuration, &cache, out.string());
    ASSERT_TRUE(adapter);
    auto malware = event_samples::makeSample<MalwareAlarmEvent>(process, event_samples::kTime);
    auto first = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
    auto second = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
    auto metadata = event_samples::makeSample<MetadataEvent>(process, event_samples::kTime);
    EXPECT_TRUE(adapter->consume(malware.get()));
    EXPECT_TRUE(adapter->consume(first.get()));
    EXPECT_TRUE(adapter->consume(second.get()));
    EXPECT_FALSE(adapter->consume(metadata.get()));
    EXPECT_FALSE(std::filesystem::exists(out / "TelemetryEventLog")) << "nothing before the end";
    adapter.reset();

    EXPECT_EQ(ecsBatchPermissionsOf(dir.path() / "missing"), 0700u);
    EXPECT_EQ(ecsBatchPermissionsOf(out), 0700u);
    EXPECT_THAT(ecsBatchFolderEntries(out / "IncidentIndicatorLog"),
                ::testing::UnorderedElementsAre("batch_0.pb"));
    EXPECT_THAT(ecsBatchFolderEntries(out / "TelemetryEventLog"),
                ::testing::UnorderedElementsAre("batch_0.pb", "batch_1.pb"));

    const std::string indicatorBytes =
        test_support::readFile((out / "IncidentIndicatorLog" / "batch_0.pb").string());
    ecs::norv::v1::IncidentIndicatorLog indicator;
    ASSERT_TRUE(indicator.ParseFromString(indicatorBytes));
    EXPECT_EQ(indicator.ByteSizeLong(), indicatorBytes.size());
    const std::string indicatorText =
        protocEcsRecord("ecs/norv/v1/incident_indicator_log.proto",
                        "ecs.norv.v1.IncidentIndicatorLog", indicatorBytes);
    EXPECT_THAT(indicatorText, HasSubstr(std::string("id: \"") + kEcsBatchNilUuidText + "\""));
    EXPECT_THAT(indicatorText, HasSubstr("group_path: \"All\""));
    EXPECT_THAT(indicatorText, HasSubstr("kind: \"alert\""));
    EXPECT_EQ(ecsBatchPermissionsOf(out / "IncidentIndicatorLog" / "batch_0.pb"), 0600u);

    for (const char* name : {"batch_0.pb", "batch_1.pb"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path file = out / "TelemetryEventLog" / name;
        const std::string text =
            protocEcsRecord("ecs/norv/v1/telemetry_event_log.proto",
                            "ecs.norv.v1.TelemetryEventLog", test_support::readFile(file.string()));
        EXPECT_THAT(text, HasSubstr(std::string("id: \"") + kEcsBatchNilUuidText + "\""));
        EXPECT_THAT(text, HasSubstr("group_path: \"All\""));
        EXPECT_THAT(text, HasSubstr("DummyHost.DummyDomain.local"));
        EXPECT_EQ(ecsBatchPermissionsOf(file), 0600u);
    }
}

TEST_F(EcsEventsConverterTest, BothKindFoldersAreCreatedEvenForAKindWithoutRecords) {
    for (const bool anyEvent : {false, true}) {
        SCOPED_TRACE(anyEvent);
        const std::filesystem::path out = dir.path() / (anyEvent ? "telemetry" : "none");
        {
            auto adapter = createSavingToFileAdapter(&configuration, &cache, out.string());
            ASSERT_TRUE(adapter);
            if (anyEvent) {
                auto event = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
                EXPECT_TRUE(adapter->consume(event.get()));
            }
        }
        EXPECT_TRUE(std::filesystem::is_directory(out / "IncidentIndicatorLog"));
        EXPECT_TRUE(ecsBatchFolderEntries(out / "IncidentIndicatorLog").empty());
        EXPECT_EQ(ecsBatchFolderEntries(out / "TelemetryEventLog").size(), anyEvent ? 1u : 0u);
    }
}

// A folder that cannot be made gives no adapter; a kind folder that cannot be made, or a file
// that cannot be written, costs only those files, and the adapter's end throws nothing.
TEST_F(EcsEventsConverterTest, WhatCannotBeCreatedIsSkipped) {
    test_support::writeFile(dir.path() / "file", "x");
    EXPECT_FALSE(createSavingToFileAdapter(&configuration, &cache, (dir.path() / "file").string()));
    EXPECT_FALSE(
        createSavingToFileAdapter(&configuration, &cache, (dir.path() / "file" / "sub").string()));

    const std::filesystem::path out = dir.path() / "out";
    auto adapter = createSavingToFileAdapter(&configuration, &cache, out.string());
    ASSERT_TRUE(adapter);
    test_support::writeFile(out / "IncidentIndicatorLog", "in the way");
    std::filesystem::create_directories(out / "TelemetryEventLog" / "batch_0.pb");
    auto malware = event_samples::makeSample<MalwareAlarmEvent>(process, event_samples::kTime);
    auto event = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
    adapter->consume(malware.get());
    adapter->consume(event.get());
    adapter->consume(event.get());
    adapter.reset();
    EXPECT_EQ(test_support::readFile((out / "IncidentIndicatorLog").string()), "in the way");
    EXPECT_TRUE(std::filesystem::is_directory(out / "TelemetryEventLog" / "batch_0.pb"));
    EXPECT_TRUE(std::filesystem::is_regular_file(out / "TelemetryEventLog" / "batch_1.pb"));
}

// A file left by an earlier run is replaced whole and loses the mode it had.
TEST_F(EcsEventsConverterTest, AnEarlierFileIsTruncatedAndMadePrivate) {
    const std::filesystem::path out = dir.path() / "out";
    const std::filesystem::path file = out / "TelemetryEventLog" / "batch_0.pb";
    std::filesystem::create_directories(file.parent_path());
    test_support::writeFile(file, std::string(100000, 'o'));
    ::chmod(file.c_str(), 0644);
    {
        auto adapter = createSavingToFileAdapter(&configuration, &cache, out.string());
        auto event = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
        adapter->consume(event.get());
    }
    ecs::norv::v1::TelemetryEventLog record;
    EXPECT_TRUE(record.ParseFromString(test_support::readFile(file.string())));
    EXPECT_EQ(ecsBatchPermissionsOf(file), 0600u);
}

// Each finish replaces the target's contents with what was converted since the last one; a
// rule alarm repeated for one process counts once.
TEST_F(EcsEventsConverterTest, TheVectorAdapterHandsOutAtEachFinish) {
    EcsRecordVectors target;
    target.first.resize(3);
    auto adapter = createSavingToVectorAdapter(&configuration, &cache, &target);
    auto alarm = event_samples::makeSample<RuleActivatedAlarmEvent>(process, event_samples::kTime);
    auto repeat = event_samples::makeSample<RuleActivatedAlarmEvent>(process, event_samples::kTime);
    auto event = event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime);
    EXPECT_TRUE(adapter->consume(alarm.get()));
    EXPECT_TRUE(adapter->consume(repeat.get())) << "the counter still reads it";
    EXPECT_TRUE(adapter->consume(event.get()));
    EXPECT_TRUE(target.first.size() == 3u && target.second.empty()) << "nothing before finish";

    EXPECT_TRUE(adapter->finish());
    ASSERT_EQ(target.first.size(), 1u);
    ASSERT_EQ(target.second.size(), 1u);
    EXPECT_EQ(target.first[0].norv().host().id(), kEcsBatchNilUuidText);
    EXPECT_THAT(target.first[0].norv().host().group_path(), ::testing::ElementsAre("All"));
    // The host block writes names in lower case.
    EXPECT_EQ(target.second[0].host().name(), "dummyhost.dummydomain.local");

    EXPECT_TRUE(adapter->finish());
    EXPECT_TRUE(target.first.empty());
    EXPECT_TRUE(target.second.empty());

    EXPECT_TRUE(adapter->consume(event.get()));
    EXPECT_TRUE(adapter->finish());
    EXPECT_TRUE(target.first.empty());
    EXPECT_EQ(target.second.size(), 1u);

    // Without a configuration the default frequencies apply.
    auto unconfigured = createSavingToVectorAdapter(nullptr, &cache, &target);
    EXPECT_TRUE(unconfigured->consume(event.get()));
    EXPECT_TRUE(unconfigured->finish());
    EXPECT_EQ(target.second.size(), 1u);
}

TEST(EcsEventsStorageToVectorAdapter, KeepsWhatParsesAndReadsNothing) {
    ecs_management::EcsEventsStorageToVectorAdapter<ecs::norv::v1::TelemetryEventLog> store;
    ecs::norv::v1::TelemetryEventLog record;
    record.mutable_agent()->set_name("a");
    EXPECT_EQ(store.append({record.SerializeAsString(), std::string(8, '\xff'), ""}), 2u);
    ASSERT_EQ(store.messages().size(), 2u);
    EXPECT_EQ(store.messages()[0].agent().name(), "a");
    bool called = false;
    EXPECT_FALSE(store.readNextBatch(0, [&](std::string_view, std::string_view) {
        called = true;
        return true;
    }));
    EXPECT_FALSE(called);
    store.purgeIfOverLimit(0);
    EXPECT_EQ(store.messages().size(), 2u);
}

TEST(DummyIGroupsManager, EveryLookupAnswersTheComputerWithoutGroups) {
    IGroupsManager& manager = DummyIGroupsManager::instance();
    EXPECT_EQ(&manager, &DummyIGroupsManager::instance());
    const auto root = manager.getRoot();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->getNodeInfo().name, L"All");
    EXPECT_EQ(fmt::format("{}", root->getNodeInfo().uuid), "00000000-0000-0000-7001-000000000001");
    EXPECT_EQ(manager.getRoot(), root);

    const auto computer = manager.getGroupByUuid(NodeInfo::Uuid{});
    ASSERT_TRUE(computer);
    EXPECT_EQ(computer->getNodeInfo().name, L"DummyHost.DummyDomain.local");
    EXPECT_EQ(computer->getNodeInfo().uuid, NodeInfo::Uuid{});
    EXPECT_FALSE(computer->getParent());
    EXPECT_EQ(manager.getGroupById(5), computer);
    EXPECT_EQ(manager.getMachine(NodeInfo{L"other", {}}, EClientConnectionInfo{}), computer);
    EXPECT_TRUE(manager.getMachines(NodeInfo{L"other", {}}).empty());
    EXPECT_EQ(manager.getCreatedGroupsCount(), 0u);
    EXPECT_FALSE(manager.getMachineData(1).has_value());
    EXPECT_FALSE(manager.getComputerTags(1).has_value());
}

}  // namespace
