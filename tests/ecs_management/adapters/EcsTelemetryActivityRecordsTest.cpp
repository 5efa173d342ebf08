/*
 * Checks the telemetry records made from script, WMI, service, scheduled task, virtual disk and
 * transfer job events, field by field and as a whole. A static table pairs a builder with the
 * values its record must show. Each builder runs against the fixture passed to it: it makes a
 * fresh sample event, fills in the row's fields and hands it with the fixture's context to
 * `norvTelemetryEventLogFrom`. The table outlives each fixture, so a builder must reach processes
 * and context through its argument and never capture them. Two tests walk the whole table, and the
 * others take single cases that need a changed fixture or an event of their own.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/v8/event.pb.h"
#include "ecs/v8/hash.pb.h"
#include "ecs/v8/related.pb.h"
#include "ecs_management/adapters/EcsTelemetryFrame.h"
#include "tests/ecs_management/adapters/EcsTelemetryOutsideReaders.h"
#include "tests/support/MockGroupsManager.h"
#include "tests/support/MockModuleInfo.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;

// What a record shows for `event_samples::sampleModuleIdentifier()`. Hashes are compared as exact
// text, so the upper case matters.
const char* const kActivitySha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
// The same digest in two spellings: the lower case one is given to the identity, the upper case
// one is expected in the record.
const char* const kActivitySha256Hex =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const kActivitySha256 =
    "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// Holds what an adapter call reads. The context gets the addresses of the mocks and the machine,
// so these are declared before it and must live as long as it is used. googletest makes a new
// fixture for each test, so a change to a process in one test doesn't reach the next.
class TelemetryActivityRecords : public ::testing::Test {
public:
    TelemetryActivityRecords() {
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &groups;
        ctx.machineIdentity = &machine;
        // Sets the first byte to 7 and leaves the other fifteen zero, which the rows expect as
        // "07000000-0000-0000-0000-000000000000".
        client->uuid = boost::uuids::uuid{{7}};
        // Shows up as `working_directory` in the service row that has a process; `makeProcess` is
        // given no directory above, so it is set here.
        serviceProcess->currentDirPath = Path(64, L"/var/root");
    }

    NiceMock<MockModuleInfoCache> cache;
    NiceMock<MockGroupsManager> groups;
    MachineInfo machine{L"mac-01.corp", NodeInfo::Uuid(boost::uuids::uuid{{0xab}})};
    EventLogAdapterCtx ctx;
    // The process the sample events are made with; the client, target and service processes below
    // appear only inside the vendor block.
    std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
    std::shared_ptr<ProcessInfo> client = test_support::makeProcess(900, L"/usr/bin/client");
    // Gets no uuid here, unlike the client, and the expected `target_process` has a name and pid
    // but no `id`.
    std::shared_ptr<ProcessInfo> target = test_support::makeProcess(901, L"/usr/bin/target");
    // Carries the sample identity itself, so a service record can have a hash even when the
    // event's own identity isn't filled in.
    std::shared_ptr<ProcessInfo> serviceProcess =
        test_support::makeProcess(77, L"/usr/sbin/svcd", 1700000000000000,
                                  event_samples::sampleModuleIdentifier(), L"svcd --daemon");
};

using ActivityRecordBuild =
    std::function<ecs::norv::v1::TelemetryEventLog(TelemetryActivityRecords&)>;

// One event and all that is expected of its record. The `const char*` members must point to
// literals or namespace constants, because the rows stay alive until the program ends.
struct ActivityRecordRow {
    const char* name;
    ActivityRecordBuild build;
    const char* action;
    std::vector<std::string> categories;
    std::vector<std::string> types;
    const char* telemetryEvent;
    // The vendor telemetry block without its `event`, in protobuf's short text form.
    std::string detail;
    // Compared in full and in order; an empty list means that `related.hash` must have no entry.
    std::vector<std::string> relatedHashes;
};

// Turns a function that fills one kind of event into a builder of the common row type. Callers
// must name `Event`, since it can't be deduced from a lambda passed as a `std::function`.
template <typename Event>
ActivityRecordBuild activityRecordBuild(
    std::function<void(Event&, TelemetryActivityRecords&)> fill) {
    // Copies `fill` into the closure: the closure is kept in the static table, long after this
    // call's parameter is gone.
    return [fill](TelemetryActivityRecords& test) {
        // A new event for each build, so a row can be built any number of times. Fields that
        // `fill` leaves alone keep the sample's values: the row "script without hash" sets nothing
        // and expects the content "sample script".
        auto event = event_samples::makeSample<Event>(test.process, event_samples::kTime);
        fill(*event, test);
        return norvTelemetryEventLogFrom<Event>(event.get(), test.ctx);
    };
}

// Varies the three things that shape a service record: the activity code, whether the service's
// process is known, and whether the event has an identity of its own.
auto serviceActivity(std::int32_t activity, bool withProcess, bool withHash) {
    return activityRecordBuild<WinServicesActivityEvent>(
        [=](WinServicesActivityEvent& e, TelemetryActivityRecords& test) {
            e.activityType = activity;
            e.serviceName = L"svc";
            // Both numbers are expected as decimal text, "16" and "-1", so the sign has to
            // survive.
            e.serviceType = 16;
            e.serviceLoadType = -1;
            // Set in every case, yet the rows without a process expect no `path`; the expected
            // executable path comes with the process.
            e.modulePath = Path(64, L"/usr/sbin/svcd");
            if (withHash) {
                e.umid = event_samples::sampleModuleIdentifier();
            }
            // With a process, path, command line, working directory and hash are all expected from
            // it: "service 1, process" passes no identity in the event and still expects the
            // SHA-1.
            if (withProcess) {
                e.serviceProcess = test.serviceProcess;
            }
        });
}

// An action that runs a program. The arguments are a narrow string, so a test can pass bytes that
// are not valid text.
ScheduledTaskExecAction activityExecAction(std::string arguments) {
    ScheduledTaskExecAction exec;
    exec.modulePath = Path(64, L"/usr/bin/backup");
    exec.umid = event_samples::sampleModuleIdentifier();
    exec.argument = std::move(arguments);
    exec.workingDirectory = Path(64, L"/tmp");
    return exec;
}

// Sixteen bytes in the order of their printed form, so the row expects
// "00112233-4455-6677-8899-aabbccddeeff". A swap of the leading groups would be visible.
const boost::uuids::uuid kActivityComClass{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                            0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

// Takes either kind of action: an exec action is expected as handler "ExecAction" with an
// executable, a class id as "ComAction" with `handler_uuid` and no executable.
auto scheduledTask(std::int32_t activity, ScheduledTaskAction action) {
    return activityRecordBuild<WinScheduledTaskEvent>(
        [activity, action](WinScheduledTaskEvent& e, auto&) {
            e.type = activity;
            e.taskName = L"nightly";
            e.taskLocation = L"/tasks";
            // True for code 0 alone, so the two task rows cover both values, and `enabled: false`
            // must be written out, not omitted.
            e.isEnabled = activity == 0;
            e.action = action;
        });
}

// Builds the table on the first call and returns the same one afterwards. The `detail` texts are
// compared with `ShortDebugString()`, which prints fields by ascending field number with single
// spaces; a new or renumbered field in the schema changes them.
const std::vector<ActivityRecordRow>& activityRecordRows() {
    const std::string sha1Hash = std::string("hash { sha1: \"") + kActivitySha1 + "\" }";
    const std::string processExecutable =
        "executable { path: \"/usr/sbin/svcd\" command_line: \"svcd --daemon\" "
        "working_directory: \"/var/root\" " +
        sha1Hash + " }";
    const std::string serviceProcessReference = "process { name: \"svcd\" pid: 77 }";
    const std::string clientReference =
        "{ id: \"07000000-0000-0000-0000-000000000000\" name: \"client\" pid: 900 }";
    const std::vector<std::string> api{"api"};
    static const std::vector<ActivityRecordRow> rows{
        {"script",
         activityRecordBuild<AmsiTriggerEvent>([](AmsiTriggerEvent& e, auto&) {
             e.scriptContent = ScriptContent(std::wstring(L"Write-Host \u00e9t\u00e9"));
             e.umid = event_samples::sampleModuleIdentifier();
         }),
         "amsi-triggered",
         {"process"},
         {"info"},
         "Script",
         "script { content: \"Write-Host \\303\\251t\\303\\251\" " + sha1Hash + " }",
         {kActivitySha1}},
        {"script without hash",
         activityRecordBuild<AmsiTriggerEvent>([](AmsiTriggerEvent&, auto&) {}),
         "amsi-triggered",
         {"process"},
         {"info"},
         "Script",
         "script { content: \"sample script\" }",
         {}},
        {"wmi persistence",
         activityRecordBuild<WmiPersistenceEvent>([](WmiPersistenceEvent& e, auto&) {
             // Four different texts, so that two fields exchanged in the adapter would fail the
             // row.
             e.eventFilterName = L"filter";
             e.query = L"SELECT * FROM __InstanceModificationEvent";
             e.eventConsumerName = L"consumer";
             e.handler = L"cmd.exe /c evil";
         }),
         "wmi-persistence-setup",
         api,
         {"change"},
         "WmiPersistence",
         "wmi_persistence { filter_name: \"filter\" filter_query: \"SELECT * FROM "
         "__InstanceModificationEvent\" consumer_name: \"consumer\" handler: \"cmd.exe /c evil\" }",
         {}},
        {"wmi execution",
         activityRecordBuild<WmiExecutionEvent>([](WmiExecutionEvent& e, auto& test) {
             e.className = L"Win32_Process";
             e.methodName = L"Create";
             e.commandLine = L"calc";
             // Stays visible as `is_local: false`: the field is expected to be present even when
             // it holds its default.
             e.isLocal = false;
             e.clientMachineFqdn = L"ws.corp";
             e.clientProcess = test.client;
             e.targetProcess = test.target;
         }),
         "process-started-via-wmi",
         api,
         {"start"},
         "WmiExecution",
         "wmi_execution { class: \"Win32_Process\" method: \"Create\" command_line: \"calc\" "
         "is_local: false client_fqdn: \"ws.corp\" client_process " +
             clientReference + " target_process { name: \"target\" pid: 901 } }",
         {}},
        {"wmi execution without processes",
         activityRecordBuild<WmiExecutionEvent>([](WmiExecutionEvent& e, auto&) {
             // Leaves out the command line, the client's machine name and both processes. The two
             // texts are expected as present but empty, while the processes are expected to be
             // absent altogether.
             e.className = L"Win32_Process";
             e.methodName = L"Create";
             e.isLocal = true;
         }),
         "process-started-via-wmi",
         api,
         {"start"},
         "WmiExecution",
         "wmi_execution { class: \"Win32_Process\" method: \"Create\" command_line: \"\" "
         "is_local: true client_fqdn: \"\" }",
         {}},
        {"wmi query",
         activityRecordBuild<WmiQueryEvent>([](WmiQueryEvent& e, auto& test) {
             e.query = L"SELECT * FROM Win32_Process";
             e.isLocal = true;
             // A query has a client but no target, so only `client_process` follows the texts.
             e.clientProcess = test.client;
         }),
         "wmi-query-executed",
         api,
         {"info"},
         "WmiQuery",
         "wmi_query { query: \"SELECT * FROM Win32_Process\" is_local: true client_fqdn: \"\" "
         "client_process " +
             clientReference + " }",
         {}},
        {"service 0, no process",
         serviceActivity(0, false, true),
         "service-installed",
         api,
         {"change"},
         "ServiceManagement (Install)",
         "service { name: \"svc\" type: \"16\" load_type: \"-1\" executable { " + sha1Hash + " } }",
         {kActivitySha1}},
        {"service 1, process",
         serviceActivity(1, true, false),
         "service-started",
         api,
         {"start"},
         "ServiceManagement (Start)",
         "service { name: \"svc\" type: \"16\" load_type: \"-1\" " + serviceProcessReference + " " +
             processExecutable + " }",
         {kActivitySha1}},
        {"service 7, neither process nor hash",
         serviceActivity(7, false, false),
         "service-installed",
         api,
         {"change"},
         "ServiceManagement",
         "service { name: \"svc\" type: \"16\" load_type: \"-1\" executable { } }",
         {}},
        {"task 0, exec",
         scheduledTask(0, activityExecAction("--all")),
         "scheduled-task-created",
         api,
         {"creation"},
         "TaskManagement (Create)",
         "scheduled_task { handler: \"ExecAction\" name: \"nightly\" location: \"/tasks\" "
         "enabled: true executable { path: \"/usr/bin/backup\" command_line: \"--all\" "
         "working_directory: \"/tmp\" " +
             sha1Hash + " } }",
         {kActivitySha1}},
        {"task 3, COM",
         scheduledTask(3, kActivityComClass),
         "scheduled-task-started",
         api,
         {"start"},
         "TaskManagement",
         "scheduled_task { handler: \"ComAction\" name: \"nightly\" location: \"/tasks\" "
         "enabled: false handler_uuid: \"00112233-4455-6677-8899-aabbccddeeff\" }",
         {}},
        {"virtual disk",
         activityRecordBuild<WinVirtualDiskMountedEvent>([](WinVirtualDiskMountedEvent& e, auto&) {
             e.path = Path::fromText(L"%DESKTOPMAC%/disks/a.dmg", kOsKindMac);
         }),
         "virtual-disk-mounted",
         api,
         {"change"},
         "VirtualDiskManagement",
         "virtual_disk { vhd_path: \"%DESKTOPMAC%/disks/a.dmg\" }",
         {}},
        {"transfer job",
         activityRecordBuild<BitsJobAddFileEvent>([](BitsJobAddFileEvent& e, auto&) {
             // Only the first and third values are expected in the record, as `username` and
             // `sid`; the second and the fourth don't appear in it.
             e.jobOwner = UserInfo{L"alice", L"alice@corp", L"S-1-5-21-7", 1};
             e.jobTitle = L"update";
             e.fileCount = 3;
             e.localPath = Path::fromText(L"%DESKTOPMAC%/dl/a.bin", kOsKindMac);
             // A path outside a known folder keeps its full text and leading slash, whereas the
             // local path above is expected as "dl/a.bin".
             e.remotePath = Path(64, L"/srv/a.bin");
         }),
         "file-added-to-bits-job",
         {"api", "file"},
         {"info"},
         "BitsJobAdd",
         "bits_job { owner { username: \"alice\" sid: \"S-1-5-21-7\" } title: \"update\" "
         "local_path: \"dl/a.bin\" remote_path: \"/srv/a.bin\" file_count: 3 }",
         {}},
        {"transfer job, empty owner",
         activityRecordBuild<BitsJobAddFileEvent>([](BitsJobAddFileEvent&, auto&) {}),
         "file-added-to-bits-job",
         {"api", "file"},
         {"info"},
         "BitsJobAdd",
         "bits_job { owner { username: \"\" sid: \"\" } title: \"\" local_path: \"\" "
         "remote_path: \"\" file_count: 0 }",
         {}},
    };
    return rows;
}

// Copies a repeated field into a vector, which compares with a row's list in one step and prints
// all its elements on failure.
std::vector<std::string> activityRecordTexts(
    const google::protobuf::RepeatedPtrField<std::string>& field) {
    return {field.begin(), field.end()};
}

TEST_F(TelemetryActivityRecords, EachKindFromItsTable) {
    for (const ActivityRecordRow& row : activityRecordRows()) {
        // Adds the row's name to each failure below, as the assertions themselves are the same for
        // all rows.
        SCOPED_TRACE(row.name);
        const ecs::norv::v1::TelemetryEventLog record = row.build(*this);
        EXPECT_EQ(record.event().action(), row.action);
        EXPECT_EQ(activityRecordTexts(record.event().category()), row.categories);
        EXPECT_EQ(activityRecordTexts(record.event().type()), row.types);
        EXPECT_EQ(record.event().kind(), "event");
        EXPECT_TRUE(record.norv().telemetry().has_event());
        EXPECT_EQ(record.norv().telemetry().event(), row.telemetryEvent);
        // A copy, because the record is const. With `event` removed, the rest is compared as one
        // text, so an unexpected block or field fails as surely as a missing one.
        ecs::norv::v1::Telemetry detail = record.norv().telemetry();
        detail.clear_event();
        EXPECT_EQ(detail.ShortDebugString(), row.detail);
        EXPECT_EQ(activityRecordTexts(record.related().hash()), row.relatedHashes);
        // None of these kinds fills a top-level block of its own, not even the disk and transfer
        // rows, whose events hold paths.
        EXPECT_FALSE(record.has_destination() || record.has_dll() || record.has_file() ||
                     record.has_network() || record.has_registry() || record.has_source() ||
                     record.has_url());
        EXPECT_TRUE(record.norv().has_process());
    }
}

// A substitute identity names no file: the service's executable is told without a hash, and
// `related` gets none.
TEST_F(TelemetryActivityRecords, ServiceProcessWithSubstituteIdentityHasNoHash) {
    // Must come before the build, since the builder reads the process at the moment it is called.
    serviceProcess->fakeHash = true;
    // The event has a usable identity here too, but no hash is expected: once a process is
    // present, its identity decides.
    const auto record = serviceActivity(1, true, true)(*this);
    const auto& executable = record.norv().telemetry().service().executable();
    EXPECT_EQ(executable.path(), "/usr/sbin/svcd");
    EXPECT_EQ(executable.command_line(), "svcd --daemon");
    EXPECT_FALSE(executable.has_hash());
    EXPECT_THAT(activityRecordTexts(record.related().hash()), IsEmpty());
}

// Arguments come as narrow bytes from the task's definition; bytes that are no UTF-8 would
// make the stored record unreadable, so they are dropped and the rest of the record stays.
TEST_F(TelemetryActivityRecords, TaskArgumentsThatAreNoUtf8AreDropped) {
    // FF and FE never occur in UTF-8, and C3 opens a two-byte sequence that the end of the text
    // cuts off.
    const auto record = scheduledTask(0, activityExecAction("--in \xff\xfe --x\xc3"))(*this);
    const auto& executable = record.norv().telemetry().scheduled_task().executable();
    // Accepts an absent or an empty command line. The whole argument text has to go, not just the
    // offending bytes.
    EXPECT_FALSE(executable.has_command_line() && !executable.command_line().empty());
    EXPECT_EQ(executable.path(), "/usr/bin/backup");
    EXPECT_EQ(executable.hash().sha1(), kActivitySha1);

    ecs::norv::v1::TelemetryEventLog parsed;
    // Reads the stored bytes back as a consumer would. It is an ASSERT because the check after it
    // means nothing on a message that failed to parse.
    ASSERT_TRUE(parsed.ParseFromString(record.SerializeAsString()));
    EXPECT_EQ(parsed.norv().telemetry().scheduled_task().name(), "nightly");

    // The counterpart: non-ASCII arguments in valid UTF-8 must pass through unchanged, so dropping
    // everything outside ASCII would fail here.
    const auto valid = scheduledTask(0, activityExecAction("--name \xc3\xa9t\xc3\xa9"))(*this);
    EXPECT_EQ(valid.norv().telemetry().scheduled_task().executable().command_line(),
              "--name \xc3\xa9t\xc3\xa9");
}

// Guards against a length limit and against a hash being made up: a script of 1,048,576 characters
// goes in, with an identity that has a SHA-256 and no SHA-1.
TEST_F(TelemetryActivityRecords, ScriptIsCarriedWholeWithItsSha256Alone) {
    std::wstring script(1024 * 1024, L'a');
    // A last character that takes three bytes in UTF-8 shows a cut at the end or a count that
    // mixes characters with bytes.
    script.back() = L'\u20ac';
    AmsiTriggerEvent event(process, event_samples::kTime, L"app", L"name", std::wstring(script),
                           UniqueModuleIdentifier::fromHexText(kActivitySha256Hex, 64));
    const auto record = norvTelemetryEventLogFrom<AmsiTriggerEvent>(&event, ctx);
    const auto& detail = record.norv().telemetry().script();
    // 1,048,575 single-byte letters and one three-byte character make 1,048,578 bytes.
    EXPECT_EQ(detail.content().size(), 1024 * 1024 - 1 + 3);
    // The last four bytes are the final letter and the whole of the three-byte character.
    EXPECT_EQ(detail.content().substr(detail.content().size() - 4), "a\xe2\x82\xac");
    EXPECT_FALSE(detail.hash().has_sha1());
    EXPECT_EQ(detail.hash().sha256(), kActivitySha256);
    EXPECT_THAT(activityRecordTexts(record.related().hash()), ElementsAre(kActivitySha256));
}

// The disk's path keeps the known folder's token; a transfer job's paths keep the remainder.
TEST_F(TelemetryActivityRecords, KnownFolderIsSpelledOutOnlyInTheDiskPath) {
    // One path is given to all three fields, so a difference in the results comes from the adapter
    // and not from the input.
    const Path path = Path::fromText(L"%DESKTOPMAC%/images/disk.dmg", kOsKindMac);
    WinVirtualDiskMountedEvent disk(process, event_samples::kTime, Path(path));
    BitsJobAddFileEvent job(process, event_samples::kTime);
    job.localPath = path;
    job.remotePath = path;
    EXPECT_EQ(norvTelemetryEventLogFrom<WinVirtualDiskMountedEvent>(&disk, ctx)
                  .norv()
                  .telemetry()
                  .virtual_disk()
                  .vhd_path(),
              "%DESKTOPMAC%/images/disk.dmg");
    const auto bits = norvTelemetryEventLogFrom<BitsJobAddFileEvent>(&job, ctx);
    // The remainder has neither the token nor the slash after it.
    EXPECT_EQ(bits.norv().telemetry().bits_job().local_path(), "images/disk.dmg");
    EXPECT_EQ(bits.norv().telemetry().bits_job().remote_path(), "images/disk.dmg");
}

// Hands all rows' records, already checked field by field above, to readers outside the adapter,
// together with the schema they must satisfy.
TEST_F(TelemetryActivityRecords, OutsideReadersAcceptEveryRecord) {
    std::vector<ecs_test_support::NamedTelemetryRecord> records;
    for (const ActivityRecordRow& row : activityRecordRows()) {
        records.emplace_back(row.name, row.build(*this));
    }
    // Not a row of the table, so it is added by hand: the record left after dropping invalid
    // arguments must be acceptable as well.
    records.emplace_back("task with arguments that are no UTF-8",
                         scheduledTask(0, activityExecAction("\xff"))(*this));
    // The verdict is one text for the whole batch and must match exactly, including the line
    // break.
    EXPECT_EQ(ecs_test_support::telemetryOutsideReadersVerdict(
                  records, "telemetry_file_activity_records.schema.json"),
              "valid\n");
}

}  // namespace
