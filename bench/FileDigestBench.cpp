// File hashing throughput: the hasher over files in the page cache, beside the bare
// digest over memory (the figure to hold against `openssl speed -evp sha256`) and beside
// the same digest read in 1 KiB pieces, which is what the hasher's larger reads save.
// Also what a cache hit costs, which is what every library load of a known file pays, and
// what a file event costs the cache.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "libwardhook/files/FileTypeChecker.h"
#include "libwardhook/files/InputFile.h"
#include "libwardhook/files/ShaHasher.h"
#include "libwardhook/files/ShasumCache.h"
#include "platform/CommonCrypto/CommonDigest.h"

namespace {

using namespace macOS_hips;

// One file per size, written once per run and removed at exit.
const std::string& fileOfSize(std::int64_t size) {
    static std::map<std::int64_t, std::string> files;
    auto& path = files[size];
    if (path.empty()) {
        path = (std::filesystem::temp_directory_path() /
                ("norvs-digest-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size)))
                   .string();
        std::mt19937 generator(static_cast<unsigned>(size));
        std::string content(static_cast<std::size_t>(size), '\0');
        for (char& c : content) {
            c = static_cast<char>(generator());
        }
        std::ofstream(path, std::ios::binary) << content;
        static struct Cleanup {
            ~Cleanup() {
                for (const auto& [_, p] : files) {
                    std::filesystem::remove(p);
                }
            }
        } cleanup;
    }
    return path;
}

template <auto Hash>
void Hasher(benchmark::State& state) {
    const std::string& path = fileOfSize(state.range(0));
    ShaHasher hasher;
    for (auto _ : state) {
        benchmark::DoNotOptimize((hasher.*Hash)(path, nullptr));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Hasher<&ShaHasher::hash_sha256>)
    ->Name("HasherSha256")
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Hasher<&ShaHasher::hash_sha1>)
    ->Name("HasherSha1")
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMicrosecond);

// SHA-256 of the same file in 1 KiB reads.
void Sha256In1KiBReads(benchmark::State& state) {
    const std::string& path = fileOfSize(state.range(0));
    std::vector<unsigned char> buffer(1024);
    for (auto _ : state) {
        InputFile file(path);
        CC_SHA256_CTX context;
        CC_SHA256_Init(&context);
        std::uint64_t offset = 0;
        for (std::int64_t n; (n = file.read_at(offset, buffer.data(), buffer.size())) > 0;) {
            CC_SHA256_Update(&context, buffer.data(), static_cast<CC_LONG>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        unsigned char digest[CC_SHA256_DIGEST_LENGTH];
        CC_SHA256_Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Sha256In1KiBReads)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

// The digest alone, over memory, in 16 KiB updates.
void Sha256OfMemory(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        CC_SHA256_CTX context;
        CC_SHA256_Init(&context);
        for (std::size_t at = 0; at < data.size(); at += 16384) {
            CC_SHA256_Update(&context, data.data() + at, 16384);
        }
        unsigned char digest[CC_SHA256_DIGEST_LENGTH];
        CC_SHA256_Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Sha256OfMemory)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// A known, unchanged library: open, fstat, map lookup.
void CacheHit(benchmark::State& state) {
    const std::string& path = fileOfSize(1 << 20);
    FileTypeChecker checker;
    ShaHasher hasher;
    ShasumCache cache(checker, hasher);
    cache.hash_sha256(path, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.hash_sha256(path, nullptr));
    }
}
BENCHMARK(CacheHit);

// What a file event that names a path costs the cache: every open for writing, create,
// truncate, unlink and rename reaches it, and it looks the path up to find the file it names
// (known: a file the cache keeps a settled digest of, which stays). Bench build, one core of a
// shared machine, medians of three: 0.50 us for an unknown file, 0.84 us for a known one, a
// file in /tmp (before the cache kept digests per file, an event erased two map entries).
void ForgetChanged(benchmark::State& state) {
    const std::string& known = fileOfSize(4 << 10);
    const std::string path = state.range(0) != 0 ? known : known + ".other";
    FileTypeChecker checker;
    ShaHasher hasher;
    ShasumCache cache(checker, hasher, std::chrono::nanoseconds(0));
    cache.hash_sha1(known, nullptr);
    const EventVariant event = FileModifyEvent(1, {}, std::nullopt, path);
    for (auto _ : state) {
        cache.forget_changed(event);
    }
}
BENCHMARK(ForgetChanged)->ArgName("known")->Arg(0)->Arg(1);

}  // namespace
