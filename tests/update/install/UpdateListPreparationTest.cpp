// The list preparation of a run over a version file on disk, the fake loader's containers and
// the update files of the update-files folder: the order of its steps, the container
// bookkeeping, the staged roll-out of preliminary components, modules already current, the
// reverse steps and the abort.

#include "update/install/UpdateListPreparation.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "update/engine/InstalledModules.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/install/InstallTestSupport.h"

namespace {

using S = UpdateListStep;

class RecordingSteps : public UpdateListSteps {
public:
    void run(UpdateListStep step, UpdateListPreparation& preparation) override {
        taken.push_back(step);
        UpdateListSteps::run(step, preparation);
    }
    std::vector<UpdateListStep> taken;
};

std::int64_t preparationClock() {
    return 1000;
}
int drawZero() {
    return 0;
}
int drawOne() {
    return 1;
}

constexpr char kVersionFileTemplate[] =
    "[ALPHA]\r\ncategory=engine\r\ntype=alpha64\r\nplatform=x64\r\ngroup=Core\r\n"
    "level=0\r\nbuild=%d\r\nfile=modules/alpha.nup\r\nsize=%d\r\n"
    "[PRELIMINARY]\r\nUpdateProb=5\r\nUpdateMaxDelay=2000000000\r\n"
    "[PRELIMINARY_ALPHA]\r\ncategory=engine\r\ntype=alpha64\r\nplatform=x64\r\n"
    "build=103\r\nfile=modules/alpha-pre.nup\r\n";

class UpdateListPreparationTest : public install_test::InstallFixture {
protected:
    void SetUp() override {
        InstallFixture::SetUp();
        fake_loader::counters().groups = "Core";
        root_.addFile("modules/em001_64.dat", container("alpha", 100, 1));
        writeVersionFile(102);
        preparation_.clock = &preparationClock;
        preparation_.random = &drawOne;
        engine_.lastAttemptTime = -1;
    }
    void writeVersionFile(int build, int size = 100) {
        char text[1024];
        std::snprintf(text, sizeof text, kVersionFileTemplate, build, size);
        root_.addFile("updfiles/upd.ver", text);
        IniFileCacheClear();
    }

    RecordingSteps steps_;
    UpdateListPreparation preparation_{run_, engine_, lists_};
};

TEST_F(UpdateListPreparationTest, StepsRunInTheirFixedOrder) {
    ASSERT_EQ(buildUpdateLists(preparation_, steps_), 0u);
    const std::vector<UpdateListStep> expected = {
        S::kFillGroups,        S::kScanContainers,
        S::kFillInstalled,     S::kScanLocalSource,
        S::kScanBaseNonNups,   S::kReadContinuous,
        S::kReadPreliminary,   S::kMarkPreliminary,
        S::kCopyFullFiles,     S::kReadReverse,
        S::kReadMain,          S::kResolvePaths,
        S::kResolveReferences, S::kFetchReferencedVersionFiles,
        S::kReconcile,         S::kMarkUpToDate,
        S::kChooseSteps};
    EXPECT_EQ(steps_.taken, expected);
    ASSERT_EQ(run_.installed.size(), 1u);
    EXPECT_EQ(run_.installed[0].build, 100u);
    ASSERT_EQ(lists_.size(), 1u);
    EXPECT_EQ(lists_[0].flags & (kComponentToFetch | kComponentSelected),
              kComponentToFetch | kComponentSelected);
    EXPECT_EQ(run_.runFlags & kRunHasModuleUpdates, kRunHasModuleUpdates);
    EXPECT_EQ(lists_.preliminary.size(), 1u);
    EXPECT_STREQ(UpdateListStepName(S::kFetchReferencedVersionFiles),
                 "FetchReferencedVersionFiles");
}

TEST_F(UpdateListPreparationTest, ContainerBookkeepingTakesOnlyTheLocalFullFiles) {
    settings_.installationVariant = 1;
    nup("alpha-0-100");
    ASSERT_EQ(buildUpdateLists(preparation_, steps_), 0u);
    EXPECT_EQ(std::count(steps_.taken.begin(), steps_.taken.end(), S::kScanContainers), 0);
    ASSERT_EQ(run_.containers.size(), 1u);
    EXPECT_EQ(run_.containers[0].flags & kComponentFromContainer, 0u);
    EXPECT_STREQ(run_.containers[0].type, "alpha64");
    EXPECT_EQ(fake_loader::counters().opened, 0);
}

TEST_F(UpdateListPreparationTest, RolloutHoldLeavesThePreliminaryListEmpty) {
    preparation_.random = &drawZero;
    ASSERT_EQ(buildUpdateLists(preparation_, steps_), 0u);
    EXPECT_TRUE(lists_.preliminary.empty());
    EXPECT_EQ(std::count(steps_.taken.begin(), steps_.taken.end(), S::kReadPreliminary), 0);
    EXPECT_EQ(std::count(steps_.taken.begin(), steps_.taken.end(), S::kMarkPreliminary), 1);
}

TEST_F(UpdateListPreparationTest, InstalledChainTopIsCurrentAndNothingIsFetched) {
    writeVersionFile(100);
    ASSERT_EQ(buildUpdateLists(preparation_), 0u);
    ASSERT_EQ(run_.installed.size(), 1u);
    EXPECT_EQ(run_.installed[0].flags & kInstalledNothingToDo, kInstalledNothingToDo);
    ASSERT_EQ(lists_.size(), 1u);
    EXPECT_EQ(lists_[0].flags & (kComponentToFetch | kComponentSelected), 0u);
    EXPECT_EQ(run_.runFlags & kRunHasModuleUpdates, 0u);
}

TEST_F(UpdateListPreparationTest, AbortStillCompletesTheLists) {
    engine_.cancelled = true;
    EXPECT_EQ(buildUpdateLists(preparation_, steps_), updater_result::kCancelled);
    EXPECT_EQ(steps_.taken.back(), S::kChooseSteps);
    EXPECT_EQ(lists_.size(), 1u);
}

TEST_F(UpdateListPreparationTest, ReverseStepIsTakenFromTheLocalList) {
    run_.installed.push_back(installed("alpha64", 101));
    run_.containers.push_back(
        entry("alpha64", 0, 101, 0, modules("em001_64.dat"), kComponentFromContainer));
    lists_.reverse.push_back(entry("alpha64", 1, 100, 101, "http://server/reverse.nup", 0));
    lists_.local.push_back(
        entry("alpha64", 1, 100, 101, "/local/reverse.nup", kComponentAvailable));
    prepareReverseSteps(run_, lists_, lists_.reverse, lists_.local);
    EXPECT_EQ(lists_.reverse[0].flags, kComponentSelected | kComponentAvailable);
    EXPECT_STREQ(lists_.reverse[0].file, "/local/reverse.nup");

    // Without a local copy it is fetched; a container of another build needs no reverse step.
    lists_.local.clear();
    lists_.reverse[0].flags = 0;
    prepareReverseSteps(run_, lists_, lists_.reverse, lists_.local);
    EXPECT_EQ(lists_.reverse[0].flags, kComponentSelected | kComponentToFetch);
    lists_.reverse[0].flags = 0;
    run_.containers[0].build = 102;
    prepareReverseSteps(run_, lists_, lists_.reverse, lists_.local);
    EXPECT_EQ(lists_.reverse[0].flags, 0u);
}

TEST_F(UpdateListPreparationTest, LocalInstallPlacesTheFolderFilesDirectly) {
    const std::string local = nup("alpha-0-102");
    // The local copy is the server's file: same build, same size.
    writeVersionFile(102, static_cast<int>(boost::filesystem::file_size(local)));
    const std::int32_t platforms[] = {1};
    GroupListAdd(preparation_.groups, "Core");
    prepareLocalInstall(preparation_, platforms, 1);
    ASSERT_EQ(run_.installed.size(), 1u);
    ASSERT_EQ(lists_.size(), 1u);
    EXPECT_STREQ(lists_[0].file, local.c_str());
    EXPECT_EQ(lists_[0].flags & kComponentSelected, kComponentSelected);

    ModuleInstallRun install{engine_, lists_, run_};
    ASSERT_EQ(installUpdates(install, lists_, lists_, false, run_.installed, nullptr, true), 0u);
    EXPECT_EQ(install_test::readAll(modules("em001_64.dat")), container("alpha", 102, 1));
    EXPECT_FALSE(install_test::exists(modules("em001_64.dat.old")));
}

TEST_F(UpdateListPreparationTest, MergedVersionFileFillsTheListsItNames) {
    const std::string merged =
        root_
            .addFile("updfiles/merge.ver",
                     "[GAMMA]\r\ncategory=engine\r\ntype=gamma64\r\nplatform=x64\r\n"
                     "level=0\r\nbuild=3\r\nfile=gamma.nup\r\n"
                     "[CONTINUOUS_GAMMA]\r\ncategory=engine\r\ntype=gamma64\r\n"
                     "platform=x64\r\nlevel=1\r\nbase=2\r\nbuild=3\r\nfile=c.nup\r\n"
                     "[REVERSE_GAMMA]\r\ncategory=engine\r\ntype=gamma64\r\n"
                     "platform=x64\r\nlevel=1\r\nbase=3\r\nbuild=2\r\nfile=r.nup\r\n"
                     "[NAMED]\r\ncategory=dll\r\ntype=named\r\nplatform=x64\r\n"
                     "build=1\r\nfile=n.nup\r\n")
            .string();
    std::snprintf(engine_.baseUrl, sizeof engine_.baseUrl, "http://server/folder/");
    EXPECT_EQ(mergeVersionFile(engine_, lists_, merged.c_str(), kCategoryEngine, nullptr, true),
              1u);
    EXPECT_TRUE(lists_.continuous.empty());
    EXPECT_STREQ(lists_[0].file, "http://server/folder/gamma.nup");

    EXPECT_EQ(mergeVersionFile(engine_, lists_, merged.c_str(), kCategoryEngine, "NAMED", false),
              3u);
    EXPECT_EQ(lists_.size(), 1u);
    ASSERT_EQ(lists_.continuous.size(), 1u);
    EXPECT_STREQ(lists_.continuous[0].file, "http://server/folder/c.nup");
    ASSERT_EQ(lists_.reverse.size(), 1u);
    ASSERT_EQ(lists_.components.size(), 1u);
    EXPECT_STREQ(lists_.components[0].name, "NAMED");
}

}  // namespace
