/*
 * Cuts, joins and escapes text, returning new strings except where a caller's object is changed in
 * place. The functions work on bytes and know nothing of character encoding. Searches that find
 * nothing have a defined result in each function, so callers need no check beforehand.
 */
#include "libwardhook/util/StringUtils.h"

#include <cstring>

namespace macOS_hips {

std::string parent_dir(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "/a/b" gives "/a", while "/a" gives "/" rather than an empty text.
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

bool is_prefix(std::string_view prefix, std::string_view text) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal, and
    // an empty prefix matches everything.
    return text.substr(0, prefix.size()) == prefix;
}

std::optional<std::pair<std::string, std::string>> split_string(const std::string& text,
                                                                char separator) {
    const std::size_t at = text.find(separator);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // A separator at the very end is fine: substr accepts a start equal to the size and gives an
    // empty second part.
    return std::pair{text.substr(0, at), text.substr(at + 1)};
}

void split_string(const std::string& text, std::vector<std::string>& pieces, char separator) {
    std::size_t start = 0;
    // With ',' the text "a,,b," appends "a", "" and "b"; start then equals the size and the loop
    // ends. Pieces already in the vector are kept, and an empty text adds none.
    while (start < text.size()) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            return;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            joined += separator;
        }
        joined += items[i];
    }
    return joined;
}

void chomp(std::string& text) {
    const std::size_t nul = text.find('\0');
    text.resize(nul == std::string::npos ? 0 : nul);
}

std::vector<std::string> extract_strings(const char* bytes, std::size_t length,
                                         std::size_t maximum) {
    std::vector<std::string> texts;
    std::size_t position = 0;
    // The block "a", NUL, NUL, "b" of length 4 gives "a" and "b": the second NUL has end equal to
    // position and adds nothing. The last search finds no NUL, so end is 4 and position becomes 5,
    // which stops the loop.
    while (bytes != nullptr && position < length && texts.size() < maximum) {
        const void* nul = std::memchr(bytes + position, '\0', length - position);
        const std::size_t end =
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes)
                           : length;
        if (end > position) {
            texts.emplace_back(bytes + position, end - position);
        }
        position = end + 1;
    }
    return texts;
}

std::string sanitize_for_driver_regex(const std::string& text) {
    std::string sanitized;
    sanitized.reserve(text.size());
    for (const char c : text) {
        // The backslash is escaped too, so one already in the text cannot combine with the
        // character after it: `a$b\` becomes `a\$b\\`.
        if (c == '$' || c == '*' || c == '\\') {
            sanitized += '\\';
        }
        sanitized += c;
    }
    return sanitized;
}

}  // namespace macOS_hips
