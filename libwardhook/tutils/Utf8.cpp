#include "libwardhook/tutils/Utf8.h"

#include <cstring>
#include <string_view>

#include "libwardhook/tutils/TextUnits.h"

namespace tutils {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Removes every occurrence of `pattern` from the first `length` bytes in one forward pass
// and returns the new length.
std::size_t removeAll(char* text, std::size_t length, std::string_view pattern) {
    std::size_t read = 0;
    std::size_t write = 0;
    while (read < length) {
        if (length - read >= pattern.size() &&
            std::memcmp(text + read, pattern.data(), pattern.size()) == 0) {
            read += pattern.size();
        } else {
            text[write++] = text[read++];
        }
    }
    return write;
}

// The 31-bit form has no sequence for a value with bit 31 set; dropping that bit would turn
// two different units into one character (0x80000030 into '0'), so such a unit becomes the
// replacement character instead.
std::uint32_t encodable(std::uint32_t codePoint) {
    return codePoint > 0x7FFFFFFF ? kReplacement : codePoint;
}

}  // namespace

std::size_t UTF8Len(std::uint32_t codePoint) {
    codePoint = encodable(codePoint);
    if (codePoint < 0x80) {
        return 1;
    }
    if (codePoint < 0x800) {
        return 2;
    }
    if (codePoint < 0x10000) {
        return 3;
    }
    if (codePoint < 0x200000) {
        return 4;
    }
    return codePoint < 0x4000000 ? 5 : 6;
}

std::size_t EncodeWideCharToUTF8(std::uint32_t codePoint, char* buffer, std::size_t room) {
    codePoint = encodable(codePoint);
    const std::size_t n = UTF8Len(codePoint);
    if (n > room) {
        return 0;
    }
    if (n == 1) {
        buffer[0] = static_cast<char>(codePoint);
        return 1;
    }
    for (std::size_t i = n - 1; i > 0; --i, codePoint >>= 6) {
        buffer[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    const unsigned leadMark = (0xFF00u >> n) & 0xFF;
    buffer[0] = static_cast<char>(leadMark | codePoint);
    return n;
}

std::uint32_t DecodeUTF8Char(const char* text, std::size_t* length) {
    std::size_t ignored = 0;
    std::size_t& n = length != nullptr ? *length : ignored;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead == 0) {
        n = 0;
        return 0;
    }
    n = 1;
    if (lead < 0xC0) {
        return lead;
    }
    if (lead >= 0xFE) {
        return kReplacement;
    }
    const std::size_t size = lead < 0xE0   ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF8 ? 4
                             : lead < 0xFC ? 5
                                           : 6;
    std::uint32_t codePoint = lead & (0x7Fu >> size);
    for (std::size_t i = 1; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!isContinuation(byte)) {
            return kReplacement;
        }
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    n = size;
    return codePoint;
}

std::size_t UTF8StrLen(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    std::size_t count = 1;
    for (; *text != '\0'; ++text) {
        count += isContinuation(static_cast<unsigned char>(*text)) ? 0 : 1;
    }
    return count;
}

std::size_t UTF8WchartLen(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    std::size_t count = 1;
    std::size_t n = 0;
    while ((DecodeUTF8Char(text, &n), n) != 0) {
        text += n;
        ++count;
    }
    return count;
}

std::size_t UTF8ByteLen(const char* text) {
    return text != nullptr ? std::strlen(text) + 1 : 0;
}

std::size_t GetUTF8LenW(const wchar_t* text) {
    if (text == nullptr) {
        return 0;
    }
    std::size_t size = 1;
    for (; *text != L'\0'; ++text) {
        size += UTF8Len(static_cast<std::uint32_t>(*text));
    }
    return size;
}

bool IsValidUTF8String(const char* text) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    std::size_t n = 0;
    while (*text != '\0') {
        DecodeUTF8Char(text, &n);
        if (n == 1 && static_cast<unsigned char>(*text) >= 0x80) {
            return false;
        }
        text += n;
    }
    return true;
}

int RemoveZwspCharacters(char* text, std::size_t size) {
    constexpr std::string_view kInvisible[] = {
        "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xEF\xBB\xBF",
        "\xEF\xBC\x90", "\t",           "\n",           "\r"};
    const std::size_t original = units::boundedLength(text, size);
    std::size_t length = original;
    for (std::string_view pattern : kInvisible) {
        length = removeAll(text, length, pattern);
    }
    if (length != original) {
        text[length] = '\0';
    }
    return 0;
}

}  // namespace tutils
