#pragma once
// The contract between the update engine and its hosts (the modules updater and the agent's
// auto update): the settings block a host zeroes, fills and hands to every engine operation,
// the state callback through which the engine reports progress and asks the host questions,
// the payload records of the callback codes, and the engine states.
//
// The engine only reads the settings block. Fields marked reserved carry nothing for this
// engine; they keep their place and width so that the layout stays what hosts were built
// against (the offsets are fixed by the static_asserts below; the block is packed to 4 bytes,
// which leaves the callback tag unaligned).
//
// The callback runs on the thread of the engine operation that raised it, under the
// instance lock: a host must not call back into the same instance from it. The engine calls
// it only when it is set (HasStateCallback); a host answers 0 to codes it does not handle.
//
// Payloads hold their fields little-endian, in order, with natural alignment, except the
// large-download payload, whose tag follows the size directly.

#include <cstddef>
#include <cstdint>

#include "modules/ModuleEntry.h"
#include "update/engine/UpdaterResultCodes.h"

namespace nstd {
template <typename Ch>
class basic_string;
}

// The state callback: (code, payload, the settings block's callback context) -> answer.
using UpdaterStateCallback = std::int64_t (*)(std::uint32_t code, void* payload,
                                              std::uintptr_t context);

// Option bits of the settings block.
inline constexpr std::uint8_t kUpdaterOptionGradualRollout = 0x20;
inline constexpr std::uint8_t kUpdaterOptionSkipMainSections1 = 0x40;
inline constexpr std::uint8_t kUpdaterOptionSkipMainSections2 = 0x80;

// Release channels.
inline constexpr std::uint32_t kUpdaterChannelProduction = 0;
inline constexpr std::uint32_t kUpdaterChannelPreRelease = 1;
inline constexpr std::uint32_t kUpdaterChannelDeferred = 2;

#pragma pack(push, 4)
struct UPDATER_SETTINGS {
    std::uint32_t reserved1;
    std::uint8_t options;  // kUpdaterOption* bits
    std::uint8_t reserved2[3];
    std::uint32_t reserved3;  // the modules updater stores 1024 here
    std::uint8_t reserved4[64];
    char server[256];  // empty or "AUTOSELECT" (any case): chosen from the default servers
    char defaultServer[256];
    char serverUserName[64];
    char serverPassword[64];
    std::uint32_t useProxy;
    char proxyHost[256];
    std::uint32_t proxyPort;
    char proxyUserName[64];
    char proxyPassword[64];
    std::uint32_t retryWithoutProxy;
    std::uint8_t reserved10[136];
    std::uint32_t confirmLargeDownloads;
    std::int32_t largeDownloadLimitKiB;
    void* mirrorSettings;  // null when the host keeps no mirror
    UpdaterStateCallback stateCallback;
    std::uintptr_t callbackContext;
    std::uint8_t reserved15[8];
    char stateStoreLocation[1024];  // "file://" and the state file's path
    char stateStoreArgument[1024];
    std::uint32_t lcid;
    std::uint32_t releaseChannel;  // kUpdaterChannel*
    std::uint32_t installationVariant;
    std::uint8_t reserved21[4];
    std::uint32_t spreadControlOff;
    std::uint64_t callbackTag;  // unaligned: right after the previous field
    std::uint8_t reserved24[12];
    std::uint32_t develChannel;
    std::uint8_t reserved26[1160];
    char language[8];
    char productIdentifier[256];
    char productVersion[32];
    std::uint32_t numericProductIdentifier;
    std::uint32_t keepBackups;
    std::int32_t backupCount;
    std::int32_t backupIntervalDays;
    std::uint32_t spreadControlOffModules;
    std::uint32_t cdn;
    std::uint32_t spreadControlOffApplication;
    std::uint32_t https;
    std::uint8_t reserved36[4];
};

// Code 20: the tag follows the size directly.
struct UpdaterLargeDownloadPayload {
    std::int32_t size;
    std::uint64_t callbackTag;
};
#pragma pack(pop)

static_assert(offsetof(UPDATER_SETTINGS, options) == 4);
static_assert(offsetof(UPDATER_SETTINGS, server) == 76);
static_assert(offsetof(UPDATER_SETTINGS, defaultServer) == 332);
static_assert(offsetof(UPDATER_SETTINGS, serverUserName) == 588);
static_assert(offsetof(UPDATER_SETTINGS, serverPassword) == 652);
static_assert(offsetof(UPDATER_SETTINGS, useProxy) == 716);
static_assert(offsetof(UPDATER_SETTINGS, proxyHost) == 720);
static_assert(offsetof(UPDATER_SETTINGS, proxyPort) == 976);
static_assert(offsetof(UPDATER_SETTINGS, proxyUserName) == 980);
static_assert(offsetof(UPDATER_SETTINGS, proxyPassword) == 1044);
static_assert(offsetof(UPDATER_SETTINGS, retryWithoutProxy) == 1108);
static_assert(offsetof(UPDATER_SETTINGS, confirmLargeDownloads) == 1248);
static_assert(offsetof(UPDATER_SETTINGS, largeDownloadLimitKiB) == 1252);
static_assert(offsetof(UPDATER_SETTINGS, mirrorSettings) == 1256);
static_assert(offsetof(UPDATER_SETTINGS, stateCallback) == 1264);
static_assert(offsetof(UPDATER_SETTINGS, callbackContext) == 1272);
static_assert(offsetof(UPDATER_SETTINGS, stateStoreLocation) == 1288);
static_assert(offsetof(UPDATER_SETTINGS, stateStoreArgument) == 2312);
static_assert(offsetof(UPDATER_SETTINGS, lcid) == 3336);
static_assert(offsetof(UPDATER_SETTINGS, releaseChannel) == 3340);
static_assert(offsetof(UPDATER_SETTINGS, installationVariant) == 3344);
static_assert(offsetof(UPDATER_SETTINGS, spreadControlOff) == 3352);
static_assert(offsetof(UPDATER_SETTINGS, callbackTag) == 3356);
static_assert(offsetof(UPDATER_SETTINGS, develChannel) == 3376);
static_assert(offsetof(UPDATER_SETTINGS, language) == 4540);
static_assert(offsetof(UPDATER_SETTINGS, productIdentifier) == 4548);
static_assert(offsetof(UPDATER_SETTINGS, productVersion) == 4804);
static_assert(offsetof(UPDATER_SETTINGS, numericProductIdentifier) == 4836);
static_assert(offsetof(UPDATER_SETTINGS, keepBackups) == 4840);
static_assert(offsetof(UPDATER_SETTINGS, backupCount) == 4844);
static_assert(offsetof(UPDATER_SETTINGS, backupIntervalDays) == 4848);
static_assert(offsetof(UPDATER_SETTINGS, spreadControlOffModules) == 4852);
static_assert(offsetof(UPDATER_SETTINGS, cdn) == 4856);
static_assert(offsetof(UPDATER_SETTINGS, spreadControlOffApplication) == 4860);
static_assert(offsetof(UPDATER_SETTINGS, https) == 4864);
static_assert(sizeof(UPDATER_SETTINGS) == 4872);
static_assert(offsetof(UpdaterLargeDownloadPayload, callbackTag) == 4);
static_assert(sizeof(UpdaterLargeDownloadPayload) == 12);

// Phases and kinds of codes 2 and 3.
inline constexpr std::uint32_t kUpdaterPhaseTransfer = 1;
inline constexpr std::uint32_t kUpdaterPhaseInstallation = 2;
inline constexpr std::uint32_t kUpdaterKindModules = 0;
inline constexpr std::uint32_t kUpdaterKindApplicationPackage = 1;

// Code 2.
struct UpdaterPhasePayload {
    std::uint32_t phase;
    std::uint64_t amount;  // bytes to transfer, or items to install
    std::uint32_t kind;
};
static_assert(offsetof(UpdaterPhasePayload, amount) == 8);
static_assert(offsetof(UpdaterPhasePayload, kind) == 16);

// Code 3.
struct UpdaterProgressPayload {
    std::uint32_t phase;
    std::uint64_t done;
    std::uint8_t unused[8];
    char fileName[1024];  // empty for installation steps
    std::uint32_t kind;
};
static_assert(offsetof(UpdaterProgressPayload, done) == 8);
static_assert(offsetof(UpdaterProgressPayload, fileName) == 24);
static_assert(offsetof(UpdaterProgressPayload, kind) == 1048);

// Code 15: the host fills `name` or appends to the user-agent text; the engine appends `name`
// when the user-agent text is still empty afterwards.
struct UpdaterUserAgentPayload {
    char name[512];
    std::uint8_t mirrorPresent;  // 1 when mirror settings are present with a non-zero first field
    nstd::basic_string<char>* userAgent;
};
static_assert(offsetof(UpdaterUserAgentPayload, mirrorPresent) == 512);
static_assert(offsetof(UpdaterUserAgentPayload, userAgent) == 520);

// Code 23: answer 1 blocks the server (0x2101).
struct UpdaterServerContactPayload {
    const void* address;  // the resolved address record
    char server[1024];
};
static_assert(offsetof(UpdaterServerContactPayload, server) == 8);

// Code 26: answer 0 with the pair filled when opened, 0x4002 when the container cannot be.
// Codes 27 and 29 carry a pointer to the pair (its first word is the handle); code 28 a
// pointer to the pair to fill.
struct UpdaterOpenContainerPayload {
    const char16_t* path;  // 1024 units, ending in "/"
    LoadedModule* result;
};
static_assert(offsetof(UpdaterOpenContainerPayload, result) == 8);
static_assert(sizeof(LoadedModule) == 16 && offsetof(LoadedModule, entry) == 8);

// Engine states, reported with code 6. 4 and 5 are not used.
enum class UpdaterEngineState : std::int32_t {
    Idle = 0,  // the only state in which cleanup and group switching start
    Checking = 1,
    DownloadingModules = 2,
    InstallingModules = 3,
    DownloadingApplication = 6,
    Finishing = 7,
};

// True when the block is given and has a state callback.
bool HasStateCallback(const UPDATER_SETTINGS* settings);

// Raises the code with the payload and answers the host's answer; 0 without a callback.
std::int64_t RaiseStateCallback(const UPDATER_SETTINGS* settings, std::uint32_t code,
                                void* payload);

// The transfer reports of the transports: code 2 (a transfer begins, size 0) and code 3 (bytes
// of one file done), both of the given kind; nothing without a callback.
void ReportTransferStarted(const UPDATER_SETTINGS* settings, std::uint32_t kind);
void ReportFileProgress(const UPDATER_SETTINGS* settings, const char* fileName, std::uint64_t done,
                        std::uint32_t kind);

// Module containers and the loader through the host (codes 26 to 29). The path is converted
// to UTF-16 and ended with "/"; an empty pair when there is no callback, the host refuses or
// the path does not fit 1024 units.
LoadedModule EngineOpenModuleContainer(const UPDATER_SETTINGS* settings, const char* folder);
void EngineCloseModuleContainer(const UPDATER_SETTINGS* settings, LoadedModule* container);
LoadedModule AcquireLoaderModule(const UPDATER_SETTINGS* settings);
void ReleaseLoaderModule(const UPDATER_SETTINGS* settings, LoadedModule* loader);

// A module handle as the engine keeps it: the instance the loader made for it and the loaded
// module whose entry point serves it.
struct EngineModuleHandle {
    void* instance = nullptr;
    LoadedModule module;
};

// Calls the loaded module's entry point with the function code and the arguments
// (invokeModuleFunction): 7015 without an entry point.
template <typename... Args>
std::int32_t ForwardModuleEntry(const EngineModuleHandle& handle, std::uint32_t code,
                                Args... args) {
    return invokeModuleFunction(handle.module.entry, code, args...);
}
