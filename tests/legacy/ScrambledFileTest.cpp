// The scrambled-file form and its file API on real files: the bytes on disk are checked
// against the per-byte rule (b ^ X) + A, read back through the plain OS reads, so that a
// transform that merely undoes itself could not pass.

#include "legacy/ScrambledFile.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/OsAttrList.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsLastError.h"
#include "support/FileTestSupport.h"

namespace bfs = boost::filesystem;

namespace {

constexpr ScrambleConstants kTestScramble{0xC5, 0x3B};

std::string scrambledFileContent(const bfs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string scrambledByRule(std::string text) {
    for (char& c : text) {
        c = static_cast<char>((static_cast<unsigned char>(c) ^ kTestScramble.mask) +
                              kTestScramble.addend);
    }
    return text;
}

// Every byte value, then some text: 300 bytes.
std::string scrambleSample() {
    std::string sample;
    for (int b = 0; b < 256; ++b) {
        sample.push_back(static_cast<char>(b));
    }
    return sample + "the quick brown fox jumps over the lazy dog.";
}

class ScrambledFileTest : public ::testing::Test {
protected:
    void SetUp() override { SetScrambleConstants(kTestScramble); }

    // Opens a file for reading and writing, scrambled or not.
    ScrambledFile* open(const bfs::path& path, bool scrambled, std::uint32_t disposition) {
        return ScrambledFileOpen(path.c_str(), scrambled ? kEncodedContentDescriptor : nullptr, 3,
                                 disposition);
    }

    test_support::TempFolder tmp_;
};

TEST_F(ScrambledFileTest, BufferTransformAtEveryLengthAndAlignment) {
    const std::string sample = scrambleSample();
    alignas(16) std::array<unsigned char, 64> storage{};
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 9u, 31u, 33u, 55u}) {
            unsigned char* bytes = storage.data() + offset;
            std::copy_n(sample.begin() + 40, length, bytes);
            storage[offset + length] = 0xEE;  // the byte after must stay
            ASSERT_EQ(ScrambleBuffer(bytes, length), length);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length),
                      scrambledByRule(sample.substr(40, length)))
                << "offset " << offset << " length " << length;
            ASSERT_EQ(UnscrambleBuffer(bytes, length), length);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length),
                      sample.substr(40, length));
            EXPECT_EQ(storage[offset + length], 0xEE);
        }
    }
}

TEST_F(ScrambledFileTest, WriteScramblesOnDiskAndRestoresTheCallersBuffer) {
    const std::string sample = scrambleSample();
    const bfs::path path = tmp_.path() / "s.bin";
    ScrambledFile* file = open(path, true, kOsCreateNew);
    ASSERT_NE(file, nullptr);
    std::string buffer = sample;
    ASSERT_EQ(ScrambledFileWrite(file, buffer.data(), buffer.size(), false), 300);
    EXPECT_EQ(buffer, sample);
    ASSERT_EQ(ScrambledFileWrite(file, buffer.data(), 10, true), 10);
    EXPECT_EQ(buffer.substr(0, 10), scrambledByRule(sample.substr(0, 10)));
    EXPECT_EQ(buffer.substr(10), sample.substr(10));
    const std::string tail = "tail";
    ASSERT_EQ(ScrambledFileWriteCopy(file, tail.data(), tail.size()), 4);
    EXPECT_EQ(ScrambledFileWriteCopy(file, tail.data(), 0), 0);
    const std::string longText(3000, 'p');
    ASSERT_EQ(ScrambledFilePrintf(file, "%d:%s", 42, longText.c_str()), 2047);
    ASSERT_EQ(ScrambledFileFlush(file), 0);
    EXPECT_EQ(ScrambledFileGetSize(file), 300 + 10 + 4 + 2047);

    const std::string plain =
        sample + sample.substr(0, 10) + tail + "42:" + longText.substr(0, 2044);
    EXPECT_EQ(scrambledFileContent(path), scrambledByRule(plain));
    std::string back(plain.size(), '\0');
    ASSERT_EQ(ScrambledFileSeek(file, 0, 0), 0);
    ASSERT_EQ(ScrambledFileRead(file, back.data(), back.size()),
              static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(back, plain);
    EXPECT_EQ(ScrambledFileTruncate(file, 5), 0);
    EXPECT_EQ(ScrambledFileClose(file), 0);
    EXPECT_EQ(scrambledFileContent(path), scrambledByRule(sample.substr(0, 5)));
    // Obfuscated files stay the owner's alone.
    EXPECT_EQ(bfs::status(path).permissions(), bfs::owner_read | bfs::owner_write);

    // Without the record a file is read and written as it is.
    bool scrambled = true;
    file = ScrambledFileOpenEx(path.c_str(), nullptr, 3, kOsOpenExisting, &scrambled);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(scrambled);
    std::string raw(5, '\0');
    ASSERT_EQ(ScrambledFileRead(file, raw.data(), raw.size()), 5);
    EXPECT_EQ(raw, scrambledByRule(sample.substr(0, 5)));
    std::string head = sample.substr(0, 3);
    ASSERT_EQ(ScrambledFileWrite(file, head.data(), 3, false), 3);
    EXPECT_EQ(ScrambledFileClose(file), 0);
    EXPECT_EQ(scrambledFileContent(path).substr(5), sample.substr(0, 3));

    EXPECT_EQ(ScrambledFileDelete(path.c_str()), 0);
    EXPECT_FALSE(bfs::exists(path));
    EXPECT_EQ(ScrambledFileOpen(path.c_str(), nullptr, 1, kOsOpenExisting), nullptr);
    EXPECT_EQ(ScrambledFileRead(nullptr, raw.data(), 1), -1);
    EXPECT_EQ(OsGetLastError(), 10u);
}

TEST_F(ScrambledFileTest, CopyPathConvertsBetweenForms) {
    const std::string sample = scrambleSample() + std::string(70000, 'z');
    const bfs::path plain = tmp_.addFile("plain.bin", sample);
    const bfs::path target = tmp_.addFile("target.bin", "old content, longer than nothing");
    ASSERT_EQ(
        ScrambledFileCopyPath(plain.c_str(), nullptr, target.c_str(), kEncodedContentDescriptor),
        0);
    EXPECT_EQ(scrambledFileContent(target), scrambledByRule(sample));
    ScrambledFile* reader = ScrambledFileOpen(target.c_str(), kEncodedContentDescriptor, 1, 3);
    ASSERT_NE(reader, nullptr);
    std::string back(sample.size() + 1, '\0');
    EXPECT_EQ(ScrambledFileRead(reader, back.data(), back.size()),
              static_cast<std::int64_t>(sample.size()));
    EXPECT_EQ(back.substr(0, sample.size()), sample);
    ScrambledFileClose(reader);

    // Back to plain into a new file, made for the owner alone.
    const bfs::path again = tmp_.path() / "again.bin";
    ASSERT_EQ(
        ScrambledFileCopyPath(target.c_str(), kEncodedContentDescriptor, again.c_str(), nullptr),
        0);
    EXPECT_EQ(scrambledFileContent(again), sample);
    EXPECT_EQ(bfs::status(again).permissions(), bfs::owner_read | bfs::owner_write);

    const bfs::path empty = tmp_.addFile("empty.bin", "");
    ASSERT_EQ(ScrambledFileCopyPath(empty.c_str(), nullptr, again.c_str(), nullptr), 0);
    EXPECT_EQ(bfs::file_size(again), 0u);

    // A copy onto itself would empty the source before reading it.
    EXPECT_EQ(
        ScrambledFileCopyPath(plain.c_str(), nullptr, plain.c_str(), kEncodedContentDescriptor),
        -1);
    EXPECT_EQ(scrambledFileContent(plain), sample);
    EXPECT_EQ(
        ScrambledFileCopyPath((tmp_.path() / "none").c_str(), nullptr, again.c_str(), nullptr), -1);
}

TEST_F(ScrambledFileTest, ConversionsKeepThePosition) {
    const std::string sample = scrambleSample() + std::string(40000, 'k');
    const bfs::path path = tmp_.addFile("c.bin", sample);
    ScrambledFile* file = open(path, false, kOsOpenExisting);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ScrambledFileSeek(file, 123, 0), 123);
    ASSERT_EQ(ScrambledFileMakeScrambled(file), 0);
    EXPECT_EQ(ScrambledFileSeek(file, 0, 1), 123);
    EXPECT_EQ(scrambledFileContent(path), scrambledByRule(sample));
    // Into the form it has already: the bytes stay.
    ASSERT_EQ(ScrambledFileMakeScrambled(file), 0);
    EXPECT_EQ(scrambledFileContent(path), scrambledByRule(sample));
    char at[4] = {};
    ASSERT_EQ(ScrambledFileRead(file, at, 4), 4);
    EXPECT_EQ(std::string(at, 4), sample.substr(123, 4));

    ASSERT_EQ(ScrambledFileSeek(file, 40001, 0), 40001);
    ASSERT_EQ(ScrambledFileMakePlain(file), 0);
    EXPECT_EQ(ScrambledFileSeek(file, 0, 1), 40001);
    EXPECT_EQ(scrambledFileContent(path), sample);
    ASSERT_EQ(ScrambledFileMakePlain(file), 0);
    EXPECT_EQ(scrambledFileContent(path), sample);
    EXPECT_EQ(ScrambledFileClose(file), 0);
}

TEST_F(ScrambledFileTest, RemoveHead) {
    const std::string sample = scrambleSample();
    const bfs::path path = tmp_.path() / "h.bin";
    ScrambledFile* file = open(path, true, kOsCreateNew);
    ASSERT_NE(file, nullptr);
    std::string buffer = sample;
    ASSERT_EQ(ScrambledFileWrite(file, buffer.data(), buffer.size(), false), 300);

    EXPECT_EQ(ScrambledFileRemoveHead(file, 300), -1);
    EXPECT_EQ(ScrambledFileRemoveHead(file, 301), -1);
    EXPECT_EQ(ScrambledFileRemoveHead(file, 0), 0);
    EXPECT_EQ(ScrambledFileRemoveHead(nullptr, 1), -1);
    EXPECT_EQ(ScrambledFileGetSize(file), 300);

    // From the end the position falls to the new size; before it, it stays.
    ASSERT_EQ(ScrambledFileRemoveHead(file, 100), 0);
    EXPECT_EQ(ScrambledFileSeek(file, 0, 1), 200);
    EXPECT_EQ(ScrambledFileGetSize(file), 200);
    ASSERT_EQ(ScrambledFileSeek(file, 50, 0), 50);
    ASSERT_EQ(ScrambledFileRemoveHead(file, 199), 0);
    EXPECT_EQ(ScrambledFileSeek(file, 0, 1), 1);
    EXPECT_EQ(ScrambledFileClose(file), 0);
    EXPECT_EQ(scrambledFileContent(path), scrambledByRule(sample.substr(299)));
}

}  // namespace
