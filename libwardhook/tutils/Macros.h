#pragma once
// Macro expansion in text. Conventions as in TextCopy.h.

#include <cstddef>

namespace tutils {

// Replaces, in place in a buffer of `size` units, every occurrence of each name of the
// definitions "name=value|name=value..." (names and values of at most 255 units) by its
// value, pair by pair. A value is cut to the room left; the search goes on after the
// inserted value, so a value that holds its own name is inserted once per occurrence.
// False for null definitions or when a value had to be cut.
bool ExpandMacroA(char* text, std::size_t size, const char* definitions);
bool ExpandMacroW(wchar_t* text, std::size_t size, const wchar_t* definitions);

// Copies the template to `output`, replacing each "${name}" by the value that the
// definitions "${name}=value|..." give it (nothing when none); a "${" without '}' and
// what follows are copied as they are. False for a null template, definitions or size,
// and when the result does not fit *size units, which is then set to the size needed.
bool ExpandMacroExA(char* output, const char* templateText, const char* definitions,
                    std::size_t* size);
bool ExpandMacroExW(wchar_t* output, const wchar_t* templateText, const wchar_t* definitions,
                    std::size_t* size);

}  // namespace tutils
