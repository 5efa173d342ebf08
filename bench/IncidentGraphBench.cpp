// The incident graph read at 100,000 rows of the graph statement, answered from memory by the
// tests' recording connection (no database), beside its parts:
// - GetIncidentGraph: DataAccess::getIncidentGraph through retrySqlCall, the recording
//   connection copying the rows into its result set on every run.
// - RowsCopyOnly: the recording connection's part alone, the rows copied into a result set
//   and stepped through, so that the reader's own cost is the difference.
// - DetectionsParseOnly: a loop that only splits and parses the same detections texts, with
//   the reader's own parser.
//
// The rows name 20,000 objects (each about ten times, so the node index mostly finds a known
// object), and every edge carries one to four detections (250,000 pairs in all).
//
// Measured on a shared 15-core 2.0 GHz machine at load average 15 to 16 (bench preset),
// medians of 5 interleaved repetitions (--benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true): GetIncidentGraph 271 ms, RowsCopyOnly 52 ms,
// DetectionsParseOnly 15 ms. The parse was 70 ms (and the whole read 331 ms) while every
// token went through std::stoi and std::stoull on a copied string; plain decimal tokens are
// now read in place. Of the rest, most is the recording result set's own text-to-number
// getters, which a database client's binary rows do not pay.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/dataaccess/DataAccess.h"
#include "server/records/IncidentRecords.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/IConnectionManager.h"
#include "server/sql/SqlStatementsHandler.h"
#include "support/RecordingConnection.h"
#include "support/TableResultSet.h"
#include "support/TestPaths.h"

namespace {

constexpr std::size_t kIncidentGraphBenchRows = 100000;
constexpr std::size_t kIncidentGraphBenchObjects = 20000;

class IncidentGraphBenchConnections final : public dbc::IConnectionManager {
public:
    std::shared_ptr<dbc::Connection> getConnection(int /*attempts*/) override { return connection; }
    const std::string& getHost() const override { return host_; }

    std::shared_ptr<test_support::RecordingConnection> connection =
        std::make_shared<test_support::RecordingConnection>();

private:
    std::string host_ = "localhost";
};

std::string incidentGraphBenchDetections(std::size_t row) {
    std::string text;
    for (std::size_t k = 0; k <= row % 4; ++k) {
        if (!text.empty()) {
            text += ' ';
        }
        text += fmt::format("{} {}", 100000 + row * 4 + k, (row * 7 + k) % 101);
    }
    return text;
}

std::vector<test_support::TableResultSet::Row> incidentGraphBenchRows() {
    std::vector<test_support::TableResultSet::Row> rows;
    rows.reserve(kIncidentGraphBenchRows);
    for (std::size_t row = 0; row < kIncidentGraphBenchRows; ++row) {
        const std::size_t source = (row * 7919) % kIncidentGraphBenchObjects;
        const std::size_t target = (row * 104729 + 1) % kIncidentGraphBenchObjects;
        rows.push_back({std::to_string(source), std::to_string(target), "4", "3", "0", "1",
                        incidentGraphBenchDetections(row), "90", "12",
                        fmt::format("process-{}", source), fmt::format("computer-{}", target)});
    }
    return rows;
}

void BM_IncidentGraph_GetIncidentGraph(benchmark::State& state) {
    const SqlStatementsHandler handler(EDbmsType::MySql, test_support::sourcePath("server/sql"));
    IncidentGraphBenchConnections connections;
    const std::string text =
        formatStatement(&handler, ESqlStatement::GET_INCIDENT_GRAPH, "incidents_objects",
                        "incident_edges", "incidents_objects")
            .text;
    connections.connection->log->preparedAnswers[text] = {incidentGraphBenchRows()};
    DataAccess access(nullptr, &connections, nullptr, &handler, nullptr, 1);
    for (auto _ : state) {
        da::IncidentGraph graph;
        access.getIncidentGraph(1, &graph);
        benchmark::DoNotOptimize(graph.edges.data());
        // The recording connection keeps every prepared statement; only the answers matter.
        connections.connection->log->prepared.clear();
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * kIncidentGraphBenchRows));
}
BENCHMARK(BM_IncidentGraph_GetIncidentGraph)->Unit(benchmark::kMillisecond);

void BM_IncidentGraph_RowsCopyOnly(benchmark::State& state) {
    const std::vector<test_support::TableResultSet::Row> rows = incidentGraphBenchRows();
    for (auto _ : state) {
        test_support::TableResultSet result(std::vector<std::string>(11, "c"), rows);
        std::size_t seen = 0;
        while (result.next()) {
            ++seen;
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * kIncidentGraphBenchRows));
}
BENCHMARK(BM_IncidentGraph_RowsCopyOnly)->Unit(benchmark::kMillisecond);

void BM_IncidentGraph_DetectionsParseOnly(benchmark::State& state) {
    std::vector<std::string> texts;
    texts.reserve(kIncidentGraphBenchRows);
    for (std::size_t row = 0; row < kIncidentGraphBenchRows; ++row) {
        texts.push_back(incidentGraphBenchDetections(row));
    }
    for (auto _ : state) {
        std::vector<da::IncidentGraphDetection> detections;
        for (const std::string& text : texts) {
            DataAccess::parseIncidentGraphDetections(text, &detections);
        }
        benchmark::DoNotOptimize(detections.data());
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * kIncidentGraphBenchRows));
}
BENCHMARK(BM_IncidentGraph_DetectionsParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
