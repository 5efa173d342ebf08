#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/IModuleInfoCache.h"
#include "support/MockModuleInfo.h"

namespace {

struct SufficiencyCase {
    std::optional<ModuleSignType> signType;
    std::optional<std::wstring> signer;
    std::optional<hv::ScannerModuleFlags> flags;
    bool sufficient;
};

TEST(ModuleMetadataSufficiency, FinalWhenTheSignatureIsSettledOrTheFormatIsNative) {
    const SufficiencyCase cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {ModuleSignType::None, std::nullopt, std::nullopt, true},
        {ModuleSignType::Valid, std::nullopt, std::nullopt, false},
        {ModuleSignType::Valid, L"Developer ID", std::nullopt, true},
        {std::nullopt, L"Developer ID", std::nullopt, false},
        {std::nullopt, std::nullopt, hv::kModuleMacho, true},
        {std::nullopt, std::nullopt, hv::kModuleElf, true},
        {std::nullopt, std::nullopt, hv::kModulePe, false},
    };
    for (const SufficiencyCase& c : cases) {
        ModuleMetadata metadata{UniqueModuleIdentifier()};
        metadata.processSignType = c.signType;
        metadata.processSignerName = c.signer;
        metadata.moduleFlags = c.flags;
        EXPECT_EQ(hasSufficientModuleMetadata(metadata), c.sufficient)
            << static_cast<int>(c.signType.value_or(ModuleSignType{0})) << " "
            << c.flags.value_or(0);
    }
}

TEST(ModuleMetadataSufficiency, AModuleTheCacheDoesNotKnowIsNotFinal) {
    MockModuleInfoCache cache;
    auto known = std::make_shared<ModuleMetadata>(UniqueModuleIdentifier());
    known->moduleFlags = hv::kModuleMacho;
    EXPECT_CALL(cache, getMetadata)
        .WillOnce(::testing::Return(nullptr))
        .WillOnce(::testing::Return(known));
    EXPECT_FALSE(hasSufficientModuleMetadata(&cache, UniqueModuleIdentifier()));
    EXPECT_TRUE(hasSufficientModuleMetadata(&cache, UniqueModuleIdentifier()));
}

}  // namespace
