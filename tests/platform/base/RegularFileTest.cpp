#include "platform/base/RegularFile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/RegularFile_control.h"
#include "support/FifoSupport.h"
#include "support/PythonOracle.h"

namespace {

using platform_base::ReadStatus;
using test_support::TempDir;
using test_support::writeFile;

// Puts the plain reads back however a test ends.
class RegularFile : public ::testing::Test {
protected:
    void TearDown() override { platform_control::setRegularFileReadFault(std::nullopt); }
};

std::string regularFileBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// The blocks readRegularFile hands over, and its summary.
struct ReadBlocks {
    platform_base::ReadSummary summary;
    std::vector<std::string> blocks;

    std::string joined() const {
        std::string all;
        for (const auto& block : blocks) {
            all += block;
        }
        return all;
    }
};

ReadBlocks readBlocksOf(const std::string& path, std::uint64_t maxSize, std::size_t blockSize) {
    ReadBlocks read;
    read.summary = platform_base::readRegularFile(
        path, maxSize, blockSize, [&read](const unsigned char* data, std::size_t length) {
            read.blocks.emplace_back(reinterpret_cast<const char*>(data), length);
        });
    return read;
}

// A listening Unix socket's file at `path`; the socket stays open for the test.
int bindUnixSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

TEST_F(RegularFile, OpensRegularFilesAndLinksToThemOnly) {
    TempDir dir;
    const auto plain = (dir.path() / "plain").string();
    const auto link = (dir.path() / "link").string();
    const auto socketPath = (dir.path() / "socket").string();
    writeFile(plain, "x");
    std::filesystem::create_symlink(plain, link);
    const int socket = bindUnixSocket(socketPath);

    for (const std::string& path : {plain, link}) {
        const int fd = platform_base::openRegularFile(path);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
    }
    for (const std::string& path :
         {dir.path().string(), std::string("/dev/null"), std::string("/dev/zero"), socketPath,
          (dir.path() / "missing").string(), std::string()}) {
        EXPECT_EQ(platform_base::openRegularFile(path), -1) << path;
        EXPECT_EQ(platform_base::readWholeRegularFile(path, 100).status, ReadStatus::notOpened)
            << path;
    }
    ::close(socket);
}

// Without O_NONBLOCK the open of a FIFO for reading waits for a writer, for ever if none
// comes.
TEST_F(RegularFile, OpenOfAFifoReturnsAtOnceWithNothing) {
    TempDir dir;
    const auto fifo = (dir.path() / "fifo").string();
    int fd = 0;
    platform_base::WholeFile whole;
    EXPECT_TRUE(test_support::returnsPromptlyOnFifo(fifo, [&] {
        fd = platform_base::openRegularFile(fifo);
        whole = platform_base::readWholeRegularFile(fifo, platform_base::kNoSizeLimit);
    }));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(whole.status, ReadStatus::notOpened);
    // Nor for writing, which would wait for a reader.
    EXPECT_EQ(platform_base::openRegularFile(fifo, O_WRONLY, 0), -1);
}

TEST_F(RegularFile, OpenTakesTheCallersFlagsAndMode) {
    TempDir dir;
    const auto path = (dir.path() / "made").string();
    const auto link = (dir.path() / "link").string();
    const mode_t mask = ::umask(022);
    int fd = platform_base::openRegularFile(path, O_WRONLY | O_CREAT | O_EXCL, 0640);
    ::umask(mask);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(platform_base::openRegularFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600), -1);

    fd = platform_base::openRegularFile(path, O_WRONLY | O_APPEND, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "de", 2), 2);
    ::close(fd);
    EXPECT_EQ(test_support::readFile(path), "abcde");

    std::filesystem::create_symlink(path, link);
    EXPECT_EQ(platform_base::openRegularFile(link, O_RDONLY | O_NOFOLLOW, 0), -1);
}

// Sizes around the whole-file read size and the empty file.
TEST_F(RegularFile, WholeFileReadGivesEveryByte) {
    TempDir dir;
    for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 300000u}) {
        SCOPED_TRACE(size);
        const auto path = (dir.path() / ("f" + std::to_string(size))).string();
        const std::string bytes = regularFileBytes(size, static_cast<unsigned>(size));
        writeFile(path, bytes);
        const auto whole = platform_base::readWholeRegularFile(path, platform_base::kNoSizeLimit);
        EXPECT_EQ(whole.status, ReadStatus::complete);
        EXPECT_EQ(whole.content, bytes);
        EXPECT_EQ(platform_base::readWholeRegularFile(path, size).content, bytes);  // at the cap
    }
}

TEST_F(RegularFile, BlocksComeInOrderAndNoLargerThanAsked) {
    TempDir dir;
    const auto path = (dir.path() / "f").string();
    const std::string bytes = regularFileBytes(40000, 1);
    writeFile(path, bytes);
    const auto read = readBlocksOf(path, platform_base::kNoSizeLimit, 16384);
    EXPECT_EQ(read.summary.status, ReadStatus::complete);
    EXPECT_EQ(read.summary.sizeAtOpen, 40000u);
    EXPECT_EQ(read.summary.bytesRead, 40000u);
    EXPECT_EQ(read.joined(), bytes);
    for (const auto& block : read.blocks) {
        EXPECT_GT(block.size(), 0u);
        EXPECT_LE(block.size(), 16384u);
    }

    writeFile(path, "abc");
    const auto bytewise = readBlocksOf(path, 3, 0);  // a block size of 0 counts as 1
    EXPECT_EQ(bytewise.summary.status, ReadStatus::complete);
    EXPECT_EQ(bytewise.blocks, (std::vector<std::string>{"a", "b", "c"}));

    writeFile(path, "");
    const auto empty = readBlocksOf(path, 0, 16);
    EXPECT_EQ(empty.summary.status, ReadStatus::complete);
    EXPECT_TRUE(empty.blocks.empty());
}

TEST_F(RegularFile, FileAboveTheCapIsNotRead) {
    TempDir dir;
    const auto path = (dir.path() / "f").string();
    writeFile(path, std::string(101, 'x'));
    const auto read = readBlocksOf(path, 100, 16);
    EXPECT_EQ(read.summary.status, ReadStatus::tooLarge);
    EXPECT_EQ(read.summary.sizeAtOpen, 101u);
    EXPECT_TRUE(read.blocks.empty());
    const auto whole = platform_base::readWholeRegularFile(path, 100);
    EXPECT_EQ(whole.status, ReadStatus::tooLarge);
    EXPECT_EQ(whole.content, "");

    // A sparse file may claim any size; it is refused without a read.
    const auto sparse = (dir.path() / "sparse").string();
    writeFile(sparse, "");
    ASSERT_EQ(::truncate(sparse.c_str(), 1ll << 40), 0);
    EXPECT_EQ(platform_base::readWholeRegularFile(sparse, 1 << 20).status, ReadStatus::tooLarge);
}

// Files of /proc claim a size of 0 and give more: the cap holds against what the reads
// give, as it would for a file that grows while it is read.
TEST_F(RegularFile, CapHoldsAgainstWhatTheReadsGive) {
    const std::string status = "/proc/self/status";
    const auto all = readBlocksOf(status, platform_base::kNoSizeLimit, 64);
    if (all.summary.status == ReadStatus::notOpened) {
        GTEST_SKIP() << status << " cannot be opened here";
    }
    ASSERT_EQ(all.summary.status, ReadStatus::complete);
    EXPECT_EQ(all.summary.sizeAtOpen, 0u);
    ASSERT_GT(all.summary.bytesRead, 100u);

    const auto capped = readBlocksOf(status, 100, 64);
    EXPECT_EQ(capped.summary.status, ReadStatus::tooLarge);
    EXPECT_LE(capped.summary.bytesRead, 100u);  // the block crossing the cap is not handed on
    EXPECT_LE(capped.joined().size(), 100u);
    EXPECT_EQ(platform_base::readWholeRegularFile(status, 100).content, "");
}

TEST_F(RegularFile, ReadFailureIsReportedAndGivesNoContent) {
    TempDir dir;
    const auto path = (dir.path() / "f").string();
    const std::string bytes = regularFileBytes(100000, 2);
    writeFile(path, bytes);

    platform_control::setRegularFileReadFault(platform_control::RegularFileReadFault{20000, EIO});
    const auto failed = readBlocksOf(path, platform_base::kNoSizeLimit, 16384);
    EXPECT_EQ(failed.summary.status, ReadStatus::readFailed);
    EXPECT_EQ(failed.summary.bytesRead, 20000u);
    EXPECT_EQ(failed.joined(), bytes.substr(0, 20000));
    const auto whole = platform_base::readWholeRegularFile(path, platform_base::kNoSizeLimit);
    EXPECT_EQ(whole.status, ReadStatus::readFailed);
    EXPECT_EQ(whole.content, "");

    // A failure on the first read, even of an empty file.
    platform_control::setRegularFileReadFault(platform_control::RegularFileReadFault{0, EACCES});
    writeFile(dir.path() / "empty", "");
    EXPECT_EQ(platform_base::readWholeRegularFile((dir.path() / "empty").string(), 10).status,
              ReadStatus::readFailed);

    // An early end of file is an end of file: the caller compares the byte count with the
    // size at the open.
    platform_control::setRegularFileReadFault(platform_control::RegularFileReadFault{20000, 0});
    const auto cut = readBlocksOf(path, platform_base::kNoSizeLimit, 16384);
    EXPECT_EQ(cut.summary.status, ReadStatus::complete);
    EXPECT_EQ(cut.summary.bytesRead, 20000u);
    EXPECT_EQ(cut.summary.sizeAtOpen, 100000u);

    platform_control::setRegularFileReadFault(std::nullopt);
    EXPECT_EQ(platform_base::readWholeRegularFile(path, platform_base::kNoSizeLimit).content,
              bytes);
}

// /proc/self/mem is a regular file whose read at offset 0, where nothing is mapped, fails
// with EIO: a read error from the kernel, not from the test control.
TEST_F(RegularFile, KernelReadErrorIsReported) {
    const int probe = platform_base::openRegularFile("/proc/self/mem");
    if (probe < 0) {
        GTEST_SKIP() << "/proc/self/mem cannot be opened here";
    }
    ::close(probe);
    const auto whole = platform_base::readWholeRegularFile("/proc/self/mem", 1 << 20);
    EXPECT_EQ(whole.status, ReadStatus::readFailed);
    EXPECT_EQ(whole.content, "");
}

}  // namespace
