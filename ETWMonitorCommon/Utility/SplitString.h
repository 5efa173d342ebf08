#pragma once
// Cutting a text into the pieces between occurrences of one separator character,
// for setting paths ("Agent.LogToFile") and "|", ",", ":" or "\" separated lists.

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace utils {

// Every separator counts on its own, so empty pieces are kept (at the start, at the
// end and between two separators); an empty text gives one empty piece. After
// `maxSplits` separators the rest of the text is the last piece. `sizeHint` is the
// number of pieces to reserve room for.
template <typename CharT>
std::vector<std::basic_string<CharT>> splitString(
    const std::basic_string<CharT>& text, std::type_identity_t<CharT> separator,
    std::uint64_t maxSplits = std::numeric_limits<std::uint64_t>::max(),
    std::uint64_t sizeHint = 2) {
    std::vector<std::basic_string<CharT>> pieces;
    pieces.reserve(static_cast<std::size_t>(sizeHint));
    std::size_t start = 0;
    for (std::uint64_t splits = 0; splits < maxSplits; ++splits) {
        const std::size_t found = text.find(separator, start);
        if (found == std::basic_string<CharT>::npos) {
            break;
        }
        pieces.emplace_back(text, start, found - start);
        start = found + 1;
    }
    pieces.emplace_back(text, start);
    return pieces;
}

}  // namespace utils
