// Throughput of one deflated, encrypted 32 MB ZIP entry written through the legacy streams,
// beside raw zlib deflate of the same bytes at the same level in memory: what the archive
// writer adds (the CRC pass, the second read, the encryption, the file writes) over the
// compression itself.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/control/StreamZipCreator.h"
#include "legacy/CFileStream.h"

namespace {

constexpr std::size_t kZipBenchSize = 32u << 20;

// Text-like bytes that deflate to about a third, as logs and dumps do.
const std::vector<std::uint8_t>& zipBenchInput() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(kZipBenchSize);
        std::uint32_t x = 7;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            bytes[i] = static_cast<std::uint8_t>("abcdefghij klmnop\n"[(x >> 24) % 18]);
        }
        return bytes;
    }();
    return data;
}

void BM_ZipEncryptedEntry(benchmark::State& state) {
    const auto& data = zipBenchInput();
    CFileStream input;
    if (input.Open(nullptr, nullptr, 0x1B0, 0) != 0 ||
        input.Write(0, data.data(), data.size()) != static_cast<std::int64_t>(data.size())) {
        state.SkipWithError("cannot write the input file");
        return;
    }
    input.Flush();
    CFileStream output;
    if (output.Open(nullptr, nullptr, 0x1B0, 0) != 0) {
        state.SkipWithError("cannot create the archive file");
        return;
    }
    for (auto _ : state) {
        output.Write(0, nullptr, 0);
        StreamZipCreator writer(&output, "benchmark password", 8);
        if (writer.addFile(input, "input.bin") != 0 || writer.finish() != 0) {
            state.SkipWithError("archive failed");
            break;
        }
        output.Flush();
        benchmark::DoNotOptimize(output.GetSize());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    input.Finalize(0);
    output.Finalize(0);
}
BENCHMARK(BM_ZipEncryptedEntry)->Unit(benchmark::kMillisecond);

void BM_ZipRawDeflate(benchmark::State& state) {
    const auto& data = zipBenchInput();
    std::vector<std::uint8_t> out(65535);
    for (auto _ : state) {
        z_stream z{};
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        std::size_t produced = 0;
        int result = Z_OK;
        while (result != Z_STREAM_END) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            result = deflate(&z, Z_FINISH);
            produced += out.size() - z.avail_out;
        }
        deflateEnd(&z);
        benchmark::DoNotOptimize(produced);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ZipRawDeflate)->Unit(benchmark::kMillisecond);

}  // namespace
