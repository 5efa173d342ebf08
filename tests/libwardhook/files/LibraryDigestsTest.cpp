#include "libwardhook/files/LibraryDigests.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libwardhook/files/CountedReads.h"
#include "libwardhook/files/DigestTools.h"
#include "libwardhook/macho/MachoWriter.h"
#include "support/CapturedLog.h"
#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

using namespace std::chrono_literals;
using test_support::CountedReads;
using test_support::TempDir;

constexpr std::uint64_t kLibrarySize = 4 * 1024 * 1024;
// What the type check of a library reads, at most.
constexpr std::uint64_t kTypeCheckBytes = 64;

// Five libraries of kLibrarySize, each a header on a sparse file, and the digests of execs
// of them under small limits.
class LibraryDigestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 5; ++i) {
            libraries.push_back((dir.path() / ("lib" + std::to_string(i) + ".dylib")).string());
            ASSERT_TRUE(test_support::writeSparse(libraries.back(), kLibrarySize,
                                                  {{0, test_support::bareImage(6)}}));
        }
    }

    struct Exec {
        std::vector<FileDigests> digests;
        std::vector<std::uint64_t> bytesRead;
        std::string log;
    };
    Exec exec(const LibraryDigestLimits& limits, std::chrono::microseconds delay = 0us) {
        const CountedReads reads;
        CountedReads::slowEveryRead(delay);
        const test_support::CapturedLog log;
        Exec done;
        LibraryDigests digests(*cache, "/bin/app", {true, true}, limits);
        for (const std::string& library : libraries) {
            done.digests.push_back(digests.next(library));
        }
        for (const std::string& library : libraries) {
            done.bytesRead.push_back(CountedReads::bytesOf(library));
        }
        done.log = log.out.str();
        return done;
    }

    TempDir dir;
    std::vector<std::string> libraries;
    FileTypeChecker checker;
    ShaHasher hasher;
    std::unique_ptr<ShasumCache> cache = std::make_unique<ShasumCache>(checker, hasher);
};

// Each bound alone: the libraries before it keep their digests, read once for both; the rest
// get none and are not read past their type check (but for the read under way at the
// deadline); and one warning names the exec, the bound and the first library left out.
TEST_F(LibraryDigestsTest, PastABoundTheRestGetNoDigestsAndOneWarning) {
    struct Case {
        const char* name;
        LibraryDigestLimits limits;
        std::chrono::microseconds delay;  // of every read
        std::size_t hashed;
        std::uint64_t mostReadOfTheFirstLeftOut;
        const char* bound;
    };
    const Case cases[] = {
        {"files", {2, 1ull << 40, 60s}, 0us, 2, kTypeCheckBytes, "after reading the most files"},
        {"bytes",
         {100, 3 * kLibrarySize - 1, 60s},
         0us,
         2,
         kTypeCheckBytes,
         "at the most bytes read"},
        // 5 ms a read, 65 reads a library: the deadline passes in the first, after 21 reads
        // at most.
        {"time", {100, 1ull << 40, 100ms}, 5ms, 0, 21 * 65536 + kTypeCheckBytes, "at its deadline"},
        {"none", {100, 5 * kLibrarySize, 60s}, 0us, 5, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache = std::make_unique<ShasumCache>(checker, hasher);
        const Exec done = exec(c.limits, c.delay);
        for (std::size_t i = 0; i < libraries.size(); ++i) {
            SCOPED_TRACE(libraries[i]);
            if (i < c.hashed) {
                ASSERT_TRUE(done.digests[i].sha1 && done.digests[i].sha256);
                EXPECT_EQ(to_string(*done.digests[i].sha1),
                          test_support::toolDigest("sha1sum", libraries[i]));
                EXPECT_GE(done.bytesRead[i], kLibrarySize);
                EXPECT_LT(done.bytesRead[i], kLibrarySize + kTypeCheckBytes);
            } else {
                EXPECT_FALSE(done.digests[i].any());
                EXPECT_LE(done.bytesRead[i],
                          i == c.hashed ? c.mostReadOfTheFirstLeftOut : kTypeCheckBytes);
            }
        }
        if (c.bound == nullptr) {
            EXPECT_EQ(done.log, "");
            continue;
        }
        const std::string start =
            std::string("warning Library digests of /bin/app stopped ") + c.bound + " (";
        EXPECT_EQ(done.log.substr(0, start.size()), start) << done.log;
        EXPECT_NE(done.log.find(" at " + libraries[c.hashed] +
                                "; the libraries not hashed yet are reported without digests\n"),
                  std::string::npos)
            << done.log;
        EXPECT_EQ(done.log.find('\n'), done.log.size() - 1) << "one warning";
    }
}

// Past the deadline no further library is opened or read, not even for its type check or for
// what the cache holds: on a file system that answers each call slowly, the thousands of
// libraries a walk may list would otherwise hold the engine long after it.
TEST_F(LibraryDigestsTest, PastTheDeadlineNoLibraryIsOpenedOrRead) {
    exec({100, 1ull << 40, 60s});  // every library in the cache
    const CountedReads reads;
    const test_support::CapturedLog log;
    platform_control::startCountingRegularFileOpens();
    LibraryDigests digests(*cache, "/bin/app", {true, true}, {100, 1ull << 40, 20ms});
    for (const std::string& library : libraries) {
        // The first starts the clock; it has passed for the others.
        digests.next(library);
        std::this_thread::sleep_for(25ms);
    }
    const auto opens = platform_control::stopCountingRegularFileOpens();
    EXPECT_EQ(digests.stopped(), DigestBudget::Stop::time);
    for (std::size_t i = 1; i < libraries.size(); ++i) {
        SCOPED_TRACE(libraries[i]);
        EXPECT_EQ(CountedReads::of(libraries[i]).calls, 0u);
        struct stat info {};
        ASSERT_EQ(::stat(libraries[i].c_str(), &info), 0);
        EXPECT_EQ(opens.count({static_cast<std::uint64_t>(info.st_dev),
                               static_cast<std::uint64_t>(info.st_ino)}),
                  0u);
    }
    const std::string warning = log.out.str();
    EXPECT_NE(warning.find("stopped at its deadline"), std::string::npos) << warning;
    EXPECT_NE(warning.find(" at " + libraries[1] + ";"), std::string::npos) << warning;
    EXPECT_EQ(warning.find('\n'), warning.size() - 1) << "one warning";
}

// What the cache answers costs nothing: an exec after one that stopped at a bound answers
// the libraries read then from the cache and reads the others within a budget of its own, and
// a third reads none.
TEST_F(LibraryDigestsTest, DigestsTheCacheAnswersCostNothing) {
    const LibraryDigestLimits limits{100, 3 * kLibrarySize, 60s};
    const Exec first = exec(limits);
    ASSERT_TRUE(first.digests[2].any());
    ASSERT_FALSE(first.digests[3].any());

    const Exec second = exec(limits);
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        SCOPED_TRACE(libraries[i]);
        EXPECT_TRUE(second.digests[i].sha1 && second.digests[i].sha256);
        EXPECT_LT(second.bytesRead[i], (i < 3 ? 0 : kLibrarySize) + kTypeCheckBytes);
    }
    EXPECT_EQ(second.log, "");

    const Exec third = exec(limits);
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        SCOPED_TRACE(libraries[i]);
        EXPECT_TRUE(third.digests[i].sha1 && third.digests[i].sha256);
        EXPECT_LT(third.bytesRead[i], kTypeCheckBytes);
    }
}

}  // namespace
}  // namespace macOS_hips
