#pragma once
// The engine's persisted state: a small key-value store that the host names in the settings
// block ("file://" and the path of an ini file), every value in the section "Settings",
// numbers as unsigned decimal text. Also the channel names and the server-list questions that
// read it.
//
// A handle is opened for a few operations inside one engine operation and closed again:
// every open reads the file anew (not through the ini cache), every set or remove writes the
// whole file to a temporary file beside it and renames that over the old one, so a crash
// mid-save leaves the previous file whole. The store has no lock of its own; two processes
// sharing one file overwrite each other's values, the last save winning.
//
// Without a usable location no handle opens: nothing is persisted and callers carry on.

#include <cstddef>
#include <cstdint>

struct UPDATER_SETTINGS;
class CIniFile;

inline constexpr std::uint32_t kStateStoreKindIniFile = 1;
// What get number stores for a missing key; a stored value equal to it reads as missing.
inline constexpr std::uint32_t kStateStoreMissingNumber = 2147483647;

struct UpdaterStateStore;

// The operation slots of a handle, in their fixed order; the file kind fills the named ones.
struct UpdaterStateStoreSlots {
    void (*open)(UpdaterStateStore*);
    void (*close)(UpdaterStateStore*);
    void* unused1;
    bool (*getText)(UpdaterStateStore*, const char* key, char* buffer, std::size_t size);
    void* unused2;
    bool (*getNumber)(UpdaterStateStore*, const char* key, std::uint32_t* value);
    void* unused3;
    bool (*setNumber)(UpdaterStateStore*, const char* key, std::uint32_t value);
    void* unused4;
    bool (*setText)(UpdaterStateStore*, const char* key, const char* value);
    void* unused5;
    bool (*remove)(UpdaterStateStore*, const char* key);
};

struct UpdaterStateStore {
    std::uint32_t kind;
    CIniFile* file;
    UpdaterStateStoreSlots slots;
};

// Null for a location without "file://", another kind, or a file path that is missing.
UpdaterStateStore* UpdaterStateStoreOpen(const char* location, std::uint32_t kind,
                                         const char* argument);
// The store the settings block names (null settings: none).
UpdaterStateStore* OpenSettingsStateStore(const UPDATER_SETTINGS* settings);
void UpdaterStateStoreClose(UpdaterStateStore* store);

// Each returns false without effect for a null handle or an empty slot. A set refuses (false,
// nothing written) a key that is empty or holds "[", "=" or a line break, and a value that
// holds "[" or a line break: the ini text could not read them back as written.
bool UpdaterStateStoreGetText(UpdaterStateStore* store, const char* key, char* buffer,
                              std::size_t size);
bool UpdaterStateStoreGetNumber(UpdaterStateStore* store, const char* key, std::uint32_t* value);
bool UpdaterStateStoreSetNumber(UpdaterStateStore* store, const char* key, std::uint32_t value);
bool UpdaterStateStoreSetText(UpdaterStateStore* store, const char* key, const char* value);
bool UpdaterStateStoreRemove(UpdaterStateStore* store, const char* key);

// The cache validators of one downloaded file (keys "VerFileETAG_" and
// "VerFileLastModified_" with host, directory and file name). Reading leaves both texts as
// they are without a store and empties a missing one; writing removes a key whose text is
// empty. The texts hold up to 127 characters (128-byte buffers).
void ReadVerFileValidators(const char* host, const char* directory, const char* fileName,
                           const UPDATER_SETTINGS* settings, char* etag, char* lastModified);
void WriteVerFileValidators(const char* host, const char* directory, const char* fileName,
                            const UPDATER_SETTINGS* settings, const char* etag,
                            const char* lastModified);

// Removes "DefaultServer%d" and "DefaultServerWeight%d" for every index below
// "DefaultServerCount", then the count itself. Nothing without a store.
void ForgetDefaultServers(const UPDATER_SETTINGS* settings);

// True for an empty text and "AUTOSELECT" (any case).
bool IsAutoSelectServer(const char* server);
// True when the configured server is not automatic and, with a trailing "/", is not in the
// stored default-server list.
bool UpdaterIsCustomServer(const UPDATER_SETTINGS* settings);

// The release channel's name as sent with downloads: modules and version files tell the
// deferred channel apart, the repository counts it as production.
const char* ChannelNameForModules(const UPDATER_SETTINGS* settings);
const char* ChannelNameForRepository(const UPDATER_SETTINGS* settings);
