#pragma once
// A path as the log lines of the modules framework and the auto update show it: in double
// quotes, with a '"' or '&' inside preceded by '&', so that a reader can tell where the path
// ends.

#include <string>
#include <string_view>

inline std::string quotedLogPath(std::string_view path) {
    std::string text = "\"";
    for (const char c : path) {
        if (c == '"' || c == '&') {
            text += '&';
        }
        text += c;
    }
    text += '"';
    return text;
}
