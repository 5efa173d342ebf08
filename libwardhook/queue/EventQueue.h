#pragma once
// The hand-over between an event source's producer thread and the engine's event-loop
// thread, which is its one consumer.
//
// A producer never waits for the consumer: once more than kLimit elements wait, new
// ones are dropped and counted (dropped()). The queue starts stopped; while stopped,
// pop_event and pop_all return nothing at once (also when elements wait), and what is pushed
// meanwhile is kept and comes out, in order, after reopen. Destroying the queue discards what
// it holds. Producers and the consumer hand elements over a batch at a time where they can
// (push_events, pop_all): one lock and at most one wake-up for the batch.
// Thread safety: every operation may be called from any thread.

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
    // The queue holds at most kLimit + 1 elements.
    static constexpr std::size_t kLimit = 0x100000;

    void push_event(T&& element) {
        bool first = false;
        {
            std::lock_guard guard(lock);
            if (items.size() > kLimit) {
                ++dropped_;
                return;
            }
            items.push_back(std::move(element));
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
            for (T& element : elements) {
                if (items.size() > kLimit) {
                    ++dropped_;
                    continue;
                }
                items.push_back(std::move(element));
            }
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
    // is empty; false, with `out` empty, once it is stopped.
    bool pop_all(std::deque<T>& out) {
        out.clear();
        std::unique_lock guard(lock);
        for (;;) {
            if (stopped) {
                return false;
            }
            if (!items.empty()) {
                out.swap(items);
                return true;
            }
            ready.wait(guard);
        }
    }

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

private:
    std::deque<T> items;
    std::condition_variable ready;
    mutable std::mutex lock;
    bool stopped = true;
    std::uint64_t dropped_ = 0;
};

}  // namespace macOS_hips
