#pragma once
// The pieces of the sequence text writer's lines: the line visitor (one visit operation per
// event class, each writing one whole line) and the value formatters its lines are built
// from. Only the writer's own sources and its tests include this header.
//
// Formatters append to the given stream and never write a line feed. Each piece is
// formatted into a 500-character buffer on the stack and written at once; none keeps state.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/NameTables.h"
#include "ETWMonitorCommon/events/Visitor.h"

class AlarmEvent;
class BaseUserActivityEvent;
class ProcessInfo;
class UniqueModuleIdentifier;
namespace cloudutils {
struct CloudData;
}

namespace sequence_text {

// Makes the line of one event; built afresh for every event.
class Writer : public Visitor {
public:
    Writer(std::ostream& out, bool printTimestamps, bool printStartKeys)
        : out(out), printTimestamps(printTimestamps), printStartKeys(printStartKeys) {}

#define NORVS_EVENT_CLASS(Class) bool visit##Class(Class* event) override;
#include "ETWMonitorCommon/events/EventClasses.def"

    std::ostream& out;
    const bool printTimestamps;
    const bool printStartKeys;
};

// A flag and its name, for writeFlagNames.
struct FlagNameEntry {
    std::int32_t mask;
    std::string_view name;
};

template <typename... Args>
void writeFormatted(std::ostream& out, fmt::format_string<Args...> pattern, Args&&... args) {
    fmt::basic_memory_buffer<char, 500> buffer;
    fmt::format_to(std::back_inserter(buffer), pattern, std::forward<Args>(args)...);
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

inline void writeText(std::ostream& out, std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The value of any enumeration as its signed number in the pattern's one placeholder.
template <typename Enum>
void writeEnumValue(std::ostream& out, fmt::format_string<std::int64_t> pattern, Enum value) {
    writeFormatted(out, pattern, static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
}

// UTC "YYYY-MM-DD hh:mm:ss", with ".uuuuuu" only when the microseconds are not zero.
void writeEventTime(std::ostream& out, utils::TimePoint time);
void writeTimestampColumn(Writer& writer, const BaseEvent& event);
// The time column when times are on, then the kind name and ", ".
void writeLineHead(Writer& writer, const BaseEvent& event);

// "name(pid)", "S" for a system process, " 0x<start key>" when start keys are on; "(-1)"
// without a process.
void writeProcess(Writer& writer, const ProcessInfo* process);

// Backslash before every backslash and double quote, NUL as "<<NULL>>", white space trimmed
// at both ends (after escaping), UTF-8.
std::string escapeText(const std::wstring& text);
// ", \"<escaped text>\"".
void writeQuotedText(std::ostream& out, const std::wstring& text);
// The escaped text between double quotes, without a separator.
void writeQuoted(std::ostream& out, const std::wstring& text);
void writeOptionalText(Writer& writer, const std::optional<std::wstring>& text);
void writeOptionalBool(Writer& writer, std::optional<bool> value);

// "0x" and lower-case hex digits, "(FAKE)" after a substitute; "EMPTY" when absent.
void writeSha1(std::ostream& out, const Sha1Hash& hash, bool fake);
void writeSha256(std::ostream& out, const Sha256Hash& hash, bool fake);
void writeModuleHashes(std::ostream& out, const UniqueModuleIdentifier& umid, bool fake);

// The name of the first entry with this value and a blank; nothing when none has it.
void writeTableName(Writer& writer, std::int32_t value, EnumNameTable table);
// "<name>, " of the value, or nothing when the table has no name for it.
void writeNameWithSeparator(Writer& writer, EnumNameTable table, std::int32_t value);
// Names (each with a blank) of the entries sharing a bit with the flags; the zero name and a
// blank for no flags.
void writeFlagNames(Writer& writer, std::uint64_t flags, std::string_view zeroName,
                    std::span<const FlagNameEntry> table);
void writePathSourceField(Writer& writer, std::int32_t value);
void writeSignatureTrust(Writer& writer, std::optional<std::uint32_t> trustLevel);
// Age, reputation, status and volume, each after ", "; absent numbers as all bits set
// (status 0).
void writeCloudDataColumns(Writer& writer, const cloudutils::CloudData& data);
void writeAlarmHead(Writer& writer, const AlarmEvent& event);
void writeUserActivity(Writer& writer, const BaseUserActivityEvent& event);
// ", <rule id>, <alarm uuid or nothing>".
void writeRuleAndAlarm(std::ostream& out, std::uint32_t ruleId,
                       const std::optional<boost::uuids::uuid>& alarmUuid);
// The rule's operation-evaluated column: empty when the rule does not say.
const char* operationEvaluatedText(const std::optional<bool>& evaluated);
std::string uuidText(const boost::uuids::uuid& uuid);

}  // namespace sequence_text
