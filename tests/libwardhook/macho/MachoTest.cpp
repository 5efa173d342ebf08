/*
 * Checks the Mach-O reader against images built byte by byte and against real fixtures as
 * llvm-otool-14 reads them. The builders nest: put32 writes one field, the command builders join
 * fields and text into a padded load command, and image() puts a header in front of the commands.
 * A built image goes into a temporary folder and is read by path with a string budget; `valid`
 * then tells whether the reader accepted it. Header counts and sizes follow the bytes given, so a
 * broken image is made by damaging bytes afterwards or by giving otherCommand a size that is too
 * small.
 */
#include "libwardhook/macho/Macho.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libwardhook/macho/MachoFixtures.h"
#include "platform/sysctl/sysctl_control.h"

namespace macOS_hips {
namespace {

using test_support::TempDir;
using test_support::writeFile;

// Appends the low byte first, as a little-endian image stores its fields: 0xFEEDFACF becomes CF FA
// ED FE.
void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A thin 64-bit x86_64 image of the given type holding the given load commands.
std::string image(std::uint32_t filetype, const std::vector<std::string>& commands) {
    // The commands are joined first because the header states their total size.
    std::string body;
    for (const auto& command : commands) {
        body += command;
    }
    // Eight fields of 4 bytes make the 32-byte header. The command count lands at byte 16 and the
    // total command size at byte 20; tests that patch or cut an image rely on these offsets.
    std::string out;
    for (std::uint32_t field :
         {0xFEEDFACFu, 0x01000007u, 3u, filetype, static_cast<std::uint32_t>(commands.size()),
          static_cast<std::uint32_t>(body.size()), 0u, 0u}) {
        put32(out, field);
    }
    // The zeros at the end keep a read of one byte past the last command inside the file, so a
    // name there does not fail as a short read.
    return out + body + std::string(64, '\0');
}

// A library command with its name at byte 24, padded to 8 bytes.
std::string dylibCommand(std::uint32_t cmd, const std::string& name) {
    // Room for the 24-byte head, the name and at least one NUL, rounded up to 8: a 100-letter name
    // gives 132 / 8 * 8 = 128 bytes, a one-letter name 32.
    const auto size = static_cast<std::uint32_t>((24 + name.size() + 1 + 7) / 8 * 8);
    std::string out;
    for (std::uint32_t field : {cmd, size, 24u, 2u, 0x10000u, 0x10000u}) {
        put32(out, field);
    }
    out += name;
    out.resize(size, '\0');
    return out;
}

// A run-path command has a 12-byte head, so its text starts at byte 12. The rounding is that of
// dylibCommand: "/r" gives 22 / 8 * 8 = 16 bytes.
std::string rpathCommand(const std::string& path) {
    const auto size = static_cast<std::uint32_t>((12 + path.size() + 1 + 7) / 8 * 8);
    std::string out;
    for (std::uint32_t field : {LC_RPATH, size, 12u}) {
        put32(out, field);
    }
    out += path;
    out.resize(size, '\0');
    return out;
}

// Writes `size` into the head as given, even when it is below 8, but puts out at least the 8 bytes
// of the head. Size 0 therefore gives 8 real bytes that claim to be none.
std::string otherCommand(std::uint32_t cmd, std::uint32_t size) {
    std::string out;
    put32(out, cmd);
    put32(out, size);
    out.resize(std::max<std::size_t>(size, 8), '\0');
    return out;
}

// The file is 15 bytes long, and a call for `length` reads length + 1 bytes to include the NUL.
// Length 15 would need 16 bytes and gives no value, while text without a NUL gives an empty
// string: two different results.
TEST(Macho, ReadStringTakesTheTextBeforeTheFirstNul) {
    TempDir dir;
    const auto path = (dir.path() / "names").string();
    writeFile(path, std::string("lib\0xyz", 7) + "abcdefgh");
    const struct {
        std::uint64_t length;
        std::optional<std::string> text;
    } cases[] = {
        {3, "lib"},                 // reads 4 bytes, NUL at the end
        {6, "lib"},                 // stops at the first NUL
        {2, ""},                    // "lib" without NUL: nothing to trust
        {15, std::nullopt},         // one byte past the end: a short read
        {1'000'001, std::nullopt},  // over the limit, refused before reading
    };
    // A new FileIO for each case starts at byte 0; a shared one would go on where the last read
    // ended.
    for (const auto& c : cases) {
        FileIO file(path);
        EXPECT_EQ(read_string(file, c.length), c.text) << c.length;
    }
}

// Uses the shared fixture set, which is only read here. The names in the loop are compared with
// otool's output, then single images are checked for the command kind under which a name is filed.
TEST(Macho, ReadsLoadCommandsOfARealLibraryAsOtoolDoes) {
    const test_support::MachoFixtures fixtures;
    for (const char* name : {"lib/liba.dylib", "lib/libc.dylib", "bin/app", "bin/app-upward",
                             "bin/app-universal", "lib/libfat.dylib"}) {
        const auto path = fixtures(name);
        const Macho macho(path, kStringBudget);
        ASSERT_TRUE(macho.valid) << name;
        EXPECT_TRUE(macho.is_64);
        EXPECT_EQ(macho.header.cputype, 0x01000007u);
        // Every library command but the image's own name, in file order; weak ones marked.
        std::vector<std::pair<std::string, bool>> mine;
        // The reader groups names by command, and otoolDependencies leaves out the image's own
        // name, so LC_ID_DYLIB is skipped to match.
        for (const auto& [cmd, list] : macho.dylibs) {
            if (cmd == LC_ID_DYLIB) {
                continue;
            }
            for (const auto& dylib : list) {
                mine.emplace_back(dylib.name, cmd == LC_LOAD_WEAK_DYLIB);
            }
        }
        std::vector<std::pair<std::string, bool>> theirs;
        for (const auto& dependency : test_support::otoolDependencies(path)) {
            theirs.emplace_back(dependency.name, dependency.weak);
        }
        // Grouping by command loses the order between kinds, so both lists are sorted. Run paths
        // are compared unsorted below, since the first one that matches wins when a name is
        // resolved.
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(mine, theirs) << name;
        EXPECT_EQ(macho.rpaths, test_support::otoolRunPaths(path)) << name;
    }
    const Macho library(fixtures("lib/liba.dylib"), kStringBudget);
    EXPECT_EQ(library.header.filetype, MH_DYLIB);
    ASSERT_EQ(library.dylibs.count(LC_ID_DYLIB), 1u);
    EXPECT_EQ(library.dylibs.at(LC_ID_DYLIB).at(0).name, "@rpath/liba.dylib");
    ASSERT_EQ(library.dylibs.count(LC_REEXPORT_DYLIB), 1u);
    EXPECT_EQ(library.dylibs.at(LC_REEXPORT_DYLIB).at(0).name, "@loader_path/libr.dylib");
    const Macho upward(fixtures("bin/app-upward"), kStringBudget);
    ASSERT_EQ(upward.dylibs.count(LC_LOAD_UPWARD_DYLIB), 1u);
    EXPECT_EQ(upward.dylibs.at(LC_LOAD_UPWARD_DYLIB).at(0).name, "@rpath/libb.dylib");
    const Macho executable(fixtures("bin/app-universal"), kStringBudget);
    EXPECT_EQ(executable.header.filetype, MH_EXECUTE);
    // In a universal file the x86_64 image lies behind the table of slices, so its offset cannot
    // be 0.
    EXPECT_GT(executable.offset, 0u);
}

TEST(Macho, StringBudgetBoundsTheNames) {
    TempDir dir;
    const auto path = (dir.path() / "lib").string();
    const std::string name(100, 'n');
    writeFile(path, image(MH_DYLIB, {dylibCommand(LC_LOAD_DYLIB, name), rpathCommand("/r")}));
    // A name costs its length plus 16, a run path its length; the budget must stay above 0.
    EXPECT_TRUE(Macho(path, 100 + 16 + 2 + 1).valid);
    // 119 - (100 + 16) - 2 leaves 1. With 118 the run path brings the budget down to 0, and with
    // 116 the library name alone does; both make the image invalid.
    const Macho exact(path, 100 + 16 + 2 + 1);
    EXPECT_EQ(exact.string_budget, 1u);
    EXPECT_FALSE(Macho(path, 100 + 16 + 2).valid);
    EXPECT_FALSE(Macho(path, 100 + 16).valid);
}

// Each case fails for its own reason, and the two valid images at the end show that neither an
// empty command list nor a command without names is refused.
TEST(Macho, InvalidImages) {
    TempDir dir;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        const auto path = (dir.path() / name).string();
        writeFile(path, bytes);
        return path;
    };
    // Stored low byte first, these give FE ED FA CF and 01 00 00 07: the magic and processor type
    // of an image in big-endian order.
    std::string swapped;
    for (std::uint32_t field : {0xCFFAEDFEu, 0x07000001u}) {
        put32(swapped, field);
    }
    // Keeps the header and 20 bytes of the command, less than its 24-byte head, while the header
    // still announces all of it.
    std::string truncated = image(MH_DYLIB, {dylibCommand(LC_LOAD_DYLIB, "/usr/lib/libz.dylib")});
    truncated.resize(32 + 20);
    const std::string cases[] = {
        write("empty", ""),
        write("script", "#!/bin/sh\necho\n"),
        write("swapped", swapped + std::string(64, '\0')),
        write("truncated", truncated),
        // A name offset beyond the command makes the name length wrap.
        write("bad-offset",
              [] {
                  std::string command = dylibCommand(LC_LOAD_DYLIB, "x");
                  // Byte 8 is the low byte of the name offset. The command is 32 bytes long, so a
                  // length taken as 32 - 100 falls below zero.
                  command[8] = 100;
                  return image(MH_DYLIB, {command});
              }()),
        write("short-rpath", image(MH_EXECUTE, {otherCommand(LC_RPATH, 8)})),
        (dir.path() / "missing").string(),
        dir.path().string(),
    };
    for (const auto& path : cases) {
        EXPECT_FALSE(Macho(path, kStringBudget).valid) << path;
    }
    EXPECT_TRUE(Macho(write("none", image(MH_EXECUTE, {})), kStringBudget).valid);
    EXPECT_TRUE(
        Macho(write("other", image(MH_EXECUTE, {otherCommand(0x19, 72)})), kStringBudget).valid);
}

// A command that claims to be shorter than its own head would keep the walk in place for
// up to four billion rounds on the event thread; it is refused at once.
TEST(Macho, CommandShorterThanItsHeadIsRefused) {
    TempDir dir;
    const auto path = (dir.path() / "spin").string();
    std::string bytes = image(MH_EXECUTE, {otherCommand(0x19, 0)});
    // Patched after the build, because image() would write the true count of 1.
    bytes[16] = bytes[17] = bytes[18] = bytes[19] = '\xFF';  // ncmds 0xFFFFFFFF
    writeFile(path, bytes);
    // Timed from here so that only the reading counts. The result alone would not tell an
    // immediate refusal from a long walk that fails in the end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Macho(path, kStringBudget).valid);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Paths come from watched processes: a FIFO there must not block the reader.
TEST(Macho, FifoIsNotOpenedForReading) {
    // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
    // instead of failing it.
    TempDir dir;
    const auto path = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(Macho(path, kStringBudget).valid);
    // A FileIO that did not open must report failure from each operation, not only from is_open().
    FileIO file(path);
    EXPECT_FALSE(file.is_open());
    std::uint32_t value = 0;
    EXPECT_FALSE(file.read_u32(value));
    EXPECT_FALSE(file.seek(0));
    EXPECT_FALSE(file.tell());
}

TEST(Macho, NothingIsReadWithoutTheHostType) {
    // The destructor sets the type back to std::nullopt however the test ends, so a made-up
    // processor type does not reach later tests.
    struct Reset {
        ~Reset() { platform_control::setProcessorType(std::nullopt); }
    } reset;
    TempDir dir;
    const auto path = (dir.path() / "lib").string();
    writeFile(path, image(MH_DYLIB, {}));
    // The same file is valid before the type is changed, so the two refusals below come from the
    // host type and not from the bytes. Each sets one of the first two fields and leaves the other
    // empty.
    EXPECT_TRUE(Macho(path, kStringBudget).valid);
    platform_control::setProcessorType(platform_control::ProcessorType{7, std::nullopt, 1});
    EXPECT_FALSE(Macho(path, kStringBudget).valid);
    platform_control::setProcessorType(platform_control::ProcessorType{std::nullopt, 3, 1});
    EXPECT_FALSE(Macho(path, kStringBudget).valid);
}

}  // namespace
}  // namespace macOS_hips
