#pragma once
// Small file helpers of the library. They keep no state, log nothing and report failure as
// an absent result; any thread may call them.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace macOS_hips {

// The largest file load_file reads; property lists and scripts beyond it are not ours to
// parse.
inline constexpr std::uint64_t kMaxLoadedFileSize = 0x100000;

std::optional<std::uint64_t> file_size(const std::string& path);
// Whole seconds of the modification time times 1,000,000 (the sub-second part dropped).
std::optional<std::uint64_t> modification_time(const std::string& path);
// Opens `path` for reading only when it is a regular file: the open does not block, so a
// FIFO or a device named by a watched process cannot stall the thread that reads it. The
// descriptor (close-on-exec, the caller closes it), or -1. The shared open of
// platform/base/RegularFile.h.
int open_regular_file(const std::string& path);
// The same with the open(2) flags and the creation mode of the caller's choice; O_NONBLOCK
// and O_CLOEXEC are always added.
int open_regular_file(const std::string& path, int flags, mode_t mode);

// Absent for a file larger than kMaxLoadedFileSize; a file that cannot be seen or opened,
// is no regular file, or fails to read to its end gives an empty text. Never reads more
// than the limit.
std::optional<std::string> load_file(const std::string& path);

// The "Label" of a launchd property list (XML or binary), in UTF-8; absent when the file is
// too large to load, is no property list with a dictionary at its top, or has no text label.
// Every "&" is removed from XML text before it is read, as launchd tolerates it unescaped.
std::optional<std::string> extract_service(const std::string& plist_path);
// The same of a list's content, already read.
std::optional<std::string> service_label(std::string content);

// Calls `callback` with the path of every regular file directly in `directory` (symbolic
// links count when their target is one); subdirectories are not entered. Nothing happens
// when the directory cannot be opened.
void iterate_directory_files(const std::string& directory,
                             const std::function<void(const std::string&)>& callback);

}  // namespace macOS_hips
