// Descriptions of user, script, WMI, service, task, disk, transfer, shadow-copy and device
// events: the items each builder appends, case by case.

#include "ETWMonitorCommon/events/EventDescriptionsActivity.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/events/DescriptionTestSupport.h"
#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "support/ProcessTestSupport.h"

namespace {

using description_test::describe;
using description_test::text;
using event_samples::kTime;

DescriptionItem linkTo(const std::shared_ptr<ProcessInfo>& process) {
    return processLinkOf(process.get());
}

UserInfo user(const wchar_t* name, const wchar_t* sid = L"S-1-5-21-7") {
    return UserInfo{name, L"", sid, 1};
}

// Appends to what is there.
TEST(ActivityDescriptions, AppendToAnExistingList) {
    EventDescription description{text("before")};
    UserLogonActivityEvent logon(nullptr, kTime, 1);
    logon.targetUser = user(L"bob");
    describeUserLogonActivityEvent(description, logon);
    EXPECT_EQ(description, (EventDescription{text("before"), text("bob")}));

    logon.targetUser = user(L"");
    EXPECT_EQ(describe(logon, describeUserLogonActivityEvent), EventDescription{text("")});
}

TEST(ActivityDescriptions, RemoteLogonNamesUserAndEndpoint) {
    const struct {
        const wchar_t* user;
        std::optional<std::wstring> address;  // text of an endpoint; L"" for one without IP
        std::optional<std::wstring> hostName;
        const char* expected;
    } cases[] = {
        {L"", L"10.0.0.1:3389", std::nullopt, "10.0.0.1:3389"},
        {L"alice", L"10.0.0.1:3389", L"ws1", "alice (10.0.0.1:3389)"},
        {L"alice", L"[2001:db8::1]:22", std::nullopt, "alice ([2001:db8::1]:22)"},
        {L"alice", std::nullopt, L"ws1", "alice (ws1)"},
        {L"", std::nullopt, L"ws1", "ws1"},
        {L"alice", std::nullopt, std::nullopt, "alice"},
        {L"", std::nullopt, std::nullopt, ""},
        // An address without IP gives no endpoint text, and the host name is not looked at.
        {L"alice", L"", L"ws1", "alice"},
        {L"alice", std::nullopt, L"", "alice"},
    };
    for (const auto& c : cases) {
        UserRemoteLogonActivityEvent event(nullptr, kTime, 1);
        event.targetUser = user(c.user);
        if (c.address) {
            event.address = c.address->empty() ? IpEndpoint{} : *ipEndpointFromText(*c.address);
        }
        event.hostName = c.hostName;
        EXPECT_EQ(describe(event, describeUserRemoteLogonActivityEvent),
                  EventDescription{text(c.expected)})
            << c.expected;
    }
}

TEST(ActivityDescriptions, UserManagementAndGroupMembership) {
    UserManagementActivityEvent management(nullptr, kTime, 7);
    management.targetUser = user(L"alice");
    management.doneByUser = user(L"root");
    EXPECT_EQ(describe(management, describeUserManagementActivityEvent),
              EventDescription{text("alice by root")});
    // A name that is no UTF-32 text empties the whole item, not just its own part.
    management.targetUser.userName = std::wstring(L"al") + static_cast<wchar_t>(0x110000);
    EXPECT_EQ(describe(management, describeUserManagementActivityEvent),
              EventDescription{text("")});

    const struct {
        std::uint32_t type;
        const wchar_t* name;
        const char* expected;
    } cases[] = {
        {5, L"alice", "alice to admin\xc3\xa9s by root"},
        {6, L"alice", "alice from admin\xc3\xa9s by root"},
        {1, L"alice", "alice from admin\xc3\xa9s by root"},
        {5, L"", "S-1-5-21-7 to admin\xc3\xa9s by root"},
    };
    for (const auto& c : cases) {
        UserInGroupManagementActivityEvent event(nullptr, kTime, c.type);
        event.targetUser = user(c.name);
        event.doneByUser = user(L"root");
        event.groupName = L"admin\u00e9s";
        EXPECT_EQ(describe(event, describeUserInGroupManagementActivityEvent),
                  EventDescription{text(c.expected)})
            << c.expected;
    }
}

TEST(ActivityDescriptions, ScriptContentIsCutAt5000Characters) {
    const struct {
        std::size_t length;
        std::size_t shown;
        bool cut;
    } cases[] = {{0, 0, false},
                 {4999, 4999, false},
                 {5000, 5000, false},
                 {5001, 5000, true},
                 {12000, 5000, true}};
    for (const auto& c : cases) {
        // A two-byte UTF-8 character shows that characters are counted, not bytes.
        const AmsiTriggerEvent event(nullptr, kTime, std::wstring(L"app"), std::wstring(L"s"),
                                     std::wstring(c.length, L'\u00e9'), UniqueModuleIdentifier());
        std::string expected;
        for (std::size_t i = 0; i < c.shown; ++i) {
            expected += "\xc3\xa9";
        }
        if (c.cut) {
            expected += "...";
        }
        EXPECT_EQ(describe(event, describeAmsiTriggerEvent), EventDescription{text(expected)})
            << c.length;
    }
}

TEST(ActivityDescriptions, WmiPersistenceNamesWhoSetItUp) {
    WmiPersistenceEvent event(nullptr, kTime);
    event.query = L"SELECT * FROM __InstanceModificationEvent";
    event.handler = L"cmd.exe /c evil";
    EXPECT_EQ(describe(event, describeWmiPersistenceEvent),
              EventDescription{text("on \"SELECT * FROM __InstanceModificationEvent\" invoke "
                                    "\"cmd.exe /c evil\". Set by nobody")});
    event.triggeringUser = user(L"");
    EXPECT_EQ(describe(event, describeWmiPersistenceEvent),
              EventDescription{text("on \"SELECT * FROM __InstanceModificationEvent\" invoke "
                                    "\"cmd.exe /c evil\". Set by ")});
    event.triggeringUser = user(L"mallory");
    const auto description = describe(event, describeWmiPersistenceEvent);
    ASSERT_EQ(description.size(), 1u);
    EXPECT_TRUE(std::get<std::string>(description[0]).ends_with("\". Set by mallory"));
}

TEST(ActivityDescriptions, WmiExecutionNamesClientTargetAndCall) {
    const auto client = test_support::makeProcess(20, L"/usr/bin/client");
    const auto target = test_support::makeProcess(30, L"/usr/bin/target");
    const DescriptionItem call = text("Win32_Process.Create \"calc.exe\"");
    const struct {
        bool withClient;
        bool isLocal;
        const wchar_t* machine;
        bool withTarget;
        EventDescription expected;
    } cases[] = {
        {false, true, L"", true, {linkTo(target), text(" invoked through: "), call}},
        {false, true, L"remote.example", true, {linkTo(target), text(" invoked through: "), call}},
        {true,
         false,
         L"remote.example",
         true,
         {linkTo(client), text("@remote.example"), text(" invoked "), linkTo(target),
          text(" through: "), call}},
        {false, false, L"remote.example", false, {text("remote.example"), text(" invoked "), call}},
        {true, true, L"remote.example", false, {linkTo(client), text(" invoked "), call}},
        {false, false, L"", false, {call}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const WmiExecutionEvent event(nullptr, kTime, L"Win32_Process", L"Create", L"calc.exe",
                                      c.isLocal, c.machine, c.withClient ? client : nullptr,
                                      c.withTarget ? target : nullptr);
        EventDescription description{text("kept")};
        describeWmiExecutionEvent(description, event);
        EventDescription expected{text("kept")};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(description, expected) << i;
    }
}

TEST(ActivityDescriptions, WmiQueryNamesClientAndQuery) {
    const auto client = test_support::makeProcess(20, L"/usr/bin/client");
    EXPECT_EQ(describe(WmiQueryEvent(nullptr, kTime, L"SELECT 1", true, L"host", nullptr),
                       describeWmiQueryEvent),
              EventDescription{text("query \"SELECT 1\"")});
    EXPECT_EQ(describe(WmiQueryEvent(nullptr, kTime, L"SELECT 1", false, L"host", client),
                       describeWmiQueryEvent),
              (EventDescription{linkTo(client), text("@host"), text(" invoked "),
                                text("query \"SELECT 1\"")}));
}

TEST(ActivityDescriptions, ServicesByActivityType) {
    const auto serviceProcess = test_support::makeProcess(40, L"/usr/sbin/svcd");
    const Path module(64, L"/usr/sbin/svcd");
    WinServicesActivityEvent install(nullptr, kTime, 0, L"svc", 16, 2, Path(module),
                                     UniqueModuleIdentifier(), serviceProcess);
    install.moduleId = 991;
    EXPECT_EQ(
        describe(install, describeWinServicesActivityEvent),
        (EventDescription{text("\"svc\" installed ("), ModuleLink(991, 0, module), text(")")}));

    const WinServicesActivityEvent start(nullptr, kTime, 1, L"svc", 16, 2, Path(module),
                                         UniqueModuleIdentifier(), serviceProcess);
    EXPECT_EQ(describe(start, describeWinServicesActivityEvent),
              (EventDescription{text("\"svc\" started as "), linkTo(serviceProcess)}));
    const WinServicesActivityEvent startUnknown(nullptr, kTime, 1);
    EXPECT_EQ(describe(startUnknown, describeWinServicesActivityEvent),
              (EventDescription{text("\"\" started as "), text("Unknown")}));

    for (const std::int32_t type : {2, -1}) {
        EXPECT_TRUE(describe(WinServicesActivityEvent(nullptr, kTime, type, L"svc", 0, 0, Path(),
                                                      UniqueModuleIdentifier(), serviceProcess),
                             describeWinServicesActivityEvent)
                        .empty());
    }
}

TEST(ActivityDescriptions, ScheduledTasksShowTheProgramTheyRun) {
    boost::uuids::uuid handler{};
    handler.data[0] = 1;
    EXPECT_EQ(describe(WinScheduledTaskEvent(nullptr, kTime, 0, L"nightly", L"\\", true,
                                             std::nullopt, handler),
                       describeWinScheduledTaskEvent),
              EventDescription{text("task \"nightly\" added")});

    ScheduledTaskExecAction exec;
    exec.modulePath = Path(64, L"/usr/local/bin/job");
    exec.moduleId = 12;
    EXPECT_EQ(describe(WinScheduledTaskEvent(nullptr, kTime, 0, L"nightly", L"\\", true,
                                             std::nullopt, exec),
                       describeWinScheduledTaskEvent),
              (EventDescription{text("task \"nightly\" added"), text(" ("),
                                ModuleLink(12, 0, exec.modulePath), text(")")}));
}

TEST(ActivityDescriptions, DiskTransferAndShadowCopy) {
    EXPECT_EQ(describe(WinVirtualDiskMountedEvent(nullptr, kTime, Path(64, L"/tmp/disk.dmg")),
                       describeWinVirtualDiskMountedEvent),
              EventDescription{text("(\"/tmp/disk.dmg\")")});

    const BitsJobAddFileEvent job(nullptr, kTime, user(L"bob"), std::wstring(L"job"), 1,
                                  Path(64, L"/tmp/local.bin"), Path(64, L"/remote/file.bin"));
    EXPECT_EQ(describe(job, describeBitsJobAddFileEvent),
              EventDescription{text("/remote/file.bin was copied to /tmp/local.bin")});

    VolumeShadowCopyInfo shadow;
    const char kId[] = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
    shadow.shadowId = utils::uuidFromString(kId, sizeof(kId) - 1);
    EXPECT_EQ(describe(VolumeShadowCopyDeleteEvent(nullptr, kTime, shadow),
                       describeVolumeShadowCopyDeleteEvent),
              EventDescription{
                  text("shadow copy \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\" has been removed")});
}

TEST(ActivityDescriptions, UsbDevicesInTwoToFourItems) {
    USBDeviceInfo device;
    device.deviceName = L"Unifying r\u00e9cepteur";
    device.className = L"hid";
    EXPECT_EQ(describe(USBMountEvent(nullptr, kTime, 0, device), describeUSBMountEvent),
              (EventDescription{text("PnP device \"UNIFYING R\xc3\xa9"
                                     "CEPTEUR\" (Class: \"HID\""),
                                text(") has been connected")}));

    device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{0x46d, 0xc52b};
    device.bluetoothAddress = L"a4:83:e7:0f:aa:bb";
    EXPECT_EQ(describe(USBMountEvent(nullptr, kTime, 1, device), describeUSBMountEvent),
              (EventDescription{text("PnP device \"UNIFYING R\xc3\xa9"
                                     "CEPTEUR\" (Class: \"HID\""),
                                text(", VendorId: 0x046d, ProductId: 0xc52b"),
                                text(", Bluetooth Address: a4:83:e7:0f:aa:bb"),
                                text(") has been disconnected")}));

    device.bluetoothAddress.reset();
    device.vendorAndProduct = USBDeviceInfo::VendorAndProduct{0, 0x12345};
    const auto description =
        describe(USBMountEvent(nullptr, kTime, 7, device), describeUSBMountEvent);
    ASSERT_EQ(description.size(), 3u);
    EXPECT_EQ(description[1], text(", VendorId: 0x0000, ProductId: 0x12345"));
    EXPECT_EQ(description[2], text(") has been disconnected"));
}

}  // namespace
