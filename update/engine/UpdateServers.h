#pragma once
// The update servers: the server lists of a version file (HOSTS, where each entry is a whole
// server, and LINKS, where every server of "SERVERS"/"list" is combined with every link
// path), the default servers remembered in the state store between runs, and the roulette
// that draws servers at random in proportion to their weights, each at most once.
//
// A server list is a run of entries separated by blanks, tabs, commas and semicolons; an
// entry is a server or "weight@server" (the weight read as strtol reads it, 1 without '@').
// Servers are made absolute against the version file's folder URL. A server that names a
// ".." segment is dropped: the local copies of its files would leave the cache folder.
//
// Reentrant apart from the roulette's default random source (the C library's generator).

#include <cstddef>
#include <cstdint>

#include "legacy/CArray.h"

struct UPDATER_SETTINGS;

struct _DEF_SERVER {
    char name[256];
    // The server's own weight as read; in an array prepared for a draw, the running sum of
    // this entry's and every earlier entry's weight.
    std::int32_t weight;
};

class CDefServersArray : public CArray<_DEF_SERVER, _DEF_SERVER> {};

// Turns own weights into running sums, in order.
void MakeRunningSums(CDefServersArray& servers);
// The running total (the last entry's running sum), 0 for an empty array.
std::int64_t RunningTotal(const CDefServersArray& servers);
// Subtracts the entry's own weight from its running sum and every later one.
void RemoveWeightAt(CDefServersArray& servers, std::int64_t index);

class IServerFormat {
public:
    virtual ~IServerFormat() = default;
    // Every server the format lists, appended with own weights.
    virtual bool loadAll(const char* versionFile, const char* baseUrl, CDefServersArray& out) = 0;
    // The servers of one group key; LINKS may derive the link from the fallback URL.
    virtual bool loadGroup(const char* versionFile, const char* groupKey, const char* baseUrl,
                           const char* fallbackUrl, const char* groupName,
                           CDefServersArray& out) = 0;
};

class CHostsServerFormat : public IServerFormat {
public:
    bool loadAll(const char* versionFile, const char* baseUrl, CDefServersArray& out) override;
    bool loadGroup(const char* versionFile, const char* groupKey, const char* baseUrl,
                   const char* fallbackUrl, const char* groupName, CDefServersArray& out) override;
};

class CLinksServerFormat : public IServerFormat {
public:
    bool loadAll(const char* versionFile, const char* baseUrl, CDefServersArray& out) override;
    bool loadGroup(const char* versionFile, const char* groupKey, const char* baseUrl,
                   const char* fallbackUrl, const char* groupName, CDefServersArray& out) override;
};

// The servers of this installation's group: "<group>-<lcid>", "<group>-Other", "<lcid>",
// then "Other" (only this last LINKS lookup gets the fallback URL), LINKS before HOSTS each
// time. Without a group name the stored "UpdateServerGroup" is used. True when `out` holds
// a server afterwards.
bool loadGroupServers(const char* versionFile, std::uint32_t lcid, const char* groupName,
                      const char* baseUrl, const char* fallbackUrl, const char* storeLocation,
                      const char* storeArgument, CDefServersArray& out);
bool appendGroupServers(CDefServersArray& target, const char* versionFile, std::uint32_t lcid,
                        const char* groupName, const char* baseUrl, const char* fallbackUrl,
                        const char* storeLocation, const char* storeArgument);
// LINKS, and when it has nothing, HOSTS, all keys.
bool appendAllServers(CDefServersArray& target, const char* versionFile, const char* baseUrl);
// Some entry's name equals the name, ASCII case ignored.
bool containsServer(const CDefServersArray& servers, const char* name);

// The stored default servers as running sums, and "FailSafeServer" into the buffer when one
// is given. True when the total weight is not 0.
bool loadDefaultServers(CDefServersArray& servers, const UPDATER_SETTINGS* settings, char* failSafe,
                        std::size_t failSafeSize);
// Stores the version file's group servers (the fallback URL is the fail-safe server, else
// the default update URL) unless they equal the stored ones. True when the store was
// written.
bool saveDefaultServers(const UPDATER_SETTINGS* settings, const char* versionFile,
                        const char* baseUrl, const char* failSafe);
// Deleting them is ForgetDefaultServers (UpdaterStateStore.h).

// Draws entries of running sums without repetition. The random source answers uniformly in
// 0 … 2,147,483,647; without one the C library's generator is used, seeded with the time.
class CServerRoulette : public CDefServersArray {
public:
    using RandomSource = std::int32_t (*)(void* context);
    CServerRoulette();
    CServerRoulette(RandomSource random, void* context);

    // The next entry, or null once exhausted.
    _DEF_SERVER* next();
    _DEF_SERVER* current();
    bool isExhausted() const;

private:
    std::int32_t current_ = 0;
    RandomSource random_;
    void* context_;
};
