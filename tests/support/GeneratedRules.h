#pragma once
// Detection rules made up for measurements: process conditions, DNS operations, both, and
// parent conditions in turn, drawing on a small pool of values so that equal conditions are
// shared. The rule evaluator's benchmark runs them over process trees whose command lines and
// DNS queries meet them (generatedRuleStream); the end-to-end path runs a thousand of them over
// the replay stream; the evaluator's index tests compare its outputs over both.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/Events.h"
#include "support/ProcessTestSupport.h"

namespace test_support {

inline constexpr std::uint32_t kGeneratedRuleValuePool = 40;

// `prefix` "arg" and "host" meet the rule benchmark's values; any other prefix meets none.
inline std::string generatedCommandLineContains(std::uint32_t value,
                                                const std::string& prefix = "arg") {
    return "<condition component=\"ProcessInfo\" property=\"CommandLine\" condition=\"contains\" "
           "value=\"" +
           prefix + std::to_string(value % kGeneratedRuleValuePool) + "\"/>";
}
inline std::string generatedDnsIs(std::uint32_t value, const std::string& prefix = "host") {
    return "<condition component=\"DnsInfo\" property=\"DnsQuery\" condition=\"is\" value=\"" +
           prefix + std::to_string(value % kGeneratedRuleValuePool) + ".test\"/>";
}

// Four kinds in turn: process only, operation only, both, parent. A rare rule set keeps
// the kinds, but only its rules 0 (process) and 401 (DNS) can match the rule benchmark's
// stream: about 1 % of its events match a rule, and every size of set gives the same outputs.
inline std::string generatedRuleXml(std::uint32_t i, bool rare = false) {
    const bool meets = !rare || i == 0 || i == 401;
    const std::string command = meets ? "arg" : "never";
    const std::string host = meets ? "host" : "nowhere";
    std::string definition;
    switch (i % 4) {
        case 0:
            definition = "<process>" + generatedCommandLineContains(i, command) + "</process>";
            break;
        case 1:
            definition = "<operations><operation type=\"DnsRequest\">" + generatedDnsIs(i, host) +
                         "</operation></operations>";
            break;
        case 2:
            definition = "<process>" + generatedCommandLineContains(i, command) +
                         "</process><operations><operation type=\"DnsRequest\">" +
                         generatedDnsIs(i + 7, host) + "</operation></operations>";
            break;
        default:
            definition = "<parentprocess>" + generatedCommandLineContains(i + 3, command) +
                         "</parentprocess>";
            break;
    }
    return "<rule><description><name>B" + std::to_string(i) +
           "</name><category>Bench</category></description><definition>" + definition +
           "</definition><actions><action>TriggerDetection</action></actions></rule>";
}

// The same four kinds, each rule with literals of its own, as in rule sets written by hand: the
// stream below meets only rules with small numbers, so that a larger set adds conditions but
// hardly any matches.
inline std::string generatedDistinctRuleXml(std::uint32_t i) {
    const std::string command =
        "<condition component=\"ProcessInfo\" property=\"CommandLine\" "
        "condition=\"contains\" value=\"arg" +
        std::to_string(i) + "\"/>";
    const std::string dns =
        "<condition component=\"DnsInfo\" property=\"DnsQuery\" condition=\"is\" value=\"host" +
        std::to_string(i) + ".test\"/>";
    std::string definition;
    switch (i % 4) {
        case 0:
            definition = "<process>" + command + "</process>";
            break;
        case 1:
            definition =
                "<operations><operation type=\"DnsRequest\">" + dns + "</operation></operations>";
            break;
        case 2:
            definition = "<process>" + command +
                         "</process><operations><operation type=\"DnsRequest\">" + dns +
                         "</operation></operations>";
            break;
        default:
            definition = "<parentprocess>" + command + "</parentprocess>";
            break;
    }
    return "<rule><description><name>D" + std::to_string(i) +
           "</name><category>Bench</category></description><definition>" + definition +
           "</definition><actions><action>TriggerDetection</action></actions></rule>";
}

// Process trees of depth 3 to 8; per process a start, two DNS requests, an API call, a module
// load and, once its children are done, its end. Command lines "tool arg<n>" (n below 53) and
// queries "host<n>.test" (n below 61) meet the rules above.
inline std::vector<std::unique_ptr<BaseEvent>> generatedRuleStream(std::uint32_t processes) {
    std::vector<std::unique_ptr<BaseEvent>> events;
    std::vector<std::shared_ptr<ProcessInfo>> chain;
    for (std::uint32_t pid = 1; pid <= processes; ++pid) {
        const std::uint32_t depth = 3 + pid % 6;
        while (chain.size() >= depth) {
            events.push_back(
                std::make_unique<ProcessEvent>(chain.back(), BaseEvent::Timestamp{}, 2));
            chain.pop_back();
        }
        auto process = makeProcess(pid, L"/bin/tool" + std::to_wstring(pid % 9), pid, {},
                                   L"tool arg" + std::to_wstring(pid % 53));
        if (!chain.empty()) {
            process->setParent(chain.back(), ~std::uint32_t{0});
        }
        events.push_back(std::make_unique<ProcessEvent>(process, BaseEvent::Timestamp{}, 1));
        for (std::uint32_t n = 0; n < 2; ++n) {
            auto dns = std::make_unique<DnsResolveEvent>(process, BaseEvent::Timestamp{});
            dns->query = utils::ciwstring(L"host" + std::to_wstring((pid + n) % 61) + L".test");
            events.push_back(std::move(dns));
        }
        events.push_back(std::make_unique<SystemApiCallEvent>(process, BaseEvent::Timestamp{}));
        events.push_back(std::make_unique<DllLoadEvent>(process, BaseEvent::Timestamp{}, 1,
                                                        Path(64, L"/lib/x.dylib"),
                                                        UniqueModuleIdentifier(), false));
        chain.push_back(std::move(process));
    }
    while (!chain.empty()) {
        events.push_back(std::make_unique<ProcessEvent>(chain.back(), BaseEvent::Timestamp{}, 2));
        chain.pop_back();
    }
    return events;
}

}  // namespace test_support
