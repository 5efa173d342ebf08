#pragma once
// Letter case: ASCII folding (only 'A'..'Z' and 'a'..'z' change), case-insensitive
// comparison, in-place case changes, and the accented Latin letters of a fixed table.
// Functions that say "locale" follow the calling thread's current C locale.
// Conventions as in TextCopy.h.

#include <cstddef>
#include <string_view>

namespace tutils {

char ascii_tolower(char c);
char ascii_toupper(char c);
wchar_t ascii_wcstolower(wchar_t c);
wchar_t ascii_wcstoupper(wchar_t c);

// The difference of the first differing units after folding to lower case; 0 when equal
// (within `count`; count 0 gives 0). The ascii_ forms take bytes as signed, the
// underscore forms as unsigned.
int ascii_strcasecmp(const char* first, const char* second);
int ascii_strncasecmp(const char* first, const char* second, std::size_t count);
int ascii_wcscasecmp(const wchar_t* first, const wchar_t* second);
int ascii_wcsncasecmp(const wchar_t* first, const wchar_t* second, std::size_t count);
int ascii_wcscasecmp(const char16_t* first, const char16_t* second);
int ascii_wcsncasecmp(const char16_t* first, const char16_t* second, std::size_t count);
int _stricmp_ascii(const char* first, const char* second);
int _strnicmp_ascii(const char* first, const char* second, std::size_t count);
int _wcsicmp_ascii(const wchar_t* first, const wchar_t* second);
int _wcsnicmp_ascii(const wchar_t* first, const wchar_t* second, std::size_t count);
// Equal lengths and equal units after ASCII folding; embedded NULs compare like any unit.
bool ascii_equal_nocase(std::string_view first, std::string_view second);
bool ascii_equal_nocase(std::wstring_view first, std::wstring_view second);

// In place, the whole text, ASCII folding; the text is returned.
char* _strlwr(char* text);
wchar_t* _wcslwr(wchar_t* text);
char* _strupr(char* text);
// In place with the locale's wide upper-case mapping.
wchar_t* _wcsupr(wchar_t* text);
// At most `count` units, stopping at a NUL.
char* strnupr_ascii(char* text, std::size_t count);
char* strnlwr_ascii(char* text, std::size_t count);
wchar_t* wcsnupr_ascii(wchar_t* text, std::size_t count);
wchar_t* wcsnlwr_ascii(wchar_t* text, std::size_t count);

// Accented letters of the table (in place): to their base letter of the same case; to
// lower case (then 'A'..'Z' folded); to upper case (then every unit through the locale's
// wide upper-case mapping).
void RemoveStringAccents(wchar_t* text);
void ToLowerCase(wchar_t* text);
void ToUpperCase(wchar_t* text);

}  // namespace tutils
