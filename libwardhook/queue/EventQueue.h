#pragma once
// The hand-over between an event source's producer thread and the engine's event-loop
// thread, which is its one consumer.
//
// A producer never waits for the consumer: once more than kLimit elements are held, new
// ones are dropped and counted (dropped()). Held are the elements that wait and those that
// pop_all handed out and the consumer has not given back yet (release): a consumer that
// stalls with a batch in hand thus costs at most the bound in all, not a batch and a full
// queue behind it. The queue starts stopped; while stopped,
// pop_event and pop_all return nothing at once (also when elements wait), and what is pushed
// meanwhile is kept and comes out, in order, after reopen. Destroying the queue discards what
// it holds. Producers and the consumer hand elements over a batch at a time where they can
// (push_events, pop_all): one lock and at most one wake-up for the batch.
// Thread safety: every operation may be called from any thread.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace macOS_hips {

template <class T>
class EventQueue {
public:
    // The queue holds at most kLimit + 1 elements, those handed out and not given back
    // included.
    static constexpr std::size_t kLimit = 0x100000;

    void push_event(T&& element) {
        bool first = false;
        {
            std::lock_guard guard(lock);
            if (items.size() + in_hand.load(std::memory_order_relaxed) > kLimit) {
                ++dropped_;
                return;
            }
            items.push_back(std::move(element));
            ++accepted_;
            first = items.size() == 1;
        }
        // A consumer only waits on an empty queue, so only the first element wakes it.
        if (first) {
            ready.notify_one();
        }
    }

    // As push_event for each element, in order, under one lock; `elements` is left empty.
    void push_events(std::vector<T>& elements) {
        if (elements.empty()) {
            return;
        }
        bool first = false;
        {
            std::lock_guard guard(lock);
            first = items.empty();
            // Read once: the consumer only ever lowers it meanwhile, so the bound holds.
            const std::size_t held = items.size() + in_hand.load(std::memory_order_relaxed);
            const std::size_t room = held > kLimit ? 0 : kLimit + 1 - held;
            const std::size_t kept = std::min(room, elements.size());
            for (std::size_t i = 0; i < kept; ++i) {
                items.push_back(std::move(elements[i]));
            }
            accepted_ += kept;
            dropped_ += elements.size() - kept;
            first = first && !items.empty();
        }
        elements.clear();
        if (first) {
            ready.notify_one();
        }
    }

    // The front element, waiting while the queue is empty; nothing once it is stopped.
    std::optional<T> pop_event() {
        std::unique_lock guard(lock);
        for (;;) {
            if (stopped) {
                return std::nullopt;
            }
            if (!items.empty()) {
                std::optional<T> element(std::move(items.front()));
                items.pop_front();
                return element;
            }
            ready.wait(guard);
        }
    }

    // Every element that waits, in order, into `out` (emptied first), waiting while the queue
    // is empty; false, with `out` empty, once it is stopped. The elements handed out go on
    // counting against the bound until the consumer gives them back with release.
    bool pop_all(std::deque<T>& out) {
        out.clear();
        std::unique_lock guard(lock);
        for (;;) {
            if (stopped) {
                return false;
            }
            if (!items.empty()) {
                out.swap(items);
                in_hand.fetch_add(out.size(), std::memory_order_relaxed);
                return true;
            }
            ready.wait(guard);
        }
    }

    // The consumer is done with `count` of the elements pop_all handed out (they are
    // destroyed or moved on), which makes room for as many.
    void release(std::size_t count) { in_hand.fetch_sub(count, std::memory_order_relaxed); }

    // Releases every waiting consumer; pop_event gives nothing until reopen.
    void stop() {
        {
            std::lock_guard guard(lock);
            stopped = true;
        }
        ready.notify_all();
    }

    // Hands out the elements again, those pushed while stopped first.
    void reopen() {
        std::lock_guard guard(lock);
        stopped = false;
    }

    bool is_stopped() const {
        std::lock_guard guard(lock);
        return stopped;
    }

    // Elements dropped because the queue was full, since construction.
    std::uint64_t dropped() const {
        std::lock_guard guard(lock);
        return dropped_;
    }

    // Elements taken in (not dropped) since construction.
    std::uint64_t accepted() const {
        std::lock_guard guard(lock);
        return accepted_;
    }

private:
    std::deque<T> items;
    std::condition_variable ready;
    mutable std::mutex lock;
    bool stopped = true;
    std::uint64_t dropped_ = 0;
    std::uint64_t accepted_ = 0;
    // Handed out by pop_all and not released; the consumer lowers it without the lock.
    std::atomic<std::size_t> in_hand{0};
};

}  // namespace macOS_hips
