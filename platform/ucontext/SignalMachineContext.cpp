#include "platform/ucontext/SignalMachineContext.h"

#include <ucontext.h>

namespace platform {

bool readSignalMachineContext(const void* context, SignalMachineContext& out) noexcept {
    if (context == nullptr) {
        return false;
    }
    const greg_t* r = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
    const auto at = [r](int index) { return static_cast<std::uint64_t>(r[index]); };
    out.es.trapno = static_cast<std::uint16_t>(at(REG_TRAPNO));
    out.es.cpu = 0;  // Linux does not say on which processor the thread ran
    out.es.err = static_cast<std::uint32_t>(at(REG_ERR));
    out.es.faultvaddr = at(REG_CR2);
    SignalThreadState& s = out.ss;
    s.rax = at(REG_RAX);
    s.rbx = at(REG_RBX);
    s.rcx = at(REG_RCX);
    s.rdx = at(REG_RDX);
    s.rdi = at(REG_RDI);
    s.rsi = at(REG_RSI);
    s.rbp = at(REG_RBP);
    s.rsp = at(REG_RSP);
    s.r8 = at(REG_R8);
    s.r9 = at(REG_R9);
    s.r10 = at(REG_R10);
    s.r11 = at(REG_R11);
    s.r12 = at(REG_R12);
    s.r13 = at(REG_R13);
    s.r14 = at(REG_R14);
    s.r15 = at(REG_R15);
    s.rip = at(REG_RIP);
    s.rflags = at(REG_EFL);
    // cs, gs and fs, 16 bits each from the lowest, in one register.
    const std::uint64_t segments = at(REG_CSGSFS);
    s.cs = segments & 0xFFFF;
    s.gs = (segments >> 16) & 0xFFFF;
    s.fs = (segments >> 32) & 0xFFFF;
    return true;
}

}  // namespace platform
