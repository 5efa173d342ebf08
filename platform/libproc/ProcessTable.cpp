#include "platform/libproc/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/libproc/libproc_control.h"

namespace platform_detail {
namespace {

std::mutex fakeMutex;
std::shared_ptr<const platform_control::FakeProcessTable> fakeTable;

// The fake table as it is now, or nothing when the real processes are in use. The table's
// function runs outside the lock, so that a test's table may make one thread wait in it
// while others go on asking.
std::optional<std::vector<platform_control::FakeProcess>> fakeSnapshot() {
    std::shared_ptr<const platform_control::FakeProcessTable> table;
    {
        std::lock_guard lock(fakeMutex);
        table = fakeTable;
    }
    if (!table) {
        return std::nullopt;
    }
    return (*table)();
}

const platform_control::FakeProcess* findFake(
    const std::vector<platform_control::FakeProcess>& table, pid_t pid) {
    for (const auto& process : table) {
        if (process.pid == pid) {
            return &process;
        }
    }
    return nullptr;
}

// A text of a fake process: ESRCH when there is no such process, EACCES when the text
// is not given, as for a process one may not inspect.
Fallible<std::string> fakeText(const std::vector<platform_control::FakeProcess>& table, pid_t pid,
                               std::optional<std::string> platform_control::FakeProcess::*text) {
    const auto* process = findFake(table, pid);
    if (process == nullptr) {
        return ESRCH;
    }
    if (!(process->*text)) {
        return EACCES;
    }
    return *(process->*text);
}

ProcessFacts factsOf(const platform_control::FakeProcess& process) {
    return {process.pid, process.ppid, process.ruid, process.rgid, process.start};
}

template <class T>
bool parseWhole(std::string_view text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The errno value for a process entry that could not be read: a process that is gone
// is ESRCH, whatever the file system said.
int failureFor(pid_t pid, int error) {
    struct stat st {};
    if (::stat(procPath(pid, "").c_str(), &st) != 0) {
        return ESRCH;
    }
    return error == 0 ? EIO : error;
}

Fallible<std::string> readProcLink(pid_t pid, const char* entry) {
    const std::string path = procPath(pid, entry);
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            return failureFor(pid, errno);
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (buffer.size() >= (std::size_t{1} << 20)) {
            return ENAMETOOLONG;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Seconds since the epoch at which this machine booted (the "btime" line of /proc/stat).
std::optional<long long> bootTime() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "btime ";
        if (line.rfind(kKey, 0) == 0) {
            long long seconds = 0;
            if (parseWhole(std::string_view(line).substr(kKey.size()), seconds)) {
                return seconds;
            }
        }
    }
    return std::nullopt;
}

// The first number after `key` in a /proc/<pid>/status line such as "Uid:\t0\t0\t0\t0".
template <class T>
bool statusField(const std::string& status, std::string_view key, T& value) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key, 0) == 0) {
            std::istringstream fields(line.substr(key.size()));
            return static_cast<bool>(fields >> value);
        }
    }
    return false;
}

std::optional<ProcessFacts> readProcFacts(pid_t pid, long long boot, long ticksPerSecond) {
    const auto stat = readProcFile(procPath(pid, "stat"));
    const auto status = readProcFile(procPath(pid, "status"));
    if (!stat || !status) {
        return std::nullopt;
    }
    // Thread ids have /proc entries of their own; only thread-group leaders are processes.
    pid_t group = 0;
    if (!statusField(*status, "Tgid:", group) || group != pid) {
        return std::nullopt;
    }
    ProcessFacts facts;
    facts.pid = pid;
    if (!statusField(*status, "Uid:", facts.ruid) || !statusField(*status, "Gid:", facts.rgid)) {
        return std::nullopt;
    }
    // The command name in parentheses may hold spaces and parentheses itself: the fields
    // start after the last ')'. Field 4 is the parent, field 22 the start in clock ticks
    // since boot.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    unsigned long long startTicks = 0;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 4 && !parseWhole(std::string_view(field), facts.ppid)) {
            return std::nullopt;
        }
        if (number == 22 && !parseWhole(std::string_view(field), startTicks)) {
            return std::nullopt;
        }
    }
    const auto hz = static_cast<unsigned long long>(ticksPerSecond);
    facts.start.tv_sec = static_cast<time_t>(boot + static_cast<long long>(startTicks / hz));
    facts.start.tv_usec = static_cast<suseconds_t>((startTicks % hz) * 1000000 / hz);
    return facts;
}

struct ProcClock {
    long long boot = 0;
    long ticksPerSecond = 0;
};

std::optional<ProcClock> procClock() {
    const auto boot = bootTime();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!boot || hz <= 0) {
        return std::nullopt;
    }
    return ProcClock{*boot, hz};
}

std::string buildArguments(const std::string& path, const std::vector<std::string>& argv,
                           const std::string& environment) {
    const auto count = static_cast<std::int32_t>(argv.size());
    std::string block(reinterpret_cast<const char*>(&count), sizeof(count));
    block += path;
    // The path's NUL, then padding to an 8-byte boundary, as the kernel lays the block out.
    do {
        block.push_back('\0');
    } while (block.size() % 8 != 0);
    for (const auto& argument : argv) {
        block += argument;
        block.push_back('\0');
    }
    return block + environment;
}

// The NUL-separated texts of /proc/<pid>/cmdline; a process that rewrote its arguments
// may leave the last one without its NUL.
std::vector<std::string> splitNulTexts(const std::string& block) {
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < block.size()) {
        auto end = block.find('\0', start);
        if (end == std::string::npos) {
            end = block.size();
        }
        texts.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    return texts;
}

}  // namespace

// /proc files report no size, so they are read until the end, with plain reads: a file
// stream's buffer throws on a failed read, and reading the entry of a process that ended
// after the open fails with ESRCH.
std::optional<std::string> readProcFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof(block));
        if (n > 0) {
            content.append(block, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            const bool complete = n == 0;
            ::close(fd);
            return complete ? std::optional<std::string>(std::move(content)) : std::nullopt;
        }
    }
}

std::vector<ProcessFacts> listProcesses() {
    if (auto fake = fakeSnapshot()) {
        std::vector<ProcessFacts> facts;
        facts.reserve(fake->size());
        for (const auto& process : *fake) {
            facts.push_back(factsOf(process));
        }
        return facts;
    }
    std::vector<ProcessFacts> facts;
    const auto clock = procClock();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!clock || !dir) {
        return facts;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        pid_t pid = 0;
        if (!parseWhole(std::string_view(entry->d_name), pid)) {
            continue;
        }
        // A process that exits while the table is read is simply not in it.
        if (auto process = readProcFacts(pid, clock->boot, clock->ticksPerSecond)) {
            facts.push_back(*process);
        }
    }
    return facts;
}

std::optional<ProcessFacts> findProcess(pid_t pid) {
    if (auto fake = fakeSnapshot()) {
        if (const auto* process = findFake(*fake, pid)) {
            return factsOf(*process);
        }
        return std::nullopt;
    }
    const auto clock = procClock();
    if (!clock || pid < 0) {
        return std::nullopt;
    }
    return readProcFacts(pid, clock->boot, clock->ticksPerSecond);
}

Fallible<std::string> executablePath(pid_t pid) {
    if (auto fake = fakeSnapshot()) {
        return fakeText(*fake, pid, &platform_control::FakeProcess::path);
    }
    return readProcLink(pid, "exe");
}

Fallible<std::string> workingDirectory(pid_t pid) {
    if (auto fake = fakeSnapshot()) {
        return fakeText(*fake, pid, &platform_control::FakeProcess::cwd);
    }
    return readProcLink(pid, "cwd");
}

Fallible<std::string> processArguments(pid_t pid) {
    if (auto fake = fakeSnapshot()) {
        const auto* process = findFake(*fake, pid);
        if (process == nullptr) {
            return ESRCH;
        }
        if (process->procargs) {
            return *process->procargs;
        }
        if (!process->argv) {
            return EACCES;
        }
        return buildArguments(process->path.value_or(""), *process->argv, "");
    }
    auto path = readProcLink(pid, "exe");
    if (const int* error = std::get_if<int>(&path)) {
        return *error;
    }
    const auto commandLine = readProcFile(procPath(pid, "cmdline"));
    if (!commandLine) {
        return failureFor(pid, errno);
    }
    // The environment of another user's process is not readable; the block then ends
    // after the arguments.
    const auto environment = readProcFile(procPath(pid, "environ"));
    return buildArguments(std::get<std::string>(path), splitNulTexts(*commandLine),
                          environment.value_or(""));
}

int argumentMaximum() {
    const long maximum = ::sysconf(_SC_ARG_MAX);
    if (maximum <= 0 || maximum > INT_MAX) {
        return 1 << 20;
    }
    return static_cast<int>(maximum);
}

}  // namespace platform_detail

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setFakeProcessTable(FakeProcessTable table) {
    auto shared = table ? std::make_shared<const FakeProcessTable>(std::move(table)) : nullptr;
    std::lock_guard lock(platform_detail::fakeMutex);
    platform_detail::fakeTable = std::move(shared);
}

void setFakeProcesses(std::vector<FakeProcess> processes) {
    setFakeProcessTable([processes = std::move(processes)] { return processes; });
}

void clearFakeProcesses() {
    setFakeProcessTable(nullptr);
}

}  // namespace platform_control
#endif
