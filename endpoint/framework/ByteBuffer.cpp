#include "endpoint/framework/ByteBuffer.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libwardhook/tutils/Charsets.h"

namespace {

constexpr std::size_t kByteBufferMinimumGrowth = 1024;

// Makes room for `adding` more content bytes and the terminating zero.
bool growFor(ByteBuffer* buffer, std::size_t adding) {
    const std::size_t need = buffer->start + buffer->length + adding + 1;
    if (need <= buffer->capacity) {
        return true;
    }
    const std::size_t grown = need + std::max(kByteBufferMinimumGrowth, need / 10);
    auto* bigger = static_cast<std::uint8_t*>(std::realloc(buffer->bytes, grown));
    if (bigger == nullptr) {
        return false;
    }
    buffer->bytes = bigger;
    buffer->capacity = grown;
    return true;
}

void terminate(ByteBuffer* buffer) {
    if (buffer->bytes != nullptr) {
        buffer->bytes[buffer->start + buffer->length] = 0;
    }
}

std::size_t utf16Units(const char16_t* text) {
    return std::char_traits<char16_t>::length(text);
}

// The locale's text as UTF-16 units without terminator.
std::u16string localToUtf16(const char* text) {
    std::vector<char16_t> units(std::strlen(text) + 1);
    const std::size_t written = tutils::MakeUnicodeStringFromAnsi(text, units.data(), units.size());
    return std::u16string(units.data(), std::min(written, units.size() - 1));
}

std::string utf16ToLocal(const char16_t* text) {
    const std::size_t size = utf16Units(text) * MB_CUR_MAX + 32;
    std::vector<char> scratch(size);
    tutils::MakeAnsiStringFromUnicode(text, scratch.data(), scratch.size());
    scratch.back() = 0;
    return std::string(scratch.data());
}

ByteBuffer* appendText(ByteBuffer* buffer, const std::string& text, bool withNul) {
    return ByteBuffer::append(buffer, text.c_str(), text.size() + (withNul ? 1 : 0));
}

ByteBuffer* appendUnits(ByteBuffer* buffer, const std::u16string& units, bool withNul) {
    return ByteBuffer::append(buffer, units.c_str(), 2 * (units.size() + (withNul ? 1 : 0)));
}

struct FormattedText {
    bool ok = false;
    std::string text;
};

FormattedText formatText(const char* format, va_list args) {
    FormattedText result;
    if (format == nullptr) {
        return result;
    }
    char* text = nullptr;
    const int length = vasprintf(&text, format, args);
    if (length < 0) {
        return result;
    }
    result.text.assign(text, static_cast<std::size_t>(length));
    std::free(text);
    result.ok = true;
    return result;
}

enum class FormatForm { Plain, WithNul, Utf16, Utf16WithNul };

ByteBuffer* appendFormatted(ByteBuffer* buffer, FormatForm form, const char* format, va_list args) {
    const FormattedText formatted = formatText(format, args);
    if (!formatted.ok) {
        return nullptr;
    }
    switch (form) {
        case FormatForm::Plain:
            return appendText(buffer, formatted.text, false);
        case FormatForm::WithNul:
            return appendText(buffer, formatted.text, true);
        case FormatForm::Utf16:
            return appendUnits(buffer, localToUtf16(formatted.text.c_str()), false);
        case FormatForm::Utf16WithNul:
            return appendUnits(buffer, localToUtf16(formatted.text.c_str()), true);
    }
    return nullptr;
}

int writeAll(const ByteBuffer* buffer, std::FILE* stream, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    return std::fwrite(buffer->bytes + buffer->start, 1, count, stream) == count ? 0 : 1;
}

}  // namespace

ByteBuffer* ByteBuffer::create(std::size_t initialCapacity) {
    auto* buffer = static_cast<ByteBuffer*>(std::calloc(1, sizeof(ByteBuffer)));
    if (buffer == nullptr || initialCapacity == 0) {
        return buffer;
    }
    buffer->bytes = static_cast<std::uint8_t*>(std::malloc(initialCapacity));
    if (buffer->bytes == nullptr) {
        std::free(buffer);
        return nullptr;
    }
    buffer->bytes[0] = 0;
    buffer->capacity = initialCapacity;
    return buffer;
}

void ByteBuffer::free(ByteBuffer* buffer) {
    if (buffer != nullptr) {
        std::free(buffer->bytes);
        std::free(buffer);
    }
}

ByteBuffer* ByteBuffer::append(ByteBuffer* buffer, const void* data, std::size_t count) {
    if (buffer == nullptr || data == nullptr || count == 0) {
        return buffer;
    }
    if (!growFor(buffer, count)) {
        return nullptr;
    }
    std::memcpy(buffer->bytes + buffer->start + buffer->length, data, count);
    buffer->length += count;
    terminate(buffer);
    return buffer;
}

ByteBuffer* ByteBuffer::appendString(ByteBuffer* buffer, const char* text) {
    return text == nullptr ? buffer : append(buffer, text, std::strlen(text));
}

ByteBuffer* ByteBuffer::appendStringWithNul(ByteBuffer* buffer, const char* text) {
    return text == nullptr ? buffer : append(buffer, text, std::strlen(text) + 1);
}

ByteBuffer* ByteBuffer::appendUtf16(ByteBuffer* buffer, const char16_t* text) {
    return text == nullptr ? buffer : append(buffer, text, 2 * utf16Units(text));
}

ByteBuffer* ByteBuffer::appendUtf16AsLocal(ByteBuffer* buffer, const char16_t* text) {
    return text == nullptr || buffer == nullptr ? buffer
                                                : appendText(buffer, utf16ToLocal(text), false);
}

ByteBuffer* ByteBuffer::appendUtf16AsLocalWithNul(ByteBuffer* buffer, const char16_t* text) {
    return text == nullptr || buffer == nullptr ? buffer
                                                : appendText(buffer, utf16ToLocal(text), true);
}

ByteBuffer* ByteBuffer::appendStringAsUtf16(ByteBuffer* buffer, const char* text) {
    return text == nullptr || buffer == nullptr ? buffer
                                                : appendUnits(buffer, localToUtf16(text), false);
}

ByteBuffer* ByteBuffer::appendStringAsUtf16WithNul(ByteBuffer* buffer, const char* text) {
    return text == nullptr || buffer == nullptr ? buffer
                                                : appendUnits(buffer, localToUtf16(text), true);
}

ByteBuffer* ByteBuffer::appendFormatV(ByteBuffer* buffer, const char* format, va_list args) {
    return appendFormatted(buffer, FormatForm::Plain, format, args);
}

ByteBuffer* ByteBuffer::appendFormatWithNulV(ByteBuffer* buffer, const char* format, va_list args) {
    return appendFormatted(buffer, FormatForm::WithNul, format, args);
}

ByteBuffer* ByteBuffer::appendFormatAsUtf16V(ByteBuffer* buffer, const char* format, va_list args) {
    return appendFormatted(buffer, FormatForm::Utf16, format, args);
}

ByteBuffer* ByteBuffer::appendFormatAsUtf16WithNulV(ByteBuffer* buffer, const char* format,
                                                    va_list args) {
    return appendFormatted(buffer, FormatForm::Utf16WithNul, format, args);
}

#define NORVS_BYTE_BUFFER_FORMAT(name, form)                                          \
    ByteBuffer* ByteBuffer::name(ByteBuffer* buffer, const char* format, ...) {       \
        va_list args;                                                                 \
        va_start(args, format);                                                       \
        ByteBuffer* result = appendFormatted(buffer, FormatForm::form, format, args); \
        va_end(args);                                                                 \
        return result;                                                                \
    }
NORVS_BYTE_BUFFER_FORMAT(appendFormat, Plain)
NORVS_BYTE_BUFFER_FORMAT(appendFormatWithNul, WithNul)
NORVS_BYTE_BUFFER_FORMAT(appendFormatAsUtf16, Utf16)
NORVS_BYTE_BUFFER_FORMAT(appendFormatAsUtf16WithNul, Utf16WithNul)
#undef NORVS_BYTE_BUFFER_FORMAT

ByteBuffer* ByteBuffer::appendBuffer(ByteBuffer* buffer, const ByteBuffer* other) {
    if (other == nullptr || other->length == 0) {
        return buffer;
    }
    return append(buffer, other->bytes + other->start, other->length);
}

void ByteBuffer::markEnded(ByteBuffer* buffer) {
    buffer->ended = 1;
}

bool ByteBuffer::isEnded(const ByteBuffer* buffer) {
    return buffer->ended != 0;
}

void ByteBuffer::clear(ByteBuffer* buffer) {
    buffer->length = 0;
    buffer->start = 0;
    buffer->ended = 0;
    if (buffer->bytes != nullptr) {
        buffer->bytes[0] = 0;
    }
}

void ByteBuffer::consume(ByteBuffer* buffer, std::size_t count, std::size_t compactionThreshold) {
    erase(buffer, 0, count, compactionThreshold);
}

void ByteBuffer::erase(ByteBuffer* buffer, std::size_t position, std::size_t count,
                       std::size_t compactionThreshold) {
    if (buffer->length == 0 || position >= buffer->length) {
        return;
    }
    const std::size_t removed = std::min<std::size_t>(count, buffer->length - position);
    if (removed == buffer->length) {
        buffer->length = 0;
        terminate(buffer);
        return;
    }
    buffer->length -= removed;
    std::uint8_t* first = buffer->bytes + buffer->start;
    if (position > 0) {
        std::memmove(first + position, first + position + removed, buffer->length - position + 1);
        return;
    }
    buffer->start += removed;
    if (buffer->start > compactionThreshold) {
        std::memmove(buffer->bytes, buffer->bytes + buffer->start, buffer->length + 1);
        buffer->start = 0;
    }
}

void ByteBuffer::truncate(ByteBuffer* buffer, std::size_t newLength) {
    if (newLength < buffer->length) {
        buffer->length = newLength;
        terminate(buffer);
    }
}

std::size_t ByteBuffer::size(const ByteBuffer* buffer) {
    return buffer->length;
}

bool ByteBuffer::isEmpty(const ByteBuffer* buffer) {
    return buffer->length == 0;
}

std::uint8_t* ByteBuffer::data(ByteBuffer* buffer) {
    if (buffer->bytes == nullptr) {
        buffer->bytes = static_cast<std::uint8_t*>(std::calloc(1, 1));
        if (buffer->bytes == nullptr) {
            return nullptr;
        }
        buffer->capacity = 1;
    }
    return buffer->bytes + buffer->start;
}

int ByteBuffer::swap(ByteBuffer* a, ByteBuffer* b) {
    if (a == nullptr || b == nullptr) {
        return 1;
    }
    std::swap(*a, *b);
    return 0;
}

void ByteBuffer::dump(const ByteBuffer* buffer) {
    for (std::size_t i = 0; i < buffer->length; ++i) {
        std::printf("[%d]",
                    static_cast<int>(static_cast<std::int8_t>(buffer->bytes[buffer->start + i])));
    }
}

std::uint8_t* ByteBuffer::begin(ByteBuffer* buffer) {
    return buffer->bytes == nullptr ? nullptr : buffer->bytes + buffer->start;
}

std::uint8_t* ByteBuffer::end(ByteBuffer* buffer) {
    return buffer->bytes == nullptr ? nullptr : buffer->bytes + buffer->start + buffer->length;
}

std::int64_t ByteBuffer::freeSpace(const ByteBuffer* buffer) {
    return static_cast<std::int64_t>(buffer->capacity) - static_cast<std::int64_t>(buffer->start) -
           static_cast<std::int64_t>(buffer->length) - 1;
}

int ByteBuffer::reserve(ByteBuffer* buffer, std::size_t n) {
    const std::size_t need = buffer->start + buffer->length + n + 1;
    if (need <= buffer->capacity) {
        return 0;
    }
    auto* bigger = static_cast<std::uint8_t*>(std::realloc(buffer->bytes, need));
    if (bigger == nullptr) {
        return -1;
    }
    if (buffer->bytes == nullptr) {
        bigger[0] = 0;
    }
    buffer->bytes = bigger;
    buffer->capacity = need;
    return 0;
}

int ByteBuffer::commit(ByteBuffer* buffer, std::int64_t n) {
    if (buffer->bytes == nullptr) {
        // No storage: not even the terminating zero has a place.
        return n == 0 ? 0 : -1;
    }
    if (n > 0 && n > freeSpace(buffer)) {
        return -1;
    }
    if (n < 0 && static_cast<std::uint64_t>(-n) > buffer->length) {
        return -1;
    }
    buffer->length = static_cast<std::uint64_t>(static_cast<std::int64_t>(buffer->length) + n);
    terminate(buffer);
    return 0;
}

int ByteBuffer::extend(ByteBuffer* buffer, std::size_t n) {
    return reserve(buffer, n) != 0 ? -1 : commit(buffer, static_cast<std::int64_t>(n));
}

std::int64_t ByteBuffer::readFromFd(ByteBuffer* buffer, int fd, std::size_t n) {
    if (reserve(buffer, n) != 0) {
        return -1;
    }
    const ssize_t got = ::read(fd, end(buffer), static_cast<std::size_t>(freeSpace(buffer)));
    if (got > 0) {
        buffer->length += static_cast<std::uint64_t>(got);
        terminate(buffer);
    }
    return got;
}

std::int64_t ByteBuffer::writeToFd(const ByteBuffer* buffer, int fd) {
    if (buffer->length == 0) {
        return 0;
    }
    return ::write(fd, buffer->bytes + buffer->start, buffer->length);
}

int ByteBuffer::writeToFile(const ByteBuffer* buffer, std::FILE* stream) {
    return writeAll(buffer, stream, buffer->length);
}

int ByteBuffer::writeSomeToFd(const ByteBuffer* buffer, int fd, std::size_t max) {
    const std::size_t count = std::min<std::size_t>(buffer->length, max);
    if (count == 0) {
        return 0;
    }
    return ::write(fd, buffer->bytes + buffer->start, count) == static_cast<ssize_t>(count) ? 0 : 1;
}

int ByteBuffer::writeSomeToFile(const ByteBuffer* buffer, std::FILE* stream, std::size_t max) {
    return writeAll(buffer, stream, std::min<std::size_t>(buffer->length, max));
}

int ByteBuffer::consumeLineEnd(ByteBuffer* buffer) {
    const std::uint8_t* first = begin(buffer);
    int count = 0;
    if (buffer->length >= 1 && first[0] == '\n') {
        count = 1;
    } else if (buffer->length >= 2 && first[0] == '\r' && first[1] == '\n') {
        count = 2;
    }
    buffer->start += static_cast<std::uint64_t>(count);
    buffer->length -= static_cast<std::uint64_t>(count);
    return count;
}

std::uint8_t* ByteBuffer::detach(ByteBuffer* buffer) {
    if (buffer == nullptr || buffer->bytes == nullptr) {
        return nullptr;
    }
    // Only the block's own address can be freed: bring the content back to its front.
    if (buffer->start > 0) {
        std::memmove(buffer->bytes, buffer->bytes + buffer->start, buffer->length + 1);
    }
    std::uint8_t* block = buffer->bytes;
    buffer->bytes = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
    buffer->start = 0;
    return block;
}

int ByteBuffer::appendRecord(ByteBuffer* buffer, std::uint32_t type, const void* value,
                             std::uint32_t valueLength) {
    if (buffer == nullptr) {
        return -1;
    }
    const std::uint32_t header[2] = {type, valueLength};
    if (append(buffer, header, sizeof header) == nullptr) {
        return -1;
    }
    if (value != nullptr && valueLength > 0 && append(buffer, value, valueLength) == nullptr) {
        // No header without its value.
        buffer->length -= sizeof header;
        terminate(buffer);
        return -1;
    }
    return 0;
}

int ByteBuffer::appendRecordU32(ByteBuffer* buffer, std::uint32_t type, std::uint32_t value) {
    return appendRecord(buffer, type, &value, sizeof value);
}

int ByteBuffer::appendRecordU64(ByteBuffer* buffer, std::uint32_t type, std::uint64_t value) {
    return appendRecord(buffer, type, &value, sizeof value);
}

int ByteBuffer::appendRecordUtf16(ByteBuffer* buffer, std::uint32_t type, const char16_t* text) {
    if (text == nullptr) {
        return -1;
    }
    return appendRecord(buffer, type, text, static_cast<std::uint32_t>(2 * (utf16Units(text) + 1)));
}

int ByteBuffer::appendRecordText(ByteBuffer* buffer, std::uint32_t type, const char* text) {
    if (text == nullptr) {
        return -1;
    }
    const std::u16string units = localToUtf16(text);
    return appendRecordUtf16(buffer, type, units.c_str());
}
