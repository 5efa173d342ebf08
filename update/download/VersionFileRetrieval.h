#pragma once
// The version-file retrieval of an update run: it brings the repository's version file into
// the update-files folder from the configured server, or from a weighted random default
// server with the fail-safe server behind them; it prefers the signed form
// "update.ver.signed", checks that the file offers the wanted category, follows the file's
// "VER" redirection, keeps the stored default servers in step with the file, keeps a copy as
// the last version file and fetches the further version files that update-list entries name.
// It also forms the repository addresses the repository code asks for.
//
// Trust: only a signed version file may decide the servers the engine remembers and where it
// goes next. A plain "update.ver" (from a fixed server, a redirection target, or a server that
// does not offer the signed form) serves its component list to this run alone: its servers
// are never stored and its "VER" is never followed; the module files it names are still
// checked when they are extracted. What a version file of an HTTP or HTTPS server names (its
// module files, its "ver=" references) is fetched over HTTP or HTTPS only, so that nobody on
// the way has a local file read (kComponentNamedByNetwork). Addresses that name a ".."
// segment are refused.
//
// Runs under the instance lock, on the thread of the engine operation. The server choice is
// a process-wide MT19937 seeded once from the system random device, the redirection's roulette
// the C library's generator; tests inject both.

#include <cstddef>
#include <cstdint>
#include <string>

#include "update/engine/UpdateServers.h"

struct UPDATER_INSTANCE;
struct UPDATER_DOWNLOAD_CONTEXT;
struct VersionFetchOutcome;
class ZIdoduvList;

// Draws uniformly from 0 … total-1 (total > 0).
using ServerChoiceSource = std::int64_t (*)(std::int64_t total, void* context);

// What one retrieval works with: the instance, its download context and its update lists.
struct VersionRetrieval {
    VersionRetrieval(UPDATER_INSTANCE& owner, UPDATER_DOWNLOAD_CONTEXT& download,
                     ZIdoduvList& updateLists)
        : instance(owner), context(download), lists(updateLists) {}

    UPDATER_INSTANCE& instance;
    UPDATER_DOWNLOAD_CONTEXT& context;
    ZIdoduvList& lists;
    ServerChoiceSource choose = nullptr;  // null: the process's MT19937
    void* chooseContext = nullptr;
    CServerRoulette::RandomSource roulette = nullptr;  // null: the C library's generator
    void* rouletteContext = nullptr;
    // Set by every successful download: the version file came in its signed form.
    bool versionFileSigned = false;
};

// The whole fetch: 0 or a result code, also stored as the instance's last version-file
// result. `attempts` below 1 fetches nothing.
std::uint32_t fetchVersionFile(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                               const char* versionFile, const char* lastVersionFile,
                               const char* pathSuffix, const char* category, bool useDefaultServers,
                               int attempts);
// The same for the three kinds: the instance's own files ("engine"), and "upd_dll.ver" /
// "upd_dylib.ver" with "lastupd_dll.ver" / "lastupd_dylib.ver" in the update-files folder
// under the suffix and category "dll" or "dylib".
std::uint32_t fetchVersionFileMain(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                   bool useDefaultServers, int attempts);
std::uint32_t fetchVersionFileDll(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                  bool useDefaultServers, int attempts);
std::uint32_t fetchVersionFileDylib(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                    bool useDefaultServers, int attempts);

// One download of the version file from the URL (null: the configured server; automatic:
// the default servers and the fail-safe server).
std::uint32_t downloadVersionFile(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                  const char* versionFile, const char* pathSuffix,
                                  const char* category, bool useDefaultServers, const char* url);
// Follows "ver" of section "VER" of a signed version file: a server's folder URL (relative
// ones against the version file's folder) or "auto" (the group's servers in weighted random
// order, each once; 0x1204 when all fail). 0 without a redirection.
std::uint32_t followVersionRedirect(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                    const char* versionFile, const char* pathSuffix,
                                    const char* category, bool useDefaultServers);

// True when some section's category is the wanted one, or the file has a section "LB"; also
// when the file cannot be read at all (the transfer's own result stands then).
bool offersCategory(const char* versionFile, const char* category);

// Fetches every version file that an entry of the update list names and reads the naming
// entries of all four lists again from it: 0, 0x2107 or 0x1002. A failed fetch ends the walk
// with 0.
std::uint32_t fetchReferencedVersionFiles(VersionRetrieval& retrieval);

// The repository address of the relative path, with a trailing '/', at most 255 bytes.
std::string repositoryUrl(const UPDATER_INSTANCE& instance, const char* relativePath);

// Without a proxy, rewrites the base URL's host as the numeric address and port of the
// current connection ("[address]" for IPv6).
void pinServerAddress(UPDATER_INSTANCE& instance, const UPDATER_DOWNLOAD_CONTEXT& context);

// 0 and 0x2108.
bool isTransferSuccess(std::uint32_t result);
// Results that no other server would change: 0x1002, 0x1015, 0x1016, 0x1017, 0x1018,
// 0x101A and 0x1020.
bool isLocalFailure(std::uint32_t result);
