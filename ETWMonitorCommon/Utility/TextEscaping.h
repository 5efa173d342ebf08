#pragma once
// Pure functions that make text safe for another format (JSON string content, XML,
// backslash-escaped fields), take quoting off, decode URL-encoded text, and parse
// the two small formats the agent reads: port lists and comma-separated records.
// Nothing here logs; decoding and parsing failures are an empty optional.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The content of a JSON string (no enclosing quotation marks): '"' and '\' are
// escaped, the control characters b, t, n, f, r by name and the other bytes below
// 0x20 as \u00xx; every other byte is copied (UTF-8 is not validated).
std::string jsonEscape(std::string_view text);
std::ostream& writeJsonEscaped(std::ostream& out, std::string_view text);

// The first byte from `first` on that JSON string content cannot hold as it is (a
// quotation mark, a backslash or a byte below 0x20), or `last`: the end of a plain run
// for readers and writers of JSON text.
const char* findJsonSpecialByte(const char* first, const char* last);

// The form each byte takes in JSON string content, by the rules of jsonEscape: `length`
// 1 for a byte written as it is, else the `length` characters of `text`. Writers that
// fill their own buffers look bytes up here instead of escaping through a callback.
struct JsonByteEscape {
    std::uint8_t length;
    char text[7];
};

inline constexpr std::array<JsonByteEscape, 256> kJsonByteEscapes = [] {
    std::array<JsonByteEscape, 256> table{};
    constexpr char kHexDigits[] = "0123456789abcdef";
    for (int c = 0; c < 256; ++c) {
        table[c] = {1, {static_cast<char>(c)}};
    }
    for (int c = 0; c < 0x20; ++c) {
        table[c] = {6, {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}};
    }
    table['"'] = {2, {'\\', '"'}};
    table['\\'] = {2, {'\\', '\\'}};
    table['\b'] = {2, {'\\', 'b'}};
    table['\t'] = {2, {'\\', 't'}};
    table['\n'] = {2, {'\\', 'n'}};
    table['\f'] = {2, {'\\', 'f'}};
    table['\r'] = {2, {'\\', 'r'}};
    return table;
}();

// The five XML special characters replaced by their entities.
std::string xmlEscape(const std::string& text);

// A backslash before each character of `text` found in the zero-terminated list,
// then every NUL character replaced by "<<NULL>>".
std::wstring escapeCharacters(const std::wstring& text, const wchar_t* charactersToEscape);

// Carriage returns and line feeds become spaces; the length is kept.
std::string replaceLineBreaks(std::string_view text);

// Text from outside (a server reply, a policy) made fit for one log line: the backslash and
// every control byte (below 0x20, and 0x7f) are written as escapes, "\\", "\n", "\r", "\t" by
// name and the others as "\xNN" (lower-case hex), so that a value can neither start a line of
// its own nor pass for another record. Every other byte, UTF-8 included, is copied.
std::string escapeForLog(std::string_view text);
// The same for wide text, as UTF-8.
std::string escapeForLog(std::wstring_view text);

// Removes one pair of enclosing double quotes, when the text has both.
void stripQuotes(std::string& text);
std::string unquoted(std::string&& text);

// True when the text ends inside a quoted section. An escape character protects the
// character right after it; two in a row cancel out.
bool hasUnclosedQuote(std::string_view text, char quote, std::optional<char> escape = std::nullopt);

// "%xx" sequences decoded and '+' read as a space; no value when a '%' is not
// followed by two characters or by a hexadecimal number. `urlDecode<std::wstring>`
// then reads the bytes as UTF-8 (text that is not UTF-8 gives an empty string).
template <typename Result = std::string>
std::optional<Result> urlDecode(const std::string& text);
template <>
std::optional<std::string> urlDecode<std::string>(const std::string& text);
template <>
std::optional<std::wstring> urlDecode<std::wstring>(const std::string& text);

// "80, 443 ,8080": unsigned 16-bit numbers separated by commas, white space allowed
// around each number and comma; no value for anything else, the empty text included.
std::optional<std::vector<std::uint16_t>> parsePortList(std::wstring_view text);

// Reads `text` line by line (a line ends at a line feed) and calls `onRecord` with
// the comma-separated fields of each line; double quotes group commas into a field
// and are removed. A line the field splitter rejects is skipped. Returns false as
// soon as `onRecord` does, else true.
bool parseCsv(const std::string& text, bool skipFirstLine,
              const std::function<bool(std::vector<std::string>&)>& onRecord);

}  // namespace utils
