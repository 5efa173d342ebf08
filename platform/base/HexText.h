#pragma once
// Hexadecimal text of bytes: the one writer and reader of it that the agent and the
// event-collection library share (digests, fingerprints, identifiers and the descriptions of
// property-list data all travel in this form). Pure; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform_base {

// Two digits per byte in memory order, the high half first, from "0123456789abcdef" when
// `lowerCase` is set and from "0123456789ABCDEF" otherwise. A non-zero `separator` stands
// between bytes (never after the last), giving 3n - 1 characters instead of 2n. No bytes
// give an empty text; it never fails.
std::string hexText(const void* bytes, std::size_t length, bool lowerCase, char separator = 0);
// The same digits without separators, appended to `out`: a text that joins several values,
// or a field that is written in place, takes them without a string of their own.
void appendHexText(std::string& out, const void* bytes, std::size_t length, bool lowerCase);
// The same digits written at `out`, which has room for 2 * `length` characters; the end of
// what was written is returned.
char* writeHexText(char* out, const void* bytes, std::size_t length, bool lowerCase);

// The bytes of such text without separators, either case; none for an odd length or a
// character that is no hexadecimal digit.
std::optional<std::vector<std::uint8_t>> hexBytes(const std::string& text);

}  // namespace platform_base
