// What an ECS record costs the stores: serialising and parsing a telemetry record whose vendor
// process carries 50 loaded libraries, and an indicator, on the heap and on an arena; beside
// them the JSON mapping of the same telemetry record (the triggering event's rendering) and
// nlohmann-json's dump() of an equal document.

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ecs/norv/v1/incident_indicator_log.pb.h"
#include "ecs/norv/v1/telemetry_event_log.pb.h"

namespace {

namespace norv = ecs::norv::v1;

// Sets the library count for both the protobuf record and the nlohmann document, so the JSON
// timings stay comparable if it changes. At 50, the hash texts alone come to 50 * 64 = 3,200
// bytes.
constexpr int kEcsBenchLibraries = 50;

// Needs an empty record: the setters overwrite, but the add_ calls append, so a second fill of the
// same record would leave 100 libraries. Blocks reached through mutable_ are made on the record's
// own arena if it has one, which lets the heap and arena benchmarks share this function.
void fillEcsBenchTelemetry(norv::TelemetryEventLog& record) {
    record.mutable_timestamp()->set_seconds(1700000000);
    record.mutable_ecs()->set_version("8.0.0");
    record.mutable_agent()->set_version("3.0.5767");
    record.mutable_event()->set_action("process-started");
    record.mutable_event()->add_category("process");
    record.mutable_host()->set_hostname("mac-01");
    auto* process = record.mutable_process();
    process->set_pid(4242);
    process->set_executable("/Applications/Tool.app/Contents/MacOS/Tool");
    process->add_args("--verbose");
    auto* vendor = record.mutable_norv()->mutable_process();
    vendor->set_id("p-4242");
    vendor->add_ancestors()->set_pid(1);
    // Names and sizes differ per library, from libexample0.dylib with 100000 to libexample49.dylib
    // with 100049, while the 64-character hash text is the same in each.
    for (int i = 0; i < kEcsBenchLibraries; ++i) {
        auto* library = vendor->add_loaded_libraries();
        library->set_name("/usr/lib/libexample" + std::to_string(i) + ".dylib");
        library->set_size(100000 + i);
        library->mutable_hash()->set_sha256(std::string(64, 'a'));
        library->mutable_nimbra_findings()->set_popularity(0.5);
    }
    record.mutable_norv()->mutable_telemetry()->set_event("ProcessStart");
}

// The small counterpart to the telemetry record: its only repeated entry is one remediation
// action, so its timings show the cost without a long list. It too must start from an empty
// record.
void fillEcsBenchIndicator(norv::IncidentIndicatorLog& record) {
    record.mutable_timestamp()->set_seconds(1700000000);
    record.mutable_ecs()->set_version("8.0.0");
    record.mutable_rule()->set_name("Suspicious launch");
    record.mutable_process()->set_pid(4242);
    auto* block = record.mutable_norv();
    block->set_severity("Threat");
    block->mutable_executable()->mutable_hash()->set_sha256(std::string(64, 'b'));
    block->add_remediation_action()->set_name("kill");
    block->mutable_triggering_event()->set_type("ProcessStart");
}

// Mirrors fillEcsBenchTelemetry by hand, so a value changed there must be changed here too. Second
// 1700000000 appears as 2023-11-14T22:13:20Z, and pid and size are texts because protobuf's JSON
// mapping writes 64-bit integers as strings.
nlohmann::json ecsBenchDocument() {
    nlohmann::json libraries = nlohmann::json::array();
    for (int i = 0; i < kEcsBenchLibraries; ++i) {
        libraries.push_back({{"name", "/usr/lib/libexample" + std::to_string(i) + ".dylib"},
                             {"size", std::to_string(100000 + i)},
                             {"hash", {{"sha256", std::string(64, 'a')}}},
                             {"nimbra_findings", {{"popularity", 0.5}}}});
    }
    return {
        {"@timestamp", "2023-11-14T22:13:20Z"},
        {"ecs", {{"version", "8.0.0"}}},
        {"agent", {{"version", "3.0.5767"}}},
        {"event", {{"action", "process-started"}, {"category", {"process"}}}},
        {"host", {{"hostname", "mac-01"}}},
        {"process",
         {{"pid", "4242"},
          {"executable", "/Applications/Tool.app/Contents/MacOS/Tool"},
          {"args", {"--verbose"}}}},
        {"norv",
         {{"process",
           {{"id", "p-4242"}, {"ancestors", {{{"pid", "1"}}}}, {"loaded_libraries", libraries}}},
          {"telemetry", {{"event", "ProcessStart"}}}}}};
}

// Fill is a template argument, so each instantiation is a plain function of the state that
// BENCHMARK can register.
template <typename Record, void (*Fill)(Record&)>
void SerialiseEcsRecord(benchmark::State& state) {
    Record record;
    Fill(record);
    std::string bytes;
    for (auto _ : state) {
        // Clearing keeps the capacity, so after the first iteration the string's buffer is
        // normally reused and its allocation drops out of the timing.
        bytes.clear();
        record.SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    // The record never changes inside the loop, so the last size holds for every iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <typename Record, void (*Fill)(Record&)>
void ParseEcsRecordOnHeap(benchmark::State& state) {
    Record record;
    Fill(record);
    const std::string bytes = record.SerializeAsString();
    for (auto _ : state) {
        // Made anew in each iteration, so the timing includes allocating the nested messages and
        // freeing them at the end of the loop body.
        Record parsed;
        benchmark::DoNotOptimize(parsed.ParseFromString(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <typename Record, void (*Fill)(Record&)>
void ParseEcsRecordOnArena(benchmark::State& state) {
    Record record;
    Fill(record);
    const std::string bytes = record.SerializeAsString();
    for (auto _ : state) {
        // Without an initial block, the arena obtains its memory within the timed iteration and
        // releases it, with the parsed message, at the end. The message must not be deleted
        // separately.
        google::protobuf::Arena arena;
        auto* parsed = google::protobuf::Arena::CreateMessage<Record>(&arena);
        benchmark::DoNotOptimize(parsed->ParseFromString(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <typename Record, void (*Fill)(Record&)>
void BuildAndSerialiseEcsRecordOnArena(benchmark::State& state) {
    // Lives outside the loop and owns its copy of the output, so it stays valid after each arena
    // is gone.
    std::string bytes;
    for (auto _ : state) {
        google::protobuf::Arena arena;
        auto* record = google::protobuf::Arena::CreateMessage<Record>(&arena);
        // Filling is timed here, including the temporary name and hash strings.
        Fill(*record);
        bytes.clear();
        record->SerializeToString(&bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
}

void EcsTelemetryRecordToJson(benchmark::State& state) {
    norv::TelemetryEventLog record;
    fillEcsBenchTelemetry(record);
    std::string json;
    for (auto _ : state) {
        // Starts each iteration from an empty text, so the output cannot pile up even if the
        // printer appends.
        json.clear();
        benchmark::DoNotOptimize(google::protobuf::util::MessageToJsonString(record, &json));
    }
    // Counts JSON bytes, not binary ones, so compare this with the serialisation by time rather
    // than by throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void EcsEqualDocumentNlohmannDump(benchmark::State& state) {
    const nlohmann::json document = ecsBenchDocument();
    std::string json;
    for (auto _ : state) {
        // dump() returns a new string each time, so its allocation is timed, unlike the reused
        // buffer of the protobuf JSON benchmark.
        json = document.dump();
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

using TelemetryLog = norv::TelemetryEventLog;
using IndicatorLog = norv::IncidentIndicatorLog;

BENCHMARK(SerialiseEcsRecord<TelemetryLog, fillEcsBenchTelemetry>);
BENCHMARK(ParseEcsRecordOnHeap<TelemetryLog, fillEcsBenchTelemetry>);
BENCHMARK(ParseEcsRecordOnArena<TelemetryLog, fillEcsBenchTelemetry>);
BENCHMARK(BuildAndSerialiseEcsRecordOnArena<TelemetryLog, fillEcsBenchTelemetry>);
BENCHMARK(SerialiseEcsRecord<IndicatorLog, fillEcsBenchIndicator>);
BENCHMARK(ParseEcsRecordOnHeap<IndicatorLog, fillEcsBenchIndicator>);
BENCHMARK(ParseEcsRecordOnArena<IndicatorLog, fillEcsBenchIndicator>);
BENCHMARK(BuildAndSerialiseEcsRecordOnArena<IndicatorLog, fillEcsBenchIndicator>);
BENCHMARK(EcsTelemetryRecordToJson);
BENCHMARK(EcsEqualDocumentNlohmannDump);

}  // namespace
