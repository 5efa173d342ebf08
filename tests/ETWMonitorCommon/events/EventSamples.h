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

#undef NORVS_SAMPLE

}  // namespace event_samples
