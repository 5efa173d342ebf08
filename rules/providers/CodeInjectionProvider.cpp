// The group "CodeInjectionInfo": how a process injected code into another one.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

// The event's value when the technique is not known.
constexpr std::int32_t kNoInjectionTechnique = -1;

class CodeInjectionProvider : public PropertiesProviderCRT<CodeInjectionProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t { CodeInjectionType = 0 };
    static constexpr std::array<PropertyRow, 1> kProperties{{
        {CodeInjectionType, L"CodeInjectionType", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"CodeInjectionInfo";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<CodeInjectionProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != CodeInjectionType) {
            return false;
        }
        value = injectionType_;
        return true;
    }
    // The technique names, whole and in any case. An unknown technique has no name a rule
    // could use: it is tested as -1.
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        if (id != CodeInjectionType) {
            return false;
        }
        const auto technique =
            enumValueFromName(codeInjectionTypeNames(), utils::wideToUtf8(text), false);
        if (!technique || *technique == kNoInjectionTechnique) {
            return false;
        }
        value = *technique;
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetCodeInjectionVisitor : public ConstVisitor {
        public:
            explicit GetCodeInjectionVisitor(std::int32_t& injectionType)
                : injectionType_(injectionType) {}
            bool visitCodeInjectionEvent(const CodeInjectionEvent* event) override {
                injectionType_ = event->type;
                return true;
            }

        private:
            std::int32_t& injectionType_;
        };
        GetCodeInjectionVisitor visitor(injectionType_);
        return bindToEvent(context, bound_, visitor);
    }
    void resetContextImpl() override { bound_ = false; }

private:
    bool bound_ = false;
    std::int32_t injectionType_ = kNoInjectionTechnique;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createCodeInjectionProvider() {
    return std::make_unique<CodeInjectionProvider>();
}

}  // namespace rules
