#pragma once
// The hand-over between an event source's producer thread and the engine's event-loop
// thread, which is its one consumer.
//
// A producer never waits for the consumer: once more than kLimit elements wait, new
// ones are dropped, silently. The queue starts stopped; while stopped, pop_event returns
// nothing at once (also when elements wait), and what is pushed meanwhile is kept and
// comes out, in order, after reopen. Destroying the queue discards what it holds.
// Thread safety: every operation may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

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

private:
    std::deque<T> items;
    std::condition_variable ready;
    std::mutex lock;
    bool stopped = true;
};

}  // namespace macOS_hips
