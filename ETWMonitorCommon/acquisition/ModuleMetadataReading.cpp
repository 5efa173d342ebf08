// The endpoint product's metadata reply for one module, read into a fresh ModuleMetadata.
// No attribute is required: one that is absent, of the wrong size or unreadable leaves its
// field unset, and a malformed score document is logged and skipped.

#include <cstring>
#include <set>
#include <string>

#include "ETWMonitorCommon/Utility/DateTimeText.h"
#include "ETWMonitorCommon/Utility/IReporting.h"
#include "ETWMonitorCommon/Utility/JsonAccess.h"
#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonParserError.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/acquisition/ModuleHashesReading.h"
#include "ETWMonitorCommon/acquisition/ModuleMetadataReading.h"
#include "ETWMonitorCommon/acquisition/RawPacketsParser.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

namespace {

constexpr std::size_t kMaxMetadataText = 255;
constexpr std::size_t kMaxSignerTexts = 5;
constexpr std::uint32_t kMaxOmrinScore = 99;
const auto kOriginParentSha256Attribute = static_cast<hv::PacketAttribs>(0x61203);
const auto kFileOriginAttribute = static_cast<hv::PacketAttribs>(0x61304);
constexpr std::wstring_view kDeveloperIdLabel = L"Developer ID Application:";

// The limit counts wchar_t units: a text of 300 keeps its first 255, and a shorter one passes
// unchanged.
std::wstring cutMetadataText(std::wstring text) {
    if (text.size() > kMaxMetadataText) {
        text.resize(kMaxMetadataText);
    }
    return text;
}

// Only an absent attribute gives nullopt; one that is present gives a value even when its text
// comes out empty.
std::optional<std::wstring> readMetadataText(const RawPacketReader& reader, hv::PacketAttribs id) {
    const auto attribute = reader.find(id);
    if (!attribute) {
        return std::nullopt;
    }
    std::wstring text;
    readRawPacketText(*attribute, text);
    return cutMetadataText(std::move(text));
}

// The text is returned uncut, because the score document must reach the JSON parser whole. As
// above, an empty text is still a value, so a caller that needs content has to test for it, as the
// mail date does.
std::optional<std::string> readMetadataNarrowText(const RawPacketReader& reader,
                                                  hv::PacketAttribs id) {
    const auto attribute = reader.find(id);
    if (!attribute) {
        return std::nullopt;
    }
    std::string text;
    readRawPacketNarrowText(*attribute, text);
    return text;
}

// The cut comes after the conversion, so it cannot split a multi-byte UTF-8 sequence.
std::optional<std::wstring> readMetadataUtf8Text(const RawPacketReader& reader,
                                                 hv::PacketAttribs id) {
    const auto text = readMetadataNarrowText(reader, id);
    return text ? std::optional(cutMetadataText(utils::utf8ToWide(*text))) : std::nullopt;
}

std::optional<std::uint32_t> readMetadataDword(const RawPacketReader& reader,
                                               hv::PacketAttribs id) {
    return readRawPacketDword(reader, id);
}

// Keeps "no answer" apart from an explicit false: readModuleMetadata changes the sign type on
// false but leaves it alone on nullopt.
std::optional<bool> readMetadataFlag(const RawPacketReader& reader, hv::PacketAttribs id) {
    const auto attribute = reader.find(id);
    bool flag = false;
    if (!attribute || !readRawPacketFlag(*attribute, flag)) {
        return std::nullopt;
    }
    return flag;
}

// Any number not listed, zero included, gives Unknown. The result is provisional, since
// readModuleMetadata overwrites it when the packet also carries a signed flag.
ModuleSignType signTypeFromCertificateStatus(std::uint32_t status) {
    switch (status) {
        case 1:
            return ModuleSignType::Trusted;
        case 2:
        case 3:
            return ModuleSignType::Invalid;
        case 4:
            return ModuleSignType::None;
        case 5:
        case 6:
            return ModuleSignType::Valid;
        default:
            return ModuleSignType::Unknown;
    }
}

// Narrows a view from both ends and copies once at the end. The emptiness tests stop the loops on
// a text of nothing but white space, which gives an empty string.
std::wstring trimWhiteSpace(std::wstring_view text) {
    const auto isSpace = [](wchar_t c) { return std::iswspace(static_cast<std::wint_t>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::wstring(text);
}

// A signer text without its "Developer ID Application:" label and surrounding spaces.
std::wstring cleanSignerText(std::wstring text) {
    // The label is found anywhere in the text, and only its first occurrence goes: "Developer ID
    // Application: Foo (AB12)" leaves " Foo (AB12)", which the trim turns into "Foo (AB12)".
    if (const auto label = text.find(kDeveloperIdLabel); label != std::wstring::npos) {
        text.erase(label, kDeveloperIdLabel.size());
    }
    return trimWhiteSpace(text);
}

// Sets the score only when the document parses and holds `malware_score` in range. A missing
// attribute or a missing key is passed over silently, while a JsonParserError is logged; other
// exceptions go on to the caller.
void readOmrinScore(IReporting* reporting, const RawPacketReader& reader,
                    ModuleMetadata& metadata) {
    const auto text = readMetadataNarrowText(reader, hv::ATT_MODULE_OMRIN_REPUTATION_INFO);
    if (!text) {
        return;
    }
    try {
        const auto document = parseJsonText(*text, true);
        const auto score = findJsonPath(document, "malware_score");
        if (!score) {
            return;
        }
        // Read at full width, so that a huge value cannot wrap into the valid range.
        const std::int64_t value = score->asInt64();
        // Both ends are accepted, so 0 and 99 pass while -1 and 100 throw. The throw is caught
        // just below, which logs a bad score the same way as malformed JSON and leaves
        // `omrinScore` unset.
        if (value < 0 || value > kMaxOmrinScore) {
            throw JsonParserError(
                score->line(),
                fmt::format("Wrong number of omrin score. Omrin score was {}", value));
        }
        metadata.omrinScore = static_cast<std::uint32_t>(value);
    } catch (const JsonParserError& e) {
        logFormatted(reporting, e, ReportingLevelError, "rpGetMetadata JsonParserError");
    }
}

}  // namespace

// Returns the value of the first "CN=" in a certificate subject, up to the next comma: "CN=Foo
// Ltd, O=Bar" has its value at 3 and the comma at 10, which gives "Foo Ltd". Without a comma the
// rest of the text is taken.
std::wstring signerNameFromCertificate(const std::wstring& text) {
    const std::size_t cn = text.find(L"CN=");
    // A text with no "CN=", or with nothing after it, is returned whole (cut to the limit) rather
    // than as an empty name.
    if (cn == std::wstring::npos || cn + 3 == text.size()) {
        return cutMetadataText(text);
    }
    const std::size_t start = cn + 3;
    std::size_t end = std::wstring::npos;
    // A quoted value may contain commas, so it ends at its closing quote instead: CN="Foo, Inc.",
    // O=Bar gives "Foo, Inc." with both quotes. If the closing quote is missing, `end` stays npos
    // and everything to the end of the text is taken.
    if (text[start] == L'"') {
        end = text.find(L'"', start + 1);
        if (end != std::wstring::npos) {
            ++end;  // the closing quote stays
        }
    } else {
        end = text.find(L',', start);
    }
    return cutMetadataText(
        text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
}

// Collects the texts of an attribute that may occur several times, which the single result of
// `reader.find` cannot show, by walking the packet's records itself. Each record is a 4-byte id, a
// 4-byte value length and the value. Equal texts collapse in the set, and texts already in it are
// kept.
bool readRawPacketTextSet(const CRawPacket& packet, hv::PacketAttribs id,
                          std::set<std::string>& texts, std::size_t limit) {
    const auto* bytes = static_cast<const unsigned char*>(packet.GetData());
    const std::size_t length = packet.GetLength();
    std::size_t offset = 0;
    std::size_t count = 0;
    constexpr std::size_t kHeader = 8;
    // `offset` never passes `length`, because each advance is checked first, so this unsigned
    // subtraction cannot wrap. In a 20-byte packet whose first value has 4 bytes, the second
    // header starts at 12 and just fits. A tail shorter than a header ends the walk.
    while (length - offset >= kHeader) {
        std::uint32_t attributeId = 0;
        std::uint32_t valueLength = 0;
        // Values of any length precede a header, so it may be unaligned; memcpy reads it without
        // needing alignment.
        std::memcpy(&attributeId, bytes + offset, sizeof(attributeId));
        std::memcpy(&valueLength, bytes + offset + 4, sizeof(valueLength));
        offset += kHeader;
        // Compared with the bytes that remain, not by adding to `offset`, so a huge length cannot
        // overflow the test. A record that claims more than is left ends the walk, and texts found
        // before it stay in the set.
        if (valueLength > length - offset) {
            break;
        }
        if (attributeId == static_cast<std::uint32_t>(id)) {
            std::string text;
            readRawPacketNarrowText(RawPacketAttribute{id, bytes + offset, valueLength}, text);
            texts.insert(std::move(text));
            if (count++ == limit) {
                break;
            }
        }
        offset += valueLength;
    }
    // True once any record matched, even if its text was empty or already in the set.
    return count != 0;
}

// Prefers the signer text that contains the user id: for "AB12", the signer "Developer ID
// Application: Foo (AB12)" gives "Foo (AB12)". With no signers, or none that matches, the user id
// itself is the name; an empty user id selects the first signer. Only a missing user id gives
// nullopt.
std::optional<std::wstring> RawPacketsParser::EventHandlerContext::getProcessSignerNameFrom(
    const MachoMetadata::MachoFileSignatureInfo& info) {
    if (!info.userId) {
        return std::nullopt;
    }
    if (info.signerCn.empty()) {
        return *info.userId;
    }
    if (info.userId->empty()) {
        return cleanSignerText(*info.signerCn.begin());
    }
    for (const std::wstring& signer : info.signerCn) {
        if (signer.find(*info.userId) != std::wstring::npos) {
            return cleanSignerText(signer);
        }
    }
    return *info.userId;
}

// The order of the steps matters for the sign type: the certificate status sets it first, the
// signed flag then replaces it, and the ad-hoc step at the end refines the outcome. The signer
// name likewise comes from the certificate first and from the signer texts after it.
ModuleMetadata RawPacketsParser::EventHandlerContext::readModuleMetadata() {
    ModuleMetadata metadata(
        readOptionalModuleIdentifier(reader, hv::ATT_MODULE_HASH_SHA1, hv::ATT_MODULE_HASH_SHA256));
    if (const auto md5 = reader.find(hv::ATT_MODULE_HASH_MD5)) {
        std::array<std::uint8_t, 16> bytes{};
        if (readRawPacketMd5(*md5, bytes)) {
            metadata.md5 = Md5Hash(StaticBufferHash<16>(bytes));
        }
    }
    metadata.packerName = readMetadataText(reader, hv::ATT_MODULE_SCANNER_RTP_NAME);
    metadata.sfxName = readMetadataText(reader, hv::ATT_MODULE_SCANNER_SFX_NAME);

    const auto sender = readMetadataNarrowText(reader, hv::ATT_MODULE_ORIGIN_EMAIL_FROM);
    const auto receiver = readMetadataNarrowText(reader, hv::ATT_MODULE_ORIGIN_EMAIL_TO);
    const auto subject = readMetadataNarrowText(reader, hv::ATT_MODULE_ORIGIN_EMAIL_SUBJ);
    // The three mail texts are stored together or not at all: a sender and a receiver without a
    // subject set nothing, though an empty subject counts as present. The date below does not
    // depend on them.
    if (sender && receiver && subject) {
        metadata.originEmailSender = cutMetadataText(utils::utf8ToWide(*sender));
        metadata.originEmailReceiver = cutMetadataText(utils::utf8ToWide(*receiver));
        metadata.originEmailSubject = cutMetadataText(utils::utf8ToWide(*subject));
    }
    if (const auto date = readMetadataNarrowText(reader, hv::ATT_MODULE_ORIGIN_EMAIL_DATE);
        date && !date->empty()) {
        utils::TimePoint received;
        if (utils::parseMailDateTimePoint(*date, received)) {
            metadata.originEmailReceived = utils::time::NoSubsecondPrecision{received};
        }
    }
    metadata.originParent = readOptionalModuleIdentifier(reader, hv::ATT_MODULE_ORIGIN_PARENT_SHA1,
                                                         kOriginParentSha256Attribute);
    // The Scanner type is treated like a missing attribute and leaves the field as it was; other
    // numbers are stored as they came.
    if (const auto whitelist = readMetadataDword(reader, hv::ATT_MODULE_ANDVAR_WHITELIST_TYPE);
        whitelist && *whitelist != static_cast<std::uint32_t>(hv::AndvarWhitelistType::Scanner)) {
        metadata.whitelistType = static_cast<hv::AndvarWhitelistType>(*whitelist);
    }
    // Only a value of exactly eight bytes counts; any other length leaves the size unset.
    if (const auto size = reader.find(hv::ATT_MODULE_FILE_SIZE);
        size && size->length == sizeof(std::uint64_t)) {
        std::uint64_t value = 0;
        std::memcpy(&value, size->data, sizeof(value));
        metadata.fileSize = value;
    }
    // Read without readMetadataText, whose cut at 255 could remove the "CN=" part of a long
    // subject before it is looked for. signerNameFromCertificate cuts the extracted name instead.
    if (const auto certificate = reader.find(hv::ATT_MODULE_CERT_CN)) {
        std::wstring text;
        readRawPacketText(*certificate, text);
        metadata.processSignerName = signerNameFromCertificate(text);
    }
    if (const auto status = readMetadataDword(reader, hv::ATT_MODULE_CERT_STATUS)) {
        metadata.processSignType = signTypeFromCertificateStatus(*status);
    }
    metadata.moduleFlags = readMetadataDword(reader, hv::ATT_MODULE_SCANNER_MODULE_FLAGS);

    const auto signatureId = readMetadataUtf8Text(reader, hv::ATT_MODULE_FILE_SIGNATURE_ID);
    const auto isSigned = readMetadataFlag(reader, hv::ATT_MODULE_FILE_SIGNED);
    const auto isProtected = readMetadataFlag(reader, hv::ATT_MODULE_FILE_PROTECTED);
    std::optional<MachoMetadata::MachoFileSignatureInfo> signatureInfo;
    // When present, this flag overrides the certificate status: a status of 1 gave Trusted, but a
    // true flag makes it Unknown and a false one None. Without the flag the earlier type stands
    // and no signature details are read, even if there is a signature id.
    if (isSigned) {
        metadata.processSignType = *isSigned ? ModuleSignType::Unknown : ModuleSignType::None;
        // A file reported as unsigned still gets its details read if it has a signature id, the
        // combination the ad-hoc step below looks for.
        if (*isSigned || signatureId) {
            MachoMetadata::MachoFileSignatureInfo info;
            info.userId = readMetadataUtf8Text(reader, hv::ATT_MODULE_FILE_USER_ID);
            std::set<std::string> signers;
            readRawPacketTextSet(packet, hv::ATT_MODULE_FILE_SIGNER_CN, signers, kMaxSignerTexts);
            for (const std::string& signer : signers) {
                info.signerCn.insert(cutMetadataText(utils::utf8ToWide(signer)));
            }
            // With no signer texts, the name taken from the certificate stays.
            if (!info.signerCn.empty()) {
                metadata.processSignerName =
                    info.userId ? getProcessSignerNameFrom(info) : *info.signerCn.begin();
            }
            signatureInfo = std::move(info);
        }
    }

    PEMetadata pe;
    auto& version = pe.fileVersionInfo;
    version.companyName = readMetadataText(reader, hv::ATT_MODULE_VERSION_INFO_COMPANY_NAME);
    version.fileDescription =
        readMetadataText(reader, hv::ATT_MODULE_VERSION_INFO_FILE_DESCRIPTION);
    version.productName = readMetadataText(reader, hv::ATT_MODULE_VERSION_INFO_PRODUCT_NAME);
    version.fileVersion = readMetadataText(reader, hv::ATT_MODULE_VERSION_INFO_FILE_VERSION);
    version.productVersion = readMetadataText(reader, hv::ATT_MODULE_VERSION_INFO_PRODUCT_VERSION);
    version.internalName = readMetadataText(reader, hv::ATT_MODULE_VERSION_INFO_INTERNAL_NAME);
    version.originalFileName =
        readMetadataText(reader, hv::ATT_MODULE_VERSION_INFO_ORIGINAL_FILENAME);
    // A difference from the default-constructed value means at least one version text was present,
    // and that alone selects the PE form. It wins over the Mach-O branch, in which case the
    // protected flag, signature id and signature details are not stored, while the sign type and
    // signer name set above remain.
    if (version != PEMetadata::FileVersionInfo{}) {
        // Emulation information is looked up only in the PE form; without version texts it is
        // ignored.
        if (const auto emulation =
                readMetadataDword(reader, hv::ATT_MODULE_SCANNER_EMULATION_INFO)) {
            pe.emulationStatus = static_cast<int>(*emulation);
        }
        metadata.moduleTypeMetaData = std::move(pe);
    } else if (isSigned || isProtected || signatureId) {
        MachoMetadata macho;
        macho.machoIsProtected = isProtected;
        macho.signatureId = signatureId;
        macho.machoFileSignatureInfo = std::move(signatureInfo);
        metadata.moduleTypeMetaData = std::move(macho);
    }
    metadata.updateFormatFlag();

    readOmrinScore(reporting, reader, metadata);
    // Must run after the sign type is settled. With a false signed flag and a signature id, the
    // type became None above and turns into Adhoc here. An undetermined format counts as not
    // Mach-O and leaves the type alone.
    if (metadata.isMacho().value_or(false) && signatureId &&
        metadata.processSignType == ModuleSignType::None) {
        metadata.processSignType = ModuleSignType::Adhoc;
    }
    if (const auto origin = readMetadataDword(reader, kFileOriginAttribute)) {
        metadata.fileOrigin = static_cast<ModuleOrigin>(*origin);
    }
    return metadata;
}
