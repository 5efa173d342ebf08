#pragma once
// The format-specific part of a module's metadata (PE or Mach-O details) in the form the
// module rows store it: one number and seven optional texts, whose meaning the module's format
// flags give.
//
//   PE:     number = emulation status; texts = company name, file description, product name,
//           file version, product version, internal name, original file name.
//   Mach-O: number = protected (1) or not (0); texts = signature id, signing user id, then up
//           to five signer names (the first five of the set, in its order).
//
// Reading back, details exist only when the row holds any of these values and the flags name
// a format: an empty row gives no details, whatever its flags. A Mach-O signature block exists
// when the user id or any signer name was stored. Plain values and pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

namespace sql_common {

struct StoredModuleDetails {
    enum class Kind : std::uint8_t { None = 0, Pe = 1, Macho = 2 };

    static constexpr std::size_t kTextCount = 7;
    // Signer names start at this text.
    static constexpr std::size_t kFirstSignerText = 2;

    // Which details filled the values.
    Kind kind = Kind::None;
    std::optional<std::int32_t> number;
    std::array<std::optional<std::wstring>, kTextCount> texts;

    friend bool operator==(const StoredModuleDetails&, const StoredModuleDetails&) = default;
};

StoredModuleDetails toStoredModuleDetails(const ModuleMetadata& metadata);

// The details to put into a module's metadata, chosen by its flags (PE before Mach-O).
ModuleMetadata::ModuleTypeMetaData fromStoredModuleDetails(
    const StoredModuleDetails& stored, const std::optional<hv::ScannerModuleFlags>& moduleFlags);

}  // namespace sql_common
