#include "update/engine/UpdaterStateStore.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "legacy/text/IniFile.h"
#include "update/engine/UpdaterSettings.h"

namespace {

constexpr const char* kStateSection = "Settings";

bool iniGetText(UpdaterStateStore* store, const char* key, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0)
        return false;
    if (store->file->GetString(kStateSection, key, buffer, size))
        return true;
    buffer[0] = '\0';
    return false;
}

// A validator as it was stored, double quotes included: an entity tag is a quoted text that
// the server compares byte for byte, and the store's text read drops every quote.
bool readValidator(UpdaterStateStore* store, const char* key, char* buffer, std::size_t size) {
    const char* value = store->kind == kStateStoreKindIniFile && store->file != nullptr
                            ? store->file->GetValue(kStateSection, key, nullptr)
                            : nullptr;
    if (value == nullptr) {
        buffer[0] = '\0';
        return false;
    }
    std::snprintf(buffer, size, "%s", value);
    return true;
}

bool iniGetNumber(UpdaterStateStore* store, const char* key, std::uint32_t* value) {
    const CIniSection* section = store->file->FindSection(kStateSection);
    const auto number = section == nullptr ? kStateStoreMissingNumber
                                           : static_cast<std::uint32_t>(section->GetInt(
                                                 key, static_cast<int>(kStateStoreMissingNumber)));
    if (value != nullptr)
        *value = number;
    return number != kStateStoreMissingNumber;
}

// Writes the whole file beside itself and renames it into place: a crash or a full disk
// mid-save leaves the previous file as it was.
bool saveWhole(CIniFile& file) {
    const char* path = file.GetPath();
    if (path == nullptr)
        return false;
    std::string temporary = std::string(path) + ".XXXXXX";
    // The folder may be missing on the first save; Save makes it for the temporary file.
    int descriptor = mkstemp(temporary.data());
    if (descriptor < 0) {
        temporary = std::string(path) + ".new";
    } else {
        close(descriptor);
    }
    const std::string target = path;
    if (!file.Save(temporary.c_str())) {
        std::remove(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

bool iniSetText(UpdaterStateStore* store, const char* key, const char* value) {
    if (value == nullptr)
        value = "";
    // A text from a server header or a host's group name that would move later keys out of
    // "Settings", or add keys of its own, is refused by the ini writer and not stored.
    CIniSection* section = store->file->GetOrAddSection(kStateSection);
    if (section == nullptr || !section->SetValue(key, value))
        return false;
    return saveWhole(*store->file);
}

bool iniSetNumber(UpdaterStateStore* store, const char* key, std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u", value);
    return iniSetText(store, key, text);
}

bool iniRemove(UpdaterStateStore* store, const char* key) {
    CIniSection* section = store->file->FindSection(kStateSection);
    if (section == nullptr || !section->RemoveKey(key))
        return false;
    return saveWhole(*store->file);
}

void iniOpen(UpdaterStateStore*) {}
void iniClose(UpdaterStateStore* store) {
    delete store->file;
    store->file = nullptr;
}

// The file path of a location: what follows its first "/" and the character after it.
const char* locationPath(const char* location) {
    const char* slash = std::strchr(location, '/');
    if (slash == nullptr || slash[1] == '\0' || slash[2] == '\0')
        return nullptr;
    return slash + 2;
}

std::vector<std::string> loadDefaultServers(UpdaterStateStore* store) {
    std::vector<std::string> servers;
    std::uint32_t count = 0;
    if (!UpdaterStateStoreGetNumber(store, "DefaultServerCount", &count))
        return servers;
    for (std::uint32_t i = 0; i < count && i < 1024; ++i) {
        char key[32];
        char server[256];
        std::snprintf(key, sizeof(key), "DefaultServer%u", i);
        if (UpdaterStateStoreGetText(store, key, server, sizeof(server)))
            servers.emplace_back(server);
    }
    return servers;
}

void validatorKey(char* key, std::size_t size, const char* prefix, const char* host,
                  const char* directory, const char* fileName) {
    std::snprintf(key, size, "%s%s%s%s", prefix, host, directory, fileName);
}

// The index of a "DefaultServer%u" or "DefaultServerWeight%u" key, or -1.
long defaultServerKeyIndex(const char* key) {
    const char* digits = nullptr;
    if (strncasecmp(key, "DefaultServerWeight", 19) == 0)
        digits = key + 19;
    else if (strncasecmp(key, "DefaultServer", 13) == 0)
        digits = key + 13;
    if (digits == nullptr || *digits < '0' || *digits > '9')
        return -1;
    char* end = nullptr;
    errno = 0;
    const unsigned long index = std::strtoul(digits, &end, 10);
    return *end != '\0' || errno != 0 || index > 0x7FFFFFFF ? -1 : static_cast<long>(index);
}

}  // namespace

UpdaterStateStore* UpdaterStateStoreOpen(const char* location, std::uint32_t kind,
                                         const char* /*argument: the file kind needs none*/) {
    if (location == nullptr || std::strstr(location, "file://") == nullptr)
        return nullptr;
    const char* path = locationPath(location);
    if (kind != kStateStoreKindIniFile || path == nullptr)
        return nullptr;
    auto* store = new (std::nothrow) UpdaterStateStore{};
    if (store == nullptr)
        return nullptr;
    store->kind = kind;
    store->slots.open = iniOpen;
    store->slots.close = iniClose;
    store->slots.getText = iniGetText;
    store->slots.getNumber = iniGetNumber;
    store->slots.setNumber = iniSetNumber;
    store->slots.setText = iniSetText;
    store->slots.remove = iniRemove;
    store->file = new (std::nothrow) CIniFile();
    if (store->file == nullptr) {
        delete store;
        return nullptr;
    }
    errno = 0;
    // A file that does not exist yet is an empty store that the first set creates; one that
    // exists and cannot be read gives no handle, so that no save overwrites it.
    if (!store->file->Parse(path) && access(path, F_OK) == 0) {
        UpdaterStateStoreClose(store);
        return nullptr;
    }
    return store;
}

UpdaterStateStore* OpenSettingsStateStore(const UPDATER_SETTINGS* settings) {
    if (settings == nullptr)
        return nullptr;
    char location[sizeof(settings->stateStoreLocation) + 1] = {};
    std::memcpy(location, settings->stateStoreLocation, sizeof(settings->stateStoreLocation));
    char argument[sizeof(settings->stateStoreArgument) + 1] = {};
    std::memcpy(argument, settings->stateStoreArgument, sizeof(settings->stateStoreArgument));
    return UpdaterStateStoreOpen(location, kStateStoreKindIniFile, argument);
}

void UpdaterStateStoreClose(UpdaterStateStore* store) {
    if (store == nullptr)
        return;
    if (store->slots.close != nullptr)
        store->slots.close(store);
    delete store->file;
    delete store;
}

bool UpdaterStateStoreGetText(UpdaterStateStore* store, const char* key, char* buffer,
                              std::size_t size) {
    return store != nullptr && store->slots.getText != nullptr && key != nullptr &&
           store->slots.getText(store, key, buffer, size);
}
bool UpdaterStateStoreGetNumber(UpdaterStateStore* store, const char* key, std::uint32_t* value) {
    return store != nullptr && store->slots.getNumber != nullptr && key != nullptr &&
           store->slots.getNumber(store, key, value);
}
bool UpdaterStateStoreSetNumber(UpdaterStateStore* store, const char* key, std::uint32_t value) {
    return store != nullptr && store->slots.setNumber != nullptr && key != nullptr &&
           store->slots.setNumber(store, key, value);
}
bool UpdaterStateStoreSetText(UpdaterStateStore* store, const char* key, const char* value) {
    return store != nullptr && store->slots.setText != nullptr && key != nullptr &&
           store->slots.setText(store, key, value);
}
bool UpdaterStateStoreRemove(UpdaterStateStore* store, const char* key) {
    return store != nullptr && store->slots.remove != nullptr && key != nullptr &&
           store->slots.remove(store, key);
}

void ReadVerFileValidators(const char* host, const char* directory, const char* fileName,
                           const UPDATER_SETTINGS* settings, char* etag, char* lastModified) {
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr)
        return;
    char key[256];
    validatorKey(key, sizeof(key), "VerFileETAG_", host, directory, fileName);
    readValidator(store, key, etag, 128);
    validatorKey(key, sizeof(key), "VerFileLastModified_", host, directory, fileName);
    readValidator(store, key, lastModified, 128);
    UpdaterStateStoreClose(store);
}

void WriteVerFileValidators(const char* host, const char* directory, const char* fileName,
                            const UPDATER_SETTINGS* settings, const char* etag,
                            const char* lastModified) {
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr)
        return;
    char key[256];
    validatorKey(key, sizeof(key), "VerFileETAG_", host, directory, fileName);
    if (etag != nullptr && etag[0] != '\0')
        UpdaterStateStoreSetText(store, key, etag);
    else
        UpdaterStateStoreRemove(store, key);
    validatorKey(key, sizeof(key), "VerFileLastModified_", host, directory, fileName);
    if (lastModified != nullptr && lastModified[0] != '\0') {
        UpdaterStateStoreSetText(store, key, lastModified);
    } else {
        UpdaterStateStoreRemove(store, key);
    }
    UpdaterStateStoreClose(store);
}

void ForgetDefaultServers(const UPDATER_SETTINGS* settings) {
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr)
        return;
    std::uint32_t count = 0;
    if (UpdaterStateStoreGetNumber(store, "DefaultServerCount", &count)) {
        // The stored keys are walked rather than the indexes below the count, so that a
        // damaged count of billions costs no more than the keys that exist.
        std::vector<std::string> keys;
        if (const CIniSection* section = store->file->FindSection(kStateSection)) {
            for (std::size_t i = 0; i < section->GetCount(); ++i) {
                const long index = defaultServerKeyIndex(section->GetKeyAt(i));
                if (index >= 0 && static_cast<std::uint32_t>(index) < count)
                    keys.emplace_back(section->GetKeyAt(i));
            }
        }
        for (const std::string& key : keys)
            UpdaterStateStoreRemove(store, key.c_str());
    }
    UpdaterStateStoreRemove(store, "DefaultServerCount");
    UpdaterStateStoreClose(store);
}

bool IsAutoSelectServer(const char* server) {
    return server == nullptr || server[0] == '\0' || strcasecmp(server, "AUTOSELECT") == 0;
}

bool UpdaterIsCustomServer(const UPDATER_SETTINGS* settings) {
    if (settings == nullptr)
        return false;
    char server[257] = {};
    std::snprintf(server, 256, "%.255s", settings->server);
    if (IsAutoSelectServer(server))
        return false;
    const std::size_t length = std::strlen(server);
    if (server[length - 1] != '/')
        server[length] = '/';
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    const std::vector<std::string> defaults = loadDefaultServers(store);
    UpdaterStateStoreClose(store);
    for (const std::string& known : defaults) {
        if (strcasecmp(known.c_str(), server) == 0)
            return false;
    }
    return true;
}

const char* ChannelNameForModules(const UPDATER_SETTINGS* settings) {
    if (settings == nullptr)
        return "production";
    if (settings->develChannel != 0)
        return "devel";
    if (settings->releaseChannel == kUpdaterChannelPreRelease)
        return "pre-release";
    if (settings->releaseChannel == kUpdaterChannelDeferred)
        return "deferred";
    return "production";
}

const char* ChannelNameForRepository(const UPDATER_SETTINGS* settings) {
    if (settings == nullptr)
        return "production";
    if (settings->develChannel != 0)
        return "devel";
    return settings->releaseChannel == kUpdaterChannelPreRelease ? "pre-release" : "production";
}
