// The stored-event reader's row decoding: BM_StoredEventRowsDecode turns 100,000 rows of the
// events query (process starts, file writes, TCP connections with an address and DNS queries, in
// turn) from an in-memory result set into events of their class; BM_StoredEventRowsIterate reads
// the same columns of the same rows and builds nothing: the floor under the decoding, which
// the result set's own text parsing sets. Building the result set is not timed.
// Measured once in the bench preset on the shared 8-core build host: 525 ms against 129 ms of
// CPU per 100,000 rows, so building the events costs about three times the reading.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/reader/EventContainer.h"
#include "server/reader/SqlReader.h"
#include "support/TableResultSet.h"

namespace {

constexpr std::size_t kReaderBenchRows = 100000;

class ReaderBenchReporting : public IReporting {
public:
    ReaderBenchReporting() : IReporting(ReportingLevelError) {}
    void report(int, const std::string&) override {}
};

std::vector<test_support::TableResultSet::Row> readerBenchRows() {
    static const int kCodes[] = {1, 25, 32, 54};
    std::vector<test_support::TableResultSet::Row> rows;
    rows.reserve(kReaderBenchRows);
    for (std::size_t i = 0; i < kReaderBenchRows; ++i) {
        const int code = kCodes[i % 4];
        const std::string process = std::to_string(1 + i % 500);
        rows.push_back(
            {std::to_string(i + 1), "2024-01-01 10:00:00", "7", std::to_string(code), process,
             code == 1 ? std::optional<std::string>(std::to_string(501 + i % 500)) : std::nullopt,
             code == 32 ? "443" : "0", "0", "64", code == 32 ? "host" : "Users/a/",
             code == 32 ? "10.0.0.1" : "report.txt"});
    }
    return rows;
}

std::unique_ptr<test_support::TableResultSet> readerBenchResult(
    const std::vector<test_support::TableResultSet::Row>& rows) {
    return std::make_unique<test_support::TableResultSet>(std::vector<std::string>(11, "c"), rows);
}

void BM_StoredEventRowsDecode(benchmark::State& state) {
    const auto rows = readerBenchRows();
    ReaderBenchReporting reporting;
    for (auto _ : state) {
        state.PauseTiming();
        auto result = readerBenchResult(rows);
        SqlReader reader(&reporting, nullptr, nullptr, nullptr, nullptr);
        EventContainer container(kReaderBenchRows);
        state.ResumeTiming();
        while (reader.readEventRow(result.get(), container) != SqlReader::kNoMoreRows) {
        }
        benchmark::DoNotOptimize(container.events.data());
        state.PauseTiming();
        if (container.events.size() != kReaderBenchRows) {
            state.SkipWithError("a row did not become an event");
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReaderBenchRows));
}
BENCHMARK(BM_StoredEventRowsDecode)->Unit(benchmark::kMillisecond);

void BM_StoredEventRowsIterate(benchmark::State& state) {
    const auto rows = readerBenchRows();
    for (auto _ : state) {
        state.PauseTiming();
        auto result = readerBenchResult(rows);
        state.ResumeTiming();
        std::int64_t sum = 0;
        while (result->next()) {
            sum += result->getInt64(0) + result->getInt(2) + result->getInt(3) +
                   result->getUInt(6) + result->getInt(7) + result->getInt64(8);
            sum += result->isNull(4) ? 0 : result->getInt64(4);
            sum += result->isNull(5) ? 0 : result->getInt64(5);
            const std::tm time = result->getDateTime(1);
            sum += time.tm_sec + static_cast<std::int64_t>(result->getString(9).size()) +
                   static_cast<std::int64_t>(result->getString(10).size());
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReaderBenchRows));
}
BENCHMARK(BM_StoredEventRowsIterate)->Unit(benchmark::kMillisecond);

}  // namespace
