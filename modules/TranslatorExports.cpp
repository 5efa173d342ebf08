#include "modules/TranslatorExports.h"

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "modules/ModuleContainers.h"

namespace {

constexpr std::uint32_t kTranslatorQueryValue = 18014;
constexpr std::uint32_t kTranslatorTranslate = 18017;

}  // namespace

TranslatorExports::TranslatorExports(INorvModulesFramework* framework)
    : ModuleExportsBase(framework != nullptr ? framework->findModuleManager(kModuleId) : nullptr) {}

std::optional<std::u16string> TranslatorExports::translatedUnits(std::int64_t resourceId,
                                                                 std::uint32_t lcid) {
    // The module grows the string through its allocator; it frees its block as it goes.
    nstd::u16string text;
    if (!callSucceeds(kTranslatorTranslate, resourceId, lcid, std::uint32_t{1}, &text)) {
        return std::nullopt;
    }
    return std::u16string(text.view());
}

std::optional<std::string> TranslatorExports::translateText(std::int64_t resourceId,
                                                            std::uint32_t lcid) {
    const std::optional<std::u16string> units = translatedUnits(resourceId, lcid);
    if (!units) {
        return std::nullopt;
    }
    return utils::utf16ToUtf8(*units);
}

std::optional<std::wstring> TranslatorExports::translateTextWide(std::int64_t resourceId,
                                                                 std::uint32_t lcid) {
    const std::optional<std::u16string> units = translatedUnits(resourceId, lcid);
    if (!units) {
        return std::nullopt;
    }
    return utils::utf16ToWide(*units);
}

std::uint32_t TranslatorExports::queryValue(std::uint32_t first, std::uint64_t second) {
    std::uint32_t result = 0;
    callModule(kTranslatorQueryValue, first, second, &result);
    return result;
}
