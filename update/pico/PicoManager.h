#pragma once
// Pico updates: numbered files that belong to an installed detection module. Each stream has
// a numeric id; its file n is "<n>.pic" in the stream folder "<pico folder>/<id>/" and in the
// repository under the stream's path. The version file names the streams (sections of
// category "pico"), the module each belongs to, the first number to keep and an interval.
//
// The manager keeps the table of streams found by the last scan, fetches a stream's next
// files, removes old files and folders of streams that left the version file, and parks the
// stream folders around a module rollback. Every operation runs on the caller's thread and
// locks the manager's (recursive) mutex while it reads or changes the table; a stream update
// copies its stream under the lock and downloads without it. A failed download never leaves a
// "_new.pic" file behind and never touches an existing ".pic" file of the same number.
//
// What a stream update needs of the engine (the download of one file, the detection-module
// loader, the cancel flag) comes through IPicoStreamSource, so the instance supplies them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/ModuleContainers.h"
#include "modules/ModuleEntry.h"

struct OsMutex;
struct UPDATER_SETTINGS;
class CInstalledList;

// The loader's function that reads a pico file's stream id and number.
inline constexpr std::uint32_t kLoaderCheckPicoFile = 3042;

struct PicoInfo {
    std::uint32_t id = 0;
    std::uint32_t base = 0xFFFFFFFFu;  // the first number to keep
    std::int32_t interval = -1;
    std::string moduleName;  // with the loader's bitness ("64")
    std::string repositoryPath;
    // The version file that named the stream came over HTTP or HTTPS, or from where is not
    // known: its files are fetched from the network only.
    bool namedByNetwork = false;
};

#pragma pack(push, 4)
struct UPDATER_PICO_INFO {
    std::uint32_t size = 12;
    std::uint32_t id = 0;
    std::uint32_t interval = 0;
};
#pragma pack(pop)
static_assert(sizeof(UPDATER_PICO_INFO) == 12);

class IPicoStreamSource {
public:
    virtual ~IPicoStreamSource() = default;
    // Downloads the repository file (the stream's path joined with "<n>.pic") into `target`
    // under the download name "pico-<id>-<n>": 0, 0x2103 when the repository lacks it, or
    // another result code.
    virtual std::uint32_t Download(const std::string& repositoryFile,
                                   const std::string& downloadName, const std::string& target) = 0;
    // The detection-module loader (state callback 28); an empty pair when the host gives none.
    virtual LoadedModule AcquireLoader() = 0;
    virtual void ReleaseLoader(LoadedModule& loader) = 0;
    virtual bool Cancelled() const = 0;
};

class PicoManager {
public:
    using Clock = std::function<std::uint32_t()>;  // seconds since 1970

    // A "/" is appended to the folder when it lacks one. A null clock is the system's.
    explicit PicoManager(const std::string& folder, Clock clock = {});
    ~PicoManager();
    PicoManager(const PicoManager&) = delete;
    PicoManager& operator=(const PicoManager&) = delete;

    const std::string& Folder() const { return folder_; }

    // Rebuilds the table from the version file's pico sections whose module is installed (the
    // first section of an id wins); with settings, records the time under
    // "PicoLastAppeared_<id>" in their state store. `namedByNetwork`: the version file came
    // over HTTP or HTTPS, or from where is not known (PicoInfo). Answers the number of streams.
    std::size_t Scan(const char* versionFile, const UPDATER_SETTINGS* settings,
                     const CInstalledList& installed, bool namedByNetwork = false);
    // Appends one record per stream in id order: 0, or 0x3101 when the list cannot grow.
    // `fill` (may be empty) runs first when no run reached a server and the table is empty.
    std::uint32_t List(std::uint32_t serverContacts, const std::function<void()>& fill,
                       nstd::vector<UPDATER_PICO_INFO>& out);
    std::optional<PicoInfo> Find(std::uint32_t id);

    // Checks the local files of the stream, fills gaps from the first number to keep up to the
    // highest present, then fetches one number after another until one is missing: 0, 0x5003
    // when nothing new came, 0x2301 for an unknown stream, 0x4002 without a loader, 0x1107
    // when cancelled during the local check, or the first download's failure.
    std::uint32_t UpdateStream(std::uint32_t id, IPicoStreamSource& source);

    // Deletes the folders of streams not seen in a version file for more than seven days, and
    // every folder whose name is not a number: 0, 0x1017 when a deletion failed, 0x3104 when
    // the state store does not open.
    std::uint32_t RemoveStaleFolders(const UPDATER_SETTINGS* settings);
    // 0, or 0x1017 when a deletion failed.
    std::uint32_t RemoveAllFolders();
    // Deletes, in every known stream folder, the ".pic" files below the first number to keep
    // and those whose name is not a number.
    std::uint32_t RemoveOldFiles();
    // Moves every stream folder to "<folder>_rollback_<8 hex digits>": 0 or 0x101E.
    std::uint32_t ParkFolders();
    // Moves parked folders back unless the stream folder exists again: 0 or 0x101E.
    std::uint32_t RestoreParkedFolders();

    // The loader's reading of the file (function 3042) against the expected id and number: 0,
    // 0x1012 for another id or number, or the loader's status as an engine result.
    static std::uint32_t CheckFile(const LoadedModule& loader, const std::string& path,
                                   std::uint32_t id, std::uint32_t number);

private:
    std::uint32_t DownloadNumber(const PicoInfo& stream, std::uint32_t number,
                                 IPicoStreamSource& source);

    std::string folder_;
    Clock clock_;
    OsMutex* mutex_;
    std::map<std::uint32_t, PicoInfo> streams_;
};

// A whole decimal number (every character a digit, at least one, fitting 32 bits).
std::optional<std::uint32_t> ParsePicoNumber(const std::string& text);
