// Module, detection, metadata, file and registry packets through the parser, against an
// in-memory module cache and a metadata collector that only records its requests (the
// test plays the endpoint product and feeds the replies).

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/ModuleMetadataReading.h"
#include "ETWMonitorCommon/acquisition/ParserStreamSupport.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/IMetadataCollector.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "libwardhook/events/Events.h"
#include "libwardhook/packets/PacketBuilders.h"
#include "support/MockReporting.h"

namespace {

// The fixture hands this to every parser it makes. No packet below carries it as a sender or
// target pid, so the expected transcripts do not depend on how the parser treats that process.
constexpr std::uint32_t kModulesAgentPid = 4322;

// The parser calls only the lookups and updates; the rest answer as an empty cache. Without a
// generation set it gives none; with one, it advances it at every record or cloud data it stores,
// and a test that changes what the fake holds advances it too (changed()), as the real cache does.
class ModuleCacheFake : public DummyIModuleInfoCache {
public:
    std::optional<std::uint64_t> changeGeneration() const override { return generation; }
    bool queriesCloud() const override { return cloudQueried; }
    void changed() {
        if (generation) {
            ++*generation;
        }
    }
    std::shared_ptr<const ModuleMetadata> getMetadata(const UniqueModuleIdentifier& id) override {
        const auto found = metadata.find(id);
        return found == metadata.end() ? nullptr : found->second;
    }
    // The change runs on a copy and the result replaces the map entry, so a caller that still
    // holds the earlier shared record goes on seeing it unchanged. This stands in for a cache
    // whose records are immutable once handed out.
    std::shared_ptr<const ModuleMetadata> updateModuleMetadata(
        const UniqueModuleIdentifier& id, std::function<bool(ModuleMetadata*)> change) override {
        // Runs inside the cache call and before the change, so a test can move the steady clock as
        // if the cache itself had taken that long.
        if (onCall) {
            onCall();
        }
        const auto found = metadata.find(id);
        auto record = std::make_shared<ModuleMetadata>(found == metadata.end() ? ModuleMetadata(id)
                                                                               : *found->second);
        // The change stands left of the ||, so it runs for new modules too. A module not seen
        // before is stored even when the change returns false, which advances a set generation.
        // For a known module a false return stores nothing and the generation stands.
        if (change(record.get()) || found == metadata.end()) {
            metadata[id] = record;
            changed();
        }
        // When the change reported nothing for a known module, this is the record already stored
        // and not the modified copy.
        return metadata[id];
    }
    std::shared_ptr<const cloudutils::CloudData> getModuleNimbra(const UniqueModuleIdentifier& id,
                                                                 std::int64_t*) override {
        const auto found = cloud.find(id);
        return found == cloud.end() ? nullptr : found->second;
    }
    // Stores without comparing, so equal data also advances a set generation. The time and the
    // other arguments are ignored, as age plays no part in this fake.
    std::shared_ptr<const cloudutils::CloudData> updateModuleNimbra(
        const UniqueModuleIdentifier& id, const cloudutils::CloudData& data, utils::TimePoint,
        std::int64_t, bool) override {
        changed();
        return cloud[id] = std::make_shared<cloudutils::CloudData>(data);
    }
    // Stale means absent here: an entry holding a default-made CloudData already counts as fresh.
    // Tests put in such an empty entry when a metadata reply must not wait for the cloud.
    bool isCloudDataStale(const UniqueModuleIdentifier& id, std::int64_t) override {
        return cloud.count(id) == 0;
    }

    // Open to the tests, which seed and clear the maps directly. Such writes go round
    // updateModuleMetadata and updateModuleNimbra, so with a generation set the test has to call
    // changed() itself.
    std::unordered_map<UniqueModuleIdentifier, std::shared_ptr<const ModuleMetadata>> metadata;
    std::unordered_map<UniqueModuleIdentifier, std::shared_ptr<const cloudutils::CloudData>> cloud;
    std::function<void()> onCall;
    std::optional<std::uint64_t> generation;
    bool cloudQueried = true;
};

class RecordingCollector : public IMetadataCollector {
public:
    // Claims the request was taken but never asks whether it is still needed and never answers.
    // Whatever waits on the request stays queued until the test feeds a metadata packet.
    bool collectMetadata(const UniqueModuleIdentifier& id, const std::optional<std::wstring>&,
                         StillNeeded&&, Pool*, RawPacketsProcessor*) override {
        metadataRequests.push_back(id);
        return true;
    }
    bool collectNimbra(const UniqueModuleIdentifier& id, Pool*, RawPacketsProcessor*) override {
        cloudRequests.push_back(id);
        return true;
    }
    void notifyMetadataCollection(const UniqueModuleIdentifier& id, Pool*) override {
        notified.push_back(id);
    }
    std::vector<UniqueModuleIdentifier> metadataRequests;
    std::vector<UniqueModuleIdentifier> cloudRequests;
    // One entry for each notifyMetadataCollection call, in order. The tests expect one when a
    // metadata reply has been merged, even if the module is then filtered out and makes no event.
    std::vector<UniqueModuleIdentifier> notified;
};

// "dll:pid:type:file", "metadata:file", "drop:pid:file", "nimbra", "origin:url",
// "malware:score:alarmType", "write:opcode:pid", "registry:opcode", "zombies:n", "finish".
class ModuleTranscript : public IEventsConsumer {
public:
    // Turns each event into at most one line. The casts are tried in order and the first match
    // wins, so a type derived from another listed one would have to come before it. Events that
    // match nothing leave no line and are still accepted, so an empty transcript proves just that
    // none of the listed kinds arrived.
    bool consume(BaseEvent* event) override {
        // A null process prints as "-", so a ransomware alarm from pid 20 without a victim reads
        // "ransom:20>-".
        const auto pidOf = [](const std::shared_ptr<ProcessInfo>& p) {
            return p ? std::to_string(p->pid) : std::string("-");
        };
        if (auto* dll = dynamic_cast<DllLoadEvent*>(event)) {
            lines.push_back("dll:" + pidOf(dll->process) + ":" + std::to_string(dll->type) + ":" +
                            utils::wideToUtf8(dll->modulePath.fileNameW()));
            // These shared pointers keep the process records alive as long as the transcript. A
            // test that checks that the parser lets go of a record must therefore not load a
            // library in that process.
            dllProcesses.push_back(dll->process);
        } else if (auto* metadata = dynamic_cast<MetadataEvent*>(event)) {
            lines.push_back("metadata:" + utils::wideToUtf8(metadata->path.fileNameW()));
        } else if (auto* drop = dynamic_cast<ModuleDropEvent*>(event)) {
            lines.push_back("drop:" + pidOf(drop->process) + ":" +
                            utils::wideToUtf8(drop->path.fileNameW()));
        } else if (dynamic_cast<NimbraEvent*>(event) != nullptr) {
            lines.push_back("nimbra");
        } else if (auto* origin = dynamic_cast<OriginUrlEvent*>(event)) {
            lines.push_back("origin:" + utils::wideToUtf8(origin->url));
        } else if (auto* malware = dynamic_cast<MalwareAlarmEvent*>(event)) {
            lines.push_back("malware:" + std::to_string(malware->severityScore) + ":" +
                            std::to_string(malware->alarmType));
        } else if (auto* io = dynamic_cast<BaseFileIoEvent*>(event)) {
            // One shape for all file events, with the numeric type first: a write by pid 10 reads
            // "file:68:10" and a delete "file:70:10".
            lines.push_back("file:" + std::to_string(io->type) + ":" + pidOf(io->process));
            // Tried after the base type, so a read or write event leaves both its line and its
            // path, while other file events leave the line alone.
            if (auto* readWrite = dynamic_cast<FileIoReadWriteEvent*>(event)) {
                readWritePaths.push_back(utils::wideToUtf8(readWrite->path.toString(false)));
            }
        } else if (auto* registry = dynamic_cast<RegistryEvent*>(event)) {
            lines.push_back("registry:" + std::to_string(registry->type));
        } else if (auto* process = dynamic_cast<ProcessEvent*>(event); process && processes) {
            lines.push_back("process:" + std::to_string(process->type) + ":" +
                            pidOf(process->process));
        } else if (auto* exploit = dynamic_cast<ExploitDetectedAlarmEvent*>(event)) {
            lines.push_back("exploit:" + pidOf(exploit->process) + ">" +
                            pidOf(exploit->targetProcess));
        } else if (auto* ransom = dynamic_cast<CryptoBlockerDetectionAlarmEvent*>(event)) {
            lines.push_back("ransom:" + pidOf(ransom->process) + ">" +
                            pidOf(ransom->victimProcess));
        } else if (auto* behaviour = dynamic_cast<BehavioralEvent*>(event)) {
            lines.push_back("behaviour:" + std::to_string(behaviour->type));
        } else if (auto* zombies = dynamic_cast<ZombiesDisposedEvent*>(event)) {
            lines.push_back("zombies:" + std::to_string(zombies->processes.size()));
        }
        return true;
    }
    // Recorded among the events, so a test can tell that finish came after the alarm and not
    // before it. The malware, exploit and ransomware tests expect it as the last line.
    bool finish() override {
        lines.push_back("finish");
        return true;
    }
    std::vector<std::string> lines;
    std::vector<std::string> readWritePaths;  // of the read and write events, in order
    std::vector<std::shared_ptr<ProcessInfo>> dllProcesses;
    bool processes = false;  // "process:type:pid" lines, for the streams that need them
};

// All 20 bytes take the seed, so equal seeds name the same module and the hash is easy to spell
// out in an expected log text: seed 3 prints as "03" twenty times.
UniqueModuleIdentifier moduleId(std::uint8_t seed) {
    std::array<std::uint8_t, 20> bytes{};
    bytes.fill(seed);
    return UniqueModuleIdentifier::fromSha1(StaticBufferHash<20>(bytes));
}

class ModulePackets : public ::testing::Test {
protected:
    // Replaces the parser and with it the processes it knew, while the cache, collector,
    // transcript and reporting carry over. A test that makes a second parser must clear what it
    // does not want to inherit and create its processes again.
    void makeParser(RawPacketsParser::Configuration configuration = {}, bool online = true) {
        parser = std::make_unique<RawPacketsParser>(
            &reporting, &transcript, &cache, nullptr, &knownPaths, &collector, nullptr, nullptr,
            std::move(configuration), false, false, online, kModulesAgentPid, nullptr,
            [this] { return steady; }, std::make_unique<StandingClockOsEnv>());
    }
    // The parser gets a packet object of its own, made from the raw bytes and their length, so the
    // caller's packet can be fed a second time to stand for a repeated operation.
    void feed(const CRawPacket& packet) {
        parser->process(CRawPacket(packet.GetData(), packet.GetLength()));
    }
    // Writes the event type and, if given, the pid of the acting process. Passing nullopt leaves
    // the pid attribute out altogether, which differs from pid 0, a value that the malware tests
    // send.
    static void begin(CRawPacket& packet, std::uint32_t eventType,
                      std::optional<std::uint32_t> pid) {
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, eventType);
        if (pid) {
            packet.AddAttributeDword(hv::ATT_PROCESS_PID, *pid);
        }
    }
    // The length 20 is that of a SHA-1 digest, so the identifier has to be one that was made from
    // a SHA-1, as moduleId does.
    static void addSha1(CRawPacket& packet, const UniqueModuleIdentifier& id) {
        packet.AddAttribute(hv::ATT_MODULE_HASH_SHA1, id.sha1().buffer().data(), 20);
    }
    // Pid 1 is the sender and the new process is the target, so later packets that act for the new
    // process carry its pid as sender. Until this has been fed, the parser has no record under
    // that pid.
    void create(std::uint32_t pid, const char16_t* path = u"/bin/zsh") {
        CRawPacket packet;
        begin(packet, hv::EVENT_PROCESS_CREATE_PROCESS, 1);
        packet.AddAttributeDword(hv::ATT_PROCESS_TARGET_PID, pid);
        packet.AddAttributeString(hv::ATT_PROCESS_PATH, path);
        feed(packet);
    }
    // The event type decides the number in the transcript: the default gives "dll:10:3:file",
    // while the packet for libraries that were already loaded gives type 1.
    void load(std::uint32_t pid, const char16_t* path, const UniqueModuleIdentifier& id,
              std::uint32_t eventType = hv::EVENT_PROCESS_LOAD_MODULE) {
        CRawPacket packet;
        begin(packet, eventType, pid);
        packet.AddAttributeString(hv::ATT_PROCESS_FILE1, path);
        addSha1(packet, id);
        feed(packet);
    }
    // Puts in a whole new record instead of changing the old one, so calling it again without a
    // whitelist type removes an earlier verdict.
    void setMetadata(const UniqueModuleIdentifier& id, std::uint32_t flags,
                     std::optional<hv::AndvarWhitelistType> whitelist = std::nullopt) {
        auto record = std::make_shared<ModuleMetadata>(id);
        record->moduleFlags = flags;
        record->whitelistType = whitelist;
        // Without a signature type the record would not be final and a load of the module would
        // wait for a metadata reply instead of being reported or filtered at once.
        record->processSignType = ModuleSignType::None;  // final
        cache.metadata[id] = record;
        cache.changed();
    }
    // Metadata reply of the endpoint product for a module.
    void metadataReply(const UniqueModuleIdentifier& id, const char16_t* path,
                       std::uint32_t certificateStatus) {
        CRawPacket packet;
        begin(packet, hv::EVENT_METADATA_MODULE, std::nullopt);
        addSha1(packet, id);
        packet.AddAttributeString(hv::ATT_PROCESS_PATH, path);
        // The status selects the signature type: 1 gives Trusted, which whitelists the module by
        // certificate, and 5 gives Valid, which does not. The status and the signer name together
        // are what make the merged record final.
        packet.AddAttributeDword(hv::ATT_MODULE_CERT_STATUS, certificateStatus);
        packet.AddAttributeString(hv::ATT_MODULE_CERT_CN, u"CN=Signer,O=Org");
        feed(packet);
    }
    // Reads the attributes through the parser's own packet context but does not go through
    // process(), so nothing is merged into the cache, queued or reported. The packet is declared
    // before the context and so outlives it.
    ModuleMetadata readReply(const CRawPacket& packet) {
        const CRawPacket attached(packet.GetData(), packet.GetLength());
        RawPacketsParser::EventHandlerContext context(*parser, attached, false);
        return context.readModuleMetadata();
    }
    // Looks for a part of any line recorded so far in the test, including lines from an earlier
    // parser. Where one test checks for the absence of a message several times, it must clear
    // reporting.lines in between.
    bool logged(const std::string& text) const {
        for (const auto& line : reporting.lines) {
            if (line.second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    RecordingReporting reporting;
    ModuleTranscript transcript;
    ModuleCacheFake cache;
    RecordingCollector collector;
    DummyIKnownPathsProvider knownPaths;
    // The clock the parser reads through the lambda in makeParser. It stands still until a test
    // adds to it, so repeats within one test fall into the same window unless time is moved on
    // purpose.
    RawPacketsParser::SteadyTime steady{std::chrono::seconds(100)};
    // Declared last so that it is destroyed first: it was given plain pointers to the members
    // above, and its clock reads steady.
    std::unique_ptr<RawPacketsParser> parser;
};

struct FilterRow {
    ProcessDllsMode mode;
    std::uint32_t flags;
    // No value means that nobody has judged the module yet, and None means it was judged and not
    // whitelisted. The rows expect both to be reported in Untrusted mode.
    std::optional<hv::AndvarWhitelistType> whitelist;
    std::optional<std::uint32_t> cloudRating;  // status 0: hvReputation 10 - rating
    // Puts the file name on the monitored list. Such a library is expected to be reported although
    // its certificate whitelists it, as the two rows that differ just in this value show.
    bool monitored;
    bool reported;
};

TEST_F(ModulePackets, TheModuleFilterDecidesWhichLoadsAreReported) {
    using W = hv::AndvarWhitelistType;
    // The first three rows vary the flags alone: 0x1200 passes, while 0x208 and 0x200, both
    // without 0x1000, are dropped even in mode All. The others keep 0x1200 and vary the whitelist
    // type, the monitored list and the cloud rating.
    const FilterRow rows[] = {
        {ProcessDllsMode::All, 0x1200, std::nullopt, std::nullopt, false, true},
        {ProcessDllsMode::All, 0x208, std::nullopt, std::nullopt, false, false},  // native
        {ProcessDllsMode::All, 0x200, std::nullopt, std::nullopt, false, false},  // other
        {ProcessDllsMode::Untrusted, 0x1200, std::nullopt, std::nullopt, false, true},
        {ProcessDllsMode::Untrusted, 0x1200, W::Certificate, std::nullopt, false, false},
        {ProcessDllsMode::Untrusted, 0x1200, W::Nimbra, std::nullopt, false, false},
        {ProcessDllsMode::Untrusted, 0x1200, W::Certificate, std::nullopt, true, true},
        {ProcessDllsMode::Untrusted, 0x1200, W::None, std::nullopt, false, true},
        // Threshold 5: a rating of 5 gives reputation 5 (filtered), 6 gives 4 (reported).
        {ProcessDllsMode::Untrusted, 0x1200, std::nullopt, 5, false, false},
        {ProcessDllsMode::Untrusted, 0x1200, std::nullopt, 6, false, true},
    };
    for (const FilterRow& row : rows) {
        RawPacketsParser::Configuration configuration;
        configuration.moduleFilter->processDlls = row.mode;
        configuration.whitelistedReputation = [] { return 5; };
        if (row.monitored) {
            configuration.moduleFilter->replaceMonitored({L"libfoo.dylib"});
        }
        cache.metadata.clear();
        cache.cloud.clear();
        transcript.lines.clear();
        // Each row gets its own parser, made after the maps were cleared, so nothing read for the
        // previous row under the same path and identity can decide this one.
        makeParser(std::move(configuration));
        const UniqueModuleIdentifier id = moduleId(7);
        setMetadata(id, row.flags, row.whitelist);
        if (row.cloudRating) {
            cache.cloud[id] = std::make_shared<cloudutils::CloudData>(cloudutils::CloudData{
                30, *row.cloudRating, cloudutils::CloudDetectionStatus{0}, 10});
        }
        create(10);
        load(10, u"/usr/lib/libfoo.dylib", id);
        // The expected line reads: loaded by pid 10, event type 3, file name without its folder.
        // It is searched for among the lines, so other events in the transcript do not affect the
        // result.
        const bool reported = std::find(transcript.lines.begin(), transcript.lines.end(),
                                        "dll:10:3:libfoo.dylib") != transcript.lines.end();
        EXPECT_EQ(reported, row.reported)
            << static_cast<int>(row.mode) << " 0x" << std::hex << row.flags;
    }
}

// Each load's flags are guessed from its own path, read again or kept: two libraries under a
// folder too long to keep readings of, in turn, then two short ones.
TEST_F(ModulePackets, EachLoadGuessesFromItsOwnPath) {
    makeParser();
    create(10);
    const std::u16string folder = u"/usr/lib/" + std::u16string(700, u'd') + u"/";
    for (const std::u16string& base : {folder, std::u16string(u"/usr/lib/")}) {
        // Both rounds use the same three identities. Without the clearing, the second would find
        // the flags stored by the first and would not need to guess from its own paths.
        cache.metadata.clear();
        load(10, (base + u"x.dylib").c_str(), moduleId(1));
        load(10, (base + u"y.bundle").c_str(), moduleId(2));
        load(10, (base + u"x.dylib").c_str(), moduleId(3));
        EXPECT_EQ(*cache.metadata[moduleId(1)]->moduleFlags, 0x80001200u);
        EXPECT_EQ(*cache.metadata[moduleId(2)]->moduleFlags, 0x80002200u);
        // The third load goes back to the first path with a new identity, straight after the
        // bundle. Had it acted on the previous load's reading, it would show 0x80002200 here
        // instead of 0x80001200.
        EXPECT_EQ(*cache.metadata[moduleId(3)]->moduleFlags, 0x80001200u);
    }
}

TEST_F(ModulePackets, APathGuessIsReportedOnceAndOwnImagesAndModeNoneNever) {
    makeParser();
    create(10, u"/applications/x.app/contents/macos/x");
    const UniqueModuleIdentifier id = moduleId(8);
    // Unknown flags: guessed as a bundle from the folder, final by its Mach-O bit.
    load(10, u"/Applications/Y.app/Contents/MacOS/Y", id, hv::EVENT_PROCESS_STARTED_AND_EXIST_DLL);
    // The first load stored the guessed flags, so this one finds them and adds its own "dll" line
    // but no second "metadata" line.
    load(10, u"/Applications/Y.app/Contents/MacOS/Y", id);
    // The process was created with this path in lower case, so recognising its own image has to
    // disregard case.
    load(10, u"/Applications/X.app/Contents/MacOS/X", moduleId(9));  // its own image
    EXPECT_EQ(transcript.lines,
              (std::vector<std::string>{"metadata:y", "dll:10:1:y", "dll:10:3:y"}));
    EXPECT_EQ(*cache.metadata[id]->moduleFlags, 0x80002200u);

    RawPacketsParser::Configuration none;
    none.moduleFilter->processDlls = ProcessDllsMode::None;
    transcript.lines.clear();
    // The new parser has mode None and no knowledge of process 10. Both packets below also lack a
    // pid.
    makeParser(std::move(none));
    CRawPacket noPid;
    begin(noPid, hv::EVENT_PROCESS_LOAD_MODULE, std::nullopt);
    feed(noPid);  // not even read
    // The mode governs library loads and not dropped files: this packet is still read, and its
    // lack of properties is logged.
    CRawPacket drop;
    begin(drop, hv::EVENT_AV_PE_FILE_DROPPED, std::nullopt);
    feed(drop);
    EXPECT_TRUE(transcript.lines.empty());
    EXPECT_TRUE(logged("Missing packet properties in EVENT_AV_PE_FILE_DROPPED"));
}

// The library leaves the owner out of an exec when it cannot name the user or the group; the
// new program must still get its record, or its loads go to the image it replaced.
TEST_F(ModulePackets, AnExecWithoutAnOwnerNameStartsTheNewProgram) {
    makeParser();
    // Switched on before the first create, which is why the expected lines begin with
    // "process:1:10".
    transcript.processes = true;
    create(10);
    // Every event shares this one time, so the records can follow each other just by the order in
    // which the packets are fed.
    const macOS_hips::HighResolutionTimestamp time{1000, 1000 * macOS_hips::kTicksPerSecond};
    const auto feedLibrary = [this](const macOS_hips::PacketPtr& packet) {
        // An ASSERT leaves this lambda and not the test, so a packet the library could not build
        // marks the test as failed and is not dereferenced, while the steps after it still run.
        ASSERT_NE(packet, nullptr);
        feed(*packet);
    };
    feedLibrary(macOS_hips::build(macOS_hips::ForkEvent(10, time, "root:wheel", 11)));
    // The first round replaces the record made by the fork, and the second replaces the one made
    // by the first exec. Each therefore gives one "zombies:1" followed by "process:40:11". The
    // fork itself leaves no line.
    for (int round = 0; round < 2; ++round) {
        feedLibrary(macOS_hips::build(macOS_hips::ExecveEvent(
            11, time, std::nullopt, "/usr/local/bin/tool", {"tool"}, std::string("/tmp"))));
    }
    const UniqueModuleIdentifier id = moduleId(7);
    setMetadata(id, 0x1200);
    macOS_hips::Sha1Digest sha1{};
    // The same bytes as moduleId(7), so the load finds the final record set just above and is
    // reported without waiting.
    sha1.fill(7);
    feedLibrary(macOS_hips::build(macOS_hips::LoadLibraryEvent(
        macOS_hips::Event(11, time, std::nullopt), "/usr/lib/libfoo.dylib", sha1, std::nullopt)));

    // Each exec ends the record it replaces, disposed of at once as nothing refers to it.
    EXPECT_EQ(transcript.lines,
              (std::vector<std::string>{"process:1:10", "zombies:1", "process:40:11", "zombies:1",
                                        "process:40:11", "dll:11:3:libfoo.dylib"}));
    ASSERT_EQ(transcript.dllProcesses.size(), 1u);
    EXPECT_EQ(transcript.dllProcesses[0]->imageFileName(), L"tool");
    // The fork named an owner and the execs did not. The new record is expected to have an empty
    // owner, not the one of the record it replaced.
    EXPECT_EQ(transcript.dllProcesses[0]->owner, UserInfo{});
    // Said once per run, not once per exec.
    std::size_t said = 0;
    for (const auto& line : reporting.lines) {
        said += line.second.find("without an owner name") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(said, 1u);
}

TEST_F(ModulePackets, MetadataWaitsAreReleasedByTheProductsReply) {
    makeParser();
    create(10);
    const UniqueModuleIdentifier id = moduleId(3);
    // A library load whose metadata is not final waits for the product's reply.
    auto record = std::make_shared<ModuleMetadata>(id);
    // The flags are known but no signature type is set, and that is what keeps this record from
    // being final.
    record->moduleFlags = 0x1000;
    cache.metadata[id] = record;
    load(10, u"/usr/lib/libbar.dylib", id);
    ASSERT_EQ(collector.metadataRequests, std::vector<UniqueModuleIdentifier>{id});
    // The load is held whole: one dependency is pending and no "dll" line has come out, although
    // the process and the flags are already known.
    EXPECT_EQ(parser->dependencyQueue().pendingCount(), 1u);
    EXPECT_TRUE(transcript.lines.empty());

    // The reply makes it final (a signer name with a signature type); the module's cloud data
    // is fresh, so the reply itself waits for nothing.
    cache.cloud[id] = std::make_shared<cloudutils::CloudData>();
    metadataReply(id, u"/usr/lib/libbar.dylib", 5);
    EXPECT_EQ(collector.notified, std::vector<UniqueModuleIdentifier>{id});
    EXPECT_TRUE(parser->dependencyQueue().empty());
    // The reply's own event comes first and then the load it released, which still names the
    // process that made it.
    EXPECT_EQ(transcript.lines,
              (std::vector<std::string>{"metadata:libbar.dylib", "dll:10:3:libbar.dylib"}));
    EXPECT_TRUE(
        logged("Metadata for module 0303030303030303030303030303030303030303 "
               "(/usr/lib/libbar.dylib) merged (final)"));
}

TEST_F(ModulePackets, ACloudAnswerReleasesTheReplyThatWaitedForIt) {
    makeParser();
    const UniqueModuleIdentifier id = moduleId(4);
    // The cache holds no cloud data for this module, so the reply asks the collector for it and
    // its event is held back. No process is needed, since a metadata reply belongs to a module.
    metadataReply(id, u"/usr/lib/libbaz.dylib", 5);  // stale cloud data: waits
    EXPECT_EQ(collector.cloudRequests, std::vector<UniqueModuleIdentifier>{id});
    EXPECT_TRUE(transcript.lines.empty());
    CRawPacket answer;
    begin(answer, hv::EVENT_METADATA_MODULE_NB_ONLY, std::nullopt);
    addSha1(answer, id);
    answer.AddAttributeDword(hv::ATT_MODULE_NB_REPUTATION, 1);
    answer.AddAttributeQword(hv::ATT_MODULE_NB_VOLUME, 100);
    answer.AddAttributeDword(hv::ATT_MODULE_NB_AGE, 9);
    feed(answer);
    // The cloud answer is reported first, and storing it ends the wait of the earlier reply. That
    // reply then continues with the path it brought itself, as the answer carries none.
    EXPECT_EQ(transcript.lines, (std::vector<std::string>{"nimbra", "metadata:libbaz.dylib"}));
    EXPECT_TRUE(logged("Nimbra info for 0404040404040404040404040404040404040404 delivered"));
    EXPECT_TRUE(parser->dependencyQueue().empty());
    // Neither a clean cloud verdict nor a trusted signature (status 5 is Valid).
    EXPECT_EQ(cache.metadata[id]->whitelistType, hv::AndvarWhitelistType::None);

    // A trusted signer whitelists the next module; the library is then filtered out, but
    // the reply still resolves the waits for it.
    const UniqueModuleIdentifier trusted = moduleId(6);
    cache.cloud[trusted] = std::make_shared<cloudutils::CloudData>();
    transcript.lines.clear();
    metadataReply(trusted, u"/usr/lib/libtrusted.dylib", 1);
    EXPECT_TRUE(transcript.lines.empty());
    EXPECT_EQ(cache.metadata[trusted]->whitelistType, hv::AndvarWhitelistType::Certificate);
    // The filter suppresses the event but not the notification, so whoever waits for this module
    // still learns that its metadata has arrived.
    EXPECT_EQ(collector.notified.back(), trusted);
}

// A library loaded again acts on what the cache holds at that load, whether the cache's
// generation moved (a record or cloud data swapped in) or stands (a record without flags, which
// each load's own path guesses anew, and cloud data that a cache which asks the cloud may find
// without a change of its own).
TEST_F(ModulePackets, ALibraryLoadedAgainActsOnWhatTheCacheHoldsAtThatLoad) {
    using W = hv::AndvarWhitelistType;
    for (const bool cloudQueried : {true, false}) {
        SCOPED_TRACE(cloudQueried);
        RawPacketsParser::Configuration configuration;
        configuration.moduleFilter->processDlls = ProcessDllsMode::Untrusted;
        configuration.whitelistedReputation = [] { return 5; };
        cache.metadata.clear();
        cache.cloud.clear();
        // A set generation lets the parser tell that the cache has not changed since its last
        // look. Both rounds start at 1 with emptied maps and a new parser.
        cache.generation = 1;
        cache.cloudQueried = cloudQueried;
        makeParser(std::move(configuration));
        create(10);
        const UniqueModuleIdentifier id = moduleId(7);
        // True means that the load made exactly one "dll" line. A filtered or waiting load gives
        // false, and so would an additional "metadata" line.
        const auto loadFoo = [&] {
            transcript.lines.clear();
            load(10, u"/usr/lib/libfoo.dylib", id);
            return transcript.lines == std::vector<std::string>{"dll:10:3:libfoo.dylib"};
        };
        setMetadata(id, 0x1200);
        EXPECT_TRUE(loadFoo());
        // Nothing changed since the load before, so this covers the case where the generation
        // stands. The next steps swap the record, each time with a new generation: a certificate
        // whitelists the library, and the plain record brings it back.
        EXPECT_TRUE(loadFoo());
        setMetadata(id, 0x1200, W::Certificate);
        EXPECT_FALSE(loadFoo());
        setMetadata(id, 0x1200);
        EXPECT_TRUE(loadFoo());
        // A reputation of 5 (rating 5) reaches the threshold.
        cache.cloud[id] = std::make_shared<cloudutils::CloudData>(
            cloudutils::CloudData{30, 5, cloudutils::CloudDetectionStatus{0}, 10});
        if (!cloudQueried) {
            cache.changed();  // only an asking cache finds data without a change
        }
        EXPECT_FALSE(loadFoo());
        cache.cloud.clear();
        // Clearing the map directly does not advance the generation, and without this call the
        // parser could not be expected to notice that the reputation is gone.
        cache.changed();
        EXPECT_TRUE(loadFoo());

        // No flags to guess from a text file's path: the record stays without them, and the
        // next load from a library's path guesses them, with the generation standing between.
        const UniqueModuleIdentifier unguessed = moduleId(8);
        transcript.lines.clear();
        load(10, u"/usr/lib/libbar.txt", unguessed);
        load(10, u"/usr/lib/libbar.txt", unguessed);
        // Taken after two loads, because the fake stores a record on the first sight of a module
        // even when no flags could be guessed, which advances the generation once. From then on
        // the same load must leave it alone.
        const std::optional<std::uint64_t> standing = cache.generation;
        load(10, u"/usr/lib/libbar.txt", unguessed);
        EXPECT_EQ(cache.generation, standing);
        EXPECT_TRUE(transcript.lines.empty());
        // The same identity as before, now from a path that tells its kind. The stored record
        // without flags must not be taken as final for the module: the flags are guessed here and
        // reported once.
        load(10, u"/usr/lib/libbar.dylib", unguessed);
        EXPECT_EQ(transcript.lines,
                  (std::vector<std::string>{"metadata:libbar.dylib", "dll:10:3:libbar.dylib"}));
        EXPECT_EQ(*cache.metadata[unguessed]->moduleFlags, 0x80001200u);

        // A record that is not final makes the load wait; once the product's reply has made it
        // final, the loads after it go on at once.
        const UniqueModuleIdentifier waited = moduleId(9);
        auto record = std::make_shared<ModuleMetadata>(waited);
        record->moduleFlags = 0x1000;
        cache.metadata[waited] = record;
        // An empty entry is enough to make the cloud data fresh, so the reply below is held up by
        // nothing.
        cache.cloud[waited] = std::make_shared<cloudutils::CloudData>();
        cache.changed();
        // The collector is shared by both rounds, and the check below expects exactly one request
        // in each.
        collector.metadataRequests.clear();
        transcript.lines.clear();
        load(10, u"/usr/lib/libbaz.dylib", waited);
        EXPECT_EQ(parser->dependencyQueue().pendingCount(), 1u);
        metadataReply(waited, u"/usr/lib/libbaz.dylib", 5);
        load(10, u"/usr/lib/libbaz.dylib", waited);
        load(10, u"/usr/lib/libbaz.dylib", waited);
        EXPECT_EQ(collector.metadataRequests, std::vector<UniqueModuleIdentifier>{waited});
        EXPECT_TRUE(parser->dependencyQueue().empty());
        // Three "dll" lines for three loads: the first was released by the reply, right after its
        // "metadata" line, and the other two found a final record and made no further request.
        EXPECT_EQ(transcript.lines,
                  (std::vector<std::string>{"metadata:libbaz.dylib", "dll:10:3:libbaz.dylib",
                                            "dll:10:3:libbaz.dylib", "dll:10:3:libbaz.dylib"}));
    }
}

TEST_F(ModulePackets, APathLoadedAsAnotherModuleActsOnThatModulesRecord) {
    // A library replaced on disk: one path, two identities, loaded in turn. Each load acts on
    // its own module's record, whatever the path's last load found.
    RawPacketsParser::Configuration configuration;
    configuration.moduleFilter->processDlls = ProcessDllsMode::Untrusted;
    cache.generation = 1;
    makeParser(std::move(configuration));
    create(10);
    const UniqueModuleIdentifier trusted = moduleId(21);
    const UniqueModuleIdentifier untrusted = moduleId(22);
    setMetadata(trusted, 0x1200, hv::AndvarWhitelistType::Certificate);
    setMetadata(untrusted, 0x1200);
    for (int round = 0; round < 2; ++round) {
        // The order covers every change a kept reading could get wrong: trusted to untrusted,
        // untrusted repeated, and untrusted to trusted. The second round adds trusted repeated, as
        // it begins with the module that ended the first.
        for (const UniqueModuleIdentifier* id : {&trusted, &untrusted, &untrusted, &trusted}) {
            transcript.lines.clear();
            load(10, u"/usr/lib/libswap.dylib", *id);
            // The loop goes over addresses of the two identifiers, so comparing pointers tells
            // which was loaded. The certificate filters the trusted one in Untrusted mode and
            // nothing filters the other.
            EXPECT_EQ(transcript.lines.empty(), id == &trusted) << round;
        }
    }
}

struct SeverityRow {
    std::uint32_t eventType;
    std::uint32_t detectedType;
    std::uint32_t action;
    // The alarm line expected, as "malware:score:alarmType". The test adds the "finish" that has
    // to follow it.
    std::string line;
};

TEST_F(ModulePackets, MalwareDetectionsScoreBySeverityAndAreFinished) {
    makeParser();
    // The first two rows differ just in the action, which lowers the score from 85 to 55. The
    // memory detection has alarm type 3 instead of 2, and the last row still raises an alarm with
    // a score of 0.
    const SeverityRow rows[] = {
        {hv::EVENT_AV_MALWARE_FOUND, 1, 0, "malware:85:2"},
        {hv::EVENT_AV_MALWARE_FOUND, 1, 1, "malware:55:2"},
        {hv::EVENT_AV_MEMORY_MALWARE_FOUND, 0, 0, "malware:20:3"},
        {hv::EVENT_HV_ATTEMPT_TO_EXECUTE_BANNED_HASH, 9, 0, "malware:0:2"},
    };
    for (const SeverityRow& row : rows) {
        transcript.lines.clear();
        CRawPacket packet;
        // Pid 0 with no process created beforehand: a detection has to raise its alarm without a
        // known process.
        begin(packet, row.eventType, 0);
        packet.AddAttributeDword(hv::ATT_MODULE_SCANNER_DETECTED_TYPE, row.detectedType);
        packet.AddAttributeDword(hv::ATT_MODULE_SCANNER_TRIGGER_TYPE, 1);
        packet.AddAttributeString(hv::ATT_MODULE_SCANNER_MALWARE_NAME, u"Eicar");
        packet.AddAttributeDword(hv::ATT_MODULE_SCANNER_ACTION, row.action);
        packet.AddAttributeDword(hv::ATT_MODULE_SCANNER_ACTION_AFTER_REBOOT, 0);
        feed(packet);
        EXPECT_EQ(transcript.lines, (std::vector<std::string>{row.line, "finish"}));
    }
    // A banned hash without a hash is dropped with its reason.
    transcript.lines.clear();
    CRawPacket banned;
    begin(banned, hv::EVENT_HV_ATTEMPT_TO_EXECUTE_BANNED_HASH, 0);
    // The event type is that of the last row above, which made an alarm without a hash at detected
    // type 9. With type 6 the hash is required, and the whole event is dropped when neither a
    // SHA-1 nor a SHA-256 is there.
    banned.AddAttributeDword(hv::ATT_MODULE_SCANNER_DETECTED_TYPE, 6);
    banned.AddAttributeDword(hv::ATT_MODULE_SCANNER_TRIGGER_TYPE, 1);
    banned.AddAttributeString(hv::ATT_MODULE_SCANNER_MALWARE_NAME, u"Banned");
    banned.AddAttributeDword(hv::ATT_MODULE_SCANNER_ACTION, 0);
    banned.AddAttributeDword(hv::ATT_MODULE_SCANNER_ACTION_AFTER_REBOOT, 0);
    banned.AddAttributeString(hv::ATT_MODULE_SCANNER_DISPLAY_NAME, u"mailto:a%20b@example.org");
    feed(banned);
    EXPECT_TRUE(transcript.lines.empty());
    EXPECT_TRUE(logged("Missing sha1 or sha256 property in malware event of type banned"));
}

// A Java exploit report (target pid 0) stands the target up as pid 3 just for its alarm;
// a ransomware report without a victim still alarms; script scans and unknown behaviour
// kinds carry nothing.
TEST_F(ModulePackets, ExploitRansomwareAndBehaviourReportsFollowTheirRules) {
    makeParser();
    create(10, u"/usr/bin/java");
    create(20, u"/tmp/locker");
    transcript.processes = true;
    // Drops what the two creates left, so that the lines below belong to the exploit report alone.
    transcript.lines.clear();

    CRawPacket exploit;
    begin(exploit, hv::EVENT_AV_EXPLOIT_BLOCKER_DETECTION, 10);
    exploit.AddAttributeDword(hv::ATT_PROCESS_TARGET_PID, 0);
    exploit.AddAttributeString(hv::ATT_PROCESS_PATH, u"/usr/bin/java");
    exploit.AddAttributeString(hv::ATT_PROCESS_CMDLINE, u"[\"/usr/bin/java\",\"-jar\",\"x\"]");
    feed(exploit);
    EXPECT_EQ(transcript.lines,
              (std::vector<std::string>{"process:1:3", "exploit:10>3", "process:2:3", "finish"}));
    EXPECT_FALSE(parser->isProcessLive(3));

    const auto ransom = [&](std::uint32_t victim) {
        transcript.lines.clear();
        CRawPacket packet;
        begin(packet, hv::EVENT_AV_CRYPTO_BLOCKER_DETECTION, 20);
        packet.AddAttributeDword(hv::ATT_PROCESS_TARGET_PID, victim);
        packet.AddAttributeString(hv::ATT_CRYPTOBLOCKER_THREATNAME, u"Locker");
        feed(packet);
        return transcript.lines;
    };
    // Victim 0 means that none was named, which still alarms. Pid 99 below names a process the
    // parser has no record of, and that drops the report.
    EXPECT_EQ(ransom(0), (std::vector<std::string>{"ransom:20>-", "finish"}));
    EXPECT_EQ(ransom(10), (std::vector<std::string>{"ransom:20>10", "finish"}));
    EXPECT_TRUE(ransom(99).empty());  // an unknown victim: no alarm

    // Kind 5 is passed on as it is, while 12 is not a known kind and arrives as 0. Neither is
    // followed by "finish", unlike the alarms above.
    for (const auto& [type, line] : {std::pair{5u, "behaviour:5"}, {12u, "behaviour:0"}}) {
        transcript.lines.clear();
        CRawPacket packet;
        begin(packet, hv::EVENT_AV_CRYPTO_BLOCKER_BEHAVIORAL_EVENT, 20);
        packet.AddAttributeDword(static_cast<hv::PacketAttribs>(0x130104), type);
        feed(packet);
        EXPECT_EQ(transcript.lines, (std::vector<std::string>{line})) << type;
    }

    transcript.lines.clear();
    CRawPacket amsi;
    begin(amsi, hv::EVENT_AV_AMSI_SCAN, 20);
    amsi.AddAttributeString(hv::ATT_PROCESS_PATH, u"/tmp/script.sh");
    feed(amsi);
    EXPECT_TRUE(transcript.lines.empty());
}

TEST_F(ModulePackets, RepeatedFileAndRegistryOperationsAreAggregatedPerProcess) {
    makeParser();
    create(10);
    create(20);
    const auto fileOperation = [&](std::uint32_t eventType, std::uint32_t pid,
                                   const char16_t* path) {
        CRawPacket packet;
        begin(packet, eventType, pid);
        packet.AddAttributeString(hv::ATT_PROCESS_FILE1, path);
        feed(packet);
    };
    transcript.lines.clear();
    // Eight file operations leave five lines. The repeated write and delete of pid 10 are dropped,
    // and so is the open of /tmp/b. Pid 20 writing the same file counts separately, and so does
    // another operation by pid 10 on it, here the overwrite with type 73.
    fileOperation(hv::EVENT_PROCESS_WRITE_FILE, 10, u"/tmp/a");
    fileOperation(hv::EVENT_PROCESS_WRITE_FILE, 10, u"/tmp/a");
    fileOperation(hv::EVENT_PROCESS_WRITE_FILE, 20, u"/tmp/a");
    fileOperation(hv::EVENT_PROCESS_OPEN_FILE_OVERWRITE, 10, u"/tmp/a");
    fileOperation(hv::EVENT_PROCESS_OPEN_FILE, 10, u"/etc/hosts");
    fileOperation(hv::EVENT_PROCESS_OPEN_FILE, 10, u"/tmp/b");  // not sensitive
    fileOperation(hv::EVENT_PROCESS_DELETE_FILE, 10, u"/tmp/a");
    fileOperation(hv::EVENT_PROCESS_DELETE_FILE, 10, u"/tmp/a");
    CRawPacket registry;
    begin(registry, hv::EVENT_PROCESS_SET_REG_KEY_VALUE, 10);
    registry.AddAttributeString(hv::ATT_PROCESS_REGISTRY_KEY1, u"HKEY_LOCAL_MACHINE\\Software");
    feed(registry);
    // The same packet again: setting the same registry key is aggregated like a file operation, so
    // there is one "registry:36" line.
    feed(registry);
    EXPECT_EQ(transcript.lines,
              (std::vector<std::string>{"file:68:10", "file:68:20", "file:73:10", "file:1:10",
                                        "file:70:10", "registry:36"}));
    // Beyond the window in which repeats are dropped. The last line before this write was the
    // registry one, so finding "file:68:10" at the end shows that the write was reported anew.
    steady += std::chrono::hours(4);
    fileOperation(hv::EVENT_PROCESS_WRITE_FILE, 10, u"/tmp/a");
    EXPECT_EQ(transcript.lines.back(), "file:68:10");
}

TEST_F(ModulePackets, AReportedWriteKeepsThePathItWasCheckedWith) {
    makeParser();
    create(10);
    const auto write = [&](std::uint32_t eventType, const char16_t* path) {
        CRawPacket packet;
        begin(packet, eventType, 10);
        packet.AddAttributeString(hv::ATT_PROCESS_FILE1, path);
        feed(packet);
    };
    write(hv::EVENT_PROCESS_WRITE_FILE, u"/Users/a/one.txt");
    write(hv::EVENT_PROCESS_WRITE_FILE, u"/Users/a/one.txt");  // a repeat: dropped
    write(hv::EVENT_PROCESS_WRITE_FILE, u"/Users/a/two.txt");
    // Another operation on a path that was already written, so it is no repeat. Its event must
    // carry one.txt although the path read just before it was two.txt.
    write(hv::EVENT_PROCESS_OPEN_FILE_OVERWRITE, u"/Users/a/one.txt");
    // The paths come out in lower case, "/Users/a/one.txt" as "/users/a/one.txt", so the expected
    // values are written that way.
    EXPECT_EQ(
        transcript.readWritePaths,
        (std::vector<std::string>{"/users/a/one.txt", "/users/a/two.txt", "/users/a/one.txt"}));
}

TEST_F(ModulePackets, EachOfManyFilesOfOneProcessIsReportedOncePerWindow) {
    // More files than the parser keeps readings of, so that readings are filled again with
    // other paths while the process's cache still holds the first ones.
    makeParser();
    create(10);
    const auto writeAll = [&] {
        // Each of the 300 files is written twice in a row, so the second feed is a repeat of the
        // path just read. The whole run is a repeat when writeAll is called again.
        for (int i = 0; i < 300; ++i) {
            const std::string name = std::to_string(i);
            CRawPacket packet;
            begin(packet, hv::EVENT_PROCESS_WRITE_FILE, 10);
            packet.AddAttributeString(
                hv::ATT_PROCESS_FILE1,
                (u"/tmp/many" + std::u16string(name.begin(), name.end()) + u".log").c_str());
            feed(packet);
            feed(packet);
        }
    };
    writeAll();
    EXPECT_EQ(transcript.readWritePaths.size(), 300u);
    EXPECT_EQ(transcript.readWritePaths.front(), "/tmp/many0.log");
    EXPECT_EQ(transcript.readWritePaths.back(), "/tmp/many299.log");
    writeAll();
    // No time has passed since the first run, so the count stays at 300. After four hours each
    // file is reported once more, which makes 600.
    EXPECT_EQ(transcript.readWritePaths.size(), 300u);
    steady += std::chrono::hours(4);
    writeAll();
    EXPECT_EQ(transcript.readWritePaths.size(), 600u);
}

TEST_F(ModulePackets, OpensAreReportedForSensitivePathsAmongManyPathsAndProcesses) {
    makeParser();
    create(10);
    create(20);
    const auto open = [&](std::uint32_t pid, const std::u16string& path) {
        CRawPacket packet;
        begin(packet, hv::EVENT_PROCESS_OPEN_FILE, pid);
        packet.AddAttributeString(hv::ATT_PROCESS_FILE1, path.c_str());
        feed(packet);
    };
    transcript.lines.clear();
    // More paths than the parser keeps readings of, each sensitive one repeated in one process
    // (dropped) and then opened by the other (reported).
    std::vector<std::u16string> paths;
    for (int i = 0; i < 24; ++i) {
        const std::string name = std::to_string(i);
        paths.push_back(u"/tmp/plain" + std::u16string(name.begin(), name.end()));
    }
    // The second position counts the path inserted here, so the list holds 26 paths with
    // /etc/hosts at index 5 and /etc/sudoers at 20. The first has to be recognised again after
    // many plain paths have been read in between.
    paths.insert(paths.begin() + 5, u"/etc/hosts");
    paths.insert(paths.begin() + 20, u"/etc/sudoers");
    for (const std::uint32_t pid : {10u, 10u, 20u}) {
        for (const auto& path : paths) {
            open(pid, path);
        }
    }
    // Three passes over 26 paths make 78 opens. Pid 10 reports the two sensitive files in its
    // first pass, its second pass is all repeats, and pid 20 reports both again for itself.
    EXPECT_EQ(transcript.lines,
              (std::vector<std::string>{"file:1:10", "file:1:10", "file:1:20", "file:1:20"}));
    EXPECT_EQ(transcript.readWritePaths, (std::vector<std::string>{"/etc/hosts", "/etc/sudoers",
                                                                   "/etc/hosts", "/etc/sudoers"}));
}

TEST_F(ModulePackets, AnEndedRecordsOperationCacheGoesWithTheRecord) {
    makeParser();
    create(10);
    CRawPacket exit;
    begin(exit, hv::EVENT_PROCESS_EXIT_PROCESS, 10);
    feed(exit);
    EXPECT_EQ(parser->operationsManagerCount(), 0u);
    // A late write of the ended process is still attributed to it, and gets a cache.
    CRawPacket write;
    begin(write, hv::EVENT_PROCESS_WRITE_FILE, 10);
    write.AddAttributeString(hv::ATT_PROCESS_FILE1, u"/tmp/late");
    feed(write);
    EXPECT_EQ(parser->operationsManagerCount(), 1u);
    // Once the ended record is disposed of, its cache is freed with it.
    steady += std::chrono::seconds(200);
    CRawPacket idle;
    begin(idle, 0x3, std::nullopt);
    feed(idle);
    // The pid is unknown and the result is ignored. What matters is the state afterwards: with the
    // clock moved on, no operation cache may be left.
    parser->findProcess(999, steady.time_since_epoch().count());
    EXPECT_EQ(parser->operationsManagerCount(), 0u);
}

TEST_F(ModulePackets, AWriteWithoutAFourBytePidMakesNoEventAndIsLoggedAsMissingIt) {
    makeParser();
    create(10);
    // The callback adds the pid attribute, or none, so the packets of this test differ in nothing
    // else.
    const auto write = [&](const std::function<void(CRawPacket&)>& addPid) {
        CRawPacket packet;
        begin(packet, hv::EVENT_PROCESS_WRITE_FILE, std::nullopt);
        addPid(packet);
        packet.AddAttributeString(hv::ATT_PROCESS_FILE1, u"/tmp/out.log");
        feed(packet);
    };
    write([](CRawPacket&) {});
    // The value is that of a live process, but the attribute is eight bytes wide. It has to be
    // treated like an absent pid and not be read in part.
    write([](CRawPacket& packet) { packet.AddAttributeQword(hv::ATT_PROCESS_PID, 10); });
    EXPECT_EQ(transcript.lines, (std::vector<std::string>{}));
    std::size_t missing = 0;
    for (const auto& line : reporting.lines) {
        missing += line.second.find("Missing packet properties in EVENT_PROCESS_WRITE_FILE") !=
                   std::string::npos;
    }
    EXPECT_EQ(missing, 2u);
    // The same packet with a four-byte pid is reported, which shows that the pid attribute alone
    // kept the first two from making an event.
    write([](CRawPacket& packet) { packet.AddAttributeDword(hv::ATT_PROCESS_PID, 10); });
    EXPECT_EQ(transcript.lines, (std::vector<std::string>{"file:68:10"}));
}

TEST_F(ModulePackets, ANewRecordOfAnEndedPidChecksItsWritesInAFreshCache) {
    makeParser();
    const auto write = [&](std::uint32_t pid) {
        CRawPacket packet;
        begin(packet, hv::EVENT_PROCESS_WRITE_FILE, pid);
        packet.AddAttributeString(hv::ATT_PROCESS_FILE1, u"/tmp/shared");
        feed(packet);
    };
    create(10);
    create(20);
    write(10);
    write(20);
    write(20);  // repeats, each in the cache of its own process
    write(10);
    EXPECT_EQ(transcript.lines, (std::vector<std::string>{"file:68:10", "file:68:20"}));
    // A weak pointer, so the test does not keep the record alive itself. The shared pointer that
    // findProcess returns is gone at the end of this statement.
    const std::weak_ptr<ProcessInfo> ended =
        parser->findProcess(10, steady.time_since_epoch().count());
    ASSERT_FALSE(ended.expired());
    CRawPacket exit;
    begin(exit, hv::EVENT_PROCESS_EXIT_PROCESS, 10);
    feed(exit);
    // Long enough for the ended record to be disposed of but well within the window for repeats,
    // which the last write of pid 20 relies on.
    steady += std::chrono::seconds(200);
    CRawPacket idle;
    begin(idle, 0x3, std::nullopt);
    feed(idle);
    parser->findProcess(999, steady.time_since_epoch().count());
    // Nothing of the parser's holds the disposed record, so that its memory can be taken
    // by the pid's next record, whose first write is its own.
    EXPECT_TRUE(ended.expired());
    transcript.lines.clear();
    create(10);
    write(10);
    write(20);
    // The new pid 10 has its first write reported although the old one wrote the same file. Pid 20
    // has lived on with its cache, so its write is still a repeat and leaves no line.
    EXPECT_EQ(transcript.lines, (std::vector<std::string>{"file:68:10"}));
}

TEST_F(ModulePackets, ACacheCallThatHoldsThePacketLockTooLongIsLogged) {
    makeParser();
    create(10);
    // Moves the clock by 30 seconds while the parser is inside the metadata update, which is how a
    // slow cache looks to it. The hook is set after the process was created, so it acts on the
    // load below.
    cache.onCall = [this] { steady += std::chrono::seconds(30); };
    load(10, u"/usr/lib/libslow.dylib", moduleId(5));
    // The text stops before the measured duration, so the check does not depend on how the time is
    // printed. Seed 5 gives the hash of repeated "05".
    EXPECT_TRUE(
        logged("RawPacketsParser: Module metadata update for "
               "0505050505050505050505050505050505050505 held packet processing for"));
}

// Certificate subjects as openssl prints them (RFC 2253 order: CN first).
std::string opensslSubject(const std::string& subject) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout /dev/null -days 1 -subj '" +
        subject + "' 2>/dev/null | openssl x509 -noout -subject -nameopt RFC2253";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        // fgets returns pieces of at most 511 characters, and appending them keeps a longer
        // subject whole.
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            output += buffer;
        }
        ::pclose(pipe);
    }
    // Takes off the 8 characters of the label that openssl puts before the subject, and then the
    // line end, so that what is left can be compared directly.
    if (output.starts_with("subject=")) {
        output.erase(0, 8);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
        output.pop_back();
    }
    return output;
}

TEST_F(ModulePackets, SignerNamesComeFromOpensslSubjectsAndAreCleaned) {
    makeParser();
    const std::string developer =
        opensslSubject("/C=US/O=Example Org/CN=Developer ID Application: Jane Roe (AB12CD34EF)");
    // An ASSERT, because the later steps cut the common name out of this text. RFC 2253 prints the
    // parts in reverse, so the CN that was given last comes first.
    ASSERT_EQ(developer, "CN=Developer ID Application: Jane Roe (AB12CD34EF),O=Example Org,C=US");
    EXPECT_EQ(signerNameFromCertificate(utils::utf8ToWide(developer)),
              L"Developer ID Application: Jane Roe (AB12CD34EF)");
    const std::string plain = opensslSubject("/O=Example Org/CN=Plain Signer");
    EXPECT_EQ(signerNameFromCertificate(utils::utf8ToWide(plain)), L"Plain Signer");
    // The comma inside the quotes does not end the name, and the quotes remain part of it.
    EXPECT_EQ(signerNameFromCertificate(L"O=Org, CN=\"Quoted, Name\", C=US"), L"\"Quoted, Name\"");
    EXPECT_EQ(signerNameFromCertificate(L"No common name"), L"No common name");
    // An empty common name is treated like none at all: the whole text is returned, as for the
    // text without a CN above. The next check has a name of 300 characters cut to 255.
    EXPECT_EQ(signerNameFromCertificate(L"O=x, CN="), L"O=x, CN=");
    EXPECT_EQ(signerNameFromCertificate(L"CN=" + std::wstring(300, L'a')).size(), 255u);

    // A Mach-O signature: the signer text holding the user id, without its label.
    CRawPacket reply;
    begin(reply, hv::EVENT_METADATA_MODULE, std::nullopt);
    reply.AddAttributeDword(hv::ATT_MODULE_FILE_SIGNED, 1);
    reply.AddAttributeString(hv::ATT_MODULE_FILE_USER_ID, "AB12CD34EF");
    reply.AddAttributeString(hv::ATT_MODULE_FILE_SIGNER_CN, "Apple Root CA");
    // Skips the three characters of "CN=" and stops before the first comma, which leaves
    // "Developer ID Application: Jane Roe (AB12CD34EF)".
    const std::string developerCn = developer.substr(3, developer.find(',') - 3);
    reply.AddAttributeString(hv::ATT_MODULE_FILE_SIGNER_CN, developerCn.c_str());
    const ModuleMetadata metadata = readReply(reply);
    // Of the two signer texts the one holding the user id is taken, although the root authority
    // came first, and the text up to the colon is removed.
    EXPECT_EQ(metadata.processSignerName, L"Jane Roe (AB12CD34EF)");
    // The reply carries no certificate status, and being signed does not by itself settle the
    // signature type.
    EXPECT_EQ(metadata.processSignType, ModuleSignType::Unknown);
    EXPECT_EQ(*metadata.moduleFlags, 0x200u);
    // No signer text holds the user id: the user id itself.
    CRawPacket other;
    begin(other, hv::EVENT_METADATA_MODULE, std::nullopt);
    other.AddAttributeDword(hv::ATT_MODULE_FILE_SIGNED, 1);
    other.AddAttributeString(hv::ATT_MODULE_FILE_USER_ID, "ZZ99");
    other.AddAttributeString(hv::ATT_MODULE_FILE_SIGNER_CN, developerCn.c_str());
    EXPECT_EQ(readReply(other).processSignerName, L"ZZ99");
}

TEST_F(ModulePackets, MetadataRepliesFillOnlyWhatTheyCarryWell) {
    makeParser();
    // Statuses outside the known ones, here 7 and 0xFFFFFFFF, must give Unknown like status 0 and
    // not be turned into an enum value as they stand.
    const std::pair<std::uint32_t, ModuleSignType> statuses[] = {
        {0, ModuleSignType::Unknown},
        {1, ModuleSignType::Trusted},
        {2, ModuleSignType::Invalid},
        {4, ModuleSignType::None},
        {6, ModuleSignType::Valid},
        {7, ModuleSignType::Unknown},
        {0xFFFFFFFF, ModuleSignType::Unknown},
    };
    for (const auto& [status, type] : statuses) {
        CRawPacket reply;
        begin(reply, hv::EVENT_METADATA_MODULE, std::nullopt);
        reply.AddAttributeDword(hv::ATT_MODULE_CERT_STATUS, status);
        EXPECT_EQ(readReply(reply).processSignType, type) << status;
    }
    CRawPacket reply;
    begin(reply, hv::EVENT_METADATA_MODULE, std::nullopt);
    // The reply names a whitelist type, yet the record read from it is expected to have none.
    reply.AddAttributeDword(hv::ATT_MODULE_ANDVAR_WHITELIST_TYPE, 1);
    reply.AddAttributeString(hv::ATT_MODULE_ORIGIN_EMAIL_FROM, "a@example.org");
    reply.AddAttributeString(hv::ATT_MODULE_ORIGIN_EMAIL_TO, "b@example.org");
    reply.AddAttributeDword(hv::ATT_MODULE_FILE_SIGNED, 0);
    reply.AddAttributeString(hv::ATT_MODULE_FILE_SIGNATURE_ID, "com.example.tool");
    // Seven values are sent, and the second repeats s0. The repeat takes up one of the six that
    // are read, so s6 is left out and five different names remain.
    for (int i = 0; i < 7; ++i) {
        reply.AddAttributeString(hv::ATT_MODULE_FILE_SIGNER_CN,
                                 i == 1 ? "s0" : ("s" + std::to_string(i)).c_str());
    }
    reply.AddAttributeString(hv::ATT_MODULE_ORIGIN_EMAIL_DATE, "Tue, 1 Jul 2003 10:52:37 +0200");
    const ModuleMetadata metadata = readReply(reply);
    EXPECT_FALSE(metadata.whitelistType.has_value());
    EXPECT_TRUE(metadata.originEmailSender.empty());             // no subject: none of the three
    EXPECT_EQ(metadata.processSignType, ModuleSignType::Adhoc);  // unsigned with an id
    EXPECT_EQ(*metadata.moduleFlags, 0x200u);
    // Taken by reference, and boost::get throws if the reply was not read as Mach-O metadata,
    // which fails the test at this point.
    const auto& macho = boost::get<MachoMetadata>(metadata.moduleTypeMetaData);
    // Six values read (one duplicate): s0, s2, s3, s4, s5.
    EXPECT_EQ(macho.machoFileSignatureInfo->signerCn,
              (std::set<std::wstring>{L"s0", L"s2", L"s3", L"s4", L"s5"}));
    ASSERT_TRUE(metadata.originEmailReceived.has_value());
    // 10:52:37 at +0200 is 08:52:37 UTC, which gives 1057049557 seconds since 1970. The date is
    // kept although the sender and the recipient were dropped.
    EXPECT_EQ(metadata.originEmailReceived->timePoint.time_since_epoch(),
              std::chrono::seconds(1057049557));

    // Scores from 0 to 99 are the accepted range as far as these rows probe it: 99 passes, while
    // 100 and -1 do not. The value 4294967301 is 2^32 + 5, which would pass as 5 if it were cut to
    // 32 bits before the check.
    const std::pair<const char*, std::optional<std::uint32_t>> scores[] = {
        {R"({"malware_score": 99})", 99},
        {R"({"malware_score": 100})", std::nullopt},
        {R"({"malware_score": -1})", std::nullopt},
        {R"({"malware_score": "x"})", std::nullopt},
        {R"({"malware_score": 4294967301})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"other": 1})", std::nullopt},
    };
    for (const auto& [text, score] : scores) {
        // Every text uses the same reporting object, so an error logged for an earlier one would
        // otherwise count for this one.
        reporting.lines.clear();
        CRawPacket scored;
        begin(scored, hv::EVENT_METADATA_MODULE, std::nullopt);
        scored.AddAttributeString(hv::ATT_MODULE_OMRIN_REPUTATION_INFO, text);
        EXPECT_EQ(readReply(scored).omrinScore, score) << text;
        // An error is expected for each text without a usable score except the last: valid JSON
        // that lacks the key is no error, it just brings no score.
        EXPECT_EQ(logged("rpGetMetadata JsonParserError"),
                  !score && std::string(text).find("other") == std::string::npos)
            << text;
    }
}

}  // namespace
