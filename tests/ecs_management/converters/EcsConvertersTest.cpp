// The agent's ECS converters and their fan-out: switched off until a setting or the product's
// request, kept on across restarts, one record per converted event (one per rule and process
// for rule alarms), diagnostics once per frequency-plus-one records, oversized records left to
// the store.

#include "ecs_management/converters/EcsConverters.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ecs/norv/v1/executable.pb.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs/v8/dll.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/process.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/EcsEventClassSamples.h"
#include "ecs_management/EcsTestEndpoint.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/converters/DummyIGroupsManager.h"
#include "ecs_management/converters/EcsConverterVisitors.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "ecs_management/statistics/OsDataStorageCollector.h"
#include "support/FakeEnvironment.h"
#include "support/InMemoryRewindableStorage.h"
#include "support/MockControllableConsumer.h"
#include "support/MockModuleInfo.h"
#include "support/MockModuleInfoStorage.h"
#include "support/MockReporting.h"
#include "support/MockRewindableStorage.h"
#include "support/PythonOracle.h"

namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

class EcsConvertersTest : public ::testing::Test {
protected:
    // A configuration over main.ini (with `main` as its text) and policy.ini in the temp dir.
    std::unique_ptr<ConfigurationManager> makeConfiguration(const std::string& main = "") {
        if (!main.empty()) {
            test_support::writeFile(dir.path() / "main.ini", main);
        }
        return std::make_unique<ConfigurationManager>(
            &log, ApplicationKind::Agent, (dir.path() / "main.ini").string(),
            (dir.path() / "policy.ini").string(), &environment);
    }

    std::unique_ptr<IControllableConsumer> indicatorsOver(ConfigurationManager& config,
                                                          events_storage::IRewindableStorage& to,
                                                          IModuleInfoCache* modules = nullptr) {
        return createIncidentIndicatorsConverter(
            &config, modules != nullptr ? modules : &cache, &DummyIGroupsManager::instance(),
            dummyEcsMachineIdentity(), &to, &collector, &statistics);
    }

    std::unique_ptr<IControllableConsumer> telemetryOver(ConfigurationManager& config,
                                                         events_storage::IRewindableStorage& to,
                                                         IControllableConsumer* indicators,
                                                         IModuleInfoCache* modules = nullptr) {
        return createTelemetryEventsConverter(
            &config, modules != nullptr ? modules : &cache, &DummyIGroupsManager::instance(),
            dummyEcsMachineIdentity(), &to, &collector, &statistics, indicators);
    }

    // The two converters over a real module cache, whose change generation their kept blocks
    // follow, the telemetry one enabled.
    struct ConvertersOverRealCache {
        ModuleInfoCache modules{100, std::make_shared<NiceMock<MockModuleInfoStorage>>(), nullptr};
        std::unique_ptr<ConfigurationManager> configuration;
        std::unique_ptr<IControllableConsumer> indicators;
        std::unique_ptr<IControllableConsumer> telemetry;
    };
    std::unique_ptr<ConvertersOverRealCache> convertersOverRealCache() {
        auto over = std::make_unique<ConvertersOverRealCache>();
        over->configuration = makeConfiguration();
        over->indicators = indicatorsOver(*over->configuration, indicatorsStore, &over->modules);
        over->telemetry = telemetryOver(*over->configuration, telemetryStore,
                                        over->indicators.get(), &over->modules);
        over->telemetry->enable();
        return over;
    }

    // The record the telemetry converter stores for a file write of `subject`, and its bytes.
    ecs::norv::v1::TelemetryEventLog storedWriteOf(IControllableConsumer& telemetry,
                                                   const std::shared_ptr<ProcessInfo>& subject,
                                                   std::string* stored = nullptr) {
        const auto event =
            event_samples::makeSample<FileIoReadWriteEvent>(subject, event_samples::kTime);
        EXPECT_TRUE(telemetry.consume(event.get()));
        const std::string bytes = telemetryStore.snapshot().rbegin()->second;
        ecs::norv::v1::TelemetryEventLog record;
        EXPECT_TRUE(record.ParseFromString(bytes));
        if (stored != nullptr) {
            *stored = bytes;
        }
        return record;
    }

    // The record the telemetry converter stores for `event`, whose bytes must be protobuf's own
    // serialisation of it.
    ecs::norv::v1::TelemetryEventLog storedRecordOf(IControllableConsumer& telemetry,
                                                    BaseEvent& event) {
        EXPECT_TRUE(telemetry.consume(&event));
        const std::string stored = telemetryStore.snapshot().rbegin()->second;
        ecs::norv::v1::TelemetryEventLog record;
        EXPECT_TRUE(record.ParseFromString(stored));
        EXPECT_EQ(record.SerializeAsString(), stored);
        return record;
    }

    // The record stored for a file write of `subject` is protobuf's own serialisation of it,
    // and its vendor process block the one the builder makes now.
    void expectStoredVendorProcessIsTheBuilders(IControllableConsumer& telemetry,
                                                const std::shared_ptr<ProcessInfo>& subject) {
        std::string stored;
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(telemetry, subject, &stored);
        EXPECT_EQ(stored, record.SerializeAsString());
        const auto expected = ecs_management::adapters::norvProcessFrom(
            subject, &cache, ecs_management::adapters::imageIdentifierOf(*subject), &statistics);
        EXPECT_EQ(record.norv().process().SerializeAsString(), expected->SerializeAsString());
    }

    // A load of the library `id` by `subject`, seen by the counter.
    void countLoad(const std::shared_ptr<ProcessInfo>& subject, const UniqueModuleIdentifier& id) {
        auto load = event_samples::makeSample<DllLoadEvent>(subject, event_samples::kTime);
        load->umid = id;
        statistics.consume(load.get());
    }

    // Machine data of one interface with one IPv4 address, seen by the collector.
    void seeMachineData(std::uint32_t address) {
        machine_data::InterfaceData interface;
        interface.macAddress.value = 0x0A0000000001;
        interface.ipv4Addresses.resize(1);
        interface.ipv4Addresses[0].address.s_addr = address;
        MachineDataEvent event(event_samples::kTime);
        event.osData =
            MachineOsData(machine_data::OsVersion("14.2.1 23C71"), 1, 1, std::string("macOS"),
                          false, std::vector<machine_data::InterfaceData>{interface});
        collector.consume(&event);
    }

    // What the builder is given to make a record on the heap.
    ecs_management::adapters::EventLogAdapterCtx builderContext() {
        ecs_management::adapters::EventLogAdapterCtx ctx;
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &DummyIGroupsManager::instance();
        ctx.machineIdentity = &identity;
        return ctx;
    }

    // The converter's answer after the counter has seen the event, as in the fan-out.
    bool countedThenConverted(IControllableConsumer& converter, BaseEvent& event) {
        statistics.consume(&event);
        return converter.consume(&event);
    }

    test_support::TempDir dir;
    FakeEnvironment environment;
    RecordingReporting log;
    NiceMock<MockModuleInfoCache> cache;
    ecs_management::OsDataStorageCollector collector;
    ecs_management::EcsLocalStatisticsCounter statistics;
    test_support::InMemoryRewindableStorage indicatorsStore{&log, 1 << 20};
    test_support::InMemoryRewindableStorage telemetryStore{&log, 1 << 20};
    const std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
    const MachineInfo identity = dummyEcsMachineIdentity();
};

TEST_F(EcsConvertersTest, WhileBothAreOffNothingIsStoredAndNoStageSeesAnEvent) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    StrictMock<MockControllableConsumer> statisticsStage;  // any call fails the test
    const auto fanOut = createEcsEventsControllableConverter(&collector, &statisticsStage,
                                                             indicators.get(), telemetry.get());
    EXPECT_FALSE(indicators->isEnabled());
    EXPECT_FALSE(telemetry->isEnabled());

    for (const auto& row : ecs_test_support::everyEcsEventClass()) {
        const auto event = row.make(process);
        EXPECT_FALSE(fanOut->consume(event.get())) << row.name;
        EXPECT_FALSE(indicators->consume(event.get())) << row.name;
        EXPECT_FALSE(telemetry->consume(event.get())) << row.name;
    }
    EXPECT_FALSE(collector.machineData().has_value());
    EXPECT_TRUE(indicatorsStore.snapshot().empty());
    EXPECT_TRUE(telemetryStore.snapshot().empty());
}

// Telemetry's enable switches indicators on too; the policy file saved next holds both keys,
// so both converters start switched on after a restart. Indicators alone leave telemetry off.
TEST_F(EcsConvertersTest, EnableSwitchesOnForGoodAndTelemetryTakesIndicatorsAlong) {
    auto configuration = makeConfiguration();
    {
        const auto indicators = indicatorsOver(*configuration, indicatorsStore);
        const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
        indicators->enable();
        EXPECT_TRUE(indicators->isEnabled());
        EXPECT_FALSE(telemetry->isEnabled());
        telemetry->enable();
        EXPECT_TRUE(indicators->isEnabled());
        EXPECT_TRUE(telemetry->isEnabled());
        configuration->sync();
    }
    configuration.reset();

    const auto restarted = makeConfiguration();
    EXPECT_TRUE(restarted->getBool(L"Ecs.Enabled", false));
    EXPECT_TRUE(restarted->getBool(L"Ecs.TelemetryEnabled", false));
    const auto indicators = indicatorsOver(*restarted, indicatorsStore);
    EXPECT_TRUE(indicators->isEnabled());
    EXPECT_TRUE(telemetryOver(*restarted, telemetryStore, indicators.get())->isEnabled());
}

TEST_F(EcsConvertersTest, TheSettingsSwitchEachConverterOnAtStart) {
    for (const bool telemetryOn : {false, true}) {
        SCOPED_TRACE(telemetryOn);
        const auto configuration = makeConfiguration(telemetryOn ? "[Ecs]\nTelemetryEnabled=true\n"
                                                                 : "[Ecs]\nEnabled=true\n");
        const auto indicators = indicatorsOver(*configuration, indicatorsStore);
        const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
        EXPECT_EQ(indicators->isEnabled(), !telemetryOn);
        EXPECT_EQ(telemetry->isEnabled(), telemetryOn);
    }
}

// Each converter stores exactly its own classes, one record each, of its own message type.
TEST_F(EcsConvertersTest, EachConverterStoresItsOwnClassesOnly) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    std::vector<std::string> indicatorClasses;
    std::vector<std::string> telemetryClasses;
    for (const auto& row : ecs_test_support::everyEcsEventClass()) {
        const auto event = row.make(process);
        if (countedThenConverted(*indicators, *event)) {
            indicatorClasses.emplace_back(row.name);
        }
        if (telemetry->consume(event.get())) {
            telemetryClasses.emplace_back(row.name);
        }
    }
    EXPECT_THAT(indicatorClasses,
                ::testing::UnorderedElementsAre(
                    "RuleActivatedAlarmEvent", "MalwareAlarmEvent", "ExploitDetectedAlarmEvent",
                    "FirewallDetectionAlarmEvent", "BlockedAddressAlarmEvent",
                    "CryptoBlockerDetectionAlarmEvent"));
    EXPECT_EQ(telemetryClasses.size(), 32u);
    EXPECT_THAT(telemetryClasses, ::testing::Not(::testing::Contains("MetadataEvent")));
    EXPECT_EQ(indicatorsStore.snapshot().size(), 6u);
    EXPECT_EQ(telemetryStore.snapshot().size(), 32u);
    for (const auto& [key, value] : indicatorsStore.snapshot()) {
        ecs::norv::v1::IncidentIndicatorLog record;
        EXPECT_TRUE(record.ParseFromString(value)) << key;
        EXPECT_EQ(record.norv().host().group_path_size(), 1) << key;
    }
    for (const auto& [key, value] : telemetryStore.snapshot()) {
        ecs::norv::v1::TelemetryEventLog record;
        EXPECT_TRUE(record.ParseFromString(value)) << key;
    }
}

// The host, agent and schema-version blocks that every record holds lent, the host's related
// texts and the constant texts of a telemetry record's `event`, are written as bytes serialised
// once: each must sit where protobuf itself
// writes its field, or a reader that re-serialises (and the records' golden bytes) would
// differ. Protobuf's own serialisation of the parsed record is the reference.
TEST_F(EcsConvertersTest, LentBlocksAreStoredWhereProtobufWritesThem) {
    machine_data::InterfaceData interface;
    interface.macAddress.value = 0x0A0000000001;
    interface.ipv4Addresses.resize(2);
    interface.ipv4Addresses[0].address.s_addr = 0x0100000A;
    interface.ipv4Addresses[1].address.s_addr = 0x0200000A;
    interface.ipv6Addresses.resize(1);
    MachineDataEvent machineData(event_samples::kTime);
    machineData.osData =
        MachineOsData(machine_data::OsVersion("14.2.1 23C71"), 1, 1, std::string("macOS"), false,
                      std::vector<machine_data::InterfaceData>{interface});
    collector.consume(&machineData);
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    for (const auto& row : ecs_test_support::everyEcsEventClass()) {
        const auto event = row.make(process);
        countedThenConverted(*indicators, *event);
        telemetry->consume(event.get());
    }
    const auto checkStored = [](auto record, const auto& snapshot) {
        ASSERT_FALSE(snapshot.empty());
        for (const auto& [key, value] : snapshot) {
            ASSERT_TRUE(record.ParseFromString(value)) << key;
            EXPECT_EQ(record.SerializeAsString(), value) << key;
            EXPECT_TRUE(record.has_agent() && record.has_ecs()) << key;
            EXPECT_EQ(record.host().ip_size(), 3) << key;
            EXPECT_GE(record.related().ip_size(), 3) << key;
        }
    };
    checkStored(ecs::norv::v1::IncidentIndicatorLog(), indicatorsStore.snapshot());
    checkStored(ecs::norv::v1::TelemetryEventLog(), telemetryStore.snapshot());
    // The `event` field set's constant texts, written in as bytes too, beside its own values.
    for (const auto& [key, value] : telemetryStore.snapshot()) {
        ecs::norv::v1::TelemetryEventLog record;
        ASSERT_TRUE(record.ParseFromString(value)) << key;
        const ecs::v8::Event& event = record.event();
        EXPECT_EQ(event.dataset(), "norv.telemetry") << key;
        EXPECT_EQ(event.kind(), "event") << key;
        EXPECT_EQ(event.module(), "norv") << key;
        EXPECT_EQ(event.outcome(), "success") << key;
        EXPECT_TRUE(event.has_created()) << key;
    }
}

// A process's field set is made once and written as its bytes while nothing it is made of
// changes: after each change below, the stored record's process and related texts must be
// what the builder makes of the process as it now is.
TEST_F(EcsConvertersTest, AProcessFieldSetMadeOnceFollowsEveryChangeOfItsProcess) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto umid = event_samples::sampleModuleIdentifier();
    auto subject =
        test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, umid, L"-v one");
    subject->uuid = utils::generateUuid();
    const auto parent = test_support::makeProcess(1, L"/sbin/launchd");
    auto entry = std::make_shared<ModuleMetadata>(umid);
    ON_CALL(cache, getMetadata(umid)).WillByDefault([&] { return entry; });
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"nothing", [] {}},
        {"a parent", [&] { subject->setParent(parent, 16); }},
        {"the parent's command line",
         [&] { parent->commandLine = CommandLine(std::wstring(L"--system")); }},
        {"the parent's image", [&] { parent->imagePath = Path(64, L"/sbin/init"); }},
        {"the end",
         [&] {
             subject->stop = ProcessStop{1700000000500000, true};
         }},
        {"the command line", [&] { subject->commandLine = CommandLine(std::wstring(L"-v two")); }},
        {"the image", [&] { subject->imagePath = Path(64, L"/usr/bin/other"); }},
        {"the owner", [&] { subject->owner.userName = L"ad\\bob"; }},
        {"the owner's SID", [&] { subject->owner.sid = L"S-1-5-18"; }},
        {"the start", [&] { subject->startTime += 1; }},
        {"the pid", [&] { subject->pid = 901; }},
        {"the UUID", [&] { subject->uuid = utils::generateUuid(); }},
        {"the module entry",
         [&] {
             auto changed = std::make_shared<ModuleMetadata>(*entry);
             changed->processSignType = ModuleSignType::Valid;
             entry = changed;
         }},
        {"the identifier",
         [&] {
             subject->umid = UniqueModuleIdentifier::fromHexText(
                 "00112233445566778899AABBCCDDEEFF00112233", 40);
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*telemetry, subject);
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Process expected;
        ecs_management::adapters::fillEcsProcess(&cache, *subject, related, expected);
        EXPECT_EQ(record.process().SerializeAsString(), expected.SerializeAsString());
        for (const std::string& user : related.users()) {
            EXPECT_THAT(record.related().user(), ::testing::Contains(user));
        }
        for (const std::string& hash : related.hashes()) {
            EXPECT_THAT(record.related().hash(), ::testing::Contains(hash));
        }
    }
}

// With the cache's generation standing, a process's block is used without asking the cache
// for its image again, and only the process's own inputs are compared: after each change of
// one of them (or of its parent's), with the generation unmoved by the record, the stored
// process field set must be what the builder makes of the process as it now is.
TEST_F(EcsConvertersTest, AProcessFieldSetKeptWhileTheCacheStandsFollowsEveryChangeOfItsProcess) {
    const auto over = convertersOverRealCache();
    ModuleInfoCache& modules = over->modules;
    const auto& telemetry = over->telemetry;
    const auto image = event_samples::sampleModuleIdentifier();
    modules.updateModuleMetadata(image, [](ModuleMetadata* record) {
        record->processSignType = ModuleSignType::Valid;
        return true;
    });
    auto subject =
        test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, image, L"-v one");
    subject->uuid = utils::generateUuid();
    const auto parent = test_support::makeProcess(1, L"/sbin/launchd");
    const auto otherParent = test_support::makeProcess(2, L"/sbin/launchd");
    subject->setParent(parent, 16);
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"nothing", [] {}},
        {"the parent's command line",
         [&] { parent->commandLine = CommandLine(std::wstring(L"--system")); }},
        {"the parent's image", [&] { parent->imagePath = Path(64, L"/sbin/init"); }},
        {"the parent's image's folder", [&] { parent->imagePath = Path(77, L"/sbin/init"); }},
        {"the parent's pid", [&] { parent->pid = 3; }},
        {"the parent's start", [&] { parent->startTime += 1; }},
        {"the parent's UUID", [&] { parent->uuid = utils::generateUuid(); }},
        {"another parent", [&] { subject->setParent(otherParent, 16); }},
        {"the end",
         [&] {
             subject->stop = ProcessStop{1700000000500000, true};
         }},
        {"another end",
         [&] {
             subject->stop = ProcessStop{1700000000600000, true};
         }},
        {"no end", [&] { subject->stop.reset(); }},
        {"the command line", [&] { subject->commandLine = CommandLine(std::wstring(L"-v two")); }},
        {"the image", [&] { subject->imagePath = Path(64, L"/usr/bin/other"); }},
        {"the image's folder", [&] { subject->imagePath = Path(77, L"/usr/bin/other"); }},
        {"an image of the same length", [&] { subject->imagePath = Path(77, L"/usr/bin/othex"); }},
        {"the owner", [&] { subject->owner.userName = L"ad\\bob"; }},
        {"the owner's SID", [&] { subject->owner.sid = L"S-1-5-18"; }},
        {"the start", [&] { subject->startTime += 1; }},
        {"the pid", [&] { subject->pid = 901; }},
        {"the UUID", [&] { subject->uuid = utils::generateUuid(); }},
        {"no UUID", [&] { subject->uuid.reset(); }},
        {"nothing at the end", [] {}},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const std::optional<std::uint64_t> before = modules.changeGeneration();
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*telemetry, subject);
        ASSERT_TRUE(before);
        EXPECT_EQ(modules.changeGeneration(), before);
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Process expected;
        ecs_management::adapters::fillEcsProcess(&modules, *subject, related, expected);
        EXPECT_EQ(record.process().SerializeAsString(), expected.SerializeAsString());
    }
}

// A standing block is known for its process by the image's identifier without asking the cache:
// with the generation standing through the record before, a change of the identifier in one byte
// only, the first or the last, must still give the process field set the builder makes of it.
TEST_F(EcsConvertersTest, AProcessFieldSetKeptWhileTheCacheStandsFollowsItsIdentifierToTheByte) {
    const auto over = convertersOverRealCache();
    ModuleInfoCache& modules = over->modules;
    const auto image = event_samples::sampleModuleIdentifier();
    std::array<std::uint8_t, 32> sha256Bytes{};
    sha256Bytes.fill(0x5A);
    // SHA-256 alone: with a SHA-1 they share, the cache would hand out one entry for both.
    const UniqueModuleIdentifier sha256Only{Sha1Hash{},
                                            Sha256Hash(StaticBufferHash<32>(sha256Bytes))};
    sha256Bytes.back() ^= 1;
    const UniqueModuleIdentifier lastByteOther{Sha1Hash{},
                                               Sha256Hash(StaticBufferHash<32>(sha256Bytes))};
    const UniqueModuleIdentifier firstByteOther =
        UniqueModuleIdentifier::fromHexText("d939a3ee5e6b4b0d3255bfef95601890afd80709", 40);
    const std::vector<std::pair<std::string, UniqueModuleIdentifier>> identifiers{
        {"the first byte", firstByteOther},
        {"a SHA-256 alone", sha256Only},
        {"the last byte", lastByteOther},
        {"the first again", image},
    };
    for (const UniqueModuleIdentifier& id : {image, sha256Only, lastByteOther, firstByteOther}) {
        modules.updateModuleMetadata(id, [](ModuleMetadata* record) {
            record->processSignType = ModuleSignType::Valid;
            return true;
        });
    }
    auto subject = test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, image);
    for (const auto& [name, id] : identifiers) {
        SCOPED_TRACE(name);
        // Records until one leaves the generation as it found it: the next finds its block
        // standing.
        bool stood = false;
        for (int attempt = 0; attempt < 4 && !stood; ++attempt) {
            const std::optional<std::uint64_t> before = modules.changeGeneration();
            storedWriteOf(*over->telemetry, subject);
            stood = before && modules.changeGeneration() == before;
        }
        ASSERT_TRUE(stood);
        subject->umid = id;
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*over->telemetry, subject);
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Process expected;
        ecs_management::adapters::fillEcsProcess(&modules, *subject, related, expected);
        EXPECT_EQ(record.process().SerializeAsString(), expected.SerializeAsString());
    }
}

// Processes whose blocks are made of the same program, owner, parent and module entry share
// what those make, each with its own UUID, pid, start and end: a record of a sibling that
// differs in any one of them, taken between records of the first, must be what the builder
// makes of it, and the first's records stay its own.
TEST_F(EcsConvertersTest, ProcessBlocksOfOneProgramKeepEachProcessOwnAndFollowEveryDifference) {
    seeMachineData(0x0100000A);
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto umid = event_samples::sampleModuleIdentifier();
    auto entry = std::make_shared<ModuleMetadata>(umid);
    std::shared_ptr<const ModuleMetadata> otherEntry;
    ON_CALL(cache, getMetadata(_)).WillByDefault([&](const UniqueModuleIdentifier& asked) {
        return asked == umid ? entry : otherEntry;
    });
    const auto parent = test_support::makeProcess(1, L"/sbin/launchd");
    const auto otherParent = test_support::makeProcess(2, L"/sbin/launchd");
    const auto made = [&](std::uint32_t pid) {
        auto subject = test_support::makeProcess(pid, L"/usr/bin/tool", 1700000000000000 + pid,
                                                 umid, L"-v one");
        subject->uuid = utils::generateUuid();
        subject->setParent(parent, 16);
        return subject;
    };
    const auto first = made(900);
    const auto expectBuilders = [&](const std::shared_ptr<ProcessInfo>& subject) {
        const auto event = event_samples::makeSample<ProcessEvent>(subject, event_samples::kTime);
        const auto record = storedRecordOf(*telemetry, *event);
        ecs_management::adapters::EventLogAdapterCtx ctx = builderContext();
        ctx.osData = collector.machineData();
        const auto expected = ecs_management::adapters::norvTelemetryEventLogFrom(event.get(), ctx);
        EXPECT_EQ(record.process().SerializeAsString(), expected.process().SerializeAsString());
        EXPECT_EQ(record.related().SerializeAsString(), expected.related().SerializeAsString());
    };
    const std::vector<std::pair<std::string, std::function<void(ProcessInfo&)>>> differences{
        {"nothing but its own", [](ProcessInfo&) {}},
        {"no UUID", [](ProcessInfo& sibling) { sibling.uuid.reset(); }},
        {"an end",
         [](ProcessInfo& sibling) {
             sibling.stop = ProcessStop{1700000000500000, true};
         }},
        {"the image",
         [](ProcessInfo& sibling) { sibling.imagePath = Path(64, L"/usr/bin/other"); }},
        {"the image's folder",
         [](ProcessInfo& sibling) { sibling.imagePath = Path(77, L"/usr/bin/tool"); }},
        {"the command line",
         [](ProcessInfo& sibling) { sibling.commandLine = CommandLine(std::wstring(L"-v two")); }},
        {"no command line",
         [](ProcessInfo& sibling) { sibling.commandLine = CommandLine(std::wstring()); }},
        {"the owner", [](ProcessInfo& sibling) { sibling.owner.userName = L"ad\\bob"; }},
        {"the owner's SID", [](ProcessInfo& sibling) { sibling.owner.sid = L"S-1-5-18"; }},
        {"another parent", [&](ProcessInfo& sibling) { sibling.setParent(otherParent, 16); }},
        {"the identifier",
         [](ProcessInfo& sibling) {
             sibling.umid = UniqueModuleIdentifier::fromHexText(
                 "00112233445566778899AABBCCDDEEFF00112233", 40);
         }},
        {"another identifier's entry",
         [&](ProcessInfo& sibling) {
             auto other = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier::fromHexText(
                 "00112233445566778899AABBCCDDEEFF00112233", 40));
             other->processSignType = ModuleSignType::Valid;
             otherEntry = other;
             sibling.umid = other->identifier;
         }},
    };
    std::uint32_t pid = 901;
    for (const auto& [name, difference] : differences) {
        SCOPED_TRACE(name);
        const auto sibling = made(pid++);
        difference(*sibling);
        expectBuilders(first);
        expectBuilders(sibling);
        expectBuilders(first);
    }
    // The module entry of the program changed: the first and a new sibling both follow it.
    auto changed = std::make_shared<ModuleMetadata>(*entry);
    changed->processSignType = ModuleSignType::Valid;
    entry = changed;
    expectBuilders(first);
    expectBuilders(made(pid++));
}

// A record whose related texts are its process's and the host's alone takes them as bytes
// made once per process and host texts: after each change of either, the stored related field
// set must be what the builder makes without any block.
TEST_F(EcsConvertersTest, RelatedTextsMadeOnceFollowTheProcessAndTheHost) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto machineData = [&](std::uint32_t address) { seeMachineData(address); };
    machineData(0x0100000A);
    const auto umid = event_samples::sampleModuleIdentifier();
    auto subject = test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, umid);
    auto entry = std::make_shared<ModuleMetadata>(umid);
    ON_CALL(cache, getMetadata(umid)).WillByDefault([&] { return entry; });
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"nothing", [] {}},
        {"again nothing", [] {}},
        {"the host's address", [&] { machineData(0x0200000A); }},
        {"the owner", [&] { subject->owner.userName = L"ad\\bob"; }},
        // The user's texts once each, and none empty.
        {"a SID that is the user's name", [&] { subject->owner.sid = L"bob"; }},
        {"no SID", [&] { subject->owner.sid.clear(); }},
        {"the identifier",
         [&] {
             subject->umid = UniqueModuleIdentifier::fromHexText(
                 "00112233445566778899AABBCCDDEEFF00112233", 40);
         }},
        {"the host's address again", [&] { machineData(0x0300000A); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const auto event = event_samples::makeSample<ProcessEvent>(subject, event_samples::kTime);
        const auto record = storedRecordOf(*telemetry, *event);
        ecs_management::adapters::EventLogAdapterCtx ctx = builderContext();
        ctx.osData = collector.machineData();
        const auto expected = ecs_management::adapters::norvTelemetryEventLogFrom(event.get(), ctx);
        ASSERT_TRUE(expected.has_related());
        EXPECT_EQ(record.related().SerializeAsString(), expected.related().SerializeAsString());
    }
}

// A library load's related texts are its process's, the host's and its module's, whose field
// set is kept with the process's program for the last two modules: for processes of one program
// and of another loading modules in turn, more modules than are kept, and after the host's
// change, the stored related field set must be the builder's.
TEST_F(EcsConvertersTest, LibraryLoadsRelatedTextsFollowTheModuleTheProgramAndTheHost) {
    seeMachineData(0x0100000A);
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const std::vector<UniqueModuleIdentifier> modules{
        event_samples::sampleModuleIdentifier(),
        UniqueModuleIdentifier::fromHexText("00112233445566778899AABBCCDDEEFF00112233", 40),
        UniqueModuleIdentifier::fromHexText("FFEEDDCCBBAA99887766554433221100FFEEDDCC", 40)};
    const std::vector<std::shared_ptr<ProcessInfo>> subjects{
        test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000),
        test_support::makeProcess(901, L"/usr/bin/tool", 1700000000000001),
        test_support::makeProcess(902, L"/usr/bin/other", 1700000000000002)};
    struct Step {
        std::size_t subject;
        std::size_t module;
        std::uint32_t hostAddress;  // 0: as before
    };
    const std::vector<Step> steps{{0, 0, 0},          {0, 1, 0}, {1, 0, 0}, {1, 1, 0},
                                  {0, 2, 0},          {0, 0, 0}, {2, 0, 0}, {0, 1, 0},
                                  {1, 0, 0x0200000A}, {0, 0, 0}, {2, 2, 0}, {1, 1, 0}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        if (step.hostAddress != 0) {
            seeMachineData(step.hostAddress);
        }
        DllLoadEvent load(subjects[step.subject], event_samples::kTime, 0,
                          Path(64, L"/usr/lib/libtool.dylib"), modules[step.module], false);
        const auto record = storedRecordOf(*telemetry, load);
        ecs_management::adapters::EventLogAdapterCtx ctx = builderContext();
        ctx.osData = collector.machineData();
        const auto expected = ecs_management::adapters::norvTelemetryEventLogFrom(&load, ctx);
        ASSERT_GT(expected.related().hash_size(), 0);
        EXPECT_EQ(record.related().SerializeAsString(), expected.related().SerializeAsString());
    }
}

// The field sets a converter writes straight into its record on the arena are those the
// builder makes on the heap: a library load's `dll`, with and without a module entry, and a
// connection's `destination`.
TEST_F(EcsConvertersTest, FieldSetsWrittenInPlaceAreTheBuildersOwn) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    std::shared_ptr<const ModuleMetadata> entry;
    ON_CALL(cache, getMetadata(_)).WillByDefault([&] { return entry; });
    const auto load = event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime);
    const auto connection = event_samples::makeSample<TcpIpEvent>(process, event_samples::kTime);
    const auto lastStored = [&] {
        ecs::norv::v1::TelemetryEventLog record;
        EXPECT_TRUE(record.ParseFromString(telemetryStore.snapshot().rbegin()->second));
        return record;
    };
    const auto built = [&](const auto& event) {
        ecs_management::adapters::EventLogAdapterCtx ctx;
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &DummyIGroupsManager::instance();
        const MachineInfo identity = dummyEcsMachineIdentity();
        ctx.machineIdentity = &identity;
        return ecs_management::adapters::norvTelemetryEventLogFrom(&event, ctx);
    };
    for (const bool withEntry : {false, true}) {
        SCOPED_TRACE(withEntry ? "with an entry" : "without an entry");
        if (withEntry) {
            auto made = std::make_shared<ModuleMetadata>(load->umid);
            made->processSignType = ModuleSignType::Valid;
            entry = made;
        }
        ASSERT_TRUE(telemetry->consume(load.get()));
        const auto record = lastStored();
        ASSERT_TRUE(record.has_dll());
        const auto expected = built(*load);
        EXPECT_EQ(record.dll().SerializeAsString(), expected.dll().SerializeAsString());
    }
    // The module's hashes merged with its process's, in order and each once: a process with
    // none, with the module's own identifier and with another.
    for (const UniqueModuleIdentifier& image :
         {UniqueModuleIdentifier(), load->umid,
          UniqueModuleIdentifier::fromHexText("00112233445566778899AABBCCDDEEFF00112233", 40)}) {
        const auto loader =
            test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, image);
        const auto loaded = event_samples::makeSample<DllLoadEvent>(loader, event_samples::kTime);
        ASSERT_TRUE(telemetry->consume(loaded.get()));
        const auto record = lastStored();
        const auto expected = built(*loaded);
        ASSERT_FALSE(expected.related().hash().empty());
        EXPECT_THAT(record.related().hash(),
                    ::testing::ElementsAreArray(expected.related().hash()));
        EXPECT_THAT(record.related().user(),
                    ::testing::ElementsAreArray(expected.related().user()));
    }
    // A file's field set, also for a second write of the same file.
    const auto write =
        event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime);
    for (int time = 0; time < 2; ++time) {
        ASSERT_TRUE(telemetry->consume(write.get()));
        const auto record = lastStored();
        ASSERT_TRUE(record.has_file());
        EXPECT_EQ(record.file().SerializeAsString(), built(*write).file().SerializeAsString());
    }
    ASSERT_TRUE(telemetry->consume(connection.get()));
    const auto record = lastStored();
    const auto expected = built(*connection);
    ASSERT_TRUE(expected.has_destination());
    ASSERT_TRUE(record.has_destination());
    EXPECT_EQ(record.destination().SerializeAsString(), expected.destination().SerializeAsString());
    EXPECT_EQ(record.has_source(), expected.has_source());
    EXPECT_EQ(record.related().ip_size(), expected.related().ip_size());
}

// A telemetry record's vendor block is written as bytes by the converter: for every class it
// must be the block the builder makes on the heap, its telemetry block with and without a
// detail message, and the stored record protobuf's own serialisation of it.
TEST_F(EcsConvertersTest, VendorBlocksWrittenAsBytesAreTheBuildersOwn) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    int withDetail = 0;
    int eventOnly = 0;
    const auto check = [&](auto& event, const char* name) {
        SCOPED_TRACE(name);
        const auto record = storedRecordOf(*telemetry, event);
        const auto built =
            ecs_management::adapters::norvTelemetryEventLogFrom(&event, builderContext());
        ASSERT_TRUE(built.has_norv());
        ASSERT_TRUE(record.has_norv());
        EXPECT_EQ(record.norv().SerializeAsString(), built.norv().SerializeAsString());
        ecs::norv::v1::Telemetry nameAlone;
        nameAlone.set_event(built.norv().telemetry().event());
        ++(built.norv().telemetry().SerializeAsString() == nameAlone.SerializeAsString()
               ? eventOnly
               : withDetail);
    };
#define NORVS_ECS_TELEMETRY_CLASS(Class)                                                     \
    {                                                                                        \
        const auto sample = event_samples::makeSample<Class>(process, event_samples::kTime); \
        check(*sample, #Class);                                                              \
    }
#include "ecs_management/converters/EcsConvertedClasses.def"
    EXPECT_GT(eventOnly, 0);
    EXPECT_GT(withDetail, 0);
}

// The converter builds a record into the last one it stored when that held nothing of its own,
// and fills the vendor process it kept while that stays empty: after records of every class, of
// a process whose vendor block holds an executable of its own and of one without, and of a
// library whose field set the record holds itself, in one order and then in the other, each
// stored record must be the whole record the builder makes (its creation time aside, which each
// build reads from the clock).
TEST_F(EcsConvertersTest, EachRecordIsTheBuildersOwnWhateverRecordCameBefore) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto umid = event_samples::sampleModuleIdentifier();
    const auto entry = std::make_shared<ModuleMetadata>(umid);
    ON_CALL(cache, getMetadata(_)).WillByDefault([&](const UniqueModuleIdentifier& asked) {
        return asked == umid ? entry : nullptr;
    });
    const auto hashed = test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, umid);
    const auto plain = test_support::makeProcess(901, L"/usr/bin/other", 1700000000000001);
    const auto withoutCreated = [](ecs::norv::v1::TelemetryEventLog record) {
        record.mutable_event()->clear_created();
        return record.SerializeAsString();
    };
    std::vector<std::pair<std::string, std::function<void()>>> records;
    bool ownExecutable = false;
    for (const auto& subject : {hashed, plain}) {
        const std::string owner = subject == hashed ? " of the hashed process" : "";
#define NORVS_ECS_TELEMETRY_CLASS(Class)                                                         \
    records.emplace_back(#Class + owner, [&, subject] {                                          \
        const auto sample = event_samples::makeSample<Class>(subject, event_samples::kTime);     \
        const auto record = storedRecordOf(*telemetry, *sample);                                 \
        const auto built =                                                                       \
            ecs_management::adapters::norvTelemetryEventLogFrom(sample.get(), builderContext()); \
        ownExecutable = ownExecutable || built.norv().process().has_executable();                \
        EXPECT_EQ(withoutCreated(record), withoutCreated(built));                                \
    });
#include "ecs_management/converters/EcsConvertedClasses.def"
        // A library without an identity, whose field set the record holds itself.
        records.emplace_back("an unidentified library" + owner, [&, subject] {
            DllLoadEvent load(subject, event_samples::kTime, 0,
                              Path(64, L"/usr/lib/libplain.dylib"), UniqueModuleIdentifier(),
                              false);
            const auto record = storedRecordOf(*telemetry, load);
            const auto built =
                ecs_management::adapters::norvTelemetryEventLogFrom(&load, builderContext());
            ASSERT_TRUE(built.has_dll());
            EXPECT_EQ(withoutCreated(record), withoutCreated(built));
        });
    }
    for (const bool reversed : {false, true}) {
        if (reversed) {
            std::reverse(records.begin(), records.end());
        }
        for (const auto& [name, check] : records) {
            SCOPED_TRACE(name);
            check();
        }
    }
    EXPECT_TRUE(ownExecutable);
}

// The telemetry blocks of kinds whose texts are kept per operation code are written from the
// kept bytes of their name: for codes with a name and without one (an empty name), more codes
// than are kept at once and each code again after the others, and for an event without a
// process, the stored vendor block, agent and schema version must be the builder's and the stored
// record protobuf's own serialisation of it.
TEST_F(EcsConvertersTest, TelemetryBlocksKeptPerOperationCodeAreTheBuildersOwn) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto check = [&](auto& event, std::uint32_t code) {
        SCOPED_TRACE(code);
        const auto record = storedRecordOf(*telemetry, event);
        const auto built =
            ecs_management::adapters::norvTelemetryEventLogFrom(&event, builderContext());
        ASSERT_TRUE(built.norv().has_telemetry());
        EXPECT_EQ(record.norv().SerializeAsString(), built.norv().SerializeAsString());
        // The constant blocks written in beside them.
        ASSERT_TRUE(record.has_agent() && record.has_ecs());
        EXPECT_EQ(record.agent().SerializeAsString(), built.agent().SerializeAsString());
        EXPECT_EQ(record.ecs().SerializeAsString(), built.ecs().SerializeAsString());
    };
    const auto write =
        event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime);
    const auto start = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
    for (int round = 0; round < 2; ++round) {
        // 9 and 7 have no name.
        for (const std::uint32_t code : {67u, 68u, 9u, 69u, 72u}) {
            write->type = code;
            check(*write, code);
        }
        for (const std::uint32_t code : {1u, 2u, 7u, 3u, 4u}) {
            start->type = code;
            check(*start, code);
        }
    }
    // Without a process, the vendor block holds the host and the telemetry block alone.
    const auto orphan =
        event_samples::makeSample<FileIoReadWriteEvent>(nullptr, event_samples::kTime);
    check(*orphan, orphan->type);
}

// What a record's builder lends is handed back through places the converter keeps between
// records: each stored record, of every class after records of every other class, forwards and
// backwards, must hold exactly the field sets its builder sets, and none lent by an earlier one.
TEST_F(EcsConvertersTest, EachRecordHoldsTheFieldSetsOfItsOwnBuilderOnly) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto check = [&](auto& event, const char* name) {
        SCOPED_TRACE(name);
        const auto record = storedRecordOf(*telemetry, event);
        const auto built =
            ecs_management::adapters::norvTelemetryEventLogFrom(&event, builderContext());
        const google::protobuf::Descriptor* descriptor = record.GetDescriptor();
        for (int i = 0; i < descriptor->field_count(); ++i) {
            const google::protobuf::FieldDescriptor* field = descriptor->field(i);
            // The converter's host block is made of the machine data the heap build lacks.
            if (field->number() == ecs::norv::v1::TelemetryEventLog::kHostFieldNumber) {
                continue;
            }
            EXPECT_EQ(record.GetReflection()->HasField(record, field),
                      built.GetReflection()->HasField(built, field))
                << field->name();
        }
    };
    std::vector<std::function<void()>> checks;
#define NORVS_ECS_TELEMETRY_CLASS(Class)                                           \
    checks.emplace_back(                                                           \
        [&check, sample = std::shared_ptr<Class>(event_samples::makeSample<Class>( \
                     process, event_samples::kTime))] { check(*sample, #Class); });
#include "ecs_management/converters/EcsConvertedClasses.def"
    for (const auto& each : checks) {
        each();
    }
    for (auto each = checks.rbegin(); each != checks.rend(); ++each) {
        (*each)();
    }
}

// A connection's destination and source are written as the bytes of its one endpoint: for every
// operation code, with an IPv4, an IPv6 and no address (the port alone), each must be the one
// the builder makes, and the related addresses the builder's.
TEST_F(EcsConvertersTest, ConnectionEndpointsWrittenAsBytesAreTheBuildersOwn) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const std::vector<IpEndpoint> endpoints{
        ecs_test_support::ecsTestEndpoint("192.0.2.33", 993),
        ecs_test_support::ecsTestEndpoint("2001:db8::1", 443),
        ecs_test_support::ecsTestEndpoint(nullptr, 0),
    };
    int withBoth = 0;
    for (std::uint32_t code = 9; code <= 18; ++code) {
        for (const IpEndpoint& endpoint : endpoints) {
            SCOPED_TRACE(std::to_string(code) + " " +
                         ipEndpointToString(endpoint, true).value_or(""));
            const auto event = event_samples::makeSample<TcpIpEvent>(process, event_samples::kTime);
            event->type = code;
            event->endpoint = endpoint;
            const auto record = storedRecordOf(*telemetry, *event);
            ecs_management::adapters::EventLogAdapterCtx ctx = builderContext();
            ctx.osData = collector.machineData();
            const auto built =
                ecs_management::adapters::norvTelemetryEventLogFrom(event.get(), ctx);
            EXPECT_EQ(record.has_destination(), built.has_destination());
            EXPECT_EQ(record.destination().SerializeAsString(),
                      built.destination().SerializeAsString());
            EXPECT_EQ(record.has_source(), built.has_source());
            EXPECT_EQ(record.source().SerializeAsString(), built.source().SerializeAsString());
            EXPECT_EQ(record.related().SerializeAsString(), built.related().SerializeAsString());
            withBoth += built.has_destination() && built.has_source() ? 1 : 0;
        }
    }
    EXPECT_GT(withBoth, 0);
}

// A record's time is written as bytes: it must be the time the builder sets, where protobuf
// writes it, also at the epoch (both numbers zero, the field still present), with nanoseconds
// alone and before 1970 (negative seconds, positive nanoseconds).
TEST_F(EcsConvertersTest, ARecordsTimeWrittenAsBytesIsTheBuildersOwn) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    for (const std::int64_t micros :
         {std::int64_t{1'700'000'000'123'456}, std::int64_t{0}, std::int64_t{1}, std::int64_t{-1},
          std::int64_t{-62'135'596'800'000'000}}) {
        SCOPED_TRACE(micros);
        const auto write = event_samples::makeSample<FileIoReadWriteEvent>(
            process, BaseEvent::Timestamp{std::chrono::microseconds(micros)});
        ASSERT_TRUE(telemetry->consume(write.get()));
        const std::string stored = telemetryStore.snapshot().rbegin()->second;
        ecs::norv::v1::TelemetryEventLog record;
        ASSERT_TRUE(record.ParseFromString(stored));
        EXPECT_EQ(record.SerializeAsString(), stored);
        ASSERT_TRUE(record.has_timestamp());
        EXPECT_EQ(record.timestamp().SerializeAsString(),
                  utils::toProtoTimestamp(write->timestamp).SerializeAsString());
    }
}

// The library blocks of a vendor process block are made once per module and written as their
// bytes while the cache hands out the same module entry and reputation: after each change the
// stored vendor process block must be what the builder makes now.
TEST_F(EcsConvertersTest, LibraryBlocksMadeOnceFollowTheirModuleEntryAndReputation) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    const auto library = event_samples::sampleModuleIdentifier();
    const auto load = event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime);
    statistics.consume(load.get());
    std::shared_ptr<const ModuleMetadata> entry;
    std::shared_ptr<const cloudutils::CloudData> reputation;
    ON_CALL(cache, getMetadata(library)).WillByDefault([&] { return entry; });
    ON_CALL(cache, getModuleNimbra(library, _)).WillByDefault([&] { return reputation; });
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"no entry", [] {}},
        {"an entry", [&] { entry = std::make_shared<ModuleMetadata>(library); }},
        {"the entry changed",
         [&] {
             auto changed = std::make_shared<ModuleMetadata>(*entry);
             changed->fileSize = 4096;
             entry = changed;
         }},
        {"reputation",
         [&] { reputation = std::make_shared<cloudutils::CloudData>(12, 9, std::nullopt, 3); }},
        {"other reputation",
         [&] { reputation = std::make_shared<cloudutils::CloudData>(12, 2, std::nullopt, 3); }},
        {"nothing", [] {}},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const auto event =
            event_samples::makeSample<FileIoReadWriteEvent>(process, event_samples::kTime);
        ASSERT_TRUE(telemetry->consume(event.get()));
        ecs::norv::v1::TelemetryEventLog record;
        ASSERT_TRUE(record.ParseFromString(telemetryStore.snapshot().rbegin()->second));
        const auto expected = ecs_management::adapters::norvProcessFrom(
            process, &cache, ecs_management::adapters::imageIdentifierOf(*process), &statistics);
        ASSERT_EQ(record.norv().process().loaded_libraries_size(), 1);
        EXPECT_EQ(record.norv().process().SerializeAsString(), expected->SerializeAsString());
    }
}

// A library load's `dll` field set is made once per module and written as its bytes while the
// cache hands out the same module entry and the path is the same: after each change the stored
// field set must be what the builder makes now, its hashes among the related ones, and the
// stored record protobuf's own serialisation of it. Loads without a measured identity are built.
TEST_F(EcsConvertersTest, DllFieldSetsMadeOnceFollowTheirModuleEntryAndPath) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    auto load = event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime);
    load->umid = event_samples::sampleModuleIdentifier();
    load->fakeHash = false;
    std::shared_ptr<const ModuleMetadata> entry;
    ON_CALL(cache, getMetadata(load->umid)).WillByDefault([&] { return entry; });
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"no entry", [] {}},
        {"an entry", [&] { entry = std::make_shared<ModuleMetadata>(load->umid); }},
        {"nothing", [] {}},
        {"the entry changed",
         [&] {
             auto changed = std::make_shared<ModuleMetadata>(*entry);
             changed->fileSize = 4096;
             entry = changed;
         }},
        {"the path", [&] { load->modulePath = Path(64, L"/usr/lib/libother.dylib"); }},
        {"the path's folder", [&] { load->modulePath = Path(77, L"/usr/lib/libother.dylib"); }},
        {"fake hashes", [&] { load->fakeHash = true; }},
        {"measured again", [&] { load->fakeHash = false; }},
        {"no identity", [&] { load->umid = UniqueModuleIdentifier(); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        ASSERT_TRUE(telemetry->consume(load.get()));
        const std::string stored = telemetryStore.snapshot().rbegin()->second;
        ecs::norv::v1::TelemetryEventLog record;
        ASSERT_TRUE(record.ParseFromString(stored));
        EXPECT_EQ(stored, record.SerializeAsString());
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Dll expected;
        ecs_management::adapters::fillEcsDll(*load, &cache, related, expected);
        EXPECT_EQ(record.dll().SerializeAsString(), expected.SerializeAsString());
        for (const std::string& hash : related.hashes()) {
            EXPECT_THAT(record.related().hash(), ::testing::Contains(hash));
        }
    }
}

// A vendor process block's first fields are made once per process and written as their bytes
// while nothing they are made of changes: after each change the stored vendor process block
// must be what the builder makes now, and the stored record protobuf's own serialisation of it.
TEST_F(EcsConvertersTest, AVendorProcessHeadMadeOnceFollowsEveryChangeOfItsProcess) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    auto subject = test_support::makeProcess(900, L"/usr/bin/tool");
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"no UUID", [] {}},
        {"a UUID", [&] { subject->uuid = utils::generateUuid(); }},
        {"nothing", [] {}},
        {"another UUID", [&] { subject->uuid = utils::generateUuid(); }},
        {"the owner", [&] { subject->owner.userName = L"ad\\bob"; }},
        {"no owner", [&] { subject->owner.userName.clear(); }},
        // Past 127 bytes a text's length takes two bytes.
        {"a long owner", [&] { subject->owner.userName = std::wstring(150, L'\u00e9'); }},
        {"an integrity level",
         [&] { subject->integrityLevel = ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_HIGH; }},
        {"another integrity level",
         [&] { subject->integrityLevel = ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_SYSTEM; }},
        {"a shortcut", [&] { subject->lnkPath = Path(64, L"/Users/bob/tool.lnk"); }},
        {"the shortcut's remainder", [&] { subject->lnkPath = Path(64, L"/Users/eve/tool.lnk"); }},
        {"no UUID again", [&] { subject->uuid.reset(); }},
    };
    // Processes of one owner, level and shortcut share what those make: one that keeps the
    // first inputs, and one made with the subject's inputs as they now are, must each be the
    // builder's too.
    const auto sibling = test_support::makeProcess(901, L"/usr/bin/tool");
    sibling->uuid = utils::generateUuid();
    std::uint32_t pid = 902;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        expectStoredVendorProcessIsTheBuilders(*telemetry, subject);
        expectStoredVendorProcessIsTheBuilders(*telemetry, sibling);
        const auto twin = test_support::makeProcess(pid++, L"/usr/bin/tool");
        twin->uuid = utils::generateUuid();
        twin->owner.userName = subject->owner.userName;
        twin->integrityLevel = subject->integrityLevel;
        twin->lnkPath = subject->lnkPath;
        expectStoredVendorProcessIsTheBuilders(*telemetry, twin);
    }
}

// A vendor process block's counts, ancestors and children are written as bytes in front of its
// libraries: after each change the stored block must be what the builder makes now, and the
// stored record protobuf's own serialisation of it.
TEST_F(EcsConvertersTest, AVendorProcessTreeAndCountsWrittenAsBytesAreTheBuildersOwn) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    const auto telemetry = telemetryOver(*configuration, telemetryStore, indicators.get());
    telemetry->enable();
    auto subject = test_support::makeProcess(900, L"/usr/bin/tool");
    const auto parent = test_support::makeProcess(20, L"/bin/zsh");
    const auto root = test_support::makeProcess(1, L"/sbin/launchd");
    std::vector<std::shared_ptr<ProcessInfo>> children;
    const auto addChild = [&](std::uint32_t pid, const std::wstring& image) {
        auto child = test_support::makeProcess(pid, image);
        child->setParent(subject, ~std::uint32_t{0});
        subject->addChild(child);
        children.push_back(child);
        return child;
    };
    const auto library = event_samples::sampleModuleIdentifier();
    ON_CALL(cache, getMetadata(library))
        .WillByDefault(Return(std::make_shared<ModuleMetadata>(library)));
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"no statistics, no tree", [] {}},
        {"excluded from performance", [&] { subject->performanceExcluded = true; }},
        {"a parent", [&] { subject->setParent(parent, ~std::uint32_t{0}); }},
        {"a grandparent with a UUID and a level",
         [&] {
             parent->setParent(root, ~std::uint32_t{0});
             root->uuid = utils::generateUuid();
             root->integrityLevel = ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_SYSTEM;
         }},
        {"a child", [&] { addChild(901, L"/bin/ls"); }},
        // Past 127 bytes a node's length takes two bytes.
        {"a child with a long name, ended",
         [&] {
             const auto child = addChild(902, L"/bin/" + std::wstring(150, L'\u00e9'));
             child->uuid = utils::generateUuid();
             child->exited = true;
         }},
        {"a library",
         [&] {
             statistics.consume(
                 event_samples::makeSample<DllLoadEvent>(subject, event_samples::kTime).get());
         }},
        // Past 127 a count takes two bytes.
        {"many queries",
         [&] {
             const auto query =
                 event_samples::makeSample<DnsResolveEvent>(subject, event_samples::kTime);
             for (int i = 0; i < 130; ++i) {
                 statistics.consume(query.get());
             }
         }},
        {"a child gone", [&] { children.erase(children.begin()); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        expectStoredVendorProcessIsTheBuilders(*telemetry, subject);
    }
    // The cases above reached what they mean to.
    const ecs::norv::v1::TelemetryEventLog last = storedWriteOf(*telemetry, subject);
    EXPECT_EQ(last.norv().process().ancestors_size(), 2);
    EXPECT_EQ(last.norv().process().children_size(), 1);
    EXPECT_EQ(last.norv().process().loaded_libraries_size(), 1);
    EXPECT_EQ(last.norv().process().dns_query_count(), 130u);
}

// A cloud service that knows no module, counting the modules it is asked about.
class UnansweringCloud final : public cloudutils::ICloudUtils {
public:
    std::int32_t queryBatch(
        std::span<const UniqueModuleIdentifier> ids,
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>*) override {
        for (const UniqueModuleIdentifier& id : ids) {
            ++asked[id];
        }
        return 5000;
    }
    std::unordered_map<UniqueModuleIdentifier, int> asked;
};

// Over the agent's own cache, which signals its changes, a process's field set and its
// libraries' entries are used again while nothing changed: after each change of a module
// entry, a library's reputation or the libraries loaded, the stored blocks must be what the
// builder makes now. Where nothing changed, the cache's generation stood through the record
// and the builder, so that nothing else made the record new.
TEST_F(EcsConvertersTest, BlocksKeptWhileTheCacheStandsFollowEveryChangeOfItsModules) {
    const auto over = convertersOverRealCache();
    ModuleInfoCache& modules = over->modules;
    const auto& telemetry = over->telemetry;
    const auto image =
        UniqueModuleIdentifier::fromHexText("00112233445566778899AABBCCDDEEFF00112233", 40);
    const auto subject =
        test_support::makeProcess(900, L"/usr/bin/tool", 1700000000000000, image, L"-v");
    const auto library = event_samples::sampleModuleIdentifier();
    const auto other =
        UniqueModuleIdentifier::fromHexText("FFEEDDCCBBAA99887766554433221100FFEEDDCC", 40);
    const auto loadOf = [&](const UniqueModuleIdentifier& id) { countLoad(subject, id); };
    const auto setSize = [&](const UniqueModuleIdentifier& id, std::uint64_t size) {
        modules.updateModuleMetadata(id, [size](ModuleMetadata* record) {
            record->fileSize = size;
            return true;
        });
    };
    loadOf(library);
    struct Step {
        const char* name;
        std::function<void()> change;
        bool nothingChanged;
    };
    const std::vector<Step> steps{
        {"the first record", [] {}, false},
        {"nothing", [] {}, true},
        {"the library's entry", [&] { setSize(library, 4096); }, false},
        {"nothing again", [] {}, true},
        {"the library's entry changed", [&] { setSize(library, 8192); }, false},
        {"the library's reputation",
         [&] {
             modules.updateModuleNimbra(library, cloudutils::CloudData(12, 9, std::nullopt, 3),
                                        utils::systemNow(), 1, true);
         },
         false},
        {"nothing with reputation", [] {}, true},
        {"the image's entry",
         [&] {
             modules.updateModuleMetadata(image, [](ModuleMetadata* record) {
                 record->processSignType = ModuleSignType::Valid;
                 return true;
             });
         },
         false},
        {"a second library", [&] { loadOf(other); }, false},
        {"nothing after both", [] {}, true},
        {"the second library's entry", [&] { setSize(other, 1); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const std::optional<std::uint64_t> before = modules.changeGeneration();
        const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*telemetry, subject);
        const auto expected = ecs_management::adapters::norvProcessFrom(
            subject, &modules, ecs_management::adapters::imageIdentifierOf(*subject), &statistics);
        EXPECT_EQ(record.norv().process().SerializeAsString(), expected->SerializeAsString());
        ecs_management::adapters::RelatedValues related;
        ecs::v8::Process expectedProcess;
        ecs_management::adapters::fillEcsProcess(&modules, *subject, related, expectedProcess);
        EXPECT_EQ(record.process().SerializeAsString(), expectedProcess.SerializeAsString());
        // A load of the library: its field set as made now.
        auto load = event_samples::makeSample<DllLoadEvent>(subject, event_samples::kTime);
        load->umid = library;
        const ecs::norv::v1::TelemetryEventLog loadRecord = storedRecordOf(*telemetry, *load);
        ecs::v8::Dll expectedDll;
        ecs_management::adapters::fillEcsDll(*load, &modules, related, expectedDll);
        EXPECT_EQ(loadRecord.dll().SerializeAsString(), expectedDll.SerializeAsString());
        if (step.nothingChanged) {
            EXPECT_EQ(modules.changeGeneration(), before);
        }
    }
    const ecs::norv::v1::TelemetryEventLog last = storedWriteOf(*telemetry, subject);
    EXPECT_EQ(last.norv().process().loaded_libraries_size(), 2);
}

// A library with an entry but no reputation may have the cloud service asked at any record, as
// the cache spaces its queries: each record past the spacing asks again, also after records
// that asked nothing.
TEST_F(EcsConvertersTest, ALibraryWithoutReputationHasTheCacheAskedAtEveryRecord) {
    UnansweringCloud cloud;
    std::int64_t micros = 1'700'000'000'000'000;
    ModuleInfoCache modules(
        100, std::make_shared<NiceMock<MockModuleInfoStorage>>(), &cloud, nullptr,
        [&micros] { return utils::TimePoint(std::chrono::microseconds(micros)); });
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore, &modules);
    const auto telemetry =
        telemetryOver(*configuration, telemetryStore, indicators.get(), &modules);
    telemetry->enable();
    const auto library = event_samples::sampleModuleIdentifier();
    statistics.consume(
        event_samples::makeSample<DllLoadEvent>(process, event_samples::kTime).get());
    modules.updateModuleMetadata(library, [](ModuleMetadata*) { return true; });
    // Each round's second record comes within the spacing and asks nothing of the service.
    for (int round = 0; round < 3; ++round) {
        micros += 901'000'000;
        storedWriteOf(*telemetry, process);
        micros += 1'000'000;
        storedWriteOf(*telemetry, process);
    }
    EXPECT_EQ(cloud.asked[library], 3);
}

// Fields taken out of a record and written back in as their bytes must land where protobuf
// writes them: before, between and after the record's own fields, with tags of two bytes
// (numbers past 15) and lengths of two (bodies past 127 bytes), and as whole entries of a
// repeated field, also past fields the splice does not read. Protobuf's serialisation of the
// whole record is the reference. One output text goes through every case, as the converter
// reuses its texts: what a longer record left in it must not show.
struct EcsLentFieldSplicer : ecs_management::EventsStorageDiagnosticsHandler {
    using EventsStorageDiagnosticsHandler::serializeWithLentFields;
};

TEST(EcsLentFieldSplice, LentFieldsLandWhereProtobufWritesThem) {
    using Handler = EcsLentFieldSplicer;
    ecs::norv::v1::TelemetryEventLog whole;
    whole.mutable_agent()->set_name("agent");
    whole.mutable_event()->set_action(std::string(300, 'a'));
    whole.mutable_process()->set_name("name");
    whole.mutable_norv()->mutable_process()->set_id(std::string(200, 'n'));
    whole.mutable_volume();  // an empty field set: a tag and a zero length
    const std::string expected = whole.SerializeAsString();
    const auto bodyOf = [](const google::protobuf::MessageLite& message) {
        return message.SerializeAsString();
    };
    const std::string agent = bodyOf(whole.agent());
    const std::string event = bodyOf(whole.event());
    const std::string process = bodyOf(whole.process());
    const std::string norv = bodyOf(whole.norv());
    const std::string volume = bodyOf(whole.volume());
    using Record = ecs::norv::v1::TelemetryEventLog;
    struct Case {
        const char* name;
        std::vector<Handler::LentField> lent;  // in any order
    };
    const std::vector<Case> cases{
        {"none", {}},
        {"first", {{Record::kAgentFieldNumber, agent}}},
        {"between", {{Record::kProcessFieldNumber, process}}},
        {"two-byte tag", {{Record::kNorvFieldNumber, norv}}},
        {"last, empty", {{Record::kVolumeFieldNumber, volume}}},
        {"all, unordered",
         {{Record::kVolumeFieldNumber, volume},
          {Record::kAgentFieldNumber, agent},
          {Record::kNorvFieldNumber, norv},
          {Record::kEventFieldNumber, event},
          {Record::kProcessFieldNumber, process}}},
    };
    std::string out(4096, '#');
    for (const Case& row : cases) {
        Record rest = whole;
        for (const Handler::LentField& field : row.lent) {
            const google::protobuf::FieldDescriptor* descriptor =
                Record::descriptor()->FindFieldByNumber(field.number);
            ASSERT_NE(descriptor, nullptr) << row.name;
            rest.GetReflection()->ClearField(&rest, descriptor);
        }
        Handler::serializeWithLentFields(rest, row.lent.data(), row.lent.size(), out);
        EXPECT_EQ(out, expected) << row.name;
    }

    // Whole entries of a repeated field, tags included, lent by the field's number; the
    // vendor process's libraries also as the field that goes after all others unread, past
    // the ancestors' entries and the counters.
    ecs::norv::v1::Process withLibraries;
    withLibraries.set_id("id");
    withLibraries.set_network_connection_count(3);
    withLibraries.add_ancestors()->set_name("launcher");
    withLibraries.add_ancestors()->set_name(std::string(200, 'a'));
    withLibraries.add_loaded_libraries()->set_id(std::string(150, 'p'));
    withLibraries.add_loaded_libraries()->set_id("q");
    const std::string entriesExpected = withLibraries.SerializeAsString();
    ecs::norv::v1::Process withoutLibraries = withLibraries;
    withoutLibraries.clear_loaded_libraries();
    const std::string withoutBytes = withoutLibraries.SerializeAsString();
    ASSERT_TRUE(entriesExpected.starts_with(withoutBytes));
    const std::string entries = entriesExpected.substr(withoutBytes.size());
    for (const bool last : {false, true}) {
        const Handler::LentField libraries{ecs::norv::v1::Process::kLoadedLibrariesFieldNumber,
                                           entries, false, last};
        Handler::serializeWithLentFields(withoutLibraries, &libraries, 1, out);
        EXPECT_EQ(out, entriesExpected) << "last " << last;
    }
    // The converter lends the libraries as the last field: no field of the vendor process
    // may have a higher number.
    const google::protobuf::Descriptor* vendorProcess = ecs::norv::v1::Process::descriptor();
    for (int i = 0; i < vendorProcess->field_count(); ++i) {
        EXPECT_LE(vendorProcess->field(i)->number(),
                  ecs::norv::v1::Process::kLoadedLibrariesFieldNumber)
            << vendorProcess->field(i)->name();
    }
}

// Processes that load the same libraries share what their entries are made of while the cache
// stands: each record's vendor process block must still be what the builder makes of its own
// process and set, after each change of the cache or of one process's set.
TEST_F(EcsConvertersTest, LibraryEntriesSharedByProcessesFollowTheCacheAndEachProcessSet) {
    const auto over = convertersOverRealCache();
    ModuleInfoCache& modules = over->modules;
    const auto& telemetry = over->telemetry;
    const auto library = event_samples::sampleModuleIdentifier();
    const auto other =
        UniqueModuleIdentifier::fromHexText("FFEEDDCCBBAA99887766554433221100FFEEDDCC", 40);
    std::vector<std::shared_ptr<ProcessInfo>> subjects;
    for (const std::vector<UniqueModuleIdentifier>& loads :
         std::vector<std::vector<UniqueModuleIdentifier>>{
             {library}, {library}, {other}, {library, other}, {other, library}, {}}) {
        subjects.push_back(
            test_support::makeProcess(900 + static_cast<std::uint32_t>(subjects.size())));
        for (const UniqueModuleIdentifier& id : loads) {
            countLoad(subjects.back(), id);
        }
    }
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"the first records", [] {}},
        {"nothing", [] {}},
        {"the library's entry",
         [&] {
             modules.updateModuleMetadata(library, [](ModuleMetadata* record) {
                 record->fileSize = 4096;
                 return true;
             });
         }},
        {"the library's reputation",
         [&] {
             modules.updateModuleNimbra(library, cloudutils::CloudData(12, 9, std::nullopt, 3),
                                        utils::systemNow(), 1, true);
         }},
        {"another library for the first process", [&] { countLoad(subjects[0], other); }},
        {"a library for the last process", [&] { countLoad(subjects.back(), library); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        for (const std::shared_ptr<ProcessInfo>& subject : subjects) {
            SCOPED_TRACE(subject->pid);
            const ecs::norv::v1::TelemetryEventLog record = storedWriteOf(*telemetry, subject);
            const auto expected = ecs_management::adapters::norvProcessFrom(
                subject, &modules, ecs_management::adapters::imageIdentifierOf(*subject),
                &statistics);
            EXPECT_EQ(record.norv().process().SerializeAsString(), expected->SerializeAsString());
        }
    }
}

// The counter has seen each alarm before the converter: only the first of a rule for a process
// becomes a record. Malware alarms have no such memory.
TEST_F(EcsConvertersTest, ARuleAlarmIsStoredOncePerRuleAndProcessAndMalwareEveryTime) {
    const auto configuration = makeConfiguration();
    const auto indicators = indicatorsOver(*configuration, indicatorsStore);
    indicators->enable();
    auto first = event_samples::makeSample<RuleActivatedAlarmEvent>(process, event_samples::kTime);
    auto again = event_samples::makeSample<RuleActivatedAlarmEvent>(process, event_samples::kTime);
    auto otherRule =
        event_samples::makeSample<RuleActivatedAlarmEvent>(process, event_samples::kTime);
    otherRule->ruleId = first->ruleId + 1;
    auto otherProcess = event_samples::makeSample<RuleActivatedAlarmEvent>(
        test_support::makeProcess(813, L"/usr/bin/zsh"), event_samples::kTime);

    EXPECT_TRUE(countedThenConverted(*indicators, *first));
    EXPECT_FALSE(countedThenConverted(*indicators, *again));
    EXPECT_TRUE(countedThenConverted(*indicators, *otherRule));
    EXPECT_TRUE(countedThenConverted(*indicators, *otherProcess));
    EXPECT_EQ(indicatorsStore.snapshot().size(), 3u);

    auto malware = event_samples::makeSample<MalwareAlarmEvent>(process, event_samples::kTime);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(countedThenConverted(*indicators, *malware));
    }
    EXPECT_EQ(indicatorsStore.snapshot().size(), 6u);
}

// Frequency 2: records 1 and 2 store plainly, record 3 runs the diagnostics first, and so on.
TEST_F(EcsConvertersTest, DiagnosticsRunOncePerFrequencyPlusOneRecords) {
    struct Row {
        const char* setting;
        bool telemetry;
    };
    for (const Row row : {Row{"[Ecs]\nIndicatorsDiagnosticsFrequency=2\n", false},
                          Row{"[Ecs]\nTelemetryDiagnosticsFrequency=2\n", true}}) {
        SCOPED_TRACE(row.setting);
        const auto configuration = makeConfiguration(row.setting);
        StrictMock<MockRewindableStorage> store;
        {
            InSequence order;
            for (int record = 1; record <= 7; ++record) {
                if (record == 3 || record == 6) {
                    EXPECT_CALL(store, diagnostics());
                }
                EXPECT_CALL(store, append(::testing::SizeIs(1))).WillOnce(Return(record));
            }
        }
        const auto indicators = indicatorsOver(*configuration, store);
        const auto telemetry = telemetryOver(*configuration, store, nullptr);
        IControllableConsumer& converter = row.telemetry ? *telemetry : *indicators;
        converter.enable();
        std::unique_ptr<BaseEvent> event;
        if (row.telemetry) {
            event = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
        } else {
            event = event_samples::makeSample<MalwareAlarmEvent>(process, event_samples::kTime);
        }
        for (int record = 1; record <= 7; ++record) {
            EXPECT_TRUE(converter.consume(event.get())) << record;
        }
        ::testing::Mock::VerifyAndClearExpectations(&store);
    }
}

// Records stored from several threads at once still run the diagnostics exactly once per
// frequency-plus-one records: each record's count and the reset are one step.
TEST(EcsStorageDiagnostics, RecordsStoredFromSeveralThreadsRunThemOncePerFrequencyPlusOne) {
    struct Handler : ecs_management::EventsStorageDiagnosticsHandler {
        using EventsStorageDiagnosticsHandler::EventsStorageDiagnosticsHandler;
        using EventsStorageDiagnosticsHandler::storeRecord;
    };
    constexpr int kThreads = 4;
    constexpr int kRecordsEach = 3000;
    NiceMock<MockRewindableStorage> store;
    EXPECT_CALL(store, diagnostics()).Times(kThreads * kRecordsEach / 3);
    Handler handler(&store, 2);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&handler] {
            ecs::norv::v1::TelemetryEventLog record;
            record.mutable_event()->set_action("stored");
            for (int i = 0; i < kRecordsEach; ++i) {
                handler.storeRecord(record, nullptr, 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST_F(EcsConvertersTest, ARecordTheStoreRefusesForItsSizeIsDroppedAndTheVisitStillSucceeds) {
    const auto configuration = makeConfiguration();
    test_support::InMemoryRewindableStorage tiny(&log, 16);
    const auto telemetry = telemetryOver(*configuration, tiny, nullptr);
    telemetry->enable();
    const auto event = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
    EXPECT_TRUE(telemetry->consume(event.get()));
    EXPECT_TRUE(tiny.snapshot().empty());
    EXPECT_THAT(log.messagesAt(ReportingLevelError),
                ::testing::Contains(::testing::HasSubstr("exceeds max value - discarding")));
}

// The fan-out calls every stage in order whatever the earlier ones answered, and answers true
// when any did; one converter on is enough for all four to run.
TEST_F(EcsConvertersTest, TheFanOutCallsEveryStageInOrderAndAnswersAnyOfThem) {
    struct Row {
        bool statistics;
        bool indicators;
        bool telemetry;
    };
    for (const Row row : {Row{false, false, false}, Row{true, false, false},
                          Row{false, true, false}, Row{false, false, true}}) {
        NiceMock<MockControllableConsumer> statisticsStage;
        NiceMock<MockControllableConsumer> indicators;
        NiceMock<MockControllableConsumer> telemetry;
        ON_CALL(indicators, isEnabled()).WillByDefault(Return(false));
        ON_CALL(telemetry, isEnabled()).WillByDefault(Return(true));
        const auto fanOut = createEcsEventsControllableConverter(&collector, &statisticsStage,
                                                                 &indicators, &telemetry);
        MachineDataEvent machineData(event_samples::kTime);
        machineData.osData =
            MachineOsData(machine_data::OsVersion("14.2.1 23C71"), 1, 1, std::string("macOS"),
                          false, std::vector<machine_data::InterfaceData>{});
        InSequence order;
        EXPECT_CALL(statisticsStage, consume(&machineData)).WillOnce(Return(row.statistics));
        EXPECT_CALL(indicators, consume(&machineData)).WillOnce(Return(row.indicators));
        EXPECT_CALL(telemetry, consume(&machineData)).WillOnce(Return(row.telemetry));
        // The collector itself answers true for machine data: only a plain event shows the
        // other stages' answers.
        EXPECT_TRUE(fanOut->consume(&machineData));
        EXPECT_TRUE(collector.machineData().has_value());

        const auto plain = event_samples::makeSample<ProcessEvent>(process, event_samples::kTime);
        EXPECT_CALL(statisticsStage, consume(plain.get())).WillOnce(Return(row.statistics));
        EXPECT_CALL(indicators, consume(plain.get())).WillOnce(Return(row.indicators));
        EXPECT_CALL(telemetry, consume(plain.get())).WillOnce(Return(row.telemetry));
        EXPECT_EQ(fanOut->consume(plain.get()), row.statistics || row.indicators || row.telemetry);
    }
}

}  // namespace
