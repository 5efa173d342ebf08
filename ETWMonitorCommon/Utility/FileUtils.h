#pragma once
// Small file-system operations: a whole small file in memory, a whole buffer to a file,
// the total size of a folder tree, a path made absolute against a base folder, and the
// files that match a path pattern with one "*".
//
// Paths are narrow (UTF-8) boost::filesystem paths. Wide file contents go through the
// global locale's conversion, which setupGlobalLocale makes UTF-8. All functions are free,
// keep no state, and may run on any thread; they see the file system as it is at the call.

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace utils {

// The whole file; empty when it cannot be opened (indistinguishable from an empty file),
// when it is no regular file, or when a read fails part-way. The open never waits: a FIFO
// or a device gives an empty result at once and is never read. The binary flag changes
// nothing on this platform. The wide form converts through the global locale as a wide
// file stream does, up to the first byte the conversion rejects or an incomplete last
// character; it is empty when the conversion throws (the strict facet of makeUtf8Locale).
std::string readFile(const boost::filesystem::path& path, bool binary);
std::wstring readWideFile(const boost::filesystem::path& path, bool binary);

// Opens with `mode` (output is always added), writes, closes. True only when the data
// reached the file: a failure that shows only when the buffer is flushed counts too.
bool writeFile(const boost::filesystem::path& path, const char* data, std::size_t length,
               std::ios_base::openmode mode);
bool writeWideFile(const boost::filesystem::path& path, const wchar_t* data, std::size_t length,
                   std::ios_base::openmode mode);

// The sum of the sizes of every non-folder entry below `path`, without following links
// to folders; entries whose size cannot be read count nothing. Throws
// boost::filesystem::filesystem_error when the folder cannot be opened or walked.
std::uint64_t directorySize(const boost::filesystem::path& path);

// `path` unchanged when it has a root folder, else the lexically normal form of
// base / path. Never touches the file system.
boost::filesystem::path makeAbsolute(const boost::filesystem::path& path,
                                     const boost::filesystem::path& base);

// For a pattern "P*S" with exactly one "*": every existing non-folder P<dir>S (or
// P<dir>/S when S does not begin with "/") for each folder <dir> listed in P, in listing
// order. Any other pattern, and any error, gives fewer (or no) results; never throws.
std::vector<std::wstring> expandWildcardPath(const std::wstring& pattern);

}  // namespace utils
