/*
 * Merges a newer record about a module into the kept one, with a different rule for different
 * kinds of field, and translates the record's values to and from text. merge handles the two
 * signature fields and leaves the rest to mergeDetails, which settles the flag word before the
 * format details because the flags decide which details may be merged. The small merge helpers
 * each return whether they reported a change, and the callers gather those results into one bool.
 * Deriving the whitelist type is a separate step that reads the signature type already in the
 * record. The formatters at the end build the log text, each nested part through its own
 * formatter.
 */
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "ETWMonitorCommon/Utility/Hex.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/TextForms.h"
#include "ETWMonitorCommon/Utility/WideTextFormatter.h"

namespace {

// The newer value wins when it is present and differs.
template <typename T>
bool takeNewer(std::optional<T>& kept, const std::optional<T>& newer) {
    // An absent newer value never clears a kept one, and an equal one reports no change, so
    // merging the same value again is not news.
    if (!newer || kept == newer) {
        return false;
    }
    kept = newer;
    return true;
}

// A text is only ever filled in, never replaced.
bool fillEmpty(std::wstring& kept, const std::wstring& newer) {
    if (!kept.empty() || newer.empty()) {
        return false;
    }
    kept = newer;
    return true;
}

// Digests are facts about the file: a known one is never replaced, a missing one is filled.
template <typename H>
bool fillMissing(H& kept, const H& newer) {
    if (kept.isValid() || !newer.isValid()) {
        return false;
    }
    kept = newer;
    return true;
}

bool fillMissingDigests(UniqueModuleIdentifier& kept, const UniqueModuleIdentifier& newer) {
    // Both calls are made before the results are combined; written as one expression with ||, a
    // filled SHA-1 would skip the SHA-256.
    const bool sha1 = fillMissing(kept.sha1(), newer.sha1());
    const bool sha256 = fillMissing(kept.sha256(), newer.sha256());
    return sha1 || sha256;
}

// Combines two flag words by whether each is provisional. An absent word takes whatever arrives,
// even a provisional one. After that only definitive words count: kept 0x80000100 with newer 0x104
// becomes 0x104, while kept 0x100 with newer 0x4 becomes 0x104.
bool mergeFlags(std::optional<hv::ScannerModuleFlags>& kept,
                const std::optional<hv::ScannerModuleFlags>& newer) {
    if (!newer || kept == newer) {
        return false;
    }
    if (!kept) {
        kept = newer;
        return true;
    }
    const bool keptProvisional = (*kept & hv::kModuleProvisional) != 0;
    const bool newerProvisional = (*newer & hv::kModuleProvisional) != 0;
    if (newerProvisional) {
        // Provisional flags never override definitive ones, nor other provisional ones.
        return false;
    }
    if (keptProvisional) {
        // Assigned rather than or-ed: or-ing would keep the provisional bit set, and with it bits
        // that the definitive word does not confirm.
        kept = newer;
    } else {
        *kept |= *newer;
    }
    return true;
}

bool mergeMacho(MachoMetadata& kept, const MachoMetadata& newer) {
    bool changed = takeNewer(kept.machoIsProtected, newer.machoIsProtected);
    // The |= operator on bool evaluates its right side whatever the left holds, so every field is
    // merged; a chain of || would stop at the first change.
    changed |= takeNewer(kept.signatureId, newer.signatureId);
    // Replaced as a whole: the signer names of the two records are not united.
    changed |= takeNewer(kept.machoFileSignatureInfo, newer.machoFileSignatureInfo);
    return changed;
}

bool mergePe(PEMetadata& kept, const PEMetadata& newer) {
    // The version fields are merged one by one, so a newer record that brings only a product name
    // leaves the other kept texts alone.
    auto& k = kept.fileVersionInfo;
    const auto& n = newer.fileVersionInfo;
    bool changed = takeNewer(kept.emulationStatus, newer.emulationStatus);
    changed |= takeNewer(k.companyName, n.companyName);
    changed |= takeNewer(k.fileDescription, n.fileDescription);
    changed |= takeNewer(k.productName, n.productName);
    changed |= takeNewer(k.fileVersion, n.fileVersion);
    changed |= takeNewer(k.productVersion, n.productVersion);
    changed |= takeNewer(k.internalName, n.internalName);
    changed |= takeNewer(k.originalFileName, n.originalFileName);
    return changed;
}

// Details of one format are merged only when the kept flags say the module has that
// format and the newer record brings details of it.
template <typename Details, typename MergeFields>
bool mergeDetailsOf(ModuleMetadata::ModuleTypeMetaData& kept,
                    const ModuleMetadata::ModuleTypeMetaData& newer, MergeFields mergeFields) {
    // The pointer form of boost::get gives null, not an exception, when the variant holds another
    // type.
    const auto* newerDetails = boost::get<Details>(&newer);
    if (newerDetails == nullptr) {
        return false;
    }
    if (auto* keptDetails = boost::get<Details>(&kept)) {
        return mergeFields(*keptDetails, *newerDetails);
    }
    // The kept record holds nothing or details of the other format; either way the newer details
    // replace them completely.
    kept = *newerDetails;
    return true;
}

bool mergeTypeMetaData(const std::optional<hv::ScannerModuleFlags>& flags,
                       ModuleMetadata::ModuleTypeMetaData& kept,
                       const ModuleMetadata::ModuleTypeMetaData& newer) {
    if (!flags) {
        return false;
    }
    // Mach-O is tested first, so a word with both bits (0x300) merges only Mach-O details and
    // ignores PE ones.
    if ((*flags & hv::kModuleMacho) != 0) {
        return mergeDetailsOf<MachoMetadata>(kept, newer, mergeMacho);
    }
    if ((*flags & hv::kModulePe) != 0) {
        return mergeDetailsOf<PEMetadata>(kept, newer, mergePe);
    }
    return false;
}

}  // namespace

bool ModuleMetadata::merge(const ModuleMetadata& newer) {
    // Here the type and the signer name are taken independently: a newer record with a type but no
    // name leaves the kept name in place. The replaceSignature path of mergeDetails treats them as
    // a pair instead.
    bool changed = takeNewer(processSignType, newer.processSignType);
    changed |= takeNewer(processSignerName, newer.processSignerName);
    // The call has to stand left of ||; the other way round, a changed signature would skip the
    // merge of everything else.
    return mergeDetails(newer, false) || changed;
}

bool ModuleMetadata::mergeDetails(const ModuleMetadata& newer, bool replaceSignature) {
    bool changed = fillMissing(md5, newer.md5);
    changed |= fillMissingDigests(identifier, newer.identifier);
    changed |= takeNewer(packerName, newer.packerName);
    changed |= takeNewer(sfxName, newer.sfxName);
    changed |= takeNewer(fileSize, newer.fileSize);
    changed |= takeNewer(fileOrigin, newer.fileOrigin);
    // Takes over the newer signature even where it is absent. For a kept Trusted type with a
    // signer name and a newer record without a type, the result is None and no name. A signer name
    // survives only if the newer record supplies it together with a type other than None.
    if (replaceSignature) {
        processSignType = newer.processSignType.value_or(ModuleSignType::None);
        if (*processSignType != ModuleSignType::None && newer.processSignerName) {
            processSignerName = newer.processSignerName;
        } else {
            processSignerName.reset();
        }
        changed = true;
    }
    // Must come before mergeTypeMetaData, which reads the merged word. If the kept flags are
    // absent and the newer record brings 0x100 with PE details, the flags become 0x100 here and
    // the details are then accepted; in the opposite order this merge would drop them.
    changed |= mergeFlags(moduleFlags, newer.moduleFlags);
    changed |= fillEmpty(originEmailSender, newer.originEmailSender);
    changed |= fillEmpty(originEmailReceiver, newer.originEmailReceiver);
    changed |= fillEmpty(originEmailSubject, newer.originEmailSubject);
    // Unlike the three e-mail texts, which keep their first value, the time follows the newer
    // record.
    changed |= takeNewer(originEmailReceived, newer.originEmailReceived);
    changed |= fillMissingDigests(originParent, newer.originParent);
    changed |= takeNewer(whitelistType, newer.whitelistType);
    changed |= mergeTypeMetaData(moduleFlags, moduleTypeMetaData, newer.moduleTypeMetaData);
    changed |= takeNewer(lastNearMissReport, newer.lastNearMissReport);
    changed |= takeNewer(omrinScore, newer.omrinScore);
    changed |= takeNewer(safeFlag, newer.safeFlag);
    // Runs last because a definitive word may have replaced one that had the format bit. Kept
    // 0x80000100 with PE details and newer 0x4 gives 0x4 above, and 0x104 after this call. The
    // result is not counted in changed.
    updateFormatFlag();
    return changed;
}

void ModuleMetadata::updateFormatFlag() {
    hv::ScannerModuleFlags bit = 0;
    if (boost::get<PEMetadata>(&moduleTypeMetaData) != nullptr) {
        bit = hv::kModulePe;
    } else if (boost::get<MachoMetadata>(&moduleTypeMetaData) != nullptr) {
        bit = hv::kModuleMacho;
    } else {
        return;
    }
    // The bit is only added; a bit of the other format that is already set stays set.
    moduleFlags = moduleFlags.value_or(0) | bit;
}

bool operator==(const ModuleMetadata& a, const ModuleMetadata& b) {
    const auto fields = [](const ModuleMetadata& m) {
        // std::tie collects references, so no field is copied for the comparison. A new field
        // takes part in equality only once it is listed here.
        return std::tie(m.identifier, m.md5, m.packerName, m.sfxName, m.originEmailSender,
                        m.originEmailReceiver, m.originEmailSubject, m.originEmailReceived,
                        m.originParent, m.fileOrigin, m.whitelistType, m.fileSize,
                        m.processSignerName, m.processSignType, m.moduleFlags, m.lastNearMissReport,
                        m.omrinScore, m.safeFlag, m.moduleTypeMetaData);
    };
    return fields(a) == fields(b);
}

// The cloud verdict is tried first and the signature second. Cloud status 1 gives Nimbra and ends
// the search. Any other status stores None for now, and a Trusted signature then still raises it
// to Certificate. Without a status and without a signature type the field stays absent and the
// result is false.
bool ModuleMetadata::deriveWhitelistType(const std::optional<cloudutils::CloudData>& cloudData) {
    // A stored None counts as present too, so a later clean verdict or trusted signature does not
    // change it through this method.
    if (whitelistType) {
        return false;
    }
    if (cloudData && cloudData->status) {
        const bool clean = static_cast<std::int32_t>(*cloudData->status) == 1;
        whitelistType = clean ? hv::AndvarWhitelistType::Nimbra : hv::AndvarWhitelistType::None;
        if (clean) {
            return true;
        }
    }
    if (!processSignType) {
        // True when the cloud branch has just stored None, false when there was no status to go
        // by.
        return whitelistType.has_value();
    }
    whitelistType = *processSignType == ModuleSignType::Trusted
                        ? hv::AndvarWhitelistType::Certificate
                        : hv::AndvarWhitelistType::None;
    return true;
}

bool isReputationAtLeast(const std::optional<cloudutils::CloudData>& cloudData,
                         std::int32_t threshold) {
    if (!cloudData) {
        return false;
    }
    // An unknown reputation fails every threshold from 0 up but passes one of -1 or lower, whereas
    // absent cloud data fails them all.
    return cloudData->hvReputation().value_or(-1) >= threshold;
}

std::string_view fileOriginName(ModuleOrigin origin) {
    return origin == ModuleOrigin::RDP ? std::string_view("RDP") : std::string_view();
}

namespace {

// In the order a text is matched: the first name that matches wins.
constexpr std::array<std::pair<std::string_view, ModuleSignType>, 7> kSignatureTypeWords = {{
    {"Trusted", ModuleSignType::Trusted},
    {"Valid", ModuleSignType::Valid},
    {"None", ModuleSignType::None},
    {"Adhoc", ModuleSignType::Adhoc},
    {"Invalid", ModuleSignType::Invalid},
    {"Unknown", ModuleSignType::Unknown},
    {"Present", ModuleSignType::Unknown},
}};

}  // namespace

std::string_view signatureTypeName(ModuleSignType type) {
    switch (type) {
        case ModuleSignType::Invalid:
            return "Invalid";
        case ModuleSignType::None:
            return "None";
        case ModuleSignType::Adhoc:
            return "Adhoc";
        case ModuleSignType::Valid:
            return "Valid";
        case ModuleSignType::Trusted:
            return "Trusted";
        // Covers Unknown itself and numbers outside the enum. Such a number does not survive a
        // round trip through text: 9 is written as "Unknown", which parses as 50.
        default:
            return "Unknown";
    }
}

std::optional<ModuleSignType> parseSignatureType(std::string_view text) {
    for (const auto& [word, type] : kSignatureTypeWords) {
        // The whole text has to match; surrounding spaces or a longer word give no result.
        if (boost::algorithm::iequals(text, word)) {
            return type;
        }
    }
    return std::nullopt;
}

std::optional<ModuleSignType> parseSignatureType(std::wstring_view text) {
    // The view refers to the converted text only until the end of this statement, which is enough
    // because the result is a plain enum value.
    return parseSignatureType(std::string_view(utils::wideToUtf8(text)));
}

// Maps old codes onto today's numbers: 33 becomes Valid (80) and 35 becomes Invalid (60). Today's
// numbers, 50 to 90, match no old code, so applying the function twice gives the same result as
// applying it once. A new enum value must therefore stay clear of the codes listed here.
ModuleSignType legacySignatureType(std::uint32_t stored) {
    switch (stored) {
        case 0:
        case 32:
            return ModuleSignType::None;
        case 1:
        case 6:
        case 24:
        case 33:
            return ModuleSignType::Valid;
        case 8:
        case 16:
            return ModuleSignType::Trusted;
        case 255:
            return ModuleSignType::Unknown;
        default:
            if ((stored >= 2 && stored <= 5) || stored == 7 || (stored >= 34 && stored <= 39)) {
                return ModuleSignType::Invalid;
            }
            // The enum has a fixed underlying type, so any 32-bit number can be held. An unlisted
            // one such as 9 passes through, is named "Unknown" by signatureTypeName and is treated
            // as absent by lowerSignatureType.
            return static_cast<ModuleSignType>(stored);
    }
}

// Relies on the enum numbers rising with the strength of the signature. Trusted (90) and Adhoc
// (75) give Adhoc; Unknown (50) is usable and so wins over everything stronger; 9 and Valid give
// Valid, because 9 is not usable.
std::optional<ModuleSignType> lowerSignatureType(const std::optional<ModuleSignType>& a,
                                                 const std::optional<ModuleSignType>& b) {
    const auto usable = [](const std::optional<ModuleSignType>& type) {
        return type && *type >= ModuleSignType::Unknown;
    };
    if (usable(a) && usable(b)) {
        return std::min(*a, *b);
    }
    if (usable(a)) {
        return a;
    }
    if (usable(b)) {
        return b;
    }
    return std::nullopt;
}

std::optional<ModuleOrigin> parseFileOrigin(std::string_view text) {
    if (boost::algorithm::iequals(text, std::string_view("RDP"))) {
        return ModuleOrigin::RDP;
    }
    return std::nullopt;
}

std::optional<ModuleOrigin> parseFileOrigin(std::wstring_view text) {
    return parseFileOrigin(std::string_view(utils::wideToUtf8(text)));
}

std::optional<ModuleOrigin> toModuleOrigin(const std::optional<int>& stored) {
    // 0 is RDP. Negative numbers are kept although the enum does not name them, and fileOriginName
    // gives them the empty text; 1 and above are dropped.
    if (!stored || *stored > 0) {
        return std::nullopt;
    }
    return static_cast<ModuleOrigin>(*stored);
}

std::string_view whitelistTypeName(hv::AndvarWhitelistType type) {
    switch (type) {
        case hv::AndvarWhitelistType::Scanner:
            return "Scanner";
        case hv::AndvarWhitelistType::Nimbra:
            return "Nimbra";
        case hv::AndvarWhitelistType::Certificate:
            return "Certificate";
        default:
            return "None";
    }
}

void writeOptionalInt(ISerializer& serializer, const std::optional<int>& value) {
    serializer.raw(value ? std::to_string(*value) : std::string("null"));
}

void writeUnsignedValue(ISerializer& serializer, std::uint64_t value) {
    // Formatted as unsigned decimal, so values above the signed 64-bit range keep their digits.
    serializer.raw(std::to_string(value));
}

fmt::format_context::iterator fmt::formatter<ModuleMetadata>::format(
    const ModuleMetadata& m, fmt::format_context& ctx) const {
    // The parent's SHA-1 is written as its bytes even when they are all zero.
    const std::optional<std::string> parent =
        m.originParent.sha1().isValid()
            ? std::optional(utils::toHex(m.originParent.sha1().buffer().data(), 20, false, '\0'))
            : std::nullopt;
    // Placeholders and arguments pair up by position, so a new field has to be added at the same
    // place in both. Doubled braces print as one, which puts the joined tags in braces: tags = {a,
    // b}.
    return fmt::format_to(
        ctx.out(),
        "Sha1 = {}, Sha256 = {}, Md5 = {}, packerName = {}, sfxName = {}, originEmailSender = {}, "
        "originEmailReceiver = {}, originEmailSubject = {}, originEmailReceived = {}, "
        "originParentSha1 = {}, fileOrigin = {}, whitelistType = {}, fileSize = {}, "
        "processSignerName = {}, processSignType = {}, moduleFlags = {:#x}, "
        "lastNearMissReport = {}, omrinScore = {}, safeFlag = {}, moduleTypeMetaData = {}, "
        "tags = {{{}}}",
        m.identifier.sha1(), m.identifier.sha256(), m.md5, m.packerName, m.sfxName,
        m.originEmailSender, m.originEmailReceiver, m.originEmailSubject, m.originEmailReceived,
        parent, m.fileOrigin, m.whitelistType, m.fileSize, m.processSignerName, m.processSignType,
        m.moduleFlags, m.lastNearMissReport, m.omrinScore, m.safeFlag, m.moduleTypeMetaData,
        fmt::join(m.tags, ", "));
}

fmt::format_context::iterator fmt::formatter<PEMetadata>::format(const PEMetadata& details,
                                                                 fmt::format_context& ctx) const {
    // The version information is written by its own formatter below, inside the inner parentheses.
    return fmt::format_to(ctx.out(), "PEMetadata = (emulationStatus = {}, fileVersionInfo = ({}))",
                          details.emulationStatus, details.fileVersionInfo);
}

fmt::format_context::iterator fmt::formatter<PEMetadata::FileVersionInfo>::format(
    const PEMetadata::FileVersionInfo& v, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "companyName = {}, fileDescription = {}, productName = {}, "
                          "fileVersion = {}, productVersion = {}, internalName = {}, "
                          "originalFileName = {}",
                          v.companyName, v.fileDescription, v.productName, v.fileVersion,
                          v.productVersion, v.internalName, v.originalFileName);
}

fmt::format_context::iterator fmt::formatter<MachoMetadata>::format(
    const MachoMetadata& details, fmt::format_context& ctx) const {
    // The signature information still counts in merging and equality, so two records with the same
    // text here can be unequal.
    return fmt::format_to(ctx.out(), "MachoMetadata = (machoIsProtected = {}, signatureId = {})",
                          details.machoIsProtected, details.signatureId);
}

fmt::format_context::iterator fmt::formatter<ModuleMetadata::ModuleTypeMetaData>::format(
    const ModuleMetadata::ModuleTypeMetaData& details, fmt::format_context& ctx) const {
    // The visitor is compiled once for each type the variant can hold, and the explicit return
    // type gives all of them the same result type. A further details type needs only a formatter
    // of its own to be printed here.
    return boost::apply_visitor(
        [&ctx](const auto& held) -> fmt::format_context::iterator {
            // The choice is made at compile time, so formatting with "{}" is never instantiated
            // for boost::blank.
            if constexpr (std::is_same_v<std::decay_t<decltype(held)>, boost::blank>) {
                return fmt::format_to(ctx.out(), "NONE");
            } else {
                return fmt::format_to(ctx.out(), "{}", held);
            }
        },
        details);
}
