#pragma once
// Per-kind accounting of the heap bytes that long-lived caches hold, read
// periodically by the memory report through AllocationRegistry.
//
// A kind is named by a tag type. Counting is cheap on the hot path: each thread
// keeps its own pending amounts per tag (one for allocations, one for
// deallocations) and moves them into the tag's shared counter only once they
// reach kFlushBytes, and at thread exit. Because flushes of different threads
// arrive in any order, a counter can read low for a while, even wrap below zero;
// treat it as an estimate.
//
// Thread safety: everything here may be used from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace hvalloc::track {

// One tag's shared byte count, alone on its cache line so that counters of
// different tags never contend.
struct alignas(64) AllocationCounter {
    std::atomic<std::uint64_t> value{0};
};
static_assert(sizeof(AllocationCounter) == 64);

// Every tag counter that has been used, in the order of first use. Entries are
// never removed; duplicate names are kept.
class AllocationRegistry {
public:
    using Visitor = std::function<void(std::string_view name, const AllocationCounter& counter)>;

    // The process-wide registry, created on first use.
    static AllocationRegistry& instance();

    AllocationRegistry();
    ~AllocationRegistry();
    AllocationRegistry(const AllocationRegistry&) = delete;
    AllocationRegistry& operator=(const AllocationRegistry&) = delete;

    // `counter` is borrowed and must outlive the registry.
    void registerCounter(std::string name, AllocationCounter* counter);
    // Calls `visitor` for every entry in registration order, under the registry's
    // lock (so the visitor must not register). False when there is no entry.
    // An empty visitor throws std::bad_function_call unless there is no entry.
    bool forEach(const Visitor& visitor) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// The tag's readable name with namespaces, e.g. "cloudutils::CloudData".
std::string tagName(const std::type_info& tag);
}  // namespace detail

template <typename Tag>
class TaggedAllocationCounter {
public:
    static constexpr std::uint64_t kFlushBytes = 1024;

    struct GlobalCounter {
        // The tag's counter; on first use it is listed in the registry under the
        // tag's name. Never throws: should listing fail, the next call retries.
        static AllocationCounter& instance() noexcept {
            static constinit AllocationCounter counter{};
            try {
                static const bool listed = (AllocationRegistry::instance().registerCounter(
                                                detail::tagName(typeid(Tag)), &counter),
                                            true);
                (void)listed;
            } catch (...) {
                // Counting goes on; the next flush tries to list the counter again.
            }
            return counter;
        }
    };

    static void onAllocation(std::size_t bytes) noexcept {
        Pending& p = pending;
        p.allocated += bytes;
        if (p.allocated >= p.limit) [[unlikely]] {
            settle(p);
        }
    }

    static void onDeallocation(std::size_t bytes) noexcept {
        Pending& p = pending;
        p.deallocated += bytes;
        if (p.deallocated >= p.limit) [[unlikely]] {
            settle(p);
        }
    }

private:
    enum class Phase : std::uint8_t { Fresh, Armed, Exited };

    // Trivial, so the hot path reads it without a thread-local init guard.
    struct Pending {
        std::uint64_t allocated;
        std::uint64_t deallocated;
        // 0 until the exit handler is in place, so the first use takes the slow path;
        // 0 again once it has run, so late uses during thread exit flush at once.
        std::uint64_t limit;
        Phase phase;
    };
    static inline thread_local constinit Pending pending{};

    struct ExitFlush {
        ~ExitFlush() {
            Pending& p = pending;
            p.phase = Phase::Exited;
            p.limit = 0;
            flush(p);
        }
    };

    static void settle(Pending& p) noexcept {
        if (p.phase == Phase::Fresh) {
            static thread_local ExitFlush exitFlush;
            (void)exitFlush;
            p.phase = Phase::Armed;
            p.limit = kFlushBytes;
        }
        if (p.allocated >= p.limit || p.deallocated >= p.limit) {
            flush(p);
        }
    }

    static void flush(Pending& p) noexcept {
        if (p.allocated == 0 && p.deallocated == 0) {
            return;
        }
        AllocationCounter& counter = GlobalCounter::instance();
        if (p.allocated >= p.limit && p.allocated != 0) {
            counter.value.fetch_add(p.allocated, std::memory_order_relaxed);
            p.allocated = 0;
        }
        if (p.deallocated >= p.limit && p.deallocated != 0) {
            counter.value.fetch_sub(p.deallocated, std::memory_order_relaxed);
            p.deallocated = 0;
        }
    }
};

// A standard allocator for T that counts every allocation and deallocation, in
// bytes, under Tag. Rebinding keeps the tag; all allocators of one tag are equal.
template <typename T, typename Tag>
class LoggingAllocator {
public:
    using value_type = T;
    using is_always_equal = std::true_type;

    constexpr LoggingAllocator() noexcept = default;
    template <typename U>
    constexpr LoggingAllocator(const LoggingAllocator<U, Tag>&) noexcept {}

    T* allocate(std::size_t n) {
        T* p = std::allocator<T>().allocate(n);
        TaggedAllocationCounter<Tag>::onAllocation(n * sizeof(T));
        return p;
    }

    void deallocate(T* p, std::size_t n) noexcept {
        TaggedAllocationCounter<Tag>::onDeallocation(n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
};

template <typename T, typename U, typename Tag>
constexpr bool operator==(const LoggingAllocator<T, Tag>&,
                          const LoggingAllocator<U, Tag>&) noexcept {
    return true;
}

}  // namespace hvalloc::track
