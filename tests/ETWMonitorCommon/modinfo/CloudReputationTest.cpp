// The agent's reputation scale from cloud data, the reputation threshold, and where a
// module's whitelisting comes from.

#include <optional>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/ModuleMetadata.h"

namespace {

// The rating and the status are the only inputs the tests vary; the first and last fields stay
// fixed.
cloudutils::CloudData ratedCloudData(std::uint32_t rating, std::int32_t status) {
    return cloudutils::CloudData{0, rating, cloudutils::CloudDetectionStatus{status}, 1};
}

TEST(CloudReputation, VerdictsAndRatingsMapOntoTheAgentsScale) {
    // The status outranks the rating: rating 3 is the same in all three cases, yet 128 and 129
    // give 1 while status 1 gives 9.
    EXPECT_EQ(ratedCloudData(3, 128).hvReputation(), 1);
    EXPECT_EQ(ratedCloudData(3, 129).hvReputation(), 1);
    EXPECT_EQ(ratedCloudData(3, 1).hvReputation(), 9);
    // With status 0 the rating decides. Both samples fit 10 minus the rating (10 - 7 = 3, 10 - 12
    // = -2), so the result can be negative.
    EXPECT_EQ(ratedCloudData(7, 0).hvReputation(), 3);
    EXPECT_EQ(ratedCloudData(12, 0).hvReputation(), -2);
    EXPECT_FALSE(cloudutils::CloudData{}.hvReputation().has_value());

    // A missing record fails even a threshold of -100. The threshold itself is inclusive: a
    // reputation of 3 passes 3 and fails 4.
    EXPECT_FALSE(isReputationAtLeast(std::nullopt, -100));
    EXPECT_TRUE(isReputationAtLeast(ratedCloudData(7, 0), 3));
    EXPECT_FALSE(isReputationAtLeast(ratedCloudData(7, 0), 4));
    // Present but without a reputation counts as -1.
    EXPECT_TRUE(isReputationAtLeast(cloudutils::CloudData{}, -1));
    EXPECT_FALSE(isReputationAtLeast(cloudutils::CloudData{}, 0));
}

TEST(CloudReputation, WhitelistingComesFromTheCloudFirstThenFromTheSignature) {
    ModuleMetadata trustedButCloudClean{UniqueModuleIdentifier()};
    trustedButCloudClean.processSignType = ModuleSignType::Trusted;
    // The return value tells whether the stored type changed. Status 1 wins here although the
    // signature is Trusted too.
    EXPECT_TRUE(trustedButCloudClean.deriveWhitelistType(ratedCloudData(0, 1)));
    EXPECT_EQ(trustedButCloudClean.whitelistType, hv::AndvarWhitelistType::Nimbra);
    EXPECT_FALSE(trustedButCloudClean.deriveWhitelistType(ratedCloudData(0, 0)));  // kept

    ModuleMetadata trusted{UniqueModuleIdentifier()};
    trusted.processSignType = ModuleSignType::Trusted;
    EXPECT_TRUE(trusted.deriveWhitelistType(ratedCloudData(0, 0)));
    EXPECT_EQ(trusted.whitelistType, hv::AndvarWhitelistType::Certificate);
    EXPECT_TRUE(trusted.isWhitelisted());

    ModuleMetadata unknown{UniqueModuleIdentifier()};
    // Without cloud data the type stays unset, which is a different state from None.
    EXPECT_FALSE(unknown.deriveWhitelistType(std::nullopt));
    EXPECT_FALSE(unknown.whitelistType.has_value());
    EXPECT_TRUE(unknown.deriveWhitelistType(ratedCloudData(0, 0)));  // set to None
    EXPECT_EQ(unknown.whitelistType, hv::AndvarWhitelistType::None);
    EXPECT_FALSE(unknown.isWhitelisted());
}

}  // namespace
