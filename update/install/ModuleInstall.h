#pragma once
// The install half of a modules update run: the selected update files of every list are
// fetched, unpacked (an update file is an OpenPGP-signed "[update_info]" header with its
// payload, legacy/text/UpdateFile.h), chains of differential steps are applied to their full
// file through the host's module loader, and every finished module container goes to the
// install transaction (InstallTransaction.h), which places all of them or none. Older module
// files that the server describes with "REVERSE_" steps are rebuilt into "base_nonnups".
//
// Temporary files ("NUP" prefix) live in the modules folder's "tmp" folder; every operation
// removes its own before it returns, except a result the transaction took. An update file
// that fails its header or signature check (0x1012, 0x1101) is deleted, so that the next run
// fetches it again, and the check that refused it goes to the log of the instance's download
// context (UpdateEngineDownloadSteps.h), the file named by the address this run fetched it
// from, else by its path. The trusted flag skips the signatures of update files; the update
// run and the local install both pass it off.
//
// The loader's own module is installed before any loader is acquired, so differential steps
// offered for it cannot be applied: such a chain fails with the missing loader's code and
// the run keeps the loader it has.
//
// Everything runs on the caller's thread under the instance lock; the installed list's flags
// record the progress (0x8 and 0x2: installed in this run; a failed commit clears both).

#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/ModuleEntry.h"
#include "update/engine/ComponentLists.h"

struct UPDATER_DOWNLOAD_CONTEXT;
struct UPDATER_INSTANCE;
struct UPDATER_SETTINGS;
class InstallTransaction;

// What a run keeps between its list preparation and its installation: the run flags (0x4:
// the run has module updates to install), the installed engine modules and the installed
// containers (with the local full files added).
inline constexpr std::uint32_t kRunHasModuleUpdates = 0x4;

struct UPDATER_RUN_STATE {
    std::uint32_t runFlags = 0;
    CInstalledList installed;
    CBaseNupList containers;
};

// The lists one install works on: the instance's update lists and the run's state.
struct ModuleInstallRun {
    UPDATER_INSTANCE& engine;
    ZIdoduvList& lists;
    UPDATER_RUN_STATE& run;
};

// The container-bookkeeping switch of the settings: the list preparation takes the installed
// containers from the local full files alone, and a commit drops newer snapshots and restores
// the group's stored containers.
bool ContainerBookkeepingOn(const UPDATER_SETTINGS* settings);

// The folder of the install's temporary files: the modules folder's "tmp".
std::string InstallTempFolder(const UPDATER_INSTANCE& engine);

// Fetches every selected entry of the main, continuous, preliminary and reverse lists after
// the host confirmed their size (code 20, when the settings carry a limit below it; a refusal
// gives 0x2107) and reports the update source (code 32) when something came. Withdrawn local
// files are deleted in either case. The context keeps the addresses of what this pass fetched
// (`fetchedFrom`, emptied first). 0 or the download's code.
std::uint32_t fetchSelected(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                            ZIdoduvList& lists, const char* updateSource);

// Fetches the local mirror's list as fetchSelected fetches the four lists, size confirmation
// included (ModuleDownloadIterator::DownloadMirrorList), then clears the context; no update
// source is reported and the withdrawn local files are deleted only on a refusal. `fetched`
// (when given) gets the number of files fetched, also when a later one failed. 0, 0x2107 when
// the host refused the size, or the download's code.
std::uint32_t fetchForMirror(UPDATER_INSTANCE& engine, UPDATER_DOWNLOAD_CONTEXT& context,
                             ZIdoduvList& lists, CMirrorList& mirror, std::size_t* fetched);

// Applies the patch to the base into the output through the loader: 0, 0x1107 when the run
// was aborted meanwhile, or the loader's code mapped to a result (HostErrorToResult). The
// loader's own code goes to `loaderCode` when given.
std::uint32_t applyPatch(UPDATER_INSTANCE& engine, const LoadedModule& loader, const char* base,
                         const char* patch, const char* output, bool final,
                         std::int32_t* loaderCode);

// The platform code of an extracted header ("x86" 0, "x64" 1, "arm" 2, "arm64" 3), -1 else.
std::int32_t headerPlatform(const char* headerPath);

// The full file of the type and platform and the selected steps that follow it, applied in
// level order and added to the transaction (direct with `localInstall`): 0, 0x1102 without a
// full file, 0x5002 when it is not selected or a download failed, 0x1015 without temporary
// files, or the extraction's, the loader's or the transaction's code.
std::uint32_t installChain(InstallTransaction& transaction, UPDATER_INSTANCE& engine,
                           const LoadedModule& loader, const char* tempFolder, CListBase& update,
                           bool trusted, const char* type, std::int32_t platform,
                           std::int32_t* loaderCode, bool localInstall);

// One step applied to the installed file of the entry (itself an update file when
// `basePacked`): into `target` when given with `localInstall`, else into the transaction.
std::uint32_t installStep(InstallTransaction& transaction, UPDATER_INSTANCE& engine,
                          const LoadedModule& loader, const char* tempFolder, _COMPONENT_INFO& step,
                          bool trusted, std::int32_t* loaderCode, bool basePacked,
                          bool localInstall, const char* target);

// Rebuilds the older module files of the selected reverse steps into "base_nonnups".
void buildReverseBases(ModuleInstallRun& run, InstallTransaction& transaction,
                       const LoadedModule& loader, const char* tempFolder, bool trusted);

// The whole installation: the loader module first, then every installed engine module that
// is not current (its chosen continuous step, else its chain), checked against the lists and
// committed together. 0, 0x5003 when nothing was to be installed, 0x4002 without a loader,
// 0x1106 when the transaction lacks a selected file, 0x1107 when aborted, or the first
// failure's code.
std::uint32_t installUpdates(ModuleInstallRun& run, CListBase& update, CListBase& continuous,
                             bool trusted, CInstalledList& installed, std::int32_t* loaderCode,
                             bool localInstall);
