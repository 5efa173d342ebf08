#pragma once
// The server database's module rows as the data layer hands them to the module store, and the
// cloud record it writes. Texts are UTF-8; times are broken-down UTC times.

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace da {

struct ModuleMetadata {
    UniqueModuleIdentifier identifier;
    std::optional<std::string> packerName;
    std::optional<std::string> sfxName;
    std::optional<hv::AndvarWhitelistType> whitelistType;
    std::optional<hv::ScannerModuleFlags> moduleFlags;
    std::optional<std::uint64_t> fileSize;
    std::optional<std::string> processSignerName;
    std::optional<ModuleSignType> processSignType;
    // PE: company name, file description, product name, file version, product version,
    // internal name, file name as built. Mach-O: signature identifier, signing user id, five
    // signer names.
    std::array<std::optional<std::string>, 7> texts;
    // PE: emulation status; Mach-O: protection value.
    std::optional<std::int32_t> number;
    std::optional<std::tm> lastNearMissReport;
    std::optional<std::uint32_t> omrinScore;
    bool hasCloud = false;
    std::tm cloudTime{};
    cloudutils::CloudData cloud;
};

struct ModuleCachedData {
    ModuleMetadata metadata;
};

struct CloudInfo {
    UniqueModuleIdentifier identifier;
    cloudutils::CloudData data;
    std::tm time{};
};

}  // namespace da
