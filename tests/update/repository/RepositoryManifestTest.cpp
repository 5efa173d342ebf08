/*
 * Evaluates manifests against a set of conditions and compares the resulting pairs of reference
 * and severity. A manifest is built from JSON text with an optional logger, then
 * evaluateDecisionTree walks its switches for the given set. The evaluation also writes the
 * manifest's defaults into the caller's set, so a test can inspect the set afterwards.
 */
#include "update/repository/RepositoryManifest.h"

#include <gtest/gtest.h>

#include "update/repository/ManifestRenderings.h"
#include "update/repository/RepositoryTestSupport.h"

namespace {

using repository_test::readRepositoryFixture;
using repository_test::RecordingLogger;

// Keeps the pairs in the order given. The comparison is by position, so callers must list them as
// evaluation returns them: by reference, then by severity, as in mac_app 1 before mac_app 2.
std::vector<ManifestResult> manifestResults(
    std::initializer_list<std::pair<const char*, std::int64_t>> pairs) {
    std::vector<ManifestResult> results;
    for (const auto& [reference, severity] : pairs) {
        results.push_back({reference, severity});
    }
    return results;
}

TEST(RepositoryManifest, EveryMatchingCaseIsWalkedAndResultsAreSortedOnce) {
    RecordingLogger logger;
    const RepositoryManifest manifest(readRepositoryFixture("tree.json"), &logger);
    EXPECT_EQ(manifest.readManifestVersion(), 3);
    EXPECT_EQ(manifest.readContentRevision(), 41);
    EXPECT_TRUE(logger.saw(2, "Manifest version: 3\n"));
    EXPECT_TRUE(logger.saw(2, "Content revision: 41\n"));

    PackageCondition conditions(&logger);
    conditions.setOsType("macos");
    // Both "eq MacOS" and "starts_with mac" match; the nested switch sees the default os.bits;
    // mac_app with severity 2 comes from both cases once; the else is not taken.
    EXPECT_EQ(manifest.evaluateDecisionTree(conditions),
              manifestResults({{"bits64", 1}, {"mac_app", 1}, {"mac_app", 2}}));
    EXPECT_TRUE(logger.saw(2, "File node: adding result, reference = mac_app, severity = 2\n"));
    EXPECT_FALSE(logger.saw(2, "Switch node: parsing else node for variableId = os.type\n"));
}

TEST(RepositoryManifest, ElseIsTakenWhenNothingMatchesOrTheConditionIsNull) {
    const RepositoryManifest manifest(readRepositoryFixture("tree.json"), nullptr);
    // An os.type the set lacks matches no case, unlike a null one. The nested switch is then not
    // reached, so bits64 is missing from the result.
    PackageCondition absent;
    EXPECT_EQ(manifest.evaluateDecisionTree(absent), manifestResults({{"fallback", 5}}));

    // A null condition passes every case with an operator, and the else as well.
    PackageCondition nullType;
    nullType.setOsType(nullptr);
    EXPECT_EQ(
        manifest.evaluateDecisionTree(nullType),
        manifestResults(
            {{"bits64", 1}, {"fallback", 5}, {"linux_app", 1}, {"mac_app", 1}, {"mac_app", 2}}));
}

TEST(RepositoryManifest, CaseWithoutOperatorMatchesAndKeepsTheElseOut) {
    const RepositoryManifest manifest(readRepositoryFixture("no_operator.json"), nullptr);
    PackageCondition conditions;
    conditions.setString("anything", "x");
    EXPECT_EQ(manifest.evaluateDecisionTree(conditions),
              manifestResults({{"a_x", 1}, {"z_any", 1}}));
    // With an empty set the a_x case fails, but the case without an operator still matches and
    // yields z_any.
    PackageCondition none;
    EXPECT_EQ(manifest.evaluateDecisionTree(none), manifestResults({{"z_any", 1}}));
}

TEST(RepositoryManifest, DefaultsFillOnlyKeysTheSetLacks) {
    RecordingLogger logger;
    const RepositoryManifest manifest(readRepositoryFixture("tree.json"), &logger);
    PackageCondition conditions;
    conditions.setOsType("mac");
    // The lookup ignores case, so this entry keeps out the default "64" for os.bits, and the
    // nested switch gives bits_other instead of bits64.
    conditions.setString("OS.BITS", "32");
    EXPECT_EQ(manifest.evaluateDecisionTree(conditions),
              manifestResults({{"bits_other", 1}, {"mac_app", 1}, {"mac_app", 2}}));
    EXPECT_EQ(jsonLogText(conditions.get("os.bits")), R"(["32"])");
    // These defaults were written into the caller's set by the evaluation, each wrapped in a
    // one-element array whether it is an integer, a fraction, a boolean or null.
    EXPECT_EQ(jsonLogText(conditions.get("channel")), "[2]");
    EXPECT_EQ(jsonLogText(conditions.get("ratio")), "[0.5]");
    EXPECT_EQ(jsonLogText(conditions.get("beta")), "[false]");
    EXPECT_EQ(jsonLogText(conditions.get("deal")), "[null]");
    EXPECT_FALSE(conditions.contains("ignored"));
    // The set has no logger here, so this message reached the logger through the manifest.
    EXPECT_TRUE(
        logger.saw(2, "Adding default value to package condition, key = channel, value = [2]\n"));
    EXPECT_FALSE(logger.saw(
        2, "Adding default value to package condition, key = os.bits, value = [\"64\"]\n"));
}

TEST(RepositoryManifest, TextThatIsNotJsonEvaluatesToNothing) {
    RecordingLogger logger;
    const RepositoryManifest manifest("{\"manifest\": ", &logger);
    // Both messages are there right after construction, before any read call, and both numbers
    // fall back to 0 when the text cannot be parsed.
    EXPECT_TRUE(logger.saw(2, "Manifest version: 0\n"));
    EXPECT_TRUE(logger.saw(2, "Content revision: 0\n"));
    PackageCondition conditions;
    EXPECT_TRUE(manifest.evaluateDecisionTree(conditions).empty());
    // With no tree to walk, the evaluation reports a leaf at level 1, not the level 2 of the other
    // messages, and returns an empty list.
    EXPECT_TRUE(logger.saw(1, "Switch node: leaf node reached\n"));
}

}  // namespace
