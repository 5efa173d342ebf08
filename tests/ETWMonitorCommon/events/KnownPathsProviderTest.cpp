#include "ETWMonitorCommon/events/KnownPathsProvider.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/events/FixedMountPoints.h"
#include "support/FileTestSupport.h"
#include "support/LocaleGuard.h"
#include "support/MockReporting.h"
#include "support/ScopedEnvironment.h"

namespace {

class KnownPathsProviderTest : public ::testing::Test {
protected:
    KnownPathsProviderTest() { env_.set("HOME", "/Users/Agent"); }

    // The way the raw-packet parser encodes a path: normalise, encode, cut to size.
    Path encodeRealPath(IKnownPathsProvider& provider, const std::wstring& path) {
        const NormalizedPath normalized = normalizer_.normalize(path.data(), path.size());
        Path encoded = provider.encode(normalized);
        encoded.truncate();
        return encoded;
    }

    LocaleGuard locale_{"en_US.UTF-8"};
    test_support::ScopedEnvironment env_;
    RecordingReporting reporting_;
    FixedMountPoints mounts_{&reporting_, std::vector<std::wstring>{L"/volumes/usb disk"}};
    MacPathNormalizer normalizer_{&mounts_};
};

TEST_F(KnownPathsProviderTest, EncodingTable) {
    auto provider = createKnownPathsProvider(&reporting_);
    const std::wstring longDirectory(400, L'd');
    const std::wstring longName(300, L'n');
    struct Case {
        std::wstring path;
        std::uint32_t id;
        std::wstring remainder;
        std::wstring printed;
    };
    const Case cases[] = {
        {L"/Applications/Editor.app/Contents/MacOS/Editor", 65, L"editor.app/contents/macos/editor",
         L"%APPLICATIONS%/editor.app/contents/macos/editor"},
        // The longer pattern leaves the shorter rest, whatever the order.
        {L"/Library/Caches/x", 93, L"x", L"%TMPLIBRARY/x"},
        {L"/Users/Bob/Library/Caches/x", 94, L"x", L"%TMPLOCALLIBRARY%/x"},
        {L"/System/Library/Extensions/a.kext", 89, L"a.kext", L"%SYSTEMLIBRARYEXTENSIONS%/a.kext"},
        {L"/private/var/folders/xy/T/f", 92, L"xy/t/f", L"%TMPDIRVAR%/xy/t/f"},
        // The stopping pattern wins as the first match, before "/Users/*/" can leave "x".
        {L"/Users/Shared/x", 101, L"x", L"%USERSSHARED%/x"},
        // Here an earlier match leaves the shorter rest: the stopping pattern loses and
        // stops nothing.
        {L"/Users/Shared/Desktop/x", 68, L"x", L"%DESKTOPMAC%/x"},
        // "/Users/*/" needs the '/' after the user name.
        {L"/Users/Bob", 100, L"bob", L"%USERSMAC%/bob"},
        {L"/Users/Bob/notes.txt", 71, L"notes.txt", L"%HOMEMAC%/notes.txt"},
        // The agent's own home through the '~' patterns.
        {L"/Users/Agent/Desktop/a", 68, L"a", L"%DESKTOPMAC%/a"},
        {L"/Users/Agent/Public/p", 87, L"p", L"%PUBLIC%/p"},
        // A match needs nothing after the pattern.
        {L"/Libraryx/y", 72, L"x/y", L"%LIBRARY%/x/y"},
        {L"/usr/bin/ls", 64, L"/usr/bin/ls", L"/usr/bin/ls"},
        {L"/Volumes/USB Disk/Docs/A.txt", 77, L"docs/a.txt", L"%VOLUMES%/docs/a.txt"},
        // A volume not in the mount list goes through the "/Volumes" pattern.
        {L"/Volumes/Gone/x", 77, L"gone/x", L"%VOLUMES%/gone/x"},
        {L"/net/server/share", 80, L"server/share", L"%NET%/server/share"},
        {L"/Applications", 65, L"", L"%APPLICATIONS%"},
        // Long paths are cut: the directory to 330 characters ending in '/', the name to 260.
        {L"/tmp/" + longDirectory + L"/" + longName, 91,
         longDirectory.substr(0, 329) + L"/" + longName.substr(0, 260),
         L"%TMPMAC%/" + longDirectory.substr(0, 329) + L"/" + longName.substr(0, 260)},
    };
    // The parser normalises and encodes into one text and one Path kept from path to path:
    // nothing of the path before may show in the next, the long one among them.
    NormalizedPath keptText;
    Path kept;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path.substr(0, 60)));
        const Path path = encodeRealPath(*provider, c.path);
        EXPECT_EQ(path.knownPathId(), c.id);
        EXPECT_EQ(path.remainderW(), c.remainder);
        EXPECT_EQ(path.toString(false), c.printed);
        normalizer_.normalizeInto(c.path.data(), c.path.size(), keptText);
        provider->encodeInto(keptText, kept);
        kept.truncate();
        EXPECT_EQ(kept.knownPathId(), c.id);
        EXPECT_EQ(kept.remainderW(), c.remainder);
        EXPECT_EQ(kept.fileName(), path.fileName());
        // The text form reads back as the same path.
        const Path reread = Path::fromText(c.printed, kOsKindMac);
        if (c.id != 87) {  // "%PUBLIC%" reads back as the Windows id 30
            EXPECT_EQ(reread.knownPathId(), c.id);
            EXPECT_TRUE(reread.equals(path));
        }
    }
}

TEST_F(KnownPathsProviderTest, CreationListsThePatternsAtDebugLevel) {
    auto provider = createKnownPathsProvider(&reporting_);
    const auto messages = reporting_.messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string& listing = messages[0];
    EXPECT_EQ(listing.rfind("Stored KnownPaths:\n"
                            "HasWildcard: false, MP:  65, Pattern: /applications, Actions: 0\n"
                            "HasWildcard: false, MP:  66, Pattern: /library/startupitems, "
                            "Actions: 0\n",
                            0),
              0u);
    EXPECT_NE(listing.find("\nHasWildcard:  true, MP:  68, Pattern: /users/*/desktop, "
                           "Actions: 0\n"),
              std::string::npos);
    EXPECT_NE(listing.find("\nHasWildcard: false, MP: 101, Pattern: /users/shared, Actions: 4\n"),
              std::string::npos);
    EXPECT_NE(listing.find("\nHasWildcard: false, MP:  71, Pattern: /users/agent, Actions: 1\n"),
              std::string::npos);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 52);

    RecordingReporting quiet(ReportingLevelInfo);
    createKnownPathsProvider(&quiet);
    EXPECT_TRUE(quiet.messages().empty());
}

TEST_F(KnownPathsProviderTest, WithoutHomeTheBareTildeIsLeftOutAndReported) {
    env_.set("HOME", std::nullopt);
    auto provider = createKnownPathsProvider(&reporting_);
    const auto* unix = dynamic_cast<UnixKnownPathsProvider*>(provider.get());
    ASSERT_NE(unix, nullptr);
    EXPECT_EQ(unix->entries().size(), 51u);
    const auto messages = reporting_.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Cannot add (at least one) known paths to list of mount points");
    EXPECT_EQ(reporting_.lines[0].first, ReportingLevelError);
}

TEST_F(KnownPathsProviderTest, ForEachWalksInRegistrationOrderUntilFalse) {
    auto provider = createKnownPathsProvider(&reporting_);
    std::vector<std::uint32_t> ids;
    provider->forEach([&](const KnownPathPattern& pattern) {
        ids.push_back(pattern.knownPathId);
        return ids.size() < 3;
    });
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{65, 66, 73}));
}

TEST_F(KnownPathsProviderTest, ResolveListsThePatternsOfTheId) {
    auto provider = createKnownPathsProvider(&reporting_);
    EXPECT_EQ(provider->resolve(Path(64, L"/usr/bin/ls")),
              std::vector<std::wstring>{L"/usr/bin/ls"});
    EXPECT_EQ(provider->resolve(Path(65, L"safari.app")),
              std::vector<std::wstring>{L"/applications/safari.app"});
    EXPECT_EQ(provider->resolve(Path(92, L"x")),
              (std::vector<std::wstring>{L"/var/folders/x", L"/private/var/folders/x"}));
    // The '~' pattern first; "/users/*/desktop" finds nothing on this machine.
    EXPECT_EQ(provider->resolve(Path(68, L"a")),
              std::vector<std::wstring>{L"/users/agent/desktop/a"});
    EXPECT_TRUE(provider->resolve(Path(1, L"x")).empty());
}

// A provider with one wildcard pattern under a scratch folder, for the wildcard expansion.
class ScratchProvider : public UnixKnownPathsProvider {
public:
    ScratchProvider(IReporting* reporting, std::wstring pattern)
        : UnixKnownPathsProvider(reporting), pattern_(std::move(pattern)) {}
    bool registerDefaults() override { return addKnownPath(68, pattern_, 0); }

private:
    std::wstring pattern_;
};

TEST_F(KnownPathsProviderTest, ResolveExpandsWildcardsToExistingFiles) {
    test_support::TempFolder scratch;
    const std::wstring root = utils::utf8ToWide(scratch.path().string());
    if (root != utils::toLower(root)) {
        GTEST_SKIP() << "patterns are lower-case; the scratch folder is not";
    }
    scratch.addFile("users/ann/desktop/a.txt", "x");
    scratch.addFile("users/bob/desktop/other.txt", "x");
    scratch.addFolder("users/cid/desktop/a.txt");  // a folder is no result
    ScratchProvider provider(&reporting_, root + L"/users/*/desktop");
    ASSERT_TRUE(provider.registerDefaults());
    std::vector<std::wstring> found = provider.resolve(Path(68, L"a.txt"));
    EXPECT_EQ(found, std::vector<std::wstring>{root + L"/users/ann/desktop/a.txt"});

    // And the pattern encodes what lies under it.
    const std::wstring real = root + L"/users/bob/desktop/other.txt";
    const Path encoded = provider.encode(NormalizedPath{real, 0});
    EXPECT_EQ(encoded.knownPathId(), 68u);
    EXPECT_EQ(encoded.remainderW(), L"other.txt");
}

// Patterns shorter than two characters or opening with a wildcard, and texts shorter than two
// characters: the search passes over a pattern by its first two characters only when they are
// plain, and must never read past a short text's end.
class ShortPatternsProvider : public UnixKnownPathsProvider {
public:
    using UnixKnownPathsProvider::UnixKnownPathsProvider;
    bool registerDefaults() override {
        return addKnownPath(65, L"/", 0) && addKnownPath(66, L"*/b", 0) &&
               addKnownPath(67, L"/ab", 0);
    }
};

TEST_F(KnownPathsProviderTest, ShortPatternsAndShortTextsEncodeByTheShortestRest) {
    ShortPatternsProvider provider(&reporting_);
    ASSERT_TRUE(provider.registerDefaults());
    const struct {
        std::wstring text;
        std::uint32_t id;
        std::wstring remainder;
    } rows[] = {
        {L"", known_path_ids::kMacRoot, L""},
        {L"/", 65, L""},
        {L"/a", 65, L"a"},
        {L"/ab/c", 67, L"c"},
        {L"x/b/c", 66, L"c"},
        {L"/ax", 65, L"ax"},
    };
    for (const auto& row : rows) {
        const Path encoded = provider.encode(NormalizedPath{row.text, 0});
        EXPECT_EQ(encoded.knownPathId(), row.id) << utils::wideToUtf8(row.text);
        EXPECT_EQ(encoded.remainderW(), row.remainder) << utils::wideToUtf8(row.text);
    }
}

TEST(KnownPathPattern, WildcardStopsAtTheSeparatorOfItsId) {
    const wchar_t* rest = nullptr;
    const KnownPathPattern slash(68, L"/users/*/desktop");
    ASSERT_TRUE(slash.match(L"/users/bob/desktop/x", rest));
    EXPECT_EQ(std::wstring(rest), L"/x");
    EXPECT_FALSE(slash.match(L"/users/bob", rest));
    ASSERT_TRUE(KnownPathPattern(68, L"/users/*").match(L"/users/", rest));
    EXPECT_EQ(std::wstring(rest), L"");

    // Id 0 separates with '\', so its wildcard runs over '/'.
    const KnownPathPattern registry(0, L"hklm\\*\\run");
    ASSERT_TRUE(registry.match(L"hklm\\a/b\\run\\x", rest));
    EXPECT_EQ(std::wstring(rest), L"\\x");
    EXPECT_TRUE(KnownPathPattern(0, L"").match(L"anything", rest));
    EXPECT_FALSE(KnownPathPattern(72, L"/library").match(L"/Library", rest));
    EXPECT_TRUE(KnownPathPattern(72, L"/x*").hasWildcard);
    EXPECT_FALSE(KnownPathPattern(72, L"/x").hasWildcard);
}

TEST(DummyIKnownPathsProvider, KnowsNoPaths) {
    DummyIKnownPathsProvider provider;
    const Path encoded = provider.encode(NormalizedPath{L"docs/a.txt", 4});
    EXPECT_EQ(encoded.knownPathId(), 64u);
    EXPECT_EQ(encoded.remainderW(), L"docs/a.txt");
    EXPECT_EQ(provider.resolve(Path(65, L"x")), std::vector<std::wstring>{L"%APPLICATIONS%/x"});
    int calls = 0;
    provider.forEach([&](const KnownPathPattern&) { return ++calls > 0; });
    EXPECT_EQ(calls, 0);
}

}  // namespace
