#pragma once
// Serves the endpoint security product's pulls of ECS records over the local IPC: incident
// indicators (request kind 16, answered with a GetEcsLogsResponse) and telemetry (kind 18,
// GetEcsTelemetryEventsResponse). Each request names the first store key the product still
// wants: the store forgets the records below it, and the reply holds copies of the records
// from there on, in key order, as many as fit into 0.9 of the largest IPC message the server
// accepts. Every request also switches the family's converter on, so that records are kept
// once a product that reads them is there.
//
// A copy of Ecs/MaxEntrySizeCoefficient × that message size or more is shrunk first (see the
// reduce functions). A record that still cannot fit into an empty reply goes in as a
// zero-length entry, with an Error line naming its key, so that it cannot stop every later
// reply at its key; the entries stay one per key from the offset on. The stored records are
// never changed.
//
// `process` runs on the IPC server's dispatch thread while the pipeline appends to the store;
// the store serialises the two. The reporting sink, the converter and the store are borrowed
// and outlive the provider; the coefficient is read once, when the provider is made.

#include <cstdint>
#include <memory>
#include <string>

#include "endpoint/IRequestProcessor.h"

class ConfigurationManager;
class IControllableConsumer;
class IReporting;

namespace events_storage {
class IRewindableStorage;
}

std::unique_ptr<IRequestProcessor> createEcsDataExportProvider(
    IReporting* reporting, ConfigurationManager* configuration, IControllableConsumer* converter,
    events_storage::IRewindableStorage* store);

std::unique_ptr<IRequestProcessor> createEcsTelemetryExportProvider(
    IReporting* reporting, ConfigurationManager* configuration, IControllableConsumer* converter,
    events_storage::IRewindableStorage* store);

// Shrinks one serialised IncidentIndicatorLog of `limit` bytes or more in place: first without
// norv.process.loaded_libraries, then also without its ancestors and children, and when it is
// still `limit` bytes or more, to the empty record (zero bytes). An entry that does not parse
// stays as it is, with an Error line, and so does one without a norv.process block, which has
// nothing to drop. Entries below `limit` are not touched.
void reduceEcsIndicatorSize(std::uint64_t limit, std::string& entry, IReporting* reporting);

// The same for a serialised TelemetryEventLog.
void reduceEcsTelemetryEventSize(std::uint64_t limit, std::string& entry, IReporting* reporting);
