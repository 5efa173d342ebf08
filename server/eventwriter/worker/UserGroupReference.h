#pragma once
// The row of a user group that a group-membership event names: one per client, or one for all
// clients for a domain group (client key -1). A group the database holds keeps its id; a new
// group inserts its row at its first save (or finds the row another writer inserted), keeps
// the id afterwards, and forgets it after a failed transaction.
//
// A reference is used by one thread at a time, under the writer's lock; the shared empty
// reference never changes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/eventwriter/worker/UserReference.h"

class UserGroupReference {
public:
    virtual ~UserGroupReference() = default;
    virtual void save(dbc::Connection* connection, const ISqlStatementsHandler* statements) = 0;
    virtual void forgetId() = 0;

    // The group row id; -1 while there is none.
    std::int32_t id = -1;

protected:
    explicit UserGroupReference(std::int32_t id) : id(id) {}
};

class ExistingUserGroupReference final : public UserGroupReference {
public:
    explicit ExistingUserGroupReference(std::int32_t id) : UserGroupReference(id) {}
    void save(dbc::Connection*, const ISqlStatementsHandler*) override {}
    void forgetId() override {}
};

class NewUserGroupReference final : public UserGroupReference {
public:
    using Text = TrackedWString<NewUserGroupReference>;

    NewUserGroupReference(std::int32_t clientKey, std::wstring_view sid, std::int32_t groupType,
                          std::wstring_view name)
        : UserGroupReference(-1),
          clientKey(clientKey),
          sid(sid.data(), sid.size()),
          groupType(groupType),
          name(name.data(), name.size()) {}

    // Inserts the group unless the id is known; an insert that changes no row reads the
    // existing row. Throws SqlWriterError when neither gives an id; SQL errors as they come.
    void save(dbc::Connection* connection, const ISqlStatementsHandler* statements) override;
    void forgetId() override { id = -1; }

    const std::int32_t clientKey;
    const Text sid;
    const std::int32_t groupType;
    const Text name;
};

// The process-wide group of id -1 that events without a group name.
const std::shared_ptr<UserGroupReference>& emptyUserGroupReference();

namespace user_group_sql {
// Runs GET_USER_GROUP_BY_CLIENT_AND_SID; the group's id, -1 when there is no row.
std::int32_t findUserGroup(dbc::Connection* connection, const ISqlStatementsHandler* statements,
                           std::int32_t clientKey, std::wstring_view sid);
}  // namespace user_group_sql
