#pragma once
// Value types shared by the data-access records: a tag with its optional translation, the
// severity pair of rules and alarms, the kinds of database objects, and the comparison of
// broken-down times that the records' equality uses. Plain values.
//
// Every record has one JSON writer, `ISerializer& operator<<(ISerializer&, const R&)`, which
// writes one object with a fixed member list in a fixed order; absent values are written as
// null, numbers and booleans bare, strings, times and UUIDs quoted (RecordJson.h).

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ETWMonitorCommon/events/AlarmSeverity.h"

class ISerializer;

// The kind of a database object, as targets, tags, comments and audit records store it.
enum class DatabaseObjectType : std::int32_t {
    Module = 0,
    Alarm = 1,
    Script = 2,
    Computer = 3,
    Process = 4,
    Rule = 5,
    Exclusion = 6,
    BackgroundTask = 7,
    Dll = 12,
    Incident = 13,
    Notification = 15,
};

namespace da {

// A tag's name as stored and its translation, when one is known. JSON {"name",
// "localizedName"}.
struct LocalizedName {
    std::string name;
    std::optional<std::string> localizedName;

    friend bool operator==(const LocalizedName&, const LocalizedName&) = default;
};

// The separator of a record's "tags" text: the tag names joined, translations left out.
inline constexpr const char* kTagsSeparator = "&#1;";

// The names of the tags in order, separated by `separator`.
std::string joinLocalizedNames(const std::vector<LocalizedName>& names,
                               const std::string& separator);
// Parses a JSON array of {"name", "localizedName"} objects, as the database keeps a tag list;
// a missing or null "localizedName" is no translation. Throws JsonParserError for text that is
// no JSON array of such objects.
std::vector<LocalizedName> loadLocalizedNames(const std::string& text);
ISerializer& writeLocalizedName(ISerializer& serializer, const LocalizedName& name);
ISerializer& operator<<(ISerializer& serializer, const LocalizedName& name);

// A severity level (1 informational, 2 warning, 3 threat, 0 none) with its 0-100 score. The
// records that carry one derive from it, so that its two members open them and are written
// as "severity" and "severityScore".
struct SeverityPair {
    std::int32_t severity = 0;
    std::int32_t severityScore = 0;

    friend bool operator==(const SeverityPair&, const SeverityPair&) = default;
};

// The pair of a stored score: the level is the score's.
constexpr SeverityPair makeSeverity(std::int32_t score) {
    return SeverityPair{severityFromScore(score), score};
}
// The pair of a level: the score is the level's usual one.
constexpr SeverityPair severityOfLevel(std::int32_t level) {
    return SeverityPair{level, scoreFromSeverity(level)};
}

// Broken-down times are equal when their calendar fields are (second to year); what the C
// library derives from them (day of the week and of the year, summer time) is left out.
bool sameCalendarTime(const std::tm& a, const std::tm& b);
bool sameCalendarTime(const std::optional<std::tm>& a, const std::optional<std::tm>& b);

// One member of two records compared: times by sameCalendarTime, anything else by ==.
template <class T>
bool sameMemberValue(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, std::tm> || std::is_same_v<T, std::optional<std::tm>>) {
        return sameCalendarTime(a, b);
    } else {
        return a == b;
    }
}

// The equality of a record made from its member table: one row's value (an expression over
// `record`) compared over the records `a` and `b`, into the bool `same`. For the writers'
// sources, as the expansion of a table's row macro.
#define NORVS_SAME_RECORD_MEMBER(Record, ...)                                                   \
    same = same && ::da::sameMemberValue(                                                       \
                       [](const Record& record) -> decltype(auto) { return (__VA_ARGS__); }(a), \
                       [](const Record& record) -> decltype(auto) { return (__VA_ARGS__); }(b));

}  // namespace da
