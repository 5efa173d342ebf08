// The module record's small vocabularies: signature types, file origins, whitelist types and
// the flag word, with their names, parsers and the record's log text.

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

namespace {

using Sign = ModuleSignType;

struct SignatureWordCase {
    const char* text;
    std::optional<Sign> type;
};

class SignatureWords : public ::testing::TestWithParam<SignatureWordCase> {};

TEST_P(SignatureWords, ParseCaseInsensitivelyInNarrowAndWideText) {
    const std::string narrow = GetParam().text;
    EXPECT_EQ(parseSignatureType(narrow), GetParam().type) << narrow;
    EXPECT_EQ(parseSignatureType(std::wstring(narrow.begin(), narrow.end())), GetParam().type)
        << narrow;
}

INSTANTIATE_TEST_SUITE_P(Words, SignatureWords,
                         ::testing::Values(SignatureWordCase{"TRUSTED", Sign::Trusted},
                                           SignatureWordCase{"valid", Sign::Valid},
                                           SignatureWordCase{"None", Sign::None},
                                           SignatureWordCase{"adHoc", Sign::Adhoc},
                                           SignatureWordCase{"Invalid", Sign::Invalid},
                                           SignatureWordCase{"unknown", Sign::Unknown},
                                           SignatureWordCase{"present", Sign::Unknown},
                                           SignatureWordCase{"Signed", std::nullopt},
                                           SignatureWordCase{"", std::nullopt},
                                           SignatureWordCase{"Trusted ", std::nullopt}));

TEST(ModuleVocabulary, NamesOfEveryValueAndOfValuesOutsideTheTables) {
    EXPECT_EQ(fmt::format("{}", Sign::Adhoc), "Adhoc");
    EXPECT_EQ(fmt::format("{}", Sign::Trusted), "Trusted");
    EXPECT_EQ(fmt::format("{}", Sign{0}), "Unknown");
    EXPECT_EQ(fmt::format("{:>8}", Sign::Valid), "   Valid");
    EXPECT_EQ(fmt::format("{}", hv::AndvarWhitelistType::Certificate), "Certificate");
    EXPECT_EQ(fmt::format("{}", hv::AndvarWhitelistType::Nimbra), "Nimbra");
    EXPECT_EQ(fmt::format("{}", hv::AndvarWhitelistType{7}), "None");
    EXPECT_EQ(fmt::format("[{}]", ModuleOrigin::RDP), "[RDP]");
    EXPECT_EQ(fmt::format("[{}]", ModuleOrigin{1}), "[]");
}

TEST(ModuleVocabulary, WeakerSignatureIgnoresValuesBelowUnknown) {
    using O = std::optional<Sign>;
    EXPECT_EQ(lowerSignatureType(Sign::Valid, Sign::Invalid), Sign::Invalid);
    EXPECT_EQ(lowerSignatureType(Sign::Valid, Sign{10}), Sign::Valid);
    EXPECT_EQ(lowerSignatureType(Sign{10}, Sign::Unknown), Sign::Unknown);
    EXPECT_EQ(lowerSignatureType(Sign{10}, Sign{20}), std::nullopt);
    EXPECT_EQ(lowerSignatureType(O(), Sign::Trusted), Sign::Trusted);
    EXPECT_EQ(lowerSignatureType(O(), O()), std::nullopt);
}

TEST(ModuleVocabulary, OriginsFromTextAndFromStoredNumbers) {
    EXPECT_EQ(parseFileOrigin(std::string_view("rdp")), ModuleOrigin::RDP);
    EXPECT_EQ(parseFileOrigin(std::wstring_view(L"RDP")), ModuleOrigin::RDP);
    EXPECT_EQ(parseFileOrigin(std::string_view("RDP1")), std::nullopt);
    EXPECT_EQ(toModuleOrigin(0), ModuleOrigin::RDP);
    EXPECT_EQ(toModuleOrigin(1), std::nullopt);
    EXPECT_EQ(toModuleOrigin(std::nullopt), std::nullopt);
    // Negative numbers pass: only numbers above the last known origin are refused.
    EXPECT_EQ(toModuleOrigin(-2), ModuleOrigin{-2});
}

struct FlagCase {
    std::optional<hv::ScannerModuleFlags> flags;
    std::optional<bool> pe, macho, elf, native, library, dll, exe;
};

class ModuleFlagAccessors : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ModuleFlagAccessors, RecordAndBareWordAgree) {
    const FlagCase& c = GetParam();
    ModuleMetadata m{UniqueModuleIdentifier()};
    m.moduleFlags = c.flags;
    EXPECT_EQ(m.isPe(), c.pe);
    EXPECT_EQ(m.isMacho(), c.macho);
    EXPECT_EQ(m.isElf(), c.elf);
    EXPECT_EQ(m.isNative(), c.native);
    EXPECT_EQ(m.hasLibraryFlag(), c.library);
    EXPECT_EQ(m.isDll(), c.dll);
    EXPECT_EQ(m.isExe(), c.exe);
    EXPECT_EQ(ModuleFileFlags::isPe(c.flags), c.pe);
    EXPECT_EQ(ModuleFileFlags::isMacho(c.flags), c.macho);
    EXPECT_EQ(ModuleFileFlags::isElf(c.flags), c.elf);
    EXPECT_EQ(ModuleFileFlags::isNative(c.flags), c.native);
    EXPECT_EQ(ModuleFileFlags::hasLibraryFlag(c.flags), c.library);
}

constexpr std::optional<bool> kNo = false;
constexpr std::optional<bool> kYes = true;
constexpr std::optional<bool> kAbsent = std::nullopt;

INSTANTIATE_TEST_SUITE_P(Words, ModuleFlagAccessors,
                         ::testing::Values(FlagCase{std::nullopt, kAbsent, kAbsent, kAbsent,
                                                    kAbsent, kAbsent, kAbsent, kAbsent},
                                           FlagCase{0, kNo, kNo, kNo, kNo, kNo, kNo, kYes},
                                           FlagCase{0x100, kYes, kNo, kNo, kNo, kNo, kNo, kYes},
                                           FlagCase{0x204, kNo, kYes, kNo, kNo, kYes, kYes, kNo},
                                           FlagCase{0x1008, kNo, kNo, kNo, kYes, kYes, kNo, kNo},
                                           FlagCase{0x408, kNo, kNo, kYes, kYes, kNo, kNo, kNo},
                                           FlagCase{0x80002100, kYes, kNo, kNo, kNo, kYes, kYes,
                                                    kNo}));

TEST(ModuleVocabulary, FlagWordsAreBuiltFromFormatLibraryAndNative) {
    EXPECT_EQ(ModuleFileFlags::make(1, false, false), 0x100u);
    EXPECT_EQ(ModuleFileFlags::make(2, true, false), 0x204u);
    EXPECT_EQ(ModuleFileFlags::make(4, true, true), 0x40Cu);
}

struct WhitelistCase {
    std::optional<hv::AndvarWhitelistType> kept;
    std::optional<std::int32_t> cloudStatus;  // no cloud data when absent
    std::optional<Sign> signature;
    bool set;
    std::optional<hv::AndvarWhitelistType> result;
};

class WhitelistDerivation : public ::testing::TestWithParam<WhitelistCase> {};

TEST_P(WhitelistDerivation, CloudVerdictFirstThenSignature) {
    const WhitelistCase& c = GetParam();
    ModuleMetadata m{UniqueModuleIdentifier()};
    m.whitelistType = c.kept;
    m.processSignType = c.signature;
    std::optional<cloudutils::CloudData> cloud;
    if (c.cloudStatus) {
        cloud = cloudutils::CloudData(1, 0, cloudutils::CloudDetectionStatus{*c.cloudStatus}, 1);
    }
    EXPECT_EQ(m.deriveWhitelistType(cloud), c.set);
    EXPECT_EQ(m.whitelistType, c.result);
    EXPECT_EQ(m.isWhitelisted(), c.result == hv::AndvarWhitelistType::Nimbra ||
                                     c.result == hv::AndvarWhitelistType::Certificate);
}

using W = hv::AndvarWhitelistType;
INSTANTIATE_TEST_SUITE_P(
    Sources, WhitelistDerivation,
    ::testing::Values(
        WhitelistCase{W::Scanner, 1, Sign::Trusted, false, W::Scanner},
        WhitelistCase{std::nullopt, 1, Sign::Trusted, true, W::Nimbra},
        WhitelistCase{std::nullopt, 0, Sign::Trusted, true, W::Certificate},
        WhitelistCase{std::nullopt, 0, Sign::Valid, true, W::None},
        WhitelistCase{std::nullopt, 0, std::nullopt, true, W::None},
        WhitelistCase{std::nullopt, std::nullopt, Sign::Trusted, true, W::Certificate},
        WhitelistCase{std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}));

TEST(ModuleVocabulary, SerializerHelpersWriteNumbersAndNull) {
    JsonSerializer json(true, "");
    json.beginArray();
    json.nextElement();
    writeOptionalInt(json, -5);
    json.nextElement();
    writeOptionalInt(json, std::nullopt);
    json.nextElement();
    writeUnsignedValue(json, 18446744073709551615ull);
    json.endArray();
    EXPECT_EQ(json.str(), "[-5,null,18446744073709551615]");
}

TEST(ModuleVocabulary, RecordLogTextOfAnEmptyAndAFullRecord) {
    ModuleMetadata empty{UniqueModuleIdentifier(test_support::sha1Of(0xA0), Sha256Hash())};
    EXPECT_EQ(fmt::format("{}", empty),
              "Sha1 = A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3, Sha256 = NONE, Md5 = NONE, "
              "packerName = NONE, sfxName = NONE, originEmailSender = , originEmailReceiver = , "
              "originEmailSubject = , originEmailReceived = NONE, originParentSha1 = NONE, "
              "fileOrigin = NONE, whitelistType = NONE, fileSize = NONE, processSignerName = "
              "NONE, processSignType = NONE, moduleFlags = NONE, lastNearMissReport = NONE, "
              "omrinScore = NONE, safeFlag = NONE, moduleTypeMetaData = NONE, tags = {}");

    ModuleMetadata m{UniqueModuleIdentifier(Sha1Hash(StaticBufferHash<20>()), Sha256Hash())};
    m.originParent.sha1() = Sha1Hash(StaticBufferHash<20>());
    m.originEmailSubject = L"Caf\u00e9";
    m.originEmailReceived =
        utils::time::NoSubsecondPrecision{utils::TimePoint(std::chrono::microseconds(86400999999))};
    m.fileOrigin = ModuleOrigin::RDP;
    m.whitelistType = W::Certificate;
    m.processSignType = Sign::Adhoc;
    m.moduleFlags = 0x80000204;
    m.safeFlag = false;
    m.moduleTypeMetaData = MachoMetadata{true, L"com.example.tool", std::nullopt};
    m.tags = {utils::ciwstring(L"Beta"), utils::ciwstring(L"alpha")};
    const std::string text = fmt::format("{}", m);
    EXPECT_NE(text.find("Sha1 = <null>, "), std::string::npos) << text;
    EXPECT_NE(text.find("originParentSha1 = 0000000000000000000000000000000000000000, "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("originEmailSubject = Caf\xc3\xa9, originEmailReceived = 1970-01-02 "
                        "00:00:00, "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("fileOrigin = RDP, whitelistType = Certificate, "), std::string::npos)
        << text;
    EXPECT_NE(text.find("processSignType = Adhoc, moduleFlags = 0x80000204, "), std::string::npos)
        << text;
    EXPECT_NE(text.find("safeFlag = false, moduleTypeMetaData = MachoMetadata = (machoIsProtected "
                        "= true, signatureId = com.example.tool), tags = {alpha, beta}"),
              std::string::npos)
        << text;
}

// Each part of the details prints alone as it does inside the record, a format's options
// ignored.
TEST(ModuleVocabulary, FormatDetailsPrintAlone) {
    PEMetadata pe;
    pe.emulationStatus = 7;
    pe.fileVersionInfo.fileVersion = L"1.2";
    const std::string version =
        "companyName = NONE, fileDescription = NONE, productName = NONE, fileVersion = 1.2, "
        "productVersion = NONE, internalName = NONE, originalFileName = NONE";
    EXPECT_EQ(fmt::format("{:>200}", pe.fileVersionInfo), version);
    const std::string peText =
        "PEMetadata = (emulationStatus = 7, fileVersionInfo = (" + version + "))";
    EXPECT_EQ(fmt::format("{:x}", pe), peText);
    const MachoMetadata macho{false, std::nullopt, MachoMetadata::MachoFileSignatureInfo{}};
    const std::string machoText = "MachoMetadata = (machoIsProtected = false, signatureId = NONE)";
    EXPECT_EQ(fmt::format("{:10}", macho), machoText);

    ModuleMetadata::ModuleTypeMetaData details;
    EXPECT_EQ(fmt::format("{:>8}", details), "NONE");
    details = pe;
    EXPECT_EQ(fmt::format("{}", details), peText);
    details = macho;
    EXPECT_EQ(fmt::format("{}", details), machoText);
}

TEST(ModuleVocabulary, RecordLogTextOfFormatDetails) {
    ModuleMetadata m{UniqueModuleIdentifier(test_support::sha1Of(0x10), Sha256Hash())};
    PEMetadata pe;
    pe.emulationStatus = -2;
    pe.fileVersionInfo.companyName = L"Caf\u00e9 Ltd";
    pe.fileVersionInfo.productVersion = L"";
    pe.fileVersionInfo.originalFileName = L"tool.exe";
    m.moduleTypeMetaData = pe;
    m.fileSize = 42;
    const std::string prefix =
        "Sha1 = 101112131415161718191A1B1C1D1E1F20212223, Sha256 = NONE, Md5 = NONE, "
        "packerName = NONE, sfxName = NONE, originEmailSender = , originEmailReceiver = , "
        "originEmailSubject = , originEmailReceived = NONE, originParentSha1 = NONE, "
        "fileOrigin = NONE, whitelistType = NONE, fileSize = 42, processSignerName = "
        "NONE, processSignType = NONE, moduleFlags = NONE, lastNearMissReport = NONE, "
        "omrinScore = NONE, safeFlag = NONE, moduleTypeMetaData = ";
    EXPECT_EQ(fmt::format("{}", m),
              prefix +
                  "PEMetadata = (emulationStatus = -2, fileVersionInfo = (companyName = "
                  "Caf\xc3\xa9 Ltd, fileDescription = NONE, productName = NONE, fileVersion = "
                  "NONE, productVersion = , internalName = NONE, originalFileName = tool.exe)), "
                  "tags = {}");
    m.moduleTypeMetaData = MachoMetadata{};
    EXPECT_EQ(fmt::format("{}", m),
              prefix + "MachoMetadata = (machoIsProtected = NONE, signatureId = NONE), tags = {}");
}

}  // namespace
