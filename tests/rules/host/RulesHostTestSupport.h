#pragma once
// Shared by the rules host's tests and the rules data downloader's: a next stage that records
// what the host passes on, the rules they store or download, and the events those rules match.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/core/demangle.hpp>

#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "support/ProcessTestSupport.h"

namespace rules_host_test {

// One line per event: its class and what tells it apart in these tests.
inline std::string hostEventLine(const BaseEvent& event) {
    std::string line = boost::core::demangle(typeid(event).name());
    if (const auto* dns = dynamic_cast<const DnsResolveEvent*>(&event)) {
        line += " " + std::string(dns->query.str().begin(), dns->query.str().end());
    }
    if (const auto* hit = dynamic_cast<const RuleHitCount*>(&event)) {
        line += fmt::format(" rule={}", hit->key.ruleId);
    }
    if (const auto* triggered = dynamic_cast<const TriggeredRule*>(&event)) {
        line += fmt::format(" rule={}", triggered->ruleId);
    }
    if (const auto* threshold = dynamic_cast<const RuleMatchedThresholdHitEvent*>(&event)) {
        line += fmt::format(" rule={}", threshold->ruleId);
    }
    if (const auto* state = dynamic_cast<const ProcessingStateEvent*>(&event)) {
        if (const auto& with = state->eventsEvaluatedWith) {
            line += fmt::format(" {}/{}/{}/{}", with->rulesVersion, with->exclusionsVersion,
                                with->safeFlagsVersion, with->modulesTagsVersion);
        }
    }
    return line;
}

// The next stage: records every batch it is handed and every finish. Locked, as the host
// calls it from the batch thread and from the rebuilding thread.
class HostRecordingStage : public IOwnedBatchEventsConsumer {
public:
    bool consumeBatch(Batch& batch) override {
        std::vector<std::string> lines;
        for (const auto& event : batch) {
            lines.push_back(hostEventLine(*event));
        }
        std::lock_guard lock(mutex);
        batches.push_back(std::move(lines));
        return true;
    }
    bool finish() override {
        std::lock_guard lock(mutex);
        ++finishes;
        return true;
    }
    std::mutex mutex;
    std::vector<std::vector<std::string>> batches;
    int finishes = 0;
};

inline std::string hostRule(const std::string& name, const std::string& definition,
                            const std::vector<std::string>& actions,
                            const std::string& severity = "") {
    std::string xml = "<rule><description><name>" + name + "</name><category>Cat</category>" +
                      (severity.empty() ? "" : "<severity>" + severity + "</severity>") +
                      "</description>" + definition + "<actions>";
    for (const std::string& action : actions) {
        xml += action.front() == '<' ? action : "<action>" + action + "</action>";
    }
    return xml + "</actions></rule>";
}

inline std::string dnsRequestTo(const std::string& query) {
    return "<definition><operations><operation type=\"DnsRequest\"><condition "
           "component=\"DnsInfo\" property=\"DnsQuery\" condition=\"is\" value=\"" +
           query + "\"/></operation></operations></definition>";
}

inline std::unique_ptr<BaseEvent> hostDnsFrom(std::uint32_t pid, const std::wstring& query,
                                              const std::wstring& commandLine = L"tool") {
    auto event = std::make_unique<DnsResolveEvent>(
        test_support::makeProcess(pid, L"/bin/tool", 1, {}, commandLine), BaseEvent::Timestamp{});
    event->query = utils::ciwstring(query);
    return event;
}

template <typename... Events>
std::vector<std::unique_ptr<BaseEvent>> hostBatchOf(Events&&... events) {
    std::vector<std::unique_ptr<BaseEvent>> batch;
    (batch.push_back(std::forward<Events>(events)), ...);
    return batch;
}

}  // namespace rules_host_test
