#pragma once
// The owner row of a process or the user of a user-activity event: one row per client (per
// computer), or one for all clients for a domain account (client -1). A stored owner collects
// the newest name and user principal name that events offer and writes a change at the next
// save; a new owner is inserted by the new-process upload, once, unless a failed transaction
// makes it forget its id.
//
// A reference is used by one thread at a time, under the writer's lock; the shared empty
// reference never changes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"

class ISqlStatementsHandler;

namespace dbc {
class Connection;
class PreparedStatement;
}  // namespace dbc

namespace writer_sql {
// Binds NULL for an empty text (the writer's statements store it as their empty value).
void bindTextOrNull(dbc::PreparedStatement& statement, int index, std::wstring_view text);
}  // namespace writer_sql

class UserReference {
public:
    // The stored name and UPN are cut to these.
    static constexpr std::size_t kMaxNameLength = 256;
    static constexpr std::size_t kMaxUpnLength = 1024;

    virtual ~UserReference() = default;

    virtual void save(dbc::Connection* connection, const ISqlStatementsHandler* statements) = 0;
    virtual void forgetId() = 0;
    virtual void setName(std::wstring_view name) = 0;
    virtual void setUpn(std::wstring_view upn) = 0;

    // The owner row id; -1 while there is none.
    std::int32_t id = -1;

protected:
    UserReference() = default;
    explicit UserReference(std::int32_t id) : id(id) {}
};

template <typename Owner>
using TrackedWString = std::basic_string<wchar_t, std::char_traits<wchar_t>,
                                         hvalloc::track::LoggingAllocator<wchar_t, Owner>>;

class ExistingUserReference final : public UserReference {
public:
    using Text = TrackedWString<ExistingUserReference>;

    ExistingUserReference(std::int32_t id, std::wstring_view name, std::wstring_view upn);

    // Updates the row when an event offered a name or UPN (not empty) other than the stored
    // one. The stored values stay as they were read, so a later save updates again.
    void save(dbc::Connection* connection, const ISqlStatementsHandler* statements) override;
    void forgetId() override {}
    void setName(std::wstring_view name) override { pendingName.assign(name.data(), name.size()); }
    void setUpn(std::wstring_view upn) override { pendingUpn.assign(upn.data(), upn.size()); }

    const Text name;
    Text pendingName;
    const Text upn;
    Text pendingUpn;
};

class NewUserReference final : public UserReference {
public:
    using Text = TrackedWString<NewUserReference>;

    NewUserReference(std::int32_t clientId, std::wstring_view sid, std::int32_t accountKind,
                     std::wstring_view name, std::wstring_view upn, bool byName);

    // Inserts the owner unless the id is known. Throws SqlWriterError when the connection
    // gives no id for the row; SQL errors as they come.
    void save(dbc::Connection* connection, const ISqlStatementsHandler* statements) override;
    void forgetId() override { id = -1; }
    void setName(std::wstring_view text) override {
        if (!text.empty()) {
            name.assign(text.data(), text.size());
        }
    }
    void setUpn(std::wstring_view text) override {
        if (!text.empty()) {
            upn.assign(text.data(), text.size());
        }
    }

    const std::int32_t clientId;
    const Text sid;
    const std::int32_t accountKind;
    Text name;
    Text upn;
    // Looked up by its name because it has no SID.
    const bool byName;
};

// The process-wide user of id -1 that a logon event without a second user names.
const std::shared_ptr<UserReference>& emptyUserReference();
