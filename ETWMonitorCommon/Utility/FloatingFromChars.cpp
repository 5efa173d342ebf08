#include "ETWMonitorCommon/Utility/FloatingFromChars.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "libwardhook/tutils/Charsets.h"

namespace utils {

namespace {

template <typename Real>
std::from_chars_result readRealAsFromChars(const char* first, const char* last, Real& value) {
    const char* digits = first != last && *first == '-' ? first + 1 : first;
    // What strtod accepts beyond from_chars: leading space and '+' fail at once, and of a
    // hexadecimal form only its leading 0 is read.
    if (digits == last || *digits == '+' || *digits == ' ' ||
        (*digits >= '\t' && *digits <= '\r')) {
        return {first, std::errc::invalid_argument};
    }
    const char* copyEnd = last;
    if (last - digits >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        copyEnd = digits + 1;
    }
    // The text need not end where the number does: the C library reads a copy ended by a NUL.
    const std::string text(first, copyEnd);
    char* end = nullptr;
    errno = 0;
    Real read = 0;
    if constexpr (std::is_same_v<Real, float>) {
        read = strtof_l(text.c_str(), &end, tutils::tutils_c_locale());
    } else {
        read = strtod_l(text.c_str(), &end, tutils::tutils_c_locale());
    }
    if (end == text.c_str()) {
        return {first, std::errc::invalid_argument};
    }
    const char* next = first + (end - text.c_str());
    // ERANGE also marks a subnormal result, which from_chars gives as a value.
    if (errno == ERANGE && (read == 0 || std::isinf(read))) {
        return {next, std::errc::result_out_of_range};
    }
    value = read;
    return {next, std::errc()};
}

}  // namespace

std::from_chars_result cFloatingFromChars(const char* first, const char* last, double& value) {
    return readRealAsFromChars(first, last, value);
}

std::from_chars_result cFloatingFromChars(const char* first, const char* last, float& value) {
    return readRealAsFromChars(first, last, value);
}

}  // namespace utils
