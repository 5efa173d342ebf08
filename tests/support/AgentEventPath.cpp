/*
 * Builds a complete agent daemon inside the test process and replaces its edges with in-memory
 * ones that count what arrives and keep it on request. Packets enter through the fake
 * event-collection library or an audit pipe, pass the parser and the forwarder, and leave as
 * event-log bytes, uploaded batches and stored records. The constructor installs creation hooks
 * that swap the edges and, when stage times are wanted, wrap the stages in timing consumers. The
 * three stores and the uploader share one mutex, which the snapshot of the counts takes too.
 * Finishing stops the sources before it drains the consumers, and the destructor does the same
 * before it releases the daemon.
 */
#include "support/AgentEventPath.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/dll/shared_library.hpp>

#include "ETWMonitorCommon/Utility/Base64.h"
#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/acquisition/HipsMethods.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParserConfiguration.h"
#include "ETWMonitorCommon/agent/AgentDaemon.h"
#include "ETWMonitorCommon/agent/LocalStores.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/modinfo/IMetadataCollector.h"
#include "ETWMonitorCommon/transport/IBatchUploader.h"
#include "ETWMonitorCommon/transport/output/OfflineServerWriter.h"
#include "data/hips/FakeHips.h"
#include "ecs_management/events_storage/IRewindableStorage.h"
#include "endpoint/IEndpointClient.h"
#include "endpoint/IEssentialServersWatchdog.h"
#include "endpoint/IMachineStateManager.h"
#include "endpoint/NorvIpcServerBase.h"
#include "modules/AutoUpdatePolicyChangeListener.h"
#include "platform/SystemConfiguration/NetworkInterfaces_control.h"
#include "platform/sysctl/sysctl_control.h"
#include "rules/host/RulesEvaluationDataStorage.h"
#include "server/ruledata/ChangedRules.h"
#include "server/ruledata/RuleEngineDataChanges.h"
#include "support/FakeEnvironment.h"
#include "support/GeneratedRules.h"
#include "support/TempRoot.h"
#include "support/TestPaths.h"

namespace test_support {

namespace {

// Nanoseconds of CPU time used by the calling thread; time spent waiting does not count. Only
// readings taken on the same thread may be subtracted from each other.
std::uint64_t pathThreadCpuNow() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // The seconds are widened before the multiplication, so 2 s and 5 ns give 2'000'000'005
    // without passing through a narrower type.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

class PathQuietReporting final : public IReporting {
public:
    PathQuietReporting() : IReporting(ReportingLevelCritical) {}
    void report(int, const std::string&) override {}
};

// The host as the endpoint product would name it, fixed so that records do not depend on
// the machine the run is on.
class PathMachineState final : public IMachineStateManager {
public:
    void setComponentStatus(std::uint16_t, bool) override {}
    void updateComponentStatus(std::uint16_t, std::uint16_t) override {}
    void addListener(IPolicyChangeListener*) override {}
    void removeListener(IPolicyChangeListener*) override {}
    // Taken from getMachineInfo so that the two can't disagree. value() throws if the fixed text
    // gave no uuid.
    boost::uuids::uuid getMachineUuid() override { return getMachineInfo().uuid.value(); }
    MachineInfo getMachineInfo() override {
        return MachineInfo::fromText(L"mac-01.corp:00112233-4455-6677-8899-aabbccddeeff", ':');
    }
};

// An endpoint product that has nothing to say and refuses nothing.
class PathEndpointClient final : public IEndpointClient {
public:
    void reportHvAgentEnabled() override {}
    void reportHvAgentDisabled() override {}
    void disableHvAgentSelfProtection() override {}
    void enableHvAgentSelfProtection() override {}
    void registerPlugin(std::uint32_t) override {}
    void unregisterPlugin(std::uint32_t) override {}
    std::int64_t getLastBlacklistChange() override { return 0; }
    void addFileHashToBlacklist(const UniqueModuleIdentifier&, std::int64_t) override {}
    void removeFileHashFromBlacklist(const UniqueModuleIdentifier&, std::int64_t) override {}
    void addFileHashToBlacklistAndClean(const UniqueModuleIdentifier&, std::int64_t) override {}
    void setAdditionalConfigFlags(std::uint32_t) override {}
    AdditionalConfigFlags getAdditionalConfigFlags() override { return {}; }
    // No process is ever touched: a rule that asks for a kill is told that the process does not
    // exist.
    KillProcessResult killProcess(std::uint32_t, const UniqueModuleIdentifier&) override {
        return KillProcessResult::ProcessNotFound;
    }
    void invalidateMetadataCache(const UniqueModuleIdentifier&) override {}
    std::vector<FidVid> getFileIds(const UniqueModuleIdentifier&) override { return {}; }
    void extractMetadataFromFile(const char*, std::size_t) override {}
    void openFileWithHash(const UniqueModuleIdentifier&, const std::string&, const std::wstring&,
                          bool& encoded) override {
        // The flag is an output parameter and has to be set even though no file is opened, or the
        // caller would read whatever it held before.
        encoded = false;
    }
    std::vector<UniqueModuleIdentifier> getFileHashes(
        const std::vector<std::wstring>& paths) override {
        // One empty identifier for each path, so a caller that pairs results with paths by index
        // stays within range. An empty list of paths gives an empty result.
        return std::vector<UniqueModuleIdentifier>(paths.size());
    }
    bool isPathExcluded(const std::wstring&) override { return false; }
    bool submitFileToSdx(const UniqueModuleIdentifier&, const std::wstring&, bool) override {
        return false;
    }
    FileHashType getFileHashType() override { return FileHashType::SHA1; }
};

// What reaches an edge: counted, and kept when asked. The serializer's thread and the
// caller's may meet here.
struct PathSink {
    explicit PathSink(bool keep) : keep(keep) {}

    // The counters and the list come in as references, so one sink serves edges that count into
    // different fields. They may be touched only through here while the path runs, because the
    // lock in this method is what protects them.
    void add(std::string_view bytes, std::uint64_t& count, std::uint64_t& total,
             std::vector<std::string>& kept) {
        std::lock_guard lock(mutex);
        ++count;
        total += bytes.size();
        if (keep) {
            // Copies the bytes, as the view refers to memory that belongs to the caller.
            kept.emplace_back(bytes);
        }
    }

    // Const, and set before any thread runs.
    const bool keep;
    std::mutex mutex;
};

// Runs on the serializer's thread, whose clock it reads when `serializerThread` is given.
class PathUploader final : public IBatchUploader {
public:
    PathUploader(PathSink& sink, AgentEventPathCounts& counts, AgentEventPathOutputs& outputs,
                 std::atomic<std::uint64_t>* serializerThread,
                 std::atomic<std::uint64_t>* serializerThreadReads)
        : sink_(sink),
          counts_(counts),
          outputs_(outputs),
          serializerThread_(serializerThread),
          serializerThreadReads_(serializerThreadReads) {}
    void start(bool) override {}
    void stop() override {}
    void addBatch(std::string_view batch) override {
        sink_.add(batch, counts_.batches, counts_.batchBytes, outputs_.batches);
        if (serializerThread_ != nullptr) {
            // Each clock reading is counted, so that the cost of the readings themselves can be
            // worked out from the totals.
            ++*serializerThreadReads_;
            const std::uint64_t now = pathThreadCpuNow();
            // The reading is the thread's total since it started, so it is stored and not added.
            // PathTimedConsumer writes the same variable, and the comparison keeps the larger
            // value, whichever of the two came last.
            if (now > serializerThread_->load()) {
                *serializerThread_ = now;
            }
        }
    }
    bool requestUpload() override { return true; }

private:
    PathSink& sink_;
    AgentEventPathCounts& counts_;
    AgentEventPathOutputs& outputs_;
    std::atomic<std::uint64_t>* serializerThread_;
    std::atomic<std::uint64_t>* serializerThreadReads_;
};

// A store that the endpoint product never reads.
class PathRecordStore final : public events_storage::IRewindableStorage {
public:
    // Takes its own counter and list, but the constructor hooks hand all three stores the same
    // byte total: recordBytes is the sum over indicators, telemetry and rule actions.
    PathRecordStore(PathSink& sink, std::uint64_t& count, std::uint64_t& bytes,
                    std::vector<std::string>& kept)
        : sink_(sink), count_(count), bytes_(bytes), kept_(kept) {}
    std::uint64_t append(const std::vector<std::string>& records) override {
        for (const std::string& record : records) {
            sink_.add(record, count_, bytes_, kept_);
        }
        nextKey_ += records.size();
        // The key returned is the number of records appended so far: three records in a new store
        // give 3, two more give 5, and an empty vector leaves it unchanged.
        return nextKey_;
    }
    // Succeeds without ever calling the reader, so nothing is handed on or removed.
    bool readNextBatch(std::uint64_t, const Reader&) override { return true; }
    void diagnostics() override {}
    void purgeIfOverLimit(std::uint64_t) override {}

private:
    PathSink& sink_;
    std::uint64_t& count_;
    std::uint64_t& bytes_;
    std::vector<std::string>& kept_;
    std::uint64_t nextKey_ = 0;
};

// Counts the PBE writer's bytes; keeps them only when asked.
class PathCountingBuffer final : public std::streambuf {
public:
    // No put area is ever set up, so the stream passes blocks to xsputn and single characters to
    // overflow, and each byte is counted as it is written. A null pointer means count only.
    explicit PathCountingBuffer(std::string* kept) : kept_(kept) {}
    std::uint64_t bytes = 0;

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        bytes += static_cast<std::uint64_t>(count);
        if (kept_ != nullptr) {
            kept_->append(data, static_cast<std::size_t>(count));
        }
        // Reports all bytes as taken. A smaller number would make the ostream set its bad bit, and
        // later writes would be dropped.
        return count;
    }
    int_type overflow(int_type c) override {
        // A call with eof carries no character and adds nothing. not_eof turns the result into
        // something other than eof, as eof would signal failure to the stream.
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            // Goes through xsputn so that counting and keeping happen in one place.
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }

private:
    std::string* kept_;
};

// Counts the parser's events and notes the highest pid of a process that ended.
class PathEventCounter final : public IEventsConsumer {
public:
    PathEventCounter(std::uint64_t& count, std::atomic<std::uint32_t>& lastEnded)
        : count_(count), lastEnded_(lastEnded) {}
    bool consume(BaseEvent* event) override {
        ++count_;
        // Type 2 marks the end of a process. Other event classes fail the cast, and an event
        // without a process object is counted but otherwise passed over.
        if (const auto* process = dynamic_cast<const ProcessEvent*>(event);
            process != nullptr && process->type == 2 && process->process) {
            std::uint32_t seen = lastEnded_.load();
            // Raises the stored maximum without a lock. On failure compare_exchange_weak reloads
            // `seen`, so the loop ends when the value is written or another thread has stored a
            // higher one. With 40 stored, pid 57 replaces it and a later 45 changes nothing.
            while (process->process->pid > seen &&
                   !lastEnded_.compare_exchange_weak(seen, process->process->pid)) {
            }
        }
        return true;
    }

private:
    std::uint64_t& count_;
    std::atomic<std::uint32_t>& lastEnded_;
};

// Adds the thread time of each call to `total` and counts the call in `calls`; `threadTotal`,
// when given, keeps the largest reading of the thread's clock at the end of a call.
class PathTimedConsumer final : public IEventsConsumer {
public:
    PathTimedConsumer(std::unique_ptr<IEventsConsumer> inner, std::atomic<std::uint64_t>& total,
                      std::atomic<std::uint64_t>& calls,
                      std::atomic<std::uint64_t>* threadTotal = nullptr)
        : inner_(std::move(inner)), total_(total), calls_(calls), threadTotal_(threadTotal) {}
    // The start is read before the wrapped call, and add() reads the end after it, because the
    // call is evaluated as add's argument. Work the inner consumer passes to other threads is not
    // included.
    bool consume(BaseEvent* event) override {
        const std::uint64_t start = pathThreadCpuNow();
        return add(start, inner_->consume(event));
    }
    // Overridden as well, so that ownership moves through the wrapper and the inner consumer can
    // keep the event itself.
    bool consumeOwned(std::unique_ptr<BaseEvent> event) override {
        const std::uint64_t start = pathThreadCpuNow();
        return add(start, inner_->consumeOwned(std::move(event)));
    }
    // Neither flush nor finish is timed, so work done there appears in no stage total.
    void flush() override { inner_->flush(); }
    bool finish() override { return inner_->finish(); }

private:
    bool add(std::uint64_t start, bool result) {
        const std::uint64_t end = pathThreadCpuNow();
        total_ += end - start;
        ++calls_;
        // `end` is the thread's running total. Keeping the largest reading gives the CPU time that
        // thread had used by its last timed call, including work outside this consumer.
        if (threadTotal_ != nullptr && end > threadTotal_->load()) {
            *threadTotal_ = end;
        }
        return result;
    }

    std::unique_ptr<IEventsConsumer> inner_;
    std::atomic<std::uint64_t>& total_;
    std::atomic<std::uint64_t>& calls_;
    std::atomic<std::uint64_t>* threadTotal_;
};

// The batch counterpart of PathTimedConsumer, put around the rules host. One call is one batch, so
// `calls` says nothing about the number of events.
class PathTimedBatchConsumer final : public IOwnedBatchEventsConsumer {
public:
    PathTimedBatchConsumer(std::unique_ptr<IOwnedBatchEventsConsumer> inner,
                           std::atomic<std::uint64_t>& total, std::atomic<std::uint64_t>& calls)
        : inner_(std::move(inner)), total_(total), calls_(calls) {}
    bool consumeBatch(Batch& batch) override {
        const std::uint64_t start = pathThreadCpuNow();
        const bool result = inner_->consumeBatch(batch);
        total_ += pathThreadCpuNow() - start;
        ++calls_;
        return result;
    }
    void flush() override { inner_->flush(); }
    bool finish() override { return inner_->finish(); }

private:
    std::unique_ptr<IOwnedBatchEventsConsumer> inner_;
    std::atomic<std::uint64_t>& total_;
    std::atomic<std::uint64_t>& calls_;
};

// The atomics are written by the threads of the chain while counts() may read them. They hold sums
// in nanoseconds or numbers of calls, except serializerThread, which is a largest reading. The
// plain integers at the end are written only by measurePathClockCost.
struct PathStageClocks {
    std::atomic<std::uint64_t> pbeWriter{0};
    std::atomic<std::uint64_t> queueHandOff{0};
    std::atomic<std::uint64_t> rulesHost{0};
    std::atomic<std::uint64_t> serializerThread{0};
    std::atomic<std::uint64_t> afterWriteConverters{0};
    std::atomic<std::uint64_t> pbeWriterCalls{0};
    std::atomic<std::uint64_t> queueHandOffCalls{0};
    std::atomic<std::uint64_t> rulesHostCalls{0};
    std::atomic<std::uint64_t> afterWriteConverterCalls{0};
    std::atomic<std::uint64_t> serializerThreadReads{0};
    // Sums over the measurements of measurePathClockCost.
    std::uint64_t emptyCalls = 0;
    std::uint64_t emptyCallsNs = 0;
    std::uint64_t clockReads = 0;
    std::uint64_t clockReadsNs = 0;
};

// What the thread clock costs the calling thread, over some thousands of reads: a read is a
// system call (about a microsecond on the virtual machines we measure on), and a timed call
// that does nothing reads about half of two of them, as much as the queue's hand-off reads in
// all. Measured before and after a round, as the machine's load moves the cost.
void measurePathClockCost(PathStageClocks& clocks) {
    constexpr std::uint64_t kPairs = 4000;
    std::uint64_t inside = 0;
    const std::uint64_t start = pathThreadCpuNow();
    for (std::uint64_t i = 0; i < kPairs; ++i) {
        const std::uint64_t first = pathThreadCpuNow();
        // The difference of two adjacent readings is what a timed call that does nothing would
        // show: the part of the clock's cost that falls between them.
        inside += pathThreadCpuNow() - first;
    }
    const std::uint64_t end = pathThreadCpuNow();
    // Added to the earlier sums and not assigned, so the averages cover all measurements: after
    // two, 8000 empty calls and 16002 reads.
    clocks.emptyCalls += kPairs;
    clocks.emptyCallsNs += inside;
    // The loop's reads and the one that ends it.
    clocks.clockReads += 2 * kPairs + 1;
    clocks.clockReadsNs += end - start;
}

// Eight interfaces with an IPv4 and an IPv6 address each.
std::vector<platform::NetworkInterface> pathNetworkInterfaces() {
    std::vector<platform::NetworkInterface> interfaces(8);
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        platform::NetworkInterface& entry = interfaces[i];
        entry.name = "en" + std::to_string(i);
        // Appends a single digit to the last byte, which gives a well-formed address only for
        // indexes below 10.
        entry.hardwareAddress = "0a:00:00:00:00:0" + std::to_string(i);
        platform::InterfaceIpv4Address v4{};
        // s_addr holds network byte order, hence htonl after the addition: the sum is formed in
        // host order, where adding 1 moves to the next address.
        v4.address.s_addr = htonl(0x0A000001 + static_cast<std::uint32_t>(i));
        v4.mask.s_addr = htonl(0xFFFFFF00);
        entry.ipv4.push_back(v4);
        in6_addr v6{};
        v6.s6_addr[0] = 0xfd;
        v6.s6_addr[15] = static_cast<std::uint8_t>(i + 1);
        entry.ipv6.push_back(v6);
    }
    return interfaces;
}

// With the library reading its audit pipe, the demo's settings: a process of the library's first
// list whose image cannot be read (pid 1 in some containers) is left out of it, and the events
// of its children, with every event after them, would wait minutes for its creation.
std::string pathSettings(bool ecs, bool auditPipe) {
    // One switch drives three settings, so indicators, telemetry and remediation are on or off
    // together. Both output formats are listed because the constructor throws if either the server
    // chain or the event-log writer is missing.
    const char* on = ecs ? "true" : "false";
    // Beginning with a std::string makes the following + operators concatenate; two plain literals
    // could not be added.
    return std::string("[Agent]\nOutputFormat=server;pbd\nEvaluateDetectionsOnServer=false\n") +
           (auditPipe ? "MetadataStallDuration=0\nProcessStallDuration=0\n" : "") +
           "[Ecs]\nEnabled=" + on + "\nTelemetryEnabled=" + on + "\n" +
           "[RemediationStorage]\nEnabled=" + on + "\n";
}

}  // namespace

// Returns 1002 rules. The first 1000 are generated, and the last two are triggered by writing
// out1.log and out2.log; only the second also blocks the executable. If the list is passed as the
// path's rules, ids follow the position, so these two become 1001 and 1002.
std::vector<std::string> agentEventPathRules() {
    std::vector<std::string> rules;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        rules.push_back(generatedRuleXml(i));
    }
    for (int k = 1; k <= 2; ++k) {
        rules.push_back(
            "<rule><description><name>E" + std::to_string(k) +
            "</name><category>Bench</category></description><definition><operations><operation "
            "type=\"WriteFile\"><condition component=\"FileItem\" property=\"FileName\" "
            "condition=\"is\" value=\"out" +
            std::to_string(k) +
            ".log\"/></operation></operations></definition><actions><action>TriggerDetection"
            "</action>" +
            (k == 2 ? "<action>BlockProcessExecutable</action>" : "") + "</actions></rule>");
    }
    return rules;
}

// Holds all that the hooks and the daemon borrow, on the heap, so the addresses stay the same for
// the life of the path. Members are built in the order declared and destroyed in reverse, which is
// why the daemon stands last.
struct AgentEventPath::Parts {
    explicit Parts(const AgentEventPathOptions& options)
        : sink(options.keepOutputs),
          pbeBuffer(options.keepOutputs ? &outputs.pbe : nullptr),
          pbeStream(&pbeBuffer),
          fakeLibrary(fakeHipsLibrary()),
          stageTimes(options.stageTimes),
          eventLogPieces(options.eventLogPieces),
          auditPipe(options.auditPipe) {}

    // The edges first: the daemon's components borrow them.
    TempRoot root;
    FakeEnvironment environment;
    PathQuietReporting reporting;
    AgentEventPathCounts counts;
    AgentEventPathOutputs outputs;
    PathSink sink;
    PathCountingBuffer pbeBuffer;
    std::ostream pbeStream;
    PathMachineState machineState;
    // Declared before `emit`, which points into this library and may be called only while it is
    // loaded.
    boost::dll::shared_library fakeLibrary;
    std::function<void(const void*, std::uint64_t)> emit;
    // Not owned: the daemon owns the writer, so the pointer is valid only until the daemon is
    // released.
    IEventsConsumer* pbeWriter = nullptr;
    bool stageTimes = false;
    bool eventLogPieces = true;
    bool auditPipe = false;
    std::atomic<std::uint32_t> lastEnded{0};
    PathStageClocks clocks;
    bool finished = false;
    std::unique_ptr<AgentDaemon> daemon;
};

// The order matters: the fake library and the platform overrides come first, then the settings
// file, the hooks, the daemon with its services, and finally parser and writers. The hooks capture
// Parts by reference, which works because Parts outlives the daemon.
AgentEventPath::AgentEventPath(const AgentEventPathOptions& options)
    : parts_(std::make_unique<Parts>(options)) {
    Parts& p = *parts_;
    if (options.stageTimes) {
        // The first of the clock measurements; counts() takes another at the end of the round, so
        // a change in load between them enters the average.
        measurePathClockCost(p.clocks);
    }
    // The symbol is looked up by name, which carries no type, so decltype of the declared function
    // supplies the signature for the call.
    p.fakeLibrary.get<decltype(fake_hips_reset)>("fake_hips_reset")(kFakeHipsCreatesValid, true,
                                                                    true);
    p.emit = p.fakeLibrary.get<decltype(fake_hips_emit)>("fake_hips_emit");
    // Applies to the whole process and not just to this path. The destructor takes it back.
    platform_control::setNetworkInterfaces(pathNetworkInterfaces());
    if (options.auditPipe) {
        // A release on which the library reads the audit pipe, as in the demo.
        platform_control::setOsRelease("13.0.0");
        const std::filesystem::path pipe = p.root / "/dev/auditpipe";
        std::filesystem::create_directories(pipe.parent_path());
        // A real FIFO, so that a test can write audit records at one end while the library reads
        // the other. mkfifo also fails if the file exists, and the path then can't be built.
        if (::mkfifo(pipe.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make the audit pipe " + pipe.string());
        }
    }

    const std::filesystem::path mainFile = p.root.bundle() / "hvconnector.ini";
    std::filesystem::create_directories(mainFile.parent_path());
    {
        // The inner block closes the stream, so the settings are on disk before the configuration
        // manager is created below.
        std::ofstream out(mainFile);
        out << pathSettings(options.ecs, options.auditPipe);
    }

    AgentCreationFunctions functions;
    // A second set with the default functions. The hooks call the real creators through their own
    // copy of it, because `functions` has these entries replaced and is moved into the daemon
    // later.
    const AgentCreationFunctions real;
    functions.machineStateOf = [&p](EndpointAssistedMachineStateManager*) -> IMachineStateManager* {
        return &p.machineState;
    };
    // Module metadata and reputations come from the endpoint product and the cloud.
    functions.createMetadataCollector = [](auto&&...) {
        return std::unique_ptr<IMetadataCollector>();
    };
    // With the audit pipe the daemon loads a different library, while `emit` still points into the
    // fake one. Events then come from the pipe and not from deliver().
    functions.hipsLibraryPath = [audit = options.auditPipe] {
        return boost::filesystem::path(audit ? wardhookLibrary() : fakeHipsLibrary());
    };
    // Only the storage behind the collector is replaced. The real creation function is still
    // called, with the factories passed in, so records are formed by the real code before they
    // reach the counting store.
    functions.createOsDataStorageCollector =
        [&p](IReporting* reporting, ConfigurationManager* configuration, IModuleInfoCache* cache,
             IGroupsManager* groups, IMachineStateManager* machineState,
             NorvIpcServerBase* server) {
            LocalStoreFactories factories;
            factories.createIndicatorsStorage = [&p](auto&&...) {
                return std::make_unique<PathRecordStore>(p.sink, p.counts.indicatorRecords,
                                                         p.counts.recordBytes,
                                                         p.outputs.indicatorRecords);
            };
            factories.createTelemetryStorage = [&p](auto&&...) {
                return std::make_unique<PathRecordStore>(p.sink, p.counts.telemetryRecords,
                                                         p.counts.recordBytes,
                                                         p.outputs.telemetryRecords);
            };
            return ::createOsDataStorageCollector(reporting, configuration, cache, groups,
                                                  machineState, server, factories);
        };
    functions.createRuleActionStore = [&p](IReporting* reporting,
                                           ConfigurationManager* configuration,
                                           IModuleInfoCache* cache, NorvIpcServerBase* server) {
        LocalStoreFactories factories;
        factories.createRuleActionsStorage = [&p](auto&&...) {
            return std::make_unique<PathRecordStore>(p.sink, p.counts.ruleActionRecords,
                                                     p.counts.recordBytes,
                                                     p.outputs.ruleActionRecords);
        };
        return ::createRuleActionStore(reporting, configuration, cache, server, factories);
    };
    // The rules are copied into the hook, so it does not depend on the caller's options staying
    // alive.
    functions.createRulesEvaluationDataStorage = [real, rules = options.rules](
                                                     IReporting* reporting,
                                                     const boost::filesystem::path& dir,
                                                     const ConfigurationManager& configuration) {
        auto storage = real.createRulesEvaluationDataStorage(reporting, dir, configuration);
        const std::string key = configuration.getBase64XorKey();
        da::ChangedRuleEngineData<da::ChangedRule> download{1, {}};
        for (std::size_t i = 0; i < rules.size(); ++i) {
            // Ids start at 1 and follow the order of the list: the rule at index 0 gets 1. Each
            // text is encoded with the key of the same configuration that the storage was created
            // with.
            const auto id = static_cast<std::int32_t>(i + 1);
            download.changes.push_back(da::ChangedRule{
                id, id, utils::encodeBase64WithXor(rules[i].data(), rules[i].size(), false, key),
                true, std::nullopt, std::nullopt});
        }
        // Done before the storage is handed over, so the rules host finds the rules in place from
        // its first read.
        storage->storeRules(download);
        return storage;
    };
    functions.createPBEWriter = [real, &p](IReporting* reporting,
                                           const ConfigurationManager& configuration) {
        auto writer = real.createPBEWriter(reporting, configuration);
        // The hook's return type is the general consumer, but redirecting the output needs the
        // concrete writer. The check stops the construction if the creator ever returns something
        // else.
        auto* file = dynamic_cast<PBEWriter*>(writer.get());
        if (file == nullptr) {
            throw std::logic_error("the event-log writer is no PBEWriter");
        }
        file->inner().setOutputStream(&p.pbeStream);
        if (!p.eventLogPieces) {
            file->setPieceLimits(0, std::chrono::steady_clock::duration::zero());
        }
        // Taken before the writer may be wrapped, so finish() flushes the writer itself. Moving
        // the unique_ptr into the wrapper does not change the object's address.
        p.pbeWriter = writer.get();
        if (p.stageTimes) {
            writer = std::make_unique<PathTimedConsumer>(std::move(writer), p.clocks.pbeWriter,
                                                         p.clocks.pbeWriterCalls);
        }
        return writer;
    };
    functions.createOfflineServerWriter =
        [&p](IReporting* reporting, ConfigurationManager* configuration,
             IMachineStateManager* machineState, IModuleInfoCache* cache,
             std::unique_ptr<IEventsConsumer> afterWrite) {
            // Stays null without stage times, and the uploader then never reads the clock, so an
            // untimed run carries none of that cost.
            std::atomic<std::uint64_t>* serializerThread = nullptr;
            if (p.stageTimes) {
                // The converters after the write and the uploader report into the same variable,
                // so its largest value covers whichever of them finished last.
                serializerThread = &p.clocks.serializerThread;
                afterWrite = std::make_unique<PathTimedConsumer>(
                    std::move(afterWrite), p.clocks.afterWriteConverters,
                    p.clocks.afterWriteConverterCalls, serializerThread);
            }
            return std::make_unique<OfflineServerWriter>(
                reporting, configuration, machineState, cache, std::move(afterWrite), false,
                std::make_shared<PathUploader>(p.sink, p.counts, p.outputs, serializerThread,
                                               &p.clocks.serializerThreadReads));
        };
    // Installed only for timed runs; otherwise the daemon's own queue creation stays in place. The
    // host is wrapped inside the queue and the queue wrapped outside, which separates the cost of
    // handing events over from the cost of evaluating them.
    if (options.stageTimes) {
        functions.createAsyncEventsQueue =
            [real, &p](std::unique_ptr<IOwnedBatchEventsConsumer> host, IReporting* reporting) {
                auto queue = real.createAsyncEventsQueue(
                    std::make_unique<PathTimedBatchConsumer>(std::move(host), p.clocks.rulesHost,
                                                             p.clocks.rulesHostCalls),
                    reporting);
                return std::make_unique<PathTimedConsumer>(std::move(queue), p.clocks.queueHandOff,
                                                           p.clocks.queueHandOffCalls);
            };
    }
    // Updates of the agent and of its modules are no part of the event path.
    functions.createAutoUpdateListener = [](auto&&...) {
        return std::unique_ptr<auto_update::AutoUpdatePolicyChangeListener>();
    };

    p.daemon = std::make_unique<AgentDaemon>(std::move(functions));
    AgentDaemon& daemon = *p.daemon;
    // Created first, since the IPC server and the parser configuration below both dereference it.
    daemon.reporting = std::make_unique<PathQuietReporting>();
    daemon.configuration = std::make_unique<ConfigurationManager>(
        nullptr, ApplicationKind::Agent, std::nullopt, std::nullopt, &p.environment);
    daemon.endpointClient = std::make_unique<PathEndpointClient>();
    daemon.ipcServer = std::make_unique<DummyNorvIpcServer>(daemon.reporting.get());
    daemon.essentialServersWatchdog = createDummyEssentialServersWatchdog();

    RawPacketsParserConfiguration parserConfiguration =
        RawPacketsParserConfiguration::load(*daemon.reporting, *daemon.configuration);
    // Has to come before the next line, which moves the parser configuration away.
    daemon.setupModuleInfoCollectors(parserConfiguration);
    daemon.buildEventsParser(std::move(parserConfiguration));
    // Ahead of the writers: the forwarder hands each event the parser gives up to its last
    // consumer, the server chain's queue, which keeps it instead of a clone.
    daemon.forwarder.addConsumer(std::make_unique<PathEventCounter>(p.counts.events, p.lastEnded));
    // Runs the hooks for the event-log and server writers, so the pointer checked next is set only
    // from here on.
    daemon.createWriters();
    if (daemon.rulesHost == nullptr || daemon.offlineServerWriter == nullptr ||
        p.pbeWriter == nullptr) {
        throw std::runtime_error("the server chain or the event-log writer is missing");
    }
    // The library reports the processes that run already before start returns.
    if (options.auditPipe && !daemon.hips->start()) {
        throw std::runtime_error("the event-collection library did not start");
    }
}

AgentEventPath::~AgentEventPath() {
    Parts& p = *parts_;
    try {
        // Finishing may throw, and an exception that leaves a destructor ends the program, hence
        // the catch-all around it.
        finish();
    } catch (...) {
        // The path is released all the same.
    }
    // The server belongs to the daemon, so its request processors have to be cleared before the
    // daemon is reset.
    p.daemon->ipcServer->clearRequestProcessors();
    // Released explicitly while the edges still exist, as its components hold references to them
    // until they are destroyed.
    p.daemon.reset();
    if (p.auditPipe) {
        // Only the path that set the release takes it back, so an untouched value stays as it was.
        platform_control::setOsRelease(std::nullopt);
    }
    platform_control::setNetworkInterfaces(std::nullopt);
}

// Counts the packet before it is parsed, so a packet that yields no event is included; the number
// of events is kept apart.
void AgentEventPath::deliver(const std::uint8_t* data, std::size_t length) {
    ++parts_->counts.packets;
    parts_->emit(data, length);
}

std::string AgentEventPath::auditPipePath() const {
    return (parts_->root / "/dev/auditpipe").string();
}

// Compares with the highest pid that has ended, so it returns true once this process or one with a
// higher pid is gone. That fits a test whose processes get rising pids.
bool AgentEventPath::awaitProcessEnd(std::uint32_t pid, std::chrono::milliseconds timeout) {
    // The steady clock keeps the wait correct when the system time changes. With a zero timeout
    // the condition is tested once, and false follows at once if it does not hold.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (parts_->lastEnded.load() < pid) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void AgentEventPath::drain() {
    // Passes the end of input through the forwarder to its consumers. finish() does this again,
    // also after an explicit drain.
    parts_->daemon->forwarder.finish();
}

void AgentEventPath::finish() {
    Parts& p = *parts_;
    // Makes a second call harmless, which is needed because the destructor always calls this, even
    // after the test did.
    if (p.finished) {
        return;
    }
    // Set before the work begins: if a step throws, the destructor's call does not repeat the
    // steps already done.
    p.finished = true;
    // As the daemon's shutdown: the library first, then the parser.
    if (p.auditPipe) {
        p.daemon->hips->stop();
    }
    // The sources stop before the drain, so that no new event can reach consumers that are already
    // finishing.
    p.daemon->parser->stop();
    drain();
    // The writer first hands its remaining data to the stream, and only then is the stream
    // flushed. The other order would leave that data out of the flush.
    p.pbeWriter->flush();
    p.pbeStream.flush();
}

AgentEventPathCounts AgentEventPath::counts() const {
    // Keeps batches and records from being added halfway through the copy. The figures are final
    // only after finish().
    std::lock_guard lock(parts_->sink.mutex);
    AgentEventPathCounts counts = parts_->counts;
    counts.pbeBytes = parts_->pbeBuffer.bytes;
    // A reference and not a copy, so the averages below see the measurement added just before
    // them.
    const PathStageClocks& clocks = parts_->clocks;
    counts.stageTimes.pbeWriter = clocks.pbeWriter.load();
    counts.stageTimes.queueHandOff = clocks.queueHandOff.load();
    counts.stageTimes.rulesHost = clocks.rulesHost.load();
    counts.stageTimes.serializerThread = clocks.serializerThread.load();
    counts.stageTimes.afterWriteConverters = clocks.afterWriteConverters.load();
    counts.stageTimes.pbeWriterCalls = clocks.pbeWriterCalls.load();
    counts.stageTimes.queueHandOffCalls = clocks.queueHandOffCalls.load();
    counts.stageTimes.rulesHostCalls = clocks.rulesHostCalls.load();
    counts.stageTimes.afterWriteConverterCalls = clocks.afterWriteConverterCalls.load();
    counts.stageTimes.serializerThreadReads = clocks.serializerThreadReads.load();
    // Also guards the divisions: without stage times nothing was ever measured, and both divisors
    // would be 0.
    if (parts_->stageTimes) {
        // The round's clock cost between the two measurements.
        measurePathClockCost(parts_->clocks);
        // The average over all measurements, so 8000 empty calls with 4,000,000 ns between their
        // readings give 500 ns.
        counts.stageTimes.emptyCallNs =
            static_cast<double>(clocks.emptyCallsNs) / static_cast<double>(clocks.emptyCalls);
        counts.stageTimes.clockReadNs =
            static_cast<double>(clocks.clockReadsNs) / static_cast<double>(clocks.clockReads);
    }
    return counts;
}

const AgentEventPathOutputs& AgentEventPath::outputs() const {
    // Handed out by reference and without the lock, so it should be read after finish(). It holds
    // nothing unless the path was created with keepOutputs.
    return parts_->outputs;
}

}  // namespace test_support
