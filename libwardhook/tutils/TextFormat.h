#pragma once
// printf into caller buffers, numbers as text (with plural forms) and numbers from text.
// Conventions as in TextCopy.h.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace tutils {

// The formatted length, or size - 1 when the text was cut (or could not be formatted,
// in which case the buffer holds what the C library left, terminated); size 0 writes
// nothing and gives 0.
std::size_t sprintf_m(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
std::size_t vsprintf_m(char* buffer, std::size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
std::size_t swprintf_m(wchar_t* buffer, std::size_t size, const wchar_t* format, ...);
std::size_t vswprintf_m(wchar_t* buffer, std::size_t size, const wchar_t* format,
                        va_list arguments);

// Lower-case hexadecimal for radix 16, decimal for every other radix; 0 when something
// was written, 1 otherwise.
int _ultoa_s(std::uint64_t value, char* buffer, std::size_t size, int radix);
int _ultow_s(std::uint64_t value, wchar_t* buffer, std::size_t size, int radix);

// The number through one of up to three '|'-separated printf forms, chosen as Slavic
// languages choose plural forms (1; 2 to 4; anything else), or as plain decimal text.
char* MakeLiteralNumberA(const char* forms, int number, char* buffer, std::size_t size);

// 0 on success, (unsigned)-1 when no digit was read or the value does not fit; the
// output is written only on success, the end pointer whenever it is given.
unsigned strtoi(const char* text, int* value, char** end, int base);
unsigned tcstoi(const char* text, int* value, char** end, int base);
unsigned wcstoi(const wchar_t* text, int* value, wchar_t** end, int base);
unsigned strtodw(const char* text, std::uint32_t* value, char** end, int base);
unsigned tcstodw(const char* text, std::uint32_t* value, char** end, int base);
unsigned wcstodw(const wchar_t* text, std::uint32_t* value, wchar_t** end, int base);
// Stores strtoll's value cut to int; 1 when the text is empty or has characters after
// the number, else 0.
int _tcsintparse_base(const char* text, int* value, int base);

}  // namespace tutils
