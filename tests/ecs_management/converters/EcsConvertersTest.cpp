// The agent's ECS converters and their fan-out: switched off until a setting or the product's
// request, kept on across restarts, one record per converted event (one per rule and process
// for rule alarms), diagnostics once per frequency-plus-one records, oversized records left to
// the store. The records' bytes and the blocks kept between records have files of their own
// (EcsConvertersBytesTest.cpp, EcsConvertersKeptBlocksTest.cpp), so that each unit stays small.

#include "ecs_management/converters/EcsConverters.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/EcsEventClassSamples.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/converters/EcsConverterVisitors.h"
#include "ecs_management/converters/EcsConvertersFixture.h"
#include "support/InMemoryRewindableStorage.h"
#include "support/MockControllableConsumer.h"
#include "support/MockReporting.h"
#include "support/MockRewindableStorage.h"

namespace {

using ecs_converters_test::EcsConvertersTest;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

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
