#pragma once
// The metadata collector of the raw-packet parser (IMetadataCollector.h): metadata requests
// go to the endpoint product, whose answer arrives later as a metadata packet; cloud queries
// go to the cloud client, and their answer is handed to the parser as an
// EVENT_METADATA_MODULE_NB_ONLY packet, also when nothing was learnt, so that waiting events
// are released. How long requests take is reported to telemetry as
// "<application kind>/MetadataCompletionDuration" and ".../NimbraCompletionDuration".
//
// Requests for one module are throttled: metadata once per 15 minutes, cloud data once per 5
// minutes, each counted from when the request began. The request times are forgotten all at
// once when more than 2000 modules are held.
//
// Thread safety: the queueing operations may run on any thread; the tasks run on the pool the
// caller passes and hold a plain pointer to the collector, so that pool must be stopped before
// the collector is destroyed. The collector's lock guards the request times only and is never
// held while calling the endpoint client, the cloud client, the packet processor or telemetry.

#include <functional>
#include <memory>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/modinfo/IMetadataCollector.h"

class IEndpointClient;
class IReporting;
namespace cloudutils {
class ICloudUtils;
}
namespace telemetry {
class ITelemetryClient;
}

// All pointers are borrowed; `telemetry` may be null (no durations). `clock` gives the system
// time of every request.
std::unique_ptr<IMetadataCollector> createMetadataCollector(
    IReporting* reporting, IEndpointClient* endpoint, cloudutils::ICloudUtils* cloud,
    bool debugLogging, telemetry::ITelemetryClient* telemetry,
    std::function<utils::TimePoint()> clock = &utils::systemNow);

// For configurations without collection: queues nothing.
class DummyIMetadataCollector final : public IMetadataCollector {
public:
    bool collectMetadata(const UniqueModuleIdentifier&, const std::optional<std::wstring>&,
                         StillNeeded&&, Pool*, RawPacketsProcessor*) override {
        return false;
    }
    bool collectNimbra(const UniqueModuleIdentifier&, Pool*, RawPacketsProcessor*) override {
        return false;
    }
    void notifyMetadataCollection(const UniqueModuleIdentifier&, Pool*) override {}
};
