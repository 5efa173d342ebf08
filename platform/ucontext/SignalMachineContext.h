#pragma once
// The x86-64 registers of a signal's machine context (the third argument of an SA_SIGINFO
// handler) as macOS lays its machine context out: the exception state (trap number, CPU,
// error code, faulting address) and the thread state in the order of its fields (rax, rbx,
// rcx, rdx, rdi, rsi, rbp, rsp, r8 to r15, rip, rflags, cs, fs, gs). On macOS a handler reads
// them from the context's `uc_mcontext->__es` and `__ss`; here they come from Linux's
// `ucontext_t`, whose general registers have another order.
//
// Async-signal-safe.

#include <cstdint>

namespace platform {

struct SignalExceptionState {
    std::uint16_t trapno;
    std::uint16_t cpu;
    std::uint32_t err;
    std::uint64_t faultvaddr;
};

struct SignalThreadState {
    std::uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rip, rflags, cs, fs, gs;
};

struct SignalMachineContext {
    SignalExceptionState es;
    SignalThreadState ss;
};

// False, with `out` as it was, for a null context.
bool readSignalMachineContext(const void* context, SignalMachineContext& out) noexcept;

}  // namespace platform
