#pragma once
// Base64 (RFC 4648) in byte, wide and UTF-16 forms, its URL-safe variant, and the
// "base64-with-xor" text encoding of rule bodies and script content.
//
// The wide and UTF-16 forms encode each code unit as 4 or 2 bytes, most significant first,
// and decode the bit stream back into such units. Decoders strip any number of trailing "=",
// count an "=" anywhere else as the value 0, and throw base64::decode_error for every other
// character outside the alphabet (white space and line breaks included) and for text whose
// last characters cannot complete a unit. A decoder that throws returns nothing at all.
// Encoding cannot fail. All functions are pure and may be called from any thread.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base64 {

class decode_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// With `padding`, "=" characters complete the last group of four.
std::string encode(const void* bytes, size_t length, bool padding);
// Base64 of the text's UTF-32BE bytes, as wide characters.
std::wstring encode(const wchar_t* text, size_t count, bool padding);

std::string decode(const char* text, size_t length);
std::wstring decode(const wchar_t* text, size_t length);     // 32-bit units
std::u16string decode(const char16_t* text, size_t length);  // 16-bit units

// The 6-bit value of a character of the standard alphabet; -1 for any other character, the
// pad "=" included. For decoders with rules of their own over the same alphabet.
int symbolValue(char c);

// URL-safe alphabet ("-" and "_"), never padded.
std::string encodeUrl(const void* bytes, size_t length);
// Accepts the URL-safe and the standard alphabet alike.
std::string decodeUrl(const char* text, size_t length);

}  // namespace base64

namespace utils {

// "base64-with-xor": code unit i is XORed with key character i mod key length, then the
// units are base64-encoded. This is a text encoding agreed with the detection-and-response
// server and the other writers of event logs, not a protection: anyone holding the key
// reads the text. The key is therefore ordinary configuration (the setting
// Common.Base64XorKey, read by ConfigurationManager::getBase64XorKey); this is its default
// value, and every side of an exchange must use the same key. A key must not be empty
// (std::invalid_argument).
inline constexpr std::string_view kDefaultBase64XorKey =
    "Ilqv5nn3oTi0wwv1HFnUwFwOKZsSn9kRAZxUpBccPgJy7Qoi6rq";

std::string encodeBase64WithXor(const void* bytes, size_t length, bool padding,
                                std::string_view key = kDefaultBase64XorKey);
std::wstring encodeBase64WithXor(const wchar_t* text, size_t count, bool padding,
                                 std::string_view key = kDefaultBase64XorKey);

// Decoding passes base64::decode_error on.
std::string decodeBase64WithXor(const char* text, size_t length,
                                std::string_view key = kDefaultBase64XorKey);
std::wstring decodeBase64WithXor(const wchar_t* text, size_t length,
                                 std::string_view key = kDefaultBase64XorKey);
std::u16string decodeBase64WithXor(const char16_t* text, size_t length,
                                   std::string_view key = kDefaultBase64XorKey);

}  // namespace utils
