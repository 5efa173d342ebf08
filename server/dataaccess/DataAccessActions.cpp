// What the processes behind a set of stored events did, read through the event reader and
// sorted by ProcessInfoGenerator, each process described by its basic record.

#include <string_view>

#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/ProcessActions.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/reader/SqlReader.h"

bool DataAccess::getActions(da::Actions* actions, unsigned long* count,
                            const da::EventFilterSet& filters, std::string_view extraSql,
                            IModuleInfoCache* cache) {
    const da::SqlSizeGuard guard(&actions->fileModifications, &actions->fileReads,
                                 &actions->regKeysModifications, &actions->networkConnections,
                                 &actions->urlConnections, &actions->droppedExecutables,
                                 &actions->dnsResolutions);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            ProcessInfoGenerator generator;
            SqlReader reader(log(), cache, connection, statementsHandler, configurationManager);
            if (!reader.getEvents(&generator, nullptr, filters, extraSql,
                                  da::kLoadModuleMetadata | da::kGenerateMetadataEvents)) {
                return false;
            }
            if (count != nullptr && !reader.getEventsCount(count, filters, extraSql)) {
                return false;
            }
            // Through the interface, on a connection of its own: this one stays with the reader.
            return fillActions(actions, generator, [this](da::Process* process, long long id) {
                return getProcessBasics(process, id);
            });
        },
        guard.onRetry());
}
