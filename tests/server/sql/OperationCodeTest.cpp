// The stored operation codes: every event class's code for every type its table lists, the
// classes that have none, the event families' code lists held against the codes of their
// classes, and the rules engine's opcode table as an outside reader of the same codes.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "rules/engine/OperationType.h"
#include "rules/engine/RuleDocumentQueries.h"
#include "server/eventwriter/EventFamilyOperationCodes.h"
#include "server/sql/OperationCode.h"

namespace {

using event_samples::kTime;
using event_samples::makeProcessRecord;
using event_samples::makeSample;

// A sample of the class with its type value set to `type`; classes without a type ignore it.
using OpcodeSampleMaker = std::function<std::unique_ptr<BaseEvent>(std::int64_t type)>;

// The field may belong to a base class of Event.
template <typename Event, typename Owner, typename Field>
OpcodeSampleMaker typedSample(Field Owner::*field) {
    return [field](std::int64_t type) {
        auto event = makeSample<Event>(makeProcessRecord(), kTime);
        (*event).*field = static_cast<Field>(type);
        return std::unique_ptr<BaseEvent>(std::move(event));
    };
}

template <typename Event>
OpcodeSampleMaker fixedSample() {
    return [](std::int64_t) {
        return std::unique_ptr<BaseEvent>(makeSample<Event>(makeProcessRecord(), kTime));
    };
}

// Every event class, by name, as the table names it.
const std::map<std::string, OpcodeSampleMaker>& opcodeSamples() {
    static const std::map<std::string, OpcodeSampleMaker> samples = [] {
        std::map<std::string, OpcodeSampleMaker> all;
#define NORVS_EVENT_CLASS(Class) all[#Class] = fixedSample<Class>();
#include "ETWMonitorCommon/events/EventClasses.def"
        all["ProcessEvent"] = typedSample<ProcessEvent>(&ProcessEvent::type);
        all["RegistryEvent"] = typedSample<RegistryEvent>(&RegistryEvent::type);
        all["FileIoCreateEvent"] = typedSample<FileIoCreateEvent>(&FileIoCreateEvent::type);
        all["FileIoInfoEvent"] = typedSample<FileIoInfoEvent>(&FileIoInfoEvent::type);
        all["FileIoReadWriteEvent"] =
            typedSample<FileIoReadWriteEvent>(&FileIoReadWriteEvent::type);
        all["TcpIpEvent"] = typedSample<TcpIpEvent>(&TcpIpEvent::type);
        all["DllLoadEvent"] = typedSample<DllLoadEvent>(&DllLoadEvent::type);
        all["UserManagementActivityEvent"] =
            typedSample<UserManagementActivityEvent>(&UserManagementActivityEvent::type);
        all["UserLogonActivityEvent"] =
            typedSample<UserLogonActivityEvent>(&UserLogonActivityEvent::type);
        all["UserRemoteLogonActivityEvent"] =
            typedSample<UserRemoteLogonActivityEvent>(&UserRemoteLogonActivityEvent::type);
        all["UserInGroupManagementActivityEvent"] = typedSample<UserInGroupManagementActivityEvent>(
            &UserInGroupManagementActivityEvent::type);
        all["DriverEvent"] = typedSample<DriverEvent>(&DriverEvent::type);
        all["WinServicesActivityEvent"] =
            typedSample<WinServicesActivityEvent>(&WinServicesActivityEvent::activityType);
        all["WinScheduledTaskEvent"] =
            typedSample<WinScheduledTaskEvent>(&WinScheduledTaskEvent::type);
        all["USBMountEvent"] = typedSample<USBMountEvent>(&USBMountEvent::eventType);
        return all;
    }();
    return samples;
}

// The classes a table row stands for.
std::vector<std::string> classesOfRow(std::string_view eventClass) {
    if (eventClass == "FileIoEvent") {
        return {"FileIoCreateEvent", "FileIoInfoEvent", "FileIoReadWriteEvent"};
    }
    return {std::string(eventClass)};
}

std::uint8_t codeOfSample(const std::string& eventClass, std::int64_t type) {
    return getOperationCode(*opcodeSamples().at(eventClass)(type));
}

TEST(OperationCode, EveryRowOfTheTableIsWhatAnEventOfItsClassAndTypeGets) {
    for (const auto& row : operationCodeTable()) {
        for (const auto& eventClass : classesOfRow(row.eventClass)) {
            ASSERT_TRUE(opcodeSamples().contains(eventClass)) << eventClass;
            // A row for any other type is checked with a type no row of the class lists.
            const std::int64_t type =
                row.type == OperationCodeOfType::kAnyOtherType ? 1000 : row.type;
            EXPECT_EQ(codeOfSample(eventClass, type), static_cast<std::uint8_t>(row.code))
                << eventClass << " type " << type;
        }
    }
}

TEST(OperationCode, ClassesWithoutRowsGetNoCode) {
    std::set<std::string> tabled;
    for (const auto& row : operationCodeTable()) {
        for (const auto& eventClass : classesOfRow(row.eventClass)) {
            tabled.insert(eventClass);
        }
    }
    int untabled = 0;
    for (const auto& [eventClass, make] : opcodeSamples()) {
        if (!tabled.contains(eventClass)) {
            ++untabled;
            EXPECT_EQ(getOperationCode(*make(1)), 0) << eventClass;
        }
    }
    // Alarms, rule actions, metadata and the rest.
    EXPECT_GT(untabled, 30);
}

struct OpcodeCase {
    const char* eventClass;
    std::int64_t type;
    std::uint8_t code;
};

TEST(OperationCode, TypesAreLookedUpOnlyAmongTheirOwnClass) {
    const OpcodeCase cases[] = {
        {"ProcessEvent", 5, 201},
        {"ProcessEvent", 39, 5},
        {"ProcessEvent", 7, 0},
        // 35 is no registry type; 69 is a file type, not a registry one.
        {"RegistryEvent", 35, 0},
        {"RegistryEvent", 69, 0},
        {"FileIoCreateEvent", 70, 21},
        {"FileIoInfoEvent", 70, 21},
        {"FileIoReadWriteEvent", 70, 21},
        {"FileRenameEvent", 0, 22},
        {"FileRenameEvent", 70, 22},
        {"TcpIpEvent", 0, 0},
        {"DllLoadEvent", 0, 0},
        {"DllLoadEvent", 1, 52},
        {"UserLogonActivityEvent", 2, 56},
        {"UserRemoteLogonActivityEvent", 2, 89},
        {"UserInGroupManagementActivityEvent", 6, 62},
        {"UserManagementActivityEvent", 5, 0},
        {"DriverEvent", 2, 0},
        {"WinScheduledTaskEvent", 1, 0},
        {"USBMountEvent", 7, 91},
        {"RuleActivatedAlarmEvent", 0, 0},
        {"MalwareAlarmEvent", 0, 0},
        {"KillProcessEvent", 0, 0},
        {"MetadataEvent", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOfSample(c.eventClass, c.type), c.code) << c.eventClass << " " << c.type;
    }
}

TEST(OperationCode, HttpRequestKindsRoundTripThroughTheirStoredForm) {
    struct {
        std::int32_t kind, stored;
    } const forward[] = {{0, 5}, {1, 6}, {2, 7}, {3, 6}, {-1, 6}};
    for (const auto& c : forward) {
        EXPECT_EQ(httpRequestKindToStored(c.kind), c.stored) << c.kind;
    }
    struct {
        std::int32_t stored, kind;
        bool valid;
    } const backward[] = {{5, 0, true}, {6, 1, true}, {7, 2, true}, {9, 1, false}, {4, 1, false}};
    for (const auto& c : backward) {
        EXPECT_EQ(storedToHttpRequestKind(c.stored), c.kind) << c.stored;
        EXPECT_EQ(isStoredHttpRequestKind(c.stored), c.valid) << c.stored;
    }
}

// The classes of each family, as the agent's rules host tests them; the behavioural family has
// no agent class, its code is the behavioural event's.
const std::map<std::uint32_t, std::vector<std::string>> kFamilyClasses = {
    {EventFilterFlags::kFilesystem,
     {"FileIoCreateEvent", "FileIoInfoEvent", "FileRenameEvent", "FileIoReadWriteEvent",
      "FileAttributeEvent"}},
    {EventFilterFlags::kRegistry, {"RegistryEvent"}},
    {EventFilterFlags::kTcp, {"TcpIpEvent", "TcpIpProtocolIdentifiedEvent"}},
    {EventFilterFlags::kHttp, {"HttpEvent"}},
    {EventFilterFlags::kDns, {"DnsResolveEvent"}},
    {EventFilterFlags::kCodeInjection, {"CodeInjectionEvent"}},
    {EventFilterFlags::kOpenProcess, {"OpenProcessEvent"}},
    {EventFilterFlags::kDllLoad, {"DllLoadEvent"}},
    {EventFilterFlags::kUserActivity,
     {"UserManagementActivityEvent", "UserLogonActivityEvent", "UserRemoteLogonActivityEvent",
      "UserInGroupManagementActivityEvent"}},
    {EventFilterFlags::kAmsi, {"AmsiTriggerEvent"}},
    {EventFilterFlags::kWmi, {"WmiPersistenceEvent", "WmiExecutionEvent", "WmiQueryEvent"}},
    {EventFilterFlags::kModuleDrop, {"ModuleDropEvent"}},
    {EventFilterFlags::kDriver, {"DriverEvent"}},
    {EventFilterFlags::kSystemApiCall, {"SystemApiCallEvent"}},
    {EventFilterFlags::kBehavioral, {"BehavioralEvent"}},
};

TEST(OperationCode, EachFamilyListsExactlyTheCodesOfItsClasses) {
    std::uint32_t bits = 0;
    for (const auto& family : kEventFamilyOperationCodes) {
        bits |= family.bit;
        std::set<std::uint8_t> ofClasses;
        for (const auto& row : operationCodeTable()) {
            for (const auto& eventClass : classesOfRow(row.eventClass)) {
                const auto& classes = kFamilyClasses.at(family.bit);
                if (std::find(classes.begin(), classes.end(), eventClass) != classes.end()) {
                    ofClasses.insert(static_cast<std::uint8_t>(row.code));
                }
            }
        }
        const std::set<std::uint8_t> listed(family.codes.begin(), family.codes.end());
        EXPECT_EQ(listed, ofClasses) << "family 0x" << std::hex << family.bit;
        EXPECT_EQ(listed.size(), family.codes.size()) << "a code listed twice";
    }
    EXPECT_EQ(bits, EventFilterFlags::kAllFamilies);
}

TEST(OperationCode, TheRulesEngineReadsOnlyCodesThatEventsAreStoredWith) {
    std::set<std::uint8_t> stored;
    for (const auto& row : operationCodeTable()) {
        stored.insert(static_cast<std::uint8_t>(row.code));
    }
    std::vector<std::uint8_t> everyType;
    for (int type = 0; type < rules::NoOperation; ++type) {
        everyType.push_back(static_cast<std::uint8_t>(type));
    }
    for (const std::uint8_t opcode : rules::opcodesOfOperationTypes(everyType)) {
        // 75 is the rules' own detection operation, which no stored agent event carries.
        if (opcode != 75) {
            EXPECT_TRUE(stored.contains(opcode)) << "opcode " << int(opcode);
        }
    }
}

}  // namespace
