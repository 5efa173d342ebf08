#include "update/engine/UpdaterPaths.h"

#include <cctype>
#include <cstring>
#include <cwctype>
#include <limits>
#include <string_view>

namespace {

bool isPathSeparator(char c) {
    return c == '/' || c == '\\';
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

wchar_t asciiLowerWide(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// Copies the text into the buffer, cut to fit.
void copyCut(char* buffer, std::size_t size, std::string_view text) {
    if (size == 0) {
        return;
    }
    const std::size_t count = std::min(text.size(), size - 1);
    std::memmove(buffer, text.data(), count);
    buffer[count] = '\0';
}

template <typename Ch, typename Lower>
bool endsWithImpl(const Ch* text, const Ch* suffix, bool ignoreCase, Lower lower) {
    if (text == nullptr || suffix == nullptr) {
        return false;
    }
    const std::basic_string_view<Ch> whole(text);
    const std::basic_string_view<Ch> tail(suffix);
    if (tail.size() > whole.size()) {
        return false;
    }
    const std::basic_string_view<Ch> end = whole.substr(whole.size() - tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (ignoreCase ? lower(end[i]) != lower(tail[i]) : end[i] != tail[i]) {
            return false;
        }
    }
    return true;
}

template <typename String>
String joinPathsImpl(const String& first, const String& second) {
    if (first.empty()) {
        return second;
    }
    if (second.empty()) {
        return first;
    }
    String joined = first;
    while (!joined.empty() && joined.back() == '/') {
        joined.pop_back();
    }
    std::size_t start = 0;
    while (start < second.size() && second[start] == '/') {
        ++start;
    }
    joined.push_back('/');
    joined.append(second, start, String::npos);
    return joined;
}

template <typename Ch>
std::uint32_t addressKindImpl(const Ch* address) {
    if (address == nullptr) {
        return 0;
    }
    const std::basic_string_view<Ch> text(address);
    if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
        return kAddressAbsolute | kAddressSchemeRelative;
    }
    static constexpr Ch kSchemeMark[] = {':', '/', '/'};
    return text.find(std::basic_string_view<Ch>(kSchemeMark, 3)) != std::basic_string_view<Ch>::npos
               ? kAddressAbsolute
               : 0;
}

bool hasDriveLetter(std::string_view text) {
    return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// The length of the separator at the text's start: 1 for "/" or "\", 3 for "%2f" or "%5c" in
// either case (a server that decodes them before it resolves dot segments splits there), else 0.
std::size_t separatorLength(std::string_view text) {
    if (!text.empty() && isPathSeparator(text[0])) {
        return 1;
    }
    if (text.size() >= 3 && text[0] == '%' &&
        ((text[1] == '2' && asciiLower(text[2]) == 'f') ||
         (text[1] == '5' && asciiLower(text[2]) == 'c'))) {
        return 3;
    }
    return 0;
}

// A ".." segment, also with its dots or its separators percent-encoded: it would lead out of
// the cache folder, or out of the server folder it was meant to stay in.
bool namesParentSegment(std::string_view address) {
    std::size_t start = 0;
    while (start <= address.size()) {
        std::size_t end = start;
        while (end < address.size() && separatorLength(address.substr(end)) == 0) {
            ++end;
        }
        std::string_view segment = address.substr(start, end - start);
        int dots = 0;
        bool onlyDots = true;
        while (!segment.empty() && onlyDots) {
            if (segment[0] == '.') {
                segment.remove_prefix(1);
                ++dots;
            } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
                       asciiLower(segment[2]) == 'e') {
                segment.remove_prefix(3);
                ++dots;
            } else {
                onlyDots = false;
            }
        }
        if (onlyDots && dots == 2) {
            return true;
        }
        if (end == address.size()) {
            return false;
        }
        start = end + separatorLength(address.substr(end));
    }
    return false;
}

}  // namespace

bool NamesParentSegment(const char* address) {
    return address != nullptr && namesParentSegment(address);
}

bool IsNetworkAddress(const char* address) {
    if (address == nullptr) {
        return false;
    }
    const auto startsWith = [address](std::string_view scheme) {
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            const char c = address[i] == '\\' ? '/' : asciiLower(address[i]);
            if (c != scheme[i]) {
                return false;
            }
        }
        return true;
    };
    return startsWith("http://") || startsWith("https://");
}

bool PathsEqual(const char* first, const char* second) {
    if (first == nullptr || second == nullptr) {
        return first == second;
    }
    for (;; ++first, ++second) {
        const char a = *first;
        const char b = *second;
        if (isPathSeparator(a) && isPathSeparator(b)) {
            continue;
        }
        if (std::toupper(static_cast<unsigned char>(a)) !=
            std::toupper(static_cast<unsigned char>(b))) {
            return false;
        }
        if (a == '\0') {
            return true;
        }
    }
}

bool EndsWith(const char* text, const char* suffix, bool ignoreCase) {
    return endsWithImpl(text, suffix, ignoreCase, asciiLower);
}

bool EndsWith(const wchar_t* text, const wchar_t* suffix, bool ignoreCase) {
    return endsWithImpl(text, suffix, ignoreCase, asciiLowerWide);
}

bool EndsWithNoCase(const char* text, const char* suffix) {
    return EndsWith(text, suffix, true);
}

bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix) {
    return EndsWith(text, suffix, true);
}

const char* FindLast(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) {
        return nullptr;
    }
    const std::string_view whole(text);
    const std::size_t at = whole.rfind(pattern);
    return at == std::string_view::npos ? nullptr : text + at;
}

void AppendSeparator(char* buffer, std::size_t size) {
    if (buffer == nullptr) {
        return;
    }
    const std::size_t length = std::strlen(buffer);
    if (length > 0 && buffer[length - 1] != '/' && length + 2 <= size) {
        buffer[length] = '/';
        buffer[length + 1] = '\0';
    }
}

std::string WithTrailingSeparator(std::string path) {
    if (!path.empty() && path.back() != '/') {
        path.push_back('/');
    }
    return path;
}

void CutToParent(char* buffer) {
    if (buffer == nullptr) {
        return;
    }
    std::string parent = ParentPath(buffer);
    std::memcpy(buffer, parent.c_str(), parent.size() + 1);
}

std::string ParentPath(std::string path) {
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
    return path;
}

std::string WithoutExtension(std::string path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.resize(dot);
    }
    return path;
}

char* JoinPath(char* buffer, std::size_t size, const char* part) {
    if (buffer == nullptr || part == nullptr || *part == '\0') {
        return buffer;
    }
    std::string joined(buffer);
    if (joined.empty()) {
        joined = part;
    } else {
        const bool bufferSlash = joined.back() == '/';
        const bool partSlash = part[0] == '/';
        if (bufferSlash && partSlash) {
            ++part;
        } else if (!bufferSlash && !partSlash) {
            joined.push_back('/');
        }
        joined += part;
    }
    copyCut(buffer, size, joined);
    return buffer;
}

std::string JoinPaths(const std::string& first, const std::string& second) {
    return joinPathsImpl(first, second);
}

std::wstring JoinPaths(const std::wstring& first, const std::wstring& second) {
    return joinPathsImpl(first, second);
}

std::uint32_t AddressKind(const char* address) {
    return addressKindImpl(address);
}

std::uint32_t AddressKind(const wchar_t* address) {
    return addressKindImpl(address);
}

bool NormalizeServerPath(char* address, std::size_t size, char* prefix, std::size_t prefixSize) {
    if (address == nullptr) {
        return false;
    }
    for (char* c = address; *c != '\0'; ++c) {
        if (*c == '\\') {
            *c = '/';
        }
    }
    const std::string_view text(address);
    bool isFile = text.starts_with("//");
    if (text.size() >= 5) {
        isFile =
            isFile || (asciiLower(text[0]) == 'f' && asciiLower(text[1]) == 'i' &&
                       asciiLower(text[2]) == 'l' && asciiLower(text[3]) == 'e' && text[4] == ':');
    }
    std::size_t start = 0;
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon > 1) {
        start = colon + 1;
    }
    std::size_t end = text.find('/', std::min(start + 2, text.size()));
    if (isFile && end != std::string_view::npos) {
        end = text.find('/', end + 1);
    }
    if (end == std::string_view::npos) {
        end = text.size();
    }
    if (prefix != nullptr) {
        copyCut(prefix, prefixSize, text.substr(0, end));
    }
    AppendSeparator(address, size);
    return address[0] != '\0' && address[std::strlen(address) - 1] == '/';
}

void ResolveAgainst(char* path, std::size_t size, const char* baseFolder, const char* baseAddress) {
    if (path == nullptr) {
        return;
    }
    const bool networkPath = path[0] == '\\' && path[1] == '\\';
    for (char* c = path; *c != '\0'; ++c) {
        if (*c == '\\') {
            *c = '/';
        }
    }
    if (networkPath) {
        return;
    }
    const std::string_view text(path);
    std::string resolved;
    const std::string_view base = baseAddress != nullptr ? baseAddress : "";
    if (text.starts_with("//")) {
        if (base.find("://") != std::string_view::npos) {
            resolved.assign(base.substr(0, base.find(':') + 1));
        }
        resolved += text;
    } else if (text.starts_with("/")) {
        resolved.assign(base);
        resolved += text;
    } else if ((hasDriveLetter(text) && text.size() > 2 && text[2] == '/') ||
               text.find("://") != std::string_view::npos) {
        return;
    } else {
        resolved.assign(baseFolder != nullptr ? baseFolder : "");
        resolved += text;
    }
    copyCut(path, size, resolved);
}

bool LocalPathForAddress(const char* baseFolder, const char* address, const char* subfolder,
                         char* out, std::size_t size) {
    if (out == nullptr || size == 0) {
        return false;
    }
    out[0] = '\0';
    if (baseFolder == nullptr || address == nullptr) {
        return false;
    }
    const std::string_view text(address);
    std::string path = WithTrailingSeparator(baseFolder);
    if (path.empty()) {
        path = "/";
    }
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && !(colon == 1 && hasDriveLetter(text))) {
        if (text.size() - colon - 1 < 2) {
            return false;
        }
        path += text.substr(colon + 3);
    } else if (colon != std::string_view::npos) {
        path += text[0];
        path += text.substr(2);
    } else if (text.size() >= 2 && isPathSeparator(text[0]) && text[0] == text[1]) {
        path += text.substr(2);
    } else {
        return false;
    }
    if (namesParentSegment(text)) {
        return false;
    }
    if (subfolder != nullptr && *subfolder != '\0') {
        path += '/';
        path += subfolder;
    }
    for (std::size_t i = 2; i < path.size(); ++i) {
        if (path[i] == ':') {
            path[i] = '_';
        }
    }
    if (path.size() + 1 > size) {
        return false;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

std::uint32_t ParseHostPort(const char* text, char* host, std::size_t hostSize) {
    if (text == nullptr || host == nullptr || hostSize == 0) {
        return 0;
    }
    const std::string_view whole(text);
    std::string_view name;
    std::string_view rest;
    if (whole.starts_with("[")) {
        const std::size_t close = whole.find(']');
        if (close == std::string_view::npos || close + 1 >= whole.size() ||
            whole[close + 1] != ':') {
            return 0;
        }
        name = whole.substr(1, close - 1);
        rest = whole.substr(close + 2);
    } else {
        const std::size_t colon = whole.find(':');
        if (colon == std::string_view::npos) {
            return 0;
        }
        name = whole.substr(0, colon);
        rest = whole.substr(colon + 1);
    }
    if (name.size() + 1 > hostSize) {
        return 0;
    }
    const std::string portText(rest);
    std::uint32_t port = 0;
    if (!ParseUInt32(portText.c_str(), &port) || port == 0 || port > 65535) {
        return 0;
    }
    std::memcpy(host, name.data(), name.size());
    host[name.size()] = '\0';
    return port;
}

char* SplitQuoted(char* text, const char* delimiters, char quote, SplitQuotedState* state) {
    if (state == nullptr || delimiters == nullptr) {
        return nullptr;
    }
    if (text != nullptr) {
        state->position = text;
        state->inQuote = false;
    }
    char* p = state->position;
    if (p == nullptr) {
        return nullptr;
    }
    auto isDelimiter = [delimiters](char c) {
        return c != '\0' && std::strchr(delimiters, c) != nullptr;
    };
    while (!state->inQuote && isDelimiter(*p)) {
        if (*p == quote) {
            state->inQuote = true;
        }
        ++p;
    }
    char* start = p;
    while (*p != '\0') {
        if (isDelimiter(*p)) {
            if (*p == quote) {
                state->inQuote = !state->inQuote;
                break;
            }
            if (!state->inQuote) {
                break;
            }
        } else if (*p == quote) {
            state->inQuote = !state->inQuote;
        }
        ++p;
    }
    if (p == start && *p == '\0') {
        state->position = p;
        return nullptr;
    }
    if (*p != '\0') {
        *p = '\0';
        ++p;
    }
    state->position = p;
    return start;
}

bool ParseInt64(const char* text, std::int64_t* value) {
    if (text == nullptr || value == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) {
        return false;
    }
    constexpr std::uint64_t kLimit = std::numeric_limits<std::int64_t>::max();
    std::uint64_t number = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(*c - '0');
        if (number > (kLimit - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    // The largest value is what an overflowing conversion reports: refused as such.
    if (number == kLimit) {
        return false;
    }
    *value = static_cast<std::int64_t>(number);
    return true;
}

bool ParseUInt32(const char* text, std::uint32_t* value) {
    if (text == nullptr || value == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) {
        return false;
    }
    std::uint64_t number = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
        number = number * 10 + static_cast<std::uint64_t>(*c - '0');
        // A value above 32 bits is refused rather than cut to its low bits.
        if (number > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
    }
    *value = static_cast<std::uint32_t>(number);
    return true;
}

const char* OrNullText(const char* text) {
    return text != nullptr ? text : "NULL";
}
