#include "libwardhook/macho/FileIO.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libwardhook/macho/CountedWalkCalls.h"
#include "libwardhook/macho/MachoFixtures.h"

namespace macOS_hips {
namespace {

using test_support::CountedWalkCalls;
using test_support::TempDir;
using test_support::writeFile;

constexpr std::size_t kBlock = FileIO::kBlockSize;

// Three blocks and a hundred bytes that differ from their neighbours.
std::string fileIoTestBytes() {
    std::string bytes(3 * kBlock + 100, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 % 251);
    }
    return bytes;
}

// Each read gives the file's bytes, however it lies against the buffer, and the budget pays
// exactly what the kernel gave: a read the buffer holds asks nothing of the file.
TEST(FileIO, ReadsTheFileAndPaysWhatTheKernelGave) {
    TempDir dir;
    const auto path = (dir.path() / "bytes").string();
    const std::string bytes = fileIoTestBytes();
    writeFile(path, bytes);
    const struct {
        std::uint64_t at;
        std::size_t size;
        bool ok;
        // The preads the read makes.
        std::size_t reads;
    } cases[] = {
        {0, 8, true, 1},
        {8, 4000, true, 0},
        // Across the end of the buffer: the rest of the first block, then the next block.
        {4000, 200, true, 1},
        // Back into what the buffer holds.
        {4100, 16, true, 0},
        {100, 16, true, 1},
        // A read of a block or more goes past the buffer, what it holds first.
        {4000, 2 * kBlock, true, 1},
        {3 * kBlock + 90, 10, true, 1},
        {3 * kBlock + 90, 11, false, 1},
        {3 * kBlock + 100, 1, false, 1},
        {1ull << 40, 1, false, 1},
    };
    ReadBudget budget{1000, 1 << 20};
    const CountedWalkCalls counted;
    FileIO file(path, &budget);
    std::size_t operations = 0;
    for (const auto& c : cases) {
        const std::size_t before = counted.reads;
        std::string got(c.size, '\0');
        ASSERT_TRUE(file.seek(c.at));
        EXPECT_EQ(file.read(got.data(), got.size()), c.ok) << c.at << " " << c.size;
        if (c.ok) {
            EXPECT_EQ(got, bytes.substr(c.at, c.size)) << c.at << " " << c.size;
            EXPECT_EQ(file.tell(), c.at + c.size);
            ++operations;
        }
        operations += 2;
        EXPECT_EQ(counted.reads - before, c.reads) << c.at << " " << c.size;
    }
    EXPECT_FALSE(budget.spent);
    EXPECT_EQ(budget.bytes, (1u << 20) - counted.bytesRead);
    EXPECT_EQ(budget.calls, 1000 - operations - counted.reads);
}

// A read the budget cannot pay for, or one after the deadline, fails without a pread; a read
// into the buffer asks for no more than the budget has left.
TEST(FileIO, ReadsStopAtTheBudgetAndTheDeadline) {
    TempDir dir;
    const auto path = (dir.path() / "bytes").string();
    writeFile(path, fileIoTestBytes());
    const struct {
        const char* what;
        ReadBudget budget;
        std::uint64_t at;
        std::size_t size;
        bool ok;
        std::uint64_t bytesRead;
        bool late;
    } cases[] = {
        {"the block", {10, 5000}, 0, 8, true, kBlock, false},
        {"what is left", {10, 100}, 0, 8, true, 100, false},
        {"too little left", {10, 100}, 0, 101, false, 0, false},
        {"a long read", {10, 2 * kBlock - 1}, 0, 2 * kBlock, false, 0, false},
        {"no call left for the pread", {2, 5000}, 0, 8, false, 0, false},
        {"the deadline", {10, 5000, false, {}, WalkClock::time_point()}, 0, 8, false, 0, true},
    };
    for (auto c : cases) {
        const CountedWalkCalls counted;
        FileIO file(path, &c.budget);
        std::string got(c.size, '\0');
        ASSERT_TRUE(file.seek(c.at));
        EXPECT_EQ(file.read(got.data(), got.size()), c.ok) << c.what;
        EXPECT_EQ(counted.bytesRead, c.bytesRead) << c.what;
        EXPECT_EQ(c.budget.spent, !c.ok) << c.what;
        EXPECT_EQ(c.budget.late, c.late) << c.what;
    }
}

}  // namespace
}  // namespace macOS_hips
