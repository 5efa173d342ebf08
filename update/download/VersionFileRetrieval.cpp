/*
 * Fetches version files for an update run and leaves behind the state that later steps read: the
 * base folder, the signed mark and the last version file. One fetch goes through a download from a
 * fixed or a weighted, drawn server, then at most one redirection that a signed file names, then a
 * copy to the last version file. Further version files that component entries refer to are fetched
 * afterwards, used to resolve those entries and joined to the last one. The passes share
 * instance.transferUrl for the address in hand and instance.baseUrl for the folder of the last
 * file fetched, so the order in which addresses are formed matters. A rewritten version file
 * leaves the ini cache before it is read again, or the old sections would be seen.
 */
#include "update/download/VersionFileRetrieval.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "legacy/text/IniFile.h"
#include "libwardhook/tutils/CBuffer.h"
#include "update/download/UpdaterDownloadContext.h"
#include "update/engine/ComponentLists.h"
#include "update/engine/EngineLockGuard.h"
#include "update/engine/UpdaterFiles.h"
#include "update/engine/UpdaterInstance.h"
#include "update/engine/UpdaterPaths.h"
#include "update/engine/UpdaterResultCodes.h"
#include "update/engine/UpdaterSettings.h"
#include "update/engine/UpdaterSignature.h"
#include "update/engine/UpdaterStateStore.h"
#include "update/transport/UpdateTransferLimits.h"

namespace {

// Asked for first on the servers of an automatic choice; a fixed server is asked for the plain
// name alone.
constexpr const char* kSignedVersionName = "update.ver.signed";
constexpr const char* kPlainVersionName = "update.ver";
// The signed form failed its check: the server counts as failed.
constexpr std::uint32_t kSignedVersionRefused = updater_result::kModuleFileRefused;
// Every server of an "auto" redirection failed.
constexpr std::uint32_t kRedirectServersFailed = updater_result::kUnexpectedReply;

// A settings field that may fill its whole width without a terminator.
template <std::size_t N>
std::string settingsFieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Text that does not fit is cut and the buffer still ends in a terminator. The text goes through
// "%s" because addresses may hold percent signs, which must not act as a format.
void copyUrlText(char* out, std::size_t size, const std::string& text) {
    std::snprintf(out, size, "%s", text.c_str());
}

// The switch alone is not enough: without a host name the proxy counts as not configured.
bool retrievalProxyConfigured(const UPDATER_SETTINGS* settings) {
    return settings != nullptr && settings->useProxy != 0 && settings->proxyHost[0] != '\0';
}

void replaceEveryText(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement is not searched again. `from`
    // must not be empty, since an empty text is found at each position.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Every "http://" made "https://", or when there is none, every "HTTP://" made "HTTPS://".
std::string withForcedHttps(std::string url, const UPDATER_SETTINGS* settings) {
    if (settings == nullptr || settings->https == 0)
        return url;
    if (url.find("http://") != std::string::npos)
        replaceEveryText(url, "http://", "https://");
    else
        replaceEveryText(url, "HTTP://", "HTTPS://");
    return url;
}

// The default draw, evenly spread over 0 to total - 1; total must be at least 1, which
// downloadFromChosenServer checks before it draws. The generator is seeded once per process, and
// the lock is needed because each draw changes its state.
std::int64_t processServerChoice(std::int64_t total, void*) {
    static std::mutex guard;
    static std::mt19937 generator = [] {
        std::random_device device("/dev/urandom");
        return std::mt19937(device());
    }();
    std::lock_guard<std::mutex> lock(guard);
    return std::uniform_int_distribution<std::int64_t>(0, total - 1)(generator);
}

// Two sources end a run: the cancel mark of this instance and the process-wide flag that
// AbortDownloads sets.
bool transferAborted(const VersionRetrieval& retrieval) {
    return retrieval.instance.cancelled.load() || DownloadsAborted();
}

// Marks the download context busy with a version file for as long as it lives.
class VersionTransferMark {
public:
    // The destructor clears the bit whatever it was before, so marks must not be nested: the inner
    // one would end the busy state of the outer.
    explicit VersionTransferMark(UPDATER_DOWNLOAD_CONTEXT& context) : context_(context) {
        context_.flags |= kDownloadVersionFile;
    }
    ~VersionTransferMark() { context_.flags &= ~kDownloadVersionFile; }
    VersionTransferMark(const VersionTransferMark&) = delete;
    VersionTransferMark& operator=(const VersionTransferMark&) = delete;

private:
    UPDATER_DOWNLOAD_CONTEXT& context_;
};

// The request shared by the signed and the plain fetch. The body goes to `buffer` when one is
// given, else to `destination`, and callers pass one of the two.
std::uint32_t transferVersion(VersionRetrieval& retrieval, const char* destination, CBuffer* buffer,
                              bool transferOption, char* localCopy, std::size_t localCopySize) {
    UrlTransfer transfer;
    transfer.url = retrieval.instance.transferUrl;
    transfer.destination = destination;
    transfer.buffer = buffer;
    transfer.settings = retrieval.instance.settings;
    // A conditional request may be answered with kNotModified and no body, so callers must be
    // ready to take the content from `localCopy` instead.
    transfer.conditional = true;
    transfer.localRoot = retrieval.instance.updateFilesFolder;
    transfer.transferOption = transferOption;
    transfer.channel = ChannelNameForModules(retrieval.instance.settings);
    transfer.localCopy = localCopy;
    transfer.localCopySize = localCopySize;
    transfer.sizeLimit = CurrentUpdateTransferLimits().versionFileBytes;
    return TransferUrl(retrieval.context, transfer);
}

// The size of the file, 0 when there is none.
std::uint64_t storedSize(const char* path) {
    // The overload with an error code does not throw; an unreadable file counts as 0 like a
    // missing one.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// The chosen server's URL with a trailing '/' as the transfer URL, followed by the signed
// file's name: the end of the server part.
std::size_t formSignedTransferUrl(VersionRetrieval& retrieval, const std::string& server) {
    UPDATER_INSTANCE& instance = retrieval.instance;
    const std::string folder = withForcedHttps(WithTrailingSeparator(server), instance.settings);
    copyUrlText(instance.transferUrl, sizeof instance.transferUrl, folder);
    // Measured on the stored text, not on `folder`, so a cut address still gives an index inside
    // the buffer. With a server part of 20 characters the result is 20 and the signed name starts
    // at index 20, where fetchSignedVersion can later put the plain name over it.
    const std::size_t serverEnd = std::strlen(instance.transferUrl);
    copyUrlText(instance.transferUrl + serverEnd, sizeof instance.transferUrl - serverEnd,
                kSignedVersionName);
    return serverEnd;
}

// What one server gave: the version file's bytes, the path of its local copy, and whether the
// signature check passed. The three belong together and must be replaced together.
struct SignedFetch {
    CBuffer buffer;
    char localCopy[1024] = {};
    bool verified = false;
};

// The signed version file of the transfer URL into the buffer, trimmed to the embedded file;
// the plain file only from a server that does not offer the signed one.
std::uint32_t fetchSignedVersion(VersionRetrieval& retrieval, bool transferOption,
                                 std::size_t serverEnd, SignedFetch& fetch) {
    VersionTransferMark busy(retrieval.context);
    UPDATER_INSTANCE& instance = retrieval.instance;
    // The same record is used for one server after another, so a check passed earlier must not
    // vouch for the next file.
    fetch.verified = false;
    std::uint32_t result = transferVersion(retrieval, nullptr, &fetch.buffer, transferOption,
                                           fetch.localCopy, sizeof fetch.localCopy);
    // Refills the buffer from the local copy after an answer without a body. The read's own code
    // is returned, so a copy that cannot be read ends the fetch as a failure.
    const auto readLocalCopy = [&]() -> std::uint32_t {
        fetch.buffer.Empty();
        return static_cast<std::uint32_t>(ReadFileToBuffer(fetch.localCopy, &fetch.buffer));
    };
    if (result == updater_result::kNotModified) {
        if (const std::uint32_t read = readLocalCopy(); read != 0)
            return read;
    }
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Holds for kNotModified too: a file read back from disk is checked again just like a fresh
    // one.
    if (isTransferSuccess(result)) {
        // On success offset and length give the place of the embedded version file within the
        // signed one; the cut at the end of this function uses them.
        if (!VerifySignedBuffer(fetch.buffer.GetData(), fetch.buffer.GetLength(), &offset,
                                &length)) {
            logFormatted(retrieval.context.reporting, ReportingLevelError,
                         "VersionFileRetrieval: the signed version file {} failed its check",
                         instance.transferUrl);
            // The copy goes as well, so that content which failed the check is not left on disk
            // for a later unchanged answer.
            DeleteFileChecked(fetch.localCopy, 0);
            return kSignedVersionRefused;
        }
        fetch.verified = true;
    } else if (result == updater_result::kFileNotFound || result == kSignedVersionRefused ||
               result == updater_result::kServerNotFound) {
        // Only the name behind the server part changes; transferUrl then names the plain file for
        // the second transfer and for later messages.
        copyUrlText(instance.transferUrl + serverEnd, sizeof instance.transferUrl - serverEnd,
                    kPlainVersionName);
        result = transferVersion(retrieval, nullptr, &fetch.buffer, transferOption, fetch.localCopy,
                                 sizeof fetch.localCopy);
        if (result == updater_result::kNotModified) {
            if (const std::uint32_t read = readLocalCopy(); read != 0)
                return read;
        }
        // A plain file has no envelope: offset stays 0, the length is the whole buffer, and
        // `verified` stays false.
        length = fetch.buffer.GetLength();
    }
    // Only a fresh body is written, as an unchanged one was just read from this path. It must be
    // stored before the cut below: the local copy keeps its signature that way and can be checked
    // again when the server next answers kNotModified.
    if (result == updater_result::kSuccess) {
        if (const int written = WriteBufferToFile(fetch.localCopy, fetch.buffer.GetData(),
                                                  fetch.buffer.GetLength());
            written != 0) {
            // A write that failed may have left part of the file, which must not pass for the
            // server's content later.
            DeleteFileChecked(fetch.localCopy, 0);
            return static_cast<std::uint32_t>(written);
        }
    }
    if (isTransferSuccess(result)) {
        // The tail is cut before the head, because removing the head first would shift `end`. With
        // 1000 bytes, offset 100 and length 800, end is 900: the last 100 bytes go, then the first
        // 100, and 800 remain.
        const std::uint64_t end = offset + length;
        if (end < fetch.buffer.GetLength())
            fetch.buffer.DeleteFromBuffer(end, fetch.buffer.GetLength() - end);
        if (offset > 0)
            fetch.buffer.DeleteFromBuffer(0, offset);
    }
    return result;
}

// The fixed server's "update.ver" through a temporary file into the version file.
std::uint32_t downloadFromFixedServer(VersionRetrieval& retrieval, const std::string& server,
                                      const char* versionFile, const char* pathSuffix,
                                      bool transferOption, char* localCopy,
                                      std::size_t localCopySize, std::size_t* serverEnd) {
    // The signed form is not asked for here, so the caller's `verified` stays false and the file
    // counts as unsigned. The server's address is used as configured, without the HTTPS switch.
    UPDATER_INSTANCE& instance = retrieval.instance;
    // The suffix belongs to the server part, so the base folder formed from *serverEnd includes
    // it: for the suffix "dll" that is the server's "dll" folder.
    copyUrlText(instance.transferUrl, sizeof instance.transferUrl,
                WithTrailingSeparator(server) + (pathSuffix != nullptr ? pathSuffix : ""));
    *serverEnd = std::strlen(instance.transferUrl);
    JoinPath(instance.transferUrl, sizeof instance.transferUrl, kPlainVersionName);

    // The folder part is escaped so that a percent sign in its name is not read as a pattern; only
    // the %08X of the file name is left to be filled in.
    const std::string pattern =
        EscapeNamePattern(WithTrailingSeparator(instance.updateFilesFolder)) + "upd%08X.tmp";
    char temporary[1024];
    // The first failure may just mean that the folder does not exist yet, so it is created and the
    // name tried once more before giving up.
    if (!CreateUniqueFile(pattern.c_str(), temporary, sizeof temporary)) {
        CreateParentFolder(pattern.c_str());
        if (!CreateUniqueFile(pattern.c_str(), temporary, sizeof temporary))
            return updater_result::kNoTemporaryFile;
    }
    std::uint32_t result;
    {
        VersionTransferMark busy(retrieval.context);
        result = transferVersion(retrieval, temporary, nullptr, transferOption, localCopy,
                                 localCopySize);
        // Only a fresh body lies in the temporary file. After kNotModified the local copy already
        // holds the content and is left alone.
        if (result == updater_result::kSuccess) {
            if (const int moved = MoveFileEx(temporary, localCopy, 75); moved != 0) {
                DeleteFileChecked(localCopy, 0);
                result = static_cast<std::uint32_t>(moved);
            }
        }
        // Both kinds of success end here with a complete local copy, from which the version file
        // is made.
        if (isTransferSuccess(result) &&
            !CopyFileCreatingFolder(localCopy, versionFile, true, false))
            result = MapDiskFull(updater_result::kFileCopyFailed);
    }
    // Reached on success and failure alike; after a move the name is normally gone already.
    DeleteFileChecked(temporary, 0);
    return result;
}

// The default servers, then the fail-safe server, until one gives its version file.
std::uint32_t downloadFromChosenServer(VersionRetrieval& retrieval, const char* versionFile,
                                       const char* pathSuffix, bool useDefaultServers,
                                       bool transferOption, SignedFetch& fetch,
                                       std::size_t* serverEnd) {
    // Each pass draws one server and tries it. A failed server loses its share of the draw, and
    // once no share is left the fail-safe address is tried last. A success, a cancelled run, or a
    // failure that another server would not cure ends the loop earlier.
    UPDATER_INSTANCE& instance = retrieval.instance;
    const UPDATER_SETTINGS* settings = instance.settings;
    const std::string defaultUrl =
        settings != nullptr ? settingsFieldText(settings->defaultServer) : "";
    CDefServersArray servers;
    char storedFailSafe[256] = {};
    // The fail-safe address from the store is asked for only when the settings name no default
    // server. Without default servers the list stays empty and the fail-safe address is the sole
    // candidate.
    if (useDefaultServers)
        loadDefaultServers(servers, settings, defaultUrl.empty() ? storedFailSafe : nullptr,
                           sizeof storedFailSafe);
    // The path suffix is added to the fail-safe address only; the names in the list are used as
    // they stand.
    char failSafe[1024];
    copyUrlText(failSafe, sizeof failSafe, defaultUrl.empty() ? storedFailSafe : defaultUrl);
    JoinPath(failSafe, sizeof failSafe, pathSuffix != nullptr ? pathSuffix : "");

    const ServerChoiceSource choose =
        retrieval.choose != nullptr ? retrieval.choose : processServerChoice;
    // The index of the first server that failed behind a proxy, -1 while there is none. It is kept
    // across passes, so RemoveWeightAt must leave the entries in their places.
    std::int64_t firstFailed = -1;
    for (;;) {
        // -1 stands for the fail-safe address throughout the pass.
        std::int64_t index = -1;
        std::string chosen = failSafe;
        // Weights a damaged store made negative leave only the fail-safe server.
        if (const std::int64_t total = RunningTotal(servers); servers.GetSize() > 0 && total > 0) {
            // The weights are running sums, and the first one above the draw wins. With sums 10,
            // 30 and 60 the draw is 0 to 59: 25 is not below 10 but is below 30, so index 1 is
            // taken, which happens for 20 of the 60 values.
            const std::int64_t draw = choose(total, retrieval.chooseContext);
            for (std::int64_t i = 0; i < servers.GetSize(); ++i) {
                if (servers[i].weight > draw) {
                    index = i;
                    break;
                }
            }
            // A supplied source may return a draw that no sum exceeds; the fail-safe address then
            // stays chosen.
            if (index >= 0)
                chosen = servers[index].name;
        }
        *serverEnd = formSignedTransferUrl(retrieval, chosen);
        std::uint32_t result = fetchSignedVersion(retrieval, transferOption, *serverEnd, fetch);
        if (isTransferSuccess(result)) {
            // Through a proxy, a server that failed first may only have met a passing fault
            // of the proxy: it gets one more try before the later choice is used.
            if (firstFailed >= 0 && firstFailed != index) {
                // A record of its own, so that the file already fetched from the later server
                // survives if this second try fails.
                SignedFetch again;
                const std::string earlier = servers[firstFailed].name;
                const std::size_t againEnd = formSignedTransferUrl(retrieval, earlier);
                const std::uint32_t againResult =
                    fetchSignedVersion(retrieval, transferOption, againEnd, again);
                // The second try has overwritten transferUrl. On success it stays, and buffer,
                // copy, signed mark, result and server end are all taken over from the same
                // server. On failure the address of the chosen server is formed again, because the
                // caller cuts the base folder out of transferUrl.
                if (isTransferSuccess(againResult)) {
                    fetch.buffer.Empty();
                    fetch.buffer.AddToBuffer(again.buffer.GetData(), again.buffer.GetLength());
                    std::memcpy(fetch.localCopy, again.localCopy, sizeof fetch.localCopy);
                    fetch.verified = again.verified;
                    result = againResult;
                    *serverEnd = againEnd;
                } else {
                    *serverEnd = formSignedTransferUrl(retrieval, chosen);
                }
            }
            // The buffer holds just the embedded version file by now. It is written after
            // kNotModified too, since the version file may hold another server's content.
            if (const int written = WriteBufferToFile(versionFile, fetch.buffer.GetData(),
                                                      fetch.buffer.GetLength());
                written != 0)
                return static_cast<std::uint32_t>(written);
        }
        // Tested before the result, so a transfer that an abort broke off is not blamed on its
        // server, and a cancelled run ends here even when the file arrived.
        if (transferAborted(retrieval))
            return updater_result::kCancelled;
        if (isTransferSuccess(result))
            return result;
        // Trying another server does not help with a full disk or with a proxy that wants
        // authentication, so these codes go straight back.
        if (isLocalFailure(result) || result == updater_result::kCredentialsRefused ||
            result == updater_result::kProxyAuthenticationRequired)
            return result;
        if (retrievalProxyConfigured(settings)) {
            // Unless a try without the proxy is allowed, a connection that failed or was blocked
            // ends the search instead of using up the whole list.
            if (settings->retryWithoutProxy == 0 && (result == updater_result::kConnectionFailed ||
                                                     result == updater_result::kServerBlocked))
                return result;
            if (firstFailed < 0)
                firstFailed = index;
        }
        // The fail-safe address itself has failed, so nothing is left to draw; its code becomes
        // the result.
        if (index < 0)
            return result;
        logFormatted(retrieval.context.reporting, ReportingLevelInfo,
                     "VersionFileRetrieval: {} answered 0x{:X}; trying the next server",
                     servers[index].name, result);
        // Without this the same server could be drawn again and the loop might not end.
        RemoveWeightAt(servers, index);
    }
}

std::string stateStoreText(const UPDATER_SETTINGS* settings, bool argument) {
    if (settings == nullptr)
        return "";
    return argument ? settingsFieldText(settings->stateStoreArgument)
                    : settingsFieldText(settings->stateStoreLocation);
}

// The group is read from the given version file, so that file must still be the one whose servers
// are wanted. Settings fields go through strings because they may lack a terminator.
bool appendInstanceGroupServers(CDefServersArray& target, const VersionRetrieval& retrieval,
                                const char* versionFile) {
    const UPDATER_SETTINGS* settings = retrieval.instance.settings;
    if (settings == nullptr)
        return false;
    const std::string defaultUrl = settingsFieldText(settings->defaultServer);
    const std::string location = stateStoreText(settings, false);
    const std::string argument = stateStoreText(settings, true);
    const std::string baseUrl = retrieval.instance.baseUrl;
    return appendGroupServers(target, versionFile, settings->lcid, nullptr, baseUrl.c_str(),
                              defaultUrl.c_str(), location.c_str(), argument.c_str());
}

// Parsed files are cached by path, so whoever rewrites a file must call this before the next read.
// The lock is the one offersCategory holds while it uses a cached file.
void dropFromIniCache(const char* path) {
    EngineLockGuard guard(IniCacheMutex);
    IniFileCacheRemove(path);
}

}  // namespace

// kNotModified counts because the local copy then holds the server's current file.
bool isTransferSuccess(std::uint32_t result) {
    return result == updater_result::kSuccess || result == updater_result::kNotModified;
}

// Failures of this machine rather than of a server; the server loop stops at them instead of
// drawing again.
bool isLocalFailure(std::uint32_t result) {
    switch (result) {
        case updater_result::kNoUniqueName:
        case updater_result::kNoTemporaryFile:
        case updater_result::kFileOpenFailed:
        case updater_result::kFileWriteFailed:
        case updater_result::kFolderCreateFailed:
        case updater_result::kFileCopyFailed:
        case updater_result::kDiskFull:
            return true;
        default:
            return false;
    }
}

// Tells whether the file is of use for the category. A file that cannot be loaded passes, a loaded
// one without sections does not. Otherwise a section of the same kind is needed, or else an "LB"
// section. The lock is held to the end so that the cached file is not dropped while it is read.
bool offersCategory(const char* versionFile, const char* category) {
    EngineLockGuard guard(IniCacheMutex);
    const CIniFile* file = IniFileCacheGet(versionFile);
    if (file == nullptr || !file->IsLoaded())
        return true;
    if (file->GetSectionCount() == 0)
        return false;
    const auto wanted = CategoryKindFromName(category != nullptr ? category : "");
    for (std::size_t i = 0; i < file->GetSectionCount(); ++i) {
        const auto kind = CategoryKindFromName(file->GetSection(i)->GetValue("category", ""));
        // Both names must be known kinds: two unknown categories do not match each other, even
        // when their texts are equal.
        if (kind && wanted && *kind == *wanted)
            return true;
    }
    return file->FindSection("LB") != nullptr;
}

// One round of fetching, from `url` when given, else from the configured server. A failed transfer
// returns before the base folder and the signed mark are touched, so they still describe the last
// file that arrived. A file refused for its category has already replaced both.
std::uint32_t downloadVersionFile(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                  const char* versionFile, const char* pathSuffix,
                                  const char* category, bool useDefaultServers, const char* url) {
    UPDATER_INSTANCE& instance = retrieval.instance;
    const UPDATER_SETTINGS* settings = instance.settings;
    const std::string server =
        url != nullptr ? std::string(url)
                       : (settings != nullptr ? settingsFieldText(settings->server) : "");
    // Only runs that use the default servers may set the option, whatever the settings say.
    const bool transferOption = useDefaultServers && UpdaterTransferOption(settings);
    SignedFetch fetch;
    std::size_t serverEnd = 0;
    std::uint32_t result;
    if (!IsAutoSelectServer(server.c_str())) {
        result = downloadFromFixedServer(retrieval, server, versionFile, pathSuffix, transferOption,
                                         fetch.localCopy, sizeof fetch.localCopy, &serverEnd);
    } else {
        result = downloadFromChosenServer(retrieval, versionFile, pathSuffix, useDefaultServers,
                                          transferOption, fetch, &serverEnd);
    }
    if (!isTransferSuccess(result))
        return result;

    if (serverEnd < sizeof instance.transferUrl) {
        char folder[sizeof instance.baseUrl];
        // Copies just the first serverEnd characters, which leaves the file name out. A fixed
        // server with a suffix has no separator at that point, so one is added below.
        std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(serverEnd),
                      instance.transferUrl);
        AppendSeparator(folder, sizeof folder);
        std::memcpy(instance.baseUrl, folder, sizeof folder);
    }
    // Must come before offersCategory, which reads through the cache and would otherwise judge the
    // previous file.
    dropFromIniCache(versionFile);
    // Set anew by each file that arrives, a redirected one included; following a redirection and
    // saving servers both depend on this value.
    retrieval.versionFileSigned = fetch.verified;
    if (!fetch.verified)
        logFormatted(retrieval.context.reporting, ReportingLevelError,
                     "VersionFileRetrieval: Warning: the version file from {} is not signed: its "
                     "components serve this run only, its servers and redirection are ignored",
                     instance.transferUrl);
    if (!offersCategory(versionFile, category)) {
        // The copy is removed so that a file without the wanted category is not taken from disk
        // again.
        DeleteFileChecked(fetch.localCopy, 0);
        return updater_result::kNoOfferedCategory;
    }
    outcome.notModified = result == updater_result::kNotModified ? 1 : 0;
    return updater_result::kSuccess;
}

// Goes on from the version file just fetched to the place its "ver" value in section VER names. An
// empty value or an unsigned file ends in success with the file kept as it is. The redirection
// goes one level deep, because downloadVersionFile does not look at the new file's own "ver"
// value.
std::uint32_t followVersionRedirect(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                    const char* versionFile, const char* pathSuffix,
                                    const char* category, bool useDefaultServers) {
    UPDATER_INSTANCE& instance = retrieval.instance;
    char target[1024] = {};
    IniGetString("VER", "ver", "", target, sizeof target, versionFile);
    if (target[0] == '\0')
        return updater_result::kSuccess;
    if (!retrieval.versionFileSigned) {
        logFormatted(retrieval.context.reporting, ReportingLevelError,
                     "VersionFileRetrieval: Warning: not following the redirection to {} of an "
                     "unsigned version file",
                     target);
        return updater_result::kSuccess;
    }
    CloseConnections(retrieval.context);
    if (strcasecmp(target, "auto") != 0) {
        // A folder of the same server may be named without the server.
        char folder[sizeof instance.baseUrl];
        char root[sizeof instance.baseUrl] = {};
        // Works on a copy, since NormalizeServerPath may change its argument while baseUrl has to
        // stay as it is until the next file arrives.
        std::memcpy(folder, instance.baseUrl, sizeof folder);
        if (folder[0] != '\0' && NormalizeServerPath(folder, sizeof folder, root, sizeof root))
            ResolveAgainst(target, sizeof target, folder, root);
        return downloadVersionFile(outcome, retrieval, versionFile, pathSuffix, category,
                                   useDefaultServers, target);
    }
    auto roulette =
        retrieval.roulette != nullptr
            ? std::make_unique<CServerRoulette>(retrieval.roulette, retrieval.rouletteContext)
            : std::make_unique<CServerRoulette>();
    // The group is taken over before the loop, because each download in it may overwrite the
    // version file that lists the group. When nothing is added, the first next() finds no server
    // and the result is kRedirectServersFailed.
    appendInstanceGroupServers(*roulette, retrieval, versionFile);
    MakeRunningSums(*roulette);
    for (;;) {
        const _DEF_SERVER* next = roulette->next();
        if (next == nullptr)
            return kRedirectServersFailed;
        const std::string name = next->name;
        // Any failure moves on to the next server, a missing category included, and its code is
        // not kept; only a cancelled run ends the loop early.
        if (downloadVersionFile(outcome, retrieval, versionFile, pathSuffix, category,
                                useDefaultServers, name.c_str()) == updater_result::kSuccess)
            return updater_result::kSuccess;
        if (transferAborted(retrieval))
            return updater_result::kCancelled;
    }
}

// With `attempts` below 1 nothing is downloaded at first: the version file already in place is
// used, together with the signed mark that `retrieval` still carries.
std::uint32_t fetchVersionFile(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                               const char* versionFile, const char* lastVersionFile,
                               const char* pathSuffix, const char* category, bool useDefaultServers,
                               int attempts) {
    UPDATER_INSTANCE& instance = retrieval.instance;
    const UPDATER_SETTINGS* settings = instance.settings;
    outcome = VersionFetchOutcome{};
    // Each return goes through here, so the instance keeps the code of the latest fetch, failed or
    // not.
    const auto finish = [&](std::uint32_t result) {
        instance.lastVersionFileResult = result;
        return result;
    };
    const std::string configured = settings != nullptr ? settingsFieldText(settings->server) : "";
    if (attempts >= 1) {
        if (useDefaultServers) {
            // Repeats while the server used is missing from the group its own signed file lists.
            // If A answers with a group of B and C, that group is saved, the next round draws from
            // it, and the answer of B ends the loop. When the attempts run out, the last file
            // fetched is used.
            for (int attempt = 0; attempt < attempts; ++attempt) {
                if (const std::uint32_t result = downloadVersionFile(
                        outcome, retrieval, versionFile, pathSuffix, category, true, nullptr);
                    result != updater_result::kSuccess)
                    return finish(result);
                // Only a signed file may name the servers to go to next.
                if (!IsAutoSelectServer(configured.c_str()) || !retrieval.versionFileSigned)
                    break;
                CDefServersArray group;
                appendInstanceGroupServers(group, retrieval, versionFile);
                if (group.GetSize() == 0 || containsServer(group, instance.baseUrl))
                    break;
                // Saved before the next round, which loads the default servers afresh in
                // downloadFromChosenServer.
                saveDefaultServers(settings, versionFile, instance.baseUrl, nullptr);
            }
        } else if (const std::uint32_t result = downloadVersionFile(
                       outcome, retrieval, versionFile, pathSuffix, category, false, nullptr);
                   result != updater_result::kSuccess) {
            return finish(result);
        }
    }
    // The refusal needs all of it: a state callback that answers other than 0, a custom server,
    // and no development channel. It comes before the redirection, so a refused server cannot send
    // the run elsewhere.
    if (HasStateCallback(settings) &&
        RaiseStateCallback(settings, updater_callback::kCustomServerCheck, nullptr) != 0 &&
        UpdaterIsCustomServer(settings) && settings->develChannel == 0)
        return finish(updater_result::kCustomServerNotAllowed);

    const std::uint32_t result = followVersionRedirect(outcome, retrieval, versionFile, pathSuffix,
                                                       category, useDefaultServers);
    if (result != updater_result::kSuccess)
        return finish(result);
    // After a redirection this speaks of the redirected file, because that download has set
    // notModified again.
    outcome.changed = outcome.notModified != 0 ? 0 : 1;
    // Comes after the redirection, so the base folder saved is that of the final server; an
    // unsigned file leaves the stored servers alone.
    if (useDefaultServers && retrieval.versionFileSigned)
        saveDefaultServers(settings, versionFile, instance.baseUrl, nullptr);
    // The last version file is what later steps read embedded data from: a copy that did not
    // land is a failed fetch, not a success.
    if (!CopyFileCreatingFolder(versionFile, lastVersionFile, true, false))
        return finish(MapDiskFull(updater_result::kFileCopyFailed));
    dropFromIniCache(lastVersionFile);
    return finish(updater_result::kSuccess);
}

namespace {

// The kind's own files in the update-files folder; the kind is its path suffix and category.
std::uint32_t fetchVersionFileOfKind(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                     const char* kind, bool useDefaultServers, int attempts) {
    // The kind "dll" gives upd_dll.ver and lastupd_dll.ver, so the kinds do not overwrite each
    // other or the main version file.
    const std::string folder = retrieval.instance.updateFilesFolder;
    const std::string versionFile = JoinPaths(folder, std::string("upd_") + kind + ".ver");
    const std::string lastVersionFile = JoinPaths(folder, std::string("lastupd_") + kind + ".ver");
    return fetchVersionFile(outcome, retrieval, versionFile.c_str(), lastVersionFile.c_str(), kind,
                            kind, useDefaultServers, attempts);
}

}  // namespace

std::uint32_t fetchVersionFileMain(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                   bool useDefaultServers, int attempts) {
    UPDATER_INSTANCE& instance = retrieval.instance;
    const std::uint32_t result = fetchVersionFile(outcome, retrieval, instance.mainVersionFilePath,
                                                  instance.previousVersionFilePath, "", "engine",
                                                  useDefaultServers, attempts);
    // The base folder is that of the last version file fetched into it, redirections included.
    if (result == updater_result::kSuccess)
        instance.mainVersionFileFromNetwork = IsNetworkAddress(instance.baseUrl);
    return result;
}

std::uint32_t fetchVersionFileDll(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                  bool useDefaultServers, int attempts) {
    return fetchVersionFileOfKind(outcome, retrieval, "dll", useDefaultServers, attempts);
}

std::uint32_t fetchVersionFileDylib(VersionFetchOutcome& outcome, VersionRetrieval& retrieval,
                                    bool useDefaultServers, int attempts) {
    return fetchVersionFileOfKind(outcome, retrieval, "dylib", useDefaultServers, attempts);
}

// Works until no entry names a version file any more. Each pass replaces the main version file
// with the fetched one and appends its text to the previous version file. A transfer that fails
// ends the work with success, keeping what was gathered so far; only a cancelled run or a missing
// temporary name is reported as an error.
std::uint32_t fetchReferencedVersionFiles(VersionRetrieval& retrieval) {
    UPDATER_INSTANCE& instance = retrieval.instance;
    const std::string pattern =
        EscapeNamePattern(WithTrailingSeparator(instance.updateFilesFolder)) + "upd%08X.ver";
    char temporary[1024];
    // One name serves all passes: the file is deleted after each and written again by the next
    // transfer.
    if (!CreateUniqueFile(pattern.c_str(), temporary, sizeof temporary))
        return updater_result::kNoUniqueName;
    ZIdoduvList& lists = retrieval.lists;
    // An entry in any of the four lists may name the same version file, so each fetched file is
    // applied to all of them.
    CListBase* const all[] = {&lists, &lists.continuous, &lists.preliminary, &lists.reverse};
    for (long i = FirstReference(lists); i >= 0; i = FirstReference(lists)) {
        const _COMPONENT_INFO& reference = lists[static_cast<std::size_t>(i)];
        copyUrlText(instance.transferUrl, sizeof instance.transferUrl, reference.file);
        // Not conditional, so the whole file comes each time and no local copy has to stand in for
        // it.
        UrlTransfer transfer;
        transfer.url = instance.transferUrl;
        transfer.destination = temporary;
        transfer.settings = instance.settings;
        transfer.localRoot = instance.updateFilesFolder;
        transfer.transferOption = UpdaterTransferOption(instance.settings);
        transfer.channel = ChannelNameForModules(instance.settings);
        // An entry whose address came from a server's text may lead to HTTP or HTTPS only; other
        // entries may also name a file.
        transfer.networkOnly = (reference.flags & kComponentNamedByNetwork) != 0;
        const std::uint64_t limit = CurrentUpdateTransferLimits().versionFileBytes;
        // The limit serves twice, for this file alone and for the joined text, where 2 bytes are
        // kept for the line break between the two. With a limit of 1000 and 600 bytes stored, a
        // file of 398 bytes still fits and one of 399 is refused.
        transfer.sizeLimit = limit;
        std::uint32_t result = TransferUrl(retrieval.context, transfer);
        // The last version file gathers every version file the run fetches, and is read whole:
        // it may grow to one version file's bound, no further.
        if (result == updater_result::kSuccess &&
            storedSize(instance.previousVersionFilePath) + storedSize(temporary) + 2 > limit)
            result = updater_result::kModuleFileRefused;
        if (result != updater_result::kSuccess) {
            DeleteFileChecked(temporary, 0);
            logFormatted(retrieval.context.reporting, ReportingLevelError,
                         "VersionFileRetrieval: Warning: the version file {} could not be "
                         "fetched (0x{:X})",
                         instance.transferUrl, result);
            return result == updater_result::kCancelled ? result : updater_result::kSuccess;
        }
        dropFromIniCache(instance.mainVersionFilePath);
        const bool copied =
            CopyFileCreatingFolder(temporary, instance.mainVersionFilePath, true, false);
        DeleteFileChecked(temporary, 0);
        if (!copied)
            break;
        instance.mainVersionFileFromNetwork = IsNetworkAddress(instance.transferUrl);
        std::string folder = instance.transferUrl;
        // A file address may use backslashes; with one kind of separator the last one is found
        // reliably. "av\sub\x.ver" becomes "av/sub/", and a name without a separator gives an
        // empty folder.
        replaceEveryText(folder, "\\", "/");
        folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
        const std::string fetched = instance.transferUrl;
        for (CListBase* list : all) {
            // The positions are noted before resolving, because a resolved entry loses the flag
            // that marks it here. Those that still carry it afterwards are the ones the fetched
            // file does not describe. ResolveReferences must therefore not move entries.
            std::vector<std::size_t> naming;
            for (std::size_t at = 0; at < list->size(); ++at)
                if (((*list)[at].flags & kComponentNamesVersionFile) != 0 &&
                    PathsEqual((*list)[at].file, fetched.c_str()))
                    naming.push_back(at);
            ResolveReferences(*list, instance.mainVersionFilePath, fetched.c_str(), nullptr);
            // An entry the fetched file does not describe would name it again for ever: it
            // is dropped from this run.
            for (const std::size_t at : naming) {
                _COMPONENT_INFO& entry = (*list)[at];
                if ((entry.flags & kComponentNamesVersionFile) == 0)
                    continue;
                logFormatted(retrieval.context.reporting, ReportingLevelError,
                             "VersionFileRetrieval: Warning: {} does not describe {}", fetched,
                             entry.name);
                entry.flags &= ~kComponentNamesVersionFile;
                entry.flags |= kComponentWithdrawn;
            }
            // Paths are completed with the folder of the fetched file, which may lie on another
            // server than the base folder.
            ResolvePaths(*list, folder.c_str());
        }
        CBuffer text;
        // Appends the new text to what earlier passes gathered. A previous file that cannot be
        // read counts as empty, and one that ends without a line break gets one, so that the first
        // section header of the new text starts its own line.
        if (ReadFileToBuffer(instance.mainVersionFilePath, &text) == 0) {
            CBuffer previous;
            const bool hadText = ReadFileToBuffer(instance.previousVersionFilePath, &previous) == 0;
            std::string joined;
            if (hadText)
                joined.assign(reinterpret_cast<const char*>(previous.GetData()),
                              previous.GetLength());
            if (!joined.empty() && joined.back() != '\n')
                joined += "\r\n";
            joined.append(reinterpret_cast<const char*>(text.GetData()), text.GetLength());
            WriteBufferToFile(instance.previousVersionFilePath, joined.data(), joined.size());
        }
        dropFromIniCache(instance.previousVersionFilePath);
    }
    // Needed when no pass ran, as CreateUniqueFile has already made the file.
    DeleteFileChecked(temporary, 0);
    return updater_result::kSuccess;
}

// An automatic choice has no address of its own, so the default server takes its place, with the
// HTTPS switch applied; a configured server is used as written. The result ends in a separator and
// is cut to 255 characters.
std::string repositoryUrl(const UPDATER_INSTANCE& instance, const char* relativePath) {
    const UPDATER_SETTINGS* settings = instance.settings;
    const std::string configured = settings != nullptr ? settingsFieldText(settings->server) : "";
    const std::string base =
        IsAutoSelectServer(configured.c_str())
            ? withForcedHttps(settings != nullptr ? settingsFieldText(settings->defaultServer) : "",
                              settings)
            : configured;
    char url[256];
    copyUrlText(url, sizeof url, base);
    JoinPath(url, sizeof url, relativePath != nullptr ? relativePath : "");
    AppendSeparator(url, sizeof url);
    return url;
}

// Puts the numeric address and port of the current connection in place of the host in baseUrl, so
// that later addresses built on it lead to the same machine. It must run while that connection is
// known. In each case it cannot handle, baseUrl stays unchanged.
void pinServerAddress(UPDATER_INSTANCE& instance, const UPDATER_DOWNLOAD_CONTEXT& context) {
    // Behind a proxy the peer of the connection would be the proxy, not the server.
    if (retrievalProxyConfigured(instance.settings))
        return;
    char address[128];
    std::uint16_t port = 0;
    if (!PeerAddressText(context, address, sizeof address, &port))
        return;
    const int family = PeerAddressFamily(context);
    if (family != 1 && family != 2)
        return;
    const char* scheme = std::strstr(instance.baseUrl, "://");
    if (scheme == nullptr)
        return;
    const std::string prefix(instance.baseUrl,
                             static_cast<std::size_t>(scheme + 3 - instance.baseUrl));
    // The old host and its port, if any, end at the first slash; without one the rest is empty.
    const char* path = std::strchr(scheme + 3, '/');
    const std::string rest = path != nullptr ? path : "";
    // An IPv6 address holds colons itself, so the other branch puts it in brackets to set the port
    // apart.
    if (family == 1)
        std::snprintf(instance.baseUrl, sizeof instance.baseUrl, "%s%s:%u%s", prefix.c_str(),
                      address, static_cast<unsigned>(port), rest.c_str());
    else
        std::snprintf(instance.baseUrl, sizeof instance.baseUrl, "%s[%s]:%u%s", prefix.c_str(),
                      address, static_cast<unsigned>(port), rest.c_str());
}
