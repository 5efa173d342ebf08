#include "platform/sigar/sigar.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/sigar/sigar_control.h"

namespace {

std::mutex sourcesMutex;
std::optional<std::string> cpuinfoOverride;
std::optional<std::string> meminfoOverride;
std::optional<int> openFailure;
std::atomic<int> openInstances{0};

std::string source(const std::optional<std::string>& override, const char* real) {
    std::lock_guard lock(sourcesMutex);
    return override.value_or(real);
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "name : value" lines; false for a line of another form.
bool splitField(const std::string& line, std::string& name, std::string& value) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    name = trim(line.substr(0, colon));
    value = trim(line.substr(colon + 1));
    return true;
}

std::string vendorName(const std::string& vendorId) {
    if (vendorId == "GenuineIntel") {
        return "Intel";
    }
    if (vendorId == "AuthenticAMD") {
        return "AMD";
    }
    return vendorId;
}

}  // namespace

namespace sigar {

// Nothing is kept per instance: every figure is read afresh from its source.
struct sigar_t {
    int unused = 0;
};

int open(sigar_t** instance) {
    *instance = nullptr;
    {
        std::lock_guard lock(sourcesMutex);
        if (openFailure) {
            return *openFailure;
        }
    }
    *instance = new sigar_t;
    ++openInstances;
    return kOk;
}

int close(sigar_t* instance) {
    if (instance != nullptr) {
        delete instance;
        --openInstances;
    }
    return kOk;
}

std::string errorText(sigar_t* /*instance*/, int status) {
    if (status == kNotImplemented) {
        return "This function has not been implemented on this platform";
    }
    return std::strerror(status);
}

std::optional<std::vector<CpuInfo>> cpuInfoList() {
    std::ifstream in(source(cpuinfoOverride, "/proc/cpuinfo"));
    if (!in) {
        return std::nullopt;
    }
    std::vector<CpuInfo> cpus;
    std::string line, name, value;
    while (std::getline(in, line)) {
        if (!splitField(line, name, value)) {
            continue;
        }
        if (name == "processor") {
            cpus.emplace_back();
        } else if (!cpus.empty() && name == "vendor_id") {
            cpus.back().vendor = vendorName(value);
        } else if (!cpus.empty() && name == "model name") {
            cpus.back().model = value;
        }
    }
    for (CpuInfo& cpu : cpus) {
        cpu.totalCores = static_cast<int>(cpus.size());
    }
    return cpus;
}

std::optional<MemorySummary> memory() {
    std::ifstream in(source(meminfoOverride, "/proc/meminfo"));
    std::string line, name, value;
    while (std::getline(in, line)) {
        if (splitField(line, name, value) && name == "MemTotal") {
            try {
                return MemorySummary{std::stoull(value) / 1024};  // kB to MB
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace sigar

// Test builds only: the release agent cannot be steered.
#ifdef NORVS_TEST_CONTROL
namespace platform_control {

void setSigarSources(std::optional<std::string> cpuinfo, std::optional<std::string> meminfo) {
    std::lock_guard lock(sourcesMutex);
    cpuinfoOverride = std::move(cpuinfo);
    meminfoOverride = std::move(meminfo);
}

void setSigarOpenFailure(std::optional<int> status) {
    std::lock_guard lock(sourcesMutex);
    openFailure = status;
}

int openSigarInstances() {
    return openInstances;
}

}  // namespace platform_control
#endif
