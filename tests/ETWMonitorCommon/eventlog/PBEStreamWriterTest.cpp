#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "ETWMonitorCommon/Utility/ProtoTimestamp.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/eventlog/AllocationFailure.h"
#include "ETWMonitorCommon/eventlog/PBEWriterState.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "pbEvents/pbEvents.pb.h"
#include "support/MockReporting.h"
#include "support/Protoc.h"

namespace {

using event_samples::kTime;
using event_samples::makeSample;
using Case = pbEvents::Event::EventTypeCase;

constexpr BaseEvent::Timestamp kLater = kTime + std::chrono::seconds(1);

// A writer on a string stream, its batch read back with our generated code and with protoc.
class PbeWriterTest : public ::testing::Test {
protected:
    PbeWriterTest() { writer.setOutputStream(&out); }

    bool write(BaseEvent& event) { return writer.consume(&event); }

    // Flushes and parses what the stream holds; every batch is also decoded by protoc.
    pbEvents::EventLog flushAndRead() {
        writer.flush();
        pbEvents::EventLog log;
        EXPECT_TRUE(log.ParseFromString(out.str()));
        EXPECT_NO_THROW(test_support::runProtoc("--decode=pbEvents.EventLog", out.str()));
        return log;
    }

    static std::vector<Case> cases(const pbEvents::EventLog& log) {
        std::vector<Case> result;
        for (const auto& event : log.events()) {
            result.push_back(event.eventType_case());
        }
        return result;
    }

    std::ostringstream out;
    PBEStreamWriter writer{dummyReporting(), "db-7"};
};

TEST_F(PbeWriterTest, AnEmptyBatchHasOnlyItsHeader) {
    PBEStreamWriter unnamed(dummyReporting());
    std::ostringstream stream;
    unnamed.setOutputStream(&stream);
    unnamed.flush();
    pbEvents::EventLog log;
    ASSERT_TRUE(log.ParseFromString(stream.str()));
    EXPECT_EQ(log.buildnumber(), build_info::versionBuild());
    EXPECT_TRUE(log.has_databaseid());
    EXPECT_EQ(log.databaseid(), "");
    EXPECT_TRUE(log.useprocessuniqueidentifier());
    EXPECT_EQ(log.bundleuuid().size(), 16u);
    EXPECT_FALSE(log.has_minpathid());
    EXPECT_EQ(log.events_size() + log.strings_size() + log.pathentries_size(), 0);
    EXPECT_EQ(unnamed.batchSize(), stream.str().size());
}

// What a first flush writes stays within the bound given before it, by no more than the
// header's variable lengths: an empty batch and a full one, with a database id long enough
// for a two-byte length.
TEST(PbeFlushSizeBound, HoldsWhatTheFirstFlushWrites) {
    const auto process = test_support::makeChain(3, 500);
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full);
        PBEStreamWriter writer(dummyReporting(), std::string(300, 'd'));
        if (full) {
#define NORVS_EVENT_CLASS(Class)                        \
    {                                                   \
        auto event = makeSample<Class>(process, kTime); \
        writer.consume(event.get());                    \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
        }
        const std::uint64_t bound = writer.flushSizeBound();
        std::ostringstream out;
        writer.setOutputStream(&out);
        writer.flush();
        EXPECT_GE(bound, out.str().size());
        EXPECT_LE(bound, out.str().size() + 16);
    }
}

// Every event class: the three the log keeps nothing of answer false and add nothing, all
// others true, and the whole batch decodes.
TEST_F(PbeWriterTest, EveryEventClassWritesADecodableBatch) {
    const auto process = test_support::makeChain(3, 500);
    int refused = 0;
#define NORVS_EVENT_CLASS(Class)                                                \
    {                                                                           \
        auto event = makeSample<Class>(process, kTime);                         \
        if (!write(*event)) {                                                   \
            ++refused;                                                          \
            EXPECT_TRUE(std::string(#Class) == "ReferencedModuleEvent" ||       \
                        std::string(#Class) == "AttachAlarmsToIncidentEvent" || \
                        std::string(#Class) == "ZombiesDisposedEvent")          \
                << #Class;                                                      \
        }                                                                       \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
    EXPECT_EQ(refused, 3);
    const auto log = flushAndRead();
    EXPECT_EQ(writer.batchSize(), out.str().size());
    EXPECT_EQ(writer.exactBatchSize(), out.str().size());
    // The chain's three processes once each, root first.
    std::vector<std::uint32_t> pids;
    for (const auto& event : log.events()) {
        if (event.has_process()) {
            pids.push_back(event.process().pid());
        }
    }
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{500, 501, 502}));
}

TEST_F(PbeWriterTest, ContextRecordsComeInTheirFixedOrder) {
    const auto parent = test_support::makeChain(2, 10);
    const auto target = test_support::makeProcess(90);
    OpenProcessEvent open(parent, kTime, 0x10);
    open.targetProcess = target;
    ASSERT_TRUE(write(open));
    // Same time and process: no context at all.
    auto same = makeSample<FileIoCreateEvent>(parent, kTime);
    ASSERT_TRUE(write(*same));
    // No process after one: pid 0xFFFFFFFF, uid -1.
    RuleHitCount hits(kLater, RuleHitCountKey(3, false, true), 4);
    ASSERT_TRUE(write(hits));
    auto alarm = makeSample<RuleActivatedAlarmEvent>(parent, kLater);
    ASSERT_TRUE(write(*alarm));

    const auto log = flushAndRead();
    EXPECT_EQ(
        cases(log),
        (std::vector<Case>{Case::kProcess, Case::kTimestamp, Case::kProcess, Case::kProcess,
                           Case::kProcessId, Case::kOpenProcessRecord, Case::kFileIoCreate,
                           Case::kTimestamp, Case::kProcessId, Case::kRuleHitCountRecord,
                           Case::kAlarmUuid, Case::kProcessId, Case::kRuleActivatedAlarmRecord}));
    EXPECT_EQ(log.events(0).process().pid(), 90u);
    EXPECT_EQ(log.events(2).process().pid(), 10u);
    EXPECT_EQ(log.events(3).process().pid(), 11u);
    EXPECT_EQ(log.events(3).process().parentid(), 10u);
    EXPECT_EQ(log.events(5).openprocessrecord().targetprocesspid(), 90);
    EXPECT_EQ(log.events(8).processid().pid(), 0xFFFFFFFFu);
    EXPECT_EQ(log.events(8).processid().processuniqueidentifier(), -1);
    EXPECT_EQ(log.events(1).timestamp().timestamp().seconds(), 1'700'000'000);
}

// A mounted virtual disk defines its process chain before the time record.
TEST_F(PbeWriterTest, AMountedVirtualDiskDefinesItsProcessesFirst) {
    auto mounted = makeSample<WinVirtualDiskMountedEvent>(test_support::makeChain(2, 30), kTime);
    ASSERT_TRUE(write(*mounted));
    const auto log = flushAndRead();
    EXPECT_EQ(cases(log),
              (std::vector<Case>{Case::kProcess, Case::kProcess, Case::kTimestamp, Case::kProcessId,
                                 Case::kWinVirtualDiskMountedRecord}));
    EXPECT_EQ(log.events(0).process().pid(), 30u);
    EXPECT_EQ(log.events(1).process().pid(), 31u);
}

TEST_F(PbeWriterTest, TheFirstEventAtTimeZeroWithoutProcessHasNoContext) {
    RuleHitCount hits(BaseEvent::Timestamp{}, RuleHitCountKey(3, false, true), 4);
    ASSERT_TRUE(write(hits));
    EXPECT_EQ(cases(flushAndRead()), std::vector<Case>{Case::kRuleHitCountRecord});
}

// The string table: ids from 1 in order of first use, equal texts shared, trailing NULs cut,
// the empty text id 0 and never stored.
TEST_F(PbeWriterTest, StringTable) {
    const std::vector<std::pair<std::wstring, std::uint32_t>> table = {
        {L"alpha", 1},
        {L"beta", 2},
        {std::wstring(L"alpha\0\0", 7), 1},
        {L"", 0},
        {std::wstring(L"\0\0", 2), 0},
        {L"\u00e9t\u00e9", 3},
        // Non-ASCII characters whose eighth bit is clear, after ASCII ones.
        {L"ab\u4e2d", 4},
        {L"x\U0001F600", 5},
    };
    PBEStreamWriter::State state{std::string(utils::kDefaultBase64XorKey)};
    for (const auto& [text, id] : table) {
        EXPECT_EQ(state.internString(text), id) << utils::wideToUtf8(text);
    }
    const pbEvents::EventLog log = state.eventLog.message();
    const auto& strings = log.strings();
    EXPECT_EQ(std::vector<std::string>(strings.begin(), strings.end()),
              (std::vector<std::string>{"alpha", "beta", "\xc3\xa9t\xc3\xa9", "ab\xe4\xb8\xad",
                                        "x\xf0\x9f\x98\x80"}));
    EXPECT_EQ(state.eventLog.estimatedSize(), state.eventLog.exactSize());
}

// The table's keys stay valid however many texts it takes: texts of many lengths over several
// blocks, one longer than any block, each found again under its first id.
TEST_F(PbeWriterTest, StringTableKeepsEveryText) {
    PBEStreamWriter::State state{std::string(utils::kDefaultBase64XorKey)};
    std::vector<std::wstring> texts;
    for (int i = 0; i < 3000; ++i) {
        texts.push_back(std::wstring(static_cast<std::size_t>(i % 97), L'x') + std::to_wstring(i));
    }
    texts.push_back(std::wstring(40000, L'\u00e9'));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(state.internString(texts[i]), i + 1);
    }
    for (std::size_t i = texts.size(); i-- > 0;) {
        ASSERT_EQ(state.internString(texts[i]), i + 1);
    }
    const pbEvents::EventLog log = state.eventLog.message();
    ASSERT_EQ(static_cast<std::size_t>(log.strings_size()), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(log.strings(static_cast<int>(i)), utils::wideToUtf8(texts[i]));
    }
}

// Path interning: components keep their separator, every prefix is one entry, ids from 271.
TEST_F(PbeWriterTest, PathTable) {
    struct Row {
        Path path;
        std::uint32_t id;
        int entries;  // path entries after interning it
        int strings;  // strings after interning it
    };
    const std::vector<Row> rows = {
        {Path(64, L"users/guest/file.txt"), 273, 3, 3},
        {Path(64, L"users/guest/other.txt"), 274, 4, 4},
        {Path(64, L"users/guest/"), 272, 4, 4},
        {Path(77, L""), 77, 4, 4},
        {Path(0, L"c:\\windows\\file.txt"), 277, 7, 6},
        {Path(256, L"users/guest/file.txt"), 280, 10, 6},
        // A path of one component takes its string's hash from the path's: the string is the
        // one the walks made, and a walk later finds the one it made.
        {Path(77, L"file.txt"), 281, 11, 6},
        {Path(77, L"notes.md"), 282, 12, 7},
        {Path(64, L"users/notes.md"), 283, 13, 7},
        {Path(77, std::wstring(L"notes.md\0", 9)), 282, 13, 7},
    };
    PBEStreamWriter::State state{std::string(utils::kDefaultBase64XorKey)};
    for (const auto& row : rows) {
        EXPECT_EQ(state.internPath(row.path), row.id)
            << utils::wideToUtf8(row.path.toString(false));
        EXPECT_EQ(state.eventLog.pathEntryCount(), row.entries);
        EXPECT_EQ(state.eventLog.stringCount(), row.strings);
    }
    const pbEvents::EventLog log = state.eventLog.message();
    EXPECT_EQ(log.minpathid(), 271);
    const std::vector<std::string> expected = {"users/", "guest/",    "file.txt", "other.txt",
                                               "c:\\",   "windows\\", "notes.md"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log.strings(static_cast<int>(i)), expected[i]);
    }
    // Entry i has id 271 + i; every parent precedes its children.
    EXPECT_EQ(log.pathentries(0).parentid(), 64u);
    EXPECT_EQ(log.pathentries(1).parentid(), 271u);
    EXPECT_EQ(log.pathentries(2).parentid(), 272u);
    EXPECT_EQ(log.pathentries(3).parentid(), 272u);
    EXPECT_EQ(log.pathentries(4).parentid(), 0u);
    EXPECT_EQ(log.pathentries(7).parentid(), 256u);
    EXPECT_EQ(log.pathentries(7).stringid(), 1u);
}

// The recent paths answer as the tables do, whatever their slots hold: texts under each of 300
// known ids, more paths than slots, so that equal texts of two ids meet in a slot; then texts
// long enough that the slots' texts outgrow their room several times over, and one longer than
// all of it.
TEST_F(PbeWriterTest, TheRecentPathsAnswerAsThePathTables) {
    using State = PBEStreamWriter::State;
    State state{std::string(utils::kDefaultBase64XorKey)};
    std::vector<Path> paths;
    for (int i = 0; i < 20; ++i) {
        const std::wstring text = L"users/u" + std::to_wstring(i % 7) + L"/f" + std::to_wstring(i);
        // Ids far apart: close ones never share a slot.
        for (std::uint32_t k = 0; k < 300; ++k) {
            paths.emplace_back(k * 2654435761u, text);
        }
    }
    const std::size_t longTexts = 4 * State::kRecentTextsRoom / 1000;
    for (std::size_t i = 0; i < longTexts; ++i) {
        paths.emplace_back(64, L"volumes/" + std::to_wstring(i % 3) + L"/" +
                                   std::wstring(1000, static_cast<wchar_t>(L'a' + i % 26)) +
                                   std::to_wstring(i));
    }
    paths.emplace_back(64, std::wstring(State::kRecentTextsRoom + 1, L'z'));
    // Known locations alone, once the tables hold paths.
    for (const std::uint32_t id : {0u, 64u, 77u, 256u, 271u}) {
        paths.emplace_back(id, L"");
    }
    for (int round = 0; round < 2; ++round) {
        const int entries = state.eventLog.pathEntryCount();
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const Path& path = paths[round == 0 ? i : paths.size() - 1 - i];
            ASSERT_EQ(state.internPath(path), state.internPathEntries(path))
                << round << " " << utils::wideToUtf8(path.toString(false));
        }
        if (round == 1) {
            EXPECT_EQ(state.eventLog.pathEntryCount(), entries);
        }
    }
}

// A string's entries under several parents, met in turn, each placed once and found again: the
// first under its own slot, the others in the table, whether the string came first as a path's
// one component or inside a longer path. Walked without the recent paths, so that the entries'
// tables alone answer.
TEST_F(PbeWriterTest, AStringUnderSeveralParentsHasOneEntryUnderEach) {
    PBEStreamWriter::State state{std::string(utils::kDefaultBase64XorKey)};
    struct Row {
        Path path;
        std::uint32_t id;
        int entries;  // path entries after interning it
    };
    const std::vector<Row> rows = {
        {Path(77, L"x.txt"), 271, 1},     {Path(78, L"x.txt"), 272, 2},
        {Path(77, L"x.txt"), 271, 2},     {Path(64, L"a/x.txt"), 274, 4},
        {Path(64, L"b/x.txt"), 276, 6},   {Path(78, L"x.txt"), 272, 6},
        {Path(64, L"a/x.txt"), 274, 6},   {Path(64, L"b/"), 275, 6},
        {Path(64, L"b/a/x.txt"), 278, 8}, {Path(64, L"a/"), 273, 8},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& row : rows) {
            EXPECT_EQ(state.internPathEntries(row.path), row.id)
                << round << " " << utils::wideToUtf8(row.path.toString(false));
            EXPECT_EQ(state.eventLog.pathEntryCount(), round == 0 ? row.entries : 8);
        }
    }
    const pbEvents::EventLog log = state.eventLog.message();
    // Entry i has id 271 + i: (parent, string) with strings x.txt 1, a/ 2, b/ 3.
    const std::pair<std::uint32_t, std::uint32_t> expected[] = {
        {77, 1}, {78, 1}, {64, 2}, {273, 1}, {64, 3}, {275, 1}, {275, 2}, {277, 1}};
    ASSERT_EQ(log.pathentries_size(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(log.pathentries(i).parentid(), expected[i].first) << i;
        EXPECT_EQ(log.pathentries(i).stringid(), expected[i].second) << i;
    }
}

TEST_F(PbeWriterTest, AFirstPathWithoutRemainderStillSetsTheMinimumId) {
    PBEStreamWriter::State state{std::string(utils::kDefaultBase64XorKey)};
    EXPECT_EQ(state.internPath(Path(77, L"")), 77u);
    EXPECT_EQ(state.eventLog.message().minpathid(), 271);
    EXPECT_EQ(state.eventLog.pathEntryCount(), 0);
}

// A second flush must not write the batch again: protobuf would merge the two copies and a
// reader would replay every record twice. Records added in between follow as a remainder
// that merges into the same batch.
TEST_F(PbeWriterTest, ASecondFlushWritesNothingNew) {
    const auto process = test_support::makeProcess(40);
    auto first = makeSample<FileIoCreateEvent>(process, kTime);
    ASSERT_TRUE(write(*first));
    writer.flush();
    const std::string once = out.str();
    writer.flush();
    EXPECT_EQ(out.str(), once);

    auto second = makeSample<DllLoadEvent>(process, kLater);
    ASSERT_TRUE(write(*second));
    const auto merged = flushAndRead();
    EXPECT_EQ(cases(merged),
              (std::vector<Case>{Case::kTimestamp, Case::kProcess, Case::kProcessId,
                                 Case::kFileIoCreate, Case::kTimestamp, Case::kDllLoad}));
    // The stream reads exactly as the whole batch written at once to a new stream.
    std::ostringstream whole;
    writer.setOutputStream(&whole);
    writer.flush();
    pbEvents::EventLog wholeLog;
    ASSERT_TRUE(wholeLog.ParseFromString(whole.str()));
    EXPECT_EQ(merged.bundleuuid().size(), 16u);
    auto mergedWithoutUuid = merged;
    mergedWithoutUuid.clear_bundleuuid();
    wholeLog.clear_bundleuuid();
    EXPECT_EQ(mergedWithoutUuid.SerializeAsString(), wholeLog.SerializeAsString());
    EXPECT_EQ(writer.batchSize(), whole.str().size());
}

TEST_F(PbeWriterTest, RepeatedReadsAndWritesMergeIntoOneRecord) {
    const auto process = test_support::makeProcess(41);
    const auto read = [&](BaseEvent::Timestamp time, std::uint32_t operation) {
        FileIoReadWriteEvent event(process, time, operation);
        event.path = Path(64, L"tmp/data.bin");
        return write(event);
    };
    ASSERT_TRUE(read(kTime, 67));
    ASSERT_TRUE(read(kTime, 67));
    MachineDataEvent machine(kTime);
    ASSERT_TRUE(write(machine));  // never ends the run
    ASSERT_TRUE(read(kTime, 67));
    ASSERT_TRUE(read(kTime, 68));
    ASSERT_TRUE(read(kLater, 68));

    const auto log = flushAndRead();
    EXPECT_EQ(cases(log),
              (std::vector<Case>{Case::kTimestamp, Case::kProcess, Case::kProcessId,
                                 Case::kFileIoReadWrite, Case::kMachineData, Case::kFileIoReadWrite,
                                 Case::kTimestamp, Case::kFileIoReadWrite}));
    EXPECT_EQ(log.events(3).fileioreadwrite().count(), 3u);
    EXPECT_FALSE(log.events(5).fileioreadwrite().has_count());
    // A merged count changes a record already measured; the flush resynchronises.
    EXPECT_EQ(writer.batchSize(), out.str().size());
}

TEST_F(PbeWriterTest, ModuleRecordsAreWrittenWhenNewOrChanged) {
    const auto sha1 = event_samples::sampleModuleIdentifier();
    auto metadata = std::make_shared<ModuleMetadata>(sha1);
    metadata->fileSize = 10;
    const auto report = [&](const ModuleMetadata& m) {
        MetadataEvent event(kLater, std::make_shared<ModuleMetadata>(m), Path(64, L"bin/tool"),
                            PathSourceField{});
        return write(event);
    };
    ASSERT_TRUE(report(*metadata));
    ASSERT_TRUE(report(*metadata));  // equal: nothing at all, not even a time record
    EXPECT_EQ(writer.skippedRecordCount(), 1u);
    UniqueModuleIdentifier both = sha1;
    both.sha256() = Sha256Hash(StaticBufferHash<32>(std::array<std::uint8_t, 32>{1, 2, 3}));
    ModuleMetadata withBoth = *metadata;
    withBoth.identifier = both;
    ASSERT_TRUE(report(withBoth));  // the identifier is part of what is compared
    ASSERT_TRUE(report(withBoth));
    EXPECT_EQ(writer.skippedRecordCount(), 2u);

    auto cloud = std::make_shared<cloudutils::CloudData>();
    cloud->age = 3;
    NimbraEvent nimbra(kLater, sha1, std::move(cloud));
    ASSERT_TRUE(write(nimbra));
    ASSERT_TRUE(write(nimbra));
    EXPECT_EQ(writer.skippedRecordCount(), 3u);

    const auto log = flushAndRead();
    EXPECT_EQ(cases(log), (std::vector<Case>{Case::kTimestamp, Case::kMetadata, Case::kMetadata,
                                             Case::kNimbra}));
    EXPECT_EQ(log.events(1).metadata().filesize(), 10u);
    EXPECT_FALSE(log.events(1).metadata().has_sha256());
    EXPECT_EQ(log.events(2).metadata().sha256().size(), 32u);
    EXPECT_FALSE(log.events(3).nimbra().has_reputation());
}

void expectProtobufSerialisation(const std::string& bytes, bool withProtoc);

// A module's record as the writer once built it, as a message: the reference its bytes must
// match. `id` gives the id of a text in the batch read back.
template <typename IdOf>
pbEvents::MetadataRecord referenceModuleRecord(const ModuleMetadata& m, PathSourceField source,
                                               std::uint32_t pathId, IdOf id) {
    pbEvents::MetadataRecord r;
    r.set_pathid(pathId);
    const auto timestamp = [](utils::TimePoint time, pbEvents::SetTimestampRecord* record) {
        utils::setProtoTimestamp(*record->mutable_timestamp(), time);
    };
    const auto umid = [](const UniqueModuleIdentifier& u, pbEvents::UniqueModuleIdentifier* out) {
        if (u.sha1().isValid()) {
            out->set_sha1(u.sha1().buffer().data(), u.sha1().buffer().size());
        }
        if (u.sha256().isValid()) {
            out->set_sha256(u.sha256().buffer().data(), u.sha256().buffer().size());
        }
    };
    if (m.fileSize) {
        r.set_filesize(*m.fileSize);
    }
    if (m.fileOrigin) {
        r.set_fileorigin(static_cast<std::int32_t>(*m.fileOrigin));
    }
    r.set_pathsourcefield(static_cast<std::uint32_t>(source));
    if (m.md5.isValid()) {
        r.set_md5(m.md5.buffer().data(), m.md5.buffer().size());
    }
    if (m.identifier.sha256().isValid()) {
        r.set_sha256(m.identifier.sha256().buffer().data(), 32);
    }
    if (m.processSignType) {
        r.set_processsigntype(static_cast<std::uint32_t>(*m.processSignType));
    }
    if (m.processSignerName) {
        r.set_processsignernameid(id(*m.processSignerName));
    }
    if (m.packerName) {
        r.set_packernameid(id(*m.packerName));
    }
    if (m.sfxName) {
        r.set_sfxnameid(id(*m.sfxName));
    }
    if (m.whitelistType) {
        r.set_whitelisttype(static_cast<std::uint32_t>(*m.whitelistType));
    }
    if (m.moduleFlags) {
        r.set_moduleflags(*m.moduleFlags);
    }
    r.set_originemailsender(id(m.originEmailSender));
    r.set_originemailreceiver(id(m.originEmailReceiver));
    r.set_originemailsubject(id(m.originEmailSubject));
    if (m.originEmailReceived) {
        timestamp(m.originEmailReceived->timePoint, r.mutable_originemailreceivedat());
    }
    if (m.originParent.isValid()) {
        umid(m.originParent, r.mutable_originparentumid());
    }
    if (m.identifier.sha1().isValid()) {
        r.set_sha1(m.identifier.sha1().buffer().data(), 20);
    }
    if (m.lastNearMissReport) {
        timestamp(m.lastNearMissReport->timePoint, r.mutable_lastnearmissreport());
    }
    if (m.omrinScore) {
        r.set_omrinscore(*m.omrinScore);
    }
    if (m.safeFlag) {
        r.set_safeflag(*m.safeFlag);
    }
    if (const auto* pe = boost::get<PEMetadata>(&m.moduleTypeMetaData)) {
        auto* out = r.mutable_pemetadata();
        if (pe->emulationStatus) {
            out->set_emulationstatus(*pe->emulationStatus);
        }
        auto* info = out->mutable_fileversioninfo();
        const auto& v = pe->fileVersionInfo;
        if (v.companyName) {
            info->set_companynameid(id(*v.companyName));
        }
        if (v.fileDescription) {
            info->set_filedescriptionid(id(*v.fileDescription));
        }
        if (v.productName) {
            info->set_productnameid(id(*v.productName));
        }
        if (v.fileVersion) {
            info->set_fileversionid(id(*v.fileVersion));
        }
        if (v.productVersion) {
            info->set_productversionid(id(*v.productVersion));
        }
        if (v.internalName) {
            info->set_internalnameid(id(*v.internalName));
        }
        if (v.originalFileName) {
            info->set_originalfilenameid(id(*v.originalFileName));
        }
    } else if (const auto* macho = boost::get<MachoMetadata>(&m.moduleTypeMetaData)) {
        auto* out = r.mutable_machometadata();
        if (macho->machoIsProtected) {
            out->set_ismachoprotected(*macho->machoIsProtected);
        }
        if (macho->signatureId) {
            out->set_signatureid(id(*macho->signatureId));
        }
        if (macho->machoFileSignatureInfo) {
            auto* info = out->mutable_machofilesignatureinfo();
            if (macho->machoFileSignatureInfo->userId) {
                info->set_userid(id(*macho->machoFileSignatureInfo->userId));
            }
            for (const auto& signer : macho->machoFileSignatureInfo->signerCn) {
                info->add_signercnid(id(signer));
            }
        }
    }
    for (const auto& tag : m.tags) {
        r.add_tags(id(std::wstring(tag.str())));
    }
    return r;
}

// A module's record holds what protobuf's own message holds, field for field, and the texts
// come in the order the message once interned them: every optional part present (negative
// int32s, a false flag, empty texts, nested parts with nothing in them) and absent, a PE's and
// a Mach-O's details, a record longer than the appender's buffer.
TEST_F(PbeWriterTest, ModuleRecordsAreProtobufsOwnMessage) {
    const auto hash = [](std::uint8_t seed) {
        return UniqueModuleIdentifier(
            Sha1Hash(StaticBufferHash<20>(std::array<std::uint8_t, 20>{seed, 1})),
            Sha256Hash(StaticBufferHash<32>(std::array<std::uint8_t, 32>{seed, 2})));
    };
    const auto full = [&](std::uint8_t seed) {
        ModuleMetadata m(hash(seed));
        m.md5 = Md5Hash(StaticBufferHash<16>(std::array<std::uint8_t, 16>{seed, 3}));
        m.packerName = L"packer";
        m.sfxName = L"";
        m.originEmailSender = L"sender@example.org";
        m.originEmailSubject = L"subject \u00e9";
        m.originEmailReceived = utils::time::NoSubsecondPrecision{kTime};
        m.originParent = UniqueModuleIdentifier(Sha1Hash(), hash(seed + 1).sha256());
        m.fileOrigin = static_cast<ModuleOrigin>(-3);
        m.whitelistType = static_cast<hv::AndvarWhitelistType>(2);
        m.fileSize = 0x1'2345'6789ull;
        m.processSignerName = L"signer";
        m.processSignType = static_cast<ModuleSignType>(1);
        m.moduleFlags = 0x200;
        m.lastNearMissReport = utils::time::NoSubsecondPrecision{kLater};
        m.omrinScore = 0;
        m.safeFlag = false;
        m.tags = {utils::ciwstring(L"Zeta"), utils::ciwstring(L"alpha")};
        return m;
    };
    std::vector<ModuleMetadata> modules;
    modules.emplace_back(UniqueModuleIdentifier(hash(1).sha1(), Sha256Hash()));
    {
        ModuleMetadata pe = full(2);
        PEMetadata details;
        details.emulationStatus = -1;
        details.fileVersionInfo.companyName = L"company";
        details.fileVersionInfo.fileDescription = L"description";
        details.fileVersionInfo.productName = L"product";
        details.fileVersionInfo.fileVersion = L"1.2";
        details.fileVersionInfo.productVersion = L"3.4";
        details.fileVersionInfo.internalName = L"internal";
        details.fileVersionInfo.originalFileName = L"original.exe";
        pe.moduleTypeMetaData = details;
        modules.push_back(pe);
    }
    {
        ModuleMetadata pe(hash(3));
        pe.moduleTypeMetaData = PEMetadata{};
        modules.push_back(pe);
    }
    {
        ModuleMetadata macho = full(4);
        MachoMetadata details;
        details.machoIsProtected = false;
        details.signatureId = L"com.example.tool";
        details.machoFileSignatureInfo = MachoMetadata::MachoFileSignatureInfo{
            L"TEAM1", {L"Developer ID", L"Apple Root", L"Intermediate"}};
        macho.moduleTypeMetaData = details;
        modules.push_back(macho);
    }
    {
        ModuleMetadata macho(hash(5));
        MachoMetadata details;
        details.machoFileSignatureInfo = MachoMetadata::MachoFileSignatureInfo{};
        macho.moduleTypeMetaData = details;
        modules.push_back(macho);
    }
    {
        // Signers enough that the details and the record outgrow their one-byte lengths and
        // the appender's buffer.
        ModuleMetadata macho = full(6);
        MachoMetadata details;
        details.machoIsProtected = true;
        details.machoFileSignatureInfo.emplace();
        for (int i = 0; i < 200; ++i) {
            details.machoFileSignatureInfo->signerCn.insert(L"signer " + std::to_wstring(i));
        }
        macho.moduleTypeMetaData = details;
        modules.push_back(macho);
    }
    for (std::size_t i = 0; i < modules.size(); ++i) {
        MetadataEvent event(kLater, std::make_shared<ModuleMetadata>(modules[i]),
                            Path(64, L"bin/tool" + std::to_wstring(i)),
                            static_cast<PathSourceField>(i % 4));
        ASSERT_TRUE(write(event));
    }
    writer.flush();
    expectProtobufSerialisation(out.str(), true);
    pbEvents::EventLog log;
    ASSERT_TRUE(log.ParseFromString(out.str()));

    // The texts in the order the message interned them, each once.
    std::vector<std::string> interned;
    const auto id = [&](const std::wstring& text) -> std::uint32_t {
        if (text.empty()) {
            return 0;
        }
        const std::string utf8 = utils::wideToUtf8(text);
        const auto at = std::find(interned.begin(), interned.end(), utf8);
        if (at != interned.end()) {
            return static_cast<std::uint32_t>(at - interned.begin()) + 1;
        }
        interned.push_back(utf8);
        return static_cast<std::uint32_t>(interned.size());
    };
    std::size_t module = 0;
    for (const auto& record : log.events()) {
        if (!record.has_metadata()) {
            continue;
        }
        SCOPED_TRACE(module);
        ASSERT_LT(module, modules.size());
        // The path's components come first.
        id(L"bin/");
        id(L"tool" + std::to_wstring(module));
        const pbEvents::MetadataRecord expected =
            referenceModuleRecord(modules[module], static_cast<PathSourceField>(module % 4),
                                  record.metadata().pathid(), id);
        EXPECT_TRUE(record.metadata().SerializeAsString() == expected.SerializeAsString())
            << record.metadata().ShortDebugString() << "\n"
            << expected.ShortDebugString();
        ++module;
    }
    EXPECT_EQ(module, modules.size());
    EXPECT_EQ(std::vector<std::string>(log.strings().begin(), log.strings().end()), interned);
}

TEST(ModuleKeyedTable, ModulesFoundByEitherHashMergeIntoTheSha1Entry) {
    const auto sha1 = UniqueModuleIdentifier(
        Sha1Hash(StaticBufferHash<20>(std::array<std::uint8_t, 20>{1})), Sha256Hash());
    const auto sha256 = UniqueModuleIdentifier(
        Sha1Hash(), Sha256Hash(StaticBufferHash<32>(std::array<std::uint8_t, 32>{2})));
    const auto both = UniqueModuleIdentifier(sha1.sha1(), sha256.sha256());
    ModuleKeyedTable<int> table;
    EXPECT_TRUE(table.findOrInsert(sha1, 1).second);
    EXPECT_TRUE(table.findOrInsert(sha256, 2).second);  // a SHA-256 key never equals a SHA-1 key
    EXPECT_EQ(table.size(), 2u);
    const auto [entry, inserted] = table.findOrInsert(both, 3);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(entry->payload, 1);
    EXPECT_EQ(entry->identifier, both);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.findMerging(sha256), entry);
    EXPECT_EQ(table.findMerging(sha1), entry);
}

// The batch's bytes come out as they went in, whatever the appends' sizes against the blocks'
// (the first 512 bytes, doubling to 64 KiB): runs that fill a block to its last byte, end one
// byte short of it or past it, and runs longer than a whole block, through every form of
// append, read back whole and from every place where a run began.
TEST(PbeWireBytes, HoldWhatWasAppendedAcrossTheirBlocks) {
    using eventlog_detail::WireBytes;
    enum class Form { Append, AppendTwo, AppendShort, MakingRoom };
    const std::size_t sizes[] = {1,   31,  32,  33,   479,   480,  481,  511,   512,
                                 513, 0,   7,   1000, 1023,  1024, 4093, 65535, 65536,
                                 3,   129, 200, 2,    70000, 16,   255,  30,    100};
    for (const Form form : {Form::Append, Form::AppendTwo, Form::AppendShort, Form::MakingRoom}) {
        SCOPED_TRACE(static_cast<int>(form));
        WireBytes bytes;
        std::string expected;
        std::vector<std::uint64_t> starts;
        std::uint8_t head[32];
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            std::string run(sizes[i], '\0');
            for (std::size_t k = 0; k < run.size(); ++k) {
                run[k] = static_cast<char>('a' + (i * 7 + k) % 26);
            }
            starts.push_back(expected.size());
            switch (form) {
                case Form::Append:
                    bytes.reserve(run.size());
                    bytes.append(run);
                    expected += run;
                    break;
                case Form::AppendTwo:
                    bytes.reserve(run.size() + i);
                    bytes.append(run, std::string(i, 'z'));
                    expected += run + std::string(i, 'z');
                    break;
                case Form::AppendShort:
                case Form::MakingRoom: {
                    // A head of up to 32 bytes; what lies past it in the 32 must not show.
                    const std::size_t count = i % 33;
                    for (std::size_t k = 0; k < sizeof head; ++k) {
                        head[k] = static_cast<std::uint8_t>(k < count ? '0' + k % 10 : '#');
                    }
                    if (form == Form::AppendShort) {
                        bytes.reserve(count + run.size());
                        bytes.appendShort(head, count, run);
                    } else {
                        bytes.appendShortMakingRoom(head, count, run);
                    }
                    expected.append(reinterpret_cast<const char*>(head), count);
                    expected += run;
                    break;
                }
            }
            ASSERT_EQ(bytes.size(), expected.size());
        }
        std::string whole;
        bytes.appendTo(whole);
        EXPECT_EQ(whole, expected);
        for (const std::uint64_t from : starts) {
            std::ostringstream tail;
            bytes.writeTo(tail, from);
            ASSERT_EQ(tail.str(), expected.substr(from)) << from;
        }
    }
}

// The records written as bytes are what protobuf writes for the same message, at the edges of
// their fields' encodings: fields left out at zero, times before 1970, ten-byte varints. Framed
// as an element of the log's events, they are what protobuf writes for a log of that one event.
TEST(SmallEventBytes, EachIsProtobufsSerialisationOfItsRecord) {
    using eventlog_detail::SmallEventBytes;
    using utils::TimePoint;
    using Micros = TimePoint::duration;
    const auto expectBytesOf = [](const SmallEventBytes& bytes, const pbEvents::Event& expected) {
        EXPECT_EQ(bytes.view(), expected.SerializeAsString());
        pbEvents::EventLog log;
        *log.add_events() = expected;
        EXPECT_EQ(bytes.entry(), log.SerializeAsString());
    };
    for (const std::int64_t micros :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{1000000}, std::int64_t{-1},
          std::int64_t{-1000000}, std::int64_t{1766190000123456}, std::int64_t{1} << 62}) {
        SCOPED_TRACE(micros);
        const TimePoint time{Micros(micros)};
        pbEvents::Event expected;
        utils::setProtoTimestamp(*expected.mutable_timestamp()->mutable_timestamp(), time);
        expectBytesOf(SmallEventBytes::timestamp(time), expected);
    }
    const std::pair<std::uint32_t, std::int64_t> ids[] = {
        {0xFFFFFFFFu, -1}, {0, 0}, {7, std::numeric_limits<std::int64_t>::max()}};
    for (const auto& [pid, unique] : ids) {
        SCOPED_TRACE(pid);
        pbEvents::Event expected;
        expected.mutable_processid()->set_pid(pid);
        expected.mutable_processid()->set_processuniqueidentifier(unique);
        expectBytesOf(SmallEventBytes::processId(pid, unique), expected);
    }
    for (const std::uint32_t opcode : {0u, 1u, 40u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(opcode);
        pbEvents::Event start;
        start.mutable_startprocessrecord()->set_opcode(opcode);
        expectBytesOf(
            SmallEventBytes::opcodeRecord(pbEvents::Event::kStartProcessRecordFieldNumber, opcode),
            start);
        pbEvents::Event end;
        end.mutable_terminateprocess()->set_opcode(opcode);
        expectBytesOf(
            SmallEventBytes::opcodeRecord(pbEvents::Event::kTerminateProcessFieldNumber, opcode),
            end);
    }
}

// The open file read or write, held as its fields, is written as protobuf writes its message:
// with and without a count, at the edges of the varints, and ended by the record after it.
TEST(PbeReadWriteRecords, AreProtobufsSerialisationOfTheirMessage) {
    const std::optional<std::uint32_t> counts[] = {std::nullopt, 2u, 0x80u, 0xFFFFFFFFu};
    for (const std::uint32_t value : {0u, 1u, 0x7Fu, 0x80u, 0xFFFFFFFFu}) {
        for (const auto& count : counts) {
            SCOPED_TRACE(value);
            SizeTrackedEventLog log;
            log.addReadWrite(value, ~value);
            ASSERT_NE(log.openReadWrite(), nullptr);
            log.openReadWrite()->count = count;
            log.addEventBytes(eventlog_detail::SmallEventBytes::opcodeRecord(
                                  pbEvents::Event::kStartProcessRecordFieldNumber, 1)
                                  .view());
            log.addReadWrite(~value, value);

            pbEvents::EventLog expected;
            auto* first = expected.add_events()->mutable_fileioreadwrite();
            first->set_opcode(value);
            first->set_pathid(~value);
            if (count) {
                first->set_count(*count);
            }
            expected.add_events()->mutable_startprocessrecord()->set_opcode(1);
            auto* last = expected.add_events()->mutable_fileioreadwrite();
            last->set_opcode(~value);
            last->set_pathid(value);
            EXPECT_TRUE(log.bytes() == expected.SerializeAsString());
            EXPECT_EQ(log.exactSize(), expected.ByteSizeLong());
        }
    }
}

// Path entries, written as bytes, are protobuf's serialisation of theirs.
TEST(PbePathEntries, AreProtobufsSerialisationOfTheirMessage) {
    SizeTrackedEventLog log;
    pbEvents::EventLog expected;
    for (const std::uint32_t value : {0u, 1u, 0x7Fu, 0x80u, 271u, 0xFFFFFFFFu}) {
        log.addPathEntry(value, ~value);
        auto* entry = expected.add_pathentries();
        entry->set_parentid(value);
        entry->set_stringid(~value);
    }
    EXPECT_TRUE(log.bytes() == expected.SerializeAsString());
    EXPECT_EQ(log.estimatedSize(), expected.ByteSizeLong());
    EXPECT_EQ(log.pathEntryCount(), 6);
}

// A process's records as protobuf's message builds them, with the state's own tables: what
// the writer's bytes must equal.
void protobufProcessRecords(PBEStreamWriter::State& s, const std::shared_ptr<ProcessInfo>& process,
                            std::set<const ProcessInfo*>& written) {
    using State = PBEStreamWriter::State;
    if (!process) {
        return;
    }
    protobufProcessRecords(s, process->parent(), written);
    if (written.contains(process.get())) {
        return;
    }
    pbEvents::Event& event = s.newRecord();
    auto* record = event.mutable_process();
    record->set_pid(process->pid);
    record->set_pathid(s.internPath(process->imagePath));
    record->set_currentdirpathid(s.internPath(process->currentDirPath));
    std::uint32_t flags = 0;
    if (process->systemProcess) {
        flags |= pbEvents::ProcessRecord::System;
    }
    if (process->fakeHash) {
        flags |= pbEvents::ProcessRecord::Fake_Hash;
    }
    if (process->performanceExcluded) {
        flags |= pbEvents::ProcessRecord::Performance_Excluded;
    }
    if (flags != 0) {
        record->set_flags(flags);
    }
    if (process->integrityLevel) {
        record->set_integritylevel(static_cast<std::uint32_t>(*process->integrityLevel));
    }
    record->set_processuniqueidentifier(State::uniqueIdentifier(*process));
    if (process->uuid) {
        record->set_uuid(process->uuid->begin(), process->uuid->size());
    }
    s.fillUserInfo(process->owner, record->mutable_userinfo());
    State::fillModuleIdentifier(process->umid, record->mutable_umid());
    if (!process->commandLineText().empty() &&
        !(s.commandLineHidden && s.commandLineHidden(*process))) {
        record->set_cmdlineid(s.internString(process->commandLineText()));
    }
    if (const auto& parent = process->parent()) {
        record->set_parentid(parent->pid);
        State::fillModuleIdentifier(parent->umid, record->mutable_parentumid());
        State::setTimestamp(parent->startTime, record->mutable_parentstarttime());
        record->set_parentprocessuniqueidentifier(State::uniqueIdentifier(*parent));
    }
    State::setTimestamp(process->startTime, record->mutable_startedat());
    if (process->stop) {
        State::setTimestamp(process->stop->stoppedAt, record->mutable_stoppedat());
        record->set_realstop(process->stop->realStop);
    }
    if (process->compromiseState() != 0) {
        record->set_flags(record->flags() | pbEvents::ProcessRecord::Compromised);
    }
    record->set_lnkpathid(s.internPath(process->lnkPath));
    for (const auto& module : process->suspiciousModules()) {
        State::fillModuleIdentifier(module, addElement(record->mutable_suspiciousmodulesumids()));
    }
    s.appendEvent(std::move(event));
    written.insert(process.get());
}

// Process records, written as bytes, are protobuf's serialisation of the message with every
// field that may be left out present and absent, times at and before 1970, and the texts and
// paths interned in the same order.
TEST(PbeProcessRecords, AreProtobufsSerialisationOfTheirMessage) {
    const UniqueModuleIdentifier both(
        Sha1Hash(StaticBufferHash<20>(std::array<std::uint8_t, 20>{1, 2})),
        Sha256Hash(StaticBufferHash<32>(std::array<std::uint8_t, 32>{3})));
    const UniqueModuleIdentifier sha1Only(
        Sha1Hash(StaticBufferHash<20>(std::array<std::uint8_t, 20>{4})), Sha256Hash());
    const UniqueModuleIdentifier sha256Only(
        Sha1Hash(), Sha256Hash(StaticBufferHash<32>(std::array<std::uint8_t, 32>{5})));

    // Everything the record may hold.
    const auto full = std::make_shared<ProcessInfo>(
        0xFFFFFFFFu, both, true, true, true,
        UserInfo{L"admin", L"admin@example.org", L"S-1-5-21-7", 0xFFFFFFFFu},
        Path(64, L"usr/bin/tool"), Path(64, L"home/admin/"), L"tool --all", -1'500'000,
        ProcessInfo::IntegrityLevel::INTEGRITY_LEVEL_HIGH, 2, Path(64, L"home/admin/tool.lnk"),
        false);
    full->uuid = boost::uuids::uuid{{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}};
    full->stop = ProcessStop{1766190000123456, true};
    full->addSuspiciousModule(sha1Only);
    full->addSuspiciousModule(sha256Only);
    // Enough modules that the record outgrows the writer's buffer.
    for (std::uint8_t i = 1; i <= 8; ++i) {
        full->addSuspiciousModule(UniqueModuleIdentifier(
            Sha1Hash(StaticBufferHash<20>(std::array<std::uint8_t, 20>{i})),
            Sha256Hash(StaticBufferHash<32>(std::array<std::uint8_t, 32>{i}))));
    }
    full->startKey = ~std::uint64_t{0} - 5;
    // Nothing but what is always there: no user name, no flags, started at time zero.
    const auto bare = std::make_shared<ProcessInfo>(0, UniqueModuleIdentifier(), false, false,
                                                    false, UserInfo{L"", L"", L"", 0}, Path(),
                                                    Path(), L"", 0, std::nullopt, 0, Path(), false);
    // A child of each, the command line of one hidden, one flag each.
    const auto childOfFull =
        test_support::makeProcess(12, L"/bin/sh", 1'000'000, sha256Only, L"sh -c hidden");
    childOfFull->setParent(full, ~std::uint32_t{0});
    childOfFull->stop = ProcessStop{0, false};
    const auto childOfBare = std::make_shared<ProcessInfo>(
        13, sha1Only, true, false, false, UserInfo{L"u", L"", L"S", 1}, Path(64, L"bin/ls"), Path(),
        L"ls", 1, std::nullopt, 1, Path(), false);
    childOfBare->setParent(bare, ~std::uint32_t{0});

    for (const auto& process : {full, bare, childOfFull, childOfBare}) {
        SCOPED_TRACE(process->pid);
        const auto hidden = [](const ProcessInfo& p) { return p.pid == 12; };
        PBEStreamWriter::State written{std::string(utils::kDefaultBase64XorKey)};
        written.commandLineHidden = hidden;
        written.writeProcessRecords(process);
        PBEStreamWriter::State expected{std::string(utils::kDefaultBase64XorKey)};
        expected.commandLineHidden = hidden;
        std::set<const ProcessInfo*> done;
        protobufProcessRecords(expected, process, done);
        EXPECT_TRUE(written.eventLog.bytes() == expected.eventLog.bytes());
        EXPECT_EQ(written.eventLog.estimatedSize(), expected.eventLog.estimatedSize());
        EXPECT_EQ(written.eventLog.estimatedSize(), written.eventLog.exactSize());
    }
}

// Library loads, connections and traffic sums, written as bytes, are protobuf's serialisation of
// their messages built on the same tables after the same context, at the edges of their fields.
// A chain of processes written once needs no record again, but a process given a new parent
// since has that parent written before its next event, whatever the depth of the chain.
TEST(PbeProcessChains, ANewParentIsWrittenBeforeTheNextEventOfItsChild) {
    for (const std::uint32_t length : {1u, 2u, 8u, 9u}) {
        SCOPED_TRACE(length);
        const auto leaf = test_support::makeChain(length, 100);
        std::ostringstream out;
        PBEStreamWriter writer(dummyReporting());
        writer.setOutputStream(&out);
        FileIoCreateEvent event(leaf, kTime, 64);
        ASSERT_TRUE(writer.consume(&event));
        ASSERT_TRUE(writer.consume(&event));
        std::shared_ptr<ProcessInfo> root = leaf;
        while (root->parent()) {
            root = root->parent();
        }
        root->setParent(test_support::makeProcess(300), ~std::uint32_t{0});
        ASSERT_TRUE(writer.consume(&event));
        ASSERT_TRUE(writer.consume(&event));
        writer.flush();

        pbEvents::EventLog log;
        ASSERT_TRUE(log.ParseFromString(out.str()));
        std::vector<std::uint32_t> pids;
        for (const auto& record : log.events()) {
            if (record.has_process()) {
                pids.push_back(record.process().pid());
            }
        }
        std::vector<std::uint32_t> expected(length);
        std::iota(expected.begin(), expected.end(), 100u);
        expected.push_back(300);
        EXPECT_EQ(pids, expected);
    }
}

TEST(PbeLibraryAndNetworkRecords, AreProtobufsSerialisationOfTheirMessage) {
    using State = PBEStreamWriter::State;
    const auto process = test_support::makeChain(2, 40);
    // `build` fills the record protobuf's way; false when the event has none.
    const auto check = [&](BaseEvent& event, const auto& build) {
        State written{std::string(utils::kDefaultBase64XorKey)};
        PBEStreamWriter::Writer writer(written);
        ASSERT_TRUE(event.accept(writer));
        State expected{std::string(utils::kDefaultBase64XorKey)};
        expected.writeEventPreamble(event);
        pbEvents::Event& record = expected.newRecord();
        if (build(expected, record)) {
            expected.appendEvent(std::move(record));
        }
        EXPECT_TRUE(written.eventLog.bytes() == expected.eventLog.bytes());
        EXPECT_EQ(written.eventLog.estimatedSize(), expected.eventLog.estimatedSize());
    };

    const UniqueModuleIdentifier identifiers[] = {
        UniqueModuleIdentifier(),
        UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(std::array<std::uint8_t, 20>{7})),
                               Sha256Hash()),
        UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(std::array<std::uint8_t, 20>{8})),
                               Sha256Hash(StaticBufferHash<32>(std::array<std::uint8_t, 32>{9})))};
    for (const std::int32_t type : {0, 7, -1}) {
        for (const auto& umid : identifiers) {
            SCOPED_TRACE(type);
            DllLoadEvent load(process, kTime, type, Path(64, L"usr/lib/libz.dylib"), umid,
                              type == 7);
            check(load, [&](State& s, pbEvents::Event& record) {
                auto* r = record.mutable_dllload();
                State::fillModuleIdentifier(load.umid, r->mutable_umid());
                r->set_type(static_cast<std::uint32_t>(load.type));
                r->set_modulepathid(s.internPath(load.modulePath));
                r->set_fakehash(load.fakeHash);
                return true;
            });
        }
    }

    in_addr v4{};
    v4.s_addr = 0x0100007F;
    in6_addr v6{};
    v6.s6_addr[0] = 0x20;
    v6.s6_addr[15] = 0xFF;
    const std::tuple<utils::IpAddress, std::uint16_t, std::uint32_t, const wchar_t*> connections[] =
        {{v4, 0, 0, L""},
         {v6, 65535, 0xFFFFFFFFu, L"Example.org"},
         {utils::IpAddress(), 443, 1, L"none"}};
    for (const auto& [address, port, type, host] : connections) {
        SCOPED_TRACE(port);
        TcpIpEvent connection(process, kTime, type, utils::ciwstring(host));
        connection.endpoint.address = address;
        connection.endpoint.port = port;
        check(connection, [&](State& s, pbEvents::Event& record) {
            const auto fill = [&](auto* r, const void* bytes, std::size_t size) {
                r->set_opcode(connection.type);
                r->set_port(connection.endpoint.port);
                r->set_hostnameid(s.internString(connection.hostName.str()));
                r->set_address(bytes, size);
            };
            if (const auto* a = boost::get<in_addr>(&connection.endpoint.address)) {
                fill(record.mutable_tcpv4(), &a->s_addr, sizeof a->s_addr);
            } else if (const auto* b = boost::get<in6_addr>(&connection.endpoint.address)) {
                fill(record.mutable_tcpv6(), b->s6_addr, sizeof b->s6_addr);
            } else {
                return false;
            }
            return true;
        });
    }

    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        SCOPED_TRACE(size);
        OutboundTrafficEvent traffic(process, kTime);
        traffic.timeInterval = std::chrono::seconds(static_cast<std::int64_t>(size >> 20));
        traffic.dataSize = size;
        traffic.sentBytesSumTotal = ~size;
        check(traffic, [&](State&, pbEvents::Event& record) {
            auto* r = record.mutable_outboundtraffic();
            r->set_datasize(traffic.dataSize);
            r->set_timeinterval(static_cast<std::uint32_t>(traffic.timeInterval.count()));
            r->set_sentbytessumtotal(traffic.sentBytesSumTotal);
            return true;
        });
    }
}

// The batch-size estimate follows every append to the byte.
TEST_F(PbeWriterTest, TheSizeEstimateIsTheSerializedSize) {
    const auto process = test_support::makeChain(2, 60);
    ProcessingStateEvent state(EventsEvaluatedWith{1, 2, 3, -4});
    ASSERT_TRUE(write(state));
    ASSERT_TRUE(write(state));
    EXPECT_EQ(writer.batchSize(), writer.exactBatchSize());
#define NORVS_EVENT_CLASS(Class)                                          \
    {                                                                     \
        auto event = makeSample<Class>(process, kTime);                   \
        write(*event);                                                    \
        EXPECT_EQ(writer.batchSize(), writer.exactBatchSize()) << #Class; \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
    writer.flush();
    EXPECT_EQ(writer.batchSize(), out.str().size());
    EXPECT_EQ(writer.exactBatchSize(), out.str().size());
}

// A failed allocation at any point of an event leaves a batch that reads completely: no
// record is appended half built (an incident record without its required duration would
// make the whole batch unreadable).
TEST_F(PbeWriterTest, AFailedAllocationLeavesNoPartialRecord) {
    const auto process = test_support::makeChain(2, 70);
    bool completed = false;
    for (std::int64_t after = 0; !completed; ++after) {
        PBEStreamWriter fresh(dummyReporting());
        auto event = std::make_unique<ReportIncidentEvent>(
            RuleParameters::GroupBy::Time{std::chrono::microseconds(90'000'000)}, process, kTime,
            event_samples::makeTriggeredRule(process), L"incident rule",
            std::vector<TriggeredAlarmContext>{}, std::nullopt);
        bool result = false;
        {
            test_support::ScopedAllocationFailure failure(after);
            result = fresh.consume(event.get());
            completed = !test_support::allocationFailed();
        }
        EXPECT_EQ(result, completed) << after;
        std::ostringstream stream;
        fresh.setOutputStream(&stream);
        fresh.flush();
        pbEvents::EventLog log;
        ASSERT_TRUE(log.ParseFromString(stream.str())) << "after " << after << " allocations";
        for (const auto& record : log.events()) {
            if (record.has_reportincidentrecord()) {
                EXPECT_EQ(
                    record.reportincidentrecord().actionparameter().groupbytimerecord().duration(),
                    90u);
            }
        }
        if (after % 16 == 0 || completed) {
            EXPECT_NO_THROW(test_support::runProtoc("--decode=pbEvents.EventLog", stream.str()));
        }
        ASSERT_LT(after, 100000);
    }
}

// A stream with room made in advance: writing to it allocates nothing, so that a failure armed
// around a flush hits the writer and not the stream.
class PbeFixedRoomBuffer final : public std::streambuf {
public:
    PbeFixedRoomBuffer() : room_(1 << 20) { setp(room_.data(), room_.data() + room_.size()); }
    std::string bytes() const { return std::string(pbase(), pptr()); }

private:
    std::vector<char> room_;
};

// The bytes a writer gives are protobuf's own serialisation of the batch they hold: read back
// and written again by protobuf, and by protoc as an outside encoder, they come out the same.
void expectProtobufSerialisation(const std::string& bytes, bool withProtoc) {
    pbEvents::EventLog log;
    ASSERT_TRUE(log.ParseFromString(bytes));
    EXPECT_TRUE(log.SerializeAsString() == bytes);
    if (withProtoc) {
        const std::string text = test_support::runProtoc("--decode=pbEvents.EventLog", bytes);
        EXPECT_TRUE(test_support::runProtoc("--encode=pbEvents.EventLog", text) == bytes);
    }
}

// The counts of the file read and write records of the log, in order (1 for a record without).
std::vector<std::uint32_t> readWriteCounts(const pbEvents::EventLog& log) {
    std::vector<std::uint32_t> counts;
    for (const auto& event : log.events()) {
        if (event.has_fileioreadwrite()) {
            counts.push_back(event.fileioreadwrite().has_count() ? event.fileioreadwrite().count()
                                                                 : 1);
        }
    }
    return counts;
}

// Several flushes on one stream: each writes protobuf's serialisation of what it adds (a
// repeat still open at a flush, a record not marked behind it, a header alone), the stream
// reads as the batch a new stream gets at once, and a repeat after a flush starts a new record.
TEST_F(PbeWriterTest, EveryFlushWritesProtobufsSerialisationOfTheBatch) {
    const auto process = test_support::makeChain(2, 95);
    const auto readWrite = [&](BaseEvent::Timestamp time, std::uint32_t operation) {
        FileIoReadWriteEvent event(process, time, operation);
        event.path = Path(64, L"tmp/shared.db");
        return write(event);
    };
    std::vector<std::string> parts;
    const auto flushPart = [&] {
        const std::size_t before = out.str().size();
        writer.flush();
        parts.push_back(out.str().substr(before));
    };

    ProcessingStateEvent versions(EventsEvaluatedWith{1, 2, 3, 4});
    ASSERT_TRUE(write(versions));
#define NORVS_EVENT_CLASS(Class)                        \
    {                                                   \
        auto event = makeSample<Class>(process, kTime); \
        write(*event);                                  \
    }
#include "ETWMonitorCommon/events/EventClasses.def"
    ASSERT_TRUE(readWrite(kTime, 67));
    ASSERT_TRUE(readWrite(kTime, 67));
    MachineDataEvent machine(kTime);
    ASSERT_TRUE(write(machine));
    flushPart();  // the repeat still open, the machine data behind it
    ASSERT_TRUE(readWrite(kTime, 67));
    ASSERT_TRUE(readWrite(kTime, 67));
    ASSERT_TRUE(readWrite(kTime, 67));
    flushPart();
    flushPart();  // nothing new: nothing at all
    ProcessingStateEvent later(EventsEvaluatedWith{5, 6, 7, 8});
    ASSERT_TRUE(write(later));
    flushPart();  // the header alone
    ASSERT_TRUE(readWrite(kLater, 68));
    auto load = makeSample<DllLoadEvent>(process, kLater);
    ASSERT_TRUE(write(*load));
    flushPart();

    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[2], "");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 2) {
            SCOPED_TRACE(i);
            expectProtobufSerialisation(parts[i], i < 2);
        }
    }
    pbEvents::EventLog merged;
    ASSERT_TRUE(merged.ParseFromString(out.str()));
    EXPECT_EQ(readWriteCounts(merged).back(), 1u);
    EXPECT_EQ(merged.eventsevaluatedwith().rulesversion(), 5);
    const std::vector<std::uint32_t> counts = readWriteCounts(merged);
    ASSERT_GE(counts.size(), 3u);
    EXPECT_EQ(counts[counts.size() - 3], 2u);
    EXPECT_EQ(counts[counts.size() - 2], 3u);

    std::ostringstream whole;
    writer.setOutputStream(&whole);
    writer.flush();
    expectProtobufSerialisation(whole.str(), false);
    pbEvents::EventLog wholeLog;
    ASSERT_TRUE(wholeLog.ParseFromString(whole.str()));
    merged.set_bundleuuid(wholeLog.bundleuuid());
    EXPECT_TRUE(merged.SerializeAsString() == whole.str());
    EXPECT_EQ(writer.batchSize(), whole.str().size());
    EXPECT_EQ(writer.exactBatchSize(), whole.str().size());
}

// A failed allocation while a string or a path is added leaves the tables as the log: the same
// text added again, from a text that outlived neither attempt, gets an id whose entries in the
// log spell it.
TEST(PbeWriterFailures, AFailedAllocationLeavesTheTablesAsTheLog) {
    const std::wstring name = L"a component too long for a text's own room.txt";
    // The text an id's entries spell; a note in its place where an entry or string is missing.
    const auto spelled = [](const pbEvents::EventLog& log, std::uint32_t id) {
        std::string text;
        for (int step = 0; id >= static_cast<std::uint32_t>(log.minpathid()); ++step) {
            const std::uint32_t index = id - static_cast<std::uint32_t>(log.minpathid());
            if (step == 16 || index >= static_cast<std::uint32_t>(log.pathentries_size())) {
                return std::string("(no entry)");
            }
            const pbEvents::PathEntry& entry = log.pathentries(static_cast<int>(index));
            if (entry.stringid() < 1 ||
                entry.stringid() > static_cast<std::uint32_t>(log.strings_size())) {
                return std::string("(no string)");
            }
            text.insert(0, log.strings(static_cast<int>(entry.stringid()) - 1));
            id = entry.parentid();
        }
        return text;
    };
    bool completed = false;
    for (std::int64_t after = 0; !completed; ++after) {
        SCOPED_TRACE(after);
        PBEStreamWriter::State state{std::string(utils::kDefaultBase64XorKey)};
        {
            test_support::ScopedAllocationFailure failure(after);
            try {
                state.internString(std::wstring(name));
                state.internPath(Path(64, L"dir/" + name));
            } catch (const std::bad_alloc&) {
            }
            completed = !test_support::allocationFailed();
        }
        const std::uint32_t stringId = state.internString(std::wstring(name));
        const std::uint32_t pathId = state.internPath(Path(64, L"dir/" + name));
        const pbEvents::EventLog log = state.eventLog.message();
        ASSERT_GE(stringId, 1u);
        ASSERT_LE(stringId, static_cast<std::uint32_t>(log.strings_size()));
        EXPECT_EQ(log.strings(static_cast<int>(stringId) - 1), utils::wideToUtf8(name));
        EXPECT_EQ(spelled(log, pathId), "dir/" + utils::wideToUtf8(name));
        EXPECT_EQ(state.eventLog.estimatedSize(), state.eventLog.exactSize());
        ASSERT_LT(after, 1000);
    }
}

// A failed allocation at any point of an event that ends an open repeat, or of the flush
// after it, leaves the batch whole: it reads as protobuf writes it, the repeat's reads are all
// counted once, the record behind the repeat is there once, and a flush that failed wrote
// nothing, so the next one writes the whole batch.
TEST(PbeWriterFailures, AFailedAllocationBesideAnOpenRepeatLeavesTheBatchWhole) {
    const auto process = test_support::makeChain(2, 96);
    bool completed = false;
    for (std::int64_t after = 0; !completed; ++after) {
        PBEStreamWriter writer(dummyReporting(), "db-8");
        PbeFixedRoomBuffer buffer;
        std::ostream stream(&buffer);
        writer.setOutputStream(&stream);
        FileIoReadWriteEvent first(process, kTime, 67);
        first.path = Path(64, L"tmp/shared.db");
        FileIoReadWriteEvent second = first;
        FileIoReadWriteEvent third = first;
        ASSERT_TRUE(writer.consume(&first));
        ASSERT_TRUE(writer.consume(&second));
        MachineDataEvent machine(kTime);
        ASSERT_TRUE(writer.consume(&machine));
        auto load = makeSample<DllLoadEvent>(process, kTime);
        bool thirdKept = false;
        {
            test_support::ScopedAllocationFailure failure(after);
            writer.consume(load.get());
            thirdKept = writer.consume(&third);
            writer.flush();
            completed = !test_support::allocationFailed();
        }
        writer.flush();
        SCOPED_TRACE(after);
        expectProtobufSerialisation(buffer.bytes(), false);
        pbEvents::EventLog log;
        ASSERT_TRUE(log.ParseFromString(buffer.bytes()));
        const std::vector<std::uint32_t> counts = readWriteCounts(log);
        EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0u), thirdKept ? 3u : 2u);
        EXPECT_EQ(std::count_if(log.events().begin(), log.events().end(),
                                [](const pbEvents::Event& e) { return e.has_machinedata(); }),
                  1);
        EXPECT_EQ(writer.exactBatchSize(), buffer.bytes().size());
        ASSERT_LT(after, 10000);
    }
}

// A failed allocation while a process's records are written leaves the process unwritten: the
// next event of the process writes the records the batch lacks, so that every process the log
// names has its record, its ancestors' before it.
TEST(PbeWriterFailures, AProcessWhoseRecordFailedIsWrittenWithItsNextEvent) {
    const auto process = test_support::makeChain(3, 120);
    bool completed = false;
    for (std::int64_t after = 0; !completed; ++after) {
        SCOPED_TRACE(after);
        PBEStreamWriter writer(dummyReporting(), "db-9");
        ProcessEvent start(process, kTime, 1);
        {
            test_support::ScopedAllocationFailure failure(after);
            writer.consume(&start);
            completed = !test_support::allocationFailed();
        }
        ProcessEvent end(process, kLater, 2);
        ASSERT_TRUE(writer.consume(&end));
        std::ostringstream stream;
        writer.setOutputStream(&stream);
        writer.flush();
        pbEvents::EventLog log;
        ASSERT_TRUE(log.ParseFromString(stream.str()));
        std::set<std::int64_t> recorded;
        for (const pbEvents::Event& event : log.events()) {
            if (event.has_process()) {
                const pbEvents::ProcessRecord& record = event.process();
                if (record.has_parentprocessuniqueidentifier()) {
                    EXPECT_TRUE(recorded.count(record.parentprocessuniqueidentifier()))
                        << record.pid();
                }
                EXPECT_TRUE(recorded.insert(record.processuniqueidentifier()).second)
                    << record.pid();
            }
            if (event.has_processid()) {
                EXPECT_TRUE(recorded.count(event.processid().processuniqueidentifier()))
                    << event.processid().pid();
            }
        }
        EXPECT_EQ(recorded.size(), 3u);
        ASSERT_LT(after, 10000);
    }
}

TEST_F(PbeWriterTest, AScriptIsStoredOnlyScrambled) {
    const auto process = test_support::makeProcess(80);
    AmsiTriggerEvent first(process, kTime, L"shell", L"run.sh", L"echo secret",
                           UniqueModuleIdentifier());
    AmsiTriggerEvent second(process, kTime, L"shell", L"run.sh", L"echo secret",
                            UniqueModuleIdentifier());
    ASSERT_TRUE(write(first));
    ASSERT_TRUE(write(second));
    const auto log = flushAndRead();
    std::vector<const pbEvents::AmsiTriggerRecord*> records;
    for (const auto& event : log.events()) {
        if (event.has_amsitriggerrecord()) {
            records.push_back(&event.amsitriggerrecord());
        }
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0]->has_scriptcontentid());
    EXPECT_EQ(records[0]->scriptcontentid(), 0u);
    EXPECT_EQ(records[0]->encodedcontentid(), records[1]->encodedcontentid());
    const std::string& encoded = log.strings(static_cast<int>(records[0]->encodedcontentid()) - 1);
    const std::wstring wide = utils::utf8ToWide(encoded);
    EXPECT_EQ(utils::decodeBase64WithXor(wide.data(), wide.size()), L"echo secret");
    for (const auto& text : log.strings()) {
        EXPECT_EQ(text.find("secret"), std::string::npos);
    }
}

// Alarm and rule-action records, field by field where the rules are not plain copies.
TEST_F(PbeWriterTest, AlarmAndRuleActionRecords) {
    const auto process = test_support::makeProcess(85);
    const auto alarmUuid = utils::generateUuid();
    RuleActivatedAlarmEvent rule(process, kTime, event_samples::makeTriggeredRule(process),
                                 TriggeredAlarmContext(85, alarmUuid));
    MalwareAlarmEvent malware = *makeSample<MalwareAlarmEvent>(process, kTime);
    malware.severityScore = 85;
    CryptoBlockerDetectionAlarmEvent crypto(process, kTime, nullptr, L"threat",
                                            TriggeredAlarmContext(101, alarmUuid));
    BlockedAddressAlarmEvent blocked(process, kTime, 1, L"", L"",
                                     TriggeredAlarmContext(40, alarmUuid));
    FirewallDetectionAlarmEvent firewall(process, kTime, 1, 6, 0,
                                         TriggeredAlarmContext(20, alarmUuid), L"");
    firewall.sourceMac = machine_data::MacAddress{0x0011223344556677ull, true};
    ReportIncidentEvent incident(
        RuleParameters::GroupBy::TimeAndComputers{std::chrono::microseconds(1'500'000)}, process,
        kTime, event_samples::makeTriggeredRule(process), L"r", {}, std::nullopt);
    ActionTakenEvent action(kTime, 5, 1, SandboxSubmissionAction{}, 0);
    for (BaseEvent* event : std::vector<BaseEvent*>{&rule, &malware, &crypto, &blocked, &firewall,
                                                    &incident, &action}) {
        ASSERT_TRUE(write(*event));
    }
    const auto log = flushAndRead();
    int alarmUuids = 0;
    for (const auto& e : log.events()) {
        alarmUuids += e.has_alarmuuid() ? 1 : 0;
        if (e.has_ruleactivatedalarmrecord()) {
            EXPECT_EQ(e.ruleactivatedalarmrecord().severity(), 85);
            EXPECT_FALSE(e.ruleactivatedalarmrecord().has_ruleguid());
            EXPECT_FALSE(e.ruleactivatedalarmrecord().has_clouddata());
        } else if (e.has_malwarealarmrecord()) {
            EXPECT_EQ(e.malwarealarmrecord().severity(), 3);
        } else if (e.has_cryptoblockerdetectionalarm()) {
            EXPECT_EQ(e.cryptoblockerdetectionalarm().victimprocesspid(), 0xFFFFFFFFu);
            EXPECT_EQ(e.cryptoblockerdetectionalarm().victimprocessuniqueidentifier(), -1);
        } else if (e.has_blockedaddressalarm()) {
            EXPECT_EQ(e.blockedaddressalarm().severity(), 2);
            EXPECT_TRUE(e.blockedaddressalarm().has_ciurlid());
            EXPECT_FALSE(e.blockedaddressalarm().has_cirefererid());
            EXPECT_FALSE(e.blockedaddressalarm().ipaddress().has_addressv4());
        } else if (e.has_firewalldetectionalarm()) {
            EXPECT_EQ(e.firewalldetectionalarm().srcmac().value(), 0x0011223344556677ull);
            EXPECT_TRUE(e.firewalldetectionalarm().srcmac().eui64());
            EXPECT_FALSE(e.firewalldetectionalarm().has_dstmac());
        } else if (e.has_reportincidentrecord()) {
            EXPECT_EQ(e.reportincidentrecord()
                          .actionparameter()
                          .groupbytimeandcomputersrecord()
                          .duration(),
                      1u);
        } else if (e.has_actiontakenrecord()) {
            EXPECT_TRUE(e.actiontakenrecord().has_submittosandvex());
            EXPECT_FALSE(e.actiontakenrecord().submittosandvex().has_submissionhashkey());
        }
    }
    EXPECT_EQ(alarmUuids, 5);
}

TEST_F(PbeWriterTest, NetworkRecordsFollowTheRemoteAddress) {
    const auto process = test_support::makeProcess(87);
    TcpIpEvent none(process, kTime, 12, utils::ciwstring(L"example.com"));
    TcpIpEvent v6(process, kTime, 12, utils::ciwstring(L"example.com"));
    v6.endpoint = *ipEndpointFromText(L"[2001:db8::1]:443");
    // The URL as it came: its path and query may tell apart what lower case would not.
    HttpEvent v4(process, kTime, L"https://example.com/Reports/Q3?Token=AbC", 2, 200);
    v4.endpoint = *ipEndpointFromText(L"10.1.2.3:80");
    for (BaseEvent* event : std::vector<BaseEvent*>{&none, &v6, &v4}) {
        ASSERT_TRUE(write(*event));
    }
    const auto log = flushAndRead();
    EXPECT_EQ(cases(log), (std::vector<Case>{Case::kTimestamp, Case::kProcess, Case::kProcessId,
                                             Case::kTcpV6, Case::kHttpV4}));
    EXPECT_EQ(log.events(3).tcpv6().address().size(), 16u);
    EXPECT_EQ(log.events(3).tcpv6().port(), 443u);
    EXPECT_EQ(log.events(4).httpv4().address(), std::string("\x0a\x01\x02\x03", 4));
    EXPECT_EQ(log.strings(static_cast<int>(log.events(4).httpv4().urlid()) - 1),
              "https://example.com/Reports/Q3?Token=AbC");
}

TEST_F(PbeWriterTest, IsolationAndLogOutKeepTheirOwnContext) {
    const auto a = test_support::makeProcess(91);
    auto first = makeSample<FileIoCreateEvent>(a, kTime);
    ASSERT_TRUE(write(*first));
    IsolationByRuleEvent isolation(test_support::makeProcess(92), kLater,
                                   event_samples::makeTriggeredRule(a));
    ASSERT_TRUE(write(isolation));
    LogOutEvent logout(test_support::makeProcess(93), kLater, event_samples::makeTriggeredRule(a));
    ASSERT_TRUE(write(logout));
    auto again = makeSample<FileIoCreateEvent>(a, kTime);
    ASSERT_TRUE(write(*again));
    EXPECT_EQ(
        cases(flushAndRead()),
        (std::vector<Case>{Case::kTimestamp, Case::kProcess, Case::kProcessId, Case::kFileIoCreate,
                           Case::kIsolationByRuleRecord, Case::kTimestamp, Case::kLogOutRecord,
                           Case::kTimestamp, Case::kFileIoCreate}));
}

TEST(PbeWriterFailures, AFailingStreamAndAFailedAllocationAreLogged) {
    RecordingReporting reporting;
    PBEStreamWriter writer(&reporting);
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    writer.setOutputStream(&broken);
    writer.flush();
    ASSERT_EQ(reporting.messages().size(), 1u);
    EXPECT_EQ(reporting.lines[0].first, ReportingLevelError);
    EXPECT_EQ(reporting.lines[0].second.rfind("Error while writing to output!", 0), 0u);

    auto event = makeSample<DllLoadEvent>(test_support::makeProcess(3), kTime);
    {
        test_support::ScopedAllocationFailure failure(0);
        EXPECT_FALSE(writer.consume(event.get()));
    }
    ASSERT_EQ(reporting.messages().size(), 2u);
    EXPECT_EQ(reporting.messages()[1], "out of memory. std::bad_alloc");
}

TEST(SerializeEventToPbe, TwoCallsDifferOnlyInTheBundleUuid) {
    const auto process = test_support::makeProcess(95);
    auto event = makeSample<DllLoadEvent>(process, kTime);
    pbEvents::EventLog first;
    pbEvents::EventLog second;
    ASSERT_TRUE(first.ParseFromString(serializeEventToPbe(event.get())));
    ASSERT_TRUE(second.ParseFromString(serializeEventToPbe(event.get())));
    EXPECT_NE(first.bundleuuid(), second.bundleuuid());
    first.clear_bundleuuid();
    second.clear_bundleuuid();
    EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
    EXPECT_EQ(first.events_size(), 4);
}

// The writer of one event keeps smaller tables than a batch's, with the same records: byte for
// byte what a batch of that one event writes on its first flush, but for the bundle uuid, and
// protobuf's own serialisation; a read or write still open is ended in it.
TEST(SerializeEventToPbe, TheBytesAreThoseAFirstFlushWrites) {
    const auto process = test_support::makeProcess(95);
    std::vector<std::unique_ptr<BaseEvent>> events;
    events.push_back(makeSample<DllLoadEvent>(process, kTime));
    events.push_back(makeSample<FileIoReadWriteEvent>(process, kTime));
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        BaseEvent* const event = events[i].get();
        const std::string bytes = serializeEventToPbe(event);
        expectProtobufSerialisation(bytes, false);
        pbEvents::EventLog one;
        ASSERT_TRUE(one.ParseFromString(bytes));
        EXPECT_GE(one.pathentries_size(), 2);

        std::ostringstream out;
        PBEStreamWriter batch(dummyReporting());
        batch.setOutputStream(&out);
        ASSERT_TRUE(batch.consume(event));
        batch.flush();
        pbEvents::EventLog fromBatch;
        ASSERT_TRUE(fromBatch.ParseFromString(out.str()));
        std::string expected = out.str();
        const std::size_t uuidAt = expected.rfind(fromBatch.bundleuuid());
        ASSERT_NE(uuidAt, std::string::npos);
        expected.replace(uuidAt, one.bundleuuid().size(), one.bundleuuid());
        EXPECT_TRUE(bytes == expected);
    }
}

}  // namespace
