#pragma once
// The raw-packet parser's whole configuration, read once at start-up by `load` and then
// moved into the parser. Keys are in section Agent, except Common/MaxProcessDepth.
//
// Three settings stay live: the module filter, which the parser re-reads through
// `loadModuleFilter` on every policy change, and Agent/WhitelistedReputation, which
// `whitelistedReputation` reads anew at each call. Every other field keeps its start-up
// value. Durations are microseconds, as the configuration's duration texts ("5m") give them.
//
// Lifetime: `whitelistedReputation` of a loaded value refers to the configuration manager it
// was loaded from, which must outlive it. Thread safety: `load` is for the start-up thread;
// the filter and `whitelistedReputation` may be used from any thread (see ModuleFilter.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ETWMonitorCommon/acquisition/ModuleFilter.h"

class ConfigurationManager;
class IReporting;

struct RawPacketsParserConfiguration {
    static constexpr int kDefaultWhitelistedReputation = 2147483647;

    // Never null; held by pointer so that the value moves while the filter keeps its address.
    std::unique_ptr<ModuleFilter> moduleFilter = std::make_unique<ModuleFilter>();
    bool createUnknownProcesses = true;
    bool macosParentHeuristic = true;
    bool debugModules = false;
    std::function<int()> whitelistedReputation = [] { return kDefaultWhitelistedReputation; };
    std::uint64_t metadataStallDuration = 300000000;
    std::uint64_t processStallDuration = 300000000;
    std::uint64_t nimbraStallDuration = 300000000;
    std::uint64_t connectionStallDuration = 0;  // off
    std::uint64_t snapshotStallDuration = 60000000;
    std::uint32_t maxProcessDepth = 2000;
    std::vector<std::uint16_t> notAggregatedInboundPorts = {3389, 445, 137, 138, 139};
    std::int64_t eventAggregationTimeout = 14400000000;  // 0: no aggregation window
    std::uint64_t maxQueueMemoryConsumptionMB = 100;
    std::uint64_t staleConnectionTime = 120000000;
    std::uint64_t connectionsManagerMemoryLimitMB = 1024;
    std::uint64_t maxIdleConnectionTime = 21600000000;
    bool filterOutForkedProcesses = true;

    // Reads every setting; values that are absent or do not convert keep the defaults above.
    // Marks the local database as reset (Agent/LocaldbWasReset = true in the policy) when it
    // was not yet. An unusable Agent/NotAggregatedInboundPorts is logged at Error.
    static RawPacketsParserConfiguration load(IReporting& reporting,
                                              ConfigurationManager& configuration);

    // Re-reads Agent/ProcessDlls (a mode name in any letter case or its number; anything
    // else is Untrusted) and Agent/MonitoredDlls ("|"-separated names, lower-cased and
    // trimmed; empty names are dropped) into `filter`.
    static void loadModuleFilter(ModuleFilter& filter, const ConfigurationManager& configuration);
};
