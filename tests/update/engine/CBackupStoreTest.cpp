// The backup store over real folders: its db.xml and config.xml read back by xmllint and
// python3's xml.etree, snapshots and their shared copies, pruning, rollback (also one whose
// copy fails, and one that a stored path would lead outside its folder), the pause, and the
// group folders with containers read through a fake loader.

#include "update/engine/CBackupStore.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "update/engine/FakeModuleLoader.h"
#include "update/engine/UpdateEngineModuleSteps.h"
#include "update/engine/UpdateListsTestSupport.h"
#include "update/engine/UpdaterBackups.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterStateStore.h"

namespace {

namespace fs = std::filesystem;
using update_lists_test::entry;

// Runs a CBackupStore in a temporary folder on a clock set by hand, and checks the results on
// disk, in the XML files and through the store's own queries. Containers in a list become copies
// in the backup folder plus a snapshot in db.xml, and a rollback carries the copies back to the
// modules folder. The last two tests reach the store through the engine's module steps and the
// run's backup and rollback functions. The time is a global shared by all tests, so SetUp resets
// it.
std::int64_t backupTestNow = 1000000;
// The store gets this function rather than a time, so a test can move the clock while a store is
// open.
std::int64_t backupTestClock() {
    return backupTestNow;
}

// "tag attr=value ..." per element in document order, as xml.etree reads the file.
std::string elementsByEtree(const fs::path& path) {
    // Attributes are sorted by name, so expected strings list them alphabetically and do not
    // depend on the order in which the store writes them.
    return test_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "for e in ET.parse(r'''" +
        path.string() +
        "''').iter():\n"
        "    print(e.tag, ' '.join('%s=%s' % kv for kv in "
        "sorted(e.attrib.items())))\n");
}

// The module side of the run steps alone: the download side answers nothing.
class ModuleStepsOnly : public UpdateEngineModuleSteps {
public:
    std::uint32_t FetchVersionFiles(UPDATER_INSTANCE&, bool, int) override { return 0; }
    void ClearTransferContext(UPDATER_INSTANCE&, bool) override {}
    void DisconnectAll(UPDATER_INSTANCE&) override {}
};

class BackupStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        backupTestNow = 1000000;
        modules_ = dir_.path() / "modules";
        // Only named here, not created, so a test can open a store whose folder does not exist
        // yet.
        backup_ = dir_.path() / "data" / "backup";
        fs::create_directories(modules_);
    }
    // Each call builds a new store over the same paths, so opening a second one shows what the
    // first really wrote to disk.
    std::unique_ptr<CBackupStore> open() {
        return std::make_unique<CBackupStore>((backup_ / "db.xml").c_str(), backup_.c_str(),
                                              modules_.c_str(), &backupTestClock);
    }
    std::string install(const std::string& name, const std::string& content) {
        test_support::writeFile(modules_ / name, content);
        return (modules_ / name).string();
    }
    // The kComponentFromContainer flag set here is what separates these entries from the plain
    // entry() that the snapshot test adds beside them.
    _COMPONENT_INFO container(const std::string& path, std::int32_t id, std::int32_t platform,
                              std::uint64_t build, const char* type = "em00164") {
        _COMPONENT_INFO e = entry({.type = type,
                                   .platform = platform,
                                   .build = build,
                                   .flags = kComponentFromContainer,
                                   .file = path.c_str()});
        e.containerId = id;
        return e;
    }
    // Build and type are derived from the id, so records with different ids differ in both: id 1
    // gives build 101 and type "em00164", id 30 gives build 130 and "em03064".
    static UPDATER_BACKUP_MODULE_INFO module(std::int32_t id, const char* file, const char* orig) {
        UPDATER_BACKUP_MODULE_INFO m{};
        m.ID = id;
        m.PLATFORM = 1;
        m.BUILD = 100 + id;
        std::snprintf(m.TYPE, sizeof(m.TYPE), "em%03d64", id);
        std::snprintf(m.FILE, sizeof(m.FILE), "%s", file);
        std::snprintf(m.ORIG, sizeof(m.ORIG), "%s", orig);
        return m;
    }
    // A set drops order and repeats, so tests that check its size must give their snapshots
    // distinct times.
    std::set<std::int32_t> timestamps(CBackupStore& store) {
        std::vector<CBackupState> snapshots;
        EXPECT_TRUE(store.GetSnapshots(snapshots));
        std::set<std::int32_t> result;
        for (const CBackupState& s : snapshots)
            result.insert(s.timestamp);
        return result;
    }

    test_support::TempDir dir_;
    fs::path modules_;
    fs::path backup_;
};

TEST_F(BackupStoreTest, AFirstStartHoldsAnEmptyVersion2StateAndDefaultSettings) {
    auto store = open();
    EXPECT_FALSE(fs::exists(backup_ / "db.xml"));  // in memory until the first save
    // With no snapshot yet, a backup is due at once.
    EXPECT_TRUE(store->IsBackupDue(1));
    ASSERT_TRUE(store->Save());
    ASSERT_EQ(std::system(("xmllint --noout '" + (backup_ / "db.xml").string() + "'").c_str()), 0);
    EXPECT_EQ(elementsByEtree(backup_ / "db.xml"), "BACKUP VERSION=2\n");

    ASSERT_EQ(std::system(("xmllint --noout '" + (backup_ / "config.xml").string() + "'").c_str()),
              0);
    // The plugin ID is parsed as hexadecimal and printed again, so its letter case and leading
    // zeros in the file do not matter.
    const std::string settings = test_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "root = ET.parse(r'''" +
        (backup_ / "config.xml").string() +
        "''').getroot()\n"
        "plugin = root.find('SECTION/SETTINGS/PLUGINS/PLUGIN')\n"
        "print(root.tag, hex(int(plugin.get('ID'), 16)))\n"
        "for n in plugin.find('SETTINGS').findall('NODE'):\n"
        "    print(n.get('NAME'), n.get('TYPE'), n.get('VALUE'))\n");
    EXPECT_EQ(settings,
              "NORV 0x2000400\nSnapshotCount DWORD 1\nBackupEnabled DWORD 1\n"
              "LastBackupTime DWORD 0\nReenableUpdateTime DWORD 0\n");
}

TEST_F(BackupStoreTest, AVersion1StateIsWipedWithItsCopies) {
    // The old state must be in place before open(), because the wipe happens while the store is
    // being made: the checks below pass without a call to Save().
    fs::create_directories(backup_);
    test_support::writeFile(backup_ / "em000_64-5.dat", "old copy");
    test_support::writeFile(backup_ / "db.xml",
                            R"(<BACKUP VERSION="1"><SNAPSHOT TIMESTAMP="A">)"
                            R"(<MODULE ID="1" PLATFORM="1" BUILD="5" TYPE="em00064" )"
                            R"(FILE="em000_64-5.dat" ORIG="em000_64.dat"/></SNAPSHOT></BACKUP>)");
    auto store = open();
    EXPECT_FALSE(fs::exists(backup_ / "em000_64-5.dat"));
    EXPECT_EQ(elementsByEtree(backup_ / "db.xml"), "BACKUP VERSION=2\n");
    EXPECT_TRUE(timestamps(*store).empty());
}

TEST_F(BackupStoreTest, SnapshotsNameTheirCopiesAndShareThemUntilTheLastGoes) {
    const std::string x64 = install("em000_64.dat", "container x64");
    const std::string x86 = install("em000_32.dat", "container x86");
    CListBase list;
    list.push_back(container(x64, 1, 1, 1234));
    list.push_back(container(x86, 1, 0, 1234));
    list.push_back(entry({.build = 9, .file = x64.c_str()}));  // not from a container
    auto store = open();
    // The clock value becomes the snapshot's timestamp, by which it is deleted further down.
    backupTestNow = 100;
    EXPECT_EQ(store->CreateSnapshot(list, 5), 0u);
    // A copy is named after its container with the build in decimal before the extension:
    // em000_64.dat of build 1234 becomes em000_64-1234.dat. Two platforms of one build therefore
    // do not collide.
    EXPECT_EQ(test_support::readFile(backup_ / "em000_64-1234.dat"), "container x64");
    EXPECT_EQ(test_support::readFile(backup_ / "em000_32-1234.dat"), "container x86");
    // Read without calling Save(), so CreateSnapshot must have written the state itself.
    const std::string state = elementsByEtree(backup_ / "db.xml");
    // The state holds the build in hexadecimal: 1234 is 4D2, while the file name keeps it decimal.
    EXPECT_NE(state.find("MODULE BUILD=4D2 FILE=em000_64-1234.dat ID=1 ORIG=em000_64.dat "
                         "PLATFORM=1 TYPE=em00164\n"),
              std::string::npos)
        << state;
    BACKUP_SETTINGS settings{};
    ASSERT_TRUE(store->GetBackupSettings(&settings));
    EXPECT_EQ(settings.LastBackupTime, 100);

    backupTestNow = 200;
    // The content changes but the build does not. The second snapshot finds em000_64-1234.dat
    // already there and shares it, so the first content must survive.
    test_support::writeFile(x64, "changed since");
    EXPECT_EQ(store->CreateSnapshot(list, 5), 0u);
    EXPECT_EQ(test_support::readFile(backup_ / "em000_64-1234.dat"), "container x64");
    // Backup files are recognised without regard to letter case.
    EXPECT_TRUE(store->IsBackupFile((backup_ / "EM000_64-1234.dat").c_str()));
    EXPECT_FALSE(store->IsBackupFile(x64.c_str()));

    // Snapshot 200 still names the same copies, so they may go only when it is deleted as well.
    EXPECT_EQ(store->DeleteSnapshot(100, false), 0u);
    EXPECT_TRUE(fs::exists(backup_ / "em000_64-1234.dat"));
    EXPECT_EQ(store->DeleteSnapshot(200, false), 0u);
    EXPECT_FALSE(fs::exists(backup_ / "em000_64-1234.dat"));
    EXPECT_FALSE(fs::exists(backup_ / "em000_32-1234.dat"));
    // The snapshot is already gone, and deleting it again is reported as an error rather than as
    // success.
    EXPECT_EQ(store->DeleteSnapshot(200, false), updater_result::kServerNotFound);
}

TEST_F(BackupStoreTest, PruningRemovesTheOldestBeyondTheMaximum) {
    auto store = open();
    // Added out of order, so the oldest has to be found by timestamp: 10 is neither the first nor
    // the last one added.
    for (const std::int32_t timestamp : {30, 10, 20}) {
        const std::string file = "copy" + std::to_string(timestamp) + ".dat";
        test_support::writeFile(backup_ / file, "x");
        CBackupState state;
        state.timestamp = timestamp;
        state.modules.push_back(module(timestamp, file.c_str(), "em.dat"));
        store->AddSnapshot(state);
    }
    ASSERT_TRUE(store->Save());
    // A negative maximum means no limit, so all three stay.
    EXPECT_EQ(store->PruneSnapshots(-1), 0u);
    EXPECT_EQ(timestamps(*store).size(), 3u);
    // With room for two, 10 goes together with its copy, which no other snapshot names.
    EXPECT_EQ(store->PruneSnapshots(2), 0u);
    EXPECT_EQ(timestamps(*store), (std::set<std::int32_t>{20, 30}));
    EXPECT_FALSE(fs::exists(backup_ / "copy10.dat"));
    EXPECT_TRUE(fs::exists(backup_ / "copy20.dat"));
    // The change reached the file.
    EXPECT_EQ(timestamps(*open()), (std::set<std::int32_t>{20, 30}));
}

TEST_F(BackupStoreTest, RollbackPutsTheOldestSnapshotBackAndPauses) {
    auto store = open();
    // A rollback with nothing to put back must fail before it sets a pause, otherwise updates
    // would stop for no gain. The settings read next show that the pause end is still 0.
    EXPECT_EQ(store->Rollback(5000), updater_result::kNoSnapshot);
    BACKUP_SETTINGS settings{};
    ASSERT_TRUE(store->GetBackupSettings(&settings));
    EXPECT_EQ(settings.ReenableUpdateTime, 0);

    install("em001_64.dat", "new one");
    install("sub/em002_64.dat", "new two");
    test_support::writeFile(backup_ / "a.dat", "old one");
    test_support::writeFile(backup_ / "b.dat", "old two");
    test_support::writeFile(backup_ / "c.dat", "newer one");
    CBackupState older;
    older.timestamp = 10;
    older.modules = {module(1, "a.dat", "em001_64.dat"), module(2, "b.dat", "sub/em002_64.dat")};
    CBackupState newer;
    newer.timestamp = 20;
    newer.modules = {module(3, "c.dat", "em001_64.dat")};
    // The newer one goes in first, so taking the first stored snapshot would put back the wrong
    // files.
    store->AddSnapshot(newer);
    store->AddSnapshot(older);
    ASSERT_TRUE(store->Save());

    backupTestNow = 4000;
    // The argument is the time until which updates pause. The snapshot put back stays available,
    // while the newer one is dropped along with c.dat.
    EXPECT_EQ(store->Rollback(5000), 0u);
    EXPECT_EQ(test_support::readFile(modules_ / "em001_64.dat"), "old one");
    EXPECT_EQ(test_support::readFile(modules_ / "sub/em002_64.dat"), "old two");
    EXPECT_EQ(timestamps(*store), (std::set<std::int32_t>{10}));
    EXPECT_FALSE(fs::exists(backup_ / "c.dat"));
    std::uint32_t until = 0;
    EXPECT_TRUE(store->IsUpdatePaused(&until));
    EXPECT_EQ(until, 5000u);
    // The pause end is exclusive: at 4000 updates are paused, at exactly 5000 they are not.
    backupTestNow = 5000;
    EXPECT_FALSE(store->IsUpdatePaused(nullptr));
    // Looks through subfolders too, since sub/em002_64.dat was replaced there. No working file of
    // the rollback may stay beside the modules.
    for (const auto& file : fs::recursive_directory_iterator(modules_))
        EXPECT_EQ(file.path().extension() == ".rollback" || file.path().extension() == ".replaced",
                  false)
            << file.path();
}

TEST_F(BackupStoreTest, ARollbackWhoseSecondCopyFailsChangesNoModule) {
    auto store = open();
    install("em001_64.dat", "new one");
    install("em002_64.dat", "new two");
    test_support::writeFile(backup_ / "a.dat", "old one");  // b.dat is missing
    CBackupState state;
    state.timestamp = 10;
    state.modules = {module(1, "a.dat", "em001_64.dat"), module(2, "b.dat", "em002_64.dat")};
    store->AddSnapshot(state);
    CBackupState other;
    // A rollback that succeeds drops newer snapshots, so this one shows whether the failed one
    // left the state alone.
    other.timestamp = 20;
    store->AddSnapshot(other);
    ASSERT_TRUE(store->Save());

    // The first module could be put back, the second could not. Rollback is all or nothing, so
    // em001_64.dat must keep its new content as well, or the modules would be of mixed versions.
    EXPECT_EQ(store->Rollback(5000), updater_result::kFileCopyFailed);
    EXPECT_EQ(test_support::readFile(modules_ / "em001_64.dat"), "new one");
    EXPECT_EQ(test_support::readFile(modules_ / "em002_64.dat"), "new two");
    std::set<std::string> names;
    for (const auto& file : fs::directory_iterator(modules_))
        names.insert(file.path().filename().string());
    // Comparing the whole folder also catches a leftover working file, whatever its name.
    EXPECT_EQ(names, (std::set<std::string>{"em001_64.dat", "em002_64.dat"}));
    EXPECT_EQ(timestamps(*store), (std::set<std::int32_t>{10, 20}));
    EXPECT_FALSE(store->IsUpdatePaused(nullptr));
}

TEST_F(BackupStoreTest, StoredNamesThatLeaveTheirFolderAreRefused) {
    auto store = open();
    test_support::writeFile(backup_ / "a.dat", "payload");
    test_support::writeFile(dir_.path() / "keep.txt", "outside");
    struct Case {
        const char* file;
        const char* orig;
    };
    // The targets climb out of the modules folder directly, through a subfolder, by an absolute
    // path and with a backslash. The source ../../keep.txt climbs from data/backup to the
    // temporary root, where the file really exists, so only a check of the name can refuse it.
    const Case cases[] = {
        {"a.dat", "../x"},   {"a.dat", "sub/../../x"},
        {"a.dat", "/tmp/x"}, {"../../keep.txt", "em001_64.dat"},
        {"a.dat", "..\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " -> " + c.orig);
        CBackupState state;
        state.timestamp = 10;
        state.modules = {module(1, c.file, c.orig)};
        // Every case reuses timestamp 10, so the deletion at the end of the loop has to succeed
        // for the next case to start with its own snapshot alone.
        store->AddSnapshot(state);
        EXPECT_EQ(store->Rollback(0), updater_result::kInvalidArgument);
        EXPECT_FALSE(fs::exists(dir_.path() / "x"));
        EXPECT_FALSE(fs::exists(modules_ / "em001_64.dat"));
        // Deleting the snapshot never follows the stored name either.
        EXPECT_EQ(store->DeleteSnapshot(10, false), 0u);
        EXPECT_TRUE(fs::exists(dir_.path() / "keep.txt"));
    }
}

TEST_F(BackupStoreTest, PausesAndDueBackupsFollowTheStoredTimes) {
    auto store = open();
    backupTestNow = 0;
    EXPECT_EQ(store->ClearReenableUpdateTime(), 0u);
    EXPECT_FALSE(store->IsUpdatePaused(nullptr));  // a pause end of 0 never pauses
    EXPECT_EQ(store->SetReenableUpdateTime(50), 0u);
    EXPECT_TRUE(store->IsUpdatePaused(nullptr));

    struct Case {
        const char* what;
        std::uint32_t last;
        std::int32_t days;
        bool withSnapshot;
        bool due;
    };
    constexpr std::int64_t kNow = 10 * 86400;
    // At day 10, a backup three days old is past an interval of 2 and one a day old is not. The
    // last row differs from the one before only in having no snapshot, which alone makes a backup
    // due.
    const Case cases[] = {
        {"never backed up", 0xFFFFFFFFu, 30, true, true},
        {"the interval has passed", kNow - 3 * 86400, 2, true, true},
        {"within the interval", kNow - 86400, 2, true, false},
        {"within the interval, no snapshot", kNow - 86400, 2, false, true},
    };
    backupTestNow = kNow;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case added, so that withSnapshot decides alone.
        store->DeleteAllSnapshots(true);
        if (c.withSnapshot) {
            CBackupState state;
            state.timestamp = 1;
            store->AddSnapshot(state);
        }
        BACKUP_SETTINGS settings{};
        ASSERT_TRUE(store->GetBackupSettings(&settings));
        // 0xFFFFFFFF becomes -1 here, the mark for never. It needs its own rule: taken as a time
        // it lies 864001 seconds back, less than the 2592000 of 30 days, and no backup would be
        // due.
        settings.LastBackupTime = static_cast<std::int32_t>(c.last);
        ASSERT_TRUE(store->PutBackupSettings(&settings));
        EXPECT_EQ(store->IsBackupDue(c.days), c.due);
    }
    // The settings are read from the file at each call, not kept from open(). Without them no
    // backup is due and a pause cannot be stored.
    fs::remove(backup_ / "config.xml");
    EXPECT_FALSE(store->IsBackupDue(1));
    EXPECT_EQ(store->SetReenableUpdateTime(1), updater_result::kStateStoreUnavailable);
}

TEST_F(BackupStoreTest, GroupFoldersKeepModulesAcrossASwitchAndComeBack) {
    UPDATER_SETTINGS settings = fake_loader::hostSettings();
    const fs::path stateFile = dir_.path() / "state.ini";
    test_support::writeFile(stateFile, "[Settings]\r\n");
    std::snprintf(settings.stateStoreLocation, sizeof(settings.stateStoreLocation), "file://%s",
                  stateFile.c_str());
    const update_lists_test::CachedVersionFile cached(stateFile.string());
    install("em001_64.dat", fake_loader::containerText("em001", 5, 2));
    install("em000_64.dat", fake_loader::containerText("loader", 7, 1));

    auto store = open();
    UPDATER_INSTANCE instance;
    instance.settings = &settings;
    instance.backups = store.get();
    // The folder is given with a trailing slash, unlike the path that the store was opened with.
    std::snprintf(instance.modulesFolder, sizeof(instance.modulesFolder), "%s/", modules_.c_str());
    ModuleStepsOnly steps;
    std::vector<_COMPONENT_INFO> installed;
    EXPECT_EQ(steps.ListInstalledModules(instance, nullptr, installed), 0u);
    ASSERT_EQ(installed.size(), 2u);
    // A version-file record of the module is copied from the container that holds it.
    steps.RecordModule(instance, entry({.type = "EM00164", .build = 5}), "Beta");
    // The record says "EM00164" and the container's module is em001, so the match ignores case.
    // Only the container that holds the recorded module is copied, into a folder named after the
    // group.
    EXPECT_TRUE(fs::exists(backup_ / "Beta" / "em001_64.dat"));
    EXPECT_FALSE(fs::exists(backup_ / "Beta" / "em000_64.dat"));
    // The group name becomes a folder name below the backup folder, so one that climbs out is
    // refused.
    EXPECT_EQ(store->CopyToBackupFolder(installed[0], "../Beta"), updater_result::kInvalidArgument);

    // Back in the group: the stored module is newer than the one installed meanwhile.
    install("em001_64.dat", fake_loader::containerText("em001", 3, 2));
    UpdaterStateStore* state = OpenSettingsStateStore(&settings);
    ASSERT_NE(state, nullptr);
    // The restore is not told the group by its caller. It learns from this stored value that the
    // folder to look in is Beta.
    ASSERT_TRUE(UpdaterStateStoreSetText(state, "UpdateServerGroup", "Beta"));
    UpdaterStateStoreClose(state);
    CBaseNupList containers;
    // The list describes what is installed now, build 3, against build 5 in the group folder.
    containers.push_back(container((modules_ / "em001_64.dat").string(), 2, 1, 3));
    EXPECT_EQ(store->RestoreGroupContainers(&settings, fake_loader::loader(), containers), 0u);
    EXPECT_EQ(test_support::readFile(modules_ / "em001_64.dat"),
              fake_loader::containerText("em001", 5, 2));
    ASSERT_EQ(containers.size(), 1u);
    // The entry is updated in place from 3 to 5. Otherwise the caller would go on with the build
    // of a file that has just been replaced.
    EXPECT_EQ(containers[0].build, 5u);
    // The group folder is used up by the restore, so the same modules cannot be put back a second
    // time.
    EXPECT_FALSE(fs::exists(backup_ / "Beta"));
    // Each container opened through the loader must also be closed, whichever step opened it.
    EXPECT_EQ(fake_loader::counters().opened, fake_loader::counters().closed);
}

TEST_F(BackupStoreTest, TheRunsBackupStepFollowsTheSettings) {
    UPDATER_SETTINGS settings = fake_loader::hostSettings();
    settings.keepBackups = 1;
    settings.backupCount = 2;
    settings.backupIntervalDays = 1;
    auto store = open();
    const std::string modules = modules_.string() + "/";
    // An empty modules folder gives its own code and leaves no empty snapshot behind, which a
    // later rollback might otherwise pick.
    EXPECT_EQ(CreateModulesSnapshot(*store, settings, modules.c_str()),
              updater_result::kNothingToDo);
    EXPECT_TRUE(timestamps(*store).empty());

    install("em000_64.dat", fake_loader::containerText("loader", 7, 1));
    install("em001_64.dat", fake_loader::containerText("em001", 5, 2));
    const std::int64_t day = 86400;
    backupTestNow = 10 * day;
    EXPECT_EQ(RunBackupStep(*store, settings, modules.c_str()), 0u);  // due: never backed up
    EXPECT_EQ(timestamps(*store), (std::set<std::int32_t>{10 * day}));
    EXPECT_TRUE(fs::exists(backup_ / "em000_64-7.dat"));
    EXPECT_TRUE(fs::exists(backup_ / "em001_64-5.dat"));
    // Half a day is less than the interval of one day, so the step succeeds without adding a
    // snapshot.
    backupTestNow += day / 2;
    EXPECT_EQ(RunBackupStep(*store, settings, modules.c_str()), 0u);  // not due yet
    EXPECT_EQ(timestamps(*store).size(), 1u);
    // The runs fall on day 12 and day 14, both past the interval. The second makes three snapshots
    // where backupCount allows two, so the one of day 10 is pruned.
    for (int run = 1; run <= 2; ++run) {
        backupTestNow = (10 + 2 * run) * day;
        EXPECT_EQ(RunBackupStep(*store, settings, modules.c_str()), 0u);
    }
    EXPECT_EQ(timestamps(*store), (std::set<std::int32_t>{12 * day, 14 * day}));

    // Rolling back while paused only moves the pause end; the modules stay.
    EXPECT_EQ(store->SetReenableUpdateTime(static_cast<std::uint32_t>(20 * day)), 0u);
    // During a pause the step reports the suspension and adds nothing, as the count of two below
    // confirms.
    EXPECT_EQ(RunBackupStep(*store, settings, modules.c_str()), updater_result::kUpdatesSuspended);
    EXPECT_EQ(RollbackModules(*store, static_cast<std::uint32_t>(30 * day)),
              updater_result::kRollbackPauseChanged);
    std::uint32_t until = 0;
    EXPECT_TRUE(store->IsUpdatePaused(&until));
    EXPECT_EQ(until, 30u * day);
    EXPECT_EQ(timestamps(*store).size(), 2u);
    // The pause has to end first, or the next call would again only move its end. The real
    // rollback then keeps the oldest snapshot, day 12, and drops day 14.
    EXPECT_EQ(store->ClearReenableUpdateTime(), 0u);
    EXPECT_EQ(RollbackModules(*store, 0), 0u);
    EXPECT_EQ(timestamps(*store), (std::set<std::int32_t>{12 * day}));

    settings.keepBackups = 0;
    EXPECT_EQ(RunBackupStep(*store, settings, modules.c_str()), 0u);
    EXPECT_TRUE(timestamps(*store).empty());
    EXPECT_TRUE(fs::exists(backup_ / "em001_64-5.dat"));  // switched off: the copies stay
}

}  // namespace
