// The group "OpenProcess": the access rights with which one process opened another.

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

class OpenProcessProvider : public PropertiesProviderCRT<OpenProcessProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t { AccessRight = 0 };
    static constexpr std::array<PropertyRow, 1> kProperties{{
        {AccessRight, L"AccessRight", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"OpenProcess";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<OpenProcessProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != AccessRight) {
            return false;
        }
        value = accessMask_;
        return true;
    }
    // A name stands for exactly its own bits (PROCESS_VM_WRITE is 0x20).
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        if (id != AccessRight) {
            return false;
        }
        const auto right =
            enumValueFromName(processAccessRightNames(), utils::wideToUtf8(text), false);
        if (!right) {
            return false;
        }
        value = *right;
        return true;
    }

protected:
    // The opened process is as much the subject as the opener, so the position of the
    // context does not matter; an empty mask describes no access at all.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetOpenProcessAccessRights : public ConstVisitor {
        public:
            explicit GetOpenProcessAccessRights(std::uint32_t& accessMask)
                : accessMask_(accessMask) {}
            bool visitOpenProcessEvent(const OpenProcessEvent* event) override {
                accessMask_ = static_cast<std::uint32_t>(event->processAccessRights);
                return true;
            }

        private:
            std::uint32_t& accessMask_;
        };
        if (const BaseEvent* event = context.getEvent()) {
            GetOpenProcessAccessRights visitor(accessMask_);
            event->accept(visitor);
        }
        return accessMask_ != 0;
    }
    void resetContextImpl() override { accessMask_ = 0; }

private:
    std::uint32_t accessMask_ = 0;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createOpenProcessProvider() {
    return std::make_unique<OpenProcessProvider>();
}

}  // namespace rules
