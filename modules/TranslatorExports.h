#pragma once
// The exports of the translator module (module 18): the text of a translation resource in a
// language. The agent's framework has no manager for 18, so there every operation answers its
// failure value; the translation updater of the server data layer asks here first and falls
// back to its built-in texts.
//
// One thread at a time per object (ModuleExportsBase says how wrappers pin the module).

#include <cstdint>
#include <optional>
#include <string>

#include "modules/INorvModulesFramework.h"
#include "modules/ModuleExportsBase.h"

class TranslatorExports final : public ModuleExportsBase {
public:
    static constexpr int kModuleId = 18;

    // Over the framework's manager for module 18; `framework` may be null.
    explicit TranslatorExports(INorvModulesFramework* framework);

    // The resource's text in the language (an LCID) as UTF-8; none when the module is not
    // available or refused. An empty text is an answer.
    std::optional<std::string> translateText(std::int64_t resourceId, std::uint32_t lcid);
    // The same as wide text.
    std::optional<std::wstring> translateTextWide(std::int64_t resourceId, std::uint32_t lcid);
    // Function 18014 with the two values: the 32-bit result it writes, 0 when the module is
    // not available (its answer code is not looked at).
    std::uint32_t queryValue(std::uint32_t first, std::uint64_t second);

private:
    // The text the module stored (UTF-16), or none.
    std::optional<std::u16string> translatedUnits(std::int64_t resourceId, std::uint32_t lcid);
};
