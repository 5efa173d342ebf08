// The update engine's ini text: the reading rules and their edge cases, the buffer rules of
// the C-style calls, the cache, and files written by us read back by python3's configparser
// (and the other way round) where its dialect agrees with ours. Lookups are checked in short
// lists and in lists long enough to be indexed, and the index against a scan of the list.

#include "legacy/text/IniFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/platform/OsLocks.h"
#include "support/FileSizeLimit.h"
#include "support/PythonOracle.h"

namespace {

class IniFileTest : public ::testing::Test {
protected:
    void TearDown() override { IniFileCacheClear(); }

    std::string file(const std::string& name, const std::string& content) {
        const auto path = dir_.path() / name;
        test_support::writeFile(path, content);
        return path.string();
    }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    test_support::TempDir dir_;
};

struct IniReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    std::uint32_t size;
    std::uint32_t result;
    const char* stored;  // null: the buffer is left as it was
};

class IniGetStringTest : public IniFileTest, public ::testing::WithParamInterface<IniReadCase> {};

TEST_P(IniGetStringTest, FollowsTheReadingAndBufferRules) {
    const IniReadCase& c = GetParam();
    const std::string ini = file("case.ini", c.text);
    char buffer[64];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(IniGetString(c.section, c.key, "dflt", buffer, c.size, ini.c_str()), c.result);
    if (c.stored == nullptr) {
        EXPECT_EQ(std::string(buffer, 4), "####");
    } else {
        EXPECT_STREQ(buffer, c.stored);
    }
}

const IniReadCase kIniReadCases[] = {
    {"BareKeyMissesBlankBeforeEquals", "[s]\r\nkey = value\r\n", "s", "key", 64, 4, "dflt"},
    {"BlanksStayInKeyAndValue", "[s]\r\nkey = value\r\n", "s", "key ", 64, 6, " value"},
    {"OuterQuotesRemoved", "[s]\nk=\"a\"b\"\n", "s", "k", 64, 3, "a\"b"},
    {"LoneQuoteIsKept", "[s]\nk=\"\n", "s", "k", 64, 1, "\""},
    {"TenBytesForTwelveCharacters", "[s]\nk=abcdefghijkl\n", "s", "k", 10, 8, nullptr},
    {"SizeTwoStoresOneCharacter", "[s]\nk=abc\n", "s", "k", 2, 1, "a"},
    {"NamesIgnoreCaseAndQuotes", "[\"Update_Info\"]\n\"Size\"=5\n", "update_info", "SIZE", 64, 1,
     "5"},
    {"EqualsAsLastByteStoresNothing", "[s]\nk=", "s", "k", 64, 4, "dflt"},
    {"EqualsThenLineBreakStoresEmpty", "[s]\nk=\nother=1", "s", "k", 64, 0, ""},
    {"LastLineWithoutBreak", "[s]\nk=v", "s", "k", 64, 1, "v"},
    {"LineWithoutEqualsIgnored", "[s]\n; comment\nk\nk2=x\n", "s", "k", 64, 4, "dflt"},
    {"RepeatedKeyReplacesFirst", "[s]\nk=1\nK=2\n", "s", "k", 64, 1, "2"},
    {"RepeatedSectionReadsFirst", "[s]\nk=1\n[S]\nk=2\n", "s", "k", 64, 1, "1"},
    {"BracketInValueOpensSection", "[s]\nk=a[t]x=1\n", "t", "x", 64, 1, "1"},
    {"FurtherEqualsBelongToValue", "[s]\nk=a=b\n", "s", "k", 64, 3, "a=b"},
    {"TextBeforeFirstSectionIgnored", "k=0\n[s]\nk=1\n", "s", "k", 64, 1, "1"},
};

INSTANTIATE_TEST_SUITE_P(Table, IniGetStringTest, ::testing::ValuesIn(kIniReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniFileTest, MissingFileGivesDefaultsAndNullNamesTouchNothing) {
    const std::string ini = path("absent.ini");
    char buffer[8] = "keep";
    EXPECT_EQ(IniGetString(nullptr, "k", "d", buffer, sizeof(buffer), ini.c_str()), 0u);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(IniGetString("s", "k", nullptr, buffer, sizeof(buffer), ini.c_str()), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(IniGetInt("s", "k", 42, ini.c_str()), 42);
    EXPECT_EQ(IniGetSectionNames(buffer, sizeof(buffer), ini.c_str()), 0u);
}

TEST_F(IniFileTest, GetIntParsesLeadingDecimalAndTruncates) {
    const std::string ini =
        file("int.ini", "[s]\na= -12abc\nb=abc\nc=4294967297\nd=+7\ne=-2147483649\n");
    EXPECT_EQ(IniGetInt("s", "a", 9, ini.c_str()), -12);
    EXPECT_EQ(IniGetInt("s", "b", 9, ini.c_str()), 0);
    EXPECT_EQ(IniGetInt("s", "c", 9, ini.c_str()), 1);
    EXPECT_EQ(IniGetInt("s", "d", 9, ini.c_str()), 7);
    EXPECT_EQ(IniGetInt("s", "e", 9, ini.c_str()), 2147483647);
    EXPECT_EQ(IniGetInt("s", "z", 9, ini.c_str()), 9);
}

TEST_F(IniFileTest, GetStringOfTheFileDropsEveryQuote) {
    CIniFile ini(file("q.ini", "[s]\nk=\"a\"b\"\n").c_str());
    ASSERT_TRUE(ini.IsLoaded());
    char buffer[3] = "xy";
    EXPECT_FALSE(ini.GetString("s", "none", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "xy");
    ASSERT_TRUE(ini.GetString("s", "k", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "ab");
    char wide[8];
    ASSERT_TRUE(ini.CopyValue("s", "none", "d\"ef", wide, sizeof(wide)));
    EXPECT_STREQ(wide, "def");
}

TEST_F(IniFileTest, SectionPacksAtTheExactSizeAndOneByteLess) {
    const std::string ini = file("p.ini", "[s]\na=1\nbb=22\n");
    // "a=1\0bb=22\0" is 10 bytes; the closing NUL makes 11.
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(IniGetSection("s", buffer, 11, ini.c_str()), 10u);
    EXPECT_EQ(std::string(buffer, 11), std::string("a=1\0bb=22\0\0", 11));
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(IniGetSection("s", buffer, 10, ini.c_str()), 8u);
    EXPECT_EQ(std::string(buffer, 5), std::string("a=1\0#", 5));
    EXPECT_EQ(IniGetSection("t", buffer, 16, ini.c_str()), 0u);
    EXPECT_EQ(IniGetSection(nullptr, buffer, 16, ini.c_str()), 0u);
}

TEST_F(IniFileTest, SectionNamesArePackedInFileOrder) {
    const std::string ini = file("n.ini", "[one]\n[two]\nk=v\n[one]\n");
    char buffer[32];
    EXPECT_EQ(IniGetSectionNames(buffer, sizeof(buffer), ini.c_str()), 12u);
    EXPECT_EQ(std::string(buffer, 13), std::string("one\0two\0one\0\0", 13));
    EXPECT_EQ(IniGetSectionNames(buffer, 12, ini.c_str()), 10u);
}

TEST_F(IniFileTest, WriteStringCreatesFileAndFolders) {
    const std::string ini = path("made/deeper/state.ini");
    // Without a umask, what the folders get is what the writer asked for.
    const mode_t umaskBefore = ::umask(0);
    const int written = IniWriteString("update_info", "size", "12", ini.c_str());
    ::umask(umaskBefore);
    ASSERT_EQ(written, 1);
    EXPECT_EQ(test_support::readFile(ini), "[update_info]\r\nsize=12\r\n");
    struct stat status {};
    ASSERT_EQ(::stat(path("made").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u) << "folders are not writable by others";
    ASSERT_EQ(IniWriteString("Update_Info", "SIZE", "13", ini.c_str()), 1);
    ASSERT_EQ(IniWriteString("other", "k", "v", ini.c_str()), 1);
    EXPECT_EQ(test_support::readFile(ini), "[update_info]\r\nsize=13\r\n[other]\r\nk=v\r\n");
}

TEST_F(IniFileTest, WriteKeepsDuplicateSectionsAndUnchangedText) {
    const std::string ini = file("d.ini", "junk\n[a]\nk = 1\n; note\n[a]\nk=2\n[b]\n");
    ASSERT_EQ(IniWriteString("b", "x", "y", ini.c_str()), 1);
    EXPECT_EQ(test_support::readFile(ini), "[a]\r\nk = 1\r\n[a]\r\nk=2\r\n[b]\r\nx=y\r\n");
}

TEST_F(IniFileTest, PartlyNullWriteFailsAndAllNullForcesReread) {
    const std::string ini = file("r.ini", "[s]\nk=old\n");
    char buffer[16];
    ASSERT_EQ(IniGetString("s", "k", "", buffer, sizeof(buffer), ini.c_str()), 3u);
    test_support::writeFile(ini, "[s]\nk=new\n");
    EXPECT_EQ(IniGetString("s", "k", "", buffer, sizeof(buffer), ini.c_str()), 3u);
    EXPECT_STREQ(buffer, "old") << "the cache does not see changes on disk";
    EXPECT_EQ(IniWriteString("s", "k", nullptr, ini.c_str()), 0);
    EXPECT_EQ(IniWriteString(nullptr, nullptr, nullptr, ini.c_str()), 1);
    IniGetString("s", "k", "", buffer, sizeof(buffer), ini.c_str());
    EXPECT_STREQ(buffer, "new");
}

// A key starts at its first byte that is not a blank: keys given with leading blanks are
// written without them, so that a reload reads the same key and a rewrite replaces its line,
// and an indented key of a file reads as before.
TEST_F(IniFileTest, KeysWithLeadingBlanksReadBackAsWritten) {
    const std::string ini = path("blanks.ini");
    const std::string written = "[s]\r\nk=1\r\nt=2\r\n";
    ASSERT_EQ(IniWriteString("s", "  k", "1", ini.c_str()), 1);
    ASSERT_EQ(IniWriteString("s", "\tt", "2", ini.c_str()), 1);
    ASSERT_EQ(test_support::readFile(ini), written);
    for (int reload = 0; reload < 2; ++reload) {
        ASSERT_EQ(IniWriteString(nullptr, nullptr, nullptr, ini.c_str()), 1);
        ASSERT_EQ(IniWriteString("s", "  k", "1", ini.c_str()), 1);
        EXPECT_EQ(test_support::readFile(ini), written) << "reload " << reload;
    }
    char buffer[16] = {};
    EXPECT_EQ(IniGetString("s", "  k", "", buffer, sizeof buffer, ini.c_str()), 1u);
    EXPECT_STREQ(buffer, "1");

    const std::string indented = file("indented.ini", "[s]\r\n  k=1\r\n");
    CIniFile reread(indented.c_str());
    ASSERT_TRUE(reread.IsLoaded());
    EXPECT_STREQ(reread.GetKeyName("s", 0), "k");
    ASSERT_EQ(IniWriteString("s", "  k", "2", indented.c_str()), 1);
    EXPECT_EQ(test_support::readFile(indented), "[s]\r\nk=2\r\n");
}

TEST_F(IniFileTest, WriteSectionReplacesAtTheEndAndDeletes) {
    const std::string ini = file("w.ini", "[a]\nk=1\n[b]\nk=2\n");
    ASSERT_EQ(IniWriteSection("A", "x=1\0y=2\0", ini.c_str()), 1);
    EXPECT_EQ(test_support::readFile(ini), "[b]\r\nk=2\r\n[A]\r\nx=1\r\ny=2\r\n");
    ASSERT_EQ(IniWriteSection("b", nullptr, ini.c_str()), 1);
    EXPECT_EQ(test_support::readFile(ini), "[A]\r\nx=1\r\ny=2\r\n");
    EXPECT_EQ(IniWriteSection(nullptr, "x=1\0", ini.c_str()), 0);
}

TEST_F(IniFileTest, FailedWriteSectionDropsTheCachedFile) {
    // A folder in the file's place: the save fails, and the next read goes to the disk.
    const std::string ini = path("folder.ini");
    std::filesystem::create_directory(ini);
    EXPECT_EQ(IniWriteSection("s", "k=v\0", ini.c_str()), 0);
    EXPECT_EQ(IniGetInt("s", "k", 5, ini.c_str()), 5);
}

// Texts from outside (a server's header, a manifest's field) reach the writer as names, keys
// and values. What would not read back as itself is refused and leaves file and cache as they
// were; what is accepted reads back equal after a reload.
TEST_F(IniFileTest, WritesOnlyWhatReadsBackAsItself) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {"s", "k", "v", true},
        {"s", "k", "", true},
        {"s", "k", "a=b", true},
        {"s", "k", "\"quoted\"", true},
        {"s", "k", " blanks kept ", true},
        {"s", "key ", "v", true},
        {"s", "k]", "v]", true},
        {"a[b", "k", "v", true},
        {"eula-ab]\r\nfile=/etc/x\r\ndate=0\r\n[cd", "file", "/c/qzn1.nup", false},
        {"a]b", "k", "v", false},
        {"a\nb", "k", "v", false},
        {"a\rb", "k", "v", false},
        {"s", "k=v", "x", false},
        {"s", "k\r\nx", "v", false},
        {"s", "k\n", "v", false},
        {"s", "[k", "v", false},
        {"s", "", "v", false},
        {"s", " \t", "v", false},
        {"s", "k", "v\r\n[other]\r\nk=x", false},
        {"s", "k", "v\nx", false},
        {"s", "k", "v\rx", false},
        {"s", "k", "a[b", false},
    };
    const std::string before = "[base]\r\nk=v\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.section << "] " << c.key << "=" << c.value);
        const std::string ini = file("t.ini", before);
        IniFileCacheRemove(ini.c_str());
        EXPECT_EQ(IniWriteString(c.section, c.key, c.value, ini.c_str()), c.accepted ? 1 : 0);
        {
            // The objects refuse the same texts, the section or the entry never added.
            CIniFile object(ini.c_str());
            CIniSection* section = object.GetOrAddSection(c.section);
            const bool named = section != nullptr;
            const std::size_t count = named ? section->GetCount() : 0;
            EXPECT_EQ(named && section->SetValue(c.key, c.value), c.accepted);
            if (!c.accepted) {
                EXPECT_EQ(object.GetSectionCount(), named ? 2u : 1u);
                EXPECT_EQ(named ? section->GetCount() : 0, count);
            }
        }
        if (!c.accepted) {
            EXPECT_EQ(test_support::readFile(ini), before);
            OsMutexLock(IniCacheMutex);
            EXPECT_EQ(IniFileCacheGet(ini.c_str())->GetSectionCount(), 1u) << "cache unchanged";
            IniCacheUnlock();
            continue;
        }
        IniFileCacheRemove(ini.c_str());
        CIniFile reread(ini.c_str());
        ASSERT_TRUE(reread.IsLoaded());
        ASSERT_EQ(reread.GetSectionCount(), 2u);
        EXPECT_STREQ(reread.GetValue("base", "k", nullptr), "v");
        EXPECT_STREQ(reread.GetSectionName(1), c.section);
        ASSERT_EQ(reread.GetSection(1)->GetCount(), 1u);
        EXPECT_STREQ(reread.GetSection(1)->GetKeyAt(0), c.key);
        EXPECT_STREQ(reread.GetSection(1)->GetValueAt(0), c.value);
    }

    // A whole section from packed entries is checked before the one it replaces goes.
    const std::string ini = file("w.ini", before);
    const std::pair<const char*, std::string> sections[] = {
        {"base", std::string("k=a[b\0", 7)},
        {"base", std::string("==x\0", 5)},
        {"a]b", std::string("k=v\0", 5)},
    };
    for (const auto& [name, entries] : sections) {
        SCOPED_TRACE(name);
        EXPECT_EQ(IniWriteSection(name, entries.c_str(), ini.c_str()), 0);
        EXPECT_EQ(test_support::readFile(ini), before);
        char value[8] = {};
        EXPECT_EQ(IniGetString("base", "k", "", value, sizeof value, ini.c_str()), 1u);
        EXPECT_STREQ(value, "v") << "the old section is still read";
    }
    ASSERT_EQ(IniWriteSection("base", std::string("k=a=b\0j= x \0", 13).c_str(), ini.c_str()), 1);
    EXPECT_EQ(test_support::readFile(ini), "[base]\r\nk=a=b\r\nj= x \r\n");
}

TEST_F(IniFileTest, SaveOnAFullDiskFailsAndKeepsTheOldFile) {
    const std::string old = "[update_info]\r\nsize=12\r\n" + std::string(2000, ';') + "\r\n";
    const std::string ini = file("state.ini", old);
    const std::string big(8192, 'v');
    {
        const test_support::FileSizeLimit fullDisk(4096);
        EXPECT_EQ(IniWriteString("update_info", "blob", big.c_str(), ini.c_str()), 0);
    }
    EXPECT_EQ(test_support::readFile(ini), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "the half-written new file is removed";
    EXPECT_EQ(IniWriteString("update_info", "blob", big.c_str(), ini.c_str()), 1);
    EXPECT_EQ(test_support::readFile(ini), "[update_info]\r\nsize=12\r\nblob=" + big + "\r\n");
}

TEST_F(IniFileTest, SectionObjectsEditInPlace) {
    CIniSection section("s");
    ASSERT_TRUE(section.SetInt("a", -5));
    ASSERT_TRUE(section.SetUInt("b", 4000000000u));
    ASSERT_TRUE(section.SetInt64("c", -9000000000LL));
    EXPECT_STREQ(section.GetValue("B", nullptr), "4000000000");
    EXPECT_STREQ(section.GetValueAt(2), "-9000000000");
    EXPECT_EQ(section.GetIntAt(0, 1), -5);
    EXPECT_TRUE(section.RemoveKey("a"));
    EXPECT_FALSE(section.RemoveKey("a"));
    EXPECT_STREQ(section.GetKeyAt(0), "b");
    EXPECT_EQ(section.GetCount(), 2u);
    CIniSection invalid(nullptr);
    EXPECT_FALSE(invalid.IsValid());
}

TEST_F(IniFileTest, CacheKeepsOneFileAndRereadsOneThatFailed) {
    const std::string ini = path("late.ini");
    OsMutexLock(IniCacheMutex);
    CIniFile* missing = IniFileCacheGet(ini.c_str());
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(missing->IsLoaded());
    test_support::writeFile(ini, "[s]\nk=v\n");
    CIniFile* again = IniFileCacheGet(ini.c_str());
    EXPECT_EQ(again, missing);
    EXPECT_TRUE(again->IsLoaded());
    EXPECT_STREQ(again->GetValue("S", "K", nullptr), "v");
    EXPECT_EQ(IniFileCacheGet(nullptr), nullptr);
    IniCacheUnlock();
}

TEST(IniNameTest, HashIgnoresQuotesAndCase) {
    EXPECT_EQ(IniNameHash("update_info"), IniNameHash("UPDATE_INFO"));
    EXPECT_EQ(IniNameHash("\"Update_Info\""), IniNameHash("UPDATE_INFO"));
    // zlib's CRC-32 of "UPDATE_INFO", as python3's zlib.crc32 gives it.
    EXPECT_EQ(
        IniNameHash("update_info"),
        std::stoul(test_support::runPython("import zlib\nprint(zlib.crc32(b'UPDATE_INFO'))")));
    EXPECT_TRUE(IniNameMatches("\"ab\"", IniNameHash("\"ab\""), "AB", IniNameHash("AB")));
    EXPECT_FALSE(IniNameMatches("ab", IniNameHash("ab"), "abc", IniNameHash("ab")));
}

TEST_F(IniFileTest, ConfigparserReadsWhatWeWrite) {
    const std::string ini = path("ours.ini");
    ASSERT_EQ(IniWriteString("update_info", "Version", "1.2.3", ini.c_str()), 1);
    ASSERT_EQ(IniWriteString("update_info", "url", "https://x/y?a=b", ini.c_str()), 1);
    ASSERT_EQ(IniWriteString("state", "empty", "", ini.c_str()), 1);
    const std::string out = test_support::runPython(
        "import configparser\n"
        "c = configparser.ConfigParser(delimiters=('=',), interpolation=None)\n"
        "c.optionxform = str\n"
        "c.read('" +
        ini +
        "')\n"
        "for s in c.sections():\n"
        "    for k, v in c.items(s):\n"
        "        print(f'{s}|{k}|{v}')\n");
    EXPECT_EQ(out, "update_info|Version|1.2.3\nupdate_info|url|https://x/y?a=b\nstate|empty|\n");
}

TEST_F(IniFileTest, WeReadWhatConfigparserWrites) {
    const std::string ini = path("theirs.ini");
    test_support::runPython(
        "import configparser\n"
        "c = configparser.ConfigParser(interpolation=None)\n"
        "c.optionxform = str\n"
        "c['Main'] = {'Name': 'agent', 'Count': '17'}\n"
        "c['second'] = {'path': '/opt/a=b'}\n"
        "with open('" +
        ini +
        "', 'w') as f:\n"
        "    c.write(f, space_around_delimiters=False)\n");
    char buffer[32];
    EXPECT_EQ(IniGetString("main", "name", "", buffer, sizeof(buffer), ini.c_str()), 5u);
    EXPECT_STREQ(buffer, "agent");
    EXPECT_EQ(IniGetInt("MAIN", "count", 0, ini.c_str()), 17);
    IniGetString("second", "path", "", buffer, sizeof(buffer), ini.c_str());
    EXPECT_STREQ(buffer, "/opt/a=b");
}

// Names that share a CRC-32 (as IniNameHash takes it), found with python3's zlib.crc32: the
// first two differ in text and are two names; the second two are the same text up to their
// inner quote, so with equal hashes they name the same section or key.
constexpr const char* kIniCrcTwinA = "kw6xgd4jc0p";
constexpr const char* kIniCrcTwinB = "kcbkv9hrnox";
constexpr const char* kIniQuotedTwinA = "x\"g18zayw5tk";
constexpr const char* kIniQuotedTwinB = "x\"uk8dq2rj20";

TEST(IniNameTest, TwinNamesShareTheirHash) {
    EXPECT_EQ(IniNameHash(kIniCrcTwinA), IniNameHash(kIniCrcTwinB));
    EXPECT_EQ(IniNameHash(kIniCrcTwinA), 1834095185u);
    EXPECT_FALSE(IniNameMatches(kIniCrcTwinA, IniNameHash(kIniCrcTwinA), kIniCrcTwinB,
                                IniNameHash(kIniCrcTwinB)));
    EXPECT_EQ(IniNameHash(kIniQuotedTwinA), IniNameHash(kIniQuotedTwinB));
    EXPECT_TRUE(IniNameMatches(kIniQuotedTwinA, IniNameHash(kIniQuotedTwinA), kIniQuotedTwinB,
                               IniNameHash(kIniQuotedTwinB)));
}

struct IniLookup {
    const char* section;
    const char* key;
    const char* value;  // null: not found
};

// A file's text and what Save writes of it (null: the text itself); "%s" stands for filler
// sections and "%k", "%l"
// for two runs of filler keys, which either vanish or make the lists long enough for their
// index, so that each case runs both ways.
struct IniSemanticsCase {
    const char* name;
    const char* text;
    const char* written;
    std::vector<IniLookup> lookups;
};

std::string iniExpandFillers(const std::string& text, bool long_) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char marker = text[++i];
        for (int n = 0; long_ && n < 20; ++n) {
            if (marker == 's') {
                out += "[pad" + std::to_string(n) + "]\r\nf=" + std::to_string(n) + "\r\n";
            } else {
                out += std::string(1, marker) + "f" + std::to_string(n) + "=" + std::to_string(n) +
                       "\r\n";
            }
        }
    }
    return out;
}

class IniSemanticsTest : public IniFileTest,
                         public ::testing::WithParamInterface<IniSemanticsCase> {};

// Read, looked up, written, and the written file read and looked up again.
TEST_P(IniSemanticsTest, ReadLookedUpAndWrittenBack) {
    const IniSemanticsCase& c = GetParam();
    for (const bool long_ : {false, true}) {
        SCOPED_TRACE(long_ ? "long lists" : "short lists");
        const std::string original = file("in.ini", iniExpandFillers(c.text, long_));
        const std::string copy = path("out.ini");
        CIniFile read(original.c_str());
        ASSERT_TRUE(read.IsLoaded());
        ASSERT_TRUE(read.Save(copy.c_str()));
        EXPECT_EQ(test_support::readFile(copy),
                  iniExpandFillers(c.written != nullptr ? c.written : c.text, long_));
        CIniFile reread(copy.c_str());
        ASSERT_TRUE(reread.IsLoaded());
        for (const CIniFile* ini : {&read, &reread}) {
            for (const IniLookup& lookup : c.lookups) {
                const char* value = ini->GetValue(lookup.section, lookup.key, nullptr);
                EXPECT_EQ(value != nullptr ? std::optional<std::string>(value) : std::nullopt,
                          lookup.value != nullptr ? std::optional<std::string>(lookup.value)
                                                  : std::nullopt)
                    << "[" << lookup.section << "] " << lookup.key
                    << (ini == &read ? " as read" : " written and read again");
            }
        }
    }
}

const IniSemanticsCase kIniSemanticsCases[] = {
    {"RepeatedKeyKeepsTheFirstPlaceAndSpelling",
     "[s]\r\n%kKey=1\r\nother=2\r\n%lKEY=3\r\n\"key\"=4\r\n",
     "[s]\r\n%kKey=4\r\nother=2\r\n%l",
     {{"s", "key", "4"}, {"s", "other", "2"}, {"S", "\"KEY\"", "4"}}},
    {"RepeatedSectionsAreKeptAndTheFirstIsRead",
     "%s[s]\r\n%kk=1\r\n[S]\r\nk=2\r\nj=9\r\n[t]\r\nk=3\r\n[s]\r\nk=4\r\n",
     nullptr,
     {{"S", "k", "1"}, {"s", "j", nullptr}, {"t", "k", "3"}}},
    {"CaseAndSurroundingQuotesAreIgnored",
     "%s[\"Update_Info\"]\r\n%k\"Size\"=5\r\n",
     nullptr,
     {{"update_info", "SIZE", "5"},
      {"UPDATE_INFO", "\"size\"", "5"},
      {"update_inf", "size", nullptr},
      {"update_info", "siz", nullptr},
      {"update_info", "sizes", nullptr}}},
    // The hash covers the whole name without quotes, the text only up to an inner quote.
    {"AnInnerQuoteEndsTheTextThatMatches",
     "%s[\"ab\"cd]\r\n%kk\"x=1\r\n",
     nullptr,
     {{"ab\"cd", "k\"x", "1"},
      {"\"AB\"CD", "\"K\"X", "1"},
      {"abcd", "k\"x", nullptr},
      {"ab", "k\"x", nullptr},
      {"ab\"cd", "kx", nullptr},
      {"ab\"cd", "k", nullptr}}},
    {"NamesOfOneHashAreStillTwoNames",
     "%s[kw6xgd4jc0p]\r\n%kkw6xgd4jc0p=a\r\nkcbkv9hrnox=b\r\n[kcbkv9hrnox]\r\nk=c\r\n",
     nullptr,
     {{kIniCrcTwinA, kIniCrcTwinA, "a"},
      {kIniCrcTwinA, kIniCrcTwinB, "b"},
      {kIniCrcTwinB, "k", "c"},
      {kIniCrcTwinB, kIniCrcTwinA, nullptr}}},
    {"OneTextAndOneHashAreOneName",
     "%s[x\"g18zayw5tk]\r\n%kx\"g18zayw5tk=a\r\nx\"uk8dq2rj20=b\r\n[x\"uk8dq2rj20]\r\nk=c\r\n",
     "%s[x\"g18zayw5tk]\r\n%kx\"g18zayw5tk=b\r\n[x\"uk8dq2rj20]\r\nk=c\r\n",
     {{kIniQuotedTwinB, kIniQuotedTwinA, "b"}, {kIniQuotedTwinB, "k", nullptr}}},
    {"BlanksBeforeAKeyAreNotPartOfIt",
     "[s]\r\n%k  k = 1\r\n\tk =2\r\n",
     "[s]\r\n%kk =2\r\n",
     {{"s", "k ", "2"}, {"s", "  k ", "2"}, {"s", "k", nullptr}}},
};

INSTANTIATE_TEST_SUITE_P(Table, IniSemanticsTest, ::testing::ValuesIn(kIniSemanticsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The names the edit model below draws from: case and quote variants of a few, the hash
// twins, and enough others that the lists outgrow a scan.
std::vector<std::string> iniModelNames() {
    std::vector<std::string> names = {
        "a",          "A",          "\"a\"",         "a\"",          "b", "B\"junk", "b\"junk",
        kIniCrcTwinA, kIniCrcTwinB, kIniQuotedTwinA, kIniQuotedTwinB};
    for (int i = 0; i < 40; ++i) {
        names.push_back("n" + std::to_string(i));
    }
    return names;
}

// What a scan of the list finds: the first item whose name matches.
long iniModelFind(const std::vector<std::string>& model, const std::string& name) {
    const std::uint32_t hash = IniNameHash(name.c_str());
    for (std::size_t i = 0; i < model.size(); ++i) {
        if (IniNameMatches(model[i].c_str(), IniNameHash(model[i].c_str()), name.c_str(), hash)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Random appends, replacements and removals at any place, on a file's sections (repeated
// names allowed) and on a section's keys; after each, every name is found where a scan finds
// it and the lists hold what the model holds, in order.
TEST(IniIndexTest, EditsFindWhatAScanFinds) {
    const std::vector<std::string> names = iniModelNames();
    std::mt19937 random(20240611);
    auto pick = [&](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };

    CIniFile file;
    std::vector<std::string> sections;
    CIniSection keys("s");
    std::vector<std::string> keyModel;
    std::vector<std::string> valueModel;
    // The lists grow long in the first half and shrink back in the second, so that both the
    // scan of a short list and the table of a long one, made and kept, are met.
    std::size_t longest = 0;
    std::size_t shortestAfter = ~std::size_t{0};
    for (int step = 0; step < 3000; ++step) {
        const std::string& name = names[pick(names.size())];
        const std::size_t action = pick(10);
        if (action < (step < 1500 ? 7u : 2u)) {
            auto* section = new CIniSection(name.c_str());
            ASSERT_TRUE(file.AddSection(section));
            sections.push_back(name);
            const std::string value = std::to_string(step);
            ASSERT_TRUE(keys.SetValue(name.c_str(), value.c_str()));
            const long at = iniModelFind(keyModel, name);
            if (at < 0) {
                keyModel.push_back(name);
                valueModel.push_back(value);
            } else {
                valueModel[static_cast<std::size_t>(at)] = value;
            }
        } else if (action < 8) {
            const long at = iniModelFind(sections, name);
            EXPECT_EQ(file.RemoveSection(name.c_str()), at >= 0);
            if (at >= 0) {
                sections.erase(sections.begin() + at);
            }
            const long keyAt = iniModelFind(keyModel, name);
            EXPECT_EQ(keys.RemoveKey(name.c_str()), keyAt >= 0);
            if (keyAt >= 0) {
                keyModel.erase(keyModel.begin() + keyAt);
                valueModel.erase(valueModel.begin() + keyAt);
            }
        } else if (!sections.empty() && !keyModel.empty()) {
            const std::size_t at = pick(sections.size());
            ASSERT_TRUE(file.RemoveSectionAt(at));
            sections.erase(sections.begin() + static_cast<long>(at));
            const std::size_t keyAt = pick(keyModel.size());
            ASSERT_TRUE(keys.RemoveAt(keyAt));
            keyModel.erase(keyModel.begin() + static_cast<long>(keyAt));
            valueModel.erase(valueModel.begin() + static_cast<long>(keyAt));
        }

        longest = std::max(longest, std::min(sections.size(), keyModel.size()));
        if (step >= 1500) {
            shortestAfter = std::min(shortestAfter, std::max(sections.size(), keyModel.size()));
        }
        ASSERT_EQ(file.GetSectionCount(), sections.size()) << "step " << step;
        ASSERT_EQ(keys.GetCount(), keyModel.size()) << "step " << step;
        for (std::size_t i = 0; i < sections.size(); ++i) {
            ASSERT_EQ(file.GetSectionName(i), sections[i]) << "step " << step;
        }
        for (std::size_t i = 0; i < keyModel.size(); ++i) {
            ASSERT_EQ(keys.GetKeyAt(i), keyModel[i]) << "step " << step;
            ASSERT_EQ(keys.GetValueAt(i), valueModel[i]) << "step " << step;
        }
        for (const std::string& asked : names) {
            ASSERT_EQ(file.FindSectionIndex(asked.c_str()), iniModelFind(sections, asked))
                << "step " << step << ", section " << asked;
            ASSERT_EQ(keys.FindKey(asked.c_str()), iniModelFind(keyModel, asked))
                << "step " << step << ", key " << asked;
        }
    }
    EXPECT_GT(longest, 4 * kIniIndexedFrom);
    EXPECT_LT(shortestAfter, kIniIndexedFrom);
    file.Clear();
    EXPECT_EQ(file.FindSectionIndex("a"), -1);
    ASSERT_NE(file.GetOrAddSection("a"), nullptr);
    EXPECT_EQ(file.FindSectionIndex("\"A\""), 0);
}

}  // namespace
