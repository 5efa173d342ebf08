// Component records read from a version file that python3's configparser wrote (no blanks
// around "=", as the servers write them), update-file headers, and the version-file extracts.

#include "update/engine/ComponentRecords.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/text/IniFile.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"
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
        {"PICO_one", true, 0, "PICO_one", 2, 0, 0, "module", "", -1, 0, ""},
        {"DRV_x", false, 0, "DRV_x", 0, 0, 0, "", "", 0, 0, ""},
        {"ENG_arm", true, 1, "em002", 3, 3, 4000000000ull, "module", "eng/em002.nup", 3, 0,
         "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
        {"COMP_ms", true, 1, "COMP_ms", 1, 1, (2ull << 32) | 0xFFFFFFFFull, "module", "", -1, 0,
         ""},
        {"COMP_dotted", true, 1, "COMP_dotted", 1, 2, (3ull << 48) | (40000ull << 16) | 7, "module",
         "c.nup", 1, 0, "Second"},
        {"CONTINUOUS_ENG_x", true, 1, "CONTINUOUS_ENG_x", 3, 1, 1, "module", "", -1, 1, ""},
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

}  // namespace
