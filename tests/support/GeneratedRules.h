#pragma once
// Detection rules made up for measurements: process conditions, DNS operations, both, and
// parent conditions in turn, drawing on a small pool of values so that equal conditions are
// shared. The rule evaluator's benchmark runs them over process trees whose command lines and
// DNS queries meet them; the end-to-end path runs a thousand of them over the replay stream.

#include <cstdint>
#include <string>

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

}  // namespace test_support
