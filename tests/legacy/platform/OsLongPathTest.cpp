/*
 * Checks the path calls that reach beyond the system's path limit by opening a leading folder and
 * working on the remainder relative to it. The tests go from the cutting of the prefix, through
 * the switch at 1,024 bytes, to a tree over 5,000 bytes deep. There, files are opened, examined,
 * listed, renamed, tagged with attributes and deleted by their full paths. Since a full path of
 * that length cannot be handed to Linux directly, Python builds the tree and confirms the results
 * by entering one folder at a time.
 */
#include "legacy/platform/OsLongPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/platform/OsDirectory.h"
#include "legacy/platform/OsFile.h"
#include "legacy/platform/OsFileInfo.h"
#include "legacy/platform/OsLastError.h"
#include "platform/xattr/xattr.h"
#include "support/FileTestSupport.h"
#include "support/PythonOracle.h"

namespace bfs = boost::filesystem;

namespace {

// The prefix comes from the C allocator, so unique_ptr has to release it with free and not with
// delete.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};

TEST(OsLongPathPrefix, TheLongestRunOfWholeComponentsBeforeTheLimit) {
    // The prefix must be strictly shorter than the limit. "/ab/cd" has 6 bytes, so limit 7 admits
    // it and limit 6 falls back to "/ab"; that has 3 bytes, so limit 3 leaves nothing. Repeated
    // slashes are kept as written and count towards the length.
    const struct {
        const char* path;
        std::size_t limit;
        const char* prefix;  // null: none
    } cases[] = {
        {"/ab/cd/ef", 7, "/ab/cd"}, {"/ab/cd/ef", 6, "/ab"},   {"/ab/cd/ef", 4, "/ab"},
        {"/ab/cd/ef", 3, nullptr},  {"ab/cd", 3, "ab"},        {"abcdef/g", 3, nullptr},
        {"//x/yyyy", 4, "//x"},     {"/a//b/ccc", 6, "/a//b"},
    };
    for (const auto& c : cases) {
        // An unlikely starting value, so that a length that was never written is noticed.
        std::size_t length = 99;
        errno = 0;
        std::unique_ptr<char, FreeText> prefix(OsLongPathPrefix(c.path, &length, c.limit));
        if (c.prefix == nullptr) {
            EXPECT_EQ(prefix, nullptr) << c.path << " " << c.limit;
            EXPECT_EQ(errno, ENAMETOOLONG);
        } else {
            ASSERT_NE(prefix, nullptr) << c.path << " " << c.limit;
            EXPECT_STREQ(prefix.get(), c.prefix) << c.path << " " << c.limit;
            EXPECT_EQ(length, std::strlen(c.prefix));
        }
    }
}

// A tree of 100-byte folder names below the test's folder, with a file whose path has
// exactly the length asked for.
class OsLongPathTest : public ::testing::Test {
protected:
    // The folder, under 1,000 bytes, and a file in it whose path is `length` bytes long.
    std::pair<std::string, std::string> fileOfLength(std::size_t length) {
        std::string folder = tmp_.path().string();
        // Stops at exactly 900 bytes, because the last name is trimmed to fit: from 850 bytes, a
        // slash and 49 letters are added.
        while (folder.size() < 900) {
            // The result of mkdir is ignored on purpose: a second call in the same test meets the
            // same folders and puts its file beside the first.
            folder += "/" + std::string(std::min<std::size_t>(100, 899 - folder.size()), 'd');
            ::mkdir(folder.c_str(), 0755);
        }
        // With a 900-byte folder, length 1023 gives a name of 122 bytes and 1024 one of 123, well
        // within the 255 bytes a file name may have.
        const std::string file = folder + "/" + std::string(length - folder.size() - 1, 'f');
        std::ofstream(file) << "content";
        return {folder, file};
    }

    test_support::TempFolder tmp_;
};

TEST_F(OsLongPathTest, SplitsFrom1024BytesOn) {
    const auto [folder, file1023] = fileOfLength(1023);
    const auto file1024 = fileOfLength(1024).second;
    ASSERT_EQ(file1023.size(), 1023u);

    const OsLongPathParts direct = OsLongPathSplit(file1023.c_str());
    EXPECT_EQ(direct.folder, -1);
    // This compares pointers, not text: a short path is handed back as it came, with no folder
    // opened.
    EXPECT_EQ(direct.remaining, file1023.c_str());

    const OsLongPathParts split = OsLongPathSplit(file1024.c_str());
    ASSERT_GE(split.folder, 0);
    // The remainder points into the caller's own string, just past the folder and its slash, so
    // that string must live as long as the parts are used.
    EXPECT_EQ(split.remaining, file1024.c_str() + folder.size() + 1);
    struct stat opened {};
    struct stat expected {};
    ASSERT_EQ(::fstat(split.folder, &opened), 0);
    ASSERT_EQ(::stat(folder.c_str(), &expected), 0);
    // The same inode shows that the descriptor stands for the folder that was cut off. It is the
    // caller's to close.
    EXPECT_EQ(opened.st_ino, expected.st_ino);
    ::close(split.folder);

    // A first component that alone reaches the limit cannot be split.
    const std::string unsplittable = "/" + std::string(1100, 'x');
    const OsLongPathParts none = OsLongPathSplit(unsplittable.c_str());
    EXPECT_EQ(none.folder, -1);
    // A null remainder marks failure. The folder alone cannot tell, since it is -1 for a short
    // path too.
    EXPECT_EQ(none.remaining, nullptr);
    EXPECT_EQ(OsOpenPath(unsplittable.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// The split opens the folder of a long path for reading, which the system's own walk does
// not: a folder that may be searched but not read lets a short path through and stops a
// long one.
TEST_F(OsLongPathTest, TheSplitIsWhatALongPathTakes) {
    const auto [folder, file1023] = fileOfLength(1023);
    const auto file1024 = fileOfLength(1024).second;
    // Both files are made readable for everyone, so that only the folder's mode can stop the
    // child.
    ASSERT_EQ(::chmod(file1023.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(file1024.c_str(), 0644), 0);
    // Search permission without read permission, set only now because the files had to be created
    // first.
    ASSERT_EQ(::chmod(folder.c_str(), 0111), 0);
    // A child process is used because root's rights, once dropped, could not be regained for the
    // remaining tests. It leaves through _exit, which skips the cleanup inherited from the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        // Root reads any folder: the check runs as nobody.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(77);
        }
        const int root = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY);
        if (root < 0) {
            ::_exit(77);  // the test's folder is out of reach itself
        }
        const int direct = OsOpenPath(file1023.c_str(), O_RDONLY);
        // Opened last, because the exit status depends on the errno this call leaves.
        const int split = OsOpenPath(file1024.c_str(), O_RDONLY);
        ::_exit(direct >= 0 && split == -1 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    // The wait comes before the folder's mode is restored; the other way round, the child might
    // find the folder readable.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "the test's folder cannot be reached without privileges";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A tree longer than Linux's own path limit (4,096 bytes), which only the split can reach,
// made and checked by Python walking into it one folder at a time.
class OsDeepTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each level adds 101 bytes, a slash and a 100-byte name. The first pair of files is made
        // at level 30, which is 3,030 bytes below the base, and the second once the path has
        // reached 5,000 bytes. The links name their target relatively, so they resolve however
        // deep they lie.
        const auto lines = test_support::splitLines(
            test_support::runPython("import os\n"
                                    "base = '" +
                                    tmp_.path().string() +
                                    "'\n"
                                    "os.chdir(base)\n"
                                    "path, index = base, 0\n"
                                    "def files(name, text):\n"
                                    "    with open(name + '.txt', 'w') as out:\n"
                                    "        out.write(text)\n"
                                    "    os.symlink(name + '.txt', name + '.link')\n"
                                    "    print(path + '/' + name + '.txt')\n"
                                    "while len(path) < 5000:\n"
                                    "    name = '%02d' % index + 'd' * 98\n"
                                    "    os.mkdir(name)\n"
                                    "    os.chdir(name)\n"
                                    "    path, index = path + '/' + name, index + 1\n"
                                    "    if index == 30:\n"
                                    "        files('mid', 'middle')\n"
                                    "files('deep', 'bottom')\n"));
        // The script prints just these two paths, the shallower one first.
        ASSERT_EQ(lines.size(), 2u);
        mid_ = lines[0];
        deep_ = lines[1];
        // The middle path is long enough to be split but still within Linux's limit, while the
        // deep one exceeds it. A very long temporary folder would break the upper bound and stop
        // the test here.
        ASSERT_GT(mid_.size(), 3000u);
        ASSERT_LT(mid_.size(), 4096u);
        ASSERT_GT(deep_.size(), 5000u);
    }

    // Whether Python finds the names in the folder of `path`, walking into it.
    std::set<std::string> pythonSees(const std::string& path) {
        const std::string folder = path.substr(0, path.rfind('/'));
        // Starts at the root and enters one component per call, so no single call sees a long
        // path. The slice drops the empty piece before the leading slash.
        const auto lines = test_support::splitLines(
            test_support::runPython("import os\n"
                                    "os.chdir('/')\n"
                                    "for part in '" +
                                    folder +
                                    "'.split('/')[1:]:\n"
                                    "    os.chdir(part)\n"
                                    "for name in sorted(os.listdir('.')):\n"
                                    "    print(name)\n"));
        return {lines.begin(), lines.end()};
    }

    static std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

    test_support::TempFolder tmp_;
    std::string mid_;
    std::string deep_;
};

TEST_F(OsDeepTreeTest, FilesAreOpenedExaminedListedAndRemoved) {
    for (const std::string& file : {mid_, deep_}) {
        OsFile* handle = OsFileOpen(file.c_str(), nullptr, 1, 3);
        ASSERT_NE(handle, nullptr) << file.size() << ": " << OsGetLastErrorPair();
        char text[16] = {};
        // Both texts, "middle" and "bottom", have six bytes, and the zeroed buffer supplies the
        // terminator.
        EXPECT_EQ(OsFileRead(handle, text, sizeof text), 6);
        EXPECT_STREQ(text, file == mid_ ? "middle" : "bottom");
        OsFileClose(handle);

        const std::string link = folderOf(file) + (file == mid_ ? "/mid.link" : "/deep.link");
        struct stat status {};
        int isLink = 0;
        ASSERT_EQ(OsLstatPath(link.c_str(), &status, &isLink, 0), 0);
        EXPECT_EQ(isLink, 1);
        EXPECT_TRUE(S_ISLNK(status.st_mode));
        // With the last argument 1 the status describes the target, a regular file of six bytes,
        // yet the link is still reported as one.
        ASSERT_EQ(OsLstatPath(link.c_str(), &status, &isLink, 1), 0);
        EXPECT_EQ(isLink, 1);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_size, 6);
        std::uint32_t kind = 0;
        EXPECT_EQ(OsGetPathKind(link.c_str(), nullptr, &kind), 0);
        EXPECT_EQ(kind, kOsFileKindRegular | kOsFileKindSymbolicLink);

        OsDirectoryListing* listing = OsOpenDirectory(folderOf(file).c_str());
        ASSERT_NE(listing, nullptr);
        std::set<std::string> names;
        const char* name = nullptr;
        OsFileInfo info{};
        while (OsReadDirectory(listing, &name, &info) == 0) {
            // The set makes a copy of each name, so nothing depends on the pointer after the next
            // read.
            names.insert(name);
        }
        OsCloseDirectory(listing);
        // Python's listing leaves out "." and "..", so equality also requires that the calls do
        // not return them.
        EXPECT_EQ(names, pythonSees(file));

        EXPECT_EQ(OsAccessPath(file.c_str(), R_OK), 0);
        EXPECT_EQ(OsChmodPath(file.c_str(), 0640), 0);
        // Access time first, then modification time. The two differ by a second so that a swap
        // would show below.
        const struct timeval times[2] = {{1000000000, 0}, {1000000001, 0}};
        EXPECT_EQ(OsUtimesPath(file.c_str(), times), 0);
        ASSERT_EQ(OsStatPathFollow(file.c_str(), &status), 0);
        // The mask removes the file type bits and leaves the permissions.
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_mtim.tv_sec, 1000000001);
        struct platform::mount::statfs volume {};
        EXPECT_EQ(OsStatfsPath(file.c_str(), &volume), 0);
        EXPECT_GT(volume.f_bsize, 0u);

        EXPECT_EQ(OsDeleteFile(file.c_str(), nullptr), 0);
        // The target is already gone, so this succeeds only if the link itself is removed and not
        // followed.
        EXPECT_EQ(OsUnlinkPath(-1, link.c_str()), 0);
        EXPECT_EQ(pythonSees(file).count(file == mid_ ? "mid.txt" : "deep.txt"), 0u);
        EXPECT_EQ(pythonSees(file).count(file == mid_ ? "mid.link" : "deep.link"), 0u);
    }
}

TEST_F(OsDeepTreeTest, RenamesCrossBetweenLongAndShortPaths) {
    const std::string shortPath = (tmp_.path() / "short").string();
    // Each rename has one long side, first the source and then the target, so both directions are
    // covered.
    ASSERT_EQ(OsRenamePath(deep_.c_str(), shortPath.c_str()), 0);
    EXPECT_EQ(test_support::readFile(shortPath), "bottom");
    const std::string back = folderOf(mid_) + "/returned";
    ASSERT_EQ(OsRenamePath(shortPath.c_str(), back.c_str()), 0);
    EXPECT_EQ(pythonSees(back).count("returned"), 1u);
    EXPECT_EQ(OsRenamePath(nullptr, back.c_str()), -1);
    // A null path stores EFAULT under System, whose number 0 leaves the lower half empty.
    EXPECT_EQ(OsGetLastErrorPair(), std::uint64_t{EFAULT} << 32);
}

TEST_F(OsDeepTreeTest, ChdirWalksIntoALongPathAndARelativeLongPathOpensFromThere) {
    // The working folder belongs to the whole process. It is remembered here and restored before
    // the tree is deleted, so that later tests do not start in a folder that is gone.
    const std::string cwd = bfs::current_path().string();
    ASSERT_EQ(OsChdirPath(folderOf(deep_).c_str()), 0);
    struct stat here {};
    struct stat expected {};
    ASSERT_EQ(::stat(".", &here), 0);
    ASSERT_EQ(OsStatPathFollow(folderOf(deep_).c_str(), &expected), 0);
    // Inodes are compared because the folder's full path is too long for an ordinary stat.
    EXPECT_EQ(here.st_ino, expected.st_ino);

    // From the test's folder, the tree's path without it is long and relative.
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
    // The extra 1 skips the slash, which makes the path relative.
    const std::string relative = deep_.substr(tmp_.path().string().size() + 1);
    // Makes sure that the path is still long enough to take the split.
    ASSERT_GE(relative.size(), kOsLongPathLength);
    const int fd = OsOpenPath(relative.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(OsChdirPath(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(OsDeepTreeTest, AttributesOfLongPathsAndOfTheLinkItself) {
    if (OsSetXattrPath(deep_.c_str(), "com.example.k", "v", 1, 0, 0) != 0) {
        GTEST_SKIP() << "no user extended attributes here: " << errno;
    }
    char value[4] = {};
    EXPECT_EQ(OsGetXattrPath(deep_.c_str(), "com.example.k", value, sizeof value, 0, 0), 1);
    EXPECT_EQ(value[0], 'v');
    char names[32];
    // The 13 characters of the name plus its terminator make 14, so the name is listed just as it
    // was given.
    EXPECT_EQ(OsListXattrPath(deep_.c_str(), names, sizeof names, 0), 14);
    const std::string link = folderOf(deep_) + "/deep.link";
    // Without the no-follow flag, the link leads to the attribute of its target.
    EXPECT_EQ(OsGetXattrPath(link.c_str(), "com.example.k", value, sizeof value, 0, 0), 1);
    // With no-follow the link itself is asked, which keeps no attributes on Linux; the
    // target keeps its own.
    EXPECT_EQ(OsRemoveXattrPath(link.c_str(), "com.example.k", platform::xattr::XATTR_NOFOLLOW),
              -1);
    EXPECT_EQ(OsGetXattrPath(deep_.c_str(), "com.example.k", value, sizeof value, 0, 0), 1);
    // The same link without the flag removes the attribute from the target, so the read by the
    // target's own path then fails.
    EXPECT_EQ(OsRemoveXattrPath(link.c_str(), "com.example.k", 0), 0);
    EXPECT_EQ(OsGetXattrPath(deep_.c_str(), "com.example.k", value, sizeof value, 0, 0), -1);
    EXPECT_EQ(errno, ENODATA);
}

}  // namespace
