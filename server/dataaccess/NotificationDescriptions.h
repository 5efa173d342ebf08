#pragma once
// The localised descriptions of notifications: composed from the built-in message tables,
// stored once per description and language (the default-language text identifies a
// description, so notifications with equal texts share one), and completed where notifications
// or languages lack them. Each step runs on the caller's connection and throws its SQL errors.

#include <cstdint>
#include <string>
#include <utility>

class ISqlStatementsHandler;
enum class Language : std::int32_t;
enum class NotificationType : std::int32_t;

namespace dbc {
class Connection;
}

namespace da {

// The longest description text stored, in characters.
inline constexpr std::size_t kNotificationDescriptionLength = 400;
// A detection name of this many bytes or more is cut to them and followed by "...".
inline constexpr std::size_t kMutedDetectionNameBytes = 200;

// The text that a description shows for the notification's object (a rule's or an
// exclusion's name), in `language`; "Unknown" in that language when the database has none.
std::string getNotificationAdditionalData(dbc::Connection* connection,
                                          const ISqlStatementsHandler* statements,
                                          NotificationType type, std::int64_t objectId,
                                          std::int64_t secondaryObjectId, Language language);

// The description in `language`, at most kNotificationDescriptionLength characters.
std::wstring buildNotificationDescription(dbc::Connection* connection,
                                          const ISqlStatementsHandler* statements,
                                          NotificationType type, std::int64_t objectId,
                                          std::int64_t secondaryObjectId,
                                          const std::string& additionalInfo, Language language);

// The id of the description whose default-language text equals this one's, inserting it when
// there is none: (id, inserted now). The id is -1 when the database reports none for a new row.
std::pair<std::int32_t, bool> findOrInsertDefaultDescription(
    dbc::Connection* connection, const ISqlStatementsHandler* statements, NotificationType type,
    std::int64_t objectId, std::int64_t secondaryObjectId, const std::string& additionalInfo);

// The description's id, with the texts of every available language stored when it is new.
std::int32_t ensureNotificationDescription(dbc::Connection* connection,
                                           const ISqlStatementsHandler* statements,
                                           NotificationType type, std::int64_t objectId,
                                           std::int64_t secondaryObjectId,
                                           const std::string& additionalInfo);

// The first bytes of `text` up to `bytes`, cut back to the start of a UTF-8 character that the
// cut would split.
std::string cutAtCharacterBoundary(const std::string& text, std::size_t bytes);

}  // namespace da
