// The actions of processes over 1,000,000 stored events (file writes on 1,000 paths and TCP
// connections to 100 addresses, by 500 processes, in turn), read by getActions on the recording
// connection in its ten pages of the events query; BM_ActionsSortOnly puts the same events'
// keys and processes into the same kind of maps in a plain loop over the rows: the floor that
// the sorting itself sets, without building events, processes and texts. Building the answers
// is not timed; the processes' records come from memory, not from statements.
// Measured once in the bench preset on the shared 2-core host: 2,567 ms against 125 ms per
// 1,000,000 events, so reading the events back (rows into events with their processes, path
// and address texts) costs about twenty times the sorting.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "ETWMonitorCommon/Utility/IReporting.h"
#include "server/dataaccess/DataAccess.h"
#include "server/reader/EventFilter.h"
#include "server/reader/SqlReader.h"
#include "server/records/ProcessRecords.h"
#include "server/sql/ESqlStatement.h"
#include "server/sql/SqlStatementsHandler.h"
#include "server/sql/StatementFunctions.h"
#include "support/ForwardingConnection.h"
#include "support/TestPaths.h"

namespace {

constexpr std::size_t kActionsBenchEvents = 1000000;

// getProcessBasics from memory: the statements' own cost is the process benchmarks' subject.
class ActionsBenchAccess : public DataAccess {
public:
    using DataAccess::DataAccess;
    bool getProcessBasics(da::Process* process, long long processId) override {
        process->processId = processId;
        process->systemProcessId = static_cast<std::int32_t>(processId);
        return true;
    }
};

test_support::TableResultSet::Row actionsBenchRow(std::size_t i) {
    const bool write = i % 2 == 0;
    return {
        std::to_string(i + 1),
        "2024-01-01 10:00:00",
        "7",
        write ? "25" : "32",
        std::to_string(1 + i % 500),
        std::nullopt,
        write ? "0" : "443",
        "0",
        "64",
        write ? "Users/a/" : "host",
        write ? "file" + std::to_string(i / 2 % 1000) : "10.0.0." + std::to_string(i / 2 % 100)};
}

struct ActionsBenchData {
    ActionsBenchData()
        : statements(EDbmsType::MySql, test_support::sourcePath("server/sql")),
          access(dummyReporting(), &connections, nullptr, &statements, nullptr, 10) {
        // The first page's text as the reader builds it; the others differ in their LIMIT.
        da::Actions probe;
        access.getActions(&probe, nullptr, da::EventFilterSet(), "", nullptr);
        const std::string firstLimit =
            formatStatement(&statements, ESqlStatement::LIMIT, 0, SqlReader::kPageSize).text;
        for (const auto& prepared : connections.log->prepared) {
            if (prepared->statement.text.find(firstLimit) != std::string::npos) {
                firstPage = prepared->statement.text;
            }
        }
        for (std::size_t offset = 0; offset < kActionsBenchEvents; offset += SqlReader::kPageSize) {
            std::string text = firstPage;
            text.replace(
                text.find(firstLimit), firstLimit.size(),
                formatStatement(&statements, ESqlStatement::LIMIT, offset, SqlReader::kPageSize)
                    .text);
            auto& page = connections.log->preparedAnswers[text].emplace_back();
            for (std::size_t i = offset; i < offset + SqlReader::kPageSize; ++i) {
                page.push_back(actionsBenchRow(i));
            }
        }
        // Every page names the processes 1 to 500 in that order, and the process query reads
        // them from the same temporary table each time.
        connections.log->statements.clear();
        access.getActions(&probe, nullptr, da::EventFilterSet(), "", nullptr);
        for (const auto& statement : connections.log->statements) {
            if (statement.text.rfind("SELECT t.id", 0) == 0) {
                processQuery = statement.text;
            }
        }
        auto& processes = connections.log->answers[processQuery];
        for (int id = 1; id <= 500; ++id) {
            processes.push_back({std::to_string(id - 1),
                                 std::to_string(id),
                                 "9",
                                 "64",
                                 std::to_string(id),
                                 "2024-01-01 09:00:00",
                                 "64",
                                 std::nullopt,
                                 "S-1-5-18",
                                 "1",
                                 "root",
                                 "",
                                 "bin/",
                                 "tool",
                                 "",
                                 "0",
                                 std::nullopt,
                                 std::nullopt,
                                 "0",
                                 "",
                                 "",
                                 "64",
                                 "",
                                 "7",
                                 "0",
                                 "0"});
        }
        connections.log->statements.clear();
        connections.log->prepared.clear();
    }

    const SqlStatementsHandler statements;
    test_support::RecordingConnections connections;
    ActionsBenchAccess access;
    std::string firstPage;
    std::string processQuery;
};

ActionsBenchData& actionsBenchData() {
    static ActionsBenchData data;
    return data;
}

void BM_ActionsOfStoredEvents(benchmark::State& state) {
    ActionsBenchData& data = actionsBenchData();
    if (data.firstPage.empty() || data.processQuery.empty()) {
        state.SkipWithError("the events query was not found");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        data.connections.log->preparedAnswered.clear();
        data.connections.log->prepared.clear();
        data.connections.log->statements.clear();
        da::Actions actions;
        state.ResumeTiming();
        const bool done =
            data.access.getActions(&actions, nullptr, da::EventFilterSet(), "", nullptr);
        benchmark::DoNotOptimize(actions.fileModifications.data());
        if (!done || actions.fileModifications.size() != 1000 ||
            actions.networkConnections.size() != 100) {
            state.SkipWithError(("the events were not sorted as made: " + std::to_string(done) +
                                 " " + std::to_string(actions.fileModifications.size()) + " " +
                                 std::to_string(actions.networkConnections.size()))
                                    .c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kActionsBenchEvents));
}
BENCHMARK(BM_ActionsOfStoredEvents)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ActionsSortOnly(benchmark::State& state) {
    ActionsBenchData& data = actionsBenchData();
    for (auto _ : state) {
        std::map<std::string, std::unordered_map<std::int64_t, std::uint32_t>> files;
        std::map<std::string, std::unordered_map<std::int64_t, std::uint32_t>> connections;
        for (const auto& [text, pages] : data.connections.log->preparedAnswers) {
            for (const auto& row : pages.front()) {
                const std::int64_t process = std::stoll(*row[4]);
                if (*row[3] == "25") {
                    ++files[*row[9] + *row[10]][process];
                } else {
                    ++connections[*row[10] + ":" + *row[6] + " (" + *row[9] + ")"][process];
                }
            }
        }
        benchmark::DoNotOptimize(files.size() + connections.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kActionsBenchEvents));
}
BENCHMARK(BM_ActionsSortOnly)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
