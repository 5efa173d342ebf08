// Parse and serialise throughput of our JSON layer beside nlohmann-json and boost.json on
// three generated documents: a ~1 MiB array of event-like records, deeply nested arrays
// and objects, and an array of long strings with escapes and non-ASCII text. Serialising
// writes the parsed tree back as compact text. Bytes per second count the document text.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json/src.hpp>
#include <nlohmann/json.hpp>

#include "ETWMonitorCommon/Utility/JsonParser.h"
#include "ETWMonitorCommon/Utility/JsonSerializer.h"
#include "JsonBenchDocuments.h"

namespace {

using json_bench::document;
using json_bench::parseBoost;
using json_bench::setLabel;

// The text is fetched before the loop because the first call of document() builds all three
// documents, which must stay out of the timing. Each pass also destroys its result, so freeing it
// is timed too.
void ParseOurs(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = document(which);
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseJsonText(text, true));
    }
    // Runs after the loop, when the iteration count is final: 100 passes over 1,048,600 bytes
    // report 104,860,000 bytes.
    setLabel(state, which);
}

void ParseOursStream(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = document(which);
    for (auto _ : state) {
        // A parse consumes its stream, so each pass needs a new one; copying the text into it is
        // part of the measured time.
        std::istringstream in(text);
        benchmark::DoNotOptimize(parseJson(in, true));
    }
    setLabel(state, which);
}

void ParseNlohmann(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = document(which);
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    }
    setLabel(state, which);
}

void ParseBoostJson(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const std::string& text = document(which);
    for (auto _ : state) {
        // The nested document reaches 201 levels (100 objects, 100 arrays and the outer array),
        // within the 1000 that parseBoost allows.
        benchmark::DoNotOptimize(parseBoost(text));
    }
    setLabel(state, which);
}

void SerialiseOurs(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    // Parsed once, outside the timing; tree must outlive the loop, which passes on only its raw
    // pointer.
    const auto tree = parseJsonText(document(which), true);
    for (auto _ : state) {
        // Starts empty in each pass, so no output piles up and each pass pays for its own
        // allocations, as with the string that dump() returns.
        std::string text;
        appendCompactJson(text, tree.get());
        benchmark::DoNotOptimize(text);
    }
    setLabel(state, which);
}

void SerialiseNlohmann(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const auto tree = nlohmann::json::parse(document(which));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tree.dump());
    }
    // The records document has spaces after its colons and commas that dump() leaves out, so the
    // rate counts more bytes than are written.
    setLabel(state, which);
}

void SerialiseBoostJson(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const auto tree = parseBoost(document(which));
    for (auto _ : state) {
        benchmark::DoNotOptimize(boost::json::serialize(tree));
    }
    setLabel(state, which);
}

}  // namespace

// The arguments 0, 1 and 2 index the arrays in document() and setLabel() unchecked, so another
// document needs an entry in both and a wider range here.
BENCHMARK(ParseOurs)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseOursStream)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseNlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseBoostJson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(SerialiseOurs)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(SerialiseNlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(SerialiseBoostJson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
