#include "ecs_management/statistics/OsDataStorageCollector.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ecs_management/EcsEventClassSamples.h"

namespace {

using ecs_management::OsDataStorageCollector;
using event_samples::kTime;

// OS data with one interface per hardware address given.
MachineOsData osDataWith(const char* version, const std::vector<std::uint64_t>& macs) {
    std::vector<machine_data::InterfaceData> interfaces(macs.size());
    for (std::size_t i = 0; i < macs.size(); ++i) {
        interfaces[i].macAddress.value = macs[i];
        interfaces[i].ipv4Addresses.resize(1);
        interfaces[i].ipv4Addresses[0].address.s_addr = static_cast<std::uint32_t>(macs[i]);
    }
    return MachineOsData(machine_data::OsVersion(version), 1, 1, std::string("macOS"), false,
                         interfaces);
}

std::vector<std::uint64_t> interfaceMacsOf(const MachineOsData& data) {
    std::vector<std::uint64_t> macs;
    for (const auto& item : data.interfaces) {
        macs.push_back(item.macAddress.value);
    }
    return macs;
}

MachineDataEvent machineDataEventWith(std::optional<MachineOsData> osData) {
    MachineDataEvent event(kTime);
    event.osData = std::move(osData);
    return event;
}

TEST(OsDataStorageCollector, KeepsTheLastOsDataWholeAndForgetsItOnAnEventWithout) {
    OsDataStorageCollector collector;
    EXPECT_FALSE(collector.machineData().has_value());

    auto first = machineDataEventWith(osDataWith("14.2.1 23C71", {0x0A, 0x0B}));
    EXPECT_TRUE(collector.consume(&first));
    ASSERT_TRUE(collector.machineData().has_value());
    EXPECT_EQ(collector.machineData()->osVersion.text(), "14.2.1 23C71");
    EXPECT_EQ(interfaceMacsOf(*collector.machineData()), (std::vector<std::uint64_t>{0x0A, 0x0B}));

    auto second = machineDataEventWith(osDataWith("14.3 23D56", {0x0C}));
    EXPECT_TRUE(collector.consume(&second));
    ASSERT_TRUE(collector.machineData().has_value());
    EXPECT_EQ(collector.machineData()->osVersion.text(), "14.3 23D56");
    EXPECT_EQ(interfaceMacsOf(*collector.machineData()), std::vector<std::uint64_t>{0x0C});
    EXPECT_EQ(collector.machineData()->interfaces[0].ipv4Addresses.size(), 1u);

    auto without = machineDataEventWith(std::nullopt);
    EXPECT_TRUE(collector.consume(&without));
    EXPECT_FALSE(collector.machineData().has_value());
}

TEST(OsDataStorageCollector, HoldsACopyOfItsOwn) {
    OsDataStorageCollector collector;
    auto event = std::make_unique<MachineDataEvent>(
        machineDataEventWith(osDataWith("14.2.1 23C71", {0x0A})));
    collector.consume(event.get());
    event->osData->interfaces.clear();
    event.reset();

    auto copy = collector.machineData();
    ASSERT_TRUE(copy.has_value());
    copy->osName = "changed";
    copy->interfaces.clear();
    EXPECT_EQ(collector.machineData()->osName, "macOS");
    EXPECT_EQ(interfaceMacsOf(*collector.machineData()), std::vector<std::uint64_t>{0x0A});
}

class OsDataOfEveryClass : public ::testing::TestWithParam<ecs_test_support::EcsEventClassRow> {};

TEST_P(OsDataOfEveryClass, OnlyMachineDataEventsAreUsed) {
    OsDataStorageCollector collector;
    auto stored = machineDataEventWith(osDataWith("14.2.1 23C71", {0x0A}));
    collector.consume(&stored);

    auto event = GetParam().make(event_samples::makeProcessRecord());
    const bool isMachineData = GetParam().name == "MachineDataEvent";
    EXPECT_EQ(collector.consume(event.get()), isMachineData);
    if (!isMachineData) {
        ASSERT_TRUE(collector.machineData().has_value());
        EXPECT_EQ(interfaceMacsOf(*collector.machineData()), std::vector<std::uint64_t>{0x0A});
    }
}

INSTANTIATE_TEST_SUITE_P(Each, OsDataOfEveryClass,
                         ::testing::ValuesIn(ecs_test_support::everyEcsEventClass()),
                         ecs_test_support::ecsEventClassRowName);

}  // namespace
