// The group "PnPDeviceInfo": a device that was connected or disconnected, with its name,
// class, identifiers, Bluetooth address and the names and paths of its interfaces, as the
// device event carries them. Valid only in rules of the two device operations.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"

namespace rules {
namespace {

// Copies a device connect or disconnect event into device_ and answers rule properties from that
// copy. Binding sends a local visitor to the event, and the visitor creates and fills device_. The
// getProperty overloads read nothing but device_, so they return false until a bind has succeeded.
// The first device bound stays until resetContextImpl empties device_; only then can another event
// be read.
class USBMountProvider : public PropertiesProviderCRT<USBMountProvider> {
public:
    using IPropertiesProvider::getProperty;
    enum : std::uint32_t {
        Name = 0,
        ClassName = 1,
        VendorId = 2,
        ProductId = 3,
        BluetoothId = 4,
        InterfacesNames = 5,
        InterfacesPaths = 6,
    };
    // The type in a row has to agree with the getProperty overload that accepts its id: VendorId
    // is listed as unsigned, and only the PT_UnsignedInteger overload answers it.
    static constexpr std::array<PropertyRow, 7> kProperties{{
        {Name, L"Name", PT_CaseInsensitiveString},
        {ClassName, L"ClassName", PT_CaseInsensitiveString},
        {VendorId, L"VendorId", PT_UnsignedInteger},
        {ProductId, L"ProductId", PT_UnsignedInteger},
        {BluetoothId, L"BluetoothId", PT_CaseInsensitiveString},
        {InterfacesNames, L"InterfacesNames", PT_StringsSet},
        {InterfacesPaths, L"InterfacesPaths", PT_StringsSet},
    }};
    static constexpr std::wstring_view kGroupName = L"PnPDeviceInfo";
    static constexpr std::array<std::uint8_t, 2> kOperations{rules::PnPDeviceConnected,
                                                             rules::PnPDeviceDisconnected};

    // The copy constructor takes device_ along, so a clone of a bound provider starts out bound,
    // with its own copy of the device.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<USBMountProvider>(*this);
    }

    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        if (!device_) {
            return false;
        }
        switch (id) {
            case Name:
                value = device_->name;
                return true;
            case ClassName:
                value = device_->className;
                return true;
            case BluetoothId:
                // A device without a Bluetooth address gives no answer, which differs from an
                // empty text. Name and class are answered even when they are empty.
                if (!device_->bluetoothId) {
                    return false;
                }
                value = *device_->bluetoothId;
                return true;
            default:
                return false;
        }
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_UnsignedInteger>& value) override {
        // The two identifiers come as a pair, so either both can be answered or neither.
        if ((id != VendorId && id != ProductId) || !device_ || !device_->ids) {
            return false;
        }
        // The check above leaves two ids, so anything but VendorId is ProductId here.
        value = id == VendorId ? device_->ids->vendorId : device_->ids->productId;
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_StringsSet>& value) override {
        if ((id != InterfacesNames && id != InterfacesPaths) || !device_) {
            return false;
        }
        value = PropertyTypeView<PT_StringsSet>(id == InterfacesNames ? device_->interfaceNames
                                                                      : device_->interfacePaths);
        return true;
    }

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class USBMountVisitor : public ConstVisitor {
        public:
            explicit USBMountVisitor(std::optional<Device>& device) : device_(device) {}
            // Texts are lower-cased here, as the patterns they meet are; two interfaces whose
            // names differ only in case are then one name, as a rule sees them anyway.
            bool visitUSBMountEvent(const USBMountEvent* event) override {
                // emplace starts from an empty Device, so the Bluetooth address and both sets hold
                // nothing of an earlier device even when this event does not fill them.
                Device& device = device_.emplace();
                device.name = utils::toLower(event->deviceName);
                device.className = utils::toLower(event->className);
                device.ids = event->vendorAndProduct;
                if (event->bluetoothAddress) {
                    device.bluetoothId = utils::toLower(*event->bluetoothAddress);
                }
                // Names and paths go into separate sets, so which path belonged to which name is
                // lost. Interfaces ("A", "P1") and ("a", "P2") give the names {"a"} and the paths
                // {"p1", "p2"}.
                for (const USBDeviceInfo::InterfaceInfo& item : event->interfaces) {
                    device.interfaceNames.insert(utils::toLower(item.name));
                    device.interfacePaths.insert(utils::toLower(item.path));
                }
                return true;
            }

        private:
            std::optional<Device>& device_;
        };
        // Tested before device_, so process scope is refused even while a device is held.
        if (context.isProcessScope()) {
            return false;
        }
        if (device_) {
            return true;
        }
        const BaseEvent* event = context.getEvent();
        USBMountVisitor visitor(device_);
        // The null test must come first, as accept is called through the pointer. The last test
        // ties success to a device having been copied, whatever accept returned.
        return event != nullptr && event->accept(visitor) && device_.has_value();
    }
    // Nothing of one device is read for the next event.
    void resetContextImpl() override { device_.reset(); }

private:
    struct Device {
        std::wstring name;
        std::wstring className;
        std::optional<USBDeviceInfo::VendorAndProduct> ids;
        std::optional<std::wstring> bluetoothId;
        std::set<std::wstring> interfaceNames;
        std::set<std::wstring> interfacePaths;
    };

    // Doubles as the bound flag: empty means that no device event has been taken since the last
    // reset.
    std::optional<Device> device_;
};

}  // namespace

std::unique_ptr<IPropertiesProvider> createUSBMountProvider() {
    return std::make_unique<USBMountProvider>();
}

}  // namespace rules
