#include "ETWMonitorCommon/transport/output/BatchSerializer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <new>
#include <sstream>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/DebugTrace.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/LostEvents.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/eventlog/PBEStreamWriter.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "ETWMonitorCommon/transport/IBatchUploader.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"
#include "endpoint/IMachineStateManager.h"
#include "libwardhook/tutils/SignalStack.h"
#include "rules/engine/RuleResultsFilter.h"

namespace {

// Hit counts of a disabled exclusion are written as they came, in their place; every other
// hit count is summed per rule.
bool isSummedHitCount(const RuleHitCount& hitCount) {
    return !(hitCount.key.isExclusion && !hitCount.key.isEnabled);
}

// Tells the three event classes apart that the serializer treats on their own.
class SerializerEventKind final : public ConstVisitor {
public:
    const MachineDataEvent* machineData = nullptr;
    const RuleHitCount* hitCount = nullptr;
    bool processingState = false;

    static SerializerEventKind of(const BaseEvent& event) {
        SerializerEventKind kind;
        event.accept(static_cast<ConstVisitor&>(kind));
        return kind;
    }

    bool visitMachineDataEvent(const MachineDataEvent* event) override {
        machineData = event;
        return true;
    }
    bool visitRuleHitCount(const RuleHitCount* event) override {
        hitCount = event;
        return true;
    }
    bool visitProcessingStateEvent(const ProcessingStateEvent*) override {
        processingState = true;
        return true;
    }
};

// False for an event that must stay in the batch of the event before it: every rule result
// (a detection or action belongs with the event that triggered it), and the summed hit
// counts, which lead a pass as one block.
class NeedsToGoWithPreviousEvent final : public RuleEngineResultsFilter {
public:
    NeedsToGoWithPreviousEvent() : RuleEngineResultsFilter(1, {}) {}

    bool visitRuleHitCount(const RuleHitCount* event) override { return !isSummedHitCount(*event); }
};

// A configured wait long enough to overflow the clock waits a year instead.
constexpr std::chrono::microseconds kLongestSerializeWait = std::chrono::hours(24 * 365);

}  // namespace

struct BatchSerializer::PassInput {
    std::uint64_t number = 0;
    EventList events;
    // Where the processing states stand among the events, in order.
    std::vector<std::size_t> statesAt;
    std::unordered_map<RuleHitCountKey, std::uint32_t> hitCounts;
    std::unique_ptr<MachineDataEvent> machineData;
};

// The events written, in the order they were written (the machine data and the state again
// at every batch a segment opens), on their way to the after-write consumer. They are handed
// on a run at a time rather than one by one: the event-log writer and the local filter then
// run over a run of events with their code and tables at hand, and the converters behind the
// consumer after them with theirs. Every consumer still sees every event, in the same order,
// after the event-log writer has written it; only the two no longer alternate event by event.
// They share nothing that the other writes: the writer and the filter keep their own tables,
// the converters theirs, and the event itself is read, not changed. Event by event, each
// stage's code had left the first-level cache by the next event (callgrind with its cache
// model, BM_AgentEventPath/ecs:1 over 400 processes: the whole path's instruction fetches
// missing it 1.551-1.564 M to 1.167 M, its data reads missing 361-363 k to 306 k, for
// 45.05-45.81 M and 45.80 M instructions).
class BatchSerializer::AfterWriteRun {
public:
    explicit AfterWriteRun(IEventsConsumer* consumer) : consumer_(consumer) {
        if (consumer_ != nullptr) {
            events_.reserve(kLength);
        }
    }
    AfterWriteRun(const AfterWriteRun&) = delete;
    AfterWriteRun& operator=(const AfterWriteRun&) = delete;

    void add(BaseEvent* event) {
        if (consumer_ == nullptr) {
            return;
        }
        events_.push_back(event);
        if (events_.size() == kLength) {
            handOn();
        }
    }
    // Before the events' batches go to the uploader, as when each went on as it was written.
    void handOn() {
        handingOn_ = true;
        for (BaseEvent* event : events_) {
            consumer_->consume(event);
        }
        handingOn_ = false;
        events_.clear();
    }
    // When the segment fails: the consumer has every event the writer had, as when each went on
    // as it was written, unless it failed itself, having then had those up to its failure.
    void handOnAfterFailure() {
        if (!handingOn_) {
            handOn();
        }
    }

private:
    // A run's events and what they point at stay within the second-level cache while the
    // converters read them again. The serializer's thread's instruction fetches missing the
    // first level (measured as above): 0.966-0.971 M handed on one by one, 0.746 M in runs of
    // 8, 0.598-0.604 M of 32, 0.574 M of 64, 0.568 M of 128, 0.554 M of 256; its data reads
    // missing 0.235-0.250 M, 0.231 M, 0.176-0.189 M, 0.178 M, 0.168 M, 0.175 M. The model has
    // no second level: the shortest run past which little more is fetched.
    static constexpr std::size_t kLength = 64;

    IEventsConsumer* consumer_;
    std::vector<BaseEvent*> events_;
    bool handingOn_ = false;
};

// One batch being built: the records of the events written so far, their statistic, and
// whether anything but the leading machine data makes the batch worth sending.
class BatchSerializer::BatchWriter {
public:
    BatchWriter(IReporting* reporting, AfterWriteRun* afterWrite, std::string databaseId,
                std::uint64_t rotationThreshold)
        : reporting_(reporting),
          afterWrite_(afterWrite),
          outputStream_(std::ios::out | std::ios::binary),
          eventLogWriter_(reporting, std::move(databaseId)),
          rotationThreshold_(rotationThreshold),
          logsStatistic_(reporting->isEnabled(ReportingLevelInfo)) {
        eventLogWriter_.setOutputStream(&outputStream_);
    }

    void hideCommandLines(PBEStreamWriter::CommandLineHidden hidden) {
        eventLogWriter_.setCommandLineHidden(std::move(hidden));
    }

    void write(BaseEvent* event) {
        eventLogWriter_.consume(event);
        if (logsStatistic_) {
            batchStatistic_.consume(event);
        }
        afterWrite_->add(event);
    }

    // After writing an event, with the event that comes next (null at the end).
    // The size first: the next event's visit, asked after every event, is needed only once the
    // batch is full. Asked first, it cost some 20 instructions an event (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the serializer's pass 30.42 M to 30.36 M, the
    // whole path 54.75 M to 54.70 M).
    bool shouldCut(const BaseEvent* next) {
        if (rotationThreshold_ == 0 || eventLogWriter_.batchSize() <= rotationThreshold_) {
            return false;
        }
        static NeedsToGoWithPreviousEvent needsToGo;
        return next == nullptr || next->accept(static_cast<ConstVisitor&>(needsToGo));
    }

    // Empty when there is no batch. Once: the stream gives its bytes away rather than a copy
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the three batches' finish 416 k
    // instructions to 288 k).
    BatchString finish() {
        if (!hasContent) {
            return {};
        }
        // The stream is given room for the whole batch: grown by doubling, it copied what it held
        // at each step and for a moment held two copies (callgrind, BM_AgentEventPath/ecs:1 over
        // 400 processes: the three batches' finish 324 k instructions to 181 k). Without the room
        // it grows as before.
        if (outputStream_.tellp() == std::streampos(0)) {
            try {
                BatchString room;
                room.reserve(static_cast<std::size_t>(eventLogWriter_.flushSizeBound()));
                outputStream_.str(std::move(room));
            } catch (const std::bad_alloc&) {
            }
        }
        eventLogWriter_.flush();
        BatchString bytes = std::move(outputStream_).str();
        // The statistic's text only for a message that is kept: made for every batch, its
        // counters' formatting was 32 k instructions a batch (callgrind, BM_AgentEventPath/ecs:1
        // over 400 processes: the two batches' finish 187 k to 123 k, the pass 30.36 M to
        // 30.29 M; the whole path 54.70 M to 54.66 M).
        if (logsStatistic_ && reporting_->isEnabled(ReportingLevelInfo)) {
            // The events lost since the last line logged, wherever they were lost.
            batchStatistic_.addLostEvents(utils::takeLostEvents());
            logFormatted(reporting_, ReportingLevelInfo, "{}, Batch Size (bytes):, {}",
                         batchStatistic_.toString(), bytes.size());
        }
        return bytes;
    }

    bool hasContent = false;

private:
    IReporting* reporting_;
    AfterWriteRun* afterWrite_;
    // Before the writer, which points at it.
    std::basic_ostringstream<char, std::char_traits<char>,
                             hvalloc::track::LoggingAllocator<char, BatchStringTag>>
        outputStream_;
    PBEStreamWriter eventLogWriter_;
    std::uint64_t rotationThreshold_;
    // The statistic is only read for the Info message of the batch, so it is kept only for a
    // batch begun while Info is logged; a batch begun without is not logged when it ends.
    // Counted for every batch, its visit was about 46 instructions an event (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the serializer's 2,824 counts 0.131 M
    // instructions to none).
    const bool logsStatistic_;
    telemetry::EventsStatistic batchStatistic_;
};

BatchSerializer::BatchSerializer(IReporting* reporting, const OfflineConfig* settings,
                                 IBatchUploader* uploader, ConfigurationManager* configuration,
                                 IMachineStateManager* machineState,
                                 std::unique_ptr<filters::ILocalFilterRules> localFilter,
                                 std::unique_ptr<IEventsConsumer> afterWrite)
    : reporting_(reporting),
      settings_(settings),
      uploader_(uploader),
      configuration_(configuration),
      machineState_(machineState),
      localFilter_(std::move(localFilter)),
      afterWrite_(std::move(afterWrite)) {
    machineState_->addListener(this);
    try {
        serializerThread_ = std::thread(tutils::withSignalStack([this] { serializationLoop(); }));
    } catch (...) {
        machineState_->removeListener(this);
        throw;
    }
}

BatchSerializer::~BatchSerializer() {
    machineState_->removeListener(this);
    logFormatted(reporting_, ReportingLevelDebug,
                 "OfflineServerWriter::BatchSerializer shutting down");
    {
        // Without an earlier stop the thread would wait for its timeout first.
        std::lock_guard lock(queueMutex_);
        stopRequested_ = true;
    }
    wakeCondition_.notify_one();
    if (serializerThread_.joinable()) {
        serializerThread_.join();
    }
    logFormatted(reporting_, ReportingLevelDebug,
                 "OfflineServerWriter::BatchSerializer shutdown completed");
}

bool BatchSerializer::consumeBatch(Batch& batch) {
    std::lock_guard lock(queueMutex_);
    for (std::unique_ptr<BaseEvent>& slot : batch) {
        if (!slot) {
            continue;
        }
        const SerializerEventKind kind = SerializerEventKind::of(*slot);
        if (kind.machineData != nullptr) {
            if (machineData_) {
                machineData_->merge(*kind.machineData);
            } else {
                machineData_ = std::make_unique<MachineDataEvent>(*kind.machineData);
            }
            continue;
        }
        if (kind.hitCount != nullptr && isSummedHitCount(*kind.hitCount)) {
            ruleHitCounts_[kind.hitCount->key] += static_cast<std::uint32_t>(kind.hitCount->count);
            continue;
        }
        if (kind.processingState) {
            // Its place noted first: a state queued without it would be written as an event.
            pendingStatesAt_.push_back(pending_.size());
            try {
                pending_.push_back(std::move(slot));
            } catch (...) {
                pendingStatesAt_.pop_back();
                throw;
            }
            continue;
        }
        pending_.push_back(std::move(slot));
    }
    if (ruleHitCounts_.size() + pending_.size() >= settings_->uploadThreshold &&
        !serializationRequested_) {
        serializationRequested_ = true;
        wakeCondition_.notify_one();
        logFormatted(reporting_, ReportingLevelDebug,
                     "Event threshold reached, requesting serialization");
    }
    return true;
}

bool BatchSerializer::finish() {
    std::uint64_t awaited = 0;
    {
        std::lock_guard lock(queueMutex_);
        serializationRequested_ = true;
        awaited = passesCollected_ + 1;
    }
    wakeCondition_.notify_one();
    std::unique_lock lock(finishMutex_);
    finishCondition_.wait(lock, [&] { return passesDone_ >= awaited || threadEnded_; });
    return true;
}

void BatchSerializer::stop() {
    logFormatted(reporting_, ReportingLevelDebug, "OfflineServerWriter::BatchSerializer stopping");
    {
        std::lock_guard lock(queueMutex_);
        stopRequested_ = true;
    }
    wakeCondition_.notify_one();
    if ((settings_->synchronous || settings_->forceSendEventsBeforeShutdown) &&
        serializerThread_.joinable()) {
        serializerThread_.join();
    }
    logFormatted(reporting_, ReportingLevelDebug, "OfflineServerWriter::BatchSerializer stopped");
}

void BatchSerializer::onPolicyChanged() {
    localFilter_->reload();
}

void BatchSerializer::serializationLoop() {
    utils::debugTrace("Offline Mode Serialization");
    const auto wait = std::chrono::microseconds(std::min<std::uint64_t>(
        settings_->serializeTimeout, static_cast<std::uint64_t>(kLongestSerializeWait.count())));
    std::unique_lock lock(queueMutex_);
    while (!stopRequested_) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        wakeCondition_.wait_until(lock, deadline,
                                  [&] { return stopRequested_ || serializationRequested_; });
        PassInput pass = collectPass(lock);
        lock.unlock();
        runPass(pass);
        markPassDone(pass.number);
        lock.lock();
    }
    lock.unlock();
    logFormatted(reporting_, ReportingLevelDebug,
                 "OfflineServerWriter::BatchSerializer exit serialization loop");
    lock.lock();
    PassInput pass = collectPass(lock);
    lock.unlock();
    runPass(pass);
    {
        std::lock_guard finishLock(finishMutex_);
        passesDone_ = pass.number;
        threadEnded_ = true;
    }
    finishCondition_.notify_all();
}

BatchSerializer::PassInput BatchSerializer::collectPass(std::unique_lock<std::mutex>&) {
    PassInput pass;
    serializationRequested_ = false;
    pass.number = ++passesCollected_;
    pass.events.swap(pending_);
    pass.statesAt.swap(pendingStatesAt_);
    pass.hitCounts.swap(ruleHitCounts_);
    if (machineData_) {
        pass.machineData = std::make_unique<MachineDataEvent>(*machineData_);
    }
    return pass;
}

void BatchSerializer::markPassDone(std::uint64_t pass) {
    {
        std::lock_guard lock(finishMutex_);
        passesDone_ = pass;
    }
    finishCondition_.notify_all();
}

void BatchSerializer::runPass(PassInput& pass) {
    // A failing pass loses its own events, never the thread: later events still go out.
    try {
        EventList list;
        list.reserve(pass.hitCounts.size() + pass.events.size());
        const utils::TimePoint now = utils::systemNow();
        for (const auto& [key, count] : pass.hitCounts) {
            list.push_back(
                std::make_unique<RuleHitCount>(now, key, static_cast<std::int32_t>(count)));
        }
        const std::size_t firstEvent = list.size();
        std::move(pass.events.begin(), pass.events.end(), std::back_inserter(list));
        pass.events.clear();

        // The segments are cut at the states' places, noted as they were queued: found by a
        // visit of every event, they cost some 30 instructions an event (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes: the pass without its segments 0.98 M to
        // 0.90 M; the whole path 54.66 M to 54.55 M).
        const std::vector<std::size_t>& statesAt = pass.statesAt;
        std::size_t nextState = 0;
        const auto stateAt = [&](std::size_t index) {
            return nextState < statesAt.size() ? firstEvent + statesAt[nextState] : index;
        };
        std::size_t at = 0;
        while (at < list.size()) {
            while (at < list.size() && nextState < statesAt.size() && stateAt(at) == at) {
                processingState_.reset(static_cast<ProcessingStateEvent*>(list[at].release()));
                ++at;
                ++nextState;
            }
            const std::size_t endAt = stateAt(list.size());
            const auto begin = list.begin() + static_cast<std::ptrdiff_t>(at);
            const auto end = list.begin() + static_cast<std::ptrdiff_t>(endAt);
            if (begin == end) {
                continue;
            }
            at = endAt;
            std::unique_ptr<ProcessingStateEvent> segmentState;
            if (processingState_) {
                segmentState = std::make_unique<ProcessingStateEvent>(*processingState_);
            }
            const std::span<std::unique_ptr<BaseEvent>> segment(begin, end);
            for (const BatchString& batch : serializeSegment(pass, segmentState.get(), segment)) {
                // Seen, not copied: a std::string of the batch, made only to be handed over,
                // was a copy of every batch into fresh memory (callgrind with its cache model,
                // BM_AgentEventPath/ecs:1, the default stream, two pairs of runs: the pass's
                // second-level write misses 69.7 k to 58.4-60.0 k, its instructions
                // 74.47-74.74 M to 74.12-74.26 M, memcpy's write misses 39.5 k to 29.3-29.8 k).
                // The uploader makes its own copy, once instead of twice.
                uploader_->addBatch(batch);
            }
            // A segment's events go once it is handed over, not at the end of the pass; not
            // earlier, though: a process record lists the children still alive, which the
            // converters read, so an event's last reference to a process dropped before its
            // segment ends would change what later records say of the parent. Released a run at
            // a time behind the after-write consumer, their process records held to here, the
            // serializer's thread's second-level data misses fell 139-143 k to 101-111 k, but the
            // delivering thread's rose 73-76 k to 88-96 k (it takes the freed memory up later,
            // when it has left the caches) for 0.6-0.9 M instructions more (callgrind with its
            // cache model and --I1=32768,64,64, BM_AgentEventPath/ecs:1, the default stream, two
            // pairs of runs), and processor time side by side did not move.
            for (std::unique_ptr<BaseEvent>& event : segment) {
                event.reset();
            }
        }
    } catch (const std::exception& e) {
        logFormatted(reporting_, e, ReportingLevelError,
                     "OfflineServerWriter::BatchSerializer serialization failed");
    }
}

std::vector<BatchString> BatchSerializer::serializeSegment(
    PassInput& pass, ProcessingStateEvent* segmentState,
    std::span<std::unique_ptr<BaseEvent>> segmentEvents) {
    if (pass.machineData) {
        for (const auto& event : segmentEvents) {
            if (event && event->timestamp.time_since_epoch().count() != 0) {
                pass.machineData->timestamp = event->timestamp;
                break;
            }
        }
    }
    const std::unique_ptr<filters::IFilteringEvaluator> evaluator =
        localFilter_->createEvaluator(machineState_->getMachineInfo());
    const std::string databaseId =
        utils::wideToUtf8(configuration_->getString(L"Server.DatabaseId", L""));

    std::vector<BatchString> batches;
    auto keep = [&](BatchString&& bytes) {
        if (!bytes.empty()) {
            batches.push_back(std::move(bytes));
        }
    };
    AfterWriteRun afterWrite(afterWrite_.get());
    try {
        std::unique_ptr<BatchWriter> writer =
            openWriter(pass, databaseId, segmentState, *evaluator, true, afterWrite);
        for (auto it = segmentEvents.begin(); it != segmentEvents.end(); ++it) {
            BaseEvent* event = it->get();
            if (event == nullptr) {
                continue;
            }
            if (event->stateFlag && !(*evaluator)(event)) {
                evaluator->clearCache();
                continue;
            }
            writer->hasContent = true;
            writer->write(event);
            auto next = std::next(it);
            while (next != segmentEvents.end() && !*next) {
                ++next;
            }
            if (writer->shouldCut(next == segmentEvents.end() ? nullptr : next->get())) {
                keep(writer->finish());
                writer = openWriter(pass, databaseId, segmentState, *evaluator, false, afterWrite);
            }
        }
        keep(writer->finish());
    } catch (...) {
        afterWrite.handOnAfterFailure();
        throw;
    }
    afterWrite.handOn();
    return batches;
}

std::unique_ptr<BatchSerializer::BatchWriter> BatchSerializer::openWriter(
    PassInput& pass, const std::string& databaseId, ProcessingStateEvent* segmentState,
    filters::IFilteringEvaluator& evaluator, bool stateCountsAsContent, AfterWriteRun& afterWrite) {
    auto writer = std::make_unique<BatchWriter>(reporting_, &afterWrite, databaseId,
                                                settings_->batchRotationThreshold);
    writer->hideCommandLines(
        [&evaluator](const ProcessInfo& process) { return evaluator.hidesCommandLineOf(process); });
    if (pass.machineData) {
        writer->write(pass.machineData.get());
    }
    if (segmentState != nullptr) {
        if (segmentState->stateFlag && !evaluator(segmentState)) {
            evaluator.clearCache();
        } else {
            writer->hasContent = writer->hasContent || stateCountsAsContent;
            writer->write(segmentState);
        }
    }
    return writer;
}
