// The metadata collector with a clock of the test's own, a real collecting pool, a fake
// endpoint product and a cloud client of the test's own; its cloud packets are read back with
// the agent's raw-packet reader.

#include "ETWMonitorCommon/modinfo/collector/MetadataCollector.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/ThreadPool.h"
#include "ETWMonitorCommon/acquisition/RawPacketReading.h"
#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ETWMonitorCommon/telemetry/SampleMetric.h"
#include "support/MockEndpoint.h"
#include "support/MockReporting.h"
#include "support/MockTelemetry.h"

namespace {

using ::testing::_;
using DurationSample = telemetry::Sample<std::chrono::duration<double>>;

// The test clock counts microseconds since the epoch, so this start divided by kSecond gives the
// 1'700'000'000 whole seconds expected in the packet's coarse timestamp.
constexpr std::int64_t kCollectorStart = 1'700'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000;

// Different indexes give different modules: the index fills the first four bytes of the SHA-1 and
// the last byte is fixed. Index 2 therefore shows up in the log as 02, zeros, then 5A. Without
// withSha256 the SHA-256 stays default-constructed, which the log prints as <EMPTY>.
UniqueModuleIdentifier metadataModule(std::uint32_t index, bool withSha256 = false) {
    std::array<std::uint8_t, 20> sha1{};
    std::memcpy(sha1.data(), &index, sizeof index);
    sha1[19] = 0x5A;
    Sha256Hash sha256;
    if (withSha256) {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(0xB2);
        std::memcpy(bytes.data(), &index, sizeof index);
        sha256 = Sha256Hash(StaticBufferHash<32>(bytes));
    }
    return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1)), sha256);
}

// Answers with the record it holds, if any, after moving the test's clock on.
class TimedCloudStub : public cloudutils::ICloudUtils {
public:
    explicit TimedCloudStub(std::atomic<std::int64_t>& now) : now_(now) {}
    // With a record set, this gives the same one to each id asked for and returns 0. Without one
    // it returns 5000 and leaves out untouched, which the collector logs as failed.
    std::int32_t queryBatch(
        std::span<const UniqueModuleIdentifier> ids,
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>* out) override {
        // The clock moves before the answer is given, so the collector sees the query last exactly
        // this long. The clock is atomic because this runs on the pool's worker while the test
        // thread also uses it.
        now_ += takes;
        if (answer) {
            for (const UniqueModuleIdentifier& id : ids) {
                out->emplace(id, *answer);
            }
        }
        return answer ? 0 : 5000;
    }
    // Plain fields without a lock: a test may change them only before queuing a request or after
    // drain(), when the worker is not in queryBatch.
    std::optional<cloudutils::CloudData> answer;
    std::int64_t takes = 0;

private:
    // Held by reference, so the clock has to outlive the stub; the fixture declares now_ ahead of
    // cloud_ for that.
    std::atomic<std::int64_t>& now_;
};

// Keeps a copy of each packet's bytes, so a test can read them after the packet itself is gone.
// The using declaration keeps the base's other process overloads visible, which the override below
// would otherwise hide.
class CapturingPacketProcessor : public RawPacketsProcessor {
public:
    CapturingPacketProcessor() : RawPacketsProcessor(nullptr) {}
    using RawPacketsProcessor::process;
    bool process(const CRawPacket& packet) override {
        std::lock_guard lock(mutex);
        packets.emplace_back(packet.GetData(), packet.GetData() + packet.GetLength());
        return true;
    }
    // Guards packets against concurrent process calls. The tests read packets without it, which is
    // sound only once drain() has returned.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> packets;
};

// The attribute ids of a packet in their order.
std::vector<std::uint32_t> attributeOrder(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> ids;
    std::size_t at = 0;
    // The stored length covers the payload alone, so each step adds the header size to it. The
    // walk ends when less than a whole header remains; a length reaching past the end also ends
    // it, after that attribute's id was listed.
    while (at + hv::kAttributeHeaderSize <= bytes.size()) {
        std::uint32_t id = 0;
        std::uint32_t length = 0;
        std::memcpy(&id, bytes.data() + at, 4);
        std::memcpy(&length, bytes.data() + at + 4, 4);
        ids.push_back(id);
        at += hv::kAttributeHeaderSize + length;
    }
    return ids;
}

class MetadataCollectorTest : public ::testing::Test {
protected:
    // The collector gets raw pointers to its neighbours and a callback that reads now_, so those
    // members are declared before it. The pool is built here but not started, which lets a test
    // queue several requests before the first one runs.
    MetadataCollectorTest()
        : now_(kCollectorStart),
          cloud_(now_),
          collector_(createMetadataCollector(&log_, &endpoint_, &cloud_, true, &telemetry_,
                                             [this] { return utils::toTimePoint(now_.load()); })),
          pool_(
              "Collecting Pool", [] { return std::uint32_t{4294967295U}; },
              IMetadataCollector::Pool::defaultConcurrentTasksLimitPerTagCbk(), 0) {}
    // A destructor's body runs before the members are destroyed, so the pool is stopped while the
    // collector and the mocks its tasks use still exist.
    ~MetadataCollectorTest() override { pool_.stop(); }

    void startPool() { pool_.start(createThreadWorker, 1); }
    // Every task queued before has run: one worker takes them in order.
    void drain() {
        // The marker goes to the tail and its future becomes ready when the worker reaches it.
        // startPool() must have been called first, or nothing would run the marker and the wait
        // would not end.
        auto marker = IMetadataCollector::Pool::makeTask(pool_.defaultTag(), [] { return 0; });
        pool_.addTask(TaskPlacement::Tail, std::move(marker.first));
        marker.second.wait();
    }
    // Returns whether the collector queued the request, not whether the collection worked; the
    // outcome shows only in the log after drain(). The callback captures stillNeeded by value
    // because it can run on the worker after this method has returned.
    bool collectMetadata(const UniqueModuleIdentifier& id,
                         std::optional<std::wstring> path = std::wstring(L"/bin/ls"),
                         bool stillNeeded = true) {
        return collector_->collectMetadata(
            id, path, [stillNeeded](const UniqueModuleIdentifier&) { return stillNeeded; }, &pool_,
            nullptr);
    }
    // Compares whole lines, so a message with a different hash, path or result is not counted.
    std::size_t logged(const std::string& line) const {
        const auto lines = log_.messages();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    RecordingReporting log_;
    std::atomic<std::int64_t> now_;
    ::testing::NiceMock<MockEndpointClient> endpoint_;
    TimedCloudStub cloud_;
    MockTelemetryClient telemetry_;
    CapturingPacketProcessor packets_;
    std::unique_ptr<IMetadataCollector> collector_;
    IMetadataCollector::Pool pool_;
};

// Metadata may be asked for again after 900 seconds and cloud data after 300, each with its own
// timer. The steps run at 0, 899, 900, 900, 1199, 1200 and 1499 seconds: metadata is taken at 0
// and 900, cloud data at 900 and 1200. The refusal at 899 does not restart the wait, as 900 is
// accepted.
TEST_F(MetadataCollectorTest, RequestsOfAModuleAreThrottledPerKindFromWhenTheyBegan) {
    startPool();
    const UniqueModuleIdentifier module = metadataModule(1);
    // Two of the four metadata steps are accepted, and a refused one must not reach the endpoint.
    EXPECT_CALL(endpoint_, extractMetadataFromFile(_, _)).Times(2);
    const struct {
        std::int64_t after;
        bool metadata;
        bool queued;
    } steps[] = {
        {0, true, true},     {899, true, false}, {1, true, true},    {0, false, true},
        {299, false, false}, {1, false, true},   {299, true, false},
    };
    for (const auto& step : steps) {
        now_ += step.after * kSecond;
        SCOPED_TRACE((now_ - kCollectorStart) / kSecond);
        EXPECT_EQ(step.metadata ? collectMetadata(module)
                                : collector_->collectNimbra(module, &pool_, &packets_),
                  step.queued);
        // The request has to run at this step's time, before the next step moves the clock,
        // because the wait is counted from when it began.
        drain();
    }
}

// The pool is not yet started, so all three requests are queued: a module's time is marked when a
// task runs, not when it is queued. The first task is no longer needed and leaves no mark, the
// second asks and marks, and the third finds that mark and does nothing.
TEST_F(MetadataCollectorTest, OfTwoQueuedRequestsOnlyTheFirstAsksAndAnUnneededOneMarksNothing) {
    const UniqueModuleIdentifier module = metadataModule(2);
    EXPECT_TRUE(collectMetadata(module, std::wstring(L"/opt/first"), false));
    EXPECT_TRUE(collectMetadata(module, std::wstring(L"/opt/second")));
    EXPECT_TRUE(collectMetadata(module, std::wstring(L"/opt/third")));
    // Expectations are set before startPool(), since the worker may take the first task at once.
    EXPECT_CALL(endpoint_, invalidateMetadataCache(module)).Times(1);
    EXPECT_CALL(endpoint_, extractMetadataFromFile(_, _))
        .WillOnce([](const char* path, std::size_t length) {
            EXPECT_EQ(std::string(path, length), "/opt/second");
        });
    startPool();
    drain();
    EXPECT_EQ(logged("Requesting metadata for sha1: 020000000000000000000000000000000000005A, "
                     "sha256: <EMPTY> (/opt/second): ok"),
              1u);
}

TEST_F(MetadataCollectorTest, AProductErrorOrNoKnownFileIsLoggedAsFailed) {
    startPool();
    // The exception is thrown on the pool's worker. The collector has to turn it into a log line,
    // or the next request and the marker of drain() would not run.
    EXPECT_CALL(endpoint_, extractMetadataFromFile(_, _)).WillOnce([](const char*, std::size_t) {
        throw std::system_error(std::make_error_code(std::errc::timed_out));
    });
    EXPECT_TRUE(collectMetadata(metadataModule(3)));
    EXPECT_CALL(endpoint_, getFileIds(metadataModule(4)))
        .WillOnce(::testing::Return(std::vector<FidVid>{}));
    // Without a path the collector looks the file up by module through getFileIds. An empty list
    // leaves nothing to extract from, so the log shows [Unknown] and a failure.
    EXPECT_TRUE(collectMetadata(metadataModule(4), std::nullopt));
    drain();
    EXPECT_EQ(logged("Requesting metadata for sha1: 030000000000000000000000000000000000005A, "
                     "sha256: <EMPTY> (/bin/ls): failed"),
              1u);
    EXPECT_EQ(logged("Requesting metadata for sha1: 040000000000000000000000000000000000005A, "
                     "sha256: <EMPTY> ([Unknown]): failed"),
              1u);
}

// The loop makes 2001 modules, 100 to 2100, and still causes no reset. Module 100 is refused as a
// repeat, then the new module 99 finds more than 2000 times held and clears them. The clock stands
// still throughout, so only the reset explains why 100 is accepted at the end.
TEST_F(MetadataCollectorTest, MoreThan2000ModulesResetTheRequestTimes) {
    startPool();
    for (std::uint32_t i = 0; i <= 2000; ++i) {
        ASSERT_TRUE(collectMetadata(metadataModule(100 + i)));
    }
    drain();
    EXPECT_EQ(logged("Metadata collector cache has been reset"), 0u);
    EXPECT_FALSE(collectMetadata(metadataModule(100)));
    EXPECT_TRUE(collectMetadata(metadataModule(99)));
    // The reset happens inside the queued task, so it is visible only after the worker has run it.
    drain();
    EXPECT_EQ(logged("Metadata collector cache has been reset"), 1u);
    EXPECT_TRUE(collectMetadata(metadataModule(100)));
}

// Two requests run one after the other: the first is answered after 1.5 seconds, the second fails
// at once. Both must yield a packet and a duration, and the failed one only lacks the cloud
// attributes.
TEST_F(MetadataCollectorTest, TheCloudAnswerReachesTheParserAsAPacketAndItsDurationTelemetry) {
    startPool();
    const UniqueModuleIdentifier module = metadataModule(5, true);
    cloud_.answer = cloudutils::CloudData(30, 2, cloudutils::CloudDetectionStatus{1}, std::nullopt);
    cloud_.takes = 1'500'000;
    ASSERT_TRUE(collector_->collectNimbra(module, &pool_, &packets_));
    drain();
    // The worker is idle after drain(), so the stub can be switched to failing without a race.
    cloud_.answer.reset();
    cloud_.takes = 0;
    ASSERT_TRUE(collector_->collectNimbra(metadataModule(6), &pool_, &packets_));
    drain();
    // A fatal check, because the lines below index both packets.
    ASSERT_EQ(packets_.packets.size(), 2u);

    const std::vector<std::uint8_t>& answered = packets_.packets[0];
    EXPECT_EQ(attributeOrder(answered),
              (std::vector<std::uint32_t>{hv::ATT_MODULE_HASH_SHA1, hv::ATT_MODULE_HASH_SHA256,
                                          hv::ATT_EVENT_TYPE, hv::ATT_TIMESTAMP,
                                          hv::ATT_TIMESTAMP_HI_RESOLUTION,
                                          hv::ATT_MODULE_NB_REPUTATION, hv::ATT_MODULE_NB_AGE}));
    const CRawPacket packet(answered.data(), answered.size());
    const RawPacketReader reader(packet);
    std::array<std::uint8_t, 20> sha1{};
    std::array<std::uint8_t, 32> sha256{};
    ASSERT_TRUE(readRawPacketSha1(*reader.find(hv::ATT_MODULE_HASH_SHA1), sha1));
    ASSERT_TRUE(readRawPacketSha256(*reader.find(hv::ATT_MODULE_HASH_SHA256), sha256));
    EXPECT_EQ(UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1)),
                                     Sha256Hash(StaticBufferHash<32>(sha256))),
              module);
    EXPECT_EQ(requireRawPacketDword(reader, hv::ATT_EVENT_TYPE), hv::EVENT_METADATA_MODULE_NB_ONLY);
    utils::TimePoint stamped;
    // The packet carries the time the request began: the clock already stood 1.5 seconds later
    // when the answer came.
    ASSERT_TRUE(readRawPacketTime(reader, hv::ATT_TIMESTAMP_HI_RESOLUTION, stamped, true));
    EXPECT_EQ(stamped, utils::toTimePoint(kCollectorStart));
    EXPECT_EQ(requireRawPacketQword(reader, hv::ATT_TIMESTAMP),
              static_cast<std::uint64_t>(kCollectorStart / kSecond));
    EXPECT_EQ(readRawPacketDword(reader, hv::ATT_MODULE_NB_REPUTATION), 2u);
    EXPECT_EQ(readRawPacketDword(reader, hv::ATT_MODULE_NB_AGE), 30u);

    // An empty SHA-256 is left out rather than sent as zeros, and without an answer the reputation
    // and age are missing too.
    EXPECT_EQ(attributeOrder(packets_.packets[1]),
              (std::vector<std::uint32_t>{hv::ATT_MODULE_HASH_SHA1, hv::ATT_EVENT_TYPE,
                                          hv::ATT_TIMESTAMP, hv::ATT_TIMESTAMP_HI_RESOLUTION}));
    EXPECT_EQ(logged("Collecting nimbra info for sha1: 060000000000000000000000000000000000005A, "
                     "sha256: <EMPTY>: failed"),
              1u);

    const DurationSample* durations =
        telemetry_.find<DurationSample>("Agent/NimbraCompletionDuration");
    ASSERT_NE(durations, nullptr);
    // The failed query counts with a duration of 0, so the average is (1.5 + 0) / 2 = 0.75 while
    // sum and maximum stay 1.5.
    EXPECT_EQ(durations->count, 2);
    EXPECT_DOUBLE_EQ(durations->sum.count(), 1.5);
    EXPECT_DOUBLE_EQ(durations->max.count(), 1.5);
    EXPECT_DOUBLE_EQ(durations->avg.count(), 0.75);
    EXPECT_EQ(durations->outFields, DurationSample::kAvgField);
}

TEST_F(MetadataCollectorTest, MetadataArrivalIsTimedFromTheRequestOnly) {
    startPool();
    // No request for this module was made yet, so there is no start to measure from and no metric
    // may appear.
    collector_->notifyMetadataCollection(metadataModule(7), &pool_);
    drain();
    EXPECT_TRUE(telemetry_.metrics.empty());

    ASSERT_TRUE(collectMetadata(metadataModule(7)));
    // The request must have begun before the clock moves, or the 2.5 seconds would not be measured
    // in full.
    drain();
    now_ += 2'500'000;
    collector_->notifyMetadataCollection(metadataModule(7), &pool_);
    // The notification is handled on the pool as well, so the telemetry can be read only after
    // this.
    drain();
    const DurationSample* durations =
        telemetry_.find<DurationSample>("Agent/MetadataCompletionDuration");
    ASSERT_NE(durations, nullptr);
    EXPECT_EQ(durations->count, 1);
    EXPECT_DOUBLE_EQ(durations->avg.count(), 2.5);
}

}  // namespace
