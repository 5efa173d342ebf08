#pragma once
// What a writer worker reads from the configuration once, when it is built: a change of
// configuration takes effect with the next worker. The event-kind mask becomes a table by
// operation code that the record creation consults.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/eventwriter/EventFilterFlags.h"

class ConfigurationManager;

// Operation codes 0 to 203; true marks a code whose records are filtered out.
using EventFilteredOut = std::array<bool, 204>;

// The values of "Server.StoreRegistryValues".
enum class StoreRegistryValues : std::int32_t { None = 0, Alarms = 1, All = 2 };

// The three named values, "NONE", "ALARMS" and "ALL", looked up either way. Names match
// exactly; the setting reader itself also takes them in any case.
const std::unordered_map<std::int32_t, std::wstring>& registrySelectionNameByValue();
const std::unordered_map<std::wstring, std::int32_t>& registrySelectionValueByName();

struct SqlWriterWorkerSettings {
    std::int32_t disabledExclusionHitCountNotificationBarrier = 10;
    bool filterProcessesWithoutEvents = true;
    bool filterRedundantEvents = true;
    bool handleStoreEvents = true;
    std::uint32_t nimbraWhitelistedReputation = 7;
    EventFilterFlags eventFilterFlags;
    // Any number a setting names is kept, not only the three named ones.
    std::int32_t storeRegistryValues = static_cast<std::int32_t>(StoreRegistryValues::Alarms);
    EventFilteredOut eventFilteredOut{};
};

// Reads every setting and fills the filter table. Throws std::runtime_error "not supported
// value to initialize event filters!" for a mask above 32,767 other than 0xffffffff.
SqlWriterWorkerSettings readSqlWriterWorkerSettings(const ConfigurationManager& configuration);

// Reads the mask and "Server.StoreRegistryValues" and fills `eventFilteredOut` from them and
// from the two process filters already in `settings`.
void initEventFilterLookupTable(const ConfigurationManager& configuration,
                                SqlWriterWorkerSettings* settings);
