#include "platform/sysctl/sysctl.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/PosixError.h"
#include "platform/libproc/ProcessTable.h"
#include "platform/sysctl/sysctl_control.h"

namespace {

// Guards the test overrides.
std::mutex sysctlOverrideMutex;
std::optional<std::string> releaseOverride;

#ifdef NORVS_OS_RELEASE
constexpr const char* kBuildOsRelease = NORVS_OS_RELEASE;
#else
constexpr const char* kBuildOsRelease = platform_control::kDefaultOsRelease;
#endif

// Room for this many more processes in a table-size answer.
constexpr std::size_t kTableSlack = 5;

using platform_detail::failWith;

// Answers with `bytes`: the size alone without a buffer; the whole, or with ENOMEM as
// much as fits, with one.
int answer(const void* bytes, std::size_t size, void* oldp, std::size_t* oldlenp) {
    if (oldp == nullptr) {
        *oldlenp = size;
        return 0;
    }
    const std::size_t written = std::min(size, *oldlenp);
    std::memcpy(oldp, bytes, written);
    *oldlenp = written;
    return written < size ? failWith(ENOMEM) : 0;
}

int answerInt(int value, void* oldp, std::size_t* oldlenp) {
    if (oldp != nullptr && *oldlenp < sizeof(value)) {
        return failWith(ENOMEM);
    }
    return answer(&value, sizeof(value), oldp, oldlenp);
}

platform::kinfo_proc recordOf(const platform_detail::ProcessFacts& facts) {
    platform::kinfo_proc record{};
    record.kp_proc.p_pid = facts.pid;
    record.kp_proc.p_starttime = facts.start;
    record.kp_eproc.e_ppid = facts.ppid;
    record.kp_eproc.e_pcred.p_ruid = facts.ruid;
    record.kp_eproc.e_pcred.p_rgid = facts.rgid;
    return record;
}

int processTable(void* oldp, std::size_t* oldlenp) {
    const auto processes = platform_detail::listProcesses();
    if (oldp == nullptr) {
        *oldlenp = (processes.size() + kTableSlack) * sizeof(platform::kinfo_proc);
        return 0;
    }
    const std::size_t room = *oldlenp / sizeof(platform::kinfo_proc);
    const std::size_t count = std::min(room, processes.size());
    auto* records = static_cast<platform::kinfo_proc*>(oldp);
    for (std::size_t i = 0; i < count; ++i) {
        const auto record = recordOf(processes[i]);
        std::memcpy(&records[i], &record, sizeof(record));
    }
    *oldlenp = count * sizeof(platform::kinfo_proc);
    return count < processes.size() ? failWith(ENOMEM) : 0;
}

int processRecord(pid_t pid, void* oldp, std::size_t* oldlenp) {
    if (oldp == nullptr) {
        *oldlenp = sizeof(platform::kinfo_proc);
        return 0;
    }
    const auto facts = platform_detail::findProcess(pid);
    if (!facts) {
        *oldlenp = 0;
        return 0;
    }
    if (*oldlenp < sizeof(platform::kinfo_proc)) {
        return failWith(ENOMEM);
    }
    const auto record = recordOf(*facts);
    return answer(&record, sizeof(record), oldp, oldlenp);
}

int processArguments(pid_t pid, void* oldp, std::size_t* oldlenp) {
    if (oldp == nullptr) {
        *oldlenp = static_cast<std::size_t>(platform_detail::argumentMaximum());
        return 0;
    }
    auto block = platform_detail::processArguments(pid);
    if (std::holds_alternative<int>(block)) {
        return failWith(EINVAL);
    }
    const auto& bytes = std::get<std::string>(block);
    const std::size_t written = std::min(bytes.size(), *oldlenp);
    std::memcpy(oldp, bytes.data(), written);
    *oldlenp = written;
    return 0;
}

std::string osRelease() {
    std::lock_guard lock(sysctlOverrideMutex);
    // By default a Darwin release recent enough that the event-collection library picks its
    // EndpointSecurity source, so the agent starts here as on a current system; a build may
    // choose an older one, where it reads the audit pipe.
    if (releaseOverride) {
        return *releaseOverride;
    }
#ifdef NORVS_TEST_CONTROL
    // Only a build with tests lets the environment choose, so that a run of the built agent
    // (the end-to-end test on the ci build) can have the library read the audit pipe.
    const char* fromEnvironment = std::getenv("NORVS_OS_RELEASE");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
#endif
    return kBuildOsRelease;
}

int osReleaseText(void* oldp, std::size_t* oldlenp) {
    const std::string release = osRelease();
    return answer(release.c_str(), release.size() + 1, oldp, oldlenp);
}

using platform_control::ProcessorType;

std::optional<ProcessorType> processorOverride;

ProcessorType processorType() {
    {
        std::lock_guard lock(sysctlOverrideMutex);
        if (processorOverride) {
            return *processorOverride;
        }
    }
    utsname names{};
    if (::uname(&names) != 0 || std::string_view(names.machine) != "x86_64") {
        return {};
    }
    return ProcessorType{7, 3, 1};
}

int answerProcessorValue(const std::optional<int>& value, void* oldp, std::size_t* oldlenp) {
    return value ? answerInt(*value, oldp, oldlenp) : failWith(ENOENT);
}

}  // namespace

namespace platform {

int sysctl(const int* name, unsigned int namelen, void* oldp, std::size_t* oldlenp,
           const void* newp, std::size_t newlen) {
    if (newp != nullptr || newlen != 0) {
        return failWith(EPERM);
    }
    if (name == nullptr || oldlenp == nullptr || namelen < 2 || name[0] != CTL_KERN) {
        return failWith(name == nullptr || oldlenp == nullptr ? EINVAL : ENOENT);
    }
    switch (name[1]) {
        case KERN_OSRELEASE:
            return namelen == 2 ? osReleaseText(oldp, oldlenp) : failWith(ENOENT);
        case KERN_ARGMAX:
            return namelen == 2 ? answerInt(platform_detail::argumentMaximum(), oldp, oldlenp)
                                : failWith(ENOENT);
        case KERN_PROCARGS2:
            return namelen == 3 ? processArguments(name[2], oldp, oldlenp) : failWith(EINVAL);
        case KERN_PROC:
            if (namelen == 3 && name[2] == KERN_PROC_ALL) {
                return processTable(oldp, oldlenp);
            }
            if (namelen == 4 && name[2] == KERN_PROC_PID) {
                return processRecord(name[3], oldp, oldlenp);
            }
            return failWith(EINVAL);
        default:
            return failWith(ENOENT);
    }
}

int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, const void* newp,
                 std::size_t newlen) {
    if (name == nullptr) {
        return failWith(EINVAL);
    }
    const std::string_view text(name);
    if (text == "kern.osrelease") {
        const int mib[] = {CTL_KERN, KERN_OSRELEASE};
        return sysctl(mib, 2, oldp, oldlenp, newp, newlen);
    }
    if (text == "kern.argmax") {
        const int mib[] = {CTL_KERN, KERN_ARGMAX};
        return sysctl(mib, 2, oldp, oldlenp, newp, newlen);
    }
    if (newp != nullptr || newlen != 0) {
        return failWith(EPERM);
    }
    if (oldlenp == nullptr) {
        return failWith(EINVAL);
    }
    const ProcessorType processor = processorType();
    if (text == "hw.cputype") {
        return answerProcessorValue(processor.cputype, oldp, oldlenp);
    }
    if (text == "hw.cpusubtype") {
        return answerProcessorValue(processor.cpusubtype, oldp, oldlenp);
    }
    if (text == "hw.cpu64bit_capable") {
        return answerProcessorValue(processor.cpu64bit_capable, oldp, oldlenp);
    }
    return failWith(ENOENT);
}

}  // namespace platform

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setOsRelease(std::optional<std::string> release) {
    std::lock_guard lock(sysctlOverrideMutex);
    releaseOverride = std::move(release);
}

void setProcessorType(std::optional<ProcessorType> processor) {
    std::lock_guard lock(sysctlOverrideMutex);
    processorOverride = std::move(processor);
}

}  // namespace platform_control
#endif
