// The events behind detections, read back by the ids a table of the caller lists, for the
// detections telemetry: their description texts and operation codes, and the module hashes
// they concern.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/DetectionsTelemetryEvents.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/reader/EventContainer.h"
#include "server/reader/EventFilters.h"
#include "server/sql/StatementFunctions.h"

// Works in two stages: the events are read into a local list inside the retried call, and
// eventsInfo is filled only after that call has succeeded. A failed read thus leaves both output
// maps as they were.
bool DataAccess::collectDetectionsTelmetryEventsInfo(
    std::string tableName, std::string columnName, IModuleInfoCache* cache,
    std::unordered_map<long long, std::pair<std::string, int>>* eventsInfo,
    std::unordered_map<long long, da::AdditionalHashes>* hashes) {
    // Both names go into the events statement's text.
    if (!isPlainSqlIdentifier(tableName) || !isPlainSqlIdentifier(columnName)) {
        log()->report(ReportingLevelError,
                      fmt::format("DataAccess: refused the event ids table '{}' with column '{}'",
                                  tableName, columnName));
        return false;
    }
    std::vector<da::EventDescription> rows;
    const da::SqlSizeGuard guard(&rows);
    const bool read = retrySqlCall(
        [&](dbc::Connection* connection) {
            // Built anew for each attempt, so hashes gathered by a failed one vanish with it. The
            // rows live outside the lambda and need the guard instead.
            DetectionsTelemetryEventsGenerator generator(&rows);
            EventsGeneratorWrapper wrapper(&generator);
            da::EventFilterSet filters;
            filters.add(da::IdsTableJoinEventFilter(tableName, columnName));
            unsigned long discarded = 0;
            // The filter limits the read to events whose ids are listed in the caller's table and
            // column.
            if (!readEventsOn(connection, &wrapper, &discarded, filters, "", cache,
                              da::kLoadModuleMetadata | da::kGenerateMetadataEvents)) {
                return false;
            }
            *hashes = std::move(generator.hashes());
            return true;
        },
        guard.onRetry());
    if (!read) {
        return false;
    }
    // Entries are assigned by event id: one already in the map is overwritten, and of two rows
    // with the same id the later wins. By contrast, the hashes map was replaced as a whole.
    for (const da::EventDescription& row : rows) {
        (*eventsInfo)[row.id] = {describedArgumentsJson(row.arguments), row.operation};
    }
    return true;
}
