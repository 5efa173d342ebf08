#pragma once
// The download of the entries marked for the mirror (0x1000) into the temporary folders of
// the update-files folder: "tempMirror" for engine modules and libraries, "tempMirrorPCU" for
// everything else, each under a fresh name. The four lists are walked in a fixed order
// ("level", "continuous", "reverse", "tempMirrorPCU"); a refused credential (0x2001) is
// counted and skipped, any other failure ends the walk. A downloaded program component gets
// a scrambled ".inf" marker beside it.
//
// The agent keeps no mirror, so its lists never carry such entries; a run downloads through
// fetchSelected (ModuleInstall.h). Runs on the update run's thread under the instance lock.

#include <array>
#include <cstdint>
#include <string>

#include "update/engine/ComponentLists.h"

struct UPDATER_DOWNLOAD_CONTEXT;
struct UPDATER_INSTANCE;

// The mirror settings a settings block may point to.
struct UpdaterMirrorSettings {
    std::uint32_t first;
    std::int64_t (*callback)(std::uint32_t code, void* payload, void* context);
    void* context;
    std::uint32_t flags;  // bit 0: a notice per downloaded program component
};

// The mirror callback's notices: code 0 a failed download, code 1 a downloaded component.
struct UpdaterMirrorFailure {
    std::uint32_t result;
};
struct UpdaterMirrorDownloaded {
    char displayName[128];
    std::uint8_t rest[1156 - 128];
};
static_assert(sizeof(UpdaterMirrorDownloaded) == 1156);

class PendingDownloads {
public:
    // The lists in walking order; any may be null.
    void Init(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context, CListBase* level,
              CListBase* continuous, CListBase* reverse, CListBase* componentMirror);
    // The sizes of the entries still to fetch: not excluded, selected or marked, not taken.
    std::uint64_t CountBytes() const;
    // 0, 0x1002 when no temporary file could be made, or the first failure other than 0x2001.
    std::uint32_t DownloadAll();
    std::uint32_t FailedCount() const { return failed_; }

private:
    std::uint32_t downloadList(CListBase& list, const char* name);

    UPDATER_INSTANCE* engine_ = nullptr;
    std::uint32_t failed_ = 0;
    UPDATER_DOWNLOAD_CONTEXT* context_ = nullptr;
    std::array<CListBase*, 4> lists_{};
};

// The marker of a downloaded file: its path with ".inf".
std::string MarkerPath(const char* path);
// Writes "<file name>=<odd random hex>" scrambled to the marker: 0 or 0x1011.
std::uint32_t WriteMarker(const char* path);
