#include "legacy/OsCodePages.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/Charsets.h"
#include "libwardhook/tutils/TextCase.h"
#include "libwardhook/tutils/TextCopy.h"

namespace {

constexpr OsCodePage kOsCodePages[] = {
#define CODE_PAGE(number, name, webName, converter) {number, name, webName, converter},
#include "legacy/OsCodePages.def"
#undef CODE_PAGE
};
static_assert(std::size(kOsCodePages) == kOsCodePageCount);

constexpr std::uint32_t kCodePageBadArgument = 10;
constexpr std::uint32_t kCodePageNoConverter = 95;
constexpr std::uint32_t kCodePageTooSmall = 8;
constexpr std::uint32_t kCodePageFailed = 1;

enum class ConverterState : std::uint8_t { Unknown, Present, Missing };
std::array<std::atomic<ConverterState>, kOsCodePageCount> converterStates{};

// The row's converter name when the C library can convert its set, else null. Two threads
// may both ask the first time; they get the same answer.
const char* usableConverter(std::uint32_t index) {
    if (index >= kOsCodePageCount || kOsCodePages[index].converter == nullptr) {
        return nullptr;
    }
    const char* converter = kOsCodePages[index].converter;
    ConverterState state = converterStates[index].load(std::memory_order_acquire);
    if (state == ConverterState::Unknown) {
        const iconv_t probe = ::iconv_open("UTF-16LE", converter);
        state = probe == reinterpret_cast<iconv_t>(-1) ? ConverterState::Missing
                                                       : ConverterState::Present;
        if (state == ConverterState::Present) {
            ::iconv_close(probe);
        }
        converterStates[index].store(state, std::memory_order_release);
    }
    return state == ConverterState::Present ? converter : nullptr;
}

std::size_t failCodePage(std::uint32_t code) {
    OsSetLastErrorCode(code);
    return 0;
}

// iconv3 converts at most INT_MAX bytes at a time; a larger buffer is used in part.
constexpr std::size_t kCodePageMaxOutput = 0x7FFFFFFE;

// iconv3's answers for a converter that cannot be opened (after all) or reset.
constexpr int kIconvUnavailable = -6;
constexpr int kIconvOutputFull = -2;

// The layer code of a failed iconv3 answer.
std::size_t failIconv(int written) {
    return failCodePage(written == kIconvOutputFull    ? kCodePageTooSmall
                        : written == kIconvUnavailable ? kCodePageNoConverter
                                                       : kCodePageFailed);
}

std::size_t codePageTextLength(const char* text) {
    return std::strlen(text);
}

std::size_t codePageTextLength(const char16_t* text) {
    return tutils::wcslen(text);
}

// What both conversions share: the checks, the row's converter, an empty output to start
// with, and the empty text; `convert` (converter, text length) does the rest.
template <typename Char, typename Out, typename Convert>
std::size_t convertCodePageText(std::uint32_t index, const Char* text, Out* buffer,
                                std::size_t size, Convert convert) {
    if (text == nullptr || buffer == nullptr || size == 0) {
        return failCodePage(kCodePageBadArgument);
    }
    buffer[0] = Out{};
    const char* converter = usableConverter(index);
    if (converter == nullptr) {
        return failCodePage(kCodePageNoConverter);
    }
    const std::size_t length = codePageTextLength(text);
    if (length == 0) {
        return 1;
    }
    if (size < 2) {
        return failCodePage(kCodePageTooSmall);
    }
    return convert(converter, length);
}

}  // namespace

const OsCodePage* OsCodePageAt(std::uint32_t index) {
    return index < kOsCodePageCount ? &kOsCodePages[index] : nullptr;
}

std::uint32_t OsCodePageIndex(std::int32_t number) {
    for (std::uint32_t index = 0; index < kOsCodePageCount; ++index) {
        if (kOsCodePages[index].number == number) {
            return index;
        }
    }
    return kOsCodePageNotFound;
}

std::uint32_t OsCodePageIndexByName(const char* name) {
    if (name == nullptr) {
        return kOsCodePageNotFound;
    }
    const auto matches = [name](const char* candidate) {
        return candidate != nullptr && tutils::ascii_strcasecmp(candidate, name) == 0;
    };
    for (std::uint32_t index = 0; index < kOsCodePageCount; ++index) {
        const OsCodePage& row = kOsCodePages[index];
        if (matches(row.name) || matches(row.webName) || matches(row.converter)) {
            return row.converter != nullptr ? index : kOsCodePageNotFound;
        }
    }
    return kOsCodePageNotFound;
}

std::size_t OsCodePageToUtf16(std::uint32_t index, const char* text, char16_t* buffer,
                              std::size_t size) {
    return convertCodePageText(
        index, text, buffer, size, [&](const char* converter, std::size_t length) {
            const int written =
                tutils::iconv3(converter, "UTF-16LE", text, length, reinterpret_cast<char*>(buffer),
                               std::min(size - 1, kCodePageMaxOutput / 2) * 2, 1, '\0', nullptr);
            if (written <= 0) {
                buffer[0] = u'\0';
                return failIconv(written);
            }
            const auto units = static_cast<std::size_t>(written) / 2;
            buffer[units] = u'\0';
            return units + 1;
        });
}

std::size_t OsUtf16ToCodePage(std::uint32_t index, const char16_t* text, char* buffer,
                              std::size_t size, int replace) {
    return convertCodePageText(
        index, text, buffer, size, [&](const char* converter, std::size_t units) {
            bool replaced = false;
            const int written = tutils::iconv3(
                "UTF-16LE", converter, reinterpret_cast<const char*>(text), units * 2, buffer,
                std::min(size - 1, kCodePageMaxOutput), 2, replace != 0 ? '?' : '\0', &replaced);
            if (written < 0) {
                buffer[0] = '\0';
                return failIconv(written);
            }
            buffer[written] = '\0';
            if ((replaced && replace == 0) || written == 0) {
                return failCodePage(kCodePageFailed);
            }
            return static_cast<std::size_t>(written) + 1;
        });
}
