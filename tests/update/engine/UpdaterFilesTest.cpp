// The file operations of the update engine on real files: moves across volumes (/dev/shm
// against the build folder's temporary folder), a full disk (/dev/full), a file that another
// process holds locked (python3's fcntl.flock in a child), unique names and enumeration.

#include "update/engine/UpdaterFiles.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "legacy/platform/OsLastError.h"
#include "libwardhook/tutils/CBuffer.h"
#include "support/FileTestSupport.h"
#include "update/engine/UpdaterResultCodes.h"

namespace {

namespace bfs = boost::filesystem;

std::string readWholeFile(const bfs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder on another filesystem than the test folder, or empty when there is none.
std::string otherVolumeFolder(const bfs::path& near) {
    struct statfs here {};
    struct statfs shm {};
    if (::statfs(near.c_str(), &here) != 0 || ::statfs("/dev/shm", &shm) != 0 ||
        ::access("/dev/shm", W_OK) != 0) {
        return {};
    }
    struct stat a {};
    struct stat b {};
    if (::stat(near.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
        return {};
    }
    return "/dev/shm";
}

TEST(UpdaterFiles, MoveFileExFollowsItsFlags) {
    test_support::TempFolder folder;
    struct Case {
        std::uint32_t flags;
        bool targetExists;
        bool targetFolderExists;
        std::uint32_t result;
    };
    const Case cases[] = {
        {0x00, false, true, 0},
        {0x00, true, true, updater_result::kFileMoveFailed},  // no replace
        {0x01, true, true, 0},
        {0x00, false, false, updater_result::kFileMoveFailed},
        {0x08, false, false, 0},  // the folder is created
        {0x09, true, true, 0},
        {75, true, false, 0},
        {0x04 | 0x40, false, true, 0},  // flags without effect
        {0x10 | 0x80, false, true, 0},  // flushes
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "case" + std::to_string(index++);
        const bfs::path source = folder.addFile(name + "/source", "new " + name);
        const bfs::path target =
            folder.path() / name / (c.targetFolderExists ? "" : "sub") / "target";
        if (c.targetExists) {
            folder.addFile((target.lexically_relative(folder.path())).string(), "old");
        }
        EXPECT_EQ(static_cast<std::uint32_t>(MoveFileEx(source.c_str(), target.c_str(), c.flags)),
                  c.result)
            << "flags " << c.flags;
        if (c.result == 0) {
            EXPECT_FALSE(bfs::exists(source)) << "flags " << c.flags;
            EXPECT_EQ(readWholeFile(target), "new " + name) << "flags " << c.flags;
        } else {
            EXPECT_TRUE(bfs::exists(source)) << "flags " << c.flags;
        }
    }
}

TEST(UpdaterFiles, MoveFileExCopiesAcrossVolumesOnlyWithTheCopyFlag) {
    test_support::TempFolder folder;
    const std::string other = otherVolumeFolder(folder.path());
    if (other.empty()) {
        GTEST_SKIP() << "no writable /dev/shm on another filesystem";
    }
    const std::string targetFolder = other + "/norvs-move-" + std::to_string(::getpid()) + "-" +
                                     folder.path().filename().string();
    const std::string target = targetFolder + "/deep/target";
    const bfs::path source = folder.addFile("source", "payload across volumes");

    EXPECT_EQ(static_cast<std::uint32_t>(MoveFileEx(source.c_str(), target.c_str(), 0x09)),
              updater_result::kFileMoveFailed);
    EXPECT_TRUE(bfs::exists(source));

    EXPECT_EQ(MoveFileEx(source.c_str(), target.c_str(), 75), 0);
    EXPECT_FALSE(bfs::exists(source));
    EXPECT_EQ(readWholeFile(target), "payload across volumes");

    // A missing source fails even where the copy would be allowed.
    EXPECT_EQ(static_cast<std::uint32_t>(MoveFileEx(source.c_str(), target.c_str(), 75)),
              updater_result::kFileMoveFailed);
    EXPECT_EQ(static_cast<std::uint32_t>(MoveFileEx(source.c_str(), target.c_str(), 0x02)),
              updater_result::kFileMoveFailed);
    EXPECT_EQ(readWholeFile(target), "payload across volumes");
    boost::system::error_code ignored;
    bfs::remove_all(targetFolder, ignored);
}

TEST(UpdaterFiles, WriteAndReadWholeFiles) {
    test_support::TempFolder folder;
    const std::string path = (folder.path() / "new/folder/file.bin").string();
    const std::string data = std::string("bytes\0with zero", 15);
    EXPECT_EQ(WriteBufferToFile(path.c_str(), data.data(), data.size()), 0);
    CBuffer buffer;
    buffer.AddToBuffer("head", 4);
    EXPECT_EQ(ReadFileToBuffer(path.c_str(), &buffer), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength()),
              "head" + data);
    EXPECT_EQ(
        static_cast<std::uint32_t>(ReadFileToBuffer((folder.path() / "missing").c_str(), &buffer)),
        updater_result::kFileOpenFailed);

    if (::access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(
            static_cast<std::uint32_t>(WriteBufferToFile("/dev/full", data.data(), data.size())),
            updater_result::kDiskFull);
    }
    EXPECT_EQ(static_cast<std::uint32_t>(FlushFile((folder.path() / "missing").c_str())),
              updater_result::kFileNotFound);
    EXPECT_EQ(FlushFile(path.c_str()), 0);
}

// A child that holds an flock on the file until its stdin closes.
class FlockHolder {
public:
    explicit FlockHolder(const std::string& path) {
        const std::string command =
            "/usr/bin/python3 -c 'import fcntl,sys; f=open(sys.argv[1],\"rb\"); "
            "fcntl.flock(f, fcntl.LOCK_EX); print(\"locked\", flush=True); sys.stdin.read()' '" +
            path + "'";
        pipe_ = ::popen(command.c_str(), "w");
    }
    ~FlockHolder() {
        if (pipe_ != nullptr) {
            ::pclose(pipe_);
        }
    }
    bool ok() const { return pipe_ != nullptr; }

private:
    FILE* pipe_ = nullptr;
};

bool waitForLock(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
        FILE* probe = std::fopen(path.c_str(), "rb");
        if (probe != nullptr) {
            const bool held = ::flock(::fileno(probe), LOCK_EX | LOCK_NB) != 0;
            std::fclose(probe);
            if (held) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(UpdaterFiles, DeleteFolderTreeKeepsAFolderWithALockedFile) {
    test_support::TempFolder folder;
    const bfs::path tree = folder.addFolder("tree");
    folder.addFile("tree/a", "a");
    folder.addFile("tree/sub/b", "b");
    const bfs::path locked = folder.addFile("tree/sub/locked", "locked");
    {
        FlockHolder holder(locked.string());
        ASSERT_TRUE(holder.ok());
        ASSERT_TRUE(waitForLock(locked.string()));
        EXPECT_EQ(static_cast<std::uint32_t>(
                      DeleteFolderTree(tree.c_str(), true, kDeleteFileUnlockedOnly)),
                  updater_result::kFileDeleteFailed);
        EXPECT_TRUE(bfs::exists(locked));
        EXPECT_TRUE(bfs::exists(tree));
        EXPECT_FALSE(bfs::exists(tree / "a"));
    }
    EXPECT_EQ(DeleteFolderTree(tree.c_str(), true, kDeleteFileUnlockedOnly), 0);
    EXPECT_FALSE(bfs::exists(tree));
    EXPECT_EQ(DeleteFolderTree(tree.c_str(), true, 0), -1);
    EXPECT_EQ(DeleteFolderTree(tree.c_str(), false, 0), 0);
}

TEST(UpdaterFiles, DeleteFolderTreeRemovesLinksWithoutFollowingThem) {
    test_support::TempFolder folder;
    const bfs::path outside = folder.addFile("outside/keep", "keep");
    const bfs::path tree = folder.addFolder("tree");
    bfs::create_directory_symlink(outside.parent_path(), tree / "link");
    folder.addFile("tree/.hidden", "h");
    // The hidden file is not matched and keeps the folder.
    EXPECT_EQ(DeleteFolderTree(tree.c_str(), true, 0), -1);
    EXPECT_TRUE(bfs::exists(outside));
    EXPECT_FALSE(bfs::is_symlink(tree / "link"));
    EXPECT_TRUE(bfs::exists(tree / ".hidden"));
}

TEST(UpdaterFiles, UniqueNamesAndTempFolders) {
    test_support::TempFolder folder;
    char name[512] = {};
    const std::string pattern = (folder.path() / "missing/deeper/u%08X.tmp").string();
    ASSERT_TRUE(CreateUniqueFile(pattern.c_str(), name, sizeof(name)));
    EXPECT_TRUE(bfs::is_regular_file(name));
    EXPECT_EQ(bfs::file_size(name), 0u);
    EXPECT_FALSE(CreateUniqueFile((folder.path() / "x%s").c_str(), name, sizeof(name)));
    EXPECT_FALSE(CreateUniqueFile((folder.path() / "x%08X%08X").c_str(), name, sizeof(name)));

    // 32 names taken from one pattern are all different, and the next unused one is new.
    const std::string taken = (folder.path() / "taken/%08X").string();
    std::set<std::string> made32;
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(CreateUniqueFile(taken.c_str(), name, sizeof(name)));
        made32.insert(name);
    }
    EXPECT_EQ(made32.size(), 32u);
    ASSERT_TRUE(FindUnusedName(taken.c_str(), name, sizeof(name)));
    EXPECT_EQ(made32.count(name), 0u);
    EXPECT_FALSE(bfs::exists(name));
    char tiny[8] = {};
    EXPECT_FALSE(FindUnusedName(taken.c_str(), tiny, sizeof(tiny)));
    EXPECT_EQ(MakeUnusedName("/tmp/%s"), "");
    const std::string free = MakeUnusedName((folder.path() / "free%08X").c_str());
    EXPECT_FALSE(free.empty());
    EXPECT_FALSE(bfs::exists(free));

    const bfs::path base = folder.addFolder("with%sign");
    std::string made;
    {
        TempFolder temp(CreateTempFolder(base.c_str()));
        made = temp.path();
        ASSERT_FALSE(made.empty());
        EXPECT_TRUE(bfs::is_directory(made));
        EXPECT_EQ(bfs::path(made).parent_path(), base);
        std::ofstream(made + "/inside") << "x";
        TempFolder moved(std::move(temp));
        EXPECT_TRUE(temp.path().empty());
    }
    EXPECT_FALSE(bfs::exists(made));
}

TEST(UpdaterFiles, EnumerationCountingAndNumberedFolders) {
    test_support::TempFolder folder;
    folder.addFile("mods/a.nup", "1");
    folder.addFile("mods/b.nup", "2");
    folder.addFile("mods/c.nupx", "3");
    folder.addFile("mods/[x].nup", "4");
    folder.addFolder("mods/d.nup");
    EXPECT_EQ(CountFolderEntries((folder.path() / "mods").c_str(), "*.nup"), 3);
    EXPECT_EQ(CountFolderEntries(nullptr, "*"), -1);
    std::set<std::string> names;
    FileEnumerator entries;
    for (entries.Begin((folder.path() / "mods").c_str(), "*.nup", kEntryRegularFile);
         !entries.AtEnd(); entries.Advance()) {
        names.insert(entries.Name());
        EXPECT_EQ(entries.Path(), (folder.path() / "mods" / entries.Name()).string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"[x].nup", "a.nup", "b.nup"}));
    DeleteMatchingFiles((folder.path() / "mods").c_str(), "*.nup");
    EXPECT_EQ(CountFolderEntries((folder.path() / "mods").c_str(), "*"), 1);
    EXPECT_TRUE(bfs::is_directory(folder.path() / "mods/d.nup"));

    folder.addFile("numbered/3/f", "3");
    folder.addFile("numbered/7/g", "7");
    folder.addFile("numbered/x7/h", "x");
    EXPECT_TRUE(MoveOutNumberedFolders((folder.path() / "numbered").c_str(), 5, "old"));
    EXPECT_TRUE(bfs::exists(folder.path() / "numbered/3/f"));
    EXPECT_FALSE(bfs::exists(folder.path() / "numbered/7/g"));
    EXPECT_TRUE(bfs::exists(folder.path() / "numbered/x7/h"));
    int movedAside = 0;
    for (const auto& entry : bfs::directory_iterator(folder.path() / "numbered/7")) {
        EXPECT_EQ(entry.path().filename().string().rfind("old_", 0), 0u);
        movedAside += bfs::exists(entry.path() / "g") ? 1 : 0;
    }
    EXPECT_EQ(movedAside, 1);

    EXPECT_TRUE(FileExistsNonEmpty((folder.path() / "numbered/3/f").c_str()));
    EXPECT_FALSE(FileExistsNonEmpty((folder.path() / "numbered/3").c_str()));
    EXPECT_TRUE(FolderCanBeOpened((folder.path() / "numbered/3").c_str()));
    EXPECT_FALSE(PathExists((folder.path() / "nothing").c_str()));
}

TEST(UpdaterFiles, HostErrorToResultMapsHostCodes) {
    struct Case {
        std::uint32_t host;
        std::uint32_t result;
    };
    const Case cases[] = {
        {0, 0},         {6000, 0x1012}, {6001, 0x1105}, {6002, 0x1011}, {7016, 0x1011},
        {7020, 0x1011}, {6003, 0x3101}, {7002, 0x3101}, {6904, 0x101D}, {6911, 0x1101},
        {7014, 0x1101}, {7003, 0x1016}, {7004, 0x1013}, {7009, 0x0002}, {7010, 0x1301},
        {7015, 0x3001}, {5000, 0x4001}, {1, 0x4001},
    };
    OsSetLastError(LastErrorKind::System, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(HostErrorToResult(c.host), c.result) << c.host;
    }
    for (std::uint32_t write : {6908u, 6910u, 7005u}) {
        OsSetLastError(LastErrorKind::System, EIO);
        EXPECT_EQ(HostErrorToResult(write), 0x1017u) << write;
    }
    // After a write that failed on a full disk.
    if (::access("/dev/full", W_OK) == 0) {
        const char byte = 'x';
        ASSERT_NE(WriteBufferToFile("/dev/full", &byte, 1), 0);
        EXPECT_EQ(HostErrorToResult(6908), 0x1020u);
    }
}

TEST(UpdaterFiles, ResultCodeTablesNameTheirCodes) {
    EXPECT_EQ(UpdaterResultText(updater_result::kDiskFull), "disk full");
    EXPECT_EQ(UpdaterResultText(0x1234), "");
    EXPECT_EQ(UpdaterCallbackText(updater_callback::kOpenModuleContainer),
              "open a module container");
}

}  // namespace
