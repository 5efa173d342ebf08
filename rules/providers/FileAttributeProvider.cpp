// The group "FileAttribute": the attribute bits an attribute change sets on a file. It
// applies to every event, at process scope too, and reads 0 for events that set none, so
// a rule can ask for "no such bit" anywhere.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

class FileAttributeProvider : public PropertiesProviderCRT<FileAttributeProvider> {
public:
    using IPropertiesProvider::getProperty;
    using IPropertiesProvider::parseEnumValue;
    enum : std::uint32_t { Attribute = 0 };
    static constexpr std::array<PropertyRow, 1> kProperties{{
        {Attribute, L"Attribute", PT_Integer},
    }};
    static constexpr std::wstring_view kGroupName = L"FileAttribute";
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<FileAttributeProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != Attribute) {
            return false;
        }
        value = static_cast<std::int64_t>(attributes_);
        return true;
    }
    // One flag name, whole and in any case; "SUID|SGID" or a number is no flag name.
    bool parseEnumValue(std::uint32_t id, std::wstring_view text,
                        PropertyTypePattern<PT_Integer>& value) override {
        if (id != Attribute) {
            return false;
        }
        const auto flag =
            enumValueFromName(fileAttributeFlagNames(), utils::wideToUtf8(text), false);
        if (!flag) {
            return false;
        }
        value = *flag;
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetFileAttributesVisitor : public ConstVisitor {
        public:
            explicit GetFileAttributesVisitor(std::uint64_t& attributes)
                : attributes_(attributes) {}
            bool visitFileAttributeEvent(const FileAttributeEvent* event) override {
                attributes_ = event->mode;
                return true;
            }

        private:
            std::uint64_t& attributes_;
        };
        const BaseEvent* event = context.getEvent();
        if (!context.isProcessScope() && event != nullptr) {
            GetFileAttributesVisitor visitor(attributes_);
            (void)event->accept(visitor);
        }
        return true;
    }
    void resetContextImpl() override { attributes_ = 0; }

private:
    std::uint64_t attributes_ = 0;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createFileAttributeProvider() {
    return std::make_unique<FileAttributeProvider>();
}

}  // namespace rules
