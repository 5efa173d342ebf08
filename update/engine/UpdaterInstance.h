#pragma once
// The engine instance: what one host keeps between engine operations. Only the members that
// the persisted state, the version-file lists and their retrieval, update-group switching and
// the backups use are here yet; the update lists, the download context, the installed-modules
// record and the other owned parts are reached through `steps`, the steps of a run that the
// rest of the engine brings (UpdateEngineSteps.h). `backups` is the backup store (CBackupStore.h).
//
// Every operation that changes the instance holds `lock`, which is recursive: group switching
// takes it again inside the same call. `state` is read before the lock is taken (the busy
// tests), a refresh answers `lastVersionFileResult` while a run holds the lock, and the cancel
// and disabled flags are changed by other threads without the lock, so those four are atomics.
// `settings` is the caller's block, valid only while the operation that stored it runs; the
// instance never copies or frees it.

#include <atomic>
#include <cstdint>

struct OsMutex;
struct UPDATER_SETTINGS;
class IUpdateEngineSteps;
class IUpdateRunPhases;
class CBackupStore;
class PicoManager;

// Run flags of the last run.
inline constexpr std::uint32_t kRunModulesUpdated = 0x1;
inline constexpr std::uint32_t kRunModuleDownloaded = 0x4;  // a module file was downloaded
inline constexpr std::uint32_t kRunNewVersionFile = 0x8;
inline constexpr std::uint32_t kRunServerReached = 0x200;

// An update time that the state store holds no value for; 0 is "not loaded yet".
inline constexpr std::int64_t kUpdateTimeNotStored = -1;

// What the last version-file fetch found: a new file, or the server's "not modified".
struct VersionFetchOutcome {
    std::uint8_t changed = 0;
    std::uint8_t notModified = 0;
};

struct UPDATER_INSTANCE {
    OsMutex* lock = nullptr;
    std::atomic<std::int32_t> state{0};                   // UpdaterEngineState
    std::atomic<std::uint32_t> lastVersionFileResult{0};  // read by a refresh while a run is busy
    IUpdateEngineSteps* steps = nullptr;
    IUpdateRunPhases* phases = nullptr;  // a run's lists, download and install (UpdaterEngine.h)
    CBackupStore* backups = nullptr;     // owned by whoever created the instance
    // Only an instance created with a pico folder has one (update/pico/PicoManager.h); the
    // instance owns it and UpdaterDestroy frees it.
    PicoManager* pico = nullptr;
    const UPDATER_SETTINGS* settings = nullptr;
    char updateFilesFolder[1024] = {};        // ends in "/"
    char mainVersionFilePath[1024] = {};      // "upd.ver" in the update-files folder
    char previousVersionFilePath[1024] = {};  // "lastupd.ver" in the update-files folder
    char modulesFolder[1024] = {};            // ends in "/"
    char workFolder[1024] = {};               // ends in "/"; the modules folder unless given
    // The address of the last transfer of a version file, and the folder of the last version
    // file fetched (ends in "/"): the rest of a run resolves relative paths against them.
    char transferUrl[1024] = {};
    char baseUrl[1024] = {};
    // Whether "upd.ver" holds a version file fetched over HTTP or HTTPS (its own or a referenced
    // one): the paths such a file names lead to the network only, whatever server a later run
    // uses. "mod.ver", copied from it, keeps its origin beside it (ModVersionFileOrigin.h).
    bool mainVersionFileFromNetwork = false;
    VersionFetchOutcome versionFetch;
    std::int64_t lastAttemptTime = 0;
    std::int64_t lastUpdateTime = 0;
    std::uint32_t runFlags = 0;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> disabled{false};
    // What the host named itself at creation; kept for the host's records, read by no step.
    char productVersion[32] = {};
    char productCode[64] = {};
    char hostName[256] = {};
    std::uint32_t hostNumber = 0;
    char hostText[32] = {};
};
