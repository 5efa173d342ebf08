#pragma once
// The outside test vectors in tests/data/crypto: whole files, the hex of NIST's CAVP files,
// and a run over every test of a Wycheproof file in which the cases where a verifier differs
// from Wycheproof on purpose stand in an override table with their reasons.

#include <climits>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "crypto/core/Asn1TestSupport.h"
#include "support/TestPaths.h"

namespace vector_test {

inline std::string vectorFile(const std::string& relative) {
    std::ifstream in(test_support::dataPath("crypto/" + relative), std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CAVP files print some values as numbers, without a leading zero digit: "1ab" is 01 AB.
inline std::string cavpHexBytes(const std::string& value) {
    return asn1_test::hexBytes(value.size() % 2 != 0 ? "0" + value : value);
}

struct WycheproofOverride {
    int tcId;
    bool verifies;
    const char* reason;
};

// Verifies one test of a group.
using WycheproofVerifier = std::function<bool(const JsonObject& test)>;

// The tests whose tcId lies in [first, last], so that a slow file can run as several suites.
struct WycheproofRange {
    int first = 1;
    int last = INT_MAX;
    bool holds(int tcId) const { return tcId >= first && tcId <= last; }
};

// Runs every test of the range: `verifierOf` is called once per group. A test in `overrides`
// must be acceptable or have the other verdict, and gets the override's; every other test gets
// Wycheproof's, which must not be "acceptable".
inline void checkWycheproofFile(
    const std::string& file, const std::vector<WycheproofOverride>& overrides, size_t expectedTests,
    const std::function<WycheproofVerifier(const JsonObject& group)>& verifierOf,
    WycheproofRange range = {}) {
    std::shared_ptr<JsonValue> root = parseJsonText(vectorFile(file), true);
    ASSERT_TRUE(root && root->isObject());
    std::map<int, const WycheproofOverride*> byTcId;
    size_t overridesInRange = 0;
    for (const WycheproofOverride& o : overrides) {
        byTcId[o.tcId] = &o;
        overridesInRange += range.holds(o.tcId) ? 1 : 0;
    }
    size_t tests = 0;
    size_t overridden = 0;
    for (const auto& group : *root->asObject()->get("testGroups")->asArray()) {
        const WycheproofVerifier verify = verifierOf(*group->asObject());
        ASSERT_TRUE(verify);
        for (const auto& test : *group->asObject()->get("tests")->asArray()) {
            const JsonObject* t = test->asObject();
            const int tcId = t->get("tcId")->asInt();
            if (!range.holds(tcId)) {
                continue;
            }
            const std::string result = t->get("result")->asString();
            SCOPED_TRACE(file + " tcId " + std::to_string(tcId) + ": " +
                         t->get("comment")->asString());
            ++tests;
            const bool verifies = verify(*t);
            const auto found = byTcId.find(tcId);
            if (found != byTcId.end()) {
                EXPECT_TRUE(result == "acceptable" ||
                            (result == "valid") != found->second->verifies);
                EXPECT_EQ(verifies, found->second->verifies) << found->second->reason;
                ++overridden;
            } else {
                // Acceptable cases are each decided in the override table.
                EXPECT_NE(result, "acceptable") << "this verifier says " << verifies;
                EXPECT_EQ(verifies, result == "valid");
            }
        }
    }
    EXPECT_EQ(tests, expectedTests);
    EXPECT_EQ(overridden, overridesInRange);
}

}  // namespace vector_test
