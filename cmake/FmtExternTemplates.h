#pragma once
// Read before every C++ source of ours (the build passes it with -include; see
// CMakeLists.txt). fmt's formatting engine for narrow text is compiled into the fmt library,
// which exports it, yet its definition in fmt/format.h made each unit that formats compile
// its own copy again, with the sanitizers' checks on every line: about a quarter of the
// compile time of a unit of the utility library. Declared here, before any source can use
// it, the units call the library's copy. The wide engine is compiled once in the utility
// library (WideTextFormatter.cpp) and declared in WideTextFormatter.h, the one way to fmt's
// wide formats.

#include <fmt/core.h>

FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>,
                                      locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
