#pragma once
// The download context of an engine instance: every file the engine fetches goes through it.
// It parses the address, asks the host whether the server may be contacted (state callback
// 23, one question per resolved address until the context is cleared), picks the transport of
// the scheme (plain HTTP, HTTPS, or the file transport for "FILE:"), sends conditional
// requests with the validators the state store remembers, follows redirections (at most
// kMaxRedirections) and names the local copy of every address below a root folder. It also
// holds the partial-download cache (UpdaterDownloadCache.h), and the inflate operations that
// the HTTP transports run on compressed bodies (inflate/UpdaterInflateStream.h).
//
// One update run uses a context at a time, under the instance lock. AbortDownloads is the
// only operation another thread may call during a run: it sets the transports' abort flags
// and the process-wide one, which ClearDownloadState clears again.
//
// Local copies never leave their root: an address, or a redirection's location, that names a
// ".." segment (also percent-encoded) has no local copy and is refused with 0x1203.
//
// What a network server writes leads to network servers only: a redirection is followed over
// HTTP and HTTPS alone, and so is an address taken from a text that an HTTP or HTTPS server
// sent (UrlTransfer::networkOnly), so that nobody on the way can make the engine read a local
// file or a share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "update/download/UpdaterDownloadCache.h"

class CBuffer;
class CHttpTransport;
class CSmbTransport;
class CSslProtocol;
class CTcpProtocol;
class IReporting;
struct UPDATER_SETTINGS;

// Schemes of the last parsed address.
inline constexpr std::int32_t kSchemeNone = 0;
inline constexpr std::int32_t kSchemeFtp = 1;
inline constexpr std::int32_t kSchemeHttp = 3;
inline constexpr std::int32_t kSchemeHttps = 4;
inline constexpr std::int32_t kSchemeFile = 0x1001;

// Set in the context's flags while a version file is fetched.
inline constexpr std::uint32_t kDownloadVersionFile = 0x80000000u;

// A transfer follows at most this many redirections; one more fails with 0x2106.
inline constexpr int kMaxRedirections = 10;

// The address record handed to the host with code 23: a count, then that many entries. Only
// IPv4 and IPv6 addresses are filled in.
struct UpdaterResolvedAddress {
    std::uint16_t family;  // 2 IPv4, 30 IPv6, 0 for another family
    std::uint16_t reserved1;
    std::uint32_t length;  // 4 or 16
    std::uint8_t address[16];
};
static_assert(sizeof(UpdaterResolvedAddress) == 24);

struct UPDATER_DOWNLOAD_CONTEXT {
    UPDATER_DOWNLOAD_CONTEXT();
    UPDATER_DOWNLOAD_CONTEXT(const UPDATER_DOWNLOAD_CONTEXT&) = delete;
    UPDATER_DOWNLOAD_CONTEXT& operator=(const UPDATER_DOWNLOAD_CONTEXT&) = delete;
    ~UPDATER_DOWNLOAD_CONTEXT();

    std::uint32_t flags = 0;  // passed to the transports
    std::int32_t kind = kSchemeNone;
    char host[256] = {};   // host and port; a FILE transfer puts its folder here
    char path[1024] = {};  // from the first "/" after the host to the last "/", both included
    char file[256] = {};   // after the last "/"
    UPDATER_DOWNLOAD_CACHE cache;
    // Each transport borrows the connection declared before it, so it is destroyed first.
    std::unique_ptr<CTcpProtocol> tcp;
    std::unique_ptr<CHttpTransport> http;
    std::unique_ptr<CSslProtocol> tls;
    std::unique_ptr<CHttpTransport> https;
    std::unique_ptr<CSmbTransport> files;
    // The host's verdict (true: refused) per first resolved address, until cleared.
    std::map<std::array<std::uint8_t, 16>, bool> hostVerdicts;
    // The address each module file of the current download pass came from, by its local
    // path, so that a file refused later is named as the server knows it.
    std::map<std::string, std::string> fetchedFrom;
    IReporting* reporting;  // never null; a no-op sink unless set
};

// Sets up the cache over the folder and the transports; the context is ready afterwards.
void CreateDownloadContext(UPDATER_DOWNLOAD_CONTEXT& context, const char* cacheFolder);
// Forgets the host's verdicts, clears the abort flags and releases both HTTP transports'
// state (`full` also drops their user-agent texts).
void ClearDownloadState(UPDATER_DOWNLOAD_CONTEXT& context, bool full);
// Sets every transport's abort flag and the process-wide one: the latter's previous value.
bool AbortDownloads(UPDATER_DOWNLOAD_CONTEXT& context);
// True while the process-wide abort flag is set.
bool DownloadsAborted();
// Both HTTP transports close their connections.
void CloseConnections(UPDATER_DOWNLOAD_CONTEXT& context);
// The cache's purge (entries more than 14 days away from now) and clearing: 0.
std::uint32_t PurgeDownloadCache(UPDATER_DOWNLOAD_CONTEXT& context);
std::uint32_t ClearDownloadCache(UPDATER_DOWNLOAD_CONTEXT& context);

// Splits the address into kind, host, path and file: false, the context unchanged, when no
// known scheme leads it or it holds a control byte.
bool ParseUpdateUrl(UPDATER_DOWNLOAD_CONTEXT& context, const char* url);
// "FTP://", "HTTP://", "HTTPS://" or "FILE:" for the context's kind; null before a parse.
const char* SchemePrefix(const UPDATER_DOWNLOAD_CONTEXT& context);
// True when the host, asked with code 23, refuses the server of the address (answer 1).
// Without a state callback nothing is asked.
bool IsHostRefused(UPDATER_DOWNLOAD_CONTEXT& context, const UPDATER_SETTINGS* settings,
                   const char* url);
// The numeric address of the current HTTP or HTTPS connection and its port.
bool PeerAddressText(const UPDATER_DOWNLOAD_CONTEXT& context, char* buffer, std::size_t size,
                     std::uint16_t* port);
// 1 IPv4, 2 IPv6, -1 otherwise.
int PeerAddressFamily(const UPDATER_DOWNLOAD_CONTEXT& context);
// The HTTPS transport keeps the folder of the certificates its server check reads.
void SetCertificateFolder(UPDATER_DOWNLOAD_CONTEXT& context, const char* folder);

// What the servers of a transfer answered, for the log line of a failed download: the last
// reply's HTTP status (0 when none came), the file's length as a reply stated it (a HEAD's or
// GET's 200, or a continued 206 with the part it continued; -1 while none did), and the most
// bytes of it that came in one attempt (a continued part included). A transfer fills in what
// it learnt and leaves the rest, so that the attempts of one download add up.
struct TransferReport {
    std::uint32_t status = 0;
    std::int64_t length = -1;
    std::uint64_t received = 0;
};

// One transfer. The body goes to `buffer` when given (emptied first), else to `destination`.
struct UrlTransfer {
    const char* url = nullptr;
    const char* destination = nullptr;
    CBuffer* buffer = nullptr;
    const UPDATER_SETTINGS* settings = nullptr;
    std::uint32_t transportOption = 0;  // the progress kind of the transports' reports
    bool conditional = false;           // send and keep the validators of the address
    const char* localRoot = "";         // the folder of the local copies
    const char* partialFile = nullptr;  // a partial body to continue
    bool transferOption = false;        // the transports' spread switch
    bool secondOption = false;          // the transports' skip-HEAD switch
    const char* channel = "";
    char* localCopy = nullptr;  // receives the local copy's path (empty when it has none)
    std::size_t localCopySize = 0;
    // An HTTP HEAD that states another length refuses the file before its GET (0x1101);
    // -1 checks nothing (CHttpTransport::Request). A body longer than it is refused as it
    // comes (0x1101), before more is kept.
    std::int64_t expectedLength = -1;
    // What the transfer may keep, decoded: a longer file is refused (0x1101) before the bytes
    // past the limit are kept, in memory or on disk (CHttpTransport::DownloadFile).
    std::uint64_t sizeLimit = UINT64_MAX;
    TransferReport* report = nullptr;  // optional
    // The address was named by a text that an HTTP or HTTPS server sent (a version file, a
    // document manifest): anyone on the way may have written it, so it is fetched only over
    // HTTP or HTTPS, and any other kind is refused (0x1203) before anything is read.
    bool networkOnly = false;
};

// 0, or: 0x1203 (no transport for the scheme, an address or location that cannot be parsed
// or has no local copy, a network-only address that is not HTTP or HTTPS), 0x1204 (not modified
// although no validator was sent), 0x2101 (the host refused the server), 0x2106 (more than
// kMaxRedirections redirections), 0x1101 (a HEAD stated another length than expected, or the
// file ran past its expected length or size limit), or the transport's code.
std::uint32_t TransferUrl(UPDATER_DOWNLOAD_CONTEXT& context, const UrlTransfer& transfer);

// The transfer option of the settings: true when neither spread-control switch is set.
bool UpdaterTransferOption(const UPDATER_SETTINGS* settings);
