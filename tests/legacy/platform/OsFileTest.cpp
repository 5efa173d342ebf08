/*
 * Checks the OsFile layer against real files in a temporary folder: which access and creation
 * numbers open a file, what is left on disk afterwards, and which last-error pair a refusal
 * records. The fixture supplies a three-byte file and removes the volume hook after a test, while
 * an owning pointer closes the handles. Failure checks read the last error straight after the
 * failing call, because it is shared state that a later call may overwrite. Lock tests run a
 * separate python3 process as the holder and wait for its marker file before they try the lock
 * themselves.
 */
#include "legacy/platform/OsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/OsFileHelpers.h"
#include "legacy/platform/OsLastError.h"
#include "platform/volfs/volfs_control.h"
#include "support/Eventually.h"
#include "support/FileTestSupport.h"
#include "support/LiveProcessSupport.h"
#include "support/PythonOracle.h"

namespace bfs = boost::filesystem;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The error number sits in the upper 32 bits and the lower half stays zero, so ENOENT (2) gives
// 0x200000000.
std::uint64_t errnoPair(int error) {
    return static_cast<std::uint64_t>(error) << 32;
}
// The shift binds tighter than the or, so layerPair(10) is 0xA00000002. The low 2 keeps the
// layer's own codes apart from errno values, whose low half is 0.
std::uint64_t layerPair(std::uint32_t code) {
    return static_cast<std::uint64_t>(code) << 32 | 2;
}

// Reads from disk through a stream of its own, so bytes still held in an OsFile buffer do not show
// up here. Tests close or flush the handle first, or rely on exactly that difference.
std::string fileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drops the result of the close. A test that wants to check that result releases the pointer and
// calls OsFileClose itself.
struct OsFileCloser {
    void operator()(OsFile* file) const { OsFileClose(file); }
};
using OsFilePtr = std::unique_ptr<OsFile, OsFileCloser>;

class OsFileTest : public ::testing::Test {
protected:
    // The opener set by the volume test captures that test's locals by reference, so it must be
    // gone before another test opens a path.
    void TearDown() override { platform_control::setVolumeFileOpener({}); }

    // Members are initialised in declaration order, and both members below are built from tmp_, so
    // it has to stay first.
    test_support::TempFolder tmp_;
    const bfs::path folder_ = tmp_.path();
    const std::string file_ = tmp_.addFile("f", "abc").string();
};

// --- the open table ------------------------------------------------------------------------

enum class Target { Existing, Missing, Link };

// One row of the table: what is asked for, on which path, and what must be seen afterwards. The
// access and creation numbers are passed to OsFileOpen unchanged.
struct OpenCase {
    const char* name;
    std::uint32_t access;
    std::uint32_t creation;
    Target target;
    // The complete pair as OsGetLastErrorPair returns it, built with errnoPair or layerPair.
    std::optional<std::uint64_t> error;  // none: opens
    const char* contentAfter;            // of the target once closed; null: not there
};

// GoogleTest prints a parameter through this operator; without it a failing row would appear as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const OpenCase& c) {
    return out << c.name;
}

class OsFileOpenTable : public OsFileTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OsFileOpenTable, OpensOrRefusesAsTheFlagsSay) {
    const OpenCase& c = GetParam();
    const std::string missing = (folder_ / "new").string();
    const std::string link = (folder_ / "link").string();
    // The link is made for all rows, also those that do not use it, and points at the existing
    // file. Nothing is created at the missing path, so what appears there comes from the open
    // under test.
    ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
    const std::string path = c.target == Target::Existing  ? file_
                             : c.target == Target::Missing ? missing
                                                           : link;
    // Clears what an earlier call left, so that an expected pair can only come from the open
    // below.
    OsSetLastError(LastErrorKind::System, 0);
    OsFilePtr file(OsFileOpen(path.c_str(), nullptr, c.access, c.creation));
    if (c.error) {
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(OsGetLastErrorPair(), *c.error);
    } else {
        ASSERT_NE(file, nullptr) << OsGetLastErrorPair();
        // The descriptor still belongs to the handle; it is only inspected here and must not be
        // closed separately.
        const int fd = OsFileGetDescriptor(file.get());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // Closed before the content is read, since the table describes the file as it is after
        // closing.
        file.reset();
    }
    // For a link row the content is that of the file behind the link.
    const std::string& resulting = c.target == Target::Missing ? missing : file_;
    if (c.contentAfter == nullptr) {
        EXPECT_FALSE(bfs::exists(resulting));
    } else {
        EXPECT_EQ(fileContent(resulting), c.contentAfter);
    }
    // Permissions are checked only where the open created the file. The mask 07777 drops the file
    // type bits, leaving 0600: read and write for the owner and nothing for others.
    struct stat status {};
    if (c.target == Target::Missing && ::stat(missing.c_str(), &status) == 0) {
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
}

// The low access values 0 to 3 open, while 4 is refused. Creation runs from 1 to 5: create new,
// create or empty, open existing, open or create, empty existing. Bits 4, 5 and 16 are ignored, so
// 0x10032 acts like plain 2, whereas bits 15 and 30 are refused. Refused rows also expect "abc",
// which shows that a bad request leaves the file untouched.
const OpenCase kOpenCases[] = {
    {"AccessFourIsNoIndex", 4, 3, Target::Existing, layerPair(10), "abc"},
    {"CreationZero", 1, 0, Target::Existing, layerPair(10), "abc"},
    {"CreationSix", 1, 6, Target::Existing, layerPair(10), "abc"},
    {"BitFifteenIsRefused", 0x8001, 3, Target::Existing, layerPair(10), "abc"},
    {"BitThirtyIsRefused", 0x40000001, 3, Target::Existing, layerPair(10), "abc"},
    {"IgnoredBitsFourAndFive", 0x31, 3, Target::Existing, std::nullopt, "abc"},
    {"IgnoredBitSixteen", 0x10001, 3, Target::Existing, std::nullopt, "abc"},
    {"IgnoredBitsWithWriting", 0x10032, 3, Target::Existing, std::nullopt, "abc"},
    {"ReadIndexZero", 0, 3, Target::Existing, std::nullopt, "abc"},
    {"CreateNewOverExisting", 2, 1, Target::Existing, errnoPair(EEXIST), "abc"},
    {"CreateNew", 2, 1, Target::Missing, std::nullopt, ""},
    {"CreateAlwaysTruncates", 2, 2, Target::Existing, std::nullopt, ""},
    {"OpenExistingMissing", 3, 3, Target::Missing, errnoPair(ENOENT), nullptr},
    {"OpenAlwaysCreates", 3, 4, Target::Missing, std::nullopt, ""},
    {"OpenAlwaysKeeps", 3, 4, Target::Existing, std::nullopt, "abc"},
    {"TruncateExisting", 2, 5, Target::Existing, std::nullopt, ""},
    {"TruncateMissing", 2, 5, Target::Missing, errnoPair(ENOENT), nullptr},
    {"LinkFollowed", 1, 3, Target::Link, std::nullopt, "abc"},
    {"LinkRefusedWithNoFollow", 1 | kOsFileNoFollow, 3, Target::Link, errnoPair(ELOOP), "abc"},
    {"LockWithoutContention", 3 | kOsFileLock, 3, Target::Existing, std::nullopt, "abc"},
    {"Unbuffered", 3 | kOsFileUnbuffered, 3, Target::Existing, std::nullopt, "abc"},
};

// The row name becomes part of the test name, so it must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Flags, OsFileOpenTable, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The access word is both input and output: the call removes the bits it has consumed or ignores
// and reports the rest through the out parameters.
TEST_F(OsFileTest, AccessInfoTranslatesWithoutOpening) {
    std::uint32_t access = 3 | kOsFileLock | 0x30 | 0x00FF0000 | kOsFileUnbuffered | 0x0E000000 |
                           kOsFileNoFollow | kOsFileNonBlocking;
    int openFlags = 0;
    int lockBit = 0;
    int shareKind = 0;
    const char* streamMode = nullptr;
    ASSERT_EQ(OsFileAccessInfo(&access, 1, &openFlags, &lockBit, &shareKind, &streamMode), 0);
    // The lock flag, 0x30, 0x00FF0000 and 0x0E000000 are gone from the word. The lock request
    // survives only as lockBit.
    EXPECT_EQ(access, 3 | kOsFileUnbuffered | kOsFileNoFollow | kOsFileNonBlocking);
    // Creation 1 contributes O_CREAT and O_EXCL, access 3 contributes O_RDWR, and the two
    // remaining flags map to their open counterparts. The unbuffered flag has no open flag and
    // stays in the access word.
    EXPECT_EQ(openFlags, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK);
    EXPECT_EQ(lockBit, 1);
    EXPECT_EQ(shareKind, 2);
    EXPECT_STREQ(streamMode, "r+");

    access = 1;
    // The variables still hold the values of the first call, so the 0 expected in lockBit shows
    // that the call writes it even when no lock is asked for.
    ASSERT_EQ(OsFileAccessInfo(&access, 3, &openFlags, &lockBit, &shareKind, &streamMode), 0);
    EXPECT_EQ(openFlags, O_RDONLY);
    EXPECT_EQ(lockBit, 0);
    EXPECT_EQ(shareKind, 1);
    EXPECT_STREQ(streamMode, "r");

    access = 2;
    // A null out parameter is skipped, here the lock bit. Creation 5 adds O_TRUNC without O_CREAT,
    // so a missing file stays an error.
    ASSERT_EQ(OsFileAccessInfo(&access, 5, &openFlags, nullptr, &shareKind, &streamMode), 0);
    EXPECT_EQ(openFlags, O_WRONLY | O_TRUNC);
    EXPECT_EQ(shareKind, 2);
    EXPECT_STREQ(streamMode, "w");

    access = 4;
    // The access value is rejected even when the caller wants none of the results.
    EXPECT_EQ(OsFileAccessInfo(&access, 3, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerPair(10));
}

// --- descriptor paths ----------------------------------------------------------------------

TEST_F(OsFileTest, DescriptorPathsDuplicateTheDescriptorFromItsStart) {
    // F_DUPFD returns the lowest free number that is at least 70, and the duplicate starts without
    // the close-on-exec flag, which the check after the read relies on.
    const int original = ::open(file_.c_str(), O_RDONLY);
    // Well away from the descriptors the test process holds.
    const int fd = ::fcntl(original, F_DUPFD, 70);
    ::close(original);
    ASSERT_GE(fd, 70);
    // Moves the offset to 2, so that reading all three bytes below can only succeed if the open
    // rewinds.
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    const std::string path = "/dev/fd/" + std::to_string(fd);

    OsSetLastError(LastErrorKind::System, 0);
    // The access asked for is compared with the mode the descriptor was opened in. Writing alone
    // and reading with writing are both refused with EACCES.
    EXPECT_EQ(OsFileOpen(path.c_str(), nullptr, 2, 3), nullptr);  // read-only descriptor
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(EACCES));
    EXPECT_EQ(OsFileOpen(path.c_str(), nullptr, 3, 3), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(EACCES));

    // With fd at 70 the path is "/dev/fd/70x" and still names descriptor 70.
    OsFilePtr file(OsFileOpen((path + "x").c_str(), nullptr, 1, 3));  // digits end the number
    ASSERT_NE(file, nullptr);
    EXPECT_NE(OsFileGetDescriptor(file.get()), fd);
    char bytes[8] = {};
    EXPECT_EQ(OsFileRead(file.get(), bytes, sizeof bytes), 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    file.reset();
    // A result of exactly 0 says two things: the number is still open, as -1 would mean closed,
    // and its close-on-exec flag is not set.
    EXPECT_EQ(::fcntl(fd, F_GETFD), 0);  // still open, and not marked by the duplicate
    ::close(fd);
    // A descriptor that is no longer open is reported as EACCES here, not as EBADF.
    EXPECT_EQ(OsFileOpen(path.c_str(), nullptr, 1, 3), nullptr);  // closed now
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(EACCES));

    // This descriptor can be written, yet it is refused: O_APPEND would send the writes to the end
    // of the file whatever the offset is.
    const int appending = ::open(file_.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(OsFileOpenDescriptor(appending, 2), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(EACCES));
    ::close(appending);
}

TEST_F(OsFileTest, AnInheritedDescriptorIsWrittenFromItsStartAndEmptiedWhenAsked) {
    const int fd = ::open(file_.c_str(), O_RDWR);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), 3);  // where the sender left it
    // The handle works on a duplicate, so closing it leaves fd open for the steps that follow.
    // Both share one file offset, which is why the position has to be reset on opening.
    OsFilePtr file(OsFileOpenDescriptor(fd, 3));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(OsFileWrite(file.get(), "X", 1), 1);
    file.reset();
    EXPECT_EQ(fileContent(file_), "Xbc");  // rewound, not truncated

    const std::string path = "/dev/fd/" + std::to_string(fd);
    // Creation 5 asks for an empty file. Without the truncation "new" would still replace all of
    // "Xbc", so it is the deletion step below that shows emptying on its own.
    file.reset(OsFileOpen(path.c_str(), nullptr, 2, 5));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(OsFileWrite(file.get(), "new", 3), 3);
    file.reset();
    EXPECT_EQ(fileContent(file_), "new");

    // Deleting the descriptor path leaves the file, empty.
    EXPECT_EQ(OsDeleteFile(path.c_str(), nullptr), 0);
    EXPECT_TRUE(bfs::exists(file_));
    EXPECT_EQ(fileContent(file_), "");
    ::close(fd);
}

// --- opening relative to a folder ----------------------------------------------------------

TEST_F(OsFileTest, OpensRelativeToAFolderAndOpensALinkItselfWhenAsked) {
    // The link text is relative and resolves against the folder that holds the link, so it leads
    // to the fixture's file.
    ASSERT_EQ(::symlink("f", (folder_ / "link").c_str()), 0);
    const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    OsFilePtr file(OsFileOpenAt(folder, "f", 1, 3));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(test_support::readDescriptor(OsFileGetDescriptor(file.get())), "abc");
    // Access 3 with creation 1 requires that the name does not exist yet in the folder.
    file.reset(OsFileOpenAt(folder, "created", 3, 1));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(OsFileWrite(file.get(), "rw", 2), 2);
    file.reset();
    EXPECT_EQ(fileContent((folder_ / "created").string()), "rw");

    // The link itself: its status is the link's, and it reads as a link.
    const int link = OsOpenAtDescriptor(folder, "link", 1, 3, 1);
    ASSERT_GE(link, 0);
    EXPECT_NE(::fcntl(link, F_GETFD) & FD_CLOEXEC, 0);
    // fstat describes the open descriptor without resolving the path again, so it tells whether
    // the link or its target was opened.
    struct stat status {};
    ASSERT_EQ(::fstat(link, &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ::close(link);
    // Same call with a last argument of 0, which follows the link to the regular file.
    const int target = OsOpenAtDescriptor(folder, "link", 1, 3, 0);
    ASSERT_EQ(::fstat(target, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    ::close(target);

    OsSetLastError(LastErrorKind::System, 0);
    // Refusing links wins over opening the link itself when both are asked for.
    EXPECT_EQ(OsOpenAtDescriptor(folder, "link", 1 | kOsFileNoFollow, 3, 1), -1);
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(ELOOP));
    // The descriptor variant does not take the lock flag and rejects it as a bad argument,
    // although the file exists and is free.
    EXPECT_EQ(OsOpenAtDescriptor(folder, "f", 1 | kOsFileLock, 3, 0), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerPair(10));
    EXPECT_EQ(OsFileOpenAt(folder, "missing", 1, 3), nullptr);
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(ENOENT));
    ::close(folder);

    // The layer's plain open records its failure as the last error too.
    EXPECT_EQ(OsOpen((folder_ / "missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(ENOENT));
    // No mode is passed although O_CREAT needs one; the layer supplies 0600.
    const int plain = OsOpen((folder_ / "new").c_str(), O_CREAT | O_WRONLY);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(::fstat(plain, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ::close(plain);
    // Nothing is opened between the close and this call, so the number cannot have been reused and
    // EBADF is certain.
    EXPECT_EQ(OsSetCloseOnExec(plain), -1);  // closed
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(EBADF));
}

// --- the whole-file lock against another process --------------------------------------------

// A python3 process that holds flock on the file from when `marker` appears until `holdSeconds`
// have passed (or until it is killed).
class FlockHolder {
public:
    // The script creates the marker only after flock has returned, so seeing the marker proves
    // that the lock is held. Mode 'r+' opens the file without emptying it. The hold time starts to
    // run after the marker is written.
    FlockHolder(const std::string& file, const std::string& marker, double holdSeconds)
        : process_({test_support::kPython, "-c",
                    "import fcntl, sys, time\n"
                    "f = open(sys.argv[1], 'r+')\n"
                    "fcntl.flock(f, fcntl.LOCK_EX)\n"
                    "open(sys.argv[2], 'w').close()\n"
                    "time.sleep(float(sys.argv[3]))\n",
                    file, marker, std::to_string(holdSeconds)}) {
        held_ = test_support::eventually([&] { return bfs::exists(marker); });
    }
    // GoogleTest's fatal assertions cannot be used in a constructor, so the outcome is kept and
    // the test asserts on it before relying on the lock.
    bool held() const { return held_; }

private:
    test_support::SpawnedProcess process_;
    bool held_ = false;
};

TEST_F(OsFileTest, ALockWaitTriesEveryFifthOfTheWaitThenTimesOut) {
    // Thirty seconds is far longer than the waits below, so the lock cannot become free during
    // them.
    FlockHolder holder(file_, (folder_ / "held").string(), 30);
    ASSERT_TRUE(holder.held());

    OsSetLastError(LastErrorKind::System, 0);
    auto start = steady_clock::now();
    // Read access is refused as well, because the holder's lock is exclusive.
    EXPECT_EQ(OsFileOpenEx(file_.c_str(), nullptr, 1 | kOsFileLock, 3, 1000), nullptr);
    auto waited = steady_clock::now() - start;
    EXPECT_EQ(OsGetLastErrorPair(), layerPair(15));
    // Six tries, 200 ms apart: the last one at a full second.
    EXPECT_GE(waited, milliseconds(1000));
    // The margin leaves room for a slow machine.
    EXPECT_LT(waited, milliseconds(1900));

    start = steady_clock::now();
    // A wait of 0 still makes one attempt and reports the same code as a wait that ran out.
    EXPECT_EQ(OsFileOpenEx(file_.c_str(), nullptr, 1 | kOsFileLock, 3, 0), nullptr);
    EXPECT_LT(steady_clock::now() - start, milliseconds(150));  // one try
    EXPECT_EQ(OsGetLastErrorPair(), layerPair(15));

    // Without the lock flag the file opens at once.
    OsFilePtr unlocked(OsFileOpenEx(file_.c_str(), nullptr, 1, 3, 1000));
    // flock is advisory: it stops only those who ask for the lock, not a plain open.
    EXPECT_NE(unlocked, nullptr);
}

TEST_F(OsFileTest, ALockWaitEndsWhenTheHolderLetsGo) {
    FlockHolder holder(file_, (folder_ / "held").string(), 0.5);
    ASSERT_TRUE(holder.held());
    const auto start = steady_clock::now();
    // A wait of 5000 ms gives steps of 1000 ms. The try at 0 finds the lock held, the holder
    // leaves after about 500 ms, and the try at about 1000 ms succeeds.
    OsFilePtr file(OsFileOpenEx(file_.c_str(), nullptr, 2 | kOsFileLock, 3, 5000));
    const auto waited = steady_clock::now() - start;
    ASSERT_NE(file, nullptr) << OsGetLastErrorPair();
    // Tries one second apart: the first free one.
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LT(waited, milliseconds(3000));
    // The lock is ours now: another process's try fails.
    EXPECT_EQ(test_support::runCommand(std::string(test_support::kPython) +
                                       " -c \"import fcntl; fcntl.flock(open('" + file_ +
                                       "'), fcntl.LOCK_SH | fcntl.LOCK_NB)\" 2>/dev/null")
                  .exitCode,
              1);
}

// --- reading and writing -------------------------------------------------------------------

TEST_F(OsFileTest, ReadsAndWritesMixedOnOneHandleSeeEachOther) {
    // Much longer than the bytes used below, so reading ahead leaves the descriptor's offset well
    // past the position the caller sees.
    const std::string data(10000, 'o');
    const std::string file = tmp_.addFile("big", data).string();
    OsFilePtr handle(OsFileOpen(file.c_str(), nullptr, 3, 3));
    ASSERT_NE(handle, nullptr);
    char byte = 0;
    ASSERT_EQ(OsFileRead(handle.get(), &byte, 1), 1);  // the stream reads ahead
    ASSERT_EQ(OsFileWrite(handle.get(), "WW", 2), 2);  // at 1, not after the read-ahead
    ASSERT_EQ(OsFileRead(handle.get(), &byte, 1), 1);  // at 3
    EXPECT_EQ(byte, 'o');
    // Origin 0 counts from the start and origin 1 from the current position; 3 is refused further
    // down.
    ASSERT_EQ(OsFileSeek(handle.get(), 1, 0), 1);
    char two[2] = {};
    ASSERT_EQ(OsFileRead(handle.get(), two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "WW");
    ASSERT_EQ(OsFileWrite(handle.get(), "E", 1), 1);  // at 3
    // Overwriting byte 3 does not change the size, and asking for the size must not move the
    // position: the next line still finds 4.
    EXPECT_EQ(OsFileGetSize(handle.get()), 10000);
    EXPECT_EQ(OsFileSeek(handle.get(), 0, 1), 4);
    // Truncating also moves the position, from 4 to the new end at 5, so the read that follows
    // finds nothing.
    EXPECT_EQ(OsFileTruncate(handle.get(), 5), 0);
    EXPECT_EQ(OsFileSeek(handle.get(), 0, 1), 5);
    EXPECT_EQ(OsFileRead(handle.get(), &byte, 1), 0);  // at the end: short, no error
    EXPECT_EQ(OsFileSeek(handle.get(), 0, 3), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerPair(10));
    handle.reset();
    // Byte 0 is original, 1 and 2 come from "WW", 3 from "E", and 4 is original again; the rest
    // was cut off.
    EXPECT_EQ(fileContent(file), "oWWEo");
}

TEST_F(OsFileTest, AnAttachedDescriptorIsAnsweredAndClosedWithTheHandle) {
    OsFilePtr handle(OsFileOpen(file_.c_str(), nullptr, 1, 3));
    const int extra = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(OsFileAttachDescriptor(handle.get(), extra), 0);
    // Once attached, the extra descriptor is returned in place of the file's own.
    EXPECT_EQ(OsFileGetDescriptor(handle.get()), extra);
    // release() gives up ownership first, so the handle is closed once and the result can be
    // checked.
    EXPECT_EQ(OsFileClose(handle.release()), 0);
    // The extra descriptor belongs to the handle after attaching, so the caller must not close it
    // again.
    EXPECT_EQ(::fcntl(extra, F_GETFD), -1);
    EXPECT_EQ(OsFileClose(nullptr), 0);
}

TEST_F(OsFileTest, BufferingCanBeChangedAndFailsForAnUnknownKind) {
    OsFilePtr buffered(OsFileOpen(file_.c_str(), nullptr, 2, 2));
    char buffer[4096];
    // Kind 0 buffers fully. Four bytes do not fill 4096, so they reach the file only through the
    // flush.
    EXPECT_EQ(OsFileChangeBuffering(buffered.get(), 0, sizeof buffer, buffer), 0);
    EXPECT_EQ(OsFileWrite(buffered.get(), "held", 4), 4);
    EXPECT_EQ(fileContent(file_), "");  // still in the caller's buffer
    EXPECT_EQ(OsFileFlush(buffered.get()), 0);
    EXPECT_EQ(fileContent(file_), "held");

    // Creation 2 empties the same file again. The first handle has been flushed, so it has nothing
    // pending that could mix with the new content.
    OsFilePtr unbuffered(OsFileOpen(file_.c_str(), nullptr, 2, 2));
    // Kind 2 turns buffering off, so the write is visible without a flush or close.
    EXPECT_EQ(OsFileChangeBuffering(unbuffered.get(), 2, 0, nullptr), 0);
    EXPECT_EQ(OsFileWrite(unbuffered.get(), "now", 3), 3);
    EXPECT_EQ(fileContent(file_), "now");
    EXPECT_EQ(OsFileChangeBuffering(unbuffered.get(), 3, 0, nullptr), -1);
    EXPECT_EQ(OsGetLastErrorPair(), layerPair(10));
}

// --- range locks ---------------------------------------------------------------------------

TEST_F(OsFileTest, RangeLocksMeetAnotherProcesssLock) {
    const std::string marker = (folder_ / "held").string();
    // The lock covers bytes 0 to 9. It must be held by another process, because record locks of
    // one process do not conflict with each other.
    test_support::SpawnedProcess holder({test_support::kPython, "-c",
                                         "import fcntl, sys, time\n"
                                         "f = open(sys.argv[1], 'r+')\n"
                                         "fcntl.lockf(f, fcntl.LOCK_EX, 10, 0)\n"
                                         "open(sys.argv[2], 'w').close()\n"
                                         "time.sleep(30)\n",
                                         file_, marker});
    ASSERT_TRUE(test_support::eventually([&] { return bfs::exists(marker); }));

    OsFilePtr buffered(OsFileOpen(file_.c_str(), nullptr, 3, 3));
    // Bytes 20 to 29 are free, so the refusal comes from the buffered handle and not from the
    // holder.
    EXPECT_EQ(OsFileLockRange(buffered.get(), 3, 20, 10), -1);
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(ENOTSUP));

    OsFilePtr file(OsFileOpen(file_.c_str(), nullptr, 3 | kOsFileUnbuffered, 3));
    ASSERT_NE(file, nullptr);
    // A row fails when its range touches bytes 0 to 9: offset 9 with length 2 covers 9 and 10 and
    // fails, while offset 10 with length 5 covers 10 to 14 and succeeds. Locking 20 to 29 a second
    // time from the same process is allowed. Kind 7 must stay last, since the check after the loop
    // reads the error it leaves.
    const struct {
        int kind;
        std::uint64_t offset;
        std::uint64_t length;
        int result;
    } cases[] = {
        {6, 5, 10, -1}, {5, 9, 1, -1}, {5, 10, 5, 0},  {6, 20, 10, 0},
        {3, 0, 1, -1},  {1, 9, 2, -1}, {3, 20, 10, 0}, {7, 20, 10, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OsFileLockRange(file.get(), c.kind, c.offset, c.length), c.result)
            << c.kind << " " << c.offset;
    }
    EXPECT_EQ(OsGetLastErrorPair(), errnoPair(EINVAL));  // kind 7
    EXPECT_EQ(OsFileUnlockRange(file.get(), 20, 10), 0);
}

// --- volume paths --------------------------------------------------------------------------

TEST_F(OsFileTest, VolumePathsGoThroughTheVolumeFileSystem) {
    std::int32_t device = 0;
    std::uint64_t fileId = 0;
    int flags = 0;
    const std::string target = file_;
    // Records what it is asked for and answers with a real descriptor, so the handle can be read
    // like another file. The first number of the path arrives as the device and the second as the
    // file id.
    platform_control::setVolumeFileOpener([&](std::int32_t d, std::uint64_t f, int fl) {
        device = d;
        fileId = f;
        flags = fl;
        return ::open(target.c_str(), fl);
    });
    OsFilePtr file(OsFileOpen("/.vol/16777220/12345", nullptr, 1, 3));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(test_support::readDescriptor(OsFileGetDescriptor(file.get())), "abc");
    EXPECT_EQ(device, 16777220);
    EXPECT_EQ(fileId, 12345u);
    // Close-on-exec is requested in the open itself, so the opener must pass the flags on.
    EXPECT_EQ(flags, O_RDONLY | O_CLOEXEC);
}

// --- copying between handles ---------------------------------------------------------------

TEST_F(OsFileTest, CopyDataCopiesToTheEndOrUpToTheLimit) {
    std::string data(4096, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The pattern repeats every 23 bytes, which does not divide a power of two, so a block
        // copied to the wrong place shows: byte 512 is 'g', not 'a'.
        data[i] = static_cast<char>('a' + i % 23);
    }
    const std::string big = tmp_.addFile("big", data).string();
    const std::string small = tmp_.addFile("small", data.substr(0, 300)).string();
    struct Case {
        std::string source;
        std::int64_t limit;
        std::int64_t copied;
    };
    // A negative limit copies to the end, 1500 cuts the large source short, the same limit stops
    // at the 300 bytes of the small one, and 0 copies nothing.
    for (const Case& c :
         {Case{big, -1, 4096}, Case{big, 1500, 1500}, Case{small, 1500, 300}, Case{small, 0, 0}}) {
        const std::string target = (folder_ / "copy").string();
        OsFilePtr source(OsFileOpen(c.source.c_str(), nullptr, 1, 3));
        // Creation 1 demands a new file, so the copy has to be removed at the end of a round or
        // the next open would fail.
        OsFilePtr destination(OsFileOpen(target.c_str(), nullptr, 2, 1));
        ASSERT_NE(source, nullptr);
        ASSERT_NE(destination, nullptr);
        EXPECT_EQ(OsFileCopyData(source.get(), destination.get(), c.limit), c.copied) << c.limit;
        destination.reset();
        EXPECT_EQ(fileContent(target), data.substr(0, static_cast<std::size_t>(c.copied)));
        bfs::remove(target);
    }
    OsFilePtr source(OsFileOpen(file_.c_str(), nullptr, 1, 3));
    OsFilePtr readOnly(OsFileOpen(file_.c_str(), nullptr, 1, 3));
    // The destination was opened for reading only, so the failed write must surface as -1 and not
    // as a count of 0.
    EXPECT_EQ(OsFileCopyData(source.get(), readOnly.get(), -1), -1);
}

}  // namespace
