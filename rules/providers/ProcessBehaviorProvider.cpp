// The group "ProcessBehavior": the kind of suspicious file behaviour (write and rename
// barriers, blob detection) that a behaviour event reports for a process.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

class ProcessBehaviorProvider : public PropertiesProviderCRT<ProcessBehaviorProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t { FileOperations = 0 };
    static constexpr std::array<PropertyRow, 1> kProperties{{
        {FileOperations, L"FileOperations", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"ProcessBehavior";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<ProcessBehaviorProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != FileOperations || !hasValue_) {
            return false;
        }
        value = behaviorCode_;
        return true;
    }
    // The behaviour names of the event model, whole and in any case.
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        if (id != FileOperations) {
            return false;
        }
        const auto code = enumValueIgnoringLocaleCase(behavioralEventTypeNames(), text);
        if (!code) {
            return false;
        }
        value = *code;
        return true;
    }

protected:
    // Behaviour belongs to the event: a context moved to a process has none, and leaves the
    // value read for the event alone.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetProcessBehavior : public ConstVisitor {
        public:
            GetProcessBehavior(bool& hasValue, std::uint32_t& code)
                : hasValue_(hasValue), code_(code) {}
            bool visitEvent(const BaseEvent*) override {
                hasValue_ = false;
                return false;
            }
            bool visitBehavioralEvent(const BehavioralEvent* event) override {
                code_ = event->type;
                hasValue_ = true;
                return true;
            }

        private:
            bool& hasValue_;
            std::uint32_t& code_;
        };
        if (context.isProcessScope()) {
            return false;
        }
        const BaseEvent* event = context.getEvent();
        if (event == nullptr) {
            hasValue_ = false;
            return false;
        }
        GetProcessBehavior visitor(hasValue_, behaviorCode_);
        return event->accept(visitor);
    }
    void resetContextImpl() override { hasValue_ = false; }

private:
    bool hasValue_ = false;
    std::uint32_t behaviorCode_ = 0;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createProcessBehaviorProvider() {
    return std::make_unique<ProcessBehaviorProvider>();
}

}  // namespace rules
