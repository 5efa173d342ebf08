#include "ETWMonitorCommon/Utility/DateTimeText.h"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/regex.hpp>

namespace utils {

namespace {

// The patterns below run on text from outside (raw packets, settings, rule XML). boost's
// matcher is not recursive and gives up with an exception on pathological input, where the
// standard library's recursive matcher overflows the stack on a long enough text.
const boost::regex& isoDateTimePattern() {
    static const boost::regex pattern(
        R"(\d{4}-\d{2}-\d{2}((T|\s)\d{2}(:\d{2}(:\d{2})?)?)?Z?([-+]\d{2}:\d{2})?)");
    return pattern;
}

const boost::regex& mailDatePattern() {
    // A throwing initialiser leaves the static unset, so the next call tries again.
    static const boost::regex pattern(
        R"( *(?:[a-z]{3} *,)? *([0-9]+) *([a-z]+) *([0-9]+) *([0-9]+):([0-9]+):?([0-9]+)? *)"
        R"((?:(?:([+\-])([0-9]{2})([0-9]{2}))|([a-z]+)) *)",
        boost::regex::perl | boost::regex::icase);
    return pattern;
}

const boost::regex& relativeDayPattern() {
    static const boost::regex pattern(R"((\d)([hdwmy]) ([\-]?\d{1,4}))");
    return pattern;
}

// Both fields go into int fields of `std::tm`; values whose offset there would overflow are
// rejected instead.
bool storeDate(std::tm& out, int year, int month, int day) {
    if (year < INT_MIN + 1900 || month == INT_MIN) {
        return false;
    }
    out.tm_year = year - 1900;
    out.tm_mon = month - 1;
    out.tm_mday = day;
    return true;
}

template <typename Int>
bool parseDecimal(std::string_view digits, Int& out) {
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
}

std::string_view groupText(const boost::match_results<std::string_view::const_iterator>& m,
                           int index) {
    const auto& group = m[index];
    return {group.first, static_cast<std::size_t>(group.second - group.first)};
}

constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ZoneName {
    std::string_view name;
    int offsetHours;
};

constexpr std::array<ZoneName, 10> kZoneNames{{
    {"UT", 0},
    {"GMT", 0},
    {"EDT", -4},
    {"EST", -5},
    {"CDT", -5},
    {"CST", -6},
    {"MDT", -6},
    {"MST", -7},
    {"PDT", -7},
    {"PST", -8},
}};

bool matchMailDate(std::string_view text, std::tm& out) {
    boost::match_results<std::string_view::const_iterator> m;
    if (!boost::regex_match(text.begin(), text.end(), m, mailDatePattern())) {
        return false;
    }
    int day = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
    if (!parseDecimal(groupText(m, 1), day) || !parseDecimal(groupText(m, 3), year) ||
        !parseDecimal(groupText(m, 4), hours) || !parseDecimal(groupText(m, 5), minutes) ||
        (m[6].matched && !parseDecimal(groupText(m, 6), seconds))) {
        return false;
    }

    int month = -1;
    for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
        if (boost::algorithm::iequals(groupText(m, 2), kMonthNames[i], std::locale())) {
            month = static_cast<int>(i);
            break;
        }
    }
    if (month < 0) {
        return false;
    }

    // Two-digit years: 00-49 are this century, 50-99 the last one.
    if (year < 50) {
        year += 2000;
    } else if (year < 100) {
        year += 1900;
    }

    long offsetSeconds = 0;
    if (m[7].matched) {
        int zoneHours = 0, zoneMinutes = 0;
        parseDecimal(groupText(m, 8), zoneHours);
        parseDecimal(groupText(m, 9), zoneMinutes);
        offsetSeconds =
            (groupText(m, 7) == "-" ? -1L : 1L) * (zoneHours * 3600L + zoneMinutes * 60L);
    } else {
        const std::string_view zone = groupText(m, 10);
        const ZoneName* found = nullptr;
        for (const ZoneName& z : kZoneNames) {
            if (boost::algorithm::iequals(zone, z.name, std::locale())) {
                found = &z;
                break;
            }
        }
        if (found == nullptr) {
            return false;
        }
        offsetSeconds = found->offsetHours * 3600L;
    }

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hours;
    tm.tm_min = minutes;
    tm.tm_sec = seconds;
    const std::time_t local = timegm(&tm);
    if (local == static_cast<std::time_t>(-1)) {
        return false;
    }
    return toTm(static_cast<std::time_t>(local - offsetSeconds), out) && isValidTm(out);
}

// std::get_time over `text`; `pos` receives the offset where reading stopped. libstdc++
// reports success when the text ends before the pattern does ("2024-01-02" against
// "%Y-%m-%d %T"), so a character that no pattern element accepts is appended: the pattern
// then has to match completely before reading reaches it.
bool readTime(std::string_view text, const char* pattern, std::tm& tm, std::size_t& pos) {
    std::istringstream stream{std::string(text) + '\x01'};
    stream.imbue(std::locale::classic());
    stream >> std::get_time(&tm, pattern);
    if (stream.fail()) {
        return false;
    }
    const auto streamPos = stream.tellg();
    if (streamPos < 0 || static_cast<std::size_t>(streamPos) > text.size()) {
        return false;
    }
    pos = static_cast<std::size_t>(streamPos);
    return true;
}

// "h:m:s" with optional trailing white space, through the C library's narrow or wide scanner.
template <typename Char>
bool scanTimeOfDay(std::basic_string_view<Char> text, Duration& out) {
    const std::basic_string<Char> terminated(text);
    unsigned hours = 0, minutes = 0, seconds = 0;
    int consumed = -1;
    int scanned = 0;
    if constexpr (std::is_same_v<Char, char>) {
        scanned =
            std::sscanf(terminated.c_str(), "%u:%u:%u %n", &hours, &minutes, &seconds, &consumed);
    } else {
        scanned =
            std::swscanf(terminated.c_str(), L"%u:%u:%u %n", &hours, &minutes, &seconds, &consumed);
    }
    if (scanned != 3 || consumed < 0 || static_cast<std::size_t>(consumed) != text.size() ||
        hours > 48 || minutes > 59 || seconds > 59) {
        return false;
    }
    out = std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
    return true;
}

// `date` moved back by whole calendar months, keeping the day of month where it exists and
// taking the month's last day where it does not (March 31 minus one month is February 28
// or 29).
boost::gregorian::date monthsBack(const boost::gregorian::date& date, int months) {
    using Calendar = boost::gregorian::gregorian_calendar;
    const int monthIndex = date.year() * 12 + (date.month() - 1) - months;
    const int year = monthIndex / 12;
    const int month = monthIndex % 12 + 1;
    const int lastDay = Calendar::end_of_month_day(static_cast<unsigned short>(year),
                                                   static_cast<unsigned short>(month));
    const int day = std::min<int>(date.day(), lastDay);
    return boost::gregorian::date(static_cast<unsigned short>(year),
                                  static_cast<unsigned short>(month),
                                  static_cast<unsigned short>(day));
}

}  // namespace

bool scanDateTime(std::string_view text, std::tm& out, bool iso) {
    out = std::tm{};
    // The scanner needs a terminated text; the copy also keeps it within the view.
    const std::string terminated(text);
    int year = 0, month = 0, day = 0, consumed = 0;
    const int scanned =
        std::sscanf(terminated.c_str(), iso ? "%d-%d-%dT%d:%d:%d%n" : "%d-%d-%d %d:%d:%d%n", &year,
                    &month, &day, &out.tm_hour, &out.tm_min, &out.tm_sec, &consumed);
    if (scanned != 6 || static_cast<std::size_t>(consumed) > text.size() ||
        !storeDate(out, year, month, day)) {
        return false;
    }

    // 19 characters of date and time, a sign and "hh:mm".
    if (iso && text.size() == 25) {
        int offsetHours = 0, offsetMinutes = 0, offsetConsumed = 0;
        if (std::sscanf(terminated.c_str() + 20, "%d:%d%n", &offsetHours, &offsetMinutes,
                        &offsetConsumed) == 2 &&
            offsetConsumed <= 5) {
            const std::time_t local = timegm(&out);
            if (local == static_cast<std::time_t>(-1)) {
                return false;
            }
            const long offset = offsetHours * 3600L + offsetMinutes * 60L;
            const std::time_t utc = text[19] == '-' ? local + offset : local - offset;
            if (!toTm(utc, out)) {
                return false;
            }
        }
    }
    return isValidTm(out);
}

std::optional<TimePoint> scanTimePoint(std::string_view text, bool iso) {
    std::tm tm{};
    if (!scanDateTime(text, tm, iso)) {
        return std::nullopt;
    }
    return fromTm(tm, false);
}

bool scanTimePoint(std::string_view text, TimePoint& out, bool iso) {
    const std::optional<TimePoint> t = scanTimePoint(text, iso);
    if (t) {
        out = *t;
    }
    return t.has_value();
}

std::string formatTm(const std::tm& tm, bool quoted) {
    // The fields are written directly rather than through fmt's std::tm formatter, which
    // asserts on out-of-range fields (a cleared structure has day 0); for valid structures
    // the text is the same: at least four year digits, two digits for the rest.
    const long long year = 1900LL + tm.tm_year;
    const std::string text = fmt::format(
        "{}{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year < 0 ? "-" : "", year < 0 ? -year : year,
        tm.tm_mon + 1LL, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return quoted ? "'" + text + "'" : text;
}

bool printTm(const std::tm& tm, char* buffer, std::size_t size, bool quoted) {
    if (!isValidTm(tm) || buffer == nullptr || size == 0) {
        return false;
    }
    const int written = std::snprintf(
        buffer, size, quoted ? "'%lld-%d-%d %02d:%02d:%02d'" : "%lld-%d-%d %02d:%02d:%02d",
        1900LL + tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

std::optional<TimePoint> parseDateTime(std::string_view text) {
    std::tm tm{};
    std::size_t pos = 0;
    if (!readTime(text, "%Y-%m-%d %T", tm, pos)) {
        return std::nullopt;
    }
    std::optional<TimePoint> result = fromTm(tm, false);
    if (!result || pos + 1 >= text.size() || text[pos] != '.') {
        return result;
    }
    const std::size_t fractionStart = ++pos;
    while (pos < text.size() && text[pos] == '0') {
        ++pos;
    }
    const std::size_t digitsStart = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        ++pos;
    }
    std::uint64_t number = 0;
    if (pos > digitsStart && parseDecimal(text.substr(digitsStart, pos - digitsStart), number)) {
        const double scale = std::pow(10.0, 6.0 - static_cast<double>(pos - fractionStart));
        *result += Duration(static_cast<std::int64_t>(static_cast<double>(number) * scale));
    }
    return result;
}

TimePoint parseDateTimeOrZero(std::string_view text) {
    return parseDateTime(text).value_or(TimePoint{});
}

std::optional<TimePoint> parseDate(std::string_view text) {
    std::tm tm{};
    std::size_t pos = 0;
    if (!readTime(text, "%Y-%m-%d", tm, pos) || pos != text.size()) {
        return std::nullopt;
    }
    return fromTm(tm, false);
}

bool isIsoDateTime(std::string_view text) {
    try {
        return boost::regex_match(text.begin(), text.end(), isoDateTimePattern());
    } catch (const std::exception&) {
        return false;
    }
}

bool parseTimeOfDay(std::string_view text, Duration& out) {
    return scanTimeOfDay(text, out);
}

bool parseTimeOfDay(std::wstring_view text, Duration& out) {
    return scanTimeOfDay(text, out);
}

bool parseMailDate(std::string_view text, std::tm& out) {
    try {
        return matchMailDate(text, out);
    } catch (const std::exception&) {
        // A pattern that failed to compile or a match that exceeded the matcher's limits.
        return false;
    }
}

bool parseMailDateTimePoint(std::string_view text, TimePoint& out) {
    std::tm tm{};
    return parseMailDate(text, tm) && fromTm(tm, out, false);
}

std::optional<TimePoint> relativeDayBoundary(std::string_view text, TimePoint base,
                                             bool startOfDay) {
    boost::match_results<std::string_view::const_iterator> m;
    try {
        if (!boost::regex_match(text.begin(), text.end(), m, relativeDayPattern())) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const int count = text[m.position(1)] - '0';
    const char unit = text[m.position(2)];
    int minutes = 0;
    parseDecimal(groupText(m, 3), minutes);

    const auto baseSeconds = std::chrono::floor<std::chrono::seconds>(base);
    if (unit == 'h') {
        return baseSeconds - std::chrono::hours(count);
    }

    using namespace boost::gregorian;
    const date epoch(1970, Jan, 1);
    std::chrono::sys_days dayStart;
    try {
        const date baseDay =
            epoch +
            days(std::chrono::floor<std::chrono::days>(baseSeconds).time_since_epoch().count());
        date target;
        switch (unit) {
            case 'd':
                target = baseDay - days(count - 1);
                break;
            case 'w':
                target = baseDay - days(7 * count - 1);
                break;
            case 'm':
                target = monthsBack(baseDay, count);
                break;
            case 'y':
                target = monthsBack(baseDay, 12 * count);
                break;
            default: {
                char message[32];
                std::snprintf(message, sizeof message, "Invalid time unit %c", unit);
                throw std::invalid_argument(message);
            }
        }
        dayStart = std::chrono::sys_days(std::chrono::days((target - epoch).days()));
    } catch (const std::out_of_range&) {
        // A date outside the years 1400 to 9999 that boost's calendar covers.
        return std::nullopt;
    }
    TimePoint result = dayStart - std::chrono::minutes(minutes);
    if (!startOfDay) {
        result += std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59);
    }
    return result;
}

std::string formatNow(std::string_view format, bool local) {
    std::tm tm{};
    if (!toTm(systemNow(), tm, local)) {
        return {};
    }
    return fmt::format(fmt::runtime(format), tm);
}

}  // namespace utils
