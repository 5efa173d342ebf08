#pragma once
// The localized texts of rules and tags as the console loads them in bulk. Plain values, light
// enough for the data-access interface to take them in lists.

#include <cstdint>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace da {

// One localized text of a rule: `firstNumber` is the kind of text (0 description, 1 malicious
// causes, 2 benign causes, 3 recommended actions, 4 name, 5 category), `secondNumber` the
// language.
struct RuleLocalization {
    boost::uuids::uuid guid{};
    std::int32_t firstNumber = 0;
    std::int32_t secondNumber = 0;
    std::wstring text;
};

// One localized name of a tag, by the tag's stored name.
struct RuleTagSingleLocalization {
    std::wstring tagName;
    std::int32_t language = 0;
    std::wstring text;
};

}  // namespace da
