/*
 * Checks SHA-1 through the shared hash helpers, against fixture digests and then against published
 * examples, the longest of which fills exactly 1000000 / 64 = 15625 blocks before padding.
 */
#include "ETWMonitorCommon/Utility/Sha1.h"

#include <gtest/gtest.h>

#include "support/HashTestSupport.h"

using namespace hash_test;

TEST(Sha1, MatchesHashlib) {
    expectMatchesFixture("sha1", sha1Hash);
}

TEST(Sha1, Fips180Examples) {
    expectTextDigests(sha1Hash, 20,
                      {{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                       {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                        "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                       {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}});
}
