#pragma once
// Test-only steering of the CoreFoundation stand-in. Not for production code.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/CoreFoundation/CoreFoundation.h"

namespace platform_control {

// true: every string offers its UTF-8 storage directly; false: none does;
// std::nullopt: only pure ASCII strings do (the usual behaviour).
void setCFStringDirectAccess(std::optional<bool> available);

// CFURLCreateBookmarkDataFromAliasRecord of data holding `aliasRecord` gives `bookmark`;
// std::nullopt removes the answer.
void setAliasBookmark(const std::vector<std::uint8_t>& aliasRecord,
                      std::optional<std::vector<std::uint8_t>> bookmark);
// CFURLCreateByResolvingBookmarkData of data holding `bookmark` gives a file URL of `path`;
// std::nullopt removes the answer.
void setBookmarkTarget(const std::vector<std::uint8_t>& bookmark, std::optional<std::string> path);
// Back to no alias records and no bookmarks.
void clearBookmarks();

// A canonical text of a property-list value, for comparing what was read with another
// reader: s"<hex of UTF-8>", d"<hex>", i<decimal>, r<hex of the big-endian IEEE double>,
// t<hex of the date's seconds since 2001 as such a double>, true, false, [a,b] and
// {key:value,...} with the keys sorted by their UTF-8 bytes. "?" for anything else.
std::string describePropertyList(CFTypeRef value);

}  // namespace platform_control
