// The vendor block of every indicator record: host, the alarmed process's executable and
// process blocks, the event that triggered the detection and the severity text.

#include <string_view>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/MachineInfo.h"
#include "ecs/norv/v1/executable.pb.h"
#include "ecs/norv/v1/host.pb.h"
#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/process.pb.h"
#include "ecs_management/adapters/EcsTriggeringEvent.h"

namespace ecs_management::adapters {

namespace {

// Indexed by severity level; level 0 has no text.
constexpr std::string_view kIndicatorSeverityTexts[] = {"", "Informational", "Warning", "Threat"};

}  // namespace

// The host, triggering event and severity steps do not depend on a process, so an alarm without
// one still gets a block. As written, the returned optional holds a value on each path.
std::optional<ecs::norv::v1::IncidentIndicatorLog_NorvExtension> norvIndicatorExtensionFrom(
    const AlarmEvent& alarm, const std::shared_ptr<ProcessInfo>& process,
    const std::optional<cloudutils::CloudData>& ruleCloudData, EventLogAdapterCtx ctx) {
    using Extension = ecs::norv::v1::IncidentIndicatorLog_NorvExtension;
    Extension norv;
    static const MachineInfo kNoIndicatorIdentity;
    *norv.mutable_host() =
        norvHostFrom(ctx.groupsManager,
                     ctx.machineIdentity != nullptr ? *ctx.machineIdentity : kNoIndicatorIdentity);

    if (process) {
        // Worked out once and passed to both blocks, so that executable and process describe the
        // same image.
        const UniqueModuleIdentifier image = imageIdentifierOf(*process);
        moveIfPresent(
            norv, &Extension::mutable_executable,
            maybeNorvExecutableFrom(process.get(), ctx.moduleInfoCache, image, ruleCloudData));
        moveIfPresent(norv, &Extension::mutable_process,
                      norvProcessFrom(process, ctx.moduleInfoCache, image, ctx.localStatistics));
    }

    // The visitor is kept as a named object because its result is read after accept has run;
    // moving it out earlier would take an empty result.
    MaybeEcsTriggeringEventFrom triggering(ctx);
    TriggeringEventVisitor selector(triggering);
    alarm.accept(selector);
    moveIfPresent(norv, &Extension::mutable_triggering_event, std::move(triggering.result));

    // The level indexes the text table without a bounds check, so severityFromScore has to stay
    // within 0 to 3. Level 2 gives "Warning"; level 0 leaves the severity unset instead of writing
    // an empty text.
    if (const std::int32_t level = severityFromScore(alarm.severityScore); level != 0) {
        norv.set_severity(std::string(kIndicatorSeverityTexts[level]));
    }
    return norv;
}

}  // namespace ecs_management::adapters
