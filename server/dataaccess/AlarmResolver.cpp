#include "server/dataaccess/AlarmResolver.h"

#include <memory>
#include <unordered_set>

#include "server/ISqlStatementsHandler.h"
#include "server/access/AuditContext.h"
#include "server/records/RecordConventions.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlBulkLoader.h"
#include "server/sql/SqlBulkSerializer.h"
#include "server/sql/StatementFunctions.h"
#include "server/sql/TemporaryTable.h"

namespace {

constexpr const char* kAlarmsToResolveTable = "tmp_alarms_to_resolve";

}  // namespace

AlarmResolver::AlarmResolver(IReporting* reporting, const ISqlStatementsHandler* statements,
                             ConfigurationManager* configuration, dbc::Connection* connection,
                             std::vector<ah::ActionHistoryRecord>* auditRecords,
                             audit_log::IAuditContext* auditContext)
    : reporting_(reporting),
      statements_(statements),
      configuration_(configuration),
      connection_(connection),
      auditRecords_(auditRecords),
      auditContext_(auditContext) {}

std::int64_t AlarmResolver::setAlarmsResolvedFlag(const std::vector<AlarmResolutionInfo>& infos) {
    const std::unique_ptr<TemporaryTable> table = createTemporaryTable(
        reporting_, statements_->getStatement(ESqlStatement::ALARM_RESOLVER_COLUMNS).text,
        statements_, connection_, kAlarmsToResolveTable, true);
    SqlBulkLoader loader(statements_, configuration_);
    loader.writeDataFile([&](SqlBulkSerializer* serializer) {
        for (const AlarmResolutionInfo& info : infos) {
            serializer->writeInteger(info.alarmId, 4, false);
            serializer->writeInteger(info.resolved ? 1 : 0, 1, true);
            serializer->writeInteger(info.resolutionCode, 1, true);
            serializer->endRow();
        }
        return true;
    });
    loader.loadIntoTable(connection_, table->name(), 0, infos.size(), "");

    const auto update = connection_->prepareSharedStatement(
        statements_->getStatement(ESqlStatement::UPDATE_ALARMS_RESOLUTION));
    update->setInt(0, 0);
    std::int64_t changed = 0;
    {
        const std::unique_ptr<dbc::ResultSet> rows = update->executeProcedure();
        if (!resultSetAtEnd(rows)) {
            changed = rows->getInt(0);
        }
    }

    const auto batch = connection_->prepareSharedStatement(
        statements_->getStatement(ESqlStatement::GET_TEMP_RESOLVED_ALARMS_BATCH));
    const std::unique_ptr<dbc::ResultSet> rows = batch->executeQuery();
    if (auditRecords_ == nullptr || resultSetAtEnd(rows)) {
        return changed;
    }
    std::unordered_set<std::int32_t> changedIds;
    changedIds.max_load_factor(1.0F);
    if (const auto count = rows->getRowCount()) {
        changedIds.reserve(*count);
    }
    do {
        changedIds.insert(rows->getInt(0));
    } while (!resultSetAtEnd(rows));
    for (const AlarmResolutionInfo& info : infos) {
        if (changedIds.count(info.alarmId) == 0) {
            continue;
        }
        auditRecords_->emplace_back(
            info.alarmId, static_cast<std::uint32_t>(DatabaseObjectType::Alarm),
            info.resolved ? ah::ActionHistoryOperation::AlarmResolved
                          : ah::ActionHistoryOperation::AlarmUnresolved,
            0, info.user ? *info.user : auditContext_->getUserUuid(), std::nullopt);
    }
    return changed;
}
