#include "legacy/CFileStream.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/OsAttrList.h"
#include "legacy/OsTime.h"
#include "legacy/ScrambledFile.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"
#include "support/FileTestSupport.h"

namespace bfs = boost::filesystem;

namespace {

std::string streamFileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CFileStreamTest : public ::testing::Test {
protected:
    void SetUp() override { SetScrambleConstants({0x3C, 0x91}); }
    test_support::TempFolder tmp_;
};

TEST_F(CFileStreamTest, ScrambledTemporaryFileReadsBackPlain) {
    const std::string plain = std::string("plain text\0\xff\x80", 14) + std::string(70000, 'q');
    CFileStream stream;
    ASSERT_EQ(stream.Open(nullptr, nullptr, 0x1B0 | 0x2, 0), 0);
    const char* name = nullptr;
    const void* attributes = nullptr;
    ASSERT_TRUE(stream.GetName(&name, &attributes));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(bfs::path(name).filename().string().rfind("QZN.", 0), 0u) << name;
    EXPECT_TRUE(OsAttrListContains(attributes, kOsAttrEncodedContent));

    const std::string copy = plain;
    ASSERT_EQ(stream.Write(-1, copy.data(), copy.size()), static_cast<std::int64_t>(copy.size()));
    EXPECT_EQ(copy, plain);  // the caller's buffer is left alone
    stream.Flush();
    EXPECT_EQ(stream.GetSize(), static_cast<std::int64_t>(plain.size()));

    // On disk every byte is (b ^ X) + A; through the stream it is plain again.
    std::string expected = plain;
    for (char& c : expected) {
        c = static_cast<char>(((static_cast<unsigned char>(c) ^ 0x3C) + 0x91) & 0xFF);
    }
    EXPECT_EQ(streamFileContent(name), expected);
    std::string back(plain.size(), '\0');
    ASSERT_EQ(stream.Read(0, back.data(), back.size()), static_cast<std::int64_t>(back.size()));
    EXPECT_EQ(back, plain);

    // The scrambled-file reader undoes the same form.
    ScrambledFile* reader = ScrambledFileOpen(name, kEncodedContentDescriptor, 1, 3);
    ASSERT_NE(reader, nullptr);
    std::string viaReader(20, '\0');
    ASSERT_EQ(ScrambledFileSeek(reader, 2, 0), 2);
    ASSERT_EQ(ScrambledFileRead(reader, viaReader.data(), viaReader.size()), 20);
    EXPECT_EQ(viaReader, plain.substr(2, 20));
    EXPECT_EQ(ScrambledFileClose(reader), 0);

    const std::string path = name;
    EXPECT_EQ(stream.Finalize(0), 0);
    EXPECT_FALSE(bfs::exists(path));
}

TEST_F(CFileStreamTest, ReadsWritesAtOffsetsAndTruncatesWithAnEmptyWrite) {
    const std::string path = tmp_.addFile("f.bin", "0123456789").string();
    CFileStream stream;
    ASSERT_EQ(stream.Open(path.c_str(), nullptr, 0x30, 0), 0);
    EXPECT_EQ(stream.OpenHandle(0x10), 9005);
    char two[2] = {};
    EXPECT_EQ(stream.Read(3, two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "34");
    EXPECT_EQ(stream.Seek(0, 1), 5);
    EXPECT_EQ(stream.Write(-1, "ab", 2), 2);  // a write right after a read
    EXPECT_EQ(stream.Read(-1, two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "78");
    EXPECT_EQ(stream.Write(4, nullptr, 0), 0);
    EXPECT_EQ(stream.Seek(0, 1), 4);
    EXPECT_EQ(stream.GetSize(), 4);
    EXPECT_EQ(stream.Write(-1, "Z", 1), 1);
    stream.Close();
    EXPECT_EQ(streamFileContent(path), "0123Z");
    EXPECT_EQ(stream.GetSize(), 5);  // by name while closed
    EXPECT_EQ(stream.Seek(0, 0), -1);

    CFileStream missing;
    EXPECT_EQ(missing.Open((tmp_.path() / "none").string().c_str(), nullptr, 0x5010, 0), 9010);
}

TEST_F(CFileStreamTest, IdentityGuardsReopenAndFinalize) {
    const std::string path = tmp_.addFile("g.bin", "first").string();
    CFileStream stream;
    ASSERT_EQ(stream.Open(path.c_str(), nullptr, 0x10, 0), 0);
    stream.Close();
    bfs::rename(path, path + ".old");  // kept, so the new file cannot reuse its inode
    tmp_.addFile("g.bin", "second");
    EXPECT_EQ(stream.OpenHandle(0x10), 9016);
    // Finalize neither empties nor deletes the file that took the old one's place.
    EXPECT_NE(stream.Finalize(0), 0);
    EXPECT_EQ(streamFileContent(path), "second");

    CFileStream gone;
    const std::string other = tmp_.addFile("h.bin", "x").string();
    ASSERT_EQ(gone.Open(other.c_str(), nullptr, 0x10, 0), 0);
    bfs::remove(other);
    EXPECT_EQ(gone.Finalize(0), 0);
}

TEST(OsHelpersTest, TimesStatAndTemporaryNames) {
    EXPECT_EQ(FileTimeToUnixTime(116444736000000000ull), 0);
    EXPECT_EQ(UnixTimeToFileTime(0), 116444736000000000ull);
    EXPECT_LE(FileTimeToUnixTime(OsGetSystemTimeAsFileTime()) - OsTime(), 1);
    OsBrokenDownTime local{};
    ASSERT_EQ(UnixTimeToLocalTime(0, &local), 0);

    test_support::TempFolder tmp;
    const auto file = tmp.addFile("x", "12345");
    ::chmod(file.c_str(), 0755);
    std::uint64_t size = 0;
    std::uint32_t kind = 0;
    ASSERT_EQ(OsStatPath(file.c_str(), nullptr, nullptr, &size, &kind), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(kind, kOsFileKindRegular | kOsFileKindExecutable);
    ASSERT_EQ(OsStatPath(tmp.path().c_str(), nullptr, nullptr, nullptr, &kind), 0);
    EXPECT_EQ(kind & kOsFileKindDirectory, kOsFileKindDirectory);
    EXPECT_EQ(OsStatPath((tmp.path() / "none").c_str(), nullptr, nullptr, nullptr, nullptr), -1);

    // Dispositions: create new refuses an existing file; create or truncate empties it.
    EXPECT_EQ(OsFileOpen(file.c_str(), nullptr, 3, 1), nullptr);
    OsFile* truncated = OsFileOpen(file.c_str(), nullptr, 3, 2);
    ASSERT_NE(truncated, nullptr);
    EXPECT_EQ(OsFileGetSize(truncated), 0);
    OsFileClose(truncated);
    const auto created = tmp.path() / "new";
    OsFile* fresh = OsFileOpen(created.c_str(), nullptr, 2, 4);
    ASSERT_NE(fresh, nullptr);
    OsFileClose(fresh);
    EXPECT_EQ(bfs::status(created).permissions(), bfs::owner_read | bfs::owner_write);
}

}  // namespace
