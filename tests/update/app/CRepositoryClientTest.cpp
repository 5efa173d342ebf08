// The repository client against the loopback server serving the package repository fixture
// (tests/data/update/make_repository.py: "metadata3" signed by gpg and checked against the
// OpenPGP fixtures' certifier), with package hashes taken by sha1sum.
#include "update/app/CRepositoryClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/app/AgreementChecks.h"
#include "update/app/AppInstallSteps.h"
#include "update/app/RepositoryClientTestSupport.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterVersions.h"

namespace {

namespace fs = std::filesystem;
using update_app_test::RepositoryClientSuite;
using update_app_test::sha1sumOf;

std::string agentMetadata() {
    return test_support::readFile(fs::path(test_support::updateRepositoryFixturesDir()) /
                                  "app-metadata.json");
}
constexpr const char* kPackageRelative = "app/com/norv/test/agent/pkg/agent-2.0.pkg";

UPDATER_SETTINGS settingsWith(const char* server, bool https, bool cdn, std::uint32_t channel) {
    UPDATER_SETTINGS settings{};
    std::snprintf(settings.server, sizeof settings.server, "%s", server);
    settings.https = https ? 1 : 0;
    settings.cdn = cdn ? 1 : 0;
    settings.releaseChannel = channel;
    return settings;
}

TEST(RepositoryUrls, BaseUrlFromTheSettings) {
    SetRepositoryHosts("cdn.repo.test", "plain.repo.test:8080");
    struct Case {
        const char* server;
        bool https;
        bool cdn;
        std::uint32_t channel;
        const char* expected;
    };
    const Case cases[] = {
        {"", false, false, kUpdaterChannelProduction, "http://plain.repo.test:8080/v1/"},
        {"AUTOSELECT", true, true, kUpdaterChannelProduction, "https://cdn.repo.test/v1/"},
        {"autoSelect", true, false, kUpdaterChannelPreRelease,
         "https://plain.repo.test:8080/prerelease/v1/"},
        {"AutoSelect", false, true, kUpdaterChannelDeferred, "http://cdn.repo.test/v1/"},
        {"http://mirror.test/repo", true, true, kUpdaterChannelPreRelease,
         "http://mirror.test/repo"},
    };
    for (const Case& c : cases) {
        const UPDATER_SETTINGS settings = settingsWith(c.server, c.https, c.cdn, c.channel);
        EXPECT_EQ(RepositoryBaseUrl(&settings), c.expected) << c.server << " " << c.channel;
    }
    SetRepositoryHosts("", "plain.repo.test");
    // An unset host gives no address rather than one without a host.
    const UPDATER_SETTINGS cdnUnset = settingsWith("AUTOSELECT", true, true, 0);
    EXPECT_EQ(RepositoryBaseUrl(&cdnUnset), "");
    SetRepositoryHosts("", "");
}

TEST(RepositoryUrls, KindAndJoin) {
    EXPECT_EQ(RepositoryUrlKind("https://h/x"), 1);
    EXPECT_EQ(RepositoryUrlKind("//h/x"), 2);
    EXPECT_EQ(RepositoryUrlKind("eula/"), 0);
    const std::pair<std::pair<const char*, const char*>, const char*> joins[] = {
        {{"", "b"}, "b"},     {{"a", ""}, "a"},     {{"a/", "/b"}, "a/b"},   {{"a", "b"}, "a/b"},
        {{"a/", "b"}, "a/b"}, {{"a", "/b"}, "a/b"}, {{"a//", "/b"}, "a//b"},
    };
    for (const auto& [parts, expected] : joins)
        EXPECT_EQ(JoinRepositoryPath(parts.first, parts.second), expected);
}

TEST(RepositoryRecords, LevelsKindsAndNewest) {
    const ResourceInfo none;
    const ResourceInfo level1{.update = UpdateInfo{{}, 1}};
    const ResourceInfo level0{.update = UpdateInfo{{}, 0}};
    const ResourceInfo level2{.update = UpdateInfo{{}, 2}};
    EXPECT_EQ(UpdateLevelKind(none), -1);
    EXPECT_EQ(UpdateLevelKind(level1), 0);
    EXPECT_EQ(UpdateLevelKind(level0), 1);
    EXPECT_EQ(UpdateLevelKind(level2), -1);

    ResourceInfo a, b, c;
    a.id = "a";
    b.id = "b";
    c.id = "c";
    a.version_id = b.version_id = c.version_id = 5;
    EXPECT_EQ(NewestOfThree(a, b, c).id, "a");
    c.version_id = 6;
    EXPECT_EQ(NewestOfThree(a, b, c).id, "c");
    b.version_id = 7;
    EXPECT_EQ(NewestOfThree(a, b, c).id, "b");

    ResourceInfo agreement;
    agreement.id = "docs";
    agreement.path = "eula/2.1.9/";
    agreement.format = kAgreementPackageFormat;
    agreement.hash = "ab";
    agreement.version = "2.1.9";
    agreement.version_id = 42;
    agreement.tags = {"eula"};
    const CollectionInfo collection = ToCollectionRecord(agreement);
    EXPECT_EQ(collection.id, "docs");
    EXPECT_EQ(collection.path, "eula/2.1.9/");
    EXPECT_EQ(collection.version, std::optional<std::string>("2.1.9"));
    EXPECT_EQ(collection.version_id, std::optional<std::int64_t>(42));
    EXPECT_EQ(collection.tags, std::vector<std::string>{"eula"});
    EXPECT_FALSE(collection.hash_sha256.has_value());
}

TEST_F(RepositoryClientSuite, ProductAndDocumentUrls) {
    CRepositoryClient client(instance_, context_, false, {}, 0);
    const std::string base = url("http", "/app/");
    EXPECT_EQ(client.installerFormats(), kDefaultInstallerFormats);
    EXPECT_EQ(client.BuildProductUrl("a.b.c", "metadata3"), base + "a/b/c/metadata3");
    EXPECT_EQ(client.BuildProductUrl("a.b.c", "/pkg/x"), base + "a/b/c/pkg/x");
    EXPECT_EQ(client.ProductFileUrl("log.html"), base + "com/norv/test/agent/log.html");

    // Before any transfer the HTTPS flag gives the scheme, afterwards the last connection.
    EXPECT_EQ(client.ResolveUrl("//docs.test/eula/", true), "http://docs.test/eula/");
    settings_.https = 1;
    EXPECT_EQ(client.ResolveDocumentUrl("x.y", "//docs.test/eula", "en.html"),
              "https://docs.test/eula/en.html");
    ASSERT_TRUE(ParseUpdateUrl(context_, "http://127.0.0.1/any"));
    EXPECT_EQ(client.ResolveDocumentUrl("x.y", "//docs.test/eula/", "en.html"),
              "HTTP://docs.test/eula/en.html");
    EXPECT_EQ(client.ResolveDocumentUrl("x.y", "eula", "https://other.test/a"),
              "https://other.test/a");
    EXPECT_EQ(client.ResolveDocumentUrl("x.y", "eula/", "/en.html"), base + "x/y/eula/en.html");
    EXPECT_EQ(client.ResolveUrl("http://plain.test/a", false), "http://plain.test/a");
}

TEST_F(RepositoryClientSuite, MetadataIsVerifiedStrippedAndReVerifiedFromTheCache) {
    CRepositoryClient client(instance_, context_, false, {}, 0);
    std::string text;
    ASSERT_EQ(client.FetchMetadata("com.norv.test.agent", text), 0u);
    EXPECT_EQ(text, agentMetadata());
    EXPECT_EQ(temporariesLeft(), 0u);
    const std::string cached = cachePathOf("com/norv/test/agent/metadata3");
    ASSERT_TRUE(fs::exists(cached));

    // Not modified: the cached copy is read and checked again.
    text.clear();
    ASSERT_EQ(client.FetchMetadata("com.norv.test.agent", text), 0u);
    EXPECT_EQ(text, agentMetadata());
    EXPECT_EQ(context_.flags & kDownloadVersionFile, 0u);

    // A cached copy changed on disk is refused and deleted, so the next fetch is whole.
    std::string bytes = test_support::readFile(cached);
    bytes[bytes.find("support_policies")] = 'S';
    test_support::writeFile(cached, bytes);
    EXPECT_EQ(client.FetchMetadata("com.norv.test.agent", text),
              updater_result::kModuleFileRefused);
    EXPECT_FALSE(fs::exists(cached));
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(client.FetchMetadata("com.norv.test.agent", text), 0u);
    EXPECT_EQ(text, agentMetadata());
    EXPECT_EQ(temporariesLeft(), 0u);

    const std::vector<std::string> requests = targets();
    ASSERT_EQ(requests.size(), 4u);
    for (const std::string& request : requests)
        EXPECT_EQ(request, "GET /app/com/norv/test/agent/metadata3");
}

TEST_F(RepositoryClientSuite, MetadataOfAnotherSignerOrWithoutOneIsRefused) {
    CRepositoryClient client(instance_, context_, false, {}, 0);
    std::string text;
    for (const char* signer : {"Other Signer <other@test.invalid>", ""}) {
        setRepositorySigner(signer);
        EXPECT_EQ(client.FetchMetadata("com.norv.test.agent", text),
                  updater_result::kModuleFileRefused)
            << signer;
        EXPECT_TRUE(text.empty());
        EXPECT_FALSE(fs::exists(cachePathOf("com/norv/test/agent/metadata3")));
    }
    setRepositorySigner(kFixtureSignerUserId);
    EXPECT_EQ(client.FetchMetadata("com.norv.test.agent", text), 0u);
}

TEST_F(RepositoryClientSuite, RefusedAndMissingFiles) {
    CRepositoryClient client(instance_, context_, false, {}, 0);
    std::string text;
    EXPECT_EQ(client.FetchMetadata("com.norv.test.badmeta", text),
              updater_result::kModuleFileRefused);
    EXPECT_FALSE(fs::exists(cachePathOf("com/norv/test/badmeta/metadata3")));
    EXPECT_EQ(client.FetchMetadata("com.norv.test.missing", text),
              updater_result::kUpdateOutcome500C);

    ResourceInfo missing;
    missing.id = "com.norv.test.missing";
    missing.eula = CollectionInfo{};
    missing.eula->path = "eula";
    EXPECT_EQ(client.FetchDocumentManifest(missing, text), updater_result::kServerNotFound);
    EXPECT_EQ(temporariesLeft(), 0u);
}

TEST_F(RepositoryClientSuite, DocumentManifestOfTheSelectedCollection) {
    ResourceInfo application;
    application.id = "com.norv.test.agent";
    application.eula = CollectionInfo{};
    application.eula->path = "eula/";
    application.terms_of_use = CollectionInfo{};
    application.terms_of_use->path = "terms";

    std::string text;
    CRepositoryClient eula(instance_, context_, false, {10}, 0);
    ASSERT_EQ(eula.FetchDocumentManifest(application, text), 0u);
    EXPECT_EQ(text, "{\"documents\": []}");

    CRepositoryClient terms(instance_, context_, false, {10}, kTermsOfUseSelector);
    EXPECT_EQ(terms.FetchDocumentManifest(application, text), updater_result::kServerNotFound);
    const std::vector<std::string> requests = targets();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /app/com/norv/test/agent/eula/manifest.erm");
    EXPECT_EQ(requests[1], "GET /app/com/norv/test/agent/terms/manifest.erm");
}

TEST_F(RepositoryClientSuite, PackageHashAgainstSha1sum) {
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    const std::string package =
        (fs::path(test_support::updateRepositoryFixturesDir()) / "repository" / kPackageRelative)
            .string();
    const std::string digest = sha1sum(package);
    ASSERT_EQ(digest.size(), 40u);
    ResourceInfo record;
    record.format = 10;
    EXPECT_EQ(client.PackageKind(record), 1);
    record.format = kUpdatePackageFormat;
    EXPECT_EQ(client.PackageKind(record), 2);
    record.format = 8;
    EXPECT_EQ(client.PackageKind(record), 0);

    std::string upper = digest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& hash : {digest, upper}) {
        record.hash = hash;
        EXPECT_EQ(client.VerifyPackageHash(record, package.c_str()), 0u) << hash;
    }
    record.hash = std::string(40, '0');
    EXPECT_EQ(client.VerifyPackageHash(record, package.c_str()),
              updater_result::kModuleFileRefused);
    record.hash = digest;
    EXPECT_EQ(client.VerifyPackageHash(record, (package + ".none").c_str()),
              updater_result::kModuleFileRefused);

    EXPECT_EQ(client.ChangelogUrl(record), "");
    record.changelog = DocumentInfo{};
    record.changelog->path = "changes.html";
    EXPECT_EQ(client.ChangelogUrl(record), url("http", "/app/com/norv/test/agent/changes.html"));
}

// The host of the selection tests: answers the deal and OS questions only when told.
struct SelectionHost {
    bool answerOs = false;
    std::string osType;
    int osAsked = 0;
    int dealAsked = 0;
};

std::int64_t answerSelectionHost(std::uint32_t code, void* payload, std::uintptr_t context) {
    auto* host = reinterpret_cast<SelectionHost*>(context);
    if (code == updater_callback::kOperatingSystem) {
        ++host->osAsked;
        if (!host->answerOs)
            return 1;
        auto* os = static_cast<UpdaterOsDescription*>(payload);
        os->version = 14;
        std::snprintf(os->type, sizeof os->type, "%s", host->osType.c_str());
        std::snprintf(os->bits, sizeof os->bits, "64");
        return 0;
    }
    if (code == updater_callback::kDealIdentifier) {
        ++host->dealAsked;
        return 1;
    }
    return 0;
}

class PackageSelectionSuite : public RepositoryClientSuite {
protected:
    void SetUp() override {
        RepositoryClientSuite::SetUp();
        settings_.stateCallback = &answerSelectionHost;
        settings_.callbackContext = reinterpret_cast<std::uintptr_t>(&host_);
        std::snprintf(settings_.productVersion, sizeof settings_.productVersion, "2.0.0.0");
        std::snprintf(settings_.language, sizeof settings_.language, "en-us");
    }
    static std::vector<std::string> versionsOf(const std::vector<ResourceInfo>& records) {
        std::vector<std::string> out;
        for (const ResourceInfo& record : records)
            out.push_back(record.version + (record.hash == "00" ? "" : "/" + record.hash));
        return out;
    }

    SelectionHost host_;
    const std::vector<InstalledComponent> components_{{"com.norv.test.component", 8, "1.1.0.0"},
                                                      {"com.norv.test.missing", 8, "1.0.0.0"}};
};

TEST_F(PackageSelectionSuite, CandidatesOfTheThreeEvaluations) {
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    // The engine is older than the product: its own installers older than the product stay out.
    client.SetEngineVersion("1.0.0.0");
    OfferedPackages offered;
    ASSERT_EQ(client.CollectPackages(components_, offered), 0u);
    EXPECT_EQ(versionsOf(offered.candidates),
              (std::vector<std::string>{"2.2.0.0", "2.1.0.0", "2.3.0.0/A", "2.3.0.0/B"}));
    // Without a base the tree takes its else node as well as the cases: every record, but
    // never the one for another operating system.
    const std::vector<std::string> resources = versionsOf(offered.resources);
    EXPECT_EQ(resources.size(), 7u);
    EXPECT_EQ(std::count(resources.begin(), resources.end(), "1.0.0.0"), 1);
    EXPECT_EQ(std::count(resources.begin(), resources.end(), "3.0.0.0"), 0);
    EXPECT_EQ(versionsOf(offered.componentUpdates), std::vector<std::string>{"1.3.0.0"});
    ASSERT_EQ(offered.agreementPair.size(), 2u);
    EXPECT_EQ(offered.supportPolicies.size(), 1u);
    EXPECT_EQ(host_.osAsked, 1);
    EXPECT_EQ(host_.dealAsked, 1);
}

TEST_F(PackageSelectionSuite, NewestAgainstRequested) {
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    NewestPackages newest;
    OfferedPackages offered;
    ASSERT_EQ(client.FindNewestPackages({}, newest, offered), 0u);
    EXPECT_EQ(newest.level1.version, "2.1.0.0");
    EXPECT_EQ(newest.level0.version, "2.2.0.0");
    EXPECT_EQ(newest.installer.hash, "A");
    EXPECT_EQ(NewestOfThree(newest.level1, newest.level0, newest.installer).hash, "A");

    NewestPackages requested;
    ASSERT_EQ(client.FindRequestedPackage({}, "2.3.0.0", 1, requested, offered), 0u);
    EXPECT_EQ(requested.installer.hash, "B");
    EXPECT_EQ(requested.level1.version_id, 0);
    EXPECT_EQ(requested.level0.version_id, 0);
    ASSERT_EQ(client.FindRequestedPackage({}, "2.1.0.0", 2, requested, offered), 0u);
    EXPECT_EQ(requested.level1.version, "2.1.0.0");
    EXPECT_EQ(requested.installer.version_id, 0);
    EXPECT_EQ(client.FindRequestedPackage({}, "2.1.0.0", 3, requested, offered),
              updater_result::kUpdateOutcome500C);
}

TEST_F(PackageSelectionSuite, HostDescriptionAndNothingNewer) {
    host_.answerOs = true;
    host_.osType = "linux";
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    OfferedPackages offered;
    ASSERT_EQ(client.CollectPackages({}, offered), 0u);
    const std::vector<std::string> resources = versionsOf(offered.resources);
    EXPECT_EQ(std::count(resources.begin(), resources.end(), "3.0.0.0"), 1);

    std::snprintf(settings_.productVersion, sizeof settings_.productVersion, "9.0.0.0");
    OfferedPackages none;
    NewestPackages newest;
    EXPECT_EQ(client.FindNewestPackages({}, newest, none), updater_result::kUpdateOutcome500C);
    EXPECT_EQ(newest.installer.version_id, 0);
    EXPECT_EQ(none.supportPolicies.size(), 1u);

    // Missing product metadata still looks up the components.
    std::snprintf(settings_.productIdentifier, sizeof settings_.productIdentifier,
                  "com.norv.test.missing");
    CRepositoryClient missing(instance_, context_, false, {10}, 0);
    std::snprintf(settings_.productVersion, sizeof settings_.productVersion, "2.0.0.0");
    OfferedPackages components;
    ASSERT_EQ(missing.CollectPackages(components_, components), 0u);
    EXPECT_TRUE(components.candidates.empty());
    EXPECT_EQ(versionsOf(components.componentUpdates), std::vector<std::string>{"1.3.0.0"});
}

}  // namespace

namespace {

// The host of the install tests: answers code 41 and keeps what it was handed.
struct InstallHost {
    int installs = 0;
    std::string packageSha1;
    std::string packagePath;
    fs::perms packageFolderMode = fs::perms::unknown;
    std::int64_t answer = 0;
};

std::int64_t answerInstallHost(std::uint32_t code, void* payload, std::uintptr_t context) {
    auto* host = reinterpret_cast<InstallHost*>(context);
    if (code == updater_callback::kRunInstaller) {
        ++host->installs;
        host->packagePath = *static_cast<const char* const*>(payload);
        host->packageSha1 = sha1sumOf(host->packagePath);
        host->packageFolderMode =
            fs::status(fs::path(host->packagePath).parent_path()).permissions();
        return host->answer;
    }
    return 0;
}

class AppInstallStepsSuite : public RepositoryClientSuite {
protected:
    void SetUp() override {
        RepositoryClientSuite::SetUp();
        settings_.stateCallback = &answerInstallHost;
        settings_.callbackContext = reinterpret_cast<std::uintptr_t>(&host_);
        package_.id = "com.norv.test.agent";
        package_.path = "pkg/agent-2.0.pkg";
        package_.format = 10;
        package_.size = 20000;
        package_.hash = sha1sum(fixturePackage());
    }
    static std::string fixturePackage() {
        return (fs::path(test_support::updateRepositoryFixturesDir()) / "repository" /
                kPackageRelative)
            .string();
    }

    InstallHost host_;
    ResourceInfo package_;
};

TEST_F(AppInstallStepsSuite, InstallerGetsOnlyAPackageThatMatchesItsHash) {
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    PcuManager manager;
    host_.answer = 0;
    ASSERT_EQ(RunInstallerPackageStep(manager, instance_, client, package_), 0u);
    EXPECT_EQ(host_.installs, 1);
    EXPECT_EQ(host_.packageSha1, package_.hash);
    // Nobody else may swap the checked package before the host runs it.
    EXPECT_EQ(host_.packageFolderMode, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(host_.packagePath));
    EXPECT_EQ(temporariesLeft(), 0u);

    host_.answer = 77;
    EXPECT_EQ(RunInstallerPackageStep(manager, instance_, client, package_), 77u);

    // Whatever arrives over a plain connection, a package unlike its record is never run.
    ResourceInfo tampered = package_;
    tampered.hash[0] = tampered.hash[0] == '0' ? '1' : '0';
    host_.installs = 0;
    EXPECT_EQ(RunInstallerPackageStep(manager, instance_, client, tampered),
              updater_result::kModuleFileRefused);
    EXPECT_EQ(host_.installs, 0);
    EXPECT_EQ(temporariesLeft(), 0u);

    ResourceInfo missing = package_;
    missing.path = "pkg/none.pkg";
    missing.hash = "beef";
    EXPECT_EQ(RunInstallerPackageStep(manager, instance_, client, missing),
              updater_result::kServerNotFound);
    EXPECT_EQ(host_.installs, 0);

    PcuManager empty(nullptr);
    EXPECT_EQ(empty.install(instance_, "x", 0, 10), 3u);
    settings_.stateCallback = nullptr;
    UnixPcuInstaller installer;
    EXPECT_EQ(installer.install(instance_, "x", 0, 10), updater_result::kInvalidArgument);
}

TEST_F(AppInstallStepsSuite, ComponentFilesAllOrNothingBeforeTheMoves) {
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    const fs::path installed = fs::path(root_.path()) / "installed";
    fs::create_directories(installed);
    const std::string first = (installed / "first.bin").string();
    const std::string second = (installed / "second.bin").string();
    test_support::writeFile(first, "old first");
    test_support::writeFile(second, "old second");
    const std::string fixture = test_support::readFile(fixturePackage());

    ResourceInfo firstPackage = package_;
    firstPackage.id = "com.norv.test.agent";
    ResourceInfo secondPackage = package_;
    secondPackage.id = "com.norv.test.other";
    secondPackage.path = url("http", "/app/com/norv/test/agent/pkg/none.pkg");
    std::vector<InstalledComponentFile> files{{{"com.norv.test.agent", 8, "1.0.0.0"}, first},
                                              {{"com.norv.test.other", 8, "1.0.0.0"}, second}};

    // The second download fails: nothing is replaced and no temporary file stays.
    EXPECT_EQ(RunComponentFilesStep(client, files, {firstPackage, secondPackage}),
              updater_result::kServerNotFound);
    EXPECT_EQ(test_support::readFile(first), "old first");
    EXPECT_EQ(test_support::readFile(second), "old second");
    EXPECT_EQ(std::distance(fs::directory_iterator(installed), fs::directory_iterator()), 2);

    // A package unlike its record replaces nothing either.
    ResourceInfo tampered = package_;
    tampered.id = "com.norv.test.other";
    tampered.path = url("http", "/app/com/norv/test/agent/pkg/agent-2.0.pkg");
    tampered.hash = std::string(40, 'F');
    EXPECT_EQ(RunComponentFilesStep(client, files, {firstPackage, tampered}),
              updater_result::kModuleFileRefused);
    EXPECT_EQ(test_support::readFile(first), "old first");

    // The second move fails (its target is a folder that is not empty): the first stays.
    fs::remove(second);
    fs::create_directories(fs::path(second) / "inside");
    ResourceInfo secondGood = package_;
    secondGood.id = "com.norv.test.other";
    secondGood.path = url("http", "/app/com/norv/test/agent/pkg/agent-2.0.pkg");
    EXPECT_NE(RunComponentFilesStep(client, files, {firstPackage, secondGood}), 0u);
    EXPECT_EQ(test_support::readFile(first), fixture);
    EXPECT_TRUE(fs::is_directory(second));
    EXPECT_EQ(std::distance(fs::directory_iterator(installed), fs::directory_iterator()), 2);

    // A package for no installed component is skipped.
    fs::remove_all(second);
    ResourceInfo stranger = package_;
    stranger.id = "com.norv.test.stranger";
    EXPECT_EQ(RunComponentFilesStep(client, files, {stranger, secondGood}), 0u);
    EXPECT_EQ(test_support::readFile(second), fixture);
}

}  // namespace

namespace {

ResourceInfo release(const char* version, std::int32_t format, std::int64_t severity,
                     std::int64_t releaseDate, std::int64_t date) {
    ResourceInfo record;
    record.version = version;
    record.version_id = static_cast<std::int64_t>(UpdaterParseVersion(version));
    record.format = format;
    record.severity = severity;
    record.release_date = releaseDate;
    record.date = date;
    return record;
}

TEST(SupportSummaryFill, TermsAndExactMatch) {
    SupportPolicy policy;
    policy.major = 2;
    policy.minor = 1;
    policy.norv_support = SupportPolicyTerms{};
    policy.norv_support->full_support_start_date = "2026-01-01";
    policy.norv_support->end_of_support_end_date = "2029-12-31";
    policy.norv_support->eligible_for_extended_support = true;
    policy.norv_support->policy_category_id = 4;
    SupportSummary summary;
    FillSupportSummary(2, 1, policy, summary);
    EXPECT_EQ(summary.fullSupportStart, "2026-01-01");
    EXPECT_EQ(summary.limitedSupportStart, "");
    EXPECT_EQ(summary.endOfSupport, "2029-12-31");
    EXPECT_TRUE(summary.extendedSupportEligible);
    EXPECT_EQ(summary.policyCategory, 4);
    EXPECT_TRUE(summary.exactPolicy);

    SupportPolicy majorOnly;
    majorOnly.major = 2;
    SupportSummary other;
    FillSupportSummary(2, 1, majorOnly, other);
    EXPECT_FALSE(other.exactPolicy);
    EXPECT_EQ(other.fullSupportStart, "");
}

TEST_F(RepositoryClientSuite, SupportInfoOfTheReleaseLine) {
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    const std::vector<ResourceInfo> resources{
        release("2.1.0.5", 10, 2, 0, 500),    // release date 0: its date counts
        release("2.1.0.7", 9, 1, 300, 900),   // the earlier minor release
        release("2.1.1.0", 10, 7, 800, 100),  // severity 6 or more
        release("2.1.2.0", 10, 6, 700, 100),
        release("2.2.0.0", 10, 1, 10, 10),  // another minor version: ignored
        release("2.1.0.1", 10, 1, 5, 5),    // not newer: ignored
        release("2.1.9.0", 8, 1, 1, 1),     // not an installable format: ignored
    };
    std::vector<SupportPolicy> policies(1);
    policies[0].major = 2;
    policies[0].norv_support = SupportPolicyTerms{};
    policies[0].norv_support->limited_support_start_date = "2027-06-01";
    SupportSummary summary;
    client.ComputeSupportInfo(resources, policies, UpdaterParseVersion("2.1.0.2"), summary);
    EXPECT_EQ(summary.earliestMinorRelease, 300);
    EXPECT_EQ(summary.earliestMajorRelease, 700);
    EXPECT_EQ(summary.limitedSupportStart, "2027-06-01");
    EXPECT_FALSE(summary.exactPolicy);

    SupportSummary none;
    client.ComputeSupportInfo(resources, {}, UpdaterParseVersion("3.0.0.0"), none);
    EXPECT_EQ(none.earliestMinorRelease, 0);
    EXPECT_EQ(none.earliestMajorRelease, 0);
}

}  // namespace

namespace {

TEST(AgreementChecks, StatusAgainstTheAcceptedVersion) {
    const std::set<std::string> kinds{"eula"};
    const std::pair<const char*, int> cases[] = {
        {"2.1.7", 1},  // the same version is current
        {"2.1.9", 2},  // an older third number
        {"2.3.0", 3},  // an older second number
        {"3.0.0", 4},  // an older first number
    };
    const std::vector<AcceptedAgreement> accepted{{"ah", "dh", "eula", "2.1.7"}};
    for (const auto& [version, status] : cases)
        EXPECT_EQ(AgreementStatus(kinds, version, accepted), status) << version;
    // Another kind counts for nothing; the best record decides.
    EXPECT_EQ(AgreementStatus({"terms"}, "2.1.7", accepted), 4);
    const std::vector<AcceptedAgreement> two{{"", "", "eula", "1.0.0"}, {"", "", "eula", "2.1.8"}};
    EXPECT_EQ(AgreementStatus(kinds, "2.1.9", two), 2);
}

TEST(AgreementChecks, HashesLanguagesAndCoverage) {
    const std::vector<AcceptedAgreement> accepted{{"ah", "", "eula", "1.0.0"}};
    EXPECT_TRUE(HasAcceptedAgreementHash("ah", accepted));
    EXPECT_FALSE(HasAcceptedAgreementHash("AH", accepted));
    EXPECT_FALSE(HasAcceptedAgreementHash("", accepted));
    EXPECT_TRUE(HasAcceptedDocumentHash("", accepted));
    EXPECT_FALSE(HasAcceptedDocumentHash("", {}));

    EXPECT_TRUE(AgreementLanguageMatches("en_US", "en-us"));
    EXPECT_FALSE(AgreementLanguageMatches("en", "en_US"));

    ResourceInfo package;
    package.tags = {"eula", "privacy"};
    package.version = "2.1.9";
    AgreementDocument document{136, "/docs/eula.html", "eula", "2.1.9", "en-US"};
    EXPECT_TRUE(IsDocumentCovered(document, package, "en_us"));
    EXPECT_FALSE(IsDocumentCovered(document, package, "de_DE"));
    document.version = "2.1.7";
    EXPECT_FALSE(IsDocumentCovered(document, package, "en_us"));
    document.version = "2.2.0";
    document.kind = "terms";
    EXPECT_FALSE(IsDocumentCovered(document, package, "en_us"));
}

}  // namespace

namespace {

TEST_F(PackageSelectionSuite, AgreementPairAgainstTheAcceptedVersion) {
    // Nothing newer for the product itself: the agreement pair alone makes the result.
    std::snprintf(settings_.productVersion, sizeof settings_.productVersion, "9.0.0.0");
    AgreementRequest agreements;
    agreements.documentsPath = "com.norv.test.docs";
    agreements.kind = "eula";
    agreements.accepted = {{"agreement-2.1.7", "", "eula", "2.1.7"}, {"", "", "terms", "9.9.9"}};
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    OfferedPackages offered;
    ASSERT_EQ(client.CollectPackages({}, offered, agreements), 0u);
    EXPECT_EQ(offered.agreementPair[0].version, "3.0.0");
    ASSERT_TRUE(offered.agreementPair[0].eula.has_value());
    EXPECT_EQ(offered.agreementPair[0].eula->hash, "agreement-3.0.0");
    // No stored documents: the current package is not wanted.
    EXPECT_EQ(offered.agreementPair[1].version_id, 0);

    // A stored document older than the current package brings it; the first of equals wins.
    agreements.accepted = {{"", "", "eula", "2.1.9"}, {"", "", "eula", "2.0.0"}};
    agreements.documents = {{136, "/docs/eula.html", "eula", "2.1.7", "en-US"}};
    CRepositoryClient terms(instance_, context_, false, {10}, kTermsOfUseSelector);
    OfferedPackages both;
    ASSERT_EQ(terms.CollectPackages({}, both, agreements), 0u);
    EXPECT_EQ(both.agreementPair[0].version, "3.0.0");
    EXPECT_EQ(both.agreementPair[1].version, "2.1.9");
    EXPECT_EQ(both.agreementPair[1].tags, (std::vector<std::string>{"eula", "privacy"}));
    ASSERT_TRUE(both.agreementPair[1].terms_of_use.has_value());
    EXPECT_EQ(both.agreementPair[1].terms_of_use->path, "eula/2.1.9/");

    // A covering document leaves the second slot empty; no documents path, no pair.
    agreements.documents[0].version = "2.1.9";
    OfferedPackages covered;
    ASSERT_EQ(terms.CollectPackages({}, covered, agreements), 0u);
    EXPECT_EQ(covered.agreementPair[1].version_id, 0);
    agreements.documentsPath.clear();
    OfferedPackages nothing;
    EXPECT_EQ(terms.CollectPackages({}, nothing, agreements), updater_result::kUpdateOutcome500C);
}

}  // namespace

namespace {

class AgreementDocumentsSuite : public RepositoryClientSuite {
protected:
    void SetUp() override {
        RepositoryClientSuite::SetUp();
        std::snprintf(settings_.language, sizeof settings_.language, "en-us");
        installer_.id = "com.norv.test.install";
        installer_.eula = CollectionInfo{};
        installer_.eula->path = "eula/";
        installer_.eula->format = kAgreementPackageFormat;
        installer_.eula->hash = "install-eula-3";
        installer_.eula->version = "3.2.0";
        installer_.eula->tags = {"eula", "another"};
        current_.id = "com.norv.test.docs";
        current_.path = "eula/2.1.9/";
        current_.format = kAgreementPackageFormat;
        current_.version = "2.1.9";
        current_.version_id = 7;
        current_.tags = {"eula", "privacy"};
        current_.eula = ToCollectionRecord(current_);
    }
    std::string documentUrl(const std::string& relative) const {
        return url("http", "/app/com/norv/test/" + relative);
    }
    static std::string served(const std::string& relative) {
        return update_download_test::repositoryFile("app/com/norv/test/" + relative);
    }

    ResourceInfo installer_;
    ResourceInfo current_;
};

TEST_F(AgreementDocumentsSuite, LookUpTheFirstDocumentStillToAccept) {
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    // Nothing accepted: the first English document of format 136 or 129 ("en" alone is no
    // match for en-us, but the same entry's en_US is).
    AgreementLookup found;
    ASSERT_TRUE(client.LookUpAgreement(installer_, {}, found));
    EXPECT_EQ(found.status, 4);
    EXPECT_EQ(found.kind, "another");
    EXPECT_EQ(found.version, "3.2.0");
    EXPECT_EQ(found.agreementHash, "install-eula-3");
    EXPECT_EQ(found.documentHash, "d-en");
    EXPECT_EQ(found.effectiveDate, "2026-02-01");
    EXPECT_EQ(found.location, documentUrl("install/eula/en.html"));

    // An accepted document is passed over for the next one; an older second number is 3.
    std::vector<AcceptedAgreement> accepted{{"", "d-en", "eula", "3.1.0"}};
    AgreementLookup next;
    ASSERT_TRUE(client.LookUpAgreement(installer_, accepted, next));
    EXPECT_EQ(next.status, 3);
    EXPECT_EQ(next.documentHash, "d-en2");
    // A document without a hash is offered until an empty document hash was accepted.
    accepted.push_back({"", "d-en2", "other", "1.0.0"});
    AgreementLookup unnamed;
    ASSERT_TRUE(client.LookUpAgreement(installer_, accepted, unnamed));
    EXPECT_EQ(unnamed.documentHash, "");
    EXPECT_EQ(unnamed.location, documentUrl("install/eula/nohash.html"));
    accepted.push_back({"", "", "other", "1.0.0"});
    AgreementLookup none;
    EXPECT_FALSE(client.LookUpAgreement(installer_, accepted, none));
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.documentHash, "");

    // The current version, or the agreement's own hash, once accepted: nothing to accept.
    AgreementLookup current;
    EXPECT_FALSE(client.LookUpAgreement(installer_, {{"", "", "eula", "3.2.0"}}, current));
    EXPECT_EQ(current.status, 1);
    AgreementLookup byHash;
    EXPECT_FALSE(
        client.LookUpAgreement(installer_, {{"install-eula-3", "", "x", "1.0.0"}}, byHash));
    EXPECT_EQ(byHash.status, 4);
    EXPECT_EQ(byHash.location, "");

    // No usable collection: nothing fetched, the status untouched.
    const std::size_t fetched = targets().size();
    ResourceInfo unusable = installer_;
    unusable.eula->format = 0;
    AgreementLookup untouched;
    EXPECT_FALSE(client.LookUpAgreement(unusable, {}, untouched));
    EXPECT_EQ(untouched.status, 0);
    unusable = installer_;
    unusable.eula->path.clear();
    EXPECT_FALSE(client.LookUpAgreement(unusable, {}, untouched));
    EXPECT_EQ(targets().size(), fetched);
    // The terms-of-use selector reads the other collection, which this package lacks.
    CRepositoryClient terms(instance_, context_, false, {10}, kTermsOfUseSelector);
    EXPECT_FALSE(terms.LookUpAgreement(installer_, {}, untouched));
}

TEST_F(AgreementDocumentsSuite, DownloadTheDocumentOfAFormat) {
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    const std::string destination = (fs::path(root_.path()) / "document.html").string();
    // A document of type 14 or in another language is passed over.
    ASSERT_EQ(client.DownloadDocument(current_, 136, destination.c_str()), 0u);
    EXPECT_EQ(test_support::readFile(destination), served("docs/eula/2.1.9/eula-en.html"));
    ASSERT_EQ(client.DownloadDocument(current_, 137, destination.c_str()), 0u);
    EXPECT_EQ(test_support::readFile(destination), served("docs/eula/2.1.9/privacy-en.html"));
    EXPECT_EQ(context_.flags & kDownloadVersionFile, 0u);

    EXPECT_EQ(client.DownloadDocument(current_, 999, destination.c_str()),
              updater_result::kMissingArgument);
    ResourceInfo noManifest = current_;
    noManifest.eula->path = "eula/1.0.0/";
    EXPECT_EQ(client.DownloadDocument(noManifest, 136, destination.c_str()),
              updater_result::kServerNotFound);
    noManifest.eula->format = 9;
    EXPECT_EQ(client.DownloadDocument(noManifest, 136, destination.c_str()),
              updater_result::kMissingArgument);

    std::snprintf(settings_.language, sizeof settings_.language, "de_de");
    ASSERT_EQ(client.DownloadDocument(current_, 136, destination.c_str()), 0u);
    EXPECT_EQ(test_support::readFile(destination), served("docs/eula/2.1.9/eula-de.html"));
}

// The document manifest is unsigned, and its JSON escapes can put any byte into a path: an
// address holding a control byte is refused before a byte of its request is sent, so that no
// line break ends the request line early and no header or request of the server's own follows.
TEST_F(AgreementDocumentsSuite, ADocumentAddressWithAControlByteSendsNoRequest) {
    struct Case {
        const char* name;
        const char* path;  // as the manifest's JSON writes it
        std::uint32_t result;
    };
    const Case cases[] = {
        {"a header and a second request after CR LF",
         R"(plain.html HTTP/1.1\r\nX-Injected: yes\r\n\r\nGET /smuggled)",
         updater_result::kUnsupportedAddress},
        {"a header after a bare LF", R"(plain.html\nX-Injected: yes)",
         updater_result::kUnsupportedAddress},
        {"a header after a bare CR", R"(plain.html\rX-Injected: yes)",
         updater_result::kUnsupportedAddress},
        {"a tab", R"(plain\t.html)", updater_result::kUnsupportedAddress},
        {"DEL", R"(plain\u007f.html)", updater_result::kUnsupportedAddress},
        {"a plain path", "plain.html", 0},
    };
    ResourceInfo forged = current_;
    forged.id = "com.norv.test.forged";
    const std::string destination = (fs::path(root_.path()) / "document.html").string();
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per row: the manifest fetched for one row is not the next one's cached copy.
        const std::string folder = "app/com/norv/test/forged/eula" + std::to_string(++row) + "/";
        forged.eula->path = folder.substr(std::strlen("app/com/norv/test/forged/"));
        server_->serveFile(folder + "manifest.erm",
                           std::string(R"([{"document": {"type": 15, )") +
                               R"("format": 136, "language": ["en_US"], "path": ")" + c.path +
                               R"(", "hash": "h"}}])");
        server_->serveFile(folder + "plain.html", "the document");
        server_->plan(R"({"folder": "served", "cert": "ip-san", "keep_alive": true})");
        CRepositoryClient client(instance_, context_, false, {10}, 0);
        EXPECT_EQ(client.DownloadDocument(forged, 136, destination.c_str()), c.result);
        std::vector<std::string> expected{"GET /" + folder + "manifest.erm"};
        if (c.result == 0) {
            expected.push_back("GET /" + folder + "plain.html");
            EXPECT_EQ(test_support::readFile(destination), "the document");
        }
        EXPECT_EQ(targets(), expected);
        for (const std::string& request : server_->requests())
            EXPECT_EQ(request.find("X-Injected"), std::string::npos) << request;
    }
}

// The document manifest is unsigned: from an HTTP or HTTPS repository anyone on the way can
// write it, so it names HTTP and HTTPS documents only, refused before anything is read; a
// folder's manifest keeps every kind. The secret is a file of this host the agent can read.
TEST_F(AgreementDocumentsSuite, ANetworkManifestNamesNetworkDocumentsOnly) {
    const std::string secret = (fs::path(root_.path()) / "secret.txt").string();
    const std::string secretText = "a file of this host, not of the repository";
    test_support::writeFile(secret, secretText);
    const fs::path folderRepository = fs::path(root_.path()) / "repository";
    const std::string port = std::to_string(server_->port());
    enum class Kind { kHttp, kHttps, kFolder };
    // What a row expects: the result, the served document or the secret in the target (or
    // neither), and whether the server saw a request for the document.
    enum class Target { kNothing, kDocument, kSecret };
    struct Row {
        Kind kind;
        std::string path;
        std::uint32_t result;
        Target target;
        bool documentRequested;
    };
    const std::string fileUrl = "file://" + secret;
    // A drive letter before "://" makes a path absolute and the download context reads it
    // as a file path ("C:" below the working folder here, where nothing is).
    const std::string driveLetter = "C://" + secret;
    // A share path takes the scheme of the manifest's repository: a network share of a folder
    // repository, a request to that host of a network one.
    const auto share = [&](int row) {
        return "//127.0.0.1:" + port + "/app/com/norv/test/forged/eula" + std::to_string(row) +
               "/plain.html";
    };
    const auto absolute = [&](int row) {
        return url("http", "/app/com/norv/test/forged/eula" + std::to_string(row) + "/plain.html");
    };
    std::vector<Row> rows;
    for (Kind kind : {Kind::kHttp, Kind::kHttps, Kind::kFolder}) {
        const bool network = kind != Kind::kFolder;
        const int first = static_cast<int>(rows.size()) + 1;
        const std::uint32_t missingFile = updater_result::kFileNotFound;
        const std::uint32_t refused = updater_result::kUnsupportedAddress;
        rows.push_back({kind, fileUrl, network ? refused : 0u,
                        network ? Target::kNothing : Target::kSecret, false});
        rows.push_back(
            {kind, driveLetter, network ? refused : missingFile, Target::kNothing, false});
        rows.push_back({kind, share(first + 2), network ? 0u : missingFile,
                        network ? Target::kDocument : Target::kNothing, network});
        rows.push_back({kind, absolute(first + 3), 0u, Target::kDocument, true});
        rows.push_back({kind, "plain.html", 0u, Target::kDocument, network});
    }
    ResourceInfo forged = current_;
    forged.id = "com.norv.test.forged";
    const std::string destination = (fs::path(root_.path()) / "document.html").string();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const bool network = row.kind != Kind::kFolder;
        const std::string scheme = row.kind == Kind::kHttps ? "https" : "http";
        SCOPED_TRACE(scheme + (network ? " repository, " : " folder repository, ") + row.path);
        // A folder per row: the manifest fetched for one row is not the next one's cached copy.
        const std::string folder = "com/norv/test/forged/eula" + std::to_string(i + 1) + "/";
        forged.eula->path = "eula" + std::to_string(i + 1) + "/";
        const std::string manifest = R"([{"document": {"type": 15, "format": 136, )"
                                     R"("language": ["en_US"], "path": ")" +
                                     row.path + R"(", "hash": "h"}}])";
        server_->serveFile("app/" + folder + "plain.html", "the document");
        if (network) {
            server_->serveFile("app/" + folder + "manifest.erm", manifest);
            std::snprintf(settings_.server, sizeof settings_.server, "%s",
                          url(scheme, "/app/").c_str());
        } else {
            fs::create_directories(folderRepository / folder);
            test_support::writeFile(folderRepository / folder / "manifest.erm", manifest);
            test_support::writeFile(folderRepository / folder / "plain.html", "the document");
            std::snprintf(settings_.server, sizeof settings_.server, "file://%s/",
                          folderRepository.c_str());
        }
        server_->plan(R"({"folder": "served", "cert": "ip-san", "keep_alive": true})");
        fs::remove(destination);

        CRepositoryClient client(instance_, context_, false, {10}, 0);
        EXPECT_EQ(client.DownloadDocument(forged, 136, destination.c_str()), row.result);
        const std::string held =
            fs::exists(destination) ? test_support::readFile(destination) : std::string();
        EXPECT_EQ(held.find(secretText) != std::string::npos, row.target == Target::kSecret);
        if (row.target == Target::kDocument) {
            EXPECT_EQ(held, "the document");
        }
        std::vector<std::string> expected;
        if (network)
            expected.push_back("GET /app/" + folder + "manifest.erm");
        if (row.documentRequested)
            expected.push_back("GET /app/" + folder + "plain.html");
        EXPECT_EQ(targets(), expected);

        // The host is never handed a location that a network manifest made local.
        AgreementLookup found;
        const bool offered = client.LookUpAgreement(forged, {}, found);
        EXPECT_EQ(offered, !network || row.result != updater_result::kUnsupportedAddress);
        if (offered && network) {
            EXPECT_TRUE(IsNetworkAddress(found.location.c_str())) << found.location;
        }
    }
}

TEST_F(AgreementDocumentsSuite, DocumentsStepReplacesAllOrRestoresFromOld) {
    std::snprintf(settings_.language, sizeof settings_.language, "en-us");
    CRepositoryClient client(instance_, context_, false, {10}, 0);
    const fs::path folder = fs::path(root_.path()) / "documents";
    fs::create_directories(folder);
    const std::string licence = (folder / "eula.html").string();
    const std::string privacy = (folder / "new" / "privacy.html").string();
    const std::string covered = (folder / "covered.html").string();
    test_support::writeFile(licence, "old licence");
    test_support::writeFile(covered, "covered");
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            names.push_back(fs::relative(entry.path(), folder).string());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<AgreementDocument> documents{
        {136, licence, "eula", "2.1.7", "en-US"},
        {137, privacy, "eula", "2.1.7", "en-US"},  // its folder is made
        {0, covered, "eula", "1.0.0", "en-US"},    // no format: ignored
        {136, "", "eula", "1.0.0", "en-US"},       // no target: ignored
        {136, covered, "eula", "2.1.9", "en_US"},  // covers the package
    };

    // The second commit move fails (its backup path is a folder that is not empty): the
    // first target comes back from its ".old" copy and no temporary file stays.
    fs::create_directories(folder / "new" / "privacy.html.old" / "inside");
    test_support::writeFile(privacy, "old privacy");
    EXPECT_NE(RunAgreementDocumentsStep(client, documents, current_), 0u);
    EXPECT_EQ(test_support::readFile(licence), "old licence");
    EXPECT_EQ(test_support::readFile(privacy), "old privacy");
    EXPECT_EQ(files(),
              (std::vector<std::string>{"covered.html", "eula.html", "new", "new/privacy.html",
                                        "new/privacy.html.old", "new/privacy.html.old/inside"}));

    // A document that cannot be downloaded stops the step before anything is replaced.
    fs::remove_all(folder / "new");
    std::vector<AgreementDocument> unknown = documents;
    unknown[1].format = 999;
    EXPECT_EQ(RunAgreementDocumentsStep(client, unknown, current_),
              updater_result::kMissingArgument);
    EXPECT_EQ(test_support::readFile(licence), "old licence");

    // Both rewritten, a target that did not exist made without a backup, no ".old" left.
    ASSERT_EQ(RunAgreementDocumentsStep(client, documents, current_), 0u);
    EXPECT_EQ(test_support::readFile(licence), served("docs/eula/2.1.9/eula-en.html"));
    EXPECT_EQ(test_support::readFile(privacy), served("docs/eula/2.1.9/privacy-en.html"));
    EXPECT_EQ(test_support::readFile(covered), "covered");
    EXPECT_EQ(files(),
              (std::vector<std::string>{"covered.html", "eula.html", "new", "new/privacy.html"}));

    // Nothing to rewrite.
    EXPECT_EQ(RunAgreementDocumentsStep(client, {documents[2], documents[4]}, current_),
              updater_result::kUpdateOutcome500C);
}

}  // namespace
