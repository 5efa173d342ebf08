#pragma once
// Test helpers for checking text functions against Python's standard library: a
// scratch folder removed at the end, whole-file reads and writes, and one run of a
// Python script, over an input text or alone.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace test_support {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// ASCII text as wide text, character by character.
inline std::wstring wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Sets the file's modification time to `when` (any date that touch -d takes).
inline void touch(const std::filesystem::path& path, const char* when) {
    const std::string command = fmt::format("touch -d '{}' '{}'", when, path.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The text's lines, without their line feeds.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The decimal numbers, one a line, that a peer appended to the file; none before it wrote any.
inline std::vector<std::uint64_t> readCounts(const std::filesystem::path& path) {
    std::vector<std::uint64_t> counts;
    for (const std::string& line : splitLines(readFile(path))) {
        counts.push_back(std::stoull(line));
    }
    return counts;
}

// Debian's interpreter, which scripts/install-deps.sh provides with the modules the oracles
// use. A python3 found earlier on PATH (a version manager's shim) may lack them, and a shim
// costs half a second per start.
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs `script` with `input` on its standard input and returns its output lines.
// Records a test failure (and returns nothing) when python3 cannot run it.
inline std::vector<std::string> runPython(const std::string& script, const std::string& input) {
    TempDir dir;
    writeFile(dir.path() / "script.py", script);
    writeFile(dir.path() / "in.txt", input);
    const std::string command =
        fmt::format("{} '{}' < '{}' > '{}'", kPython, (dir.path() / "script.py").string(),
                    (dir.path() / "in.txt").string(), (dir.path() / "out.txt").string());
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "python3 did not run: " << command;
        return {};
    }
    return splitLines(readFile(dir.path() / "out.txt"));
}

// Runs `script` and returns everything it printed; throws when python3 fails, so a
// test cannot pass on an oracle that did not run.
inline std::string runPython(const std::string& script) {
    TempDir dir;
    writeFile(dir.path() / "script.py", script);
    const std::string command =
        fmt::format("{} '{}' > '{}'", kPython, (dir.path() / "script.py").string(),
                    (dir.path() / "out.txt").string());
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("python3 oracle failed: " + command);
    }
    return readFile(dir.path() / "out.txt");
}

// Lower-case hexadecimal of the code units, each in little-endian byte order.
template <typename Char>
std::string hexOf(const std::basic_string<Char>& text) {
    std::string hex;
    for (Char unit : text) {
        auto value = static_cast<std::uint32_t>(unit);
        for (std::size_t byte = 0; byte < sizeof(Char); ++byte, value >>= 8) {
            hex += fmt::format("{:02x}", value & 0xFF);
        }
    }
    return hex;
}

}  // namespace test_support
