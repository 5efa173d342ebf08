#include "legacy/CFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/OsAttrList.h"
#include "legacy/OsTime.h"
#include "legacy/OsXattr.h"
#include "legacy/ScrambledFile.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/RawPacketFormat.h"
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

// Sets both times of the path, to the second.
void setStreamFileTimes(const std::string& path, time_t access, time_t modification) {
    const struct timespec times[2] = {{access, 0}, {modification, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

struct stat streamFileStatus(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

TEST_F(CFileStreamTest, OpenHandleOnAnOpenStreamLeavesItAsItWas) {
    const std::string path = tmp_.addFile("o.bin", "abcdef").string();
    CFileStream stream;
    ASSERT_EQ(stream.Open(path.c_str(), nullptr, 0x10, 0), 0);
    char one = 0;
    ASSERT_EQ(stream.Read(-1, &one, 1), 1);
    EXPECT_EQ(stream.OpenHandle(0xA0), 9005);  // neither truncated nor moved
    EXPECT_EQ(stream.Read(-1, &one, 1), 1);
    EXPECT_EQ(one, 'b');
    EXPECT_EQ(stream.GetSize(), 6);

    // A hint asks for an open, which without access or creation is refused.
    CFileStream hintOnly;
    EXPECT_EQ(hintOnly.Open(path.c_str(), nullptr, 0x1000, 0), 7010);
}

TEST_F(CFileStreamTest, FinalizeOutcomes) {
    struct Case {
        const char* name;
        bool removeFirst;
        std::uint32_t flags;
        int expected;
        bool fileRemains;
    };
    const Case cases[] = {
        {"deleted", false, 0, 0, false},
        {"already gone", true, 0, 0, false},
        {"kept with 0x200", false, 0x200, 9015, true},
        {"kept and gone", true, 0x200, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp_.addFile("fin.bin", "to be wiped").string();
        CFileStream stream;
        ASSERT_EQ(stream.Open(path.c_str(), nullptr, 0x10, 0), 0);
        if (c.removeFirst) {
            bfs::remove(path);
        }
        // An error left from an earlier call must not decide the result.
        OsSetLastError(LastErrorKind::System, ENOENT);
        EXPECT_EQ(stream.Finalize(c.flags), c.expected);
        EXPECT_EQ(bfs::exists(path), c.fileRemains);
        if (c.fileRemains) {
            EXPECT_EQ(bfs::file_size(path), 0u);
        }
        bfs::remove(path);
    }
}

TEST_F(CFileStreamTest, CopyFrom) {
    const std::string content = std::string(300000, 'c') + "end";
    const std::string source = tmp_.addFile("src.bin", content).string();
    struct Case {
        const char* name;
        std::uint32_t flags;
        bool destinationExists;
        int expected;
    };
    const Case cases[] = {
        {"new destination", 0, false, 0},
        {"existing destination kept", 0, true, 5000},
        {"existing destination replaced", 0x100, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = (tmp_.path() / "dst.bin").string();
        bfs::remove(destination);
        if (c.destinationExists) {
            tmp_.addFile("dst.bin", "keep me");
        }
        CFileStream from;
        CFileStream to;
        ASSERT_EQ(from.Open(source.c_str(), nullptr, 0, 0), 0);  // named only
        ASSERT_EQ(to.Open(destination.c_str(), nullptr, 0, 0), 0);
        EXPECT_EQ(from.CopyFrom(&to, c.flags), c.expected);
        EXPECT_EQ(from.Seek(0, 1), -1);  // closed again
        const std::string command = "cmp -s '" + source + "' '" + destination + "'";
        if (c.expected == 0) {
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        } else {
            EXPECT_EQ(streamFileContent(destination), "keep me");
        }
    }

    // A scrambled source copies plain into an open destination, which keeps its position.
    CFileStream scrambled;
    ASSERT_EQ(scrambled.Open(nullptr, nullptr, 0x1B2, 0), 0);
    ASSERT_EQ(scrambled.Write(-1, content.data(), content.size()),
              static_cast<std::int64_t>(content.size()));
    const std::string plainCopy = (tmp_.path() / "plain.bin").string();
    CFileStream to;
    ASSERT_EQ(to.Open(plainCopy.c_str(), nullptr, 0xB0, 0), 0);
    ASSERT_EQ(to.Write(-1, "xy", 2), 2);
    EXPECT_EQ(scrambled.CopyFrom(&to, 0), 0);
    EXPECT_EQ(to.Seek(0, 1), 2);
    EXPECT_EQ(scrambled.Seek(0, 1), static_cast<std::int64_t>(content.size()));
    to.Close();
    EXPECT_EQ(streamFileContent(plainCopy), content);
    EXPECT_EQ(scrambled.CopyFrom(&scrambled, 0x100), 7010);
    EXPECT_EQ(scrambled.CopyFrom(nullptr, 0x100), 7010);
    EXPECT_EQ(scrambled.Finalize(0), 0);
}

TEST_F(CFileStreamTest, KeepsTheAccessTimeAndDeletesOnClose) {
    const std::string path = tmp_.addFile("t.bin", "read me").string();
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        setStreamFileTimes(path, 1000000000, 1100000000);
        CFileStream stream;
        ASSERT_EQ(stream.Open(path.c_str(), nullptr, keep ? 0x810 : 0x10, 0), 0);
        char buffer[8] = {};
        ASSERT_EQ(stream.Read(-1, buffer, sizeof(buffer)), 7);
        // What a read may do on a file system that keeps access times, done for certain.
        const struct timespec touched[2] = {{1200000000, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), touched, 0), 0);
        stream.Close();
        const struct stat status = streamFileStatus(path);
        EXPECT_EQ(status.st_atim.tv_sec, keep ? 1000000000 : 1200000000);
        EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
    }

    CFileStream doomed;
    ASSERT_EQ(doomed.Open(path.c_str(), nullptr, 0x200010, 0), 0);
    EXPECT_TRUE(bfs::exists(path));
    doomed.Close();
    EXPECT_FALSE(bfs::exists(path));
}

TEST_F(CFileStreamTest, MetadataCarriesTheSecurityRecord) {
    const std::string from = tmp_.addFile("m1.bin", "one").string();
    const std::string to = tmp_.addFile("m2.bin", "two").string();
    ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(to.c_str(), 0600), 0);
    setStreamFileTimes(from, 1300000000, 1400000000);

    CFileStream source;
    ASSERT_EQ(source.Open(from.c_str(), nullptr, 0x10, 0), 0);
    std::uint32_t length = 0;
    EXPECT_EQ(source.GetMetadata(nullptr, &length), 7009);
    ASSERT_EQ(length, 48u);
    EXPECT_EQ(source.GetMetadata(nullptr, nullptr), 7010);
    std::string metadata(length, '\0');
    ASSERT_EQ(source.GetMetadata(metadata.data(), &length), 0);
    EXPECT_EQ(hv::loadLe32(metadata.data()), 0x236B0u);
    EXPECT_EQ(hv::loadLe32(metadata.data() + 4), 40u);
    EXPECT_EQ(metadata.substr(8, 4), "UNIX");

    // An unknown attribute first is passed over; the record lands on the closed stream's path.
    std::string withOther(8, '\0');
    hv::storeLe32(withOther.data(), 0x1234);
    hv::storeLe32(withOther.data() + 4, 0);
    withOther += metadata;
    CFileStream target;
    ASSERT_EQ(target.Open(to.c_str(), nullptr, 0, 0), 0);
    EXPECT_EQ(target.SetMetadata(nullptr, 0), 7010);
    ASSERT_EQ(target.SetMetadata(withOther.data(), static_cast<std::uint32_t>(withOther.size())),
              0);
    const struct stat status = streamFileStatus(to);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(status.st_atim.tv_sec, 1300000000);

    std::uint32_t small = 39;
    char record[40];
    EXPECT_EQ(target.GetSecurity(record, &small), -1);
    EXPECT_EQ(OsGetLastError(), 8u);
    EXPECT_EQ(small, 40u);
    CFileStream unnamed;
    EXPECT_EQ(unnamed.GetSecurity(record, &small), -1);
    EXPECT_EQ(OsGetLastError(), 11u);
}

TEST_F(CFileStreamTest, Rename) {
    struct Case {
        const char* name;
        std::uint32_t flags;
        bool targetExists;
        int expected;
    };
    const Case cases[] = {
        {"to a free name", 0, false, 0},
        {"onto an existing file", 0, true, 12003},
        {"replacing an existing file", 1, true, 0},
        {"moving nothing", 0x200, false, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = tmp_.addFile("r1.bin", "moved").string();
        const std::string to = (tmp_.path() / "r2.bin").string();
        bfs::remove(to);
        if (c.targetExists) {
            tmp_.addFile("r2.bin", "there");
        }
        CFileStream stream;
        ASSERT_EQ(stream.Open(from.c_str(), nullptr, 0x10, 0), 0);
        EXPECT_EQ(stream.Rename(to.c_str(), nullptr, c.flags), c.expected);
        const char* name = nullptr;
        stream.GetName(&name, nullptr);
        EXPECT_EQ(std::string(name), c.expected == 0 ? to : from);
        EXPECT_EQ(bfs::exists(from), c.expected != 0);
        if (c.expected == 0 || c.targetExists) {
            EXPECT_EQ(streamFileContent(to), c.expected == 0 ? "moved" : "there");
        }
        // Still the same file under its new name: it can be opened again.
        EXPECT_EQ(stream.OpenHandle(0x10), 0);
    }
    CFileStream unnamed;
    EXPECT_EQ(unnamed.Rename("x", nullptr, 0), 9006);
    EXPECT_EQ(unnamed.Rename(nullptr, nullptr, 0), 7010);
}

TEST_F(CFileStreamTest, AttributesExistenceAndExtendedAttributes) {
    const std::string path = tmp_.addFile("a[1].bin", "x").string();
    CFileStream stream;
    ASSERT_EQ(stream.Open(path.c_str(), nullptr, 0, 0), 0);
    std::uint32_t kind = 0;
    EXPECT_TRUE(stream.GetAttributes(&kind));
    EXPECT_EQ(kind & kOsFileKindRegular, kOsFileKindRegular);
    EXPECT_TRUE(stream.GetAttributes(nullptr));
    EXPECT_TRUE(stream.SetAttributes(0x20));  // closed and named
    // The brackets make the name a pattern that matches "a1.bin", not itself.
    EXPECT_FALSE(stream.Exists());
    tmp_.addFile("a1.bin", "y");
    EXPECT_TRUE(stream.Exists());

    // tmpfs before Linux 6.6 keeps no user attributes: then the file has none.
    const bool haveXattr = OsXattrSetPath(path.c_str(), "norvs", "1", 1, 0) == 0;
    ASSERT_EQ(stream.OpenHandle(0x10), 0);
    EXPECT_FALSE(stream.SetAttributes(0x20));  // open
    EXPECT_TRUE(stream.GetAttributes(&kind));
    bool has = true;
    EXPECT_TRUE(stream.QueryExtendedAttributes(0, 0, 0, 0, &has));
    EXPECT_FALSE(has);  // not asked for at open
    EXPECT_FALSE(stream.QueryExtendedAttributes(1, 0, 0, 0, &has));
    stream.Close();

    CFileStream asked;
    ASSERT_EQ(asked.Open(path.c_str(), nullptr, 0x410, 0), 0);
    EXPECT_TRUE(asked.QueryExtendedAttributes(0, 0, 0, 0, &has));
    EXPECT_EQ(has, haveXattr);

    CFileStream unnamed;
    EXPECT_FALSE(unnamed.Exists());
    EXPECT_FALSE(unnamed.GetAttributes(&kind));
    EXPECT_FALSE(unnamed.SetAttributes(0));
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
