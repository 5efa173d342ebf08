#pragma once
// An alternate signal stack for every thread the agent starts, so that a handler installed
// with SA_ONSTACK (the crash handler) still runs when a thread has overflowed its own stack;
// without one the kernel cannot deliver the fault and the process dies with no dump.
//
// `ensureThreadSignalStack` gives the calling thread a stack of its own unless it has one
// (a sanitizer's, or one given before), and releases it when the thread ends. Threads are
// started with their body wrapped in `withSignalStack`, which calls it first; threads of the
// event-collection library get theirs with the first packet they hand over.

#include <functional>
#include <utility>

namespace utils {

void ensureThreadSignalStack() noexcept;

// `body` as a thread's body (std::thread, std::async, StoppableThread): the thread's stack is
// set up before `body` runs with the thread's arguments.
template <typename Body>
auto withSignalStack(Body&& body) {
    return [body = std::forward<Body>(body)](auto&&... arguments) mutable -> decltype(auto) {
        ensureThreadSignalStack();
        return std::invoke(body, std::forward<decltype(arguments)>(arguments)...);
    };
}

}  // namespace utils
