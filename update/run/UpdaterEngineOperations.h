#pragma once
// The engine's further instance operations beside a modules update (UpdaterEngine.h): the
// other ways to create an instance, a version-file refresh between runs, snapshots and the
// rollback with its pause, the installed loader's version, the install of update files that a
// host already holds on disk, and the pico updates of an instance created with a pico folder.
//
// As in UpdaterEngine.h, every operation that changes the instance holds the instance lock on
// the caller's thread. The pause and snapshot queries take no instance lock: the backup store
// serialises its own calls, so a host can ask them while a run holds the instance.

#include <cstddef>
#include <cstdint>

struct UPDATER_INSTANCE;
struct UPDATER_SETTINGS;
struct UPDATER_DOWNLOAD_TO_FOLDER_REQUEST;
struct UPDATER_DOWNLOAD_TO_FOLDER_RESULT;
struct UPDATER_PICO_REQUEST;
struct UPDATER_PICO_UPDATES_RESULT;
struct UPDATER_PICO_RESULT;

// The creation record of UpdaterCreateFromParams: every field takes one pointer-sized slot.
class IReporting;

struct UPDATER_CREATE_PARAMS {
    std::uint32_t size;  // set by the caller: sizeof(UPDATER_CREATE_PARAMS)
    const char* modulesFolder;
    const char* workFolder;  // null or empty: the modules folder
    const char* dataFolder;
    const char* picoFolder;  // may be null
    const char* productVersion;
    const char* productCode;
    const char* name;  // up to 255 characters are kept
    std::uint32_t number;
    const char* text;               // up to 31 characters are kept
    const char* certificateFolder;  // may be null: the platform alone checks update servers
};
static_assert(sizeof(UPDATER_CREATE_PARAMS) == 88);
static_assert(offsetof(UPDATER_CREATE_PARAMS, number) == 64);

// The checks of an operation with an instance and a settings block, in this order: 0x3001
// without an instance, 0x3304 without settings, 0x3305 without a state callback, else 0.
std::uint32_t UpdaterCheckArguments(const UPDATER_INSTANCE* instance,
                                    const UPDATER_SETTINGS* settings);

// UpdaterCreate, then the work folder with a trailing "/"; a null or empty work folder keeps
// the modules folder.
UPDATER_INSTANCE* UpdaterCreateWithWorkFolder(const char* dataFolder, const char* modulesFolder,
                                              const char* workFolder, const char* productVersion,
                                              const char* productCode);
// The same from a record; null for a null record or one whose size field is smaller than the
// record. The certificate folder goes to the download context's TLS transport. With a pico
// folder (not empty) the instance keeps pico updates there (update/pico/PicoManager.h).
UPDATER_INSTANCE* UpdaterCreateFromParams(const UPDATER_CREATE_PARAMS* params);
// UpdaterCreate whose TLS connections check each update server against the trust lists cached
// in `certificateFolder` before the platform's verification decides.
UPDATER_INSTANCE* UpdaterCreateCheckingServers(const char* dataFolder, const char* modulesFolder,
                                               const char* productVersion, const char* productCode,
                                               const char* certificateFolder);

// Where the instance's downloads and installs log their refusals (a version file that fails
// its check, an update file of another size or that a check of its header, CRC or signature
// refuses, an address that leaves the local folder) and their failed downloads: the host's
// log, which it hands over right after creating the instance. Null, and the start, log
// nothing. Not owned; it outlives the instance.
void UpdaterSetReporting(UPDATER_INSTANCE* instance, IReporting* reporting);

// Fetches the version files (server choice, 3 attempts) with `settings` in place for this
// call only; the state and the cancel flag stay as they are. While the instance is not idle it
// answers the last version-file result at once; 0x2107 when disabled; else the fetch's code.
std::uint32_t UpdaterRefreshVersionFiles(UPDATER_INSTANCE* instance,
                                         const UPDATER_SETTINGS* settings);

// A snapshot of the installed containers, keeping at most the settings' backup count: 0,
// 0x1102 when none is installed, or the backup store's code.
std::uint32_t UpdaterCreateSnapshot(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings);
// While a pause is in force only its end moves (0x7002); otherwise the previous snapshot is
// put back and updates pause until `pauseEnd` (seconds since 1970; 0 for no pause): 0 or the
// backup store's code (0x7001 without a snapshot). After a rollback the pico stream folders are
// parked until the next update activity. 0x3001 without an instance.
std::uint32_t UpdaterRollback(UPDATER_INSTANCE* instance, std::int32_t pauseEnd);
// True while a pause is in force; `pauseEnd` (may be null) gets the stored end, 0 when none.
bool UpdaterGetRollbackPause(UPDATER_INSTANCE* instance, std::int32_t* pauseEnd);
// Ends the pause: 0, 0x3104 when the backup settings cannot be read, 0x3105 when they cannot
// be written, 0x1301 without an instance.
std::uint32_t UpdaterEndRollbackPause(UPDATER_INSTANCE* instance);
// The number of snapshots; 0 when they cannot be read; -1 without an instance.
std::int32_t UpdaterGetSnapshotCount(UPDATER_INSTANCE* instance);

// The version text and build of the first installed x64 engine container in name order,
// which is the loader's ("em000_64.dat") when it is installed. Both outputs are cleared first. 0;
// 0x2301 without the build pointer, the buffer or a size; 0x0002 when the text and its terminator
// do not fit; 0x1102 when no such container is installed.
std::uint32_t UpdaterGetLoaderVersion(UPDATER_INSTANCE* instance, const UPDATER_SETTINGS* settings,
                                      std::int32_t* build, char* buffer, std::uint32_t size);

// Installs the newest x64 engine module files of the wanted groups (`groups`: names separated
// by ",") among the "*.nup" update files of `sourceFolder` straight into `modulesFolder`,
// through a temporary instance over the source folder's parent. Signatures are checked as in
// a run. On 0 or 0x5003 "InstallTime" is stored and every update file read (with its ".raw"
// twin) is deleted; after a failure they stay, so that the host can try again. The default
// servers are forgotten in either case. 0x3304 and 0x3305 for the settings block, 0x2301
// without a modules folder, a source folder or a group list, 0x3001 when no instance can be
// made, else the install's code.
std::uint32_t UpdaterInstallFromFolder(const UPDATER_SETTINGS* settings, const char* workFolder,
                                       const char* modulesFolder, const char* sourceFolder,
                                       const char* groups);

// Fetches the module update files of the request's groups (x64) from the configured server
// alone (no default servers) into the "updfiles" folder of the request's data folder, through
// a temporary instance over that folder (DownloadToFolderRecords.h). Files the folder holds
// already are not fetched again. On success the result's size field becomes 36 and its list
// names every update file of those groups in the folder; the folder's update files of other
// groups or platforms are deleted. 0x2301 for a short request or without a data folder or a
// group, 0x3304 and 0x3305 for the settings block, 0x0002 for a result below 36 bytes, 0x3001
// when no instance can be made, else the version-file fetch's, the download's or the
// listing's code; a failed fetch or download leaves the result untouched.
std::uint32_t UpdaterDownloadToFolder(const UPDATER_DOWNLOAD_TO_FOLDER_REQUEST* request,
                                      UPDATER_DOWNLOAD_TO_FOLDER_RESULT* result);

// The pico operations (PicoUpdateRecords.h). An instance created without a pico folder knows
// no stream. The checks come in this order: 0x3001 without a request or an instance, 0x3304
// and 0x3305 for the settings block, then the records' sizes; each writes its result's size.
//
// The known streams, with their intervals. Before any run reached a server an empty table is
// first read from the installed modules' version file. 0x0002 for a result below 36 bytes, 0,
// or 0x3101 when the list cannot grow.
std::uint32_t UpdaterGetPicoUpdates(const UPDATER_PICO_REQUEST* request,
                                    UPDATER_PICO_UPDATES_RESULT* result);
// Puts parked stream folders back, then fetches the next files of the request's stream from
// the server of the instance's last run (or the configured one): 0x2301 for a short request or
// an unknown stream, 0x0002 for a result below 4 bytes, 0x2107 when disabled, 0x7000 during a
// rollback pause, else the stream update's code (PicoManager::UpdateStream). Its transfers
// end by the deadline of a modules update (UpdaterRunDeadline.h), with 0x2105.
std::uint32_t UpdaterApplyPicoUpdates(const UPDATER_PICO_REQUEST* request,
                                      UPDATER_PICO_RESULT* result);
// Deletes every folder of the pico folder; reads the instance alone. 0x2301 for a request below
// 16 bytes, 0x0002 for a result below 4, 0x3001 without an instance, 0 or 0x1017.
std::uint32_t UpdaterRemovePicoUpdates(const UPDATER_PICO_REQUEST* request,
                                       UPDATER_PICO_RESULT* result);

// Creates the folder with its missing parents: 1 when it exists afterwards, else 0.
int UpdaterCreateFolder(const char* path);
