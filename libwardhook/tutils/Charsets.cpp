#include "libwardhook/tutils/Charsets.h"

#include <langinfo.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "libwardhook/tutils/TextCopy.h"
#include "libwardhook/tutils/Utf8.h"

namespace tutils {
namespace {

const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

// iconv reads the empty name as the locale's character set when the handle is opened;
// naming that set outright keeps one handle per set rather than one per first use.
std::string resolveName(const char* name) {
    return *name == '\0' ? std::string(nl_langinfo(CODESET)) : std::string(name);
}

bool resetConverter(iconv_t cd) {
    return iconv(cd, nullptr, nullptr, nullptr, nullptr) != static_cast<std::size_t>(-1);
}

// Writes any closing shift sequence once the input is used up.
bool flushConverter(iconv_t cd, char** out, std::size_t* outLeft) {
    return iconv(cd, nullptr, nullptr, out, outLeft) != static_cast<std::size_t>(-1);
}

// The 7-bit transliteration of the bytes 0x80..0xFF.
constexpr char kSevenBit[129] =
    "CueaaaaceeeiiiAA"
    "EaAooouuyOUc?Y?f"
    "aiounNao????"
    "?!<>"
    "????????????????"
    "????????????????"
    "????????????????"
    "????????????????"
    "??????????.??2? ";

std::size_t applySevenBit(char* text) {
    std::size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        const auto byte = static_cast<unsigned char>(text[n]);
        if (byte >= 0x80) {
            text[n] = kSevenBit[byte - 0x80];
        }
    }
    return n;
}

// wcsrtombs and mbsrtowcs share their shape; Convert is either of them.
template <typename From, typename To, typename Convert>
std::int64_t convertLocale(const From* text, To* buffer, std::size_t size, Convert convert) {
    static const From kEmpty[1] = {From(0)};
    const From* source = text != nullptr ? text : kEmpty;
    std::mbstate_t state{};
    if (buffer == nullptr || size == 0) {
        const std::size_t needed = convert(nullptr, &source, 0, &state);
        return needed == static_cast<std::size_t>(-1) ? -1 : static_cast<std::int64_t>(needed);
    }
    const std::size_t written = convert(buffer, &source, size, &state);
    if (written == static_cast<std::size_t>(-1)) {
        buffer[0] = To(0);
        return -1;
    }
    if (source != nullptr) {
        // Cut to fit. A character that did not fit whole can leave room unused and the
        // C library writes no terminator then, so one is written here.
        buffer[written < size ? written : size - 1] = To(0);
        return static_cast<std::int64_t>(size);
    }
    return static_cast<std::int64_t>(written);
}

}  // namespace

EncodingConvertor::EncodingConvertor(const char* targetName, const char* sourceName)
    : handle_(iconv_open(targetName, sourceName)) {}

EncodingConvertor::~EncodingConvertor() {
    if (handle_ != kInvalid) {
        iconv_close(handle_);
    }
}

iconv_t EncodingConvertor::Get(const char* sourceName, const char* targetName) {
    try {
        thread_local std::map<std::pair<std::string, std::string>,
                              std::unique_ptr<EncodingConvertor>>
            cache;
        auto key = std::make_pair(resolveName(sourceName), resolveName(targetName));
        auto found = cache.find(key);
        if (found == cache.end()) {
            auto convertor =
                std::make_unique<EncodingConvertor>(key.second.c_str(), key.first.c_str());
            found = cache.emplace(std::move(key), std::move(convertor)).first;
        }
        return found->second->handle();
    } catch (...) {
        return kInvalid;
    }
}

char* iconv2(const char* sourceName, const char* targetName, const char* input,
             std::size_t inputBytes, char* output, std::size_t outputBytes, std::size_t skip) {
    if (sourceName == nullptr || targetName == nullptr || input == nullptr || inputBytes == 0 ||
        output == nullptr || outputBytes == 0 || skip == 0) {
        return output;
    }
    const iconv_t cd = EncodingConvertor::Get(sourceName, targetName);
    if (cd == kInvalid || !resetConverter(cd)) {
        return output;
    }
    char* in = const_cast<char*>(input);
    std::size_t inLeft = inputBytes;
    char* out = output;
    std::size_t outLeft = outputBytes;
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) {
            flushConverter(cd, &out, &outLeft);
            break;
        }
        if (errno != EILSEQ || inLeft <= skip) {
            break;
        }
        in += skip;
        inLeft -= skip;
    }
    return out;
}

int iconv3(const char* sourceName, const char* targetName, const char* input,
           std::size_t inputBytes, char* output, std::size_t outputBytes, std::size_t skip,
           char replacement, bool* replaced) {
    if (sourceName == nullptr || targetName == nullptr || input == nullptr || inputBytes == 0 ||
        output == nullptr || outputBytes == 0 || skip == 0) {
        return -4;
    }
    if (inputBytes > INT_MAX || outputBytes > INT_MAX) {
        return -5;
    }
    const iconv_t cd = EncodingConvertor::Get(sourceName, targetName);
    if (cd == kInvalid || !resetConverter(cd)) {
        return -6;
    }
    char* in = const_cast<char*>(input);
    std::size_t inLeft = inputBytes;
    char* out = output;
    std::size_t outLeft = outputBytes;
    for (;;) {
        if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) {
            flushConverter(cd, &out, &outLeft);
            return static_cast<int>(out - output);
        }
        switch (errno) {
            case EILSEQ:
                if (replaced != nullptr) {
                    *replaced = true;
                }
                if (replacement != '\0' && outLeft > 0) {
                    *out++ = replacement;
                    --outLeft;
                }
                if (inLeft <= skip) {
                    return static_cast<int>(out - output);
                }
                in += skip;
                inLeft -= skip;
                break;
            case E2BIG:
                return -2;
            case EINVAL:
                return -3;
            default:
                return -1;
        }
    }
}

std::size_t MakeAnsiStringFromUnicode(const char16_t* text, char* buffer, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t units = text != nullptr ? wcslen(text) : 0;
    char* end =
        iconv2("UTF-16LE", "", reinterpret_cast<const char*>(text), units * 2, buffer, size - 1, 2);
    *end = '\0';
    return static_cast<std::size_t>(end - buffer);
}

std::size_t MakeUnicodeStringFromAnsi(const char* text, char16_t* buffer, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    auto* bytes = reinterpret_cast<char*>(buffer);
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    char* end = iconv2("", "UTF-16LE", text, length, bytes, 2 * count - 2, 1);
    std::memset(end, 0, 2);
    return static_cast<std::size_t>(end - bytes) / 2;
}

std::int64_t MakeAnsiStringFromUnicode(const wchar_t* text, char* buffer, std::size_t size) {
    return convertLocale(text, buffer, size, std::wcsrtombs);
}

std::int64_t MakeUnicodeStringFromAnsi(const char* text, wchar_t* buffer, std::size_t count) {
    return convertLocale(text, buffer, count, std::mbsrtowcs);
}

std::size_t MakeUnicodeStringFromUTF8(const char* text, wchar_t* buffer, std::size_t count) {
    if (text == nullptr) {
        return 0;
    }
    if (buffer == nullptr || count == 0) {
        return UTF8StrLen(text);
    }
    iconv_t cd = EncodingConvertor::Get("UTF8", "UCS-4LE");
    if (cd == kInvalid) {
        cd = EncodingConvertor::Get("UTF8", "WCHAR_T");
    }
    if (cd == kInvalid || !resetConverter(cd)) {
        return 0;
    }
    char* in = const_cast<char*>(text);
    std::size_t inLeft = std::strlen(text);
    auto* out = reinterpret_cast<char*>(buffer);
    std::size_t outLeft = (count - 1) * sizeof(wchar_t);
    const bool converted =
        iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1) &&
        flushConverter(cd, &out, &outLeft);
    const auto units =
        static_cast<std::size_t>(out - reinterpret_cast<char*>(buffer)) / sizeof(wchar_t);
    buffer[units] = L'\0';
    return converted ? units + 1 : 0;
}

std::size_t MakeUTF8StringFromUnicode(const wchar_t* text, char* buffer, std::size_t size) {
    if (text == nullptr) {
        return 0;
    }
    if (buffer == nullptr || size == 0) {
        return GetUTF8LenW(text);
    }
    const std::size_t room = size - 1;
    std::size_t used = 0;
    for (; *text != L'\0'; ++text) {
        const std::size_t n =
            EncodeWideCharToUTF8(static_cast<std::uint32_t>(*text), buffer + used, room - used);
        if (n == 0) {
            buffer[used] = '\0';
            return 0;
        }
        used += n;
    }
    buffer[used] = '\0';
    return used + 1;
}

void MakeAnsiStringFromUnicode_CharsetNumeric(const wchar_t* text, char* buffer, std::size_t size) {
    if (text == nullptr || buffer == nullptr || size == 0) {
        return;
    }
    std::size_t used = 0;
    for (; *text != L'\0'; ++text) {
        const auto unit = static_cast<std::uint32_t>(*text);
        if (unit < 127) {
            if (used + 2 > size) {
                break;
            }
            buffer[used++] = static_cast<char>(unit);
        } else {
            if (used + 9 > size) {
                break;
            }
            std::snprintf(buffer + used, 9, "&#x%04X;", unit & 0xFFFF);
            used += 8;
        }
    }
    buffer[used] = '\0';
}

std::size_t GetAnsiLenA(const char* text) {
    return text != nullptr ? std::strlen(text) + 1 : 0;
}

std::size_t GetAnsiLenW(const wchar_t* text) {
    const std::int64_t needed = MakeAnsiStringFromUnicode(text, nullptr, 0);
    return needed < 0 ? 0 : static_cast<std::size_t>(needed);
}

std::size_t GetAnsiLenW_CharsetNumeric(const wchar_t* text) {
    if (text == nullptr) {
        return 0;
    }
    std::size_t size = 1;
    for (; *text != L'\0'; ++text) {
        size += static_cast<std::uint32_t>(*text) <= 126 ? 1 : 8;
    }
    return size;
}

std::size_t str27bit(const char* text, char* buffer, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    strcpymax(buffer, text, size);
    return applySevenBit(buffer);
}

std::size_t wcs27bit(const wchar_t* text, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    MakeAnsiStringFromUnicode(text, buffer, size);
    buffer[size - 1] = '\0';
    return applySevenBit(buffer);
}

std::size_t _tcsclen(const char* text) {
    std::mbstate_t state{};
    const std::size_t count = std::mbsrtowcs(nullptr, &text, 0, &state);
    return count == static_cast<std::size_t>(-1) ? 0 : count;
}

locale_t tutils_c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace tutils
