#include "ETWMonitorCommon/transport/output/BatchSerializer.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/LostEvents.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/telemetry/EventsStatistic.h"
#include "ETWMonitorCommon/transport/MockBatchUploader.h"
#include "ETWMonitorCommon/transport/OfflineConfig.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "pbEvents/pbEvents.pb.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/ProcessTestSupport.h"

namespace {

using event_samples::kTime;
using event_samples::makeSample;
using ::testing::_;
using ::testing::NiceMock;

// The records of a batch that tell what the serializer put where; the context records
// (time, process, alarm uuid) that the event-log writer puts before them are left out.
std::vector<std::string> serializedRecords(const std::string& bytes) {
    pbEvents::EventLog log;
    EXPECT_TRUE(log.ParseFromString(bytes));
    std::vector<std::string> records;
    if (log.has_eventsevaluatedwith()) {
        records.push_back(fmt::format("state {}", log.eventsevaluatedwith().rulesversion()));
    }
    for (const pbEvents::Event& event : log.events()) {
        if (event.has_machinedata()) {
            records.push_back(fmt::format("machine scanner {} hips {}",
                                          event.machinedata().scannerversion(),
                                          event.machinedata().hipsversionuser()));
        } else if (event.has_rulehitcountrecord()) {
            const auto& hit = event.rulehitcountrecord();
            records.push_back(fmt::format("hits {} {} {} {}", hit.ruleid(), hit.isexclusion(),
                                          hit.isenabled(), hit.count()));
        } else if (event.has_fileiocreate()) {
            records.push_back("file");
        } else if (event.has_registry()) {
            records.push_back("registry");
        } else if (event.has_ruleactivatedalarmrecord()) {
            records.push_back("alarm");
        } else if (event.has_killprocessrecord()) {
            records.push_back("kill");
        }
    }
    return records;
}

using Records = std::vector<std::vector<std::string>>;

// Drops registry events unless told to keep them, and counts how often it forgot.
class RegistryDroppingFilter final : public filters::ILocalFilterRules {
public:
    bool reload() override {
        ++reloads;
        return true;
    }
    std::unique_ptr<filters::IFilteringEvaluator> createEvaluator(const MachineInfo&) override {
        return std::make_unique<Evaluator>(*this);
    }

    int reloads = 0;
    int cacheClears = 0;
    bool dropStates = false;

private:
    class Evaluator final : public filters::IFilteringEvaluator {
    public:
        explicit Evaluator(RegistryDroppingFilter& owner) : owner_(owner) {}
        bool operator()(BaseEvent* event) override {
            return dynamic_cast<const RegistryEvent*>(event) == nullptr &&
                   !(owner_.dropStates && dynamic_cast<const ProcessingStateEvent*>(event));
        }
        void clearCache() override { ++owner_.cacheClears; }

    private:
        RegistryDroppingFilter& owner_;
    };
};

// Counts what it is given and notes the kinds the tests tell apart, in order.
class CountingConsumer final : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        std::lock_guard lock(mutex);
        ++count;
        if (count == failAt) {
            seen.emplace_back("failed");
            throw std::runtime_error("after-write failure");
        }
        if (dynamic_cast<const MachineDataEvent*>(event) != nullptr) {
            seen.emplace_back("machine");
        } else if (dynamic_cast<const ProcessingStateEvent*>(event) != nullptr) {
            seen.emplace_back("state");
        } else if (dynamic_cast<const FileIoCreateEvent*>(event) != nullptr) {
            seen.emplace_back("file");
        } else if (dynamic_cast<const RegistryEvent*>(event) != nullptr) {
            seen.emplace_back("registry");
        } else {
            seen.emplace_back("other");
        }
        return true;
    }
    std::size_t seenCount() {
        std::lock_guard lock(mutex);
        return seen.size();
    }

    std::mutex mutex;
    int count = 0;
    // The call that throws instead (0: none).
    int failAt = 0;
    std::vector<std::string> seen;
};

// Counts, at every event it is given, the children that `parent` still lists.
class ChildrenWatchingConsumer final : public IEventsConsumer {
public:
    explicit ChildrenWatchingConsumer(std::shared_ptr<ProcessInfo> parent)
        : parent_(std::move(parent)) {}
    bool consume(BaseEvent*) override {
        int children = 0;
        parent_->forEachChild([&](const ProcessInfo&) { ++children; });
        std::lock_guard lock(mutex);
        seen.push_back(children);
        return true;
    }

    std::mutex mutex;
    std::vector<int> seen;

private:
    std::shared_ptr<ProcessInfo> parent_;
};

// Fails the evaluation of its `failAt`-th event.
class FailingFilter final : public filters::ILocalFilterRules {
public:
    explicit FailingFilter(int failAt) : failAt_(failAt) {}
    bool reload() override { return true; }
    std::unique_ptr<filters::IFilteringEvaluator> createEvaluator(const MachineInfo&) override {
        return std::make_unique<Evaluator>(*this);
    }

private:
    class Evaluator final : public filters::IFilteringEvaluator {
    public:
        explicit Evaluator(FailingFilter& owner) : owner_(owner) {}
        bool operator()(BaseEvent*) override {
            if (++owner_.evaluated_ == owner_.failAt_) {
                throw std::runtime_error("filter failure");
            }
            return true;
        }
        void clearCache() override {}

    private:
        FailingFilter& owner_;
    };

    int failAt_;
    int evaluated_ = 0;
};

class BatchSerializerTest : public ::testing::Test {
protected:
    BatchSerializerTest() {
        settings_.set("Server.DatabaseId", "db-9");
        configuration_ = settings_.make();
        config_.uploadThreshold = 60000;
        config_.serializeTimeout = 3'600'000'000;
        config_.batchRotationThreshold = 0;
        ON_CALL(uploader_, addBatch(_)).WillByDefault([this](const std::string& batch) {
            std::lock_guard lock(mutex_);
            batches_.push_back(batch);
        });
    }

    std::unique_ptr<BatchSerializer> start(std::unique_ptr<filters::ILocalFilterRules> filter =
                                               std::make_unique<filters::KeepAllFilterRules>()) {
        auto afterWrite = std::make_unique<CountingConsumer>();
        afterWrite_ = afterWrite.get();
        return startWith(std::move(afterWrite), std::move(filter));
    }
    std::unique_ptr<BatchSerializer> startWith(
        std::unique_ptr<IEventsConsumer> afterWrite,
        std::unique_ptr<filters::ILocalFilterRules> filter =
            std::make_unique<filters::KeepAllFilterRules>()) {
        return std::make_unique<BatchSerializer>(&reporting_, &config_, &uploader_,
                                                 configuration_.get(), &machineState_,
                                                 std::move(filter), std::move(afterWrite));
    }

    std::vector<std::string> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    Records records() {
        Records all;
        for (const std::string& batch : batches()) {
            all.push_back(serializedRecords(batch));
        }
        return all;
    }

    static std::unique_ptr<BaseEvent> file() {
        return makeSample<FileIoCreateEvent>(event_samples::makeProcessRecord(), kTime);
    }
    static std::unique_ptr<BaseEvent> registry() {
        return makeSample<RegistryEvent>(event_samples::makeProcessRecord(), kTime);
    }
    static std::unique_ptr<BaseEvent> state(std::int32_t rulesVersion) {
        EventsEvaluatedWith with;
        with.rulesVersion = rulesVersion;
        return std::make_unique<ProcessingStateEvent>(with);
    }
    static std::unique_ptr<BaseEvent> hits(std::int32_t rule, bool exclusion, bool enabled,
                                           std::int32_t count) {
        return std::make_unique<RuleHitCount>(kTime, RuleHitCountKey(rule, exclusion, enabled),
                                              count);
    }
    static std::unique_ptr<BaseEvent> machine(std::uint32_t scanner, std::uint32_t hips) {
        auto event = std::make_unique<MachineDataEvent>(kTime);
        event->scannerVersion = scanner;
        event->hipsVersionUser = hips;
        return event;
    }
    template <typename... Events>
    static IOwnedBatchEventsConsumer::Batch batchOf(Events... events) {
        IOwnedBatchEventsConsumer::Batch batch;
        (batch.push_back(std::move(events)), ...);
        return batch;
    }

    upload_test::UploadSettings settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    OfflineConfig config_;
    RecordingReporting reporting_;
    NiceMock<MockMachineStateManager> machineState_;
    NiceMock<MockBatchUploader> uploader_;
    CountingConsumer* afterWrite_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> batches_;
};

// Machine data is merged into one record at the head of the batch, hit counts are summed per
// rule ahead of the events, and a disabled exclusion's count stays where it came. Folded
// events stay with the caller; queued ones are taken.
TEST_F(BatchSerializerTest, FoldsMachineDataAndHitCounts) {
    auto serializer = start();
    auto first = batchOf(machine(5, 0), hits(1, false, true, 3), file(), hits(1, false, true, 4),
                         hits(2, true, false, 5), machine(0, 9), file());
    serializer->consumeBatch(first);
    EXPECT_NE(first[0], nullptr);
    EXPECT_NE(first[1], nullptr);
    EXPECT_EQ(first[2], nullptr);
    EXPECT_EQ(first[4], nullptr);
    auto second = batchOf(machine(6, 0), hits(1, false, true, 10));
    serializer->consumeBatch(second);
    serializer->finish();

    EXPECT_EQ(records(), (Records{{"machine scanner 6 hips 9", "hits 1 false true 17", "file",
                                   "hits 2 true false 5", "file"}}));
    pbEvents::EventLog log;
    ASSERT_TRUE(log.ParseFromString(batches()[0]));
    EXPECT_EQ(log.databaseid(), "db-9");
    EXPECT_EQ(afterWrite_->count, 5);  // machine data, the summed count and the three events
}

// Each batch handed over is logged at Info with its statistic and its size, and only when Info
// is logged.
TEST_F(BatchSerializerTest, EachBatchIsLoggedWithItsSizeAtInfo) {
    for (const int level : {ReportingLevelInfo, ReportingLevelError}) {
        SCOPED_TRACE(level);
        batches_.clear();
        reporting_.lines.clear();
        reporting_.setLevel(level);
        auto serializer = start();
        auto batch = batchOf(file(), file());
        serializer->consumeBatch(batch);
        serializer->finish();
        ASSERT_EQ(batches().size(), 1U);
        std::vector<std::string> logged;
        for (const std::string& message : reporting_.messagesAt(ReportingLevelInfo)) {
            if (message.find("Batch Size (bytes):") != std::string::npos) {
                logged.push_back(message);
            }
        }
        if (level == ReportingLevelInfo) {
            ASSERT_EQ(logged.size(), 1U);
            const std::string tail = fmt::format(", Batch Size (bytes):, {}", batches()[0].size());
            EXPECT_TRUE(logged[0].ends_with(tail)) << logged[0];
            EXPECT_GT(logged[0].size(), tail.size());
        } else {
            EXPECT_TRUE(logged.empty());
        }
    }
}

// The statistic in a batch's Info message counts exactly the events the batch holds, as an
// event statistic given the same events puts it.
TEST_F(BatchSerializerTest, BatchStatisticCountsTheBatchsEvents) {
    reporting_.setLevel(ReportingLevelInfo);
    auto serializer = start();
    auto batch = batchOf(file(), registry(), file());
    serializer->consumeBatch(batch);
    serializer->finish();
    ASSERT_EQ(batches().size(), 1U);

    telemetry::EventsStatistic expected;
    for (auto& event : batchOf(file(), registry(), file())) {
        expected.consume(event.get());
    }
    std::vector<std::string> logged;
    for (const std::string& message : reporting_.messagesAt(ReportingLevelInfo)) {
        if (message.find("Batch Size (bytes):") != std::string::npos) {
            logged.push_back(message);
        }
    }
    EXPECT_EQ(logged,
              (std::vector<std::string>{fmt::format("{}, Batch Size (bytes):, {}",
                                                    expected.toString(), batches()[0].size())}));
}

// Events lost upstream (a full queue dropped them) are told in the statistics line of the next
// batch, and only there.
TEST_F(BatchSerializerTest, LostEventsAreToldInTheNextBatchsStatistics) {
    reporting_.setLevel(ReportingLevelInfo);
    utils::takeLostEvents();
    auto serializer = start();
    utils::addLostEvents(7);
    for (int i = 0; i < 2; ++i) {
        auto batch = batchOf(file());
        serializer->consumeBatch(batch);
        serializer->finish();
    }
    std::vector<std::string> logged;
    for (const std::string& message : reporting_.messagesAt(ReportingLevelInfo)) {
        if (message.find("Batch Size (bytes):") != std::string::npos) {
            logged.push_back(message);
        }
    }
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find(", Lost Events:, 7, Batch Size (bytes):"), std::string::npos)
        << logged[0];
    EXPECT_EQ(logged[1].find("Lost Events"), std::string::npos) << logged[1];
}

// The statistics sampler and other readers of the log take the fields of a statistics line by
// position: a line with every optional part (a far-future event, lost events, the batch size)
// keeps each field where a line without them has it, and the batch size last.
TEST_F(BatchSerializerTest, AStatisticsLineWithEveryOptionalPartKeepsItsFieldPositions) {
    reporting_.setLevel(ReportingLevelInfo);
    utils::takeLostEvents();
    auto serializer = start();
    utils::addLostEvents(7);
    const BaseEvent::Timestamp future =
        std::chrono::time_point_cast<BaseEvent::Timestamp::duration>(utils::systemNow() +
                                                                     std::chrono::hours(72));
    std::vector<std::unique_ptr<BaseEvent>> batch;
    batch.push_back(makeSample<FileIoCreateEvent>(event_samples::makeProcessRecord(), future));
    serializer->consumeBatch(batch);
    serializer->finish();
    ASSERT_EQ(batches().size(), 1U);
    std::string line;
    for (const std::string& message : reporting_.messagesAt(ReportingLevelInfo)) {
        if (message.find("Batch Size (bytes):") != std::string::npos) {
            line = message;
        }
    }
    const std::vector<std::string> fields = utils::splitString(line, ',');
    ASSERT_EQ(fields.size(), 70U) << line;
    EXPECT_EQ(fields[0], "Events Statistics");
    const char* const heads[] = {" From:", " To:", " Duration (s):", " Events Per Second:"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fields[1 + 2 * i], heads[i]);
    }
    for (unsigned i = 0; i < telemetry::kStatisticsCounterCount; ++i) {
        EXPECT_EQ(fields[9 + 2 * i], fmt::format(" {}:", telemetry::EventsStatistic::getName(i)));
        EXPECT_EQ(fields[10 + 2 * i].substr(0, 1), " ");
    }
    EXPECT_EQ(fields[65].rfind(" Encountered invalid event timestamp: ", 0), 0U) << fields[65];
    EXPECT_EQ(fields[66], " Lost Events:");
    EXPECT_EQ(fields[67], " 7");
    EXPECT_EQ(fields[68], " Batch Size (bytes):");
    EXPECT_EQ(fields[69], fmt::format(" {}", batches()[0].size()));
}

// Every processing-state change starts a segment, and the state leads each of its batches; a
// state with nothing after it is kept for the next pass.
TEST_F(BatchSerializerTest, CutsASegmentAtEveryProcessingStateChange) {
    auto serializer = start();
    auto batch = batchOf(file(), state(1), state(2), file(), file(), state(3), file(), state(4));
    serializer->consumeBatch(batch);
    serializer->finish();
    EXPECT_EQ(records(), (Records{{"file"}, {"state 2", "file", "file"}, {"state 3", "file"}}));

    auto later = batchOf(file());
    serializer->consumeBatch(later);
    serializer->finish();
    EXPECT_EQ(records().back(), (std::vector<std::string>{"state 4", "file"}));
}

// A state's place holds across the batches of one pass, behind the summed hit counts that lead
// the pass and without the machine data folded out of it.
TEST_F(BatchSerializerTest, StatesQueuedOverSeveralBatchesCutThePassWhereTheyCame) {
    auto serializer = start();
    auto first = batchOf(hits(1, false, true, 3), file(), machine(5, 0), state(1));
    auto second = batchOf(registry(), state(2), file(), nullptr, file());
    serializer->consumeBatch(first);
    serializer->consumeBatch(second);
    serializer->finish();
    EXPECT_EQ(records(), (Records{{"machine scanner 5 hips 0", "hits 1 false true 3", "file"},
                                  {"state 1", "machine scanner 5 hips 0", "registry"},
                                  {"state 2", "machine scanner 5 hips 0", "file", "file"}}));
}

// A batch is cut once its records pass the threshold, but never in front of a rule's result
// nor inside the block of summed hit counts; with threshold 0 a segment is one batch.
TEST_F(BatchSerializerTest, SizeCutKeepsRuleResultsWithTheirEvent) {
    struct Case {
        std::uint64_t threshold;
        Records expected;
    };
    const Case cases[] = {
        {0,
         {{"machine scanner 1 hips 0", "hits 1 false true 1", "hits 1 false true 1", "file",
           "alarm", "kill", "file", "file"}}},
        {1,
         {{"machine scanner 1 hips 0", "hits 1 false true 1", "hits 1 false true 1"},
          {"machine scanner 1 hips 0", "file", "alarm", "kill"},
          {"machine scanner 1 hips 0", "file"},
          {"machine scanner 1 hips 0", "file"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        batches_.clear();
        config_.batchRotationThreshold = c.threshold;
        auto serializer = start();
        auto process = event_samples::makeProcessRecord();
        // Two keys whose sums are written as two records of one block.
        auto batch = batchOf(machine(1, 0), hits(1, false, true, 1), hits(1, true, true, 1), file(),
                             makeSample<RuleActivatedAlarmEvent>(process, kTime),
                             makeSample<KillProcessEvent>(process, kTime), file(), file());
        serializer->consumeBatch(batch);
        serializer->finish();
        Records got = records();
        // The order of the summed keys is the map's: compare them as a set.
        for (auto& batchRecords : got) {
            for (auto& record : batchRecords) {
                if (record == "hits 1 true true 1") {
                    record = "hits 1 false true 1";
                }
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Rejected events are dropped (the filter forgets after each); a segment whose events are all
// dropped still yields its state's batch, unless the state is dropped too. Events that the
// filter does not apply to pass. A policy change reloads the filter.
TEST_F(BatchSerializerTest, LocalFilterDropsRejectedEvents) {
    auto filter = std::make_unique<RegistryDroppingFilter>();
    RegistryDroppingFilter* rules = filter.get();
    IPolicyChangeListener* registered = nullptr;
    EXPECT_CALL(machineState_, addListener(_)).WillOnce([&](IPolicyChangeListener* listener) {
        registered = listener;
    });
    auto serializer = start(std::move(filter));
    auto unfiltered = registry();
    unfiltered->stateFlag = false;
    auto batch = batchOf(registry(), file(), std::move(unfiltered), state(1), registry());
    serializer->consumeBatch(batch);
    serializer->finish();
    EXPECT_EQ(records(), (Records{{"file", "registry"}, {"state 1"}}));
    EXPECT_EQ(rules->cacheClears, 2);

    rules->dropStates = true;
    auto dropped = batchOf(registry());
    serializer->consumeBatch(dropped);
    serializer->finish();
    EXPECT_EQ(batches().size(), 2U);

    ASSERT_EQ(registered, serializer.get());
    registered->onPolicyChanged();
    EXPECT_EQ(rules->reloads, 1);
    EXPECT_CALL(machineState_, removeListener(registered));
    serializer.reset();
}

// The after-write consumer is given what each batch writes, in the order written: the machine
// data and the state again at every batch the segment opens (also the one opened after the last
// event, which holds nothing and is not sent), never a dropped event. It has had all of a
// segment's events by the time the segment's first batch reaches the uploader. Enough events
// that the consumer's share arrives in several runs, the last of them short.
TEST_F(BatchSerializerTest, AfterWriteSeesEveryWrittenEventInOrderBeforeTheUpload) {
    constexpr int kFiles = 70;
    config_.batchRotationThreshold = 1;
    std::vector<std::size_t> seenAtUpload;
    ON_CALL(uploader_, addBatch(_)).WillByDefault([this, &seenAtUpload](const std::string& batch) {
        std::lock_guard lock(mutex_);
        batches_.push_back(batch);
        seenAtUpload.push_back(afterWrite_->seenCount());
    });
    auto serializer = start(std::make_unique<RegistryDroppingFilter>());
    IOwnedBatchEventsConsumer::Batch batch = batchOf(machine(1, 0), state(7));
    for (int i = 0; i < kFiles; ++i) {
        batch.push_back(file());
        batch.push_back(registry());
    }
    serializer->consumeBatch(batch);
    serializer->finish();

    std::vector<std::string> expected;
    Records expectedBatches;
    for (int i = 0; i < kFiles; ++i) {
        expected.insert(expected.end(), {"machine", "state", "file"});
        expectedBatches.push_back({"state 7", "machine scanner 1 hips 0", "file"});
    }
    expected.insert(expected.end(), {"machine", "state"});
    EXPECT_EQ(afterWrite_->seen, expected);
    EXPECT_EQ(records(), expectedBatches);
    EXPECT_EQ(seenAtUpload, std::vector<std::size_t>(kFiles, expected.size()));
}

// A written event's process record lives to the end of its segment: the converters behind the
// after-write consumer read which children of a parent are still alive, so releasing a segment's
// events (and with them the last references to a process) before the segment ends would change
// what later records say of the parent. A parent still lists the child whose only events came
// first at every later event, runs later; after the pass nothing holds the child. Events of each
// kind the path makes most of (file, process, module, connection).
TEST_F(BatchSerializerTest, WrittenEventsKeepTheirProcessesToTheSegmentsEnd) {
    const std::shared_ptr<ProcessInfo> parent = test_support::makeProcess(700, L"/bin/parent");
    std::weak_ptr<ProcessInfo> watched;
    IOwnedBatchEventsConsumer::Batch batch;
    {
        auto child = test_support::makeProcess(701, L"/bin/child");
        child->setParent(parent, 16);
        parent->addChild(child);
        watched = child;
        batch.push_back(makeSample<FileIoReadWriteEvent>(child, kTime));
        batch.push_back(makeSample<ProcessEvent>(child, kTime));
        batch.push_back(makeSample<DllLoadEvent>(child, kTime));
        batch.push_back(makeSample<TcpIpEvent>(child, kTime));
    }
    constexpr int kParentEvents = 150;
    for (int i = 0; i < kParentEvents; ++i) {
        batch.push_back(makeSample<FileIoReadWriteEvent>(parent, kTime));
    }
    auto afterWrite = std::make_unique<ChildrenWatchingConsumer>(parent);
    ChildrenWatchingConsumer* consumer = afterWrite.get();
    auto serializer = startWith(std::move(afterWrite));
    serializer->consumeBatch(batch);
    serializer->finish();

    EXPECT_EQ(consumer->seen, std::vector<int>(4 + kParentEvents, 1));
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(watched.expired());
    int children = 0;
    parent->forEachChild([&](const ProcessInfo&) { ++children; });
    EXPECT_EQ(children, 0);
}

// A segment that fails loses its batches, but the after-write consumer has had what the
// event-log writer wrote before the failure, in order, and nothing twice: all events before a
// failing filter, and the events up to its own failure when the consumer fails. Later passes go
// out as before.
TEST_F(BatchSerializerTest, FailedSegmentLeavesAfterWriteWithWhatWasWritten) {
    struct Case {
        const char* name;
        int filterFailsAt;
        int consumerFailsAt;
        std::vector<std::string> seen;
    };
    // More events than a run holds, so that failures come both before and after a run went on.
    constexpr int kFiles = 70;
    const Case cases[] = {
        {"filter in the first run", 10, 0, std::vector<std::string>(9, "file")},
        {"filter in the second run", 66, 0, std::vector<std::string>(65, "file")},
        {"consumer", 0, 3, {"file", "file", "failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        batches_.clear();
        auto serializer = start(std::make_unique<FailingFilter>(c.filterFailsAt));
        afterWrite_->failAt = c.consumerFailsAt;
        IOwnedBatchEventsConsumer::Batch batch;
        for (int i = 0; i < kFiles; ++i) {
            batch.push_back(file());
        }
        serializer->consumeBatch(batch);
        serializer->finish();
        EXPECT_TRUE(batches().empty());
        EXPECT_EQ(afterWrite_->seen, c.seen);

        auto later = batchOf(file());
        serializer->consumeBatch(later);
        serializer->finish();
        EXPECT_EQ(records(), (Records{{"file"}}));
    }
}

// A pass starts by itself once the threshold of queued events and hit-count keys is reached;
// machine data does not count towards it.
TEST_F(BatchSerializerTest, ThresholdStartsAPass) {
    config_.uploadThreshold = 2;
    auto serializer = start();
    auto onlyMachine = batchOf(machine(1, 0), machine(2, 0));
    serializer->consumeBatch(onlyMachine);
    auto one = batchOf(hits(3, false, true, 1));
    serializer->consumeBatch(one);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(batches().empty());
    auto two = batchOf(file());
    serializer->consumeBatch(two);
    EXPECT_TRUE(upload_test::waitUntil([&] { return batches().size() == 1; }));
}

// Events queued before stop reach the uploader: before stop returns when shutdown must send
// everything, by the time the serializer is gone otherwise. finish after the thread has
// ended returns at once rather than waiting for a pass that never comes.
TEST_F(BatchSerializerTest, EventsQueuedBeforeStopReachTheUploader) {
    for (const bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous);
        batches_.clear();
        config_.synchronous = synchronous;
        auto serializer = start();
        auto batch = batchOf(file(), file());
        serializer->consumeBatch(batch);
        serializer->stop();
        if (synchronous) {
            EXPECT_EQ(records(), (Records{{"file", "file"}}));
            EXPECT_TRUE(serializer->finish());
        }
        serializer.reset();
        EXPECT_EQ(records(), (Records{{"file", "file"}}));
    }
}

}  // namespace
