#pragma once
// Test-only steering of the stand-in in fspath.h. Not for production code.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform_control {

// The path of a file by its file-system id (device number) and file id (inode), or none.
using FileIdPathResolver =
    std::function<std::optional<std::string>(std::uint64_t device, std::uint64_t fileId)>;

// Makes fsgetpath answer through the resolver (none: ENOENT); an empty function returns to
// the platform's answer, ENOTSUP.
void setFileIdPathResolver(FileIdPathResolver resolver);

}  // namespace platform_control
