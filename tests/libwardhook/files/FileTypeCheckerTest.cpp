/*
 * Checks the two questions that FileTypeChecker answers: what a file is, from its first bytes, and
 * whether a path names an interpreter, from the path text alone. The first is tested with small
 * files in a temporary directory, by path and by open handle, and with things that are not regular
 * files. The second is tested with a fixed table, with generated paths whose expected answers come
 * from Python, and with very long paths.
 */
#include "libwardhook/files/FileTypeChecker.h"

#include <sys/stat.h>

#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PythonOracle.h"

namespace macOS_hips {
namespace {

using test_support::TempDir;
using test_support::writeFile;

TEST(FileTypeChecker, TypeByFirstBytes) {
    struct Case {
        std::string head;
        FileType type;
    };
    // Two bytes are enough for a script, so "#!" alone counts, while the other types need four.
    // The ELF literal is split because E is a hexadecimal digit and would be read as part of the
    // \x7F escape.
    const Case cases[] = {
        {"", FileType::Other},  // the 2-byte read fails
        {"#", FileType::Other},
        {"#!", FileType::Script},
        {"#!/bin/sh\necho\n", FileType::Script},
        {"abc", FileType::Other},  // the 4-byte read fails
        {"!#/bin/sh", FileType::Other},
        {"\xCA\xFE\xBA\xBE", FileType::Fat},  // universal file as written on disk
        {"\xCA\xFE\xBA\xBF", FileType::Fat},
        {"\xBE\xBA\xFE\xCA", FileType::Fat},
        {"\xBF\xBA\xFE\xCA", FileType::Fat},
        {"\xCF\xFA\xED\xFE\x07\x00\x00\x01", FileType::MachO},  // thin 64-bit x86-64 image
        {"\xCE\xFA\xED\xFE", FileType::MachO},
        {"\xFE\xED\xFA\xCE", FileType::MachO},
        {"\xFE\xED\xFA\xCF", FileType::MachO},
        {"\xCA\xFE\xBA", FileType::Other},
        {"\x7F"
         "ELF\x02\x01\x01",
         FileType::Other},
    };
    TempDir dir;
    FileTypeChecker checker;
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = (dir.path() / std::to_string(n++)).string();
        writeFile(path, c.head);
        SCOPED_TRACE(path);
        EXPECT_EQ(checker.read_filetype(path), c.type);
        EXPECT_EQ(checker.read_filetype_by_handle(path, open_input_file(path)), c.type);
        // is_script must agree with the type for each row, so it is false for Mach-O and fat files
        // too.
        EXPECT_EQ(checker.is_script(path), c.type == FileType::Script);
    }
}

// Each magic number appears in both byte orders, such as 0xCAFEBABE and 0xBEBAFECA, so the order
// in which the four bytes were read does not matter. The last list holds near misses and the ELF
// magic as a little-endian read gives it.
TEST(FileTypeChecker, MagicNumbers) {
    for (const std::uint32_t magic : {0xCAFEBABEu, 0xCAFEBABFu, 0xBEBAFECAu, 0xBFBAFECAu}) {
        EXPECT_TRUE(is_fat_magic(magic)) << std::hex << magic;
        EXPECT_FALSE(is_macho_magic(magic)) << std::hex << magic;
    }
    for (const std::uint32_t magic : {0xFEEDFACEu, 0xFEEDFACFu, 0xCEFAEDFEu, 0xCFFAEDFEu}) {
        EXPECT_TRUE(is_macho_magic(magic)) << std::hex << magic;
        EXPECT_FALSE(is_fat_magic(magic)) << std::hex << magic;
    }
    for (const std::uint32_t magic : {0u, 0xCAFEBABCu, 0xFEEDFACDu, 0x464C457Fu}) {
        EXPECT_FALSE(is_macho_magic(magic) || is_fat_magic(magic)) << std::hex << magic;
    }
}

// No type for what cannot be opened as a regular file; a FIFO must not block the caller.
TEST(FileTypeChecker, NoTypeWithoutARegularFile) {
    TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    // Without the FIFO its path would be just another missing file, and the test of blocking would
    // prove nothing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FileTypeChecker checker;
    for (const std::string& path :
         {fifo, std::string("/dev/zero"), dir.path().string(), (dir.path() / "none").string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(checker.read_filetype(path), std::nullopt);
        EXPECT_FALSE(checker.is_script(path));
        // The two calls differ on failure: by path there is no type at all, by handle the answer
        // is Other.
        EXPECT_EQ(checker.read_filetype_by_handle(path, open_input_file(path)), FileType::Other);
    }
    // A null handle gives Other too. The path names a FIFO with no writer, so falling back to an
    // ordinary blocking open of it would hang here.
    EXPECT_EQ(checker.read_filetype_by_handle(fifo, nullptr), FileType::Other);
}

TEST(FileTypeChecker, InterpreterPathsMatchWhole) {
    // Shells count only directly under /bin and without a version, hence no /bin/zsh5. Under
    // Cellar both the package directory and the final name must fit, so python below node is
    // refused. The PythonXframework row shows that the dot in the pattern is a literal one.
    const std::pair<const char*, bool> cases[] = {
        {"/bin/zsh", true},
        {"/bin/sh", true},
        {"/bin/tcsh", true},
        {"/bin/zsh5", false},
        {"/usr/bin/zsh", false},
        {"/bin/zsh/", false},
        {"x/bin/sh", false},
        {"/usr/local/bin/python3.11", true},
        {"/usr/bin/python3", true},
        {"/usr/bin/osascript", true},
        {"/usr/bin/tclsh8.6", true},
        {"/USR/BIN/PERL", true},
        {"/usr/bin/perl5.30", true},
        {"/usr/bin/perlx", false},
        {"/usr/bin/node", false},
        {"/usr/local/Cellar/python/3.9.1/bin/python3", true},
        {"/usr/local/Cellar/ruby/3.0/libexec/bin/ruby", true},
        {"/usr/local/Cellar/ruby/3.0/bin/irb", false},
        {"/usr/local/Cellar/python@3.9/3.9.1/Frameworks/bin/pythonw3.9", true},
        {"/usr/local/Cellar/node/15/bin/python", false},
        {"/System/Library/Frameworks/Python.framework/Versions/2.7/Resources/Python.app/"
         "Contents/MacOS/Python",
         true},
        {"/System/Library/Frameworks/PythonXframework/Versions/2.7/MacOS/Python", false},
        {"", false},
    };
    FileTypeChecker checker;
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(checker.is_interpreter(path), expected) << path;
    }
}

// The patterns as Python's re reads them (bytes, so only ASCII letters fold; '.' stops at a
// line feed as ECMAScript's does), against paths built from the patterns' own pieces.
TEST(FileTypeChecker, InterpreterPathsAgreeWithPythonRe) {
    // Each path: a beginning, a middle, a separator, a name and a version, each drawn from
    // what the patterns expect and from near misses.
    const std::vector<std::string> parts[] = {
        {"/bin/", "/usr/", "/usr/local/", "/usr/bin/", "/usr/local/bin/", "/USR/LOCAL/BIN/",
         "/usr/local/Cellar/", "/usr/local/Cellar/python", "/usr/local/Cellar/python@",
         "/usr/local/cellar/perl/", "/usr/local/Cellar/ruby/", "/usr/local/Cellar/node/",
         "/System/Library/Frameworks/Python.framework/",
         "/System/Library/Frameworks/PythonXframework/", "bin/", ""},
        {"", "", "3.9", "@3.9/", "/", "3.9.1/", "Versions/2.7/", "x/y", "a\nb/", "_/", "bin"},
        {"", "/", "/bin/", "/MacOS/", "/macos/", "bin/", "//"},
        {"sh", "zsh", "bash", "tcsh", "ksh5", "python", "pythonw", "PyThOn", "perl", "ruby", "php",
         "osascript", "tclsh", "expect", "node", ""},
        {"", "", "3", "3.11", "2.7_1", "3x", "3x4", "3\n", "39a9", "x", ".", "_", "3/"},
    };
    // A fixed seed and a plain remainder give the same paths with every standard library; the
    // results of std::uniform_int_distribution may differ between them.
    std::mt19937 generator(12);
    std::vector<std::string> paths = {"/bin/zsh", "/BIN/Bash", "/bin/dash", "/bin/csh\n"};
    for (int i = 0; i < 4000; ++i) {
        std::string path;
        // One piece comes from each list, and an empty piece leaves its place out: "/usr/", "",
        // "bin/", "python", "3.11" gives /usr/bin/python3.11, which the second pattern matches.
        for (const auto& choices : parts) {
            path += choices[generator() % choices.size()];
        }
        paths.push_back(path);
    }
    std::string input;
    for (const std::string& path : paths) {
        // Hexadecimal keeps one path to a line, although some paths contain line feeds. An empty
        // path becomes an empty line, which Python decodes to no bytes.
        input += test_support::hexOf(path) + "\n";
    }
    // Prints one line per path: the number of the first pattern that matches the whole path, or 0.
    // With ([0-9].?)* a suffix such as 39a9 matches as 3, 9a, 9.
    const auto answers = test_support::runPython(R"PY(
import re, sys
flags = re.IGNORECASE
patterns = [re.compile(p, flags) for p in [
    rb"/bin/(bash|csh|dash|ksh|sh|tcsh|zsh)",
    rb"/usr/(local/)?bin/(osascript|python|pythonw|perl|ruby|php|expect|tclsh)[0-9._]*",
    rb"/usr/local/Cellar/(perl|ruby|php|python)/.*/bin/(perl|ruby|php|python|pythonw)([0-9].?)*",
    rb"/usr/local/Cellar/python@?[0-9._]*/.*/(python|pythonw)([0-9].?)*",
    rb"/System/Library/Frameworks/Python\.framework/.*/macos/(python|pythonw)([0-9].?)*",
]]
for line in sys.stdin:
    path = bytes.fromhex(line.strip())
    hits = [i + 1 for i, p in enumerate(patterns) if p.fullmatch(path)]
    print(hits[0] if hits else 0)
)PY",
                                                 input);
    // The loop indexes answers by path, so a missing line would shift the comparison or run past
    // the end.
    ASSERT_EQ(answers.size(), paths.size());
    FileTypeChecker checker;
    std::map<std::string, int> matchesPerPattern;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(checker.is_interpreter(paths[i]), answers[i] != "0") << paths[i];
        ++matchesPerPattern[answers[i]];
    }
    // The sample reaches every pattern, not only misses.
    for (const char* pattern : {"1", "2", "3", "4", "5"}) {
        // A pattern that was never the first to match has no entry, and operator[] then supplies
        // 0.
        EXPECT_GT(matchesPerPattern[pattern], 0) << pattern;
    }
}

// Paths come from the watched processes; a long one must neither crash nor take long.
TEST(FileTypeChecker, LongInterpreterPaths) {
    const std::string middle(200000, 'a');
    FileTypeChecker checker;
    EXPECT_TRUE(checker.is_interpreter("/usr/local/Cellar/python/" + middle + "/bin/python3"));
    // Each pair of sevens can be read as one step of ([0-9].?)* or as two, so a matcher that tries
    // the splits one by one has an enormous number to go through.
    EXPECT_TRUE(checker.is_interpreter("/usr/local/Cellar/python@3/" + middle + "/pythonw" +
                                       std::string(100000, '7')));
    EXPECT_FALSE(checker.is_interpreter("/usr/local/Cellar/perl/" + middle + "/bin/perlx"));
    // Builds 20000 copies of a ten-character ending, each a place where the .* of the Cellar
    // pattern could stop.
    std::string repeated = "/usr/local/Cellar/perl/";
    for (int i = 0; i < 20000; ++i) {
        repeated += "/bin/perl1";
    }
    // No stopping place works: after the last perl, "1x" fits the suffix but the final slash does
    // not. Without that tail, the last copy completes the match.
    EXPECT_FALSE(checker.is_interpreter(repeated + "/bin/perl1x/"));
    EXPECT_TRUE(checker.is_interpreter(repeated));
}

}  // namespace
}  // namespace macOS_hips
