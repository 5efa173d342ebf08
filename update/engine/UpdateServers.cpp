#include "update/engine/UpdateServers.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "legacy/text/IniFile.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"

namespace {

constexpr std::uint32_t kListBufferSize = 20480;
constexpr std::size_t kBaseUrlSize = 1024;
constexpr const char* kListSeparators = " \t,;";

// The version file's folder URL with a trailing '/', and its server root.
struct ServerBase {
    char folder[kBaseUrlSize] = {};
    char root[kBaseUrlSize] = {};

    explicit ServerBase(const char* baseUrl) {
        std::snprintf(folder, sizeof(folder), "%s", baseUrl != nullptr ? baseUrl : "");
        if (folder[0] != '\0')
            NormalizeServerPath(folder, sizeof(folder), root, sizeof(root));
    }
};

void appendServer(CDefServersArray& out, const char* name, std::int32_t weight,
                  const ServerBase& base) {
    _DEF_SERVER server{};
    std::snprintf(server.name, sizeof(server.name), "%s", name);
    if (server.name[0] == '\0')
        return;
    ResolveAgainst(server.name, sizeof(server.name), base.folder, base.root);
    if (NamesParentSegment(server.name))
        return;
    server.weight = weight;
    out.Add(server);
}

// Calls `visit(server, weight)` for every entry of a server list, in order.
template <typename Visit>
void forEachListEntry(const char* list, Visit&& visit) {
    const char* position = list;
    while (*position != '\0') {
        position += std::strspn(position, kListSeparators);
        const std::size_t length = std::strcspn(position, kListSeparators);
        if (length == 0)
            break;
        char entry[256] = {};
        std::snprintf(entry, sizeof(entry), "%.*s", static_cast<int>(length), position);
        position += length;
        std::int32_t weight = 1;
        const char* server = entry;
        if (char* at = std::strchr(entry, '@')) {
            *at = '\0';
            weight = static_cast<std::int32_t>(std::strtol(entry, nullptr, 10));
            server = at + 1;
        }
        if (*server != '\0')
            visit(server, weight);
    }
}

void appendList(CDefServersArray& out, const char* list, const ServerBase& base) {
    forEachListEntry(list, [&](const char* server, std::int32_t weight) {
        appendServer(out, server, weight, base);
    });
}

// Calls `visit(value)` for every packed "key=value" string that holds a '='.
template <typename Visit>
void forEachSectionValue(const char* packed, Visit&& visit) {
    for (const char* entry = packed; *entry != '\0'; entry += std::strlen(entry) + 1) {
        if (const char* equals = std::strchr(entry, '='))
            visit(equals + 1);
    }
}

// Every server of "SERVERS"/"list" joined directly with the link, in order.
void appendLinked(CDefServersArray& out, const char* list, const char* link,
                  const ServerBase& base) {
    forEachListEntry(list, [&](const char* server, std::int32_t weight) {
        char name[256] = {};
        std::snprintf(name, sizeof(name), "%s%s", server, link);
        appendServer(out, name, weight, base);
    });
}

bool readServersList(const char* versionFile, char* buffer) {
    IniGetString("SERVERS", "list", "", buffer, kListBufferSize, versionFile);
    return buffer[0] != '\0';
}

// The link a fallback URL gives a group: its path, behind "deferred" or before "pre".
bool linkFromFallback(const char* fallbackUrl, const char* groupName, char* link,
                      std::size_t size) {
    if (fallbackUrl == nullptr || std::strlen(fallbackUrl) <= 2)
        return false;
    const char* scheme = std::strstr(fallbackUrl, "://");
    if (scheme == nullptr)
        return false;
    const char* path = std::strchr(scheme + 3, '/');
    if (path == nullptr)
        return false;
    const bool named = groupName != nullptr && groupName[0] != '\0';
    std::snprintf(link, size, "/");
    if (named && strcasecmp(groupName, "Deferred") == 0)
        JoinPath(link, size, "deferred");
    JoinPath(link, size, path);
    if (named && strcasecmp(groupName, "Prerelease") == 0)
        JoinPath(link, size, "pre");
    JoinPath(link, size, "/");
    return true;
}

bool lookupGroup(const char* versionFile, const char* key, const char* baseUrl,
                 const char* fallbackUrl, const char* groupName, CDefServersArray& out) {
    CLinksServerFormat links;
    if (links.loadGroup(versionFile, key, baseUrl, fallbackUrl, groupName, out))
        return true;
    CHostsServerFormat hosts;
    return hosts.loadGroup(versionFile, key, baseUrl, nullptr, nullptr, out);
}

void appendEntries(CDefServersArray& target, const CDefServersArray& source) {
    for (std::int64_t i = 0; i < source.GetSize(); ++i)
        target.Add(source[i]);
}

}  // namespace

void MakeRunningSums(CDefServersArray& servers) {
    std::int32_t total = 0;
    for (std::int64_t i = 0; i < servers.GetSize(); ++i) {
        total += servers[i].weight;
        servers[i].weight = total;
    }
}

std::int64_t RunningTotal(const CDefServersArray& servers) {
    return servers.GetSize() == 0 ? 0 : servers[servers.GetSize() - 1].weight;
}

void RemoveWeightAt(CDefServersArray& servers, std::int64_t index) {
    if (index < 0 || index >= servers.GetSize())
        return;
    const std::int32_t own =
        index == 0 ? servers[0].weight : servers[index].weight - servers[index - 1].weight;
    for (std::int64_t i = index; i < servers.GetSize(); ++i)
        servers[i].weight -= own;
}

bool CHostsServerFormat::loadAll(const char* versionFile, const char* baseUrl,
                                 CDefServersArray& out) {
    std::unique_ptr<char[]> section(new (std::nothrow) char[kListBufferSize]);
    if (section == nullptr)
        return false;
    section[0] = '\0';
    section[1] = '\0';
    if (IniGetSection("HOSTS", section.get(), kListBufferSize, versionFile) == 0)
        return false;
    const ServerBase base(baseUrl);
    forEachSectionValue(section.get(), [&](const char* value) { appendList(out, value, base); });
    return out.GetSize() != 0;
}

bool CHostsServerFormat::loadGroup(const char* versionFile, const char* groupKey,
                                   const char* baseUrl, const char*, const char*,
                                   CDefServersArray& out) {
    std::unique_ptr<char[]> value(new (std::nothrow) char[kListBufferSize]);
    if (value == nullptr)
        return false;
    IniGetString("HOSTS", groupKey, "", value.get(), kListBufferSize, versionFile);
    if (value[0] == '\0')
        return false;
    appendList(out, value.get(), ServerBase(baseUrl));
    return out.GetSize() != 0;
}

bool CLinksServerFormat::loadAll(const char* versionFile, const char* baseUrl,
                                 CDefServersArray& out) {
    std::unique_ptr<char[]> section(new (std::nothrow) char[kListBufferSize]);
    std::unique_ptr<char[]> list(new (std::nothrow) char[kListBufferSize]);
    if (section == nullptr || list == nullptr)
        return false;
    section[0] = '\0';
    section[1] = '\0';
    if (IniGetSection("LINKS", section.get(), kListBufferSize, versionFile) == 0 ||
        section[0] == '\0')
        return false;
    if (!readServersList(versionFile, list.get()))
        return false;
    const ServerBase base(baseUrl);
    forEachListEntry(list.get(), [&](const char* server, std::int32_t weight) {
        forEachSectionValue(section.get(), [&](const char* link) {
            char name[256] = {};
            std::snprintf(name, sizeof(name), "%s%s", server, link);
            appendServer(out, name, weight, base);
        });
    });
    return true;
}

bool CLinksServerFormat::loadGroup(const char* versionFile, const char* groupKey,
                                   const char* baseUrl, const char* fallbackUrl,
                                   const char* groupName, CDefServersArray& out) {
    std::unique_ptr<char[]> link(new (std::nothrow) char[kListBufferSize]);
    std::unique_ptr<char[]> list(new (std::nothrow) char[kListBufferSize]);
    if (link == nullptr || list == nullptr)
        return false;
    IniGetString("LINKS", groupKey, "", link.get(), kListBufferSize, versionFile);
    if (link[0] == '\0' && (fallbackUrl == nullptr ||
                            !linkFromFallback(fallbackUrl, groupName, link.get(), kListBufferSize)))
        return false;
    if (!readServersList(versionFile, list.get()))
        return false;
    appendLinked(out, list.get(), link.get(), ServerBase(baseUrl));
    return true;
}

bool loadGroupServers(const char* versionFile, std::uint32_t lcid, const char* groupName,
                      const char* baseUrl, const char* fallbackUrl, const char* storeLocation,
                      const char* storeArgument, CDefServersArray& out) {
    char lcidText[16];
    std::snprintf(lcidText, sizeof(lcidText), "%u", lcid);
    char group[64] = {};
    if (groupName != nullptr && groupName[0] != '\0') {
        std::snprintf(group, sizeof(group), "%s", groupName);
    } else if (storeLocation != nullptr && storeArgument != nullptr) {
        if (UpdaterStateStore* store =
                UpdaterStateStoreOpen(storeLocation, kStateStoreKindIniFile, storeArgument)) {
            if (!UpdaterStateStoreGetText(store, "UpdateServerGroup", group, sizeof(group)))
                group[0] = '\0';
            UpdaterStateStoreClose(store);
        }
    }
    char key[128];
    if (group[0] != '\0') {
        std::snprintf(key, sizeof(key), "%s-%s", group, lcidText);
        if (!lookupGroup(versionFile, key, baseUrl, nullptr, nullptr, out)) {
            std::snprintf(key, sizeof(key), "%s-Other", group);
            lookupGroup(versionFile, key, baseUrl, nullptr, nullptr, out);
        }
    }
    if (out.GetSize() == 0)
        lookupGroup(versionFile, lcidText, baseUrl, nullptr, nullptr, out);
    if (out.GetSize() == 0)
        lookupGroup(versionFile, "Other", baseUrl, fallbackUrl, group, out);
    return out.GetSize() != 0;
}

bool appendGroupServers(CDefServersArray& target, const char* versionFile, std::uint32_t lcid,
                        const char* groupName, const char* baseUrl, const char* fallbackUrl,
                        const char* storeLocation, const char* storeArgument) {
    CDefServersArray fresh;
    const bool found = loadGroupServers(versionFile, lcid, groupName, baseUrl, fallbackUrl,
                                        storeLocation, storeArgument, fresh);
    appendEntries(target, fresh);
    return found;
}

bool appendAllServers(CDefServersArray& target, const char* versionFile, const char* baseUrl) {
    CDefServersArray fresh;
    CLinksServerFormat links;
    if (!links.loadAll(versionFile, baseUrl, fresh)) {
        CHostsServerFormat hosts;
        if (!hosts.loadAll(versionFile, baseUrl, fresh))
            return false;
    }
    appendEntries(target, fresh);
    return target.GetSize() != 0;
}

bool containsServer(const CDefServersArray& servers, const char* name) {
    if (name == nullptr)
        return false;
    for (std::int64_t i = 0; i < servers.GetSize(); ++i) {
        if (strcasecmp(servers[i].name, name) == 0)
            return true;
    }
    return false;
}

bool loadDefaultServers(CDefServersArray& servers, const UPDATER_SETTINGS* settings, char* failSafe,
                        std::size_t failSafeSize) {
    servers.RemoveAll();
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr)
        return false;
    if (failSafe != nullptr && failSafeSize != 0 &&
        !UpdaterStateStoreGetText(store, "FailSafeServer", failSafe, failSafeSize))
        failSafe[0] = '\0';
    std::uint32_t count = 0;
    if (!UpdaterStateStoreGetNumber(store, "DefaultServerCount", &count))
        count = 0;
    std::int32_t total = 0;
    char key[64];
    // The count is a stored text: a damaged one cannot make this walk longer than the keys
    // a state file can hold, since it stops after a run of missing names.
    std::uint32_t missingRun = 0;
    for (std::uint32_t i = 0; i < count && missingRun < 4096; ++i) {
        _DEF_SERVER server{};
        std::snprintf(key, sizeof(key), "DefaultServer%u", i);
        if (!UpdaterStateStoreGetText(store, key, server.name, sizeof(server.name))) {
            ++missingRun;
            continue;
        }
        missingRun = 0;
        std::uint32_t weight = 1;
        std::snprintf(key, sizeof(key), "DefaultServerWeight%u", i);
        if (!UpdaterStateStoreGetNumber(store, key, &weight))
            weight = 1;
        total += static_cast<std::int32_t>(weight);
        server.weight = total;
        servers.Add(server);
    }
    UpdaterStateStoreClose(store);
    return total != 0;
}

bool saveDefaultServers(const UPDATER_SETTINGS* settings, const char* versionFile,
                        const char* baseUrl, const char* failSafe) {
    if (settings == nullptr)
        return false;
    char defaultUrl[sizeof(settings->defaultServer) + 1] = {};
    std::memcpy(defaultUrl, settings->defaultServer, sizeof(settings->defaultServer));
    char location[sizeof(settings->stateStoreLocation) + 1] = {};
    std::memcpy(location, settings->stateStoreLocation, sizeof(settings->stateStoreLocation));
    char argument[sizeof(settings->stateStoreArgument) + 1] = {};
    std::memcpy(argument, settings->stateStoreArgument, sizeof(settings->stateStoreArgument));
    CDefServersArray fresh;
    if (!loadGroupServers(versionFile, settings->lcid, nullptr, baseUrl,
                          failSafe != nullptr ? failSafe : defaultUrl, location, argument, fresh))
        return false;
    CDefServersArray stored;
    loadDefaultServers(stored, settings, nullptr, 0);
    bool equal = stored.GetSize() == fresh.GetSize();
    std::int32_t sum = 0;
    for (std::int64_t i = 0; equal && i < fresh.GetSize(); ++i) {
        sum += fresh[i].weight;
        equal = strcasecmp(stored[i].name, fresh[i].name) == 0 && stored[i].weight == sum;
    }
    if (equal)
        return false;
    UpdaterStateStore* store = OpenSettingsStateStore(settings);
    if (store == nullptr)
        return false;
    char key[64];
    for (std::int64_t j = 0; j < fresh.GetSize(); ++j) {
        std::snprintf(key, sizeof(key), "DefaultServer%lld", static_cast<long long>(j));
        UpdaterStateStoreSetText(store, key, fresh[j].name);
        std::snprintf(key, sizeof(key), "DefaultServerWeight%lld", static_cast<long long>(j));
        UpdaterStateStoreSetNumber(store, key, static_cast<std::uint32_t>(fresh[j].weight));
    }
    UpdaterStateStoreSetNumber(store, "DefaultServerCount",
                               static_cast<std::uint32_t>(fresh.GetSize()));
    if (failSafe != nullptr)
        UpdaterStateStoreSetText(store, "FailSafeServer", failSafe);
    UpdaterStateStoreClose(store);
    return true;
}

namespace {

std::int32_t libraryRandom(void*) {
    return static_cast<std::int32_t>(std::rand());
}

}  // namespace

CServerRoulette::CServerRoulette() : random_(libraryRandom), context_(nullptr) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

CServerRoulette::CServerRoulette(RandomSource random, void* context)
    : random_(random != nullptr ? random : libraryRandom), context_(context) {}

_DEF_SERVER* CServerRoulette::next() {
    if (current_ == -1)
        return nullptr;
    const std::int64_t total = RunningTotal(*this);
    if (GetSize() == 0 || total == 0) {
        current_ = -1;
        return nullptr;
    }
    const std::int64_t r = random_(context_);
    std::int64_t chosen = GetSize() - 1;
    if (GetSize() > 1) {
        const std::int64_t q = (r * total - 1) / 2147483647;
        for (std::int64_t i = 0; i < GetSize(); ++i) {
            if ((*this)[i].weight > q) {
                chosen = i;
                break;
            }
        }
    }
    current_ = static_cast<std::int32_t>(chosen);
    RemoveWeightAt(*this, chosen);
    return &(*this)[chosen];
}

_DEF_SERVER* CServerRoulette::current() {
    return current_ == -1 || current_ >= GetSize() ? nullptr : &(*this)[current_];
}

bool CServerRoulette::isExhausted() const {
    return current_ == -1 || GetSize() == 0;
}
