#pragma once
// The hardware figures the agent's telemetry reports: the system's product name, the
// machine architecture and the physical memory. A plain value, empty or filled.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

class HardwareInfo {
public:
    HardwareInfo() = default;
    HardwareInfo(std::string osName, std::string architecture, std::uint32_t physicalMemoryMiB)
        : data_(Data{std::move(osName), std::move(architecture), physicalMemoryMiB}) {}

    bool hasValue() const { return data_.has_value(); }
    // The figures of a filled record; empty texts and 0 for an empty one.
    std::string osName() const { return data_ ? data_->osName : std::string(); }
    std::string architecture() const { return data_ ? data_->architecture : std::string(); }
    std::uint32_t physicalMemoryMiB() const { return data_ ? data_->physicalMemoryMiB : 0; }

private:
    struct Data {
        std::string osName;
        std::string architecture;
        std::uint32_t physicalMemoryMiB = 0;
    };
    std::optional<Data> data_;
};

// Reads the figures afresh: empty only when the product name cannot be had at all, which on
// this system does not happen (an unreadable version list gives an empty name). The
// architecture is empty when uname fails.
HardwareInfo readHardwareInfo();
