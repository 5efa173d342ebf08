#pragma once
// Keeps the cloud reputation of known modules current in the background. Its thread, "Cloud
// Info Collector", asks the module store every `databaseUpdateInterval` which modules' cloud
// data is due, queries them in batches of at most `maxQueryQuota` and writes every answer
// through the module information cache, which persists it. A failed batch is dropped: its
// modules come back with the next refresh while the store still finds them stale.
//
// Thread safety: start, stop and waitUntilDrained belong to the start-up and shutdown thread;
// the worker is the only other thread. The store is asked for stale modules with the
// collector's lock held; cloud queries and cache updates run without it, so a stop is seen
// at the latest when the running batch ends. The collector borrows the log sink, cache, cloud
// client and store; they must outlive it. A collector is started at most once: a stopped one
// stays stopped. Destroying it stops it first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ETWMonitorCommon/Utility/SteadyTime.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

class ConfigurationManager;
class IModuleInfoCache;
class IModuleInfoStorage;
class IReporting;
namespace cloudutils {
class ICloudUtils;
}

// Section "Nimbra": Enabled, MaxQueryQuota, DatabaseUpdateInterval (seconds).
struct CloudInfoCollectorSettings {
    bool enabled = true;
    // Modules per batch; a setting below 1 is read as 1.
    std::int64_t maxQueryQuota = 1000;
    // Microseconds.
    std::int64_t databaseUpdateInterval = 900'000'000;
    // The shortest interval read() accepts, in microseconds; a shorter one is logged and raised.
    static constexpr std::int64_t kMinDatabaseUpdateInterval = 1'000'000;

    // Logs a quota it had to raise to `reporting` (may be null).
    static CloudInfoCollectorSettings read(const ConfigurationManager& configuration,
                                           IReporting* reporting);
};

class CloudInfoCollector {
public:
    using SystemClock = std::function<utils::TimePoint()>;

    // The system clock paces the refreshes and stamps the answers; the steady clock (null: the
    // real one) gives the answers' steady time. Pauses are waited out in real steady time.
    explicit CloudInfoCollector(SystemClock systemClock = &utils::systemNow,
                                const utils::steady_time::ITimeProvider* steadyClock = nullptr);
    ~CloudInfoCollector();
    CloudInfoCollector(const CloudInfoCollector&) = delete;
    CloudInfoCollector& operator=(const CloudInfoCollector&) = delete;

    // Reads the settings and starts the thread when enabled; true once started. A second start
    // changes nothing. `cache` may be null: answers are then not stored.
    bool start(IReporting* reporting, const ConfigurationManager& configuration,
               IModuleInfoCache* cache, cloudutils::ICloudUtils* cloud, IModuleInfoStorage* store);
    bool isStarted() const;
    // Joins the thread after the batch it may be running.
    void stop();
    // Wakes the thread and waits until no module is pending or a stop was requested (true),
    // or `timeout` passed (false).
    bool waitUntilDrained(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    void run();
    void runBatch(const std::vector<UniqueModuleIdentifier>& batch);

    SystemClock systemClock_;
    const utils::steady_time::ITimeProvider& steadyClock_;
    bool started_ = false;
    bool stopRequested_ = false;
    IReporting* reporting_ = nullptr;
    CloudInfoCollectorSettings settings_;
    std::unordered_set<UniqueModuleIdentifier> pending_;
    mutable std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::thread worker_;
    std::condition_variable drained_;
    cloudutils::ICloudUtils* cloud_ = nullptr;
    utils::TimePoint lastRefresh_{};
    IModuleInfoCache* cache_ = nullptr;
    IModuleInfoStorage* store_ = nullptr;
};
