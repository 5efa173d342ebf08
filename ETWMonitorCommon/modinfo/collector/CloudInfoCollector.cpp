/*
 * Runs one worker thread that alternates between refilling a set of pending modules from the store
 * and working that set off in batches. start fixes the borrowed objects and settings before the
 * thread exists; run picks the batches and runBatch queries the cloud and passes the answers to
 * the cache. mutex_ guards the pending set and the stop flag, and is released just while a batch
 * runs or the worker sleeps. stop and waitUntilDrained talk to the worker through that state and
 * two condition variables.
 */
#include "ETWMonitorCommon/modinfo/collector/CloudInfoCollector.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/PlatformStubs.h"
#include "ETWMonitorCommon/Utility/SQLException.h"
#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ETWMonitorCommon/modinfo/storage/IModuleInfoStorage.h"
#include "libwardhook/tutils/SignalStack.h"
#include "server/sql/TemporaryTable.h"

namespace {

// "{}s{}ms" of an elapsed time: whole seconds, then the milliseconds beyond them.
std::pair<std::int64_t, std::int64_t> cloudCollectorSecondsAndMillis(utils::Duration elapsed) {
    // 2,345,678 microseconds give {2, 345}. The milliseconds are not padded, so 2,005,000 is
    // logged as "2s5ms".
    return {elapsed.count() / 1'000'000, (elapsed.count() / 1000) % 1000};
}

}  // namespace

CloudInfoCollectorSettings CloudInfoCollectorSettings::read(
    const ConfigurationManager& configuration, IReporting* reporting) {
    CloudInfoCollectorSettings settings;
    settings.enabled = configuration.getBool(L"Nimbra", L"Enabled", true);
    settings.maxQueryQuota = configuration.getInt(L"Nimbra", L"MaxQueryQuota", 1000);
    // Widened to 64 bits before the multiplication: from 2148 seconds on, the microseconds no
    // longer fit into 32 bits.
    settings.databaseUpdateInterval =
        std::int64_t{configuration.getInt(L"Nimbra", L"DatabaseUpdateInterval", 900)} * 1'000'000;
    if (settings.databaseUpdateInterval < kMinDatabaseUpdateInterval) {
        // At 0 or below the collector would rescan the store and query the cloud without pause.
        if (reporting != nullptr) {
            logFormatted(reporting, ReportingLevelError,
                         "CloudInfoCollector: Nimbra.DatabaseUpdateInterval {}s is below {}s; "
                         "using {}s",
                         settings.databaseUpdateInterval / 1'000'000,
                         kMinDatabaseUpdateInterval / 1'000'000,
                         kMinDatabaseUpdateInterval / 1'000'000);
        }
        settings.databaseUpdateInterval = kMinDatabaseUpdateInterval;
    }
    if (settings.maxQueryQuota < 1) {
        // A batch of no modules would never empty the pending set.
        if (reporting != nullptr) {
            logFormatted(reporting, ReportingLevelError,
                         "CloudInfoCollector: Nimbra.MaxQueryQuota {} is below 1; querying one "
                         "module per batch",
                         settings.maxQueryQuota);
        }
        settings.maxQueryQuota = 1;
    }
    return settings;
}

CloudInfoCollector::CloudInfoCollector(SystemClock systemClock,
                                       const utils::steady_time::ITimeProvider* steadyClock)
    : systemClock_(std::move(systemClock)),
      steadyClock_(utils::steady_time::providerOrDefault(steadyClock)) {
    pending_.max_load_factor(1.0f);
}

CloudInfoCollector::~CloudInfoCollector() {
    stop();
}

bool CloudInfoCollector::start(IReporting* reporting, const ConfigurationManager& configuration,
                               IModuleInfoCache* cache, cloudutils::ICloudUtils* cloud,
                               IModuleInfoStorage* store) {
    std::unique_lock lock(mutex_);
    if (started_) {
        return true;
    }
    cache_ = cache;
    store_ = store;
    reporting_ = reporting;
    settings_ = CloudInfoCollectorSettings::read(configuration, reporting);
    cloud_ = cloud;
    started_ = true;
    // A disabled collector still counts as started but has no thread. Its pending set stays empty,
    // so waitUntilDrained returns true at once and stop has nothing to join.
    if (!settings_.enabled) {
        logFormatted(reporting_, ReportingLevelInfo, "Nimbra info collector is disabled");
        return true;
    }
    // run() begins by taking mutex_, which is held here until start returns, so the worker sees
    // all the members set above.
    worker_ = std::thread(tutils::withSignalStack([this] { run(); }));
    logFormatted(reporting_, ReportingLevelInfo, "Nimbra info collector has started");
    return true;
}

bool CloudInfoCollector::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void CloudInfoCollector::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a thread between checking its wait condition and going to
        // sleep cannot miss the notification. The flag is never cleared, so a thread started later
        // would leave run() at its first check.
        stopRequested_ = true;
    }
    wakeUp_.notify_one();
    drained_.notify_all();
    // Joined without mutex_, which the worker has to take again after its batch; holding it here
    // would deadlock. After a join the thread is no longer joinable, so the destructor may call
    // stop again.
    if (worker_.joinable()) {
        worker_.join();
    }
    std::lock_guard lock(mutex_);
    started_ = false;
}

bool CloudInfoCollector::waitUntilDrained(std::chrono::milliseconds timeout) {
    wakeUp_.notify_one();
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // An empty set counts as drained even if the worker has not asked the store yet.
    return drained_.wait_until(lock, deadline,
                               [this] { return pending_.empty() || stopRequested_; });
}

void CloudInfoCollector::run() {
    utils::setCurrentThreadName("Cloud Info Collector");
    std::unique_lock lock(mutex_);
    while (!stopRequested_) {
        const utils::TimePoint now = systemClock_();
        // lastRefresh_ starts at the zero time point, so with a real system clock the first pass
        // refreshes at once.
        if ((now - lastRefresh_).count() >= settings_.databaseUpdateInterval) {
            try {
                store_->getModulesWithStaleNimbraInfo(&pending_);
            } catch (const dbc::SQLException& e) {
                reportSqlException(reporting_, e);
            } catch (const std::exception& e) {
                logFormatted(reporting_, ReportingLevelError, "Cloud info collection failure. {}",
                             e.what());
            }
            // Advanced after a failed refresh too, so a failing store is asked again after an
            // interval and not in a tight loop.
            lastRefresh_ = now;
        }
        // The pause is counted from here, not from the last refresh. With 900 s, a refresh at 0 s
        // and batches done at 10 s, the next pass finds 10 s elapsed, waits until 910 s and then
        // refreshes.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::microseconds(settings_.databaseUpdateInterval);
        wakeUp_.wait_until(lock, deadline, [this] { return stopRequested_ || !pending_.empty(); });
        // A stop ends the work after the running batch, however many are pending.
        while (!pending_.empty() && !stopRequested_) {
            // 2500 pending modules with a quota of 1000 make batches of 1000, 1000 and 500. The
            // count never exceeds the set's size, so the iterator below stays in range.
            const auto count = static_cast<std::size_t>(std::min<std::int64_t>(
                settings_.maxQueryQuota, static_cast<std::int64_t>(pending_.size())));
            std::vector<UniqueModuleIdentifier> batch;
            batch.reserve(count);
            for (auto it = pending_.begin(); batch.size() < count; ++it) {
                batch.push_back(*it);
            }
            lock.unlock();
            runBatch(batch);
            lock.lock();
            // Erased only after the batch, so waitUntilDrained does not report success while one
            // is running. Unanswered modules go too; otherwise this loop would ask for them again
            // without pause.
            for (const UniqueModuleIdentifier& id : batch) {
                pending_.erase(id);
            }
        }
        drained_.notify_all();
    }
}

// Called without mutex_. Standard exceptions are caught here, because one leaving the thread's
// function would terminate the process.
void CloudInfoCollector::runBatch(const std::vector<UniqueModuleIdentifier>& batch) {
    try {
        logFormatted(reporting_, ReportingLevelDebug, "Starting Nimbra info update");
        const utils::TimePoint asked = systemClock_();
        std::unordered_map<UniqueModuleIdentifier, cloudutils::CloudData> answers;
        answers.max_load_factor(1.0f);
        const std::int32_t result = cloud_->queryBatch(batch, &answers);
        // A non-zero code discards the whole batch, including answers the client did receive.
        if (result != 0) {
            store_->addPerformanceMeasurement();
            logFormatted(reporting_, ReportingLevelError,
                         "Failed to collect data from cloud: 0x{:X}", result);
            return;
        }
        const auto [responseSeconds, responseMillis] =
            cloudCollectorSecondsAndMillis(systemClock_() - asked);
        logFormatted(reporting_, ReportingLevelDebug, "Nimbra server responded in {}s{}ms",
                     responseSeconds, responseMillis);

        const utils::TimePoint updating = systemClock_();
        // The pointers refer to elements of batch and answers, neither of which changes before the
        // last use below.
        std::vector<std::pair<const UniqueModuleIdentifier*, const cloudutils::CloudData*>> kept;
        kept.reserve(batch.size());
        std::size_t unrecognized = 0;
        for (const UniqueModuleIdentifier& id : batch) {
            // The client leaves out modules it has no record for.
            const auto answer = answers.find(id);
            if (answer == answers.end()) {
                continue;
            }
            unrecognized += answer->second.isUnrecognized() ? 1 : 0;
            kept.emplace_back(&id, &answer->second);
        }
        if (cache_ != nullptr) {
            // One pair of times, taken after the response, stamps all answers of the batch. An
            // update that throws ends the loop, and the remaining answers are not stored.
            const utils::TimePoint systemTime = systemClock_();
            const std::int64_t steadyTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                steadyClock_.now().time_since_epoch())
                                                .count();
            for (const auto& [id, data] : kept) {
                cache_->updateModuleNimbra(*id, *data, systemTime, steadyTime, false);
            }
        }
        const auto [updateSeconds, updateMillis] =
            cloudCollectorSecondsAndMillis(systemClock_() - updating);
        // With 8 answers of which 3 are unrecognized, this logs 5 and 3. Batch ids come from a set
        // and are distinct, so the subtraction cannot wrap.
        logFormatted(reporting_, ReportingLevelDebug,
                     "Successfully received cloud information about {} modules. {} modules were "
                     "unrecognized. Database updated in {}s{}ms",
                     answers.size() - unrecognized, unrecognized, updateSeconds, updateMillis);
    } catch (const dbc::SQLException& e) {
        reportSqlException(reporting_, e);
    } catch (const std::exception& e) {
        logFormatted(reporting_, ReportingLevelError, "Cloud info collection failure. {}",
                     e.what());
    }
}
