// The periodic channel's rounds with the periods counted by the test: the first round at
// once, one per period after it, none while telemetry is off or the inner channel does not
// want documents, and a stop that ends a round before its next document.

#include "ETWMonitorCommon/telemetry/channels/TelemetryChannelPeriodic.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/telemetry/channels/ChannelTestSupport.h"
#include "ETWMonitorCommon/transport/UploadTestSupport.h"
#include "support/MockReporting.h"

namespace {

// Stands in for the clock: a wait ends when the channel is woken or the test lets one period
// pass. It records every wait, so the test knows when the thread is idle again.
class CountedPeriods {
public:
    telemetry::TelemetryChannelPeriodic::Wait wait() {
        return [this](std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                      std::chrono::seconds period, const std::function<bool()>& woken) {
            mutex_ = lock.mutex();
            wake_ = &wake;
            period_ = period;
            const int passed = passed_;
            ++waits_;
            wake.wait(lock, [&] { return woken() || passed_ != passed; });
        };
    }
    // Lets one period pass for the wait in progress.
    void pass() {
        std::lock_guard lock(*mutex_);
        ++passed_;
        wake_->notify_all();
    }
    // Waits until the thread entered its `count`-th wait.
    bool idleAfter(int count) {
        return upload_test::waitUntil([&] { return waits_.load() >= count; });
    }
    std::chrono::seconds period() const { return period_; }

private:
    std::mutex* mutex_ = nullptr;
    std::condition_variable* wake_ = nullptr;
    std::chrono::seconds period_{0};
    int passed_ = 0;  // guarded by the channel's mutex
    std::atomic<int> waits_{0};
};

class TelemetryChannelPeriodicTest : public ::testing::Test {
protected:
    std::unique_ptr<telemetry::TelemetryChannelPeriodic> start(
        const std::map<std::string, std::string>& values = {}) {
        for (const auto& [path, value] : values) {
            settings_.set(path, value);
        }
        configuration_ = settings_.make();
        return std::make_unique<telemetry::TelemetryChannelPeriodic>(
            &reporting_, configuration_.get(), &client_,
            std::make_unique<channel_test::RecordingChannel>(inner_), periods_.wait());
    }

    upload_test::UploadSettings settings_;
    std::unique_ptr<ConfigurationManager> configuration_;
    RecordingReporting reporting_;
    channel_test::ScriptedTelemetryClient client_;
    channel_test::ChannelRecord inner_;
    CountedPeriods periods_;
};

TEST_F(TelemetryChannelPeriodicTest, FirstRoundAtOnceThenOnePerPeriod) {
    client_.documents = {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"};
    inner_.results = {true, false, true};
    client_.testing = true;
    auto channel = start({{"Common.TelemetryCallbackTimeSec", "3600"}});
    ASSERT_TRUE(periods_.idleAfter(2));
    EXPECT_EQ(periods_.period(), std::chrono::seconds(3600));
    EXPECT_EQ(client_.collections, 1);
    EXPECT_EQ(inner_.received(), client_.documents);
    EXPECT_EQ(inner_.testingMarks, 1);
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelDebug),
              std::vector<std::string>{"Telemery metrics sent: 2/3"});

    periods_.pass();
    ASSERT_TRUE(periods_.idleAfter(3));
    EXPECT_EQ(client_.collections, 2);
    EXPECT_EQ(inner_.received().size(), 6U);
    channel.reset();
    EXPECT_EQ(client_.collections, 2);
}

TEST_F(TelemetryChannelPeriodicTest, NoRoundWhileTelemetryIsOffOrTheInnerChannelDeclines) {
    client_.documents = {"{}"};
    client_.metrics = 4;
    auto channel = start({{"Common.Telemetry", "false"}});
    ASSERT_TRUE(periods_.idleAfter(2));
    periods_.pass();
    ASSERT_TRUE(periods_.idleAfter(3));
    channel.reset();
    EXPECT_EQ(client_.collections, 0);
    EXPECT_EQ(client_.metricsCount(), 4U);  // still aggregating for a later round
    EXPECT_TRUE(inner_.received().empty());

    inner_.shouldSend = false;
    auto declined = start({{"Common.Telemetry", "true"}});
    ASSERT_TRUE(periods_.idleAfter(5));
    declined.reset();
    EXPECT_EQ(client_.collections, 0);
    EXPECT_TRUE(reporting_.lines.empty());
}

// The inner channel stops the channel while it sends the first document: the round ends
// there, logs no count, and the thread ends without another wait.
TEST_F(TelemetryChannelPeriodicTest, StopDuringARoundEndsItBeforeTheNextDocument) {
    client_.documents = {"{\"n\":1}", "{\"n\":2}"};
    telemetry::TelemetryChannelPeriodic* self = nullptr;
    std::mutex ready;
    std::unique_lock hold(ready);

    class StoppingChannel final : public telemetry::ITelemetryChannel {
    public:
        StoppingChannel(telemetry::TelemetryChannelPeriodic*& channel, std::mutex& ready,
                        std::vector<std::string>& sent, std::atomic<bool>& entered)
            : channel_(channel), ready_(ready), sent_(sent), entered_(entered) {}
        bool send(const std::string& document) override {
            entered_ = true;
            std::lock_guard wait(ready_);  // the test has set the pointer by then
            sent_.push_back(document);
            channel_->stop();
            return true;
        }

    private:
        telemetry::TelemetryChannelPeriodic*& channel_;
        std::mutex& ready_;
        std::vector<std::string>& sent_;
        std::atomic<bool>& entered_;
    };
    std::vector<std::string> sent;
    std::atomic<bool> entered{false};
    configuration_ = settings_.make();
    auto channel = std::make_unique<telemetry::TelemetryChannelPeriodic>(
        &reporting_, configuration_.get(), &client_,
        std::make_unique<StoppingChannel>(self, ready, sent, entered), periods_.wait());
    self = channel.get();
    // The round must have begun, or the destructor would stop the thread before it.
    ASSERT_TRUE(upload_test::waitUntil([&] { return entered.load(); }));
    hold.unlock();
    channel.reset();
    EXPECT_EQ(sent, std::vector<std::string>{"{\"n\":1}"});
    EXPECT_TRUE(reporting_.lines.empty());
    EXPECT_EQ(client_.collections, 1);
}

TEST_F(TelemetryChannelPeriodicTest, AFailedRoundIsLoggedAndTheNextOneStillRuns) {
    client_.throwOnCollect = true;
    auto channel = start();
    ASSERT_TRUE(periods_.idleAfter(2));
    EXPECT_EQ(periods_.period(), std::chrono::seconds(86400));
    EXPECT_EQ(reporting_.messagesAt(ReportingLevelError),
              std::vector<std::string>{"Telemetry data sending failure. the collector broke"});
    periods_.pass();
    ASSERT_TRUE(periods_.idleAfter(3));
    EXPECT_EQ(client_.collections, 2);
}

// Text sends and the testing mark reach the inner channel from the caller's thread.
TEST_F(TelemetryChannelPeriodicTest, ForwardsTextAndTheTestingMark) {
    auto channel = start({{"Common.Telemetry", "false"}});
    inner_.results = {false};
    EXPECT_FALSE(channel->send("{}"));
    channel->markTestingEnvironment();
    EXPECT_EQ(inner_.received(), std::vector<std::string>{"{}"});
    EXPECT_EQ(inner_.testingMarks, 1);
}

}  // namespace
