// The MySQL bulk data file: MySQLBulkSerializer writing event-like rows (two integers, a
// date-time, a 20-byte hash with bytes that need escaping, a command line with a tab and a
// backslash, a NULL), beside std::fwrite of the very bytes the serializer produced, pre-built
// in memory, to a file in the same folder. Both include opening and closing the file, so the
// difference is the cost of the formatting and escaping alone. Bytes are data-file bytes.
//
// One run (--benchmark_min_time=0.2), CPU time, bench preset, on a shared 8-core 2.1 GHz
// machine at load average 18, 100,000 rows (about 9.8 MB): the serializer 54 ms a file,
// 183 MB/s; fwrite of the same bytes 4.4 ms, 2.2 GB/s (wall time 8.8 ms).
//
// The loading half (LOAD DATA of 100k rows against 1000-row INSERTs, beside the mariadb
// client's LOAD DATA LOCAL INFILE) is not measured here.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "server/sql/MySQLBulkSerializer.h"

namespace {

constexpr int kBulkBenchRows = 100000;

std::string bulkBenchFolder() {
    static const std::string folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "bulkbench.XXXXXX").string();
        return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }();
    return folder;
}

void writeBulkBenchRows(SqlBulkSerializer& serializer) {
    const std::string commandLine = "/usr/bin/tool\t--path C:\\work --flag=value";
    unsigned char hash[20];
    for (int row = 0; row < kBulkBenchRows; ++row) {
        for (int i = 0; i < 20; ++i) {
            hash[i] = static_cast<unsigned char>(row * 31 + i * 7);
        }
        serializer.writeInteger(row, 8, false);
        serializer.writeInteger(row % 4096, 4, false);
        serializer.setDateTimeWithPrecision(
            utils::TimePoint(std::chrono::microseconds(1577836800000000LL + row * 1234LL)), 3);
        serializer.writeDateTime(false);
        serializer.writeBytes(hash, sizeof hash);
        serializer.writeText(commandLine.data(), commandLine.size(), false, true);
        serializer.writeNull(0);
        serializer.endRow();
    }
}

void BM_MySQLBulkSerializer_Rows(benchmark::State& state) {
    const std::string folder = bulkBenchFolder();
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        MySQLBulkSerializer serializer;
        serializer.open(folder);
        writeBulkBenchRows(serializer);
        if (!serializer.close()) {
            state.SkipWithError("a write failed");
            return;
        }
        bytes = static_cast<int64_t>(std::filesystem::file_size(serializer.path()));
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetItemsProcessed(state.iterations() * kBulkBenchRows);
}
BENCHMARK(BM_MySQLBulkSerializer_Rows)->Unit(benchmark::kMillisecond);

void BM_MySQLBulkSerializer_FwriteSameBytes(benchmark::State& state) {
    const std::string folder = bulkBenchFolder();
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string bytes;
    {
        MySQLBulkSerializer serializer;
        serializer.open(folder);
        writeBulkBenchRows(serializer);
        serializer.close();
        std::ifstream in(serializer.path(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string path = folder + "/fwrite.txt";
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written =
            file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (file == nullptr || std::fclose(file) != 0 || !written) {
            state.SkipWithError("a write failed");
            return;
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.SetItemsProcessed(state.iterations() * kBulkBenchRows);
}
BENCHMARK(BM_MySQLBulkSerializer_FwriteSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
