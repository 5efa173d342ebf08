#include "server/sql/MicrosoftSQLBulkSerializer.h"

#include <array>
#include <bit>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"

static_assert(std::endian::native == std::endian::little,
              "the native bulk format is little-endian and is written from memory as it is");

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr std::size_t kMsSqlBufferStart = 1024;
// 0xFFFF is the NULL prefix.
constexpr std::size_t kMaxShortLength = 0xFFFE;

// Length-prefix widths of NULL by column type code.
constexpr std::array<int, 12> kNullPrefixWidths{1, 1, 1, 1, 2, 2, 2, 1, 1, 8, 8, 2};

// 100-ns ticks since 1970-01-01 UTC; 0 for a time point without a calendar time.
std::int64_t ticksOf(utils::TimePoint time) {
    const std::int64_t micros = time.time_since_epoch().count();
    if (micros > std::numeric_limits<std::int64_t>::max() / 10 ||
        micros < std::numeric_limits<std::int64_t>::min() / 10) {
        return 0;
    }
    std::int64_t seconds = micros / utils::kMicrosecondsPerSecond;
    if (micros % utils::kMicrosecondsPerSecond < 0) {
        --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm calendar{};
    if (::gmtime_r(&whole, &calendar) == nullptr) {
        return 0;
    }
    return micros * 10;
}

// Day number since 0001-01-01 and the ticks since that day began. Floor division: a time
// before 1970 keeps its own day and a time of day from 0 up.
void splitTicks(std::int64_t ticks, std::int64_t& day, std::int64_t& timeOfDay) {
    std::int64_t days = ticks / kTicksPerDay;
    std::int64_t rest = ticks % kTicksPerDay;
    if (rest < 0) {
        rest += kTicksPerDay;
        --days;
    }
    day = days + MicrosoftSQLBulkSerializer::kUnixEpochDay;
    timeOfDay = rest;
}

}  // namespace

MicrosoftSQLBulkSerializer::MicrosoftSQLBulkSerializer() : converted_(kMsSqlBufferStart) {}

bool MicrosoftSQLBulkSerializer::usesConnectionBulkLoad(dbc::Connection* /*connection*/,
                                                        const std::string& /*table*/,
                                                        std::int32_t /*mode*/,
                                                        std::uint64_t /*rows*/) {
    return true;
}

void MicrosoftSQLBulkSerializer::writeLittleEndian(std::uint64_t value, int width) {
    put(&value, static_cast<std::size_t>(width));
}

void MicrosoftSQLBulkSerializer::writeNull(std::int32_t typeCode) {
    if (typeCode < 0 || static_cast<std::size_t>(typeCode) >= kNullPrefixWidths.size()) {
        throw SqlBulkSerializationException(
            fmt::format("No bulk column type {} to write a NULL of", typeCode));
    }
    writeLittleEndian(~std::uint64_t{0}, kNullPrefixWidths[static_cast<std::size_t>(typeCode)]);
}

void MicrosoftSQLBulkSerializer::writeBytes(const void* data, std::size_t length) {
    if (length > kMaxShortLength) {
        throw SqlBulkSerializationException(
            fmt::format("{} bytes are too long for a bulk binary column", length));
    }
    writeLittleEndian(length, 2);
    put(data, length);
}

void MicrosoftSQLBulkSerializer::writeUtf16(std::size_t units, bool longForm) {
    const std::size_t bytes = units * sizeof(char16_t);
    if (longForm) {
        writeLittleEndian(bytes, 8);
    } else {
        if (bytes > kMaxShortLength) {
            throw SqlBulkSerializationException(
                fmt::format("{} bytes are too long for a bulk text column", bytes));
        }
        writeLittleEndian(bytes, 2);
    }
    put(converted_.data(), bytes);
}

void MicrosoftSQLBulkSerializer::writeText(const char* text, std::size_t length, bool /*flag*/,
                                           bool longForm) {
    // Never more UTF-16 units than UTF-8 bytes; and the terminator.
    if (converted_.size() < length + 1) {
        converted_.resize(length + 1);
    }
    const std::int32_t written = utils::utf8ToUtf16Buffer(std::string_view(text, length),
                                                          converted_.data(), converted_.size());
    if (written < 0) {
        throw SqlBulkSerializationException("Text for bulk insertion is not valid UTF-8");
    }
    const auto units = static_cast<std::size_t>(written);
    if (units == 0) {
        writeLittleEndian(0, longForm ? 8 : 2);
        return;
    }
    writeUtf16(units, longForm);
}

void MicrosoftSQLBulkSerializer::writeWideText(const wchar_t* text, std::size_t length,
                                               bool /*flag*/, bool longForm) {
    if (converted_.size() < length * 2) {
        converted_.resize(length * 2);
    }
    std::size_t units = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<std::uint32_t>(text[i]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            throw SqlBulkSerializationException(
                "Wide text for bulk insertion is not valid Unicode");
        }
        if (c < 0x10000) {
            converted_[units++] = static_cast<char16_t>(c);
        } else {
            c -= 0x10000;
            converted_[units++] = static_cast<char16_t>(0xD800 | (c >> 10));
            converted_[units++] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        }
    }
    if (units == 0) {
        writeLittleEndian(0, longForm ? 8 : 2);
        return;
    }
    writeUtf16(units, longForm);
}

void MicrosoftSQLBulkSerializer::setDateTimeWithPrecision(utils::TimePoint time, int digits) {
    recordDateTime(time);
    splitTicks(ticksOf(time), dateTimeDay_, timeOfDay_);
    if (digits < 7) {
        std::int64_t unit = 10;
        for (int d = digits < 0 ? 0 : digits; d < 6; ++d) {
            unit *= 10;
        }
        timeOfDay_ -= timeOfDay_ % unit;
    }
}

void MicrosoftSQLBulkSerializer::writeDateTime(bool nullable) {
    if (nullable) {
        put(char{8});
    }
    writeLittleEndian(static_cast<std::uint64_t>(timeOfDay_), 5);
    writeLittleEndian(static_cast<std::uint64_t>(dateTimeDay_), 3);
}

void MicrosoftSQLBulkSerializer::setDate(utils::TimePoint time) {
    std::int64_t ignored = 0;
    splitTicks(ticksOf(time), dateDay_, ignored);
}

void MicrosoftSQLBulkSerializer::writeDate(bool nullable) {
    if (nullable) {
        put(char{3});
    }
    writeLittleEndian(static_cast<std::uint64_t>(dateDay_), 3);
}

void MicrosoftSQLBulkSerializer::writeInteger(std::int64_t value, int width, bool nullable) {
    if (width < 1 || width > 8) {
        throw SqlBulkSerializationException(
            fmt::format("No bulk integer column is {} bytes wide", width));
    }
    if (nullable) {
        put(static_cast<char>(width));
    }
    writeLittleEndian(static_cast<std::uint64_t>(value), width);
}
