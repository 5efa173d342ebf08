#include "ETWMonitorCommon/acquisition/ProcessOperations.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "ETWMonitorCommon/Utility/AllocationTracking.h"
#include "ETWMonitorCommon/Utility/DigestHash.h"
#include "ETWMonitorCommon/Utility/SaturatingArithmetic.h"
#include "ETWMonitorCommon/Utility/Sha1.h"

namespace {

// The type tags of the digest input; any distinct values do, as digests stay in the process.
enum class OperationDigestTag : std::uint64_t {
    kPath = 0x5041544800000001,
    kPathPair = 0x5041544800000002,
    kText = 0x5445585400000003,
    kDnsPair = 0x444e535000000004,
    kReplyVector = 0x444e535600000005,
    kDnsReply = 0x444e535200000006,
    kIpV4Reply = 0x4950345200000007,
    kIpV6Reply = 0x4950365200000008,
    kTxtReply = 0x5458545200000009,
    kUnsupportedReply = 0x554e53520000000a,
    kInAddr = 0x494e34410000000b,
    kIn6Addr = 0x494e36410000000c,
    kProtocolPair = 0x50524f540000000d,
    kIpAddress = 0x4950414400000010,
    kBlank = 0x424c414e0000000e,
};

class OperationDigestInput {
public:
    OperationDigestInput() { sha1_init(&context_); }

    void tag(OperationDigestTag tag) {
        const auto value = static_cast<std::uint64_t>(tag);
        sha1_update(&context_, &value, sizeof(value));
    }
    void bytes(const void* data, std::size_t length) { sha1_update(&context_, data, length); }
    void number(std::uint32_t value) { bytes(&value, sizeof(value)); }
    // UTF-32 code units, no terminator.
    void text(const std::wstring& value) {
        static_assert(sizeof(wchar_t) == 4);
        bytes(value.data(), value.size() * sizeof(wchar_t));
    }
    void path(std::uint32_t knownPathId, const std::wstring& remainder) {
        tag(OperationDigestTag::kPath);
        number(knownPathId);
        text(remainder);
    }
    void path(const Path& value) { path(value.knownPathId(), value.remainderW()); }
    void address(const utils::IpAddress& value) {
        tag(OperationDigestTag::kIpAddress);
        if (const auto* v4 = boost::get<in_addr>(&value)) {
            tag(OperationDigestTag::kInAddr);
            bytes(v4, sizeof(*v4));
        } else if (const auto* v6 = boost::get<in6_addr>(&value)) {
            tag(OperationDigestTag::kIn6Addr);
            bytes(v6, sizeof(*v6));
        } else {
            tag(OperationDigestTag::kBlank);
            number(0);
        }
    }
    void reply(const DnsReplyValue& value) {
        tag(OperationDigestTag::kDnsReply);
        if (const auto* v4 = std::get_if<IpV4DnsReply>(&value)) {
            tag(OperationDigestTag::kIpV4Reply);
            tag(OperationDigestTag::kInAddr);
            bytes(&v4->address, sizeof(v4->address));
        } else if (const auto* v6 = std::get_if<IpV6DnsReply>(&value)) {
            tag(OperationDigestTag::kIpV6Reply);
            tag(OperationDigestTag::kIn6Addr);
            bytes(&v6->address, sizeof(v6->address));
        } else if (const auto* txt = std::get_if<TxtDnsReply>(&value)) {
            tag(OperationDigestTag::kTxtReply);
            number(txt->recordType);
            tag(OperationDigestTag::kText);
            text(txt->name);
        } else {
            tag(OperationDigestTag::kUnsupportedReply);
            number(std::get<UnsupportedDnsReply>(value).recordType);
        }
    }

    Sha1Hash finish() {
        sha1_final(&context_);
        std::array<std::uint8_t, 20> digest{};
        std::memcpy(digest.data(), sha1_digest(&context_), digest.size());
        return Sha1Hash(StaticBufferHash<20>(digest));
    }

private:
    sha1_context context_{};
};

// Stamps of where a manager's entries are, unique among all managers of the process, so that a
// place that one manager gave is never taken for one of another's.
std::uint64_t newEntriesStamp() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int64_t microsecondsToNanoseconds(std::int64_t microseconds) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(microseconds, std::int64_t{1000}, &result)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return result;
}

}  // namespace

// Types of the caches, outside the anonymous namespace because the caches' names are
// their memory-report tags.
constexpr std::size_t kOperationClasses = 5;

// When an operation of each class on one object was last reported.
struct OperationTimestamps {
    std::array<std::optional<std::int64_t>, kOperationClasses> times;

    std::optional<std::int64_t> latest() const {
        std::optional<std::int64_t> result;
        for (const auto& time : times) {
            if (time && (!result || *time > *result)) {
                result = time;
            }
        }
        return result;
    }
    // Dropped by a purge pass at `now`: its last report's window is over.
    bool expired(std::int64_t now, std::int64_t timeout) const {
        const auto last = latest();
        return last && utils::saturatingAdd(*last, timeout) <= now;
    }
};

struct OperationKeyHash {
    std::size_t operator()(const Sha1Hash& key) const noexcept {
        std::uint64_t value = 0;
        std::memcpy(&value, key.buffer().data(), sizeof(value));
        return value;
    }
    std::size_t operator()(const in_addr& key) const noexcept {
        return utils::digest_hash::mix(key.s_addr);
    }
    std::size_t operator()(const in6_addr& key) const noexcept {
        return utils::digest_hash::rangeHash(key.s6_addr, sizeof(key.s6_addr));
    }
};

struct OperationKeyEqual {
    bool operator()(const Sha1Hash& a, const Sha1Hash& b) const { return a == b; }
    bool operator()(const in_addr& a, const in_addr& b) const { return a.s_addr == b.s_addr; }
    bool operator()(const in6_addr& a, const in6_addr& b) const {
        return std::memcmp(a.s6_addr, b.s6_addr, sizeof(a.s6_addr)) == 0;
    }
};

// One cache per key type; the bytes of its map are counted under the cache's own type in the
// memory report. A process's first few objects of a kind are kept in place, searched in turn,
// and only those beyond them in the map: most processes write a file or two and connect to
// one address, and a map's bucket array and node for each were most of what a manager cost
// (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: the 400 managers' starts, 3,200
// checks and ends 2.42 M instructions with maps alone, 1.26 M with objects in place; the
// delivering thread 23.65 M to 23.12 M, the whole path 76.95 M to 76.43 M).
template <typename K>
class ProcessOperationsCache {
public:
    ProcessOperationsCache() { map_.max_load_factor(1.0F); }

    OperationTimestamps& findOrInsert(const K& key) {
        const OperationKeyEqual equal;
        for (std::size_t i = 0; i < placedCount_; ++i) {
            if (equal(placed_[i].first, key)) {
                return placed_[i].second;
            }
        }
        if (!map_.empty()) {
            if (const auto found = map_.find(key); found != map_.end()) {
                return found->second;
            }
        }
        if (placedCount_ < kPlaced) {
            placed_[placedCount_] = {key, OperationTimestamps{}};
            return placed_[placedCount_++].second;
        }
        return map_[key];
    }
    std::size_t size() const { return placedCount_ + map_.size(); }
    void clear() {
        placedCount_ = 0;
        map_.clear();
    }
    void release() {
        placedCount_ = 0;
        if (map_.bucket_count() > 1) {
            decltype(map_) empty;
            empty.max_load_factor(1.0F);
            map_.swap(empty);
        }
    }
    void expire(std::int64_t now, std::int64_t timeout) {
        const auto expired = [&](const auto& entry) { return entry.second.expired(now, timeout); };
        // An object lives in one place only: those found are looked for in place first, and a
        // new one goes in place whenever there is room.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < placedCount_; ++i) {
            if (!expired(placed_[i])) {
                placed_[kept++] = placed_[i];
            }
        }
        placedCount_ = kept;
        std::erase_if(map_, expired);
    }

private:
    // Digests stand for files, which a process touches more of than addresses.
    static constexpr std::size_t kPlaced = std::is_same_v<K, Sha1Hash> ? 4 : 2;
    std::array<std::pair<K, OperationTimestamps>, kPlaced> placed_{};
    std::size_t placedCount_ = 0;
    using Allocator = hvalloc::track::LoggingAllocator<std::pair<const K, OperationTimestamps>,
                                                       ProcessOperationsCache<K>>;
    std::unordered_map<K, OperationTimestamps, OperationKeyHash, OperationKeyEqual, Allocator> map_;
};

template <typename... K>
class ProcessOperationsMultiCache : public ProcessOperationsCache<K>... {
protected:
    std::size_t totalSize() const { return (ProcessOperationsCache<K>::size() + ...); }
    void clearAll() { (ProcessOperationsCache<K>::clear(), ...); }
    void releaseAll() { (ProcessOperationsCache<K>::release(), ...); }
    void expireAll(std::int64_t now, std::int64_t timeout) {
        (ProcessOperationsCache<K>::expire(now, timeout), ...);
    }
    template <typename Key>
    OperationTimestamps& entryFor(const Key& key) {
        return ProcessOperationsCache<Key>::findOrInsert(key);
    }
};

namespace {

class ProcessOperationsManager final
    : public IProcessOperationsManager,
      private ProcessOperationsMultiCache<Sha1Hash, in_addr, in6_addr> {
public:
    ProcessOperationsManager(std::int64_t timeout, std::uint64_t purgeInterval)
        : timeout_(timeoutNanoseconds(timeout)), purgeInterval_(purgeNanoseconds(purgeInterval)) {}

    void reset(std::int64_t timeout, std::uint64_t purgeInterval) override {
        releaseAll();
        heldPath_ = HeldPath{};
        stamp_ = newEntriesStamp();
        timeout_ = timeoutNanoseconds(timeout);
        purgeInterval_ = purgeNanoseconds(purgeInterval);
        nextPurge_.reset();
    }

    bool shouldReport(const ProcessOperation& operation, std::int64_t now) override {
        return check(operation, now, 0);
    }
    bool shouldReportTruncate(const ProcessOperation& operation, std::int64_t now) override {
        return check(operation, now, 1);
    }
    bool shouldReportRead(const ProcessOperation& operation, std::int64_t now) override {
        return check(operation, now, 2);
    }
    bool shouldReportDelete(const ProcessOperation& operation, std::int64_t now) override {
        return check(operation, now, 3);
    }
    bool shouldReportRename(const ProcessOperation& operation, std::int64_t now) override {
        return check(operation, now, 4);
    }

    bool shouldReportDigest(const Sha1Hash& digest, std::size_t operationClass, std::int64_t now,
                            DigestPlace& place) override {
        if (operationClass >= kOperationClasses) {
            return true;
        }
        expire(now);
        // The digest may be the held path's, which no cache holds.
        digestHeldPath();
        // A process writes one file again and again: its entry is taken from where the last
        // check left it instead of being searched for by its digest (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes: the 2,800 checks of file digests
        // 0.293 M instructions before, 0.192 M after; the writes' duplicate checks 1.014 M to
        // 0.916 M).
        if (place.stamp != stamp_ || place.entry == nullptr) {
            place.entry = &entryFor(digest);
            place.stamp = stamp_;
        }
        return check(*static_cast<OperationTimestamps*>(place.entry), now, operationClass);
    }

    bool shouldReportPath(const Path& path, std::optional<Sha1Hash>& digest,
                          std::size_t operationClass, std::int64_t now,
                          DigestPlace& place) override {
        if (operationClass >= kOperationClasses) {
            return true;
        }
        expire(now);
        if (place.stamp != stamp_ || place.entry == nullptr) {
            place.entry = &pathEntryFor(path, digest);
            place.stamp = stamp_;
        }
        return check(*static_cast<OperationTimestamps*>(place.entry), now, operationClass);
    }

private:
    // The path asked about by its text while no digest was remembered, with its own times and
    // no digest made. No cache holds its digest: every path looked for by digest since it came
    // differs from it, and an ask by a digest alone first digests it into the caches. A
    // process mostly writes its one file and ends, so that the digest of its path, a SHA-1
    // of its text's code units, is never made (callgrind with its cache model,
    // BM_AgentEventPath/ecs:1 over 2,000 processes: the 2,000 first writes' digests 3.61 M
    // instructions and 170 k first-level instruction misses before, none after; the 16,000
    // write and open packets 20.43 M instructions to 16.91 M, their instruction misses 730 k
    // to 482 k, and 608 k to 417 k with 64 ways).
    struct HeldPath {
        bool held = false;
        std::uint32_t knownPathId = 0;
        std::wstring remainder;
        OperationTimestamps times;
    };

    bool isHeldPath(const Path& path) const {
        return heldPath_.held && heldPath_.knownPathId == path.knownPathId() &&
               heldPath_.remainder == path.remainderW();
    }

    OperationTimestamps& pathEntryFor(const Path& path, std::optional<Sha1Hash>& digest) {
        if (isHeldPath(path)) {
            return heldPath_.times;
        }
        if (!digest) {
            if (!heldPath_.held && ProcessOperationsCache<Sha1Hash>::size() == 0) {
                heldPath_.held = true;
                heldPath_.knownPathId = path.knownPathId();
                heldPath_.remainder.assign(path.remainderW());
                heldPath_.times = {};
                return heldPath_.times;
            }
            digest = pathOperationDigest(path);
        }
        return entryFor(*digest);
    }

    // The held path's entry moves into the digests' cache.
    void digestHeldPath() {
        if (!heldPath_.held) {
            return;
        }
        OperationDigestInput input;
        input.path(heldPath_.knownPathId, heldPath_.remainder);
        entryFor(input.finish()) = heldPath_.times;
        heldPath_.held = false;
        stamp_ = newEntriesStamp();
    }

    static std::int64_t timeoutNanoseconds(std::int64_t timeout) {
        return microsecondsToNanoseconds(std::max<std::int64_t>(timeout, 0));
    }
    static std::int64_t purgeNanoseconds(std::uint64_t purgeInterval) {
        return microsecondsToNanoseconds(static_cast<std::int64_t>(
            std::min<std::uint64_t>(purgeInterval, std::numeric_limits<std::int64_t>::max())));
    }

    bool check(const ProcessOperation& operation, std::int64_t now, std::size_t operationClass) {
        expire(now);
        OperationTimestamps* timestamps = findOrInsert(operation);
        if (timestamps == nullptr) {
            return true;
        }
        return check(*timestamps, now, operationClass);
    }

    bool check(OperationTimestamps& timestamps, std::int64_t now, std::size_t operationClass) {
        std::optional<std::int64_t>& last = timestamps.times[operationClass];
        if (last && now < utils::saturatingAdd(*last, timeout_)) {
            return false;
        }
        last = now;
        return true;
    }

    OperationTimestamps* findOrInsert(const ProcessOperation& operation) {
        if (const auto* address = std::get_if<utils::IpAddress>(&operation)) {
            if (const auto* v4 = boost::get<in_addr>(address)) {
                return &entryFor(*v4);
            }
            if (const auto* v6 = boost::get<in6_addr>(address)) {
                return &entryFor(*v6);
            }
            return nullptr;
        }
        if (const Path* path = std::get_if<Path>(&operation);
            path != nullptr && isHeldPath(*path)) {
            return &heldPath_.times;
        }
        return &entryFor(operationDigest(operation));
    }

    // Every pass that drops entries or moves them gives the entries a new stamp: entries are
    // otherwise only added, each where it stays (in place, or in a map node).
    void expire(std::int64_t now) {
        if (totalSize() + (heldPath_.held ? 1 : 0) > kMaxCachedOperations) {
            clearAll();
            heldPath_.held = false;
            stamp_ = newEntriesStamp();
        }
        // The first purge a timeout and an interval after the first use, each next an interval
        // after the last: kept as one time, not worked out again at every check (callgrind,
        // BM_AgentEventPath/ecs:1 over 400 processes: the 2,800 checks of file digests 0.313 M
        // instructions before, 0.293 M after).
        if (!nextPurge_) {
            nextPurge_ = utils::saturatingAdd(now, utils::saturatingAdd(timeout_, purgeInterval_));
        }
        if (now < *nextPurge_) {
            return;
        }
        expireAll(now, timeout_);
        if (heldPath_.held && heldPath_.times.expired(now, timeout_)) {
            heldPath_.held = false;
        }
        stamp_ = newEntriesStamp();
        nextPurge_ = utils::saturatingAdd(now, purgeInterval_);
    }

    std::int64_t timeout_;        // nanoseconds
    std::int64_t purgeInterval_;  // nanoseconds
    std::optional<std::int64_t> nextPurge_;
    std::uint64_t stamp_ = newEntriesStamp();
    HeldPath heldPath_;
};

}  // namespace

std::unique_ptr<IProcessOperationsManager> createProcessOperationsManager(
    std::int64_t timeoutMicroseconds, std::uint64_t purgeIntervalMicroseconds) {
    return std::make_unique<ProcessOperationsManager>(timeoutMicroseconds,
                                                      purgeIntervalMicroseconds);
}

Sha1Hash pathOperationDigest(const Path& path) {
    OperationDigestInput input;
    input.path(path);
    return input.finish();
}

Sha1Hash operationDigest(const ProcessOperation& operation) {
    OperationDigestInput input;
    switch (operation.index()) {
        case 0:
            input.path(std::get<0>(operation));
            break;
        case 1: {
            const auto& [source, destination] = std::get<1>(operation);
            input.tag(OperationDigestTag::kPathPair);
            input.path(source);
            input.path(destination);
            break;
        }
        case 2:
            input.tag(OperationDigestTag::kText);
            input.text(std::get<2>(operation));
            break;
        case 3: {
            const auto& [request, replies] = std::get<3>(operation);
            input.tag(OperationDigestTag::kDnsPair);
            input.tag(OperationDigestTag::kText);
            input.text(request);
            input.tag(OperationDigestTag::kReplyVector);
            for (const DnsReplyValue& reply : replies) {
                input.reply(reply);
            }
            break;
        }
        case 4:
            input.address(std::get<4>(operation));
            break;
        default: {
            const auto& [protocol, address] = std::get<5>(operation);
            input.tag(OperationDigestTag::kProtocolPair);
            input.tag(OperationDigestTag::kText);
            input.text(protocol);
            input.address(address);
            break;
        }
    }
    return input.finish();
}
