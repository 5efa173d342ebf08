// What the telemetry converter writes in as bytes, or builds into the record it stored last:
// every field set and block of a stored record must be the one the builder makes on the heap,
// for every converted class and whatever record came before, and the stored record protobuf's
// own serialisation of it.

#include "ecs_management/converters/EcsConverters.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ecs/norv/v1/executable.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs/v8/dll.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/EcsEventClassSamples.h"
#include "ecs_management/EcsTestEndpoint.h"
#include "ecs_management/adapters/EcsAdapters.h"
#include "ecs_management/converters/DummyIGroupsManager.h"
#include "ecs_management/converters/EcsConvertersFixture.h"

namespace {

using ecs_converters_test::EcsConvertersTest;
using ::testing::_;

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

}  // namespace
