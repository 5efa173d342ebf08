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
// The pass borrows the instance, its download context and its lists for its lifetime; it
// runs on the update run's thread under the instance lock and ends early only through the
// context's abort.

#include <cstddef>
#include <cstdint>
#include <string>

#include "update/engine/ComponentLists.h"

struct TransferReport;
struct UPDATER_DOWNLOAD_CONTEXT;
struct UPDATER_INSTANCE;

class ModuleDownloadIterator {
public:
    ModuleDownloadIterator(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                           ZIdoduvList& lists);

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
    // made), 0x1101 (a file of another size than named) or the transfer's code.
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
    void logSizeRefusal(const std::string& address, std::int64_t held, std::int64_t named);
    void logFailedDownload(const std::string& address, std::uint32_t result,
                           const TransferReport& report);

    UPDATER_INSTANCE& engine_;
    UPDATER_DOWNLOAD_CONTEXT& context_;
    ZIdoduvList& lists_;
    std::size_t engineCount_ = 0;
    std::size_t fileCount_ = 0;
};
