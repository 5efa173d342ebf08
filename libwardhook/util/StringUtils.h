#pragma once
// Text helpers of the library over std::string. Stateless; any thread may call them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace macOS_hips {

// The text before the last '/'; "/" when that '/' is the first character or there is none.
std::string parent_dir(const std::string& path);

bool is_prefix(std::string_view prefix, std::string_view text);

// The text before and after the first `separator`; absent when it does not occur.
std::optional<std::pair<std::string, std::string>> split_string(const std::string& text,
                                                                char separator);
// Appends the pieces between separators as reading lines ending in `separator` would:
// consecutive separators give empty pieces, a trailing one gives no empty last piece.
void split_string(const std::string& text, std::vector<std::string>& pieces, char separator);

std::string join(const std::vector<std::string>& items, const std::string& separator);

// Cuts the text at its first NUL; a text without one becomes empty (a buffer that was
// never terminated holds nothing we can trust).
void chomp(std::string& text);

// The NUL-separated texts of a byte block, at most `maximum` of them; a text at the end
// without its NUL counts too. Empty texts (a NUL right after another, or at the start) are
// padding and neither returned nor counted.
std::vector<std::string> extract_strings(const char* bytes, std::size_t length,
                                         std::size_t maximum);

// Puts a backslash before every '$', '*' and '\' so that the text matches itself in the
// driver's patterns.
std::string sanitize_for_driver_regex(const std::string& text);

}  // namespace macOS_hips
