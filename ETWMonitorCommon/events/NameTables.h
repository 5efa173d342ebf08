#pragma once
// Names of the values of enumerated event members. Each member that has names keeps them in
// one constant table of {value, name} rows, reached through an accessor next to the classes
// that use it (alarmTypeNames below, processEventTypeNames in ProcessEvents.h, ...). Writers
// and descriptions look names up by value; rule providers read symbolic values in rules by
// name. A value without a row is still a valid member value.
//
// Tables are immutable; every function may be called from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct EnumNameEntry {
    std::int32_t value;
    std::string_view name;
};

using EnumNameTable = std::span<const EnumNameEntry>;

// The name of the first row with this value.
std::optional<std::string_view> findEnumName(EnumNameTable table, std::int32_t value);
// The same, empty when no row has the value.
std::string_view findEnumNameOrEmpty(EnumNameTable table, std::int32_t value);

// The value of the first row with this name. Without `caseSensitive` the names also match
// when they have the same length and agree after both are upper-cased character by character
// through the global locale.
std::optional<std::int32_t> enumValueFromName(EnumNameTable table, std::string_view name,
                                              bool caseSensitive);

// The kind of every alarm (AlarmEvent::alarmType): 0 "UnknownAlarm" ... 8
// "CryptoBlockerDetection".
EnumNameTable alarmTypeNames();
