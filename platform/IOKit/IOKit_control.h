#pragma once
// Test-only steering of the IOKit stand-in. Not for production code.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform_control {

// An NVRAM variable: text (a CFString property) or bytes (a CFData property).
using NvramValue = std::variant<std::string, std::vector<std::uint8_t>>;

// The variables of "IODeviceTree:/options"; std::nullopt removes the entry itself, so that
// looking it up fails. The stand-in starts with the entry and no variables.
void setNvramVariables(std::optional<std::map<std::string, NvramValue>> variables);

// Makes IORegistryEntryCreateCFProperties fail (true) or work again (false).
void setRegistryPropertiesFail(bool fail);

// How many registry entries are looked up and not yet released.
std::size_t liveRegistryEntries();

}  // namespace platform_control
