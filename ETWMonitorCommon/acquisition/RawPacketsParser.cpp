#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/TcpIpConnectionsManager.h"

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/OsEnv.h"
#include "ETWMonitorCommon/Utility/ThreadWorker.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/acquisition/ForkedProcessFilter.h"
#include "ETWMonitorCommon/acquisition/RawPacketDump.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/events/MountPointEnumerator.h"
#include "ETWMonitorCommon/events/PathNormalizer.h"
#include "ETWMonitorCommon/modinfo/IMetadataCollector.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"
#include "libwardhook/tutils/SignalStack.h"

namespace {

// The pool's own default tag is never held back; the parser's tasks carry another tag,
// limited to one running task, so that they run one at a time in submission order.
constexpr int kCollectingPoolDefaultTag = -1;
constexpr int kCollectingTaskTag = 0;
constexpr std::uint32_t kCollectingPoolWorkers = 2;

// Events of the agent's own processes that are still wanted: its process and connection
// life cycle.
bool isKeptForOwnProcess(std::uint32_t eventType) {
    switch (eventType) {
        case hv::EVENT_PROCESS_CREATE_PROCESS:
        case hv::EVENT_PROCESS_TERMINATE_PROCESS:
        case hv::EVENT_PROCESS_IP_CONNECT:
        case hv::EVENT_PROCESS_IP_ACCEPT:
        case hv::EVENT_PROCESS_IP_CLOSE:
        case hv::EVENT_PROCESS_STARTED_AND_FINISHED:
        case hv::EVENT_PROCESS_STARTED_AND_EXIST:
            return true;
        default:
            return false;
    }
}

// The queue's limit in bytes; a limit beyond what 64 bits hold is no limit.
std::uint64_t queueMemoryLimitBytes(std::uint64_t megabytes) {
    constexpr unsigned kMegabyteShift = 20;
    return megabytes > (~std::uint64_t{0} >> kMegabyteShift) ? ~std::uint64_t{0}
                                                             : megabytes << kMegabyteShift;
}

// Status, welcome, goodbye and module-metadata packets pass the gate while the others wait
// for the snapshot: they describe the product and the modules, not the processes.
bool passesIncompleteSnapshot(std::uint32_t eventType) {
    switch (eventType) {
        case hv::EVENT_MISC_HV:
        case hv::EVENT_MISC_WELCOME:
        case hv::EVENT_MISC_GOODBYE:
        case hv::EVENT_METADATA_MODULE:
        case hv::EVENT_METADATA_MODULE_NB_ONLY:
            return true;
        default:
            return false;
    }
}

}  // namespace

const RawPacketsParser::HandlerRow RawPacketsParser::kHandlerRows[] = {
#define RAWPACKET_HANDLER_ROW(event, handler) {hv::event, &RawPacketsParser::handler},
#include "ETWMonitorCommon/acquisition/RawPacketHandlerTable.def"
};

std::span<const RawPacketsParser::HandlerRow> RawPacketsParser::handlerTable() {
    return kHandlerRows;
}

bool RawPacketsParser::InternalTimestampSetter::consume(BaseEvent* event) {
    stamp(*event);
    return next_->consume(event);
}

RawPacketsParser::RawPacketsParser(
    IReporting* reporting, IEventsConsumer* consumer, IModuleInfoCache* moduleInfoCache,
    IMachineStateManager* machineStateManager, IKnownPathsProvider* knownPathsProvider,
    IMetadataCollector* metadataCollector, IEndpointClient* endpointClient,
    ConfigurationManager* configurationManager, Configuration configuration, bool dumpOnly,
    bool isVerbose, bool isOnline, std::uint32_t expectedSnapshotId,
    telemetry::ITelemetryClient* telemetry, Clock clock, std::unique_ptr<OsEnv> environment)
    : ParserBase(reporting, configuration.maxProcessDepth, configuration.createUnknownProcesses,
                 telemetry, true, &hv::rawPacketEventName),
      RawPacketsProcessor(reporting),
      configuration_(std::move(configuration)),
      mountPointEnumerator_(createMountPointEnumerator(reporting)),
      pathNormalizer_(createPathNormalizer(mountPointEnumerator_.get(), isOnline)),
      knownPathsProvider_(knownPathsProvider),
      metadataCollector_(metadataCollector),
      endpointClient_(endpointClient),
      configurationManager_(configurationManager),
      machineStateManager_(machineStateManager),
      moduleInfoCache_(moduleInfoCache),
      environment_(environment ? std::move(environment) : std::make_unique<OsEnv>()),
      timestampSetter_(*this, consumer),
      forkedProcessFilter_(configuration_.filterOutForkedProcesses
                               ? std::make_unique<ForkedProcessFilter>(&timestampSetter_)
                               : nullptr),
      consumer_(forkedProcessFilter_ ? static_cast<IEventsConsumer*>(forkedProcessFilter_.get())
                                     : &timestampSetter_),
      clock_(std::move(clock)),
      isVerbose_(isVerbose),
      dumpOnly_(dumpOnly),
      isOnline_(isOnline),
      mountAwarePaths_(isOnline),
      expectedSnapshotId_(expectedSnapshotId),
      phaseStart_(environment_->now()),
      connectionsManager_(std::make_unique<TcpIpConnectionsManager>(
          reporting, static_cast<std::int64_t>(configuration_.staleConnectionTime),
          configuration_.connectionsManagerMemoryLimitMB * 1048576,
          static_cast<std::int64_t>(configuration_.maxIdleConnectionTime))),
      dependencyQueue_(queueMemoryLimitBytes(configuration_.maxQueueMemoryConsumptionMB)),
      collectingPool_(
          "Collecting Pool", [] { return std::uint32_t{4294967295U}; },
          CollectingPool::defaultConcurrentTasksLimitPerTagCbk(), kCollectingPoolDefaultTag) {
    static_assert(std::size(kHandlerRows) < kHandlerSlots, "an empty place ends every probe");
    for (const HandlerRow& row : kHandlerRows) {
        std::size_t place = handlerSlotOf(row.eventId);
        while (handlers_[place].handler != nullptr && handlers_[place].eventId != row.eventId) {
            place = (place + 1) % kHandlerSlots;
        }
        if (handlers_[place].handler == nullptr) {  // a repeated id keeps its first row
            handlers_[place] = {row.eventId, row.handler};
        }
    }
    snapshotState_ = kSnapshotFinished;
    // Room made once: a process's end only moves its entry here.
    spareOperationsManagers_.reserve(kSpareOperationsManagers);
    ownProcesses_[0] = {true, static_cast<std::uint32_t>(::getpid())};
    collectingPool_.start(createThreadWorker, kCollectingPoolWorkers);
    queueTimer_ = std::thread(tutils::withSignalStack([this] { runQueueTimer(); }));
}

RawPacketsParser::~RawPacketsParser() {
    stopQueueTimer();
    collectingPool_.stop();
}

void RawPacketsParser::PacketLock::refuseCallBack() {
    throw std::logic_error(
        "RawPacketsParser: called back from inside its own handling of a packet");
}

inline bool RawPacketsParser::isOwnProcessPacket(const EventHandlerContext& context) const {
    // Most packets are other processes': their pid is compared before their event's type.
    const std::optional<std::uint32_t>& pid = context.processPid;
    return pid && isOwnProcess(*pid) && !isKeptForOwnProcess(context.eventType);
}

inline void RawPacketsParser::dispatchPacketInline(EventHandlerContext& context) {
    if (nextMachineDataTime_ < receiveTime_) {
        sendMachineData();
        nextMachineDataTime_ = receiveTime_ + kMachineDataInterval;
    }
    if (isOwnProcessPacket(context)) {
        return;
    }
    if (dumpOnly_) {
        dumpRawPacket(context.packet, context.eventType);
        return;
    }
    const Handler handler = handlerOf(context.eventType);
    try {
        (this->*handler)(context);
    } catch (const MissingRawPacketProperties& e) {
        logFormatted(log(), ReportingLevelDebug,
                     "Missing packet properties in {}(0x{:08x}) event: {}",
                     hv::rawPacketEventName(context.eventType), context.eventType, e.what());
    }
}

void RawPacketsParser::dispatchPacket(EventHandlerContext& context) {
    dispatchPacketInline(context);
}

inline void RawPacketsParser::processRawPacket(const CRawPacket& packet) {
    // Timed from the packet's receipt on the steady clock, which the wall clock's steps do not
    // move, and with one reading more instead of two of the wall clock (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 6,800 packets' timing 0.46 M
    // instructions before, 0.22 M after).
    struct ProcessingTimeRecorder {
        RawPacketsParser& parser;
        ~ProcessingTimeRecorder() {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                parser.clock_() - parser.receiveTime_);
            if (elapsed > parser.maxProcessingTime_) {
                parser.maxProcessingTime_ = elapsed;
            }
        }
    } recorder{*this};

    ++packetCount_;
    if (isVerbose_ && packetCount_ % kVerboseDotInterval == 0) {
        std::fputc('.', stdout);
        std::fflush(stdout);
    }
    EventHandlerContext context(*this, packet, false);
    const std::optional<std::uint32_t> snapshotId =
        readRawPacketDword(context.reader, hv::ATT_MISC_SNAPSHOT_ID);

    if (snapshotState_ == kSnapshotFinished) {
        if (snapshotId && isOnline_) {
            return;  // a late packet of a finished snapshot
        }
    } else {
        if (processSnapshot(context, snapshotId.value_or(0))) {
            return;
        }
        if (snapshotState_ == kSnapshotFinished && snapshotId && isOnline_) {
            return;
        }
    }
    dispatchPacketInline(context);
    // What almost every packet finds is an empty queue, with nothing to hand out or count:
    // not even called for it (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 6,800
    // drains 0.33 M instructions before; the packets' handling 23.68 M to 23.35 M).
    if (!dependencyQueue_.empty()) {
        drainEventQueue(false);
    }
}

bool RawPacketsParser::process(const CRawPacket& packet) {
    const PacketLock lock(*this);
    if (!clock_) {
        throw std::bad_function_call();
    }
    receiveTime_ = clock_();
    // Also when a handler throws: whatever the packet left queued still falls due.
    struct TimerArming {
        RawPacketsParser& parser;
        ~TimerArming() {
            // An empty queue and no timer set leave nothing to arm or disarm, as almost every
            // packet finds them (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 6,800
            // timer settings 0.20 M instructions before, none after).
            if (!parser.dependencyQueue_.empty() || parser.queueTimerDue_) {
                parser.armQueueTimer(parser.receiveTimeCount());
            }
        }
    } arming{*this};
    processRawPacket(packet);
    return true;
}

bool RawPacketsParser::processSnapshot(EventHandlerContext& context, std::uint32_t snapshotId) {
    const utils::TimePoint now = environment_->now();
    const bool expected = snapshotId == expectedSnapshotId_;
    const auto countingRule = [&] {
        if (passesIncompleteSnapshot(context.eventType)) {
            return false;
        }
        ++discardedCount_;
        return true;
    };
    switch (snapshotState_) {
        case kWaitingForSnapshot:
            if (context.eventType == hv::EVENT_METADATA_SNAPSHOT_START && expected) {
                logFormatted(log(), ReportingLevelDebug, "Snapshot starts");
                if (discardedWhileWaiting_ != 0) {
                    logFormatted(log(), ReportingLevelInfo,
                                 "{} events were discarded while waiting for the snapshot",
                                 discardedWhileWaiting_);
                    discardedWhileWaiting_ = 0;
                }
                snapshotState_ = kInSnapshot;
                beforeSnapshot_ = now - phaseStart_;
                phaseStart_ = now;
                snapshotCreationTimeMissing_ = false;
                return false;
            }
            if (!countingRule()) {
                return false;
            }
            // Nothing but status and module metadata gets through until the product starts
            // a snapshot; should it never do so, this line is all that tells why.
            if (discardedWhileWaiting_++ == 0) {
                logFormatted(log(), ReportingLevelError,
                             "Events are discarded until a snapshot with id {} starts",
                             expectedSnapshotId_);
            }
            return true;
        case kInSnapshot:
            if (context.eventType == hv::EVENT_METADATA_SNAPSHOT_END && expected) {
                logFormatted(log(), ReportingLevelDebug, "Snapshot ends");
                snapshotState_ = kSnapshotEnded;
                snapshotDuration_ = now - phaseStart_;
                phaseStart_ = now;
                return countingRule();
            }
            return false;
        case kSnapshotEnded:
            if (context.eventType == hv::EVENT_METADATA_SNAPSHOT_MARKER && expected) {
                snapshotState_ = kSnapshotFinished;
                afterSnapshot_ = now - phaseStart_;
                logFormatted(log(), ReportingLevelDebug, "Snapshot processed in {}",
                             utils::formatDuration(
                                 beforeSnapshot_ + snapshotDuration_ + afterSnapshot_, true));
                reportSnapshotTelemetry(snapshotCreationTimeMissing_);
            }
            return countingRule();
        default:
            return countingRule();
    }
}

void RawPacketsParser::reportSnapshotTelemetry(bool creationTimeMissing) {
    telemetry::ITelemetryClient* client = telemetryClient();
    if (client == nullptr) {
        return;
    }
    submitCollectingTask([client, creationTimeMissing] {
        const std::string name =
            applicationKindName(client->identification().application) + "/Snapshot_By_Toolhelp";
        client->addMetric(name, telemetry::Metric<telemetry::Value<long long>>(
                                    telemetry::Value<long long>{creationTimeMissing ? 1 : 0}));
    });
}

void RawPacketsParser::submitCollectingTask(std::function<void()> work) {
    auto [task, future] = CollectingPool::makeTask(kCollectingTaskTag, std::move(work));
    collectingPool_.addTask(TaskPlacement::Tail, std::move(task));
}

void RawPacketsParser::onUnhandled(EventHandlerContext&) {}

void RawPacketsParser::onClientConnected(std::uint32_t slot, std::uint32_t pid) {
    const PacketLock lock(*this);
    if (slot < ownProcesses_.size()) {
        ownProcesses_[slot] = {true, pid};
        // Which process goes unwatched is worth a line: its packets vanish without one.
        logFormatted(log(), ReportingLevelDebug,
                     "RawPacketsParser: packets of process {} are left out from now on (slot {})",
                     pid, slot);
    }
}

void RawPacketsParser::onPolicyChanged() {
    Configuration::loadModuleFilter(*configuration_.moduleFilter, *configurationManager_);
}

bool RawPacketsParser::collectMetadata(const UniqueModuleIdentifier& id,
                                       const std::optional<std::wstring>& imagePath) {
    if (metadataCollector_ == nullptr) {
        return false;
    }
    IModuleInfoCache* cache = moduleInfoCache_;
    return metadataCollector_->collectMetadata(
        id, imagePath,
        [cache](const UniqueModuleIdentifier& module) {
            return cache == nullptr || !hasSufficientModuleMetadata(cache, module);
        },
        &collectingPool_, this);
}

bool RawPacketsParser::collectNimbra(const UniqueModuleIdentifier& id) {
    return metadataCollector_ != nullptr &&
           metadataCollector_->collectNimbra(id, &collectingPool_, this);
}

void RawPacketsParser::makePath(const std::wstring& text, Path& path, std::wstring* normalized) {
    // Normalised into the parser's own text and swapped with the caller's, so that the two
    // buffers go round and a path that fits one needs no allocation, where a new text for each
    // was allocated and the caller's freed (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the 908 normalisations with their hand-over 0.78 M instructions to 0.70 M, the
    // delivering thread 18.17 M to 18.00 M, the whole path 55.79 M to 55.24 M).
    pathNormalizer_->normalizeInto(text.data(), text.size(), normalizedPath_);
    knownPathsProvider_->encodeInto(normalizedPath_, path);
    path.truncate();
    if (normalized != nullptr) {
        normalized->swap(normalizedPath_.text);
    }
}

char RawPacketsParser::pathReadingFlags(const RawPacketAttribute& attribute, bool appendSeparator) {
    return static_cast<char>((appendSeparator ? 1 : 0) |
                             (hv::attributeType(attribute.id) == hv::AttributeType::Bytes ? 2 : 0));
}

std::uint64_t RawPacketsParser::pathReadingHash(const RawPacketAttribute& attribute, char flags) {
    // Words of eight bytes multiplied in one after the other, the last read where the bytes end
    // (over the one before), so that no call copies a rest; the top bits of the folded product
    // pick the set. Kept readings never leave the parser, so any spread does: the shared range hash
    // with its mixing steps and its copy of the rest took 122 instructions a reading of the replay
    // stream's paths (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 2,000 hashes 244 k
    // instructions before, 87 k after, the same 831 readings made for 4,000 asked; the delivering
    // thread 16.36 M to 16.19 M). Without the last fold, the top bits of paths that differ in one
    // digit fell into fewer sets: 1,130 readings made.
    constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    const unsigned char* data = attribute.data;
    const std::size_t length = attribute.length;
    const auto word = [data](std::size_t at) {
        std::uint64_t value = 0;
        std::memcpy(&value, data + at, sizeof(value));
        return value;
    };
    std::uint64_t hash =
        (static_cast<std::uint64_t>(length) << 8 | static_cast<unsigned char>(flags)) * kMultiplier;
    std::uint64_t last = 0;
    if (length >= sizeof(std::uint64_t)) {
        for (std::size_t at = 0; length - at > sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
            hash = (hash ^ word(at)) * kMultiplier;
        }
        last = word(length - sizeof(std::uint64_t));
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            last |= static_cast<std::uint64_t>(data[i]) << (8 * i);
        }
    }
    // Folded once more, so that the top bits also hang on the high bytes of the last word.
    hash = (hash ^ last) * kMultiplier;
    hash ^= hash >> 32;
    return hash * kMultiplier;
}

RawPacketsParser::PathReading& RawPacketsParser::readPath(const RawPacketAttribute& attribute,
                                                          bool appendSeparator) {
    // Kept by every input of the reading: the bytes, how their type reads them as text and the
    // separator. The normaliser's and the known paths' tables do not change once the mount
    // points are read. Three in four packets of the replay stream repeat a file write, each
    // read, lower-cased and encoded again (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: 4,000 readings 7.78 M instructions before, 5.06 M after with the copies out of
    // the kept ones; with the write's cuts below its handler 16.13 M to 8.47 M for 3,200
    // packets, the whole path 136.16 M to 128.86 M).
    if (attribute.length > kKeptPathBytes) {
        // Rare, and kept in every set it would pin its texts' memory there.
        fillPathReading(unkeptPathReading_, attribute, appendSeparator);
        return unkeptPathReading_;
    }
    const char flags = pathReadingFlags(attribute, appendSeparator);
    const std::string_view bytes(reinterpret_cast<const char*>(attribute.data), attribute.length);
    const auto matches = [&](const KeptPathReading& kept) {
        return kept.valid && kept.flags == flags && std::string_view(kept.key) == bytes;
    };
    // A process writes one file again and again: the reading found last is tried before the
    // bytes are hashed (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 4,000
    // readings 3.70 M instructions before, 3.20 M after; the delivering thread 20.90 M to
    // 20.64 M).
    if (lastPathReading_ != nullptr && matches(*lastPathReading_)) {
        lastPathReading_->lastUse = ++pathReadingUses_;
        return *lastPathReading_;
    }
    const std::uint64_t hash = pathReadingHash(attribute, flags);
    // Readings kept in sets, the oldest replaced: a process's own files pass through, while the
    // programs and libraries that start again and again stay (callgrind as above: 800 process
    // images and libraries read 3.05 M with 16 readings in one way, 1.74 M with 64 in two; the
    // whole path 128.86 M to 127.48 M; all 4,000 readings 3.18 M with 64, 2.79 M with 128).
    // A way's bytes are compared only when its hash is the one asked for.
    auto& set = pathReadings_[pathReadingSet(hash)];
    const std::uint64_t use = ++pathReadingUses_;
    for (KeptPathReading& kept : set) {
        if (kept.hash == hash && matches(kept)) {
            kept.lastUse = use;
            lastPathReading_ = &kept;
            return kept;
        }
    }
    // Four readings a set, the oldest replaced, and a plain file's read-only open the first to
    // go: a process's own files, each read by one process only, pushed the libraries and
    // programs that start again and again out of sets of two (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: 908 readings made for 4,000 asked before, 831
    // after, the 400 library loads' 84 before, 22 after; the readings 1.67 M instructions to
    // 1.58 M, the library loads 2.18 M to 1.99 M).
    KeptPathReading* oldest = &set[0];
    for (KeptPathReading& candidate : set) {
        if (candidate.lastUse < oldest->lastUse) {
            oldest = &candidate;
        }
    }
    KeptPathReading& kept = *oldest;
    kept.lastUse = use;
    kept.valid = false;
    fillPathReading(kept, attribute, appendSeparator);
    kept.key.assign(bytes);
    kept.hash = hash;
    kept.flags = flags;
    kept.valid = !mountAwarePaths_ || mountPointEnumerator_->mountPoints().has_value();
    lastPathReading_ = &kept;
    return kept;
}

void RawPacketsParser::keepPathReadingLast(const PathReading& reading) {
    if (lastPathReading_ == &reading) {
        lastPathReading_->lastUse = 0;
    }
}

void RawPacketsParser::fillPathReading(PathReading& reading, const RawPacketAttribute& attribute,
                                       bool appendSeparator) {
    RawPacketPathRecord& record = reading.record;
    readRawPacketText(attribute, record.text);
    if (appendSeparator && !record.text.empty() && record.text.back() != L'/') {
        record.text.push_back(L'/');
    }
    makePath(record.text, record.path, &record.normalized);
    reading.digest.reset();
    reading.digestPlace = {};
    reading.sensitive.reset();
    reading.rootPath.reset();
    reading.imageFakeIdentity.reset();
    reading.moduleAnswersSlot = SIZE_MAX;
}

std::optional<RawPacketPathRecord> readRawPacketDirectoryText(
    RawPacketsParser::EventHandlerContext& context, hv::PacketAttribs id, bool appendSeparator) {
    const auto attribute = context.reader.find(id);
    if (!attribute) {
        return std::nullopt;
    }
    return context.parser.readPath(*attribute, appendSeparator).record;
}

RawPacketsParser::PathReading& requireRawPacketKeptReading(
    RawPacketsParser::EventHandlerContext& context, hv::PacketAttribs id) {
    const auto attribute = context.reader.find(id);
    if (!attribute) {
        throw MissingRawPacketProperties({id});
    }
    return context.parser.readPath(*attribute, false);
}

const RawPacketPathRecord& requireRawPacketPathReading(
    RawPacketsParser::EventHandlerContext& context, hv::PacketAttribs id) {
    return requireRawPacketKeptReading(context, id).record;
}

RawPacketPathRecord requireRawPacketPath(RawPacketsParser::EventHandlerContext& context,
                                         hv::PacketAttribs id) {
    return requireRawPacketPathReading(context, id);
}
