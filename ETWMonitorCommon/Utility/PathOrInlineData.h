#pragma once
// A configured value that is either inline data or a file to be read when its content
// is first asked for (certificates and keys named in the configuration). A relative
// file path is taken relative to the folder of the settings file that named it.
//
// Not thread-safe: `content` caches the first non-empty file content without a lock,
// so one value must not be read from two threads at once.

#include <optional>
#include <string>

class PathOrInlineData {
public:
    PathOrInlineData() = default;
    explicit PathOrInlineData(std::string data) : data_(std::move(data)) {}
    PathOrInlineData(std::string path, std::string baseDirectory)
        : path_(std::move(path)), baseDirectory_(std::move(baseDirectory)) {}

    // The inline data, else the file's whole content (kept once non-empty), else empty.
    // A missing, unreadable or empty file gives an empty string and is read again on
    // the next call; file errors never throw.
    std::string content();
    // The path resolved against the base folder as UTF-8; empty without a path.
    std::string resolvedPath() const;

    const std::optional<std::string>& path() const { return path_; }
    const std::string& baseDirectory() const { return baseDirectory_; }
    bool hasPath() const { return path_.has_value(); }

private:
    std::optional<std::string> data_;
    std::optional<std::string> path_;
    std::string baseDirectory_;
};
