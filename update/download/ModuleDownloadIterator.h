#pragma once
// One download pass over the update lists: every entry marked for fetching in the server's
// main list and in its continuous, preliminary and reverse lists is brought into the
// update-files folder (the three others into its folders "continuous", "preliminary" and
// "reverse"), each under a fresh name "qzn%08X.nup", through the cached transfer, so that a
// broken-off file continues on the next attempt. The entry's file path, the address before,
// becomes the local name; a fetched entry is marked available (0x200), a failed one 0x40000
// with its local file removed. A fetched file whose size (as a folder scan reads it) is not
// the size the version file names, when it names one, is refused that way too (0x1101), with
// a line in the download context's log; a server whose HEAD states another length is refused
// so before anything is fetched. Every other failed download has a warning line there with
// the server's HTTP status or, for a transfer cut short, how many bytes came. The address of
// each fetched file stays in the context (`fetchedFrom`), for a later refusal to name.
//
// An engine module's file is checked as it arrives, as the install will check it (signature,
// markers, payload length and CRC): one that fails is deleted at once, with a line in the log,
// and the pass ends with the check's code (0x1101 for a signature), so that no file that
// depends on it, nor any other, is fetched in vain. The install places every module or none:
// one refused file leaves the run nothing to install. A pass fetches at most `fetchLimit`
// files; lists that name more are refused (0x1101) before anything is fetched.
//
// The pass borrows the instance, its download context and its lists for its lifetime; it
// runs on the update run's thread under the instance lock and ends early only through the
// context's abort, a refused file or a failed transfer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "update/engine/ComponentLists.h"

struct SignedFileRefusal;
struct TransferReport;
struct UPDATER_DOWNLOAD_CONTEXT;
struct UPDATER_INSTANCE;

// The most update files one run fetches. The install applies per module a full file and at
// most nine steps of the main list and a step of each other list, twelve files, beside which a
// version file may offer steps from other builds: room for over eighty modules of twelve.
inline constexpr std::size_t kUpdateFilesPerRun = 1024;

class ModuleDownloadIterator {
public:
    ModuleDownloadIterator(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                           ZIdoduvList& lists, std::size_t fetchLimit = kUpdateFilesPerRun);

    // The main, continuous, preliminary and reverse lists in turn: 0 or the first failure,
    // which skips the lists after it.
    std::uint32_t DownloadAllLists();
    std::uint32_t DownloadMainList();
    // The local mirror's list into the update-files folder's "tempMirror" (its cache keys
    // named "tempMirror"): the entries to fetch and those the mirror wants (0x1000), as its
    // download size counts them.
    std::uint32_t DownloadMirrorList(CListBase& mirror);
    // The entries of one list into the folder, keyed for the cache with the list's name; with
    // `mirrorWanted` also the entries the mirror wants. 0, 0x1002 (no local name could be
    // made), 0x1101 (a file of another size than named, more files than the pass may still
    // fetch, or a refused signature), the file check's code or the transfer's code.
    std::uint32_t DownloadListModules(CListBase& list, const char* folder, const char* listName,
                                      bool mirrorWanted = false);
    // The download sizes of the four lists added together.
    std::int64_t PendingDownloadSize() const;
    // Engine modules (category 3) fetched by this pass.
    std::size_t DownloadedEngineCount() const { return engineCount_; }
    // Files of any category fetched by this pass.
    std::size_t DownloadedCount() const { return fileCount_; }

    // The partial-download cache's key of an entry: at most 127 characters.
    static void DescriptionKey(const _COMPONENT_INFO& entry, const char* listName, char* out,
                               std::size_t size);

private:
    std::uint32_t downloadInto(CListBase& list, const char* folderName, const char* listName,
                               bool mirrorWanted = false);
    // False, with a line in the log, when `pending` more files would pass the limit.
    bool withinFetchLimit(std::size_t pending);
    void logSizeRefusal(const std::string& address, std::int64_t held, std::int64_t named);
    void logCheckRefusal(const std::string& address, std::uint32_t result,
                         const SignedFileRefusal& refusal);
    void logFailedDownload(const std::string& address, std::uint32_t result,
                           const TransferReport& report);

    UPDATER_INSTANCE& engine_;
    UPDATER_DOWNLOAD_CONTEXT& context_;
    ZIdoduvList& lists_;
    std::size_t fetchLimit_;
    std::size_t tried_ = 0;  // transfers begun, failed ones too
    std::size_t engineCount_ = 0;
    std::size_t fileCount_ = 0;
};

// The check an arriving engine module's file passes (signature included): 0, or the code the
// install would refuse it with; `refusal` says which check refused it.
std::uint32_t CheckArrivedUpdateFile(const char* path, SignedFileRefusal* refusal);

// Deletes the engine modules' update files that a run left in the update-files folder and its
// "continuous", "preliminary" and "reverse" folders and that fail that check or whose header
// cannot be read, as the local scan would read them; the other files stay for later runs.
// Without trust settings (SignedContainerTrust.h) only the headers are read. A file that
// cannot be deleted now is listed for a deferred removal. 0, or 0x1021 when a deletion failed.
std::uint32_t RemoveRefusedUpdateFiles(const char* updateFilesFolder);
