#pragma once
// Events on modules for the module, reputation and enterprise providers' tests: a module
// load names the module itself, so a test chooses the identity each event carries.

#include <memory>
#include <string>

#include "ETWMonitorCommon/events/EventSamples.h"
#include "ETWMonitorCommon/events/Events.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "support/ProcessTestSupport.h"

namespace rules_test {

// SHA-1 of 40 times `digit`; with `withSha256` also a SHA-256 of 64 times `digit`.
inline UniqueModuleIdentifier moduleIdentity(char digit, bool withSha1 = true,
                                             bool withSha256 = false) {
    UniqueModuleIdentifier id;
    if (withSha1) {
        const std::string hex(40, digit);
        id = UniqueModuleIdentifier::fromHexText(hex.c_str(), hex.size());
    }
    if (withSha256) {
        const std::string hex(64, digit);
        id.sha256() = UniqueModuleIdentifier::fromHexText(hex.c_str(), hex.size()).sha256();
    }
    return id;
}

inline std::unique_ptr<DllLoadEvent> moduleLoad(const UniqueModuleIdentifier& id,
                                                bool substituteHash = false) {
    auto event = event_samples::makeSample<DllLoadEvent>(test_support::makeProcess(20),
                                                         event_samples::kTime);
    event->umid = id;
    event->fakeHash = substituteHash;
    return event;
}

}  // namespace rules_test
