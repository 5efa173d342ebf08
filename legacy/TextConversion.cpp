#include "legacy/TextConversion.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "libwardhook/tutils/Charsets.h"

namespace {

constexpr const char* kUtf16 = "UTF-16LE";
constexpr const char* kUtf8 = "UTF-8";
constexpr const char* kLocaleSet = "";  // iconv2's name for the locale's set

// The widest a converted character gets in the narrow sets: 6 bytes of classic UTF-8.
constexpr std::size_t kNarrowBytesPerUnit = 6;
// Skip units at an invalid sequence.
constexpr std::size_t kSkipUtf16 = 2;
constexpr std::size_t kSkipNarrow = 1;

std::size_t narrowLength(const char* text, std::int64_t length) {
    return length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
}

std::size_t utf16Length(const char16_t* text, std::int64_t length) {
    if (length >= 0) {
        return static_cast<std::size_t>(length);
    }
    std::size_t units = 0;
    while (text[units] != u'\0') {
        ++units;
    }
    return units;
}

std::string toNarrow(const char* from, const char* to, const char* input, std::size_t bytes,
                     std::size_t unitBytes, std::size_t skip) {
    if (bytes == 0) {
        return {};
    }
    std::string out(bytes / unitBytes * kNarrowBytesPerUnit, '\0');
    const char* end = tutils::iconv2(from, to, input, bytes, out.data(), out.size(), skip);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

std::u16string toUtf16(const char* from, const char* input, std::size_t bytes) {
    if (bytes == 0) {
        return {};
    }
    std::u16string out(bytes * 2, u'\0');
    char* start = reinterpret_cast<char*>(out.data());
    const char* end = tutils::iconv2(from, kUtf16, input, bytes, start,
                                     out.size() * sizeof(char16_t), kSkipNarrow);
    out.resize(static_cast<std::size_t>(end - start) / sizeof(char16_t));
    return out;
}

// Asks `convert` for the units the text needs, its terminator included, then converts into a
// string of that size (whose own terminator takes the converted one); empty when either step
// fails.
template <typename Out, typename In>
Out measuredConversion(const In* text,
                       std::size_t (*convert)(const In*, typename Out::value_type*, std::size_t)) {
    const std::size_t needed = convert(text, nullptr, 0);
    if (needed == 0) {
        return {};
    }
    Out out(needed - 1, typename Out::value_type());
    const std::size_t written = convert(text, out.data(), needed);
    if (written == 0) {
        return {};
    }
    out.resize(written - 1);
    return out;
}

}  // namespace

std::string Utf16ToUtf8String(const char16_t* text, std::int64_t length) {
    if (text == nullptr) {
        return {};
    }
    return toNarrow(kUtf16, kUtf8, reinterpret_cast<const char*>(text),
                    utf16Length(text, length) * sizeof(char16_t), sizeof(char16_t), kSkipUtf16);
}

std::string Utf16ToLocaleString(const char16_t* text, std::int64_t length) {
    if (text == nullptr) {
        return {};
    }
    return toNarrow(kUtf16, kLocaleSet, reinterpret_cast<const char*>(text),
                    utf16Length(text, length) * sizeof(char16_t), sizeof(char16_t), kSkipUtf16);
}

std::u16string Utf8ToUtf16String(const char* text, std::int64_t length) {
    return text == nullptr ? std::u16string() : toUtf16(kUtf8, text, narrowLength(text, length));
}

std::u16string LocaleToUtf16String(const char* text, std::int64_t length) {
    return text == nullptr ? std::u16string()
                           : toUtf16(kLocaleSet, text, narrowLength(text, length));
}

std::string LocaleToUtf8String(const char* text, std::int64_t length) {
    return text == nullptr
               ? std::string()
               : toNarrow(kLocaleSet, kUtf8, text, narrowLength(text, length), 1, kSkipNarrow);
}

std::string Utf8ToLocaleString(const char* text, std::int64_t length) {
    return text == nullptr
               ? std::string()
               : toNarrow(kUtf8, kLocaleSet, text, narrowLength(text, length), 1, kSkipNarrow);
}

std::wstring Utf8ToWideString(const std::string& text) {
    return Utf8CStringToWideString(text.c_str());
}

std::wstring Utf8CStringToWideString(const char* text) {
    return measuredConversion<std::wstring>(text, tutils::MakeUnicodeStringFromUTF8);
}

std::string WideToUtf8String(const std::wstring& text) {
    return WideToUtf8String(text.c_str());
}

std::string WideToUtf8String(const wchar_t* text) {
    return measuredConversion<std::string>(text, tutils::MakeUTF8StringFromUnicode);
}

std::string Utf32ToLatin1String(const char32_t* characters, std::size_t count) {
    if (characters == nullptr) {
        return {};
    }
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<char>(characters[i] & 0xFF);
    }
    return out;
}

std::string FormatString(const char* format, ...) {
    if (format == nullptr) {
        return {};
    }
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string out;
    if (length >= 1) {
        out.resize(static_cast<std::size_t>(length));
        std::vsnprintf(out.data(), out.size() + 1, format, arguments);
    }
    va_end(arguments);
    return out;
}

std::wstring FormatWString(const wchar_t* format, ...) {
    if (format == nullptr) {
        return {};
    }
    // vswprintf cannot measure: it fails alike for a buffer too small and for a format it
    // cannot write. The buffer doubles up to a bound past which the failure counts as the
    // format's.
    constexpr std::size_t kFirstSize = 256;
    constexpr std::size_t kLargestSize = std::size_t{1} << 24;
    va_list arguments;
    va_start(arguments, format);
    std::wstring out;
    for (std::size_t size = kFirstSize; size <= kLargestSize; size *= 2) {
        out.assign(size, L'\0');
        va_list attempt;
        va_copy(attempt, arguments);
        const int length = std::vswprintf(out.data(), size, format, attempt);
        va_end(attempt);
        if (length >= 0) {
            out.resize(static_cast<std::size_t>(length));
            va_end(arguments);
            return out;
        }
    }
    va_end(arguments);
    return {};
}
