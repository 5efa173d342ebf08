#pragma once
// One audited change (who did what to which object, and whether it took effect) and its store
// as one row of the action history. Plain values; the store runs on the caller's connection
// and, usually, inside the caller's transaction.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <boost/uuid/uuid.hpp>

class ISqlStatementsHandler;

namespace dbc {
class Connection;
class PreparedStatement;
}  // namespace dbc

namespace ah {

// What was done; stored as one byte.
enum class ActionHistoryOperation : std::int32_t {
    Created = 1,
    Changed = 2,
    Deleted = 3,
    Enabled = 4,
    Disabled = 5,
    AlarmUnresolved = 10,
    AlarmResolved = 11,
    PriorityChanged = 12,
    MarkedNotSafe = 20,
    MarkedSafe = 21,
    HashUnblocked = 30,
    HashBlocked = 31,
    HashCleaned = 32,
    RuleLinked = 70,
    RuleUnlinked = 71,
    StateChanged = 80,
    TagAttached = 90,
    TagDetached = 91,
    CommentAdded = 110,
    CommentUpdated = 111,
    CommentDeleted = 112,
    UsersActionsChanged = 120,
    TargetsChanged = 121,
    AccessGroupChanged = 122,
    // No action of its own: a change that has no code is not recorded.
    None = 255,
};

// The longest details a row keeps, in characters.
inline constexpr std::size_t kActionHistoryDetailsLength = 256;

struct ActionHistoryRecord {
    // No secondary object (-1).
    // g++ 12 at -O2 reports the moved optional's string as maybe read uninitialised, where the
    // optional holds none: a false positive of its flow analysis, which libstdc++ reads only
    // when engaged.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    ActionHistoryRecord(std::int64_t objectId, std::uint32_t objectType,
                        ActionHistoryOperation operation, std::uint32_t status,
                        std::optional<boost::uuids::uuid> user, std::optional<std::wstring> details)
        : ActionHistoryRecord(objectId, -1, objectType, operation, status, user,
                              std::move(details)) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    ActionHistoryRecord(std::int64_t objectId, std::int64_t secondaryId, std::uint32_t objectType,
                        ActionHistoryOperation operation, std::uint32_t status,
                        std::optional<boost::uuids::uuid> user, std::optional<std::wstring> details)
        : objectId(objectId),
          secondaryId(secondaryId),
          objectType(objectType),
          operation(operation),
          status(status),
          user(user),
          details(std::move(details)) {}

    std::int64_t objectId;
    // Qualifies the change (the comment of a commented object); -1 when there is none.
    std::int64_t secondaryId;
    // The kind of object changed (a module, an alarm, a rule, ...).
    std::uint32_t objectType;
    ActionHistoryOperation operation;
    // 0 when the change took effect, 2 when it did not.
    std::uint32_t status;
    // The acting console user.
    std::optional<boost::uuids::uuid> user;
    // What the object is called (its name or identifier text); only its first
    // kActionHistoryDetailsLength characters are kept.
    std::optional<std::wstring> details;
};

// One exported row of the action history, with what the export shows beside it in the
// session's language.
struct ActionHistoryView {
    // The row's id; an export continues after the last one it had.
    std::int64_t id = 0;
    std::int64_t objectId = 0;
    std::int64_t secondaryId = -1;
    std::int32_t objectType = 0;
    std::int32_t operation = 0;
    std::int32_t result = 0;
    // The acting user's console name; empty when the console does not know the user.
    std::string text1;
    std::tm time{};
    boost::uuids::uuid userUuid{};
    std::optional<std::string> name;
    // The object's display name (a rule's, an exclusion's), else empty.
    std::string text2;
    // Where the action came from (0 the console, 1 an external caller).
    std::int32_t value = 0;
    // Whether the console knows the acting user.
    bool flag = false;
    // The rule family's name of an alarm's row, else empty.
    std::string text3;
};

// The result of a change that did not take effect.
inline constexpr std::uint32_t kActionHistoryFailed = 2;

// Inserts the record with STORE_ACTION_HISTORY, on `prepared` when given (so that one
// preparation serves many records) or on a statement prepared for this call. True when exactly
// one row was inserted; SQL errors propagate.
bool storeActionHistoryRecord(const ActionHistoryRecord& record,
                              const ISqlStatementsHandler* statements, dbc::Connection* connection,
                              dbc::PreparedStatement* prepared = nullptr);

// The operation of setting (`set`) or clearing a module flag: flag 2 (safe) gives MarkedSafe or
// MarkedNotSafe; every other flag None, which the caller records nothing for and fails.
ActionHistoryOperation moduleFlagOperation(std::uint32_t flag, bool set);

}  // namespace ah
