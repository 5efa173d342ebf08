#pragma once
// The partial-download cache: files whose transfer broke off, kept in the engine's "cache"
// folder under names "qzn%08X.nup" and indexed in "index.ini" by the caller's description key
// (one section per file, keys "file" and "date"), so that a later attempt, in this run or a
// later one, continues them. The index is loaded when the cache opens and written back after
// every change; entries stay until their file is complete, until they are more than 14 days
// away from now (either way: a clock set back makes entries from the future), or until the
// cache is cleared.
//
// A key is a section name of the index: one the ini writer refuses (a "]" or a line break) is
// no key, and the cache keeps nothing under it. The cache hands over and deletes only files
// directly inside its folder, whatever the index names.
//
// The cache belongs to one download context and is used under the instance lock. The clock
// is injectable for the purge's tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class CIniFile;
struct TransferReport;
struct UPDATER_DOWNLOAD_CONTEXT;
struct UPDATER_SETTINGS;

inline constexpr std::int64_t kCacheEntryMaxAgeSeconds = 1209600;

struct UPDATER_DOWNLOAD_CACHE {
    UPDATER_DOWNLOAD_CACHE();
    ~UPDATER_DOWNLOAD_CACHE();

    char folder[1024] = {};
    char indexPath[1024] = {};
    std::unique_ptr<CIniFile> index;
    // Seconds since 1970; the system clock unless a test sets another.
    std::function<std::int64_t()> clock;
};

// A missing or unreadable index gives an empty cache. The folder is made, or set, 0700.
void OpenCache(UPDATER_DOWNLOAD_CACHE& cache, const char* folder);
// The cached file of the key: 0, or 0x1013 without an entry or when it names no file of the
// cache folder. A file that vanished is still answered.
std::uint32_t LookupCacheEntry(UPDATER_DOWNLOAD_CACHE& cache, const char* key, char* out,
                               std::size_t size);
// Moves the partial file into the cache under the key (an earlier entry goes first) and
// stores its size: 0, 0x1011 (cannot be opened), 0x1014 (empty), 0x1002 (no free name), the
// move's code, 0x1016 (index not written) or 0x3101 (entry not recorded; also, with nothing
// moved, for a key that is no key).
std::uint32_t StoreCacheEntry(UPDATER_DOWNLOAD_CACHE& cache, const char* key,
                              const char* partialFile, std::int64_t* size);
// The same for bytes in memory: 0, 0x1014, 0x1002, 0x1016, 0x1017, 0x1020 or 0x3101.
std::uint32_t StoreCacheEntryFromMemory(UPDATER_DOWNLOAD_CACHE& cache, const char* key,
                                        const void* data, std::size_t length);
// Deletes the key's file and entry: 0.
std::uint32_t RemoveCacheEntry(UPDATER_DOWNLOAD_CACHE& cache, const char* key);
std::uint32_t ClearCacheEntries(UPDATER_DOWNLOAD_CACHE& cache);
std::uint32_t PurgeCacheEntries(UPDATER_DOWNLOAD_CACHE& cache);
// How many entries the index holds.
std::size_t CacheEntryCount(const UPDATER_DOWNLOAD_CACHE& cache);

struct CachedTransferRequest {
    const char* url = nullptr;
    const char* destination = nullptr;
    const UPDATER_SETTINGS* settings = nullptr;
    std::uint32_t transportOption = 0;
    const char* embeddedDataFile = nullptr;  // the version file of "data" addresses
    const char* localRoot = "";
    const char* key = nullptr;  // the description key; null: no cache
    bool transferOption = false;
    bool secondOption = false;
    const char* channel = "";
    std::int64_t expectedLength = -1;  // as UrlTransfer's: a HEAD of another length refuses
    TransferReport* report = nullptr;  // optional; what the servers answered over the attempts
    bool networkOnly = false;          // as UrlTransfer's: HTTP and HTTPS addresses only
};

// A transfer into the destination that continues from, and keeps, partial files. An address
// beginning with "data" (any case) is the name of a section of the embedded-data file, decoded
// without a transfer. Without a key a broken-off transfer (0x2105) is tried once more; a key
// that is no key is logged and runs as an empty one. With a key and an HTTP or HTTPS address
// last parsed, a cached partial file is continued, a failed attempt's file kept under the key
// and a complete one's entry removed; a broken-off attempt is repeated while the kept file
// grows, and one that makes no progress ends with 0x2105.
std::uint32_t CachedTransfer(UPDATER_DOWNLOAD_CONTEXT& context,
                             const CachedTransferRequest& request);
