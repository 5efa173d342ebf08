#include "ETWMonitorCommon/Utility/TextEscaping.h"

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <locale>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/tokenizer.hpp>

#include "ETWMonitorCommon/Utility/TextConversion.h"

namespace utils {

namespace {

// Hands the escaped text to `append` in pieces, so that a stream gets the unchanged
// runs written straight from the input.
template <typename Append>
void escapeJson(std::string_view text, Append&& append) {
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const JsonByteEscape& escape = kJsonByteEscapes[static_cast<unsigned char>(text[i])];
        if (escape.length == 1) {
            continue;
        }
        append(text.substr(runStart, i - runStart));
        append(std::string_view(escape.text, escape.length));
        runStart = i + 1;
    }
    append(text.substr(runStart));
}

}  // namespace

const char* findJsonSpecialByte(const char* first, const char* last) {
#if defined(__SSE2__)
    // Sixteen bytes a step: strings of paths, hashes and messages are mostly long plain
    // runs. Against a byte loop, parsing the strings document of norvs_bench takes a
    // quarter fewer instructions and writing it 45 % fewer (callgrind); writing it went
    // from 1.0 to 1.8 times boost.json's speed.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    for (; last - first >= 16; first += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes);
        const __m128i special = _mm_or_si128(
            control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        if (const int mask = _mm_movemask_epi8(special); mask != 0) {
            return first + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
#endif
    while (first != last && kJsonByteEscapes[static_cast<unsigned char>(*first)].length == 1) {
        ++first;
    }
    return first;
}

std::string jsonEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    escapeJson(text, [&escaped](std::string_view piece) { escaped += piece; });
    return escaped;
}

std::ostream& writeJsonEscaped(std::ostream& out, std::string_view text) {
    escapeJson(text, [&out](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    return out;
}

std::string xmlEscape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"':
                escaped += "&quot;";
                break;
            case '&':
                escaped += "&amp;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::wstring escapeCharacters(const std::wstring& text, const wchar_t* charactersToEscape) {
    std::wstring escaped;
    escaped.reserve(text.size());
    for (wchar_t c : text) {
        if (c == L'\0') {
            // The list is zero-terminated, so a NUL is never escaped, only named.
            escaped += L"<<NULL>>";
            continue;
        }
        if (charactersToEscape != nullptr && std::wcschr(charactersToEscape, c) != nullptr) {
            escaped += L'\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string replaceLineBreaks(std::string_view text) {
    std::string replaced(text);
    for (char& c : replaced) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return replaced;
}

std::string escapeForLog(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                escaped += "\\\\";
                continue;
            case '\n':
                escaped += "\\n";
                continue;
            case '\r':
                escaped += "\\r";
                continue;
            case '\t':
                escaped += "\\t";
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            escaped += "\\x";
            escaped += kHexDigits[byte >> 4];
            escaped += kHexDigits[byte & 0xF];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string escapeForLog(std::wstring_view text) {
    return escapeForLog(wideToUtf8(text));
}

void stripQuotes(std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text.pop_back();
        text.erase(0, 1);
    }
}

std::string unquoted(std::string&& text) {
    stripQuotes(text);
    return std::move(text);
}

bool hasUnclosedQuote(std::string_view text, char quote, std::optional<char> escape) {
    bool escaped = false;
    bool inside = false;
    for (char c : text) {
        if (escape && c == *escape) {
            escaped = !escaped;
            continue;
        }
        if (!escaped && c == quote) {
            inside = !inside;
        }
        escaped = false;
    }
    return inside;
}

template <>
std::optional<std::string> urlDecode<std::string>(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 3 > text.size()) {
                return std::nullopt;
            }
            // Stream extraction on purpose: it is what defines the accepted forms
            // (leading blanks, a sign, digits up to the first non-digit).
            std::istringstream digits(text.substr(i + 1, 2));
            digits.imbue(std::locale::classic());
            int value = 0;
            if (!(digits >> std::hex >> value)) {
                return std::nullopt;
            }
            decoded += static_cast<char>(value & 0xFF);
            i += 2;
        } else {
            decoded += c == '+' ? ' ' : c;
        }
    }
    return decoded;
}

template <>
std::optional<std::wstring> urlDecode<std::wstring>(const std::string& text) {
    std::optional<std::string> decoded = urlDecode<std::string>(text);
    if (!decoded) {
        return std::nullopt;
    }
    return utf8ToWide(*decoded);
}

std::optional<std::vector<std::uint16_t>> parsePortList(std::wstring_view text) {
    std::vector<std::uint16_t> ports;
    std::size_t i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && std::iswspace(static_cast<std::wint_t>(text[i]))) {
            ++i;
        }
    };
    const auto isDigit = [&] { return i < text.size() && text[i] >= L'0' && text[i] <= L'9'; };

    skipSpace();
    while (true) {
        if (!isDigit()) {
            return std::nullopt;
        }
        std::uint32_t port = 0;
        for (; isDigit(); ++i) {
            port = port * 10 + static_cast<std::uint32_t>(text[i] - L'0');
            if (port > 0xFFFF) {
                return std::nullopt;
            }
        }
        ports.push_back(static_cast<std::uint16_t>(port));
        skipSpace();
        if (i == text.size()) {
            return ports;
        }
        if (text[i] != L',') {
            return std::nullopt;
        }
        ++i;
        skipSpace();
    }
}

bool parseCsv(const std::string& text, bool skipFirstLine,
              const std::function<bool(std::vector<std::string>&)>& onRecord) {
    using Separator = boost::escaped_list_separator<char>;
    // NUL as the only escape character leaves backslashes (Windows paths) alone.
    const Separator separator('\0', ',', '"');
    std::istringstream lines(text);
    std::string line;
    if (skipFirstLine && !std::getline(lines, line)) {
        return true;
    }
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        try {
            const boost::tokenizer<Separator> tokens(line, separator);
            fields.assign(tokens.begin(), tokens.end());
        } catch (const boost::escaped_list_error&) {
            continue;
        }
        if (!onRecord(fields)) {
            return false;
        }
    }
    return true;
}

}  // namespace utils
