#pragma once
// The events behind detections as the detections telemetry sends them: per event id, the
// event's description texts as a compact JSON array with its operation code, and the hashes
// of the modules the event concerns. DetectionsTelemetryEventsGenerator is an EventsGenerator
// that also records those hashes (the first ones seen for an id win), before and whether or
// not the event gets a row.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"
#include "server/dataaccess/EventsGenerator.h"

namespace da {

// Both start empty; each optional hash is copied as the event had it.
struct AdditionalHashes {
    UniqueModuleIdentifier primary;
    UniqueModuleIdentifier secondary;

    friend bool operator==(const AdditionalHashes&, const AdditionalHashes&) = default;
};

}  // namespace da

class DetectionsTelemetryEventsGenerator : public EventsGenerator {
public:
    using EventsGenerator::EventsGenerator;

    // The hashes of the target process's image.
    bool visitOpenProcessEvent(const OpenProcessEvent* event) override;
    bool visitCodeInjectionEvent(const CodeInjectionEvent* event) override;
    // The loaded or dropped module's.
    bool visitDllLoadEvent(const DllLoadEvent* event) override;
    bool visitModuleDropEvent(const ModuleDropEvent* event) override;
    // The hashes of the WMI client process's image; an execution gives them twice.
    bool visitWmiQueryEvent(const WmiQueryEvent* event) override;
    bool visitWmiExecutionEvent(const WmiExecutionEvent* event) override;

    std::unordered_map<long long, da::AdditionalHashes>& hashes() { return hashes_; }

private:
    void recordHashes(const BaseEvent& event, const UniqueModuleIdentifier& primary,
                      const UniqueModuleIdentifier& secondary);
    // The process's image hashes, as primary (and as secondary too when `twice`); nothing
    // without a process.
    void recordImageHashes(const BaseEvent& event, const ProcessInfo* process, bool twice);

    std::unordered_map<long long, da::AdditionalHashes> hashes_;
};

// The display texts of the parts (a link's label) as a compact JSON array of strings.
std::string describedArgumentsJson(const ::EventDescription& arguments);
