// Service, scheduled-task, user-activity, WMI, device and system-call packets through the
// parser: which events leave it and what they say.

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/ParserStreamSupport.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/IKnownPathsProvider.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "support/MockReporting.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string activityText(const std::wstring& text) {
    return utils::wideToUtf8(text);
}

std::string activityUser(const UserInfo& user) {
    return activityText(user.sid) + "=" + activityText(user.userName) + "/" +
           std::to_string(user.sidNameUse);
}

// One line per event:
// "service:<activity>:<pid>:<name>:<file>:<servicePid>",
// "task:<pid>:<location>|<name>:<enabled>:<boundary us>:<exec file|com uuid>",
// "logon:<type>:<logonType>:<target>:<doneBy>:<auth>:<elevated>[:remote:<host>:<address>]",
// "users:<type>:<target>:<doneBy>", "group:<type>:<group>:<target>:<doneBy>",
// "wmi-persist:<filter>:<consumer>:<query>:<handler>:<user?>",
// "wmi-exec:<class>:<client pid>:<target pid>", "wmi-query:<query>:<client pid>",
// "vhd:<pid>:<file>", "bits:<pid>:<owner>:<title>:<count>:<local file>",
// "usb:<type>:<device>:<class>:<vendor/product>:<bt>:<name=path,...>", "api:<pid>:<kind>".
class ActivityTranscript : public IEventsConsumer {
public:
    bool consume(BaseEvent* event) override {
        const std::string pid = event->process ? std::to_string(event->process->pid) : "-";
        if (auto* service = dynamic_cast<WinServicesActivityEvent*>(event)) {
            lines.push_back(
                "service:" + std::to_string(service->activityType) + ":" + pid + ":" +
                activityText(service->serviceName) + ":" +
                activityText(service->modulePath.fileNameW()) + ":" +
                (service->serviceProcess ? std::to_string(service->serviceProcess->pid) : "-"));
        } else if (auto* task = dynamic_cast<WinScheduledTaskEvent*>(event)) {
            std::string action;
            if (const auto* exec = std::get_if<ScheduledTaskExecAction>(&task->action)) {
                action = activityText(exec->modulePath.fileNameW()) + " " + exec->argument;
            } else {
                action = boost::uuids::to_string(std::get<boost::uuids::uuid>(task->action));
            }
            lines.push_back(
                "task:" + pid + ":" + activityText(task->taskLocation) + "|" +
                activityText(task->taskName) + ":" + std::to_string(task->isEnabled) + ":" +
                (task->boundary ? std::to_string(task->boundary->time_since_epoch().count())
                                : "-") +
                ":" + action);
        } else if (auto* logon = dynamic_cast<UserLogonActivityEvent*>(event)) {
            std::string line =
                "logon:" + std::to_string(logon->type) + ":" + std::to_string(logon->logonType) +
                ":" + activityUser(logon->targetUser) + ":" + activityUser(logon->doneByUser) +
                ":" + activityText(logon->authPackageName) + ":" +
                std::to_string(logon->elevatedToken);
            if (auto* remote = dynamic_cast<UserRemoteLogonActivityEvent*>(event)) {
                line += ":remote:" + activityText(remote->hostName.value_or(L"-")) + ":" +
                        (remote->address ? ipEndpointToString(*remote->address, true).value_or("?")
                                         : "-");
            }
            lines.push_back(line);
        } else if (auto* group = dynamic_cast<UserInGroupManagementActivityEvent*>(event)) {
            lines.push_back("group:" + std::to_string(group->type) + ":" +
                            activityText(group->groupSid) + "=" + activityText(group->groupName) +
                            ":" + activityUser(group->targetUser) + ":" +
                            activityUser(group->doneByUser));
        } else if (auto* users = dynamic_cast<UserManagementActivityEvent*>(event)) {
            lines.push_back("users:" + std::to_string(users->type) + ":" +
                            activityUser(users->targetUser) + ":" +
                            activityUser(users->doneByUser));
        } else if (auto* persist = dynamic_cast<WmiPersistenceEvent*>(event)) {
            lines.push_back("wmi-persist:" + activityText(persist->eventFilterName) + ":" +
                            activityText(persist->eventConsumerName) + ":" +
                            activityText(persist->query) + ":" + activityText(persist->handler) +
                            ":" + (persist->triggeringUser ? "user" : "-"));
        } else if (auto* exec = dynamic_cast<WmiExecutionEvent*>(event)) {
            lines.push_back("wmi-exec:" + activityText(exec->className) + ":" +
                            (exec->clientProcess ? std::to_string(exec->clientProcess->pid) : "-") +
                            ":" +
                            (exec->targetProcess ? std::to_string(exec->targetProcess->pid) : "-"));
        } else if (auto* query = dynamic_cast<WmiQueryEvent*>(event)) {
            lines.push_back(
                "wmi-query:" + activityText(query->query) + ":" +
                (query->clientProcess ? std::to_string(query->clientProcess->pid) : "-"));
        } else if (auto* vhd = dynamic_cast<WinVirtualDiskMountedEvent*>(event)) {
            lines.push_back("vhd:" + pid + ":" + activityText(vhd->path.fileNameW()));
        } else if (auto* bits = dynamic_cast<BitsJobAddFileEvent*>(event)) {
            lines.push_back("bits:" + pid + ":" + activityText(bits->jobOwner.userName) + ":" +
                            activityText(bits->jobTitle) + ":" + std::to_string(bits->fileCount) +
                            ":" + activityText(bits->localPath.fileNameW()));
        } else if (auto* usb = dynamic_cast<USBMountEvent*>(event)) {
            std::string line = "usb:" + std::to_string(usb->eventType) + ":" +
                               activityText(usb->deviceName) + ":" + activityText(usb->className) +
                               ":";
            line += usb->vendorAndProduct ? std::to_string(usb->vendorAndProduct->vendorId) + "/" +
                                                std::to_string(usb->vendorAndProduct->productId)
                                          : "-";
            line += ":" + activityText(usb->bluetoothAddress.value_or(L"-")) + ":";
            for (const auto& item : usb->interfaces) {
                line += activityText(item.name) + "=" + activityText(item.path) + ",";
            }
            lines.push_back(line);
        } else if (auto* api = dynamic_cast<SystemApiCallEvent*>(event)) {
            lines.push_back("api:" + pid + ":" + std::to_string(api->type));
        }
        return true;
    }
    bool finish() override { return true; }

    std::vector<std::string> lines;
};

struct ActivityAttribute {
    std::uint32_t id;
    std::variant<std::uint32_t, std::uint64_t, std::string> value;
};
ActivityAttribute dw(std::uint32_t id, std::uint32_t value) {
    return {id, value};
}
ActivityAttribute qw(std::uint32_t id, std::uint64_t value) {
    return {id, value};
}
ActivityAttribute tx(std::uint32_t id, std::string value) {
    return {id, std::move(value)};
}

class ActivityStream : public ::testing::Test {
protected:
    void SetUp() override {
        parser = std::make_unique<RawPacketsParser>(
            &reporting, &transcript, nullptr, nullptr, &knownPaths, nullptr, nullptr, nullptr,
            RawPacketsParser::Configuration{}, false, false, true, 4321, nullptr,
            [this] { return steady; }, std::make_unique<StandingClockOsEnv>());
    }
    void feed(std::uint32_t eventType, const std::vector<ActivityAttribute>& attributes) {
        CRawPacket packet;
        packet.AddAttributeDword(hv::ATT_EVENT_TYPE, eventType);
        for (const ActivityAttribute& attribute : attributes) {
            if (const auto* dword = std::get_if<std::uint32_t>(&attribute.value)) {
                packet.AddAttributeDword(attribute.id, *dword);
            } else if (const auto* qword = std::get_if<std::uint64_t>(&attribute.value)) {
                packet.AddAttributeQword(attribute.id, *qword);
            } else {
                const std::string& text = std::get<std::string>(attribute.value);
                const std::u16string wide(text.begin(), text.end());
                packet.AddAttributeString(attribute.id, wide.c_str());
            }
        }
        parser->process(CRawPacket(packet.GetData(), packet.GetLength()));
    }
    void create(std::uint32_t pid, std::uint32_t creator = 1) {
        feed(hv::EVENT_PROCESS_CREATE_PROCESS,
             {dw(hv::ATT_PROCESS_PID, creator), dw(hv::ATT_PROCESS_TARGET_PID, pid),
              tx(hv::ATT_PROCESS_PATH, "/usr/bin/tool"), qw(hv::ATT_TIMESTAMP, 1000)});
    }
    std::vector<std::string> take() { return std::exchange(transcript.lines, {}); }
    std::size_t count(int level, const std::string& text) const {
        std::size_t found = 0;
        for (const auto& [lineLevel, message] : reporting.lines) {
            found += lineLevel == level && message.find(text) != std::string::npos ? 1 : 0;
        }
        return found;
    }

    RecordingReporting reporting;
    ActivityTranscript transcript;
    DummyIKnownPathsProvider knownPaths;
    RawPacketsParser::SteadyTime steady{std::chrono::seconds(100)};
    std::unique_ptr<RawPacketsParser> parser;
};

// ---- Services and scheduled tasks ----

TEST_F(ActivityStream, ServiceStartsNameTheProgramAndNeedTheServiceProcess) {
    create(10);
    create(20);
    for (const char* commandLine :
         {"\"C:\\Program Files\\Svc\\svc.exe\" -k netsvcs", "C:\\Windows\\svc.exe -k x"}) {
        feed(hv::EVENT_ETW_SERVICE_STARTED,
             {tx(hv::ATT_SERVICE_START_FILE_NAME, commandLine),
              dw(hv::ATT_SERVICE_START_CLIENT_PROCESS_ID, 10),
              dw(hv::ATT_SERVICE_START_SERVICE_PROCESS_ID, 20),
              tx(hv::ATT_SERVICE_START_SERVICE_NAME, "MySvc"),
              dw(hv::ATT_SERVICE_START_START_TYPE, 2), dw(hv::ATT_SERVICE_START_SERVICE_TYPE, 16)});
    }
    EXPECT_THAT(take(),
                ElementsAre("service:1:10:mysvc:svc.exe:20", "service:1:10:mysvc:svc.exe:20"));

    // The service's own process is unknown once the wait gave up: only a Debug line.
    feed(hv::EVENT_ETW_SERVICE_STARTED,
         {tx(hv::ATT_SERVICE_START_FILE_NAME, "svc.exe"),
          dw(hv::ATT_SERVICE_START_CLIENT_PROCESS_ID, 10),
          dw(hv::ATT_SERVICE_START_SERVICE_PROCESS_ID, 77),
          tx(hv::ATT_SERVICE_START_SERVICE_NAME, "x"), dw(hv::ATT_SERVICE_START_START_TYPE, 2),
          dw(hv::ATT_SERVICE_START_SERVICE_TYPE, 16)});
    parser->stop();
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_EQ(
        count(ReportingLevelDebug, "Cannot find service process for WindowsServiceStarted event"),
        1u);
}

TEST_F(ActivityStream, AServiceInstalledWithoutActingProcessIsTheSystems) {
    feed(hv::EVENT_ETW_SERVICE_INSTALLED,
         {tx(hv::ATT_SERVICE_FILE_NAME, "\"C:\\Svc\\New Svc.exe\" /run"),
          tx(hv::ATT_SERVICE_NAME, "NewSvc"), dw(hv::ATT_SERVICE_TYPE, 16),
          dw(hv::ATT_SERVICE_START_TYPE, 3)});
    EXPECT_THAT(take(), ElementsAre("service:0:4:newsvc:new svc.exe:-"));
    // The type attributes are required.
    feed(hv::EVENT_ETW_SERVICE_INSTALLED,
         {tx(hv::ATT_SERVICE_FILE_NAME, "svc.exe"), tx(hv::ATT_SERVICE_NAME, "x")});
    EXPECT_THAT(take(), IsEmpty());
}

// Task definitions in the Task Scheduler 1.2 schema.
std::string taskXml(const std::string& settings, const std::string& triggers,
                    const std::string& actions) {
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           "<Task version=\"1.2\" "
           "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           "  <!-- registered by a test -->\n"
           "  <RegistrationInfo><Author>CORP\\admin</Author></RegistrationInfo>\n"
           "  <Triggers>" +
           triggers + "</Triggers>\n  <Settings>" + settings +
           "</Settings>\n  <Actions Context=\"Author\">" + actions + "</Actions>\n</Task>\n";
}

const std::string kTaskExec =
    "<Exec><Command>C:\\Tools\\Run.exe</Command><Arguments>--all</Arguments>"
    "<WorkingDirectory>C:\\Tools</WorkingDirectory></Exec>";
const std::string kTaskCom =
    "<ComHandler><ClassId>{A6BA00FE-40E8-477C-B713-C64A14F18ADB}</ClassId></ComHandler>";

TEST_F(ActivityStream, TaskDefinitionsGiveEnabledStateBoundaryAndAction) {
    struct Case {
        const char* what;
        std::string xml;
        std::string expected;  // empty: no event
    };
    // 2024-01-02 02:04:05 UTC
    const std::string utc = "1704161045000000";
    const std::string utcPlusOne = "1704164645000000";
    const Case cases[] = {
        {"time trigger with offset",
         taskXml("<Enabled>true</Enabled>",
                 "<TimeTrigger><StartBoundary>2024-01-02T03:04:05+01:00</StartBoundary>"
                 "</TimeTrigger>",
                 kTaskExec),
         "1:" + utc + ":run.exe --all"},
        {"19 characters are UTC",
         taskXml("",
                 "<TimeTrigger><StartBoundary>2024-01-02T03:04:05"
                 "</StartBoundary></TimeTrigger>",
                 kTaskExec),
         "1:" + utcPlusOne + ":run.exe --all"},
        {"unreadable calendar falls through",
         taskXml("",
                 "<CalendarTrigger><StartBoundary>soon</StartBoundary></CalendarTrigger>"
                 "<TimeTrigger><StartBoundary>2024-01-02T03:04:05+01:00</StartBoundary>"
                 "</TimeTrigger>",
                 kTaskExec),
         "1:" + utc + ":run.exe --all"},
        {"False is not false", taskXml("<Enabled>False</Enabled>", "", kTaskExec),
         "1:-:run.exe --all"},
        {"false disables", taskXml("<Enabled>false</Enabled>", "", kTaskExec), "0:-:run.exe --all"},
        {"COM handler wins over Exec", taskXml("", "", kTaskExec + kTaskCom),
         "1:-:a6ba00fe-40e8-477c-b713-c64a14f18adb"},
        {"class id not a UUID", taskXml("", "", "<ComHandler><ClassId>nope</ClassId></ComHandler>"),
         ""},
        {"all-zero class id",
         taskXml("", "",
                 "<ComHandler><ClassId>{00000000-0000-0000-0000-000000000000}</ClassId>"
                 "</ComHandler>"),
         ""},
        {"no action", taskXml("", "", ""), ""},
        {"not XML", "<Task><Actions>", ""},
        {"no Task element", "<Job/>", ""},
    };
    for (const Case& c : cases) {
        feed(hv::EVENT_ETW_SCHEDULED_TASK_CREATED,
             {tx(hv::ATT_SCHEDULED_TASK_CONTENT, c.xml),
              tx(hv::ATT_SCHEDULED_TASK_NAME, "\\Microsoft\\Windows\\Defrag\\ScheduledDefrag")});
        const auto lines = take();
        if (c.expected.empty()) {
            EXPECT_THAT(lines, IsEmpty()) << c.what;
        } else {
            EXPECT_THAT(lines, ElementsAre("task:4:\\microsoft\\windows\\defrag|scheduleddefrag:" +
                                           c.expected))
                << c.what;
        }
    }
}

TEST_F(ActivityStream, TaskLocationsAndTheReportingProcess) {
    create(10);
    create(11, 10);
    const std::string xml = taskXml("", "", kTaskExec);
    for (const char* name : {"\\MyTask", "MyTask"}) {
        feed(hv::EVENT_ETW_SCHEDULED_TASK_CREATED,
             {tx(hv::ATT_SCHEDULED_TASK_CONTENT, xml), tx(hv::ATT_SCHEDULED_TASK_NAME, name)});
    }
    // Both pids from the packet, and the reporter's parent matches: the parent is named.
    feed(hv::EVENT_ETW_SCHEDULED_TASK_CREATED,
         {dw(hv::ATT_PROCESS_PID, 11), dw(hv::ATT_PROCESS_PARENT_PID, 10),
          tx(hv::ATT_SCHEDULED_TASK_CONTENT, xml), tx(hv::ATT_SCHEDULED_TASK_NAME, "\\A\\B")});
    // Only one of the two pids: the system's.
    feed(hv::EVENT_ETW_SCHEDULED_TASK_CREATED,
         {dw(hv::ATT_PROCESS_PID, 11), tx(hv::ATT_SCHEDULED_TASK_CONTENT, xml),
          tx(hv::ATT_SCHEDULED_TASK_NAME, "\\A\\B")});
    EXPECT_THAT(
        take(),
        ElementsAre("task:4:\\|mytask:1:-:run.exe --all", "task:4:\\|mytask:1:-:run.exe --all",
                    "task:10:\\a|b:1:-:run.exe --all", "task:4:\\a|b:1:-:run.exe --all"));
}

// ---- User activity ----

TEST_F(ActivityStream, AccountNamesComeFromThePacketAndTheCache) {
    create(10);
    const auto logoff = [this] {
        feed(hv::EVENT_USER_ACTIVITY_LOGON,
             {dw(hv::ATT_PROCESS_PID, 10), dw(hv::ATT_EVENT_SUBTYPE, 2),
              dw(hv::ATT_USER_ACTIVITY_TYPE, 2),
              tx(hv::ATT_USER_ACTIVITY_TARGET_SID, "S-1-5-21-7")});
    };
    const auto manage = [this](std::uint32_t type) {
        feed(hv::EVENT_USER_ACTIVITY_USERS_MANAGEMENT,
             {dw(hv::ATT_PROCESS_PID, 10), dw(hv::ATT_EVENT_SUBTYPE, type),
              tx(hv::ATT_USER_ACTIVITY_TARGET_SID, "S-1-5-21-7"),
              tx(hv::ATT_USER_ACTIVITY_TARGET_USER_NAME, "Bob"),
              tx(hv::ATT_USER_ACTIVITY_TARGET_DOMAIN_NAME, "CORP"),
              tx(hv::ATT_USER_ACTIVITY_SUBJECT_SID, "S-1-5-18")});
    };
    logoff();
    manage(7);
    logoff();
    manage(8);
    logoff();
    EXPECT_THAT(take(), ElementsAre("logon:2:2:S-1-5-21-7=/1:=/0::0",
                                    "users:7:S-1-5-21-7=corp\\bob/1:S-1-5-18=/1",
                                    "logon:2:2:S-1-5-21-7=corp\\bob/1:=/0::0",
                                    "users:8:S-1-5-21-7=corp\\bob/1:S-1-5-18=/1",
                                    "logon:2:2:S-1-5-21-7=/1:=/0::0"));

    // A user name alone is kept bare; a domain alone is dropped.
    feed(hv::EVENT_USER_ACTIVITY_USERS_MANAGEMENT,
         {dw(hv::ATT_PROCESS_PID, 10), dw(hv::ATT_EVENT_SUBTYPE, 3),
          tx(hv::ATT_USER_ACTIVITY_TARGET_SID, "S-1"),
          tx(hv::ATT_USER_ACTIVITY_TARGET_USER_NAME, "Eve"),
          tx(hv::ATT_USER_ACTIVITY_SUBJECT_SID, "S-2")});
    feed(hv::EVENT_USER_ACTIVITY_USERS_MANAGEMENT,
         {dw(hv::ATT_PROCESS_PID, 10), dw(hv::ATT_EVENT_SUBTYPE, 3),
          tx(hv::ATT_USER_ACTIVITY_TARGET_SID, "S-3"),
          tx(hv::ATT_USER_ACTIVITY_TARGET_DOMAIN_NAME, "CORP"),
          tx(hv::ATT_USER_ACTIVITY_SUBJECT_SID, "S-2")});
    // An empty SID counts as missing.
    feed(hv::EVENT_USER_ACTIVITY_USERS_MANAGEMENT,
         {dw(hv::ATT_PROCESS_PID, 10), dw(hv::ATT_EVENT_SUBTYPE, 3),
          tx(hv::ATT_USER_ACTIVITY_TARGET_SID, ""), tx(hv::ATT_USER_ACTIVITY_SUBJECT_SID, "S-2")});
    EXPECT_THAT(take(), ElementsAre("users:3:S-1=eve/1:S-2=/1", "users:3:S-3=/1:S-2=/1"));
}

TEST_F(ActivityStream, RemoteLogonsCarryWorkstationAndNumericAddressOnly) {
    create(10);
    const auto login = [this](std::uint32_t logonType, const char* address, bool elevated = true) {
        std::vector<ActivityAttribute> attributes = {
            dw(hv::ATT_PROCESS_PID, 10),
            dw(hv::ATT_EVENT_SUBTYPE, 1),
            dw(hv::ATT_USER_ACTIVITY_TYPE, logonType),
            tx(hv::ATT_USER_ACTIVITY_TARGET_SID, "S-9"),
            tx(hv::ATT_USER_ACTIVITY_LOGON_AUTH_PACKAGE_NAME, "NTLM"),
            tx(hv::ATT_USER_ACTIVITY_LOGON_PROCESS_NAME, "User32"),
            tx(hv::ATT_USER_ACTIVITY_LOGON_IP_ADDRESS, address)};
        if (elevated) {
            attributes.push_back(dw(hv::ATT_USER_ACTIVITY_LOGON_ELEVATED_TOKEN, 1));
        }
        feed(hv::EVENT_USER_ACTIVITY_LOGON, attributes);
    };
    login(10, "10.1.2.3:3389");
    login(2, "10.1.2.3:3389");
    // A host name is never resolved: the logon is reported without an address.
    login(3, "localhost:445");
    login(10, "10.1.2.3:3389", false);  // the elevation flag is required
    EXPECT_THAT(take(), ElementsAre("logon:1:10:S-9=/1:=/0:ntlm:1:remote:-:10.1.2.3:3389",
                                    "logon:1:2:S-9=/1:=/0:ntlm:1",
                                    "logon:1:3:S-9=/1:=/0:ntlm:1:remote:-:-"));
}

TEST_F(ActivityStream, GroupChangesNameTheGroupTheMemberAndTheActor) {
    create(10);
    for (const bool withMember : {true, false}) {
        std::vector<ActivityAttribute> attributes = {
            dw(hv::ATT_PROCESS_PID, 10), dw(hv::ATT_EVENT_SUBTYPE, 5),
            tx(hv::ATT_USER_ACTIVITY_TARGET_SID, "S-G"),
            tx(hv::ATT_USER_ACTIVITY_TARGET_USER_NAME, "Admins"),
            tx(hv::ATT_USER_ACTIVITY_SUBJECT_SID, "S-A")};
        if (withMember) {
            attributes.push_back(tx(hv::ATT_USER_ACTIVITY_MEMBER_SID, "S-M"));
        }
        feed(hv::EVENT_USER_ACTIVITY_GROUPS_MANAGEMENT, attributes);
    }
    EXPECT_THAT(take(),
                ElementsAre("group:5:S-G=admins:S-M=/1:S-A=/1", "group:5:S-G=admins:=/0:S-A=/1"));
}

// ---- WMI ----

std::string wmiInstances(const std::string& filterLines, const std::string& consumerLines) {
    return "instance of __EventFilter\n{" + filterLines +
           "\n};\ninstance of CommandLineEventConsumer\n{" + consumerLines + "\n};";
}

TEST_F(ActivityStream, WmiSubscriptionsAreReadFromTheirObjectText) {
    create(10);
    const auto persist = [this](const std::string& reference, const std::string& instances) {
        feed(hv::EVENT_WMI_PERSISTENCE,
             {dw(hv::ATT_PROCESS_PID, 10), tx(hv::ATT_WMI_STR1, "MyFilter"),
              tx(hv::ATT_WMI_STR2, reference), tx(hv::ATT_WMI_STR3, instances)});
    };
    persist("name=\"MyConsumer\"",
            wmiInstances("\n\tQuery = \"SELECT * FROM X\";\n\tName = \"\";",
                         "\n\tExecutablePath = \"C:\\\\evil.exe\";\n\tName = \"\"x\";"));
    // The reference must match as a whole; fewer than two blocks give nothing.
    persist("a.name=\"MyConsumer\"", wmiInstances("", ""));
    persist("name=\"c\"", "instance of __EventFilter\n{\n\tQuery = \"q\";\n};");
    // Creator SIDs: only the first block's counts; an out-of-range number is logged.
    persist("name=\"c\"", wmiInstances("\n\tCreatorSID = {1, 5, 0, 0, 0, 0, 0, 5, 21};",
                                       "\n\tCreatorSID = {99999999999};"));
    persist("name=\"c\"", wmiInstances("\n\tCreatorSID = {1, 99999999999};", "\n\tName = \"n\";"));
    EXPECT_THAT(take(),
                ElementsAre("wmi-persist:myfilter:myconsumer:select * from x:c:\\\\evil.exe:-",
                            "wmi-persist:myfilter:c:::user", "wmi-persist:myfilter:c:::-"));
    EXPECT_EQ(count(ReportingLevelDebug, "Invalid SID detected: {1, 99999999999}"), 1u);
}

TEST_F(ActivityStream, WmiExecutionsAndQueriesNameKnownProcessesOnly) {
    create(10);
    create(30);
    feed(hv::EVENT_WMI_EXECUTION,
         {dw(hv::ATT_PROCESS_PID, 10), tx(hv::ATT_WMI_STR1, "Win32_Process"),
          tx(hv::ATT_WMI_STR2, "Create"), tx(hv::ATT_WMI_STR3, "calc"), tx(0x190602, "host"),
          dw(hv::ATT_WMI_ISLOCAL, 1), dw(hv::ATT_WMI_CLIENT_PID, 999),
          dw(hv::ATT_WMI_TARGET_PID, 30)});
    feed(hv::EVENT_WMI_QUERY,
         {dw(hv::ATT_PROCESS_PID, 10), tx(hv::ATT_WMI_STR1, "SELECT 1"), tx(hv::ATT_WMI_STR2, "h"),
          dw(hv::ATT_WMI_ISLOCAL, 0), dw(hv::ATT_WMI_CLIENT_PID, 30)});
    // The client machine is required.
    feed(hv::EVENT_WMI_EXECUTION,
         {dw(hv::ATT_PROCESS_PID, 10), tx(hv::ATT_WMI_STR1, "a"), tx(hv::ATT_WMI_STR2, "b"),
          tx(hv::ATT_WMI_STR3, "c"), dw(hv::ATT_WMI_ISLOCAL, 1), dw(hv::ATT_WMI_CLIENT_PID, 1),
          dw(hv::ATT_WMI_TARGET_PID, 1)});
    EXPECT_THAT(take(), ElementsAre("wmi-exec:win32_process:-:30", "wmi-query:select 1:30"));
}

// ---- Devices, transfers, system calls ----

TEST_F(ActivityStream, SystemCallsAreReportedOncePerProcessAndKind) {
    create(10);
    feed(hv::EVENT_PROCESS_GET_ASYNC_KEY_STATE, {dw(hv::ATT_PROCESS_PID, 10)});
    feed(hv::EVENT_PROCESS_GET_ASYNC_KEY_STATE, {dw(hv::ATT_PROCESS_PID, 10)});
    feed(hv::EVENT_PROCESS_CRED_ENUMERATE, {dw(hv::ATT_PROCESS_PID, 10)});
    feed(hv::EVENT_PROCESS_SET_SOCKET_BPF_FILTER, {dw(hv::ATT_PROCESS_PID, 10)});
    EXPECT_THAT(take(), ElementsAre("api:10:3", "api:10:6", "api:10:21846"));

    // A new process under the same pid starts with nothing reported.
    create(10);
    feed(hv::EVENT_PROCESS_GET_ASYNC_KEY_STATE, {dw(hv::ATT_PROCESS_PID, 10)});
    EXPECT_THAT(take(), ElementsAre("api:10:3"));

    // The table holds 255 processes; the lookup after that empties it.
    EXPECT_TRUE(parser->markSystemApiCall(1000, 3));
    EXPECT_FALSE(parser->markSystemApiCall(1000, 3));
    for (std::uint32_t pid = 1001; pid < 1254; ++pid) {  // 10, 1000 and these: 255
        EXPECT_TRUE(parser->markSystemApiCall(pid, 3));
    }
    EXPECT_TRUE(parser->markSystemApiCall(1000, 3));
    EXPECT_FALSE(parser->markSystemApiCall(1000, 3));
}

TEST_F(ActivityStream, DeviceArrivalsListTheirInterfaces) {
    const std::string longName(300, 'D');
    feed(hv::EVENT_USB_MOUNT, {dw(hv::ATT_PNP_EVENT_TYPE, 0), tx(hv::ATT_PNP_DEVICE_NAME, longName),
                               tx(hv::ATT_PNP_CLASS_NAME, "USB"), dw(hv::ATT_PNP_VENDOR_ID, 5),
                               tx(hv::ATT_PNP_BLUETOOTH_ID, "AA:BB"),
                               tx(hv::ATT_PNP_INTERFACES, "usb0:/dev/a;;USB1 : /dev/B;a:b:c;")});
    feed(hv::EVENT_USB_MOUNT, {dw(hv::ATT_PNP_EVENT_TYPE, 1), tx(hv::ATT_PNP_DEVICE_NAME, "Disk"),
                               tx(hv::ATT_PNP_CLASS_NAME, "c"), dw(hv::ATT_PNP_VENDOR_ID, 0),
                               dw(hv::ATT_PNP_PRODUCT_ID, 0), tx(hv::ATT_PNP_INTERFACES, "")});
    EXPECT_THAT(take(), ElementsAre("usb:0:" + std::string(256, 'd') +
                                        ":usb:5/0:aa:bb:usb0=/dev/a,usb1=/dev/b,",
                                    "usb:1:disk:c:-:-:"));
    EXPECT_EQ(count(ReportingLevelError, "Incorrect interface info - "), 3u);
    EXPECT_EQ(count(ReportingLevelError, "Incorrect interface info - a:b:c"), 1u);
}

TEST_F(ActivityStream, TransfersAndVirtualDisksDefaultToTheSystemProcess) {
    create(10);
    const auto bits = [this](std::vector<ActivityAttribute> attributes) {
        attributes.push_back(tx(hv::ATT_PROCESS_BITS_JOB_OWNER, "CORP\\Bob"));
        attributes.push_back(tx(hv::ATT_PROCESS_BITS_JOB_TITLE, "Update Job"));
        attributes.push_back(tx(hv::ATT_PROCESS_BITS_REMOTE_NAME, "http://x/y.bin"));
        attributes.push_back(tx(hv::ATT_PROCESS_BITS_LOCAL_NAME, "C:\\Temp\\y.bin"));
        feed(hv::EVENT_PROCESS_BITS_JOB_ADD_FILE, attributes);
    };
    bits({qw(hv::ATT_PROCESS_BITS_FILE_COUNT, 3)});
    bits({dw(hv::ATT_PROCESS_PID, 10), qw(hv::ATT_PROCESS_BITS_FILE_COUNT, 1)});
    bits({dw(hv::ATT_PROCESS_BITS_FILE_COUNT, 1)});  // a count must be 8 bytes
    feed(hv::EVENT_ETW_VHDMP_VIRTUAL_DISK_HANDLE_CREATED,
         {dw(hv::ATT_PROCESS_PID, 10), tx(hv::ATT_VHDMP_MOUNTPOINT, "/Volumes/disk.dmg")});
    feed(hv::EVENT_ETW_VHDMP_VIRTUAL_DISK_HANDLE_CREATED, {});
    EXPECT_THAT(take(),
                ElementsAre("bits:4:corp\\bob:Update Job:3:y.bin",
                            "bits:10:corp\\bob:Update Job:1:y.bin", "vhd:10:disk.dmg", "vhd:4:"));
}

}  // namespace
