// Throughput of our SHA-1, SHA-256 and CRC-32 beside OpenSSL's EVP digests and zlib's crc32,
// over 16 KiB buffers: the chunk size in which the agent hashes files. Ours hand whole blocks
// to libcrypto and zlib (the accelerated path), so they should run level with them; the
// _Portable runs show our own block code. OPENSSL_ia32cap=":~0x20000000" in the environment
// turns OpenSSL's SHA extensions off, for both ours and OpenSSL's own runs.

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/Crc.h"
#include "ETWMonitorCommon/Utility/HashPath.h"
#include "ETWMonitorCommon/Utility/Sha1.h"
#include "ETWMonitorCommon/Utility/Sha2.h"

namespace {

constexpr size_t kChunk = 16384;

const std::vector<uint8_t>& chunk() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kChunk);
        uint32_t x = 1;
        for (auto& b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = uint8_t(x >> 24);
        }
        return bytes;
    }();
    return data;
}

void BM_Sha1_Ours(benchmark::State& state) {
    const auto& data = chunk();
    sha1_context ctx;
    for (auto _ : state) {
        sha1_init(&ctx);
        sha1_update(&ctx, data.data(), data.size());
        sha1_final(&ctx);
        benchmark::DoNotOptimize(sha1_digest(&ctx));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

void BM_Sha256_Ours(benchmark::State& state) {
    const auto& data = chunk();
    sha256_context ctx;
    uint8_t digest[32];
    for (auto _ : state) {
        sha256_init(&ctx);
        sha256_update(&ctx, data.data(), data.size());
        sha256_final(&ctx, digest, sizeof(digest));
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

void evpDigest(benchmark::State& state, const EVP_MD* md) {
    const auto& data = chunk();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &size);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

void BM_Sha1_OpenSSL(benchmark::State& state) {
    evpDigest(state, EVP_sha1());
}
void BM_Sha256_OpenSSL(benchmark::State& state) {
    evpDigest(state, EVP_sha256());
}

void BM_Crc32_Ours(benchmark::State& state) {
    const auto& data = chunk();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_update(data.data(), data.size(), 0));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

void BM_Crc32_Zlib(benchmark::State& state) {
    const auto& data = chunk();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, data.data(), uInt(data.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

// Runs one of ours on the portable path and puts the default back afterwards.
template <void (*Bench)(benchmark::State&)>
void portable(benchmark::State& state) {
    utils::setHashPath(utils::HashPath::Portable);
    Bench(state);
    utils::setHashPath(utils::HashPath::Accelerated);
}

}  // namespace

BENCHMARK(BM_Sha1_Ours);
BENCHMARK(portable<BM_Sha1_Ours>)->Name("BM_Sha1_Portable");
BENCHMARK(BM_Sha1_OpenSSL);
BENCHMARK(BM_Sha256_Ours);
BENCHMARK(portable<BM_Sha256_Ours>)->Name("BM_Sha256_Portable");
BENCHMARK(BM_Sha256_OpenSSL);
BENCHMARK(BM_Crc32_Ours);
BENCHMARK(portable<BM_Crc32_Ours>)->Name("BM_Crc32_Portable");
BENCHMARK(BM_Crc32_Zlib);
