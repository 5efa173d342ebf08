#include "libwardhook/tutils/TextFormat.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "libwardhook/tutils/TextCopy.h"

namespace tutils {
namespace {

template <typename Char>
std::size_t settle(Char* buffer, std::size_t size, int written) {
    if (written >= 0 && static_cast<std::size_t>(written) < size) {
        return static_cast<std::size_t>(written);
    }
    buffer[size - 1] = Char(0);
    return size - 1;
}

// Plural forms reach printf as formats, and they may come from translations that are not
// ours: a form is used only when its one conversion (if any) takes an int, so that a
// broken form cannot read arguments that were never passed.
bool isIntForm(const char* form) {
    int conversions = 0;
    for (const char* p = form; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        p += std::strspn(p, "-+ #0");
        p += std::strspn(p, "0123456789");
        if (*p == '.') {
            ++p;
            p += std::strspn(p, "0123456789");
        }
        if (*p == '\0' || std::strchr("diouxXc", *p) == nullptr || ++conversions > 1) {
            return false;
        }
    }
    return true;
}

template <typename Char, typename Result, typename Parse>
unsigned parseNumber(const Char* text, Result* value, Char** end, Parse parse, Result low,
                     Result high) {
    Char* stop = nullptr;
    errno = 0;
    const auto parsed = parse(text, &stop);
    const bool digits = stop != text;
    const bool inRange = errno != ERANGE && parsed >= low && parsed <= high;
    if (end != nullptr) {
        *end = stop;
    }
    if (!digits || !inRange) {
        return static_cast<unsigned>(-1);
    }
    *value = static_cast<Result>(parsed);
    return 0;
}

}  // namespace

std::size_t vsprintf_m(char* buffer, std::size_t size, const char* format, va_list arguments) {
    if (size == 0) {
        return 0;
    }
    return settle(buffer, size, std::vsnprintf(buffer, size, format, arguments));
}

std::size_t sprintf_m(char* buffer, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::size_t result = vsprintf_m(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}

std::size_t vswprintf_m(wchar_t* buffer, std::size_t size, const wchar_t* format,
                        va_list arguments) {
    if (size == 0) {
        return 0;
    }
    return settle(buffer, size, std::vswprintf(buffer, size, format, arguments));
}

std::size_t swprintf_m(wchar_t* buffer, std::size_t size, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::size_t result = vswprintf_m(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}

int _ultoa_s(std::uint64_t value, char* buffer, std::size_t size, int radix) {
    const auto number = static_cast<unsigned long>(value);
    const std::size_t written = radix == 16 ? sprintf_m(buffer, size, "%lx", number)
                                            : sprintf_m(buffer, size, "%lu", number);
    return written > 0 ? 0 : 1;
}

int _ultow_s(std::uint64_t value, wchar_t* buffer, std::size_t size, int radix) {
    const auto number = static_cast<unsigned long>(value);
    const std::size_t written = radix == 16 ? swprintf_m(buffer, size, L"%lx", number)
                                            : swprintf_m(buffer, size, L"%lu", number);
    return written > 0 ? 0 : 1;
}

char* MakeLiteralNumberA(const char* forms, int number, char* buffer, std::size_t size) {
    sprintf_m(buffer, size, "%d", number);
    if (forms == nullptr) {
        return buffer;
    }
    const char* starts[3] = {forms, nullptr, nullptr};
    std::size_t lengths[3] = {0, 0, 0};
    int count = 1;
    for (const char* p = forms;; ++p) {
        if (*p == '|' || *p == '\0') {
            lengths[count - 1] = static_cast<std::size_t>(p - starts[count - 1]);
            if (*p == '\0' || count == 3) {
                break;
            }
            starts[count++] = p + 1;
        }
    }
    const auto n = static_cast<unsigned>(number);
    int chosen = 2;
    if (n == 1) {
        chosen = 0;
    } else if ((n >= 2 && n <= 4) || count == 2) {
        chosen = 1;
    }
    if (chosen >= count || lengths[chosen] == 0) {
        return buffer;
    }
    char form[256];
    strncpy_m(form, sizeof form, starts[chosen], lengths[chosen]);
    if (isIntForm(form)) {
        sprintf_m(buffer, size, form, number);
    }
    return buffer;
}

unsigned strtoi(const char* text, int* value, char** end, int base) {
    return parseNumber<char, int>(
        text, value, end, [base](const char* t, char** e) { return std::strtol(t, e, base); },
        INT_MIN, INT_MAX);
}
unsigned tcstoi(const char* text, int* value, char** end, int base) {
    return strtoi(text, value, end, base);
}
unsigned wcstoi(const wchar_t* text, int* value, wchar_t** end, int base) {
    return parseNumber<wchar_t, int>(
        text, value, end, [base](const wchar_t* t, wchar_t** e) { return std::wcstol(t, e, base); },
        INT_MIN, INT_MAX);
}
unsigned strtodw(const char* text, std::uint32_t* value, char** end, int base) {
    return parseNumber<char, std::uint32_t>(
        text, value, end, [base](const char* t, char** e) { return std::strtoul(t, e, base); }, 0,
        UINT32_MAX);
}
unsigned tcstodw(const char* text, std::uint32_t* value, char** end, int base) {
    return strtodw(text, value, end, base);
}
unsigned wcstodw(const wchar_t* text, std::uint32_t* value, wchar_t** end, int base) {
    return parseNumber<wchar_t, std::uint32_t>(
        text, value, end,
        [base](const wchar_t* t, wchar_t** e) { return std::wcstoul(t, e, base); }, 0, UINT32_MAX);
}

int _tcsintparse_base(const char* text, int* value, int base) {
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, base);
    *value = static_cast<int>(parsed);
    return (*text == '\0' || *end != '\0') ? 1 : 0;
}

}  // namespace tutils
