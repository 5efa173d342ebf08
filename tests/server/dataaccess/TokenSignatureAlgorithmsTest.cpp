// The token signature algorithms' two tables against the names of the JSON Web Algorithms
// register (RFC 7518, section 3.1), which tokens of other systems carry too.

#include "server/dataaccess/TokenSignatureAlgorithms.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

struct RegisteredAlgorithm {
    std::int32_t value;
    std::string_view name;
};

constexpr RegisteredAlgorithm kRegisteredTokenAlgorithms[] = {
    {0, "none"}, {1, "HS256"}, {2, "RS256"}};

static_assert(tokenSignatureAlgorithmFromName("HS256") == TokenSignatureAlgorithm::HS256,
              "the lookups serve constant expressions");

TEST(TokenSignatureAlgorithms, EachValueAndNameLeadToTheOther) {
    ASSERT_EQ(kTokenSignatureAlgorithmNames.size(), std::size(kRegisteredTokenAlgorithms));
    ASSERT_EQ(kTokenSignatureAlgorithmValues.size(), std::size(kRegisteredTokenAlgorithms));
    for (const RegisteredAlgorithm& registered : kRegisteredTokenAlgorithms) {
        SCOPED_TRACE(registered.name);
        const auto algorithm = static_cast<TokenSignatureAlgorithm>(registered.value);
        EXPECT_EQ(tokenSignatureAlgorithmName(algorithm), registered.name);
        EXPECT_EQ(tokenSignatureAlgorithmFromName(registered.name), algorithm);
    }
}

TEST(TokenSignatureAlgorithms, OtherValuesAndNamesHaveNoEntry) {
    for (const std::int32_t value : {-1, 3, 256}) {
        EXPECT_EQ(tokenSignatureAlgorithmName(static_cast<TokenSignatureAlgorithm>(value)),
                  std::nullopt)
            << value;
    }
    // A token's algorithm name is case-sensitive: "NONE" is no way to ask for an unsigned one.
    for (const std::string_view name : {"NONE", "None", "hs256", "HS512", "RS256 ", "", "ES256"}) {
        EXPECT_EQ(tokenSignatureAlgorithmFromName(name), std::nullopt) << name;
    }
}

}  // namespace
