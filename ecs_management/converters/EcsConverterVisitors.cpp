#include "ecs_management/converters/EcsConverterVisitors.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"
#include "ecs_management/events_storage/IRewindableStorage.h"
#include "ecs_management/statistics/EcsLocalStatisticsCounter.h"
#include "ecs_management/statistics/OsDataStorageCollector.h"

namespace ecs_management {

namespace {

std::uint64_t diagnosticsFrequency(const ConfigurationManager* configuration, const wchar_t* key,
                                   std::uint64_t defaultValue) {
    return configuration != nullptr ? configuration->getUnsigned64(L"Ecs", key, defaultValue)
                                    : defaultValue;
}

}  // namespace

void EventsStorageDiagnosticsHandler::storeRecord(const google::protobuf::MessageLite& record) {
    {
        std::lock_guard lock(diagnosticsMutex_);
        if (++sinceDiagnostics_ > frequency_) {
            store_->diagnostics();
            sinceDiagnostics_ = 0;
        }
    }
    // Serialised straight into the vector the store takes: a braced list copies the record's
    // bytes once more, an allocation and a free a record (397.2 M to 395.7 M instructions for
    // the event path, callgrind, 400 processes of the replay stream).
    std::vector<std::string> records(1);
    record.SerializeToString(&records.front());
    store_->append(records);
}

EcsConverterVisitorBase::EcsConverterVisitorBase(EcsConverterServices services,
                                                 events_storage::IRewindableStorage* store,
                                                 std::uint64_t frequency)
    : EventsStorageDiagnosticsHandler(store, frequency), services_(std::move(services)) {}

adapters::EventLogAdapterCtx EcsConverterVisitorBase::context() const {
    adapters::EventLogAdapterCtx ctx;
    ctx.moduleInfoCache = services_.moduleInfoCache;
    ctx.groupsManager = services_.groupsManager;
    ctx.machineIdentity = &services_.machineIdentity;
    const std::uint64_t generation =
        services_.osDataCollector != nullptr ? services_.osDataCollector->generation() : 0;
    if (!hostBlock_ || generation != hostBlockGeneration_) {
        hostBlock_ = std::make_unique<adapters::EcsHostBlock>(
            services_.osDataCollector != nullptr ? services_.osDataCollector->machineData()
                                                 : std::nullopt,
            services_.machineIdentity);
        hostBlockGeneration_ = generation;
    }
    ctx.hostBlock = hostBlock_.get();
    ctx.lendHost = true;
    ctx.localStatistics = services_.localStatistics;
    return ctx;
}

IncidentIndicatorsConverterVisitor::IncidentIndicatorsConverterVisitor(
    ConfigurationManager* configuration, EcsConverterServices services,
    events_storage::IRewindableStorage* store)
    : EcsConverterVisitorBase(
          std::move(services), store,
          diagnosticsFrequency(configuration, L"IndicatorsDiagnosticsFrequency", 1000)) {}

bool IncidentIndicatorsConverterVisitor::visitRuleActivatedAlarmEvent(
    const RuleActivatedAlarmEvent* event) {
    if (services_.localStatistics != nullptr &&
        services_.localStatistics->isRepeatedAlarm(event->process, event->ruleId)) {
        return false;
    }
    auto record = adapters::norvIncidentIndicatorLogFrom(event, context());
    storeBuilt(record);
    return true;
}

#define NORVS_ECS_INDICATOR_CLASS(Class)                                        \
    bool IncidentIndicatorsConverterVisitor::visit##Class(const Class* event) { \
        auto record = adapters::norvIncidentIndicatorLogFrom(event, context()); \
        storeBuilt(record);                                                     \
        return true;                                                            \
    }
#include "ecs_management/converters/EcsConvertedClasses.def"

TelemetryEventsConverterVisitor::TelemetryEventsConverterVisitor(
    ConfigurationManager* configuration, EcsConverterServices services,
    events_storage::IRewindableStorage* store)
    : EcsConverterVisitorBase(
          std::move(services), store,
          diagnosticsFrequency(configuration, L"TelemetryDiagnosticsFrequency", 5000)),
      arenaBlock_(std::make_unique<char[]>(kArenaBlockSize)),
      arena_(std::make_unique<google::protobuf::Arena>([this] {
          google::protobuf::ArenaOptions options;
          options.initial_block = arenaBlock_.get();
          options.initial_block_size = kArenaBlockSize;
          return options;
      }())) {}

TelemetryEventsConverterVisitor::~TelemetryEventsConverterVisitor() = default;

template <typename Event>
void TelemetryEventsConverterVisitor::storeTelemetry(const Event* event) {
    // The record lives on the arena until it is stored; the arena is emptied for the next,
    // also should building or storing throw. Its first block is kept for the next record.
    struct ArenaReset {
        google::protobuf::Arena& arena;
        ~ArenaReset() { arena.Reset(); }
    } arenaReset{*arena_};
    auto* record =
        google::protobuf::Arena::CreateMessage<ecs::norv::v1::TelemetryEventLog>(arena_.get());
    adapters::EventLogAdapterCtx ctx = context();
    ctx.telemetryRecord = record;
    adapters::norvTelemetryEventLogFrom(event, std::move(ctx));
    storeBuilt(*record);
}

#define NORVS_ECS_TELEMETRY_CLASS(Class)                                     \
    bool TelemetryEventsConverterVisitor::visit##Class(const Class* event) { \
        storeTelemetry(event);                                               \
        return true;                                                         \
    }
#include "ecs_management/converters/EcsConvertedClasses.def"

}  // namespace ecs_management
