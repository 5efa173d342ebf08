#include "endpoint/EndpointClientError.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace {

struct AndvarCodeText {
    int code;
    const char* text;
};

// Sorted by code: looked up by binary search.
constexpr AndvarCodeText kAndvarCodeTexts[] = {
    {0, "ANDVAR_OK"},
    {7010, "ANDVAR_E_INVALID_PARAMETER"},
    {7013, "ANDVAR_E_FAILED"},
    {21803, "ANDVAR_E_HV_DISABLED_IN_CONFIG_ENGINE"},
    {21804, "ANDVAR_E_HV_UNKNOWN_COMMAND"},
};

static_assert(std::is_sorted(std::begin(kAndvarCodeTexts), std::end(kAndvarCodeTexts),
                             [](const AndvarCodeText& a, const AndvarCodeText& b) {
                                 return a.code < b.code;
                             }));

class AndvarCodeCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "AndvarErrorCategory"; }
    std::string message(int code) const override {
        const auto* found = std::lower_bound(
            std::begin(kAndvarCodeTexts), std::end(kAndvarCodeTexts), code,
            [](const AndvarCodeText& entry, int wanted) { return entry.code < wanted; });
        if (found == std::end(kAndvarCodeTexts) || found->code != code) {
            return "ANDVAR_UNKNOWN";
        }
        return found->text;
    }
};

}  // namespace

const std::error_category& AndvarErrorCategory() {
    static const AndvarCodeCategory category;
    return category;
}

std::error_code makeAndvarErrorCode(int code) {
    return {code, AndvarErrorCategory()};
}

AndvarError::AndvarError(int resultCode) : EndpointClientError(makeAndvarErrorCode(resultCode)) {}

// noexcept: a failure while the text is built ends the process, as nothing could report it.
const char* AndvarError::what() const noexcept {
    if (!text_) {
        text_ = fmt::format("Request to Norv Keystone/Antivirus failed. Error {} ({})",
                            code().message(), code().value());
    }
    return text_->c_str();
}

void requireSuccess(std::optional<std::uint32_t> status) {
    if (!status) {
        throw AndvarError(static_cast<int>(kEndpointInvalidParameterCode));
    }
    throwIfError(*status);
}

void throwIfError(std::uint32_t code) {
    if (code >= kFirstEndpointFailureCode) {
        // Codes above INT_MAX keep their 32 bits, read back as the negative int they are.
        throw AndvarError(static_cast<int>(code));
    }
}
