#pragma once
// What the library asks of the system it runs on. Stateless; any thread may call.

#include <optional>
#include <string>

namespace macOS_hips {

// The effective user is root; the audit pipe can only be opened by it.
bool is_root();

// The kernel-collection suffix named by boot arguments that begin "kcsuffix=": the text
// after "=" up to the first space, tab or line feed. Absent when the arguments do not begin
// so or name nothing; the suffix is not looked for elsewhere in the text.
std::optional<std::string> extract_kcsuffix(const std::string& boot_arguments);

}  // namespace macOS_hips
