#pragma once
// A stored file or directory as the popularity query names it: its text and its id.

#include <cstdint>
#include <string>

namespace da {

struct FileInfo {
    std::wstring name;
    std::int64_t id = 0;
    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct DirectoryInfo {
    std::wstring name;
    std::int64_t id = 0;
    friend bool operator==(const DirectoryInfo&, const DirectoryInfo&) = default;
};

}  // namespace da
