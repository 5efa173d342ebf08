#pragma once
// MySQL's string literal as test doubles write it: the value in `quote`, with the quote, the
// apostrophe, the backslash and NUL escaped by a backslash.

#include <string>
#include <string_view>

namespace test_support {

inline std::string mySqlStringLiteral(std::string_view text, char quote) {
    std::string quoted(1, quote);
    for (const char c : text) {
        if (c == '\0') {
            quoted += "\\0";
            continue;
        }
        if (c == quote || c == '\\' || c == '\'') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += quote;
    return quoted;
}

}  // namespace test_support
