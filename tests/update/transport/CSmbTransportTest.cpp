#include "update/transport/CSmbTransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "libwardhook/tutils/CBuffer.h"
#include "support/FifoSupport.h"
#include "support/PythonOracle.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/transport/UpdateTransportTestSupport.h"

namespace {

using update_transport_test::CallbackLog;
using update_transport_test::transportSettings;

class FileShareCopy : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    test_support::TempDir dir_;
    CallbackLog log_;
    UPDATER_SETTINGS settings_ = transportSettings(&log_);
    CSmbTransport transport_;
};

TEST_F(FileShareCopy, CopiesIntoAFileReportingProgressTwice) {
    test_support::writeFile(dir_.path() / "module.dat", std::string(1001, 'm'));
    EXPECT_EQ(transport_.Download(&settings_, path("module.dat").c_str(), path("copy.dat").c_str(),
                                  -1, kUpdaterKindModules, nullptr),
              0U);
    EXPECT_EQ(test_support::readFile(dir_.path() / "copy.dat"), std::string(1001, 'm'));
    EXPECT_EQ(log_.phases, 1);
    EXPECT_EQ(log_.progress, 2);
    EXPECT_EQ(log_.progressBytes, 1001U);
}

TEST_F(FileShareCopy, CopiesIntoABufferReportingProgressOnce) {
    test_support::writeFile(dir_.path() / "module.dat", "0123456789");
    CBuffer buffer;
    EXPECT_EQ(transport_.Download(&settings_, path("module.dat").c_str(), path("unused").c_str(), 0,
                                  kUpdaterKindModules, &buffer),
              0U);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength()),
              "0123456789");
    EXPECT_EQ(log_.phases, 0);
    EXPECT_EQ(log_.progress, 1);
    EXPECT_EQ(log_.progressBytes, 5U);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "unused"));
}

TEST_F(FileShareCopy, RefusesWhatCannotBeCopied) {
    test_support::writeFile(dir_.path() / "empty.dat", "");
    test_support::writeFile(dir_.path() / "module.dat", "data");
    struct Case {
        std::string source;
        std::string target;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"empty.dat", "copy.dat", updater_result::kFileReadFailed},
        {"missing.dat", "copy.dat", updater_result::kFileNotFound},
        {"module.dat", "no-folder/copy.dat", updater_result::kFileOpenFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transport_.Download(&settings_, path(c.source).c_str(), path(c.target).c_str(), 0,
                                      kUpdaterKindModules, nullptr),
                  c.expected)
            << c.source;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "copy.dat"));
}

// The whole source is held in memory: one longer than the caller keeps is refused before
// anything of it is read or written, into a file or a buffer; a sparse file of 4 GiB shows
// that nothing was allocated for it either.
TEST_F(FileShareCopy, ASourceLongerThanTheLimitIsNotRead) {
    test_support::writeFile(dir_.path() / "module.dat", "0123456789");
    test_support::writeFile(dir_.path() / "sparse.dat", "");
    std::filesystem::resize_file(dir_.path() / "sparse.dat", std::uint64_t{4} << 30);
    struct Case {
        const char* source;
        std::uint64_t limit;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"module.dat", 10, 0},
        {"module.dat", 9, updater_result::kModuleFileRefused},
        {"sparse.dat", 1 << 20, updater_result::kModuleFileRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.limit));
        std::filesystem::remove(dir_.path() / "copy.dat");
        log_ = CallbackLog{};
        EXPECT_EQ(transport_.Download(&settings_, path(c.source).c_str(), path("copy.dat").c_str(),
                                      0, kUpdaterKindModules, nullptr, c.limit),
                  c.expected);
        CBuffer buffer;
        EXPECT_EQ(transport_.Download(&settings_, path(c.source).c_str(), nullptr, 0,
                                      kUpdaterKindModules, &buffer, c.limit),
                  c.expected);
        EXPECT_EQ(std::filesystem::exists(dir_.path() / "copy.dat"), c.expected == 0);
        EXPECT_EQ(buffer.GetLength(), c.expected == 0 ? 10U : 0U);
        if (c.expected != 0) {
            EXPECT_EQ(log_.progress, 0);
        }
    }
}

// A source path may come from a folder repository's version file: the open must not wait for
// a FIFO's writer with the engine's lock held, and only a regular file is copied.
TEST_F(FileShareCopy, CopiesRegularFilesOnlyAndNeverWaitsOnAFifo) {
    std::filesystem::create_directories(dir_.path() / "folder.dat");
    for (const std::string& source : {path("folder.dat"), std::string("/dev/null")}) {
        CBuffer buffer;
        EXPECT_EQ(transport_.Download(&settings_, source.c_str(), path("copy.dat").c_str(), 0,
                                      kUpdaterKindModules, nullptr),
                  updater_result::kUnexpectedReply)
            << source;
        EXPECT_EQ(transport_.Download(&settings_, source.c_str(), nullptr, 0, kUpdaterKindModules,
                                      &buffer),
                  updater_result::kUnexpectedReply)
            << source;
        EXPECT_EQ(buffer.GetLength(), 0U);
    }
    std::uint32_t result = 0;
    EXPECT_TRUE(test_support::returnsPromptlyOnFifo(path("fifo.dat"), [&] {
        result = transport_.Download(&settings_, path("fifo.dat").c_str(), path("copy.dat").c_str(),
                                     0, kUpdaterKindModules, nullptr);
    }));
    EXPECT_EQ(result, updater_result::kUnexpectedReply);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "copy.dat"));
    // Nothing was read, so nothing was reported either.
    EXPECT_EQ(log_.progress, 0);
}

// A share's version file may name "/dev/fd/<n>": that is no file of the share but a descriptor
// the engine holds, and copying it would hand out the file and move the holder's offset.
TEST_F(FileShareCopy, ADescriptorPathIsNotFound) {
    test_support::writeFile(dir_.path() / "held.dat", "0123456789abcdefghijklm");
    const int held = ::open(path("held.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::lseek(held, 10, SEEK_SET), 10);
    const std::string n = std::to_string(held);
    // Every spelling the kernel reads as the descriptor folder.
    for (const std::string& source :
         {"/dev/fd/" + n, "/dev//fd/" + n, "/dev/./fd/" + n, "//dev/fd//" + n,
          "/tmp/../dev/fd/" + n, "/../dev/fd/" + n, std::string("/dev/stdin")}) {
        SCOPED_TRACE(source);
        CBuffer buffer;
        EXPECT_EQ(transport_.Download(&settings_, source.c_str(), path("copy.dat").c_str(), 0,
                                      kUpdaterKindModules, nullptr),
                  updater_result::kFileNotFound);
        EXPECT_EQ(transport_.Download(&settings_, source.c_str(), nullptr, 0, kUpdaterKindModules,
                                      &buffer),
                  updater_result::kFileNotFound);
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "copy.dat"));
        EXPECT_EQ(buffer.GetLength(), 0U);
        EXPECT_EQ(log_.progress, 0);
        EXPECT_EQ(::lseek(held, 0, SEEK_CUR), 10);
    }
    // A relative spelling, read below the working folder.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path("/tmp");
    const std::string relative = "../dev/fd/" + n;
    const std::uint32_t relativeResult = transport_.Download(
        &settings_, relative.c_str(), path("copy.dat").c_str(), 0, kUpdaterKindModules, nullptr);
    std::filesystem::current_path(before);
    EXPECT_EQ(relativeResult, updater_result::kFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "copy.dat"));
    // A file whose name only looks like one is still copied.
    std::filesystem::create_directories(dir_.path() / "dev" / "fd");
    test_support::writeFile(dir_.path() / "dev" / "fd" / n, "share");
    EXPECT_EQ(transport_.Download(&settings_, path("dev/fd/" + n).c_str(), path("copy.dat").c_str(),
                                  0, kUpdaterKindModules, nullptr),
              0U);
    EXPECT_EQ(::lseek(held, 0, SEEK_CUR), 10);
    ::close(held);
}

TEST_F(FileShareCopy, AnAbortedCopyAnswersCancelled) {
    test_support::writeFile(dir_.path() / "module.dat", "data");
    transport_.Abort();
    EXPECT_EQ(transport_.Download(nullptr, path("module.dat").c_str(), path("copy.dat").c_str(), 0,
                                  kUpdaterKindModules, nullptr),
              updater_result::kCancelled);
    EXPECT_EQ(transport_.ClearAbort(), 1);
    EXPECT_EQ(transport_.Download(nullptr, path("module.dat").c_str(), path("copy.dat").c_str(), 0,
                                  kUpdaterKindModules, nullptr),
              0U);
}

}  // namespace
