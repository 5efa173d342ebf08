// Process and module events: constructor members, defaults, what a clone shares, and the
// names of their enumerated members.

#include <memory>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"

namespace {

using event_samples::makeProcessRecord;
using event_samples::sampleModuleIdentifier;

using event_samples::kTime;

TEST(ProcessEvents, NamesOfTheirEnumeratedMembers) {
    struct Case {
        EnumNameTable table;
        std::int32_t value;
        std::optional<std::string_view> name;
    };
    const Case cases[] = {
        {processEventTypeNames(), 5, "Process/Created"},
        {processEventTypeNames(), 39, "Process/Zombie"},
        {processEventTypeNames(), 40, "Process/PosixExec"},
        {processEventTypeNames(), 7, std::nullopt},
        {processAccessRightNames(), 0x1FFFFF, "PROCESS_ALL_ACCESS"},
        {processAccessRightNames(), 0x1000, "PROCESS_QUERY_LIMITED_INFORMATION"},
        {processAccessRightNames(), 0x100000, "SYNCHRONIZE"},
        {processAccessRightNames(), 0x1410, std::nullopt},  // combinations have no row
        {codeInjectionTypeNames(), -1, "Unknown"},
        {codeInjectionTypeNames(), 2, "ApcQueue"},
        {codeInjectionTypeNames(), 3, std::nullopt},
        {moduleReferenceTypeNames(), 2, "Imported (DC)"},
        {moduleLoadTypeNames(), 1, "Unload"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findEnumName(c.table, c.value), c.name) << c.value;
    }
    EXPECT_EQ(enumValueFromName(processAccessRightNames(), "process_vm_read", false), 0x10);
}

TEST(ProcessEvents, ConstructorsTakeTheirMembersAndTheRestStartEmpty) {
    const auto process = makeProcessRecord();
    Path library(64, L"/usr/lib/libz.dylib");
    const DllLoadEvent load(process, kTime, 3, std::move(library), sampleModuleIdentifier(), true);
    EXPECT_EQ(load.type, 3);
    EXPECT_EQ(load.modulePath.toString(false), L"/usr/lib/libz.dylib");
    EXPECT_EQ(load.umid, sampleModuleIdentifier());
    EXPECT_TRUE(load.fakeHash);
    EXPECT_EQ(load.moduleId, 0);
    EXPECT_EQ(load.moduleOriginFlags, 0u);

    const ModuleDropEvent drop(process, kTime, sampleModuleIdentifier());
    EXPECT_EQ(drop.moduleId, 0);
    EXPECT_EQ(drop.moduleOriginFlags, 0u);
    EXPECT_TRUE(drop.path.isEmpty());

    const DriverEvent driver(process, kTime);
    EXPECT_TRUE(driver.driverPath.isEmpty());
    EXPECT_FALSE(driver.umid.isValid());
    EXPECT_FALSE(driver.fakeHash);
    EXPECT_EQ(driver.type, 0u);

    const OpenProcessEvent open(process, kTime, 0x1FFFFF);
    EXPECT_EQ(open.processAccessRights, 0x1FFFFF);
    EXPECT_EQ(open.targetProcess, nullptr);

    const OriginUrlEvent origin(sampleModuleIdentifier(), kTime, L"https://example.com/x");
    EXPECT_EQ(origin.process, nullptr);
    EXPECT_EQ(origin.url, L"https://example.com/x");
}

TEST(ProcessEvents, ClonesShareRecordsAndCopyValues) {
    OpenProcessEvent open(makeProcessRecord(), kTime, 0x10);
    open.targetProcess = test_support::makeProcess(99);
    const auto openCopy = open.clone();
    EXPECT_EQ(static_cast<const OpenProcessEvent&>(*openCopy).targetProcess, open.targetProcess);

    // A reputation answer with nothing in it is still an answer.
    auto cloud = std::make_shared<cloudutils::CloudData>();
    const NimbraEvent nimbra(kTime, sampleModuleIdentifier(), std::move(cloud));
    EXPECT_EQ(cloud, nullptr);
    const auto nimbraCopy = nimbra.clone();
    const auto& typed = static_cast<const NimbraEvent&>(*nimbraCopy);
    EXPECT_EQ(typed.cloudData, nimbra.cloudData);
    EXPECT_EQ(*typed.cloudData, cloudutils::CloudData{});
    EXPECT_EQ(typed.process, nullptr);

    auto metadata = std::make_shared<ModuleMetadata>(sampleModuleIdentifier());
    const ModuleMetadata* record = metadata.get();
    const MetadataEvent described(kTime, std::move(metadata), Path(64, L"/bin/ls"),
                                  PathSourceField::SourceUrl);
    const auto describedCopy = described.clone();
    const auto& typedMetadata = static_cast<const MetadataEvent&>(*describedCopy);
    EXPECT_EQ(typedMetadata.metadata.get(), record);
    EXPECT_EQ(typedMetadata.pathSourceField, PathSourceField::SourceUrl);
    EXPECT_EQ(typedMetadata.path.toString(false), L"/bin/ls");
}

}  // namespace
