#pragma once
// The digests that Debian's coreutils compute for a file, as the reference for ours.

#include <stdexcept>
#include <string>

#include "support/LiveProcessSupport.h"

namespace test_support {

// The lower-case hexadecimal digest that `tool` (sha1sum or sha256sum) prints for the file;
// throws when the tool does not run, so that no test passes without its reference.
inline std::string toolDigest(const std::string& tool, const std::string& path) {
    const std::string command = tool + " -b -- '" + path + "'";
    const std::string output = commandOutput(command);
    const auto space = output.find(' ');
    if (space == std::string::npos) {
        throw std::runtime_error(command + " failed");
    }
    return output.substr(0, space);
}

}  // namespace test_support
