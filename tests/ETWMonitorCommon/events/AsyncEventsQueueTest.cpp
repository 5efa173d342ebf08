#include "ETWMonitorCommon/events/AsyncEventsQueue.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "support/MockReporting.h"

namespace {

using namespace std::chrono_literals;

// Every wait in these tests ends: a hang shows as a failure, not as a stuck run.
constexpr auto kPatience = 10s;

// What the batch consumer saw, readable from the test thread while the queue runs.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;           // "batch:<size>", "flush", "finish", "destroyed"
    std::vector<boost::uuids::uuid> seen;     // every event handed over, in order
    std::vector<const BaseEvent*> addresses;  // and where each was
    IOwnedBatchEventsConsumer::Batch kept;
    bool gateOpen = true;                // while false, consumeBatch waits
    std::chrono::milliseconds pause{0};  // how long each consumeBatch takes after the gate
    int batchesToFail = 0;

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return calls.size() >= count; });
    }
    void openGate() {
        std::lock_guard lock(mutex);
        gateOpen = true;
        changed.notify_all();
    }
};

class JournalConsumer : public IOwnedBatchEventsConsumer {
public:
    JournalConsumer(Journal* journal, bool keepEveryOther = false)
        : journal_(journal), keepEveryOther_(keepEveryOther) {}
    ~JournalConsumer() override { journal_->record("destroyed"); }

    bool consumeBatch(Batch& batch) override {
        std::unique_lock lock(journal_->mutex);
        journal_->calls.push_back("batch:" + std::to_string(batch.size()));
        journal_->changed.notify_all();
        journal_->changed.wait_for(lock, kPatience, [&] { return journal_->gateOpen; });
        const auto pause = journal_->pause;
        lock.unlock();
        std::this_thread::sleep_for(pause);
        lock.lock();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            journal_->seen.push_back(batch[i]->uuid);
            journal_->addresses.push_back(batch[i].get());
            if (keepEveryOther_ && i % 2 == 0) {
                journal_->kept.push_back(std::move(batch[i]));
            }
        }
        if (journal_->batchesToFail > 0) {
            --journal_->batchesToFail;
            throw std::runtime_error("disk full");
        }
        return true;
    }
    void flush() override { journal_->record("flush"); }
    bool finish() override {
        journal_->record("finish");
        return false;
    }

private:
    Journal* journal_;
    bool keepEveryOther_;
};

class AsyncEventsQueueTest : public ::testing::Test {
protected:
    std::unique_ptr<AsyncEventsQueue> makeQueue(bool keepEveryOther = false) {
        return std::make_unique<AsyncEventsQueue>(
            std::make_unique<JournalConsumer>(&journal, keepEveryOther), &reporting);
    }
    boost::uuids::uuid send(AsyncEventsQueue& queue) {
        FileIoCreateEvent event(process, BaseEvent::Timestamp{}, 64);
        EXPECT_TRUE(queue.consume(&event));
        return event.uuid;
    }

    Journal journal;
    RecordingReporting reporting;
    std::shared_ptr<ProcessInfo> process = event_samples::makeProcessRecord();
};

TEST_F(AsyncEventsQueueTest, FlushOnAnIdleQueueMakesAnEmptyPass) {
    auto queue = makeQueue();
    queue->flush();
    EXPECT_FALSE(queue->finish());  // the consumer's own answer
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"flush", "finish"}));
}

TEST_F(AsyncEventsQueueTest, EventsBeforeFlushAreHandedOverBeforeTheConsumersFlush) {
    auto queue = makeQueue();
    std::vector<boost::uuids::uuid> sent;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i) {
            sent.push_back(send(*queue));
        }
        queue->flush();
        // Everything sent so far was seen before this flush reached the consumer.
        std::lock_guard lock(journal.mutex);
        ASSERT_EQ(journal.calls.back(), "flush");
        ASSERT_EQ(journal.seen, sent);
    }
    queue.reset();
    EXPECT_EQ(journal.snapshot().back(), "destroyed");
}

TEST_F(AsyncEventsQueueTest, DestructionHandsTheRemainderOverAsOneFinalBatch) {
    auto queue = makeQueue();
    journal.gateOpen = false;
    send(*queue);
    ASSERT_TRUE(journal.waitForCalls(1));  // the worker holds the first batch at the gate
    for (int i = 0; i < 3; ++i) {
        send(*queue);
    }
    // Open the gate only once the destructor has asked the worker to stop, so that the
    // three queued events are still waiting when the stop arrives.
    std::thread opener([this] {
        std::this_thread::sleep_for(100ms);
        journal.openGate();
    });
    queue.reset();
    opener.join();
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"batch:1", "batch:3", "destroyed"}));
    EXPECT_EQ(journal.seen.size(), 4u);
    EXPECT_EQ(process.use_count(), 1);
}

TEST_F(AsyncEventsQueueTest, EventsLeftInTheBatchAreDeletedAfterTheCall) {
    auto queue = makeQueue(true);
    for (int i = 0; i < 4; ++i) {
        send(*queue);
    }
    queue->flush();
    // Each consumeBatch kept every other event; the queue deleted the rest.
    std::size_t kept = 0;
    {
        std::lock_guard lock(journal.mutex);
        kept = journal.kept.size();
    }
    EXPECT_GE(kept, 2u);
    EXPECT_EQ(process.use_count(), static_cast<long>(1 + kept));
    queue.reset();
    journal.kept.clear();
    EXPECT_EQ(process.use_count(), 1);
}

TEST_F(AsyncEventsQueueTest, AGivenEventIsHandedOverItselfALentOneAsAClone) {
    auto queue = makeQueue();
    auto given = std::make_unique<FileIoCreateEvent>(process, BaseEvent::Timestamp{}, 64);
    const BaseEvent* const address = given.get();
    const boost::uuids::uuid givenUuid = given->uuid;
    EXPECT_TRUE(queue->consumeOwned(std::move(given)));
    FileIoCreateEvent lent(process, BaseEvent::Timestamp{}, 64);
    EXPECT_TRUE(queue->consume(&lent));
    EXPECT_FALSE(queue->consumeOwned(nullptr));
    queue->flush();
    std::lock_guard lock(journal.mutex);
    ASSERT_EQ(journal.addresses.size(), 2u);
    EXPECT_EQ(journal.addresses[0], address);
    EXPECT_NE(journal.addresses[1], &lent);
    EXPECT_EQ(journal.seen, (std::vector<boost::uuids::uuid>{givenUuid, lent.uuid}));
}

TEST_F(AsyncEventsQueueTest, AThrowingBatchIsLoggedCountedAndTheWorkerGoesOn) {
    auto queue = makeQueue();
    journal.batchesToFail = 1;
    send(*queue);
    queue->flush();
    EXPECT_EQ(queue->failedBatches(), 1u);
    EXPECT_EQ(process.use_count(), 1);  // the failed batch's event was deleted
    const auto messages = reporting.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "AsyncEventsQueue: batch of 1 events failed: disk full");
    EXPECT_EQ(reporting.lines[0].first, ReportingLevelError);

    const auto later = send(*queue);
    queue->flush();
    EXPECT_EQ(queue->failedBatches(), 1u);
    std::lock_guard lock(journal.mutex);
    EXPECT_EQ(journal.seen.back(), later);
}

TEST_F(AsyncEventsQueueTest, FlushWaitsForTheBatchTakenAfterItWasRequested) {
    // A flush that arrives while an earlier batch is being consumed must also wait for the
    // batch the worker takes next, although the queue is empty from that moment on.
    auto queue = makeQueue();
    for (int round = 0; round < 5; ++round) {
        {
            std::lock_guard lock(journal.mutex);
            journal.gateOpen = false;
            journal.pause = 0ms;
        }
        const std::size_t callsBefore = journal.snapshot().size();
        send(*queue);
        ASSERT_TRUE(journal.waitForCalls(callsBefore + 1));
        const auto later = send(*queue);
        auto flushed = std::async(std::launch::async, [&] { queue->flush(); });
        std::this_thread::sleep_for(20ms);
        {
            std::lock_guard lock(journal.mutex);
            journal.pause = 50ms;  // the next batch is slow
        }
        journal.openGate();
        ASSERT_EQ(flushed.wait_for(kPatience), std::future_status::ready);
        std::lock_guard lock(journal.mutex);
        ASSERT_FALSE(journal.seen.empty());
        EXPECT_EQ(journal.seen.back(), later) << "round " << round;
        EXPECT_EQ(journal.calls.back(), "flush");
    }
}

TEST_F(AsyncEventsQueueTest, EventsQueuedWhileABatchIsConsumedGetAPassWithoutAFlush) {
    // Only the event that finds the queue empty wakes the worker: those queued while it is
    // busy must still get their pass, and an event after it went idle must wake it again.
    auto queue = makeQueue();
    {
        std::lock_guard lock(journal.mutex);
        journal.gateOpen = false;
    }
    send(*queue);
    ASSERT_TRUE(journal.waitForCalls(1));
    send(*queue);
    send(*queue);
    journal.openGate();
    ASSERT_TRUE(journal.waitForCalls(2));
    std::this_thread::sleep_for(20ms);  // the worker goes back to waiting
    send(*queue);
    ASSERT_TRUE(journal.waitForCalls(3));
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"batch:1", "batch:2", "batch:1"}));
}

// Events that come one at a time, a little apart, are handed over in batches: the worker waits
// a moment for more before it makes a pass, rather than waking for each of them.
TEST_F(AsyncEventsQueueTest, EventsComingOneByOneAreHandedOverInBatches) {
    auto queue = makeQueue();
    constexpr std::size_t kEvents = 100;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kEvents; ++i) {
        send(*queue);
        std::this_thread::sleep_for(100us);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    queue.reset();
    ASSERT_EQ(journal.seen.size(), kEvents);
    // A pass for each wait of kPassDelay at most, whatever the machine's load stretched the
    // sleeps to (about ten on a quiet one), the last pass and the destruction's own record.
    const auto passes = static_cast<std::size_t>(elapsed / AsyncEventsQueue::kPassDelay) + 3;
    EXPECT_LE(journal.snapshot().size(), passes);
}

TEST_F(AsyncEventsQueueTest, ConcurrentFlushesAllReturnAfterOnePass) {
    auto queue = makeQueue();
    journal.gateOpen = false;
    send(*queue);
    ASSERT_TRUE(journal.waitForCalls(1));

    // Both flushes wait for the pass that is held at the gate.
    auto first = std::async(std::launch::async, [&] { queue->flush(); });
    auto second = std::async(std::launch::async, [&] { queue->flush(); });
    std::this_thread::sleep_for(100ms);
    journal.openGate();

    const bool firstDone = first.wait_for(kPatience) == std::future_status::ready;
    const bool secondDone = second.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(firstDone && secondDone) << "a flush was left waiting after the pass";
    // Free a stuck flush (each pass releases it) so that the test can end either way.
    while (first.wait_for(0s) != std::future_status::ready ||
           second.wait_for(0s) != std::future_status::ready) {
        send(*queue);
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(AsyncEventsQueueTest, ProducersOnSeveralThreadsLoseNothing) {
    auto queue = makeQueue();
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                send(*queue);
                if (i % 50 == 0) {
                    queue->flush();
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    queue.reset();
    EXPECT_EQ(journal.seen.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(process.use_count(), 1);
}

TEST(IOwnedBatchEventsConsumer, ConsumeHandsOverABatchOfOne) {
    Journal journal;
    JournalConsumer consumer(&journal);
    auto event = event_samples::makeSample<DllLoadEvent>(event_samples::makeProcessRecord(),
                                                         BaseEvent::Timestamp{});
    const auto uuid = event->uuid;
    EXPECT_TRUE(consumer.consume(std::move(event)));
    EXPECT_EQ(journal.calls, std::vector<std::string>{"batch:1"});
    EXPECT_EQ(journal.seen, std::vector<boost::uuids::uuid>{uuid});

    DummyIOwnedEventsConsumer dummy;
    EXPECT_TRUE(
        dummy.consume(event_samples::makeSample<DllLoadEvent>(nullptr, BaseEvent::Timestamp{})));
    EXPECT_TRUE(dummy.finish());
}

}  // namespace
