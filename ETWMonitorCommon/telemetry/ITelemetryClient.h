#pragma once
// The in-process store of named telemetry metrics that components report to. Every client
// carries an identification (which application it runs in, and the machine as the
// telemetry service knows it), computed once on first use; a factory that throws is asked
// again on the next use. Clients lock themselves: any thread may report.
//
// A client keeps one metric per name: `addMetric` stores a copy under a new name or merges
// the metric into the one held (the caller keeps its own). `collect` first lets the
// attached collectors add their metrics, then returns the payloads a telemetry channel
// sends, and empties the client when asked to.

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ETWMonitorCommon/Utility/Lazy.h"
#include "ETWMonitorCommon/Utility/TelemetryIdentification.h"
#include "ETWMonitorCommon/telemetry/TelemetryMetrics.h"

namespace telemetry {

class ITelemetryCollector;

class ITelemetryClient {
public:
    using IdentificationFactory = std::function<TelemetryClientIdentification()>;

    explicit ITelemetryClient(IdentificationFactory factory)
        : identification_(std::move(factory)) {}
    virtual ~ITelemetryClient() = default;
    ITelemetryClient(const ITelemetryClient&) = delete;
    ITelemetryClient& operator=(const ITelemetryClient&) = delete;

    // The factory runs once, on the first call (an empty one throws std::bad_function_call).
    const TelemetryClientIdentification& identification() { return identification_.get(); }

    virtual std::size_t metricsCount() = 0;
    virtual void clear() = 0;
    // Nothing happens when no metric has the name.
    virtual void removeMetric(std::string_view name) = 0;
    // A developer or test configuration is in use, so what is sent is not a customer's.
    virtual bool isTestingEnvironment() = 0;
    // Stores a copy under a new name, or merges it into the metric held under that name.
    virtual void addMetric(std::string_view name, const MetricInterface& metric) = 0;
    // Takes the collector over; a client that collects nothing leaves it with the caller.
    virtual void addCollector(std::unique_ptr<ITelemetryCollector>&& collector) {
        static_cast<void>(collector);
    }
    // The same for a pointer to a collector class. Converted at the call, it would become a
    // temporary that owns the collector and destroys it when the client leaves it; converted
    // here, what the client leaves goes back into the caller's pointer.
    // (For a pointer to the interface itself the virtual form is the better match.)
    template <std::derived_from<ITelemetryCollector> Collector>
    void addCollector(std::unique_ptr<Collector>&& collector) {
        Collector* const given = collector.get();
        std::unique_ptr<ITelemetryCollector> handed(collector.release());
        addCollector(std::move(handed));
        if (handed != nullptr) {
            static_cast<void>(handed.release());
            collector.reset(given);
        }
    }
    // The payloads to send; the metrics are dropped afterwards when `clearAfterwards`.
    virtual std::vector<std::string> collect(bool clearAfterwards) = 0;
    // Takes over metrics sent as `json` by another client; false when this client does not.
    virtual bool merge(const std::string& json) = 0;

private:
    utils::SyncLazy<TelemetryClientIdentification> identification_;
};

// A source of metrics that a client asks at every collection. Collectors keep no state
// between collections and are owned by the client they are attached to.
class ITelemetryCollector {
public:
    virtual ~ITelemetryCollector() = default;
    // Adds the collector's metrics to `client`.
    virtual void collect(ITelemetryClient& client) = 0;
    // The collector's class name, for log messages.
    virtual const char* name() const = 0;
};

}  // namespace telemetry
