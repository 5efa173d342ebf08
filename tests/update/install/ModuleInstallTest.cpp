// Installing update files through the fake module loader: chains of signed update files
// patched level by level, a step from an installed container's copy, damaged or foreign
// update files deleted for a fresh fetch, and the whole installation with its commit, its
// rollback and the reverse bases.

#include "update/install/ModuleInstall.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/UpdaterDeferredRemoval.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/install/InstallTestSupport.h"
#include "update/install/InstallTransaction.h"

namespace {

using install_test::exists;
using install_test::host;
using install_test::readAll;

// Runs installChain directly on lists a test fills by hand, with signed update files from nup()
// and a fake loader that patches text containers. The chain leaves its result as a staged entry of
// the transaction; the modules folder keeps its current files, because these tests do not call
// commit.
class ModuleInstallTest : public install_test::InstallFixture {
protected:
    std::string temp() const { return InstallTempFolder(engine_); }
    void SetUp() override {
        InstallFixture::SetUp();
        boost::filesystem::create_directories(temp());
    }
    std::uint32_t chain(InstallTransaction& txn, const char* type = "alpha64") {
        return installChain(txn, engine_, fake_loader::loader(), temp().c_str(), lists_, false,
                            type, 1, nullptr, false);
    }
    bool tempFolderEmpty() const { return boost::filesystem::is_empty(temp()); }
};

// The full file at level 0 gives build 100, then the steps 100 to 101 and 101 to 102 are patched
// on top of it. Three list entries end as one transaction entry that carries the last build, 102.
TEST_F(ModuleInstallTest, ChainAppliesEveryStepInLevelOrder) {
    lists_.push_back(entry("alpha64", 0, 100, 0, nup("alpha-0-100")));
    lists_.push_back(entry("alpha64", 1, 101, 100, nup("alpha-100-101")));
    lists_.push_back(entry("alpha64", 2, 102, 101, nup("alpha-101-102")));
    InstallTransaction txn(engine_);
    ASSERT_EQ(chain(txn), 0u);
    ASSERT_EQ(txn.entries().size(), 1u);
    EXPECT_EQ(txn.entries()[0].build, 102u);
    EXPECT_EQ(txn.entries()[0].fileName, "em001_64.dat");
    EXPECT_EQ(readAll(txn.entries()[0].stagedPath), container("alpha", 102, 1));
    // Only the last step produces the final file.
    EXPECT_EQ(fake_loader::counters().patchFlags,
              (std::vector<std::uint64_t>{loader_call::kPatchIntermediate, 0}));
    EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(ModuleInstallTest, ChainStopsAtAStepOfAnotherBase) {
    lists_.push_back(entry("alpha64", 0, 100, 0, nup("alpha-0-100")));
    lists_.push_back(entry("alpha64", 1, 101, 100, nup("alpha-100-101")));
    // The chain has reached 101 when this step asks for 999. That is no error: the chain ends
    // there and keeps what it has, so the result is 0 and the entry has build 101.
    lists_.push_back(entry("alpha64", 2, 102, 999, nup("alpha-999-102")));
    InstallTransaction txn(engine_);
    ASSERT_EQ(chain(txn), 0u);
    ASSERT_EQ(txn.entries().size(), 1u);
    EXPECT_EQ(txn.entries()[0].build, 101u);
    EXPECT_EQ(readAll(txn.entries()[0].stagedPath), container("alpha", 101, 1));
    EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(ModuleInstallTest, StepAppliesToACopyOfTheInstalledContainer) {
    const std::string installed =
        root_.addFile("modules/em001_64.dat", container("alpha", 100, 1)).string();
    // Level 0 is no update file here but the container in use, which the flag tells installChain.
    // Patching it in place would change the installed module before a commit, with no .old file to
    // return to.
    lists_.push_back(
        entry("alpha64", 0, 100, 0, installed, kComponentSelected | kComponentFromContainer));
    lists_.push_back(entry("alpha64", 1, 101, 100, nup("alpha-100-101")));
    InstallTransaction txn(engine_);
    ASSERT_EQ(chain(txn), 0u);
    EXPECT_EQ(readAll(txn.entries()[0].stagedPath), container("alpha", 101, 1));
    EXPECT_EQ(readAll(installed), container("alpha", 100, 1));
}

TEST_F(ModuleInstallTest, ChainRefusesWhatIsMissingOrNotSelected) {
    InstallTransaction txn(engine_);
    EXPECT_EQ(chain(txn), updater_result::kNothingToDo);
    lists_.push_back(entry("alpha64", 0, 100, 0, nup("alpha-0-100"), kComponentToFetch));
    EXPECT_EQ(chain(txn), updater_result::kComponentNotSelected);
    // The file on disk is intact in both cases. The flags alone decide, so an entry whose download
    // failed is not installed even if a good file lies at its path.
    lists_[0].flags = kComponentSelected | kComponentDownloadFailed;
    EXPECT_EQ(chain(txn), updater_result::kComponentNotSelected);
    EXPECT_TRUE(txn.entries().empty());
}

TEST_F(ModuleInstallTest, DamagedOrForeignUpdateFilesAreDeletedForAFreshFetch) {
    struct Case {
        const char* name;
        std::string (*damage)(std::string);
    };
    const Case cases[] = {
        {"tampered",
         [](std::string bytes) {
             // One character of the payload changes and the length stays, so the file keeps its
             // layout and what it no longer matches is its signature.
             const std::size_t at = bytes.find("FAKECONTAINER");
             bytes[at] = 'X';
             return bytes;
         }},
        {"foreign signer", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lists_.clear();
        std::string file;
        if (c.damage != nullptr) {
            file = nup("alpha-0-100");
            const std::string bytes = c.damage(readAll(file));
            std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        } else {
            file = nup("alpha-0-100-dsa");
        }
        lists_.push_back(entry("alpha64", 0, 100, 0, file));
        InstallTransaction txn(engine_);
        EXPECT_EQ(chain(txn), updater_result::kModuleFileRefused);
        EXPECT_FALSE(exists(file));
        EXPECT_TRUE(txn.entries().empty());
        EXPECT_TRUE(tempFolderEmpty());
    }
}

TEST_F(ModuleInstallTest, LoaderCodesMapToResults) {
    // The list needs a step as well as the full file, since the failure is set on the apply call,
    // which patching makes. The same two files serve all four rows, so a loader failure must not
    // delete them as a failed signature check does.
    lists_.push_back(entry("alpha64", 0, 100, 0, nup("alpha-0-100")));
    lists_.push_back(entry("alpha64", 1, 101, 100, nup("alpha-100-101")));
    const struct {
        std::int32_t code;
        std::uint32_t result;
    } cases[] = {{6001, 0x1105}, {7003, 0x1016}, {7015, 0x3001}, {6500, 0x4001}};
    for (const auto& c : cases) {
        fake_loader::counters().applyFailure = c.code;
        InstallTransaction txn(engine_);
        std::int32_t loaderCode = 0;
        EXPECT_EQ(installChain(txn, engine_, fake_loader::loader(), temp().c_str(), lists_, false,
                               "alpha64", 1, &loaderCode, false),
                  c.result);
        // The caller gets the mapped result and, through the pointer, the loader's own code
        // unchanged; chain() passes null there.
        EXPECT_EQ(loaderCode, c.code);
        EXPECT_TRUE(tempFolderEmpty());
    }
    // The counters outlive the loop; with a failure still set, it would be unclear whether the
    // cancel flag stopped the chain.
    fake_loader::counters().applyFailure = 0;
    engine_.cancelled = true;
    InstallTransaction txn(engine_);
    EXPECT_EQ(chain(txn), updater_result::kUpdateAborted);
}

// ---- installUpdates ----

class InstallUpdatesTest : public ModuleInstallTest {
protected:
    std::uint32_t install() {
        return installUpdates(install_, lists_, lists_.continuous, false, run_.installed, nullptr,
                              false);
    }
};

TEST_F(InstallUpdatesTest, RunReplacesTheModulesTogether) {
    root_.addFile("modules/em001_64.dat", container("alpha", 100, 1));
    root_.addFile("modules/em002_64.dat", container("beta", 7, 2));
    run_.installed.push_back(installed("alpha64", 100));
    run_.installed.push_back(installed("beta64", 7));
    lists_.push_back(entry("alpha64", 0, 102, 0, nup("alpha-0-102")));
    lists_.push_back(entry("beta64", 0, 7, 0, nup("beta-0-7")));
    lists_.push_back(entry("beta64", 1, 8, 7, nup("beta-7-8")));
    ASSERT_EQ(install(), 0u);
    EXPECT_EQ(readAll(modules("em001_64.dat")), container("alpha", 102, 1));
    EXPECT_EQ(readAll(modules("em002_64.dat")), container("beta", 8, 2));
    EXPECT_FALSE(exists(modules("em001_64.dat.old")));
    for (const auto& module : run_.installed)
        EXPECT_EQ(module.flags, kInstalledApplied | kInstalledNothingToDo);
    ASSERT_EQ(host().phases.size(), 1u);
    EXPECT_EQ(host().phases[0].phase, kUpdaterPhaseInstallation);
    // The progress counts modules, not update files: the amount is 2 although three files are
    // listed, one for alpha and two for beta.
    EXPECT_EQ(host().phases[0].amount, 2u);
    EXPECT_EQ(host().steps, 2);
    EXPECT_EQ(fake_loader::counters().acquired, fake_loader::counters().released);
}

TEST_F(InstallUpdatesTest, NothingToInstallStillRebuildsTheReverseBases) {
    run_.installed.push_back(installed("alpha64", 100, kInstalledNothingToDo));
    run_.containers.push_back(
        entry("alpha64", 0, 100, 0,
              root_.addFile("modules/em001_64.dat", container("alpha", 100, 1)).string(),
              kComponentFromContainer));
    // Build 100 is installed and this step leads from it to 101, so the container rebuilt under
    // base_nonnups is build 101.
    lists_.reverse.push_back(entry("alpha64", 1, 101, 100, nup("alpha-100-101")));
    // kNothingInstalled is returned although a base was rebuilt: the code speaks of the modules,
    // not of this side work.
    EXPECT_EQ(install(), updater_result::kNothingInstalled);
    std::vector<std::string> rebuilt;
    for (const auto& file :
         boost::filesystem::directory_iterator(root_.path() / "updfiles" / "base_nonnups"))
        rebuilt.push_back(readAll(file.path().string()));
    EXPECT_EQ(rebuilt, std::vector<std::string>{container("alpha", 101, 1)});
    EXPECT_EQ(readAll(modules("em001_64.dat")), container("alpha", 100, 1));
}

TEST_F(InstallUpdatesTest, OnlyTheLoaderChangedStillCommits) {
    run_.installed.push_back(installed("loader64", 4));
    run_.installed.push_back(installed("alpha64", 100, kInstalledNothingToDo));
    // alpha is marked as having nothing to do, so the loader is the one module staged. The install
    // must still go on to the commit.
    lists_.push_back(entry("loader64", 0, 5, 0, nup("loader64-0-5")));
    ASSERT_EQ(install(), 0u);
    EXPECT_EQ(readAll(modules("em000_64.dat")), container("loader", 5, 0));
    // The loader of the run is the one just installed, asked for by its staging folder.
    ASSERT_EQ(fake_loader::counters().openedFolders.size(), 1u);
    EXPECT_EQ(fake_loader::counters().openedFolders[0], modules("Modules/"));
    EXPECT_EQ(run_.installed[0].flags, kInstalledApplied | kInstalledNothingToDo);
}

TEST_F(InstallUpdatesTest, FailedCommitRollsBackAndClearsTheProgressMarks) {
    root_.addFile("modules/em001_64.dat", container("alpha", 100, 1));
    root_.addFile("modules/em002_64.dat", container("beta", 7, 2));
    // A folder with a file in it cannot be replaced by a rename, so em002 cannot be set aside.
    // em001 comes first and has already been placed by then, which gives the rollback something to
    // restore.
    root_.addFile("modules/em002_64.dat.old/blocker", "x");
    run_.installed.push_back(installed("alpha64", 100));
    run_.installed.push_back(installed("beta64", 7));
    lists_.push_back(entry("alpha64", 0, 102, 0, nup("alpha-0-102")));
    lists_.push_back(entry("beta64", 0, 7, 0, nup("beta-0-7")));
    EXPECT_NE(install(), 0u);
    EXPECT_EQ(readAll(modules("em001_64.dat")), container("alpha", 100, 1));
    EXPECT_EQ(readAll(modules("em002_64.dat")), container("beta", 7, 2));
    // A module that was staged has its marks set before the commit is known to succeed. Left
    // standing after a rollback, they would make the next run take it for done.
    for (const auto& module : run_.installed)
        EXPECT_EQ(module.flags & (kInstalledApplied | kInstalledNothingToDo), 0u);
    EXPECT_FALSE(exists(modules("Modules/em001_64.dat")));
}

TEST_F(InstallUpdatesTest, FailedDownloadStopsTheWalkAndCommitsNothing) {
    root_.addFile("modules/em001_64.dat", container("alpha", 100, 1));
    run_.installed.push_back(installed("alpha64", 100));
    run_.installed.push_back(installed("beta64", 7));
    lists_.push_back(entry("alpha64", 0, 102, 0, nup("alpha-0-102")));
    // alpha is staged before the walk comes to beta, whose download failed. The modules go in
    // together or not at all, so the staged alpha is dropped with the transaction.
    lists_.push_back(
        entry("beta64", 0, 7, 0, nup("beta-0-7"), kComponentSelected | kComponentDownloadFailed));
    EXPECT_EQ(install(), updater_result::kComponentNotSelected);
    EXPECT_EQ(readAll(modules("em001_64.dat")), container("alpha", 100, 1));
    EXPECT_FALSE(exists(modules("Modules/em001_64.dat")));
}

TEST_F(InstallUpdatesTest, SelectedFileMissingFromTheTransactionCommitsNothing) {
    root_.addFile("modules/em001_64.dat", container("alpha", 100, 1));
    run_.installed.push_back(installed("alpha64", 100));
    // beta is marked as having nothing to do, so the walk passes it over, while lists_ still
    // selects beta 7. The transaction then holds alpha alone and the check against the lists stops
    // the commit.
    run_.installed.push_back(installed("beta64", 7, kInstalledNothingToDo));
    lists_.push_back(entry("alpha64", 0, 102, 0, nup("alpha-0-102")));
    lists_.push_back(entry("beta64", 0, 7, 0, nup("beta-0-7")));
    EXPECT_EQ(install(), updater_result::kInstallListsMismatch);
    EXPECT_EQ(readAll(modules("em001_64.dat")), container("alpha", 100, 1));

    engine_.cancelled = true;
    // Dropping the selected flag ends the mismatch, and clearing alpha's marks below makes the
    // walk take it up again, so the abort comes from the cancel flag.
    lists_[1].flags = kComponentToFetch;
    run_.installed[0].flags = 0;
    EXPECT_EQ(install(), updater_result::kUpdateAborted);
    EXPECT_EQ(readAll(modules("em001_64.dat")), container("alpha", 100, 1));
}

TEST_F(InstallUpdatesTest, ChosenContinuousStepPatchesThePackedOrInstalledBase) {
    for (const bool fromContainer : {false, true}) {
        SCOPED_TRACE(fromContainer);
        // The first turn leaves build 101 in place, so each turn writes build 100 again.
        const std::string current =
            root_.addFile("modules/em001_64.dat", container("alpha", 100, 1)).string();
        lists_.clear();
        lists_.continuous.clear();
        run_.installed.clear();
        // The server's chain, of which the continuous step replaces the fetch.
        lists_.push_back(entry("alpha64", 0, 100, 0, "server-full", 0));
        lists_.push_back(entry("alpha64", 1, 101, 100, "server-step", 0));
        // The two chain entries above have no flags, so the check against the lists does not ask
        // for them and their file names need not exist.
        lists_.continuous.push_back(entry("alpha64", 1, 101, 100, nup("alpha-100-101")));
        const std::string base = fromContainer ? current : nup("alpha-0-100");
        // installedPath names what the step is applied to: the installed container itself or a
        // packed full file of build 100. kInstalledBaseFromContainer has to agree with it, and
        // chosenStep is the index of the step in lists_.continuous.
        std::snprintf(lists_.continuous[0].installedPath, sizeof lists_.continuous[0].installedPath,
                      "%s", base.c_str());
        run_.installed.push_back(
            installed("alpha64", 100,
                      kInstalledStepChosen | (fromContainer ? kInstalledBaseFromContainer : 0)));
        run_.installed[0].chosenStep = 0;
        ASSERT_EQ(install(), 0u);
        EXPECT_EQ(readAll(modules("em001_64.dat")), container("alpha", 101, 1));
        EXPECT_TRUE(tempFolderEmpty());
    }
}

TEST_F(InstallUpdatesTest, NoLoaderNoInstall) {
    // The lists are empty too, yet the result speaks of the loader, so acquiring it comes before
    // the walk over the modules.
    fake_loader::counters().refuseAcquire = true;
    run_.installed.push_back(installed("alpha64", 100));
    EXPECT_EQ(install(), updater_result::kContainerNotOpened);
}

// ---- removeUpdateFile ----

// As root nothing makes unlinking a file fail now and succeed later, so a folder in the update
// file's place is what cannot be deleted now, and the file that takes its place once it is
// gone is what the deferred removal deletes later.
TEST_F(ModuleInstallTest, AnUpdateFileThatCannotGoNowGoesLater) {
    const std::string removable = nup("alpha-0-100");
    removeUpdateFile(removable.c_str());
    EXPECT_FALSE(exists(removable));
    EXPECT_TRUE(UpdaterDeferredRemovals().empty());

    const std::string held = updateFiles("qzn0000002A.nup");
    boost::filesystem::create_directories(held);
    removeUpdateFile(held.c_str());
    // A second request for the same path must not add a second record.
    removeUpdateFile(held.c_str());
    const std::vector<UpdaterDeferredFile> listed = UpdaterDeferredRemovals();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, held);
    EXPECT_EQ(listed[0].tag, "raw");
    // Still not deletable: it stays listed.
    EXPECT_EQ(UpdaterRunDeferredRemovals(), 1u);
    EXPECT_TRUE(exists(held));

    boost::filesystem::remove(held);
    std::ofstream(held) << "update";
    // The return value is the number of files still waiting: 1 while the folder stood in the way,
    // 0 now.
    EXPECT_EQ(UpdaterRunDeferredRemovals(), 0u);
    EXPECT_FALSE(exists(held));
    EXPECT_TRUE(UpdaterDeferredRemovals().empty());
}

// ---- fetchSelected ----

TEST_F(ModuleInstallTest, RefusedDownloadSizeFetchesNothing) {
    settings_.confirmLargeDownloads = 1;
    // 1 KiB is 1024 bytes and the entry claims 5000, so the host is asked, and confirmAnswer 0
    // refuses.
    settings_.largeDownloadLimitKiB = 1;
    host().confirmAnswer = 0;
    _COMPONENT_INFO wanted = entry("alpha64", 0, 102, 0, "http://127.0.0.1:1/a.nup",
                                   kComponentSelected | kComponentToFetch);
    // The size to confirm comes from the list entry, so no server has to be running for this test.
    wanted.size = 5000;
    lists_.push_back(wanted);
    const std::string stale = nup("alpha-0-100");
    lists_.local.push_back(entry("alpha64", 0, 100, 0, stale, kComponentWithdrawn));
    UPDATER_DOWNLOAD_CONTEXT context;
    CreateDownloadContext(context, (root_.path() / "cache").c_str());
    EXPECT_EQ(fetchSelected(engine_, context, lists_, "server"), updater_result::kCancelled);
    ASSERT_FALSE(host().phases.empty());
    EXPECT_EQ(host().phases[0].phase, kUpdaterPhaseTransfer);
    EXPECT_EQ(host().phases[0].amount, 5000u);
    EXPECT_FALSE(exists(stale));
    EXPECT_EQ(lists_[0].flags & kComponentAvailable, 0u);
}

}  // namespace
