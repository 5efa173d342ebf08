#include "update/download/UpdaterDownloadContext.h"

#include <strings.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "legacy/OsAddress.h"
#include "libwardhook/tutils/CBuffer.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/transport/CHttpTransport.h"
#include "update/transport/CSmbTransport.h"
#include "update/transport/CSslProtocol.h"
#include "update/transport/CTcpProtocol.h"

namespace {

// Transfers in progress on any thread end once this is set.
std::atomic<bool> transfersAborted{false};

struct SchemeRow {
    const char* prefix;
    std::int32_t kind;
};
// Tried in this order, ASCII case ignored.
constexpr SchemeRow kUpdateUrlSchemes[] = {
    {"FTP://", kSchemeFtp},
    {"HTTP://", kSchemeHttp},
    {"HTTPS://", kSchemeHttps},
    {"FILE:", kSchemeFile},
};

void copyBounded(char* out, std::size_t size, std::string_view text) {
    const std::size_t length = text.size() < size ? text.size() : size - 1;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

bool isSlash(char c) {
    return c == '/' || c == '\\';
}

CHttpTransport* transportFor(UPDATER_DOWNLOAD_CONTEXT& context) {
    if (context.kind == kSchemeHttps)
        return context.https.get();
    if (context.kind == kSchemeHttp)
        return context.http.get();
    return nullptr;
}

const CTcpProtocol* connectionFor(const UPDATER_DOWNLOAD_CONTEXT& context) {
    if (context.kind == kSchemeHttps)
        return context.tls.get();
    if (context.kind == kSchemeHttp)
        return context.tcp.get();
    return nullptr;
}

// The 64-bit count and the 24-byte entries of the resolved addresses.
std::vector<std::uint8_t> addressRecord(const OsAddress* addresses) {
    std::uint64_t count = 0;
    for (const OsAddress* a = addresses; a != nullptr; a = OsAddressNext(a))
        ++count;
    std::vector<std::uint8_t> record(sizeof count + count * sizeof(UpdaterResolvedAddress));
    std::memcpy(record.data(), &count, sizeof count);
    std::size_t at = sizeof count;
    for (const OsAddress* a = addresses; a != nullptr; a = OsAddressNext(a)) {
        UpdaterResolvedAddress entry{};
        if (const std::uint8_t* v4 = OsAddressIPv4(a, nullptr); v4 != nullptr) {
            entry.family = kOsAddressFamilyIPv4;
            entry.length = 4;
            std::memcpy(entry.address, v4, 4);
        } else if (const std::uint8_t* v6 = OsAddressIPv6(a, nullptr); v6 != nullptr) {
            entry.family = kOsAddressFamilyIPv6;
            entry.length = 16;
            std::memcpy(entry.address, v6, 16);
        }
        std::memcpy(record.data() + at, &entry, sizeof entry);
        at += sizeof entry;
    }
    return record;
}

// The local copy of the address, stored in the transfer's output. Every address that parses
// has one unless it names a ".." segment or is too long for the folder: such an address is
// not fetched at all, so nothing derived from it lands outside the root.
bool localCopyOf(const UrlTransfer& transfer, const char* url, char* out, std::size_t size) {
    const bool made = LocalPathForAddress(transfer.localRoot, url, nullptr, out, size);
    if (transfer.localCopy != nullptr && transfer.localCopySize > 0)
        copyBounded(transfer.localCopy, transfer.localCopySize, out);
    return made;
}

void readValidators(const UPDATER_DOWNLOAD_CONTEXT& context, const UrlTransfer& transfer,
                    const char* localCopy, char* etag, char* modified) {
    etag[0] = '\0';
    modified[0] = '\0';
    if (transfer.conditional && (context.kind == kSchemeHttp || context.kind == kSchemeHttps) &&
        localCopy[0] != '\0' && PathExists(localCopy)) {
        ReadVerFileValidators(context.host, context.path, context.file, transfer.settings, etag,
                              modified);
    }
}

// What the reply told of the file, into the transfer's report (when it has one).
void noteReply(TransferReport* report, const HttpReplyInfo& reply) {
    if (report == nullptr)
        return;
    report->status = reply.status;
    const bool stated = reply.contentLength != kHttpUnknownLength && reply.chunked == 0 &&
                        reply.contentEncoding == kHttpEncodingIdentity;
    if (stated && reply.status == 200)
        report->length = reply.contentLength;
    else if (stated && reply.status == 206)
        report->length = static_cast<std::int64_t>(reply.resumedFrom + reply.contentLength);
    if (reply.received > report->received)
        report->received = reply.received;
}

}  // namespace

UPDATER_DOWNLOAD_CONTEXT::UPDATER_DOWNLOAD_CONTEXT() : reporting(dummyReporting()) {}

UPDATER_DOWNLOAD_CONTEXT::~UPDATER_DOWNLOAD_CONTEXT() = default;

void CreateDownloadContext(UPDATER_DOWNLOAD_CONTEXT& context, const char* cacheFolder) {
    OpenCache(context.cache, cacheFolder);
    context.tcp = std::make_unique<CTcpProtocol>();
    context.http = std::make_unique<CHttpTransport>(context.tcp.get(), false);
    context.tls = std::make_unique<CSslProtocol>();
    context.https = std::make_unique<CHttpTransport>(context.tls.get(), true);
    context.files = std::make_unique<CSmbTransport>();
    context.hostVerdicts.clear();
    context.flags = 0;
    context.kind = kSchemeNone;
    context.host[0] = context.path[0] = context.file[0] = '\0';
}

void ClearDownloadState(UPDATER_DOWNLOAD_CONTEXT& context, bool full) {
    context.hostVerdicts.clear();
    transfersAborted.store(false);
    for (CTcpProtocol* connection :
         {context.tcp.get(), static_cast<CTcpProtocol*>(context.tls.get())})
        if (connection != nullptr)
            connection->SetStopRetrying(false);
    if (context.files)
        context.files->ClearAbort();
    for (CHttpTransport* transport : {context.http.get(), context.https.get()})
        if (transport != nullptr)
            transport->ClearState(full);
}

bool AbortDownloads(UPDATER_DOWNLOAD_CONTEXT& context) {
    for (ITransport* transport : {static_cast<ITransport*>(context.http.get()),
                                  static_cast<ITransport*>(context.https.get()),
                                  static_cast<ITransport*>(context.files.get())})
        if (transport != nullptr)
            transport->Abort();
    for (CTcpProtocol* connection :
         {context.tcp.get(), static_cast<CTcpProtocol*>(context.tls.get())})
        if (connection != nullptr)
            connection->SetStopRetrying(true);
    return transfersAborted.exchange(true);
}

bool DownloadsAborted() {
    return transfersAborted.load();
}

void CloseConnections(UPDATER_DOWNLOAD_CONTEXT& context) {
    for (CHttpTransport* transport : {context.http.get(), context.https.get()})
        if (transport != nullptr)
            transport->Disconnect();
}

std::uint32_t PurgeDownloadCache(UPDATER_DOWNLOAD_CONTEXT& context) {
    PurgeCacheEntries(context.cache);
    return updater_result::kSuccess;
}

std::uint32_t ClearDownloadCache(UPDATER_DOWNLOAD_CONTEXT& context) {
    ClearCacheEntries(context.cache);
    return updater_result::kSuccess;
}

namespace {

// An address split as ParseUpdateUrl keeps it in the context.
struct ParsedUpdateUrl {
    std::int32_t kind = kSchemeNone;
    std::string host;
    std::string path;
    std::string file;
};

std::optional<ParsedUpdateUrl> parseUpdateUrl(const char* url) {
    if (url == nullptr)
        return std::nullopt;
    // The request line and its Host header carry the address as it stands, and addresses come
    // from servers (an unsigned manifest's JSON can hold CR LF): a control byte would end the
    // line early and start headers, or a request, of the sender's choosing.
    for (const char* c = url; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return std::nullopt;
    std::string text;
    // Network shares ("\\server", "//server"), "/:" forms and drive letters are file paths.
    if ((isSlash(url[0]) && (url[1] == url[0] || url[1] == ':')) ||
        (url[0] != '\0' && url[1] == ':'))
        text = "FILE:";
    text += url;
    if (text.size() > 1039)
        text.resize(1039);
    for (char& c : text)
        if (c == '\\')
            c = '/';

    const SchemeRow* scheme = nullptr;
    for (const SchemeRow& row : kUpdateUrlSchemes) {
        if (strncasecmp(text.c_str(), row.prefix, std::strlen(row.prefix)) == 0) {
            scheme = &row;
            break;
        }
    }
    if (scheme == nullptr)
        return std::nullopt;
    std::string rest = text.substr(std::strlen(scheme->prefix));
    const std::size_t lastSlash = rest.rfind('/');
    ParsedUpdateUrl parsed;
    parsed.kind = scheme->kind;
    parsed.file = lastSlash == std::string::npos ? rest : rest.substr(lastSlash + 1);
    rest.resize(lastSlash == std::string::npos ? 0 : lastSlash + 1);
    if (scheme->kind == kSchemeFile) {
        parsed.path = rest;
    } else if (lastSlash == std::string::npos) {
        // An address without any "/" after the host is the host alone.
        parsed.host = parsed.file;
        parsed.file.clear();
    } else {
        const std::size_t slash = rest.find('/');
        parsed.host = rest.substr(0, slash);
        parsed.path = rest.substr(slash);
    }
    return parsed;
}

void keepParsed(UPDATER_DOWNLOAD_CONTEXT& context, const ParsedUpdateUrl& parsed) {
    context.kind = parsed.kind;
    copyBounded(context.host, sizeof context.host, parsed.host);
    copyBounded(context.path, sizeof context.path, parsed.path);
    copyBounded(context.file, sizeof context.file, parsed.file);
}

bool isNetworkKind(std::int32_t kind) {
    return kind == kSchemeHttp || kind == kSchemeHttps;
}

}  // namespace

bool ParseUpdateUrl(UPDATER_DOWNLOAD_CONTEXT& context, const char* url) {
    const std::optional<ParsedUpdateUrl> parsed = parseUpdateUrl(url);
    if (parsed)
        keepParsed(context, *parsed);
    return parsed.has_value();
}

const char* SchemePrefix(const UPDATER_DOWNLOAD_CONTEXT& context) {
    for (const SchemeRow& row : kUpdateUrlSchemes)
        if (row.kind == context.kind)
            return row.prefix;
    return nullptr;
}

bool IsHostRefused(UPDATER_DOWNLOAD_CONTEXT& context, const UPDATER_SETTINGS* settings,
                   const char* url) {
    if (!HasStateCallback(settings))
        return false;
    char host[256];
    if (ParseHostPort(context.host, host, sizeof host) == 0) {
        // No port: the host as it stands, an IPv6 address without its brackets.
        std::string_view name(context.host);
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        copyBounded(host, sizeof host, name);
    }
    OsAddress* addresses = OsResolveAddress(host, 0, 0x100);
    const std::vector<std::uint8_t> record =
        addresses != nullptr ? addressRecord(addresses) : std::vector<std::uint8_t>();
    OsAddressFree(addresses);
    // The verdict is kept by the first address, as the host saw it in the record.
    std::array<std::uint8_t, 16> first{};
    const bool keyed = !record.empty();
    if (keyed) {
        std::memcpy(first.data(), record.data() + 8 + offsetof(UpdaterResolvedAddress, address),
                    first.size());
        if (const auto known = context.hostVerdicts.find(first);
            known != context.hostVerdicts.end())
            return known->second;
    }
    UpdaterServerContactPayload payload{};
    payload.address = record.empty() ? nullptr : record.data();
    copyBounded(payload.server, sizeof payload.server, url != nullptr ? url : "");
    const bool refused =
        RaiseStateCallback(settings, updater_callback::kServerContact, &payload) == 1;
    if (keyed)
        context.hostVerdicts[first] = refused;
    return refused;
}

bool PeerAddressText(const UPDATER_DOWNLOAD_CONTEXT& context, char* buffer, std::size_t size,
                     std::uint16_t* port) {
    const CTcpProtocol* connection = connectionFor(context);
    if (connection == nullptr || !connection->IsConnected() ||
        connection->CachedAddresses() == nullptr)
        return false;
    return OsAddressToString(connection->CachedAddresses(), buffer, size, port) != nullptr;
}

int PeerAddressFamily(const UPDATER_DOWNLOAD_CONTEXT& context) {
    const CTcpProtocol* connection = connectionFor(context);
    if (connection == nullptr)
        return -1;
    const int family = OsSocketAddressFamily(connection->CachedAddresses());
    return family == 1 || family == 2 ? family : -1;
}

void SetCertificateFolder(UPDATER_DOWNLOAD_CONTEXT& context, const char* folder) {
    if (context.https)
        context.https->SetCertificateFolder(
            WithTrailingSeparator(folder != nullptr ? folder : "").c_str());
}

bool UpdaterTransferOption(const UPDATER_SETTINGS* settings) {
    return settings != nullptr && settings->spreadControlOff == 0 &&
           settings->spreadControlOffModules == 0;
}

std::uint32_t TransferUrl(UPDATER_DOWNLOAD_CONTEXT& context, const UrlTransfer& transfer) {
    if (transfer.buffer != nullptr)
        transfer.buffer->Empty();
    const std::optional<ParsedUpdateUrl> parsed = parseUpdateUrl(transfer.url);
    if (!parsed)
        return updater_result::kUnsupportedAddress;
    if (transfer.networkOnly && !isNetworkKind(parsed->kind)) {
        logFormatted(context.reporting, ReportingLevelError,
                     "UpdaterDownloadContext: refused the address {}: a network server named it, "
                     "and it is not an HTTP or HTTPS address",
                     transfer.url);
        return updater_result::kUnsupportedAddress;
    }
    keepParsed(context, *parsed);
    char localCopy[1024];
    if (!localCopyOf(transfer, transfer.url, localCopy, sizeof localCopy)) {
        logFormatted(context.reporting, ReportingLevelError,
                     "UpdaterDownloadContext: refused the address {}: it leaves the folder of "
                     "local copies",
                     transfer.url);
        return updater_result::kUnsupportedAddress;
    }
    char etag[128];
    char modified[128];
    readValidators(context, transfer, localCopy, etag, modified);

    if (context.kind == kSchemeFile) {
        copyBounded(context.host, sizeof context.host, context.path);
        const std::string source = std::string(context.path) + context.file;
        std::uint64_t limit = transfer.sizeLimit;
        if (transfer.expectedLength >= 0 &&
            static_cast<std::uint64_t>(transfer.expectedLength) < limit)
            limit = static_cast<std::uint64_t>(transfer.expectedLength);
        return context.files->Download(transfer.settings, source.c_str(), transfer.destination,
                                       static_cast<std::int32_t>(context.flags),
                                       transfer.transportOption, transfer.buffer, limit);
    }
    if (IsHostRefused(context, transfer.settings, transfer.url))
        return updater_result::kServerBlocked;

    HttpReplyInfo reply{};
    std::uint32_t result = updater_result::kSuccess;
    std::string location;
    for (int redirections = 0;; ++redirections) {
        CHttpTransport* transport = transportFor(context);
        if (transport == nullptr)
            return updater_result::kUnsupportedAddress;
        const auto flags = static_cast<std::int32_t>(context.flags);
        if (transfer.buffer != nullptr) {
            result = transport->DownloadToBuffer(
                context.host, context.path, context.file, transfer.buffer, etag, modified,
                transfer.settings, &reply, flags, transfer.transportOption, transfer.transferOption,
                transfer.secondOption, transfer.channel, transfer.partialFile,
                transfer.expectedLength, transfer.sizeLimit);
        } else {
            result = transport->DownloadFile(
                context.host, context.path, context.file, transfer.destination, etag, modified,
                transfer.settings, &reply, flags, transfer.transportOption, transfer.transferOption,
                transfer.secondOption, transfer.channel, transfer.partialFile,
                transfer.expectedLength, transfer.sizeLimit);
        }
        noteReply(transfer.report, reply);
        if (result == updater_result::kRedirect) {
            if (redirections == kMaxRedirections) {
                logFormatted(context.reporting, ReportingLevelError,
                             "UpdaterDownloadContext: Warning: more than {} redirections, the last "
                             "to {}",
                             kMaxRedirections, reply.location);
                return result;
            }
            char next[1024];
            copyBounded(next, sizeof next, reply.location);
            const std::string base = std::string(SchemePrefix(context)) + context.host;
            const std::string folder = base + WithTrailingSeparator(context.path);
            ResolveAgainst(next, sizeof next, folder.c_str(), base.c_str());
            location = next;
            if (!ParseUpdateUrl(context, location.c_str()))
                return updater_result::kUnsupportedAddress;
            if (IsHostRefused(context, transfer.settings, location.c_str()))
                return updater_result::kServerBlocked;
            if (!localCopyOf(transfer, location.c_str(), localCopy, sizeof localCopy)) {
                logFormatted(context.reporting, ReportingLevelError,
                             "UpdaterDownloadContext: refused the redirection to {}: it leaves "
                             "the folder of local copies",
                             location);
                return updater_result::kUnsupportedAddress;
            }
            readValidators(context, transfer, localCopy, etag, modified);
            continue;
        }
        if (result == updater_result::kNotModified && transfer.conditional && etag[0] == '\0' &&
            modified[0] == '\0')
            result = updater_result::kUnexpectedReply;
        break;
    }
    if (result == updater_result::kSuccess && transfer.conditional)
        WriteVerFileValidators(context.host, context.path, context.file, transfer.settings,
                               reply.entityTag, reply.lastModified);
    return result;
}
