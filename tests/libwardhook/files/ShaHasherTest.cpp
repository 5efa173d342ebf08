#include "libwardhook/files/ShaHasher.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "libwardhook/files/CountedReads.h"
#include "libwardhook/files/DigestTools.h"
#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;
using test_support::CountedReads;
using test_support::TempDir;
using test_support::toolDigest;
using test_support::writeFile;

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// Sizes around the read size and the hash block sizes, and the empty file.
TEST(ShaHasher, DigestsEqualCoreutils) {
    TempDir dir;
    ShaHasher hasher;
    for (const std::size_t size :
         {0u, 1u, 55u, 64u, 1023u, 1024u, 1025u, 65535u, 65536u, 65537u, 300000u}) {
        SCOPED_TRACE(size);
        const std::string path = (dir.path() / ("f" + std::to_string(size))).string();
        writeFile(path, randomBytes(size, static_cast<unsigned>(size)));
        const auto sha1 = hasher.hash_sha1(path, nullptr);
        const auto sha256 = hasher.hash_sha256(path, nullptr);
        ASSERT_TRUE(sha1);
        ASSERT_TRUE(sha256);
        EXPECT_EQ(to_string(*sha1), toolDigest("sha1sum", path));
        EXPECT_EQ(to_string(*sha256), toolDigest("sha256sum", path));
    }
}

TEST(ShaHasher, HashesAGivenHandleFromItsStartAndIgnoresThePath) {
    TempDir dir;
    const std::string path = (dir.path() / "f").string();
    writeFile(path, randomBytes(5000, 7));
    ShaHasher hasher;
    const StreamHandle stream = open_input_file(path);
    ASSERT_TRUE(stream->good());
    const auto first = hasher.hash_sha256("/no/such/path", stream);
    const auto second = hasher.hash_sha256("/no/such/path", stream);  // read again from 0
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(to_string(*first), toolDigest("sha256sum", path));
    EXPECT_EQ(to_string(*hasher.hash_sha1("", stream)), toolDigest("sha1sum", path));
}

// A path chosen by a watched process may name a FIFO or a device: reading either would
// hold the event thread for ever (no writer ever comes, /dev/zero never ends).
TEST(ShaHasher, NoDigestForAnythingButARegularFile) {
    TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (dir.path() / "link").string();
    writeFile(dir.path() / "target", "content");
    std::filesystem::create_symlink(dir.path() / "target", link);

    ShaHasher hasher;
    for (const std::string& path :
         {fifo, std::string("/dev/zero"), std::string("/dev/null"), dir.path().string(),
          (dir.path() / "missing").string(), std::string()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(hasher.hash_sha1(path, nullptr));
        EXPECT_FALSE(hasher.hash_sha256(path, nullptr));
    }
    // A link to a regular file is followed.
    EXPECT_EQ(to_string(*hasher.hash_sha256(link, nullptr)), toolDigest("sha256sum", link));
}

TEST(ShaHasher, FilesAboveTheSizeLimitGetNoDigest) {
    TempDir dir;
    const std::string at = (dir.path() / "at").string();
    const std::string over = (dir.path() / "over").string();
    writeFile(at, std::string(100, 'x'));
    writeFile(over, std::string(101, 'x'));
    ShaHasher hasher(100);
    EXPECT_TRUE(hasher.hash_sha1(at, nullptr));
    EXPECT_FALSE(hasher.hash_sha1(over, nullptr));
    EXPECT_FALSE(hasher.hash_sha256(over, nullptr));
}

// Both digests from the same reads: every byte of the file read once, not once per digest.
TEST(ShaHasher, BothDigestsComeFromOneRead) {
    TempDir dir;
    const std::string path = (dir.path() / "f").string();
    writeFile(path, randomBytes(300000, 11));
    ShaHasher hasher;
    const CountedReads reads;
    const FileDigests both = hasher.hash(path, nullptr, {true, true}, nullptr);
    ASSERT_TRUE(both.sha1 && both.sha256);
    EXPECT_EQ(to_string(*both.sha1), toolDigest("sha1sum", path));
    EXPECT_EQ(to_string(*both.sha256), toolDigest("sha256sum", path));
    EXPECT_EQ(CountedReads::bytesOf(path), 300000u);
    const FileDigests one = hasher.hash(path, nullptr, {false, true}, nullptr);
    EXPECT_FALSE(one.sha1);
    EXPECT_EQ(one.sha256, both.sha256);
}

// A budget shared by several files: what the reads gave is taken from it, and a file that
// would go past it is not read at all, or no further once the deadline has passed.
TEST(ShaHasher, ABudgetTakesWhatIsReadAndRefusesWhatWouldGoPastIt) {
    constexpr std::uint64_t kSize = 200000;  // four reads of 64 KiB and the one at the end
    using Stop = DigestBudget::Stop;
    struct Case {
        const char* name;
        std::uint64_t files;
        std::int64_t bytesOverSize;
        std::chrono::milliseconds deadline;  // from now
        std::chrono::microseconds delay;     // of every read
        bool digest;
        Stop stop;
        std::uint64_t mostBytesRead;
    };
    const Case cases[] = {
        {"roomy", 3, 1000, 60s, 0us, true, Stop::none, kSize},
        {"exactly the bytes", 1, 0, 60s, 0us, true, Stop::none, kSize},
        {"no file left", 0, 1000, 60s, 0us, false, Stop::files, 0},
        {"one byte short", 3, -1, 60s, 0us, false, Stop::bytes, 0},
        {"deadline passed", 3, 1000, -1ms, 0us, false, Stop::time, 0},
        // 30 ms a read: the deadline passes after the second.
        {"slow reads", 3, 1000, 45ms, 30ms, false, Stop::time, 2 * 65536},
    };
    TempDir dir;
    const std::string path = (dir.path() / "f").string();
    writeFile(path, randomBytes(kSize, 5));
    ShaHasher hasher;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CountedReads reads;
        CountedReads::slowEveryRead(c.delay);
        DigestBudget budget;
        budget.files = c.files;
        budget.bytes =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(kSize) + c.bytesOverSize);
        budget.deadline = std::chrono::steady_clock::now() + c.deadline;
        const DigestBudget before = budget;
        const FileDigests digests = hasher.hash(path, nullptr, {true, true}, &budget);
        EXPECT_EQ(budget.stopped, c.stop);
        const std::uint64_t read = CountedReads::bytesOf(path);
        EXPECT_LE(read, c.mostBytesRead);
        if (c.digest) {
            ASSERT_TRUE(digests.sha1 && digests.sha256);
            EXPECT_EQ(to_string(*digests.sha256), toolDigest("sha256sum", path));
            EXPECT_EQ(read, kSize);
            EXPECT_EQ(budget.files, before.files - 1);
            EXPECT_EQ(budget.bytes, before.bytes - kSize);
        } else {
            EXPECT_FALSE(digests.sha1 || digests.sha256);
        }
        // A budget once stopped reads nothing more.
        const std::uint64_t stoppedAt = CountedReads::bytesOf(path);
        if (budget.stopped != Stop::none) {
            budget.files = 3;
            budget.bytes = kSize * 2;
            EXPECT_FALSE(hasher.hash(path, nullptr, {true, false}, &budget).any());
            EXPECT_EQ(CountedReads::bytesOf(path), stoppedAt);
        }
    }
}

TEST(ShaHasher, ToStringIsLowerCaseHexInByteOrder) {
    Sha1Digest sha1;
    sha1.fill(0xAB);
    EXPECT_EQ(to_string(sha1), "abababababababababababababababababababab");
    Sha256Digest sha256{};
    for (std::size_t i = 0; i < sha256.size(); ++i) {
        sha256[i] = static_cast<std::uint8_t>(i * 8);
    }
    EXPECT_EQ(to_string(sha256),
              "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
}

}  // namespace
}  // namespace macOS_hips
