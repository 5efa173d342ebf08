#include "server/sql/MySQLBulkSerializer.h"

#include <ctime>
#include <iterator>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

constexpr std::size_t kMySqlBufferStart = 1024;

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
    const std::time_t whole = static_cast<std::time_t>(seconds);
    if (::gmtime_r(&whole, &calendar) == nullptr) {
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
