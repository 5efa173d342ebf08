#include "update/repository/ManifestCatalogue.h"

#include <gtest/gtest.h>

#include "update/repository/ManifestRenderings.h"
#include "update/repository/RepositoryTestSupport.h"

namespace {

using repository_test::readRepositoryFixture;
using repository_test::RecordingLogger;

TEST(ManifestCatalogue, EveryResultGivesOneRecordInResultOrder) {
    RecordingLogger logger;
    const RepositoryManifest manifest(readRepositoryFixture("records.json"), &logger);
    PackageCondition conditions;
    conditions.setOsType("macos");
    const std::vector<ResourceInfo> records = evaluateManifest(manifest, conditions);
    ASSERT_EQ(records.size(), 5u);
    // app/3, app/7, coll/1, document_only/1, missing/2
    EXPECT_EQ(records[0].id, "app-id");
    EXPECT_EQ(records[0].severity, 3);
    ResourceInfo sameButSeverity = records[1];
    sameButSeverity.severity = 3;
    EXPECT_EQ(records[1].severity, 7);
    EXPECT_EQ(sameButSeverity, records[0]);
    EXPECT_EQ(records[2].id, "c-id");

    ResourceInfo unsupported;
    unsupported.severity = 1;
    EXPECT_EQ(records[3], unsupported);
    unsupported.severity = 2;
    EXPECT_EQ(records[4], unsupported);
    int unsupportedMessages = 0;
    for (const auto& [level, text] : logger.messages) {
        unsupportedMessages += level == 4 && text == "Unsupported resource type." ? 1 : 0;
    }
    EXPECT_EQ(unsupportedMessages, 2);
    EXPECT_TRUE(logger.saw(2, "Added collection info:\n" + formatResourceInfo(records[2])));
}

TEST(ManifestCatalogue, ApplicationIsTriedBeforeCollection) {
    const RepositoryManifest manifest(readRepositoryFixture("records.json"), nullptr);
    EXPECT_EQ(parseManifestResource(manifest, {"both", 4}).id, "from-app");
    const ResourceInfo fallback = parseManifestResource(manifest, {"app_is_text", 4});
    EXPECT_EQ(fallback.id, "coll-fallback");
    EXPECT_EQ(fallback.severity, 4);
    EXPECT_EQ(getApplicationVersion(manifest, {"app", 1}), "7.1.2");
    EXPECT_EQ(getApplicationVersion(manifest, {"coll", 1}), "");
    EXPECT_EQ(getApplicationVersion(manifest, {"nowhere", 1}), "");
}

TEST(ManifestCatalogue, CallersSetKeepsNoDefaultsAndCallsRepeat) {
    RecordingLogger logger;
    const RepositoryManifest manifest(readRepositoryFixture("tree.json"), nullptr);
    PackageCondition conditions(&logger);
    conditions.setOsType("macos");
    const std::vector<ResourceInfo> first = evaluateManifest(manifest, conditions);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_FALSE(conditions.contains("os.bits"));
    EXPECT_EQ(evaluateManifest(manifest, conditions), first);

    logger.messages.clear();
    const RepositoryManifest logged(readRepositoryFixture("tree.json"), &logger);
    logger.messages.clear();
    EXPECT_TRUE(resolveManifestResults(logged, {}).empty());
    EXPECT_TRUE(logger.messages.empty());
}

}  // namespace
