#include "ETWMonitorCommon/events/path/Path.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ETWMonitorCommon/events/path/PathTextForm.h"
#include "support/LocaleGuard.h"
#include "support/ScopedEnvironment.h"

namespace {

class PathTest : public ::testing::Test {
protected:
    LocaleGuard locale_{"en_US.UTF-8"};
};

struct ParseCase {
    const wchar_t* text;
    int osKind;
    std::uint32_t id;
    const wchar_t* remainder;
    const wchar_t* printed;  // toString(false)
};

TEST_F(PathTest, FromTextTable) {
    const ParseCase cases[] = {
        {L"%DesktopMac%/A/B.txt", kOsKindMac, 68, L"a/b.txt", L"%DESKTOPMAC%/a/b.txt"},
        // A second row of an id: parses to that id, prints as the first row's token.
        {L"%TEMP%\\x", kOsKindWindows, 9, L"x", L"%TMP%\\x"},
        // The earlier of two rows with the same token wins, and its separator decides.
        {L"%PUBLIC%/x", kOsKindMac, 30, L"/x", L"%PUBLIC%\\/x"},
        // The token without its closing '%' is a prefix of the longer text.
        {L"%TMPLIBRARY%/x", kOsKindMac, 93, L"%/x", L"%TMPLIBRARY/%/x"},
        {L"%APPLICATIONSX/y", kOsKindMac, 64, L"%applicationsx/y", L"%applicationsx/y"},
        {L"%HOMELINUX%/Docs/A", kOsKindLinux, 260, L"Docs/A", L"%HOMELINUX%/Docs/A"},
        {L"/Usr/Bin", kOsKindLinux, 256, L"/Usr/Bin", L"/Usr/Bin"},
        // Tokens of every family under every kind; the separator test follows the match.
        {L"%SYSTEM%/x", kOsKindMac, 1, L"/x", L"%SYSTEM%\\/x"},
        {L"%removabledrive%\\F", kOsKindWindows, 12, L"f", L"%RemovableDrive%\\f"},
        {L"hklm\\Software", kOsKindAny, 11, L"software", L"HKLM\\software"},
        // No separator is needed after a token.
        {L"%APPLICATIONS%Foo", kOsKindMac, 65, L"foo", L"%APPLICATIONS%/foo"},
        {L"%APPLICATIONS%", kOsKindMac, 65, L"", L"%APPLICATIONS%"},
        // An unknown kind reads as the Windows rules.
        {L"%DESKTOP%\\X", 9, 27, L"x", L"%DESKTOP%\\x"},
        {L"", kOsKindMac, 64, L"", L""},
    };
    // The text ends at its first NUL.
    const Path cut = Path::fromText(std::wstring_view(L"%NET%/a\0b", 9), kOsKindMac);
    EXPECT_EQ(cut.knownPathId(), 80u);
    EXPECT_EQ(cut.remainderW(), L"a");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::wstring(c.text)));
        const Path path = Path::fromText(c.text, c.osKind);
        EXPECT_EQ(path.knownPathId(), c.id);
        EXPECT_EQ(path.remainderW(), c.remainder);
        EXPECT_EQ(path.toString(false), c.printed);
    }
}

TEST_F(PathTest, FromTextExpandsEnvironmentOnlyForUnixKindsAndOnlyOnAMatch) {
    test_support::ScopedEnvironment env;
    env.set("NORVSPATHTEST", "%DesktopMac%/Sub");
    const Path mac = Path::fromText(L"$NORVSPATHTEST/File", kOsKindMac);
    EXPECT_EQ(mac.knownPathId(), 68u);
    EXPECT_EQ(mac.remainderW(), L"sub/file");

    const Path windows = Path::fromText(L"$NORVSPATHTEST/File", kOsKindWindows);
    EXPECT_EQ(windows.knownPathId(), 0u);
    EXPECT_EQ(windows.remainderW(), L"$norvspathtest/file");

    // Without a token the stored text stays unexpanded.
    env.set("NORVSPATHTEST", "/opt/Data");
    const Path unmatched = Path::fromText(L"$NORVSPATHTEST/x", kOsKindLinux);
    EXPECT_EQ(unmatched.knownPathId(), 256u);
    EXPECT_EQ(unmatched.remainderW(), L"$NORVSPATHTEST/x");
}

TEST_F(PathTest, ConstructorDropsOneSeparatorForKnownIdsAndLowerCasesOutsideLinux) {
    struct Case {
        std::uint32_t id;
        const wchar_t* text;
        const wchar_t* remainder;
    };
    const Case cases[] = {
        {65, L"/Foo/Bar.APP", L"foo/bar.app"},
        {64, L"/Foo", L"/foo"},
        {257, L"/Foo", L"Foo"},
        {0, L"\\C:\\Ä", L"\\c:\\ä"},
        {10, L"\\Software\\X", L"software\\x"},
        {68, L"//two", L"/two"},
        {65, L"\\win", L"\\win"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Path(c.id, c.text).remainderW(), c.remainder) << c.id;
    }
}

// A path made again into its own memory, after whatever it held, is the path the constructor
// makes from the same text.
TEST_F(PathTest, AssignMatchesTheConstructorWhateverThePathHeld) {
    const std::wstring longText = L"/" + std::wstring(400, L'd') + L"/" + std::wstring(300, L'n');
    const std::pair<std::uint32_t, std::wstring> cases[] = {
        {65, L"/foo/bar.app"}, {64, L"/foo"},          {68, L"//two"},   {68, L"/"}, {68, L""},
        {65, L"\\win"},        {10, L"\\software\\x"}, {257, L"/Foo/x"}, {64, L""},  {91, longText},
        {91, L"/a"},
    };
    Path kept(64, longText, Path::LowerCased{});
    for (const auto& [id, text] : cases) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 40)));
        const Path made(id, text, Path::LowerCased{});
        kept.assign(id, text, Path::LowerCased{});
        EXPECT_EQ(kept.knownPathId(), made.knownPathId());
        EXPECT_EQ(kept.remainderW(), made.remainderW());
        EXPECT_EQ(kept.fileName(), made.fileName());
        EXPECT_EQ(kept.directoryPrefix(), made.directoryPrefix());
    }
}

TEST_F(PathTest, ToStringSeparatorRules) {
    EXPECT_EQ(Path(68, L"notes/a.txt").toString(false), L"%DESKTOPMAC%/notes/a.txt");
    EXPECT_EQ(Path(10, L"software\\x").toString(false), L"HKCU\\software\\x");
    EXPECT_EQ(Path(64, L"/usr/bin/ls").toString(true), L"/usr/bin/ls");
    EXPECT_EQ(Path(65, L"").toString(false), L"%APPLICATIONS%");
    EXPECT_EQ(Path(65, L"").toString(true), L"%APPLICATIONS%/");
    EXPECT_EQ(Path(87, L"x").toString(false), L"%PUBLIC%/x");
    // An id without a token prints its remainder alone.
    EXPECT_EQ(Path(50, L"a\\b").toString(true), L"a\\b");
    EXPECT_EQ(Path(500, L"a").toString(true), L"a");
}

// Log texts show the remainder alone, quoted, in UTF-8; width and the like are ignored.
TEST_F(PathTest, LogTextIsTheQuotedRemainder) {
    EXPECT_EQ(fmt::format("{}", Path(68, L"notes/\u00e4.txt")), "\"notes/\xc3\xa4.txt\"");
    EXPECT_EQ(fmt::format("{:>20}", Path(257, L"Foo")), "\"Foo\"");
    EXPECT_EQ(fmt::format("{}", Path(65, L"")), "\"\"");
}

TEST_F(PathTest, BuildsFromComponentsAndParts) {
    EXPECT_EQ(Path::fromComponents(68, {L"A", L"b/", L""}, L"F.txt").remainderW(), L"a/b//f.txt");
    EXPECT_EQ(Path::fromComponents(1, {L"dir"}, L"x").remainderW(), L"dir\\x");
    EXPECT_EQ(Path::fromParts(72, {L"a", L"b/", L"c"}).remainderW(), L"a/b/c");
    EXPECT_EQ(Path::fromParts(72, {L"a", L"dir/"}).remainderW(), L"a/dir/");
    EXPECT_EQ(Path::fromParts(72, {}).remainderW(), L"");
    EXPECT_EQ(Path::fromParts(64, {L"", L"usr"}).remainderW(), L"/usr");
}

TEST_F(PathTest, NameQueries) {
    struct Case {
        std::uint32_t id;
        const wchar_t* remainder;
        const wchar_t* fileName;
        const wchar_t* directory;
        const wchar_t* extension;
        const wchar_t* stem;
        const wchar_t* stream;
    };
    const Case cases[] = {
        {64, L"/dl/report.tar.gz:zone.id", L"report.tar.gz:zone.id", L"/dl/", L"gz", L"report.tar",
         L"zone.id"},
        {71, L".profile", L".profile", L"", L"profile", L"", L""},
        {71, L"a/file.", L"file.", L"a/", L"", L"file.", L""},
        {71, L"a.d/noext", L"noext", L"a.d/", L"", L"noext", L""},
        {71, L"dir/", L"", L"dir/", L"", L"", L""},
        // A Windows id splits at '\' only.
        {1, L"a/b\\c.dll", L"c.dll", L"a/b\\", L"dll", L"c", L""},
    };
    for (const auto& c : cases) {
        const Path path(c.id, c.remainder);
        SCOPED_TRACE(testing::PrintToString(path.remainderW()));
        EXPECT_EQ(path.fileNameW(), c.fileName);
        EXPECT_EQ(path.directoryPrefixW(), c.directory);
        EXPECT_EQ(path.extensionW(), c.extension);
        EXPECT_EQ(path.stemW(), c.stem);
        EXPECT_EQ(path.streamNameW(), c.stream);
    }
}

// Whatever made or changed a path, its name and folder are where its remainder's last
// separator puts them.
TEST_F(PathTest, NameQueriesFollowEveryChange) {
    const auto expectSplitAtLastSeparator = [](const Path& path) {
        const std::wstring& text = path.remainderW();
        const std::size_t last = text.rfind(path.separator());
        const std::size_t start = last == std::wstring::npos ? 0 : last + 1;
        EXPECT_EQ(path.fileName(), std::wstring_view(text).substr(start)) << path.toString(false);
        EXPECT_EQ(path.directoryPrefix(), std::wstring_view(text).substr(0, start))
            << path.toString(false);
    };
    const std::wstring longFolder(400, L'd');
    const std::wstring longName(300, L'n');
    std::vector<Path> paths = {
        Path(),
        Path(68, L"/A/B.txt"),
        Path(1, L"\\Windows\\System32\\K.DLL"),
        Path(260, L"/Home/X"),
        Path(64, L"noseparator"),
        Path(68, L"dir/", Path::LowerCased{}),
        Path::fromText(L"%DESKTOPMAC%/Notes/A.TXT", kOsKindMac),
        Path::fromText(L"%SYSTEM%\\drivers\\x.sys", kOsKindWindows),
        Path::fromText(L"/plain/File", kOsKindLinux),
        Path::fromComponents(64, {L"usr", L"bin/"}, L"ls"),
        Path::fromParts(1, {L"a", L"b", L"c.exe"}),
        Path(64, L"/" + longFolder + L"/x/" + longName),
        Path(64, longName),
    };
    for (Path& path : paths) {
        expectSplitAtLastSeparator(path);
        path.truncate();
        expectSplitAtLastSeparator(path);
        Path copy;
        copy = path;
        expectSplitAtLastSeparator(copy);
        Path moved(std::move(copy));
        expectSplitAtLastSeparator(moved);
        expectSplitAtLastSeparator(copy);  // NOLINT(bugprone-use-after-move): left valid
        copy = Path(64, L"a/b/c");
        expectSplitAtLastSeparator(copy);
        moved = std::move(copy);
        expectSplitAtLastSeparator(moved);
        path.clear();
        expectSplitAtLastSeparator(path);
    }
}

// The last separator found a group of characters at a time from the end: one or two of them at
// every place of remainders around a group's length, or none.
TEST_F(PathTest, NameStartsAfterTheLastSeparatorWhereverItIs) {
    for (std::size_t length = 1; length <= 13; ++length) {
        const std::wstring none(length, L'n');
        for (std::size_t place = 0; place <= length; ++place) {
            for (std::size_t second = 0; second <= place; ++second) {
                std::wstring text = none;
                if (place < length) {
                    text[place] = L'/';
                }
                if (second < length) {
                    text[second] = L'/';
                }
                const Path path(64, L"x" + text, Path::LowerCased{});
                const std::size_t last = path.remainderW().rfind(L'/');
                EXPECT_EQ(path.fileName(), std::wstring_view(path.remainderW())
                                               .substr(last == std::wstring::npos ? 0 : last + 1))
                    << path.remainderW();
            }
        }
    }
}

TEST_F(PathTest, ViewsFollowTheirOwnCopy) {
    Path original(68, L"a/b.txt");
    const Path copy = original;
    original.clear();
    EXPECT_EQ(copy.fileName(), L"b.txt");
    EXPECT_EQ(copy.extension(), L"txt");
    EXPECT_EQ(original.knownPathId(), 0u);
    EXPECT_TRUE(original.isEmpty());
}

TEST_F(PathTest, Components) {
    const Path path(64, L"/usr/bin/ls");
    EXPECT_EQ(path.components(), (std::vector<std::wstring>{L"/", L"usr/", L"bin/", L"ls"}));
    EXPECT_EQ(path.directoryComponents(), (std::vector<std::wstring>{L"/", L"usr/", L"bin/"}));
    EXPECT_EQ(Path(72, L"a/b/").components(), (std::vector<std::wstring>{L"a/", L"b/"}));
    EXPECT_TRUE(Path(72, L"").components().empty());
    EXPECT_TRUE(Path(72, L"file").directoryComponents().empty());
}

TEST_F(PathTest, IdFamilies) {
    EXPECT_EQ(separatorFor(30), L'\\');
    EXPECT_EQ(separatorFor(64), L'/');
    EXPECT_EQ(separatorFor(270), L'/');
    EXPECT_EQ(separatorFor(102), L'\\');
    EXPECT_TRUE(idsCompatible(0, 256));
    EXPECT_TRUE(idsCompatible(77, 77));
    EXPECT_FALSE(idsCompatible(0, 1));
    EXPECT_EQ(Path(30, L"").rootKnownPathId(), 0u);
    EXPECT_EQ(Path(101, L"").rootKnownPathId(), 64u);
    EXPECT_EQ(Path(102, L"").rootKnownPathId(), 256u);
    EXPECT_TRUE(Path(256, L"").isEmpty());
    EXPECT_FALSE(Path(65, L"").isEmpty());
    EXPECT_TRUE(Path(270, L"x").isLinuxPath());
}

TEST_F(PathTest, TokenTableAndLookup) {
    EXPECT_EQ(knownPathTable().size(), 85u);
    EXPECT_TRUE(isKnownPathToken(std::wstring_view(L"")));
    EXPECT_FALSE(isKnownPathToken(std::string_view("")));
    EXPECT_TRUE(isKnownPathToken(std::string_view("%TEMP%")));
    EXPECT_TRUE(isKnownPathToken(std::wstring_view(L"%TMPLIBRARY")));
    EXPECT_FALSE(isKnownPathToken(std::wstring_view(L"%tmp%")));
    EXPECT_FALSE(isKnownPathToken(std::string_view("\xff")));
    EXPECT_EQ(knownPathToken(87), L"%PUBLIC%");
    EXPECT_EQ(knownPathToken(9), L"%TMP%");
    EXPECT_TRUE(knownPathToken(31).empty());
    // Every id prints as the token of its first row.
    for (std::uint32_t id = 0; id < 400; ++id) {
        std::wstring_view first;
        for (const KnownPathToken& row : knownPathTable()) {
            if (row.id == id) {
                first = row.token;
                break;
            }
        }
        EXPECT_EQ(knownPathToken(id), first) << id;
    }
}

TEST_F(PathTest, EqualsIgnoresCaseAndTreatsRootIdsAsOne) {
    EXPECT_TRUE(Path(0, L"c:\\a").equals(Path(64, L"C:\\A")));
    EXPECT_TRUE(Path(257, L"Docs").equals(Path(257, L"DOCS")));
    EXPECT_FALSE(Path(257, L"Docs").equals(Path(258, L"Docs")));
    EXPECT_FALSE(Path(64, L"/a").equals(Path(64, L"/ab")));
    // Letters beyond ASCII fold through the locale.
    EXPECT_TRUE(Path(256, L"Émile").equals(Path(256, L"éMILE")));
    // Remainders count up to their first NUL.
    EXPECT_TRUE(Path(256, std::wstring(L"ab\0x", 4)).equals(Path(256, std::wstring(L"AB\0y", 4))));
}

TEST_F(PathTest, OrderingByIdThenAsciiFoldedRemainder) {
    EXPECT_TRUE(Path(64, L"/z") < Path(65, L"a"));
    EXPECT_TRUE(Path(257, L"Apple") < Path(257, L"banana"));
    EXPECT_FALSE(Path(257, L"APPLE") < Path(257, L"apple"));
    EXPECT_FALSE(Path(257, L"apple") < Path(257, L"APPLE"));
    // Outside ASCII, code points compare as numbers.
    EXPECT_TRUE(Path(257, L"Z") < Path(257, L"É"));
}

TEST_F(PathTest, PrefixAndTrailingSeparator) {
    EXPECT_TRUE(Path(72, L"abc").isPrefixOf(Path(72, L"abcdef")));
    EXPECT_TRUE(Path(0, L"/usr").isPrefixOf(Path(64, L"/usr/bin")));
    EXPECT_FALSE(Path(72, L"abc").isPrefixOf(Path(73, L"abcdef")));
    EXPECT_FALSE(Path(256, L"ABC").isPrefixOf(Path(256, L"abcdef")));
    EXPECT_FALSE(Path(72, L"abcdef").isPrefixOf(Path(72, L"abc")));

    EXPECT_TRUE(Path(72, L"dir").equalsIgnoringTrailingSeparator(Path(72, L"dir/")));
    EXPECT_FALSE(Path(72, L"dir/").equalsIgnoringTrailingSeparator(Path(72, L"dir")));
    EXPECT_TRUE(Path(72, L"dir/").equalsIgnoringTrailingSeparator(Path(72, L"dir/")));
    EXPECT_FALSE(PathView(72, L"").equalsIgnoringTrailingSeparator(PathView(72, L"/")));
    EXPECT_FALSE(Path(256, L"Dir").equalsIgnoringTrailingSeparator(Path(256, L"dir/")));

    const std::wstring text = L"dir/";
    EXPECT_TRUE(PathView(72, L"dir").equalsIgnoringTrailingSeparator(PathView(72, text)));
    EXPECT_TRUE(PathView(64, L"/a").isPrefixOf(PathView(256, L"/ab")));
    EXPECT_TRUE(PathView(Path(256, L"x")).isAbsolute());
}

TEST_F(PathTest, TruncateCutsDirectoryAndFileName) {
    const std::wstring longName(300, L'f');
    Path path(257, std::wstring(399, L'd') + L"/" + longName);
    path.truncate();
    ASSERT_EQ(path.remainderW().size(), 590u);
    EXPECT_EQ(path.remainderW(), std::wstring(329, L'd') + L"/" + std::wstring(260, L'f'));
    EXPECT_EQ(path.fileName().size(), 260u);
    EXPECT_TRUE(path.extension().empty());

    // A cut that ends on a separator keeps it; one that ends on ':' too.
    Path onSeparator(1, std::wstring(329, L'a') + L"\\" + std::wstring(10, L'b') + L"\\n.txt");
    onSeparator.truncate();
    EXPECT_EQ(onSeparator.remainderW(), std::wstring(329, L'a') + L"\\n.txt");
    Path onColon(1, std::wstring(329, L'a') + L":" + std::wstring(10, L'b') + L"\\n");
    onColon.truncate();
    EXPECT_EQ(onColon.remainderW(), std::wstring(329, L'a') + L":n");

    // Short paths stay as they are, and the file name keeps its extension.
    Path shortPath(68, L"a/b.txt");
    shortPath.truncate();
    EXPECT_EQ(shortPath.remainderW(), L"a/b.txt");
    EXPECT_EQ(shortPath.extension(), L"txt");

    // At the limits nothing is cut; one past either limit is.
    const std::wstring atLimits = std::wstring(329, L'd') + L"/" + std::wstring(260, L'f');
    Path limits(257, atLimits);
    limits.truncate();
    EXPECT_EQ(limits.remainderW(), atLimits);
    Path longerName(257, atLimits + L"g");
    longerName.truncate();
    EXPECT_EQ(longerName.remainderW(), atLimits);
    Path longerPrefix(257, L"e" + atLimits);
    longerPrefix.truncate();
    EXPECT_EQ(longerPrefix.remainderW(),
              L"e" + std::wstring(328, L'd') + L"/" + std::wstring(260, L'f'));
}

TEST_F(PathTest, ComponentRangeIsLazyOverTheRemainder) {
    const Path path(64, L"/a//b");
    std::vector<std::wstring_view> parts;
    for (const auto part : path.componentRange()) {
        parts.push_back(part);
    }
    EXPECT_EQ(parts, (std::vector<std::wstring_view>{L"/", L"a/", L"/", L"b"}));
}

}  // namespace
