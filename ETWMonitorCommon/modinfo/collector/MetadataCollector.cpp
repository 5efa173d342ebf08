#include "ETWMonitorCommon/modinfo/collector/MetadataCollector.h"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/ApplicationKind.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/RawPacketUtils.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/ThreadPool.h"
#include "ETWMonitorCommon/acquisition/RawPacketsProcessor.h"
#include "ETWMonitorCommon/modinfo/cloud/ICloudUtils.h"
#include "ETWMonitorCommon/telemetry/ITelemetryClient.h"
#include "ETWMonitorCommon/telemetry/SampleMetric.h"
#include "endpoint/IEndpointClient.h"
#include "libwardhook/tutils/RawPacketFormat.h"

namespace {

using DurationSampleMetric = telemetry::Metric<telemetry::Sample<std::chrono::duration<double>>>;

constexpr auto kMetadataRequestWindow = std::chrono::seconds(900);
constexpr auto kCloudRequestWindow = std::chrono::seconds(300);
constexpr std::size_t kMetadataSlot = 0;
constexpr std::size_t kCloudSlot = 1;
// More modules than this and the request times are forgotten.
constexpr std::size_t kMaxRequestEntries = 2000;

class MetadataCollector final : public IMetadataCollector {
public:
    MetadataCollector(IReporting* reporting, IEndpointClient* endpoint,
                      cloudutils::ICloudUtils* cloud, bool debugLogging,
                      telemetry::ITelemetryClient* telemetry,
                      std::function<utils::TimePoint()> clock)
        : reporting_(reporting),
          endpoint_(endpoint),
          cloud_(cloud),
          debugLogging_(debugLogging),
          telemetry_(telemetry),
          clock_(std::move(clock)) {}

    bool collectMetadata(const UniqueModuleIdentifier& id, const std::optional<std::wstring>& path,
                         StillNeeded&& stillNeeded, Pool* pool, RawPacketsProcessor*) override {
        const utils::TimePoint now = clock_();
        if (requestedWithin(id, kMetadataSlot, now, kMetadataRequestWindow)) {
            return false;
        }
        auto task = Pool::makeTask(pool->defaultTag(),
                                   [this, id, now, path, stillNeeded = std::move(stillNeeded)] {
                                       requestMetadata(id, now, path, stillNeeded);
                                       return 0;
                                   });
        pool->addTask(TaskPlacement::Tail, std::move(task.first));
        return true;
    }

    bool collectNimbra(const UniqueModuleIdentifier& id, Pool* pool,
                       RawPacketsProcessor* sink) override {
        const utils::TimePoint now = clock_();
        if (requestedWithin(id, kCloudSlot, now, kCloudRequestWindow)) {
            return false;
        }
        // Events wait for this answer: it goes before the queued work.
        auto task = Pool::makeTask(pool->defaultTag(), [this, id, now, sink] {
            requestCloudData(id, now, sink);
            return 0;
        });
        pool->addTask(TaskPlacement::Head, std::move(task.first));
        return true;
    }

    void notifyMetadataCollection(const UniqueModuleIdentifier& id, Pool* pool) override {
        utils::Duration elapsed{};
        {
            std::lock_guard lock(mutex_);
            const auto entry = requests_.find(id);
            if (entry == requests_.end() || !entry->second[kMetadataSlot]) {
                return;
            }
            elapsed = clock_() - *entry->second[kMetadataSlot];
        }
        auto task = Pool::makeTask(pool->defaultTag(), [this, elapsed] {
            recordDuration("MetadataCompletionDuration", elapsed);
            return 0;
        });
        pool->addTask(TaskPlacement::Tail, std::move(task.first));
    }

private:
    using RequestTimes = std::array<std::optional<utils::TimePoint>, 2>;

    bool requestedWithin(const UniqueModuleIdentifier& id, std::size_t slot, utils::TimePoint time,
                         utils::Duration window) {
        std::lock_guard lock(mutex_);
        return requestedWithinLocked(id, slot, time, window);
    }
    bool requestedWithinLocked(const UniqueModuleIdentifier& id, std::size_t slot,
                               utils::TimePoint time, utils::Duration window) const {
        const auto entry = requests_.find(id);
        return entry != requests_.end() && entry->second[slot] &&
               time - *entry->second[slot] < window;
    }

    // With the mutex held: false when another request of the window ran meanwhile.
    bool markRequestLocked(const UniqueModuleIdentifier& id, std::size_t slot,
                           utils::TimePoint time, utils::Duration window) {
        if (requestedWithinLocked(id, slot, time, window)) {
            return false;
        }
        if (requests_.size() > kMaxRequestEntries) {
            requests_.clear();
            logFormatted(reporting_, ReportingLevelDebug,
                         "Metadata collector cache has been reset");
        }
        requests_[id][slot] = time;
        return true;
    }

    void requestMetadata(const UniqueModuleIdentifier& id, utils::TimePoint requested,
                         const std::optional<std::wstring>& path, const StillNeeded& stillNeeded) {
        if (!stillNeeded(id)) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (!markRequestLocked(id, kMetadataSlot, requested, kMetadataRequestWindow)) {
                return;
            }
        }
        bool requestedOk = false;
        try {
            endpoint_->invalidateMetadataCache(id);
            const std::vector<std::wstring> candidates =
                path ? std::vector<std::wstring>{*path} : endpoint_->getFilePaths(id);
            for (const std::wstring& candidate : candidates) {
                try {
                    const std::string utf8 = utils::wideToUtf8(candidate);
                    endpoint_->extractMetadataFromFile(utf8.data(), utf8.size());
                    requestedOk = true;
                    break;
                } catch (const std::system_error&) {
                    // The next place the product knows the file by may do.
                }
            }
        } catch (const std::system_error&) {
        }
        if (debugLogging_) {
            logFormatted(reporting_, ReportingLevelDebug, "Requesting metadata for {} ({}): {}", id,
                         path ? utils::wideToUtf8(*path) : std::string("[Unknown]"),
                         requestedOk ? "ok" : "failed");
        }
    }

    void requestCloudData(const UniqueModuleIdentifier& id, utils::TimePoint requested,
                          RawPacketsProcessor* sink) {
        {
            std::lock_guard lock(mutex_);
            if (!markRequestLocked(id, kCloudSlot, requested, kCloudRequestWindow)) {
                return;
            }
        }
        std::optional<cloudutils::CloudData> answer;
        cloud_->query(id, &answer);
        recordDuration("NimbraCompletionDuration", clock_() - requested);

        // Also without an answer: the parser stops waiting for the module's cloud data.
        CRawPacket packet;
        if (const auto [sha1, length] = id.sha1Bytes(); sha1 != nullptr) {
            packet.AddAttribute(hv::ATT_MODULE_HASH_SHA1, sha1, length);
        }
        if (const auto [sha256, length] = id.sha256Bytes(); sha256 != nullptr) {
            packet.AddAttribute(hv::ATT_MODULE_HASH_SHA256, sha256, length);
        }
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, hv::EVENT_METADATA_MODULE_NB_ONLY);
        utils::rawpackets::addTimestamp(packet, requested);
        if (answer) {
            if (answer->reputation) {
                packet.AddAttributeDword(hv::ATT_MODULE_NB_REPUTATION, *answer->reputation);
            }
            if (answer->volume) {
                packet.AddAttributeQword(hv::ATT_MODULE_NB_VOLUME, *answer->volume);
            }
            if (answer->age) {
                packet.AddAttributeDword(hv::ATT_MODULE_NB_AGE, *answer->age);
            }
        }
        sink->process(packet);
        if (debugLogging_) {
            logFormatted(reporting_, ReportingLevelDebug, "Collecting nimbra info for {}: {}", id,
                         answer ? "ok" : "failed");
        }
    }

    void recordDuration(const char* name, utils::Duration elapsed) {
        if (telemetry_ == nullptr) {
            return;
        }
        std::call_once(applicationKindOnce_, [this] {
            applicationKind_ = applicationKindName(telemetry_->identification().application);
        });
        const double seconds = static_cast<double>(elapsed.count()) / 1000000;
        using Sample = telemetry::Sample<std::chrono::duration<double>>;
        const DurationSampleMetric metric(
            Sample::observation(Sample::Seconds(seconds), Sample::kAvgField));
        telemetry_->addMetric(fmt::format("{}/{}", applicationKind_, name), metric);
    }

    IReporting* reporting_;
    IEndpointClient* endpoint_;
    cloudutils::ICloudUtils* cloud_;
    bool debugLogging_;
    std::mutex mutex_;
    std::unordered_map<UniqueModuleIdentifier, RequestTimes> requests_;
    telemetry::ITelemetryClient* telemetry_;
    std::function<utils::TimePoint()> clock_;
    std::once_flag applicationKindOnce_;
    std::string applicationKind_;
};

}  // namespace

std::unique_ptr<IMetadataCollector> createMetadataCollector(
    IReporting* reporting, IEndpointClient* endpoint, cloudutils::ICloudUtils* cloud,
    bool debugLogging, telemetry::ITelemetryClient* telemetry,
    std::function<utils::TimePoint()> clock) {
    return std::make_unique<MetadataCollector>(reporting, endpoint, cloud, debugLogging, telemetry,
                                               std::move(clock));
}
