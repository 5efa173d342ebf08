#include "ETWMonitorCommon/events/UserActivityEvents.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "support/ProcessTestSupport.h"

namespace {

using event_samples::cloneAs;

using event_samples::kTime;

std::uint64_t scriptContentBytes() {
    return hvalloc::track::TaggedAllocationCounter<ScriptContentTag>::GlobalCounter::instance()
        .value.load();
}

}  // namespace

TEST(UserActivityEvents, RemoteLogonTypes) {
    for (const std::uint32_t type : {3u, 8u, 10u, 12u}) {
        EXPECT_TRUE(isRemoteLogonType(type)) << type;
    }
    for (const std::uint32_t type : {0u, 2u, 4u, 9u, 11u, 13u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(isRemoteLogonType(type)) << type;
    }
}

TEST(UserActivityEvents, RemoteLogonClonesItsOptionalMembersAsTheyAre) {
    UserRemoteLogonActivityEvent without(test_support::makeProcess(1), kTime, 1);
    without.targetUser.userName = L"alice";
    auto copy = cloneAs(without);
    EXPECT_FALSE(copy->address);
    EXPECT_FALSE(copy->hostName);
    EXPECT_EQ(copy->targetUser.userName, L"alice");
    EXPECT_EQ(copy->type, 1u);

    UserRemoteLogonActivityEvent with(nullptr, kTime, 1);
    with.address = ipEndpointFromText(L"[2001:db8::1]:3389");
    with.hostName = L"";
    with.logonType = 10;
    copy = cloneAs(with);
    ASSERT_TRUE(copy->address);
    EXPECT_EQ(ipEndpointToWString(*copy->address, true), L"[2001:db8::1]:3389");
    ASSERT_TRUE(copy->hostName);
    EXPECT_TRUE(copy->hostName->empty());
    EXPECT_EQ(copy->logonType, 10u);
}

TEST(UserActivityEvents, WmiClassesFixTheirActivityType) {
    const auto process = test_support::makeProcess(1);
    EXPECT_EQ(WmiPersistenceEvent(process, kTime).wmiActivityType, 0u);
    EXPECT_EQ(WmiExecutionEvent(process, kTime).wmiActivityType, 1u);
    EXPECT_EQ(WmiQueryEvent(process, kTime).wmiActivityType, 2u);

    const auto client = test_support::makeProcess(2);
    const auto target = test_support::makeProcess(3);
    const WmiExecutionEvent execution(process, kTime, L"Win32_Process", L"Create", L"calc.exe",
                                      false, L"host.example", client, target);
    EXPECT_EQ(execution.wmiActivityType, 1u);
    auto copy = cloneAs(execution);
    EXPECT_EQ(copy->className, L"Win32_Process");
    EXPECT_EQ(copy->clientMachineFqdn, L"host.example");
    EXPECT_EQ(copy->clientProcess, client);
    EXPECT_EQ(copy->targetProcess, target);
    EXPECT_EQ(WmiQueryEvent(process, kTime, L"SELECT *", true, L"", client).wmiActivityType, 2u);
}

TEST(UserActivityEvents, ScheduledTaskWithOnlyTheTypeRunsAnEmptyProgram) {
    const WinScheduledTaskEvent event(nullptr, kTime, 0);
    ASSERT_EQ(event.action.index(), 0u);
    const auto& exec = std::get<ScheduledTaskExecAction>(event.action);
    EXPECT_TRUE(exec.modulePath.isEmpty());
    EXPECT_TRUE(exec.workingDirectory.isEmpty());
    EXPECT_FALSE(exec.umid.isValid());
    EXPECT_EQ(exec.moduleId, 0);
    EXPECT_TRUE(exec.argument.empty());
    EXPECT_FALSE(event.boundary);
    EXPECT_FALSE(event.isEnabled);
}

TEST(UserActivityEvents, ScheduledTaskCopiesItsAction) {
    boost::uuids::uuid handler{};
    handler.data[15] = 0x42;
    const WinScheduledTaskEvent com(nullptr, kTime, 0, L"task", L"\\", true, kTime, handler);
    auto copy = cloneAs(com);
    ASSERT_EQ(copy->action.index(), 1u);
    EXPECT_EQ(std::get<boost::uuids::uuid>(copy->action), handler);
    EXPECT_EQ(copy->boundary, kTime);

    ScheduledTaskExecAction exec;
    exec.modulePath = Path(64, L"usr/bin/tool");
    exec.argument = "--run \xC3\xA9";
    const WinScheduledTaskEvent program(nullptr, kTime, 0, L"t", L"", false, std::nullopt, exec);
    copy = cloneAs(program);
    EXPECT_EQ(std::get<ScheduledTaskExecAction>(copy->action).argument, "--run \xC3\xA9");
    EXPECT_TRUE(std::get<ScheduledTaskExecAction>(copy->action).modulePath.equals(exec.modulePath));
}

TEST(UserActivityEvents, SystemApiCallBitIndex) {
    const struct {
        std::uint32_t type;
        std::uint32_t index;
    } cases[] = {{0, 0}, {5, 5}, {12, 12}, {21845, 13}, {21846, 14}};
    for (const auto& c : cases) {
        EXPECT_EQ(systemApiCallBitIndex(c.type), c.index) << c.type;
    }
    // Every named call has a place in the set, every other value none.
    for (const EnumNameEntry& entry : systemApiCallTypeNames()) {
        EXPECT_LT(systemApiCallBitIndex(static_cast<std::uint32_t>(entry.value)),
                  kSystemApiCallTypeCount);
    }
    for (const std::uint32_t type : {13u, 14u, 15u, 16u, 100u, 21844u, 21847u, 0xFFFFu}) {
        EXPECT_GE(systemApiCallBitIndex(type), 16u) << type;
    }
}

TEST(UserActivityEvents, UsbInterfaceTextSplitsIntoTwoTrimmedLowerCaseParts) {
    const struct {
        const wchar_t* text;
        const wchar_t* name;
        const wchar_t* path;
    } cases[] = {
        {L"Mass Storage : IOService:/AppleACPI", L"", L""},
        {L"  Mass Storage :  /Dev/Disk4 ", L"mass storage", L"/dev/disk4"},
        {L"HID:/dev/hid0", L"hid", L"/dev/hid0"},
        {L":", L"", L""},
        {L"no separator", L"", L""},
        {L"", L"", L""},
        {L"\tAudio\t:\tPath\n", L"audio", L"path"},
    };
    for (const auto& c : cases) {
        const auto interface = splitUsbInterface(c.text);
        EXPECT_EQ(interface.name, c.name) << std::wstring(c.text).size();
        EXPECT_EQ(interface.path, c.path) << std::wstring(c.text).size();
    }
}

TEST(UserActivityEvents, UsbDeviceKeepsItsDescription) {
    EXPECT_TRUE(isEmptyVendorAndProduct({0, 0}));
    EXPECT_FALSE(isEmptyVendorAndProduct({0x46d, 0}));
    EXPECT_FALSE(isEmptyVendorAndProduct({0, 0xc52b}));

    USBDeviceInfo device;
    device.deviceName = L"Receiver";
    device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{0x46d, 0xc52b};
    device.interfaces = {{L"hid", L"/dev/hid0"}, {L"audio", L"/dev/a0"}};
    const USBMountEvent event(nullptr, kTime, 1, device);
    auto copy = cloneAs(event);
    EXPECT_EQ(copy->eventType, 1);
    EXPECT_EQ(copy->deviceName, L"Receiver");
    EXPECT_EQ(copy->vendorAndProduct, device.vendorAndProduct);
    EXPECT_FALSE(copy->bluetoothAddress);
    EXPECT_EQ(copy->interfaces, device.interfaces);
}

TEST(UserActivityEvents, EqualScriptTextsShareOneInternedEntryUntilTheLastHolderGoes) {
    // Large enough to be counted at once rather than left in the per-thread pending sum.
    const std::wstring text(5000, L'x');
    const std::uint64_t bytes = text.capacity() * sizeof(wchar_t);
    const std::uint64_t before = scriptContentBytes();
    auto first = std::make_unique<AmsiTriggerEvent>(nullptr, kTime, std::wstring(L"app"),
                                                    std::wstring(L"a.ps1"), std::wstring(text),
                                                    UniqueModuleIdentifier());
    auto second = std::make_unique<AmsiTriggerEvent>(nullptr, kTime, std::wstring(L"app"),
                                                     std::wstring(L"b.ps1"), std::wstring(text),
                                                     UniqueModuleIdentifier());
    EXPECT_EQ(&first->scriptContentText(), &second->scriptContentText());
    const std::uint64_t whileHeld = scriptContentBytes() - before;
    EXPECT_GE(whileHeld, bytes);
    EXPECT_LT(whileHeld, 2 * bytes);  // counted once

    auto copy = cloneAs(*first);
    EXPECT_EQ(&copy->scriptContentText(), &first->scriptContentText());
    first.reset();
    second.reset();
    EXPECT_EQ(copy->scriptContentText(), text);
    copy.reset();
    // The entry is erased and its bytes returned; only small pending sums may remain.
    const auto after = static_cast<std::int64_t>(scriptContentBytes() - before);
    EXPECT_LT(after, 1024);
    EXPECT_GT(after, -1024);

    const AmsiTriggerEvent other(nullptr, kTime, std::wstring(L"app"), std::wstring(L"c"),
                                 std::wstring(L"other script"), UniqueModuleIdentifier());
    EXPECT_EQ(other.scriptContentText(), L"other script");
    EXPECT_EQ(other.scriptName, L"c");
}

TEST(UserActivityEvents, NameTables) {
    EXPECT_EQ(findEnumName(userActivityTypeNames(), 5), "UserAddedToGroup");
    EXPECT_EQ(findEnumName(userActivityTypeNames(), 8), "UserRemoved");
    EXPECT_FALSE(findEnumName(userActivityTypeNames(), 0));
    EXPECT_EQ(findEnumName(serviceActivityTypeNames(), 1), "Start");
    EXPECT_EQ(findEnumName(scheduledTaskActivityTypeNames(), 0), "Create");
    EXPECT_EQ(findEnumName(usbEventTypeNames(), 1), "DeviceDisconnected");
    EXPECT_EQ(findEnumName(systemApiCallTypeNames(), 21846), "SocketFilterAttached");
    EXPECT_EQ(findEnumName(behavioralEventTypeNames(), 9), "BlobDetection");
    EXPECT_EQ(enumValueFromName(systemApiCallTypeNames(), "credread", false), 10);
    EXPECT_EQ(systemApiCallTypeNames().size(), kSystemApiCallTypeCount);
    EXPECT_EQ(behavioralEventTypeNames().size(), 10u);
}

TEST(UserActivityEvents, ServiceAndTransferEventsKeepTheirArguments) {
    const auto serviceProcess = test_support::makeProcess(9);
    const WinServicesActivityEvent service(nullptr, kTime, 0, L"svc", 16, 2,
                                           Path(64, L"usr/sbin/svc"), UniqueModuleIdentifier(),
                                           serviceProcess);
    auto copy = cloneAs(service);
    EXPECT_EQ(copy->serviceName, L"svc");
    EXPECT_EQ(copy->serviceType, 16);
    EXPECT_EQ(copy->serviceLoadType, 2);
    EXPECT_EQ(copy->moduleId, 0);
    EXPECT_EQ(copy->serviceProcess, serviceProcess);
    EXPECT_EQ(WinServicesActivityEvent(nullptr, kTime, 1).serviceType, 0);

    const BitsJobAddFileEvent job(nullptr, kTime, UserInfo{L"bob", L"", L"S-1-5-21-1", 1},
                                  std::wstring(L"update"), 3, Path(64, L"tmp/a"),
                                  Path(0, L"https://host/a"));
    auto jobCopy = cloneAs(job);
    EXPECT_EQ(jobCopy->jobOwner.sid, L"S-1-5-21-1");
    EXPECT_EQ(jobCopy->jobTitle, L"update");
    EXPECT_EQ(jobCopy->fileCount, 3u);

    VolumeShadowCopyInfo shadow;
    shadow.shadowId.data[0] = 1;
    shadow.providerName = L"provider";
    auto shadowCopy = cloneAs(VolumeShadowCopyDeleteEvent(nullptr, kTime, shadow));
    EXPECT_EQ(shadowCopy->shadowId, shadow.shadowId);
    EXPECT_EQ(shadowCopy->providerName, L"provider");
}
