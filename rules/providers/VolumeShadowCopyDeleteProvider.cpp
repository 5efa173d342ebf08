// The group "VolumeShadowCopyInfo": the deletion of a volume shadow copy, with the snapshot
// device, the original volume, the machines involved and the snapshot provider. Valid only
// in rules of the operation "DeleteVolumeShadowCopy".

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

// One bound event fills texts_ through the visitor in setContextImpl, and getProperty hands the
// texts out by id. The copies belong to the provider, so reading a property never goes back to the
// event.
class VolumeShadowCopyDeleteProvider
    : public PropertiesProviderCRT<VolumeShadowCopyDeleteProvider> {
public:
    using IPropertiesProvider::getProperty;
    // The ids double as indexes into texts_, so they must run from 0 without gaps. A sixth id
    // needs the array size raised in texts_, in the visitor's constructor and member, and in
    // kProperties.
    enum : std::uint32_t {
        SnapshotDeviceObject = 0,
        OriginalVolumeName = 1,
        OriginatingMachine = 2,
        ServiceMachine = 3,
        ProviderName = 4,
    };
    static constexpr std::array<PropertyRow, 5> kProperties{{
        {SnapshotDeviceObject, L"SnapshotDeviceObject", PT_CaseInsensitiveString},
        {OriginalVolumeName, L"OriginalVolumeName", PT_CaseInsensitiveString},
        {OriginatingMachine, L"OriginatingMachine", PT_CaseInsensitiveString},
        {ServiceMachine, L"ServiceMachine", PT_CaseInsensitiveString},
        {ProviderName, L"ProviderName", PT_CaseInsensitiveString},
    }};
    static constexpr std::wstring_view kGroupName = L"VolumeShadowCopyInfo";
    static constexpr std::array<std::uint8_t, 1> kOperations{rules::DeleteVolumeShadowCopy};

    // The copy takes texts_ and bound_ along, so a clone of a bound provider starts with the same
    // values and then changes independently.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<VolumeShadowCopyDeleteProvider>(*this);
    }

    // Ids 0 to 4 succeed and 5 is refused. bound_ is not consulted here: before the first event a
    // valid id yields true with an empty text.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (id >= texts_.size()) {
            return false;
        }
        value = texts_[id];
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class VolumeShadowCopyDeleteVisitor : public ConstVisitor {
        public:
            explicit VolumeShadowCopyDeleteVisitor(std::array<std::wstring, 5>& texts)
                : texts_(texts) {}
            // The shadow copy's identifier is no property.
            bool visitVolumeShadowCopyDeleteEvent(
                const VolumeShadowCopyDeleteEvent* event) override {
                // Folding once per event spares getProperty the work on each read; "SRV01" is kept
                // as "srv01".
                texts_[SnapshotDeviceObject] = utils::toLower(event->snapshotDeviceObject);
                texts_[OriginalVolumeName] = utils::toLower(event->originalVolumeName);
                texts_[OriginatingMachine] = utils::toLower(event->originatingMachine);
                texts_[ServiceMachine] = utils::toLower(event->serviceMachine);
                texts_[ProviderName] = utils::toLower(event->providerName);
                return true;
            }

        private:
            // A reference, so the handler writes straight into the provider's array; the visitor
            // lives no longer than the setContextImpl call.
            std::array<std::wstring, 5>& texts_;
        };
        VolumeShadowCopyDeleteVisitor visitor(texts_);
        return bindToEvent(context, bound_, visitor);
    }
    // The values stay until the next event replaces them; nothing is read unbound.
    void resetContextImpl() override { bound_ = false; }

private:
    // By property id.
    std::array<std::wstring, 5> texts_;
    bool bound_ = false;
};

}  // namespace

// The class is local to this source file, so other code obtains it here, through the interface.
std::unique_ptr<IPropertiesProvider> createVolumeShadowCopyDeleteProvider() {
    return std::make_unique<VolumeShadowCopyDeleteProvider>();
}

}  // namespace rules
