// The group "Service": a service event's service name, service type and start type, with the
// service control manager's values and names.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

// 272 is 256 + 16 and 288 is 256 + 32, the interactive flag added to the own-process and
// share-process types. These sums need entries of their own, because a name is looked up as one
// whole number and names are not combined.
constexpr EnumNameEntry kServiceTypeNames[] = {
    {1, "DriverType"},
    {2, "FileSystemType"},
    {4, "AdapterType"},
    {8, "RecognizerType"},
    {16, "Win32ServiceOwnProcess"},
    {32, "Win32ServiceShareProcess"},
    {272, "InteractiveOwnProcess"},
    {288, "InteractiveShareProcess"},
};

constexpr EnumNameEntry kServiceLoadTypeNames[] = {
    {0, "BootLoad"}, {1, "SystemLoad"}, {2, "AutoLoad"}, {3, "ManualLoad"}, {4, "DisabledLoad"},
};

// Keeps its own copy of the last service event's values, so they can be read after that event is
// gone. An unknown id is the only reason for getProperty to return false.
class ServiceProvider : public PropertiesProviderCRT<ServiceProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t {
        Name = 0,
        Type = 1,
        LoadType = 2,
    };
    static constexpr std::array<PropertyRow, 3> kProperties{{
        {Name, L"Name", PT_CaseInsensitiveString},
        {Type, L"Type", PT_Integer},
        {LoadType, L"LoadType", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"Service";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        // The clone carries the last service's values with it and shares nothing with the
        // original.
        return std::make_unique<ServiceProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (id != Name) {
            return false;
        }
        value = name_;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        switch (id) {
            case Type:
                value = type_;
                return true;
            case LoadType:
                value = loadType_;
                return true;
            default:
                return false;
        }
    }
    // Each property has its own names: a type name is no start type.
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        std::optional<std::int32_t> named;
        // The id must pick the table first because the numbers overlap: 2 is "FileSystemType" as a
        // type and "AutoLoad" as a start type.
        if (id == Type) {
            named = enumValueIgnoringLocaleCase(kServiceTypeNames, text);
        } else if (id == LoadType) {
            named = enumValueIgnoringLocaleCase(kServiceLoadTypeNames, text);
        }
        // One test covers both an unknown name and an id without names, as named stays empty in
        // either case. It asks for presence and not for a nonzero number, since "BootLoad" is 0.
        if (!named) {
            return false;
        }
        value = *named;
        return true;
    }

protected:
    // Every call reads the event again; other events leave the last service's values in
    // place.
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        // Collects into fields of its own, unlike a visitor that writes to the provider, so the
        // provider's values are replaced only once accept has returned true.
        class GetServiceVisitor : public ConstVisitor {
        public:
            bool visitWinServicesActivityEvent(const WinServicesActivityEvent* event) override {
                name = event->serviceName;
                type = event->serviceType;
                loadType = event->serviceLoadType;
                return true;
            }

            std::wstring name;
            std::int32_t type = 0;
            std::int32_t loadType = 0;
        };
        const BaseEvent* event = context.getEvent();
        GetServiceVisitor visitor;
        // On either failure the method leaves before the first assignment, so name, type and start
        // type always belong to the same event.
        if (event == nullptr || !event->accept(visitor)) {
            return false;
        }
        // Case-insensitive patterns are lower-cased when parsed, so the name is too, or a
        // service named with a capital letter would never match.
        name_ = utils::toLower(std::move(visitor.name));
        type_ = visitor.type;
        loadType_ = visitor.loadType;
        return true;
    }

private:
    std::wstring name_;
    // Zero until the first service event; no entry of kServiceTypeNames has that number.
    std::int32_t type_ = 0;
    std::int32_t loadType_ = 0;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createServiceProvider() {
    return std::make_unique<ServiceProvider>();
}

}  // namespace rules
