#pragma once
// Darwin's thread-identity extensions of pthreads: a thread's Mach port and its system-wide
// 64-bit thread id. Linux names a thread by its kernel task id instead, which this stand-in
// hands out in both places; it knows that id only for the calling thread, which is the only
// thread whose identity the program asks for (a thread records its own when it starts).

#include <pthread.h>

#include <cstdint>

typedef unsigned int mach_port_t;

// The Mach port of `thread`: the calling thread's id when `thread` is pthread_self(), else 0
// (MACH_PORT_NULL) here. Async-signal-safe.
mach_port_t pthread_mach_thread_np(pthread_t thread);

// 0 with the id of `thread` (null or pthread_self(): the calling thread) in `id`; ESRCH for
// another thread here, EINVAL for a null `id`. Async-signal-safe.
int pthread_threadid_np(pthread_t thread, std::uint64_t* id);
