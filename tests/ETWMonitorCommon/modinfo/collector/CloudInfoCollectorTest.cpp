// The cloud info collector over a real module store (leveldb in a scratch folder) and the real
// cache, with a cloud client of the test's own.

#include "ETWMonitorCommon/modinfo/collector/CloudInfoCollector.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/cache/ModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ETWMonitorCommon/modinfo/storage/ModuleInfoStorageAgent.h"
#include "ETWMonitorCommon/transport/TransportTestSupport.h"
#include "server/MySQLException.h"
#include "support/Eventually.h"
#include "support/MockReporting.h"
#include "support/PythonOracle.h"

namespace {

constexpr std::int64_t kCollectorDay = 86'400'000'000;
// When the seeded records were obtained, and a month later, when they are due.
constexpr std::int64_t kSeededAt = 1'600'000'000'000'000;
const cloudutils::CloudData kSeededRecord(30, 2, cloudutils::CloudDetectionStatus{0}, 1000);
const cloudutils::CloudData kFreshRecord(60, 1, cloudutils::CloudDetectionStatus{0}, 10000);

UniqueModuleIdentifier collectorModule(std::uint32_t index) {
    std::array<std::uint8_t, 20> sha1{};
    sha1[0] = 0xC0;
    std::memcpy(sha1.data() + 1, &index, sizeof index);
    return UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>(sha1)), Sha256Hash());
}

// Answers every module with kFreshRecord but those it is told to leave out, or fails; records
// the size of every batch. While held, a query waits until it is released.
class StubCloudClient : public cloudutils::ICloudUtils {
public:
    std::int32_t queryBatch(
        std::span<const UniqueModuleIdentifier> ids,
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>* out) override {
        std::unique_lock lock(mutex_);
        batches_.push_back(ids.size());
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        if (result_ != 0) {
            return result_;
        }
        for (const UniqueModuleIdentifier& id : ids) {
            if (!(id == leftOut_)) {
                out->emplace(id, kFreshRecord);
            }
        }
        return 0;
    }

    std::vector<std::size_t> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    void failWith(std::int32_t result) {
        std::lock_guard lock(mutex_);
        result_ = result;
    }
    void leaveOut(const UniqueModuleIdentifier& id) {
        std::lock_guard lock(mutex_);
        leftOut_ = id;
    }
    void hold(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    bool waitForBatches(std::size_t count) {
        return test_support::eventually([&] { return batches().size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> batches_;
    std::int32_t result_ = 0;
    UniqueModuleIdentifier leftOut_;
    bool held_ = false;
};

// A cloud client whose answer cannot be stored: the server database refuses it, as a
// server-database store does while the batch writes.
class DatabaseFailingCloudClient : public cloudutils::ICloudUtils {
public:
    std::int32_t queryBatch(
        std::span<const UniqueModuleIdentifier>,
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData>*) override {
        throw dbc::my_sql::MySQLException("Lock wait timeout exceeded", "HY000", 1205,
                                          "UPDATE modules SET cloud_info = ?");
    }
};

class CloudInfoCollectorTest : public ::testing::Test {
protected:
    CloudInfoCollectorTest()
        : now_(kSeededAt + 30 * kCollectorDay),
          store_(std::make_shared<ModuleInfoStorageAgent>(
              &log_, boost::filesystem::path(dir_.path().string()), [this] { return clock(); })),
          cache_(4000, store_, nullptr, nullptr, [this] { return clock(); }),
          collector_([this] { return clock(); }) {}
    ~CloudInfoCollectorTest() override { collector_.stop(); }

    utils::TimePoint clock() const { return utils::toTimePoint(now_.load()); }

    void seed(std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            store_->storeNimbra(collectorModule(i),
                                TimedCloudData{kSeededRecord, utils::toTimePoint(kSeededAt), 0},
                                true);
        }
    }
    bool start(const std::map<std::string, std::string>& settings = {},
               cloudutils::ICloudUtils* cloud = nullptr) {
        configuration_ = settings_.make(ApplicationKind::Agent, settings);
        return collector_.start(&log_, *configuration_, &cache_, cloud ? cloud : &cloud_,
                                store_.get());
    }
    cloudutils::CloudData stored(std::uint32_t index) {
        const auto info = store_->load(collectorModule(index));
        return info && info->cloud ? info->cloud->data : cloudutils::CloudData();
    }
    std::size_t loggedCount(const std::string& prefix) const {
        std::size_t count = 0;
        for (const std::string& line : log_.messages()) {
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    test_support::TempDir dir_;
    RecordingReporting log_;
    std::atomic<std::int64_t> now_;
    std::shared_ptr<ModuleInfoStorageAgent> store_;
    ModuleInfoCache cache_;
    StubCloudClient cloud_;
    transport_test::TestConfiguration settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    CloudInfoCollector collector_;
};

TEST_F(CloudInfoCollectorTest, StaleModulesAreAskedInBatchesOfTheQuotaAndStoredThroughTheCache) {
    seed(2500);
    ASSERT_TRUE(start());
    EXPECT_TRUE(collector_.isStarted());
    ASSERT_TRUE(cloud_.waitForBatches(1));
    EXPECT_TRUE(collector_.waitUntilDrained());
    EXPECT_EQ(cloud_.batches(), (std::vector<std::size_t>{1000, 1000, 500}));
    for (const std::uint32_t index : {0u, 1234u, 2499u}) {
        EXPECT_EQ(stored(index), kFreshRecord) << index;
    }
    EXPECT_EQ(loggedCount("Nimbra info collector has started"), 1u);
    EXPECT_EQ(loggedCount("Successfully received cloud information about 1000 modules. 0 modules "
                          "were unrecognized. Database updated in "),
              2u);
    EXPECT_EQ(loggedCount("Nimbra server responded in 0s"), 3u);
    // Fresh now: a later refresh finds nothing due.
    std::unordered_set<UniqueModuleIdentifier> due;
    store_->getModulesWithStaleNimbraInfo(&due);
    EXPECT_TRUE(due.empty());
}

TEST_F(CloudInfoCollectorTest, AFailedBatchIsDroppedAndAskedAgainOnlyAfterTheNextRefresh) {
    seed(3);
    cloud_.failWith(5000);
    ASSERT_TRUE(start({{"Nimbra.DatabaseUpdateInterval", "1"}, {"Nimbra.MaxQueryQuota", "2"}}));
    ASSERT_TRUE(cloud_.waitForBatches(2));
    EXPECT_TRUE(collector_.waitUntilDrained());
    EXPECT_EQ(loggedCount("Failed to collect data from cloud: 0x1388"), 2u);
    EXPECT_EQ(stored(0), kSeededRecord);

    // The thread wakes every second, but the refresh waits for the system clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(cloud_.batches().size(), 2u);
    cloud_.failWith(0);
    now_ += 2'000'000;
    ASSERT_TRUE(cloud_.waitForBatches(4));
    EXPECT_TRUE(collector_.waitUntilDrained());
    EXPECT_EQ(cloud_.batches(), (std::vector<std::size_t>{2, 1, 2, 1}));
    EXPECT_EQ(stored(2), kFreshRecord);
}

// A database error of a batch is logged as the data layer logs SQL errors, with the statement.
TEST_F(CloudInfoCollectorTest, ADatabaseErrorOfABatchIsLoggedWithItsStatement) {
    seed(1);
    DatabaseFailingCloudClient cloud;
    ASSERT_TRUE(start({}, &cloud));
    EXPECT_TRUE(test_support::eventually([&] {
        return loggedCount(
                   "Sql error 1205. HY000 Lock wait timeout exceeded. Failing statement: "
                   "'UPDATE modules SET cloud_info = ?'") == 1;
    }));
    EXPECT_TRUE(collector_.waitUntilDrained());
    EXPECT_EQ(loggedCount("Cloud info collection failure"), 0u);
}

// An interval of 0 or below would rescan the store and ask the cloud again at every wake-up;
// it is raised to the minimum, with a line in the log.
TEST_F(CloudInfoCollectorTest, AnIntervalBelowTheMinimumIsRaisedAndLogged) {
    seed(3);
    cloud_.failWith(5000);
    ASSERT_TRUE(start({{"Nimbra.DatabaseUpdateInterval", "0"}, {"Nimbra.MaxQueryQuota", "2"}}));
    EXPECT_EQ(loggedCount("CloudInfoCollector: Nimbra.DatabaseUpdateInterval 0s is below 1s; "
                          "using 1s"),
              1u);
    ASSERT_TRUE(cloud_.waitForBatches(2));
    EXPECT_TRUE(collector_.waitUntilDrained());
    // The thread wakes every second; the system clock stands still, so nothing is due again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(cloud_.batches().size(), 2u);

    const auto negative =
        settings_.make(ApplicationKind::Agent, {{"Nimbra.DatabaseUpdateInterval", "-5"}});
    EXPECT_EQ(CloudInfoCollectorSettings::read(*negative, nullptr).databaseUpdateInterval,
              CloudInfoCollectorSettings::kMinDatabaseUpdateInterval);
}

TEST_F(CloudInfoCollectorTest,
       AQuotaBelowOneQueriesOneModuleAtATimeAndUnansweredModulesKeepTheirData) {
    seed(2);
    cloud_.leaveOut(collectorModule(1));
    ASSERT_TRUE(start({{"Nimbra.MaxQueryQuota", "0"}}));
    EXPECT_EQ(loggedCount("CloudInfoCollector: Nimbra.MaxQueryQuota 0 is below 1"), 1u);
    ASSERT_TRUE(cloud_.waitForBatches(1));
    EXPECT_TRUE(collector_.waitUntilDrained());
    EXPECT_EQ(cloud_.batches(), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(stored(0), kFreshRecord);
    EXPECT_EQ(stored(1), kSeededRecord);
}

TEST_F(CloudInfoCollectorTest, ADisabledCollectorCountsAsStartedAndNeverQueries) {
    seed(1);
    ASSERT_TRUE(start({{"Nimbra.Enabled", "false"}}));
    EXPECT_TRUE(collector_.isStarted());
    EXPECT_EQ(loggedCount("Nimbra info collector is disabled"), 1u);
    EXPECT_TRUE(collector_.waitUntilDrained());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(cloud_.batches().empty());
    collector_.stop();
    EXPECT_FALSE(collector_.isStarted());
}

TEST_F(CloudInfoCollectorTest, ASecondStartKeepsTheFirstClientAndSettings) {
    seed(1);
    cloud_.hold(true);
    ASSERT_TRUE(start());
    StubCloudClient other;
    EXPECT_TRUE(start({{"Nimbra.Enabled", "false"}}, &other));
    EXPECT_EQ(loggedCount("Nimbra info collector is disabled"), 0u);
    cloud_.hold(false);
    ASSERT_TRUE(cloud_.waitForBatches(1));
    EXPECT_TRUE(collector_.waitUntilDrained());
    EXPECT_TRUE(other.batches().empty());
}

TEST_F(CloudInfoCollectorTest, StopEndsALongWaitAtOnceAndABatchWhenItEnds) {
    ASSERT_TRUE(start());  // nothing due: the thread waits for the 900-second interval
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = std::chrono::steady_clock::now();
    collector_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(collector_.isStarted());
    EXPECT_TRUE(collector_.waitUntilDrained(std::chrono::milliseconds(0)));

    CloudInfoCollector second([this] { return clock(); });
    seed(3);
    cloud_.hold(true);
    configuration_ = settings_.make(ApplicationKind::Agent, {{"Nimbra.MaxQueryQuota", "1"}});
    ASSERT_TRUE(second.start(&log_, *configuration_, &cache_, &cloud_, store_.get()));
    ASSERT_TRUE(cloud_.waitForBatches(1));
    EXPECT_FALSE(second.waitUntilDrained(std::chrono::milliseconds(50)));
    auto stopped = std::async(std::launch::async, [&] { second.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    cloud_.hold(false);
    stopped.get();
    EXPECT_EQ(cloud_.batches().size(), 1u);
}

}  // namespace
