#pragma once
// The agent's record of one observed process: identity (pid, start key, UUID, image
// identity), how it was started, how it ended, where it sits in the process tree, and the
// marks later stages put on it. Every event holds a shared reference to the record of its
// process; records are built by ProcessInfoBuilder and always held by std::shared_ptr.
//
// Ownership: a child holds its parent strongly, a parent its children weakly, so a record
// lives at least as long as any live descendant and the tree has no ownership cycle.
//
// Thread safety: the packet thread builds records and writes the plain fields (traffic
// counters, fork marks, stop, exited) under the parser's lock. Other threads only read
// those. The marks that rule actions write from their own threads (compromise mark, risk
// score, suspicious modules) are safe to write and read from any thread, as are the
// children operations (one mutex per record). A function given to forEachChild runs under
// that mutex and must not call back into the same record's children operations.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/flyweight.hpp>
#include <boost/flyweight/refcounted.hpp>
#include <boost/flyweight/set_factory.hpp>
#include <boost/flyweight/simple_locking.hpp>
#include <boost/flyweight/static_holder.hpp>
#include <boost/uuid/uuid.hpp>

#include "ETWMonitorCommon/Utility/StoredObject.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

// Tag of the allocation counter of interned command lines.
struct ProcessInfoCommandLineTag {};

// Equal command lines (forks, repeated starts of one program) share one stored text in a
// process-wide table; a record holds one counted reference to its entry.
using CommandLine = boost::flyweights::flyweight<
    hvalloc::track::StoredObject<std::wstring, ProcessInfoCommandLineTag>,
    boost::flyweights::refcounted, boost::flyweights::set_factory<>,
    boost::flyweights::simple_locking, boost::flyweights::static_holder>;

// now - since on readings of one signed 64-bit clock, wrapping instead of overflowing, so
// that a reading from a broken clock gives a wrong interval rather than undefined behaviour.
inline std::int64_t clockElapsed(std::int64_t now, std::int64_t since) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                     static_cast<std::uint64_t>(since));
}

struct UserInfo {
    std::wstring userName;
    std::wstring userPrincipalName;
    std::wstring sid;
    // SID_NAME_USE numbering: 0 none, 1 User ... 11 LogonSession.
    std::uint32_t sidNameUse = 0;
    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct ProcessStop {
    std::int64_t stoppedAt = 0;  // system clock, microseconds since 1970
    // False when the agent ended the record itself rather than seeing the process end.
    bool realStop = false;
};

class ProcessInfo {
public:
    enum class IntegrityLevel : std::uint32_t {
        INTEGRITY_LEVEL_UNTRUSTED = 0x0000,
        INTEGRITY_LEVEL_LOW = 0x1000,
        INTEGRITY_LEVEL_MEDIUM = 0x2000,
        INTEGRITY_LEVEL_HIGH = 0x3000,
        INTEGRITY_LEVEL_SYSTEM = 0x4000,
        INTEGRITY_LEVEL_PROTECTED_PROCESS = 0x5000,
    };

    static constexpr std::uint64_t kNoStartKey = ~std::uint64_t{0};
    static constexpr std::uint32_t kMaxRiskScore = 1000;

    // startKey starts as the pid; every other field not given starts empty, false or 0. The
    // owner and the paths are taken over from the caller's values.
    ProcessInfo(std::uint32_t pid, const UniqueModuleIdentifier& umid, bool fakeHash,
                bool performanceExcluded, bool systemProcess, UserInfo&& owner, Path&& imagePath,
                Path&& currentDirPath, const std::wstring& commandLine, std::int64_t startTime,
                std::optional<IntegrityLevel> integrityLevel, std::uint8_t compromiseState,
                Path&& lnkPath, bool forked);
    // The record of a child forked from `parent`: its identity, owner (but sidNameUse 0),
    // image, working directory, command line entry, integrity level and compromise mark,
    // with the given pid and start time, marked forked. Not yet attached to the parent.
    ProcessInfo(const ProcessInfo& parent, std::uint32_t pid, std::int64_t startTime);
    // Copies every field (children under the source's mutex); the copy has mutexes of its
    // own and one more reference to the interned command line.
    ProcessInfo(const ProcessInfo& other);
    ProcessInfo& operator=(const ProcessInfo&) = delete;
    // Drops this record's entry from the parent's children before releasing it.
    ~ProcessInfo();

    const std::wstring& commandLineText() const { return commandLine.get().get(); }
    std::wstring imageFileName() const { return imagePath.fileNameW(); }

    std::shared_ptr<ProcessInfo>& parent() { return parent_; }
    const std::shared_ptr<ProcessInfo>& parent() const { return parent_; }
    // Links the parent after checking the ancestry: std::runtime_error "Missing process
    // ancestor or self parenting", "Circular dependency in process hierarchy" or "Process
    // hierarchy too long" (more than maxDepth records from the parent to the root). Nothing
    // changes when it throws.
    void setParent(const std::shared_ptr<ProcessInfo>& parent, std::uint32_t maxDepth);
    // The text setParent would throw for `parent`; null when it would link it.
    const char* parentRefusal(const std::shared_ptr<ProcessInfo>& parent,
                              std::uint32_t maxDepth) const;
    // 1 plus the number of ancestors.
    std::uint32_t depth() const;
    bool isParentSamePid() const { return parent_ && parent_->pid == pid; }
    bool isUnreportedFork() const { return forked && !forkStartReported; }

    // An empty reference is ignored.
    void addChild(const std::shared_ptr<ProcessInfo>& child);
    // Calls `function` for every child still alive, in order of attachment.
    void forEachChild(const std::function<void(const ProcessInfo&)>& function) const;
    // The same without a std::function, and without the lock for a record that never had a
    // child: the ECS process blocks ask every record for its children, and most have none
    // (callgrind, BM_AgentEventPath/ecs:1 over 400 processes: 2,402 calls 0.23 M instructions
    // through the std::function and the lock, none of them locking after; the vendor process
    // blocks 3.05 M to 2.76 M).
    template <typename Function>
    requires std::invocable<Function&, const ProcessInfo&>
    void forEachChild(Function&& function) const {
        if (childrenCount_.load(std::memory_order_acquire) == 0) {
            return;
        }
        // A const function is called as const: its type comes back with the pointer.
        forEachChildThrough(const_cast<void*>(static_cast<const void*>(std::addressof(function))),
                            [](void* context, const ProcessInfo& child) {
                                (*static_cast<std::remove_reference_t<Function>*>(context))(child);
                            });
    }
    // Removes the entries of destroyed children, keeping the order of the others.
    void pruneChildren();
    // Children ever attached; never decreases.
    std::uint32_t childrenCount() const;

    void setCompromiseState(std::uint8_t value) { compromiseState_.store(value); }
    std::uint8_t compromiseState() const { return compromiseState_.load(); }

    std::uint32_t riskScore() const { return riskScore_.load(); }
    std::int64_t riskScoreTime() const { return riskScoreTime_.load(); }
    // Adds to the risk score, capped at 1000. A non-zero score restarts from 0 once
    // `interval` has passed since its last increase; a full score otherwise stays as it is
    // (false). Times are of one clock, chosen by the caller.
    bool addRiskScore(std::uint32_t increment, std::int64_t now, std::int64_t interval);

    // True when the module was not yet marked.
    bool addSuspiciousModule(const UniqueModuleIdentifier& module);
    bool isSuspiciousModule(const UniqueModuleIdentifier& module) const;
    std::unordered_set<UniqueModuleIdentifier> suspiciousModules() const;
    // Calls `function` for each marked module under the marks' lock, without copying the set
    // (it must not mark this record again); a record never marked is answered without the
    // lock. The event-log writers read the marks of every record they write, and most have
    // none.
    template <typename Function>
    requires std::invocable<Function&, const UniqueModuleIdentifier&>
    void forEachSuspiciousModule(Function&& function) const {
        if (!anySuspiciousModule_.load(std::memory_order_acquire)) {
            return;
        }
        std::lock_guard lock(marksMutex_);
        for (const UniqueModuleIdentifier& module : suspiciousModules_) {
            function(module);
        }
    }

    std::uint64_t computeStartKey() const;

    std::uint32_t pid;
    std::uint64_t startKey;
    std::optional<boost::uuids::uuid> uuid;
    UniqueModuleIdentifier umid;
    bool fakeHash;
    bool performanceExcluded;
    bool systemProcess;
    bool exited = false;
    bool forked;
    bool forkStartReported = false;
    std::uint32_t pendingForkCount = 0;
    std::optional<IntegrityLevel> integrityLevel;
    UserInfo owner;
    Path imagePath;
    Path currentDirPath;
    CommandLine commandLine;
    // Outbound traffic of the current window, in the parser's steady clock (nanoseconds).
    std::optional<std::int64_t> trafficWindowStart;
    std::int64_t lastSendTime = 0;
    std::uint64_t pendingSentBytes = 0;
    std::uint64_t sentBytesSumTotal = 0;
    std::uint32_t pendingSendCount = 0;
    std::int64_t startTime;  // system clock, microseconds since 1970
    std::optional<ProcessStop> stop;
    Path lnkPath;

private:
    void forEachChildThrough(void* context, void (*call)(void*, const ProcessInfo&)) const;
    // A child of this record is being destroyed: its own entry goes at once, and the other
    // expired ones once as many children have gone since the last pass as it would walk.
    void forgetChild(ProcessInfo& child);

    mutable std::mutex marksMutex_;  // suspiciousModules_ and the risk-score pair
    std::unordered_set<UniqueModuleIdentifier> suspiciousModules_;
    // Set, under the marks' lock, once suspiciousModules_ holds a module; never cleared.
    std::atomic<bool> anySuspiciousModule_{false};
    mutable std::mutex childrenMutex_;
    struct ChildEntry {
        std::weak_ptr<ProcessInfo> child;
        // The child erases the entry itself as it goes; passes over expired entries leave it
        // to the child, which may not have reached this lock yet.
        bool erasedByChild = false;
    };
    using ChildEntries = std::list<ChildEntry>;
    // Removes the expired entries that no child erases itself.
    void pruneChildrenLocked();

    ChildEntries children_;
    // Children gone since children_ was last walked, under childrenMutex_. Each child's end
    // walked the whole list, so that a parent's many children took time by the square of
    // their number to go, all at once when the parser let go of its table.
    std::size_t childrenGoneSincePrune_ = 0;
    // The parent_ whose children hold this record's entry (set by its addChild under its
    // childrenMutex_, cleared when parent_ changes): that parent is alive while parent_ holds it.
    const ProcessInfo* listedIn_ = nullptr;
    ChildEntries::iterator childEntry_;
    // Written under childrenMutex_ after the child is in children_; read without it to tell
    // that a record never had a child.
    std::atomic<std::uint32_t> childrenCount_{0};
    std::shared_ptr<ProcessInfo> parent_;
    std::atomic<std::uint8_t> compromiseState_;
    std::atomic<std::uint32_t> riskScore_{0};
    std::atomic<std::int64_t> riskScoreTime_{0};
};

// Hashed sets of records keyed by start key (the event-log writer and reader): the hash is
// the start key itself, and records with equal start keys are equal. Lookups by key alone
// work too.
struct ProcessStartKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::uint64_t startKey) const { return startKey; }
    std::size_t operator()(const std::shared_ptr<ProcessInfo>& p) const { return p->startKey; }
};

struct ProcessStartKeyEqual {
    using is_transparent = void;
    static std::uint64_t keyOf(std::uint64_t startKey) { return startKey; }
    static std::uint64_t keyOf(const std::shared_ptr<ProcessInfo>& p) { return p->startKey; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return keyOf(a) == keyOf(b);
    }
};

// The enumerator's name, with the string format options; a value outside the list prints
// as "INTEGRITY_LEVEL_UNTRUSTED".
template <>
struct fmt::formatter<ProcessInfo::IntegrityLevel> : fmt::formatter<fmt::string_view> {
    fmt::format_context::iterator format(ProcessInfo::IntegrityLevel level,
                                         fmt::format_context& ctx) const;
};
