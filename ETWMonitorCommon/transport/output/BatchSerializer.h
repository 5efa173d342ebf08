#pragma once
// The batch-building half of the server output. Pipeline threads hand it owned events; it
// keeps them in arrival order, folds machine data into one merged event and rule hit counts
// into one sum per rule, and its "Offline Mode Serialization" thread turns what was queued
// into serialised event logs (batches) for the uploader.
//
// A pass starts when `uploadThreshold` events and hit-count keys are waiting, when `finish`
// asks for one, at `stop`, or after `serializeTimeout`. Its events are cut into segments at
// every processing-state event, so every batch holds events evaluated under one state, and
// each batch opens with the merged machine data and that state. A batch is cut once its
// records pass `batchRotationThreshold` bytes, but never in front of a rule's result: an
// alarm or rule action stays with the event before it. Every event written also goes to the
// after-write consumer, in the order written, a run of events at a time once the event-log
// writer has had them, and before their batches reach the uploader; events the local filter
// rejects are dropped.
//
// Producers hold the queue lock only to fold and append; filtering, serialising and handing
// batches over run on the thread without it. Events queued before `stop` are serialised by
// a final pass. All pointers given to the constructor are borrowed and must outlive it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/events/AgentEvents.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "ETWMonitorCommon/transport/OfflineStorage.h"
#include "ETWMonitorCommon/transport/output/LocalEventFilter.h"
#include "endpoint/IPolicyChangeListener.h"

class ConfigurationManager;
class IBatchUploader;
class IMachineStateManager;
class IReporting;
struct OfflineConfig;

class BatchSerializer final : public IOwnedBatchEventsConsumer, public IPolicyChangeListener {
public:
    // Queued events, counted apart from other memory. A vector: as a list, each event queued
    // cost a node's allocation and its release (callgrind, BM_AgentEventPath/ecs:1 over 400
    // processes: the serializer's intake of 2,820 events 0.80 M to 0.20 M instructions, their
    // release 1.12 M to 0.71 M, their own destructors; the whole path 128.98-130.83 M to
    // 127.98 M).
    struct EventsQueueTag {};
    using EventList =
        std::vector<std::unique_ptr<BaseEvent>,
                    hvalloc::track::LoggingAllocator<std::unique_ptr<BaseEvent>, EventsQueueTag>>;

    // Registers for policy changes and starts the thread; a thread that cannot start throws
    // std::system_error, with nothing left registered.
    BatchSerializer(IReporting* reporting, const OfflineConfig* settings, IBatchUploader* uploader,
                    ConfigurationManager* configuration, IMachineStateManager* machineState,
                    std::unique_ptr<filters::ILocalFilterRules> localFilter,
                    std::unique_ptr<IEventsConsumer> afterWrite);
    // Ends the registration, then waits for the thread (and its final pass).
    ~BatchSerializer() override;
    BatchSerializer(const BatchSerializer&) = delete;
    BatchSerializer& operator=(const BatchSerializer&) = delete;

    // Always true. Takes the events it queues out of the batch; folded ones stay there.
    bool consumeBatch(Batch& batch) override;
    // Always true; returns once every event queued before the call has been handed to the
    // uploader (or dropped by the filter), or at once when the thread has ended.
    bool finish() override;
    // Ends the thread after a final pass; waits for it only with `synchronous` or
    // `forceSendEventsBeforeShutdown`.
    void stop();
    // Reloads the local filter; the next segment uses it.
    void onPolicyChanged() override;

private:
    class AfterWriteRun;
    class BatchWriter;
    struct PassInput;

    void serializationLoop();
    // Moves the queue and the sums out under the lock; the caller holds `lock`.
    PassInput collectPass(std::unique_lock<std::mutex>& lock);
    void runPass(PassInput& pass);
    std::vector<BatchString> serializeSegment(PassInput& pass, ProcessingStateEvent* segmentState,
                                              std::span<std::unique_ptr<BaseEvent>> segmentEvents);
    std::unique_ptr<BatchWriter> openWriter(PassInput& pass, const std::string& databaseId,
                                            ProcessingStateEvent* segmentState,
                                            filters::IFilteringEvaluator& evaluator,
                                            bool stateCountsAsContent, AfterWriteRun& afterWrite);
    void markPassDone(std::uint64_t pass);

    IReporting* reporting_;
    const OfflineConfig* settings_;
    IBatchUploader* uploader_;
    ConfigurationManager* configuration_;
    IMachineStateManager* machineState_;

    std::mutex queueMutex_;
    std::condition_variable wakeCondition_;
    bool stopRequested_ = false;
    bool serializationRequested_ = false;
    EventList pending_;
    // Where the processing states stand in pending_, in order.
    std::vector<std::size_t> pendingStatesAt_;
    std::unordered_map<RuleHitCountKey, std::uint32_t> ruleHitCounts_;
    std::unique_ptr<MachineDataEvent> machineData_;
    // Passes collected so far; the next pass collects what is queued now.
    std::uint64_t passesCollected_ = 0;

    // Only the thread touches it.
    std::unique_ptr<ProcessingStateEvent> processingState_;

    std::mutex finishMutex_;
    std::condition_variable finishCondition_;
    std::uint64_t passesDone_ = 0;
    bool threadEnded_ = false;

    std::unique_ptr<filters::ILocalFilterRules> localFilter_;
    std::unique_ptr<IEventsConsumer> afterWrite_;
    std::thread serializerThread_;
};
