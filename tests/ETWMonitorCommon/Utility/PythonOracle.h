#pragma once
// Runs a python3 script and returns what it printed, so a test can check our encoders
// against python's standard library instead of against expectations of our own.

#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test_support {

inline std::string runPython(const std::string& script) {
    char path[] = "/tmp/norvs_oracle_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("cannot create the python script file");
    }
    const bool written =
        write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    std::string out;
    int status = -1;
    if (written) {
        const std::string command = std::string("python3 ") + path;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            std::array<char, 4096> chunk{};
            size_t n;
            while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
                out.append(chunk.data(), n);
            }
            status = pclose(pipe);
        }
    }
    unlink(path);
    if (status != 0) {
        throw std::runtime_error("python3 oracle failed: " + out);
    }
    return out;
}

}  // namespace test_support
