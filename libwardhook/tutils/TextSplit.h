#pragma once
// Replacing in place, upper-casing %keywords%, and splitting text into tokens and fields.
// Conventions as in TextCopy.h.

#include <cstdarg>
#include <cstddef>

namespace tutils {

void strreplacechr(char* text, char from, char to);
void wcsreplacechr(wchar_t* text, wchar_t from, wchar_t to);

// Replaces from left to right, each search resuming after the inserted replacement, in a
// buffer of `capacity` units. The number of replacements, or 0 when the pattern does not
// occur, is empty, or a replacement would not fit (those made before it stay).
std::size_t strreplacestr(char* text, std::size_t capacity, const char* pattern,
                          const char* replacement);
std::size_t wcsreplacestr(wchar_t* text, std::size_t capacity, const wchar_t* pattern,
                          const wchar_t* replacement);

// Upper-cases, with the locale's mapping, every name between a pair of '%' that holds
// none of "% \t;,".
void struprkeywords(char* text);
void wcsuprkeywords(wchar_t* text);

// strtok_r with `cursor` as the save pointer; null when the delimiters or the cursor are
// null. An empty delimiter set makes the rest of the text one token.
char* strtok_m(char* text, const char* delimiters, char** cursor);
wchar_t* wcstok_m(wchar_t* text, const wchar_t* delimiters, wchar_t** cursor);

// Splits `text` in place into at most `count` fields, storing each field's start through
// the next `char**` argument: spaces before a field are skipped; a field that starts with
// '"' runs to the next '"', otherwise to the first separator (null: ";, "); the character
// that ends a field becomes NUL, and a separator right after a closing quote is passed
// over. The number of fields stored.
int ParseSubstrings(char* text, const char* separators, int count, ...);
int ParseSubstringsV(char* text, const char* separators, int count, va_list fields);

}  // namespace tutils
