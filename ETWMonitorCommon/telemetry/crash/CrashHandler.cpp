/*
 * Installs one handler for six fatal signals that writes a header with the registers, followed by
 * the raw stack, to a file whose name was chosen beforehand. A crashed process may hold the heap
 * lock or have a damaged heap, so installCrashHandler builds the path and the message in static
 * buffers, and the handler just reads them. Those buffers must be complete before the first
 * sigaction call. After the dump the handler puts the previous action back and lets the signal
 * strike again, so the process still ends, or is handled, as it would have been.
 */
#include "ETWMonitorCommon/telemetry/crash/CrashHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <boost/filesystem/operations.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ETWMonitorCommon/Utility/ConfigurationManager.h"
#include "ETWMonitorCommon/Utility/TextConversion.h"
#include "ETWMonitorCommon/Utility/Uuid.h"
#include "libwardhook/tutils/SignalStack.h"
#include "platform/pthread/pthread_np.h"
#include "platform/ucontext/SignalMachineContext.h"
#include "platform/unistd/UninterceptedWrite.h"

namespace crash {

namespace {

constexpr std::array<int, 6> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t kCrashPathCapacity = 4096;
constexpr std::uintptr_t kCrashPageBytes = 4096;

// Prepared at installation, read by the handler only.
char crashDumpPath[kCrashPathCapacity] = {};
// The extra 128 bytes cover the words around the folder. An accepted path has at most 4095
// characters, 40 of them the id and ".dmp", so the folder has at most 4055; with the id, the text
// and the newline the line reaches 4116 of 4224 bytes and is not cut.
char crashWrittenLine[kCrashPathCapacity + 128] = {};
std::size_t crashWrittenLineLength = 0;
struct sigaction crashPreviousActions[kFatalSignals.size()] = {};
// The first thread to exchange this writes the dump. A second crashing thread, or a different
// fatal signal raised inside the handler, finds it set and goes straight to the previous action.
std::atomic<bool> crashHandled{false};

// Continues after short writes and interruptions, and gives up quietly on other errors, since a
// crashing process has nobody to report them to.
void writeAllSignalSafe(int fd, const void* data, std::size_t length) {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = write(fd, at, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        at += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Writes the stack upwards from `from` page by page; an unmapped page fails with EFAULT
// and ends it there. Returns the bytes written.
std::uint64_t writeStackSignalSafe(int fd, std::uintptr_t from) {
    std::uint64_t total = 0;
    while (from != 0 && total < kCrashDumpStackLimit) {
        // The end of the page that holds from. For an address ending in 0x1234 it ends in 0x2000,
        // so the first chunk is 3532 bytes and the following ones are 4096. The + 1 makes an
        // address on a boundary yield a full page instead of an empty chunk, which would end the
        // loop.
        const std::uintptr_t pageEnd = (from / kCrashPageBytes + 1) * kCrashPageBytes;
        const std::size_t chunk = static_cast<std::size_t>(
            std::min<std::uint64_t>(pageEnd - from, kCrashDumpStackLimit - total));
        const ssize_t written =
            platform::writeUnintercepted(fd, reinterpret_cast<const void*>(from), chunk);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        total += static_cast<std::uint64_t>(written);
        from += static_cast<std::uintptr_t>(written);
    }
    return total;
}

void writeCrashDump(int signal, const siginfo_t* info, const void* context) {
    if (crashDumpPath[0] == '\0') {
        return;
    }
    // O_EXCL refuses a name that already exists, so no other file is overwritten; mode 0600 leaves
    // the memory image readable by the owner alone.
    const int fd = open(crashDumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    // Zeroed first, so whatever cannot be determined stays 0. Without machine state the stack
    // pointer is 0 too, and writeStackSignalSafe then writes nothing.
    CrashDumpHeader header{};
    std::memcpy(header.magic, kCrashDumpMagic, sizeof header.magic);
    header.headerSize = sizeof(CrashDumpHeader);
    header.signal = signal;
    header.code = info != nullptr ? info->si_code : 0;
    header.pid = getpid();
    std::uint64_t threadId = 0;
    if (pthread_threadid_np(pthread_self(), &threadId) == 0) {
        header.tid = static_cast<std::int64_t>(threadId);
    }
    header.faultAddress =
        info != nullptr
            ? static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info->si_addr))
            : 0;
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        header.timeSeconds = now.tv_sec;
        header.timeNanoseconds = now.tv_nsec;
    }
    platform::SignalMachineContext machine{};
    if (platform::readSignalMachineContext(context, machine)) {
        const platform::SignalThreadState& s = machine.ss;
        // The position in this array is what identifies a register in the file, so reordering
        // entries changes the dump format for its readers.
        const std::uint64_t registers[kCrashDumpRegisterCount] = {s.rax,         s.rbx,
                                                                  s.rcx,         s.rdx,
                                                                  s.rdi,         s.rsi,
                                                                  s.rbp,         s.rsp,
                                                                  s.r8,          s.r9,
                                                                  s.r10,         s.r11,
                                                                  s.r12,         s.r13,
                                                                  s.r14,         s.r15,
                                                                  s.rip,         s.rflags,
                                                                  s.cs,          s.fs,
                                                                  s.gs,          machine.es.trapno,
                                                                  machine.es.err};
        std::memcpy(header.registers, registers, sizeof registers);
        header.stackPointer = s.rsp;
    }
    writeAllSignalSafe(fd, &header, sizeof header);
    const std::uint64_t stackBytes =
        writeStackSignalSafe(fd, static_cast<std::uintptr_t>(header.stackPointer));
    // The length is known only once the stack has been written, so it is patched into the header
    // already on disk. If the process dies during the stack copy, the header still says 0 bytes.
    pwrite(fd, &stackBytes, sizeof stackBytes, offsetof(CrashDumpHeader, stackBytes));
    close(fd);
    writeAllSignalSafe(STDERR_FILENO, crashWrittenLine, crashWrittenLineLength);
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (!crashHandled.exchange(true)) {
        writeCrashDump(signal, info, context);
    }
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        if (kFatalSignals[i] == signal) {
            // Without this a hardware fault would return to the same instruction and enter this
            // handler forever. The index matches the signal to the action saved for it at
            // installation.
            sigaction(signal, &crashPreviousActions[i], nullptr);
        }
    }
    // A fault of the hardware comes again when the handler returns, now to the previous
    // handler; a signal that was sent (abort, kill) has to be sent again. It stays blocked
    // until the handler returns.
    if (info == nullptr || info->si_code <= 0) {
        raise(signal);
    }
    errno = savedErrno;
}

void copyTerminated(char* buffer, std::size_t capacity, const std::string& text) {
    const std::size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

}  // namespace

std::wstring getDumpsFolder(const ConfigurationManager* configuration) {
    // Computed once, from the configuration of the first call; later calls get the same folder
    // whatever they pass. The trailing slash lets callers append a file name directly.
    static const std::wstring folder =
        utils::utf8ToWide(configuration->getAppDataDir() + "/Diagnostics") + L"/";
    return folder;
}

std::string minidumpWrittenLine(const std::string& dumpId, const std::string& folder) {
    return fmt::format("Memory dump {} created in {}", dumpId, folder);
}

// Empty until an installation has stored a path.
std::string pendingDumpPath() {
    return crashDumpPath;
}

void installCrashHandler(IReporting* reporting, const ConfigurationManager* configuration) {
    static_cast<void>(reporting);  // the handler writes to standard error, never to the sink
    const std::string folder = utils::wideToUtf8(getDumpsFolder(configuration));
    boost::system::error_code ignored;
    // A failure here does not stop the installation; if the folder is missing at crash time, open
    // fails and no dump is written.
    boost::filesystem::create_directories(folder, ignored);

    static std::mutex installation;
    static bool installed = false;
    std::lock_guard lock(installation);
    // A second pass would save onFatalSignal itself as the previous action, and restoring that
    // after a crash would lead back into the handler instead of out of it.
    if (installed) {
        return;
    }
    installed = true;
    const std::string id = boost::uuids::to_string(utils::generateUuid());
    const std::string path = folder + id + ".dmp";
    // The comparison leaves room for the terminator: 4095 characters fit, 4096 are refused. As
    // installed is already set, the refusal is final for this process.
    if (path.size() >= kCrashPathCapacity) {
        return;  // no dump rather than one written somewhere else
    }
    copyTerminated(crashDumpPath, sizeof crashDumpPath, path);
    const std::string line = minidumpWrittenLine(id, folder) + "\n";
    copyTerminated(crashWrittenLine, sizeof crashWrittenLine, line);
    crashWrittenLineLength = std::strlen(crashWrittenLine);

    // The start-up thread's own; every thread the agent starts gets one as it starts.
    tutils::ensureThreadSignalStack();
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        // SA_SIGINFO supplies the fault address and machine context that the dump records.
        // SA_ONSTACK runs the handler on the alternate stack, without which a stack overflow would
        // leave it no room to run.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // With an empty mask just the signal being handled is blocked, so a different fatal signal
        // inside the handler is still delivered and ends the process through its own previous
        // action.
        sigemptyset(&action.sa_mask);
        sigaction(kFatalSignals[i], &action, &crashPreviousActions[i]);
    }
}

void installCrashHandlerWithOwnConfiguration() {
    // The handler keeps the dumps folder it was installed with, so the configuration need
    // not outlive the installation.
    const ConfigurationManager configuration(nullptr, ApplicationKind::Agent);
    installCrashHandler(nullptr, &configuration);
}

}  // namespace crash
