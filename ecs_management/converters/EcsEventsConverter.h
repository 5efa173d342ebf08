#pragma once
// A self-contained ECS converter: every event it consumes becomes ECS records in memory, with
// no server output, machine state manager or groups database behind it. It keeps its own OS
// data collector and statistics counter, the host "DummyHost.DummyDomain.local" with the nil
// uuid, and DummyIGroupsManager, so every record carries the group path ["All"]. Both record
// kinds are always on; a rule alarm repeated for one process still gives one record.
//
// The file adapter writes its records when it is destroyed, one file per record:
// folder/"IncidentIndicatorLog"/"batch_<i>.pb" and folder/"TelemetryEventLog"/"batch_<i>.pb",
// <i> counting from 0 in conversion order, each file the message's wire bytes alone. Both kind
// folders are created even when a kind has no record. Records hold command lines and URLs:
// folders it creates are the owner's alone (0700) and so are the files (0600). A file that
// cannot be written is skipped silently, the others are still written; destruction never
// throws.
//
// The vector adapter hands its records out at each `finish`, replacing what the caller's
// vectors held; records converted after a `finish` come with the next one.
//
// One thread at a time; the configuration (diagnostics frequencies, read once; null for the
// defaults) and the module information cache are borrowed and outlive the adapter.

#include <memory>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ETWMonitorCommon/events/IEventsConsumer.h"

class ConfigurationManager;
class IModuleInfoCache;

namespace ecs::norv::v1 {
class IncidentIndicatorLog;
class TelemetryEventLog;
}  // namespace ecs::norv::v1

// Indicator records first, telemetry records second.
using EcsRecordVectors = std::pair<std::vector<ecs::norv::v1::IncidentIndicatorLog>,
                                   std::vector<ecs::norv::v1::TelemetryEventLog>>;

// Empty when the folder is missing and cannot be created (or is no folder).
std::unique_ptr<IEventsConsumer> createSavingToFileAdapter(ConfigurationManager* configuration,
                                                           IModuleInfoCache* moduleInfoCache,
                                                           const boost::filesystem::path& folder);

// `target` is the caller's and outlives the adapter.
std::unique_ptr<IEventsConsumer> createSavingToVectorAdapter(ConfigurationManager* configuration,
                                                             IModuleInfoCache* moduleInfoCache,
                                                             EcsRecordVectors* target);
