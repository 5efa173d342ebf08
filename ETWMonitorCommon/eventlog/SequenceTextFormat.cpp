/*
 * Turns single event values into the columns of one text line, appending each piece straight to
 * the stream in call order. A line starts with the optional time and the kind name; alarm and user
 * activity lines then reuse the process, name and text helpers. Separators are not uniform: some
 * helpers put ", " in front, some behind, and the process, hash and plain quoted ones write none.
 * Whoever combines them has to match these, or columns merge or an empty one appears.
 */
#include "ETWMonitorCommon/eventlog/SequenceTextFormat.h"

#include <locale>

#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextEscaping.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/eventlog/SequenceStreamWriter.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace sequence_text {

namespace {

// The name goes before the number, so 2 becomes "url (2), " while an unlisted 7 becomes just "(7),
// ".
constexpr EnumNameEntry kSequencePathSourceNames[] = {
    {0, "unknown"}, {1, "path"}, {2, "url"}, {3, "displayname"}};

// The entries need no sorting, because lookup is by equal value and no value occurs twice.
constexpr EnumNameEntry kSequenceSignatureTrustNames[] = {
    {60, "InvalidSignature"}, {70, "NoSignature"},   {75, "SelfSigned"},
    {80, "TrustedByOS"},      {90, "TrustedByNORV"}, {50, "PresentSignature"}};

// Shared by both hash lengths; the digit count follows from the size of the hash's own buffer.
template <typename HashType>
void writeSequenceHash(std::ostream& out, const HashType& hash, bool fake) {
    if (!hash.isValid()) {
        writeText(out, "EMPTY");
        return;
    }
    const auto& bytes = hash.buffer();
    writeFormatted(out, "0x{}{}", utils::toHex(bytes.data(), bytes.size(), true, 0),
                   fake ? "(FAKE)" : "");
}

}  // namespace

void writeEventTime(std::ostream& out, utils::TimePoint time) {
    writeFormatted(out, "{}", utils::time::NoZeroSubsecondPrecision{time});
}

void writeTimestampColumn(Writer& writer, const BaseEvent& event) {
    // The separator belongs to the time, so with times off the line begins directly with the kind
    // name.
    if (writer.printTimestamps) {
        writeEventTime(writer.out, event.timestamp);
        writeText(writer.out, ", ");
    }
}

void writeLineHead(Writer& writer, const BaseEvent& event) {
    writeTimestampColumn(writer, event);
    writeFormatted(writer.out, "{}, ", sequence_events_names::getName(event));
}

void writeProcess(Writer& writer, const ProcessInfo* process) {
    if (process == nullptr) {
        writeText(writer.out, "(-1)");
        return;
    }
    const std::string name = utils::wideToUtf8(process->imageFileName());
    // A system process "a.exe" with pid 42 and start key 0x1a gives "a.exe(42)S 0x1a", or
    // "a.exe(42)S" with start keys off.
    writeFormatted(writer.out, "{}({}){}", name, process->pid, process->systemProcess ? "S" : "");
    if (writer.printStartKeys) {
        writeFormatted(writer.out, " {:#x}", process->startKey);
    }
}

std::string escapeText(const std::wstring& text) {
    const std::wstring escaped = utils::escapeCharacters(text, L"\\\"");
    // A default-constructed locale copies the global one, so the global locale decides which
    // characters count as white space.
    const std::locale locale;
    std::size_t begin = 0;
    std::size_t end = escaped.size();
    // The bound check comes before the character is read, so text of nothing but blanks ends with
    // begin equal to end and yields an empty string.
    while (begin < end && std::isspace(escaped[begin], locale)) {
        ++begin;
    }
    while (end > begin && std::isspace(escaped[end - 1], locale)) {
        --end;
    }
    return utils::wideToUtf8(std::wstring_view(escaped).substr(begin, end - begin));
}

void writeQuoted(std::ostream& out, const std::wstring& text) {
    writeFormatted(out, "\"{}\"", escapeText(text));
}

void writeQuotedText(std::ostream& out, const std::wstring& text) {
    writeFormatted(out, ", \"{}\"", escapeText(text));
}

void writeOptionalText(Writer& writer, const std::optional<std::wstring>& text) {
    // Absent text leaves the column empty, whereas present but empty text writes a pair of quotes,
    // so the two stay distinguishable.
    if (text) {
        writeQuotedText(writer.out, *text);
    } else {
        writeText(writer.out, ", ");
    }
}

void writeOptionalBool(Writer& writer, std::optional<bool> value) {
    if (value) {
        writeText(writer.out, *value ? ", 1" : ", 0");
    } else {
        writeText(writer.out, ", ");
    }
}

void writeSha1(std::ostream& out, const Sha1Hash& hash, bool fake) {
    writeSequenceHash(out, hash, fake);
}

void writeSha256(std::ostream& out, const Sha256Hash& hash, bool fake) {
    writeSequenceHash(out, hash, fake);
}

void writeModuleHashes(std::ostream& out, const UniqueModuleIdentifier& umid, bool fake) {
    writeSha1(out, umid.sha1(), fake);
    writeText(out, ", ");
    writeSha256(out, umid.sha256(), fake);
}

void writeTableName(Writer& writer, std::int32_t value, EnumNameTable table) {
    if (const auto name = findEnumName(table, value)) {
        writeFormatted(writer.out, "{} ", *name);
    }
}

void writeNameWithSeparator(Writer& writer, EnumNameTable table, std::int32_t value) {
    if (const auto name = findEnumName(table, value)) {
        writeFormatted(writer.out, "{}, ", *name);
    }
}

void writeFlagNames(Writer& writer, std::uint64_t flags, std::string_view zeroName,
                    std::span<const FlagNameEntry> table) {
    if (flags == 0) {
        writeFormatted(writer.out, "{} ", zeroName);
        return;
    }
    // Names appear in table order, and bits that no entry covers leave no trace in the line. Flags
    // 0x5 against masks 1, 2 and 4 write the first and third names.
    for (const FlagNameEntry& entry : table) {
        // A mask with its top bit set reaches the upper half of the flags too.
        const auto mask = static_cast<std::uint64_t>(static_cast<std::int64_t>(entry.mask));
        // Sign extension turns the mask 0x80000000 into 0xFFFFFFFF80000000, so flags of
        // 0x100000000 match it as well.
        if ((flags & mask) != 0) {
            writeFormatted(writer.out, "{} ", entry.name);
        }
    }
}

void writePathSourceField(Writer& writer, std::int32_t value) {
    writeTableName(writer, value, kSequencePathSourceNames);
    writeFormatted(writer.out, "({}), ", value);
}

void writeSignatureTrust(Writer& writer, std::optional<std::uint32_t> trustLevel) {
    // Written even without a trust level, so that the column exists but stays empty. Level 80
    // gives ", TrustedByOS (80)" and an unlisted 65 gives ", (65)".
    writeText(writer.out, ", ");
    if (trustLevel) {
        writeTableName(writer, static_cast<std::int32_t>(*trustLevel),
                       kSequenceSignatureTrustNames);
        writeFormatted(writer.out, "({})", *trustLevel);
    }
}

// With everything absent the columns read ", 4294967295, 4294967295, 0, 18446744073709551615". An
// absent status cannot be told from a present status of 0.
void writeCloudDataColumns(Writer& writer, const cloudutils::CloudData& data) {
    writeFormatted(writer.out, ", {}, {}, {}, {}", data.age.value_or(~std::uint32_t{0}),
                   data.reputation.value_or(~std::uint32_t{0}),
                   data.status ? static_cast<std::int32_t>(*data.status) : 0,
                   data.volume.value_or(~std::uint64_t{0}));
}

void writeAlarmHead(Writer& writer, const AlarmEvent& event) {
    writeLineHead(writer, event);
    writeNameWithSeparator(writer, alarmTypeNames(), static_cast<std::int32_t>(event.alarmType));
    writeFormatted(writer.out, "({}), ", event.severityScore);
    // A nil identifier is left out, but its separator still follows, which keeps the process in
    // its place.
    if (!event.alarmUuid.is_nil()) {
        writeText(writer.out, uuidText(event.alarmUuid));
    }
    writeText(writer.out, ", ");
    writeProcess(writer, event.process.get());
    // The head ends with a separator, so the caller's next column must not bring its own.
    writeText(writer.out, ", ");
}

namespace {

void writeSequenceUser(Writer& writer, const UserInfo& user) {
    writeFormatted(writer.out, "\"{}\", \"{}\", \"{}\", ", escapeText(user.userName),
                   escapeText(user.userPrincipalName), escapeText(user.sid));
}

}  // namespace

// The target user comes before the user who acted. No separator follows the last number, so the
// line can end here or continue with a helper that writes ", " first.
void writeUserActivity(Writer& writer, const BaseUserActivityEvent& event) {
    writeLineHead(writer, event);
    writeProcess(writer, event.process.get());
    writeText(writer.out, ", ");
    writeNameWithSeparator(writer, userActivityTypeNames(), static_cast<std::int32_t>(event.type));
    writeSequenceUser(writer, event.targetUser);
    writeEnumValue(writer.out, "({}), ", event.targetUser.sidNameUse);
    writeSequenceUser(writer, event.doneByUser);
    writeEnumValue(writer.out, "({})", event.doneByUser.sidNameUse);
}

void writeRuleAndAlarm(std::ostream& out, std::uint32_t ruleId,
                       const std::optional<boost::uuids::uuid>& alarmUuid) {
    // The rule id is shown as signed: 4294967295 appears as -1.
    writeFormatted(out, ", {}, {}", static_cast<std::int32_t>(ruleId),
                   alarmUuid ? uuidText(*alarmUuid) : std::string());
}

// Returns string literals, so the result is never null and the caller must not free it.
const char* operationEvaluatedText(const std::optional<bool>& evaluated) {
    if (!evaluated) {
        return "";
    }
    return *evaluated ? "operation is evaluated" : "operation is not evaluated";
}

std::string uuidText(const boost::uuids::uuid& uuid) {
    return boost::uuids::to_string(uuid);
}

}  // namespace sequence_text
