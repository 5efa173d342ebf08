#pragma once
// Text matched literally by a LIKE pattern. Every statement that matches against an escaped
// text declares the escape character: "... LIKE ? ESCAPE '@'".
//
// Besides LIKE's own wildcards ("%", "_") the opening square bracket is escaped too: SQL
// Server reads "[...]" as a set of characters. The escape character itself is escaped, so the
// text may contain it.

#include <string>
#include <string_view>

namespace sql_common {

inline constexpr char kLikeEscapeCharacter = '@';

inline std::string escapeLikePattern(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '%' || c == kLikeEscapeCharacter || c == '[' || c == '_') {
            escaped += kLikeEscapeCharacter;
        }
        escaped += c;
    }
    return escaped;
}

}  // namespace sql_common
