#pragma once
// Hexadecimal text of bytes: hashes, fingerprints and binary identifiers travel in this form.
//
// Encoding never fails. Decoding accepts digits of either case and nothing else: any other
// character throws std::runtime_error "Hash byte incorrect. Its value: '<code>'", where <code>
// is the decimal code of the offending character. A decoder that throws has produced nothing:
// it returns no partial text and leaves the caller's buffer untouched. All functions are pure
// and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace utils {

// Two digits per byte, lower-case when `lowerCase` is set. A non-zero `separator` stands
// between bytes (never after the last), giving 3n - 1 characters instead of 2n.
std::string toHex(const void* bytes, size_t length, bool lowerCase, char separator);
std::wstring toWideHex(const void* bytes, size_t length, bool lowerCase, char separator);

// One byte per pair of digits. Only whole pairs are read: a last odd digit is ignored unread.
std::string fromHex(const char* text, size_t length);

// The same for wide text. Only the ASCII digits count; a wide character whose low byte
// merely looks like a digit is rejected like any other non-digit.
std::string fromWideHex(const wchar_t* text, size_t length);

// Decodes into the caller's buffer and returns the number of bytes written. An odd number
// of digits is an error (reported with the code 0, the missing second digit), and so is
// text that holds more bytes than `capacity`: the buffer is never written past `capacity`.
size_t hexToBuffer(const char* text, size_t length, void* buffer, size_t capacity);

// The value 0 to 15 of one hex digit, or -1 for any other character.
int hexDigitValue(char c);

}  // namespace utils
