/*
 * Composes notification texts and stores them per language. composeDescription picks a message by
 * notification type and fills in its arguments, querying the database where the message shows the
 * object's name; buildNotificationDescription turns that into one language's wide text, trimmed to
 * the stored length. findOrInsertDefaultDescription looks the default-language text up and inserts
 * it when absent, and ensureNotificationDescription then adds the other languages under the same
 * id. The trimmed default text is the lookup key, so a change to a message's wording or to the
 * trimming makes later notifications get new rows.
 */
#include "server/dataaccess/NotificationDescriptions.h"

#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "localisation/Language.h"
#include "localisation/LocalizedString.h"
#include "server/ISqlStatementsHandler.h"
#include "server/NotificationRecords.h"
#include "server/sql/Connection.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/StatementFunctions.h"

namespace {

// Message ids of the built-in tables that descriptions use.
constexpr std::int32_t kAutomaticFilterMessage = 31;
constexpr std::int32_t kAutomaticExclusionMessage = 32;
constexpr std::int32_t kDbSettingMessage = 76;
constexpr std::int32_t kMutedOnComputerMessage = 83;
constexpr std::int32_t kMutedOnServerMessage = 84;
constexpr std::int32_t kExclusionSuggestionMessage = 93;
constexpr std::int32_t kFloodPreventionMessage = 106;
constexpr std::int32_t kFullDatabaseMessage = 108;
constexpr std::int32_t kFullDiskMessage = 109;
constexpr std::int32_t kLearningModeMessage = 142;
constexpr std::int32_t kConnectivityMessage = 144;
constexpr std::int32_t kPurgeFailedMessage = 187;
constexpr std::int32_t kRulesUpdateMessage = 207;
constexpr std::int32_t kEstimatedSizeMessage = 301;
constexpr std::int32_t kUnknownMessage = 304;
constexpr std::int32_t kSha1Message = 322;
constexpr std::int32_t kSecurityLevelZeroMessage = 323;

// The additional info's ";"-separated fields, exactly three.
std::vector<std::string> threeFields(const std::string& additionalInfo) {
    // resize pads with empty strings or drops the surplus, so callers can index 0 to 2 without
    // checks: "a;b" gives "a", "b" and "", while "a;b;c;d" loses "d".
    std::vector<std::string> fields = utils::splitString(additionalInfo, ';');
    fields.resize(3);
    return fields;
}

std::string dataSizeText(std::int64_t bytes) {
    return utils::wideToUtf8(utils::formatByteSize(static_cast<std::uint64_t>(bytes)));
}

// The result can hold a name already fetched in `language`, so its text has to be taken in that
// same language; another language needs a new call.
LocalizedString composeDescription(dbc::Connection* connection,
                                   const ISqlStatementsHandler* statements, NotificationType type,
                                   std::int64_t objectId, std::int64_t secondaryObjectId,
                                   const std::string& additionalInfo, Language language) {
    // The query runs only when a case calls this lambda, so types whose message shows no object
    // name cost no database access.
    const auto additionalData = [&] {
        return da::getNotificationAdditionalData(connection, statements, type, objectId,
                                                 secondaryObjectId, language);
    };
    LocalizedString description;
    switch (type) {
        case NotificationType::AutomaticExclusionCreated: {
            LocalizedString reason;
            // The match is exact and case-sensitive; any other text gives the unknown message as
            // the reason. The reason is still a LocalizedString, not a fixed text, when it becomes
            // an argument of the outer message.
            addLocalizedMessage(reason, additionalInfo == "Flood Prevention"
                                            ? kFloodPreventionMessage
                                        : additionalInfo == "Learning Mode" ? kLearningModeMessage
                                                                            : kUnknownMessage);
            addLocalizedMessage(description, kAutomaticExclusionMessage, std::move(reason),
                                additionalData());
            break;
        }
        case NotificationType::EnableExclusionSuggestion:
            addLocalizedMessage(description, kExclusionSuggestionMessage, additionalData());
            break;
        case NotificationType::NimbraConnectivityProblem:
            addLocalizedMessage(description, kConnectivityMessage);
            break;
        case NotificationType::PurgeFailed:
            addLocalizedMessage(description, kPurgeFailedMessage, additionalData());
            break;
        case NotificationType::FullDisk:
            // For this type and for the estimated size below, secondaryObjectId carries a byte
            // count, not an object's id.
            addLocalizedMessage(description, kFullDiskMessage, additionalInfo,
                                dataSizeText(secondaryObjectId));
            break;
        case NotificationType::TooLargeEstimatedDbSize:
            addLocalizedMessage(description, kEstimatedSizeMessage, additionalInfo,
                                dataSizeText(secondaryObjectId));
            break;
        case NotificationType::DbSettingOn:
            addLocalizedMessage(description, kDbSettingMessage, additionalInfo);
            break;
        case NotificationType::AutomaticFilterCreated:
            addLocalizedMessage(description, kAutomaticFilterMessage, additionalInfo);
            break;
        case NotificationType::FullDatabase:
            addLocalizedMessage(description, kFullDatabaseMessage);
            break;
        case NotificationType::DetectionsMute: {
            const std::vector<std::string> fields = threeFields(additionalInfo);
            std::string name = additionalData();
            // Trimming the name before it enters the message leaves room for the other fields
            // within the 400 characters of the whole text. A 250-byte name becomes at most 200
            // bytes plus the three dots.
            if (name.size() >= da::kMutedDetectionNameBytes) {
                name = da::cutAtCharacterBoundary(name, da::kMutedDetectionNameBytes) + "...";
            }
            // An objectId of -1 selects the server-wide message, which does not use fields[0];
            // with any other id, fields[0] comes right after the name.
            if (objectId == -1) {
                addLocalizedMessage(description, kMutedOnServerMessage, std::move(name), fields[1],
                                    fields[2]);
            } else {
                addLocalizedMessage(description, kMutedOnComputerMessage, std::move(name),
                                    fields[0], fields[1], fields[2]);
            }
            break;
        }
        case NotificationType::RulesExclusionsUpdate: {
            const std::vector<std::string> fields = threeFields(additionalInfo);
            addLocalizedMessage(description, kRulesUpdateMessage, fields[0], fields[1], fields[2]);
            break;
        }
        case NotificationType::OpenSslSecurityLevelZero:
            addLocalizedMessage(description, kSecurityLevelZeroMessage);
            break;
        case NotificationType::Sha1SignatureAlgorithmUsed:
            addLocalizedMessage(description, kSha1Message);
            break;
        default:
            // Types without a case of their own get this same text, so their notifications share
            // one stored description.
            addLocalizedMessage(description, kUnknownMessage);
            break;
    }
    return description;
}

void insertDescriptionText(dbc::PreparedStatement* statement, std::int32_t id,
                           const std::wstring& text, Language language) {
    // All three parameters are set on every call, which lets the caller run one prepared statement
    // for several languages. Parameter positions count from 0.
    statement->setInt(0, id);
    setStringParameter(statement, 1, text, da::kNotificationDescriptionLength);
    statement->setInt(2, static_cast<std::int32_t>(language));
    statement->executeUpdate();
}

}  // namespace

namespace da {

std::string cutAtCharacterBoundary(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    // text[end] is the first byte left out, and it exists because the text is longer than `bytes`
    // at this point.
    std::size_t end = bytes;
    // A continuation byte (10xxxxxx) at the cut belongs to the character before it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        // Example: "aé" is the bytes 61 C3 A9; with a limit of 2, text[2] is A9, so end drops to
        // 1, where C3 starts a character, and "a" is returned.
        --end;
    }
    return text.substr(0, end);
}

std::string getNotificationAdditionalData(dbc::Connection* connection,
                                          const ISqlStatementsHandler* statements,
                                          NotificationType type, std::int64_t objectId,
                                          std::int64_t secondaryObjectId, Language language) {
    const std::unique_ptr<dbc::PreparedStatement> statement = connection->prepareStatement(
        statements->getStatement(ESqlStatement::GET_NOTIFICATION_ADDITIONAL_DATA));
    statement->setInt(0, static_cast<std::int32_t>(type));
    statement->setInt64(1, objectId);
    statement->setInt64(2, secondaryObjectId);
    statement->setInt(3, static_cast<std::int32_t>(language));
    const std::unique_ptr<dbc::ResultSet> rows = statement->executeQuery();
    // Only the first row is read. With no row, the fallback is taken in the requested language, so
    // that it matches the sentence it is placed in.
    if (!resultSetAtEnd(rows)) {
        return rows->getString(0);
    }
    LocalizedString unknown;
    addLocalizedMessage(unknown, kUnknownMessage);
    return unknown.textIn(language);
}

std::wstring buildNotificationDescription(dbc::Connection* connection,
                                          const ISqlStatementsHandler* statements,
                                          NotificationType type, std::int64_t objectId,
                                          std::int64_t secondaryObjectId,
                                          const std::string& additionalInfo, Language language) {
    std::wstring text =
        utils::utf8ToWide(composeDescription(connection, statements, type, objectId,
                                             secondaryObjectId, additionalInfo, language)
                              .textIn(language));
    // Trimming has to happen here and not just at the insert: the lookup compares with stored
    // texts of at most 400 characters, so a longer text would find no match and be inserted again
    // each time.
    if (text.size() > kNotificationDescriptionLength) {
        text.resize(kNotificationDescriptionLength);
    }
    return text;
}

std::pair<std::int32_t, bool> findOrInsertDefaultDescription(
    dbc::Connection* connection, const ISqlStatementsHandler* statements, NotificationType type,
    std::int64_t objectId, std::int64_t secondaryObjectId, const std::string& additionalInfo) {
    const std::wstring text =
        buildNotificationDescription(connection, statements, type, objectId, secondaryObjectId,
                                     additionalInfo, defaultLanguage());
    {
        // The inner block destroys the lookup's result set and statement before the insert is
        // prepared on the same connection.
        const std::unique_ptr<dbc::PreparedStatement> find = connection->prepareStatement(
            statements->getStatement(ESqlStatement::GET_NOTIFICATION_DESCRIPTION_ID));
        setStringParameter(find.get(), 0, text, 0);
        find->setInt(1, static_cast<std::int32_t>(defaultLanguage()));
        const std::unique_ptr<dbc::ResultSet> rows = find->executeQuery();
        if (!resultSetAtEnd(rows)) {
            return {rows->getInt(0), false};
        }
    }
    const std::unique_ptr<dbc::PreparedStatement> insert = connection->prepareStatement(
        statements->getStatement(ESqlStatement::INSERT_NOTIFICATION_DESCRIPTION_GET_ID));
    setStringParameter(insert.get(), 0, text, kNotificationDescriptionLength);
    insert->setInt(1, static_cast<std::int32_t>(defaultLanguage()));
    insert->executeUpdate();
    int id = -1;
    // The id must be read right after the insert and on the same connection, as another insert in
    // between could replace it. Setting -1 again on failure overrides whatever the call may have
    // left in `id`.
    if (!connection->getLastInsertId(&id)) {
        id = -1;
    }
    return {id, true};
}

std::int32_t ensureNotificationDescription(dbc::Connection* connection,
                                           const ISqlStatementsHandler* statements,
                                           NotificationType type, std::int64_t objectId,
                                           std::int64_t secondaryObjectId,
                                           const std::string& additionalInfo) {
    const auto [id, inserted] = findOrInsertDefaultDescription(
        connection, statements, type, objectId, secondaryObjectId, additionalInfo);
    // An existing description is taken as it is: no language is checked or added for it here.
    if (!inserted) {
        return id;
    }
    const std::unique_ptr<dbc::PreparedStatement> insert = connection->prepareStatement(
        statements->getStatement(ESqlStatement::INSERT_NOTIFICATION_DESCRIPTION));
    // The range spans the Language values 0 to 5; a language numbered 6 or higher would get no
    // text until the bound is raised.
    for (std::int32_t value = 0; value <= 5; ++value) {
        const auto language = static_cast<Language>(value);
        // findOrInsertDefaultDescription has already stored the default language's text under this
        // id, so inserting it here would store it twice.
        if (language == defaultLanguage() || !isLanguageAvailable(language)) {
            continue;
        }
        // The whole description is built anew per language, because the object's name is also
        // queried by language, not just the message.
        insertDescriptionText(
            insert.get(), id,
            buildNotificationDescription(connection, statements, type, objectId, secondaryObjectId,
                                         additionalInfo, language),
            language);
    }
    return id;
}

}  // namespace da
