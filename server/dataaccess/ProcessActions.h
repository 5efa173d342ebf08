#pragma once
// What the processes behind stored events did, sorted into seven categories: registry keys
// changed, files modified and read, network connections, URLs, dropped executables and DNS
// resolutions. ProcessInfoGenerator takes the events one at a time (they are never held) and
// counts, per category key, the events of each process; fillActions then turns its maps into
// a da::Actions, describing each process once per call through the getter.
//
// Keys are UTF-8 and compared byte-wise. An event without a process counts nowhere. Pairs of one
// entry come in the order of the entry's hash map. One generator serves one read on one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ETWMonitorCommon/events/IEventsConsumer.h"
#include "server/records/ProcessRecords.h"

namespace da {
// The process half and the quantity half of one pair of an entry.
using ActionProcessInfo = ProcessBasicInfo;
using ActionQuantity = ActionParameters;
}  // namespace da

// One key of a category: each process's count and gathered texts, and the first counted event
// (0 until an event with another id is counted).
struct ActionCategoryEntry {
    std::unordered_map<std::int64_t, da::ActionQuantity> processes;
    std::int64_t firstEventId = 0;
};
using ActionCategoryMap = std::map<std::string, ActionCategoryEntry>;

class ProcessInfoGenerator : public IEventsConsumer {
public:
    // True for the kinds of event a category looks at, recorded or not.
    bool consume(BaseEvent* event) override;

    ActionCategoryMap registry;
    ActionCategoryMap fileModifications;
    ActionCategoryMap fileReads;
    ActionCategoryMap networkConnections;
    ActionCategoryMap urlConnections;
    ActionCategoryMap droppedExecutables;
    ActionCategoryMap dnsResolutions;
};

// Fills `process` from the database by its id; false when it cannot.
using ActionProcessGetter = std::function<bool(da::Process* process, long long processId)>;

// Appends one entry per key in key order, each with its pairs; a process not in `cache` is
// fetched into it first. False at the first process the getter cannot fetch: that pair stays
// with an empty process half, and nothing more is appended.
bool fillActionCategory(std::vector<da::ActionEntry>* out, const ActionCategoryMap& map,
                        const ActionProcessGetter& getter, std::map<long long, da::Process>& cache);
// The seven categories in the order registry, file modifications, file reads, network, URLs,
// dropped executables, DNS, stopping at the first that fails.
bool fillActions(da::Actions* actions, const ProcessInfoGenerator& generator,
                 const ActionProcessGetter& getter);
