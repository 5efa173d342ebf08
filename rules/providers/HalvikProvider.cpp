// The group "Halvik": the agent's own version, so that a rule can be limited to agents of
// certain versions. The values are the build's and never depend on the event, so the group
// applies everywhere, at process scope too.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ETWMonitorCommon/Utility/BuildInfo.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

class HalvikProvider : public PropertiesProviderCRT<HalvikProvider> {
public:
    using IPropertiesProvider::getProperty;
    enum : std::uint32_t {
        VersionString = 0,
        VersionMajor = 1,
        VersionMinor = 2,
        BuildNumber = 3,
    };
    static constexpr std::array<PropertyRow, 4> kProperties{{
        {VersionString, L"VersionString", PT_CaseSensitiveString},
        {VersionMajor, L"VersionMajor", PT_Integer},
        {VersionMinor, L"VersionMinor", PT_Integer},
        {BuildNumber, L"BuildNumber", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"Halvik";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<HalvikProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        switch (id) {
            case VersionMajor:
                value = build_info::versionMajor();
                return true;
            case VersionMinor:
                value = build_info::versionMinor();
                return true;
            case BuildNumber:
                value = build_info::versionBuild();
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseSensitiveString>& value) override {
        if (id != VersionString) {
            return false;
        }
        value = versionString_;
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx&) override { return true; }

private:
    // The build's text lives for the whole process, so the view never dangles.
    std::wstring_view versionString_ = build_info::versionWString();
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createHalvikProvider() {
    return std::make_unique<HalvikProvider>();
}

}  // namespace rules
