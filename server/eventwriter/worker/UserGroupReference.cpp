#include "server/eventwriter/worker/UserGroupReference.h"

#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"

std::int32_t user_group_sql::findUserGroup(dbc::Connection* connection,
                                           const ISqlStatementsHandler* statements,
                                           std::int32_t clientKey, std::wstring_view sid) {
    const auto lookup = connection->prepareStatement(
        statements->getStatement(ESqlStatement::GET_USER_GROUP_BY_CLIENT_AND_SID));
    lookup->setInt(0, clientKey);
    writer_sql::bindTextOrNull(*lookup, 1, sid);
    writer_sql::bindTextOrNull(*lookup, 2, sid);
    const auto rows = lookup->executeQuery();
    if (rows == nullptr || !rows->next()) {
        return -1;
    }
    return rows->getInt(0);
}

void NewUserGroupReference::save(dbc::Connection* connection,
                                 const ISqlStatementsHandler* statements) {
    if (id != -1) {
        return;
    }
    const auto insert =
        connection->prepareStatement(statements->getStatement(ESqlStatement::INSERT_USER_GROUP));
    insert->setInt(0, clientKey);
    writer_sql::bindTextOrNull(*insert, 1, sid);
    insert->setInt(2, groupType);
    writer_sql::bindTextOrNull(*insert, 3, name);
    if (insert->executeUpdate() > 0) {
        std::int32_t inserted = -1;
        if (!connection->getLastInsertId(&inserted)) {
            throwSqlWriterError("Failed retrieve id of inserted user group");
        }
        id = inserted;
        return;
    }
    const std::int32_t found =
        user_group_sql::findUserGroup(connection, statements, clientKey, sid);
    if (found == -1) {
        throwSqlWriterError("Failed to get id of user group");
    }
    id = found;
}

const std::shared_ptr<UserGroupReference>& emptyUserGroupReference() {
    static const std::shared_ptr<UserGroupReference> empty =
        std::allocate_shared<ExistingUserGroupReference>(
            hvalloc::track::LoggingAllocator<ExistingUserGroupReference,
                                             ExistingUserGroupReference>(),
            -1);
    return empty;
}
