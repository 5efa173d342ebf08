// The group "ApiCall": which sensitive system API a process called (hooks, raw input,
// clipboard writes, credential reads, raw sockets, socket filters).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

// Further spellings the rule language accepts for two of the calls, tried after the event
// model's names.
constexpr EnumNameEntry kExtraApiCallNames[] = {
    {1, "SetWindowsHookExt"},
    {2, "RegisterRawInputDevice"},
};

// No call has this kind, so a rule naming a call is false for any other event.
constexpr std::uint16_t kNoApiCall = 16;

class SystemApiCallProvider : public PropertiesProviderCRT<SystemApiCallProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t { ApiName = 0 };
    static constexpr std::array<PropertyRow, 1> kProperties{{
        {ApiName, L"ApiName", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"ApiCall";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<SystemApiCallProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != ApiName) {
            return false;
        }
        value = apiCall_;
        return true;
    }
    // API names are written as the API spells them: letter case counts.
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        if (id != ApiName) {
            return false;
        }
        const std::string name = utils::wideToUtf8(text);
        auto call = enumValueFromName(systemApiCallTypeNames(), name, true);
        if (!call) {
            call = enumValueFromName(kExtraApiCallNames, name, true);
        }
        if (!call) {
            return false;
        }
        value = *call;
        return true;
    }

protected:
    // The group always applies: ApiName answers for every event, as no call at all when the
    // event is not an API call. A context moved to a process keeps the value read for the
    // event.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetSystemApiCallVisitor : public ConstVisitor {
        public:
            explicit GetSystemApiCallVisitor(std::uint16_t& apiCall) : apiCall_(apiCall) {}
            bool visitSystemApiCallEvent(const SystemApiCallEvent* event) override {
                apiCall_ = event->type;
                return true;
            }

        private:
            std::uint16_t& apiCall_;
        };
        if (context.isProcessScope()) {
            return true;
        }
        if (const BaseEvent* event = context.getEvent()) {
            GetSystemApiCallVisitor visitor(apiCall_);
            event->accept(visitor);
        }
        return true;
    }
    void resetContextImpl() override { apiCall_ = kNoApiCall; }

private:
    std::uint16_t apiCall_ = kNoApiCall;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createSystemApiCallProvider() {
    return std::make_unique<SystemApiCallProvider>();
}

}  // namespace rules
