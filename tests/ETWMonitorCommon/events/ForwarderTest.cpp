#include "ETWMonitorCommon/events/Forwarder.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/EventsQueue.h"

namespace {

// Appends "<name>:<call>" to a shared log; answers with a fixed result.
class LoggingConsumer : public IEventsConsumer {
public:
    LoggingConsumer(std::string name, std::vector<std::string>* log, bool result = true)
        : name_(std::move(name)), log_(log), result_(result) {}
    ~LoggingConsumer() override { log_->push_back(name_ + ":destroyed"); }

    bool consume(BaseEvent*) override {
        log_->push_back(name_ + ":consume");
        return result_;
    }
    void flush() override { log_->push_back(name_ + ":flush"); }
    bool finish() override {
        log_->push_back(name_ + ":finish");
        return result_;
    }

private:
    std::string name_;
    std::vector<std::string>* log_;
    bool result_;
};

ProcessEvent sampleEvent() {
    return ProcessEvent(event_samples::makeProcessRecord(), BaseEvent::Timestamp{}, 1);
}

TEST(Forwarder, WithoutConsumersAnswersTrue) {
    Forwarder forwarder;
    ProcessEvent event = sampleEvent();
    EXPECT_TRUE(forwarder.consume(&event));
    EXPECT_TRUE(forwarder.finish());
    forwarder.flush();
    EXPECT_EQ(forwarder.count(), 0u);
}

TEST(Forwarder, EveryConsumerRunsInOrderAndTheResultIsTheirAnd) {
    std::vector<std::string> log;
    {
        Forwarder forwarder;
        ASSERT_TRUE(forwarder.addConsumer(std::make_unique<LoggingConsumer>("a", &log)));
        ASSERT_TRUE(forwarder.addConsumer(std::make_unique<LoggingConsumer>("b", &log, false)));
        ASSERT_TRUE(forwarder.addConsumer(std::make_unique<LoggingConsumer>("c", &log)));
        ProcessEvent event = sampleEvent();
        EXPECT_FALSE(forwarder.consume(&event));
        forwarder.flush();
        EXPECT_FALSE(forwarder.finish());
    }
    EXPECT_EQ(
        log, (std::vector<std::string>{"a:consume", "b:consume", "c:consume", "a:flush", "b:flush",
                                       "c:flush", "a:finish", "b:finish", "c:finish", "c:destroyed",
                                       "b:destroyed", "a:destroyed"}));
}

TEST(Forwarder, SeventeenthConsumerStaysWithTheCaller) {
    std::vector<std::string> log;
    Forwarder forwarder;
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(forwarder.addConsumer(std::make_unique<DummyIEventsConsumer>()));
    }
    auto rejected = std::make_unique<LoggingConsumer>("extra", &log);
    std::unique_ptr<IEventsConsumer> asConsumer = std::move(rejected);
    EXPECT_FALSE(forwarder.addConsumer(std::move(asConsumer)));
    EXPECT_EQ(forwarder.count(), 16u);
    ASSERT_NE(asConsumer, nullptr);
    ProcessEvent event = sampleEvent();
    EXPECT_TRUE(forwarder.consume(&event));
    EXPECT_TRUE(log.empty());
    asConsumer.reset();
    EXPECT_EQ(log, std::vector<std::string>{"extra:destroyed"});
}

// A given event is lent to every consumer but the last and handed to the last, which keeps
// that very event; a lent one is cloned by a consumer that keeps events.
TEST(Forwarder, AGivenEventGoesToTheLastConsumerItselfALentOneIsCloned) {
    std::vector<std::string> log;
    LoggingConsumer first("first", &log, false);
    EventsQueue last;
    SimpleForwarder forwarder;
    ASSERT_TRUE(forwarder.addConsumer(&first));
    ASSERT_TRUE(forwarder.addConsumer(&last));
    const auto process = event_samples::makeProcessRecord();

    auto given = std::make_unique<FileIoCreateEvent>(process, BaseEvent::Timestamp{}, 64);
    const BaseEvent* const address = given.get();
    EXPECT_FALSE(forwarder.consumeOwned(std::move(given)));  // the first consumer's answer
    FileIoCreateEvent lent(process, BaseEvent::Timestamp{}, 64);
    EXPECT_FALSE(forwarder.consume(&lent));

    EXPECT_EQ(log, (std::vector<std::string>{"first:consume", "first:consume"}));
    const auto held = last.takeEvents();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].get(), address);
    EXPECT_NE(held[1].get(), &lent);
    EXPECT_EQ(held[1]->uuid, lent.uuid);

    // A consumer that keeps nothing is lent the event, which goes with the call.
    std::vector<std::string> alone;
    {
        Forwarder owning;
        ASSERT_TRUE(owning.addConsumer(std::make_unique<LoggingConsumer>("only", &alone)));
        EXPECT_TRUE(owning.consumeOwned(
            std::make_unique<FileIoCreateEvent>(process, BaseEvent::Timestamp{}, 64)));
        EXPECT_TRUE(Forwarder().consumeOwned(
            std::make_unique<FileIoCreateEvent>(process, BaseEvent::Timestamp{}, 64)));
    }
    EXPECT_EQ(alone, (std::vector<std::string>{"only:consume", "only:destroyed"}));
}

TEST(SimpleForwarder, FansOutWithoutOwning) {
    std::vector<std::string> log;
    LoggingConsumer first("a", &log);
    LoggingConsumer second("b", &log, false);
    {
        SimpleForwarder forwarder;
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(forwarder.addConsumer(&first));
            ASSERT_TRUE(forwarder.addConsumer(&second));
        }
        EXPECT_FALSE(forwarder.addConsumer(&first));
        EXPECT_EQ(forwarder.count(), 16u);
        ProcessEvent event = sampleEvent();
        EXPECT_FALSE(forwarder.consume(&event));
    }
    EXPECT_EQ(log.size(), 16u);  // no "destroyed" among them
    EXPECT_EQ(log.front(), "a:consume");
    EXPECT_EQ(log.back(), "b:consume");
}

// Counts without any locking of its own, so that only the forwarder's mutex keeps the
// concurrent calls below apart (ThreadSanitizer reports it otherwise).
class UnlockedCounter : public IEventsConsumer {
public:
    bool consume(BaseEvent*) override {
        ++events;
        return true;
    }
    void flush() override { ++flushes; }
    int events = 0;
    int flushes = 0;
};

TEST(BlockingForwarder, SerialisesConcurrentCallers) {
    BlockingForwarder forwarder;
    auto counter = std::make_unique<UnlockedCounter>();
    UnlockedCounter* seen = counter.get();
    ASSERT_TRUE(forwarder.addConsumer(std::move(counter)));
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&forwarder] {
            ProcessEvent event = sampleEvent();
            for (int i = 0; i < kEach; ++i) {
                forwarder.consume(&event);
                if (i % 100 == 0) {
                    forwarder.flush();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(seen->events, kThreads * kEach);
    EXPECT_EQ(seen->flushes, kThreads * kEach / 100);
}

class AcceptsFileEventsOnly : public ConstVisitor {
public:
    bool visitFileIoCreateEvent(const FileIoCreateEvent*) override { return true; }
};

TEST(FilteringForwarder, ForwardsOnlyWhatTheFilterAccepts) {
    AcceptsFileEventsOnly filter;
    EventsQueue downstream;
    FilteringForwarder filtering(&filter, &downstream);
    const auto process = event_samples::makeProcessRecord();
    ProcessEvent rejected(process, BaseEvent::Timestamp{}, 1);
    FileIoCreateEvent accepted(process, BaseEvent::Timestamp{}, 64);
    EXPECT_FALSE(filtering.consume(&rejected));
    EXPECT_TRUE(filtering.consume(&accepted));
    const auto held = downstream.takeEvents();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.front()->uuid, accepted.uuid);

    // Behind a Forwarder a rejected event makes the result false, the others still see it.
    std::vector<std::string> log;
    Forwarder forwarder;
    ASSERT_TRUE(forwarder.addConsumer(std::make_unique<FilteringForwarder>(&filter, &downstream)));
    ASSERT_TRUE(forwarder.addConsumer(std::make_unique<LoggingConsumer>("after", &log)));
    EXPECT_FALSE(forwarder.consume(&rejected));
    EXPECT_EQ(log, std::vector<std::string>{"after:consume"});
    EXPECT_TRUE(downstream.isEmpty());
}

TEST(FilteringForwarder, AGivenEventItAcceptsReachesDownstreamItself) {
    AcceptsFileEventsOnly filter;
    EventsQueue downstream;
    FilteringForwarder filtering(&filter, &downstream);
    const auto process = event_samples::makeProcessRecord();
    EXPECT_FALSE(
        filtering.consumeOwned(std::make_unique<ProcessEvent>(process, BaseEvent::Timestamp{}, 1)));
    auto accepted = std::make_unique<FileIoCreateEvent>(process, BaseEvent::Timestamp{}, 64);
    const BaseEvent* const address = accepted.get();
    EXPECT_TRUE(filtering.consumeOwned(std::move(accepted)));
    const auto held = downstream.takeEvents();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.front().get(), address);
}

TEST(FilteringForwarder, FlushAndFinishReachDownstream) {
    std::vector<std::string> log;
    LoggingConsumer downstream("down", &log, false);
    ConstVisitor rejectAll;
    FilteringForwarder filtering(&rejectAll, &downstream);
    filtering.flush();
    EXPECT_FALSE(filtering.finish());
    EXPECT_EQ(log, (std::vector<std::string>{"down:flush", "down:finish"}));
}

}  // namespace
