#pragma once
// The digests that Debian's coreutils compute for a file, as the reference for ours.

#include <cstdio>
#include <stdexcept>
#include <string>

namespace test_support {

// The lower-case hexadecimal digest that `tool` (sha1sum or sha256sum) prints for the file;
// throws when the tool does not run, so that no test passes without its reference.
inline std::string toolDigest(const std::string& tool, const std::string& path) {
    const std::string command = tool + " -b -- '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) {
        output += chunk;
    }
    if (pclose(pipe) != 0 || output.find(' ') == std::string::npos) {
        throw std::runtime_error(command + " failed");
    }
    return output.substr(0, output.find(' '));
}

}  // namespace test_support
