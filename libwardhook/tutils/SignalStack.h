#pragma once
// An alternate signal stack for every thread the agent and the event-collection library
// start, so that a handler installed with SA_ONSTACK (the agent's crash handler) still runs
// when a thread has overflowed its own stack; without one the kernel cannot deliver the
// fault and the process dies with no dump. It lives with the classes both deliverables
// build, since the library links nothing of the agent's and starts threads of its own.
//
// `ensureThreadSignalStack` gives the calling thread a stack of its own unless it has one
// (a sanitizer's, or one given before, by either deliverable's copy of this code), and
// releases it when the thread ends. Threads are started with their body wrapped in
// `withSignalStack`, which calls it first; a thread that neither started (one of the
// system's that hands the agent a packet) gets its stack with that packet.

#include <functional>
#include <utility>

namespace tutils {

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

}  // namespace tutils
