// The download of mirror-marked entries into the temporary folders against the loopback
// server of the repository fixture: where each category lands, the program component's
// marker, a refused credential counted and skipped, and nothing made when nothing is marked.

#include "update/download/PendingDownloads.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "legacy/ScrambledFile.h"
#include "update/download/DownloadTestSupport.h"
#include "update/engine/UpdaterInstance.h"

namespace {

namespace fs = std::filesystem;

// The four lists belong to the fixture and reach pending_ by address through Init, so a test fills
// them first and later reads flags and downloadPath back from the same entries.
class PendingDownloadsSuite : public update_download_test::DownloadServerSuite {
protected:
    void SetUp() override {
        DownloadServerSuite::SetUp();
        // Only updfiles itself is made here. The temporary folders below it are left to the code
        // under test, otherwise NothingMarkedCreatesNothing could not tell whether a pass made
        // them.
        fs::create_directories(fs::path(root_.path()) / "updfiles");
        engine_.settings = &settings_;
        std::snprintf(engine_.updateFilesFolder, sizeof engine_.updateFilesFolder, "%s/",
                      (fs::path(root_.path()) / "updfiles").c_str());
    }
    // Type and display name come from the category number, so two entries of one category differ
    // only in address and size. The default size of 10 is just a figure for CountBytes to add up;
    // the downloads succeed although the served files have lengths of their own.
    _COMPONENT_INFO entry(std::int32_t category, const char* file, std::int32_t size = 10) {
        _COMPONENT_INFO e{};
        // This flag is what puts an entry into the pass; an entry with kComponentToFetch alone is
        // passed over.
        e.flags = kComponentMirrored;
        e.categoryKind = category;
        e.size = size;
        std::snprintf(e.type, sizeof e.type, "t%d", category);
        std::snprintf(e.displayName, sizeof e.displayName, "Display %d", category);
        std::snprintf(e.file, sizeof e.file, "%s",
                      url("http", std::string("/install/") + file).c_str());
        return e;
    }
    std::string served(const char* file) {
        return update_download_test::repositoryFile(std::string("install/") + file);
    }
    fs::path updateFiles() const { return fs::path(root_.path()) / "updfiles"; }

    UPDATER_INSTANCE engine_;
    CListBase level_, continuous_, reverse_, components_;
    PendingDownloads pending_;
};

TEST_F(PendingDownloadsSuite, CategoriesLandInTheirTemporaryFolders) {
    level_.push_back(entry(kCategoryEngine, "alpha-0-100.nup"));
    level_.push_back(entry(kCategoryDll, "alpha-100-101.nup"));
    components_.push_back(entry(kCategoryComponent, "alpha-101-102.nup"));
    // Excluded and already taken entries are neither counted nor fetched.
    _COMPONENT_INFO excluded = entry(kCategoryEngine, "alpha-0-102.nup", 1000);
    excluded.flags |= kComponentWithdrawn;
    reverse_.push_back(excluded);
    pending_.Init(engine_, context_, &level_, &continuous_, &reverse_, &components_);
    // Three marked entries of 10 bytes each give 30. Had the withdrawn entry of 1000 counted, the
    // sum would be 1030.
    EXPECT_EQ(pending_.CountBytes(), 30u);

    ASSERT_EQ(pending_.DownloadAll(), 0u);
    EXPECT_EQ(pending_.FailedCount(), 0u);
    // DownloadAll writes each target path into the entry itself, so the results are read from the
    // lists and not from pending_.
    const fs::path engine = level_[0].downloadPath;
    const fs::path dll = level_[1].downloadPath;
    const fs::path component = components_[0].downloadPath;
    EXPECT_EQ(engine.parent_path(), updateFiles() / "tempMirror");
    EXPECT_EQ(dll.parent_path(), updateFiles() / "tempMirror");
    // Both files share one folder, so a repeated name would let the second overwrite the first.
    EXPECT_NE(engine, dll);
    // The name is generated, so only its length is fixed: 3 characters of prefix, 8 that vary and
    // 4 of extension make 15.
    EXPECT_EQ(engine.filename().string().size(), std::string("qzn12345678.nup").size());
    EXPECT_TRUE(dll.string().ends_with(".dll.nup")) << dll;
    EXPECT_EQ(component.parent_path(), updateFiles() / "tempMirrorPCU");
    EXPECT_EQ(test_support::readFile(engine), served("alpha-0-100.nup"));
    EXPECT_EQ(test_support::readFile(component), served("alpha-101-102.nup"));
    // entry() zeroes the record, so an empty path shows that the pass never assigned one to the
    // withdrawn entry.
    EXPECT_EQ(reverse_[0].downloadPath[0], '\0');

    // Only the program component has a marker; it names the file, scrambled.
    EXPECT_FALSE(fs::exists(MarkerPath(engine.c_str())));
    // UnscrambleBuffer works in place, hence the copy that can be changed. The rfind from position
    // 0 below is a test for how the text starts.
    std::string marker = test_support::readFile(MarkerPath(component.c_str()));
    UnscrambleBuffer(marker.data(), marker.size());
    EXPECT_EQ(marker.rfind(component.filename().string() + "=", 0), 0u) << marker;
    // Fetched entries stop counting, so the 30 bytes from before are down to 0.
    EXPECT_EQ(pending_.CountBytes(), 0u);
}

TEST_F(PendingDownloadsSuite, RefusedCredentialsAreCountedAndSkipped) {
    // Only the first address is answered with 401; the other two files still come from the
    // repository folder.
    server_->plan(update_download_test::servePlan(
        ", \"routes\": [{\"prefix\": \"/install/alpha-0-100.nup\", \"body\": \"\", \"status\": "
        "401}]"));
    level_.push_back(entry(kCategoryEngine, "alpha-0-100.nup"));
    level_.push_back(entry(kCategoryEngine, "alpha-100-101.nup"));
    continuous_.push_back(entry(kCategoryEngine, "alpha-101-102.nup"));
    pending_.Init(engine_, context_, &level_, &continuous_, &reverse_, &components_);
    // The refusal does not show in the return value, only in FailedCount and in the entry's flag.
    // The pass goes on with the same list and then with the next one.
    EXPECT_EQ(pending_.DownloadAll(), 0u);
    EXPECT_EQ(pending_.FailedCount(), 1u);
    EXPECT_NE(level_[0].flags & kComponentDownloadFailed, 0u);
    EXPECT_FALSE(fs::exists(level_[0].downloadPath));
    EXPECT_EQ(test_support::readFile(level_[1].downloadPath), served("alpha-100-101.nup"));
    EXPECT_EQ(test_support::readFile(continuous_[0].downloadPath), served("alpha-101-102.nup"));
}

TEST_F(PendingDownloadsSuite, NothingMarkedCreatesNothing) {
    _COMPONENT_INFO plain = entry(kCategoryEngine, "alpha-0-100.nup");
    // Plain assignment drops the mirror mark that entry() set; or-ing the flag in would leave the
    // entry marked.
    plain.flags = kComponentToFetch;
    level_.push_back(plain);
    pending_.Init(engine_, context_, &level_, &continuous_, &reverse_, &components_);
    EXPECT_EQ(pending_.DownloadAll(), 0u);
    EXPECT_FALSE(fs::exists(updateFiles() / "tempMirror"));
    EXPECT_FALSE(fs::exists(updateFiles() / "tempMirrorPCU"));
    EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
