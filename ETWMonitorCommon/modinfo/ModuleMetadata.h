#pragma once
// What the agent knows about a module besides its reputation: origin, signature, format
// flags, PE or Mach-O details, scores and tags. Knowledge about one module arrives in
// pieces from several sources, so the central operation is merging a newer record into the
// kept one, which reports whether anything changed. Plain values; no shared state.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/blank.hpp>
#include <boost/variant.hpp>

#include "ETWMonitorCommon/Utility/CaseInsensitiveString.h"
#include "ETWMonitorCommon/Utility/FormatSpecIgnored.h"
#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/Utility/TimeFormatters.h"
#include "ETWMonitorCommon/modinfo/CloudData.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace hv {

// Module flag word. Any of the library bits marks a library; the provisional bit marks a
// word that a later definitive one replaces.
using ScannerModuleFlags = std::uint32_t;
inline constexpr ScannerModuleFlags kModuleLibraryBits = 0x4 | 0x1000 | 0x2000;
inline constexpr ScannerModuleFlags kModuleNative = 0x8;
inline constexpr ScannerModuleFlags kModulePe = 0x100;
inline constexpr ScannerModuleFlags kModuleMacho = 0x200;
inline constexpr ScannerModuleFlags kModuleElf = 0x400;
inline constexpr ScannerModuleFlags kModuleProvisional = 0x80000000;

// Why a module counts as clean: 2 the cloud says so, 3 a trusted signer signed it.
enum class AndvarWhitelistType : std::uint32_t {
    None = 0,
    Scanner = 1,
    Nimbra = 2,
    Certificate = 3
};

}  // namespace hv

// The format, library and native tests on a bare flag word, for holders of the flags alone.
// Each is absent when the word is.
namespace ModuleFileFlags {

inline std::optional<bool> testBits(const std::optional<hv::ScannerModuleFlags>& flags,
                                    hv::ScannerModuleFlags bits) {
    if (!flags) {
        return std::nullopt;
    }
    return (*flags & bits) != 0;
}
inline std::optional<bool> isPe(const std::optional<hv::ScannerModuleFlags>& flags) {
    return testBits(flags, hv::kModulePe);
}
inline std::optional<bool> isMacho(const std::optional<hv::ScannerModuleFlags>& flags) {
    return testBits(flags, hv::kModuleMacho);
}
inline std::optional<bool> isElf(const std::optional<hv::ScannerModuleFlags>& flags) {
    return testBits(flags, hv::kModuleElf);
}
inline std::optional<bool> hasLibraryFlag(const std::optional<hv::ScannerModuleFlags>& flags) {
    return testBits(flags, hv::kModuleLibraryBits);
}
inline std::optional<bool> isNative(const std::optional<hv::ScannerModuleFlags>& flags) {
    return testBits(flags, hv::kModuleNative);
}
// formatCode 1 PE, 2 Mach-O, 4 ELF.
inline constexpr hv::ScannerModuleFlags make(std::uint32_t formatCode, bool library, bool native) {
    return formatCode * 256 + (library ? 4u : 0u) + (native ? 8u : 0u);
}

}  // namespace ModuleFileFlags

// Signature state; the numbers are stored and compared, and values outside the list occur
// in older records.
enum class ModuleSignType : std::uint32_t {
    Unknown = 50,
    Invalid = 60,
    None = 70,
    Adhoc = 75,
    Valid = 80,
    Trusted = 90,
};

enum class ModuleOrigin : std::int32_t { RDP = 0 };

// The names of the signature types; "Unknown" for any other value.
std::string_view signatureTypeName(ModuleSignType type);
// Case-insensitive, and "Present" is read as Unknown (50). Nothing for any other word.
std::optional<ModuleSignType> parseSignatureType(std::wstring_view text);
std::optional<ModuleSignType> parseSignatureType(std::string_view text);
// Today's value of a signature number that older records stored in their own codes;
// numbers of no older code (today's values among them) are returned unchanged.
ModuleSignType legacySignatureType(std::uint32_t stored);
// The weaker of two signature types; values below Unknown (50) count as absent.
std::optional<ModuleSignType> lowerSignatureType(const std::optional<ModuleSignType>& a,
                                                 const std::optional<ModuleSignType>& b);

// "RDP" for RDP; the empty text for any other value.
std::string_view fileOriginName(ModuleOrigin origin);
// "RDP" in any letter case; nothing for any other text.
std::optional<ModuleOrigin> parseFileOrigin(std::wstring_view text);
std::optional<ModuleOrigin> parseFileOrigin(std::string_view text);
// A stored origin number: kept when present and at most 0, otherwise nothing.
std::optional<ModuleOrigin> toModuleOrigin(const std::optional<int>& stored);

// "None", "Scanner", "Nimbra", "Certificate"; "None" for any other value.
std::string_view whitelistTypeName(hv::AndvarWhitelistType type);

class ISerializer;
// The integer, or null when absent.
void writeOptionalInt(ISerializer& serializer, const std::optional<int>& value);
void writeUnsignedValue(ISerializer& serializer, std::uint64_t value);

template <>
struct fmt::formatter<ModuleSignType> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(ModuleSignType type, FormatContext& ctx) const {
        const std::string_view name = signatureTypeName(type);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                        ctx);
    }
};

template <>
struct fmt::formatter<hv::AndvarWhitelistType> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(hv::AndvarWhitelistType type, FormatContext& ctx) const {
        const std::string_view name = whitelistTypeName(type);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                        ctx);
    }
};

template <>
struct fmt::formatter<ModuleOrigin> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(ModuleOrigin origin, FormatContext& ctx) const {
        const std::string_view name = fileOriginName(origin);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                        ctx);
    }
};

using Md5Hash = Hash<StaticBufferHash<16>>;

struct PEMetadata {
    struct FileVersionInfo {
        std::optional<std::wstring> companyName;
        std::optional<std::wstring> fileDescription;
        std::optional<std::wstring> productName;
        std::optional<std::wstring> fileVersion;
        std::optional<std::wstring> productVersion;
        std::optional<std::wstring> internalName;
        std::optional<std::wstring> originalFileName;
        friend bool operator==(const FileVersionInfo&, const FileVersionInfo&) = default;
    };

    std::optional<int> emulationStatus;
    FileVersionInfo fileVersionInfo;
    friend bool operator==(const PEMetadata&, const PEMetadata&) = default;
};

struct MachoMetadata {
    struct MachoFileSignatureInfo {
        std::optional<std::wstring> userId;
        std::set<std::wstring> signerCn;
        friend bool operator==(const MachoFileSignatureInfo&,
                               const MachoFileSignatureInfo&) = default;
    };

    std::optional<bool> machoIsProtected;
    std::optional<std::wstring> signatureId;
    std::optional<MachoFileSignatureInfo> machoFileSignatureInfo;
    friend bool operator==(const MachoMetadata&, const MachoMetadata&) = default;
};

class ModuleMetadata {
public:
    using ModuleTypeMetaData = boost::variant<boost::blank, PEMetadata, MachoMetadata>;

    // Every optional absent, the e-mail texts empty, no parent, no format details, no tags.
    explicit ModuleMetadata(const UniqueModuleIdentifier& identifier) : identifier(identifier) {}

    // Absent while moduleFlags is absent.
    std::optional<bool> isPe() const { return ModuleFileFlags::isPe(moduleFlags); }
    std::optional<bool> isMacho() const { return ModuleFileFlags::isMacho(moduleFlags); }
    std::optional<bool> isElf() const { return ModuleFileFlags::isElf(moduleFlags); }
    std::optional<bool> isNative() const { return ModuleFileFlags::isNative(moduleFlags); }
    std::optional<bool> hasLibraryFlag() const {
        return ModuleFileFlags::hasLibraryFlag(moduleFlags);
    }
    // A library that is not native.
    std::optional<bool> isDll() const {
        if (!moduleFlags) {
            return std::nullopt;
        }
        return (*moduleFlags & hv::kModuleLibraryBits) != 0 &&
               (*moduleFlags & hv::kModuleNative) == 0;
    }
    // Neither a library nor native.
    std::optional<bool> isExe() const {
        if (!moduleFlags) {
            return std::nullopt;
        }
        return (*moduleFlags & (hv::kModuleLibraryBits | hv::kModuleNative)) == 0;
    }
    bool hasProvisionalFlags() const {
        return moduleFlags && (*moduleFlags & hv::kModuleProvisional) != 0;
    }

    // Merges a newer record into this one; true when anything but the format bit changed.
    bool merge(const ModuleMetadata& newer);
    // The merge without its two signature steps. With replaceSignature the signature is
    // taken from the newer record whatever it holds (none counting as "None"), and the
    // merge reports a change.
    bool mergeDetails(const ModuleMetadata& newer, bool replaceSignature);
    // Sets the format bit of the details held (PE 0x100, Mach-O 0x200); an absent flag word
    // counts as 0. Nothing changes without details.
    void updateFormatFlag();
    // Fills an absent whitelistType from the cloud verdict (2 when clean, else 0), then, when
    // that gave no whitelisting, from the signature type (3 when Trusted, else 0). True when
    // it set the field; a present field is never changed.
    bool deriveWhitelistType(const std::optional<cloudutils::CloudData>& cloudData);
    // The cloud or a trusted signer says the module is clean.
    bool isWhitelisted() const {
        return whitelistType == hv::AndvarWhitelistType::Nimbra ||
               whitelistType == hv::AndvarWhitelistType::Certificate;
    }

    // Every field but the tags.
    friend bool operator==(const ModuleMetadata& a, const ModuleMetadata& b);

    UniqueModuleIdentifier identifier;
    Md5Hash md5;
    std::optional<std::wstring> packerName;
    std::optional<std::wstring> sfxName;
    std::wstring originEmailSender;
    std::wstring originEmailReceiver;
    std::wstring originEmailSubject;
    std::optional<utils::time::NoSubsecondPrecision> originEmailReceived;
    UniqueModuleIdentifier originParent;
    std::optional<ModuleOrigin> fileOrigin;
    std::optional<hv::AndvarWhitelistType> whitelistType;
    std::optional<std::uint64_t> fileSize;
    std::optional<std::wstring> processSignerName;
    std::optional<ModuleSignType> processSignType;
    std::optional<hv::ScannerModuleFlags> moduleFlags;
    std::optional<utils::time::NoSubsecondPrecision> lastNearMissReport;
    std::optional<std::uint32_t> omrinScore;
    std::optional<bool> safeFlag;
    ModuleTypeMetaData moduleTypeMetaData;
    std::set<utils::ciwstring> tags;
};

// False without cloud data; otherwise whether its hvReputation (-1 when unknown) is at least
// `threshold`.
bool isReputationAtLeast(const std::optional<cloudutils::CloudData>& cloudData,
                         std::int32_t threshold);

// The one-line text of log messages: "Sha1 = {}, Sha256 = {}, ... tags = {...}", every absent
// value "NONE".
template <>
struct fmt::formatter<ModuleMetadata> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const ModuleMetadata& metadata,
                                         fmt::format_context& ctx) const;
};

// The texts of the format details, as the record's text holds them; each absent value "NONE",
// and any format options ignored.
// "PEMetadata = (emulationStatus = {}, fileVersionInfo = ({}))".
template <>
struct fmt::formatter<PEMetadata> : utils::FormatSpecIgnored {
    fmt::format_context::iterator format(const PEMetadata& details, fmt::format_context& ctx) const;
};

// "companyName = {}, fileDescription = {}, productName = {}, fileVersion = {},
// productVersion = {}, internalName = {}, originalFileName = {}".
template <>
struct fmt::formatter<PEMetadata::FileVersionInfo> : utils::FormatSpecIgnored {
    fmt::format_context::iterator format(const PEMetadata::FileVersionInfo& version,
                                         fmt::format_context& ctx) const;
};

// "MachoMetadata = (machoIsProtected = {}, signatureId = {})"; the signature details are not
// written.
template <>
struct fmt::formatter<MachoMetadata> : utils::FormatSpecIgnored {
    fmt::format_context::iterator format(const MachoMetadata& details,
                                         fmt::format_context& ctx) const;
};

// The text of the details held; "NONE" without details.
template <>
struct fmt::formatter<ModuleMetadata::ModuleTypeMetaData> : utils::FormatSpecIgnored {
    fmt::format_context::iterator format(const ModuleMetadata::ModuleTypeMetaData& details,
                                         fmt::format_context& ctx) const;
};
