#pragma once
// A text that is not yet rendered in any language: an ordered list of parts, each a
// numbered message with the values for its fields. It is built where something
// happens, carried along (in records, inside exceptions) and rendered later, as
// often as needed, in the language the reader needs. A value may itself be a
// LocalizedString, which is then rendered in the same language.
//
// Parts never change once built and are shared between copies, so one
// LocalizedString may be rendered from several threads at once; appending is not
// synchronised. Rendering formats the message template with fmt at run time: a
// template whose fields do not match the part's values throws fmt::format_error,
// so build each part with exactly the values its message uses. A language without
// built-in texts renders every part as the empty string.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "localisation/Language.h"
#include "localisation/Messages.h"

// One part of a LocalizedString.
class ILocalizedStringContent {
public:
    virtual ~ILocalizedStringContent() = default;
    // The part in `language`, or in the default language when it is null.
    virtual std::string textFor(const Language* language) const = 0;
    virtual std::string textIn(Language language) const = 0;
    // The part in defaultLanguage().
    virtual std::string defaultText() const = 0;
};

class LocalizedString {
public:
    using Part = std::shared_ptr<ILocalizedStringContent>;

    void append(Part part) { parts_.push_back(std::move(part)); }
    bool empty() const { return parts_.empty(); }
    const std::vector<Part>& parts() const { return parts_; }

    // The parts' texts concatenated in order, with nothing between them, computed
    // afresh on every call. A null language renders every part's defaultText.
    std::string textFor(const Language* language) const;
    std::string textIn(Language language) const;
    std::string defaultText() const;

private:
    std::vector<Part> parts_;
};

// A part: message `number` with one value per field, held by value in argument
// order. Values are texts (std::string), integers, or nested LocalizedStrings.
template <class... Args>
class LocalizedStringContent final : public ILocalizedStringContent {
    static_assert(((std::is_same_v<Args, std::string> || std::is_same_v<Args, LocalizedString> ||
                    (std::is_integral_v<Args> && !std::is_same_v<Args, bool>)) &&
                   ...),
                  "a message value is a std::string, an integer or a LocalizedString");

public:
    template <class... Values>
    explicit LocalizedStringContent(std::int32_t number, Values&&... values)
        : number_(number), arguments_(std::forward<Values>(values)...) {}

    std::int32_t messageNumber() const { return number_; }

    std::string textFor(const Language* language) const override {
        if (language == nullptr) {
            return defaultText();
        }
        return render(
            localizedMessageFor(language, number_),
            [language](const LocalizedString& nested) { return nested.textFor(language); });
    }

    std::string textIn(Language language) const override {
        return render(
            localizedMessage(number_, language),
            [language](const LocalizedString& nested) { return nested.textIn(language); });
    }

    std::string defaultText() const override {
        return render(localizedMessage(number_, defaultLanguage()),
                      [](const LocalizedString& nested) { return nested.defaultText(); });
    }

private:
    // The formatting argument for one held value: texts by view, integers as they are,
    // a nested LocalizedString as its own text in the same language.
    template <class T, class RenderNested>
    static decltype(auto) formatValue(const T& value, const RenderNested& renderNested) {
        if constexpr (std::is_same_v<T, LocalizedString>) {
            return renderNested(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return std::string_view(value);
        } else {
            return value;
        }
    }

    template <class RenderNested>
    std::string render(std::string_view format, const RenderNested& renderNested) const {
        return std::apply(
            [&](const Args&... arguments) {
                const auto values = std::make_tuple(formatValue(arguments, renderNested)...);
                return std::apply(
                    [&](const auto&... value) {
                        return fmt::vformat(fmt::string_view(format.data(), format.size()),
                                            fmt::make_format_args(value...));
                    },
                    values);
            },
            arguments_);
    }

    std::int32_t number_;
    std::tuple<Args...> arguments_;
};

namespace localisation_detail {

// How addLocalizedMessage holds a value: anything text-like as std::string, the rest
// as its own decayed type.
template <class T>
using StoredArgument =
    std::conditional_t<!std::is_same_v<std::decay_t<T>, LocalizedString> &&
                           std::is_convertible_v<const std::decay_t<T>&, std::string_view>,
                       std::string, std::decay_t<T>>;

}  // namespace localisation_detail

// Appends one part for message `number` holding `values` (moved when given as
// temporaries, copied otherwise).
template <class... Values>
void addLocalizedMessage(LocalizedString& message, std::int32_t number, Values&&... values) {
    using Content = LocalizedStringContent<localisation_detail::StoredArgument<Values>...>;
    message.append(std::make_shared<Content>(number, std::forward<Values>(values)...));
}
