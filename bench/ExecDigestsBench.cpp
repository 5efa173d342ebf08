// What the digests of one exec's libraries cost the engine: the walk's list, then every
// library's digests as the engine takes them (LibraryDigests), from a cache that starts empty,
// as at the first exec of a program, or that knows them all (Again), as at every exec after.
//   Chain50         the 50-library chain of bench/MachOBench.cpp, SHA-1 alone (the default)
//                   and with SHA-256 beside it
//   LargeLibraries  a library naming 16 others, each a valid header on a sparse file of 1 GiB
//                   or 192 MiB: the shape a local user can plant at no cost in disk space
//   SmallLibraries  a library naming 4,095 others of 16 KiB, as many as one walk reads, with
//                   the bound on files and without it
//
// Measured in the bench build, pinned to one core of a shared 15-core machine (load 4-6),
// before the digests were bounded and read once for both kinds and after, three runs
// alternated (each the median of five repetitions; of three iterations for the large ones):
//   Chain50 SHA-1           1,165-1,225 us    1,170-1,240 us   every library with its digest
//   Chain50 both            1,702-1,820 us    1,430-1,460 us   one read for both digests
//   Chain50Again              860-915 us        856-899 us
//   LargeLibraries 1 GiB    12.1-15.1 s       0.52-0.53 ms     none fits the bound in bytes
//   LargeLibraries 192 MiB  1.66-1.70 s       203-214 ms       two of sixteen hashed
//     with both             3.33-3.54 s       397-421 ms
//   SmallLibraries          96-102 ms         62-65 ms         1,024 of 4,095 hashed
//     without the file bound                  99-102 ms        every one hashed
// (The 1 GiB row before without the untimed first run, which would have hashed 16 GiB more.)


#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "libwardhook/files/FileTypeChecker.h"
#include "libwardhook/files/LibraryDigests.h"
#include "libwardhook/files/ShaHasher.h"
#include "libwardhook/files/ShasumCache.h"
#include "libwardhook/macho/DylibResolver.h"
#include "libwardhook/macho/MachoWriter.h"
#include "support/PythonOracle.h"

namespace {

using namespace macOS_hips;

// The executable of a shape, or an error.
struct Shape {
    std::string executable;
    std::string error;
};

const Shape& chain() {
    static const test_support::TempDir folder;
    static const Shape made = [] {
        Shape shape;
        const std::string command = std::string("'") + NORVS_MACHO_FIXTURE_SCRIPT +
                                    "' --many 50 '" + folder.path().string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            shape.error = "make_fixtures.sh failed (clang-14 and ld64.lld-14 are needed)";
        }
        shape.executable = folder.path().string() + "/bin/app";
        return shape;
    }();
    return made;
}

// A library naming `count` others, each a library header on a sparse file of `size` bytes.
Shape fan(std::size_t count, std::uint64_t size) {
    static std::vector<std::unique_ptr<test_support::TempDir>> folders;
    const test_support::TempDir& folder =
        *folders.emplace_back(std::make_unique<test_support::TempDir>());
    Shape shape;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count && shape.error.empty(); ++i) {
        names.push_back(folder.path().string() + "/lib" + std::to_string(i) + ".dylib");
        if (!test_support::writeSparse(names.back(), size, {{0, test_support::bareImage(6)}})) {
            shape.error = "cannot write " + names.back();
        }
    }
    shape.executable = folder.path().string() + "/root.dylib";
    test_support::writeFile(shape.executable, test_support::addCommands(test_support::bareImage(6),
                                                                        {{}, {}, 0, names}));
    return shape;
}

// One exec's walk and library digests, as the engine runs them; `again` keeps the cache of
// the first run.
void execDigests(benchmark::State& state, const Shape& shape, DigestKinds wanted, bool again,
                 const LibraryDigestLimits& limits = {}) {
    if (!shape.error.empty()) {
        state.SkipWithError(shape.error.c_str());
        return;
    }
    spdlog::set_level(spdlog::level::off);
    FileTypeChecker checker;
    ShaHasher hasher;
    auto cache = std::make_unique<ShasumCache>(checker, hasher);
    std::size_t listed = 0;
    std::size_t hashed = 0;
    const auto once = [&] {
        const auto libraries = resolve_dylibs(shape.executable);
        if (!libraries) {
            return false;
        }
        LibraryDigests digests(*cache, shape.executable, wanted, limits);
        hashed = 0;
        for (const std::string& library : *libraries) {
            hashed += digests.next(library).any() ? 1 : 0;
        }
        listed = libraries->size();
        return true;
    };
    // Untimed: the first read of a sparse file fills the page cache with its holes, and every
    // run after reads them from there.
    if (!once()) {
        state.SkipWithError("the shape did not resolve");
        return;
    }
    for (auto _ : state) {
        if (!again) {
            state.PauseTiming();
            cache = std::make_unique<ShasumCache>(checker, hasher);
            state.ResumeTiming();
        }
        once();
    }
    spdlog::set_level(spdlog::level::info);
    state.counters["libraries"] = static_cast<double>(listed);
    state.counters["with_digests"] = static_cast<double>(hashed);
}

void BM_Chain50(benchmark::State& state) {
    execDigests(state, chain(), {true, state.range(0) != 0}, false);
}
BENCHMARK(BM_Chain50)->ArgName("sha256")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Chain50Again(benchmark::State& state) {
    execDigests(state, chain(), {true, false}, true);
}
BENCHMARK(BM_Chain50Again)->Unit(benchmark::kMicrosecond);

// Libraries of 1 GiB (the largest hashed) and of 192 MiB, two of which fit the bound.
void BM_LargeLibraries(benchmark::State& state) {
    static const Shape gib = fan(16, 1ull << 30);
    static const Shape mib192 = fan(16, 192ull << 20);
    execDigests(state, state.range(0) == 1024 ? gib : mib192, {true, state.range(1) != 0}, false);
}
BENCHMARK(BM_LargeLibraries)
    ->ArgNames({"MiB", "sha256"})
    ->Args({1024, 0})
    ->Args({192, 0})
    ->Args({192, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// With the bound on files, and without it (every library of the walk hashed).
void BM_SmallLibraries(benchmark::State& state) {
    static const Shape shape = fan(4095, 16 * 1024);
    LibraryDigestLimits limits;
    limits.files = static_cast<std::uint64_t>(state.range(0));
    execDigests(state, shape, {true, false}, false, limits);
}
BENCHMARK(BM_SmallLibraries)
    ->ArgName("files")
    ->Arg(kMaxExecLibraryDigestFiles)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond);

}  // namespace
