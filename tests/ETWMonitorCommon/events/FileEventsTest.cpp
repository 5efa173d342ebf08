// File, registry and disk events: the rename's fixed operation, registry values through a
// clone, and the names of file and registry operations.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/FileEvents.h"

namespace {

using event_samples::makeProcessRecord;

using event_samples::kTime;

TEST(FileEvents, ARenameIsAlwaysOperation71) {
    const FileRenameEvent rename(makeProcessRecord(), kTime);
    EXPECT_EQ(rename.type, 71u);
    EXPECT_EQ(findEnumName(fileIoOperationNames(), static_cast<std::int32_t>(rename.type)),
              "FileIoRename");
    EXPECT_TRUE(rename.newPath.isEmpty());
    EXPECT_FALSE(rename.umid.isValid());
    const FileIoInfoEvent& asInfo = rename;
    EXPECT_EQ(asInfo.type, 71u);
}

TEST(FileEvents, OperationNames) {
    EXPECT_EQ(findEnumName(fileIoOperationNames(), 255), "FileIoCreateNewFile");
    EXPECT_EQ(findEnumName(fileIoOperationNames(), 2), "FileIoCreateNamedPipe");
    EXPECT_FALSE(findEnumName(fileIoOperationNames(), 66).has_value());
    EXPECT_EQ(fileIoOperationNames().size(), 14u);
    EXPECT_EQ(fileIoOperationNames().front().value, 69);
    EXPECT_EQ(findEnumName(registryOperationNames(), 36), "RegSetValue");
    EXPECT_FALSE(findEnumName(registryOperationNames(), 35).has_value());
}

TEST(FileEvents, RegistryValuesSurviveAClone) {
    struct Case {
        const char* what;
        RegistryValue value;
    };
    const Case cases[] = {
        {"negative number", {8, std::int64_t{-1}}},
        {"smallest number", {8, std::numeric_limits<std::int64_t>::min()}},
        {"empty bytes", {0, std::vector<std::uint8_t>{}}},
        {"bytes", {3, std::vector<std::uint8_t>{1, 2, 3}}},
        {"text", {10, std::wstring(L"value")}},
        {"nothing", {16, std::monostate{}}},
    };
    for (const Case& c : cases) {
        RegistryEvent event(makeProcessRecord(), kTime, 36);
        event.keyPath = Path(2, L"\\Software\\Vendor\\Key");
        event.value = c.value;
        const auto copy = event.clone();
        const auto& typed = static_cast<const RegistryEvent&>(*copy);
        ASSERT_TRUE(typed.value.has_value()) << c.what;
        EXPECT_EQ(typed.value->valueSize, c.value.valueSize) << c.what;
        EXPECT_EQ(typed.value->data, c.value.data) << c.what;
        EXPECT_EQ(typed.value->data.index(), c.value.data.index()) << c.what;
        EXPECT_TRUE(typed.keyPath.equals(event.keyPath));
    }
    const RegistryEvent without(makeProcessRecord(), kTime, 34);
    EXPECT_FALSE(static_cast<const RegistryEvent&>(*without.clone()).value.has_value());
}

TEST(FileEvents, AttributeModeAndDiskImagePath) {
    FileAttributeEvent attributes(makeProcessRecord(), kTime);
    EXPECT_EQ(attributes.mode, 0u);
    attributes.mode = 0x41;
    EXPECT_NE(attributes.mode & FileAttributeEvent::kSuid, 0u);
    EXPECT_NE(attributes.mode & FileAttributeEvent::kExecutable, 0u);
    EXPECT_EQ(attributes.mode & FileAttributeEvent::kSgid, 0u);

    EXPECT_TRUE(WinVirtualDiskMountedEvent(makeProcessRecord(), kTime).path.isEmpty());
    Path image(64, L"/Users/me/disk.dmg");
    const WinVirtualDiskMountedEvent mounted(makeProcessRecord(), kTime, std::move(image));
    EXPECT_EQ(mounted.path.toString(false), L"/users/me/disk.dmg");
}

}  // namespace
