#pragma once
// What the library asks of the system it runs on. Stateless; any thread may call.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace macOS_hips {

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

}  // namespace macOS_hips
