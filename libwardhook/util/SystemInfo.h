#pragma once
// What the library asks of the system it runs on. Stateless; any thread may call.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/IOKit/IOKitLib.h"

namespace macOS_hips {

// Owns one I/O Registry entry and releases it when it goes; an empty entry (0) is not
// released.
class IORegEntry {
public:
    explicit IORegEntry(io_registry_entry_t entry) : entry_(entry) {}
    ~IORegEntry();
    IORegEntry(const IORegEntry&) = delete;
    IORegEntry& operator=(const IORegEntry&) = delete;

    io_registry_entry_t get() const { return entry_; }
    explicit operator bool() const { return entry_ != 0; }

private:
    io_registry_entry_t entry_;
};

// The effective user is root; the audit pipe can only be opened by it.
bool is_root();

// The major and minor number of the kernel release (Darwin's, e.g. 23 and 4 for "23.4.0",
// not the marketing version); a number the release text does not begin with is 0. Absent
// when the release cannot be read.
std::optional<std::pair<std::int32_t, std::int32_t>> query_macos_version();

// The kernel-collection suffix named by boot arguments that begin "kcsuffix=": the text
// after "=" up to the first space, tab or line feed. Absent when the arguments do not begin
// so or name nothing; the suffix is not looked for elsewhere in the text.
std::optional<std::string> extract_kcsuffix(const std::string& boot_arguments);

// The NVRAM variable `name` in UTF-8: empty when it is not set or holds no text; absent when
// the NVRAM options cannot be read at all.
std::optional<std::string> obtain_nvram_parameter(const std::string& name);

// "/System/Library/Kernels/kernel", with "." and the kernel-collection suffix of the boot
// arguments when they name one; absent when the boot arguments cannot be read.
std::optional<std::string> get_kernel_path();

}  // namespace macOS_hips
