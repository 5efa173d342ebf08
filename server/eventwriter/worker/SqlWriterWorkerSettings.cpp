#include "server/eventwriter/worker/SqlWriterWorkerSettings.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/algorithm/string/trim.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "server/eventwriter/EventFamilyOperationCodes.h"

namespace {

constexpr std::pair<std::wstring_view, std::int32_t> registryEventsSelectionStringToEnum[] = {
    {L"NONE", 0},
    {L"ALARMS", 1},
    {L"ALL", 2},
};

// Processes that carry no event of their own: their start, end and bookkeeping records.
constexpr int kProcessWithoutEventsCodes[] = {1, 2, 3, 4, 6, 201, 203};
// A connection record repeating one already stored.
constexpr int kRedundantEventCode = 33;

// A name of the table, else a plain decimal number taken as it is, else "ALARMS". The shared
// enumeration getter takes a number only when the table names it, so the number is read here.
std::int32_t readStoreRegistryValues(const ConfigurationManager& configuration) {
    constexpr std::wstring_view kKey = L"Server.StoreRegistryValues";
    constexpr auto kDefault = static_cast<std::int32_t>(StoreRegistryValues::Alarms);
    if (const std::optional<std::int32_t> value =
            configuration.getEnum(std::wstring(kKey), registryEventsSelectionStringToEnum)) {
        return *value;
    }
    const std::optional<std::wstring> text = configuration.getOptionalString(std::wstring(kKey));
    if (!text) {
        return kDefault;
    }
    const std::wstring trimmed = boost::algorithm::trim_copy(*text);
    if (trimmed.empty() || trimmed.find_first_not_of(L"0123456789") != std::wstring::npos) {
        return kDefault;
    }
    try {
        return std::stoi(trimmed);
    } catch (const std::out_of_range&) {
        return kDefault;
    }
}

// Both maps are read off the table the setting reader uses, so the three can never disagree.
struct RegistrySelectionMaps {
    std::unordered_map<std::int32_t, std::wstring> nameByValue;
    std::unordered_map<std::wstring, std::int32_t> valueByName;
};

const RegistrySelectionMaps& registrySelectionMaps() {
    static const RegistrySelectionMaps maps = [] {
        RegistrySelectionMaps built;
        for (const auto& [name, value] : registryEventsSelectionStringToEnum) {
            built.nameByValue.emplace(value, name);
            built.valueByName.emplace(name, value);
        }
        return built;
    }();
    return maps;
}

}  // namespace

const std::unordered_map<std::int32_t, std::wstring>& registrySelectionNameByValue() {
    return registrySelectionMaps().nameByValue;
}

const std::unordered_map<std::wstring, std::int32_t>& registrySelectionValueByName() {
    return registrySelectionMaps().valueByName;
}

void initEventFilterLookupTable(const ConfigurationManager& configuration,
                                SqlWriterWorkerSettings* settings) {
    // The constructor rejects the unsupported masks before anything else is touched.
    settings->eventFilterFlags =
        EventFilterFlags(configuration.getUnsigned(L"Server.filterOutDatabaseEvents", 0));
    settings->storeRegistryValues = readStoreRegistryValues(configuration);

    EventFilteredOut& table = settings->eventFilteredOut;
    table.fill(false);
    const EventFilterFlags& mask = settings->eventFilterFlags;
    for (const EventFamilyOperationCodes& family : kEventFamilyOperationCodes) {
        if (mask.filtersOut(family.bit)) {
            for (const std::uint8_t code : family.codes) {
                table.at(code) = true;
            }
        }
    }
    if (settings->filterProcessesWithoutEvents) {
        for (const int code : kProcessWithoutEventsCodes) {
            table.at(code) = true;
        }
    }
    if (settings->filterRedundantEvents) {
        table.at(kRedundantEventCode) = true;
    }
}

SqlWriterWorkerSettings readSqlWriterWorkerSettings(const ConfigurationManager& configuration) {
    SqlWriterWorkerSettings settings;
    settings.disabledExclusionHitCountNotificationBarrier =
        configuration.getInt(L"Server.DisabledExclusionHitCountNotificationBarrier", 10);
    settings.filterProcessesWithoutEvents =
        configuration.getBool(L"Server.FilterProcessesWithoutEvents", true);
    settings.filterRedundantEvents = configuration.getBool(L"Server.FilterRedundantEvents", true);
    settings.handleStoreEvents = configuration.getBool(L"Server.HandleStoreEvents", true);
    settings.nimbraWhitelistedReputation =
        configuration.getUnsigned(L"Server.NimbraWhitelistedReputation", 7);
    initEventFilterLookupTable(configuration, &settings);
    return settings;
}
