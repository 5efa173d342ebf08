/*
 * Loads copies of a small probe library under various names and checks which file was opened, by
 * asking the loader for its path and calling a function in it. Refusals show as a null handle plus
 * a layer number in the thread's last error, which is reset before a call so that an old code
 * cannot pass for a new one. The services for modules are tested after that; they return host
 * codes and hand results back through pointers.
 */
#include "legacy/platform/OsLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/TextConversion.h"
#include "legacy/platform/OsLastError.h"
#include "legacy/platform/OsLibrary_control.h"
#include "support/PythonOracle.h"
#include "support/TestPaths.h"

namespace {

namespace fs = std::filesystem;

// Layer numbers, as OsGetLastError returns them. The services for modules report a bad argument as
// host code 7010 instead.
constexpr std::uint32_t kLayerLibraryNotFound = 24;
constexpr std::uint32_t kLayerBadArgument = 10;

// The probe library (gcc's, an ELF file) copied under the name.
fs::path placeProbeLibrary(const fs::path& target) {
    // Lets a test name a folder that does not exist yet, such as "second" in the folder search.
    fs::create_directories(target.parent_path());
    fs::copy_file(test_support::codeFixturesDir() + "/libnorvsprobe.so", target,
                  fs::copy_options::overwrite_existing);
    return target;
}

int probeAnswer(void* library) {
    const auto answer = reinterpret_cast<int (*)()>(OsDlsym(library, "norvs_probe_answer"));
    // A missing symbol gives -1, so the comparison with 42 fails instead of the test calling a
    // null pointer.
    return answer != nullptr ? answer() : -1;
}

// The file the dynamic loader opened for the handle.
std::string loadedFile(void* library) {
    link_map* map = nullptr;
    // The name belongs to the loader's own record, so it is copied into a string and has to be
    // asked for before the library is closed.
    return ::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_name : "";
}

// Replaces the search folders for one scope. The destructor restores them even when an ASSERT
// leaves the test early; otherwise later tests would search temporary folders that are gone.
struct LibrarySearchFolders {
    explicit LibrarySearchFolders(std::vector<std::string> folders) {
        legacy_control::setLibrarySearchFolders(std::move(folders));
    }
    ~LibrarySearchFolders() { legacy_control::restoreLibrarySearchFolders(); }
};

TEST(OsDlopen, AppendsDylibUnlessTheNameCarriesItAndRefusesDll) {
    test_support::TempDir tmp;
    const fs::path folder = tmp.path();
    placeProbeLibrary(folder / "libfoo.dylib");
    placeProbeLibrary(folder / "libbar.so.dylib");
    placeProbeLibrary(folder / "libbaz.dylib.1");
    placeProbeLibrary(folder / "libqux.so");
    placeProbeLibrary(folder / "foo.dll");
    // A name that already contains ".dylib", even in the middle as in libbaz.dylib.1, is opened as
    // it stands. Both libqux.so and foo.dll exist on disk, so their refusal comes from the name
    // and not from an absent file.
    const struct {
        const char* name;
        const char* opened;  // null: refused with layer code 24
    } cases[] = {
        {"libfoo", "libfoo.dylib"},
        {"libfoo.dylib", "libfoo.dylib"},
        {"libbar.so", "libbar.so.dylib"},
        {"libbaz.dylib.1", "libbaz.dylib.1"},
        {"libqux.so", nullptr},  // tried as libqux.so.dylib only
        {"foo.dll", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the 24 left by libqux.so would satisfy the check for foo.dll.
        OsSetLastError(LastErrorKind::System, 0);
        void* library = OsDlopen((folder / c.name).c_str(), 0);
        if (c.opened == nullptr) {
            EXPECT_EQ(library, nullptr);
            EXPECT_EQ(OsGetLastError(), kLayerLibraryNotFound);
            continue;
        }
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(loadedFile(library), (folder / c.opened).string());
        EXPECT_EQ(probeAnswer(library), 42);
        OsDlclose(library);
    }

    OsSetLastError(LastErrorKind::System, 0);
    EXPECT_EQ(OsDlopen(nullptr, 0), nullptr);
    EXPECT_EQ(OsGetLastError(), kLayerBadArgument);
    OsSetLastError(LastErrorKind::System, 0);
    // With the six characters of the suffix the name would be 1,026 long. It is refused as a bad
    // argument, 10, and not as a library that was not found, 24.
    EXPECT_EQ(OsDlopen(std::string(1020, 'x').c_str(), 0), nullptr);  // no room for ".dylib"
    EXPECT_EQ(OsGetLastError(), kLayerBadArgument);
    OsSetLastError(LastErrorKind::System, 0);
    EXPECT_EQ(OsDlsym(nullptr, "norvs_probe_answer"), nullptr);
    EXPECT_EQ(OsGetLastError(), kLayerBadArgument);
    // Closing a null handle has to return quietly; there is no result to check.
    OsDlclose(nullptr);
}

// A relative name the loader cannot open is looked for as "<folder>/<name>*" folder by folder:
// a match that does not load is passed over, and the first that loads is taken.
TEST(OsDlopen, RetriesARelativeNameThroughTheFolderSearch) {
    test_support::TempDir tmp;
    const fs::path first = tmp.path() / "first";
    const fs::path second = tmp.path() / "second";
    const fs::path third = tmp.path() / "third";
    fs::create_directories(first);
    test_support::writeFile(first / "libnorvsfind.dylib.0", "not a library");
    placeProbeLibrary(second / "libnorvsfind.dylib.2");
    placeProbeLibrary(third / "libnorvsfind.dylib");
    // The search meets a text file that matches but does not load, then a folder that was never
    // created, and has to go on past both to reach "second".
    LibrarySearchFolders folders(
        {first.string(), (tmp.path() / "missing").string(), second.string(), third.string()});

    void* library = OsDlopen("libnorvsfind.dylib", 0);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(loadedFile(library), (second / "libnorvsfind.dylib.2").string());
    EXPECT_EQ(probeAnswer(library), 42);
    OsDlclose(library);

    // Tried as libnorvsfind.dylib, which the pattern of the third folder matches whole.
    fs::remove(second / "libnorvsfind.dylib.2");
    library = OsDlopen("libnorvsfind", 0);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(loadedFile(library), (third / "libnorvsfind.dylib").string());
    OsDlclose(library);

    OsSetLastError(LastErrorKind::System, 0);
    EXPECT_EQ(OsDlopen("libnorvsabsent", 0), nullptr);
    EXPECT_EQ(OsGetLastError(), kLayerLibraryNotFound);
}

TEST(OsLibraryServices, LoadAndLookUpForModules) {
    test_support::TempDir tmp;
    const fs::path probe = placeProbeLibrary(tmp.path() / "libprobe.dylib");
    const std::u16string path = Utf8ToUtf16String((tmp.path() / "libprobe").c_str());

    void* library = nullptr;
    ASSERT_EQ(OsLoadLibrary(path.c_str(), &library), 0u);
    ASSERT_NE(library, nullptr);
    void* symbol = nullptr;
    EXPECT_EQ(OsGetLibrarySymbol(library, "norvs_probe_answer", &symbol), 0u);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(symbol)(), 42);
    // Set to something other than null first, so that the null below must have been written by the
    // call. An absent symbol still counts as success.
    symbol = &library;
    EXPECT_EQ(OsGetLibrarySymbol(library, "norvs_absent", &symbol), 0u);
    EXPECT_EQ(symbol, nullptr);
    EXPECT_EQ(OsGetLibrarySymbol(library, "norvs_probe_answer", nullptr), 7010u);
    EXPECT_EQ(OsFreeLibrary(library), 0u);

    // A library that does not load is a null handle with success.
    const std::u16string missing = Utf8ToUtf16String((tmp.path() / "libmissing").c_str());
    // Again a value other than null, to prove that the failed load overwrites the handle.
    library = &library;
    EXPECT_EQ(OsLoadLibrary(missing.c_str(), &library), 0u);
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(OsLoadLibrary(nullptr, &library), 7010u);
    EXPECT_EQ(OsLoadLibrary(path.c_str(), nullptr), 7010u);
    EXPECT_EQ(HostServiceNotSupported(nullptr, nullptr), 7000u);
}

TEST(OsLibraryServices, PrintServicesReportTheLengthOnly) {
    const char16_t* wideArgument = u"abc";
    const void* wideArguments[] = {wideArgument};
    std::uint32_t length = 0;
    EXPECT_EQ(HostPrintWide(u"%s", wideArguments, &length), 0u);
    EXPECT_EQ(length, 3u);
    // Only the bare "%s" above reports its argument's length. This format gives 4, its own four
    // characters, where the expanded "aabcb" would give 5.
    EXPECT_EQ(HostPrintWide(u"a%sb", wideArguments, &length), 0u);
    EXPECT_EQ(length, 4u);
    // Neither the arguments nor the length pointer is required when there is a format.
    EXPECT_EQ(HostPrintWide(u"x", nullptr, nullptr), 0u);

    const char* narrowArgument = "abcde";
    const void* narrowArguments[] = {narrowArgument};
    EXPECT_EQ(HostPrintNarrow("%s", narrowArguments, &length), 0u);
    EXPECT_EQ(length, 5u);
    // Again the length of the format itself. The array holds a single argument, so a second "%s"
    // would have nothing to read.
    EXPECT_EQ(HostPrintNarrow("%s%s", narrowArguments, &length), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(HostPrintNarrow(nullptr, narrowArguments, &length), 7010u);

    // One 64-bit variable gives room for the two adjacent 32-bit numbers the call writes.
    std::uint64_t values = 0;
    EXPECT_EQ(HostQueryPlatformValues(reinterpret_cast<std::uint32_t*>(&values)), 0u);
    // On a little-endian machine the first number is the low half: 5747 * 2^32 + 3 =
    // 24683177050115.
    EXPECT_EQ(values, 24683177050115u);  // 3, then 5747
    EXPECT_EQ(HostQueryPlatformValues(nullptr), 7010u);
}

}  // namespace
