#pragma once
// Test helpers over the event classes: the list of all concrete classes as gtest types, a
// sample of any class, and a process record.

#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/acquisition/process/ProcessTestSupport.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

namespace event_samples {

template <typename First, typename... Rest>
struct WithoutFirst {
    using type = ::testing::Types<Rest...>;
};

// Every concrete event class, in the order of EventClasses.def.
using AllEventClasses = WithoutFirst<void
#define NORVS_EVENT_CLASS(Class) , Class
#include "ETWMonitorCommon/events/EventClasses.def"
                                     >::type;

inline std::shared_ptr<ProcessInfo> makeProcessRecord() {
    return test_support::makeProcess(812, L"/usr/bin/bash");
}

// A rule match on `process` with a fresh alarm UUID.
inline TriggeredRule makeTriggeredRule(const std::shared_ptr<ProcessInfo>& process) {
    TriggeredRule rule;
    rule.ruleId = 7;
    rule.description = makeRuleDescriptionFromName(L"sample rule", 2);
    rule.matchedProcess = process;
    rule.alarmUuid = utils::generateUuid();
    return rule;
}

inline TriggeredAlarmContext makeAlarmContext() {
    return TriggeredAlarmContext(utils::generateUuid());
}

inline UniqueModuleIdentifier sampleModuleIdentifier() {
    return UniqueModuleIdentifier::fromHexText("da39a3ee5e6b4b0d3255bfef95601890afd80709", 40);
}

// A sample event of class T built with the constructor the class offers, taking the first
// that fits: the alarm forms, the rule-action form, then the base forms. Classes whose
// constructors take more have a row of their own below.
template <typename T>
std::unique_ptr<T> makeSample(const std::shared_ptr<ProcessInfo>& process,
                              const BaseEvent::Timestamp& timestamp) {
    using Process = const std::shared_ptr<ProcessInfo>&;
    using Time = const BaseEvent::Timestamp&;
    if constexpr (std::is_constructible_v<T, Process, Time, TriggeredAlarmContext>) {
        return std::make_unique<T>(process, timestamp,
                                   TriggeredAlarmContext(utils::generateUuid()));
    } else if constexpr (std::is_constructible_v<T, Process, Time, TriggeredAlarmContext,
                                                 std::uint32_t>) {
        return std::make_unique<T>(process, timestamp, TriggeredAlarmContext(utils::generateUuid()),
                                   0u);
    } else if constexpr (std::is_constructible_v<T, Process, Time, TriggeredRule&&>) {
        return std::make_unique<T>(process, timestamp, makeTriggeredRule(process));
    } else if constexpr (std::is_constructible_v<T, Process, Time>) {
        return std::make_unique<T>(process, timestamp);
    } else if constexpr (std::is_constructible_v<T, Time>) {
        return std::make_unique<T>(timestamp);
    } else {
        static_assert(std::is_default_constructible_v<T>,
                      "teach makeSample how to construct this event class");
        return std::make_unique<T>();
    }
}

// Rows for the classes whose constructors take their own members.
#define NORVS_SAMPLE(Class, ...)                                      \
    template <>                                                       \
    inline std::unique_ptr<Class> makeSample<Class>(                  \
        [[maybe_unused]] const std::shared_ptr<ProcessInfo>& process, \
        [[maybe_unused]] const BaseEvent::Timestamp& timestamp) {     \
        return std::make_unique<Class>(__VA_ARGS__);                  \
    }

NORVS_SAMPLE(ProcessEvent, process, timestamp, 1)
NORVS_SAMPLE(OpenProcessEvent, process, timestamp, 0x1000)
NORVS_SAMPLE(CodeInjectionEvent, process, timestamp, 0)
NORVS_SAMPLE(DllLoadEvent, process, timestamp, 3, Path(64, L"/usr/lib/libz.dylib"),
             sampleModuleIdentifier(), false)
NORVS_SAMPLE(ModuleDropEvent, process, timestamp, sampleModuleIdentifier())
NORVS_SAMPLE(ReferencedModuleEvent, process, timestamp, sampleModuleIdentifier())
NORVS_SAMPLE(MetadataEvent, timestamp, std::make_shared<ModuleMetadata>(sampleModuleIdentifier()),
             Path(64, L"/usr/lib/libz.dylib"), PathSourceField::PathAttribute)
NORVS_SAMPLE(NimbraEvent, timestamp, sampleModuleIdentifier(),
             std::make_shared<cloudutils::CloudData>())
NORVS_SAMPLE(OriginUrlEvent, sampleModuleIdentifier(), timestamp, L"https://example.com/a.pkg")
NORVS_SAMPLE(FileIoCreateEvent, process, timestamp, 64)
NORVS_SAMPLE(FileIoInfoEvent, process, timestamp, 69)
NORVS_SAMPLE(FileIoReadWriteEvent, process, timestamp, 68)
NORVS_SAMPLE(RegistryEvent, process, timestamp, 36)
NORVS_SAMPLE(TcpIpEvent, process, timestamp, 12, utils::ciwstring(L"example.com"))
NORVS_SAMPLE(TcpIpProtocolIdentifiedEvent, process, timestamp, utils::ciwstring(L"example.com"),
             utils::ciwstring(L"https"), true)
NORVS_SAMPLE(HttpEvent, process, timestamp, utils::ciwstring(L"https://example.com/"), 2, 200)

NORVS_SAMPLE(UserManagementActivityEvent, process, timestamp, 7u)
NORVS_SAMPLE(UserLogonActivityEvent, process, timestamp, 1u)
NORVS_SAMPLE(UserRemoteLogonActivityEvent, process, timestamp, 1u)
NORVS_SAMPLE(UserInGroupManagementActivityEvent, process, timestamp, 5u)
NORVS_SAMPLE(WinServicesActivityEvent, process, timestamp, 0)
NORVS_SAMPLE(WinScheduledTaskEvent, process, timestamp, 0)
NORVS_SAMPLE(VolumeShadowCopyDeleteEvent, process, timestamp, VolumeShadowCopyInfo{})
NORVS_SAMPLE(USBMountEvent, process, timestamp, 0, USBDeviceInfo{})
NORVS_SAMPLE(AmsiTriggerEvent, process, timestamp, std::wstring(L"app"), std::wstring(L"name"),
             std::wstring(L"sample script"), sampleModuleIdentifier())
NORVS_SAMPLE(RuleActivatedAlarmEvent, process, timestamp, makeTriggeredRule(process),
             makeAlarmContext())
NORVS_SAMPLE(MalwareAlarmEvent, process, timestamp, 2u, 0, 0, MalwareDetection(makeAlarmContext()))
NORVS_SAMPLE(ExploitDetectedAlarmEvent, process, timestamp, process, makeAlarmContext())
NORVS_SAMPLE(FirewallDetectionAlarmEvent, process, timestamp, 1u, std::uint16_t{6}, 0u,
             makeAlarmContext(), L"threat")
NORVS_SAMPLE(BlockedAddressAlarmEvent, process, timestamp, 1u,
             utils::ciwstring(L"http://blocked.test/"), utils::ciwstring(), makeAlarmContext())
NORVS_SAMPLE(CryptoBlockerDetectionAlarmEvent, process, timestamp, nullptr, L"threat",
             makeAlarmContext())
NORVS_SAMPLE(BlockProcessExecutableEvent, process, timestamp, makeTriggeredRule(process), false,
             false)
NORVS_SAMPLE(BlockModuleEvent, sampleModuleIdentifier(), process, timestamp,
             makeTriggeredRule(process), false)
NORVS_SAMPLE(KillProcessEvent, process, timestamp, makeTriggeredRule(process), false, false)
NORVS_SAMPLE(MarkAsResolvedEvent, makeTriggeredRule(process), utils::generateUuid())
NORVS_SAMPLE(SubmitToSandvexEvent, process, timestamp, makeTriggeredRule(process), 0,
             sampleModuleIdentifier())
NORVS_SAMPLE(ReportIncidentEvent, std::nullopt, process, timestamp, makeTriggeredRule(process),
             L"sample rule", std::vector<TriggeredAlarmContext>{}, std::nullopt)
NORVS_SAMPLE(RuleMarkedSuspiciousModuleEvent, process, timestamp, makeTriggeredRule(process),
             sampleModuleIdentifier())
NORVS_SAMPLE(BlockProcessSuspiciousModulesEvent, process, timestamp, makeTriggeredRule(process),
             std::vector<UniqueModuleIdentifier>{sampleModuleIdentifier()}, false)
NORVS_SAMPLE(DiagnosticEvent, process, timestamp, makeTriggeredRule(process), std::string("report"),
             DiagnosticTask{})
NORVS_SAMPLE(RiskScoreIncreasedEvent, process, timestamp, makeTriggeredRule(process), false, 10, 0)
NORVS_SAMPLE(ProcessingStateEvent, std::nullopt)
NORVS_SAMPLE(RuleHitCount, timestamp, RuleHitCountKey(1, false, true), 3)
NORVS_SAMPLE(RuleMatchedSequenceStepEvent, timestamp, SequenceStepInfo{})
NORVS_SAMPLE(RuleMatchedThresholdHitEvent, timestamp, RuleMatchInfo{})
NORVS_SAMPLE(ActionTakenEvent, timestamp, 1, 1, NoActionDetails{}, 0)
NORVS_SAMPLE(AttachAlarmsToIncidentEvent, process, timestamp, 1, 2)
NORVS_SAMPLE(ZombiesDisposedEvent, std::vector<std::shared_ptr<ProcessInfo>>{})

#undef NORVS_SAMPLE

}  // namespace event_samples
