#pragma once
// The parser's queue of packets that cannot become events yet: their handler found
// something missing (the process of a pid, a module's final metadata or cloud reputation,
// a connection id) and left a copy of the raw bytes here instead of building a provisional
// event. A packet that arrives while anything is queued is queued behind it, so events
// leave in packet order; the only exception is a packet that resolves what the head waits
// for, which goes in front of the head.
//
// The queue never hands out references to its slots: bookkeeping (who waits for what, who
// resolves what) holds weak handles, so a slot dropped from the head cannot be reached
// through a stale entry, and a packet taken out by popReady is owned by the caller while
// its handler runs and changes the queue.
//
// Not thread-safe: the parser uses it under its packet lock only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/modinfo/UniqueModuleIdentifier.h"

namespace event_dependencies {

struct WaitingForNimbra {
    UniqueModuleIdentifier module;
    friend bool operator==(const WaitingForNimbra&, const WaitingForNimbra&) = default;
};

struct WaitingFinalMetadata {
    UniqueModuleIdentifier module;
    friend bool operator==(const WaitingFinalMetadata&, const WaitingFinalMetadata&) = default;
};

struct WaitingProcess {
    std::uint32_t pid = 0;
    friend bool operator==(const WaitingProcess&, const WaitingProcess&) = default;
};

struct WaitingConnection {
    std::uint64_t connectionId = 0;
    friend bool operator==(const WaitingConnection&, const WaitingConnection&) = default;
};

}  // namespace event_dependencies

// The order of the kinds matters: the head's smallest dependency is the one looked at
// first, cloud data before metadata before processes before connections.
using EventDependency =
    std::variant<event_dependencies::WaitingForNimbra, event_dependencies::WaitingFinalMetadata,
                 event_dependencies::WaitingProcess, event_dependencies::WaitingConnection>;

// A module as the parser's log lines name it: its SHA-1 in hexadecimal, else its SHA-256,
// else "<empty>".
std::string moduleHexText(const UniqueModuleIdentifier& module);

// By kind, then by value. Module identifiers compare by their SHA-1 when both have one,
// else by their SHA-256 when both have one; otherwise neither is less, which is why the
// sets below test membership with equality rather than with this order.
bool dependencyLess(const EventDependency& a, const EventDependency& b);

struct EventDependencyHash {
    std::size_t operator()(const EventDependency& dependency) const noexcept;
};

// A sorted vector without duplicates (most packets wait for one or two things).
class DependencySet {
public:
    // False when an equal dependency is already there.
    bool insert(const EventDependency& dependency);
    bool erase(const EventDependency& dependency);
    bool contains(const EventDependency& dependency) const;
    void clear() { items_.clear(); }

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const EventDependency& front() const { return items_.front(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<EventDependency> items_;
};

struct StalledEventPacket {
    // Owned copy of the packet; empty only in a hollow slot whose content moved elsewhere.
    std::vector<std::uint8_t> packet;
    // Steady clock, nanoseconds.
    std::int64_t deadline = 0;
    DependencySet depends;
    std::optional<EventDependency> resolves;

    bool isHollow() const { return packet.empty(); }
};

class DependencyQueue {
public:
    struct readyResult {
        std::optional<StalledEventPacket> packet;
        bool timedOut = false;
    };

    // Past this many abandoned dependencies the set starts afresh.
    static constexpr std::size_t kMaxAbandoned = 2000;

    // What a queued packet holds besides its bytes, counted against the memory limit so that
    // a queue at its limit holds about that much heap, and not many times more when the
    // packets are small. Measured with glibc's malloc (the in-use bytes of mallinfo2, which
    // include each block's overhead) over 10,000 and 100,000 queued packets of 24 bytes, each
    // waiting for pids of its own: 209 bytes a packet that waits for nothing, 433-441 with one
    // wait, 641-657 with two, 941-946 with three, 545-557 with one wait and a dependency it
    // resolves (310 when all wait for one pid, whose entry they share). AddressSanitizer's
    // allocator, which counts only the bytes asked for, held 369-374 with one wait.
    //
    // The slot (its shared block and its place in the deque) and the overhead of the copy's
    // own block. A promoted packet leaves its old slot behind, charged this again until it
    // reaches the head.
    static constexpr std::uint64_t kSlotCost = 184;
    // A dependency waited for: its place in the packet's set, its entry in the waiters (a
    // node, the list of handles, a bucket). Released when the wait is resolved.
    static constexpr std::uint64_t kWaitCost = 232;
    // The entry in the resolvers of the dependency that the packet resolves.
    static constexpr std::uint64_t kResolverCost = 120;

    // What a packet counts against the limit while it is queued.
    static std::uint64_t charge(const StalledEventPacket& packet);

    // While the packets' charges reach `memoryLimit` bytes, the head is forced out.
    explicit DependencyQueue(std::uint64_t memoryLimit);

    // An empty packet is refused with std::invalid_argument: it would read as hollow.
    void push(StalledEventPacket&& packet);
    // True when at least one queued packet waited for it.
    bool resolve(const EventDependency& dependency);
    // The head when it is ready, or when it waited past its deadline at `now` (steady
    // nanoseconds); the head is normalised by reorder first. With `force`, or while the
    // memory limit is reached, the dependencies of the head that no queued packet resolves
    // are given up first.
    readyResult popReady(std::int64_t now, bool force);
    // Moves the queued packet that resolves one of the head's dependencies in front of the
    // head, for as long as there is one; a chain of resolvers that comes back to a
    // dependency already seen gives that dependency up. With `force`, every dependency of
    // the head that no queued packet resolves is given up too.
    void reorder(bool force);
    // When the queue next needs a look: the deadline of the first packet when it waits, the
    // smallest time when it is ready now, nothing when no packet is queued.
    std::optional<std::int64_t> nextDeadline() const;
    void rememberAbandoned(const DependencySet& depends);
    bool isAbandoned(const EventDependency& dependency) const;

    // Hollow slots count: a queue of hollow slots still holds packets back from overtaking.
    bool empty() const { return items_.empty(); }
    std::size_t pendingCount() const { return items_.size() - hollow_; }
    // The charges of the queued packets and of the hollow slots.
    std::uint64_t memoryUsed() const { return memoryUsed_; }
    std::uint64_t memoryLimit() const { return memoryLimit_; }
    std::size_t abandonedCount() const { return abandoned_.size(); }

private:
    using Slot = std::shared_ptr<StalledEventPacket>;
    using Handle = std::weak_ptr<StalledEventPacket>;

    void enterWaiters(const Slot& slot);
    // The queued packet registered as resolving `dependency`; null (and the entry dropped)
    // when it left or moved.
    Slot liveResolver(const EventDependency& dependency);
    void dropHollowHead();
    // Erases a dependency of a queued packet; true when it was there.
    bool dropWait(StalledEventPacket& packet, const EventDependency& dependency);
    void release(std::uint64_t bytes);

    std::deque<Slot> items_;
    std::unordered_map<EventDependency, std::vector<Handle>, EventDependencyHash> waiters_;
    std::unordered_map<EventDependency, Handle, EventDependencyHash> resolvers_;
    // Looked up on every wait, and up to kMaxAbandoned entries: hashed.
    std::unordered_set<EventDependency, EventDependencyHash> abandoned_;
    std::size_t hollow_ = 0;
    std::uint64_t memoryLimit_;
    std::uint64_t memoryUsed_ = 0;
};

// "Waiting for process creation(42)" and the like.
std::string describeDependency(const EventDependency& dependency);
// "depends: {}, resolves: {}".
std::string describeStalledPacket(const StalledEventPacket& packet);
