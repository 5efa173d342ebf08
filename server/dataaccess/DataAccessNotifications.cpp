// The data-access operations over the console's notifications, their descriptions and the
// announcements that console users closed.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/optional.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "localisation/Language.h"
#include "server/ISqlStatementsHandler.h"
#include "server/NotificationRecords.h"
#include "server/access/AuditContext.h"
#include "server/dataaccess/DataAccess.h"
#include "server/dataaccess/NotificationDescriptions.h"
#include "server/dataaccess/SqlSizeGuard.h"
#include "server/records/IncidentRecords.h"
#include "server/records/RecordConventions.h"
#include "server/sql/ActionHistory.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// The longest additional info a new notification keeps, in characters.
constexpr std::size_t kNotificationAdditionalInfoLength = 256;

// Joins the ids for an IN list: {3, 7} becomes "3,7". The values are integers, so the text holds
// nothing but digits, minus signs and commas. An empty vector gives an empty string, so both
// callers turn that case away before they get here.
std::string joinedIds(const std::vector<std::int32_t>& ids) {
    return fmt::format("{}", fmt::join(ids, ","));
}

// One notification whose description lacks texts, from the rows that name it.
struct IncompleteNotification {
    // Taken from the notification's first row, then replaced in updateNotificationsDescriptions
    // when the default text is lacking. The inserts for the other languages use the value that
    // stands at that point.
    std::int32_t descriptionId = 0;
    NotificationType type{};
    std::int64_t objectId = 0;
    std::int64_t secondaryObjectId = 0;
    std::wstring additionalInfo;
    // Set when one of the rows names the default language. Such a notification needs a description
    // id found or created for it, not just one more text under the id it has.
    bool lacksDescription = false;
    // The languages other than the default one that the rows named, in row order. The default
    // language never gets in here.
    std::vector<Language> languages;
};

}  // namespace

// Stores one notification that points at a description. Both steps run on one connection in one
// retried body, so a repeated attempt goes through the description step again before it inserts.
bool DataAccess::newNotification(NotificationType type, std::int64_t objectId,
                                 std::int64_t secondaryObjectId, std::int64_t tertiaryObjectId,
                                 const std::wstring& additionalInfo,
                                 const boost::optional<da::SystemTimePoint>& expiration) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // Has to come before the insert, which binds the id as parameter 5. The description step
        // gets the whole additional info as UTF-8, while the row keeps a limited copy: with 300
        // characters, all 300 go in here and 256 into the row.
        const std::int32_t descriptionId =
            da::ensureNotificationDescription(connection, statementsHandler, type, objectId,
                                              secondaryObjectId, utils::wideToUtf8(additionalInfo));
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_NOTIFICATION));
        statement->setInt(0, static_cast<std::int32_t>(type));
        statement->setInt64(1, objectId);
        statement->setInt64(2, secondaryObjectId);
        statement->setInt64(3, tertiaryObjectId);
        setStringParameter(statement.get(), 4, additionalInfo, kNotificationAdditionalInfoLength);
        statement->setInt(5, descriptionId);
        // A notification that does not expire stores NULL in this parameter, not a date far in the
        // future.
        if (expiration) {
            setTimePointParameter(statement.get(), 6, *expiration, false);
        } else {
            statement->setNull(6);
        }
        // The number of changed rows is not looked at here; the operation returns true once the
        // statement has run without an exception.
        statement->executeUpdate();
        return true;
    });
}

// Builds one UPDATE from two text fragments with the numeric type formatted between them. A result
// of true says that the statement ran, not that a row matched the conditions.
bool DataAccess::updateNotification(NotificationType type, std::string_view assignments,
                                    std::string_view conditions,
                                    const da::NotificationBinder& binder) {
    return retrySqlCall([&](dbc::Connection* connection) {
        // The fragments are the notification handler's own texts (column names and
        // placeholders); every value goes through the binder.
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            formatStatement(statementsHandler, ESqlStatement::UPDATE_NOTIFICATION, assignments,
                            static_cast<std::int32_t>(type), conditions));
        // An empty binder is allowed, for fragments without placeholders. Parameters count from 0
        // and the type is written into the text instead of being bound, so the placeholders of the
        // fragments can start at index 0.
        if (binder) {
            binder(statement.get(), 0);
        }
        statement->executeUpdate();
        return true;
    });
}

// The flag is the only input. Whether a row is added or changed is left to the single statement,
// so a caller does not have to look for an existing row first.
bool DataAccess::insertUpdateFullDbNotification(bool full) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_UPDATE_FULL_DB_NOTIFICATION));
        statement->setBoolean(0, full);
        statement->executeUpdate();
        return true;
    });
}

// Appends one entry for each row and does not clear the list first, so what the caller already had
// in it stays in front.
bool DataAccess::getCurrentNotifications(std::vector<da::NotificationInfo>* notifications) {
    // Made outside the retried body so that it is set up with the list as it was on entry. Its
    // callback goes to the retry call, because rows appended by a failed attempt would otherwise
    // be there twice after the next one.
    const da::SqlSizeGuard guard(notifications);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(statementsHandler->getStatement(
                    ESqlStatement::GET_ACTIVE_ACCEPTED_REJECTED_AND_DONTSHOW_NOTIFICATIONS));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            // resultSetAtEnd also steps to the next row, as nothing else in the loop moves the
            // cursor. A second call in the same pass would skip a row.
            while (!resultSetAtEnd(rows)) {
                da::NotificationInfo info;
                // The column is read as 64 bits and narrowed to the 32-bit id used by the other
                // operations, so ids have to stay at or below 2147483647.
                info.id = static_cast<std::int32_t>(rows->getInt64(0));
                info.type = static_cast<NotificationType>(rows->getInt(1));
                info.objectId = rows->getInt64(2);
                info.secondaryObjectId = rows->getInt64(3);
                info.tertiaryObjectId = rows->getInt64(4);
                info.additionalInfo = getWideStringColumn(rows.get(), 5);
                info.state = static_cast<NotificationState>(rows->getInt(6));
                notifications->push_back(std::move(info));
            }
            return true;
        },
        guard.onRetry());
}

// Sets one state on all the given ids and produces one history record for each. The records follow
// the request, not the rows changed: {5, 9} gives two records even where the statement changes
// nothing for 9, and an id listed twice gets two.
bool DataAccess::resolveNotifications(const std::vector<std::int32_t>& ids, NotificationState state,
                                      audit_log::IAuditContext* context) {
    return retrySqlCallWithAudit(
        [&](dbc::Connection* connection, std::vector<ah::ActionHistoryRecord>* records) {
            // "IN ()" is no SQL: no ids resolve nothing.
            if (ids.empty()) {
                return true;
            }
            // The vector belongs to the audit wrapper, so room is reserved on top of what it holds
            // already. An empty id list has returned by now and adds no record.
            records->reserve(records->size() + ids.size());
            // Derived from the state once, so all records of one call carry the same operation.
            const auto operation =
                static_cast<ah::ActionHistoryOperation>(notificationStateToOperation(state));
            for (const std::int32_t id : ids) {
                // The context is dereferenced for each id and so must not be null when there are
                // ids. The wrapper gets the filled vector together with the body's result.
                records->emplace_back(id,
                                      static_cast<std::uint32_t>(DatabaseObjectType::Notification),
                                      operation, 0, context->getUserUuid(), std::nullopt);
            }
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                formatStatement(statementsHandler, ESqlStatement::RESOLVE_NOTIFICATIONS,
                                static_cast<std::int32_t>(state), joinedIds(ids)));
            statement->executeUpdate();
            return true;
        },
        context);
}

// Takes no ids: which notifications belong to deleted exclusions is decided wholly by the
// statement. The result is also true when there were none to resolve.
bool DataAccess::resolveNotificationsForDeletedExclusions() {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement =
            connection->prepareStatement(statementsHandler->getStatement(
                ESqlStatement::RESOLVE_NOTIFICATIONS_FOR_DELETED_EXCLUSIONS));
        statement->executeUpdate();
        return true;
    });
}

bool DataAccess::getNumberOfAccessibleActiveNotifications(const std::vector<std::int32_t>& ids,
                                                          std::int64_t* count) {
    // "IN ()" is no SQL: no ids count nothing, and the count stays as the caller set it.
    if (ids.empty()) {
        return true;
    }
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::ResultSet> rows =
            connection->createStatement()->executeQuery(formatStatement(
                statementsHandler, ESqlStatement::GET_NUMBER_OF_ACCESSIBLE_ACTIVE_NOTIFICATIONS,
                joinedIds(ids)));
        // A result without a row leaves the count alone, just as an empty id list does. The caller
        // should therefore set it to a sensible value, such as 0, before the call.
        if (!resultSetAtEnd(rows)) {
            *count = rows->getInt64(0);
        }
        return true;
    });
}

// Gives the description id without adding a notification. It uses the same ensure call as
// newNotification with the same kinds of input, so it is not to be taken for a plain read in spite
// of its name.
bool DataAccess::getNotificationDescriptionId(NotificationType type, std::int64_t objectId,
                                              std::int64_t secondaryObjectId,
                                              const std::wstring& additionalInfo,
                                              std::int32_t* descriptionId) {
    // Converted once, outside the body, so a repeated attempt uses the same text again.
    const std::string utf8 = utils::wideToUtf8(additionalInfo);
    return retrySqlCall([&](dbc::Connection* connection) {
        *descriptionId = da::ensureNotificationDescription(connection, statementsHandler, type,
                                                           objectId, secondaryObjectId, utf8);
        return true;
    });
}

// Completes missing description texts in two passes: first the rows are gathered by notification,
// then the texts are written. Having nothing to complete counts as success.
bool DataAccess::updateNotificationsDescriptions() {
    return retrySqlCall([&](dbc::Connection* connection) {
        // Lives inside the body so that a repeated attempt starts empty. It is keyed by
        // notification id because a notification can have several rows, one for each language it
        // lacks.
        std::map<std::int32_t, IncompleteNotification> incomplete;
        {
            // The inner scope ends the result set and its statement before the second pass starts
            // to run other statements on the same connection.
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(statementsHandler->getStatement(
                    ESqlStatement::GET_NOTIFICATIONS_WITHOUT_DESCRIPTION));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                const auto id = static_cast<std::int32_t>(rows->getInt64(0));
                const auto language = static_cast<Language>(rows->getInt(1));
                // try_emplace leaves an existing entry alone, so the shared columns are read from
                // the first row only. Two rows for notification 12, one with the default language
                // and one with another, end as one entry with lacksDescription set and one
                // language in the list.
                const auto [entry, first] = incomplete.try_emplace(id);
                IncompleteNotification& notification = entry->second;
                if (first) {
                    notification.descriptionId = rows->getInt(2);
                    notification.type = static_cast<NotificationType>(rows->getInt(3));
                    notification.objectId = rows->getInt64(4);
                    notification.secondaryObjectId = rows->getInt64(5);
                    notification.additionalInfo = getWideStringColumn(rows.get(), 6);
                }
                // The default language is kept apart because its text decides which description
                // the notification belongs to. The other languages are only further texts under
                // that description.
                if (language == defaultLanguage()) {
                    notification.lacksDescription = true;
                } else {
                    notification.languages.push_back(language);
                }
            }
        }
        if (incomplete.empty()) {
            return true;
        }
        // Prepared once and run again for every missing text. All three parameters are set anew
        // before each run.
        const std::unique_ptr<dbc::PreparedStatement> insert = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::INSERT_NOTIFICATION_DESCRIPTION));
        // Holds the description ids whose texts have been dealt with in this attempt, since
        // several notifications can share one description.
        std::set<std::int32_t> completed;
        for (auto& [id, notification] : incomplete) {
            const std::string additionalInfo = utils::wideToUtf8(notification.additionalInfo);
            if (notification.lacksDescription) {
                // The id returned replaces the one read from the row, so the inserts below attach
                // the other languages to the description that now has the default text.
                notification.descriptionId =
                    da::findOrInsertDefaultDescription(
                        connection, statementsHandler, notification.type, notification.objectId,
                        notification.secondaryObjectId, additionalInfo)
                        .first;
                const std::unique_ptr<dbc::PreparedStatement> update =
                    connection->prepareStatement(statementsHandler->getStatement(
                        ESqlStatement::UPDATE_NOTIFICATION_DESCRIPTION_ID));
                // Links the notification to its description. The map key is the notification's id;
                // the two ids are easily swapped here, as both are plain integers.
                update->setInt(0, notification.descriptionId);
                update->setInt64(1, id);
                update->executeUpdate();
            }
            // Skips a description that an earlier notification has completed. If 12 and 15 both
            // end at description 4, 12 inserts the texts and 15 adds none. The check has to stay
            // below the link update, or 15 would keep its old description id.
            if (!completed.insert(notification.descriptionId).second) {
                continue;
            }
            for (const Language language : notification.languages) {
                insert->setInt(0, notification.descriptionId);
                // The text is built separately for each language from the same type, objects and
                // additional info, and is bound with the length limit for descriptions.
                setStringParameter(
                    insert.get(), 1,
                    da::buildNotificationDescription(
                        connection, statementsHandler, notification.type, notification.objectId,
                        notification.secondaryObjectId, additionalInfo, language),
                    da::kNotificationDescriptionLength);
                insert->setInt(2, static_cast<std::int32_t>(language));
                insert->executeUpdate();
            }
        }
        return true;
    });
}

// Takes no time from the caller, so what counts as expired is decided by the statement. The ids
// are appended to the list, which is why the size guard is needed here too.
bool DataAccess::getExpiredActiveNotificationIds(std::vector<std::int32_t>* ids) {
    const da::SqlSizeGuard guard(ids);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement =
                connection->prepareStatement(statementsHandler->getStatement(
                    ESqlStatement::GET_EXPIRED_ACTIVE_NOTIFICATION_IDS));
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                ids->push_back(rows->getInt(0));
            }
            return true;
        },
        guard.onRetry());
}

// The answers are ids of announcements although they are carried in UserUuid, the same type as the
// user they are asked for. Only the parameter order tells the two apart.
bool DataAccess::getClosedAnnouncements(const da::UserUuid& user,
                                        std::vector<da::UserUuid>* publicIds) {
    const da::SqlSizeGuard guard(publicIds);
    return retrySqlCall(
        [&](dbc::Connection* connection) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::GET_CLOSED_ANNOUNCEMENTS_FOR_USER));
            setUuidParameter(statement, 0, user.value(), true);
            const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
            while (!resultSetAtEnd(rows)) {
                publicIds->push_back(da::UserUuid(getUuidColumn(rows, 0)));
            }
            return true;
        },
        guard.onRetry());
}

// Records that one user closed one announcement. The user is parameter 0 and the announcement
// parameter 1; both are UUIDs, so swapping them would bind without complaint and store a useless
// pair.
bool DataAccess::markAnnouncementAsClosed(const da::Announcement& announcement) {
    return retrySqlCall([&](dbc::Connection* connection) {
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            statementsHandler->getStatement(ESqlStatement::STORE_ANNOUNCEMENT));
        setUuidParameter(statement, 0, announcement.userUuid, true);
        setUuidParameter(statement, 1, announcement.publicId, true);
        statement->executeUpdate();
        return true;
    });
}

// An empty list is not a request to do nothing, as it is in resolveNotifications: it runs the
// statement that purges all announcements. A caller that could not obtain its list must not pass
// an empty one instead.
bool DataAccess::purgeOldAnnouncements(const std::vector<da::UserUuid>& publicIds) {
    return retrySqlCall([&](dbc::Connection* connection) {
        if (publicIds.empty()) {
            const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
                statementsHandler->getStatement(ESqlStatement::PURGE_ALL_ANNOUNCEMENTS));
            statement->executeUpdate();
            return true;
        }
        std::vector<std::string> literals;
        literals.reserve(publicIds.size());
        // The list has no fixed length, so the ids are written into the statement's text and not
        // bound. Each UUID becomes one hex literal, and the literals are joined with commas.
        for (const da::UserUuid& id : publicIds) {
            literals.push_back(toSqlHexLiteral(id.value()));
        }
        const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
            formatStatement(statementsHandler, ESqlStatement::PURGE_ANNOUNCEMENTS_BY_PUBLIC_ID,
                            fmt::format("{}", fmt::join(literals, ","))));
        statement->executeUpdate();
        return true;
    });
}
