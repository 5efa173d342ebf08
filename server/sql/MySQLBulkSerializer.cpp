#include "server/sql/MySQLBulkSerializer.h"

#include <ctime>
#include <iterator>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

constexpr std::size_t kMySqlBufferStart = 1024;

// The proleptic Gregorian calendar of `seconds` since 1970 in UTC, as gmtime_r fills it, without
// its time-zone lock and conversion: the writer turns every event's date-time into text. The
// civil date comes from the day count in eras of 400 years. False where the year does not fit
// the field.
bool utcCalendar(std::int64_t seconds, std::tm& calendar) {
    constexpr std::int64_t kSecondsPerDay = 86'400;
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t within = seconds % kSecondsPerDay;
    if (within < 0) {
        within += kSecondsPerDay;
        --days;
    }
    // Counted from 0000-03-01, so that a leap day ends its year; eras of 400 years.
    const std::int64_t shifted = days + 719'468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146'096) / 146'097;
    const auto dayOfEra = static_cast<std::int64_t>(shifted - era * 146'097);
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year - 1900 < std::numeric_limits<int>::min() ||
        year - 1900 > std::numeric_limits<int>::max()) {
        return false;
    }
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    calendar = std::tm{};
    calendar.tm_year = static_cast<int>(year - 1900);
    calendar.tm_mon = static_cast<int>(month - 1);
    calendar.tm_mday = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    calendar.tm_hour = static_cast<int>(within / 3'600);
    calendar.tm_min = static_cast<int>(within / 60 % 60);
    calendar.tm_sec = static_cast<int>(within % 60);
    // 1970-01-01 was a Thursday.
    calendar.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
    calendar.tm_yday =
        static_cast<int>(dayOfYear >= 306 ? dayOfYear - 306 : dayOfYear + 59 + (leap ? 1 : 0));
    return true;
}

// The UTC calendar second of `time` and its millisecond, rounded to the nearest with ties to
// the even one; 1000 carries into the next second. Times before 1970 count from the start of
// their own second (floor), as the calendar does.
bool toMySqlCalendar(utils::TimePoint time, std::tm& calendar, int& millisecond,
                     bool rounded = true) {
    const std::int64_t micros = time.time_since_epoch().count();
    std::int64_t seconds = micros / utils::kMicrosecondsPerSecond;
    std::int64_t within = micros % utils::kMicrosecondsPerSecond;
    if (within < 0) {
        within += utils::kMicrosecondsPerSecond;
        --seconds;
    }
    std::int64_t millis = within / 1000;
    const std::int64_t rest = within % 1000;
    if (rounded && (rest > 500 || (rest == 500 && (millis & 1) != 0))) {
        ++millis;
    }
    if (millis == 1000) {
        millis = 0;
        ++seconds;
    }
    if (!utcCalendar(seconds, calendar)) {
        return false;
    }
    millisecond = static_cast<int>(millis);
    return true;
}

void calendarOrFakeDate(utils::TimePoint time, std::tm& calendar, int& millisecond,
                        bool rounded = true) {
    if (!toMySqlCalendar(time, calendar, millisecond, rounded)) {
        toMySqlCalendar(SqlBulkSerializer::ValidFakeDate, calendar, millisecond);
    }
}

}  // namespace

MySQLBulkSerializer::MySQLBulkSerializer()
    : escaped_(kMySqlBufferStart), converted_(kMySqlBufferStart) {}

void MySQLBulkSerializer::beginValue() {
    if (!firstValue_) {
        put('\t');
    }
    firstValue_ = false;
}

void MySQLBulkSerializer::endRow() {
    put('\n');
    firstValue_ = true;
}

bool MySQLBulkSerializer::usesConnectionBulkLoad(dbc::Connection* /*connection*/,
                                                 const std::string& /*table*/,
                                                 std::int32_t /*mode*/, std::uint64_t /*rows*/) {
    return false;
}

void MySQLBulkSerializer::writeNull(std::int32_t /*typeCode*/) {
    beginValue();
    put("\\N", 2);
}

void MySQLBulkSerializer::writeEscaped(const char* data, std::size_t length) {
    beginValue();
    if (escaped_.size() < length * 2) {
        escaped_.resize(length * 2);
    }
    char* out = escaped_.data();
    for (std::size_t i = 0; i < length; ++i) {
        const char c = data[i];
        switch (c) {
            case '\t':
                *out++ = '\\';
                *out++ = 't';
                break;
            case '\n':
                *out++ = '\\';
                *out++ = 'n';
                break;
            case '\r':
                *out++ = '\\';
                *out++ = 'r';
                break;
            case '\\':
                *out++ = '\\';
                *out++ = '\\';
                break;
            default:
                *out++ = c;
                break;
        }
    }
    put(escaped_.data(), static_cast<std::size_t>(out - escaped_.data()));
}

void MySQLBulkSerializer::writeBytes(const void* data, std::size_t length) {
    writeEscaped(static_cast<const char*>(data), length);
}

void MySQLBulkSerializer::writeText(const char* text, std::size_t length, bool /*flag*/,
                                    bool /*longForm*/) {
    writeEscaped(text, length);
}

void MySQLBulkSerializer::writeWideText(const wchar_t* text, std::size_t length, bool flag,
                                        bool longForm) {
    // At most four UTF-8 bytes per character, and the terminator.
    if (converted_.size() < length * 4 + 1) {
        converted_.resize(length * 4 + 1);
    }
    const std::int32_t written = utils::wideToUtf8Buffer(std::wstring_view(text, length),
                                                         converted_.data(), converted_.size());
    if (written < 0) {
        throw SqlBulkSerializationException("Wide text for bulk insertion is not valid Unicode");
    }
    writeText(converted_.data(), static_cast<std::size_t>(written), flag, longForm);
}

void MySQLBulkSerializer::setDateTimeWithPrecision(utils::TimePoint time, int /*digits*/) {
    recordDateTime(time);
    std::tm calendar{};
    int millisecond = 0;
    calendarOrFakeDate(time, calendar, millisecond);
    dateTimeText_.clear();
    const int year = calendar.tm_year + 1900;
    if (year < 0 || year > 9999) {
        fmt::format_to(std::back_inserter(dateTimeText_), "{:%Y-%m-%d %H:%M:%S}.{:03}", calendar,
                       millisecond);
        return;
    }
    // The same text as the format above, which cost a fifth of the writer's own instructions
    // in a flush of file events (every event a second of its own; callgrind).
    char text[] = "0000-00-00 00:00:00.000";
    const auto digits = [&text](std::size_t end, int value, int count) {
        for (int i = 1; i <= count; ++i, value /= 10) {
            text[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        }
    };
    digits(4, year, 4);
    digits(7, calendar.tm_mon + 1, 2);
    digits(10, calendar.tm_mday, 2);
    digits(13, calendar.tm_hour, 2);
    digits(16, calendar.tm_min, 2);
    digits(19, calendar.tm_sec, 2);
    digits(23, millisecond, 3);
    dateTimeText_.assign(text, sizeof(text) - 1);
}

void MySQLBulkSerializer::writeHeld(const std::string& text) {
    if (text.empty()) {
        writeNull(7);
        return;
    }
    beginValue();
    put(text.data(), text.size());
}

void MySQLBulkSerializer::writeDateTime(bool /*nullable*/) {
    writeHeld(dateTimeText_);
}

void MySQLBulkSerializer::setDate(utils::TimePoint time) {
    std::tm calendar{};
    int millisecond = 0;
    // The day the time falls on: no rounding into the next one.
    calendarOrFakeDate(time, calendar, millisecond, false);
    dateText_.clear();
    fmt::format_to(std::back_inserter(dateText_), "{:%Y-%m-%d}", calendar);
}

void MySQLBulkSerializer::writeDate(bool /*nullable*/) {
    writeHeld(dateText_);
}

void MySQLBulkSerializer::writeInteger(std::int64_t value, int /*width*/, bool /*nullable*/) {
    beginValue();
    // Not through the format engine, which parsed "{}" anew for each of a flush's million
    // integers (a quarter of the writer's own instructions; callgrind).
    const fmt::format_int digits(value);
    put(digits.data(), digits.size());
}
