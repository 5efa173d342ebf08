#pragma once
// Lets narrow fmt formats take wide text: "{}" with a std::wstring or
// std::wstring_view argument writes the text in UTF-8 (text that is not valid
// UTF-32 writes nothing, as its conversion gives the empty string). Width, fill and
// alignment apply to the UTF-8 text as to any narrow string. Wide formats are
// unchanged.
//
// fmt 9 refuses wide strings in narrow formats before it looks for a formatter, by
// classing them as strings of another character type. The two traits below take
// std::wstring and std::wstring_view out of that class, so fmt uses formatters for
// them: the ones here for char, its own for wchar_t.
//
// The traits must be seen before any fmt use of these types, in every translation
// unit alike: IReporting.h includes this header, so include that (or this) before
// formatting wide text, and take fmt's wide formats (fmt/xchar.h) only through this
// header, which includes them after the traits. A consequence: a std::wstring or
// std::wstring_view cannot serve as a format string itself; pass fmt::wstring_view or a
// literal instead.

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"

FMT_BEGIN_NAMESPACE
namespace detail {
template <>
struct is_string<std::wstring> : std::false_type {};
template <>
struct is_string<std::wstring_view> : std::false_type {};
}  // namespace detail
FMT_END_NAMESPACE

#include <fmt/xchar.h>

// fmt's engine for wide formats is compiled once, in WideTextFormatter.cpp: the fmt library
// has no copy, and one in every unit that formats wide text was a third of the object code of
// a unit of the utility library.
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<wchar_t>(
    buffer<wchar_t>&, basic_string_view<wchar_t>,
    basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<wchar_t>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE

template <>
struct fmt::formatter<std::wstring_view, char> : fmt::formatter<fmt::string_view, char> {
    template <typename FormatContext>
    auto format(std::wstring_view text, FormatContext& ctx) const {
        return fmt::formatter<fmt::string_view, char>::format(utils::wideToUtf8(text), ctx);
    }
};

template <>
struct fmt::formatter<std::wstring, char> : fmt::formatter<std::wstring_view, char> {};
