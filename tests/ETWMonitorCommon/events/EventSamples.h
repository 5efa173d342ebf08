/*
 * Builds valid sample events for tests, so that generic tests can run over classes whose
 * constructors differ widely. For a class T, makeSample chooses the constructor call at compile
 * time: a SampleRow specialisation comes first, then a fixed sequence of common constructor forms.
 * Rows and forms fill the extra arguments from the same small helpers, and those for rules and
 * alarms draw a new UUID on each call, so two samples do not share an alarm. Process and timestamp
 * come from the caller, but classes that have no place for them ignore them. cloneAs goes the
 * other way, turning the base pointer that clone() returns back into one to the event's own class.
 */
#pragma once
// Test helpers over the event classes: a sample of any class and a process record.

#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/Uuid.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "support/ProcessTestSupport.h"

namespace event_samples {

// The time of the samples unless a test needs another.
inline constexpr BaseEvent::Timestamp kTime{std::chrono::microseconds(1'700'000'000'000'000)};

// Two calls give equal-looking but distinct records. A test that compares process pointers or
// counts owners must keep one record and pass it on.
inline std::shared_ptr<ProcessInfo> makeProcessRecord() {
    return test_support::makeProcess(812, L"/usr/bin/bash");
}

// A rule match on `process` with a fresh alarm UUID.
inline TriggeredRule makeTriggeredRule(const std::shared_ptr<ProcessInfo>& process) {
    // Members not set below keep their defaults, so optional ones such as the signer name stay
    // absent until a test fills them in.
    TriggeredRule rule;
    // The rule-action test expects exactly this id in the finished event, so the two numbers must
    // change together.
    rule.ruleId = 7;
    rule.description = makeRuleDescriptionFromName(L"sample rule", 2);
    // Shares the caller's record. A rule event built on the same process therefore owns it twice,
    // once as its process and once as the matched process, which matters to tests that count
    // owners.
    rule.matchedProcess = process;
    rule.alarmUuid = utils::generateUuid();
    return rule;
}

// The text is fixed, so every sample names the same module, in contrast to the UUIDs, which differ
// from call to call.
inline UniqueModuleIdentifier sampleModuleIdentifier() {
    return UniqueModuleIdentifier::fromHexText("da39a3ee5e6b4b0d3255bfef95601890afd80709", 40);
}

// Uses the form without a score, which sets the severity score to 85.
inline TriggeredAlarmContext makeAlarmContext() {
    return TriggeredAlarmContext(utils::generateUuid());
}

// Rows for the classes whose constructors take more than the base arguments: each gives one
// valid sample built from a process and a timestamp.
template <typename T>
struct SampleRow {};

// The row's arguments are pasted into the body of make(), so process and timestamp there mean its
// parameters and must be spelled that way. They are evaluated anew on each call, which gives each
// sample its own rule and alarm UUIDs. The void casts serve rows that leave a parameter unused.
// Since make() belongs to a full specialisation, it is compiled wherever the header is included: a
// changed constructor breaks the build at its row even if no test asks for that class.
#define NORVS_SAMPLE_ROW(Class, ...)                                                    \
    template <>                                                                         \
    struct SampleRow<Class> {                                                           \
        static std::unique_ptr<Class> make(const std::shared_ptr<ProcessInfo>& process, \
                                           const BaseEvent::Timestamp& timestamp) {     \
            (void)process;                                                              \
            (void)timestamp;                                                            \
            return std::make_unique<Class>(__VA_ARGS__);                                \
        }                                                                               \
    };

// clang-format off
NORVS_SAMPLE_ROW(ProcessEvent, process, timestamp, 1u)
NORVS_SAMPLE_ROW(OpenProcessEvent, process, timestamp, 0x1000)
NORVS_SAMPLE_ROW(CodeInjectionEvent, process, timestamp, 0)
NORVS_SAMPLE_ROW(DllLoadEvent, process, timestamp, 3, Path(64, L"/usr/lib/libz.dylib"),
                 sampleModuleIdentifier(), false)
NORVS_SAMPLE_ROW(ModuleDropEvent, process, timestamp, sampleModuleIdentifier())
NORVS_SAMPLE_ROW(ReferencedModuleEvent, process, timestamp, sampleModuleIdentifier())
NORVS_SAMPLE_ROW(MetadataEvent, timestamp,
                 std::make_shared<ModuleMetadata>(sampleModuleIdentifier()),
                 Path(64, L"/usr/lib/libz.dylib"), PathSourceField::PathAttribute)
NORVS_SAMPLE_ROW(NimbraEvent, timestamp, sampleModuleIdentifier(),
                 std::make_shared<cloudutils::CloudData>())
NORVS_SAMPLE_ROW(OriginUrlEvent, sampleModuleIdentifier(), timestamp, L"https://example.com/a.pkg")
NORVS_SAMPLE_ROW(FileIoCreateEvent, process, timestamp, 64u)
NORVS_SAMPLE_ROW(FileIoInfoEvent, process, timestamp, 69u)
NORVS_SAMPLE_ROW(FileIoReadWriteEvent, process, timestamp, 68u)
NORVS_SAMPLE_ROW(RegistryEvent, process, timestamp, 36u)
NORVS_SAMPLE_ROW(TcpIpEvent, process, timestamp, 12u, utils::ciwstring(L"example.com"))
NORVS_SAMPLE_ROW(TcpIpProtocolIdentifiedEvent, process, timestamp,
                 utils::ciwstring(L"example.com"), utils::ciwstring(L"https"), true)
NORVS_SAMPLE_ROW(HttpEvent, process, timestamp, L"https://example.com/", 2, 200)
NORVS_SAMPLE_ROW(UserManagementActivityEvent, process, timestamp, 7u)
NORVS_SAMPLE_ROW(UserLogonActivityEvent, process, timestamp, 1u)
NORVS_SAMPLE_ROW(UserRemoteLogonActivityEvent, process, timestamp, 1u)
NORVS_SAMPLE_ROW(UserInGroupManagementActivityEvent, process, timestamp, 5u)
NORVS_SAMPLE_ROW(WinServicesActivityEvent, process, timestamp, 0)
NORVS_SAMPLE_ROW(WinScheduledTaskEvent, process, timestamp, 0)
NORVS_SAMPLE_ROW(VolumeShadowCopyDeleteEvent, process, timestamp, VolumeShadowCopyInfo{})
NORVS_SAMPLE_ROW(USBMountEvent, process, timestamp, 0, USBDeviceInfo{})
NORVS_SAMPLE_ROW(AmsiTriggerEvent, process, timestamp, std::wstring(L"app"), std::wstring(L"name"),
                 std::wstring(L"sample script"), UniqueModuleIdentifier())
NORVS_SAMPLE_ROW(RuleActivatedAlarmEvent, process, timestamp, makeTriggeredRule(process),
                 makeAlarmContext())
NORVS_SAMPLE_ROW(MalwareAlarmEvent, process, timestamp, 2u, 0, 0,
                 MalwareDetection(makeAlarmContext()))
NORVS_SAMPLE_ROW(ExploitDetectedAlarmEvent, process, timestamp, process, makeAlarmContext())
NORVS_SAMPLE_ROW(FirewallDetectionAlarmEvent, process, timestamp, 1u, std::uint16_t{6}, 0u,
                 makeAlarmContext(), L"threat")
NORVS_SAMPLE_ROW(BlockedAddressAlarmEvent, process, timestamp, 1u,
                 L"http://blocked.test/", L"", makeAlarmContext())
NORVS_SAMPLE_ROW(CryptoBlockerDetectionAlarmEvent, process, timestamp, nullptr, L"threat",
                 makeAlarmContext())
NORVS_SAMPLE_ROW(BlockProcessExecutableEvent, process, timestamp, makeTriggeredRule(process),
                 false, false)
NORVS_SAMPLE_ROW(BlockModuleEvent, UniqueModuleIdentifier(), process, timestamp,
                 makeTriggeredRule(process), false)
NORVS_SAMPLE_ROW(KillProcessEvent, process, timestamp, makeTriggeredRule(process), false, false)
NORVS_SAMPLE_ROW(MarkAsResolvedEvent, makeTriggeredRule(process), utils::generateUuid())
NORVS_SAMPLE_ROW(SubmitToSandvexEvent, process, timestamp, makeTriggeredRule(process), 0,
                 UniqueModuleIdentifier())
NORVS_SAMPLE_ROW(ReportIncidentEvent, std::nullopt, process, timestamp,
                 makeTriggeredRule(process), L"sample rule", std::vector<TriggeredAlarmContext>{},
                 std::nullopt)
NORVS_SAMPLE_ROW(RuleMarkedSuspiciousModuleEvent, process, timestamp, makeTriggeredRule(process),
                 UniqueModuleIdentifier())
NORVS_SAMPLE_ROW(BlockProcessSuspiciousModulesEvent, process, timestamp,
                 makeTriggeredRule(process), std::vector<UniqueModuleIdentifier>{}, false)
NORVS_SAMPLE_ROW(DiagnosticEvent, process, timestamp, makeTriggeredRule(process),
                 std::string("report"), DiagnosticTask{})
NORVS_SAMPLE_ROW(RiskScoreIncreasedEvent, process, timestamp, makeTriggeredRule(process), false,
                 10, 0)
NORVS_SAMPLE_ROW(ProcessingStateEvent, std::nullopt)
NORVS_SAMPLE_ROW(RuleHitCount, timestamp, RuleHitCountKey(1, false, true), 3)
NORVS_SAMPLE_ROW(RuleMatchedSequenceStepEvent, timestamp, SequenceStepInfo{})
NORVS_SAMPLE_ROW(RuleMatchedThresholdHitEvent, timestamp, RuleMatchInfo{})
NORVS_SAMPLE_ROW(ActionTakenEvent, timestamp, 1, 1, NoActionDetails{}, 0)
NORVS_SAMPLE_ROW(AttachAlarmsToIncidentEvent, process, timestamp, 1, 2)
NORVS_SAMPLE_ROW(ZombiesDisposedEvent, std::vector<std::shared_ptr<ProcessInfo>>{})
// clang-format on

#undef NORVS_SAMPLE_ROW

// A sample event of class T built with the constructor the class offers, taking the first
// that fits: its row, the alarm forms, the rule-action form, then the base forms.
template <typename T>
std::unique_ptr<T> makeSample(const std::shared_ptr<ProcessInfo>& process,
                              const BaseEvent::Timestamp& timestamp) {
    using Process = const std::shared_ptr<ProcessInfo>&;
    using Time = const BaseEvent::Timestamp&;
    // The primary SampleRow template is empty, so for a class without a row this condition is
    // simply false and not an error. Rows come first because a class whose extra arguments have
    // defaults could also match one of the shorter forms below, and would then lose the values its
    // row chose.
    if constexpr (requires { SampleRow<T>::make(process, timestamp); }) {
        return SampleRow<T>::make(process, timestamp);
    } else if constexpr (std::is_constructible_v<T, Process, Time, TriggeredAlarmContext>) {
        // The context is created inside the call, so each alarm sample gets an alarm UUID of its
        // own.
        return std::make_unique<T>(process, timestamp,
                                   TriggeredAlarmContext(utils::generateUuid()));
    } else if constexpr (std::is_constructible_v<T, Process, Time, TriggeredAlarmContext,
                                                 std::uint32_t>) {
        // Reached when the three-argument alarm form does not fit; the additional number, the
        // alarm type in the alarm test class, is passed as 0.
        return std::make_unique<T>(process, timestamp, TriggeredAlarmContext(utils::generateUuid()),
                                   0u);
    } else if constexpr (std::is_constructible_v<T, Process, Time, TriggeredRule&&>) {
        // The rule is built on the same process as the event, so event and rule agree on which
        // process matched.
        return std::make_unique<T>(process, timestamp, makeTriggeredRule(process));
    } else if constexpr (std::is_constructible_v<T, Process, Time>) {
        return std::make_unique<T>(process, timestamp);
    } else if constexpr (std::is_constructible_v<T, Time>) {
        // There is no place for a process in this form, so the one the caller passed is dropped.
        return std::make_unique<T>(timestamp);
    } else {
        // The condition depends on T, so it is checked only for a class that fits none of the
        // forms above. A class that cannot be default-constructed either stops the build with this
        // message, and the remedy is a new row in the list above.
        static_assert(std::is_default_constructible_v<T>,
                      "teach makeSample how to construct this event class");
        // Neither argument is used here; the event keeps whatever process and time its default
        // constructor sets.
        return std::make_unique<T>();
    }
}

// A clone of the event, as its own class.
template <typename T>
std::unique_ptr<T> cloneAs(const T& event) {
    std::unique_ptr<BaseEvent> copy = event.clone();
    // release() gives up ownership so that the new pointer becomes the one owner. The cast also
    // accepts a class derived from T, so it is no check of the exact type; the clone test over all
    // classes compares typeid for that.
    return std::unique_ptr<T>(&dynamic_cast<T&>(*copy.release()));
}

}  // namespace event_samples
