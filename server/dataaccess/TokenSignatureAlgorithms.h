#pragma once
// The signature algorithms of the server's tokens: the value stored for each and the name a
// token's header carries, spelt as the JSON Web Algorithms register spells them ("none" in lower
// case). One table for each direction, both holding the same three pairs; names match exactly,
// case included, since a token's algorithm name is case-sensitive.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

enum class TokenSignatureAlgorithm : std::int32_t {
    None = 0,
    HS256 = 1,
    RS256 = 2,
};

// Value to name, in value order.
inline constexpr std::array<std::pair<TokenSignatureAlgorithm, std::string_view>, 3>
    kTokenSignatureAlgorithmNames{{
        {TokenSignatureAlgorithm::None, "none"},
        {TokenSignatureAlgorithm::HS256, "HS256"},
        {TokenSignatureAlgorithm::RS256, "RS256"},
    }};

// Name to value, in byte order of the names.
inline constexpr std::array<std::pair<std::string_view, TokenSignatureAlgorithm>, 3>
    kTokenSignatureAlgorithmValues{{
        {"HS256", TokenSignatureAlgorithm::HS256},
        {"RS256", TokenSignatureAlgorithm::RS256},
        {"none", TokenSignatureAlgorithm::None},
    }};

// The name of `algorithm`; none for a value outside the table.
constexpr std::optional<std::string_view> tokenSignatureAlgorithmName(
    TokenSignatureAlgorithm algorithm) {
    for (const auto& [value, name] : kTokenSignatureAlgorithmNames) {
        if (value == algorithm) {
            return name;
        }
    }
    return std::nullopt;
}

// The algorithm named `name`; none for any other text.
constexpr std::optional<TokenSignatureAlgorithm> tokenSignatureAlgorithmFromName(
    std::string_view name) {
    for (const auto& [known, value] : kTokenSignatureAlgorithmValues) {
        if (known == name) {
            return value;
        }
    }
    return std::nullopt;
}
