#pragma once
// Per-process memory of reported operations, so that a process writing one file, connecting
// to one address or resolving one name again and again is reported once per aggregation
// window. Each process gets its own manager; the manager keeps, per operation object and per
// operation class, the time the operation was last reported, and answers whether a new one
// is to be reported.
//
// Operation objects: a path, a pair of paths (rename), a text (URL), a DNS request with its
// replies, an IP address, a protocol name with an IP address. Text-like objects are reduced
// to a SHA-1 digest, so no text is kept but one path: the first asked about by its text
// (shouldReportPath) while the manager remembers no digest, which is digested only once an ask
// by digest alone could name it; addresses are kept as they are. The five classes of
// one object are independent: a write and a delete of one path are each reported once per
// window. The window runs from the last reported operation; suppressed repetitions do not
// prolong it.
//
// Times are steady-clock nanoseconds; the timeout and purge interval are microseconds. A
// timeout of 0 reports everything. Expired entries are dropped at most once per purge
// interval; above kMaxCachedOperations entries everything is forgotten at once.
//
// Not thread-safe: the raw-packet parser calls its managers under its packet lock.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ETWMonitorCommon/Utility/DnsReplyValue.h"
#include "ETWMonitorCommon/Utility/IpAddress.h"
#include "ETWMonitorCommon/Utility/StaticBufferHash.h"
#include "ETWMonitorCommon/events/path/Path.h"

// The object an operation acts on; the alternatives' order is fixed.
using ProcessOperation = std::variant<Path, std::pair<Path, Path>, std::wstring,
                                      std::pair<std::wstring, std::vector<DnsReplyValue>>,
                                      utils::IpAddress, std::pair<std::wstring, utils::IpAddress>>;

class IProcessOperationsManager {
public:
    virtual ~IProcessOperationsManager() = default;

    // True when the operation is to be reported; it is then remembered as reported at `now`.
    // Class 0: writes, value writes, connections, resolutions, protocols, URLs.
    virtual bool shouldReport(const ProcessOperation& operation, std::int64_t now) = 0;
    // Class 1: opens that truncate.
    virtual bool shouldReportTruncate(const ProcessOperation& operation, std::int64_t now) = 0;
    // Class 2: reads and plain opens.
    virtual bool shouldReportRead(const ProcessOperation& operation, std::int64_t now) = 0;
    // Class 3: deletions.
    virtual bool shouldReportDelete(const ProcessOperation& operation, std::int64_t now) = 0;
    // Class 4: renames.
    virtual bool shouldReportRename(const ProcessOperation& operation, std::int64_t now) = 0;
    // Where a check by digest left its object's entry: a caller that asks about one object
    // again and again (a process writing one file) keeps it beside the digest, and the next
    // check of that digest goes straight to the entry while the manager's entries have not
    // moved since. A place is worth nothing to another manager or for another object; a new
    // one knows nothing.
    struct DigestPlace {
        std::uint64_t stamp = 0;
        void* entry = nullptr;
    };
    // The same for an object of the class numbered as above whose digest (operationDigest) the
    // caller already holds; the object is the one that gave the digest, whichever way it is
    // asked about. `place` is the one kept with this digest for this manager, updated.
    virtual bool shouldReportDigest(const Sha1Hash& digest, std::size_t operationClass,
                                    std::int64_t now, DigestPlace& place) = 0;
    bool shouldReportDigest(const Sha1Hash& digest, std::size_t operationClass, std::int64_t now) {
        DigestPlace place;
        return shouldReportDigest(digest, operationClass, now, place);
    }
    // The same for a path, whose digest the caller holds in `digest` or not; when one is made
    // here it is handed back there, for the caller to keep beside its place. A path asked about
    // before the manager remembers any digest is kept by its text, undigested: a process
    // mostly writes its one file and ends.
    virtual bool shouldReportPath(const Path& path, std::optional<Sha1Hash>& digest,
                                  std::size_t operationClass, std::int64_t now,
                                  DigestPlace& place) = 0;
    // Forgets everything and lets go of its memory: from here on the manager answers as one
    // just made by createProcessOperationsManager with these settings.
    virtual void reset(std::int64_t timeoutMicroseconds,
                       std::uint64_t purgeIntervalMicroseconds) = 0;
};

// Above this many remembered objects a manager forgets everything.
inline constexpr std::size_t kMaxCachedOperations = 1000000;

// Empty caches; `timeoutMicroseconds` below 0 counts as 0.
std::unique_ptr<IProcessOperationsManager> createProcessOperationsManager(
    std::int64_t timeoutMicroseconds, std::uint64_t purgeIntervalMicroseconds);

// The SHA-1 that stands for a text-like operation object (every alternative but the bare IP
// address, which is kept as it is). Objects of different alternatives never share a digest
// input. Digests never leave the process.
Sha1Hash operationDigest(const ProcessOperation& operation);
// operationDigest of a path alone, without making it an operation.
Sha1Hash pathOperationDigest(const Path& path);
