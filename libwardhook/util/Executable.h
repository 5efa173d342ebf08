#pragma once
// A file on disk whose code signature can be checked statically, without running it.
// Stateless apart from its path; any thread may call.

#include <string>
#include <utility>

namespace macOS_hips {

class Executable {
public:
    explicit Executable(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // True when the file's static code signature is valid; false when it is missing,
    // broken, or the file cannot be examined.
    bool is_signed() const;

private:
    std::string path_;
};

}  // namespace macOS_hips
