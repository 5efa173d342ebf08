#include "ETWMonitorCommon/events/NameTables.h"

#include <algorithm>
#include <locale>

std::optional<std::string_view> findEnumName(EnumNameTable table, std::int32_t value) {
    const auto row = std::find_if(table.begin(), table.end(), [value](const EnumNameEntry& entry) {
        return entry.value == value;
    });
    if (row == table.end()) {
        return std::nullopt;
    }
    return row->name;
}

std::string_view findEnumNameOrEmpty(EnumNameTable table, std::int32_t value) {
    return findEnumName(table, value).value_or(std::string_view());
}

std::optional<std::int32_t> enumValueFromName(EnumNameTable table, std::string_view name,
                                              bool caseSensitive) {
    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    const auto sameIgnoringCase = [&](std::string_view other) {
        return other.size() == name.size() &&
               std::equal(other.begin(), other.end(), name.begin(),
                          [&](char a, char b) { return ctype.toupper(a) == ctype.toupper(b); });
    };
    for (const EnumNameEntry& entry : table) {
        if (entry.name == name || (!caseSensitive && sameIgnoringCase(entry.name))) {
            return entry.value;
        }
    }
    return std::nullopt;
}

EnumNameTable alarmTypeNames() {
    static constexpr EnumNameEntry kNames[] = {
        {0, "UnknownAlarm"},         {1, "RuleActivated"},   {2, "MalwareFoundOnDisk"},
        {3, "MalwareFoundInMemory"}, {4, "ExploitDetected"}, {5, "FirewallDetection"},
        {6, "HipsDetection"},        {7, "BlockedAddress"},  {8, "CryptoBlockerDetection"},
    };
    return kNames;
}
