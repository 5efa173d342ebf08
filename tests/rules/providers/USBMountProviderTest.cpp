/*
 * Checks the properties read from a USB device event: the device's texts, its vendor and product
 * numbers, its Bluetooth address and the names and paths of its interfaces. Each test builds an
 * event around a USBDeviceInfo, binds it and compares the printed lines, or runs rule patterns
 * against the values. Texts are lower-cased on both sides, which is what lets a rule spelled like
 * the device match it. After a reset all properties are absent, which differs from a bound device
 * whose fields are empty.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "rules/RulesTestSupport.h"
#include "rules/providers/EventClassBindings.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace rules {
namespace {

using Lines = std::vector<std::string>;

// Takes the device by value and moves it into the event, so the table entries passed in below stay
// unchanged for the expectations.
std::unique_ptr<USBMountEvent> deviceEvent(USBDeviceInfo device) {
    return std::make_unique<USBMountEvent>(test_support::makeProcess(70), BaseEvent::Timestamp{}, 1,
                                           std::move(device));
}

USBDeviceInfo storageStick() {
    USBDeviceInfo device;
    device.deviceName = L"Kingston DataTraveler 3.0";
    device.className = L"IOUSBHostDevice";
    // Hexadecimal here, decimal when printed: 0x0951 is 2385 and 0x1666 is 5734. Both numbers sit
    // in one optional pair, so they are present or absent together.
    device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{0x0951, 0x1666};
    device.bluetoothAddress = L"00:1A:7D:DA:71:13";
    // Two interfaces of one name, and a path held twice.
    device.interfaces = {{L"Mass Storage", L"/dev/Disk4"},
                         {L"Mass Storage", L"/dev/disk4s1"},
                         {L"HID", L"/dev/Disk4"}};
    return device;
}

// The one event class covers both connecting and disconnecting, hence two operation names for a
// single class.
TEST(USBMountProvider, AppliesToDeviceEventsAtEventScopeOnly) {
    const auto provider = createUSBMountProvider();
    EXPECT_EQ(rules_test::classesBound(*provider, false), Lines{"USBMountEvent"});
    EXPECT_EQ(rules_test::classesBound(*provider, true), Lines{});
    EXPECT_EQ(provider->supportedOperationNames(),
              (Lines{"PnPDeviceConnected", "PnPDeviceDisconnected"}));
    // Starts at a value that is no property id, so the 2 must come from the lookup, which finds
    // VendorId whatever the case of the name.
    std::uint32_t id = 99;
    EXPECT_TRUE(provider->findProperty(L"vendorid", id));
    EXPECT_EQ(id, 2u);
}

// The stick's three interfaces shrink to two names and two paths: the sets drop repeats after
// lower-casing and list their entries in sorted order, so "hid" comes first although it was added
// last.
TEST(USBMountProvider, DeviceValues) {
    struct Case {
        const char* what;
        USBDeviceInfo device;
        Lines expected;
    };
    const Case cases[] = {
        // Texts read lower-cased, as the group's patterns are; repeated names are one.
        {"a storage stick",
         storageStick(),
         {R"(Name: "kingston datatraveler 3.0")", R"(ClassName: "iousbhostdevice")",
          "VendorId: 2385", "ProductId: 5734", R"(BluetoothId: "00:1a:7d:da:71:13")",
          R"(InterfacesNames: {"hid", "mass storage"})",
          R"(InterfacesPaths: {"/dev/disk4", "/dev/disk4s1"})"}},
        {"no identifiers, address or interfaces",
         USBDeviceInfo{L"Hub", L"", std::nullopt, std::nullopt, {}},
         {R"(Name: "hub")", R"(ClassName: "")", "VendorId: absent", "ProductId: absent",
          "BluetoothId: absent", "InterfacesNames: {}", "InterfacesPaths: {}"}},
    };
    // One provider for all: a reset leaves nothing of the device before.
    const auto provider = createUSBMountProvider();
    // Each round binds, clones and then resets. The clone must carry the values by itself, and the
    // reset must bring back the unbound state, where even the class name and the two sets are
    // absent and not empty.
    for (const Case& c : cases) {
        const auto event = deviceEvent(c.device);
        EXPECT_EQ(rules_test::boundProperties(*provider, *event), c.expected) << c.what;
        EXPECT_EQ(rules_test::printedProperties(*provider->clone()), c.expected) << c.what;
        provider->resetContext();
        EXPECT_EQ(
            rules_test::printedProperties(*provider),
            (Lines{"Name: absent", "ClassName: absent", "VendorId: absent", "ProductId: absent",
                   "BluetoothId: absent", "InterfacesNames: absent", "InterfacesPaths: absent"}))
            << c.what;
    }
}

// Rule patterns are lower-cased when parsed, so a rule written with the device's own
// spelling must match it.
TEST(USBMountProvider, RulesMatchTheEventsSpelling) {
    // The numbers passed to comparedWithPattern are property ids in printed order: 0 Name, 1
    // ClassName, 2 VendorId, 4 BluetoothId, 5 InterfacesNames, 6 InterfacesPaths.
    const auto provider = createUSBMountProvider();
    const auto event = deviceEvent(storageStick());
    rules_test::FakeEvaluationContext context;
    // The context holds a plain pointer, so the event has to outlive every comparison below.
    context.event = event.get();
    using rules_test::comparedWithPattern;
    EXPECT_EQ((comparedWithPattern<PT_CaseInsensitiveString, comparators::is>(
                  *provider, 0, L"Kingston DataTraveler 3.0", context)),
              EvaluationResult::True);
    EXPECT_EQ((comparedWithPattern<PT_CaseInsensitiveString, comparators::starts>(
                  *provider, 1, L"IOUSB", context)),
              EvaluationResult::True);
    EXPECT_EQ((comparedWithPattern<PT_CaseInsensitiveString, comparators::is>(
                  *provider, 4, L"00:1A:7D:DA:71:13", context)),
              EvaluationResult::True);
    // For the two sets, contains is given a complete entry in the device's own spelling.
    EXPECT_EQ((comparedWithPattern<PT_StringsSet, comparators::contains>(*provider, 5,
                                                                         L"Mass Storage", context)),
              EvaluationResult::True);
    EXPECT_EQ((comparedWithPattern<PT_StringsSet, comparators::contains>(*provider, 6,
                                                                         L"/dev/Disk4", context)),
              EvaluationResult::True);
    // The vendor id is compared as a number and the pattern is decimal: 2385, not the 0951 used to
    // build the device.
    EXPECT_EQ(
        (comparedWithPattern<PT_UnsignedInteger, comparators::is>(*provider, 2, L"2385", context)),
        EvaluationResult::True);
}

}  // namespace
}  // namespace rules
