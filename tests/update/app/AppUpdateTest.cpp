// The application-update check and download against the loopback package repository
// (tests/data/update/make_repository.py: the product "com.norv.test.install", the component
// "com.norv.test.part" and the agreement packages of "com.norv.test.docs"), with the package
// handed to the host compared by sha1sum.
#include "update/app/AppUpdate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "update/app/AppInstallSteps.h"
#include "update/app/RepositoryClientTestSupport.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateTestSupport.h"
#include "update/run/UpdaterEngine.h"
#include "update/transport/UpdateTransportTestSupport.h"

namespace {

namespace fs = std::filesystem;
using update_app_test::RepositoryClientSuite;

// A failed append is reported but does not end the test, since the function has to return a value.
nstd::string moduleText(std::string_view value) {
    nstd::string text;
    EXPECT_TRUE(text.append(value));
    return text;
}

std::string plain(const nstd::string& text) {
    return std::string(text.view());
}

// The host of an update run: answers code 41 with the package's sha1sum kept, and no other
// question.
struct UpdateRunHost {
    // gtest builds a new fixture for each test, so these start empty every time. Only the hash of
    // the last package is kept, while `states` keeps every reported state in order.
    int installs = 0;
    std::string packageSha1;
    std::vector<std::int32_t> states;
};

// `context` is the address of the fixture's host_, put into the settings by SetUp. For the
// installer question the payload points to a pointer to the package's path, hence the double
// indirection. The file is hashed during the call, because the tests expect no temporaries to be
// left once a download has returned.
std::int64_t answerUpdateRunHost(std::uint32_t code, void* payload, std::uintptr_t context) {
    auto* host = reinterpret_cast<UpdateRunHost*>(context);
    if (code == updater_callback::kRunInstaller) {
        ++host->installs;
        host->packageSha1 = update_app_test::sha1sumOf(*static_cast<const char* const*>(payload));
        return 0;
    }
    if (code == updater_callback::kStateChanged)
        host->states.push_back(*static_cast<const std::int32_t*>(payload));
    // A state change ends here too and is answered with 0, as is any code not named in this
    // function.
    return code == updater_callback::kOperatingSystem || code == updater_callback::kDealIdentifier
               ? 1
               : 0;
}

// The id given here comes back as the productId of the component's offer: the check below passes
// 77 and expects 77 in the list.
UPDATER_INSTALLED_COMPONENT installedComponent(std::uint32_t id, const char* name,
                                               const char* version, const std::string& path) {
    UPDATER_INSTALLED_COMPONENT component;
    component.componentId = id;
    component.repositoryName = moduleText(name);
    component.format = 8;
    component.installedVersion = moduleText(version);
    component.filePath = moduleText(path);
    return component;
}

UPDATER_ACCEPTED_AGREEMENT acceptedAgreement(const char* kind, const char* version) {
    UPDATER_ACCEPTED_AGREEMENT accepted;
    accepted.kind = moduleText(kind);
    accepted.acceptedVersion = moduleText(version);
    return accepted;
}

// `version` is that of the document on disk, which is separate from the version the user accepted.
// The suite passes 2.1.7 here and 2.1.9 as accepted, so the file on disk counts as out of date.
UPDATER_AGREEMENT_DOCUMENT agreementDocument(std::int32_t format, const std::string& target,
                                             const char* version) {
    UPDATER_AGREEMENT_DOCUMENT document;
    document.format = format;
    document.targetPath = moduleText(target);
    document.kind = moduleText("eula");
    document.version = moduleText(version);
    document.language = moduleText("en-US");
    return document;
}

// A step list as "kind:result" texts.
std::vector<std::string> stepsOf(const UPDATER_DOWNLOAD_APP_UPDATE_RESULT& result) {
    // The number before the colon is the step's kind, the one after it the step's result in
    // decimal. So "1:20492" is kind 1 with result 0x500C. The order of the steps is kept and is
    // part of what the tests compare.
    std::vector<std::string> out;
    for (const UPDATER_APP_UPDATE_STEP& step : result.steps) {
        EXPECT_EQ(step.size, 32u);
        out.push_back(std::to_string(step.kind) + ":" + std::to_string(step.result));
    }
    return out;
}

// Runs the check and the download against the base suite's server and settings, with host_ as the
// receiver of callbacks. The settings hold the address of host_, so it has to outlive every call
// that uses them; as a fixture member it does.
class AppUpdateSuite : public RepositoryClientSuite {
protected:
    void SetUp() override {
        RepositoryClientSuite::SetUp();
        settings_.stateCallback = &answerUpdateRunHost;
        settings_.callbackContext = reinterpret_cast<std::uintptr_t>(&host_);
        std::snprintf(settings_.productIdentifier, sizeof settings_.productIdentifier,
                      "com.norv.test.install");
        std::snprintf(settings_.productVersion, sizeof settings_.productVersion, "2.0.0.0");
        std::snprintf(settings_.language, sizeof settings_.language, "en-us");
        settings_.numericProductIdentifier = 4242;
    }
    std::string repositoryUrl(const std::string& relative) const {
        return url("http", "/app/com/norv/test/" + relative);
    }
    // The content of a served file, where repositoryUrl gives its address and servedPath its place
    // on disk. Tests compare installed files with the first and hash packages through the last.
    static std::string served(const std::string& relative) {
        return update_download_test::repositoryFile("app/com/norv/test/" + relative);
    }
    static std::string servedPath(const std::string& relative) {
        return (fs::path(test_support::updateRepositoryFixturesDir()) / "repository" / "app" /
                "com" / "norv" / "test" / relative)
            .string();
    }
    // A template, so that the check request and the download request can both be filled. A failed
    // ASSERT in a helper like this ends only the helper; the test itself goes on, with the failure
    // recorded.
    template <typename Request>
    static void addInstallerFormat(Request& request) {
        ASSERT_TRUE(request.installerFormats.push_back(10u));
    }
    // Only the first target gets `firstFormat`; the rest get 0. With 136 and two targets the
    // formats are 136 and 0, and the download test relies on this: the first document is rewritten
    // and the second is ignored.
    template <typename Request>
    void askForAgreements(Request& request, const std::vector<std::string>& targets,
                          std::int32_t firstFormat) {
        request.documentsPath = moduleText("com.norv.test.docs");
        request.agreementKind = moduleText("eula");
        ASSERT_TRUE(request.acceptedAgreements.push_back(acceptedAgreement("eula", "2.1.9")));
        std::int32_t format = firstFormat;
        for (const std::string& target : targets) {
            ASSERT_TRUE(
                request.agreementDocuments.push_back(agreementDocument(format, target, "2.1.7")));
            format = 0;
        }
    }
    std::uint32_t download(const UPDATER_DOWNLOAD_APP_UPDATE_REQUEST& request,
                           UPDATER_DOWNLOAD_APP_UPDATE_RESULT& result) {
        // Calls the download directly, without the engine's checks of records and instance; the
        // last two tests go through UpdaterDownloadAppUpdate instead.
        return RunAppUpdateDownload(manager_, instance_, context_, false, request, result);
    }

    UpdateRunHost host_;
    PcuManager manager_;
    // root_ belongs to the base class and is therefore ready when this is initialised. Only the
    // path is formed: a test that needs the folder has to create it.
    const fs::path installed_ = fs::path(root_.path()) / "installed";
};

TEST_F(AppUpdateSuite, CheckListsEveryOffer) {
    UPDATER_CHECK_APP_UPDATE_REQUEST request;
    // With listAll set the result holds every offer. The same settings without it give the single
    // newest release, as the next test shows.
    request.listAll = 1;
    addInstallerFormat(request);
    const std::string part = (installed_ / "part.bin").string();
    ASSERT_TRUE(request.installedComponents.push_back(
        installedComponent(77, "com.norv.test.part", "1.0.0.0", part)));
    // Its update carries another product's id: not listed.
    ASSERT_TRUE(request.installedComponents.push_back(
        installedComponent(78, "com.norv.test.component", "1.1.0.0", part)));
    askForAgreements(request, {(installed_ / "eula.html").string()}, 136);

    UPDATER_CHECK_APP_UPDATE_RESULT result;
    ASSERT_EQ(RunAppUpdateCheck(instance_, context_, false, request, result), 0u);
    struct Expected {
        std::uint32_t productId;
        const char* id;
        const char* version;
        std::uint64_t severity;
        const char* agreementHash;
        std::uint32_t status;
    };
    // The update package of the second evaluation, the installers of the third (in the order
    // of their references), the component's update, the newer agreement and the current one.
    const Expected expected[] = {
        {4242, "com.norv.test.install", "2.4.0.0", 5, "", 0},
        {4242, "com.norv.test.install", "2.5.0.0", 2, "", 0},
        {4242, "com.norv.test.install", "2.4.0.0", 0, "install-eula-3", 4},
        {4242, "com.norv.test.install", "2.4.0.0", 5, "", 0},
        {77, "com.norv.test.part", "1.4.0.0", 1, "", 0},
        {0, "com.norv.test.docs", "3.0.0", 0, "agreement-3.0.0", 4},
        {0, "com.norv.test.docs", "2.1.9", 0, "agreement-2.1.9", 1},
    };
    // This has to be an ASSERT: the loop and the fixed indexes 2, 4, 5 and 6 below would read past
    // the end of a shorter list. The offers are compared by position, so their order is checked as
    // well.
    ASSERT_EQ(result.updates.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const UPDATER_APP_UPDATE_INFO& info = result.updates[i];
        EXPECT_EQ(info.size, 400u) << i;
        EXPECT_EQ(info.productId, expected[i].productId) << i;
        EXPECT_EQ(plain(info.packageId), expected[i].id) << i;
        EXPECT_EQ(plain(info.version), expected[i].version) << i;
        EXPECT_EQ(info.severity, expected[i].severity) << i;
        EXPECT_EQ(plain(info.agreementHash), expected[i].agreementHash) << i;
        EXPECT_EQ(info.agreementStatus, expected[i].status) << i;
    }
    const UPDATER_APP_UPDATE_INFO& licensed = result.updates[2];
    EXPECT_EQ(plain(licensed.documentLocation), repositoryUrl("install/eula/en.html"));
    EXPECT_EQ(plain(licensed.documentHash), "d-en");
    EXPECT_EQ(plain(licensed.agreementKind), "eula");
    EXPECT_EQ(plain(licensed.agreementVersion), "3.0.0");
    EXPECT_EQ(plain(licensed.effectiveDate), "2026-02-01");
    EXPECT_EQ(plain(licensed.changelogUrl), repositoryUrl("install/changes.html"));
    EXPECT_EQ(licensed.packageSize, 20000u);
    EXPECT_EQ(result.updates[4].packageSize, 7000u);
    // The accepted version is 2.1.9. Agreement 3.0.0 is newer and has status 4 together with a
    // document to show; agreement 2.1.9 is the accepted one and has status 1 and no document
    // location.
    const UPDATER_APP_UPDATE_INFO& newer = result.updates[5];
    EXPECT_EQ(plain(newer.documentLocation), repositoryUrl("docs/eula/3.0.0/eula-en.html"));
    EXPECT_EQ(plain(newer.documentHash), "h300en");
    EXPECT_EQ(plain(newer.agreementVersion), "3.0.0");
    const UPDATER_APP_UPDATE_INFO& current = result.updates[6];
    EXPECT_EQ(plain(current.agreementKind), "eula");
    EXPECT_EQ(plain(current.agreementVersion), "2.1.9");
    EXPECT_EQ(plain(current.documentLocation), "");
    // No policy names 2.0, and no newer release of that line exists.
    EXPECT_EQ(plain(result.support.fullSupportStart), "");
    EXPECT_EQ(result.support.earliestMinorRelease, 0);
}

// One request serves all three calls; only the settings change between them, and each call reads
// them afresh.
TEST_F(AppUpdateSuite, CheckTheNewestOrNothingWithTheSupportFacts) {
    UPDATER_CHECK_APP_UPDATE_REQUEST request;
    addInstallerFormat(request);
    UPDATER_CHECK_APP_UPDATE_RESULT newest;
    ASSERT_EQ(RunAppUpdateCheck(instance_, context_, false, request, newest), 0u);
    ASSERT_EQ(newest.updates.size(), 1u);
    EXPECT_EQ(plain(newest.updates[0].version), "2.5.0.0");

    std::snprintf(settings_.productVersion, sizeof settings_.productVersion, "9.0.0.0");
    UPDATER_CHECK_APP_UPDATE_RESULT nothing;
    // Having nothing to offer is reported by a result code of its own, not by success with an
    // empty list. The support facts are filled all the same, which sets this case apart from the
    // unreadable repository below.
    EXPECT_EQ(RunAppUpdateCheck(instance_, context_, false, request, nothing),
              updater_result::kUpdateOutcome500C);
    EXPECT_EQ(nothing.updates.size(), 0u);
    EXPECT_EQ(plain(nothing.support.fullSupportStart), "2030-01-01");
    EXPECT_EQ(plain(nothing.support.endOfSupport), "2035-12-31");
    EXPECT_EQ(nothing.support.extendedSupportEligible, 1);
    EXPECT_EQ(nothing.support.policyCategory, 3);
    EXPECT_EQ(nothing.support.exactPolicy, 0);

    // A repository that cannot be read is a failure, with nothing filled.
    std::snprintf(settings_.productIdentifier, sizeof settings_.productIdentifier,
                  "com.norv.test.badmeta");
    UPDATER_CHECK_APP_UPDATE_RESULT refused;
    EXPECT_EQ(RunAppUpdateCheck(instance_, context_, false, request, refused),
              updater_result::kModuleFileRefused);
    EXPECT_EQ(plain(refused.support.fullSupportStart), "");
}

TEST_F(AppUpdateSuite, DownloadStopsAtAnAgreementNotAcceptedAndInstallsOnceItIsSkipped) {
    UPDATER_DOWNLOAD_APP_UPDATE_REQUEST request;
    addInstallerFormat(request);
    request.requestedVersion = moduleText("2.4.0.0");
    request.requestedSeverity = 0;

    UPDATER_DOWNLOAD_APP_UPDATE_RESULT gated;
    EXPECT_EQ(download(request, gated), updater_result::kAgreementNotAccepted);
    // The refusal is recorded for kinds 1 and 2 alike, and the host is never asked to install.
    EXPECT_EQ(stepsOf(gated), (std::vector<std::string>{"1:20491", "2:20491"}));
    EXPECT_EQ(host_.installs, 0);
    EXPECT_EQ(gated.agreementStatus, 4u);
    EXPECT_EQ(plain(gated.documentLocation), repositoryUrl("install/eula/en.html"));
    EXPECT_EQ(plain(gated.agreementHash), "install-eula-3");
    EXPECT_EQ(plain(gated.documentHash), "d-en");
    EXPECT_EQ(plain(gated.agreementKind), "eula");
    EXPECT_EQ(plain(gated.agreementVersion), "3.0.0");
    EXPECT_EQ(plain(gated.effectiveDate), "2026-02-01");

    // Everything else in the request stays the same, so the different outcome comes from this flag
    // alone. With the gate skipped the agreement fields of the result stay empty.
    request.skipAgreementGate = 1;
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT installed;
    ASSERT_EQ(download(request, installed), 0u);
    EXPECT_EQ(stepsOf(installed), std::vector<std::string>{"1:0"});
    EXPECT_EQ(installed.stepMask, 1u);
    EXPECT_EQ(host_.installs, 1);
    EXPECT_EQ(host_.packageSha1,
              update_app_test::sha1sumOf(servedPath("install/pkg/agent-2.0.pkg")));
    EXPECT_EQ(plain(installed.changelogUrl), repositoryUrl("install/changes.html"));
    EXPECT_EQ(plain(installed.agreementHash), "");
    // The selected release's own policy.
    EXPECT_EQ(installed.support.exactPolicy, 1);
    EXPECT_EQ(plain(installed.support.limitedSupportStart), "2028-01-01");
    EXPECT_EQ(temporariesLeft(), 0u);
}

TEST_F(AppUpdateSuite, DownloadRefusesATamperedPackageAndDoesNotInstallUpdatePackages) {
    UPDATER_DOWNLOAD_APP_UPDATE_REQUEST request;
    addInstallerFormat(request);
    request.skipAgreementGate = 1;
    // The newest is the 2.5 installer, whose file does not match its hash.
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT tampered;
    EXPECT_EQ(download(request, tampered), updater_result::kModuleFileRefused);
    // The step records the refusal, the host never sees the package, and the rejected file is
    // removed from the temporaries.
    EXPECT_EQ(stepsOf(tampered), std::vector<std::string>{"1:4353"});
    EXPECT_EQ(host_.installs, 0);
    EXPECT_EQ(temporariesLeft(), 0u);

    // A level-1 update and an installer of the same version: the update wins and is only
    // offered.
    request.requestedVersion = moduleText("2.4.0.0");
    request.requestedSeverity = 5;
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT update;
    EXPECT_EQ(download(request, update), 3u);
    EXPECT_EQ(stepsOf(update), std::vector<std::string>{"2:3"});
    EXPECT_EQ(update.stepMask, 2u);
    EXPECT_EQ(host_.installs, 0);
}

TEST_F(AppUpdateSuite, DownloadReplacesComponentFilesAndAgreementDocuments) {
    fs::create_directories(installed_);
    const std::string part = (installed_ / "part.bin").string();
    const std::string licence = (installed_ / "eula.html").string();
    const std::string ignored = (installed_ / "ignored.html").string();
    test_support::writeFile(part, "old part");
    test_support::writeFile(licence, "old licence");

    UPDATER_DOWNLOAD_APP_UPDATE_REQUEST request;
    addInstallerFormat(request);
    // This leaves out kinds 1 and 2, so the list starts with the component step, kind 4, followed
    // by the documents, kind 8. The mask adds the kinds up: 4 + 8 = 12.
    request.skipApplicationA = 1;
    ASSERT_TRUE(request.installedComponents.push_back(
        installedComponent(77, "com.norv.test.part", "1.0.0.0", part)));
    askForAgreements(request, {licence, ignored}, 136);
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT result;
    ASSERT_EQ(download(request, result), 0u);
    EXPECT_EQ(stepsOf(result), (std::vector<std::string>{"4:0", "8:0"}));
    EXPECT_EQ(result.stepMask, 12u);
    EXPECT_EQ(test_support::readFile(part), served("part/pkg/part-1.4.pkg"));
    // The document written is that of the accepted agreement 2.1.9, although the repository also
    // offers 3.0.0.
    EXPECT_EQ(test_support::readFile(licence), served("docs/eula/2.1.9/eula-en.html"));
    EXPECT_FALSE(fs::exists(ignored));
    EXPECT_EQ(plain(result.agreementHash), "agreement-2.1.9");
    EXPECT_EQ(plain(result.agreementKind), "eula");
    EXPECT_EQ(plain(result.agreementVersion), "2.1.9");
    EXPECT_EQ(result.agreementStatus, 1u);
    // Just part.bin and eula.html are in the folder, so the replacement leaves no backup or
    // partial file beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed_), fs::directory_iterator()), 2);

    // Only a document the step ignores is out of date: nothing to rewrite counts as done.
    UPDATER_DOWNLOAD_APP_UPDATE_REQUEST documents;
    documents.skipApplicationB = 1;
    askForAgreements(documents, {ignored}, 0);
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT nothing;
    EXPECT_EQ(download(documents, nothing), 0u);
    // The step keeps the result 20492, yet the call returns 0 and the mask has the bit for kind 8.
    // In the next test the same step result goes with an empty mask and an error.
    EXPECT_EQ(stepsOf(nothing), std::vector<std::string>{"8:20492"});
    EXPECT_EQ(nothing.stepMask, 8u);
    EXPECT_EQ(nothing.agreementStatus, 0u);
}

TEST_F(AppUpdateSuite, DownloadWithNothingOfferedRecordsEveryPlannedStep) {
    std::snprintf(settings_.productVersion, sizeof settings_.productVersion, "9.0.0.0");
    UPDATER_DOWNLOAD_APP_UPDATE_REQUEST request;
    // The component and the documents path are given so that kinds 4 and 8 are planned too; kinds
    // 1 and 2 need no such entry. All four are recorded with 20492, and since none was done the
    // mask stays 0.
    ASSERT_TRUE(request.installedComponents.push_back(
        installedComponent(5, "com.norv.test.missing", "1.0.0.0", (installed_ / "x").string())));
    request.documentsPath = moduleText("com.norv.test.missing");
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT result;
    EXPECT_EQ(download(request, result), updater_result::kUpdateOutcome500C);
    EXPECT_EQ(stepsOf(result),
              (std::vector<std::string>{"1:20492", "2:20492", "4:20492", "8:20492"}));
    EXPECT_EQ(plain(result.changelogUrl), "");
    EXPECT_EQ(result.stepMask, 0u);
}

TEST_F(AppUpdateSuite, EngineOperationsCheckTheirRecordsAndRunUnderTheInstance) {
    const fs::path data = fs::path(root_.path()) / "data";
    UPDATER_INSTANCE* engine =
        UpdaterCreate(data.c_str(), (fs::path(root_.path()) / "modules").c_str(), nullptr, nullptr);
    ASSERT_NE(engine, nullptr);

    UPDATER_CHECK_APP_UPDATE_REQUEST check;
    check.instance = engine;
    check.settings = &settings_;
    addInstallerFormat(check);
    UPDATER_CHECK_APP_UPDATE_RESULT small;
    // One byte below the minimum is the largest size that must be refused. A null result gets the
    // same code.
    small.size = kCheckAppUpdateResultMinimum - 1;
    EXPECT_EQ(UpdaterCheckAppUpdate(&check, &small), updater_result::kBufferTooSmall);
    EXPECT_EQ(UpdaterCheckAppUpdate(&check, nullptr), updater_result::kBufferTooSmall);
    UPDATER_CHECK_APP_UPDATE_REQUEST noSettings;
    noSettings.instance = engine;
    UPDATER_CHECK_APP_UPDATE_RESULT listed;
    EXPECT_EQ(UpdaterCheckAppUpdate(&noSettings, &listed), updater_result::kNoSettings);
    // The settings are still missing here, so getting kNoInstance shows that the instance is
    // checked before the settings.
    noSettings.instance = nullptr;
    EXPECT_EQ(UpdaterCheckAppUpdate(&noSettings, &listed), updater_result::kNoInstance);
    // None of the refused calls above sent a request to the server.
    EXPECT_TRUE(targets().empty());

    ASSERT_EQ(UpdaterCheckAppUpdate(&check, &listed), 0u);
    ASSERT_EQ(listed.updates.size(), 1u);
    EXPECT_EQ(plain(listed.updates[0].version), "2.5.0.0");
    EXPECT_TRUE(host_.states.empty());

    // The local name hides the fixture's download() for the rest of this test.
    UPDATER_DOWNLOAD_APP_UPDATE_REQUEST download;
    download.instance = engine;
    download.settings = &settings_;
    addInstallerFormat(download);
    download.requestedVersion = moduleText("2.4.0.0");
    download.skipAgreementGate = 1;
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT tooSmall;
    tooSmall.size = kDownloadAppUpdateResultMinimum - 1;
    EXPECT_EQ(UpdaterDownloadAppUpdate(&download, &tooSmall), updater_result::kBufferTooSmall);
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT installed;
    ASSERT_EQ(UpdaterDownloadAppUpdate(&download, &installed), 0u);
    EXPECT_EQ(stepsOf(installed), std::vector<std::string>{"1:0"});
    EXPECT_EQ(host_.installs, 1);
    // The host has seen only the two states of this one download: neither the checks nor the
    // download refused for its size reported any.
    EXPECT_EQ(host_.states, (std::vector<std::int32_t>{6, 0}));
    EXPECT_NE(update_test::configparserDump(fs::path(root_.path()) / "state.ini")
                  .find("LastAppUpdateAttempt="),
              std::string::npos);

    // Disabling keeps the engine valid but cancels its later operations. The requests are the ones
    // that succeeded before, so only the disabling can explain the new result, and the count of
    // installs stays at 1.
    UpdaterDisable(engine);
    UPDATER_CHECK_APP_UPDATE_RESULT disabled;
    EXPECT_EQ(UpdaterCheckAppUpdate(&check, &disabled), updater_result::kCancelled);
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT refused;
    EXPECT_EQ(UpdaterDownloadAppUpdate(&download, &refused), updater_result::kCancelled);
    EXPECT_EQ(host_.installs, 1);
    UpdaterDestroy(engine);
}

// A package handed out some 500 bytes a connection is continued from the kept part
// again and again, each transfer short and within its own deadline: the download holds the
// instance lock, as a modules update does, and ends its transfers by the same deadline.
TEST_F(AppUpdateSuite, APackageFetchedAFewBytesAtATimeEndsAtTheDeadline) {
    const fs::path data = fs::path(root_.path()) / "data";
    UPDATER_INSTANCE* engine =
        UpdaterCreate(data.c_str(), (fs::path(root_.path()) / "modules").c_str(), nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    UPDATER_DOWNLOAD_APP_UPDATE_REQUEST request;
    request.instance = engine;
    request.settings = &settings_;
    addInstallerFormat(request);
    request.requestedVersion = moduleText("2.4.0.0");
    request.skipAgreementGate = 1;
    const std::string package = "/app/com/norv/test/install/pkg/";
    // The slow route covers only the package folder, so the repository's metadata still arrives at
    // full speed and the time goes into the package. At some 500 bytes a transfer, its 20000 bytes
    // need about 40 transfers; at 0.1 s each that is about 4 s, over the 3 s allowed below.
    server_->plan(update_download_test::servePlan(", \"routes\": [{\"prefix\": \"" + package +
                                                  "\", \"delay\": 0.1, \"drop_after\": 700}]"));
    // The object lives to the end of the test, so the second download runs under the same limits.
    const update_transport_test::ScopedTransferLimits limits(
        {kVersionFileSizeLimit, std::chrono::seconds(30), std::chrono::milliseconds(800)});
    const auto start = std::chrono::steady_clock::now();
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT cut;
    // Only failure is required here, not a certain code. The bounds on time and on the number of
    // requests below show that the download was cut short.
    EXPECT_NE(UpdaterDownloadAppUpdate(&request, &cut), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    const std::vector<std::string> requests = targets();
    const auto packageRequests =
        std::count_if(requests.begin(), requests.end(),
                      [&](const auto& t) { return t.find(package) != std::string::npos; });
    // Without the deadline the package came whole, in some forty transfers.
    EXPECT_LT(packageRequests, 20) << ::testing::PrintToString(requests);
    EXPECT_EQ(host_.installs, 0);

    // The next download has a deadline of its own.
    server_->plan(update_download_test::servePlan());
    UPDATER_DOWNLOAD_APP_UPDATE_RESULT installed;
    EXPECT_EQ(UpdaterDownloadAppUpdate(&request, &installed), 0u);
    EXPECT_EQ(host_.installs, 1);
    // The hash is compared with the served file, so the package must be complete and correct even
    // though an earlier attempt was cut off partway.
    EXPECT_EQ(host_.packageSha1,
              update_app_test::sha1sumOf(servedPath("install/pkg/agent-2.0.pkg")));
    UpdaterDestroy(engine);
}

}  // namespace
