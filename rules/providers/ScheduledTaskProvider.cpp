// The group "ScheduledTask": a scheduled-task event's task name and folder, whether the task
// is enabled, the kind of task event and the task's time boundary.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

// The provider's own names of the task-event kinds; "Unknown" is what it answers before any
// task event.
constexpr EnumNameEntry kScheduledTaskTypeNames[] = {{1, "Unknown"}, {0, "Create"}};
// Must stay equal to the "Unknown" entry above. type_ starts with it because 0 already stands for
// "Create".
constexpr std::uint32_t kScheduledTaskTypeUnknown = 1;

// Copies the task's values out of the event, so they stay readable after the event is gone. Before
// the first task event the name and location are empty, Enabled is false and Boundary has no
// value.
class ScheduledTaskProvider : public PropertiesProviderCRT<ScheduledTaskProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t {
        Name = 0,
        Location = 1,
        Enabled = 2,
        Type = 3,
        Boundary = 4,
    };
    static constexpr std::array<PropertyRow, 5> kProperties{{
        {Name, L"Name", PT_CaseInsensitiveString},
        {Location, L"Location", PT_CaseInsensitiveString},
        {Enabled, L"Enabled", PT_Bool},
        {Type, L"Type", PT_Integer},
        {Boundary, L"Boundary", PT_DateTime},
    }};
    static constexpr std::wstring_view kGroupName = L"ScheduledTask";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        // The clone starts with the last task's values and from then on changes independently, as
        // no field refers to anything outside the provider.
        return std::make_unique<ScheduledTaskProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        switch (id) {
            // Name and Location are answered even when empty; false is returned only for an id
            // that is no text property of this group.
            case Name:
                value = name_;
                return true;
            case Location:
                value = location_;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (id != Enabled) {
            return false;
        }
        value = enabled_;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != Type) {
            return false;
        }
        value = type_;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_DateTime>& value) override {
        // Boundary is the one property that can be missing for a known id, because it is optional
        // and no time could stand for "none".
        if (id != Boundary || !boundary_) {
            return false;
        }
        value = *boundary_;
        return true;
    }
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        if (id != Type) {
            return false;
        }
        // "create" gives 0 in any letter case. The test below is for the presence of a result, so
        // this 0 counts as found; an unknown name returns false and leaves value unchanged.
        const auto type = enumValueIgnoringLocaleCase(kScheduledTaskTypeNames, text);
        if (!type) {
            return false;
        }
        value = *type;
        return true;
    }

protected:
    // Every call reads the event again; other events leave the last task's values in place.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        // Writes straight into the provider's private fields, which a class local to a member
        // function may reach. The provider therefore changes while accept is still running.
        class GetScheduledTaskVisitor : public ConstVisitor {
        public:
            explicit GetScheduledTaskVisitor(ScheduledTaskProvider& provider)
                : provider_(provider) {}
            bool visitWinScheduledTaskEvent(const WinScheduledTaskEvent* event) override {
                // Case-insensitive patterns are lower-cased when parsed, so the values are
                // too, or a task named with a capital letter would never match.
                provider_.name_ = utils::toLower(event->taskName);
                provider_.location_ = utils::toLower(event->taskLocation);
                provider_.enabled_ = event->isEnabled;
                // The kind is passed on as its bare number, so the event's numbering has to agree
                // with kScheduledTaskTypeNames for a named pattern to match.
                provider_.type_ = static_cast<std::uint32_t>(event->type);
                // Assigned for every task event, so the boundary of an earlier task is not kept
                // for a later one.
                provider_.boundary_ = event->boundary;
                return true;
            }

        private:
            ScheduledTaskProvider& provider_;
        };
        const BaseEvent* event = context.getEvent();
        GetScheduledTaskVisitor visitor(*this);
        // The null test must come first, since accept is called through the pointer. Without an
        // event the context is refused; otherwise the answer is that of accept.
        return event != nullptr && event->accept(visitor);
    }

private:
    std::wstring name_;
    std::wstring location_;
    bool enabled_ = false;
    std::uint32_t type_ = kScheduledTaskTypeUnknown;
    // Empty until a task event supplies a time.
    std::optional<utils::TimePoint> boundary_;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createScheduledTaskProvider() {
    return std::make_unique<ScheduledTaskProvider>();
}

}  // namespace rules
