#pragma once
// Runs Debian's protoc on a schema file of the tree, so that tests can check what we write
// against an outside reader of the format rather than against the generated code alone.

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestPaths.h"

namespace test_support {

// A file under /tmp that is removed with the object.
class TempFile {
public:
    TempFile() {
        const int fd = mkstemp(path_);
        if (fd < 0) {
            throw std::runtime_error("cannot create a temporary file");
        }
        close(fd);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { unlink(path_); }

    const char* path() const { return path_; }

    void write(const std::string& bytes) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    char path_[32] = "/tmp/norvs_protoc_XXXXXX";
};

// Runs "protoc <mode> <schema>" with `input` on its standard input, for instance mode
// "--decode=pbEvents.EventLog", and returns what it wrote to its standard output. `schema` is
// relative to the first import root: the source folder, or the first of `importRoots` (folders
// relative to the source folder, for schemas whose descriptor names start below it, such as
// "ipc"). Throws with protoc's complaints when it fails.
inline std::string runProtocOn(const std::string& schema, const std::string& mode,
                               const std::string& input,
                               const std::vector<std::string>& importRoots = {}) {
    const TempFile in;
    const TempFile out;
    const TempFile err;
    in.write(input);
    std::string imports;
    for (const auto& root : importRoots) {
        imports += " -I '" + test_support::protoRoot() + "/" + root + "'";
    }
    if (importRoots.empty()) {
        imports = " -I '" + test_support::protoRoot() + "'";
    }
    const std::string command = "'" + test_support::protocExecutable() + "' " + mode + imports +
                                " -I '" + test_support::protoInclude() + "' " + schema + " < " +
                                in.path() + " > " + out.path() + " 2> " + err.path();
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("protoc " + mode + " failed: " + err.read());
    }
    return out.read();
}

#ifdef NORVS_PBEVENTS_PROTO
// The same on the event-log schema.
inline std::string runProtoc(const std::string& mode, const std::string& input) {
    return runProtocOn(NORVS_PBEVENTS_PROTO, mode, input);
}
#endif

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace test_support
