/*
 * Expands a leading tilde and dollar references in one pass from left to right, with one template
 * serving narrow and wide text. Values go straight to the output and are not scanned again, so a
 * dollar sign inside a variable's value stays as it is.
 */
#include "ETWMonitorCommon/Utility/EnvironmentExpansion.h"

#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <sstream>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace {

std::string lookup(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

bool isNameCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z'));
}

// ASCII characters take the narrow test so that both forms agree on them; above that, the answer
// depends on the C locale in force.
bool isNameCharacter(wchar_t c) {
    if (static_cast<std::uint32_t>(c) < 0x80) {
        return isNameCharacter(static_cast<char>(c));
    }
    return std::iswalnum(static_cast<std::wint_t>(c)) != 0;
}

std::string valueOf(const std::string& name) {
    return lookup(name);
}

std::wstring valueOf(const std::wstring& name) {
    return utils::utf8ToWide(lookup(utils::wideToUtf8(name)));
}

template <typename Char>
std::basic_string<Char> expand(const std::basic_string<Char>& text) {
    using String = std::basic_string<Char>;
    if (text.empty()) {
        return text;
    }
    std::basic_ostringstream<Char> out;
    std::size_t pos = 0;
    // Only the first character is tested, so a later tilde is copied as it stands. "~/logs" gives
    // the value of HOME, and the loop then copies "/logs".
    if (text[0] == Char('~')) {
        out << valueOf(String{Char('H'), Char('O'), Char('M'), Char('E')});
        pos = 1;
    }
    while (pos < text.size()) {
        const std::size_t dollar = text.find(Char('$'), pos);
        out << text.substr(pos, dollar == String::npos ? String::npos : dollar - pos);
        // Ends the loop when no reference is left; a dollar sign that is the last character is
        // dropped.
        if (dollar == String::npos || dollar + 1 == text.size()) {
            break;
        }
        if (text[dollar + 1] == Char('{')) {
            const std::size_t close = text.find(Char('}'), dollar + 2);
            if (close == String::npos) {
                out << valueOf(text.substr(dollar + 2));
                break;
            }
            // For "${AB}c" the dollar is at 0 and the brace at 4, so the name has 4 - 0 - 2 = 2
            // characters and scanning resumes at 5.
            out << valueOf(text.substr(dollar + 2, close - dollar - 2));
            pos = close + 1;
            continue;
        }
        std::size_t end = dollar + 1;
        while (end < text.size() && isNameCharacter(text[end])) {
            ++end;
        }
        // "$A_B" looks up "A" and leaves "_B" as plain text. When no name character follows, the
        // name is empty and adds nothing, but the position still moves past the dollar sign, so
        // the loop always advances.
        out << valueOf(text.substr(dollar + 1, end - dollar - 1));
        pos = end;
    }
    return out.str();
}

}  // namespace

namespace utils {

std::string expandEnvironmentVariables(const std::string& text) {
    return expand(text);
}

std::wstring expandEnvironmentVariables(const std::wstring& text) {
    return expand(text);
}

}  // namespace utils
