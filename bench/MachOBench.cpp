// Dependency resolution of an executable that links 50 libraries in a chain (each library
// loads the one before it), made by tests/data/macho/make_fixtures.sh --many 50: with the
// files in the page cache (warm) and with their cached pages dropped before every run
// (cold, as for the first exec of a program after boot).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "libwardhook/macho/DylibResolver.h"

namespace {

constexpr int kLibraries = 50;

// The fixture folder, made on first use and removed at exit; empty when it cannot be made.
class Fixture {
public:
    Fixture() {
        if (std::system("command -v clang-14 >/dev/null && command -v ld64.lld-14 >/dev/null") !=
            0) {
            error_ = "clang-14 or ld64.lld-14 is missing (run scripts/install-deps.sh)";
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "norvs-macho-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            error_ = "cannot make a scratch folder";
            return;
        }
        folder_ = pattern;
        const std::string command = std::string("'") + NORVS_MACHO_FIXTURE_SCRIPT + "' --many " +
                                    std::to_string(kLibraries) + " '" + folder_ + "' >/dev/null";
        if (std::system(command.c_str()) != 0) {
            error_ = "make_fixtures.sh failed";
            return;
        }
        // Written pages must reach the disk before they can be dropped from the cache.
        ::sync();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
            if (entry.is_regular_file()) {
                files_.push_back(entry.path().string());
            }
        }
    }
    ~Fixture() {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    const std::string& error() const { return error_; }
    std::string executable() const { return folder_ + "/bin/app"; }

    void dropCachedPages() const {
        for (const auto& file : files_) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                ::close(fd);
            }
        }
    }

private:
    std::string folder_;
    std::string error_;
    std::vector<std::string> files_;
};

const Fixture& fixture() {
    static const Fixture made;
    return made;
}

void run(benchmark::State& state, bool cold) {
    const Fixture& f = fixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    const std::string executable = f.executable();
    std::size_t images = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            f.dropCachedPages();
            state.ResumeTiming();
        }
        const auto libraries = macOS_hips::resolve_dylibs(executable);
        if (!libraries) {
            state.SkipWithError("the fixture did not resolve");
            return;
        }
        images = libraries->size();
        benchmark::DoNotOptimize(libraries->data());
    }
    state.counters["libraries"] = static_cast<double>(images);
    state.counters["libraries/s"] = benchmark::Counter(
        static_cast<double>(images * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ResolveDylibsWarm(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_ResolveDylibsWarm)->Unit(benchmark::kMicrosecond);

void BM_ResolveDylibsCold(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(BM_ResolveDylibsCold)->Unit(benchmark::kMicrosecond);

}  // namespace
