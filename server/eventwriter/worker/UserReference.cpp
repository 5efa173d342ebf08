#include "server/eventwriter/worker/UserReference.h"

#include <memory>

#include "server/eventwriter/worker/SqlWriterError.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"

void writer_sql::bindTextOrNull(dbc::PreparedStatement& statement, int index,
                                std::wstring_view text) {
    if (text.empty()) {
        statement.setNull(index);
    } else {
        statement.setWString(index, text);
    }
}

ExistingUserReference::ExistingUserReference(std::int32_t id, std::wstring_view name,
                                             std::wstring_view upn)
    : UserReference(id), name(name.data(), name.size()), upn(upn.data(), upn.size()) {}

void ExistingUserReference::save(dbc::Connection* connection,
                                 const ISqlStatementsHandler* statements) {
    if (id == -1) {
        return;
    }
    const bool nameChanged = !pendingName.empty() && pendingName != name;
    const bool upnChanged = !pendingUpn.empty() && pendingUpn != upn;
    if (!nameChanged && !upnChanged) {
        return;
    }
    const std::wstring_view newName = nameChanged ? pendingName : name;
    const std::wstring_view newUpn = upnChanged ? pendingUpn : upn;
    const auto update = connection->prepareStatement(
        statements->getStatement(ESqlStatement::UPDATE_PO_NAME_AND_UPN));
    update->setWString(0, newName.substr(0, kMaxNameLength));
    update->setWString(1, newUpn.substr(0, kMaxUpnLength));
    update->setInt(2, id);
    update->executeUpdate();
}

NewUserReference::NewUserReference(std::int32_t clientId, std::wstring_view sid,
                                   std::int32_t accountKind, std::wstring_view name,
                                   std::wstring_view upn, bool byName)
    : clientId(clientId),
      sid(sid.data(), sid.size()),
      accountKind(accountKind),
      name(name.data(), name.size()),
      upn(upn.data(), upn.size()),
      byName(byName) {}

void NewUserReference::save(dbc::Connection* connection, const ISqlStatementsHandler* statements) {
    if (id != -1) {
        return;
    }
    const auto insert =
        connection->prepareStatement(statements->getStatement(ESqlStatement::INSERT_PROCESS_OWNER));
    insert->setInt(0, clientId);
    writer_sql::bindTextOrNull(*insert, 1, sid);
    insert->setInt(2, accountKind);
    // Cut like the update cuts: a longer text fails the insert under strict mode, and the owner
    // would stay unsaved in every later upload.
    writer_sql::bindTextOrNull(*insert, 3, std::wstring_view(name).substr(0, kMaxNameLength));
    writer_sql::bindTextOrNull(*insert, 4, std::wstring_view(upn).substr(0, kMaxUpnLength));
    insert->executeUpdate();
    std::int32_t inserted = -1;
    if (!connection->getLastInsertId(&inserted)) {
        throwSqlWriterError("Failed to retrieve id of inserted process owner");
    }
    id = inserted;
}

const std::shared_ptr<UserReference>& emptyUserReference() {
    static const std::shared_ptr<UserReference> empty = std::allocate_shared<ExistingUserReference>(
        hvalloc::track::LoggingAllocator<ExistingUserReference, ExistingUserReference>(), -1,
        std::wstring_view(), std::wstring_view());
    return empty;
}
