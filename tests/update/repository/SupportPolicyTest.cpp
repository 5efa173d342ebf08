/*
 * Checks how support policies are parsed from JSON, chosen for an app version and rendered as
 * text. The fixture parses one policy file before each test, and the tests address the policies by
 * index, so their order in that file matters.
 */
#include "update/repository/SupportPolicy.h"

#include <gtest/gtest.h>

#include "update/repository/RepositoryTestSupport.h"

namespace {

using repository_test::readRepositoryFixture;
using repository_test::RecordingLogger;

class SupportPolicies : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string text = readRepositoryFixture("policies.json");
        policies = parseSupportPolicies(text.c_str(), text.size());
        // A fatal failure in SetUp keeps the test body from running, so indexes up to 4 are valid
        // in each test.
        ASSERT_EQ(policies.size(), 5u) << "the string element is skipped";
    }
    std::vector<SupportPolicy> policies;
};

TEST_F(SupportPolicies, MajorAndMinorBeforeMajorAlone) {
    RecordingLogger logger;
    const std::optional<SupportPolicy> exact = GetSupportPolicy(policies, &logger, 7, 1);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, policies[0]) << "the first of two equal policies";
    EXPECT_TRUE(logger.saw(2, "GetSupportPolicy: App version 7.1"));
    EXPECT_TRUE(logger.saw(2, "Found matching support policy by major & minor. Policy:\n" +
                                  formatSupportPolicy(policies[0])));

    // 7.2: the policy with minor 2 has no major and is never chosen.
    const std::optional<SupportPolicy> byMajor = GetSupportPolicy(policies, nullptr, 7, 2);
    // policies[3] has major 7 and an empty minor, so it serves as the fallback for 7.2. The null
    // logger is accepted.
    ASSERT_TRUE(byMajor);
    EXPECT_EQ(*byMajor, policies[3]);

    // Clearing first makes the count cover this call alone: one message for the version, one for
    // the outcome.
    logger.messages.clear();
    EXPECT_FALSE(GetSupportPolicy(policies, &logger, 8, 0));
    ASSERT_EQ(logger.messages.size(), 2u);
    EXPECT_EQ(logger.messages[1].second, "Could not find matching support policy.");
    EXPECT_FALSE(GetSupportPolicy({}, nullptr, 7, 1));
}

TEST_F(SupportPolicies, MembersOfOtherKindsStayAbsent) {
    EXPECT_EQ(policies[0].os_support[0].family_id, 1);  // low 32 bits of 4294967297
    // An element without usable members still takes its place in the list, as an entry with all
    // fields empty.
    EXPECT_EQ(policies[0].os_support[1], OsSupportEntry{});
    EXPECT_FALSE(policies[3].norv_support);
    // Asserted because the next line dereferences it. The object can be present while a member
    // inside it is absent.
    ASSERT_TRUE(policies[4].norv_support);
    EXPECT_FALSE(policies[4].norv_support->eligible_for_extended_support);
    EXPECT_EQ(policies[3].os_support[0].versions, (OsSupportVersions{10, 11}));
    EXPECT_TRUE(parseSupportPolicies("not json", 0).empty());
}

TEST_F(SupportPolicies, TextForm) {
    // An absent member prints its label with nothing after it, a true flag prints as 1, and list
    // elements are joined by "},{".
    EXPECT_EQ(formatSupportPolicy(policies[0]),
              "{\nmajor: 7\nminor: 1\nnorv_support: {\npolicy_category_id: 1\n"
              "policy_category_revision_id: 2\nfull_support_start_date: 2020-01-01\n"
              "full_support_minimum_end_date: \nfull_support_end_date: \n"
              "limited_support_start_date: \nlimited_support_end_date: \n"
              "extended_support_start_date: \nextended_support_end_date: \n"
              "end_of_support_end_date: \neligible_for_extended_support: 1\n}\n"
              "os_support: [{\nfamily_id: 1\nedition_id: \ndistribution_id: \nbitness: 64\n"
              "versions: {\nstart: \nend: { version_id: 12 }\n}\n},{\nfamily_id: \n"
              "edition_id: \ndistribution_id: \nbitness: \nversions: \n}]\n}\n");
    // The first 48 characters end just after the bracket and brace that open the first os_support
    // element.
    EXPECT_EQ(formatSupportPolicy(policies[3]).substr(0, 48),
              "{\nmajor: 7\nminor: \nnorv_support: \nos_support: [{");
    // An absent object leaves its label blank, while an empty list still prints its brackets.
    EXPECT_EQ(formatSupportPolicy(SupportPolicy{}),
              "{\nmajor: \nminor: \nnorv_support: \nos_support: []\n}\n");
}

}  // namespace
