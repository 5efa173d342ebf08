#pragma once
// One call function per function code of the configuration-engine and translator modules
// (ModuleCalls.def): ConfengModuleCall<code>::call and TranslatorModuleCall<code>::call take the
// module's instance function (may be null) and the code's arguments in their widths, answer
// 7015 without calling anything when the function is null, and otherwise return the module's
// answer unchanged (below 3000 is success). A code outside the table does not compile.

#include <cstddef>
#include <cstdint>

#include "modules/ModuleEntry.h"

namespace module_call_detail {

using W64 = std::uint64_t;
using W32 = std::uint32_t;
using W16 = std::uint16_t;
using W8 = std::uint8_t;

template <std::uint32_t Code, typename... Widths>
struct ModuleCallFunction {
    static constexpr std::uint32_t code = Code;
    static constexpr std::size_t argumentCount = sizeof...(Widths);

    static std::int32_t call(ModuleEntryPoint function, Widths... arguments) {
        return invokeModuleFunction(function, Code, arguments...);
    }
};

}  // namespace module_call_detail

template <std::uint32_t Code>
struct ConfengModuleCall;
template <std::uint32_t Code>
struct TranslatorModuleCall;

#define NORVS_MODULE_CALL_ROW(family, codeValue, ...) \
    template <>                                       \
    struct family<codeValue>                          \
        : module_call_detail::ModuleCallFunction<codeValue __VA_OPT__(, ) __VA_ARGS__> {};
// The table's widths, as macros only while it is read.
#define W64 module_call_detail::W64
#define W32 module_call_detail::W32
#define W16 module_call_detail::W16
#define W8 module_call_detail::W8
#define CONFENG_MODULE_CALL(codeValue, ...) \
    NORVS_MODULE_CALL_ROW(ConfengModuleCall, codeValue __VA_OPT__(, ) __VA_ARGS__)
#define TRANSLATOR_MODULE_CALL(codeValue, ...) \
    NORVS_MODULE_CALL_ROW(TranslatorModuleCall, codeValue __VA_OPT__(, ) __VA_ARGS__)
#include "modules/ModuleCalls.def"
#undef NORVS_MODULE_CALL_ROW
#undef W64
#undef W32
#undef W16
#undef W8
