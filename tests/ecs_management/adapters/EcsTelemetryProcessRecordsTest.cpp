#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/host.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/adapters/EcsTelemetryFrame.h"
#include "support/ProcessTestSupport.h"
#include "support/Protoc.h"
#include "support/PythonOracle.h"
#include "tests/ecs_management/adapters/EcsRepeatedTexts.h"
#include "tests/support/MockGroupsManager.h"
#include "tests/support/MockModuleInfo.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::NiceMock;
using ::testing::Return;

const char* const kRecordSha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

class TelemetryProcessRecords : public ::testing::Test {
public:
    TelemetryProcessRecords() {
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &groups;
        ctx.machineIdentity = &machine;
        target->uuid = boost::uuids::uuid{{7}};
    }

    template <typename Event>
    ecs::norv::v1::TelemetryEventLog recordOf(const Event& event) {
        return norvTelemetryEventLogFrom<Event>(&event, ctx);
    }

    NiceMock<MockModuleInfoCache> cache;
    NiceMock<MockGroupsManager> groups;
    MachineInfo machine{L"mac-01.corp", NodeInfo::Uuid(boost::uuids::uuid{{0xab}})};
    EventLogAdapterCtx ctx;
    std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
    std::shared_ptr<ProcessInfo> target = test_support::makeProcess(900, L"/usr/bin/victim");
};

struct TelemetryKindRow {
    const char* name;
    std::function<ecs::norv::v1::TelemetryEventLog(TelemetryProcessRecords&)> build;
    const char* action;
    std::vector<std::string> categories;
    std::vector<std::string> types;
    const char* telemetryEvent;
    // The vendor telemetry block without its `event`, in protobuf's short text form.
    std::string detail;
};

template <typename Event>
std::function<ecs::norv::v1::TelemetryEventLog(TelemetryProcessRecords&)> telemetryBuild(
    std::function<void(Event&, TelemetryProcessRecords&)> fill) {
    return [fill](TelemetryProcessRecords& test) {
        auto event = event_samples::makeSample<Event>(test.process, event_samples::kTime);
        fill(*event, test);
        return norvTelemetryEventLogFrom<Event>(event.get(), test.ctx);
    };
}

auto processCode(std::uint32_t code) {
    return telemetryBuild<ProcessEvent>([code](ProcessEvent& e, auto&) { e.type = code; });
}
auto referenceType(std::int32_t code) {
    return telemetryBuild<DllLoadEvent>([code](DllLoadEvent& e, auto&) { e.type = code; });
}
auto injection(std::int32_t code, bool withTarget) {
    return telemetryBuild<CodeInjectionEvent>(
        [code, withTarget](CodeInjectionEvent& e, TelemetryProcessRecords& test) {
            e.type = code;
            if (withTarget) {
                e.targetProcess = test.target;
            }
        });
}
auto driverOperation(std::uint32_t code, bool substituted) {
    return telemetryBuild<DriverEvent>([code, substituted](DriverEvent& e, auto&) {
        e.type = code;
        e.driverPath = Path(64, L"/library/extensions/x.kext");
        e.umid = event_samples::sampleModuleIdentifier();
        e.fakeHash = substituted;
    });
}
auto apiCall(std::uint16_t code) {
    return telemetryBuild<SystemApiCallEvent>(
        [code](SystemApiCallEvent& e, auto&) { e.type = code; });
}
auto barrier(std::uint32_t code) {
    return telemetryBuild<BehavioralEvent>([code](BehavioralEvent& e, auto&) { e.type = code; });
}

const std::vector<TelemetryKindRow>& telemetryKindRows() {
    const std::vector<std::string> process{"process"};
    const std::vector<std::string> start{"start"};
    const std::vector<std::string> end{"end"};
    const std::string driverHash = std::string("driver { path: \"/library/extensions/x.kext\" ") +
                                   "hash { sha1: \"" + kRecordSha1 + "\" } }";
    static const std::vector<TelemetryKindRow> rows{
        {"process 1", processCode(1), "process-started", process, start, "CreateProcess", ""},
        {"process 2", processCode(2), "process-ended", process, end, "ProcessTerminate", ""},
        {"process 3", processCode(3), "process-started", process, start, "Process/DCStart", ""},
        {"process 4", processCode(4), "process-ended", process, end, "Process/DCEnd", ""},
        {"process 5", processCode(5), "process-started", process, start, "Process/Created", ""},
        {"process 6", processCode(6), "process-started", process, start, "Process/DCCreated", ""},
        {"process 7", processCode(7), "process-started", process, start, "", ""},
        {"process 39", processCode(39), "process-started", process, start, "Process/Zombie", ""},
        {"process 40", processCode(40), "process-started", process, start, "Process/PosixExec", ""},
        {"open process, top bit",
         telemetryBuild<OpenProcessEvent>([](OpenProcessEvent& e, TelemetryProcessRecords& test) {
             e.processAccessRights = static_cast<std::int32_t>(0x80001000u);
             e.targetProcess = test.target;
         }),
         "process-accessed",
         process,
         {"access"},
         "OpenProcess",
         "open_process { access_level: \"-2147479552\" target { id: "
         "\"07000000-0000-0000-0000-000000000000\" name: \"victim\" pid: 900 } }"},
        {"open process, no target",
         telemetryBuild<OpenProcessEvent>(
             [](OpenProcessEvent& e, auto&) { e.processAccessRights = 16; }),
         "process-accessed",
         process,
         {"access"},
         "OpenProcess",
         "open_process { access_level: \"16\" }"},
        {"reference 0", referenceType(0), "library-loaded", {"library"}, start, "DllLoad", ""},
        {"reference 1",
         referenceType(1),
         "library-loaded",
         {"library"},
         start,
         "DllLoad (Imported)",
         ""},
        {"reference 2",
         referenceType(2),
         "library-loaded",
         {"library"},
         start,
         "DllLoad (Imported (DC))",
         ""},
        {"reference 3",
         referenceType(3),
         "library-loaded",
         {"library"},
         start,
         "DllLoad (Loaded)",
         ""},
        {"module drop",
         telemetryBuild<ModuleDropEvent>([](ModuleDropEvent&, auto&) {}),
         "executable-dropped",
         {"file"},
         {"creation"},
         "ModuleDrop",
         ""},
        {"injection -1",
         injection(-1, true),
         "process-injected",
         {"api", "process"},
         {"change"},
         "CodeInjection (Unknown)",
         "code_injection { method: \"Unknown\" target { id: "
         "\"07000000-0000-0000-0000-000000000000\" name: \"victim\" pid: 900 } }"},
        {"injection 2",
         injection(2, false),
         "process-injected",
         {"api", "process"},
         {"change"},
         "CodeInjection (ApcQueue)",
         "code_injection { method: \"ApcQueue\" }"},
        {"injection 3",
         injection(3, false),
         "process-injected",
         {"api", "process"},
         {"change"},
         "CodeInjection",
         "code_injection { method: \"\" }"},
        {"driver 0",
         driverOperation(0, false),
         "driver-loaded",
         {"driver", "process"},
         start,
         "Driver (Load)",
         driverHash},
        {"driver 1",
         driverOperation(1, false),
         "driver-unloaded",
         {"driver", "process"},
         end,
         "Driver (Unload)",
         driverHash},
        {"driver 2, substituted id",
         driverOperation(2, true),
         "driver-unloaded",
         {"driver", "process"},
         end,
         "Driver",
         "driver { path: \"/library/extensions/x.kext\" }"},
        {"api 13", apiCall(13), "api-called", {"api"}, {}, "SystemApiCall", "api { name: \"\" }"},
        {"api 21845",
         apiCall(21845),
         "api-called",
         {"api"},
         {"creation"},
         "SystemApiCall (RawSocketCreated)",
         "api { name: \"RawSocketCreated\" }"},
        {"api 21846",
         apiCall(21846),
         "api-called",
         {"api"},
         {"info"},
         "SystemApiCall (SocketFilterAttached)",
         "api { name: \"SocketFilterAttached\" }"},
        {"barrier 0",
         barrier(0),
         "multiple-files-changed",
         {"file"},
         {"change"},
         "ProcessBehavior (Unknown)",
         "process_behavior { type: \"MultipleFilesChanged\" barrier_type: \"Unknown\" }"},
        {"barrier 10",
         barrier(10),
         "multiple-files-changed",
         {"file"},
         {"change"},
         "ProcessBehavior",
         "process_behavior { type: \"MultipleFilesChanged\" barrier_type: \"\" }"},
    };
    return rows;
}

using ecs_test_support::textsOf;

TEST_F(TelemetryProcessRecords, EachKindAndCodeFromItsTables) {
    for (const TelemetryKindRow& row : telemetryKindRows()) {
        SCOPED_TRACE(row.name);
        const ecs::norv::v1::TelemetryEventLog record = row.build(*this);
        EXPECT_EQ(record.event().action(), row.action);
        EXPECT_EQ(textsOf(record.event().category()), row.categories);
        EXPECT_EQ(textsOf(record.event().type()), row.types);
        EXPECT_EQ(record.event().dataset(), "norv.telemetry");
        ASSERT_TRUE(record.norv().has_telemetry());
        EXPECT_TRUE(record.norv().telemetry().has_event());
        EXPECT_EQ(record.norv().telemetry().event(), row.telemetryEvent);
        ecs::norv::v1::Telemetry detail = record.norv().telemetry();
        detail.clear_event();
        EXPECT_EQ(detail.ShortDebugString(), row.detail);

        const std::string kind = row.action;
        EXPECT_EQ(record.has_dll(), kind == "library-loaded");
        EXPECT_EQ(record.has_file(), kind == "executable-dropped" || kind.starts_with("driver"));
        EXPECT_FALSE(record.has_destination() || record.has_network() || record.has_registry() ||
                     record.has_source() || record.has_url());
        EXPECT_EQ(record.timestamp().seconds(), 1'700'000'000);
        EXPECT_TRUE(record.norv().has_process());
        EXPECT_THAT(textsOf(record.norv().host().group_path()), ElementsAre("All"));
    }
}

TEST_F(TelemetryProcessRecords, WithoutAProcessTheVendorBlockHasHostAndTelemetryOnly) {
    BehavioralEvent event(nullptr, event_samples::kTime);
    const auto record = recordOf(event);
    EXPECT_FALSE(record.has_process());
    EXPECT_TRUE(record.has_agent() && record.has_event() && record.has_host() && record.has_ecs() &&
                record.has_timestamp());
    ecs::norv::v1::TelemetryEventLog_NorvExtension expected;
    *expected.mutable_host() = record.norv().host();
    *expected.mutable_telemetry() = record.norv().telemetry();
    EXPECT_EQ(record.norv().SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(record.norv().host().id(), "ab000000-0000-0000-0000-000000000000");
}

TEST_F(TelemetryProcessRecords, LibraryPathIsTheRemainderAndFilePathTheFullText) {
    const Path path = Path::fromText(L"%DESKTOPMAC%/lib/a.dylib", 1);
    ASSERT_NE(path.toString(false), path.remainderW());
    DllLoadEvent load(process, event_samples::kTime, 3, Path(path), UniqueModuleIdentifier(),
                      false);
    ModuleDropEvent drop(process, event_samples::kTime, UniqueModuleIdentifier());
    drop.path = path;

    EXPECT_EQ(recordOf(load).dll().path(), utils::wideToUtf8(path.remainderW()));
    EXPECT_EQ(recordOf(drop).file().path(), utils::wideToUtf8(path.toString(false)));
}

TEST_F(TelemetryProcessRecords, DriverHashesReachRelatedOnce) {
    DriverEvent event(process, event_samples::kTime);
    event.driverPath = Path(64, L"/library/extensions/x.kext");
    event.umid = event_samples::sampleModuleIdentifier();
    const auto record = recordOf(event);
    EXPECT_EQ(record.file().hash().sha1(), kRecordSha1);
    EXPECT_EQ(record.norv().telemetry().driver().hash().sha1(), kRecordSha1);
    EXPECT_THAT(textsOf(record.related().hash()), ElementsAre(kRecordSha1));

    event.fakeHash = true;
    const auto substituted = recordOf(event);
    EXPECT_FALSE(substituted.file().has_hash());
    EXPECT_FALSE(substituted.norv().telemetry().driver().has_hash());
    EXPECT_FALSE(substituted.has_related() && substituted.related().hash_size() > 0);
}

// Every row's record through outside readers: protoc decodes the bytes against the schema
// files, and python's jsonschema checks our JSON against the keys the records may carry.
TEST_F(TelemetryProcessRecords, OutsideReadersAcceptEveryRecord) {
    test_support::TempDir dir;
    std::string files;
    int index = 0;
    for (const TelemetryKindRow& row : telemetryKindRows()) {
        const ecs::norv::v1::TelemetryEventLog record = row.build(*this);
        const std::string decoded = test_support::runProtocOn(
            "ecs/norv/v1/telemetry_event_log.proto", "--decode=ecs.norv.v1.TelemetryEventLog",
            record.SerializeAsString(), {".", "ecs/third_party"});
        EXPECT_THAT(decoded, ::testing::HasSubstr(row.action)) << row.name;
        std::string json;
        ASSERT_TRUE(google::protobuf::util::MessageToJsonString(record, &json).ok());
        const auto file = dir.path() / (std::to_string(index++) + ".json");
        test_support::writeFile(file, json);
        files += "'" + file.string() + "',";
    }
    const std::string verdict = test_support::runPython(
        "import json, jsonschema\n"
        "schema = json.load(open('" +
        test_support::dataPath("ecs/telemetry_process_records.schema.json") +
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
    EXPECT_EQ(verdict, "valid\n");
}

}  // namespace

namespace {

// The `event` field set written as bytes must be protobuf's serialisation of the field set the
// frame builds of the same values: texts empty or past 127 bytes, no categories or types, and
// creation times with either number zero and before 1970 (negative seconds).
TEST(TelemetryEventBytes, AreProtobufsSerialisationOfTheFrameFieldSet) {
    struct Case {
        const char* name;
        std::string action;
        ecs_management::EcsTextList categories;
        ecs_management::EcsTextList types;
        std::int64_t micros;
    };
    const std::vector<Case> cases{
        {"typical", "file-modified", {"file"}, {"change"}, 1'700'000'000'123'456},
        {"empty action, no lists", "", {}, {}, 1'700'000'000'000'000},
        {"the epoch", "a", {"file", "process"}, {"start", "end"}, 0},
        {"nanos alone", std::string(200, 'x'), {std::string(130, 'c')}, {"t"}, 1},
        {"before 1970", "b", {"network"}, {}, -1},
        {"long before", "c", {}, {"info"}, -62'135'596'800'000'000},
    };
    for (const Case& row : cases) {
        const utils::TimePoint created = utils::toTimePoint(row.micros);
        ecs::v8::Event expected;
        expected.set_action(row.action);
        for (const std::string& category : row.categories) {
            expected.add_category(category);
        }
        for (const std::string& type : row.types) {
            expected.add_type(type);
        }
        utils::setProtoTimestamp(*expected.mutable_created(), created);
        setTelemetryEventConstants(expected);
        std::string bytes = "kept";
        appendTelemetryEventBytes(row.action, row.categories, row.types, created, bytes);
        EXPECT_EQ(bytes, "kept" + expected.SerializeAsString()) << row.name;

        // Made in pieces, the texts' around the time once for many records, the constant texts
        // with those behind the time.
        std::string head = "h";
        appendTelemetryEventHeadBytes(row.action, row.categories, head);
        std::string tail = "t" + ecsTelemetryEventConstantBytes();
        appendTelemetryEventTailBytes(row.types, tail);
        std::string pieced = "kept";
        appendTelemetryEventBytes(std::string_view(head).substr(1), created,
                                  std::string_view(tail).substr(1), pieced);
        EXPECT_EQ(pieced, "kept" + expected.SerializeAsString()) << row.name;

        // Lent as the three pieces the converter writes one after the other.
        EcsLentEventPieces pieces;
        setTelemetryEventPieces(std::string_view(head).substr(1), created,
                                std::string_view(tail).substr(1), pieces);
        std::string lent = "stale";
        pieces.assignTo(lent);
        EXPECT_EQ(lent, expected.SerializeAsString()) << row.name;
        EXPECT_EQ(pieces.size(), lent.size()) << row.name;
    }
}

// One entry written with one time after another keeps the seconds' bytes of the last time for
// the next of the same second: each entry must still be protobuf's serialisation of its time,
// whatever came before it (another second, no seconds, another field).
TEST(WireTimeEntry, IsProtobufsEntryOfEachTimeWhateverCameBefore) {
    struct Case {
        int field;
        std::int64_t micros;
    };
    const std::vector<Case> times{
        {1, 1'700'000'000'123'456},
        {1, 1'700'000'000'999'999},
        {1, 1'700'000'000'000'000},
        {6, 1'700'000'000'000'001},
        {1, 1'700'000'001'000'000},
        {1, 1'700'000'000'500'000},
        {1, 0},
        {1, 7},
        {1, -1},
        {1, -1'000'000},
        {1, 1'700'000'000'000'000},
        {3, 1'700'000'000'000'000},
    };
    EcsWireTimeEntry entry;
    for (const Case& row : times) {
        setWireTimeEntry(entry, row.field, utils::toTimePoint(row.micros));
        google::protobuf::Timestamp expected;
        utils::setProtoTimestamp(expected, utils::toTimePoint(row.micros));
        const std::string body = expected.SerializeAsString();
        const std::string whole =
            std::string{static_cast<char>(row.field << 3 | 2), static_cast<char>(body.size())} +
            body;
        EXPECT_EQ(entry.entry(), whole) << row.field << " " << row.micros;
    }
}

}  // namespace
