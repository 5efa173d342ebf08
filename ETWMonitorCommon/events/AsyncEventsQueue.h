#pragma once
// Decouples producers from a slow consumer: consume clones the event into a queue, and
// consumeOwned queues the event it is given, and both return at once; a worker thread of the
// queue's own ("AsyncEventsQueue Processing") hands everything queued since its previous pass to
// the batch consumer as one batch. A pass begins once kPassEvents events wait, or kPassDelay
// after the first of them was queued, or at once for a flush or the stop: the worker is woken
// for a batch, not for every event.
//
// flush and finish first wait until every event consumed before the call has been handed
// to consumeBatch and what the consumer left of it deleted (the worker makes a pass even when
// nothing is queued), then call the batch consumer's flush or finish on the calling thread. They do
// not stop the worker; the wait has no time-out, so a batch consumer that never returns blocks
// them. Several threads may flush at once; every pass releases all of them whose condition holds.
//
// An exception that escapes consumeBatch is caught on the worker, logged at Error level and
// counted (failedBatches); the events of that batch are deleted and the worker goes on.
//
// Destruction stops the worker after a last pass that hands every event still queued to
// consumeBatch, then deletes the batch consumer. consume may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/StoppableThread.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"

class AsyncEventsQueue : public IEventsConsumer {
public:
    static constexpr std::size_t kPassEvents = 256;
    static constexpr std::chrono::milliseconds kPassDelay{2};

    // Starts the worker. When the thread cannot be started, the thread library's error
    // propagates and the consumer is deleted.
    explicit AsyncEventsQueue(std::unique_ptr<IOwnedBatchEventsConsumer> consumer,
                              IReporting* reporting = dummyReporting());
    AsyncEventsQueue(const AsyncEventsQueue&) = delete;
    AsyncEventsQueue& operator=(const AsyncEventsQueue&) = delete;
    ~AsyncEventsQueue() override;

    // Queues a clone; false when the event gave none. Never waits for processing.
    bool consume(BaseEvent* event) override;
    // Queues the event itself; false for none. Never waits for processing.
    bool consumeOwned(std::unique_ptr<BaseEvent> event) override;
    void flush() override;
    bool finish() override;

    // How many batches ended in an exception from consumeBatch.
    std::uint64_t failedBatches() const { return failedBatches_.load(); }

private:
    static void run(AsyncEventsQueue* self);
    bool processOnePass();
    void handOver(IOwnedBatchEventsConsumer::Batch& batch);
    void drainWait();

    std::unique_ptr<IOwnedBatchEventsConsumer> consumer_;
    IReporting* reporting_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    // Held as the batch it becomes: an EventsQueue's call for each event, with its argument
    // made and destroyed, cost 28 instructions an event under the lock (callgrind,
    // BM_AgentEventPath/ecs:1 over 400 processes: the 2,817 events' queueing 403 k to 321 k; the
    // hand-on 3.15 M to 3.07 M, the whole path 62.36 M to 62.28-62.78 M over two runs, with how
    // the serializer cut its batches).
    IOwnedBatchEventsConsumer::Batch queue_;  // guarded by mutex_
    bool flushRequested_ = false;             // guarded by mutex_
    bool batchInFlight_ = false;  // guarded by mutex_: taken from queue_, not yet handed over
    std::condition_variable passDone_;
    std::atomic<std::uint64_t> failedBatches_{0};
    utils::StoppableThread worker_;
};
