#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"

namespace {

using test_support::sha1Of;
using test_support::sha256Of;

ModuleMetadata record() {
    return ModuleMetadata(UniqueModuleIdentifier(sha1Of(1), Sha256Hash()));
}

ModuleMetadata withFlags(std::optional<hv::ScannerModuleFlags> flags) {
    ModuleMetadata m = record();
    m.moduleFlags = flags;
    return m;
}

TEST(ModuleMetadata, FlagWordsMergeByProvisionalBit) {
    struct Case {
        std::optional<hv::ScannerModuleFlags> kept, newer, result;
        bool changed;
    };
    const Case cases[] = {
        {0x8, 0x80000100, 0x8, false},  // provisional never overrides definitive
        {0x80000100, 0x8, 0x8, true},   // definitive replaces provisional
        {0x8, 0x100, 0x108, true},      // definitive words combine
        {0x80000100, 0x80000008, 0x80000100, false},
        {std::nullopt, 0x8, 0x8, true},
        {0x8, std::nullopt, 0x8, false},
        {0x8, 0x8, 0x8, false},
    };
    for (const auto& c : cases) {
        ModuleMetadata kept = withFlags(c.kept);
        EXPECT_EQ(kept.merge(withFlags(c.newer)), c.changed);
        EXPECT_EQ(kept.moduleFlags, c.result);
    }
}

TEST(ModuleMetadata, FactsAreFilledInButNeverReplaced) {
    ModuleMetadata kept = record();
    kept.md5 = Md5Hash(test_support::countingBytes<16>(1));
    kept.originEmailSubject = L"A";
    ModuleMetadata newer(UniqueModuleIdentifier(sha1Of(9), sha256Of(2)));
    newer.md5 = Md5Hash(test_support::countingBytes<16>(2));
    newer.originEmailSubject = L"B";
    newer.originEmailSender = L"sender";

    EXPECT_TRUE(kept.merge(newer));
    EXPECT_EQ(kept.md5, Md5Hash(test_support::countingBytes<16>(1)));
    EXPECT_EQ(kept.originEmailSubject, L"A");
    EXPECT_EQ(kept.originEmailSender, L"sender");
    // The known SHA-1 stays; the missing SHA-256 is filled in.
    EXPECT_EQ(kept.identifier, UniqueModuleIdentifier(sha1Of(1), sha256Of(2)));

    ModuleMetadata onlyMd5 = record();
    onlyMd5.md5 = newer.md5;
    EXPECT_FALSE(kept.merge(onlyMd5));
}

TEST(ModuleMetadata, NewerValuesWinWhenPresent) {
    ModuleMetadata kept = record();
    kept.packerName = L"upx";
    kept.processSignType = ModuleSignType::Valid;
    ModuleMetadata newer = record();
    newer.processSignType = ModuleSignType::Trusted;
    newer.processSignerName = L"signer";
    newer.fileSize = 42;
    EXPECT_TRUE(kept.merge(newer));
    EXPECT_EQ(kept.packerName, L"upx");
    EXPECT_EQ(kept.processSignType, ModuleSignType::Trusted);
    EXPECT_EQ(kept.processSignerName, L"signer");
    EXPECT_EQ(kept.fileSize, 42U);
    EXPECT_FALSE(kept.merge(newer));
}

TEST(ModuleMetadata, ReplacingTheSignatureAlwaysCountsAsAChange) {
    ModuleMetadata kept = record();
    kept.processSignType = ModuleSignType::Trusted;
    kept.processSignerName = L"signer";
    EXPECT_TRUE(kept.mergeDetails(record(), true));
    EXPECT_EQ(kept.processSignType, ModuleSignType::None);
    EXPECT_EQ(kept.processSignerName, std::nullopt);
    EXPECT_FALSE(kept.mergeDetails(record(), false));
}

TEST(ModuleMetadata, FormatDetailsFollowTheKeptFlags) {
    MachoMetadata macho;
    macho.signatureId = L"com.example.tool";
    PEMetadata pe;
    pe.fileVersionInfo.companyName = L"Example";

    // A PE module ignores Mach-O details.
    ModuleMetadata peModule = withFlags(0x108);
    ModuleMetadata machoNews = record();
    machoNews.moduleTypeMetaData = macho;
    EXPECT_FALSE(peModule.merge(machoNews));
    EXPECT_EQ(peModule.moduleTypeMetaData.which(), 0);

    // Without flags, details are not copied and no flag word appears.
    ModuleMetadata unknown = record();
    ModuleMetadata peNews = record();
    peNews.moduleTypeMetaData = pe;
    EXPECT_FALSE(unknown.merge(peNews));
    EXPECT_EQ(unknown.moduleTypeMetaData.which(), 0);
    EXPECT_EQ(unknown.moduleFlags, std::nullopt);

    // Flags arriving with the details: copied, and kept PE details merge field by field.
    ModuleMetadata module = record();
    peNews.moduleFlags = 0x100;
    EXPECT_TRUE(module.merge(peNews));
    ASSERT_EQ(module.moduleTypeMetaData.which(), 1);
    PEMetadata more;
    more.emulationStatus = 3;
    ModuleMetadata moreNews = record();
    moreNews.moduleTypeMetaData = more;
    EXPECT_TRUE(module.merge(moreNews));
    const auto& merged = boost::get<PEMetadata>(module.moduleTypeMetaData);
    EXPECT_EQ(merged.emulationStatus, 3);
    EXPECT_EQ(merged.fileVersionInfo.companyName, L"Example");

    // A Mach-O signature info that differs replaces the kept one as a whole.
    ModuleMetadata machoModule = withFlags(0x200);
    macho.machoFileSignatureInfo = MachoMetadata::MachoFileSignatureInfo{L"team", {L"a", L"b"}};
    machoNews.moduleTypeMetaData = macho;
    EXPECT_TRUE(machoModule.merge(machoNews));
    macho.machoFileSignatureInfo = MachoMetadata::MachoFileSignatureInfo{std::nullopt, {L"c"}};
    machoNews.moduleTypeMetaData = macho;
    EXPECT_TRUE(machoModule.merge(machoNews));
    EXPECT_EQ(boost::get<MachoMetadata>(machoModule.moduleTypeMetaData).machoFileSignatureInfo,
              macho.machoFileSignatureInfo);
    EXPECT_FALSE(machoModule.merge(machoNews));
}

TEST(ModuleMetadata, FormatFlagFollowsTheDetailsHeld) {
    ModuleMetadata m = record();
    m.updateFormatFlag();
    EXPECT_EQ(m.moduleFlags, std::nullopt);
    m.moduleTypeMetaData = MachoMetadata{};
    m.updateFormatFlag();
    EXPECT_EQ(m.moduleFlags, 0x200U);
    EXPECT_EQ(m.isMacho(), true);
    EXPECT_EQ(m.isPe(), false);
    EXPECT_EQ(record().isNative(), std::nullopt);
    EXPECT_EQ(withFlags(0x1000).hasLibraryFlag(), true);
}

TEST(ModuleMetadata, TagsTakeNoPartInEquality) {
    ModuleMetadata a = record();
    ModuleMetadata b = record();
    b.tags.insert(utils::ciwstring(L"Tag"));
    EXPECT_EQ(a, b);
    b.omrinScore = 5;
    EXPECT_NE(a, b);
}

}  // namespace
