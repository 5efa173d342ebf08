#pragma once
// std::from_chars for double and float. libc++ before 17 has only its integer forms, so there
// the C library reads the text instead, with from_chars' rules: the C locale whatever the
// process's, no leading space, plus sign or hexadecimal form, the longest valid prefix, and
// result_out_of_range where the value overflows or underflows to zero.

#include <charconv>

namespace utils {

// The C library's reading, on every standard library (tests compare it with from_chars).
std::from_chars_result cFloatingFromChars(const char* first, const char* last, double& value);
std::from_chars_result cFloatingFromChars(const char* first, const char* last, float& value);

template <typename Real>
std::from_chars_result floatingFromChars(const char* first, const char* last, Real& value) {
#if defined(__cpp_lib_to_chars)
    return std::from_chars(first, last, value);
#else
    return cFloatingFromChars(first, last, value);
#endif
}

}  // namespace utils
