/*
 * Checks the telemetry records made from registry, file, rename, attribute, shadow copy and USB
 * events, mostly by the numeric code in the event. A static table is put together once from two
 * code tables and a set of single rows; each row holds a builder that makes a fresh event and
 * converts it with the fixture's context. One test walks the table in an order that returns to
 * earlier rows, so a value kept for one code and wrongly given to another shows up. The rest look
 * at paths, at the hash of a renamed file and at the verdict of outside readers.
 */
#include <cstddef>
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
#include "tests/ecs_management/adapters/EcsRevisitingOrder.h"
#include "tests/ecs_management/adapters/EcsTelemetryOutsideReaders.h"
#include "tests/support/MockGroupsManager.h"
#include "tests/support/MockModuleInfo.h"

namespace {

using namespace ecs_management::adapters;
using ::testing::ElementsAre;
using ::testing::NiceMock;

// A file under a known folder: records keep the folder's token in `file.path` only.
const wchar_t* const kFileRecordPathText = L"%DESKTOPMAC%/notes/a.txt";
// What `file.path` must hold: the token stays as it was written.
const char* const kFileRecordFullPath = "%DESKTOPMAC%/notes/a.txt";
// What the vendor block's paths must hold: the token and the slash after it are gone.
const char* const kFileRecordRemainder = "notes/a.txt";
const wchar_t* const kFileRecordNewPathText = L"%DESKTOPMAC%/notes/b.txt";
const char* const kFileRecordNewFullPath = "%DESKTOPMAC%/notes/b.txt";

// Supplies the context for the adapter calls. It refers to the mocks and the machine by address,
// so they are declared ahead of it and have to outlive its use.
class TelemetryFileRecords : public ::testing::Test {
public:
    TelemetryFileRecords() {
        ctx.moduleInfoCache = &cache;
        ctx.groupsManager = &groups;
        ctx.machineIdentity = &machine;
    }

    NiceMock<MockModuleInfoCache> cache;
    NiceMock<MockGroupsManager> groups;
    MachineInfo machine{L"mac-01.corp", NodeInfo::Uuid(boost::uuids::uuid{{0xab}})};
    EventLogAdapterCtx ctx;
    std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
};

using FileRecordBuild = std::function<ecs::norv::v1::TelemetryEventLog(TelemetryFileRecords&)>;

// One event with the values its record must show. An empty `action` or `telemetryEvent` means a
// field that is present with empty text, not a missing one.
struct FileRecordRow {
    // Owns its text, unlike most of the other members, because many names are put together from a
    // code at run time.
    std::string name;
    FileRecordBuild build;
    const char* action;
    std::vector<std::string> categories;
    std::vector<std::string> types;
    const char* telemetryEvent;
    // Whether the record has a top-level `file` block at all; registry, shadow copy and USB rows
    // expect none.
    bool hasFile;
    // The vendor telemetry block without its `event`, in protobuf's short text form.
    std::string detail;
};

// Wraps a fill function as a row's builder. The fill function sees the event alone, as no row here
// needs anything else from the fixture.
template <typename Event>
FileRecordBuild fileRecordBuild(std::function<void(Event&)> fill) {
    // Holds `fill` by value, since the closure goes into the static table and runs after this
    // function has returned.
    return [fill](TelemetryFileRecords& test) {
        // Each call starts from a new sample, which keeps repeated builds of one row independent
        // of each other.
        auto event = event_samples::makeSample<Event>(test.process, event_samples::kTime);
        fill(*event);
        return norvTelemetryEventLogFrom<Event>(event.get(), test.ctx);
    };
}

// A registry event with the given code. The key path is filled in, yet the rows expect an empty
// vendor block and no `registry` block, so the path must not turn up there.
auto registryCode(std::uint32_t code) {
    return fileRecordBuild<RegistryEvent>([code](RegistryEvent& e) {
        e.type = code;
        e.keyPath = Path(11, L"\\software\\example");
    });
}

// Serves each event kind that has `type` and `path`. The same code can thus be sent through
// different kinds, whose records differ in the vendor block.
template <typename Event>
auto fileCode(std::uint32_t code) {
    return fileRecordBuild<Event>([code](Event& e) {
        e.type = code;
        e.path = Path::fromText(kFileRecordPathText, kOsKindMac);
    });
}

// Sets both paths and the identity but not the code, so the "rename" row shows what a rename event
// reports when its code is left alone.
auto renameTo(const UniqueModuleIdentifier& id) {
    return fileRecordBuild<FileRenameEvent>([id](FileRenameEvent& e) {
        e.path = Path::fromText(kFileRecordPathText, kOsKindMac);
        e.newPath = Path::fromText(kFileRecordNewPathText, kOsKindMac);
        e.umid = id;
    });
}

// The indicator is signed, which lets a row pass -1.
auto usbIndicator(std::int32_t indicator) {
    return fileRecordBuild<USBMountEvent>([indicator](USBMountEvent& e) {
        e.eventType = indicator;
        e.deviceName = L"stick";
    });
}

// Table F and table R, one row per code, then the kinds with fixed values.
const std::vector<FileRecordRow>& fileRecordRows() {
    // Filled by a lambda that runs once, on the first call; later calls return the same rows, so
    // builders must not depend on a particular fixture.
    static const std::vector<FileRecordRow> rows = [] {
        std::vector<FileRecordRow> built;
        // Just the columns that change with the code; category, `hasFile` and detail are the same
        // for a whole table and are added in the loops.
        struct CodeRow {
            std::uint32_t code;
            const char* telemetryEvent;
            const char* action;
            std::vector<std::string> types;
        };
        // Code 35 is a gap inside the range, 0 and 39 lie outside it: all three must give empty
        // texts and no types while the category stays "registry". Code 33 has a telemetry name but
        // an empty action, so the two columns can't be derived from each other.
        const std::vector<CodeRow> registry{
            {32, "RegCreateKey", "registry-key-created", {"creation"}},
            {33, "RegOpenKey", "", {"access"}},
            {34, "RegDeleteKey", "registry-key-deleted", {"deletion"}},
            {35, "", "", {}},
            {36, "RegSetValue", "registry-value-set", {"change"}},
            {37, "RegDeleteValue", "registry-value-deleted", {"deletion"}},
            {38, "RegRenameKey", "registry-key-renamed", {"change"}},
            {0, "", "", {}},
            {39, "", "", {}},
        };
        for (const CodeRow& row : registry) {
            built.push_back({"registry " + std::to_string(row.code),
                             registryCode(row.code),
                             row.action,
                             {"registry"},
                             row.types,
                             row.telemetryEvent,
                             false,
                             ""});
        }
        // Codes mean something only together with the event kind: 32 is "RegCreateKey" above and
        // "FileIoNameCreate" here. Different codes may share an action, as 1 and 67 do with
        // "file-read". The last five rows are unlisted codes next to listed ones, such as 74
        // between 73 and 75.
        const std::vector<CodeRow> file{
            {1, "FileIoOpen", "file-read", {"access"}},
            {2, "FileIoCreateNamedPipe", "named-pipe-created", {"info"}},
            {32, "FileIoNameCreate", "", {"creation"}},
            {35, "FileIoNameDelete", "", {"creation"}},
            {64, "FileIoCreate", "", {"creation"}},
            {67, "FileIoRead", "file-read", {"access"}},
            {68, "FileIoWrite", "file-written", {"change"}},
            {69, "FileIoSetInfo", "file-attributes-set", {"change"}},
            {70, "FileIoDelete", "file-deleted", {"deletion"}},
            {71, "FileIoRename", "file-renamed", {"change"}},
            {72, "FileIoDeleteOnClose", "file-deleted", {"deletion"}},
            {73, "FileIoOpenTruncated", "file-truncated", {"change"}},
            {75, "FileIoControl", "", {"creation"}},
            {255, "FileIoCreateNewFile", "", {"creation"}},
            {0, "", "", {}},
            {3, "", "", {}},
            {66, "", "", {}},
            {74, "", "", {}},
            {76, "", "", {}},
        };
        for (const CodeRow& row : file) {
            // The detail is empty for all codes, including 2: a read/write event names the pipe
            // action but gets no `named_pipe` block.
            built.push_back({"read/write " + std::to_string(row.code),
                             fileCode<FileIoReadWriteEvent>(row.code),
                             row.action,
                             {"file"},
                             row.types,
                             row.telemetryEvent,
                             true,
                             ""});
        }
        // The expected block for a pipe, with the path's remainder and not its full text.
        const std::string pipe =
            std::string("named_pipe { path: \"") + kFileRecordRemainder + "\" }";
        const std::vector<std::string> info{"info"};
        // A create event with code 2 is the case that adds the `named_pipe` block; the next row,
        // with code 64, expects none.
        built.push_back({"create 2",
                         fileCode<FileIoCreateEvent>(2),
                         "named-pipe-created",
                         {"file"},
                         info,
                         "FileIoCreateNamedPipe",
                         true,
                         pipe});
        built.push_back({"create 64",
                         fileCode<FileIoCreateEvent>(64),
                         "",
                         {"file"},
                         {"creation"},
                         "FileIoCreate",
                         true,
                         ""});
        // Same code, action and telemetry name as "create 2", but no pipe block, so the block
        // depends on the event kind as well as on the code.
        built.push_back({"info 2",
                         fileCode<FileIoInfoEvent>(2),
                         "named-pipe-created",
                         {"file"},
                         info,
                         "FileIoCreateNamedPipe",
                         true,
                         ""});
        built.push_back({"info 70",
                         fileCode<FileIoInfoEvent>(70),
                         "file-deleted",
                         {"file"},
                         {"deletion"},
                         "FileIoDelete",
                         true,
                         ""});
        // Both ends of the rename appear as remainders, and the block is expected whichever code
        // the rename event has.
        const std::string rename = std::string("file_rename { source_path: \"") +
                                   kFileRecordRemainder + "\" destination_path: \"notes/b.txt\" }";
        // An identity without a hash, because the walk over the table expects no hash in any
        // `file` block; the hashed case has a test of its own.
        built.push_back({"rename",
                         renameTo(UniqueModuleIdentifier()),
                         "file-renamed",
                         {"file"},
                         {"change"},
                         "FileIoRename",
                         true,
                         rename});
        // `fileCode` sets no new path, so the destination is expected as present but empty. Action
        // and types follow code 2, while the block stays that of a rename.
        built.push_back({"rename 2",
                         fileCode<FileRenameEvent>(2),
                         "named-pipe-created",
                         {"file"},
                         info,
                         "FileIoCreateNamedPipe",
                         true,
                         "file_rename { source_path: \"notes/a.txt\" destination_path: \"\" }"});
        built.push_back({"attributes",
                         fileRecordBuild<FileAttributeEvent>([](FileAttributeEvent& e) {
                             e.path = Path::fromText(kFileRecordPathText, kOsKindMac);
                             // Two mode bits are set, yet the vendor block is expected to be
                             // empty: the mode must not add anything to it.
                             e.mode = FileAttributeEvent::kSuid | FileAttributeEvent::kExecutable;
                         }),
                         "file-attributes-set",
                         {"file"},
                         {"change"},
                         "FileAttribute",
                         true,
                         ""});
        built.push_back({"shadow copy",
                         fileRecordBuild<VolumeShadowCopyDeleteEvent>(
                             [](VolumeShadowCopyDeleteEvent& e) { e.providerName = L"provider"; }),
                         "volume-shadow-copy-deleted",
                         {"api"},
                         {"info"},
                         "VolumeShadowCopyDelete",
                         false,
                         ""});
        // 0 stands for connected, while 1 and -1 must both give disconnected, so a test for
        // exactly 1 would fail the last row.
        const std::vector<std::pair<std::int32_t, const char*>> usb{
            {0, "pnp-device-connected"},
            {1, "pnp-device-disconnected"},
            {-1, "pnp-device-disconnected"},
        };
        for (const auto& [indicator, action] : usb) {
            // The cast affects the row's name only: -1 reads "usb 4294967295". The builder still
            // gets the signed value.
            built.push_back({"usb " + std::to_string(static_cast<std::uint32_t>(indicator)),
                             usbIndicator(indicator),
                             action,
                             {"api"},
                             {"change"},
                             "USBMount",
                             false,
                             ""});
        }
        return built;
    }();
    return rows;
}

std::vector<std::string> fileRecordTexts(
    const google::protobuf::RepeatedPtrField<std::string>& field) {
    return {field.begin(), field.end()};
}

TEST_F(TelemetryFileRecords, EachKindAndCodeFromItsTables) {
    const std::vector<FileRecordRow>& rows = fileRecordRows();
    // For three rows the order is 0, 1, 0, 2, 1, 0, 1, 2: each row is built again after a
    // different one, and the expected values must hold at every visit.
    for (const std::size_t index : ecs_test_support::revisitingOrder(rows.size())) {
        const FileRecordRow& row = rows[index];
        SCOPED_TRACE(row.name);
        const ecs::norv::v1::TelemetryEventLog record = row.build(*this);
        // Needed next to the comparison below: for code 35 the expected action is empty, and an
        // absent field would read as empty too.
        EXPECT_TRUE(record.event().has_action());
        EXPECT_EQ(record.event().action(), row.action);
        EXPECT_EQ(fileRecordTexts(record.event().category()), row.categories);
        EXPECT_EQ(fileRecordTexts(record.event().type()), row.types);
        EXPECT_EQ(record.event().dataset(), "norv.telemetry");
        // The same distinction for the telemetry name, which is empty for unlisted codes.
        EXPECT_TRUE(record.norv().telemetry().has_event());
        EXPECT_EQ(record.norv().telemetry().event(), row.telemetryEvent);
        // Works on a copy of the const record. Once `event` is cleared, the remaining text must
        // match in full, and an empty `detail` means that nothing else was set.
        ecs::norv::v1::Telemetry detail = record.norv().telemetry();
        detail.clear_event();
        EXPECT_EQ(detail.ShortDebugString(), row.detail);

        // Fatal, unlike the other checks: a wrong presence ends the walk here, before the block's
        // contents are looked at.
        ASSERT_EQ(record.has_file(), row.hasFile);
        if (row.hasFile) {
            // Holds for the named pipe codes as well; the type doesn't follow the code.
            EXPECT_EQ(record.file().type(), "file");
            // No row supplies a file identity, so nothing that would have to be measured on the
            // file may be claimed.
            EXPECT_FALSE(record.file().has_hash() || record.file().has_code_signature() ||
                         record.file().has_pe() || record.file().has_size());
        }
        EXPECT_FALSE(record.has_destination() || record.has_dll() || record.has_network() ||
                     record.has_registry() || record.has_source() || record.has_url());
        EXPECT_TRUE(record.norv().has_process());
        // `event_samples::kTime` in whole seconds, the time all builders give their events.
        EXPECT_EQ(record.timestamp().seconds(), 1'700'000'000);
    }
}

TEST_F(TelemetryFileRecords, FilePathIsTheFullTextAndDetailPathsTheRemainder) {
    // Code 2 is passed explicitly, since the pipe block read below depends on it.
    FileIoCreateEvent pipe(process, event_samples::kTime, 2u);
    pipe.path = Path::fromText(kFileRecordPathText, kOsKindMac);
    const auto pipeRecord = norvTelemetryEventLogFrom<FileIoCreateEvent>(&pipe, ctx);
    EXPECT_EQ(pipeRecord.file().path(), kFileRecordFullPath);
    // The name is the last component of the path, without folder or token.
    EXPECT_EQ(pipeRecord.file().name(), "a.txt");
    EXPECT_EQ(pipeRecord.norv().telemetry().named_pipe().path(), kFileRecordRemainder);

    FileRenameEvent rename(process, event_samples::kTime);
    rename.path = Path::fromText(kFileRecordPathText, kOsKindMac);
    rename.newPath = Path::fromText(kFileRecordNewPathText, kOsKindMac);
    // The code is left as constructed. `file` must describe the new path, while the old one is
    // found only as the detail's `source_path`.
    const auto renameRecord = norvTelemetryEventLogFrom<FileRenameEvent>(&rename, ctx);
    EXPECT_EQ(renameRecord.file().path(), kFileRecordNewFullPath);
    EXPECT_EQ(renameRecord.file().name(), "b.txt");
    EXPECT_EQ(renameRecord.norv().telemetry().file_rename().source_path(), kFileRecordRemainder);
    EXPECT_EQ(renameRecord.norv().telemetry().file_rename().destination_path(), "notes/b.txt");
}

// The renamed file is described by the identity measured under its new name; an identity
// without a hash leaves `file` and `related` without one.
TEST_F(TelemetryFileRecords, RenameDescribesTheDestinationByItsIdentity) {
    const char* const sha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    // The builder is called on the fixture at once, so each half of the test gets a record of its
    // own and nothing carries over from the first to the second.
    const auto hashed = renameTo(event_samples::sampleModuleIdentifier())(*this);
    EXPECT_EQ(hashed.file().hash().sha1(), sha1);
    // Exactly one entry: the hash in `file` must also be listed in `related`, and no more than
    // once.
    EXPECT_THAT(fileRecordTexts(hashed.related().hash()), ElementsAre(sha1));

    const auto unhashed = renameTo(UniqueModuleIdentifier())(*this);
    EXPECT_FALSE(unhashed.file().has_hash());
    EXPECT_EQ(unhashed.related().hash_size(), 0);
    // The missing identity costs the record its hash and nothing else; the rename's paths are
    // still told.
    EXPECT_EQ(unhashed.norv().telemetry().file_rename().destination_path(), "notes/b.txt");
}

// Builds each row once, in table order, and has the batch judged against the schema. This also
// covers records with empty action, name and types, as unlisted codes give them.
TEST_F(TelemetryFileRecords, OutsideReadersAcceptEveryRecord) {
    std::vector<ecs_test_support::NamedTelemetryRecord> records;
    for (const FileRecordRow& row : fileRecordRows()) {
        records.emplace_back(row.name, row.build(*this));
    }
    // One exact text answers for all records, and the rows' names are passed along with them.
    EXPECT_EQ(ecs_test_support::telemetryOutsideReadersVerdict(
                  records, "telemetry_file_activity_records.schema.json"),
              "valid\n");
}

}  // namespace
