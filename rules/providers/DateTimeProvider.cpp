// The group "DateTime": the local hour, minute and day of the week at which the event under
// evaluation happened. It applies to every event, at process scope too, where it answers
// with the time of the event being evaluated.

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "ETWMonitorCommon/Utility/TimeUtils.h"
#include "ETWMonitorCommon/events/BaseEvent.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

class DateTimeProvider : public PropertiesProviderCRT<DateTimeProvider> {
public:
    using IPropertiesProvider::getProperty;
    enum : std::uint32_t {
        Hour = 0,
        DayOfWeek = 1,
        Minute = 2,
    };
    static constexpr std::array<PropertyRow, 3> kProperties{{
        {Hour, L"Hour", PT_Integer},
        {DayOfWeek, L"DayOfWeek", PT_Integer},
        {Minute, L"Minute", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"DateTime";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<DateTimeProvider>(*this);
    }

    // The time is the event's: a result on it holds for that event alone, never for the
    // process, whose next event may come at another hour.
    bool isCacheable(std::uint32_t) const override { return false; }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (!eventTime_) {
            return false;
        }
        switch (id) {
            case Hour:
                value = eventTime_->tm_hour;
                return true;
            case DayOfWeek:
                // 0 is Sunday.
                value = eventTime_->tm_wday;
                return true;
            case Minute:
                value = eventTime_->tm_min;
                return true;
            default:
                return false;
        }
    }

protected:
    // The time zone in force when the event is first bound decides; a rule evaluation does
    // not see a change of zone in the middle of an event.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        if (!bound_) {
            const BaseEvent* event = context.getEvent();
            eventTime_ = event != nullptr ? utils::toTm(event->timestamp, true) : std::nullopt;
            bound_ = true;
        }
        return true;
    }
    void resetContextImpl() override {
        bound_ = false;
        eventTime_.reset();
    }

private:
    std::optional<std::tm> eventTime_;
    bool bound_ = false;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createDateTimeProvider() {
    return std::make_unique<DateTimeProvider>();
}

}  // namespace rules
