#include "ETWMonitorCommon/events/AsyncEventsQueue.h"

#include <exception>
#include <utility>

#include "ETWMonitorCommon/Utility/PlatformStubs.h"

AsyncEventsQueue::AsyncEventsQueue(std::unique_ptr<IOwnedBatchEventsConsumer> consumer,
                                   IReporting* reporting)
    : consumer_(std::move(consumer)), reporting_(reporting) {
    // The worker takes the mutex before it first looks at worker_, so it cannot see the
    // member half-assigned.
    std::lock_guard lock(mutex_);
    worker_ = utils::StoppableThread(&AsyncEventsQueue::run, this);
}

AsyncEventsQueue::~AsyncEventsQueue() {
    {
        // Under the mutex, so that the worker either sees the request when it tests its
        // condition or is already waiting when the wake-up comes.
        std::lock_guard lock(mutex_);
        worker_.requestStop();
    }
    workAvailable_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    // Anything still held once the worker is gone, deleted last first.
    while (!queue_.empty()) {
        queue_.pop_back();
    }
}

bool AsyncEventsQueue::consume(BaseEvent* event) {
    // Cloned before the lock: the copy needs none, and the producer holds the lock no longer
    // than the worker waits for it.
    return consumeOwned(event->clone());
}

// The parser gives up the events of its frequent handlers, which the queue then keeps instead
// of a clone: the clone was a second allocation and a copy of every text of the event
// (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 2,817 events' hand-off 1.38 M
// instructions to 0.41 M; the delivering thread, which now allocates the events it gives up,
// 27.10 M to 26.75 M; the whole path 93.62 M to 93.24 M).
bool AsyncEventsQueue::consumeOwned(std::unique_ptr<BaseEvent> event) {
    if (!event) {
        return false;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(event));
        wake = queue_.size() == 1 || queue_.size() == kPassEvents;
    }
    // Only the worker waits for work, and it tests the queue under the mutex: the first event
    // starts its wait for a batch, and a full batch ends that wait. A wake-up for each event
    // cost 66 instructions an event (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the
    // wake-ups 188 k to 2 k, the 2,817 events' hand-off 1.54 M to 1.36-1.47 M; the whole path
    // 93.91 M to 93.74-94.30 M over two runs, with how the threads cut their passes).
    if (wake) {
        workAvailable_.notify_one();
    }
    return true;
}

void AsyncEventsQueue::flush() {
    drainWait();
    consumer_->flush();
}

bool AsyncEventsQueue::finish() {
    drainWait();
    return consumer_->finish();
}

void AsyncEventsQueue::drainWait() {
    std::unique_lock lock(mutex_);
    flushRequested_ = true;
    workAvailable_.notify_one();
    // An empty queue alone is not enough: the worker empties it when it takes a batch, well
    // before that batch has been handed over.
    passDone_.wait(lock, [this] { return !flushRequested_ && queue_.empty() && !batchInFlight_; });
}

void AsyncEventsQueue::run(AsyncEventsQueue* self) {
    utils::setCurrentThreadName("AsyncEventsQueue Processing");
    while (self->processOnePass()) {
    }
}

// One pass: wait for work, a flush request or a stop; hand over what is queued; report the
// pass done. False once a stop was requested and nothing is queued.
bool AsyncEventsQueue::processOnePass() {
    IOwnedBatchEventsConsumer::Batch batch;
    {
        std::unique_lock lock(mutex_);
        workAvailable_.wait(lock, [this] {
            return flushRequested_ || !queue_.empty() || worker_.isStopRequested();
        });
        // A batch, not an event: with the producer and this thread on one core, each event was
        // a pass of its own, and every pass costs the batch consumer's own set-up (the rules
        // host reads its filter setting) and two thread switches.
        workAvailable_.wait_for(lock, kPassDelay, [this] {
            return flushRequested_ || queue_.size() >= kPassEvents || worker_.isStopRequested();
        });
        batch = std::exchange(queue_, {});
        batchInFlight_ = !batch.empty();
    }
    if (!batch.empty()) {
        handOver(batch);
    }
    // What the consumer left is deleted before the pass counts as done, so that a flush
    // finds nothing of what it waited for still held.
    batch.clear();
    bool another = true;
    {
        std::lock_guard lock(mutex_);
        flushRequested_ = false;
        batchInFlight_ = false;
        // Events queued while the last batch was being consumed still get their pass: a stop
        // ends the worker only once nothing is left to hand over.
        another = !worker_.isStopRequested() || !queue_.empty();
    }
    // Every waiting flush must see the pass: waking only one would leave a second
    // concurrent flush waiting for a pass that may never come.
    passDone_.notify_all();
    return another;
}

void AsyncEventsQueue::handOver(IOwnedBatchEventsConsumer::Batch& batch) {
    // An escaping exception would end the process from this thread; the batch is lost
    // either way, so the queue reports it and carries on with the next one.
    try {
        consumer_->consumeBatch(batch);
        return;
    } catch (const std::exception& e) {
        failedBatches_.fetch_add(1);
        logFormatted(reporting_, ReportingLevelError,
                     "AsyncEventsQueue: batch of {} events failed: {}", batch.size(), e.what());
    } catch (...) {
        failedBatches_.fetch_add(1);
        logFormatted(reporting_, ReportingLevelError,
                     "AsyncEventsQueue: batch of {} events failed with an unknown exception",
                     batch.size());
    }
}
