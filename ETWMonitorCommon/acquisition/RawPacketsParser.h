#pragma once
// The live raw-packet parser: every packet the agent receives (from the event-collection
// library, from the endpoint product's event batches, and the metadata and cloud answers
// fed back by the metadata collector) enters through `process`, one at a time under the
// parser's mutex. A packet is stamped with the parser's clock, passed through the snapshot
// gate (which holds packets back while the endpoint product's process snapshot is
// incomplete) and the own-process filter, and dispatched through the handler table to one
// member function per event id. Handlers keep the process table of ParserBase and lend
// the events they build to the consumer chain, whose last stage before the agent's
// consumer stamps each event with the time its packet entered.
//
// Ownership: the collaborators given to the constructor are borrowed and must outlive the
// parser. Threads: `process`, `onClientConnected` and `stop` may be called from any
// thread; the parser's own pool ("Collecting Pool") runs its background tasks one at a time
// in submission order. Handlers and the consumers they lend events to run with the mutex
// held and must not call back into the parser: such a call throws std::logic_error instead
// of deadlocking.
//
// A handler that lacks something (a process, final metadata, cloud data, a connection)
// queues a copy of its packet (DependencyQueue.h, PacketDependencies.h); after every
// packet the parser replays the queued packets that became ready, so events leave in
// packet order. A packet whose wait runs out does not wait for a later packet: the
// parser's own thread ("Event Queue Timer") wakes at the first packet's deadline, reads the
// parser's clock and replays, under the same mutex, what is due. `stop` ends that thread.

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/ThreadPool.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/DependencyQueue.h"
#include "ETWMonitorCommon/acquisition/ProcessOperations.h"
#include "ETWMonitorCommon/acquisition/RawPacketReading.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParserConfiguration.h"
#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"
#include "ETWMonitorCommon/acquisition/process/ParserBase.h"
#include "ETWMonitorCommon/acquisition/process/SidCache.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/events/PathNormalizer.h"
#include "ETWMonitorCommon/events/PathSourceField.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "endpoint/IPolicyChangeListener.h"

class ConfigurationManager;
class IEndpointClient;
class IKnownPathsProvider;
class IMachineStateManager;
class IMetadataCollector;
class TcpIpConnectionsManager;
struct ExtendedTcpIpConnectionInfo;
struct ConnectionLookup;
class IModuleInfoCache;
class FileIoReadWriteEvent;
class ProcessEvent;
namespace cloudutils {
struct CloudData;
}
class MountPointEnumeratorBase;
class OsEnv;
namespace telemetry {
class ITelemetryClient;
}

// A path read from a packet: the text normalised for encoding, its encoded form and the
// text as the packet carried it.
struct RawPacketPathRecord {
    std::wstring normalized;
    Path path;
    std::wstring text;
};

class RawPacketsParser : public ParserBase,
                         public RawPacketsProcessor,
                         public IPolicyChangeListener {
public:
    using Configuration = RawPacketsParserConfiguration;
    using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
    using Clock = std::function<SteadyTime()>;
    using CollectingPool = ThreadPool<int, TaggedThreadPoolTask<int>, SimpleTasksQueue>;

    // The snapshot gate's states.
    enum SnapshotState : int {
        kWaitingForSnapshot = 0,
        kInSnapshot = 1,
        kSnapshotEnded = 2,
        kSnapshotFinished = 3,
    };

    // What every handler is given for one packet; built on the stack for every packet and
    // every replay.
    struct EventHandlerContext {
        // Sets the parser's packet time from the packet when it carries one. Inline, as every
        // packet makes one, and the call saved and restored registers for each
        // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 6,800 packets' handling
        // outside their dispatch 1.764 M instructions before, 1.618 M after).
        [[gnu::always_inline]] inline EventHandlerContext(RawPacketsParser& parser,
                                                          const CRawPacket& packet, bool isReplay);

        // The module metadata an EVENT_METADATA_MODULE reply carries, as a fresh record:
        // every attribute is optional, and one that is absent or malformed leaves its field
        // unset (ModuleMetadataReading.cpp).
        ModuleMetadata readModuleMetadata();
        // The signer name of a Mach-O signature: the signer text that contains the user id
        // (without its "Developer ID Application:" label), else the user id; nothing without
        // a user id.
        std::optional<std::wstring> getProcessSignerNameFrom(
            const MachoMetadata::MachoFileSignatureInfo& info);

        // ATT_PROCESS_PID; throws MissingRawPacketProperties when absent or malformed.
        std::uint32_t requireProcessPid() const {
            if (!processPid) {
                throw MissingRawPacketProperties({hv::ATT_PROCESS_PID});
            }
            return *processPid;
        }

        RawPacketsParser& parser;
        IReporting* reporting;
        DependencyQueue& dependencyQueue;
        const CRawPacket& packet;
        RawPacketReader reader;
        std::uint32_t eventType;
        // Read once for the own-process gate and the handler alike, which each read it again
        // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the delivering thread
        // 19.76 M instructions before, 19.44 M after; the whole path 62.54-62.70 M to 62.34 M).
        std::optional<std::uint32_t> processPid;
        bool isReplay;
        bool snapshotInProgress;
    };

    class InternalTimestampSetter final : public IEventsConsumer {
    public:
        InternalTimestampSetter(RawPacketsParser& parser, IEventsConsumer* next)
            : parser_(parser), next_(next) {}
        bool consume(BaseEvent* event) override;
        // Inline, as the parser hands most of its events here itself: out of line, the call
        // and the stamp's own were a cold hop of every event (with the fork filter's two cuts
        // beside it, callgrind, BM_AgentEventPath/ecs:1 over 2,000 processes: the delivering
        // thread 76.6-76.9 M instructions to 76.2 M, its first-level instruction cache misses
        // 2.65 M to 2.48 M).
        bool consumeOwned(std::unique_ptr<BaseEvent> event) override {
            stamp(*event);
            return next_->consumeOwned(std::move(event));
        }
        bool finish() override { return next_->finish(); }

    private:
        // The steady clock's reading travels in the event's time type; only differences of it
        // mean anything.
        void stamp(BaseEvent& event) const {
            event.internalTimestamp = utils::TimePoint(std::chrono::duration_cast<utils::Duration>(
                parser_.receiveTime_.time_since_epoch()));
        }

        RawPacketsParser& parser_;
        IEventsConsumer* next_;
    };

    // Holds back the creation of forked records until something else is seen of them
    // (ForkedProcessFilter.h); the head of the consumer chain when FilterOutForkedProcesses
    // is on.
    class ForkedProcessFilter;

    using Handler = void (RawPacketsParser::*)(EventHandlerContext&);
    struct HandlerRow {
        std::uint32_t eventId;
        Handler handler;
    };
    // The event ids with a handler, in the order they fill the handler map.
    static std::span<const HandlerRow> handlerTable();

    static constexpr std::uint64_t kVerboseDotInterval = 500000;
    // How often a process's operation cache drops expired entries, in microseconds.
    static constexpr std::uint64_t kOperationsPurgeInterval = 600000000;
    // The longest a cache call that may reach the cloud service or the module store is
    // expected to block the packet lock: the cloud client's own request time-out. Slower
    // calls are logged.
    static constexpr std::chrono::seconds kBlockingModuleCallLimit{24};
    static constexpr std::chrono::nanoseconds kMachineDataInterval = std::chrono::seconds(60);

    // `environment` is the wall clock and file system the parser reads; null gives the real
    // one.
    RawPacketsParser(IReporting* reporting, IEventsConsumer* consumer,
                     IModuleInfoCache* moduleInfoCache, IMachineStateManager* machineStateManager,
                     IKnownPathsProvider* knownPathsProvider, IMetadataCollector* metadataCollector,
                     IEndpointClient* endpointClient, ConfigurationManager* configurationManager,
                     Configuration configuration, bool dumpOnly, bool isVerbose, bool isOnline,
                     std::uint32_t expectedSnapshotId, telemetry::ITelemetryClient* telemetry,
                     Clock clock, std::unique_ptr<OsEnv> environment = nullptr);
    ~RawPacketsParser() override;

    // One packet. True, unless a handler's failure other than a missing attribute leaves
    // by exception (an empty clock throws std::bad_function_call).
    using RawPacketsProcessor::process;
    bool process(const CRawPacket& packet) override;
    // Remembers a pid of the endpoint product's processes (slots 0 to 2; slot 0 is the
    // agent itself), whose packets are then dropped.
    void onClientConnected(std::uint32_t slot, std::uint32_t pid) override;
    // Re-reads the module filter.
    void onPolicyChanged() override;

    // Shutdown: replays every queued packet (giving up what nobody resolves), ends every
    // live process with a Process/DCEnd event in pid order, logs the statistics and stops
    // the pool and the queue's timer. Packets that still arrive are handled without
    // metadata or cloud waits; one that still stalls waits for a later packet.
    void stop();
    // Releases the queued packets that waited for `dependency`.
    void resolveDependency(const EventDependency& dependency);

    // Resolves the packets that waited for the pid before registering the record.
    const std::shared_ptr<ProcessInfo>& addProcess(
        const std::shared_ptr<ProcessInfo>& record) override;

    // Queue a metadata / cloud reputation request with the metadata collector; the answers
    // come back through `process`. False when the collector throttled the request.
    bool collectMetadata(const UniqueModuleIdentifier& id,
                         const std::optional<std::wstring>& imagePath);
    bool collectNimbra(const UniqueModuleIdentifier& id);

    // The text normalised, encoded into `path` and cut to what the event stores take; the
    // normalised text is handed back when asked.
    void makePath(const std::wstring& text, Path& path, std::wstring* normalized = nullptr);
    Path makePath(const std::wstring& text, std::wstring* normalized = nullptr) {
        Path path;
        makePath(text, path, normalized);
        return path;
    }

    // A path attribute read, normalised and encoded, with what was asked of that path since.
    struct PathReading {
        RawPacketPathRecord record;
        // The path's digest as the object of a file operation (pathOperationDigest), once an
        // operations manager made it, and where the last process that checked it keeps its
        // entry.
        std::optional<Sha1Hash> digest;
        IProcessOperationsManager::DigestPlace digestPlace;
        std::optional<bool> sensitive;
        // The text itself as a path under the root, as a library load's filter and guessed
        // flags read it.
        std::optional<Path> rootPath;
        // The identity made up from the path's file name, once a process start without hashes
        // named it as its image: the same programs start again and again, and the made-up
        // identities' own table hashed and compared the name each time (callgrind with its
        // cache model, BM_AgentEventPath/ecs:1 over 2,000 processes: the 2,000 starts' image
        // identities 0.98 M instructions and 75 k first-level instruction misses before,
        // 0.70 M and 42 k after with the library loads' 0.24 M; makeFakeModuleIdentifier
        // 0.41 M and 32.5 k to 0.04 M and 1.8 k).
        std::optional<UniqueModuleIdentifier> imageFakeIdentity;
        // Where a library load of this path found its module's cache answers last; taken
        // again when it still holds the same module's.
        std::size_t moduleAnswersSlot = SIZE_MAX;
    };
    // The reading of a path attribute, with a separator appended when asked; valid until the
    // next call. A process writes one file again and again, so the last readings are kept by
    // the attribute's bytes and handed back as they are.
    PathReading& readPath(const RawPacketAttribute& attribute, bool appendSeparator);
    // The reading just returned goes first when its set needs room, unless it is asked for
    // again before: for paths that are seldom read twice.
    void keepPathReadingLast(const PathReading& reading);

    // The snapshot gate: true when the packet is dropped.
    bool processSnapshot(EventHandlerContext& context, std::uint32_t snapshotId);
    // The machine-data timer, the own-process filter and the handler call: the queue's replays
    // call it, while a received packet's handling takes dispatchPacketInline in its own frame.
    void dispatchPacket(EventHandlerContext& context);
    [[gnu::always_inline]] inline void dispatchPacketInline(EventHandlerContext& context);

    const Configuration& configuration() const { return configuration_; }
    IEventsConsumer* consumer() const { return consumer_; }
    CollectingPool& collectingPool() { return collectingPool_; }
    utils::TimePoint packetTimestamp() const { return packetTimestamp_; }
    SteadyTime receiveTime() const { return receiveTime_; }
    // receiveTime as the process table's clock reading.
    std::int64_t receiveTimeCount() const { return receiveTime_.time_since_epoch().count(); }
    std::size_t maxPendingCount() const { return maxPendingCount_; }
    const DependencyQueue& dependencyQueue() const { return dependencyQueue_; }
    int snapshotState() const { return snapshotState_; }
    std::uint64_t packetCount() const { return packetCount_; }
    std::uint64_t discardedCount() const { return discardedCount_; }
    std::chrono::microseconds maxProcessingTime() const { return maxProcessingTime_; }
    bool isOnline() const { return isOnline_; }

    // The process's operation cache, made on first use; never null.
    IProcessOperationsManager& operationsManagerFor(const std::shared_ptr<ProcessInfo>& process);
    std::size_t operationsManagerCount() const { return operationsManagers_.size(); }
    TcpIpConnectionsManager& connectionsManager() { return *connectionsManager_; }
    // Releases the packets that waited for the id, then adds the connection.
    void registerConnection(std::uint32_t pid, std::uint64_t connectionId,
                            const ExtendedTcpIpConnectionInfo& info);
    // Which kinds of sensitive system calls a process has been reported for; false when
    // this one was already.
    bool markSystemApiCall(std::uint32_t pid, std::uint32_t kind);
    // A module's file name is monitored (Agent/MonitoredDlls); false for an empty path.
    bool isMonitoredModule(const Path& path) const;

protected:
    // Drops the process's operation cache.
    void onProcessRemoved(std::shared_ptr<ProcessInfo>& process) override;
    // Drops the records' operation caches (a record handed out after its end may have got
    // one) and hands the records on in one ZombiesDisposedEvent.
    void onProcessesDisposed(std::vector<std::shared_ptr<ProcessInfo>> processes) override;

private:
    // Frees the record's operation cache, and the memo of it.
    void forgetOperationsManager(const std::shared_ptr<ProcessInfo>& process);
    // Tests put the snapshot gate into states that only later handlers reach.
    friend class RawPacketsParserTestAccess;
    friend class PacketDependencies;

    // The packet lock, refusing a call from the thread that already holds it (a consumer
    // calling back from inside a handler).
    // Inline, as every packet takes it (callgrind, BM_AgentEventPath/ecs:1 over 400 processes:
    // the 6,800 packets' handling from the library's callback on, outside their dispatch,
    // 3.080 M instructions with the lock's two calls, 2.991 M without).
    class PacketLock {
    public:
        explicit PacketLock(RawPacketsParser& parser) : parser_(parser) {
            const void* const self = ownerToken();
            if (parser.lockOwner_.load(std::memory_order_relaxed) == self) {
                refuseCallBack();
            }
            parser.mutex_.lock();
            parser.lockOwner_.store(self, std::memory_order_relaxed);
        }
        ~PacketLock() {
            parser_.lockOwner_.store(nullptr, std::memory_order_relaxed);
            parser_.mutex_.unlock();
        }
        PacketLock(const PacketLock&) = delete;
        PacketLock& operator=(const PacketLock&) = delete;

    private:
        [[noreturn, gnu::cold]] static void refuseCallBack();

        RawPacketsParser& parser_;
    };
    // The calling thread's mark for lockOwner_: the address of a thread-local, read without a
    // call, where the thread's id was a call into the threads library, and stored relaxed,
    // where the id's two sequentially consistent stores a packet were locked exchanges
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 6,800 packets' lock pairs
    // 0.641 M instructions before, 0.605 M after). Initialised in place, so that no unit reads
    // it through an initialising call.
    static inline thread_local char lockOwnerMark_ = 0;
    static const void* ownerToken() { return &lockOwnerMark_; }

    struct ActingPid {
        bool ready;
        std::uint32_t pid;
        // The pid's record as the wait for it found it, when it looked.
        std::shared_ptr<ProcessInfo> process;
    };

    // Inline in process, as is all a received packet goes through before its handler (the
    // dispatch, the own-process gate, the handler's lookup): each call of the chain saved and
    // restored its registers again (callgrind --cache-sim=yes --LL=1048576,16,64,
    // BM_AgentEventPath/ecs:1, the default stream: the 34,000 packets' way from the library's
    // callback to their handlers 17.14 M instructions before, 15.84 M after).
    [[gnu::always_inline]] inline void processRawPacket(const CRawPacket& packet);
    // Packets of a set slot's pid are dropped, except those of these events.
    [[gnu::always_inline]] inline bool isOwnProcessPacket(const EventHandlerContext& context) const;
    void reportSnapshotTelemetry(bool creationTimeMissing);
    // Runs `work` later on the collecting pool, one parser task at a time in submission
    // order; nobody waits for it and its failure goes nowhere.
    void submitCollectingTask(std::function<void()> work);
    // The machine's description as a machine-data event; nothing unless online.
    void sendMachineData();
    void onUnhandled(EventHandlerContext& context);
    IReporting* log() const { return RawPacketsProcessor::reporting(); }

    // Replays the queued packets that are ready; with `flush`, every queued packet.
    void drainEventQueue(bool flush);
    // The queue's timer (RawPacketsParserQueue.cpp). Arming, under the mutex, tells the
    // timer when the first queued packet falls due, `parserNow` being the parser's clock
    // now; the timer's thread sleeps on the steady clock until then, and a drain follows
    // only once the parser's clock is past the deadline.
    void armQueueTimer(std::int64_t parserNow) noexcept;
    void runQueueTimer();
    void stopQueueTimer();
    void reportRunningProcesses();
    // Looks the id up (refreshing its last use) in the connection table.
    bool isConnectionKnown(std::uint64_t connectionId);

    // The acting pid of the packet, and whether the handler may go on now (its process is
    // known and no earlier packet is queued); a packet not ready is queued.
    ActingPid readActingPid(EventHandlerContext& context);
    std::shared_ptr<ProcessInfo> actingProcess(EventHandlerContext& context);
    // The source and target of a process-to-process packet, waited for as readActingPid does.
    struct ProcessPair {
        bool ready;
        std::uint32_t source;
        std::uint32_t target;
    };
    ProcessPair readSourceAndTarget(EventHandlerContext& context);
    // actingProcess for packets whose pid is optional: without one the packet waits for
    // nothing and belongs to the system process (pid 4).
    std::shared_ptr<ProcessInfo> optionalActingProcess(EventHandlerContext& context);
    // getOrCreateProcess at this packet's times.
    std::shared_ptr<ProcessInfo> packetProcess(EventHandlerContext& context, std::uint32_t pid);

    void endProcess(const std::shared_ptr<ProcessInfo>& process);
    bool checkDuplicatePid(EventHandlerContext& context, std::uint32_t pid,
                           const UniqueModuleIdentifier& module, bool fakeHash,
                           std::int64_t startTime, const std::wstring& normalizedPath);
    UserInfo readProcessOwner(EventHandlerContext& context);
    std::wstring readCommandLine(EventHandlerContext& context, const RawPacketPathRecord& image);
    void flushOutboundTraffic(const std::shared_ptr<ProcessInfo>& process);
    bool send(BaseEvent& event) { return consumer_->consume(&event); }
    // For an event the handler is done with: the queue behind the forwarder keeps it instead
    // of a clone. The event must not be touched after the call.
    bool send(std::unique_ptr<BaseEvent> event) {
        return consumer_->consumeOwned(std::move(event));
    }
    // An event of a class that is neither ProcessEvent nor derived from it, so that it is never
    // a ProcessEvent: the fork filter asks nothing of it but its process's held creation,
    // sent first, and it goes on without the filter's visit (callgrind, BM_AgentEventPath/ecs:1
    // over 400 processes: the way of the 2,800 events through the filter 0.268 M instructions
    // before, 0.186 M after; the delivering thread 16.60 M to 16.52 M).
    template <typename Event>
    requires(!std::is_same_v<Event, BaseEvent> &&
             !std::is_base_of_v<ProcessEvent, Event>) bool send(std::unique_ptr<Event> event) {
        return sendOtherThanProcessEvent(std::move(event));
    }
    bool sendOtherThanProcessEvent(std::unique_ptr<BaseEvent> event);
    // A ProcessEvent itself (not a class derived from it, whose visit may differ): the fork
    // filter's process visit is called without the event's double dispatch (measured with the
    // timestamp setter's inline hand-on, InternalTimestampSetter).
    template <typename Event>
    requires std::is_same_v<Event, ProcessEvent>
    bool send(std::unique_ptr<Event> event) { return sendProcessEvent(std::move(event)); }
    bool sendProcessEvent(std::unique_ptr<ProcessEvent> event);
    // Alarms are handed on at once, whatever the consumer chain buffers.
    void sendAndFinish(BaseEvent& event) {
        consumer_->consume(&event);
        consumer_->finish();
    }

    // Module cache calls that may block on the cloud service or the module store; each logs
    // at Error when it outlasts kBlockingModuleCallLimit.
    // `wanted`, when given, is asked of the record first, as updateModuleMetadataWhere does.
    std::shared_ptr<const ModuleMetadata> updateModuleMetadata(
        const UniqueModuleIdentifier& id, std::function<bool(ModuleMetadata*)> change,
        bool (*wanted)(const ModuleMetadata&) = nullptr);
    std::optional<cloudutils::CloudData> moduleCloudData(const UniqueModuleIdentifier& id);
    // What a library load asks of the module cache: its record, with the flags guessed from
    // `path` when the record has none (`metadataChanged` tells whether they were), and its cloud
    // data. The answer stays valid until the next call.
    struct ModuleCacheAnswers {
        UniqueModuleIdentifier id;
        std::uint64_t generation = 0;
        // Asking again would answer the same while the cache's generation stands.
        bool metadataKept = false;
        bool cloudDataKept = false;
        std::shared_ptr<const ModuleMetadata> metadata;
        std::optional<cloudutils::CloudData> cloudData;
    };
    // `slot` is where the answers were found last for the path, updated when they move.
    const ModuleCacheAnswers& loadedModuleAnswers(const UniqueModuleIdentifier& id,
                                                  const Path& path, std::size_t& slot,
                                                  bool& metadataChanged);
    void checkBlockingCall(const char* operation, const UniqueModuleIdentifier& id,
                           SteadyTime start);

    // Detections.
    struct DetectionObject {
        Path path;
        PathSourceField source = PathSourceField::None;
        std::wstring text;
    };
    DetectionObject readDetectionObjectPath(EventHandlerContext& context,
                                            hv::PacketAttribs pathAttribute);
    void sendNearMiss(const UniqueModuleIdentifier& id, const Path& path, PathSourceField source);
    // Whether a library of this metadata is left out of the module events (mode None, or
    // mode Untrusted for a whitelisted module that is not monitored).
    bool isFilteredLibrary(const ModuleMetadata& metadata, const Path& path) const;
    void logFilteredModule(const Path& path, const UniqueModuleIdentifier& id);

    // Module metadata and cloud reputation.
    void handleNimbraData(EventHandlerContext& context, const UniqueModuleIdentifier& id,
                          bool cloudOnly);
    void onModuleMetadata(EventHandlerContext& context, const UniqueModuleIdentifier& id);

    void fillPathReading(PathReading& reading, const RawPacketAttribute& attribute,
                         bool appendSeparator);

    // Files and registry.
    bool isDuplicateFileAccess(const std::shared_ptr<ProcessInfo>& process, std::uint32_t operation,
                               PathReading& file);

    // Network.
    struct ConnectionIdRead {
        bool proceed;
        std::uint64_t connectionId;
    };
    ConnectionIdRead readConnectionId(EventHandlerContext& context);
    std::optional<ConnectionLookup> findReportableConnection(EventHandlerContext& context);
    // Inline, and asked before the event's type: the own-process gate asks it of every packet
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the gate's 6,800 calls 0.17 M
    // instructions before, 0.03 M after; the dispatch 14.99-15.10 M to 14.93-15.05 M).
    // The three places compared at once, without a branch each: the compiler kept the loop
    // (callgrind as above: the gate's 6,800 packets 142 k instructions before, 90 k after).
    bool isOwnProcess(std::uint32_t pid) const {
        static_assert(std::tuple_size_v<decltype(ownProcesses_)> == 3, "three places compared");
        const auto is = [pid](const OwnProcess& own) { return own.set & (own.pid == pid); };
        return is(ownProcesses_[0]) | is(ownProcesses_[1]) | is(ownProcesses_[2]);
    }
    bool isNotAggregatedInboundPort(std::uint16_t port) const;
    void parseDnsReplies(EventHandlerContext& context, std::uint32_t pid,
                         std::vector<DnsReplyValue>& replies);

    // User activity. An account block from its SID attribute (required; an empty text counts
    // as absent) and, when the platform cannot name the SID, from the packet's name and
    // domain; completed and remembered through the account-name cache.
    UserInfo readUserInfo(EventHandlerContext& context, hv::PacketAttribs sidAttribute,
                          std::optional<hv::PacketAttribs> userNameAttribute = std::nullopt,
                          std::optional<hv::PacketAttribs> domainAttribute = std::nullopt,
                          std::optional<std::uint32_t> activityType = std::nullopt);
    // Nothing when the SID attribute is absent or empty.
    std::optional<UserInfo> readOptionalUserInfo(
        EventHandlerContext& context, hv::PacketAttribs sidAttribute,
        std::optional<hv::PacketAttribs> userNameAttribute = std::nullopt,
        std::optional<hv::PacketAttribs> domainAttribute = std::nullopt);

    void onHvStatus(EventHandlerContext& context);
    void onWelcome(EventHandlerContext& context);
    void onHvGoodbye(EventHandlerContext& context);
    void onMalwareDetection(EventHandlerContext& context);
    void onExploitBlockerDetection(EventHandlerContext& context);
    void onProcessCreate(EventHandlerContext& context);
    void onProcessFork(EventHandlerContext& context);
    void onProcessExec(EventHandlerContext& context);
    void onProcessExit(EventHandlerContext& context);
    void onLoadModule(EventHandlerContext& context);
    void onCodeInjection(EventHandlerContext& context);
    void onHipsVersions(EventHandlerContext& context);
    void onCryptoBlockerDetection(EventHandlerContext& context);
    void onFileWrite(EventHandlerContext& context);
    void onFileDelete(EventHandlerContext& context);
    void onFileDeleteOnClose(EventHandlerContext& context);
    void onFileRename(EventHandlerContext& context);
    void onSetFileAttributes(EventHandlerContext& context);
    void onCreateNamedPipe(EventHandlerContext& context);
    void onCryptoBlockerBehavioralEvent(EventHandlerContext& context);
    void onRegistryKeyDelete(EventHandlerContext& context);
    void onRegistrySetValue(EventHandlerContext& context);
    void onRegistryKeyRename(EventHandlerContext& context);
    void onRegistryStartupKey(EventHandlerContext& context);
    void onDriverLoad(EventHandlerContext& context);
    void onConnect(EventHandlerContext& context);
    void onConnectionEstablished(EventHandlerContext& context);
    void onConnectionSend(EventHandlerContext& context);
    void onConnectionClose(EventHandlerContext& context);
    void onFirewallDns(EventHandlerContext& context);
    void onFirewallLog(EventHandlerContext& context);
    void onProtocolIdentified(EventHandlerContext& context);
    void onProtocolIdentificationFinished(EventHandlerContext& context);
    void onUrlConnection(EventHandlerContext& context);
    void onProcessStartedAndFinished(EventHandlerContext& context);
    void onProcessExist(EventHandlerContext& context);
    void onModuleDrop(EventHandlerContext& context);
    void onModuleMetadataPacket(EventHandlerContext& context);
    void onAmsiScan(EventHandlerContext& context);
    void onOpenProcess(EventHandlerContext& context);
    void onUserLogon(EventHandlerContext& context);
    void onUsersManagement(EventHandlerContext& context);
    void onGroupsManagement(EventHandlerContext& context);
    void onWmiPersistence(EventHandlerContext& context);
    void onWmiExecution(EventHandlerContext& context);
    void onWmiQuery(EventHandlerContext& context);
    void onModuleMetadataNimbraOnly(EventHandlerContext& context);
    void onServiceStarted(EventHandlerContext& context);
    void onServiceInstalled(EventHandlerContext& context);
    void onScheduledTaskCreated(EventHandlerContext& context);
    void onVirtualDiskMounted(EventHandlerContext& context);
    void onBitsJobAddFile(EventHandlerContext& context);
    void onUsbMount(EventHandlerContext& context);
    void onSystemApiCall(EventHandlerContext& context);

    static const HandlerRow kHandlerRows[];

    struct OwnProcess {
        bool set = false;
        std::uint32_t pid = 0;
    };

    SidCache sidCache_;
    Configuration configuration_;
    std::unique_ptr<MountPointEnumeratorBase> mountPointEnumerator_;
    std::unique_ptr<IPathNormalizer> pathNormalizer_;
    // makePath's normalised text, its memory kept from path to path.
    NormalizedPath normalizedPath_;
    IKnownPathsProvider* knownPathsProvider_;
    IMetadataCollector* metadataCollector_;
    IEndpointClient* endpointClient_;
    ConfigurationManager* configurationManager_;
    IMachineStateManager* machineStateManager_;
    IModuleInfoCache* moduleInfoCache_;
    std::unique_ptr<OsEnv> environment_;
    std::mutex mutex_;
    // The holder of mutex_ by ownerToken; relaxed, as the one comparison that can come out
    // equal is a thread's with its own earlier store.
    std::atomic<const void*> lockOwner_{nullptr};
    InternalTimestampSetter timestampSetter_;
    // The handler rows by event id, placed by open addressing, as each packet looks its
    // handler up (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 6,800 packets'
    // dispatch 20.08 M instructions with a hashed map, 19.96 M with the places).
    struct HandlerSlot {
        std::uint32_t eventId = 0;
        Handler handler = nullptr;  // none: an empty place
    };
    static constexpr std::size_t kHandlerSlots = 256;
    static std::size_t handlerSlotOf(std::uint32_t eventId) {
        return static_cast<std::uint32_t>(eventId * 0x9E3779B1U) >> 24;
    }
    Handler handlerOf(std::uint32_t eventId) const {
        for (std::size_t place = handlerSlotOf(eventId);; place = (place + 1) % kHandlerSlots) {
            const HandlerSlot& slot = handlers_[place];
            if (slot.handler == nullptr) {
                return &RawPacketsParser::onUnhandled;
            }
            if (slot.eventId == eventId) {
                return slot.handler;
            }
        }
    }
    std::array<HandlerSlot, kHandlerSlots> handlers_{};
    std::unique_ptr<ForkedProcessFilter> forkedProcessFilter_;
    IEventsConsumer* consumer_;
    utils::TimePoint packetTimestamp_{};
    SteadyTime receiveTime_{};
    Clock clock_;
    bool isVerbose_;
    bool dumpOnly_;
    bool isOnline_;
    // The normaliser cuts paths at mount points, which it reads once they can be read.
    const bool mountAwarePaths_;
    struct KeptPathReading : PathReading {
        // The bytes the reading came from, their hash (pathReadingHash) and the flags they were
        // read with; not valid when never filled, or filled while the mount points could not be
        // read (a later reading may cut the path).
        std::string key;
        std::uint64_t hash = 0;
        char flags = 0;
        bool valid = false;
        // When it was last asked for, by pathReadingUses_: of two in one set, the older goes.
        std::uint64_t lastUse = 0;
    };
    static constexpr std::size_t kPathReadingSets = 32;
    static_assert(std::has_single_bit(kPathReadingSets), "sets taken from a hash's top bits");
    // How a reading is read: the separator asked for, and binary bytes read as UTF-16.
    static char pathReadingFlags(const RawPacketAttribute& attribute, bool appendSeparator);
    // The readings' own hash of an attribute's bytes with their flags, and the set it picks.
    static std::uint64_t pathReadingHash(const RawPacketAttribute& attribute, char flags);
    static std::size_t pathReadingSet(std::uint64_t hash) {
        return static_cast<std::size_t>(hash >> (64 - std::countr_zero(kPathReadingSets)));
    }
    static constexpr std::size_t kPathReadingWays = 4;
    // Longer attributes are read each time.
    static constexpr std::size_t kKeptPathBytes = 1024;
    std::array<std::array<KeptPathReading, kPathReadingWays>, kPathReadingSets> pathReadings_;
    std::uint64_t pathReadingUses_ = 0;
    // The kept reading returned last; its key is compared as any other's.
    KeptPathReading* lastPathReading_ = nullptr;
    PathReading unkeptPathReading_;
    // By the identifier's hash; the libraries that processes load again and again stay.
    static constexpr std::size_t kKeptModuleAnswers = 64;
    std::array<ModuleCacheAnswers, kKeptModuleAnswers> keptModuleAnswers_;
    // Of a cache that gives no change generation: nothing kept.
    ModuleCacheAnswers unkeptModuleAnswers_;
    int snapshotState_ = kSnapshotFinished;
    std::uint32_t expectedSnapshotId_;
    std::uint64_t packetCount_ = 0;
    std::uint64_t discardedCount_ = 0;
    utils::TimePoint phaseStart_{};
    std::chrono::microseconds beforeSnapshot_{0};
    std::chrono::microseconds snapshotDuration_{0};
    std::chrono::microseconds afterSnapshot_{0};
    std::chrono::microseconds maxProcessingTime_{0};
    bool snapshotCreationTimeMissing_ = false;
    SteadyTime nextMachineDataTime_{};
    // Packets discarded since the gate began waiting for a snapshot; the first one is
    // reported, as collection stays stopped until a snapshot starts.
    std::uint64_t discardedWhileWaiting_ = 0;
    // The event source's last reported versions, so that a change is logged once.
    std::uint32_t lastHipsVersionUser_ = 0;
    std::uint32_t lastHipsVersionKernel_ = 0;
    std::array<OwnProcess, 3> ownProcesses_{};
    std::size_t maxPendingCount_ = 0;
    // Keyed by the record itself, which the entry keeps alive, so that no later record at
    // the same address can inherit the cache.
    using OperationsManagers = std::unordered_map<std::shared_ptr<ProcessInfo>,
                                                  std::unique_ptr<IProcessOperationsManager>>;
    OperationsManagers operationsManagers_;
    // Entries of ended processes, their records let go and their managers reset, taken up
    // again by the next processes instead of a node and a manager made and freed for each.
    std::vector<OperationsManagers::node_type> spareOperationsManagers_;
    static constexpr std::size_t kSpareOperationsManagers = 16;
    // The entry found last: a process's operations come in runs. Held, the record cannot be
    // freed and its address taken by another while the memo names it; it goes with the entry
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 2,800 file checks found their
    // cache in 0.29 M instructions before, 0.21 M after, of which 400 first finds).
    std::shared_ptr<ProcessInfo> lastOperationsProcess_;
    IProcessOperationsManager* lastOperationsManager_ = nullptr;
    std::unique_ptr<TcpIpConnectionsManager> connectionsManager_;
    // Packets of connections older than the first connect or accept seen are dropped.
    std::optional<std::uint64_t> firstConnectionId_;
    // An exec without an owner name is logged once per run, not once per exec.
    bool execWithoutOwnerLogged_ = false;
    // Kinds (by bit) of sensitive system calls already reported, per pid.
    std::unordered_map<std::uint32_t, std::uint16_t> reportedSystemApiCalls_;
    DependencyQueue dependencyQueue_;
    CollectingPool collectingPool_;
    // The queue's timer, guarded by mutex_. `queueTimerDue_` is on the steady clock;
    // `queueTimerPoked_` makes the timer read the parser's clock at once (tests that move a
    // clock of their own); `queueTimerRan_` is signalled after each of its drains.
    std::condition_variable queueTimerWake_;
    std::condition_variable queueTimerRan_;
    std::optional<std::chrono::steady_clock::time_point> queueTimerDue_;
    bool queueTimerPoked_ = false;
    bool queueTimerStopping_ = false;
    std::uint64_t queueTimerDrains_ = 0;
    std::thread queueTimer_;
};

inline RawPacketsParser::EventHandlerContext::EventHandlerContext(RawPacketsParser& parser,
                                                                  const CRawPacket& packet,
                                                                  bool isReplay)
    : parser(parser),
      reporting(parser.log()),
      dependencyQueue(parser.dependencyQueue_),
      packet(packet),
      reader(packet),
      eventType(readRawPacketDword(reader, hv::ATT_EVENT_TYPE).value_or(0)),
      processPid(readRawPacketDword(reader, hv::ATT_PROCESS_PID)),
      isReplay(isReplay),
      snapshotInProgress(parser.snapshotState_ == kInSnapshot) {
    utils::TimePoint time;
    if (readRawPacketTime(reader, hv::ATT_TIMESTAMP_HI_RESOLUTION, time, true) ||
        readRawPacketTime(reader, hv::ATT_TIMESTAMP, time, false)) {
        parser.packetTimestamp_ = time;
    }
}

// The path of a text attribute ("/" appended when asked and missing), or nothing when the
// attribute is absent.
std::optional<RawPacketPathRecord> readRawPacketDirectoryText(
    RawPacketsParser::EventHandlerContext& context, hv::PacketAttribs id, bool appendSeparator);
// The same without the separator; throws MissingRawPacketProperties when absent.
RawPacketPathRecord requireRawPacketPath(RawPacketsParser::EventHandlerContext& context,
                                         hv::PacketAttribs id);
// The kept reading itself, valid until the next path is read: for a handler that copies out
// only the parts it keeps.
RawPacketsParser::PathReading& requireRawPacketKeptReading(
    RawPacketsParser::EventHandlerContext& context, hv::PacketAttribs id);
const RawPacketPathRecord& requireRawPacketPathReading(
    RawPacketsParser::EventHandlerContext& context, hv::PacketAttribs id);

// ATT_DETECTION_EVENT_ID; all zero when absent or not 16 bytes long.
boost::uuids::uuid readDetectionId(const RawPacketReader& reader);

// Module flags guessed from a lower-cased path while the module's real flags are unknown:
// Mach-O (".o", no extension), dylib or bundle (also an executable inside an app's or a
// bundle's Contents/MacOS folder), each with the provisional bit; nothing for any other
// extension.
std::optional<std::uint32_t> moduleFlagsFromPath(const Path& path);
