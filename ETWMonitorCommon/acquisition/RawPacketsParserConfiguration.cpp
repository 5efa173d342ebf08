/*
 * Turns configuration values into the settings the raw-packet parser runs on, with a fallback
 * wherever a setting is absent or, for the texts parsed here, unusable. `load` starts from a
 * default-constructed object and overwrites it field by field, handing most getters the field's
 * current value as the fallback, so those defaults live in the struct alone. It fills the module
 * filter through `loadModuleFilter`, which can be called again later on the same filter. The
 * helpers in the unnamed namespace answer malformed text with a fallback mode or an empty optional
 * instead of an exception, and `load` decides what gets logged.
 */
#include "ETWMonitorCommon/acquisition/RawPacketsParserConfiguration.h"

#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/RawPacketUtils.h"
#include "ETWMonitorCommon/Utility/SplitString.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/acquisition/process/ParserBase.h"

namespace {

// The classic locale's white space, so that a setting reads the same whatever locale the
// process runs in.
std::wstring_view trimClassicSpaceOfSetting(std::wstring_view text) {
    // The result is a view into the caller's characters, so the string behind `text` must outlive
    // it. Text made of white space alone is used up by the first loop, and the second then has
    // nothing to do.
    const std::locale& classic = std::locale::classic();
    while (!text.empty() && std::isspace(text.front(), classic)) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(text.back(), classic)) {
        text.remove_suffix(1);
    }
    return text;
}

// A mode name in any letter case, else a leading decimal number as std::stoi reads it
// (white space and a sign before it, anything after it ignored); Untrusted for the rest.
ProcessDllsMode processDllsModeFromSetting(const std::optional<std::wstring>& text) {
    if (!text) {
        return ProcessDllsMode::Untrusted;
    }
    // This table supplies both the accepted names and, in the loop further down, the accepted
    // numbers, so an entry added to it is understood in both forms.
    for (const auto& [name, value] : utils::rawpackets::ProcessDllsStringToEnum) {
        if (boost::algorithm::iequals(*text, name)) {
            return static_cast<ProcessDllsMode>(value);
        }
    }
    int number = 0;
    try {
        // std::stoi throws for text without a leading number, such as "abc", and for a number
        // beyond int, such as "99999999999". Both are caught here, so a mistyped setting ends as a
        // mode and not as an exception in the caller.
        number = std::stoi(*text);
    } catch (const std::invalid_argument&) {
        return ProcessDllsMode::Untrusted;
    } catch (const std::out_of_range&) {
        return ProcessDllsMode::Untrusted;
    }
    // A number counts only if the table holds it, which keeps the cast from producing a mode
    // without a name.
    for (const auto& entry : utils::rawpackets::ProcessDllsStringToEnum) {
        if (entry.second == number) {
            return static_cast<ProcessDllsMode>(number);
        }
    }
    return ProcessDllsMode::Untrusted;
}

// Unsigned 16-bit decimal numbers separated by ",", white space allowed around each;
// nothing for any other text, the empty one included.
std::optional<std::vector<std::uint16_t>> parseInboundPortList(const std::wstring& text) {
    std::vector<std::uint16_t> ports;
    // One bad piece rejects the whole list, so a caller never gets part of it. "3389, 445" gives
    // 3389 and 445, while "80, ,443" gives nothing because its middle piece is blank after
    // trimming.
    for (const std::wstring& piece : utils::splitString(text, L',')) {
        const std::wstring_view digits = trimClassicSpaceOfSetting(piece);
        if (digits.empty()) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (const wchar_t c : digits) {
            if (c < L'0' || c > L'9') {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::uint32_t>(c - L'0');
            // The range is tested after each digit, not at the end, so `value` is at most 65535
            // before the next multiplication and cannot overflow 32 bits however long the text is.
            // "65536" fails on its last digit, where 6553 * 10 + 6 exceeds 0xFFFF.
            if (value > 0xFFFF) {
                return std::nullopt;
            }
        }
        ports.push_back(static_cast<std::uint16_t>(value));
    }
    return ports;
}

}  // namespace

void RawPacketsParserConfiguration::loadModuleFilter(ModuleFilter& filter,
                                                     const ConfigurationManager& configuration) {
    filter.processDlls.store(
        processDllsModeFromSetting(configuration.getOptionalString(L"Agent.ProcessDlls")));

    std::unordered_set<std::wstring> names;
    for (std::wstring& piece :
         utils::splitString(configuration.getString(L"Agent.MonitoredDlls", L""), L'|')) {
        // The lowered text needs a name of its own because `name` is a view into it; the set then
        // stores its own copy.
        const std::wstring lowered = utils::toLower(std::move(piece));
        const std::wstring_view name = trimClassicSpaceOfSetting(lowered);
        // An unset setting is one empty piece; an empty name would match a path without a
        // file name, so none is kept.
        if (!name.empty()) {
            names.emplace(name);
        }
    }
    // The set is built completely before it is handed over, so the filter receives the new names
    // in one call and a name listed twice arrives once.
    filter.replaceMonitored(std::move(names));
}

RawPacketsParserConfiguration RawPacketsParserConfiguration::load(
    IReporting& reporting, ConfigurationManager& configuration) {
    RawPacketsParserConfiguration result;
    loadModuleFilter(*result.moduleFilter, configuration);

    // The policy is written only while the flag reads false, so `load` leaves it alone once the
    // flag is set. This write is why `load` takes a non-const manager while `loadModuleFilter`
    // takes a const one.
    if (!configuration.getBool(L"Agent", L"LocaldbWasReset", false)) {
        configuration.setPolicyValue(L"Agent.LocaldbWasReset", true);
    }

    result.createUnknownProcesses =
        configuration.getBool(L"Agent", L"CreateUnknownProcesses", result.createUnknownProcesses);
    result.macosParentHeuristic =
        configuration.getBool(L"Agent", L"MacosParentHeuristic", result.macosParentHeuristic);
    result.debugModules = configuration.getBool(L"Agent", L"DebugModules", result.debugModules);

    // Read as a signed number: a threshold above the largest int would otherwise wrap to a
    // negative one and whitelist every module with any reputation.
    const ConfigurationManager* manager = &configuration;
    // The closure holds a copy of the pointer, not a reference to the local variable, so it stays
    // usable after this function returns and the result is moved.
    result.whitelistedReputation = [manager] {
        return manager->getInt(L"Agent", L"WhitelistedReputation", kDefaultWhitelistedReputation);
    };

    result.maxProcessDepth = readMaxProcessDepth(configuration);

    result.metadataStallDuration =
        configuration.getUInt64(L"Agent", L"MetadataStallDuration", result.metadataStallDuration);
    result.processStallDuration =
        configuration.getUInt64(L"Agent", L"ProcessStallDuration", result.processStallDuration);
    result.nimbraStallDuration =
        configuration.getUInt64(L"Agent", L"NimbraStallDuration", result.nimbraStallDuration);
    result.connectionStallDuration = configuration.getUInt64(L"Agent", L"ConnectionStallDuration",
                                                             result.connectionStallDuration);
    result.snapshotStallDuration =
        configuration.getUInt64(L"Agent", L"SnapshotStallDuration", result.snapshotStallDuration);

    result.maxQueueMemoryConsumptionMB = configuration.getUnsigned64(
        L"Agent", L"MaxQueueMemoryConsumptionMB", result.maxQueueMemoryConsumptionMB);

    const auto aggregationTimeout = static_cast<std::int64_t>(
        configuration.getUInt64(L"Agent", L"EventAggregationTimeout",
                                static_cast<std::uint64_t>(result.eventAggregationTimeout)));
    // The value is read unsigned but kept signed, so one above the largest signed 64-bit number
    // turns negative in the cast and becomes 0 here, like a configured 0.
    result.eventAggregationTimeout = aggregationTimeout > 0 ? aggregationTimeout : 0;

    // An absent setting keeps the default list silently, a valid one replaces it as a whole
    // without merging, and an unusable one, empty text included, keeps it and is logged.
    if (const auto text = configuration.getOptionalString(L"Agent.NotAggregatedInboundPorts")) {
        if (auto ports = parseInboundPortList(*text)) {
            result.notAggregatedInboundPorts = std::move(*ports);
        } else {
            logFormatted(&reporting, ReportingLevelError,
                         "RawPacketsParser: setting {}.{} is not a list of port numbers (0 to "
                         "65535) separated by ',': '{}'; the default list stays",
                         "Agent", "NotAggregatedInboundPorts", utils::wideToUtf8(*text));
        }
    }

    result.staleConnectionTime =
        configuration.getUInt64(L"Agent", L"StaleConnectionTime", result.staleConnectionTime);
    result.connectionsManagerMemoryLimitMB = configuration.getUnsigned64(
        L"Agent", L"ConnectionsManagerMemoryLimitMB", result.connectionsManagerMemoryLimitMB);
    result.maxIdleConnectionTime =
        configuration.getUInt64(L"Agent", L"MaxIdleConnectionTime", result.maxIdleConnectionTime);

    result.filterOutForkedProcesses = configuration.getBool(L"Agent", L"FilterOutForkedProcesses",
                                                            result.filterOutForkedProcesses);
    return result;
}
