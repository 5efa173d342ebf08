#include "endpoint/EndpointClientError.h"

#include <optional>

#include <gtest/gtest.h>

namespace {

// The result code of the AndvarError the call throws; empty when it throws nothing.
template <typename Call>
std::optional<int> thrownAndvarCode(Call call) {
    try {
        call();
    } catch (const AndvarError& error) {
        EXPECT_EQ(&error.code().category(), &AndvarErrorCategory());
        return error.code().value();
    }
    return std::nullopt;
}

TEST(AndvarErrors, CategoryMessagesAndUnknownCodes) {
    EXPECT_STREQ(AndvarErrorCategory().name(), "AndvarErrorCategory");
    const std::pair<int, const char*> cases[] = {
        {0, "ANDVAR_OK"},
        {7010, "ANDVAR_E_INVALID_PARAMETER"},
        {7013, "ANDVAR_E_FAILED"},
        {21803, "ANDVAR_E_HV_DISABLED_IN_CONFIG_ENGINE"},
        {21804, "ANDVAR_E_HV_UNKNOWN_COMMAND"},
        {1, "ANDVAR_UNKNOWN"},
        {3000, "ANDVAR_UNKNOWN"},
        {7011, "ANDVAR_UNKNOWN"},
        {21805, "ANDVAR_UNKNOWN"},
        {-1, "ANDVAR_UNKNOWN"},
    };
    for (const auto& [code, message] : cases) {
        EXPECT_EQ(makeAndvarErrorCode(code).message(), message) << code;
    }
}

TEST(AndvarErrors, TextNamesTheCodeAndIsTheSameOnEveryCall) {
    const AndvarError failed(7013);
    const char* first = failed.what();
    EXPECT_STREQ(first, "Request to Norv Keystone/Antivirus failed. Error ANDVAR_E_FAILED (7013)");
    EXPECT_EQ(failed.what(), first);
    const std::system_error& asSystemError = failed;
    EXPECT_STREQ(asSystemError.what(), first);

    EXPECT_STREQ(AndvarError(3000).what(),
                 "Request to Norv Keystone/Antivirus failed. Error ANDVAR_UNKNOWN (3000)");
}

TEST(AndvarErrors, SuccessEndsAt2999) {
    EXPECT_EQ(thrownAndvarCode([] { requireSuccess(std::nullopt); }), 7010);
    EXPECT_EQ(thrownAndvarCode([] { requireSuccess(0u); }), std::nullopt);
    EXPECT_EQ(thrownAndvarCode([] { requireSuccess(2999u); }), std::nullopt);
    EXPECT_EQ(thrownAndvarCode([] { requireSuccess(3000u); }), 3000);
    EXPECT_EQ(thrownAndvarCode([] { requireSuccess(21804u); }), 21804);

    EXPECT_EQ(thrownAndvarCode([] { throwIfError(0); }), std::nullopt);
    EXPECT_EQ(thrownAndvarCode([] { throwIfError(2999); }), std::nullopt);
    EXPECT_EQ(thrownAndvarCode([] { throwIfError(3000); }), 3000);
    EXPECT_EQ(thrownAndvarCode([] { throwIfError(7013); }), 7013);
    // A negative status read as unsigned is a failure, not a success.
    EXPECT_EQ(thrownAndvarCode([] { throwIfError(0xFFFFFFFFu); }), -1);
}

}  // namespace
