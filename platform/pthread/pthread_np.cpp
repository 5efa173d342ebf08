#include "platform/pthread/pthread_np.h"

#include <unistd.h>

#include <cerrno>

namespace {

bool callingThread(pthread_t thread) {
    return ::pthread_equal(thread, ::pthread_self()) != 0;
}

}  // namespace

mach_port_t pthread_mach_thread_np(pthread_t thread) {
    return callingThread(thread) ? static_cast<mach_port_t>(::gettid()) : 0;
}

int pthread_threadid_np(pthread_t thread, std::uint64_t* id) {
    if (id == nullptr) {
        return EINVAL;
    }
    if (thread != pthread_t{} && !callingThread(thread)) {
        return ESRCH;
    }
    *id = static_cast<std::uint64_t>(::gettid());
    return 0;
}
