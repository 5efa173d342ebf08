#pragma once
// Parsers and printers of calendar text: database columns and SQL literals, raw-packet
// attributes, times of day in settings, dates in rule XML and mail-style dates
// ("Sun, 06 Nov 1994 08:49:37 GMT"). Broken-down fields are UTC unless a function says
// otherwise; time points are those of TimeUtils.h.
//
// Parsers report failure in their result and never throw, except relativeDayBoundary for a
// unit its own pattern already excludes. Output arguments are unspecified after a failure.
// Everything is re-entrant; the compiled patterns are shared read-only.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/TimeUtils.h"

namespace utils {

// "Y-M-DTh:m:s" (ISO form) or "Y-M-D h:m:s" (any white space, even none, between date and
// time), read with the C library's scanner: fields need not have two digits. In the ISO form
// a text of exactly 25 characters ends in an offset "+hh:mm" or "-hh:mm" that is applied;
// any other trailing text is ignored and the time taken as UTC. `out` is cleared first.
bool scanDateTime(std::string_view text, std::tm& out, bool iso = true);
std::optional<TimePoint> scanTimePoint(std::string_view text, bool iso);
bool scanTimePoint(std::string_view text, TimePoint& out, bool iso = true);

// "2024-01-02 03:04:05", or "'2024-01-02 03:04:05'" (an SQL literal) when quoted.
std::string formatTm(const std::tm& tm, bool quoted);
// "2024-1-2 03:04:05" (no leading zeros in month and day), optionally in single quotes,
// NUL-terminated; false when `tm` fails isValidTm or the text does not fit `size` bytes.
bool printTm(const std::tm& tm, char* buffer, std::size_t size, bool quoted);

// "Y-m-d H:M:S" with an optional decimal fraction of any length (".25" adds 250000 us);
// anything after is ignored.
std::optional<TimePoint> parseDateTime(std::string_view text);
// parseDateTime, or the epoch when it fails.
TimePoint parseDateTimeOrZero(std::string_view text);
// Exactly "Y-m-d": the start of that UTC day.
std::optional<TimePoint> parseDate(std::string_view text);
bool isIsoDateTime(std::string_view text);

// "h:m:s" with hours 0 to 48 (a time of day that may reach into the day after tomorrow),
// minutes and seconds 0 to 59; trailing white space allowed.
bool parseTimeOfDay(std::string_view text, Duration& out);
bool parseTimeOfDay(std::wstring_view text, Duration& out);

// A mail-style date (day, month name, year, time, numeric or named zone); `out` holds the
// normalised UTC time.
bool parseMailDate(std::string_view text, std::tm& out);
bool parseMailDateTimePoint(std::string_view text, TimePoint& out);

// "<n><unit> <minutes>" (for example "1d 0"): unit h gives `base` minus n hours; d, w, m and
// y go back n-1 days, 7n-1 days, n months or n years and give the start (with
// `startOfDay`) or the last second of that UTC day, minus the minutes. Empty when the text
// does not have that form or the date leaves the calendar's range.
std::optional<TimePoint> relativeDayBoundary(std::string_view text, TimePoint base,
                                             bool startOfDay);

// The current time, broken down in local time or UTC (whole seconds), formatted with a fmt
// format text taking one `std::tm` argument, for example "{:%Y-%m-%d}". Empty when the time
// cannot be broken down; throws fmt::format_error for a bad format text.
std::string formatNow(std::string_view format, bool local);

}  // namespace utils
