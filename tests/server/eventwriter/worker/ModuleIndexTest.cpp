// The worker's module index: lookups by either hash, the mending of two entries that one
// identifier with both hashes names, and inserts that never replace an entry.

#include "server/eventwriter/worker/ModuleIndex.h"

#include <memory>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/modinfo/ModinfoTestSupport.h"
#include "server/eventwriter/worker/WriterStateTestSupport.h"
#include "support/ProcessTestSupport.h"

namespace {

using test_support::sha1Of;
using test_support::sha256Of;
using writer_state_test::moduleWithId;
using writer_state_test::TestModule;
using writer_state_test::TestProcess;

const UniqueModuleIdentifier kIndexedSha1Only(sha1Of(1), Sha256Hash());
const UniqueModuleIdentifier kIndexedSha256Only(Sha1Hash(), sha256Of(2));
const UniqueModuleIdentifier kIndexedBoth(sha1Of(1), sha256Of(2));

TEST(ModuleIndex, EntriesUnderEachHashCollapseIntoTheSha1EntryWhenBothAreNamed) {
    ModuleIndex index;
    const auto bySha1 = moduleWithId(1);
    const auto bySha256 = moduleWithId(2);
    ASSERT_TRUE(index.insert(kIndexedSha1Only, bySha1));
    ASSERT_TRUE(index.insert(kIndexedSha256Only, bySha256));
    EXPECT_EQ(index.find(kIndexedSha256Only)->reference, bySha256);

    const auto found = index.find(kIndexedBoth);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->reference, bySha1);
    EXPECT_EQ(found->identifier, kIndexedBoth);
    EXPECT_EQ(index.size(), 1u);
    // The index let go of the SHA-256 entry's reference.
    EXPECT_EQ(bySha256.use_count(), 1);
    // Either hash alone now finds the entry that carries both.
    for (const UniqueModuleIdentifier& alone : {kIndexedSha1Only, kIndexedSha256Only}) {
        const auto again = index.find(alone);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->reference, bySha1);
        EXPECT_EQ(again->identifier, kIndexedBoth);
    }
}

TEST(ModuleIndex, AnEntryFoundByOneHashTakesTheOtherFromALookupWithBoth) {
    ModuleIndex index;
    const auto module = moduleWithId(1);
    ASSERT_TRUE(index.insert(kIndexedSha256Only, module));
    EXPECT_FALSE(index.find(kIndexedSha1Only));
    EXPECT_EQ(index.find(kIndexedBoth)->reference, module);
    EXPECT_EQ(index.find(kIndexedSha1Only)->identifier, kIndexedBoth);
    EXPECT_EQ(index.size(), 1u);
}

TEST(ModuleIndex, AnInsertWhoseHashIsFiledAddsNothing) {
    struct Case {
        const char* name;
        UniqueModuleIdentifier first;
        UniqueModuleIdentifier second;
    };
    const Case cases[] = {
        {"same SHA-1, another SHA-256", kIndexedBoth,
         UniqueModuleIdentifier(sha1Of(1), sha256Of(9))},
        {"SHA-1 alone of an entry with both", kIndexedBoth, kIndexedSha1Only},
        {"SHA-256 alone of an entry with both", kIndexedBoth, kIndexedSha256Only},
        {"the same identifier", kIndexedSha1Only, kIndexedSha1Only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleIndex index;
        const auto first = moduleWithId(1);
        ASSERT_TRUE(index.insert(c.first, first));
        EXPECT_FALSE(index.insert(c.second, moduleWithId(2)));
        EXPECT_EQ(index.size(), 1u);
        EXPECT_EQ(index.find(c.first)->reference, first);
    }
}

TEST(ModuleIndex, ANewWorkerFilesTheImagesOfTheCachedProcesses) {
    ProcessCache cache(nullptr);
    const auto image = std::make_shared<TestModule>(5, kIndexedBoth);
    cache.addProcess(*test_support::makeProcess(1), std::make_shared<TestProcess>(image));
    cache.addProcess(*test_support::makeProcess(2), std::make_shared<TestProcess>(nullptr));
    ModuleIndex index;
    index.insertImageModules(cache);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.find(kIndexedSha256Only)->reference, image);
}

}  // namespace
