// A whole install run against the loopback repository: the lists prepared from the version
// file and the installed containers, the selected update files fetched over HTTP, their
// chains patched through the fake module loader and both modules replaced in one commit.

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crypto/openpgp/PgpTestSupport.h"
#include "legacy/text/SignedContainerTestSupport.h"
#include "support/FifoSupport.h"
#include "support/MockReporting.h"
#include "update/download/DownloadTestSupport.h"
#include "update/download/UpdateEngineServerSteps.h"
#include "update/download/VersionFileRetrieval.h"
#include "update/engine/FakeModuleLoader.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/install/InstallTestSupport.h"
#include "update/install/InstallTransaction.h"
#include "update/install/ModuleInstall.h"
#include "update/install/UpdateListPreparation.h"

namespace {

namespace fs = std::filesystem;

// A run goes through three stages that share lists_ and run_: buildUpdateLists fills both,
// fetchSelected replaces the address in an entry's file field with the path of the fetched file,
// and installUpdates reads those paths. The fixture gives them folders below the test's own root
// and the loopback server as the update source.
class InstallRunSuite : public update_download_test::DownloadServerSuite {
protected:
    void SetUp() override {
        DownloadServerSuite::SetUp();
        settings_ = install_test::recordingHostSettings("Core");
        const fs::path root(root_.path());
        fs::create_directories(root / "modules");
        fs::create_directories(root / "updfiles");
        engine_.settings = &settings_;
        std::snprintf(engine_.modulesFolder, sizeof engine_.modulesFolder, "%s/",
                      (root / "modules").c_str());
        std::snprintf(engine_.updateFilesFolder, sizeof engine_.updateFilesFolder, "%s/",
                      (root / "updfiles").c_str());
        const std::string versionFile = (root / "updfiles" / "upd.ver").string();
        std::snprintf(engine_.mainVersionFilePath, sizeof engine_.mainVersionFilePath, "%s",
                      versionFile.c_str());
        const std::string base = url("http", "/install/");
        std::snprintf(engine_.baseUrl, sizeof engine_.baseUrl, "%s", base.c_str());
        engine_.lastAttemptTime = -1;
        // The version file as the retrieval left it in the update-files folder.
        ASSERT_TRUE(CopyFileCreatingFolder(
            (test_support::updateRepositoryFixturesDir() + "/repository/install/upd.ver").c_str(),
            versionFile.c_str(), true, false));
    }
    void TearDown() override {
        DownloadServerSuite::TearDown();
        // The cache is not a member of the fixture, so it is emptied by hand; otherwise a parsed
        // version file could carry over to the next test.
        IniFileCacheClear();
    }
    std::string modules(const std::string& name) const {
        return (fs::path(root_.path()) / "modules" / name).string();
    }
    void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string container(const char* name, std::uint32_t build, std::uint32_t number) {
        return fake_loader::containerText(name, build, number, 1,
                                          ("1.0.0." + std::to_string(build)).c_str());
    }

    signed_container_test::ScopedTestTrust trust_;
    UPDATER_INSTANCE engine_;
    ZIdoduvList lists_;
    UPDATER_RUN_STATE run_;
};

// The stages run in their real order with nothing adjusted in between, so the test fails if one of
// them leaves lists_ or run_ in a state the next cannot use. alpha goes from 100 to 102 and beta
// from 7 to 8.
TEST_F(InstallRunSuite, FullRunReplacesTheContainersTogether) {
    write(modules("em001_64.dat"), container("alpha", 100, 1));
    write(modules("em002_64.dat"), container("beta", 7, 2));

    UpdateListPreparation preparation(run_, engine_, lists_);
    preparation.download = &context_;
    ASSERT_EQ(buildUpdateLists(preparation), 0u);
    ASSERT_EQ(run_.installed.size(), 2u);
    EXPECT_EQ(run_.runFlags & kRunHasModuleUpdates, kRunHasModuleUpdates);

    ASSERT_EQ(fetchSelected(engine_, context_, lists_, "loopback"), 0u);
    EXPECT_EQ(install_test::host().serverUsed, "loopback");
    for (const _COMPONENT_INFO& entry : lists_) {
        EXPECT_EQ(entry.flags & kComponentDownloadFailed, 0u) << entry.name;
        EXPECT_TRUE(fs::exists(entry.file)) << entry.name;
    }

    ModuleInstallRun run{engine_, lists_, run_};
    ASSERT_EQ(installUpdates(run, lists_, lists_.continuous, false, run_.installed, nullptr, false),
              0u);
    EXPECT_EQ(install_test::readAll(modules("em001_64.dat")), container("alpha", 102, 1));
    EXPECT_EQ(install_test::readAll(modules("em002_64.dat")), container("beta", 8, 2));
    // The replaced files and the staging are gone with the transaction.
    EXPECT_FALSE(fs::exists(modules("em001_64.dat.old")));
    EXPECT_FALSE(fs::exists(modules("Modules/em001_64.dat")));
    // The temp folder is still there but holds nothing: patched intermediate files must not pile
    // up from run to run.
    EXPECT_TRUE(fs::is_empty(InstallTempFolder(engine_)));
    // The installed containers know the new builds.
    for (const _COMPONENT_INFO& entry : run_.containers) {
        // The container list can hold entries besides the installed files, such as local update
        // files, so the flag picks the ones whose build the install brings up to date.
        if ((entry.flags & kComponentFromContainer) != 0) {
            EXPECT_EQ(entry.build, std::string(entry.type) == "alpha64" ? 102u : 8u);
        }
    }
    // The counts are compared with each other, not with a number: a loader acquired has to be
    // released and a container opened has to be closed, however many the run needed.
    EXPECT_EQ(fake_loader::counters().acquired, fake_loader::counters().released);
    EXPECT_EQ(fake_loader::counters().opened, fake_loader::counters().closed);
}

// The local mirror's fetch: its list alone, with the run's lists and the update source left
// alone.
class MirrorFetchSuite : public InstallRunSuite {
protected:
    static _COMPONENT_INFO mirrored(const char* type, std::int32_t category,
                                    const std::string& address, std::uint32_t flags,
                                    std::int32_t size) {
        _COMPONENT_INFO e{};
        e.categoryKind = category;
        e.platform = 1;
        std::snprintf(e.type, sizeof e.type, "%s", type);
        e.base = -1;
        e.build = 100;
        e.size = size;
        e.flags = flags;
        std::snprintf(e.file, sizeof e.file, "%s", address.c_str());
        return e;
    }
    // Counts how often the host was asked about a server. The test compares two readings, because
    // the fetch has already asked questions of its own.
    std::size_t hostQuestions() const {
        return static_cast<std::size_t>(std::count(install_test::host().codes.begin(),
                                                   install_test::host().codes.end(),
                                                   updater_callback::kServerContact));
    }

    // The engine module's file is checked as it arrives: a signed one.
    const std::string alpha_ = url("http", "/install/alpha-0-100.nup");
    // These initialisers run in the constructor, before SetUp, so url() and repositoryFile() have
    // to work by then.
    const std::string beta_ = url("http", "/v1/modules/beta.nup");
    const std::string alphaBytes_ = update_download_test::repositoryFile("install/alpha-0-100.nup");
    const std::string betaBytes_ = update_download_test::repositoryFile("v1/modules/beta.nup");
};

// The mirror's fetch must serve what its own list wants and leave no trace in the run: the files
// go to a tempMirror folder, lists_ keeps its entry as it was and no server is reported as used.
TEST_F(MirrorFetchSuite, FetchesWhatTheMirrorWantsIntoTempMirror) {
    const auto alphaSize = static_cast<std::int32_t>(alphaBytes_.size());
    const auto betaSize = static_cast<std::int32_t>(betaBytes_.size());
    CMirrorList mirror;
    // Either flag is enough to have an entry fetched: alpha is mirrored, beta is to be fetched.
    mirror.push_back(mirrored("alpha64", kCategoryEngine, alpha_, kComponentMirrored, alphaSize));
    mirror.push_back(mirrored("beta", kCategoryDll, beta_, kComponentToFetch, betaSize));
    // Held already, and withdrawn: neither is fetched nor counted in the size.
    mirror.push_back(mirrored("gamma", kCategoryEngine, url("http", "/missing"),
                              kComponentMirrored | kComponentAvailable, 1000));
    mirror.push_back(mirrored("delta", kCategoryEngine, url("http", "/missing"),
                              kComponentMirrored | kComponentWithdrawn, 1000));
    // The run's own list selects the same address. If the mirror fetch walked lists_ as well, this
    // entry would become available.
    lists_.push_back(mirrored("alpha64", kCategoryEngine, alpha_,
                              kComponentToFetch | kComponentSelected, alphaSize));

    std::size_t fetched = 99;
    ASSERT_EQ(fetchForMirror(engine_, context_, lists_, mirror, &fetched), 0u);
    EXPECT_EQ(fetched, 2u);
    const fs::path folder = fs::path(engine_.updateFilesFolder) / "tempMirror";
    for (const auto& [index, bytes] : {std::pair{0, alphaBytes_}, std::pair{1, betaBytes_}}) {
        const _COMPONENT_INFO& e = mirror[static_cast<std::size_t>(index)];
        EXPECT_EQ(fs::path(e.file).parent_path().lexically_normal(), folder.lexically_normal());
        EXPECT_EQ(install_test::readAll(e.file), bytes);
        EXPECT_EQ(e.flags & (kComponentAvailable | kComponentDownloadFailed), kComponentAvailable);
    }
    // An entry that is passed over keeps its address, so its file field still says where it could
    // be fetched.
    EXPECT_STREQ(mirror[2].file, url("http", "/missing").c_str());
    EXPECT_STREQ(mirror[3].file, url("http", "/missing").c_str());
    ASSERT_EQ(install_test::host().phases.size(), 1u);
    EXPECT_EQ(install_test::host().phases[0].phase, kUpdaterPhaseTransfer);
    // The announced amount is the sum of the two sizes fetched; the two entries of 1000 that were
    // passed over would make it 2000 too high.
    EXPECT_EQ(install_test::host().phases[0].amount,
              static_cast<std::uint64_t>(alphaSize + betaSize));
    EXPECT_EQ(install_test::host().serverUsed, "");
    EXPECT_STREQ(lists_[0].file, alpha_.c_str());
    EXPECT_EQ(lists_[0].flags & kComponentAvailable, 0u);

    // The context was cleared: the host is asked about the server again.
    const std::size_t asked = hostQuestions();
    ASSERT_GT(asked, 0u);
    // alpha_ was contacted a moment ago. Had the context kept the host's answer, this call would
    // be answered from memory and the count would stay the same. Its return value does not matter
    // here.
    IsHostRefused(context_, &settings_, alpha_.c_str());
    EXPECT_EQ(hostQuestions(), asked + 1);
}

TEST_F(MirrorFetchSuite, RefusedSizeFetchesNothing) {
    // With a limit of 0 KiB even the 10 bytes of this mirror need the host's consent, and
    // confirmAnswer 0 withholds it.
    settings_.confirmLargeDownloads = 1;
    settings_.largeDownloadLimitKiB = 0;
    install_test::host().confirmAnswer = 0;
    CMirrorList mirror;
    mirror.push_back(mirrored("alpha64", kCategoryEngine, alpha_, kComponentMirrored, 10));
    // The clean-up of withdrawn local files does not hang on the answer: this one goes even though
    // the fetch is cancelled.
    const fs::path stale = fs::path(engine_.updateFilesFolder) / "qzn00000001.nup";
    write(stale.string(), "older");
    lists_.local.push_back(mirrored("alpha64", kCategoryEngine, stale.string(),
                                    kComponentAvailable | kComponentWithdrawn, 5));

    std::size_t fetched = 99;
    EXPECT_EQ(fetchForMirror(engine_, context_, lists_, mirror, &fetched),
              updater_result::kCancelled);
    // The count is written on the cancelled path too, so a caller may read it after kCancelled.
    EXPECT_EQ(fetched, 0u);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(fs::exists(stale));
    // A refusal is not a failed download. The entry keeps its flags, so a later run can offer it
    // again.
    EXPECT_EQ(mirror[0].flags, kComponentMirrored);
}

// The engine's own steps own the download context, as in a run: its log is where the
// install says which check refused a file.
class InstallRefusalSuite : public InstallRunSuite {
protected:
    void SetUp() override {
        InstallRunSuite::SetUp();
        engine_.steps = &steps_;
        // The test calls installChain directly, without installUpdates around it, so the temp
        // folder is made by hand.
        fs::create_directories(InstallTempFolder(engine_));
    }
    void TearDown() override {
        // The log the context points to is local to the test body and gone by now, so the context
        // gets another one before the base class tears down.
        steps_.DownloadContext().reporting = dummyReporting();
        // steps_ is destroyed before engine_, which belongs to the base class, so engine_ must not
        // keep the pointer.
        engine_.steps = nullptr;
        InstallRunSuite::TearDown();
    }

    UpdateEngineServerSteps steps_{(fs::path(root_.path()) / "cache").c_str()};
};

// Every check that refuses an update file names it, with what it found: as it arrives, by
// the address it came from, and at the install (a file an earlier run left) by its path. The
// result codes stay those of the checks, and the file goes for a fresh fetch.
TEST_F(InstallRefusalSuite, EachRefusedUpdateFileSaysWhichCheckRefusedIt) {
    // Key IDs and user IDs come from the key listing, so the expected messages stay right when the
    // test keys are generated anew.
    const pgp_test::GpgListedKey signer = pgp_test::gpgListedKey("rsa-signer@test.invalid");
    const pgp_test::GpgListedKey dsaSigner = pgp_test::gpgListedKey("dsa2048-signer@test.invalid");
    const pgp_test::GpgListedKey certifier = pgp_test::gpgListedKey("certifier@test.invalid");
    const std::string payload = container("alpha", 100, 1);
    // The CRC starts from 0 and covers the whole payload in one call. The header of
    // refused/crc.nup names this value plus one, so its expected message holds crc and crc + 1.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size()));
    const std::string digest = update_download_test::repositoryFile("refused/digest.json");
    const auto field = [&digest](const std::string& key) {
        // The search text is the key with a quote before it and four characters after it: a quote,
        // a colon, a space and a quote. The value therefore starts key.size() + 5 on from the
        // match, 9 for hash. The key must be in the file with exactly one space after its colon.
        const std::size_t at = digest.find("\"" + key + "\": \"") + key.size() + 5;
        return digest.substr(at, digest.find('"', at) - at);
    };
    const struct {
        const char* file;
        std::uint32_t code;
        // The text after the address or path. It is the same for the fetch and the install; the
        // prefix tells which of the two refused the file. The signature, digest and signer checks
        // give kModuleFileRefused, the header and CRC checks kLoaderFailure.
        std::string found;
    } cases[] = {
        {"refused/signature.nup", updater_result::kModuleFileRefused,
         "its signature check failed: the signature of key " + signer.keyId + " does not verify"},
        {"refused/digest.nup", updater_result::kModuleFileRefused,
         "its digest check failed: the " + field("hash") + " digest of its payload begins " +
             field("computed") + ", the signed one " + field("signed")},
        {"refused/header.nup", updater_result::kLoaderFailure,
         "its header check failed: no \"[update_data]\" marker follows its \"[update_info]\" "
         "header"},
        {"refused/short.nup", updater_result::kLoaderFailure,
         fmt::format("its header check failed: its header names a payload of {} bytes, {} follow "
                     "its data marker",
                     payload.size() + 100, payload.size())},
        {"refused/crc.nup", updater_result::kLoaderFailure,
         fmt::format("its payload CRC check failed: the CRC-32 of its payload is 0x{:08X}, its "
                     "header names 0x{:08X}",
                     crc, crc + 1)},
        {"install/alpha-0-100-dsa.nup", updater_result::kModuleFileRefused,
         "its signer user ID check failed: its signer " + dsaSigner.keyId + " is \"" +
             dsaSigner.userId + "\", the expected signer \"" + signer.userId + "\""},
        {"refused/uncertified.nup", updater_result::kModuleFileRefused,
         "its signer certification check failed: its signer " + signer.keyId + " (\"" +
             signer.userId + "\") carries no certification by the trusted key " + certifier.keyId},
        {"refused/anchor.nup", updater_result::kModuleFileRefused,
         "its signer check failed: it is signed by the trusted key " + certifier.keyId +
             " itself, not by a signer that key certified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A log per row: the comparisons below want exactly one error line, so a second message
        // would fail the test as well as a missing one.
        RecordingReporting log;
        steps_.DownloadContext().reporting = &log;
        lists_.clear();
        const std::string address = url("http", std::string("/") + c.file);
        _COMPONENT_INFO entry{};
        entry.flags = kComponentSelected | kComponentToFetch;
        entry.categoryKind = kCategoryEngine;
        entry.platform = 1;
        std::snprintf(entry.type, sizeof entry.type, "alpha64");
        entry.build = 100;
        entry.size = static_cast<std::int32_t>(update_download_test::repositoryFile(c.file).size());
        std::snprintf(entry.file, sizeof entry.file, "%s", address.c_str());
        lists_.push_back(entry);
        EXPECT_EQ(fetchSelected(engine_, steps_.DownloadContext(), lists_, "loopback"), c.code);
        EXPECT_EQ(log.messagesAt(ReportingLevelError),
                  std::vector<std::string>{"ModuleDownloadIterator: refused the update file " +
                                           address + ": " + c.found});
        EXPECT_FALSE(fs::exists(lists_[0].file));
        EXPECT_EQ(lists_[0].flags & kComponentDownloadFailed, kComponentDownloadFailed);

        log.lines.clear();
        const std::string held = (fs::path(engine_.updateFilesFolder) / "qzn0000000A.nup").string();
        write(held, update_download_test::repositoryFile(c.file));
        // The fetch marked the entry as failed. With that mark installChain would answer
        // kComponentNotSelected instead of the code of the check, so the flags are set as for a
        // file held from an earlier run.
        lists_[0].flags = kComponentSelected | kComponentAvailable;
        std::snprintf(lists_[0].file, sizeof lists_[0].file, "%s", held.c_str());
        InstallTransaction txn(engine_);
        EXPECT_EQ(
            installChain(txn, engine_, fake_loader::loader(), InstallTempFolder(engine_).c_str(),
                         lists_, false, "alpha64", 1, nullptr, false),
            c.code);
        EXPECT_EQ(log.messagesAt(ReportingLevelError),
                  std::vector<std::string>{"ModuleInstallRun: refused the update file " + held +
                                           ": " + c.found});
        EXPECT_FALSE(fs::exists(held));
        EXPECT_TRUE(txn.entries().empty());
    }
}

// The start of a run from a server that offers its version file unsigned only (the signed
// form answers 404): anyone on the way can write that file, so the module files it names are
// fetched over HTTP or HTTPS only.
class PlainVersionFileSuite : public InstallRunSuite {
protected:
    void SetUp() override {
        InstallRunSuite::SetUp();
        std::snprintf(settings_.server, sizeof settings_.server, "AUTOSELECT");
        std::snprintf(settings_.stateStoreLocation, sizeof settings_.stateStoreLocation,
                      "file://%s", (fs::path(root_.path()) / "state.ini").c_str());
        settings_.lcid = 1033;
        std::snprintf(engine_.previousVersionFilePath, sizeof engine_.previousVersionFilePath,
                      "%s/lastupd.ver", (fs::path(root_.path()) / "updfiles").c_str());
        server_->serveFile("install/beta-7-8.nup",
                           update_download_test::repositoryFile("install/beta-7-8.nup"));
    }
    // Installed beta 7 and a version file at /<folder>/update.ver whose step to beta 8 is the
    // file named: the version file fetched from the fail-safe server, the lists built, the
    // selected files fetched. The fetch's result.
    std::uint32_t runFrom(const std::string& folder, const std::string& stepFile) {
        // The rows share one fixture, so what an earlier one left has to go: fetched files, cached
        // ini contents, lists and run state. The test compares the exact requests, and a file
        // already held could save one.
        fs::remove_all(fs::path(root_.path()) / "updfiles");
        fs::create_directories(fs::path(root_.path()) / "updfiles");
        write(modules("em002_64.dat"), container("beta", 7, 2));
        IniFileCacheClear();
        lists_.ClearAll();
        run_ = UPDATER_RUN_STATE{};
        server_->serveFile(folder + "/update.ver",
                           "[BETA]\ncategory=engine\ntype=beta64\nplatform=x64\ngroup=Core\n"
                           "level=0\nbase=0\nbuild=7\nfile=beta-0-7.nup\n"
                           "[BETA_8]\ncategory=engine\ntype=beta64\nplatform=x64\ngroup=Core\n"
                           "level=1\nbase=7\nbuild=8\nfile=" +
                               stepFile + "\n");
        server_->serveFile(folder + "/beta-0-7.nup",
                           update_download_test::repositoryFile("install/beta-0-7.nup"));
        server_->plan(R"({"folder": "served"})");
        std::snprintf(settings_.defaultServer, sizeof settings_.defaultServer, "%s",
                      url("http", "/" + folder + "/").c_str());
        VersionRetrieval retrieval(engine_, context_, lists_);
        VersionFetchOutcome outcome;
        if (const std::uint32_t fetched = fetchVersionFileMain(outcome, retrieval, true, 1);
            fetched != 0)
            return fetched;
        // The rows test what follows from an unsigned version file; if a signed one had been
        // found, a refusal or a fetch here would prove nothing.
        EXPECT_FALSE(retrieval.versionFileSigned);
        UpdateListPreparation preparation(run_, engine_, lists_);
        preparation.download = &context_;
        if (const std::uint32_t built = buildUpdateLists(preparation); built != 0)
            return built;
        return fetchSelected(engine_, context_, lists_, "loopback");
    }
    // Whether a regular file below the test's folder, but the one given, holds the text.
    bool anyFileHolds(const std::string& text, const fs::path& besides) const {
        // The text is looked for anywhere in a file, so a copy inside a larger file counts too.
        // The regular-file test comes first because reading a FIFO without a writer would block.
        for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
            if (entry.is_regular_file() && entry.path() != besides &&
                install_test::readAll(entry.path().string()).find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(PlainVersionFileSuite, ItsModuleFilesAreFetchedOverTheNetworkOnly) {
    const fs::path secret = fs::path(root_.path()) / "secret.txt";
    const std::string secretText = "a root-only file of this host";
    write(secret.string(), secretText);
    const std::string fifo = (fs::path(root_.path()) / "fifo").string();
    struct Row {
        const char* name;
        std::string file;
        bool fifo;
        std::uint32_t result;
    };
    const Row rows[] = {
        {"a local file", "file://" + secret.string(), false, updater_result::kUnsupportedAddress},
        {"a FIFO", "file://" + fifo, true, updater_result::kUnsupportedAddress},
        {"an http address", url("http", "/install/beta-7-8.nup"), false, 0},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = "forged" + std::to_string(++number);
        // No row expects this value, so a run that did not finish cannot pass for one that
        // returned 0.
        std::uint32_t result = 0xFFFFFFFF;
        if (row.fifo) {
            // The engine's lock is held for the whole run: an open that waited for a writer
            // would hold every other engine operation.
            EXPECT_TRUE(test_support::returnsPromptlyOnFifo(
                fifo, [&] { result = runFrom(folder, row.file); }));
        } else {
            result = runFrom(folder, row.file);
        }
        EXPECT_EQ(result, row.result);
        EXPECT_FALSE(anyFileHolds(secretText, secret));
        // The full file beside the version file comes first, then the step the row names.
        std::vector<std::string> expected{
            "HEAD /" + folder + "/update.ver.signed", "HEAD /" + folder + "/update.ver",
            "GET /" + folder + "/update.ver", "HEAD /" + folder + "/beta-0-7.nup",
            "GET /" + folder + "/beta-0-7.nup"};
        // A refused step costs no request: the first two rows end after five, while the http row
        // adds a HEAD and a GET and ends with seven.
        if (row.result == 0) {
            expected.push_back("HEAD /install/beta-7-8.nup");
            expected.push_back("GET /install/beta-7-8.nup");
            const long step = ByTypePlatformLevel(lists_, "beta64", 1, 1);
            // A negative index means no such entry, so this has to hold before the index is used.
            ASSERT_GE(step, 0);
            EXPECT_EQ(install_test::readAll(lists_[static_cast<std::size_t>(step)].file),
                      update_download_test::repositoryFile("install/beta-7-8.nup"));
        }
        EXPECT_EQ(targets(), expected);
    }
}

}  // namespace
