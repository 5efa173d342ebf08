// Component records read from a version file that python3's configparser wrote (no blanks
// around "=", as the servers write them), update-file headers, and the version-file extracts.

#include "update/engine/ComponentRecords.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/text/IniFile.h"
#include "support/PythonOracle.h"
#include "support/ScopedEnvironment.h"
#include "support/TestPaths.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

namespace fs = std::filesystem;

// Written by configparser from a dict, so the file is what a foreign writer makes of it.
const char* const kVersionFileScript = R"PY(
import configparser, sys
c = configparser.ConfigParser(interpolation=None)
c.optionxform = str
c['LINK_main'] = {'ver': 'upd2.ver', 'category': 'engine', 'build': '9'}
c['PICO_one'] = {'category': 'pico', 'platform': 'x64', 'build': '77', 'type': ''}
c['DRV_x'] = {'category': 'driver', 'build': '5'}
c['ENG_arm'] = {'name': 'em002', 'category': 'engine', 'platform': 'arm64', 'build': '4000000000',
                'baseindex': '3', 'display_name': 'Caf%E9 %u65E5%u672C', 'basepath': 'eng/em002.nup'}
c['COMP_ms'] = {'category': 'component', 'platform': 'winnt64', 'buildMS': '2', 'buildLS': '4294967295'}
c['COMP_dotted'] = {'category': 'component', 'platform': 'arm64', 'version': '3.0.40000.7',
                    'display_name': 'Second', 'file': 'c.nup', 'base': '1'}
c['COMP_third'] = {'category': 'component', 'platform': 'winnt32', 'version': '1.0.0.1'}
c['CONTINUOUS_ENG_x'] = {'category': 'engine', 'platform': 'x64', 'build': '1'}
c['ENG_x64'] = {'name': 'em001', 'category': 'engine', 'platform': 'x64', 'build': '500'}
c['ENG_module'] = {'category': 'engine', 'platform': 'x64', 'module': 'em005', 'build': '6'}
c['ENG_both'] = {'category': 'engine', 'platform': 'x64', 'type': 'em006', 'module': 'em007',
                 'build': '6'}
c.write(open(sys.argv[1], 'w'), space_around_delimiters=False)
)PY";

class ComponentRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir_.path() / "upd.ver").string();
        test_support::writeFile(dir_.path() / "make.py", kVersionFileScript);
        const std::string command = std::string(test_support::kPython) + " '" +
                                    (dir_.path() / "make.py").string() + "' '" + path_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void TearDown() override { IniFileCacheRemove(path_.c_str()); }

    test_support::TempDir dir_;
    std::string path_;
};

TEST_F(ComponentRecordsTest, ReadsEachKindOfSection) {
    struct Case {
        const char* section;
        bool usable;
        std::uint32_t flags;
        const char* name;
        std::int32_t kind;
        std::int32_t platform;
        std::uint64_t build;
        const char* type;
        const char* file;
        std::int32_t base;
        std::int32_t prefix;
        const char* displayName;
    };
    const Case cases[] = {
        {"LINK_main", true, 2, "LINK_main", 0, 0, 0, "", "upd2.ver", 0, 0, ""},
        // Neither "type" nor "module": the type stays empty.
        {"PICO_one", true, 0, "PICO_one", 2, 0, 0, "", "", -1, 0, ""},
        {"DRV_x", false, 0, "DRV_x", 0, 0, 0, "", "", 0, 0, ""},
        {"ENG_arm", true, 1, "em002", 3, 3, 4000000000ull, "", "eng/em002.nup", 3, 0,
         "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
        {"COMP_ms", true, 1, "COMP_ms", 1, 1, (2ull << 32) | 0xFFFFFFFFull, "", "", -1, 0, ""},
        {"COMP_dotted", true, 1, "COMP_dotted", 1, 2, (3ull << 48) | (40000ull << 16) | 7, "",
         "c.nup", 1, 0, "Second"},
        {"CONTINUOUS_ENG_x", true, 1, "CONTINUOUS_ENG_x", 3, 1, 1, "", "", -1, 1, ""},
        // The module named only under "module" is the type; "type" wins when both are there.
        {"ENG_module", true, 1, "ENG_module", 3, 1, 6, "em005", "", -1, 0, ""},
        {"ENG_both", true, 1, "ENG_both", 3, 1, 6, "em006", "", -1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        _COMPONENT_INFO record;
        std::memset(&record, 0x5A, sizeof(record));
        EXPECT_EQ(ReadComponentRecord(path_.c_str(), c.section, &record, false), c.usable);
        EXPECT_STREQ(record.name, c.name);
        EXPECT_EQ(record.categoryKind, c.kind);
        if (!c.usable)
            continue;
        EXPECT_EQ(record.flags, c.flags);
        EXPECT_EQ(record.platform, c.platform);
        EXPECT_EQ(record.build, c.build);
        EXPECT_STREQ(record.type, c.type);
        EXPECT_STREQ(record.file, c.file);
        EXPECT_EQ(record.base, c.base);
        EXPECT_EQ(record.prefixKind, c.prefix);
        EXPECT_STREQ(record.displayName, c.displayName);
    }
}

TEST_F(ComponentRecordsTest, ListsComponentSectionsOrAsksForRoom) {
    std::vector<UpdaterComponentListRecord> records(3);
    std::memset(records.data(), 0x33, 3 * sizeof(records[0]));
    EXPECT_EQ(ListVersionFileComponents(path_.c_str(), records.data(), 2 * sizeof(records[0])), -3);
    const std::vector<char> zero(2 * sizeof(records[0]), 0);
    EXPECT_EQ(std::memcmp(records.data(), zero.data(), zero.size()), 0);

    ASSERT_EQ(ListVersionFileComponents(path_.c_str(), records.data(), 3 * sizeof(records[0])), 3);
    EXPECT_STREQ(records[1].sectionName, "COMP_dotted");
    EXPECT_STREQ(records[1].namePrefix, "COMP");
    EXPECT_STREQ(records[1].displayName, "Second");
    EXPECT_EQ(records[1].platform, 2u);
    EXPECT_EQ(records[1].build, (3ull << 48) | (40000ull << 16) | 7);
    EXPECT_EQ(ListVersionFileComponents((path_ + ".missing").c_str(), nullptr, 0), -1);
}

TEST_F(ComponentRecordsTest, ListsThePreviousVersionFileOfAnInstance) {
    UPDATER_INSTANCE instance;
    std::snprintf(instance.previousVersionFilePath, sizeof(instance.previousVersionFilePath), "%s",
                  path_.c_str());
    std::vector<UpdaterComponentListRecord> records(3);
    EXPECT_EQ(UpdaterListComponents(&instance, records.data(), 3 * sizeof(records[0])), 3);
    EXPECT_STREQ(records[0].sectionName, "COMP_ms");
    std::snprintf(instance.previousVersionFilePath, sizeof(instance.previousVersionFilePath),
                  "%s.missing", path_.c_str());
    EXPECT_EQ(UpdaterListComponents(&instance, records.data(), 3 * sizeof(records[0])), 0x1011);
    EXPECT_EQ(UpdaterListComponents(nullptr, records.data(), 0), 0x3001);
}

TEST_F(ComponentRecordsTest, EngineUpdateIsMissingOrOlder) {
    auto engine = [](const char* name, std::int32_t platform, std::uint64_t build) {
        _COMPONENT_INFO record;
        std::memset(&record, 0, sizeof(record));
        std::snprintf(record.name, sizeof(record.name), "%s", name);
        record.categoryKind = kCategoryEngine;
        record.platform = platform;
        record.build = build;
        return record;
    };
    _COMPONENT_INFO pico = engine("em001", 1, 900);
    pico.categoryKind = kCategoryPico;
    // The version file offers em001 for x64 at 500 and CONTINUOUS_ENG_x only under a prefix.
    const struct {
        const char* what;
        std::vector<_COMPONENT_INFO> installed;
        bool missingOrOlder;
    } cases[] = {
        {"nothing installed", {}, true},
        {"installed older", {engine("em001", 1, 400)}, false},
        {"installed the same", {engine("EM001", 1, 500)}, false},
        {"installed newer", {engine("em001", 1, 600)}, true},
        {"newest of two decides", {engine("em001", 1, 400), engine("em001", 1, 600)}, true},
        {"not offered", {engine("em003", 1, 1)}, true},
        {"offered only prefixed", {engine("CONTINUOUS_ENG_x", 1, 1)}, true},
        {"only another architecture", {engine("em002", 3, 9)}, true},
        {"not an engine", {pico, engine("em001", 1, 400)}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            IsEngineUpdateMissingOrOlder(path_.c_str(), c.installed.data(), c.installed.size()),
            c.missingOrOlder)
            << c.what;
    }
    const _COMPONENT_INFO installed = engine("em001", 1, 400);
    EXPECT_TRUE(IsEngineUpdateMissingOrOlder((path_ + ".missing").c_str(), &installed, 1));
}

TEST(ComponentRecords, KindAndPlatformTables) {
    const struct {
        std::int32_t kind;
        const char* name;
        bool component;
        bool architecture;
        bool componentOrEngine;
    } kinds[] = {{0, nullptr, false, false, false}, {1, "component", true, false, true},
                 {2, "pico", false, false, false},  {3, "engine", false, true, true},
                 {4, "dll", false, true, false},    {5, "dylib", false, true, false},
                 {6, nullptr, false, true, false}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        const auto name = CategoryNameFromKind(k.kind);
        EXPECT_EQ(name.has_value(), k.name != nullptr);
        if (name) {
            EXPECT_EQ(*name, k.name);
            std::string upper(*name);
            for (char& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(CategoryKindFromName(upper), k.kind);
        }
        EXPECT_EQ(IsComponentKind(k.kind), k.component);
        EXPECT_EQ(UsesArchitecture(k.kind), k.architecture);
        EXPECT_EQ(IsComponentOrEngine(k.kind), k.componentOrEngine);
    }
    const char* const architectures[] = {"x86", "x64", "arm", "arm64"};
    for (std::int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ArchitectureName(i), architectures[i]);
        EXPECT_EQ(ArchitectureFromName(architectures[i]), i);
    }
    const char* const windowsPlatforms[] = {"winnt32", "winnt64", "arm64"};
    for (std::int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(WindowsPlatformName(i), windowsPlatforms[i]);
        EXPECT_EQ(WindowsPlatformFromName(windowsPlatforms[i]), i);
    }
    EXPECT_FALSE(ArchitectureName(4));
    EXPECT_FALSE(WindowsPlatformName(3));
    EXPECT_FALSE(ArchitectureFromName("winnt64"));
    EXPECT_FALSE(WindowsPlatformFromName("x64"));
    EXPECT_FALSE(CategoryKindFromName("driver"));
    EXPECT_FALSE(CategoryKindFromName("engine "));
}

TEST(ComponentRecords, RemoveIniSectionTakesALongSectionWhole) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / "lastupd.ver";
    std::string longBody;
    for (int i = 0; longBody.size() < 3000; ++i)
        longBody += "key" + std::to_string(i) + "=v\r\n";
    test_support::writeFile(path, "[FIRST]\r\na=1\r\n[Long]\r\n" + longBody + "[LAST]\r\nz=9\r\n");
    EXPECT_EQ(RemoveIniSection("LONG", path.c_str()), 0u);
    EXPECT_EQ(test_support::readFile(path), "[FIRST]\r\na=1\r\n[LAST]\r\nz=9\r\n");
    EXPECT_EQ(RemoveIniSection("absent", path.c_str()), 0u);
    EXPECT_EQ(RemoveIniSection("x", (dir.path() / "none").c_str()), updater_result::kFileNotFound);
}

// Sections as the ini reader sees them: opened by a "[" anywhere, named in full, quotes and
// case ignored, ended by the next "[", the text ending at a NUL. After the removal the reader
// finds no such section and every other one as before.
TEST(ComponentRecords, RemoveIniSectionRemovesWhatTheReaderReads) {
    const std::string longName(70, 'n');
    const std::string nul(1, '\0');
    struct Case {
        const char* what;
        std::string text;
        std::string section;
        std::string left;
    };
    const Case cases[] = {
        {"header inside a line", "[a]\r\nk=1 [b]\r\nx=2\r\n[c]\r\ny=3\r\n", "b",
         "[a]\r\nk=1 [c]\r\ny=3\r\n"},
        {"bracket in a value ends the section", "[a]\r\nk=v[x]\r\nz=1\r\n[b]\r\n", "a",
         "[x]\r\nz=1\r\n[b]\r\n"},
        {"name longer than 61", "[" + longName.substr(0, 61) + "]\r\nk=1\r\n", longName,
         "[" + longName.substr(0, 61) + "]\r\nk=1\r\n"},
        {"long name in full", "[a]\r\n[" + longName + "]\r\nk=1\r\n", longName, "[a]\r\n"},
        {"after a NUL the reader reads nothing", "[a]\r\nk=1\r\n" + nul + "[b]\r\nx=2\r\n", "b",
         "[a]\r\nk=1\r\n" + nul + "[b]\r\nx=2\r\n"},
        {"quotes and case", "[\"B\"]\r\nx=2\r\n[c]\r\n", "b", "[c]\r\n"},
        {"every copy", "[b]\r\nx=1\r\n[c]\r\ny=3\r\n[B]\r\nx=2\r\n", "b", "[c]\r\ny=3\r\n"},
    };
    test_support::TempDir dir;
    const fs::path path = dir.path() / "lastupd.ver";
    for (const Case& c : cases) {
        test_support::writeFile(path, c.text);
        EXPECT_EQ(RemoveIniSection(c.section.c_str(), path.c_str()), 0u) << c.what;
        EXPECT_EQ(test_support::readFile(path), c.left) << c.what;
        CIniFile reread(path.c_str());
        EXPECT_EQ(reread.FindSection(c.section.c_str()), nullptr) << c.what;
    }
}

TEST(ComponentRecords, ExtractDataSectionMatchesBase64Decoding) {
    test_support::TempDir dir;
    const fs::path ini = dir.path() / "data.ver";
    const fs::path target = dir.path() / "out.bin";
    const fs::path oracle = dir.path() / "oracle.bin";
    std::string encoded;
    {
        std::string bytes;
        for (int i = 0; i < 200; ++i)
            bytes += static_cast<char>(i * 7);
        test_support::writeFile(dir.path() / "raw.bin", bytes);
        const std::string command = "base64 -w 0 '" + (dir.path() / "raw.bin").string() + "' > '" +
                                    (dir.path() / "b64.txt").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        encoded = test_support::readFile(dir.path() / "b64.txt");
    }
    test_support::writeFile(ini, "[BLOB]\r\ndata0000=" + encoded.substr(0, 100) + "\r\ndata0001=" +
                                     encoded.substr(100) + "\r\n[BAD]\r\ndata0000=@@@\r\n");
    ASSERT_EQ(std::system(
                  ("printf %s '" + encoded + "' | base64 -d > '" + oracle.string() + "'").c_str()),
              0);
    EXPECT_EQ(ExtractDataSection("BLOB", target.c_str(), ini.c_str()), 0u);
    EXPECT_EQ(test_support::readFile(target), test_support::readFile(oracle));
    EXPECT_EQ(ExtractDataSection("BAD", target.c_str(), ini.c_str()),
              updater_result::kDecodeFailed);
    IniFileCacheRemove(ini.c_str());
}

TEST(ComponentRecords, DeleteMarkedUpdateFilesAlsoDropsTheRawTwin) {
    test_support::TempDir dir;
    std::vector<_COMPONENT_INFO> records(2);
    std::memset(records.data(), 0, records.size() * sizeof(records[0]));
    const std::string marked = (dir.path() / "em001.nup").string();
    const std::string kept = (dir.path() / "em002.nup").string();
    for (const std::string& name : {marked, marked + ".raw", kept, kept + ".raw"}) {
        test_support::writeFile(name, "x");
    }
    std::snprintf(records[0].file, sizeof(records[0].file), "%s.raw", marked.c_str());
    records[0].flags = 0x1000;
    std::snprintf(records[1].file, sizeof(records[1].file), "%s.raw", kept.c_str());
    records[1].flags = 0x1;
    DeleteMarkedUpdateFiles(records.data(), records.size(), 0x1000);
    EXPECT_FALSE(fs::exists(marked));
    EXPECT_FALSE(fs::exists(marked + ".raw"));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(kept + ".raw"));
}

TEST(ComponentRecords, ReadUpdateFileHeaderReadsTheInfoSection) {
    test_support::TempDir dir;
    const fs::path update = dir.path() / "em009.nup";
    const std::string payload = "abc";
    test_support::writeFile(update, std::string("[update_info]\r\nname=em009\r\ncategory=engine\r\n"
                                                "platform=x64\r\nbuild=712\r\nfilesize=3\r\n"
                                                "[update_data]\r\n\x1a") +
                                        std::string(1, '\0') + payload);
    _COMPONENT_INFO record;
    ASSERT_EQ(ReadUpdateFileHeader(update.c_str(), &record, false, false), 0u);
    EXPECT_STREQ(record.name, "em009");
    EXPECT_EQ(record.flags, kComponentFromUpdateFile | kComponentHasBuild);
    EXPECT_EQ(record.build, 712u);
    EXPECT_STREQ(record.file, update.c_str());
    // The fixture container passes the whole-file size and CRC checks, but its header names
    // no category: not a usable record.
    const std::string fixture = test_support::signedContainerFixturesDir() + "/src/plain.nup";
    EXPECT_EQ(ReadUpdateFileHeader(fixture.c_str(), &record, false, true),
              updater_result::kLoaderFailure);
    EXPECT_EQ(ReadUpdateFileHeader((dir.path() / "none.nup").c_str(), &record, false, false),
              4113u);
}

// Damaged update files whose header was already extracted when the check failed (a payload
// shorter than its size, a wrong checksum): no header file stays in the temporary folder.
TEST(ComponentRecords, ReadUpdateFileHeaderOfADamagedFileLeavesNoTemporaryFile) {
    test_support::TempDir dir;
    const fs::path temporaries = dir.path() / "tmp";
    fs::create_directories(temporaries);
    test_support::ScopedEnvironment environment{{{"TMPDIR", temporaries.string()}}};
    const std::string head = "[update_info]\r\nname=em009\r\ncategory=engine\r\nbuild=7\r\n";
    const std::string marker = std::string("[update_data]\r\n\x1a") + std::string(1, '\0');
    for (const std::string& fields :
         {std::string("filesize=99\r\n"), std::string("filesize=3\r\ncrc=1\r\n")}) {
        const fs::path update = dir.path() / "em009.nup";
        test_support::writeFile(update, head + fields + marker + "abc");
        _COMPONENT_INFO record;
        EXPECT_NE(ReadUpdateFileHeader(update.c_str(), &record, false, true), 0u) << fields;
        EXPECT_TRUE(fs::is_empty(temporaries)) << fields;
    }
}

// Update files written by python3 from the container's description: two headers of one
// engine update, a pico header, a damaged file and a folder that matches the pattern.
const char* const kUpdateFilesScript = R"PY(
import os, sys, zlib
out = sys.argv[1]
marker = b"[update_data]\r\n\x1a\x00"
payload = b"payload"
def nup(name, fields):
    head = b"[update_info]\r\n" + b"".join(b"%s=%s\r\n" % kv for kv in fields)
    head += b"filesize=%d\r\ncrc=%d\r\n" % (len(payload), zlib.crc32(payload))
    open(os.path.join(out, name), "wb").write(head + marker + payload)
engine = [(b"name", b"em001"), (b"category", b"engine"), (b"platform", b"x64"), (b"build", b"10")]
nup("a.nup", engine)
nup("b.nup", engine)
nup("c.nup", [(b"category", b"pico"), (b"size", b"77")])
open(os.path.join(out, "d.nup"), "wb").write(b"[update_info]\r\nname=cut")
os.mkdir(os.path.join(out, "sub.nup"))
nup("e.txt", engine)
)PY";

TEST(ComponentRecords, ReadUpdateFileHeadersOfAFolder) {
    test_support::TempDir dir;
    const fs::path folder = dir.path() / "updfiles";
    fs::create_directories(folder);
    test_support::writeFile(dir.path() / "make.py", kUpdateFilesScript);
    ASSERT_EQ(std::system((std::string(test_support::kPython) + " '" +
                           (dir.path() / "make.py").string() + "' '" + folder.string() + "'")
                              .c_str()),
              0);
    std::vector<_COMPONENT_INFO> list(1);
    std::memset(list.data(), 0, sizeof(list[0]));
    // Engines only, known ones skipped: b.nup repeats a.nup.
    EXPECT_EQ(
        ReadUpdateFileHeaders(folder.c_str(), list, 1, 0x100, true, true, "*.nup", false, false),
        1u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].flags, 0x100u | kComponentFromUpdateFile | kComponentHasBuild);
    EXPECT_EQ(list[1].file, (folder / "a.nup").string());
    EXPECT_EQ(list[1].size, static_cast<std::int32_t>(fs::file_size(folder / "a.nup")));
    EXPECT_FALSE(fs::exists(folder / "d.nup"));
    EXPECT_TRUE(fs::exists(folder / "c.nup"));

    EXPECT_EQ(
        ReadUpdateFileHeaders(folder.c_str(), list, 2, 0, false, false, "*.nup", false, false), 3u);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[3].file, (folder / "b.nup").string());
    EXPECT_EQ(list[4].categoryKind, kCategoryPico);
    EXPECT_EQ(list[4].size, 77);
}

}  // namespace
