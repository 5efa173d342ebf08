// The group "TarvikDetection": a detection that one of the agent's own rules raised, with
// the severity of the detection and the name, category and GUID of the rule behind it.
// Other alarms do not bind it. It applies at process scope too, and once bound it keeps the
// detection until it is reset, whatever event the evaluation moves on to.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/AlarmEvents.h"
#include "ETWMonitorCommon/events/AlarmSeverity.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/engine/RuleLanguage.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

struct RuleDetection {
    std::int64_t severity = 0;
    std::wstring ruleName;
    std::wstring ruleCategory;
    // Nil when the rule has none.
    boost::uuids::uuid ruleGuid{};
};

class TarvikProvider : public PropertiesProviderCRT<TarvikProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t {
        RuleSeverity = 0,
        RuleName = 1,
        RuleCategory = 2,
        RuleGuid = 3,
    };
    static constexpr std::array<PropertyRow, 4> kProperties{{
        {RuleSeverity, L"RuleSeverity", PT_Integer},
        {RuleName, L"RuleName", PT_CaseInsensitiveString},
        {RuleCategory, L"RuleCategory", PT_CaseInsensitiveString},
        {RuleGuid, L"RuleGuid", PT_Uuid},
    }};
    static constexpr std::wstring_view kGroupName = L"TarvikDetection";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<TarvikProvider>(*this);
    }

    // The detection is the event's: a result on it, also inside a process condition, holds
    // for that event alone, never for the process's later events.
    bool isCacheable(std::uint32_t) const override { return false; }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        switch (id) {
            case RuleName:
                value = detection_.ruleName;
                return true;
            case RuleCategory:
                value = detection_.ruleCategory;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != RuleSeverity) {
            return false;
        }
        value = detection_.severity;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Uuid>& value) override {
        if (id != RuleGuid || detection_.ruleGuid.is_nil()) {
            return false;
        }
        value = detection_.ruleGuid;
        return true;
    }
    // "Information", "Warning" or "Threat", whole and in any case.
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        if (id != RuleSeverity) {
            return false;
        }
        const auto score = severityScoreFromName(text);
        if (!score) {
            return false;
        }
        value = severityFromScore(*score);
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class TarvikVisitor : public ConstVisitor {
        public:
            bool visitRuleActivatedAlarmEvent(const RuleActivatedAlarmEvent* event) override {
                detection.severity = severityFromScore(event->severityScore);
                // A detection rebuilt without its rule's description names no rule.
                if (event->description) {
                    detection.ruleName = utils::toLower(event->description->name);
                    detection.ruleCategory = utils::toLower(event->description->category);
                    detection.ruleGuid = event->description->guid;
                }
                return true;
            }

            RuleDetection detection;
        };
        if (bound_) {
            return true;
        }
        const BaseEvent* event = context.getEvent();
        TarvikVisitor visitor;
        if (event == nullptr || !event->accept(visitor)) {
            return false;
        }
        detection_ = std::move(visitor.detection);
        bound_ = true;
        return true;
    }
    void resetContextImpl() override {
        if (bound_) {
            detection_ = {};
            bound_ = false;
        }
    }

private:
    bool bound_ = false;
    RuleDetection detection_;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createTarvikProvider() {
    return std::make_unique<TarvikProvider>();
}

}  // namespace rules
