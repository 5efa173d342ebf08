// The install transaction on real files: staging, the commit with its ".old" files, the
// rollback after a failed move, the loader's folder, the check against the update lists and
// the names a header may not use.

#include "update/install/InstallTransaction.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "update/engine/CBackupStore.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/install/InstallTestSupport.h"

namespace {

using install_test::exists;
using install_test::readAll;

// Tests hand addFile a ready module file from a finished/ folder beside the modules folder. A
// successful add takes that file away, so a path from finished() serves one such add and has to be
// made again for the next.
class InstallTransactionTest : public install_test::InstallFixture {
protected:
    std::string finished(const std::string& name, const std::string& content) {
        return root_.addFile("finished/" + name, content).string();
    }
};

// A file passes through these places: staged under modules/Modules/, then placed under its own
// name with the previous file renamed to .old, and after a rollback back in staging. The state
// bits of its entry say which of the commit's moves have happened.
TEST_F(InstallTransactionTest, SecondFailedMoveRestoresTheFirstAndTheDestructorDropsStaging) {
    root_.addFile("modules/em001_64.dat", "old alpha");
    root_.addFile("modules/em002_64.dat", "old beta");
    {
        InstallTransaction txn(engine_);
        const std::string alpha = finished("a", "new alpha");
        ASSERT_EQ(txn.addFile(alpha.c_str(), "em001_64.dat", "alpha", 101, 1, false), 0u);
        ASSERT_EQ(
            txn.addFile(finished("b", "new beta").c_str(), "em002_64.dat", "beta", 8, 1, false),
            0u);
        // The file is moved, not copied, so the caller's path is dead once addFile has returned 0.
        EXPECT_FALSE(exists(alpha));
        EXPECT_EQ(readAll(modules("Modules/em001_64.dat")), "new alpha");
        struct stat mode {};
        ASSERT_EQ(::stat(modules("Modules/em001_64.dat").c_str(), &mode), 0);
        EXPECT_EQ(mode.st_mode & 0777, 0644u);

        // The second placement fails: its staged file is gone.
        boost::filesystem::remove(modules("Modules/em002_64.dat"));
        // commit does not undo anything itself: em001 stays placed, and em002 has already been
        // renamed to .old when its move fails. Until rollback runs, em002 has no current file.
        EXPECT_EQ(txn.commit(), updater_result::kFileMoveFailed);
        EXPECT_EQ(readAll(modules("em001_64.dat")), "new alpha");
        EXPECT_EQ(readAll(modules("em001_64.dat.old")), "old alpha");
        EXPECT_EQ(txn.entries()[0].state, kInstallBackedUp | kInstallPlaced);
        // Backed up without placed tells rollback to bring back the old file without looking for a
        // new one to return to staging.
        EXPECT_EQ(txn.entries()[1].state, kInstallBackedUp);

        EXPECT_EQ(txn.rollback(), 0u);
        EXPECT_EQ(readAll(modules("em001_64.dat")), "old alpha");
        EXPECT_EQ(readAll(modules("em002_64.dat")), "old beta");
        // The new file leaves the module's name before the old one takes it back, or the rename
        // would overwrite it. It stays in staging until the destructor runs.
        EXPECT_EQ(readAll(modules("Modules/em001_64.dat")), "new alpha");
        EXPECT_EQ(txn.entries()[0].state, 0u);
    }
    EXPECT_FALSE(exists(modules("Modules/em001_64.dat")));
    EXPECT_FALSE(exists(modules("em001_64.dat.old")));
    EXPECT_EQ(readAll(modules("em001_64.dat")), "old alpha");
}

TEST_F(InstallTransactionTest, CommitKeepsOldFilesUntilTheTransactionEnds) {
    root_.addFile("modules/em001_64.dat", "old alpha");
    {
        InstallTransaction txn(engine_);
        ASSERT_EQ(
            txn.addFile(finished("a", "new alpha").c_str(), "em001_64.dat", "alpha", 101, 1, false),
            0u);
        ASSERT_EQ(
            txn.addFile(finished("n", "new module").c_str(), "em003_64.dat", "gamma", 3, 1, false),
            0u);
        // A successful commit leaves the .old files in place, since a rollback may still follow
        // and needs them. The end of the scope is what makes the update final.
        EXPECT_EQ(txn.commit(), 0u);
        EXPECT_EQ(readAll(modules("em001_64.dat")), "new alpha");
        EXPECT_EQ(readAll(modules("em001_64.dat.old")), "old alpha");
        // A module new to the machine has nothing to set aside.
        EXPECT_EQ(txn.entries()[1].state, kInstallPlaced);
    }
    EXPECT_FALSE(exists(modules("em001_64.dat.old")));
    EXPECT_EQ(readAll(modules("em003_64.dat")), "new module");
}

TEST_F(InstallTransactionTest, ModuleNewToTheMachineRollsBackIntoStaging) {
    InstallTransaction txn(engine_);
    ASSERT_EQ(txn.addFile(finished("n", "new").c_str(), "em003_64.dat", "gamma", 3, 1, false), 0u);
    ASSERT_EQ(txn.commit(), 0u);
    // The entry has the placed bit alone, so rollback moves the new file back to staging and
    // leaves the module's name empty instead of restoring an .old file.
    EXPECT_EQ(txn.rollback(), 0u);
    EXPECT_FALSE(exists(modules("em003_64.dat")));
    EXPECT_EQ(readAll(modules("Modules/em003_64.dat")), "new");
}

TEST_F(InstallTransactionTest, TargetThatCannotBeSetAsideAbortsTheCommit) {
    root_.addFile("modules/em001_64.dat", "old alpha");
    // Nothing can be moved onto a folder that holds a file.
    root_.addFile("modules/em001_64.dat.old/blocker", "x");
    InstallTransaction txn(engine_);
    ASSERT_EQ(
        txn.addFile(finished("a", "new alpha").c_str(), "em001_64.dat", "alpha", 101, 1, false),
        0u);
    EXPECT_NE(txn.commit(), 0u);
    EXPECT_EQ(readAll(modules("em001_64.dat")), "old alpha");
    // Setting the old file aside is the first move of an entry. It failed, so no bit is set, the
    // old module still has its name and rollback has nothing to do.
    EXPECT_EQ(txn.entries()[0].state, 0u);
    EXPECT_EQ(txn.rollback(), 0u);
    EXPECT_EQ(readAll(modules("em001_64.dat")), "old alpha");
}

TEST_F(InstallTransactionTest, LoaderOfAnyCaseRecordsItsFolder) {
    // The type is matched without regard to case, and a loader name with Mobile_ in front counts
    // as a loader too.
    for (const char* type : {"loader64", "LOADER64", "Mobile_Loader64"}) {
        SCOPED_TRACE(type);
        InstallTransaction txn(engine_);
        EXPECT_EQ(txn.loaderFolder(), nullptr);
        ASSERT_EQ(txn.addFile(finished("alpha", "a").c_str(), "em001_64.dat", "alpha", 1, 1, false),
                  0u);
        EXPECT_EQ(txn.loaderFolder(), nullptr);
        ASSERT_EQ(txn.addFile(finished("l", "loader").c_str(), "em000_64.dat", type, 5, 1, false),
                  0u);
        ASSERT_NE(txn.loaderFolder(), nullptr);
        EXPECT_EQ(std::string(txn.loaderFolder()), modules("Modules"));
    }
    InstallTransaction direct(engine_);
    ASSERT_EQ(
        direct.addFile(finished("l", "loader").c_str(), "em000_64.dat", "loader64", 5, 1, true),
        0u);
    ASSERT_NE(direct.loaderFolder(), nullptr);
    // A direct add puts the loader straight into the modules folder, so that folder is recorded,
    // without the trailing slash that engine_.modulesFolder carries.
    EXPECT_EQ(std::string(direct.loaderFolder()) + "/", engine_.modulesFolder);
}

TEST_F(InstallTransactionTest, DirectAddPlacesAtOnceAndLeavesCommitNothing) {
    root_.addFile("modules/em001_64.dat", "old");
    InstallTransaction txn(engine_);
    ASSERT_EQ(txn.addFile(finished("a", "new").c_str(), "em001_64.dat", "alpha", 2, 1, true), 0u);
    EXPECT_EQ(readAll(modules("em001_64.dat")), "new");
    EXPECT_TRUE(txn.entries().empty());
    EXPECT_EQ(txn.commit(), 0u);
    EXPECT_FALSE(exists(modules("em001_64.dat.old")));
}

TEST_F(InstallTransactionTest, NamesOutsideTheModulesFolderAreRefused) {
    // The last name looks harmless at its start: sub/../../x.dat enters one folder and leaves two,
    // which comes to ../x.dat. A check of the first characters alone would let it pass.
    for (const char* name : {"", "../escaped.dat", "/tmp/absolute.dat", "sub/../../x.dat"}) {
        SCOPED_TRACE(name);
        const std::string file = finished("f", "content");
        InstallTransaction txn(engine_);
        EXPECT_EQ(txn.addFile(file.c_str(), name, "alpha", 1, 1, false),
                  updater_result::kInvalidArgument);
        EXPECT_EQ(txn.addFile(file.c_str(), name, "alpha", 1, 1, true),
                  updater_result::kInvalidArgument);
        // The name is checked before the file is moved, so a refused add leaves the caller's file
        // where it was.
        EXPECT_TRUE(exists(file));
        EXPECT_TRUE(txn.entries().empty());
    }
    EXPECT_FALSE(exists((root_.path() / "escaped.dat").string()));
}

TEST_F(InstallTransactionTest, MatchesListsWantsTheChainTopOfEverySelectedFile) {
    CListBase update;
    update.push_back(entry("alpha", 0, 100, 0, "a"));
    update.push_back(entry("alpha", 1, 101, 100, "b"));
    update.push_back(entry("alpha", 2, 102, 101, "c"));
    CListBase continuous;
    CListBase unselected;
    unselected.push_back(entry("alpha", 0, 100, 0, "a", kComponentToFetch));

    InstallTransaction txn(engine_);
    EXPECT_TRUE(txn.matchesLists(unselected, continuous));
    EXPECT_FALSE(txn.matchesLists(update, continuous));
    ASSERT_EQ(txn.addFile(finished("a", "x").c_str(), "em001_64.dat", "alpha", 101, 1, false), 0u);
    // The chain runs 100, 101, 102 and the transaction holds 101. Holding some build of the module
    // is not enough; it has to be the build at the highest selected level.
    EXPECT_FALSE(txn.matchesLists(update, continuous));

    InstallTransaction top(engine_);
    ASSERT_EQ(top.addFile(finished("b", "y").c_str(), "em002_64.dat", "ALPHA", 102, 1, false), 0u);
    EXPECT_TRUE(top.matchesLists(update, continuous));
    // A selected continuous step of another module must be held too.
    continuous.push_back(entry("beta", 1, 8, 7, "d"));
    EXPECT_FALSE(top.matchesLists(update, continuous));
}

TEST_F(InstallTransactionTest, RecordedBuildsReachTheInstalledContainers) {
    CBaseNupList containers;
    containers.push_back(
        entry("alpha", 0, 100, 0, modules("em001_64.dat"), kComponentFromContainer));
    containers.push_back(entry("alpha", 0, 90, 0, "local.nup", kComponentAvailable));
    InstallTransaction txn(engine_);
    ASSERT_EQ(txn.addFile(finished("a", "x").c_str(), "em001_64.dat", "alpha", 102, 1, false), 0u);
    // No commit has run, so the builds come from the recorded entries, not from files in place.
    // The first container names the entry's target path and goes from 100 to 102; the second is a
    // local update file and keeps 90.
    txn.recordInstalledBuilds(containers);
    EXPECT_EQ(containers[0].build, 102u);
    EXPECT_EQ(containers[1].build, 90u);
}

TEST_F(InstallTransactionTest, SnapshotsWithANewerBuildOfAnInstalledModuleAreDropped) {
    const std::string backup = (root_.path() / "backup").string() + "/";
    CBackupStore store((backup + "db.xml").c_str(), backup.c_str(), engine_.modulesFolder);
    engine_.backups = &store;
    // The snapshots differ in time, original name, platform and build; ID and TYPE stay equal, so
    // neither can be what decides which one is dropped.
    const auto snapshot = [](std::int32_t time, const char* orig, std::int32_t platform,
                             std::int64_t build) {
        CBackupState state;
        state.timestamp = time;
        UPDATER_BACKUP_MODULE_INFO module{};
        module.ID = 1;
        module.PLATFORM = platform;
        module.BUILD = build;
        std::snprintf(module.TYPE, sizeof module.TYPE, "alpha64");
        std::snprintf(module.FILE, sizeof module.FILE, "em000_64-%lld.dat",
                      static_cast<long long>(build));
        std::snprintf(module.ORIG, sizeof module.ORIG, "%s", orig);
        state.modules.push_back(module);
        return state;
    };
    // The upper-case name still matches em001_64.dat, and 105 is above the 102 held by the
    // transaction. The next snapshot has 100, which is below it.
    store.AddSnapshot(snapshot(10, "EM001_64.DAT", 1, 105));  // newer: dropped
    store.AddSnapshot(snapshot(20, "em001_64.dat", 1, 100));  // older: kept
    store.AddSnapshot(snapshot(30, "em001_64.dat", 0, 105));  // another platform: kept
    store.AddSnapshot(snapshot(40, "em002_64.dat", 1, 105));  // another module: kept
    InstallTransaction txn(engine_);
    ASSERT_EQ(txn.addFile(finished("a", "x").c_str(), "em001_64.dat", "alpha64", 102, 1, false),
              0u);
    EXPECT_EQ(txn.dropNewerSnapshots(), 0u);
    std::vector<CBackupState> left;
    ASSERT_TRUE(store.GetSnapshots(left));
    std::vector<std::int32_t> times;
    for (const CBackupState& state : left)
        times.push_back(state.timestamp);
    EXPECT_EQ(times, (std::vector<std::int32_t>{20, 30, 40}));
    // engine_ outlives the local store, so its pointer has to be cleared before the store is
    // destroyed.
    engine_.backups = nullptr;
}

}  // namespace
