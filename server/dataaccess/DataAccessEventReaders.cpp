// The data-access operations that read stored events back through the event reader: the
// number of matching events, the events themselves handed to a consumer or rendered as display
// rows, and the events whose ids the caller lists.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/EventsGenerator.h"
#include "server/reader/EventFilters.h"
#include "server/reader/SqlReader.h"
#include "server/sql/Connection.h"
#include "server/sql/TemporaryTable.h"

namespace {

// Module metadata loaded and delivered ahead of the processes that use it.
constexpr da::ModuleMetadataFlags kReaderMetadataFlags =
    da::kLoadModuleMetadata | da::kGenerateMetadataEvents;

}  // namespace

bool DataAccess::countEvents(unsigned long* count, const da::EventFilterSet& filters,
                             std::string_view extraSql, IModuleInfoCache* cache) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    SqlReader reader(log(), cache, connection.get(), statementsHandler, configurationManager);
    return reader.getEventsCount(count, filters, extraSql);
}

bool DataAccess::readEvents(IEventsConsumer* consumer, unsigned long* count,
                            const da::EventFilterSet& filters, std::string_view extraSql,
                            IModuleInfoCache* cache, da::ModuleMetadataFlags flags,
                            std::optional<bool> /*readerOverride*/) {
    const std::shared_ptr<dbc::Connection> connection = getConnection();
    return readEventsOn(connection.get(), consumer, count, filters, extraSql, cache, flags);
}

bool DataAccess::readEvents(IEventsConsumer* consumer, unsigned long* count,
                            const da::EventFilterSet& filters, std::string_view extraSql,
                            IModuleInfoCache* cache) {
    return readEvents(consumer, count, filters, extraSql, cache, kReaderMetadataFlags,
                      std::nullopt);
}

bool DataAccess::readEventsOn(dbc::Connection* connection, IEventsConsumer* consumer,
                              unsigned long* count, const da::EventFilterSet& filters,
                              std::string_view extraSql, IModuleInfoCache* cache,
                              da::ModuleMetadataFlags flags) {
    SqlReader reader(log(), cache, connection, statementsHandler, configurationManager);
    return reader.getEvents(consumer, count, filters, extraSql, flags);
}

bool DataAccess::getEventDescriptions(std::vector<da::EventDescription>* out, unsigned long* count,
                                      const da::EventFilterSet& filters, std::string_view extraSql,
                                      IModuleInfoCache* cache) {
    EventsGenerator generator(out);
    EventsGeneratorWrapper wrapper(&generator);
    return readEvents(&wrapper, count, filters, extraSql, cache);
}

bool DataAccess::visitEventsByIds(const std::vector<long long>& ids, IModuleInfoCache* cache,
                                  ConstVisitor* visitor) {
    const std::unique_ptr<TemporaryTable> table =
        createEventIdsTempTable(ids, "temp_events_ids", "id");
    if (!table) {
        return false;
    }
    da::EventFilterSet filters;
    filters.add(da::IdsTableJoinEventFilter(table->name(), "id"));
    EventsGeneratorWrapper wrapper(visitor);
    unsigned long discarded = 0;
    // The table exists only on the connection it was made on: a pooled one would lack it.
    return readEventsOn(table->connection(), &wrapper, &discarded, filters, "", cache,
                        kReaderMetadataFlags);
}
