#pragma once
// Expansion of "~" and of environment-variable references in configured paths.
//
// A leading "~" becomes $HOME (never followed by a user name). Then "$NAME" (the
// longest run of letters and digits; an underscore or any other character ends the
// name) and "${NAME}" become the variable's value; an unset variable, and a "$" that
// starts no name, expand to nothing; a "${" without its "}" takes the whole rest as
// the name. Reads the process environment at every call; keeps no state.

#include <string>

namespace utils {

std::string expandEnvironmentVariables(const std::string& text);
// Names are looked up as UTF-8 and values read as UTF-8. Characters from 0x80 on
// belong to a name when the C library's wide classification calls them alphanumeric.
std::wstring expandEnvironmentVariables(const std::wstring& text);

}  // namespace utils
