#pragma once
// Wide text that compares without regard to letter case, because it is kept in
// lower case: `ciwstring` owns such a text, `ciwstring_view` views one. Equality
// and order are those of the lower-case texts, so they suit std::set and std::map.
//
// A ciwstring lower-cases what it is given (utils::toLower: the C library's
// per-character mapping under the current C locale), unless the caller passes
// `alreadyLowerCase` to vouch that every character already equals its mapping; the
// text is then taken over unchanged. fmt writes the text unchanged in wide formats
// and as UTF-8 in narrow ones.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"

namespace utils {

struct AlreadyLowerCase {
    explicit AlreadyLowerCase() = default;
};
inline constexpr AlreadyLowerCase alreadyLowerCase{};

class ciwstring_view {
public:
    constexpr ciwstring_view() noexcept = default;
    constexpr ciwstring_view(std::wstring_view lowered, AlreadyLowerCase) noexcept
        : text_(lowered) {}

    constexpr const wchar_t* data() const noexcept { return text_.data(); }
    constexpr std::size_t size() const noexcept { return text_.size(); }
    constexpr std::size_t length() const noexcept { return text_.size(); }
    constexpr bool empty() const noexcept { return text_.empty(); }
    constexpr std::wstring_view view() const noexcept { return text_; }
    constexpr explicit operator std::wstring_view() const noexcept { return text_; }

    friend constexpr bool operator==(ciwstring_view, ciwstring_view) noexcept = default;
    friend constexpr auto operator<=>(ciwstring_view, ciwstring_view) noexcept = default;

private:
    std::wstring_view text_;
};

class ciwstring {
public:
    ciwstring() = default;
    explicit ciwstring(std::wstring text) : text_(toLower(std::move(text))) {}
    explicit ciwstring(std::wstring_view text) : ciwstring(std::wstring(text)) {}
    explicit ciwstring(const wchar_t* text) : ciwstring(std::wstring(text)) {}
    ciwstring(std::wstring lowered, AlreadyLowerCase) noexcept : text_(std::move(lowered)) {}
    explicit ciwstring(ciwstring_view lowered) : text_(lowered.view()) {}

    const wchar_t* data() const noexcept { return text_.data(); }
    const wchar_t* c_str() const noexcept { return text_.c_str(); }
    std::size_t size() const noexcept { return text_.size(); }
    std::size_t length() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }

    const std::wstring& str() const noexcept { return text_; }
    explicit operator const std::wstring&() const noexcept { return text_; }
    ciwstring_view view() const noexcept { return ciwstring_view(text_, alreadyLowerCase); }
    operator ciwstring_view() const noexcept { return view(); }

    friend bool operator==(const ciwstring&, const ciwstring&) = default;
    friend std::strong_ordering operator<=>(const ciwstring& a, const ciwstring& b) noexcept {
        return a.text_ <=> b.text_;
    }

private:
    std::wstring text_;
};

}  // namespace utils

template <>
struct fmt::formatter<utils::ciwstring_view, wchar_t>
    : fmt::formatter<fmt::basic_string_view<wchar_t>, wchar_t> {
    template <typename FormatContext>
    auto format(utils::ciwstring_view text, FormatContext& ctx) const {
        return fmt::formatter<fmt::basic_string_view<wchar_t>, wchar_t>::format(
            fmt::basic_string_view<wchar_t>(text.data(), text.size()), ctx);
    }
};

template <>
struct fmt::formatter<utils::ciwstring_view, char> : fmt::formatter<fmt::string_view, char> {
    template <typename FormatContext>
    auto format(utils::ciwstring_view text, FormatContext& ctx) const {
        return fmt::formatter<fmt::string_view, char>::format(utils::wideToUtf8(text.view()), ctx);
    }
};

template <>
struct fmt::formatter<utils::ciwstring, wchar_t> : fmt::formatter<utils::ciwstring_view, wchar_t> {
};

template <>
struct fmt::formatter<utils::ciwstring, char> : fmt::formatter<utils::ciwstring_view, char> {};
