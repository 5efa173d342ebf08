#pragma once
// Conversions between the narrow character set of the current locale, wide text (32-bit
// wchar_t), UTF-16LE (char16_t) and UTF-8; reduction to 7-bit ASCII.
//
// Two engines: the C library's locale functions (wcsrtombs/mbsrtowcs) and iconv, through
// converters cached per thread (so no locking, and no handle is shared between threads).
// The empty character-set name means the current locale's character set; a converter for
// it is kept per character set, so a thread that changes its locale gets a converter for
// the new one. Conventions as in TextCopy.h.

#include <iconv.h>
#include <locale.h>

#include <cstddef>
#include <cstdint>

namespace tutils {

// One iconv handle, opened on construction (-1 when the pair cannot be converted) and
// closed on destruction.
class EncodingConvertor {
public:
    EncodingConvertor(const char* targetName, const char* sourceName);
    ~EncodingConvertor();
    EncodingConvertor(const EncodingConvertor&) = delete;
    EncodingConvertor& operator=(const EncodingConvertor&) = delete;

    iconv_t handle() const { return handle_; }

    // The calling thread's converter for the pair, opened on first request; (iconv_t)-1
    // when the pair cannot be converted.
    static iconv_t Get(const char* sourceName, const char* targetName);

private:
    iconv_t handle_;
};

// Converts after resetting the converter; at an invalid input sequence skips `skip` bytes
// and goes on. Ends when the input is used up, at an invalid sequence with no more than
// `skip` bytes left, or at any other error, keeping what was written. The output position
// after the last byte written (the output itself when an argument is null or zero or the
// pair cannot be converted).
char* iconv2(const char* sourceName, const char* targetName, const char* input,
             std::size_t inputBytes, char* output, std::size_t outputBytes, std::size_t skip);

// As iconv2, but at an invalid sequence it sets *replaced (when given), writes the
// replacement byte (when not 0 and room remains) and ends successfully when no more than
// `skip` bytes remain. The bytes written, or: -1 another iconv error, -2 output full,
// -3 input ends inside a sequence, -4 a null or zero argument, -5 a length above
// 2147483647, -6 the converter is unavailable or cannot be reset.
int iconv3(const char* sourceName, const char* targetName, const char* input,
           std::size_t inputBytes, char* output, std::size_t outputBytes, std::size_t skip,
           char replacement, bool* replaced);

// UTF-16LE to the locale's set through iconv, skipping unconvertible units; terminated.
// The bytes written.
std::size_t MakeAnsiStringFromUnicode(const char16_t* text, char* buffer, std::size_t size);
// The locale's set (null is empty) to UTF-16LE through iconv, skipping unconvertible
// bytes; terminated. The units written. The buffer need not be 2-byte aligned.
std::size_t MakeUnicodeStringFromAnsi(const char* text, char16_t* buffer, std::size_t count);

// Wide text to the locale's set (wcsrtombs) and back (mbsrtowcs). With no buffer: the
// units the conversion needs (terminator not counted), or -1. Otherwise: -1 (and an empty
// buffer) when the text cannot be converted; `size` when the result was cut to fit (the
// buffer is then terminated in its last unit or after the last whole character); else
// the converted length.
std::int64_t MakeAnsiStringFromUnicode(const wchar_t* text, char* buffer, std::size_t size);
std::int64_t MakeUnicodeStringFromAnsi(const char* text, wchar_t* buffer, std::size_t count);

// UTF-8 to wide text through iconv. Null text: 0. No buffer: the characters a buffer
// needs, terminator included. Otherwise the units written plus one, or 0 (the output
// terminated where it stopped) for an invalid sequence or a full buffer.
std::size_t MakeUnicodeStringFromUTF8(const char* text, wchar_t* buffer, std::size_t count);
// Wide text to UTF-8 unit by unit. Null text: 0. No buffer: the bytes needed, terminator
// included. Otherwise the bytes written plus one, or 0 (the output terminated where it
// stopped) when a unit does not fit.
std::size_t MakeUTF8StringFromUnicode(const wchar_t* text, char* buffer, std::size_t size);
// Units below 127 as bytes, every other as "&#x" + four upper-case hex digits of its low
// 16 bits + ";". Stops before the first unit that does not fit whole; terminated.
void MakeAnsiStringFromUnicode_CharsetNumeric(const wchar_t* text, char* buffer, std::size_t size);

// strlen + 1.
std::size_t GetAnsiLenA(const char* text);
// The bytes wcsrtombs needs (terminator not counted); 0 when the text cannot be converted.
std::size_t GetAnsiLenW(const wchar_t* text);
// The size MakeAnsiStringFromUnicode_CharsetNumeric needs; 0 for null.
std::size_t GetAnsiLenW_CharsetNumeric(const wchar_t* text);

// Copies as strcpymax, then replaces every byte 0x80..0xFF by its 7-bit transliteration
// (code page 437's upper half); the resulting length.
std::size_t str27bit(const char* text, char* buffer, std::size_t size);
// wcsrtombs into the buffer (empty on failure), then as str27bit.
std::size_t wcs27bit(const wchar_t* text, char* buffer, std::size_t size);

// The characters mbsrtowcs reads from the text; 0 when the locale cannot read it.
std::size_t _tcsclen(const char* text);

// A C locale object, made once per process.
locale_t tutils_c_locale();

}  // namespace tutils
