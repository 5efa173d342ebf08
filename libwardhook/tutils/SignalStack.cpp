#include "libwardhook/tutils/SignalStack.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace tutils {

namespace {

// Room for the crash handler and the calls it makes, with an overflow's frames below it.
constexpr std::size_t kThreadSignalStackBytes = 256 * 1024;

// The stack this thread was given here; taken down when the thread ends. Mapped rather than
// allocated: a sanitizer's thread exit unmaps whatever alternate stack it finds.
struct OwnSignalStack {
    void* stack = nullptr;
    // The thread is known to have a stack, this one or another's: a thread keeps its
    // alternate stack, so a packet handed over on it needs no system call to ask again.
    bool present = false;

    ~OwnSignalStack() {
        if (stack == nullptr) {
            return;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(stack, kThreadSignalStackBytes);
    }
};

thread_local OwnSignalStack ownSignalStack;

}  // namespace

void ensureThreadSignalStack() noexcept {
    OwnSignalStack& own = ownSignalStack;
    if (own.present) {
        return;
    }
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) {
        return;
    }
    if ((current.ss_flags & SS_DISABLE) == 0) {
        own.present = true;  // the thread has one already
        return;
    }
    void* stack = mmap(nullptr, kThreadSignalStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        return;
    }
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = kThreadSignalStackBytes;
    if (sigaltstack(&alternate, nullptr) != 0) {
        munmap(stack, kThreadSignalStackBytes);
        return;
    }
    own.stack = stack;
    own.present = true;
}

}  // namespace tutils
