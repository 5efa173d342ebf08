#include "ETWMonitorCommon/Utility/Md2.h"

#include <gtest/gtest.h>

#include "support/HashTestSupport.h"

using namespace hash_test;

namespace {
const HashFn kMd2 = contextHash(md2_init, md2_update, md2_final);
}

TEST(Md2, MatchesPycryptodome) {
    expectMatchesFixture("md2", kMd2);
}

TEST(Md2, Rfc1319TestSuite) {
    expectTextDigests(
        kMd2, 16,
        {
            {"", "8350e5a3e24c153df2275c9f80692773"},
            {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
            {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
            {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
            {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
            {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
             "da33def2a42df13975352846c30338cd"},
            {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
             "0",
             "d5976f79d83d3a0dc9806c3c66f3efd8"},
        });
}

TEST(Md2, ArgumentErrors) {
    expectArgumentChecks(md2_init, md2_update, md2_final, ArgumentRules{16, false, 0});
}
