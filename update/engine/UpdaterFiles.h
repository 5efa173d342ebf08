#pragma once
// File operations of the update engine over the base library's OS layer: unique names,
// temporary folders, copies and moves that survive a missing folder or another volume,
// whole-file reads and writes, recursive deletion and pattern enumeration, each with the
// engine's result codes (UpdaterResultCodes.h: 0x1011 not found, 0x1013 read, 0x1016 open,
// 0x1017 write, 0x1018 folder, 0x101A copy, 0x101E move, 0x1020 disk full, 0x1021 delete,
// 0x3101 memory, 0x0002 buffer refused).
//
// Paths are narrow UTF-8 texts with "/" as separator. "Not found" and "disk full" are read
// from the calling thread's last error of the OS layer right after the failing call. The
// random generators of the unique names are per thread; nothing else keeps state, and every
// operation may be called from any thread. Nothing here guards against another process
// changing the same files.
//
// The other half of the engine knows some of these by other names:
//   UpdaterMakeUniqueName = CreateUniqueFile, UpdaterMoveFile = MoveFileEx,
//   UpdaterRemoveFolder = DeleteFolderTree, UpdaterCopyFile = CopyFileCreatingFolder,
//   UpdaterReadFile = ReadFileToBuffer, UpdaterWriteFile = WriteBufferToFile,
//   UpdaterFileErrorCode = MapDiskFull, UpdaterPathExists = PathExists,
//   UpdaterCheckSignedVersionFile = VerifySignedBuffer (UpdaterSignature.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

class CBuffer;
struct OsFile;
struct OsFindSearch;

// Name patterns hold exactly one conversion of one unsigned 32-bit number ("temp%08X"; kinds
// d, i, o, u, x, X with flags and width) and any number of "%%"; another pattern is refused.
// The random number comes from a per-thread MT19937 seeded from the system's random device.

// Creates a new empty file (and its folder when missing) under a name made from the pattern,
// up to 32 tries: true with the name in the buffer.
bool CreateUniqueFile(const char* pattern, char* out, std::size_t size);
// A name made from the pattern that does not exist yet (nothing is created), up to 32 tries.
bool FindUnusedName(const char* pattern, char* out, std::size_t size);
std::string MakeUnusedName(const char* pattern);
// "%" doubled, so that a folder can lead a name pattern.
std::string EscapeNamePattern(const std::string& text);

// A new folder "temp%08X" in the base folder (null: the system temporary folder): its path,
// empty when none could be created.
std::string CreateTempFolder(const char* baseFolder);

// Owns a folder and deletes it with its contents when destroyed.
class TempFolder {
public:
    TempFolder() = default;
    explicit TempFolder(std::string path) : path_(std::move(path)) {}
    TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Flags of DeleteFileChecked.
inline constexpr std::uint32_t kDeleteFileSkip = 0x1;          // do nothing
inline constexpr std::uint32_t kDeleteFileUnlockedOnly = 0x4;  // refuse a file another holds locked

// Deletes the folder's entries (files with the flags, folders recursively) and then, with
// `deleteFolder`, the folder: 0, the codes of the failed deletions or-ed, or -1 when the
// emptied folder cannot be removed (also when it is missing). Hidden entries are not
// matched and keep the folder. A symbolic link is removed itself, never followed.
int DeleteFolderTree(const char* folder, bool deleteFolder, std::uint32_t fileFlags);
// Deletes every matching entry that is not a folder (null pattern: all), ignoring failures.
void DeleteMatchingFiles(const char* folder, const char* pattern);
// 0 or 0x1021; a file that does not exist counts as deleted.
int DeleteFileChecked(const char* path, std::uint32_t flags);

// The update-files folder: emptied; its "continuous" and "tempMirror" folders: deleted.
int ClearUpdateFilesFolder(const char* updateFilesFolder);
int DeleteContinuousFolder(const char* updateFilesFolder);
int DeleteTempMirrorFolder(const char* updateFilesFolder);

// Flags of CopyFileWithRetry.
inline constexpr std::uint32_t kCopyOverwrite = 0x1;
inline constexpr std::uint32_t kCopyCreateFolder = 0x2;
inline constexpr std::uint32_t kCopyFlush = 0x4;

bool CopyFileCreatingFolder(const char* source, const char* target, bool overwrite, bool flush);
int CopyFileWithRetry(const char* source, const char* target, std::uint32_t flags);

// Flags of MoveFileEx. 0x04 and 0x40 change nothing. Callers pass 75 (replace, copy fallback,
// create folder) for repository files and 9 (replace, create folder) into new folders.
inline constexpr std::uint32_t kMoveReplace = 0x01;
inline constexpr std::uint32_t kMoveCopyFallback = 0x02;
inline constexpr std::uint32_t kMoveCreateFolder = 0x08;
inline constexpr std::uint32_t kMoveFlushTarget = 0x10;
inline constexpr std::uint32_t kMoveFlushCopy = 0x20;
inline constexpr std::uint32_t kMoveFlushSource = 0x80;

// Renames; where renaming fails although the source exists (another volume), copies and
// deletes the source when kMoveCopyFallback is set. 0, 0x101E, or the copy's failure.
int MoveFileEx(const char* source, const char* target, std::uint32_t flags);

// Writes the file out to the disk: 0, 0x1011 (not found), 0x1016 (cannot open), 0x1017.
int FlushFile(const char* path);

// Flags of OpenFileCreatingFolder.
inline constexpr std::uint32_t kOpenRetryWithoutLock = 0x1;
inline constexpr std::uint32_t kOpenCreateFolder = 0x2;

// The OS layer's open (access and disposition as OsFileOpen takes them), creating the folder
// for a creating disposition, or opening again without the lock when it is held elsewhere,
// as the flags allow. Null on failure.
OsFile* OpenFileCreatingFolder(const char* path, std::uint32_t access, std::uint32_t disposition,
                               std::uint32_t flags);

// Creates the folder of the path (0 for a path without "/"): 0 or 0x1018.
int CreateParentFolder(const char* path);

// The whole file appended to the buffer: 0, 0x1016, 0x1013, 0x3101 or 0x0002.
int ReadFileToBuffer(const char* path, CBuffer* buffer);
// The file created or truncated (its folder created) with the bytes: 0, 0x1016, 0x1017 or
// 0x1020.
int WriteBufferToFile(const char* path, const void* data, std::uint64_t length);

// 0x1020 when the calling thread's last error is "disk full", else the code.
std::uint32_t MapDiskFull(std::uint32_t code);
// The engine result of a code of the module host services or of a module (6000-7020): 0 for
// 0, 0x4001 for a code of no mapping; write failures through MapDiskFull.
std::uint32_t HostErrorToResult(std::uint32_t hostCode);
// The C library's error number of the calling thread.
int LastErrno();

// The folder's subfolders named by a decimal number above `lowest`: their files moved aside
// into a new folder each (MoveFilesToUniqueFolder). True when every move succeeded.
bool MoveOutNumberedFolders(const char* folder, std::int64_t lowest, const char* prefix);
// The folder's regular files moved into a new folder "<folder>/<prefix>_%08X".
bool MoveFilesToUniqueFolder(const char* folder, const char* prefix);

bool FileExistsNonEmpty(const char* path);
bool PathExists(const char* path);
bool FolderCanBeOpened(const char* path);
// Entries matching the pattern that are not folders; -1 for a null argument.
int CountFolderEntries(const char* folder, const char* pattern);

// Kind bits of enumerated entries (the OS layer's).
inline constexpr std::uint32_t kEntryFolder = 0x08;
inline constexpr std::uint32_t kEntrySymbolicLink = 0x10;
inline constexpr std::uint32_t kEntryRegularFile = 0x40;
inline constexpr std::uint32_t kEntryExecutable = 0x400;

// The entries of a folder that match a pattern ("*", "*.nup", "qzn*"; glob rules, names
// beginning with "." are not matched by "*"), as an input range. With a mask, only entries
// whose kind has one of its bits. Kinds follow symbolic links; the link bit is added.
class FileEnumerator {
public:
    FileEnumerator() = default;
    FileEnumerator(const FileEnumerator&) = delete;
    FileEnumerator& operator=(const FileEnumerator&) = delete;
    ~FileEnumerator();

    // Starts over; false when nothing matches.
    bool Begin(const char* folder, const char* pattern, std::uint32_t mask = 0);
    bool AtEnd() const { return finished_; }
    // The folder, "/" and the current entry's name.
    const std::string& Path() const { return path_; }
    const char* Name() const { return path_.c_str() + nameOffset_; }
    std::uint32_t Kind() const { return kind_; }
    // The size the listing reports (of a link's target).
    std::uint64_t Size() const { return size_; }
    void Advance();
    void Close();

private:
    OsFindSearch* search_ = nullptr;
    std::string path_;
    std::size_t nameOffset_ = 0;
    std::string suffix_;  // the pattern's text after its last "*"
    std::uint32_t mask_ = 0;
    std::uint32_t kind_ = 0;
    std::uint64_t size_ = 0;
    bool finished_ = true;
};
