#include "ETWMonitorCommon/events/PathNormalizer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextFormatting.h"
#include "ETWMonitorCommon/events/FixedMountPoints.h"
#include "ETWMonitorCommon/events/KnownPathsProvider.h"
#include "ETWMonitorCommon/events/MountPointEnumerator.h"
#include "platform/DiskArbitration/DiskArbitration_control.h"
#include "support/LocaleGuard.h"
#include "support/MockReporting.h"
#include "support/TestPaths.h"

namespace {

NormalizedPath normalize(IPathNormalizer& normalizer, const std::wstring& path) {
    return normalizer.normalize(path.data(), path.size());
}

class PathNormalizerTest : public ::testing::Test {
protected:
    LocaleGuard locale_{"en_US.UTF-8"};
    RecordingReporting reporting_;
};

TEST_F(PathNormalizerTest, MacNormalizerCutsMountedVolumes) {
    FixedMountPoints mounts(
        &reporting_,
        std::vector<std::wstring>{L"/volumes/usb disk", L"/volumes/data", L"/volumes/database"});
    auto normalizer = createPathNormalizer(&mounts, true);
    struct Case {
        const wchar_t* path;
        const wchar_t* text;
        std::int32_t kind;
    };
    const Case cases[] = {
        {L"/Volumes/USB Disk/Docs/A.txt", L"docs/a.txt", 4},
        // "b" follows the first entry's mount path, so only the second one fits.
        {L"/volumes/database/x", L"x", 4},
        {L"/Volumes/Data", L"", 4},
        {L"/Volumes/Data/", L"", 4},
        {L"/Volumes/Gone/x", L"/volumes/gone/x", 0},
        {L"/Users/Ärger/X", L"/users/ärger/x", 0},
        {L"", L"", 0},
    };
    for (const auto& c : cases) {
        const NormalizedPath result = normalize(*normalizer, c.path);
        EXPECT_EQ(result.text, c.text) << testing::PrintToString(std::wstring(c.path));
        EXPECT_EQ(result.mountKind, c.kind) << testing::PrintToString(std::wstring(c.path));
    }
    EXPECT_EQ(mounts.calls, 1);  // enumerated once, lazily
}

// A normalizer's text goes into a Path without being folded a second time: that holds only if
// folding leaves every folded character as it is, in each locale the agent runs in.
TEST(PathNormalizerFolding, EveryFoldedCharacterFoldsToItself) {
    for (const char* name : {"en_US.UTF-8", "C.UTF-8"}) {
        LocaleGuard locale(name);
        std::size_t changed = 0;
        wchar_t first = 0;
        for (std::uint32_t c = 1; c <= 0x10FFFF; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                continue;
            }
            const std::wstring once = utils::toLower(std::wstring(1, static_cast<wchar_t>(c)));
            if (utils::toLower(once) != once && changed++ == 0) {
                first = static_cast<wchar_t>(c);
            }
        }
        EXPECT_EQ(changed, 0u) << name << ", first U+" << std::hex
                               << static_cast<std::uint32_t>(first);
    }
}

TEST_F(PathNormalizerTest, AnEncodedNormalizerTextIsThePathOfTheTextFolded) {
    FixedMountPoints mounts(&reporting_, std::vector<std::wstring>{L"/volumes/data"});
    auto normalizer = createPathNormalizer(&mounts, true);
    auto provider = createKnownPathsProvider(&reporting_);
    for (const std::wstring text :
         {L"/Users/Ärger/Library/Caches/X.DB", L"/Volumes/Data/Ünter/A", L"/Private/TMP/Ω"}) {
        const NormalizedPath normalized = normalize(*normalizer, text);
        EXPECT_TRUE(normalized.lowerCased);
        NormalizedPath unmarked = normalized;
        unmarked.lowerCased = false;
        const Path fast = provider->encode(normalized);
        const Path folded = provider->encode(unmarked);
        EXPECT_EQ(fast.knownPathId(), folded.knownPathId()) << testing::PrintToString(text);
        EXPECT_EQ(fast.remainderW(), folded.remainderW()) << testing::PrintToString(text);
    }
}

TEST_F(PathNormalizerTest, CopiesByLengthWithoutNeedingATerminator) {
    LowercaseNormalizer normalizer;
    const wchar_t buffer[] = {L'/', L'A', L'B', L'X'};
    const NormalizedPath result = normalizer.normalize(buffer, 3);
    EXPECT_EQ(result.text, L"/ab");
    EXPECT_EQ(result.mountKind, 0);
}

TEST_F(PathNormalizerTest, LowercaseNormalizerIgnoresMounts) {
    FixedMountPoints mounts(&reporting_, std::vector<std::wstring>{L"/volumes/data"});
    auto normalizer = createPathNormalizer(&mounts, false);
    const NormalizedPath result = normalize(*normalizer, L"/Volumes/Data/X");
    EXPECT_EQ(result.text, L"/volumes/data/x");
    EXPECT_EQ(result.mountKind, 0);
    EXPECT_EQ(mounts.calls, 0);
}

TEST_F(PathNormalizerTest, AFailedEnumerationIsLoggedAndRetriedOnTheNextPath) {
    FixedMountPoints mounts(&reporting_, std::nullopt);
    MacPathNormalizer normalizer(&mounts);
    EXPECT_EQ(normalize(normalizer, L"/Volumes/Data/X").text, L"/volumes/data/x");
    EXPECT_EQ(normalize(normalizer, L"/Volumes/Data/X").mountKind, 0);
    EXPECT_EQ(mounts.calls, 2);
    EXPECT_EQ(
        reporting_.messages(),
        (std::vector<std::string>(2, "An error occurred while updating the mount point list")));
    EXPECT_EQ(reporting_.lines[0].first, ReportingLevelError);

    mounts.setPaths(std::vector<std::wstring>{L"/volumes/data"});
    const NormalizedPath found = normalize(normalizer, L"/Volumes/Data/X");
    EXPECT_EQ(found.text, L"x");
    EXPECT_EQ(found.mountKind, 4);
}

TEST_F(PathNormalizerTest, UpdateKeepsTheListUnlessForcedAndAfterAFailure) {
    FixedMountPoints mounts(&reporting_, std::vector<std::wstring>{L"/volumes/a"});
    mounts.update(false);
    mounts.update(false);
    EXPECT_EQ(mounts.calls, 1);
    mounts.setPaths(std::nullopt);
    mounts.update(true);
    ASSERT_TRUE(mounts.mountPoints().has_value());
    EXPECT_EQ(mounts.mountPoints()->size(), 1u);
    mounts.setPaths(std::vector<std::wstring>{L"/volumes/b", L"/volumes/a"});
    mounts.update(true);
    EXPECT_EQ(mounts.mountPoints()->size(), 2u);

    EXPECT_EQ(mounts.findMountPoint(L"a", false)->mountPath, L"/volumes/a");
    EXPECT_EQ(mounts.findMountPoint(L"/volumes/b", true)->name, L"b");
    EXPECT_FALSE(mounts.findMountPoint(L"/volumes/b", false).has_value());
    FixedMountPoints empty(&reporting_, std::nullopt);
    EXPECT_FALSE(empty.findMountPoint(L"a", false).has_value());
}

TEST_F(PathNormalizerTest, MacEnumeratorTakesTheVolumesOfTheSystemsMountTable) {
    platform_control::setMountInfoPath(test_support::dataPath("mount/mountinfo"));
    auto enumerator = createMountPointEnumerator(&reporting_);
    const auto points = enumerator->enumerate();
    platform_control::setMountInfoPath(std::nullopt);
    ASSERT_TRUE(points.has_value());
    std::vector<std::wstring> names;
    for (const auto& point : *points) {
        names.push_back(point.name);
        EXPECT_EQ(point.mountPath, L"/volumes/" + point.name);
        EXPECT_EQ(point.kind, 4);
    }
    EXPECT_EQ(names,
              (std::vector<std::wstring>{L"usb disk", L"data", L"database", L"tab\tnäme\\x"}));
}

TEST_F(PathNormalizerTest, MacEnumeratorFailsWhenTheSystemListsNothing) {
    platform_control::setMountInfoPath(test_support::dataPath("mount/absent"));
    auto enumerator = createMountPointEnumerator(&reporting_);
    EXPECT_FALSE(enumerator->enumerate().has_value());
    platform_control::setMountInfoPath(std::nullopt);
}

}  // namespace
