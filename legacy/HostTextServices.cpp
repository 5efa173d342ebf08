#include "legacy/HostTextServices.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "legacy/HostResultCodes.h"
#include "legacy/OsCodePages.h"
#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/Charsets.h"
#include "libwardhook/tutils/TextCase.h"
#include "libwardhook/tutils/TextCopy.h"

namespace {

constexpr std::uint32_t kHostCharNoOut = 0xFFFFFFFF;

// The converter of a code page of services 600 and 601 ("" is the locale's set), and the most
// bytes one UTF-16 unit takes in it (0 for the locale's: MB_CUR_MAX then decides); null for a
// code page those services do not convert.
struct HostCodePageConverter {
    const char* name;
    std::uint64_t bytesPerUnit;
};

const HostCodePageConverter* hostCodePageConverter(std::uint32_t codePage) {
    static constexpr HostCodePageConverter kLocale{"", 0};
    static constexpr HostCodePageConverter kOem{"CP437", 1};
    static constexpr HostCodePageConverter kUtf8{"UTF-8", 3};
    switch (codePage) {
        case 0:
            return &kLocale;
        case 1:
        case 437:
            return &kOem;
        case 65001:
            return &kUtf8;
        default:
            return nullptr;
    }
}

void storeLength(std::uint64_t* out, std::uint64_t value) {
    if (out != nullptr) {
        *out = value;
    }
}

std::uint32_t storeCase(std::uint32_t* out, std::uint32_t value) {
    if (out == nullptr) {
        return kHostCharNoOut;
    }
    *out = value;
    return host_result::kOk;
}

std::uint32_t lowerAscii(std::uint32_t character) {
    return character >= 'A' && character <= 'Z' ? character + ('a' - 'A') : character;
}

std::uint32_t upperAscii(std::uint32_t character) {
    return character >= 'a' && character <= 'z' ? character - ('a' - 'A') : character;
}

std::size_t hostTextLength(const char* text) {
    return std::strlen(text);
}

std::size_t hostTextLength(const char16_t* text) {
    return tutils::wcslen(text);
}

// What services 600 and 601 check first: the converter of the code page, with a length of all
// ones made the text's length with its terminator; null with the answer in `refused` for a
// null text or a code page they do not convert.
template <typename Char>
const HostCodePageConverter* startHostConversion(const Char* text, std::uint64_t& length,
                                                 std::uint32_t codePage, std::uint64_t* written,
                                                 std::uint32_t* refused) {
    storeLength(written, 0);
    if (text == nullptr) {
        *refused = host_result::kInvalidArgument;
        return nullptr;
    }
    const HostCodePageConverter* converter = hostCodePageConverter(codePage);
    if (converter == nullptr) {
        *refused = host_result::kUnsupportedCodePage;
        return nullptr;
    }
    if (length == kHostWholeText) {
        length = hostTextLength(text) + 1;
    }
    return converter;
}

// The host code of a failed table conversion's layer code.
std::uint32_t codePageFailure() {
    switch (OsGetLastError()) {
        case 10:
            return host_result::kInvalidArgument;
        case 95:
            return host_result::kUnsupportedCodePage;
        case 8:
            return host_result::kBufferTooSmall;
        default:
            return host_result::kConversionFailed;
    }
}

}  // namespace

std::uint32_t HostMultiByteToUtf16(const char* text, std::uint64_t length, char16_t* buffer,
                                   std::uint64_t size, std::uint32_t codePage,
                                   std::uint64_t* written) {
    std::uint32_t refused = host_result::kOk;
    const HostCodePageConverter* converter =
        startHostConversion(text, length, codePage, written, &refused);
    if (converter == nullptr) {
        return refused;
    }
    if (size == 0) {
        storeLength(written, std::strlen(text) + 1);
        return host_result::kOk;
    }
    if (buffer == nullptr || size < length) {
        return host_result::kOk;
    }
    auto* bytes = reinterpret_cast<char*>(buffer);
    const std::uint64_t room =
        std::min<std::uint64_t>(size, std::numeric_limits<std::size_t>::max() / 2) * 2;
    const char* end = tutils::iconv2(converter->name, "UTF-16LE", text, length, bytes, room, 1);
    storeLength(written, static_cast<std::uint64_t>(end - bytes) / 2);
    return host_result::kOk;
}

std::uint32_t HostUtf16ToMultiByte(const char16_t* text, std::uint64_t length, char* buffer,
                                   std::uint64_t size, std::uint32_t codePage,
                                   std::uint64_t* written) {
    std::uint32_t refused = host_result::kOk;
    const HostCodePageConverter* converter =
        startHostConversion(text, length, codePage, written, &refused);
    if (converter == nullptr) {
        return refused;
    }
    if (size == 0) {
        // The locale's largest character may be smaller than what a unit takes in UTF-8 (the C
        // locale's is 1 byte): the larger of the two, so that the answer always suffices.
        const std::uint64_t perUnit = std::max<std::uint64_t>(MB_CUR_MAX, converter->bytesPerUnit);
        std::uint64_t needed = 0;
        if (__builtin_mul_overflow(length, perUnit, &needed) ||
            __builtin_add_overflow(needed, 32, &needed)) {
            needed = std::numeric_limits<std::uint64_t>::max();
        }
        storeLength(written, needed);
        return host_result::kOk;
    }
    if (buffer == nullptr || size < length ||
        length > std::numeric_limits<std::size_t>::max() / 2) {
        return host_result::kOk;
    }
    const char* end =
        tutils::iconv2("UTF-16LE", converter->name, reinterpret_cast<const char*>(text), length * 2,
                       buffer, size, 2);
    storeLength(written, static_cast<std::uint64_t>(end - buffer));
    return host_result::kOk;
}

std::uint32_t HostCharToLower(std::uint32_t character, std::uint32_t* out, std::uint32_t) {
    return storeCase(out, lowerAscii(character));
}

std::uint32_t HostCharToUpper(std::uint32_t character, std::uint32_t* out, std::uint32_t) {
    return storeCase(out, upperAscii(character));
}

std::uint32_t HostWCharToLower(std::uint32_t character, std::uint32_t* out) {
    return storeCase(out, lowerAscii(character));
}

std::uint32_t HostWCharToUpper(std::uint32_t character, std::uint32_t* out) {
    return storeCase(out, upperAscii(character));
}

std::uint32_t HostStrNICmp(const char* first, const char* second, std::uint64_t count,
                           std::uint32_t, std::int32_t* order) {
    if (first == nullptr || second == nullptr) {
        return host_result::kInvalidArgument;
    }
    const int difference = tutils::ascii_strncasecmp(first, second, count);
    if (order != nullptr) {
        *order = difference;
    }
    return host_result::kOk;
}

std::uint32_t HostWcsNICmp(const char16_t* first, const char16_t* second, std::uint64_t count,
                           std::int32_t* order) {
    if (first == nullptr || second == nullptr) {
        return host_result::kInvalidArgument;
    }
    const int difference = tutils::ascii_wcsncasecmp(first, second, count);
    if (order != nullptr) {
        *order = difference;
    }
    return host_result::kOk;
}

std::uint32_t HostCodePageIndex(std::uint32_t number, std::uint32_t* index) {
    if (index == nullptr) {
        return host_result::kInvalidArgument;
    }
    *index = OsCodePageIndex(static_cast<std::int32_t>(number));
    return *index == kOsCodePageNotFound ? host_result::kUnsupportedCodePage : host_result::kOk;
}

std::uint32_t HostCodePageIndexByName(const char* name, std::uint32_t* index) {
    if (name == nullptr || index == nullptr) {
        return host_result::kInvalidArgument;
    }
    *index = OsCodePageIndexByName(name);
    return *index == kOsCodePageNotFound ? host_result::kUnsupportedCodePage : host_result::kOk;
}

std::uint32_t HostCodePageToUtf16(std::uint32_t index, const char* text, char16_t* buffer,
                                  std::uint64_t size, std::uint64_t* written) {
    const std::size_t units = OsCodePageToUtf16(index, text, buffer, size);
    storeLength(written, units);
    return units != 0 ? host_result::kOk : codePageFailure();
}

std::uint32_t HostUtf16ToCodePage(std::uint32_t index, const char16_t* text, char* buffer,
                                  std::uint64_t size, std::uint32_t replace, std::uint32_t,
                                  std::uint64_t* written) {
    const std::size_t bytes = OsUtf16ToCodePage(index, text, buffer, size, replace != 0 ? 1 : 0);
    storeLength(written, bytes);
    return bytes != 0 ? host_result::kOk : codePageFailure();
}
