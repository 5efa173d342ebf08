/*
 * Writes one record as an action history row through a prepared statement, and maps a module flag
 * change to the operation such a row carries. A caller with many records can prepare the statement
 * once and pass it each time.
 */
#include "server/sql/ActionHistory.h"

#include <memory>

#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/RowFunctions.h"
#include "server/sql/StatementFunctions.h"

namespace ah {

namespace {

constexpr std::uint32_t kSafeModuleFlag = 2;

}  // namespace

bool storeActionHistoryRecord(const ActionHistoryRecord& record,
                              const ISqlStatementsHandler* statements, dbc::Connection* connection,
                              dbc::PreparedStatement* prepared) {
    // Holds a statement prepared for this call until return; a statement passed in stays the
    // caller's.
    std::unique_ptr<dbc::PreparedStatement> own;
    if (prepared == nullptr) {
        own = connection->prepareStatement(
            statements->getStatement(ESqlStatement::STORE_ACTION_HISTORY));
        prepared = own.get();
    }
    prepared->setInt64(0, record.objectId);
    prepared->setInt64(1, record.secondaryId);
    prepared->setUInt64(2, record.objectType);
    prepared->setInt64(3, static_cast<std::int64_t>(record.operation));
    if (record.user) {
        dbc::bindParameter(prepared, 4, *record.user);
    } else {
        // Bindings outlive an execution, so without this NULL a reused statement would store the
        // previous record's user.
        prepared->setNullBinary(4);
    }
    prepared->setUInt(5, record.status);
    setOptionalWideStringParameter(prepared, 6, record.details, kActionHistoryDetailsLength);
    return prepared->executeUpdate() == 1;
}

ActionHistoryOperation moduleFlagOperation(std::uint32_t flag, bool set) {
    if (flag != kSafeModuleFlag) {
        return ActionHistoryOperation::None;
    }
    return set ? ActionHistoryOperation::MarkedSafe : ActionHistoryOperation::MarkedNotSafe;
}

}  // namespace ah
