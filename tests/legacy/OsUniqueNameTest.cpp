// Unique names: the sequence a probe is asked about, the 32 attempts, the folder made for
// the template, and the templates that are refused before anything happens.

#include "legacy/OsUniqueName.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/platform/OsLastError.h"
#include "support/FileTestSupport.h"
#include "support/ScopedEnvironment.h"

namespace bfs = boost::filesystem;

namespace {

std::vector<std::string> uniqueNamesAsked;
int uniqueNamesAccepted = 1000;  // the number of the call that accepts

int recordingProbe(const char* path) {
    uniqueNamesAsked.emplace_back(path);
    return static_cast<int>(uniqueNamesAsked.size()) == uniqueNamesAccepted ? 0 : 1;
}

std::uint64_t uniqueLayerPair(std::uint32_t code) {
    return static_cast<std::uint64_t>(code) << 32 | 2;
}

class OsUniqueName : public ::testing::Test {
protected:
    void SetUp() override {
        uniqueNamesAsked.clear();
        uniqueNamesAccepted = 1000;
    }

    test_support::TempFolder tmp_;
};

TEST_F(OsUniqueName, AsksExactly32NamesSteppedByTheProcessIdThenGivesUp) {
    const std::string folder = (tmp_.path() / "made").string();
    const std::string pattern = folder + "/n%08x.tmp";
    char buffer[256] = "previous";
    EXPECT_EQ(OsMakeUniqueName(pattern.c_str(), buffer, sizeof buffer, recordingProbe), -1);
    EXPECT_EQ(OsGetLastErrorPair(), uniqueLayerPair(20));
    EXPECT_STREQ(buffer, "");
    ASSERT_EQ(uniqueNamesAsked.size(), 32u);

    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto folded = static_cast<std::int8_t>(pid ^ (pid >> 8) ^ (pid >> 16) ^ (pid >> 24));
    const std::uint32_t step = folded == 0 ? 1u : static_cast<std::uint32_t>(folded);
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < uniqueNamesAsked.size(); ++i) {
        const std::string& name = uniqueNamesAsked[i];
        ASSERT_EQ(name.size(), folder.size() + 14) << name;
        EXPECT_EQ(name.substr(0, folder.size() + 2), folder + "/n");
        const auto value =
            static_cast<std::uint32_t>(std::stoul(name.substr(folder.size() + 2, 8), nullptr, 16));
        if (i > 0) {
            EXPECT_EQ(value - previous, step) << name;
        }
        previous = value;
    }
    // The folder was made, for the owner only.
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 077, 0u);
}

TEST_F(OsUniqueName, TheAcceptedNameStaysInTheBuffer) {
    uniqueNamesAccepted = 3;
    const std::string pattern = (tmp_.path() / "%u").string();
    char buffer[256];
    ASSERT_EQ(OsMakeUniqueName(pattern.c_str(), buffer, sizeof buffer, recordingProbe), 0);
    ASSERT_EQ(uniqueNamesAsked.size(), 3u);
    EXPECT_EQ(std::string(buffer), uniqueNamesAsked[2]);

    // Without a folder part: the temporary folder.
    test_support::ScopedEnvironment environment;
    environment.set("TMPDIR", tmp_.path().string());
    uniqueNamesAsked.clear();
    uniqueNamesAccepted = 1;
    ASSERT_EQ(OsMakeUniqueName("t-%X", buffer, sizeof buffer, recordingProbe), 0);
    EXPECT_EQ(bfs::path(buffer).parent_path(), tmp_.path());
    EXPECT_EQ(bfs::path(buffer).filename().string().substr(0, 2), "t-");
}

TEST_F(OsUniqueName, CreatesTheFileAndNeverReusesAName) {
    const std::string pattern = (tmp_.path() / "f%u").string();
    char first[256];
    char second[256];
    ASSERT_EQ(OsCreateUniqueFile(pattern.c_str(), first, sizeof first), 0);
    ASSERT_EQ(OsCreateUniqueFile(pattern.c_str(), second, sizeof second), 0);
    EXPECT_STRNE(first, second);
    EXPECT_TRUE(bfs::is_regular_file(first));
    EXPECT_TRUE(bfs::is_regular_file(second));
    // A format without a number names one file: taken, so all 32 attempts fail.
    const std::string fixed = (tmp_.path() / "fixed").string();
    ASSERT_EQ(OsCreateUniqueFile(fixed.c_str(), first, sizeof first), 0);
    EXPECT_EQ(OsCreateUniqueFile(fixed.c_str(), first, sizeof first), -1);
    EXPECT_EQ(OsGetLastErrorPair(), uniqueLayerPair(20));
}

TEST_F(OsUniqueName, RefusesWhatCannotBePrintedOrDoesNotFit) {
    char buffer[64] = "previous";
    const struct {
        std::string pattern;
        std::size_t size;
        std::uint32_t code;
    } cases[] = {
        // Formats that would read arguments that are not there.
        {(tmp_.path() / "a/%s").string(), sizeof buffer, 10},
        {(tmp_.path() / "a/%u%u").string(), sizeof buffer, 10},
        {(tmp_.path() / "a/%lu").string(), sizeof buffer, 10},
        {(tmp_.path() / "a/%*u").string(), sizeof buffer, 10},
        {(tmp_.path() / "a/%n").string(), sizeof buffer, 10},
        {(tmp_.path() / "a/100%").string(), sizeof buffer, 10},
        // The folder and its "/" need more than the buffer.
        {(tmp_.path() / "a/%u").string(), (tmp_.path() / "a").string().size() + 1, 8},
        // The folder fits, the name does not.
        {(tmp_.path() / "a/%040u").string(), sizeof buffer, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OsMakeUniqueName(c.pattern.c_str(), buffer, c.size, recordingProbe), -1)
            << c.pattern;
        EXPECT_EQ(OsGetLastErrorPair(), uniqueLayerPair(c.code)) << c.pattern;
        EXPECT_STREQ(buffer, "");
        if (c.code == 10) {
            EXPECT_FALSE(bfs::exists(tmp_.path() / "a"));  // refused before the folder is made
        }
    }
    EXPECT_TRUE(uniqueNamesAsked.empty());
    // "%%" is a percent sign, with a conversion beside it.
    uniqueNamesAccepted = 1;
    const std::string percent = (tmp_.path() / "b/100%%-%+5d").string();
    ASSERT_EQ(OsMakeUniqueName(percent.c_str(), buffer, sizeof buffer, recordingProbe), 0);
    EXPECT_EQ(bfs::path(buffer).filename().string().substr(0, 5), "100%-");
}

}  // namespace
