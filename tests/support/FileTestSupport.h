#pragma once
// Files for tests: a fresh temporary folder removed with all it holds when the test
// ends, and the rest of an open descriptor's content.

#include <unistd.h>

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

namespace test_support {

class TempFolder {
public:
    TempFolder()
        : path_(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("norvs-test-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& path() const { return path_; }

    // Creates the parent folders as needed; returns the file's full path.
    boost::filesystem::path addFile(const std::string& relative, const std::string& content) const {
        const auto file = path_ / relative;
        boost::filesystem::create_directories(file.parent_path());
        std::ofstream(file.string(), std::ios::binary) << content;
        return file;
    }
    boost::filesystem::path addFolder(const std::string& relative) const {
        const auto folder = path_ / relative;
        boost::filesystem::create_directories(folder);
        return folder;
    }

private:
    boost::filesystem::path path_;
};

// Reads from the descriptor's current position to the end; leaves it open.
inline std::string readDescriptor(int fd) {
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof(chunk))) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace test_support
