#pragma once
// The crash handler: a fatal signal (SEGV, BUS, ILL, FPE, ABRT, TRAP) leaves "<id>.dmp" in
// the dumps folder ("Diagnostics" in the data folder) before the process dies as it would
// have without us, so that the next start can send it.
//
// Everything the handler needs (the file name, the message it writes) is prepared when it
// is installed; the handler itself only makes async-signal-safe calls, on the alternate
// stack that every thread of the agent has (tutils/SignalStack.h), so that a stack overflow of
// any of them is caught too. It writes once per process: a second
// fault, in any thread, goes straight to the previous handler.
//
// The dump is our own format (CrashDumpHeader below, then the stack bytes); tools read it by
// the header's fields. The handler chains to the handler that was installed before it (the
// sanitizer's, in a sanitized build), or re-raises the signal under the default action.

#include <cstdint>
#include <string>

class ConfigurationManager;
class IReporting;

namespace crash {

inline constexpr char kCrashDumpMagic[8] = {'N', 'H', 'V', 'D', 'M', 'P', '0', '1'};
inline constexpr std::uint64_t kCrashDumpStackLimit = 64 * 1024;
// The x86-64 registers of the signal's context, as macOS's machine context holds them: its
// thread state (rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8 to r15, rip, rflags, cs, fs, gs),
// then the exception state's trap number and error code.
inline constexpr std::uint32_t kCrashDumpRegisterCount = 23;
inline constexpr std::uint32_t kCrashDumpRegisterRsp = 7;
inline constexpr std::uint32_t kCrashDumpRegisterTrapNumber = 21;

// The file starts with this record, in the machine's byte order, followed by `stackBytes`
// bytes read upwards from `stackPointer` (fewer than the limit when the stack ends first).
struct CrashDumpHeader {
    char magic[8];
    std::uint32_t headerSize;  // sizeof(CrashDumpHeader), for readers of later versions
    std::int32_t signal;
    std::int32_t code;  // si_code: where the signal came from
    std::int32_t pid;
    std::int64_t tid;
    std::uint64_t faultAddress;
    std::int64_t timeSeconds;  // CLOCK_REALTIME
    std::int64_t timeNanoseconds;
    std::uint64_t stackPointer;
    std::uint64_t stackBytes;
    std::uint64_t registers[kCrashDumpRegisterCount];  // the signal context's, when known
};

// The data folder joined with "Diagnostics" and a final "/"; decided by the first call and
// kept for the life of the process.
std::wstring getDumpsFolder(const ConfigurationManager* configuration);

// Creates the dumps folder (a failure is not reported: the handler then writes nothing) and,
// on the first call in the process, installs the handler. Later calls install nothing.
void installCrashHandler(IReporting* reporting, const ConfigurationManager* configuration);

// installCrashHandler with no sink and a configuration made here from the installation's own
// settings files (the bundle's main file, the data folder's policy file).
void installCrashHandlerWithOwnConfiguration();

// The line the handler writes to standard error once the dump is written:
// "Memory dump <id> created in <folder>". It does not go through the log sink, whose lock a
// crashed thread may hold.
std::string minidumpWrittenLine(const std::string& dumpId, const std::string& folder);

// The dump file the installed handler would write; empty before installation.
std::string pendingDumpPath();

}  // namespace crash
